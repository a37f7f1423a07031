#pragma once
// Suspended procedures: a native call that cannot finish within its instruction stores a `CProcedure`
// in the thread's one procedure slot; the scheduler pass then polls it (procedure_pass.hpp) instead of
// running the thread. This module installs records (waits, jobs, named targets), names their classes
// and holds the table of which class each suspending call installs. Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

struct ProcedureClassInfo {
  std::string_view class_name;
  std::string_view source;    // "abi_procedure", "internal_procedure_path", "conditional_procedure"
  std::string_view evidence;  // "target_confirmed", "target_path"
  std::optional<std::string_view> alternative;
  std::optional<std::string_view> condition;
};

// The class a suspending call installs, or none.
[[nodiscard]] std::optional<ProcedureClassInfo> procedure_class_for(std::uint16_t id, std::uint8_t group);
// The class name of job index 0..13; none for other indexes.
[[nodiscard]] std::optional<std::string_view> job_class_name(std::uint8_t job_index);
// The class name of a record ("CProcWaitTiming", ...); none for an empty slot.
[[nodiscard]] std::optional<std::string> procedure_class_name(const CProcedure& procedure);

// Stores `record` in the slot: empties the callback queue, sets the procedure key and pending bit, and
// warns (naming both calls and the thread) when a live procedure is replaced.
void install_current_procedure(VmThread& thread, CProcedure record, bool trace);
// Empties the slot and gives the record.
[[nodiscard]] CProcedure take_current_procedure(VmThread& thread);
// Puts a record back without a warning (the key and pending bit as an install sets them); the polls
// that hand over to a follow-up procedure use it to replace the current one.
void restore_current_procedure(VmThread& thread, CProcedure record);
// Milliseconds until the thread timer's deadline from `now` (32-bit wrapping), 0 when it has passed.
[[nodiscard]] std::int32_t thread_timer_remaining(const VmThread& thread, std::uint32_t now);

// A sound-load record for index 0 with no outputs, else a job record publishing min(count, 2) outputs.
void install_job_procedure(VmThread& thread, std::uint16_t id, std::uint8_t group, const JobRequest& job, bool trace);
// The named-target procedure of a suspending call after it returned (system and graph paths).
void install_target_procedure(VmThread& thread, std::uint16_t id, std::uint8_t group, bool trace);
// The selector-specific target procedure of the graph path.
void install_selector_target_procedure(VmThread& thread, std::uint16_t id, std::uint8_t group, bool trace);

// Whether the call suspends its thread on a procedure (descriptor, else the built-in list).
[[nodiscard]] bool call_installs_procedure(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t id);

}  // namespace quillmere::vm
