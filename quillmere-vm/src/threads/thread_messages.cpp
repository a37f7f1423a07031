/*
 * Carries messages, procedure callbacks and activations between VM threads, and answers the
 * group-0x80 calls that scripts use for them. A target is either a thread id, searched for in the
 * calling thread and down through its task lists, or a program value, matched by name against the
 * caller's direct entries only. The search never goes upwards, so a child addressing thread 1
 * leaves messages and callbacks in its own outboxes. Deliveries go through one capped append, and
 * a delivery or activation by id marks the entries on the way to the target ready.
 */
#include "quillmere-vm/src/threads/thread_messages.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/async_program.hpp"
#include "quillmere-vm/src/threads/program_modules.hpp"

namespace quillmere::vm {

namespace {

using platform::log::Level;

// Bits of `full_queue_warnings`.
constexpr std::uint8_t kMessageQueueBit = 1;
constexpr std::uint8_t kCallbackQueueBit = 2;
constexpr std::uint8_t kRootOutboxBit = 4;
constexpr std::uint8_t kCallbackOutboxBit = 8;

// These three texts go through fmt::runtime, so the compiler doesn't check them against their
// arguments. Each call passes one argument; a second placeholder would throw while the failure is
// being reported.
constexpr const char* kInvalidHandle = "無効なスレッドハンドルが指定されました ({})";
constexpr const char* kInvalidCount = "無効なスレッドメッセージ数 [ {} ] が指定されました";
constexpr const char* kQueueFull = "thread message queue full ({})";

// Common gate of the message queue, the callback queue and both outboxes. At kThreadQueueCap
// entries the new item is refused and the older ones stay. `owner` is the thread whose
// `full_queue_warnings` records the refusal, so it must be the thread that owns `queue`.
template <typename T>
bool append_capped(VmThread& owner, std::deque<T>& queue, T item, std::uint8_t bit, const char* queue_name) {
  if (queue.size() >= kThreadQueueCap) [[unlikely]] {
    if ((owner.full_queue_warnings & bit) == 0) {
      // Set before logging and not cleared here, so a script that keeps posting to a full queue
      // logs one warning per thread and queue rather than one per attempt.
      owner.full_queue_warnings |= bit;
      QM_LOG_FIELDS(Level::Warn, "quillmere_vm",
                    ({"thread_id", fmt::format("{}", owner.thread_id)}, {"queue", queue_name},
                     {"limit", fmt::format("{}", kThreadQueueCap)}),
                    "VM thread queue full; further entries are refused");
    }
    return false;
  }
  queue.push_back(std::move(item));
  return true;
}

// Decides how a target is read throughout: Int and Ptr are thread ids, any other value is resolved
// to a program and matched by name.
bool is_thread_id(const VmValue& target) { return target.is_int() || target.is_ptr(); }
std::int32_t thread_id_of(const VmValue& target) { return static_cast<std::int32_t>(target.int_view()); }
std::int32_t own_id(const VmThread& thread) { return static_cast<std::int32_t>(thread.thread_id); }
bool is_root(const VmThread& thread) { return thread.thread_id == 1; }

// Looks at direct children only, and the first match wins. Finished entries and entries without a
// thread are passed over, so callers may dereference `entry->thread` unchecked.
TaskEntry* unfinished_entry_named(VmThread& thread, const std::string& name) {
  for (TaskEntry& entry : thread.task_list)
    if (!entry.finished && entry.thread && entry.name == name) return &entry;
  return nullptr;
}

// Depth-first search below `thread`, which is not itself tested. A finished entry hides everything
// under it, the same rule the by-id post, callback and activation follow.
bool has_thread_id(const VmThread& thread, std::int32_t id) {
  for (const TaskEntry& entry : thread.task_list) {
    if (entry.finished || !entry.thread) continue;
    if (own_id(*entry.thread) == id || has_thread_id(*entry.thread, id)) return true;
  }
  return false;
}

// The integer reading of a popped count: Int, Ptr and Func; anything else 0.
std::int32_t count_view(const VmValue& value) {
  // The 0 falls below the minimum of 1 that both array calls demand, so a count of the wrong type
  // ends as the invalid-count failure.
  return value.is_int() || value.is_ptr() || value.is_func() ? static_cast<std::int32_t>(value.int_view()) : 0;
}

// Elements are 4 bytes apart and the sum is taken in 64 bits, so it clamps instead of wrapping
// round to low memory: base 0x1000 with i = 3 gives 0x100C, base 0xFFFFFFF8 with i = 2 gives
// 0xFFFFFFFF.
std::uint32_t element_address(std::uint32_t base, std::int64_t i) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{base} + 4 * static_cast<std::uint64_t>(i), 0xFFFFFFFFu));
}

