#pragma once
// Asynchronous programs: a second VM thread that runs its own main program beside the thread that
// created it, one slice per scheduler pass of its creator. All threads of one VM share one program state
// (memory, target heap, typed values outside the local windows, global region, data-service tables,
// roots, the id counter); exactly one thread object holds it at any time, the one running. Here: the
// creation of a program, the move of that state into a slice and back, relinking the thread chain, what
// a slice delivers to its creator, and the slice's diagnostics. Engine thread only.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// The program a value designates: a `Program` value's program, or the `Program` stored as a typed value
// at the address an Int or Ptr names; nothing otherwise.
[[nodiscard]] ProgramRef resolve_program_value(const VmThread& thread, const VmValue& value);

// Creates an asynchronous program running `value`'s program, with `messages` already in its queue, and
// appends it to the parent's task list. `id`: the thread id when `is_child` (already drawn), else one is
// drawn from the parent's counter. Nothing when the value designates no program.
[[nodiscard]] std::optional<std::int32_t> create_async_program(VmThread& parent, const VmValue& value,
                                                               std::vector<VmValue> messages, bool is_child,
                                                               std::int32_t id, bool trace);

// Moves the shared program state from the running thread `from` into `to`. `from` keeps its local window
// (saved) and its local typed values; `to` gets its own local window loaded into the memory it receives.
// Everything else of the thread (stack, programs, registers, queues, host requests, task list) stays.
void transfer_shared_state(VmThread& from, VmThread& to);

// The thread-chain links: the thread's next link names its first unfinished entry, every entry's
// parent link names the thread and its next link the next unfinished entry (ids + 1, 0 none).
void relink_thread_chain(VmThread& thread);

// What a program addressed to thread 1 during its slice, taken out after the slice.
struct SliceOutboxes {
  std::deque<VmValue> messages;
  std::deque<ProcedureCallback> callbacks;
};
[[nodiscard]] SliceOutboxes take_slice_outboxes(VmThread& program);
// Hands them to the thread that ran the slice: messages behind its queued ones, each callback to its
// current procedure (dropped when it has none).
void deliver_slice_outboxes(VmThread& thread, SliceOutboxes outboxes, bool trace);

// Words of a program's memory that tell where its scenario, motion and body managers stand.
struct PumpSample {
  std::uint32_t scenario_pending = 0;
  std::uint32_t motion_active = 0;
  std::uint32_t motion_pending = 0;
  std::uint32_t body_active = 0;
  std::uint32_t body_pending = 0;
  std::string body_records;  // "j:[w0,...,w5]" for each active body record
};
[[nodiscard]] PumpSample sample_pump_trace(const VmThread& thread);
// The slice trace: one INFO event per slice with the slice result and the sample.
void log_async_pump(const VmThread& program, const std::string& name, const SchedulerPassResult& result);

// Diagnostics of two game programs at fixed code offsets; each logs only at its offsets and in its
// program. The pass calls the first before each instruction under DEBUG and the second after each
// successful instruction under TRACE_MSGWND_LOOP.
void motion_body_dispatch_hook(const VmThread& thread, std::uint32_t code_offset);
void msgwnd_loop_hook(const VmThread& thread, std::uint32_t code_offset);

}  // namespace quillmere::vm
