#pragma once
// The VM's share of a frame: scheduler passes of the root VM thread. A pass that ends in a scenario
// driver program leaves the legacy title UI; a title child program that returns to the title takes its
// controls with it. A tick repeats passes while the root thread switches, at most kMaxPassesPerTick.
// Engine thread only.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quillmere-vm/src/threads/thread_state.hpp"

namespace quillmere::app {

class EngineRuntime;

// What one VM host tick did: its last scheduler pass report (none when no pass ran) and its totals.
struct VmHostTickResult {
  std::optional<vm::SchedulerPassResult> last_pass;
  std::uint64_t total_steps = 0;  // saturating
  std::uint64_t passes = 0;
  std::uint64_t yields = 0;  // wrapping
};

// Passes of one tick while the root thread keeps switching: the first and 255 repeats.
inline constexpr std::uint64_t kMaxPassesPerTick = 256;

// The program name a pass label ends in: the part before the first '#', after its last ':'; a label
// without ':' in that part is taken whole (its '#' part included).
[[nodiscard]] std::string_view ended_program_name(std::string_view label);

// One scheduler pass of the root thread; the report is also kept as the VM host's last pass report.
vm::SchedulerPassResult vm_host_pass(EngineRuntime& runtime);
// Passes while the outcome is a root-thread switch (at most kMaxPassesPerTick); warns when the cap
// ends the tick or the watchdog ended the last pass.
VmHostTickResult vm_host_tick(EngineRuntime& runtime);

}  // namespace quillmere::app