NativeCallResult failed_post(PostResult result, const VmValue& target) {
  return NativeCallResult::failed(
      fmt::format(fmt::runtime(result == PostResult::QueueFull ? kQueueFull : kInvalidHandle), vm_value_display(target)));
}

NativeCallResult enqueue_message_array(VmThread& thread, bool trace) {
  // Arguments come off the stack last first: address, count, target. All three are popped before
  // any check, so a failure leaves none of them behind.
  const auto address = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t count = count_view(pop_value(thread));
  const VmValue target = pop_value(thread);
  // Tested up front because the loop below reports only a full queue; a missing target has to fail
  // here.
  if (!thread_target_exists(thread, target))
    return NativeCallResult::failed(fmt::format(fmt::runtime(kInvalidHandle), vm_value_display(target)));
  if (count < 1) return NativeCallResult::failed(fmt::format(fmt::runtime(kInvalidCount), count));
  if (trace)
    QM_LOG_FIELDS(Level::Debug, "quillmere_vm",
                  ({"program", vm_value_display(target)}, {"message_count", fmt::format("{}", count)},
                   {"messages_ptr", fmt::format("0x{:X}", address)}),
                  "VM program message batch");
  for (std::int32_t i = 0; i < count; ++i) {
    // Each element is posted before the next is loaded, so a failure at element i leaves the first
    // i messages with the target.
    auto message = load_vm_value(thread, element_address(address, i), 2);
    if (!message) return NativeCallResult::failed(vm_error_display(message.error()));
    if (post_thread_message(thread, target, std::move(*message), trace) == PostResult::QueueFull)
      return failed_post(PostResult::QueueFull, target);
  }
  return NativeCallResult::done(VmValue::None());
}

NativeCallResult dequeue_message_array(VmThread& thread) {
  const auto address = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t max = count_view(pop_value(thread));
  if (max < 1) return NativeCallResult::failed(fmt::format(fmt::runtime(kInvalidCount), max));
  std::int32_t stored = 0;
  // Stops at `max` or when the queue runs dry. With 5 messages queued and max 3, three are written
  // at address, +4 and +8, 3 is returned and 2 stay queued; an empty queue returns 0.
  while (stored < max && !thread.message_queue.empty()) {
    VmValue message = std::move(thread.message_queue.front());
    thread.message_queue.pop_front();
    if (auto written = store_vm_value(thread, element_address(address, stored), 2, message); !written)
      return NativeCallResult::failed(vm_error_display(written.error()));
    ++stored;
  }
  return NativeCallResult::done(VmValue::Int(stored));
}

// Hands a three-value callback to the target's running procedure and returns 1 if it was kept,
// else 0. A missing target or a refused callback is not a script failure here, unlike posting a
// message.
NativeCallResult invoke_thread_callback(VmThread& thread, bool trace) {
  VmValue third = pop_value(thread);
  VmValue second = pop_value(thread);
  VmValue first = pop_value(thread);
  const VmValue target = pop_value(thread);
  const ProcedureCallback callback{std::move(first), std::move(second), std::move(third)};
  // A lambda, so the text is built only when one of the log lines needs it.
  const auto callback_text = [&] {
    return fmt::format("[{}, {}, {}]", vm_value_display(callback[0]), vm_value_display(callback[1]),
                       vm_value_display(callback[2]));
  };
  bool kept = false;
  if (!is_thread_id(target)) {
    const auto name = target_program_name(thread, target);
    TaskEntry* entry = name ? unfinished_entry_named(thread, *name) : nullptr;
    if (entry) {
      kept = queue_procedure_callback(*entry->thread, callback, trace);
    } else {
      QM_LOG_FIELDS(Level::Warn, "quillmere_vm", ({"program", vm_value_display(target)}, {"callback", callback_text()}),
                    "{}", name ? "VM callback target missing" : "VM callback target is not a thread handle");
    }
  } else if (thread_id_of(target) == 1) {
    // A child can't reach the root's queue, so it stores the callback in its own outbox, and only
    // while `parent_waiting` is set; otherwise the callback is dropped and the script gets 0.
    if (is_root(thread)) kept = queue_procedure_callback(thread, callback, trace);
    else if (thread.parent_waiting)
      kept = append_capped(thread, thread.callback_outbox, callback, kCallbackOutboxBit, "callback outbox");
  } else {
    kept = queue_callback_by_id(thread, thread_id_of(target), callback, trace);
  }
  if (trace)
    QM_LOG_FIELDS(Level::Debug, "quillmere_vm",
                  ({"program", vm_value_display(target)}, {"args", callback_text()}, {"active", kept ? "1" : "0"}),
                  "VM program callback invocation");
  return NativeCallResult::done(VmValue::Int(kept ? 1 : 0));
}

}  // namespace

