#pragma once
// The scheduler pass: the one entry through which the runtime runs the VM. A pass runs one thread for
// at most one step budget: it first gives the thread's ready asynchronous programs their slices, then
// checks whether the thread may run, then executes instructions until one asks the thread to stop, the
// thread starts waiting, an instruction fails or the budget is used up. Instruction errors never escape
// a pass: they halt the thread and come back as the pass's `StepOutcome`. Engine thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/thread_state.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// A pass never runs more instructions of its own thread than this.
inline constexpr std::uint64_t kPassStepCap = 0x100000;

// Work over texts and memory blocks counts toward the budget as well: every full kWorkBytesPerStep
// bytes an instruction touches cost it one step more, so an instruction over short operands costs one
// step as before, and a pass of long texts ends (or meets its watchdog) after as much work as this
// many plain instructions.
inline constexpr std::uint64_t kWorkBytesPerStep = 64;

// The pass configuration the runtime keeps for its VM (read only to the pass).
struct PassConfig {
  // Requested instructions per pass; the budget is min(max_steps, kPassStepCap). Below the cap, using
  // the budget up is a watchdog stop (WatchdogExceeded) rather than the end of a quantum.
  std::uint64_t max_steps = kPassStepCap;
  bool trace_instructions = false;      // one line per instruction on standard error
  bool strict_unknown_opcodes = false;  // unknown opcodes fail instead of being skipped
  bool capture_details = false;         // fill the result's detail fields, keep all slice results
};

// Reads the environment (QUILLMERE_VM_MAX_STEPS: decimal; absent, unparsable or 0 gives 0x100000).
[[nodiscard]] PassConfig pass_config_from_env(const EnvLookup& env);
// The same from the process environment, read once per process.
[[nodiscard]] const PassConfig& process_pass_config();

// Runs one pass of `thread`. `resync`: true for the runtime's passes (the stack ring is re-copied),
// false for the nested passes of asynchronous programs.
SchedulerPassResult run_scheduler_pass(VmThread& thread, RuntimeHost& runtime, const PassConfig& config,
                                                     bool resync = true);

// Where a selected bootstrap starts: a root folder (none, or an empty text, keeps the current one) and
// the archive that holds the boot program.
struct BootstrapTarget {
  std::optional<std::string> root;
  std::string archive;
  friend bool operator==(const BootstrapTarget&, const BootstrapTarget&) = default;
};
// The bootstrap a script's path names: "." is the current root's "system.arc"; a folder is that folder's
// "system.arc"; a file is its folder and name; a path naming nothing is split at its last separator.
[[nodiscard]] BootstrapTarget resolve_bootstrap_target(RuntimeHost& runtime, std::string_view path);

}  // namespace quillmere::vm
