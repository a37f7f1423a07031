#pragma once
// The common instructions done in place by the scheduler pass, without the general dispatch: pushes of
// immediates, the integer arms on `Int` operands, compare-and-branch, jmp_rel, drop, and loads and
// stores of plain memory through pointers and frame operands. Each form does exactly what its arm in
// execute_instruction does in the case it takes: the same values popped and pushed, the same ring
// mirror, ring position and low-water mark, the same memory bytes and window marks, the same next
// instruction. Every other case (an operand that is not an `Int`, a stack that would wrap, a branch
// target not in the jump cache, memory with typed values, a scenario guard or a watch, an address that
// needs translation errors or growth) leaves the thread untouched and goes to execute_instruction.
// Engine thread only.

#include <cstddef>
#include <cstdint>

#include "quillmere-script/src/instruction.hpp"
#include "quillmere-vm/src/interpreter/control_opcodes.hpp"
#include "quillmere-vm/src/interpreter/int_opcodes.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

namespace fast_path_detail {

// The generic binary operation of opcodes 0x20-0x35, 0x38 and 0x39 named by the table.
inline constexpr BinaryOp kBinaryOps[] = {
    BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div, BinaryOp::Mod, BinaryOp::And,     // 0x20-0x25
    BinaryOp::Or,  BinaryOp::Xor, BinaryOp::Add, BinaryOp::Shl, BinaryOp::Shr, BinaryOp::Sar,     // 0x26-0x2B
    BinaryOp::Add, BinaryOp::Add, BinaryOp::Add, BinaryOp::Add,                                   // 0x2C-0x2F (unused)
    BinaryOp::Eq,  BinaryOp::Neq, BinaryOp::Leq, BinaryOp::Geq, BinaryOp::Lt,  BinaryOp::Gt,      // 0x30-0x35
    BinaryOp::Add, BinaryOp::Add, BinaryOp::BooleanAnd, BinaryOp::BooleanOr,                      // 0x36-0x39
};

[[nodiscard, gnu::always_inline]] inline std::uint8_t opcode_byte(const script::TpInstruction& instruction) noexcept {
  return instruction.opcode.code;
}
[[nodiscard, gnu::always_inline]] inline std::uint8_t opcode_byte(const script::TpCodeRecord& instruction) noexcept {
  return instruction.code();
}

// Whether the top value exists; the stack-changing forms below never take the wrapping pop.
[[nodiscard, gnu::always_inline]] inline bool has_values(const VmThread& thread, std::size_t n) noexcept {
  return thread.value_stack.size() >= n;
}

// op_store's store of `Int(r)` by the kind byte's width bits, when it can be done in place.
[[nodiscard, gnu::always_inline]] inline bool store_by_kind(VmThread& thread, std::uint32_t destination, std::uint32_t kind,
                                        std::int32_t a, std::int32_t b) noexcept {
  const std::uint32_t code = kind & 0x1F;
  const std::int32_t r = (kind & 0x20) != 0 ? eval_condition(code, a, b) : apply_int_op(code, a, b);
  const std::uint32_t width_bits = kind >> 6;
  const std::uint32_t width = width_bits == 1 ? 1 : width_bits == 2 ? 2 : 0;
  return plain_memory_access(thread) && try_store_plain_int(thread, destination, width, static_cast<std::uint32_t>(r));
}

}  // namespace fast_path_detail

// What execute_in_place gives when the instruction takes no in-place form.
inline constexpr std::size_t kNotInPlace = static_cast<std::size_t>(-1);

