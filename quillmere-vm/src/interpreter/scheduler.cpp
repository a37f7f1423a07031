#include "quillmere-vm/src/interpreter/scheduler.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/fast_path.hpp"
#include "quillmere-vm/src/interpreter/in_place_run.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/native/host_request.hpp"
#include "quillmere-vm/src/native/procedure_pass.hpp"
#include "quillmere-vm/src/threads/async_program.hpp"
#include "quillmere-vm/src/threads/local_window.hpp"
#include "quillmere-vm/src/diagnostics/instruction_profiler.hpp"
#include "quillmere-vm/src/diagnostics/thread_diagnostics.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/threads/thread_regions.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::vm {

namespace {

using script::TpInstruction;
using script::TpOperand;

constexpr std::size_t kHopCap = 4096;

// The pass's diagnostic switches, read once per process.
struct PassTraceSwitches {
  bool events = false;  // TRACE_VM_EVENTS or DEBUG
  bool trace_stack = false;
  std::optional<std::uint64_t> trace_stack_vm;
  std::optional<std::string> trace_stack_program;
  std::optional<std::uint64_t> trace_stack_offset_min;
  std::optional<std::uint64_t> trace_stack_offset_max;
  std::optional<std::string> trace_program;  // QUILLMERE_TRACE_PROGRAM: programs whose name contains it
};

const PassTraceSwitches& pass_trace_switches() {
  static const PassTraceSwitches switches = [] {
    PassTraceSwitches s;
    s.events = process_environment("TRACE_VM_EVENTS").has_value() || debug_switch_enabled();
    s.trace_stack = process_environment("TRACE_STACK").has_value();
    s.trace_stack_vm = parse_switch_number(process_environment("TRACE_STACK_VM"));
    s.trace_stack_program = process_environment("TRACE_STACK_PROGRAM");
    s.trace_stack_offset_min = parse_switch_number(process_environment("TRACE_STACK_OFFSET_MIN"));
    s.trace_stack_offset_max = parse_switch_number(process_environment("TRACE_STACK_OFFSET_MAX"));
    if (auto filter = trace_program_filter()) s.trace_program = std::string(*filter);
    return s;
  }();
  return switches;
}

std::string slot_name(const VmThread& thread, std::size_t slot) {
  if (slot < thread.programs.size() && thread.programs[slot] && thread.programs[slot]->script_name)
    return *thread.programs[slot]->script_name;
  return "<anonymous>";
}

// The operands as the diagnostics print them: numbers in decimal, offsets in hexadecimal, texts and
// raw bytes by their length.
std::string operands_text(const TpInstruction& instruction) {
  std::string out;
  for (const script::TpOperandView operand : instruction.operands) {
    if (!out.empty()) out += ' ';
    switch (operand.kind()) {
      case TpOperand::Kind::U8: case TpOperand::Kind::U16: out += fmt::format("{}", operand.number()); break;
      case TpOperand::Kind::I32: out += fmt::format("{}", operand.as_i32()); break;
      case TpOperand::Kind::U32: case TpOperand::Kind::Offset: out += fmt::format("0x{:X}", operand.number()); break;
      case TpOperand::Kind::String: out += fmt::format("<str:{}>", operand.text().size()); break;
      case TpOperand::Kind::Raw: out += fmt::format("<raw:{}>", operand.raw_bytes().size()); break;
    }
  }
  return out;
}

std::string_view instruction_name(const TpInstruction& instruction) {
  return instruction.opcode.known ? instruction.opcode.name : std::string_view("unknown");
}

std::string event_line(const VmThread& thread, std::size_t slot, std::size_t index, const TpInstruction* instruction,
                       std::uint64_t offset) {
  return fmt::format("program={} pc={} off=0x{:08X} {} {}", slot_name(thread, slot), index, offset,
                     instruction ? instruction_name(*instruction) : std::string_view("?"),
                     instruction ? operands_text(*instruction) : std::string());
}

StepOutcome procedure_outcome(const CProcedure& procedure) {
  switch (procedure.kind) {
    case 2: return StepOutcome::WaitingForTime;
    case 3: return procedure.input_flag == 1 ? StepOutcome::WaitingForInputOrTime : StepOutcome::WaitingForTime;
    case 0: case 1: case 5: return StepOutcome::WaitingForInputOrTime;
    default: return StepOutcome::WaitingForProcedure;
  }
}

// Why the thread stops after an instruction that left it waiting for the host, with a current
// procedure or with a request byte (in that order); the request byte is consumed.
[[gnu::cold, gnu::noinline]] StepOutcome stop_outcome(VmThread& thread) {
  if (thread.host_wait != -2) return StepOutcome::WaitingForHost;
  if (thread.procedure.present()) return procedure_outcome(thread.procedure);
  const std::uint8_t request = std::exchange(thread.request_byte, 255);
  return static_cast<StepOutcome>(request + 1);
}

[[gnu::cold, gnu::noinline]] void write_instruction_trace(const VmThread& thread, const TpInstruction& instruction,
                                                          std::size_t index) {
  const std::string top = thread.value_stack.empty() ? std::string("<empty>") : vm_value_display(thread.value_stack.back());
  std::fprintf(stderr, "%s\n",
               fmt::format("pc={} off=0x{:08X} {} {} stack_top={}", index, instruction.offset,
                           instruction_name(instruction), operands_text(instruction), top)
                   .c_str());
}

// QUILLMERE_TRACE_PROGRAM: the instruction's first bytes and the top of the stack, for matching
// programs, as bracketed lists (the stack's display texts quoted).
[[gnu::cold, gnu::noinline]] void write_program_trace(const VmThread& thread, const PassTraceSwitches& switches,
                                                      const TpInstruction& instruction) {
  const std::string program = slot_name(thread, thread.current_program);
  if (program.find(*switches.trace_program) == std::string::npos) return;
  const auto raw = instruction.raw.bytes();
  std::vector<std::string> top;
  for (const std::string& v : describe_stack_top(thread, 4)) top.push_back(quote_escaped(v));
  std::fprintf(stderr, "%s\n",
               fmt::format("vm_pc {} 0x{:08X} [{:02X}] stack=[{}]", program, instruction.offset,
                           fmt::join(raw.first(std::min<std::size_t>(raw.size(), 6)), ", "), fmt::join(top, ", "))
                   .c_str());
}

[[gnu::cold, gnu::noinline]] void write_stack_trace(const VmThread& thread, const PassTraceSwitches& switches,
                                                    const TpInstruction& instruction, std::size_t index,
                                                    std::size_t depth_before) {
  const std::size_t depth_after = thread.value_stack.size();
  const std::string_view name = instruction_name(instruction);
  if (depth_after == depth_before && !name.starts_with("sys")) return;
  if (switches.trace_stack_vm && *switches.trace_stack_vm != thread.construction_serial) return;
  const std::string program = slot_name(thread, thread.current_program);
  if (switches.trace_stack_program && program.find(*switches.trace_stack_program) == std::string::npos) return;
  if (switches.trace_stack_offset_min && instruction.offset < *switches.trace_stack_offset_min) return;
  if (switches.trace_stack_offset_max && instruction.offset > *switches.trace_stack_offset_max) return;
  const auto change = static_cast<std::int64_t>(depth_after) - static_cast<std::int64_t>(depth_before);
  std::fprintf(stderr, "%s\n",
               fmt::format("TRACE_STACK vm={} program={} pc={} off=0x{:08X} op={} {} stack {} -> {} ({:+}) next_pc={} top={}",
                           thread.construction_serial, program, index, instruction.offset, name,
                           operands_text(instruction), depth_before, depth_after, change, thread.instruction_index,
                           fmt::join(describe_stack_top(thread, 4), ", "))
                   .c_str());
}

// An instruction failed: halt the thread and say why.
[[gnu::cold, gnu::noinline]] StepOutcome fail_instruction(VmThread& thread, RuntimeHost& runtime, std::size_t slot,
                                                          std::size_t index, const TpInstruction& instruction,
                                                          const VmError& error) {
  thread.halted = 1;
  if (error.kind == VmError::Kind::UnsupportedInstruction) return StepOutcome::UnknownOpcode;
  if (error.kind == VmError::Kind::UnknownDispatch) return StepOutcome::UnknownDispatch;
  const auto offset = static_cast<std::uint32_t>(instruction.offset);
  report_instruction_error(thread, runtime, slot, offset, instruction.opcode.code, error);
  const std::string text = vm_error_display(error);
  push_event_line(thread, "error: " + text);
  const auto raw = instruction.raw.bytes();
  QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_vm",
                ({"program", slot_name(thread, slot)}, {"pc", fmt::format("{}", index)},
                 {"offset", fmt::format("0x{:08X}", offset)},
                 {"bytes", fmt::format("{:02X}", fmt::join(raw.first(std::min<std::size_t>(raw.size(), 4)), " "))},
                 {"error", text}),
                "VM instruction failed");
  return StepOutcome::Error;
}

