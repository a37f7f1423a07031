#pragma once
// The procedure completion pass: once per scheduler pass, before any instruction of the thread runs,
// decides whether the thread's suspended procedure has completed. On completion the slot is emptied,
// the procedure's results are pushed and 255 is returned (the thread runs); otherwise the waiting
// `StepOutcome` code is returned. Engine thread only.

#include <cstdint>
#include <expected>
#include <vector>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// Pops callbacks from the front of the queue up to and including the first releasing one (first value
// Int 0, Ptr 0, a Func at offset 0, or a Str, Program or None). Gives the callbacks before it and
// whether one released.
struct DrainedCallbacks {
  std::vector<ProcedureCallback> returned;
  bool released = false;
};
[[nodiscard]] DrainedCallbacks drain_procedure_callbacks(VmThread& thread);

// The thread's millisecond clock: its clock base plus its elapsed milliseconds, added with wrap-around.
// The elapsed word is first brought up to the runtime's tick. Deadlines compare with it as u32 values.
[[nodiscard]] std::uint32_t read_thread_clock(VmThread& thread, RuntimeHost& runtime);

// 255 when the thread may run, else the StepOutcome code of the wait. Fails when a selection poll
// answers more than three values.
[[nodiscard]] std::expected<std::uint8_t, VmError> poll_current_procedure(VmThread& thread, RuntimeHost& runtime,
                                                                          bool trace);

}  // namespace quillmere::vm
