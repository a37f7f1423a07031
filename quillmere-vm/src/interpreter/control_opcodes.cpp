/*
 * Executes the opcodes that move values between the value stack and VM memory, shift the frame
 * base, and branch, call and return. exec_control_opcode is the dispatcher: it decodes operands,
 * pops what the opcode needs, and changes next_index just when control leaves the straight line.
 * Every kind of call ends in enter_call, which records the return point twice, as a dword at the
 * frame base in VM memory and as a CallFrame on the call stack, before it switches program.
 * exec_return takes both back off, follows the dword first and uses the CallFrame when the dword
 * leads nowhere. Two stacks are therefore in play: operands live on value_stack, while locals and
 * return offsets live in the frame window addressed from frame_base.
 */
#include "quillmere-vm/src/interpreter/control_opcodes.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/code_space.hpp"
#include "quillmere-vm/src/threads/program_modules.hpp"
#include "quillmere-vm/src/interpreter/int_opcodes.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/threads/thread_regions.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"

namespace quillmere::vm {

namespace {

using script::TpInstruction;
using script::TpOperand;
using Result = std::expected<void, VmError>;

// This is an offset inside the called program, not a code-space address, so it goes to enter_call
// without passing through resolve_call_target.
constexpr std::uint32_t kProgramEntryOffset = 16;  // a called program is entered here


// Checks the slot index, the program and its name before use, so error and trace paths can pass a
// slot that holds no program.
std::string program_label(const VmThread& thread, std::size_t program) {
  if (program < thread.programs.size() && thread.programs[program] && thread.programs[program]->script_name)
    return *thread.programs[program]->script_name;
  return "<anonymous>";
}

// The address and width of a one-u32 absolute operand: low 30 bits, width code of the top 2 bits.
FrameSlot absolute_operand(const TpInstruction& instruction) noexcept {
  // Example: 0x80001000 splits into address 0x1000 and width code 2.
  const std::uint32_t op = operand_value(instruction, 0);
  return {op & 0x3FFFFFFF, width_from_code(op >> 30)};
}



// The slot of 0x1A-0x1E taken with the integer view.
std::expected<std::int32_t, VmError> frame_operand_word(VmThread& thread, const TpInstruction& instruction) {
  // The slot is read in its own encoded width, then viewed as a signed word so that the arithmetic
  // opcodes can multiply, divide and shift it.
  const FrameSlot slot = frame_operand(thread, operand_value(instruction, 0));
  const VmValue value = QM_TRY(load_vm_value(thread, slot.address, slot.width));
  return static_cast<std::int32_t>(value.int_view());
}


// Jumps to code-space address `target` as jmp and jc do: the loaded program whose code holds it, else
// an offset of the current program.
Result jump_to_code_address(VmThread& thread, std::uint32_t target, std::size_t& next_index) {
  // The program changes after the lookup has succeeded, so a jump to a bad target reports its
  // error with current_program and next_index still at the jumping code.
  const CodeLocation location = resolve_code_address(thread, thread.current_program, target);
  next_index = QM_TRY(jump_to_code_offset(thread, location.slot, location.offset));
  thread.current_program = location.slot;
  return {};
}

// Compares the condition with zero as a signed number. Codes 6 and up are unconditional: predicate
// 6 is taken even for c = 0, whereas predicate 2 is taken for c = 5 and not for c = -5.
bool jc_predicate(std::uint32_t predicate, std::int32_t c) noexcept {
  switch (predicate) {
    case 0: return c != 0;
    case 1: return c == 0;
    case 2: return c > 0;
    case 3: return c >= 0;
    case 4: return c <= 0;
    case 5: return c < 0;
    default: return true;
  }
}

// Has two forms. With selector bit 3 set and an offset operand present, the target is in the
// instruction and the low three bits choose the test, so 0x0A means "jump if c > 0". Otherwise the
// target is popped and the whole selector byte is the predicate.
Result exec_jc(VmThread& thread, const TpInstruction& instruction, std::size_t& next_index) {
  const std::uint8_t selector = encoding_byte(instruction, 1);
  std::uint32_t target = 0;
  std::uint32_t predicate = selector;
  if ((selector & 0x08) != 0 && instruction.operands.size() > 1 &&
      instruction.operands[1].kind() == TpOperand::Kind::Offset) {
    // The operand counts from the program's own origin, but jump_to_code_address expects a
    // code-space address, the same form a popped target has, so it is converted first.
    target = code_space_offset(thread, thread.current_program, instruction.operands[1].number());
    predicate = selector & 7;
  } else {
    target = static_cast<std::uint32_t>(pop_int(thread));
  }
  // The condition lies below a popped target, so the target has to come off first. Both are
  // consumed whether or not the branch is taken, which keeps the stack depth equal on the two
  // paths.
  const std::int32_t c = pop_int(thread);
  const bool taken = jc_predicate(predicate, c);
  if (branch_trace_enabled())
    QM_DEBUG("quillmere_vm", "VM jc program={} offset=0x{:08X} selector=0x{:02X} condition={} taken={}",
             program_label(thread, thread.current_program), instruction.offset, selector, c, taken);
  if (!taken) return {};
  return jump_to_code_address(thread, target, next_index);
}

// Steps 3 and 4 of every call: the return offset into the frame, the call frame, the jump. The frame
// is on the call stack before the target is looked up, so the error report of a call to a bad target
// lists the frame whose return offset the call has already written.
Result enter_call(VmThread& thread, CodeLocation target, std::size_t& next_index) {
  // next_index still names the resume point here; the jump below overwrites it, so both records of
  // the return must be made before that.
  QM_TRY(push_return_offset(thread, thread.current_program, next_index));
  // The saved depth is measured after call_value's opcode has popped the callee, and exec_return's
  // trace compares against it.
  const CallFrame frame{thread.current_program, next_index, thread.value_stack.size()};
  thread.call_stack.push_back(frame);
  QM_TRACE("quillmere_vm", "VM call frame caller={} return_index={} depth={} frame_base=0x{:X}",
           program_label(thread, frame.program), frame.return_index, frame.stack_depth, thread.frame_base);
  // Unlike in a plain jump, the program switches before the lookup, so a failed lookup leaves the
  // callee as the current program.
  thread.current_program = target.slot;
  next_index = QM_TRY(jump_to_code_offset(thread, target.slot, target.offset));
  return {};
}

// The scenario player's dispatch call in the game's main scenario program, for following which
// routine a scenario command reaches.
[[gnu::cold, gnu::noinline]] void trace_scrmain_dispatch(const VmThread& thread, const TpInstruction& instruction,
                                                         const VmValue& callee) {
  if (instruction.offset != 0x3F0) return;
  const std::string program = program_label(thread, thread.current_program);
  if (program.find("scrmain._tp") == std::string::npos) return;
  // A word that cannot be read is shown as "<bad>" instead of failing, so turning the trace on
  // does not make a call fail.
  const auto word = [&](std::uint32_t address) {
    const auto v = read_vm_int(thread, address, 2);
    return v ? fmt::format("0x{:08X}", *v) : std::string("<bad>");
  };
  QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_vm",
                ({"program", program}, {"frame_base", fmt::format("0x{:X}", thread.frame_base)},
                 {"frame_word", word(kFrameWindowTag | thread.frame_base)}, {"word_314488", word(314488)},
                 {"callee", vm_value_display(callee)}),
                "TRACE_SCRMAIN_DISPATCH call");
}

// An unloaded or out-of-range slot answers false, which sends call_value on to the code-space
// lookup.
bool starts_instruction(const VmThread& thread, std::size_t program, std::uint32_t offset) {
  if (program >= thread.programs.size() || !thread.programs[program]) return false;
  return thread.programs[program]->labels->contains(offset);
}

// One message serves a zero offset, a zero address, an empty program reference and a value of a
// kind that cannot be called.
VmError null_call(const VmThread& thread, const TpInstruction& instruction) {
  return VmError::text(fmt::format("call to null target at 0x{:08X} in {}", instruction.offset,
                                   program_label(thread, thread.current_program)));
}

}  // namespace