// A host answer that could not be written halts the thread like a failed instruction.
[[gnu::cold, gnu::noinline]] StepOutcome fail_host_publication(VmThread& thread, const VmError& error) {
  thread.halted = 1;
  push_event_line(thread, "host response failed: " + vm_error_display(error));
  return StepOutcome::Error;
}

// A procedure whose completion failed halts the thread like a failed instruction.
[[gnu::cold, gnu::noinline]] StepOutcome fail_procedure_poll(VmThread& thread, const VmError& error) {
  thread.halted = 1;
  const std::string text = vm_error_display(error);
  push_event_line(thread, "error: " + text);
  QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_vm",
                ({"thread_id", fmt::format("{}", thread.thread_id)}, {"error", text}), "VM procedure poll failed");
  return StepOutcome::Error;
}

void fill_result(SchedulerPassResult& result, const VmThread& thread, StepOutcome outcome, std::uint64_t steps) {
  result.outcome = outcome;
  result.steps = steps;
  result.program_label = slot_name(thread, thread.current_program);
  result.procedure_name = procedure_display_name(thread.procedure);
  result.procedure_present = thread.procedure.present();
  result.procedure_kind_tag = thread.procedure.present() ? static_cast<std::uint8_t>(thread.procedure.kind) : 255;
  if (thread.cthread.parent_link != 0) result.parent_thread = static_cast<std::uint32_t>(thread.cthread.parent_link);
  if (thread.cthread.next_link != 0) result.next_thread = static_cast<std::uint32_t>(thread.cthread.next_link);
  result.cthread = thread.cthread;
  result.thread_id = static_cast<std::int32_t>(thread.thread_id);
  result.ring_index = thread.ring_position;
  result.instruction_index = thread.instruction_index;
  result.current_offset_valid = false;
  if (thread.current_program < thread.programs.size() && thread.programs[thread.current_program]) {
    const auto& instructions = *thread.programs[thread.current_program]->instructions;
    if (thread.instruction_index < instructions.size()) {
      result.current_offset_valid = true;
      result.current_offset = static_cast<std::uint32_t>(instructions[thread.instruction_index].offset);
    }
  }
  if (is_fatal_outcome(outcome) || thread.halted != 0)
    result.message_lines.assign(thread.recent_lines.begin(), thread.recent_lines.end());
  if (thread.capture_details) {
    result.unsupported_instructions = dispatch_counts(thread);
    result.unsupported_calls = named_dispatch_counts(thread);
    if (is_fatal_outcome(outcome)) {
      for (std::size_t i = 0; i < thread.instruction_ring.size(); ++i) {
        const RingEntry& entry = thread.instruction_ring[i];
        const std::size_t slot = thread.programs.empty() ? 0 : std::min<std::size_t>(entry.program, thread.programs.size() - 1);
        std::optional<TpInstruction> instruction;
        if (slot < thread.programs.size() && thread.programs[slot]) {
          const auto& instructions = *thread.programs[slot]->instructions;
          if (entry.index < instructions.size()) instruction = instructions[entry.index];
        }
        result.detail_lines.push_back(
            event_line(thread, slot, entry.index, instruction ? &*instruction : nullptr, entry.offset));
      }
    }
    result.detail_lines.insert(result.detail_lines.end(), thread.recent_lines.begin(), thread.recent_lines.end());
  }
}

