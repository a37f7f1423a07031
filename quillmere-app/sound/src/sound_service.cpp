/*
 * Adapts the runtime's service interface to the free functions of the sound code. Most methods
 * forward to such a function or read the sound state; the object itself holds no data, so
 * everything lives in the RuntimeState passed in. Frame pacing is the one calculation done here:
 * it decides whether a present is due and moves the deadline on.
 */
#include "quillmere-app/sound/src/sound_service.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/sound/src/audio_runtime.hpp"
#include "quillmere-app/sound/src/native_sound.hpp"
#include "quillmere-app/sound/src/sound_loading.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

vm::NativeCallResult SoundChannelService::dispatch_sound_group(RuntimeState& runtime, GameFileState&,
                                                              vm::NativeCall& call) {
  return dispatch_sound_a0(runtime, runtime.game.missing_resources, call);
}

// A channel past the last gets a default state instead of reading beyond the arrays.
MusicChannelState SoundChannelService::music_channel_state(RuntimeState& runtime, std::uint32_t channel) {
  if (channel >= kMusicChannelCount) return {};
  const PlaybackClock& clock = runtime.sound.music_clocks[channel];
  return {runtime.sound.music_playing[channel], clock.running, clock.position_ms};
}

bool SoundChannelService::register_se_memory(RuntimeState& runtime, std::uint32_t channel,
                                             std::span<const std::uint8_t> bytes, double decode_gain,
                                             double playback_rate) {
  // The app:: prefix is needed because the member of the same name hides the free function.
  return app::register_se_memory(runtime.sound, channel, bytes, decode_gain, playback_rate);
}

AudioCommandResult SoundChannelService::run_audio_command(AudioOutput& output, AudioCommand& command,
                                                          std::string_view platform) {
  // The command is moved from, so the caller must not run it a second time.
  auto done = app::run_audio_command(&output, std::move(command), platform);
  if (done) return {};
  // NotPlayed becomes Refused; any other error kind becomes Failed.
  const auto kind = done.error().kind == AudioCommandErrorKind::NotPlayed ? AudioCommandResult::Kind::Refused
                                                                          : AudioCommandResult::Kind::Failed;
  return {kind, std::move(done.error().text)};
}

// A playing global movie paces the presents of its own; otherwise only the forced present (the presentation
// gate) does.
bool SoundChannelService::advance_frame_deadline(RuntimeState& runtime) {
  ScreenSettings& screen = runtime.graph.screen;
  const GlobalMovieState& global = runtime.sound.global_movie;
  const auto movie = global.current ? runtime.sound.movie_table.find(*global.current) : runtime.sound.movie_table.end();
  // The current movie counts only with a table entry, a decoder and a nonzero playing flag.
  const bool movie_playing = movie != runtime.sound.movie_table.end() && movie->second.decoder && movie->second.playing != 0;
  if (!movie_playing && !screen.presentation_gate) return false;
  // The present clock: the time base plus the frame tick's millisecond clock, as 32-bit numbers.
  const auto now = static_cast<std::int32_t>(runtime.frame.time_base_ms + static_cast<std::uint32_t>(runtime.frame.engine_clock));
  if (now < screen.next_frame_deadline_ms) return false;
  // An interval of 0 or less counts as 1, which keeps the division defined and the deadline
  // moving.
  const std::int64_t interval = std::max(screen.frame_interval_ms, 1);
  const std::int64_t behind = std::int64_t{now} - screen.next_frame_deadline_ms;
  // With deadline 0, interval 16 and now 100, behind / interval is 6, so the deadline becomes 112.
  // Missed intervals are skipped rather than presented one after another. The sums are 64-bit so
  // they cannot overflow.
  const std::int64_t deadline = std::int64_t{screen.next_frame_deadline_ms} + interval * (behind / interval + 1);
  screen.next_frame_deadline_ms = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(deadline, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  return true;
}

// If the number is still the current global movie, advance_frame_deadline finds no entry for it
// and treats it as not playing.
void SoundChannelService::forget_bitmap(RuntimeState& runtime, std::int32_t bitmap) {
  runtime.sound.movie_table.erase(bitmap);
  runtime.sound.movie_bitmaps.erase(bitmap);
}

}  // namespace quillmere::app