// The load comes first, so a failed load pushes nothing.
std::expected<void, VmError> push_loaded_value(VmThread& thread, std::uint32_t address, std::uint32_t width) {
  push_value(thread, QM_TRY(load_vm_value(thread, address, width)));
  return {};
}

// Bits 0-13 hold the frame distance and bits 14-15 the width code, with code 3 folded to 0.
// Example: 0x8010 is distance 0x10 with width 2, and 0xC004 is distance 4 with width 0.
FrameSlot frame_slot_address(const VmThread& thread, std::uint32_t slot_operand) noexcept {
  const std::uint32_t width_bits = (slot_operand >> 14) & 3;
  return {frame_address(thread, slot_operand & 0x3FFF), width_bits == 3 ? 0u : width_bits};
}

// Moves the frame base after checking it against the limit, which is itself excluded. Raising the
// base opens new frame space, which is zeroed except for engine variant 2; lowering it touches no
// memory. The base is assigned last, so a failure leaves the old frame in force.
std::expected<void, VmError> set_frame_base(VmThread& thread, std::uint32_t base, std::size_t program,
                                            std::uint32_t instruction_offset) {
  const std::uint32_t limit = frame_limit(thread);
  if (base >= limit)
    return std::unexpected(
        VmError::text(fmt::format("store_base: SP 0x{:08X} outside the data region ending at 0x{:08X}", base, limit)));
  const std::uint32_t old = thread.frame_base;
  if (base > old) {
    // frame_base is kept without its window tag, so the tag is added to form an address. Raising
    // the base from 0x100 to 0x120 covers the 0x20 bytes starting at offset 0x100.
    const std::uint32_t start = kFrameWindowTag | old;
    if (thread.engine_variant != 2) {
      const MemoryRange range = QM_TRY(resolve_memory_range(thread, start, base - old));
      std::span<std::uint8_t> bytes = vm_memory_window_slice(thread, range.start, range.end);
      std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    }
    // The opened range is reported as written for every variant, including variant 2, where the
    // bytes keep their old contents.
    note_vm_write(thread, start, base - old);
  }
  QM_TRACE("quillmere_vm", "VM store_base program={} offset=0x{:08X} old=0x{:X} new=0x{:X}",
           program_label(thread, program), instruction_offset, old, base);
  thread.frame_base = base;
  return {};
}