// What the instruction loop of a pass reads besides the thread.
struct PassLoop {
  RuntimeHost& runtime;
  const PassConfig& config;
  const PassTraceSwitches& switches;
  InstructionProfiler& profiler;
  bool events;
  bool motion_hook;
  bool msgwnd_hook;
  std::uint64_t budget;
};

// The register block's offsets of the last instruction run: its own and that of the instruction after
// it in the program (its own for the last one). Written when the loop lets go of that instruction's
// program and when it ends, rather than before every instruction: nothing reads them in between.
void write_register_offsets(VmThread& thread, const script::TpInstructionStore* code, std::size_t count,
                            std::size_t index) noexcept {
  thread.cthread.current_offset = static_cast<std::uint32_t>(code->offset_at(index));
  thread.cthread.next_offset = static_cast<std::uint32_t>(code->offset_at(index + 1 < count ? index + 1 : index));
}

// Step 6 of the pass: instructions one at a time until one stops the thread or the budget is used.
// `kTraced` builds the loop with the per-instruction traces and hooks; the plain loop has none.
// Flattened: the in-place forms and the stack's small operations they use are inlined into the loop,
// which the compiler would otherwise leave as calls in a function this large.
template <bool kTraced>
[[gnu::flatten]] std::optional<StepOutcome> run_instructions(VmThread& thread, PassLoop& loop, std::uint64_t& steps_out,
                                                             std::uint64_t& charged_out) {
  std::uint64_t steps = steps_out;
  std::uint64_t charged = charged_out;
  ProgramRef program;  // keeps the running program alive while its instructions are referenced
  std::size_t slot = 0;
  const script::TpInstructionStore* code = nullptr;  // the running program's instructions
  std::size_t count = 0;
  const bool strict = loop.config.strict_unknown_opcodes;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t last = kNone;  // the index of the last instruction run in the program in hand
  // Takes the current program's instructions in hand; false when the current slot holds none. Any
  // instruction of the general dispatch may change the program table (a call adds a slot, a jump may
  // install a further decoded copy of the program), so this follows each of them; the in-place forms
  // change neither the table nor the current slot.
  const auto take_program = [&]() -> bool {
    const std::size_t current = thread.current_program;
    if (current >= thread.programs.size()) return false;
    const script::TpProgram* running = thread.programs[current].get();
    if (!running) return false;
    if (running != program.get() || current != slot) {
      if (last != kNone) write_register_offsets(thread, code, count, std::exchange(last, kNone));
      program = thread.programs[current];
      slot = current;
      code = &*program->instructions;
      count = code->size();
      thread.instruction_ring.enter_program(slot, program);
    }
    return true;
  };
  // The stop conditions (a host wait, a current procedure, a request byte, the runtime's yield request,
  // a halt, work to charge) are looked at after the first instruction of the pass, which sees what was
  // set before it, and after every instruction that the general dispatch ran: the in-place forms change
  // none of them.
  const auto stop_now = [&](std::optional<StepOutcome>& outcome) -> bool {
    if (thread.work_bytes != 0) [[unlikely]]
      charged += std::exchange(thread.work_bytes, 0) / kWorkBytesPerStep;
    // Waiting for the host, a current procedure or a request byte: one test on the common path.
    if ((thread.host_wait != -2) | thread.procedure.present() | (thread.request_byte != 255)) [[unlikely]] {
      outcome = stop_outcome(thread);
      return true;
    }
    if (loop.runtime.take_vm_yield_request()) [[unlikely]] {
      // A message box that began to wait asks for the yield; the pass that ends here takes its flag.
      (void)loop.runtime.take_message_box_pending();
      outcome = StepOutcome::Yielded;
      return true;
    }
    return thread.halted != 0;
  };
  bool ring_whole = ring_has_all_slots(thread);
  std::optional<StepOutcome> outcome;
  std::optional<VmError> failure;  // why a system call run in place failed
  // The budget as a limit on `steps` alone; `charged` only grows after the general dispatch.
  const std::uint64_t budget = loop.budget;
  std::uint64_t step_limit = charged < budget ? budget - charged : 0;
  if (steps < step_limit && !take_program()) return outcome;
  // The index of the next instruction is kept here while the in-place forms run and written back to
  // the thread before anything else may read it.
  std::size_t index = thread.instruction_index;
  // The general dispatch of instruction `index`; false when it failed (the thread is halted).
  // Only the general dispatch counts work beyond the step (the bytes of texts and blocks).
  const auto dispatch = [&](const TpInstruction& instruction) -> bool {
    thread.instruction_index = index;
    auto executed = execute_instruction(thread, slot, instruction, loop.runtime, strict, loop.events);
    if (!executed) [[unlikely]] {
      outcome = fail_instruction(thread, loop.runtime, slot, index, instruction, executed.error());
      return false;
    }
    return true;
  };
  // The first instruction is checked, then only those that the general dispatch runs (and every one
  // when traced): after them the stop conditions, the budget, the ring and the program in hand are
  // looked at again.
  bool checked = true;
  while (steps < step_limit && index < count) {
    std::size_t next = kNotInPlace;
    if constexpr (kTraced) {
      // The traces read the whole instruction.
      const TpInstruction instruction = (*code)[index];
      const std::size_t depth_before = thread.value_stack.size();
      if (loop.profiler.enabled) profile_instruction(loop.profiler, thread, slot, index);
      if (loop.switches.trace_program) write_program_trace(thread, loop.switches, instruction);
      if (loop.config.trace_instructions) write_instruction_trace(thread, instruction, index);
      if (loop.events) push_event_line(thread, event_line(thread, slot, index, &instruction, instruction.offset));
      if (loop.motion_hook) motion_body_dispatch_hook(thread, static_cast<std::uint32_t>(instruction.offset));
      last = index;
      thread.instruction_ring.push_index(static_cast<std::uint32_t>(index));
      ++steps;
      if (ring_whole) {
        InHand hand(thread);
        next = execute_in_place(thread, hand, instruction, index);
        if (next != kNotInPlace) hand.stack.put_back(thread);
      }
      if (next != kNotInPlace) thread.instruction_index = next;
      else if (!dispatch(instruction)) break;
      if (loop.switches.trace_stack) write_stack_trace(thread, loop.switches, instruction, index, depth_before);
      if (loop.msgwnd_hook) msgwnd_loop_hook(thread, static_cast<std::uint32_t>(instruction.offset));
    } else {
      // The common forms run in place, read from the thread's entries for the program, with the stack
      // in hand until one is declined (it then goes through the dispatch, as does everything else),
      // the budget is used or the program ends.
      // An instruction without an in-place form goes to the dispatch at once, without taking the
      // stack in hand for nothing (runs of them are common around native calls).
      InPlaceCode* in_place = ring_whole ? &thread.in_place_codes.of(slot, program) : nullptr;
      if (in_place != nullptr && in_place->entry(index)->form != 0) {
        // The pass's first instruction alone, since the stop conditions are looked at after it.
        const InPlaceStretch stretch = run_in_place(thread, *in_place, index, steps, checked ? steps + 1 : step_limit,
                                                    loop.runtime, slot, strict, failure);
        steps = stretch.steps;
        last = stretch.last;
        index = stretch.index;
        using End = InPlaceStretch::End;
        if (stretch.end == End::Failed) [[unlikely]] {
          thread.instruction_index = index;
          outcome = fail_instruction(thread, loop.runtime, slot, index, (*code)[index], *failure);
          break;
        }
        if (stretch.end == End::Ran && !checked) continue;  // the loop's own test ends it
        if (stretch.end != End::Declined) next = index;
      } else {
        last = index;
        thread.instruction_ring.push_index(static_cast<std::uint32_t>(index));
        ++steps;
      }
      if (next != kNotInPlace) thread.instruction_index = next;
      else if (!dispatch((*code)[index])) break;
    }
    checked = kTraced;
    index = thread.instruction_index;
    if (stop_now(outcome)) break;
    step_limit = charged < budget ? budget - charged : 0;
    ring_whole = ring_has_all_slots(thread);
    if (steps < step_limit && !take_program()) break;
  }
  thread.instruction_index = index;
  if (last != kNone) write_register_offsets(thread, code, count, last);
  steps_out = steps;
  charged_out = charged;
  return outcome;
}

