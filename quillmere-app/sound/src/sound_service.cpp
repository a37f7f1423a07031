#include "quillmere-app/sound/src/sound_service.hpp"

#include <utility>

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/sound/src/audio_runtime.hpp"
#include "quillmere-app/sound/src/native_sound.hpp"
#include "quillmere-app/sound/src/sound_loading.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

vm::NativeCallResult SoundChannelService::dispatch_sound_group(RuntimeState& runtime, GameFileState& files,
                                                              vm::NativeCall& call) {
  return dispatch_sound_a0(runtime, files.missing_resources, call);
}

MusicChannelState SoundChannelService::music_channel_state(RuntimeState& runtime, std::uint32_t channel) {
  if (channel >= kMusicChannelCount) return {};
  const PlaybackClock& clock = runtime.sound.music_clocks[channel];
  return {runtime.sound.music_playing[channel], clock.running, clock.position_ms};
}

bool SoundChannelService::register_se_memory(RuntimeState& runtime, std::uint32_t channel,
                                             std::span<const std::uint8_t> bytes, double decode_gain,
                                             double playback_rate) {
  return app::register_se_memory(runtime.sound, channel, bytes, decode_gain, playback_rate);
}

AudioCommandResult SoundChannelService::run_audio_command(AudioOutput& output, AudioCommand& command,
                                                          std::string_view platform) {
  auto done = app::run_audio_command(&output, std::move(command), platform);
  if (done) return {};
  const auto kind = done.error().kind == AudioCommandErrorKind::NotPlayed ? AudioCommandResult::Kind::Refused
                                                                          : AudioCommandResult::Kind::Failed;
  return {kind, std::move(done.error().text)};
}

bool SoundChannelService::advance_frame_deadline(RuntimeState&) { return false; }

void SoundChannelService::forget_bitmap(RuntimeState&, std::int32_t) {
  notice_.warn_once("bitmap movies", "forget_bitmap kept the bitmap's movie record");
}

}  // namespace quillmere::app