// Stores the code-space address of the instruction to resume at and raises the base by 4, so the
// callee's frame starts above the dword. Scripts can read or change that dword like other frame
// memory. The stored value stays 0 when the program is not loaded or the call was its last
// instruction.
std::expected<void, VmError> push_return_offset(VmThread& thread, std::size_t program, std::size_t instruction_index) {
  std::uint32_t offset = 0;
  if (program < thread.programs.size() && thread.programs[program] &&
      instruction_index < thread.programs[program]->instructions->size())
    offset = code_space_offset(thread, program,
                               static_cast<std::uint32_t>((*thread.programs[program]->instructions)[instruction_index].offset));
  // The sum is made in 64 bits so that it cannot wrap below the limit. A base of limit - 4 is
  // already refused, because the new base must stay below the limit.
  const std::uint64_t top = std::uint64_t{thread.frame_base} + 4;
  if (top >= frame_limit(thread)) return std::unexpected(VmError::text("スタック領域が不足しています"));
  // The dword goes to the old base, and the base moves only after the write succeeds;
  // pop_return_offset depends on this layout.
  QM_TRY(write_vm_int(thread, kFrameWindowTag | thread.frame_base, 2, offset));
  thread.frame_base = static_cast<std::uint32_t>(std::min<std::uint64_t>(top, 0xFFFFFFFFu));
  return {};
}

// Undoes push_return_offset: lowers the base by 4, stopping at 0, then reads the dword now at the
// base. The base stays lowered even when the read fails.
std::expected<std::uint32_t, VmError> pop_return_offset(VmThread& thread) {
  thread.frame_base = thread.frame_base < 4 ? 0 : thread.frame_base - 4;
  return read_vm_int(thread, kFrameWindowTag | thread.frame_base, 2);
}

