#pragma once
// The runtime's sound service: the SoundA0 calls, the music channels' state for the interpreter's query,
// the sound-effect registration from VM memory, the audio command executor, the present pacing (a playing
// global movie or a forced present makes a frame due) and the movie a bitmap number loses when it is made
// anew. Engine thread only.

#include <cstdint>
#include <span>
#include <string_view>

#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

class SoundChannelService final : public SoundService {
public:
  vm::NativeCallResult dispatch_sound_group(RuntimeState& runtime, GameFileState& files,
                                            vm::NativeCall& call) override;
  MusicChannelState music_channel_state(RuntimeState& runtime, std::uint32_t channel) override;
  bool register_se_memory(RuntimeState& runtime, std::uint32_t channel, std::span<const std::uint8_t> bytes,
                          double decode_gain, double playback_rate) override;
  // Done, or NotPlayed as Refused and Fatal as Failed, with the executor's text.
  AudioCommandResult run_audio_command(AudioOutput& output, AudioCommand& command, std::string_view platform) override;
  bool advance_frame_deadline(RuntimeState& runtime) override;
  void forget_bitmap(RuntimeState& runtime, std::int32_t bitmap) override;
};

}  // namespace quillmere::app