// The slice of one asynchronous program (step 3 of the pass). Returns the child's result.
SchedulerPassResult run_slice(VmThread& thread, TaskEntry& entry, RuntimeHost& runtime, const PassConfig& config) {
  VmThread& child = *entry.thread;
  transfer_shared_state(thread, child);
  // The child sees the thread's remaining entries in front of its own for its slice.
  const std::size_t lent = thread.task_list.size();
  std::vector<TaskEntry> own = std::exchange(child.task_list, std::move(thread.task_list));
  for (TaskEntry& e : own) child.task_list.push_back(std::move(e));
  thread.task_list.clear();
  exchange_owner_local_window(thread, std::span<TaskEntry>(child.task_list).first(lent), child);

  child.in_async_slice = 1;
  child.parent_waiting = thread.thread_id == 1 ? (thread.procedure.present() ? 1 : 0) : thread.parent_waiting;
  PassConfig child_config = config;
  child_config.capture_details = thread.capture_details != 0;
  SchedulerPassResult result = run_scheduler_pass(child, runtime, child_config, false);
  thread.yield_count += child.yield_count;
  if (is_fatal_outcome(result.outcome) || thread.capture_details) thread.kept_slice_results.push_back(result);
  if (result.outcome == StepOutcome::WatchdogExceeded)
    QM_WARN("quillmere_vm", "async VM host watchdog ended this scheduler slice");
  SliceOutboxes outboxes = take_slice_outboxes(child);
  if (async_program_trace_enabled()) log_async_pump(child, entry.name, result);
  if (result.outcome == StepOutcome::Completed || result.outcome == StepOutcome::InterpreterTerminated) {
    release_thread_region(child);
    // A thread that ends leaves its exclusion sections, or a dead holder or waiter would block the
    // threads that still run.
    exclusion_release_thread(*child.system80->lock(), static_cast<std::int32_t>(child.thread_id));
    entry.finished = 1;
    if (result.outcome == StepOutcome::Completed) child.cthread.cthread_state |= kProgramEndedBit;
  }
  exchange_owner_local_window(thread, std::span<TaskEntry>(child.task_list).first(std::min(lent, child.task_list.size())),
                              child);
  // The lent entries come back, followed by those the child created during its slice.
  std::vector<TaskEntry> all = std::move(child.task_list);
  child.task_list.clear();
  const std::size_t back = std::min(lent, all.size());
  for (std::size_t i = 0; i < back; ++i) thread.task_list.push_back(std::move(all[i]));
  for (std::size_t i = back; i < all.size(); ++i) {
    // Entries beyond the lent ones: the child's own list first (in its order), then new ones.
    child.task_list.push_back(std::move(all[i]));
  }
  transfer_shared_state(child, thread);
  deliver_slice_outboxes(thread, std::move(outboxes), pass_trace_switches().events);
  return result;
}