// Turns a callee value into a slot and offset, then hands over to enter_call. Functions carry
// their own program, integers and pointers are code-space addresses tried against the loaded
// programs, and a program value is loaded as a module and entered at its fixed entry. Null targets
// are rejected before any frame is written, so that error leaves the call stack and frame base
// unchanged.
std::expected<void, VmError> call_value(VmThread& thread, const TpInstruction& instruction, const VmValue& callee,
                                        std::size_t& next_index) {
  CodeLocation target;
  switch (callee.kind()) {
    case VmValueKind::Func: {
      const VmFunc& func = callee.as_func();
      if (func.offset == 0) return std::unexpected(null_call(thread, instruction));
      // A function value made by call_rel holds an offset inside its program; only one that starts
      // no instruction there is taken as a code-space address.
      if (starts_instruction(thread, func.program_index, func.offset)) target = CodeLocation{func.program_index, func.offset};
      else target = resolve_call_target(thread, func.program_index, func.offset);
      break;
    }
    case VmValueKind::Int:
    case VmValueKind::Ptr: {
      const std::uint32_t address = callee.int_view();
      if (address == 0) return std::unexpected(null_call(thread, instruction));
      // If no loaded program holds the address, it is used unchanged as an offset in the current
      // program.
      target = resolve_call_target(thread, thread.current_program, address);
      break;
    }
    case VmValueKind::Program: {
      if (!callee.as_program()) return std::unexpected(null_call(thread, instruction));
      // Loading happens as part of the call, and the slot it yields is also recorded in
      // called_program_slots; call_program_slot makes no such record.
      const std::size_t slot = load_program_module_by_name(thread, callee.as_program());
      thread.called_program_slots.push_back(slot);
      target = CodeLocation{slot, kProgramEntryOffset};
      QM_DEBUG("quillmere_vm", "VM call program slot={} name={}", target.slot, program_label(thread, target.slot));
      break;
    }
    default: return std::unexpected(null_call(thread, instruction));
  }
  QM_DEBUG("quillmere_vm", "VM call from={} offset=0x{:08X} to slot={} offset=0x{:08X}",
           program_label(thread, thread.current_program), instruction.offset, target.slot, target.offset);
  if (scrmain_dispatch_trace_enabled()) [[unlikely]]
    trace_scrmain_dispatch(thread, instruction, callee);
  return enter_call(thread, target, next_index);
}

// Takes a slot that the caller has already chosen. An unloaded slot is not checked here; it fails
// in enter_call's lookup, after the frame has been pushed.
std::expected<void, VmError> call_program_slot(VmThread& thread, std::size_t slot, std::size_t& next_index) {
  return enter_call(thread, CodeLocation{slot, kProgramEntryOffset}, next_index);
}

std::expected<void, VmError> exec_return(VmThread& thread, std::size_t& next_index) {
  // With no recorded call left, or with the base already down at the thread's stack base, this is
  // the outermost return, and it halts the thread instead of popping.
  if (!(thread.cthread.stack_base < thread.frame_base) || thread.call_stack.empty()) {
    thread.halted = 1;
    return {};
  }
  const CallFrame frame = thread.call_stack.back();
  // The call frame and the return dword are pushed as a pair, so both must come off on each return
  // to keep the two stacks in step.
  thread.call_stack.pop_back();
  const std::uint32_t offset = QM_TRY(pop_return_offset(thread));
  if (call_frame_trace_enabled(thread.construction_serial)) {
    // A positive delta means the callee left values behind: a depth of 5 at the call and 6 at the
    // return gives +1, as one pushed result would.
    const auto depth = static_cast<std::int64_t>(thread.value_stack.size());
    const auto saved = static_cast<std::int64_t>(frame.stack_depth);
    std::fprintf(stderr, "TRACE_CALL_FRAME vm=%llu callee=%s caller=%s stack_base=%lld stack_return=%lld delta=%+lld\n",
                 static_cast<unsigned long long>(thread.construction_serial), program_label(thread, thread.current_program).c_str(),
                 program_label(thread, frame.program).c_str(), static_cast<long long>(saved),
                 static_cast<long long>(depth), static_cast<long long>(depth - saved));
  }
  // current_program is still the callee here, so an address that no loaded program holds is taken
  // relative to the callee's base.
  const CodeLocation location = resolve_code_address(thread, thread.current_program, offset);
  if (auto index = jump_to_code_offset(thread, location.slot, location.offset)) {
    thread.current_program = location.slot;
    next_index = *index;
  } else {
    // The return dword was overwritten: go back to where the call was made, in the caller's program.
    thread.current_program = frame.program;
    next_index = frame.return_index;
  }
  QM_DEBUG("quillmere_vm", "VM ret program={} offset=0x{:08X} frame_program={} return_index={}",
           program_label(thread, thread.current_program), offset, frame.program, frame.return_index);
  return {};
}

