#pragma once
// Thread targets, messages, callbacks and the program and thread natives (Sys80 0x40-0x4C). Scripts name
// another VM thread either by its id (an Int or Ptr; 1 is always the root, 0 nothing) or by a program
// handle (a `Program` value, or an address holding one), which names the asynchronous program whose task
// entry carries that program's name. A running thread reaches the threads of its own task list (with the
// entries its parent lent it for the slice) and the root through its outboxes. Every queue is a FIFO of
// at most kThreadQueueCap entries: a post past that is refused, with one warning per queue. Engine
// thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

enum class PostResult : std::uint8_t {
  NotFound,   // no such thread
  Delivered,
  QueueFull,  // the target's queue (or the outbox on the way) holds kThreadQueueCap entries
};

// Appends to the thread's own queues, refusing past the cap (false) with one warning per queue.
[[nodiscard]] bool enqueue_thread_message(VmThread& thread, VmValue message);

// The program name a target designates (for a thread id, the name of the entry with that id, finished or
// not); nothing when it designates no program.
[[nodiscard]] std::optional<std::string> target_program_name(const VmThread& thread, const VmValue& target);
[[nodiscard]] bool thread_target_exists(const VmThread& thread, const VmValue& target);

PostResult post_thread_message(VmThread& thread, const VmValue& target, VmValue message, bool trace);
PostResult post_message_by_id(VmThread& thread, std::int32_t id, const VmValue& message);

// Appends a callback for the thread's current procedure; dropped (false) when it has none.
bool queue_procedure_callback(VmThread& thread, ProcedureCallback callback, bool trace);
bool queue_callback_by_id(VmThread& thread, std::int32_t id, const ProcedureCallback& callback, bool trace);

struct Activation {
  bool found = false;
  std::uint32_t switch_requested = 0;  // 0 or 1
  std::int32_t target_id = 0;          // meaningful only when found
};
// Marks the target ready to run and says which thread a switch should go to.
[[nodiscard]] Activation activate_thread_target(VmThread& thread, const VmValue& target, bool trace);
[[nodiscard]] bool activate_thread_by_id(VmThread& thread, std::int32_t id);

// Sys80 0x40, 0x41, 0x44 and 0x46-0x4C; every other call is not handled. Pops the call's arguments.
[[nodiscard]] NativeCallResult sys80_program_thread_natives(VmThread& thread, RuntimeHost& runtime,
                                                            std::uint16_t number, std::uint8_t group, bool trace);
// Whether sys80_program_thread_natives takes the call.
[[nodiscard]] bool is_program_thread_native(std::uint8_t group, std::uint16_t number) noexcept;

}  // namespace quillmere::vm
