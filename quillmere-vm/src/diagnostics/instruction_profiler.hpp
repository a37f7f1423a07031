#pragma once
// The per-pass instruction profiler and the rendering of a thread's recent-instruction history.
//
// The profiler finds the hottest instructions of one scheduler pass. Its switches are read from the
// environment at the start of every pass (so they can be changed while a game runs): PROFILE_VM
// (presence) turns it on, PROFILE_VM_ID limits it to one VM id, PROFILE_VM_PROGRAM to programs whose base
// name ends with the text, PROFILE_VM_MIN_STEPS ignores shorter passes and PROFILE_VM_SKIP_MATCHES skips
// that many qualifying passes. At most one pass per process is reported: the process-wide
// `ProfileReportState` counts qualifying passes and remembers that the report was made.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// Process-wide (one named object, see process_profile_report_state); tests make their own.
struct ProfileReportState {
  std::atomic<std::uint64_t> qualifying_passes{0};
  std::atomic<bool> reported{false};
};
[[nodiscard]] ProfileReportState& process_profile_report_state();

inline constexpr std::size_t kProfileReportLimit = 40;
// The suffix the scheduler appends to the name of a repeated program instance, before its number.
inline constexpr std::string_view kInstanceSuffix = "\n#instance=";

struct ProfileKey {
  std::uint64_t program = 0;
  std::uint64_t instruction = 0;
  friend bool operator==(const ProfileKey&, const ProfileKey&) = default;
};
struct ProfileKeyHash {
  std::size_t operator()(const ProfileKey& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.program * 0x9E3779B97F4A7C15ull ^ k.instruction);
  }
};

// Lives for one scheduler pass on the engine thread that runs it.
struct InstructionProfiler {
  bool enabled = false;
  std::optional<std::string> program_filter;
  std::unordered_map<ProfileKey, std::uint64_t, ProfileKeyHash> counts;
  std::uint64_t min_steps = 0;
  std::uint64_t skip_matches = 0;
  std::uint64_t vm_id = 0;
  ProfileReportState* state = nullptr;
};

// Reads the PROFILE_VM switches from the process environment (every call) for the pass of VM `vm_id`.
[[nodiscard]] InstructionProfiler profiler_for_pass(std::uint64_t vm_id);
// The same from `env` against `state`.
[[nodiscard]] InstructionProfiler profiler_for_pass(std::uint64_t vm_id, const EnvLookup& env, ProfileReportState& state);

// Counts one execution of instruction `instruction` of program `program` when enabled and the program's
// base name (without the instance suffix) ends with the filter.
void profile_instruction(InstructionProfiler& profiler, const VmThread& thread, std::size_t program,
                         std::size_t instruction);

// Ends the pass: when it qualifies (enabled, something counted, at least min_steps steps) and is the
// first qualifying pass after skip_matches of them, emits one INFO event "VM instruction profile"
// (target quillmere_vm::debug) for each of the 40 most executed instructions that still exist.
void report_profile(InstructionProfiler profiler, const VmThread& thread, std::uint64_t steps);

// One entry of a thread's recent-instruction ring, and its description.
struct HistoryEntry {
  std::size_t program = 0;
  std::size_t instruction = 0;
  std::uint32_t offset = 0;
};
struct InstructionDescription {
  std::string program;      // the program's name, "<anonymous>" for a missing program or an unnamed one
  std::string instruction;  // mnemonic and operands, "?" when the instruction does not exist
  std::size_t index = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const InstructionDescription&, const InstructionDescription&) = default;
};
[[nodiscard]] std::vector<InstructionDescription> describe_instruction_history(std::span<const HistoryEntry> entries,
                                                                               const VmThread& thread);

}  // namespace quillmere::vm