// Step 3 of the pass. Returns the result that ends the pass, when a slice faulted or terminated.
std::optional<SchedulerPassResult> pump_async_programs(VmThread& thread, RuntimeHost& runtime, const PassConfig& config) {
  const bool requested = thread.switch_requested != 0;
  const std::int32_t target = thread.switch_target;
  thread.switch_requested = 0;
  const auto unfinished_index = [&](std::int32_t id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < thread.task_list.size(); ++i) {
      const TaskEntry& e = thread.task_list[i];
      if (!e.finished && e.thread && static_cast<std::int32_t>(e.thread->thread_id) == id) return i;
    }
    return std::nullopt;
  };
  const auto switch_start = [&](std::int32_t id) -> std::optional<std::size_t> {
    if (id == 1 || id == static_cast<std::int32_t>(thread.thread_id)) return std::nullopt;
    return unfinished_index(id);
  };

  std::size_t index = 0;
  if (requested) {
    auto start = switch_start(target);
    if (!start) {
      relink_thread_chain(thread);
      return std::nullopt;
    }
    index = *start;
  }

  std::size_t hops = 0;
  while (index < thread.task_list.size() && hops < kHopCap) {
    TaskEntry& candidate = thread.task_list[index];
    const bool eligible = !candidate.finished && candidate.ready == 1 && candidate.thread &&
                          (!thread.exclusive ||
                           static_cast<std::int32_t>(candidate.thread->thread_id) == thread.exclusive_owner);
    if (!eligible) {
      ++index;
      continue;
    }
    TaskEntry entry = std::move(candidate);
    thread.task_list.erase(thread.task_list.begin() + static_cast<std::ptrdiff_t>(index));
    SchedulerPassResult result = run_slice(thread, entry, runtime, config);
    VmThread& child = *entry.thread;
    const bool child_requested = child.switch_requested != 0;
    const std::int32_t child_target = child.switch_target;
    child.switch_requested = 0;
    const std::size_t position = std::min(index, thread.task_list.size());
    thread.task_list.insert(thread.task_list.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
    ++hops;

    if (result.outcome == StepOutcome::SwitchedThread) {
      auto next = child_requested ? switch_start(child_target) : std::nullopt;
      if (!next) break;
      index = *next;
      continue;
    }
    if (result.outcome == StepOutcome::InterpreterTerminated || is_fatal_outcome(result.outcome)) {
      relink_thread_chain(thread);
      thread.halted = 1;
      thread.pending_result = std::make_unique<SchedulerPassResult>(result);
      return result;
    }
    index = position + 1;
  }
  if (hops == kHopCap)
    QM_WARN("quillmere_vm", "portable scheduler safety cap reached while following native thread switches hops={}", hops);

  std::erase_if(thread.task_list, [](const TaskEntry& e) { return e.finished != 0; });
  relink_thread_chain(thread);
  return std::nullopt;
}

}  // namespace

