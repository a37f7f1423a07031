/*
 * Serves the group-0x80 calls that make a script thread wait, move its timer or hand control to
 * the scheduler. run_thread_wait_native collects the arguments, packs them with the thread and
 * runtime into a WaitCall and picks a handler by id. A wait handler fills a CProcedure and
 * installs it on the thread; the scheduling handlers set request_byte and, where interpretation is
 * to stop, halted. Handlers take their arguments before they change the thread, so a bad argument
 * ends the call with that state untouched. The timer handlers share cthread.deadline, which
 * outlives the call.
 */
#include "quillmere-vm/src/native/thread_waits.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/interpreter/scheduler.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/native/named_args.hpp"
#include "quillmere-vm/src/native/native_args.hpp"
#include "quillmere-vm/src/native/native_audit.hpp"
#include "quillmere-vm/src/native/procedure_pass.hpp"
#include "quillmere-vm/src/native/procedures.hpp"
#include "quillmere-vm/src/threads/thread_messages.hpp"

namespace quillmere::vm {

namespace {

using Outcome = std::expected<VmValue, std::string>;

// Holds references, so it must not outlive the run_thread_wait_native call that builds it;
// handlers consume the arguments through `call`.
struct WaitCall {
  VmThread& thread;
  RuntimeHost& runtime;
  NativeCall& call;
  std::size_t instruction_index;
  std::uint32_t offset;
  bool trace;