bool enqueue_thread_message(VmThread& thread, VmValue message) {
  return append_capped(thread, thread.message_queue, std::move(message), kMessageQueueBit, "message queue");
}

// An id is first matched against the direct entries, finished ones included. Without a match, or
// for other values, the value is resolved as a program. No result means it names neither.
std::optional<std::string> target_program_name(const VmThread& thread, const VmValue& target) {
  if (is_thread_id(target)) {
    const std::int32_t id = thread_id_of(target);
    for (const TaskEntry& entry : thread.task_list)
      if (entry.thread && own_id(*entry.thread) == id) return entry.name;
  }
  const ProgramRef program = resolve_program_value(thread, target);
  if (!program) return std::nullopt;
  return program->script_name ? *program->script_name : std::string("<anonymous>");
}

bool thread_target_exists(const VmThread& thread, const VmValue& target) {
  if (is_thread_id(target)) {
    const std::int32_t id = thread_id_of(target);
    // Thread 1 counts as existing from every thread without a search, since a child's downward
    // search would not find it. Id 0 is never a thread.
    if (id == 1) return true;
    if (id == 0) return false;
    if (id == own_id(thread)) return true;
    return has_thread_id(thread, id);
  }
  const auto name = target_program_name(thread, target);
  if (!name) return false;
  for (const TaskEntry& entry : thread.task_list)
    if (entry.name == *name) return entry.finished == 0;
  return false;
}

PostResult post_thread_message(VmThread& thread, const VmValue& target, VmValue message, bool trace) {
  if (!is_thread_id(target)) {
    const auto name = target_program_name(thread, target);
    TaskEntry* entry = name ? unfinished_entry_named(thread, *name) : nullptr;
    if (!entry) {
      QM_LOG_FIELDS(Level::Warn, "quillmere_vm",
                    ({"program", vm_value_display(target)}, {"message", vm_value_display(message)}),
                    "{}", name ? "VM program message target missing" : "VM program message target is not a program handle");
      return PostResult::NotFound;
    }
    if (trace)
      QM_LOG_FIELDS(Level::Debug, "quillmere_vm",
                    ({"program", vm_value_display(target)}, {"message", vm_value_display(message)}),
                    "VM program message posted");
    return enqueue_thread_message(*entry->thread, std::move(message)) ? PostResult::Delivered : PostResult::QueueFull;
  }
  const std::int32_t id = thread_id_of(target);
  // Delivered here means accepted into this thread's outbox, not yet placed in the root's own
  // queue.
  if (id == 1 && !is_root(thread))
    return append_capped(thread, thread.root_outbox, std::move(message), kRootOutboxBit, "root outbox")
               ? PostResult::Delivered
               : PostResult::QueueFull;
  return post_message_by_id(thread, id, message);
}

// Takes the message by reference because several subtrees may be tried; it is copied only on
// reaching the thread with the id.
PostResult post_message_by_id(VmThread& thread, std::int32_t id, const VmValue& message) {
  if (id == own_id(thread)) return enqueue_thread_message(thread, message) ? PostResult::Delivered : PostResult::QueueFull;
  for (TaskEntry& entry : thread.task_list) {
    if (entry.finished || !entry.thread) continue;
    const PostResult result = post_message_by_id(*entry.thread, id, message);
    // Runs as the recursion returns, so each entry on the path is marked. If thread 1 started 2
    // and 2 started 3, a post from 1 to 3 marks 3's entry in thread 2's list, then 2's entry in
    // thread 1's.
    if (result == PostResult::Delivered) entry.ready = 1;
    // A full queue also ends the search, as the thread was found; its entries are not marked
    // ready.
    if (result != PostResult::NotFound) return result;
  }
  return PostResult::NotFound;
}

bool queue_procedure_callback(VmThread& thread, ProcedureCallback callback, bool trace) {
  // Callbacks are meant for a native procedure in progress; with none present they are refused
  // rather than stored for a later one.
  if (!thread.procedure.present()) return false;
  if (trace)
    QM_LOG_FIELDS(Level::Debug, "quillmere_vm",
                  ({"callback", fmt::format("[{}, {}, {}]", vm_value_display(callback[0]), vm_value_display(callback[1]),
                                            vm_value_display(callback[2]))}),
                  "VM native procedure callback queued");
  return append_capped(thread, thread.procedure_callbacks, std::move(callback), kCallbackQueueBit, "callback queue");
}