// The caller must pass next_index already set to the following instruction, because calls save it
// as the return point and a jc that is not taken leaves it alone.
std::expected<void, VmError> exec_control_opcode(VmThread& thread, const TpInstruction& instruction,
                                                 std::size_t& next_index) {
  switch (instruction.opcode.code) {
    case 0x04: {  // push_base_offset
      const std::uint32_t d = first_operand_unsigned(instruction);
      // A distance larger than the base is pinned to the start of the frame window instead of
      // wrapping: base 8 with distance 12 gives the bare window tag.
      push_value(thread, VmValue::Ptr(thread.frame_base < d ? kFrameWindowTag : frame_address(thread, d)));
      return {};
    }
    case 0x09: {  // move
      // The value is on top with the address below it. The value is pushed back as popped, not as
      // narrowed by the store, so it can be used in a larger expression.
      VmValue value = pop_value(thread);
      const auto address = static_cast<std::uint32_t>(pop_int(thread));
      QM_TRY(store_vm_value(thread, address, encoding_byte(instruction, 1), value));
      push_value(thread, std::move(value));
      return {};
    }
    case 0x0A: {  // move_arg
      // Operand order is the reverse of move: the address is on top, and nothing is pushed back.
      const auto address = static_cast<std::uint32_t>(pop_int(thread));
      const VmValue value = pop_value(thread);
      return store_vm_value(thread, address, encoding_byte(instruction, 1), value);
    }
    case 0x0B: {  // copy_inline
      // The address is popped even when there is no raw operand to copy, so the stack effect does
      // not depend on the operand.
      const auto address = static_cast<std::uint32_t>(pop_int(thread));
      if (instruction.operands.empty() || instruction.operands[0].kind() != TpOperand::Kind::Raw) return {};
      const auto bytes = instruction.operands[0].raw_bytes();
      // Bytes are written one at a time, so a failing write leaves the earlier bytes in place.
      for (std::size_t i = 0; i < bytes.size(); ++i)
        QM_TRY(write_vm_int(thread, address + static_cast<std::uint32_t>(i), 0, bytes[i]));
      return {};
    }
    case 0x0C: {  // copy_stack
      const std::uint32_t width = encoding_byte(instruction, 1);
      const std::uint32_t count = instruction.raw.bytes().size() >= 3 ? encoding_byte(instruction, 2) : 0;
      // Width codes 0, 1 and 2 step by 1, 2 and 4 bytes; a larger code also steps by 4.
      const std::uint32_t stride = 1u << std::min<std::uint32_t>(width, 2);
      std::vector<VmValue> values(count);
      // Filling from the end undoes the stack order, so the value pushed first lands at the lowest
      // address. Three values of width 2 at 0x1000 go to 0x1000, 0x1004 and 0x1008, and the
      // address is popped from beneath them.
      for (std::size_t i = count; i-- > 0;) values[i] = pop_value(thread);
      const auto address = static_cast<std::uint32_t>(pop_int(thread));
      for (std::uint32_t i = 0; i < count; ++i) QM_TRY(store_vm_value(thread, address + i * stride, width, values[i]));
      return {};
    }
    case 0x0D: {  // store_imm
      const auto address = static_cast<std::uint32_t>(pop_int(thread));
      return store_vm_value(thread, address, width_from_code(operand_value(instruction, 0)),
                            VmValue::Int(static_cast<std::int32_t>(operand_value(instruction, 1))));
    }
    case 0x0E:  // store_imm_frame
      return store_vm_value(thread, frame_address(thread, first_operand_unsigned(instruction)),
                            width_from_code(operand_value(instruction, 1)),
                            VmValue::Int(static_cast<std::int32_t>(operand_value(instruction, 2))));
    case 0x0F: {  // store_frame
      const FrameSlot slot = frame_operand(thread, operand_value(instruction, 0));
      const VmValue value = pop_value(thread);
      return store_vm_value(thread, slot.address, slot.width, value);
    }
    case 0x10:  // load_base
      // Pushes the bare base without the window tag, the form that store_base takes back, while
      // push_base_offset gives a tagged pointer.
      push_value(thread, VmValue::Int(static_cast<std::int32_t>(thread.frame_base)));
      return {};
    case 0x11: {  // store_base
      const auto base = static_cast<std::uint32_t>(pop_int(thread));
      return set_frame_base(thread, base, thread.current_program, instruction.offset);
    }
    case 0x12:  // adjust_base
      // The signed step is added as an unsigned word: 0x20 with step -0x10 gives 0x10. A step
      // below zero wraps to a large value, which then meets the limit check.
      return set_frame_base(thread, thread.frame_base + static_cast<std::uint32_t>(first_operand_signed(instruction)),
                            thread.current_program, instruction.offset);
    case 0x15: return exec_jc(thread, instruction, next_index);
    case 0x16: {  // call
      const VmValue callee = pop_value(thread);
      return call_value(thread, instruction, callee, next_index);
    }
    case 0x18: {  // load_abs
      const FrameSlot slot = absolute_operand(instruction);
      return push_loaded_value(thread, slot.address, slot.width);
    }
    case 0x19: {  // load_frame
      const FrameSlot slot = frame_operand(thread, operand_value(instruction, 0));
      return push_loaded_value(thread, slot.address, slot.width);
    }
    case 0x1A: {  // load_frame_add
      // Reads the slot and adds the immediate with wrapping; the slot in memory is not changed.
      const std::int32_t slot = QM_TRY(frame_operand_word(thread, instruction));
      push_value(thread, VmValue::Int(wrapping_add(slot, static_cast<std::int32_t>(operand_value(instruction, 1)))));
      return {};
    }
    case 0x1B: {  // index_frame
      const std::int32_t slot = QM_TRY(frame_operand_word(thread, instruction));
      const auto b = static_cast<std::int32_t>(QM_TRY(materialize_value(thread, pop_value(thread))));
      // Computes an element address: popped base 0x2000, immediate scale 4 and slot value 3 give
      // 0x200C.
      push_value(thread, VmValue::Int(wrapping_add(b, wrapping_mul(static_cast<std::int32_t>(operand_value(instruction, 1)), slot))));
      return {};
    }
    case 0x1C: {  // shift_frame
      const std::int32_t slot = QM_TRY(frame_operand_word(thread, instruction));
      const auto shift = static_cast<std::int32_t>(operand_value(instruction, 1));
      // A positive immediate shifts left, on unsigned bits to keep the sign bit out of signed
      // arithmetic; a negative one shifts right with sign fill, so -16 with -3 gives -2. Counts
      // are taken modulo 32, so 33 shifts by 1.
      const std::int32_t r = shift >= 0 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(slot) << (shift & 31))
                                        : slot >> ((0u - static_cast<std::uint32_t>(shift)) & 31);
      push_value(thread, VmValue::Int(r));
      return {};
    }
    case 0x1D: {  // mul_frame
      const std::int32_t slot = QM_TRY(frame_operand_word(thread, instruction));
      const auto b = static_cast<std::int32_t>(QM_TRY(materialize_value(thread, pop_value(thread))));
      push_value(thread, VmValue::Int(wrapping_mul(slot, b)));
      return {};
    }
    case 0x1E: {  // div_frame
      const std::int32_t slot = QM_TRY(frame_operand_word(thread, instruction));
      const auto b = static_cast<std::int32_t>(QM_TRY(materialize_value(thread, pop_value(thread))));
      // The frame slot is the divisor and the popped value the dividend. A zero divisor and
      // INT32_MIN / -1 have no defined C++ result, so both answer INT32_MIN; otherwise the
      // quotient truncates toward zero, as in 7 / -2 = -3.
      const bool undefined = slot == 0 || (b == INT32_MIN && slot == -1);
      push_value(thread, VmValue::Int(undefined ? INT32_MIN : b / slot));
      return {};
    }
    case 0x1F: {  // load_offset
      const auto address = static_cast<std::uint32_t>(pop_int(thread));
      // Operand 0 is the width and operand 1 the displacement, added as unsigned words, so
      // 0xFFFFFFFC reaches 4 bytes below the popped address.
      return push_loaded_value(thread, address + operand_value(instruction, 1), width_from_code(operand_value(instruction, 0)));
    }
    case 0xEE:  // call_rel
      // Wrapping the operand as a function of the current program makes call_value try it first as
      // an offset in that program; operand 0 is reported as a null call.
      return call_value(thread, instruction, VmValue::Func(thread.current_program, first_operand_unsigned(instruction)),
                        next_index);
    case 0xEF: {  // call_global
      const FrameSlot slot = absolute_operand(instruction);
      // The callee comes from memory instead of the stack, and what is stored there decides which
      // kind of call is made.
      const VmValue callee = QM_TRY(load_vm_value(thread, slot.address, slot.width));
      return call_value(thread, instruction, callee, next_index);
    }
    default: return std::unexpected(opcode_not_built(instruction));
  }
}

}  // namespace quillmere::vm