  // Either the caller's flag or the thread's own trace_procedures turns the events on; trace_wait
  // still drops them when the Debug level is off.
  [[nodiscard]] bool tracing() const { return trace || thread.trace_procedures != 0; }
  // Procedure owners are numbered one above the thread id: thread 0 gives owner 1.
  [[nodiscard]] std::int32_t owner() const { return static_cast<std::int32_t>(thread.thread_id) + 1; }
};

// One debug event of a wait call, with where the script made it.
template <typename... Args>
void trace_wait(const WaitCall& c, fmt::format_string<Args...> format, Args&&... args) {
  if (!platform::log::enabled(platform::log::Level::Debug)) return;
  QM_DEBUG("quillmere_vm", "{} program={} instruction={} offset=0x{:08X}",
           fmt::format(format, std::forward<Args>(args)...), program_name(c.thread, c.thread.current_program),
           c.instruction_index, c.offset);
}

Outcome wait_window_message(WaitCall& c) {
  const std::int32_t message_id = QM_TRY(take_native_int(c.call, "message_id"));
  // The argument list is closed before the record is built or anything is installed, so a failure
  // here leaves the thread's current procedure as it was.
  QM_TRY(finish_native_args(c.call));
  CProcedure record;
  record.kind = 4;
  record.id = 0x54;
  record.group = 0x80;
  record.owner = c.owner();
  record.message_id = message_id;
  // The serial is sampled in the call itself, so the record marks where the window messages stood
  // when the wait began.
  record.serial_at_install = c.runtime.window_message_serial();
  if (c.tracing())
    trace_wait(c, "Sys80_54_WaitWndMsg registered a target-shaped window-message wait message_id={} serial={}",
               message_id, record.serial_at_install);
  // The record is moved away here, so the trace above has to read its serial first.
  install_current_procedure(c.thread, std::move(record), c.trace);
  return VmValue::None();
}

Outcome set_thread_timer(WaitCall& c) {
  const std::int32_t duration = QM_TRY(take_native_int(c.call, "duration_ms"));
  QM_TRY(finish_native_args(c.call));
  // Counts from the clock as it is now and replaces the old deadline. The unsigned cast makes a
  // negative duration step back modulo 2^32: clock 1000 with duration -200 gives 800.
  c.thread.cthread.deadline = read_thread_clock(c.thread, c.runtime) + static_cast<std::uint32_t>(duration);
  if (c.tracing()) trace_wait(c, "Sys80_58_SetThreadTimer updated CThread+0x84 deadline={}", c.thread.cthread.deadline);
  return VmValue::None();
}

Outcome set_and_query_thread_timer(WaitCall& c) {
  const std::int32_t duration = QM_TRY(take_native_int(c.call, "duration_ms"));
  QM_TRY(finish_native_args(c.call));
  // Extends the previous deadline instead of starting from the clock, so a loop that passes the
  // same duration keeps an even pace however late it runs: deadline 1000 with duration 16 gives
  // 1016 even if the clock already shows 1005.
  c.thread.cthread.deadline += static_cast<std::uint32_t>(duration);
  const std::int32_t result = thread_timer_remaining(c.thread, read_thread_clock(c.thread, c.runtime)) > 0 ? 1 : 0;
  if (c.tracing()) trace_wait(c, "Sys80_59_SetAndQueryThreadTimer deadline={} result={}", c.thread.cthread.deadline, result);
  return VmValue::Int(result);
}

Outcome wait_timing(WaitCall& c) {
  QM_TRY(finish_native_args(c.call));
  const std::uint32_t deadline = c.thread.cthread.deadline;
  const std::int32_t left = thread_timer_remaining(c.thread, read_thread_clock(c.thread, c.runtime));
  const std::int32_t result = left > 0 ? 1 : 0;
  if (c.tracing()) trace_wait(c, "Sys80_5A_WaitTiming evaluated the thread timer result={}", result);
  // A procedure is installed only while time is left; an expired timer answers 0 and the thread
  // goes on without a wait. The thread's deadline itself is not changed in either case.
  if (left > 0) {
    CProcedure record;
    record.kind = 2;
    record.id = 0x5A;
    record.group = 0x80;
    record.owner = c.owner();
    record.deadline = deadline;
    record.remaining_ms = left;
    install_current_procedure(c.thread, std::move(record), c.trace);
  }
  return VmValue::Int(result);
}

Outcome wait_timing_ex(WaitCall& c) {
  const std::int32_t scope = QM_TRY(take_native_int(c.call, "input_scope"));
  const std::int32_t enabled = QM_TRY(take_native_int(c.call, "input_enabled"));
  const std::int32_t duration = QM_TRY(take_native_int(c.call, "duration_ms"));
  QM_TRY(finish_native_args(c.call));
  // A zero flag skips the registration, but the scope still goes into the record below.
  if (enabled != 0) c.runtime.register_input_scope(scope);
  CProcedure record;
  record.kind = 3;
  record.id = 0x5C;
  record.group = 0x80;
  record.owner = c.owner();
  record.deadline = read_thread_clock(c.thread, c.runtime) + static_cast<std::uint32_t>(duration);
  // Both forms of the flag are kept: an argument of 5 gives input_flag 1 and input_enabled 5.
  record.input_flag = enabled != 0 ? 1 : 0;
  record.input_enabled = enabled;
  record.input_scope = scope;
  record.poll_scope = scope;
  record.duration_ms = duration;
  if (c.tracing())
    trace_wait(c, "Sys80_5C_WaitTimingEx installed a cooperative wait procedure scope={} enabled={} duration={}", scope,
               enabled, duration);
  install_current_procedure(c.thread, std::move(record), c.trace);
  // With waits switched off the wait ends in the call itself: its value is on the stack at once.
  if (c.thread.system_wait_state == 0) {
    // The poll works on the procedure installed just above, so the install has to come first. Its
    // VmError is turned into text because handlers report failures as strings.
    auto polled = poll_current_procedure(c.thread, c.runtime, c.trace);
    if (!polled) return std::unexpected(vm_error_display(polled.error()));
  }
  return VmValue::None();
}

Outcome set_exclusive_thread(WaitCall& c) {
  const std::int32_t enabled = QM_TRY(take_native_int(c.call, "enabled"));
  QM_TRY(finish_native_args(c.call));
  c.thread.exclusive = enabled != 0 ? 1 : 0;
  // This is the plain thread id, not the id plus one that owner() writes into procedures. It is
  // stored for a disabling call too, so `exclusive` has to be read before the owner means
  // anything.
  c.thread.exclusive_owner = static_cast<std::int32_t>(c.thread.thread_id);
  return VmValue::None();
}

Outcome switch_thread(WaitCall& c) {
  const VmValue program = QM_TRY(take_native_arg(c.call, "program"));
  QM_TRY(finish_native_args(c.call));
  const Activation activation = activate_thread_target(c.thread, program, c.trace);
  // The switch is requested whether or not the activation found its target; `found` goes to the
  // trace alone, and target_id is stored as it was returned.
  c.thread.switch_requested = 1;
  c.thread.switch_target = activation.target_id;
  c.thread.request_byte = 1;
  if (c.tracing())
    trace_wait(c, "Sys80_5E_SwitchThread selected the next cooperative CThread found={} target={}", activation.found,
               activation.target_id);
  return VmValue::None();
}

Outcome yield(WaitCall& c) {
  QM_TRY(finish_native_args(c.call));
  // The handlers here use four request values: 0 for a yield, 1 for a switch, 2 for a bootstrap
  // selection and 3 for termination. The last two also set halted; a yield or switch leaves it
  // alone.
  c.thread.request_byte = 0;
  trace_wait(c, "Sys80_5F_Yield ended the current cooperative slice now={} window={}",
             read_thread_clock(c.thread, c.runtime), c.thread.stack_window);
  return VmValue::None();
}

Outcome terminate_interpreter(WaitCall& c) {
  QM_TRY(finish_native_args(c.call));
  c.thread.halted = 1;
  c.thread.request_byte = 3;
  if (c.tracing()) trace_wait(c, "Sys80_6A_TerminateInterpreter halted the active interpreters");
  return VmValue::None();
}

std::expected<std::string, std::string> take_text(WaitCall& c, std::string_view name) {
  const VmValue value = QM_TRY(take_native_arg(c.call, name));
  auto text = string_arg_from_value(c.thread, value);
  // A text that cannot be read ends the call with the error's display form, the string type the
  // handlers share.
  if (!text) return std::unexpected(vm_error_display(text.error()));
  return std::move(*text);
}

// The two texts are the call's collected arguments, the namespace taken first; the call checks no
// count of its own.
Outcome select_bootstrap(WaitCall& c) {
  const std::string archive_namespace = QM_TRY(take_text(c, "archive_namespace"));
  const std::string path = QM_TRY(take_text(c, "root_or_archive_path"));
  const BootstrapTarget target = resolve_bootstrap_target(c.runtime, path);
  // An absent root is passed as nullopt, which keeps it distinct from a root that is an empty
  // string.
  c.runtime.select_bootstrap(target.root ? std::optional<std::string_view>(*target.root) : std::nullopt, target.archive,
                             archive_namespace);
  c.thread.halted = 1;
  c.thread.request_byte = 2;
  return VmValue::None();
}

}  // namespace

// This list and the switch in run_thread_wait_native have to change together: an id added here
// without a case there would fall through to select_bootstrap.
bool is_thread_wait_native(std::uint8_t group, std::uint16_t id) noexcept {
  if (group != 0x80) return false;
  switch (id) {
    case 0x54: case 0x58: case 0x59: case 0x5A: case 0x5C: case 0x5D: case 0x5E: case 0x5F: case 0x6A: case 0x6B:
      return true;
    default:
      return false;
  }
}

NativeCallResult run_thread_wait_native(VmThread& thread, RuntimeHost& runtime, std::uint8_t group, std::uint16_t id,
                                        std::size_t instruction_index, std::uint32_t offset, bool trace) {
  // The test comes before the collection because collecting takes the arguments off the thread's
  // stack, and an unhandled call must leave them for whoever serves it.
  if (!is_thread_wait_native(group, id)) return NativeCallResult::not_handled();
  auto collected = collect_native_call_args(thread, id, group);
  if (!collected) return NativeCallResult::failed(vm_error_display(collected.error()));
  // `c` refers to the collected arguments, which therefore have to stay in this scope until the
  // handler has returned.
  WaitCall c{thread, runtime, *collected, instruction_index, offset, trace};
  Outcome outcome = [&]() -> Outcome {
    switch (id) {
      case 0x54: return wait_window_message(c);
      case 0x58: return set_thread_timer(c);
      case 0x59: return set_and_query_thread_timer(c);
      case 0x5A: return wait_timing(c);
      case 0x5C: return wait_timing_ex(c);
      case 0x5D: return set_exclusive_thread(c);
      case 0x5E: return switch_thread(c);
      case 0x5F: return yield(c);
      case 0x6A: return terminate_interpreter(c);
      // Reached by 0x6B alone, since the guard at the top has turned away ids without a case here.
      default: return select_bootstrap(c);
    }
  }();
  // The arguments are gone from the stack by now, so a failed call cannot simply be run again.
  if (!outcome) return NativeCallResult::failed(std::move(outcome.error()));
  return NativeCallResult::done(std::move(*outcome));
}

}  // namespace quillmere::vm