const char* step_outcome_name(StepOutcome outcome) noexcept {
  switch (outcome) {
    case StepOutcome::Completed: return "Completed";
    case StepOutcome::Yielded: return "Yielded";
    case StepOutcome::SwitchedThread: return "SwitchedThread";
    case StepOutcome::SchedulerPassEnded: return "SchedulerPassEnded";
    case StepOutcome::InterpreterTerminated: return "InterpreterTerminated";
    case StepOutcome::WaitingForInput: return "WaitingForInput";
    case StepOutcome::WaitingForInputOrTime: return "WaitingForInputOrTime";
    case StepOutcome::WaitingForTime: return "WaitingForTime";
    case StepOutcome::WaitingForProcedure: return "WaitingForProcedure";
    case StepOutcome::WaitingForHost: return "WaitingForHost";
    case StepOutcome::QuantumExhausted: return "QuantumExhausted";
    case StepOutcome::WatchdogExceeded: return "WatchdogExceeded";
    case StepOutcome::UnknownOpcode: return "UnknownOpcode";
    case StepOutcome::UnknownDispatch: return "UnknownDispatch";
    case StepOutcome::Error: return "Error";
  }
  return "?";
}

std::optional<std::string> procedure_display_name(const CProcedure& procedure) {
  switch (procedure.kind) {
    case 2: return "CProcWaitTiming";
    case 3: return "CProcWaitTimingEx";
    case 4: return "CProcWaitWndMsg";
    case 0: case 1: case 5:
      return procedure.display_variant == 1 ? "CProcDspMsgEx" : procedure.display_variant == 2 ? "CProcDspMsgExVE" : "CProcDspMsg";
    case 6: return "CProcLoadSound";
    case 7: case 8: return procedure.name;
    case 9: return "CProcExclusion";
    case 10: return procedure.name.empty() ? std::string("CProcedure(unrecovered target subclass)") : procedure.name;
    default: return std::nullopt;
  }
}

