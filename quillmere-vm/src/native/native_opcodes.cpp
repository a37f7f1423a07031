/*
 * Runs the native calls of VM programs: a native instruction is decoded to a group and number, its
 * arguments are taken from the thread's value stack, and its answer is pushed back there. System
 * and graph calls are first renumbered for the thread's engine variant, then counted and gated,
 * and served either by VM-side handlers or by the runtime's dispatcher; sound, user and logic
 * calls branch off to their own arms. A second, shorter road runs system calls whose handler a
 * table has fixed in advance, and it has to stay in step with the full system arm. The arms share
 * the runtime's `unhandled_call` flag, raised when a stub answers and read once in the epilogue.
 * Renumbering must come before counting and lookup, and procedures are installed before the result
 * is pushed.
 */
#include "quillmere-vm/src/native/native_opcodes.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-script/src/native_remap.hpp"
#include "quillmere-vm/src/interpreter/extended_opcodes.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/logic/logic_dispatch.hpp"
#include "quillmere-vm/src/native/graph_call.hpp"
#include "quillmere-vm/src/native/host_request.hpp"
#include "quillmere-vm/src/native/measure_text.hpp"
#include "quillmere-vm/src/native/native_arm.hpp"
#include "quillmere-vm/src/native/native_args.hpp"
#include "quillmere-vm/src/native/native_audit.hpp"
#include "quillmere-vm/src/native/native_return.hpp"
#include "quillmere-vm/src/native/native_selection.hpp"
#include "quillmere-vm/src/native/thread_waits.hpp"
#include "quillmere-vm/src/native/user_calls.hpp"
#include "quillmere-vm/src/builtins/builtins.hpp"
#include "quillmere-vm/src/data/resource_io.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/native/procedures.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/threads/thread_messages.hpp"