bool queue_callback_by_id(VmThread& thread, std::int32_t id, const ProcedureCallback& callback, bool trace) {
  if (id == own_id(thread)) return queue_procedure_callback(thread, callback, trace);
  for (TaskEntry& entry : thread.task_list) {
    if (entry.finished || !entry.thread) continue;
    // False covers both an id not found in this subtree and a callback refused by its thread, so
    // the search goes on and no entry is marked.
    if (queue_callback_by_id(*entry.thread, id, callback, trace)) {
      entry.ready = 1;
      return true;
    }
  }
  return false;
}

Activation activate_thread_target(VmThread& thread, const VmValue& target, bool trace) {
  if (!is_thread_id(target)) {
    const auto name = target_program_name(thread, target);
    TaskEntry* entry = name ? unfinished_entry_named(thread, *name) : nullptr;
    if (!entry) {
      QM_LOG_FIELDS(Level::Warn, "quillmere_vm", ({"program", vm_value_display(target)}),
                    "{}", name ? "VM program switch target missing" : "VM program switch target is not a program handle");
      return {};
    }
    entry->ready = 1;
    const std::int32_t id = own_id(*entry->thread);
    if (trace || async_program_trace_enabled())
      QM_LOG_FIELDS(Level::Info, "quillmere_vm",
                    ({"program", vm_value_display(target)}, {"thread_id", fmt::format("{}", id)}),
                    "VM async program activated");
    return {true, 1, id};
  }
  const std::int32_t id = thread_id_of(target);
  // The root has no entry in a child's task list to mark, so the request is only reported back
  // with id 1.
  if (id == 1 && !is_root(thread)) return {true, 1, 1};
  // For an id that is not found the first field is false, while the id is still passed back.
  return {activate_thread_by_id(thread, id), 1, id};
}

bool activate_thread_by_id(VmThread& thread, std::int32_t id) {
  // A thread that targets itself succeeds with nothing marked; only entries above a found thread
  // are set ready.
  if (id == own_id(thread)) return true;
  for (TaskEntry& entry : thread.task_list) {
    if (entry.finished || !entry.thread) continue;
    if (activate_thread_by_id(*entry.thread, id)) {
      entry.ready = 1;
      return true;
    }
  }
  return false;
}

bool is_program_thread_native(std::uint8_t group, std::uint16_t number) noexcept {
  return group == 0x80 && (number == 0x40 || number == 0x41 || number == 0x44 || (number >= 0x46 && number <= 0x4C));
}

NativeCallResult sys80_program_thread_natives(VmThread& thread, RuntimeHost& runtime, std::uint16_t number,
                                              std::uint8_t group, bool trace) {
  // Tested before anything is popped, so a call that belongs elsewhere finds its arguments still
  // on the stack.
  if (!is_program_thread_native(group, number)) return NativeCallResult::not_handled();
  switch (number) {
    case 0x40: return load_program_module_native(thread, runtime);
    case 0x41: return free_last_program_module_native(thread, runtime, trace);
    case 0x44: return load_program_thread_native(thread, runtime, trace);
    case 0x46: return NativeCallResult::done(VmValue::Int(own_id(thread)));
    case 0x47: return NativeCallResult::done(VmValue::Int(thread_target_exists(thread, pop_value(thread)) ? 1 : 0));
    case 0x48: {
      // The message was pushed after its target, so it comes off first.
      VmValue message = pop_value(thread);
      const VmValue target = pop_value(thread);
      const PostResult result = post_thread_message(thread, target, std::move(message), trace);
      if (result != PostResult::Delivered) return failed_post(result, target);
      return NativeCallResult::done(VmValue::None());
    }
    case 0x49: {
      const auto address = static_cast<std::uint32_t>(pop_int(thread));
      // The address is popped even when there is no message, which keeps the stack balanced; the
      // memory it points at is then left untouched.
      if (thread.message_queue.empty()) return NativeCallResult::done(VmValue::Int(0));
      VmValue message = std::move(thread.message_queue.front());
      thread.message_queue.pop_front();
      if (auto written = store_vm_value(thread, address, 2, message); !written)
        return NativeCallResult::failed(vm_error_display(written.error()));
      return NativeCallResult::done(VmValue::Int(1));
    }
    case 0x4A: return enqueue_message_array(thread, trace);
    case 0x4B: return dequeue_message_array(thread);
    case 0x4C: return invoke_thread_callback(thread, trace);
    default: return NativeCallResult::not_handled();
  }
}

}  // namespace quillmere::vm