PassConfig pass_config_from_env(const EnvLookup& env) {
  PassConfig config;
  const auto steps = parse_switch_number(env("QUILLMERE_VM_MAX_STEPS"));
  config.max_steps = steps && *steps != 0 ? *steps : kPassStepCap;
  return config;
}

const PassConfig& process_pass_config() {
  static const PassConfig config = pass_config_from_env(process_environment);
  return config;
}

namespace {

bool ran_past_last_instruction(const VmThread& thread) {
  return thread.current_program < thread.programs.size() && thread.programs[thread.current_program] &&
         thread.instruction_index >= thread.programs[thread.current_program]->instructions->size();
}

SchedulerPassResult run_pass(VmThread& thread, RuntimeHost& runtime, const PassConfig& config, bool resync) {
  // 1. A slice that faulted or terminated stops its parent on every later pass.
  if (thread.pending_result) return *thread.pending_result;

  // 2. Set-up.
  thread.capture_details = config.capture_details ? 1 : 0;
  thread.count_call_names = thread.capture_details;
  thread.kept_slice_results.clear();
  thread.yield_count = 0;
  (void)resync;  // push_value and pop_value keep the ring in step, so there is nothing to re-copy
  thread.ring_position = thread.stack_window == 0 ? 0 : static_cast<std::uint32_t>(thread.value_stack.size() % thread.stack_window);
  const std::uint64_t budget = std::min(config.max_steps, kPassStepCap);
  const PassTraceSwitches& switches = pass_trace_switches();
  const bool events = switches.events;
  InstructionProfiler profiler = profiler_for_pass(thread.construction_serial);
  const bool motion_hook = debug_switch_enabled();
  const bool msgwnd_hook = msgwnd_loop_trace_enabled();
  const bool slow_traces = events || config.trace_instructions || switches.trace_stack || switches.trace_program ||
                           profiler.enabled || motion_hook || msgwnd_hook;
  std::uint64_t steps = 0;    // instructions run
  std::uint64_t charged = 0;  // steps charged for their work beyond one step each
  thread.work_bytes = 0;
  std::optional<StepOutcome> outcome;

  // 3. Asynchronous programs.
  const bool in_slice = std::exchange(thread.in_async_slice, 0) == 1;
  if (!thread.halted && !in_slice && !thread.task_list.empty()) {
    if (auto ended = pump_async_programs(thread, runtime, config)) return *ended;
  } else if (!thread.halted && !in_slice) {
    thread.switch_requested = 0;
  }

  // 4. Host completion: a stored host answer is written into the thread before it may run.
  auto published = publish_host_response(thread);

  // 5. May the thread run?
  if (thread.exclusive && thread.exclusive_owner != static_cast<std::int32_t>(thread.thread_id)) {
    outcome = StepOutcome::WaitingForProcedure;
  } else if (runtime.take_message_box_pending()) {
    // A message box raised since the last pass waits for the player: this pass runs nothing, and the
    // yield its call asked for is spent here.
    (void)runtime.take_vm_yield_request();
    outcome = StepOutcome::Yielded;
  } else if (!published) {
    outcome = fail_host_publication(thread, published.error());
  } else if (thread.host_wait != -2) {
    outcome = StepOutcome::WaitingForHost;
  } else if (thread.procedure.present()) {
    // The procedure completion pass: a completed procedure pushes its results and the thread runs on.
    if (auto polled = poll_current_procedure(thread, runtime, events); !polled) {
      outcome = fail_procedure_poll(thread, polled.error());
    } else if (*polled != 255) {
      outcome = static_cast<StepOutcome>(*polled);
    }
  }

  // 6. The instruction loop.
  if (!outcome && !thread.halted) {
    PassLoop loop{runtime, config, switches, profiler, events, motion_hook, msgwnd_hook, budget};
    outcome = slow_traces ? run_instructions<true>(thread, loop, steps, charged)
                          : run_instructions<false>(thread, loop, steps, charged);
  }

  // 7. Budget.
  if (!thread.halted && !outcome && steps + charged >= budget && thread.current_program < thread.programs.size() &&
      thread.programs[thread.current_program] &&
      thread.instruction_index < thread.programs[thread.current_program]->instructions->size()) {
    if (config.max_steps >= kPassStepCap) {
      outcome = StepOutcome::QuantumExhausted;
    } else {
      outcome = StepOutcome::WatchdogExceeded;
      QM_WARN("quillmere_vm", "VM host watchdog reached before the target cooperative quantum program={} vm={} pc={} steps={}",
              slot_name(thread, thread.current_program), thread.construction_serial, thread.instruction_index, steps);
    }
  }

  // A program whose code stops without a ret (the loader cuts the code at its last ret byte, which need
  // not end the last instruction) leaves the thread at its end, where every later pass finds nothing to
  // run: said once, in the pass that got there. A slice's program that ends so simply finishes.
  if (!outcome && steps > 0 && !thread.halted && !in_slice && ran_past_last_instruction(thread))
    QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_vm",
                  ({"program", slot_name(thread, thread.current_program)}, {"thread", std::to_string(thread.thread_id)}),
                  "program ran past its last instruction without a ret; the thread waits at its end");