namespace quillmere::vm {

using script::NativeCallId;

// Turns the dispatcher's three outcomes into two: a failure becomes the call's error, while an
// unhandled call still succeeds with no value. The latter is only marked here; `unhandled_check`
// later counts it and, under strict checking, fails it.
std::expected<Answer, VmError> take_answer(RuntimeHost& runtime, NativeCall& call, NativeCallResult answer) {
  if (answer.is_failed()) return std::unexpected(VmError::text(answer.error()));
  if (answer.is_not_handled()) {
    // Nobody read these arguments, so they are dropped here; otherwise `audit_unconsumed_args`
    // would report them as left over, on top of the unhandled mark.
    call.args.clear();
    runtime.unhandled_call = true;
    return Answer{VmValue::None(), true};
  }
  return Answer{answer.value(), false};
}

// Strict gate: an unknown call is counted as unserved and ends the instruction before anything is popped.
ArmResult strict_gate(const NativeArmContext& c, DispatchSource source, bool known, std::uint8_t group, std::uint16_t number) {
  if (!c.strict || known) return {};
  // Counted here because the early return means `unhandled_check` is not reached for this call.
  count_dispatch(c.thread, source, group, number);
  return std::unexpected(VmError::unknown_dispatch(group, number));
}

// Reads and clears the unhandled-call flag; under strict the call ends with the unknown-dispatch outcome.
ArmResult unhandled_check(const NativeArmContext& c, DispatchSource source, std::uint8_t group, std::uint16_t number) {
  // The exchange leaves the flag false whatever follows, so a stub answer is charged to one call.
  // An arm that returned a result without passing through here would leave the mark for the next
  // call.
  if (!std::exchange(c.runtime.unhandled_call, false)) return {};
  count_dispatch(c.thread, source, group, number);
  if (c.events)
    QM_DEBUG("quillmere_vm", "native call 0x{:02X}:0x{:02X} ({}) served by a stub", group, number,
             script::catalogue_call_name(group, number));
  if (c.strict) return std::unexpected(VmError::unknown_dispatch(group, number));
  return {};
}

// filter, return audit, push.
ArmResult finish(const NativeArmContext& c, std::string_view label, std::uint8_t group, std::uint16_t number, VmValue result) {
  // The filter runs before the audit so that the audit judges the value that would really be
  // pushed. A result of none pushes nothing, which leaves the stack as the call's pops left it.
  result = filter_host_return(c.thread, label, group, number, std::move(result));
  QM_TRY(audit_omitted_return(c.thread, label, group, number, result, c.program_index, c.strict));
  if (!result.is_none()) push_value(c.thread, std::move(result));
  return {};
}

// The top four values of the stack, topmost first, for the call-site traces.
static std::string stack_top_dump(const VmThread& thread) {
  return fmt::format("[{}]", fmt::join(describe_stack_top(thread, 4), ", "));
}

// TRACE_SOUND_CALLS: where a sound call is made and what the stack holds when it is.
[[gnu::cold]] void trace_sound_callsite(const NativeArmContext& c, const script::TpInstruction& instruction,
                                        std::uint8_t group, std::uint16_t number) {
  QM_LOG_FIELDS(platform::log::Level::Debug, "quillmere_vm",
                ({"vm", fmt::format("{}", c.thread.construction_serial)}, {"program", program_name(c.thread, c.program_index)},
                 {"offset", fmt::format("0x{:08X}", instruction.offset)},
                 {"group", fmt::format("0x{:02X}", group)}, {"id", fmt::format("0x{:02X}", number)},
                 {"stack_top", stack_top_dump(c.thread)}),
                "VM sound callsite");
}

// A system call that nothing in the VM answered goes to the runtime's dispatcher; an uncatalogued one
// is worth a warning.
[[gnu::cold]] static void trace_sys_fallback(const NativeArmContext& c, std::uint8_t group, std::uint16_t number) {
  const platform::log::Level level =
      script::is_catalogued_call(group, number) ? platform::log::Level::Debug : platform::log::Level::Warn;
  QM_LOG_FIELDS(level, "quillmere_vm",
                ({"program", program_name(c.thread, c.program_index)},
                 {"instruction", fmt::format("{}", c.thread.instruction_index)},
                 {"group", fmt::format("0x{:02X}", group)}, {"number", fmt::format("0x{:02X}", number)},
                 {"stack_top", stack_top_dump(c.thread)}),
                "VM runtime sys fallback");
}

// Counting, note_native_call and the strict gate, shared by the group arms.
ArmResult call_prologue(const NativeArmContext& c, DispatchSource source, bool known, std::uint8_t group, std::uint16_t number) {
  // Counting comes before the gate, so a call refused under strict checking still shows up in the
  // counts.
  count_native_call(c.thread, source, group, number);
  c.runtime.note_native_call(number, group);
  return strict_gate(c, source, known, group, number);
}

// In a hosted session the host may take the call: true when it did (the thread now waits).
std::expected<bool, VmError> offered_to_host(const NativeArmContext& c, std::uint8_t group, std::uint16_t number) {
  if (!c.runtime.hosted_session()) return false;
  return try_host_request_native(c.thread, c.runtime, number, group);
}

void maybe_install_job(const NativeArmContext& c, const NativeCall& call) {
  // A job index of 0xFF means the dispatcher asked for no job; any other index installs the job's
  // procedure on the thread.
  if (call.job_request.job_index != 0xFF) install_job_procedure(c.thread, call.number, call.group, call.job_request, c.events);
}

namespace {

using Result = std::expected<void, VmError>;

void count_call(VmThread& thread, DispatchSource source, std::uint8_t group, std::uint16_t number) {
  count_native_call(thread, source, group, number);
}

// Later engines answer these few system calls before the chain, without the strict gate or the
// epilogue: true when the call was one of them (it is then done or failed).
bool is_variant_system_call(std::uint8_t variant, std::uint8_t group, std::uint16_t number) {
  // Nothing is answered here below variant 4. From there the set depends on the variant: 0xF7 from
  // 4 on, 0xFE and 0xFF from 5 on, and 0x7C to 0x7F for 7 alone. Variant 6 with number 0x7D, for
  // instance, goes on to the chain.
  if (group != 0x80 || variant < 4) return false;
  return number == 0xF7 || (variant >= 5 && (number == 0xFE || number == 0xFF)) ||
         (variant == 7 && number >= 0x7C && number <= 0x7F);
}

// An empty optional means the call is not one of these and nothing has been counted or popped, so
// the caller can go on to `call_prologue`, which does the counting itself. A filled one ends the
// instruction, with success or with an error.
std::optional<Result> variant_system_call(const NativeArmContext& c, std::uint8_t group, std::uint16_t number) {
  VmThread& thread = c.thread;
  const std::uint8_t variant = thread.engine_variant;
  if (!is_variant_system_call(variant, group, number)) return std::nullopt;
  const bool installer_probe = number == 0xF7;
  const bool host_dialog = variant >= 5 && (number == 0xFE || number == 0xFF);
  count_call(thread, DispatchSource::Sys, group, number);
  c.runtime.note_native_call(number, group);
  if (installer_probe) {
    push_int(thread, 1);
    return Result{};
  }
  if (host_dialog) return number == 0xFE ? request_confirm(thread, c.runtime) : request_message_box(thread, c.runtime);
  // The edit control's calls are the user group's 0x20, 0x24, 0x26 and 0x27 under another number.
  static constexpr std::array<std::uint8_t, 4> kEditControlCalls = {0x20, 0x24, 0x26, 0x27};
  // Only variant 7 with 0x7C to 0x7F gets this far, the other numbers having returned above, so
  // the index stays within 0 to 3. Number 0x7E gives index 2 and so edit control call 0x26.
  auto answer = call_edit_control_native(thread, c.runtime, kEditControlCalls[number - 0x7C]);
  if (!answer) return Result{std::unexpected(VmError::text(std::move(answer.error())))};
  // The answer is an optional inside an expected: an edit control call without a value succeeds
  // and pushes nothing.
  if (*answer) push_value(thread, std::move(**answer));
  return Result{};
}

// The group-0x80 calls the system arm serves inline.
bool is_inline_system_call(std::uint8_t group, std::uint16_t number) {
  // This list has two readers: `inline_system_call` refuses numbers missing from it, and the
  // planner of direct calls leaves the listed ones to the full arm. A new case in that switch is
  // unreachable until its number is added here.
  if (group != 0x80) return false;
  switch (number) {
    case 0x30: case 0x31: case 0x32: case 0x34: case 0x35: case 0x3F: case 0x3E: case 0x45: case 0x50: case 0xA0:
    case 0xA1: case 0xA8: case 0xA9: case 0xAC: case 0xAF:
      return true;
    default:
      return false;
  }
}

// Serves the calls of is_inline_system_call; not handled for every other call (nothing popped).
NativeCallResult inline_system_call(const NativeArmContext& c, std::uint16_t number) {
  VmThread& thread = c.thread;
  RuntimeHost& runtime = c.runtime;
  // Leaving before any pop keeps the arguments on the stack for the built-ins or the dispatcher
  // that come next.
  if (!is_inline_system_call(0x80, number)) return NativeCallResult::not_handled();
  switch (number) {
    case 0x30: case 0x31: case 0x32: case 0x34: case 0x35: case 0x3F: {
      auto answer = pop_resource_native(thread, runtime, number);
      if (!answer) return NativeCallResult::failed(vm_error_display(answer.error()));
      return NativeCallResult::done(std::move(*answer));
    }
    case 0x3E: {
      auto path = string_arg_from_value(thread, pop_value(thread));
      if (!path) return NativeCallResult::failed(vm_error_display(path.error()));
      // A missing directory answers 0 and leaves `primary_root` as it was. An existing one is
      // stored with a trailing backslash, so `DATA` becomes `DATA\`.
      if (!runtime.directory_exists(*path)) return NativeCallResult::done(VmValue::Int(0));
      thread.primary_root = *path + "\\";
      return NativeCallResult::done(VmValue::Int(1));
    }
    case 0x45: return NativeCallResult::done(VmValue::None());
    case 0x50:
      thread.system_wait_state = pop_int(thread);
      thread.request_byte = 0;
      if (c.events) QM_DEBUG("quillmere_vm", "Sys80_50_SetSystemWaitState value={}", thread.system_wait_state);
      return NativeCallResult::done(VmValue::None());
    case 0xA0: {
      // The output address is popped before the queue is polled, so the stack is balanced even
      // when no event is waiting and the answer is 0.
      const auto output = static_cast<std::uint32_t>(pop_int(thread));
      const std::optional<QueuedEvent> event = runtime.poll_queued_event();
      if (!event) return NativeCallResult::done(VmValue::Int(0));
      // The event's three numbers go to consecutive words four bytes apart: with output 0x1000
      // they land at 0x1000, 0x1004 and 0x1008. The first failed write fails the whole call, with
      // the earlier words already written.
      for (std::uint32_t i = 0; i < 3; ++i)
        if (auto written = write_vm_int(thread, output + 4 * i, 2, static_cast<std::uint32_t>((*event)[i])); !written)
          return NativeCallResult::failed(vm_error_display(written.error()));
      return NativeCallResult::done(VmValue::Int(1));
    }
    case 0xA1: {
      // Arguments come off in reverse order of pushing: the parameter lies on top of the event
      // code.
      const std::int32_t parameter = pop_int(thread);
      const std::int32_t event_code = pop_int(thread);
      runtime.post_queued_event(event_code, parameter);
      return NativeCallResult::done(VmValue::None());
    }
    case 0xA8: {
      // The state lies above the object on the stack; swapping these two pops would address the
      // wrong object.
      const std::int32_t state = pop_int(thread);
      const std::int32_t object = pop_int(thread);
      return NativeCallResult::done(VmValue::Int(runtime.set_registered_object_state(object, state) ? 1 : 0));
    }
    case 0xA9: {
      // Both arguments are taken before the lookup, so an unknown object answers 0 with the stack
      // balanced and the output memory untouched.
      const auto output = static_cast<std::uint32_t>(pop_int(thread));
      const std::int32_t object = pop_int(thread);
      const std::optional<std::int32_t> state = runtime.registered_object_state(object);
      if (!state) return NativeCallResult::done(VmValue::Int(0));
      if (auto written = write_vm_int(thread, output, 2, static_cast<std::uint32_t>(*state)); !written)
        return NativeCallResult::failed(vm_error_display(written.error()));
      return NativeCallResult::done(VmValue::Int(1));
    }
    case 0xAC: {
      // The descriptor is kept as a VM value instead of an integer because `read_dword_array`
      // resolves it later, once the object and the count have been checked.
      const VmValue descriptor = pop_value(thread);
      const std::int32_t count = pop_int(thread);
      const std::int32_t object = pop_int(thread);
      // The object is checked before the count, so an unknown object answers 0 even with a bad
      // count.
      if (!runtime.registered_object_state(object)) return NativeCallResult::done(VmValue::Int(0));
      // A count outside 1 to 256 answers 1 but queues nothing and reads no memory: 0 and 257 both
      // end here. It also keeps a negative count from turning into a huge size in the cast below.
      if (count < 1 || count > 256) return NativeCallResult::done(VmValue::Int(1));
      auto values = read_dword_array(thread, descriptor, static_cast<std::size_t>(count));
      if (!values) return NativeCallResult::failed(vm_error_display(values.error()));
      std::vector<std::int32_t> words;
      words.reserve(values->size());
      for (const VmValue& value : *values) words.push_back(static_cast<std::int32_t>(value.int_view()));
      runtime.queue_registered_object_message(object, words);
      if (c.events) QM_DEBUG("quillmere_vm", "VM QueueRegisteredObjectMessage object={} count={}", object, count);
      return NativeCallResult::done(VmValue::Int(1));
    }
    case 0xAF: {
      const std::int32_t mode = pop_int(thread);
      // Any mode but 0 and 1 answers 0 and changes nothing. An accepted mode is written to both
      // the runtime and the state behind `system80`, so that the two agree.
      if (mode != 0 && mode != 1) return NativeCallResult::done(VmValue::Int(0));
      runtime.system_mode = mode;
      thread.system80->lock()->mode = mode;
      return NativeCallResult::done(VmValue::Int(1));
    }
    default: return NativeCallResult::not_handled();
  }
}

// The built-ins whose answers are worth a trace line when events are traced.
bool traced_builtin(std::uint16_t number) {
  // Only the number is compared, so a call of another system group with one of these numbers is
  // traced too.
  switch (number) {
    case 0x47: case 0x48: case 0x9D: case 0xAC: case 0xD0: case 0xD2: case 0xD4: case 0xDD: return true;
    default: return false;
  }
}

// The VM-side handlers of the chain, in order; the first that answers decides.
NativeCallResult system_chain(const NativeArmContext& c, const script::TpInstruction& instruction, std::uint8_t group,
                              std::uint16_t number) {
  // A failed answer also counts as an answer: it stops the chain, and no later handler sees a
  // stack whose arguments may already be gone. Reordering the handlers changes who serves a number
  // that two of them know, and would also break the assumptions of `plan_direct_system_call`.
  VmThread& thread = c.thread;
  // Each answer in a value of its own: a call passes through every handler on the way to a built-in,
  // and assigning one answer over another goes through the variant's visit each time.
  if (NativeCallResult answer = run_thread_wait_native(thread, c.runtime, group, number, thread.instruction_index,
                                                       instruction.offset, c.events);
      !answer.is_not_handled())
    return answer;
  if (NativeCallResult answer = run_input_native(thread, c.runtime, number, group, c.events); !answer.is_not_handled())
    return answer;
  if (NativeCallResult answer = sys80_program_thread_natives(thread, c.runtime, number, group, c.events);
      !answer.is_not_handled())
    return answer;
  // `inline_system_call` gets no group and assumes 0x80; without this test, number 0x30 of group
  // 0x81 would be served as 0x80:0x30.
  if (group == 0x80)
    if (NativeCallResult answer = inline_system_call(c, number); !answer.is_not_handled()) return answer;
  // Three outcomes are packed in the return value: an error fails the call, an empty optional
  // means no built-in exists and the runtime must be asked, and a filled one is the answer, which
  // may itself be none.
  auto builtin = try_vm_builtin(thread, c.runtime, group, number);
  if (!builtin) return NativeCallResult::failed(vm_error_display(builtin.error()));
  if (!builtin->has_value()) return NativeCallResult::not_handled();
  if (c.events && traced_builtin(number))
    QM_DEBUG("quillmere_vm", "VM builtin sys group=0x{:02X} number=0x{:02X} call={}", group, number,
             script::catalogue_call_name(group, number));
  return NativeCallResult::done(std::move(**builtin));
}

// Serves opcodes 0x80 and 0x81. The number is settled first, then the call is offered in turn to
// the variant calls, the host and the VM-side chain, and only what is left is gathered into a
// `NativeCall` for the runtime. Steps that change the stack or the number here must be mirrored in
// `plan_direct_system_call`, or a direct call would behave differently.
Result execute_system_call(const NativeArmContext& c, const script::TpInstruction& instruction) {
  VmThread& thread = c.thread;
  const std::uint8_t opcode = instruction.opcode.code;
  std::uint16_t number = encoding_byte(instruction, 1);
  // The stack adjustment takes the number as already renumbered, so these two steps can't be
  // swapped. Opcode 0x81 is left alone.
  if (thread.engine_variant == 8 && opcode == 0x80) {
    number = variant8_renumber(opcode, number);
    variant8_sys_adjust(thread, opcode, number);
  }
  // For these calls an extra 0 is pushed before any handler pops its arguments. The test uses the
  // number as it stands before the variant table remaps it.
  if (opcode == 0x80 && ((number == 0x62 && (thread.engine_variant == 4 || thread.engine_variant == 5)) ||
                         (number == 0x6C && thread.engine_variant >= 6)))
    push_value(thread, VmValue::Int(0));
  const NativeCallId id = script::remap_native_for_variant(thread.engine_variant, opcode, number);
  const std::uint8_t group = id.group;
  number = id.number;
  // This comes before the prologue because these calls do their own counting; the other way round
  // they would be counted twice and could be stopped by the strict gate.
  if (auto served = variant_system_call(c, group, number)) return std::move(*served);
  QM_TRY(call_prologue(c, DispatchSource::Sys, script::native_call_known(thread.engine_variant, group, number), group, number));

  // Runs ahead of the offer to the host, so the preparation also takes place when the host goes on
  // to take the call.
  if (group == 0x80 && number == 0x3C)
    QM_TRY(prepare_require_resource_file(thread, c.runtime));
  // When the host has taken the call the thread waits, so the instruction ends here with no value
  // pushed and no audit made.
  if (QM_TRY(offered_to_host(c, group, number))) return {};

  const NativeCallResult answer = system_chain(c, instruction, group, number);
  // File work is charged before the answer is looked at, so a failed call pays for what it read as
  // well.
  note_vm_work(thread, c.runtime.take_file_work());
  if (answer.is_failed()) return std::unexpected(VmError::text(answer.error()));
  if (answer.is_done()) {
    // A call that the VM answered may still have raised the unhandled flag, which is why it is
    // checked on this road too. The procedure is installed first, so it stays installed even if
    // the check then fails the call.
    install_target_procedure(thread, number, group, c.events);
    QM_TRY(unhandled_check(c, DispatchSource::Sys, group, number));
    return finish(c, "sys", group, number, answer.value());
  }

  if (c.events) trace_sys_fallback(c, group, number);
  // String arguments are converted while still on the stack, because the next step moves the
  // arguments from there into the call's list.
  QM_TRY(convert_string_args(thread, group, number));
  NativeCall call = QM_TRY(collect_native_call_args(thread, number, group));
  const Answer forwarded = QM_TRY(take_answer(c.runtime, call, c.runtime.dispatch_sys80(call)));
  note_vm_work(thread, c.runtime.take_file_work());
  maybe_install_job(c, call);
  // Further results that the dispatcher left on the argument list are merged before the audit
  // counts what remains; audited earlier, such outputs would look like unconsumed arguments.
  VmValue result = merge_declared_outputs(thread, group, number, call.args, forwarded.result);
  QM_TRY(audit_unconsumed_args(thread, "sys", group, number, call.args.size(), c.program_index, c.strict));
  install_target_procedure(thread, number, group, c.events);
  QM_TRY(unhandled_check(c, DispatchSource::Sys, group, number));
  return finish(c, "sys", group, number, std::move(result));
}

// A system call whose road the tables decide alone: the built-in that answers it and what the
// epilogue makes of its answer. Outside a hosted session a call with such a road takes exactly these
// steps in execute_system_call: no variant adjustment of the stack, no variant call, the strict gate
// open, no earlier handler of the chain taking it, no procedure installed for it.
struct DirectSystemCall {
  builtins::BuiltinHandler handler = nullptr;  // null: the call takes the whole system arm
  // Number and group are the final ones, after renumbering and remapping. Counting, filtering and
  // auditing on the direct road use them in place of the encoded call byte.
  std::uint16_t number = 0;
  std::uint8_t group = 0;
  bool returns_value = false;  // its ABI declares an immediate output
  bool deferred = false;       // its result comes from a procedure
};

// Replays the decisions of `execute_system_call` without a thread. An empty plan, with its null
// handler, sends the call down the full arm, so when in doubt returning one costs speed but not
// correctness.
DirectSystemCall plan_direct_system_call(std::uint8_t variant, std::uint8_t opcode, std::uint8_t call_byte) {
  std::uint16_t number = call_byte;
  if (variant == 8 && opcode == 0x80) {
    number = variant8_renumber(opcode, number);
    // Compared after the renumbering: under variant 8 these two keep the full arm, where
    // `variant8_sys_adjust` can work on the stack.
    if (number == 0x3F || number == 0x94) return {};
  }
  // These are the calls for which the full arm pushes an extra 0; a direct run would skip that
  // push and leave the built-in one value short.
  if (opcode == 0x80 && ((number == 0x62 && (variant == 4 || variant == 5)) || (number == 0x6C && variant >= 6))) return {};
  const NativeCallId id = script::remap_native_for_variant(variant, opcode, number);
  const std::uint8_t group = id.group;
  number = id.number;
  // With unknown calls left out, the strict gate would be open for each planned call, so the
  // direct road need not test it. Call 0x80:0x3C is left out because it needs its resource file
  // prepared first.
  if (is_variant_system_call(variant, group, number) || !script::native_call_known(variant, group, number) ||
      (group == 0x80 && number == 0x3C))
    return {};
  // A built-in may exist for a number that an earlier handler of the chain would take. Each of
  // those handlers is asked here, so that the direct road can't overtake it.
  if (is_thread_wait_native(group, number) || is_input_native(group, number) || is_program_thread_native(group, number) ||
      is_inline_system_call(group, number) || call_installs_procedure(variant, group, number))
    return {};
  const builtins::BuiltinHandler handler = vm_builtin_handler(variant, group, number);
  if (handler == nullptr) return {};
  return {handler, number, group, immediate_output_count(variant, group, number) != 0,
          native_result_is_deferred(variant, group, number)};
}

// The engine variants whose system calls have planned roads (the variant tables stop at 8).
constexpr std::size_t kPlannedVariants = 9;

// The roads of both system opcodes' calls, by engine variant, then (opcode AND 1) × 256 + call byte.
const std::array<std::array<DirectSystemCall, 512>, kPlannedVariants>& direct_system_calls() {
  // Built once, on first use, and kept until the program ends. The 9 × 512 plans are made on the
  // heap to keep them off the stack. Index 0x15A, for example, holds opcode 0x81 with call byte
  // 0x5A, since the cast keeps the low eight bits.
  static const auto table = [] {
    auto plans = std::make_unique<std::array<std::array<DirectSystemCall, 512>, kPlannedVariants>>();
    for (std::size_t variant = 0; variant < kPlannedVariants; ++variant)
      for (std::size_t i = 0; i < 512; ++i)
        (*plans)[variant][i] = plan_direct_system_call(static_cast<std::uint8_t>(variant), i < 256 ? 0x80 : 0x81,
                                                       static_cast<std::uint8_t>(i));
    return plans;
  }();
  return *table;
}

// The renumbering of graph calls for engine variants 3 and above that follows the variant table.
NativeCallId graph_variant_renumber(std::uint8_t variant, NativeCallId id) {
  // Each call is mapped at most once: 0x90:0x89 becomes 0x91:0x8A and 0x90:0x8A becomes 0x91:0x89,
  // and neither result is looked up again. Variants 0 to 2 pass through unchanged.
  if (variant < 3) return id;
  if (id.group == 0x90) {
    switch (id.number) {
      case 0x87: return {0x91, 0x88};
      case 0x89: return {0x91, 0x8A};
      case 0x8A: return {0x91, 0x89};
      case 0x8B: return {0x91, 0x8B};
      default: return id;
    }
  }
  if (id.group == 0x91 && id.number == 0x8F) return {0x91, 0x8D};
  // Variant 3 alone moves this call to group 0x92; from variant 4 on it stays in group 0x91.
  if (id.group == 0x91 && id.number == 0x8E && variant == 3) return {0x92, 0x8E};
  return id;
}

// The epilogue of a graph call: the unhandled check, the return filter and the push.
Result finish_graph_call(const NativeArmContext& c, std::uint8_t group, std::uint16_t number, VmValue result) {
  // Unlike `finish`, this makes no omitted-return audit. `forward_graph_call` has done its own by
  // then, and calls served inline or dropped for their variant go without one.
  QM_TRY(unhandled_check(c, DispatchSource::Graph, group, number));
  result = filter_host_return(c.thread, "graph", group, number, std::move(result));
  if (!result.is_none()) push_value(c.thread, std::move(result));
  return {};
}

// A call the interpreter serves itself. A failed call leaves no stub mark behind for the next call.
Result serve_inline(const NativeArmContext& c, std::uint8_t group, std::uint16_t number) {
  GraphAnswer answer = serve_inline_graph_call(GraphCall{c.thread, c.runtime, group, number, c.events});
  if (!answer) {
    c.runtime.unhandled_call = false;
    return std::unexpected(std::move(answer.error()));
  }
  return finish_graph_call(c, group, number, std::move(*answer));
}

// Every other graph call goes to the runtime's dispatcher (the spline control to its own back end, with
// its points read from VM memory), and the procedures it asks for are installed.
Result forward_graph_call(const NativeArmContext& c, std::uint8_t group, std::uint16_t number) {
  VmThread& thread = c.thread;
  QM_TRY(convert_graph_string_args(thread, group, number));
  NativeCall call = QM_TRY(collect_native_call_args(thread, number, group));
  NativeCallResult dispatched = NativeCallResult::not_handled();
  if (group == 0x90 && number == 0x29) {
    // The point list is read from VM memory through the call's arguments, so it has to follow
    // their collection. A failed read ends the call before the control is started.
    const auto points = QM_TRY(read_quad_list_arg(thread, call.args));
    dispatched = c.runtime.start_spline_object_control(call, points);
  } else {
    dispatched = c.runtime.dispatch_graph_call(call);
  }
  const Answer answer = QM_TRY(take_answer(c.runtime, call, std::move(dispatched)));
  // A call of more than one result (Graph90_D7_GetKnobPosition) leaves the others on its list.
  VmValue result = merge_declared_outputs(thread, group, number, call.args, answer.result);
  // The movie rule may replace the result, so it runs after the merge and before the audit that
  // judges whether a value is missing.
  if (group == 0x90 && number == 0xF6) result = apply_movie_arm_rule(thread, call, std::move(result));
  // Both audits come before the installs below: under strict checking a finding ends the call with
  // no procedure installed on the thread.
  QM_TRY(audit_omitted_return(thread, "graph", group, number, result, c.program_index, c.strict));
  QM_TRY(audit_unconsumed_args(thread, "graph", group, number, call.args.size(), c.program_index, c.strict));
  QM_TRY(install_requested_procedure(thread, c.runtime, call, c.events));
  maybe_install_job(c, call);
  install_selector_target_procedure(thread, number, group, c.events);
  install_target_procedure(thread, number, group, c.events);
  return finish_graph_call(c, group, number, std::move(result));
}

// Serves opcodes 0x90 to 0x92. The stack is first rewritten to suit the engine variant, using the
// number before remapping; only then is the final group and number worked out, and the call is
// served inline or forwarded.
Result execute_graph_call(const NativeArmContext& c, const script::TpInstruction& instruction) {
  VmThread& thread = c.thread;
  const std::uint8_t opcode = instruction.opcode.code;
  std::uint16_t number = encoding_byte(instruction, 1);
  if (thread.engine_variant == 8) {
    // Only opcode 0x90 is renumbered, but the argument rewrite below covers all three graph
    // opcodes and expects the new number.
    if (opcode == 0x90) number = variant8_renumber(opcode, number);
    QM_TRY(rewrite_graph_args_variant8(thread, opcode, number));
  }
  QM_TRY(rewrite_graph_stack_for_variant(thread, c.runtime, opcode, number));
  // Some variants merely discard a call's arguments: that many values are popped and nothing is
  // pushed. Such a call returns ahead of the prologue, so it is neither counted nor held up by the
  // strict gate.
  if (const std::size_t dropped = discarded_graph_values(thread.engine_variant, opcode, number); dropped != 0) {
    for (std::size_t i = 0; i < dropped; ++i) (void)pop_value(thread);
    return finish_graph_call(c, opcode, number, VmValue::None());
  }
  // The order of the two mappings matters: the general variant table comes first and the graph
  // renumbering works on its result, so 0x90:0x87 coming out of the table for variant 5 ends as
  // 0x91:0x88.
  const NativeCallId id =
      graph_variant_renumber(thread.engine_variant, script::remap_native_for_variant(thread.engine_variant, opcode, number));
  const std::uint8_t group = id.group;
  number = id.number;
  QM_TRY(call_prologue(c, DispatchSource::Graph, script::native_call_known(thread.engine_variant, group, number), group, number));
  if (is_inline_graph_call(thread.engine_variant, group, number)) return serve_inline(c, group, number);
  return forward_graph_call(c, group, number);
}

// The logic call is counted but passes no strict gate, and no return filter or audit follows. An
// empty result means that the call has no value to push.
Result forward_logic_call(const NativeArmContext& c, const script::TpInstruction& instruction) {
  const std::uint8_t id = encoding_byte(instruction, 1);
  count_call(c.thread, DispatchSource::Legacy3d, 0xD0, id);
  std::optional<VmValue> result = QM_TRY(logic_opcode_d0(c.thread, id));
  if (result) push_value(c.thread, std::move(*result));
  return {};
}

}  // namespace

// Looks only at the table. A hosted session is not considered here, so `run_direct_system_call`
// can still decline a call for which this says true.
bool system_call_goes_direct(std::uint8_t engine_variant, std::uint8_t opcode, std::uint8_t call_byte) {
  // The variant is tested before it is used as an index. Only the lowest bit of the opcode counts:
  // 0x81 with byte 0x5A gives index 0x15A, and an opcode other than 0x80 and 0x81 would land on
  // one of their entries.
  return engine_variant < kPlannedVariants &&
         direct_system_calls()[engine_variant][(opcode & 1u) << 8 | call_byte].handler != nullptr;
}

// False means that nothing was counted or popped and the caller must run the full arm instead;
// true means that the call is complete. Calling the full arm after a true would execute the call
// twice.
std::expected<bool, VmError> run_direct_system_call(VmThread& thread, RuntimeHost& runtime, std::uint8_t opcode,
                                                    std::uint8_t call_byte, std::size_t program_index, bool strict) {
  if (thread.engine_variant >= kPlannedVariants) return false;
  const DirectSystemCall& plan = direct_system_calls()[thread.engine_variant][(opcode & 1u) << 8 | call_byte];
  // In a hosted session the host must be offered the call first, which only the full arm does.
  if (plan.handler == nullptr || runtime.hosted_session()) return false;
  // The last member turns event traces off, so a stub answer on this road is counted without a log
  // line.
  const NativeArmContext c{thread, runtime, program_index, strict, false};
  count_native_call(thread, DispatchSource::Sys, plan.group, plan.number);
  runtime.note_native_call(plan.number, plan.group);
  auto answer = run_vm_builtin(plan.handler, thread, runtime, plan.group, plan.number);
  // As in the full arm, file work is charged before the error test, so that failed calls are
  // charged too.
  note_vm_work(thread, runtime.take_file_work());
  if (!answer) return std::unexpected(VmError::text(vm_error_display(answer.error())));
  QM_TRY(unhandled_check(c, DispatchSource::Sys, plan.group, plan.number));
  VmValue& result = *answer;
  // A value from a call with a declared output is pushed as it is; only calls that declare none go
  // through the filter, which may turn the value into none.
  if (!plan.returns_value && !result.is_none())
    result = filter_host_return(thread, "sys", plan.group, plan.number, std::move(result));
  if (!result.is_none()) {
    push_value(thread, std::move(result));
  } else if (plan.returns_value && !plan.deferred) {
    // Reached only when a declared value is missing and no procedure will deliver it later. A
    // filtered-out value doesn't come here, because its call declares no output.
    QM_TRY(audit_omitted_return(thread, "sys", plan.group, plan.number, result, program_index, strict));
  }
  return true;
}

// Must be applied exactly once per call, since some results are themselves inputs: 0x1C becomes
// 0x11, but a second pass would turn that into 0x15. In the same way 0x31 gives 0x32 and not 0x33.
// The full arm and the planner share this mapping, which keeps their numbers equal.
std::uint16_t variant8_renumber(std::uint8_t opcode, std::uint16_t number) {
  if (opcode == 0x80) {
    switch (number) {
      case 0x11: return 0x15;
      case 0x14: return 0x12;
      case 0x1C: return 0x11;
      case 0x31: return 0x32;
      case 0x32: return 0x33;
      case 0x4C: return 0x46;
      case 0x4D: return 0x4C;
      case 0x70: return 0x71;
      default: return number;
    }
  }
  // Graph opcode 0x90 has a table of its own; for the remaining opcodes, such as 0x81 or 0x91, the
  // number is returned unchanged.
  if (opcode == 0x90) {
    switch (number) {
      case 0x19: return 0x1A;
      case 0x56: return 0x57;
      case 0xB1: return 0xB4;
      default: return number;
    }
  }
  return number;
}

namespace {

// Picks the arm by opcode alone; the group that a call ends up in may differ, because the arms
// remap it afterwards. An opcode outside the list fails without touching the stack.
std::expected<void, VmError> run_native_opcode(const NativeArmContext& context, const script::TpInstruction& instruction) {
  switch (instruction.opcode.code) {
    case 0x80: case 0x81: return execute_system_call(context, instruction);
    case 0x90: case 0x91: case 0x92: return execute_graph_call(context, instruction);
    case 0xA0: return execute_sound_call(context, instruction);
    case 0xB0: case 0xC0: return execute_user_call(context, instruction);
    case 0xD0: return forward_logic_call(context, instruction);
    default: return std::unexpected(opcode_not_built(instruction));
  }
}

}  // namespace

std::expected<void, VmError> execute_native_opcode(const NativeArmContext& context,
                                                   const script::TpInstruction& instruction) {
  // Only the call's own work is charged to it: what the frame did between passes is dropped first.
  (void)context.runtime.take_native_work();
  auto done = run_native_opcode(context, instruction);
  // The result is held back until the work has been charged, so an instruction that failed is
  // charged for what it did as well.
  note_vm_work(context.thread, context.runtime.take_native_work());
  return done;
}

}  // namespace quillmere::vm