// Runs instruction `index` of the thread's current program when it takes an in-place form and gives
// the index of the instruction to run next, leaving `instruction_index` to the caller (the pass keeps
// it in hand between instructions); kNotInPlace, with the thread unchanged, otherwise. The ring mirror
// must have its 4096 slots (ring_has_all_slots): the in-place forms write it directly. The pass checks
// the ring after each instruction that the general dispatch ran, the only ones that can replace it.
// `Instruction` is a TpInstruction or, in the pass's loop, the TpCodeRecord read in place.
template <typename Instruction>
[[nodiscard, gnu::always_inline]] inline std::size_t execute_in_place(VmThread& thread, const Instruction& instruction,
                                                                      std::size_t index) {
  using namespace fast_path_detail;
  // Only an instruction named by the table (that rules out unknown instructions, whose name is empty,
  // and every form below has a row) runs by its byte.
  if (!named_by_table(instruction)) return kNotInPlace;
  const std::uint8_t code = opcode_byte(instruction);
  std::size_t next_index = index + 1;
  switch (code) {
    case 0x00: case 0x01: case 0x02:  // push_byte, push_word, push_dword
      push_int(thread, first_operand_signed(instruction));
      break;
    case 0x04: {  // push_base_offset
      const std::uint32_t d = first_operand_unsigned(instruction);
      push_value(thread, VmValue::Ptr(thread.frame_base < d ? kFrameWindowTag : frame_address(thread, d)));
      break;
    }
    case 0x08: {  // load: the popped address's integer view
      if (!has_values(thread, 1) || !plain_memory_access(thread)) return kNotInPlace;
      std::int32_t value = 0;
      if (!try_load_plain_int(thread, thread.value_stack.back().int_view(), encoding_byte(instruction, 1), value))
        return kNotInPlace;
      replace_top_with_int(thread, 1, value);
      break;
    }
    case 0x0F: {  // store_frame of an Int
      if (!peek_int(thread, 0) || !plain_memory_access(thread)) return kNotInPlace;
      const FrameSlot slot = frame_operand(thread, operand_value(instruction, 0));
      if (!try_store_plain_int(thread, slot.address, slot.width, static_cast<std::uint32_t>(*peek_int(thread, 0))))
        return kNotInPlace;
      drop_top(thread, 1);
      break;
    }
    case 0x10:  // load_base
      push_int(thread, static_cast<std::int32_t>(thread.frame_base));
      break;
    case 0x13: {  // jmp_rel
      const std::size_t target = cached_jump_index(thread, thread.current_program, first_operand_unsigned(instruction));
      if (target == kNoCachedJump) return kNotInPlace;
      next_index = target;
      break;
    }
    case 0x19: {  // load_frame
      if (!plain_memory_access(thread)) return kNotInPlace;
      const FrameSlot slot = frame_operand(thread, operand_value(instruction, 0));
      std::int32_t value = 0;
      if (!try_load_plain_int(thread, slot.address, slot.width, value)) return kNotInPlace;
      push_int(thread, value);
      break;
    }
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27:
    case 0x29: case 0x2A: case 0x2B: case 0x32: case 0x33: case 0x34: case 0x35: case 0x38: case 0x39: {
      const std::int32_t* b = peek_int(thread, 0);
      const std::int32_t* a = peek_int(thread, 1);
      if (!a || !b) return kNotInPlace;
      replace_top_with_int(thread, 2, apply_binary_op(kBinaryOps[code - 0x20], *a, *b));
      break;
    }
    case 0x30: case 0x31: {  // eq, neq: two Ints compare their values
      const std::int32_t* b = peek_int(thread, 0);
      const std::int32_t* a = peek_int(thread, 1);
      if (!a || !b) return kNotInPlace;
      replace_top_with_int(thread, 2, ((code == 0x30) == (*a == *b)) ? 1 : 0);
      break;
    }
    case 0x2C: case 0x2D: case 0x2F: {  // add_imm, mul_imm, div_imm
      const std::int32_t* a = peek_int(thread, 0);
      if (!a) return kNotInPlace;
      const std::int32_t b = first_operand_signed(instruction);
      // Each with its own constant operation, so that the common two need no division's checks.
      const std::int32_t r = code == 0x2C ? apply_int_op(0, *a, b) : code == 0x2D ? apply_int_op(2, *a, b)
                                                                                   : apply_int_op(3, *a, b);
      replace_top_with_int(thread, 1, r);
      break;
    }
    case 0x2E: {  // mul_add_imm
      const std::int32_t* b = peek_int(thread, 0);
      const std::int32_t* a = peek_int(thread, 1);
      if (!a || !b) return kNotInPlace;
      replace_top_with_int(thread, 2, apply_int_op(0, *a, apply_int_op(2, *b, first_operand_signed(instruction))));
      break;
    }
    case 0x36: {  // cmp_imm
      const std::int32_t* a = peek_int(thread, 0);
      if (!a) return kNotInPlace;
      const auto imm = static_cast<std::int32_t>(operand_value(instruction, 1));
      replace_top_with_int(thread, 1, eval_condition(encoding_byte(instruction, 1), *a, imm));
      break;
    }
    case 0x37: case 0x3B: {  // cmp_jmp_imm, cmp_jmp
      const bool immediate = code == 0x37;
      const std::int32_t* a = peek_int(thread, immediate ? 0 : 1);
      const std::int32_t* b = immediate ? nullptr : peek_int(thread, 0);
      if (!a || (!immediate && !b)) return kNotInPlace;
      const std::uint32_t condition = encoding_byte(instruction, 1);
      const std::int32_t right = immediate ? static_cast<std::int32_t>(operand_value(instruction, 2)) : *b;
      const bool holds = eval_condition(condition & 0x0F, *a, right) != 0;
      // Bit 7 clear: branch when the condition fails; set: when it holds.
      if (holds == ((condition & 0x80) != 0)) {
        const std::size_t target = cached_jump_index(thread, thread.current_program, operand_value(instruction, 1));
        if (target == kNoCachedJump) return kNotInPlace;
        next_index = target;
      }
      drop_top(thread, immediate ? 1 : 2);
      break;
    }
    case 0x3C: {  // shift_imm
      const std::int32_t* a = peek_int(thread, 0);
      if (!a) return kNotInPlace;
      const std::int32_t s = first_operand_signed(instruction);
      const std::int32_t r = s >= 0 ? apply_int_op(8, *a, s)
                                    : apply_int_op(10, *a, static_cast<std::int32_t>((0u - static_cast<std::uint32_t>(s)) & 31));
      replace_top_with_int(thread, 1, r);
      break;
    }
    case 0x3E: case 0x3F: {  // op_store, op_store_imm: the destination's integer view below the operands
      const bool immediate = code == 0x3F;
      const std::size_t operands = immediate ? 1 : 2;
      if (!has_values(thread, operands + 1)) return kNotInPlace;
      const std::int32_t* a = peek_int(thread, operands - 1);
      const std::int32_t* b = immediate ? nullptr : peek_int(thread, 0);
      if (!a || (!immediate && !b)) return kNotInPlace;
      const std::uint32_t destination = thread.value_stack[thread.value_stack.size() - 1 - operands].int_view();
      const std::int32_t right = immediate ? static_cast<std::int32_t>(operand_value(instruction, 1)) : *b;
      if (!store_by_kind(thread, destination, encoding_byte(instruction, 1), *a, right)) return kNotInPlace;
      drop_top(thread, operands + 1);
      break;
    }
    case 0x73:  // drop
      if (!has_values(thread, 1)) return kNotInPlace;
      drop_top(thread, 1);
      break;
    default:
      return kNotInPlace;
  }
  return next_index;
}

// Runs `instruction` (of the thread's current program, at its instruction index) when it takes an
// in-place form, and moves `instruction_index` on; false, with the thread unchanged, otherwise.
template <typename Instruction>
[[nodiscard, gnu::always_inline]] inline bool try_execute_in_place(VmThread& thread, const Instruction& instruction) {
  if (!ring_has_all_slots(thread)) return false;
  const std::size_t next = execute_in_place(thread, instruction, thread.instruction_index);
  if (next == kNotInPlace) return false;
  thread.instruction_index = next;
  return true;
}

}  // namespace quillmere::vm