  // 8. Close.
  report_profile(std::move(profiler), thread, steps);
  StepOutcome final_outcome = outcome.value_or(StepOutcome::Completed);
  if (final_outcome == StepOutcome::Completed && !pending_host_request_ids(thread).empty())
    final_outcome = StepOutcome::WaitingForHost;
  if (final_outcome == StepOutcome::Yielded) ++thread.yield_count;

  // 9. The result.
  SchedulerPassResult result;
  fill_result(result, thread, final_outcome, steps);
  return result;
}

}  // namespace

SchedulerPassResult run_scheduler_pass(VmThread& thread, RuntimeHost& runtime, const PassConfig& config, bool resync) {
  // An allocation the system refuses is nothing a script can be told about: it leaves the pass as the
  // engine's panic, which the command boundary records, and never as a bare exception.
  try {
    return run_pass(thread, runtime, config, resync);
  } catch (const std::bad_alloc&) {
    throw VmPanic(fmt::format("out of memory in a scheduler pass of VM thread {}", thread.thread_id));
  }
}

BootstrapTarget resolve_bootstrap_target(RuntimeHost& runtime, std::string_view path) {
  static constexpr std::string_view kSystemArchive = "system.arc";
  if (path == ".") return {std::nullopt, std::string(kSystemArchive)};
  if (runtime.directory_exists(path)) return {std::string(path), std::string(kSystemArchive)};
  if (runtime.file_exists(path)) {
    const std::size_t cut = path.rfind('\\');
    if (cut == std::string_view::npos) return {std::nullopt, std::string(path)};
    return {std::string(path.substr(0, cut)), std::string(path.substr(cut + 1))};
  }
  const std::size_t cut = path.find_last_of("\\/");
  if (cut != std::string_view::npos) return {std::string(path.substr(0, cut + 1)), std::string(path.substr(cut + 1))};
  if (path.size() >= 2 && path[1] == ':') return {std::string(path.substr(0, 2)), std::string(path.substr(2))};
  return {std::string(), std::string(path)};
}

}  // namespace quillmere::vm
