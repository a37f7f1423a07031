#pragma once
// The engine tick the host step runs every 16 ms, and its result.
//
// NOT BUILT YET: the engine frame (the frame tick, the VM host passes, the restart from a selected
// bootstrap and the audio queue) arrives with the frame loop. Until then `tick_runtime` delivers the
// queued host input to the input routing, runs no VM pass and gives an empty result; the first tick of
// each runtime logs a WARN saying that no game code runs. Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillmere-vm/src/threads/thread_state.hpp"

namespace quillmere::app {

class AudioOutput;
class EngineRuntime;

// What one VM host tick did: its last scheduler pass report (none when no pass ran) and its totals.
struct VmHostTickResult {
  std::optional<vm::SchedulerPassResult> last_pass;
  std::uint64_t total_steps = 0;  // saturating
  std::uint64_t passes = 0;
  std::uint64_t yields = 0;
};

// One engine tick of `elapsed_ms` (the host step passes the same count as `frame_ms`). `audio` is the
// audio output, null in silent mode.
[[nodiscard]] std::expected<VmHostTickResult, std::string> tick_runtime(EngineRuntime& runtime,
                                                                        std::uint64_t elapsed_ms,
                                                                        std::uint64_t frame_ms, AudioOutput* audio);

}  // namespace quillmere::app
