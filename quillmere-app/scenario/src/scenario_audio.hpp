#pragma once
// The scenario player's sounds: a sound a script names (and the message window's voice replay) is found
// in the archive set, read, and queued as one Play command on the runtime's audio command queue, on the
// channel and with the loop its name's prefix picks; the frame's audio commands start it later. The name
// of the last sound found is kept for the voice replay. Failures warn and queue nothing. Engine thread only.

#include <cstdint>
#include <string_view>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Music channel 0 for names beginning "bgm" (looping), sound-effect channel 32 for "se_" and "se-",
// sound-effect channel 16 for every other name (ASCII case ignored); sound-effect channels count from 256.
struct ScenarioAudioChannel {
  std::uint32_t channel = 0;
  bool looped = false;
  friend bool operator==(const ScenarioAudioChannel&, const ScenarioAudioChannel&) = default;
};
[[nodiscard]] ScenarioAudioChannel scenario_audio_channel(std::string_view name);

void queue_scenario_audio(RuntimeState& runtime, std::string_view name);

}  // namespace quillmere::app
