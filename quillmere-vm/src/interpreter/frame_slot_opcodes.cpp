// Local variables of compiled programs live in dword slots below the frame base; these fused opcodes
// load, store, compare, scale and branch on them in one instruction.

#include <fmt/format.h>

#include "platform/error.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/control_opcodes.hpp"
#include "quillmere-vm/src/interpreter/int_opcodes.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"

namespace quillmere::vm {

namespace {

using script::TpInstruction;
using script::TpOperand;
using Result = std::expected<void, VmError>;
using Word = std::expected<std::int32_t, VmError>;

// Signed view of an operand, for use in sums and products: 0xFFFFFFFC becomes -4.
std::int32_t op(const TpInstruction& instruction, std::size_t n) noexcept {
  return static_cast<std::int32_t>(operand_value(instruction, n));
}

// D(d): the dword slot d bytes below the frame base, as an integer word.
Word slot_dword(const VmThread& thread, std::uint32_t displacement) {
  // The 2 is the width code for a dword, not a byte count.
  const VmValue value = QM_TRY(load_vm_value(thread, frame_address(thread, displacement), 2));
  return static_cast<std::int32_t>(value.int_view());
}

// The integer word of L(address, width).
Word loaded_word(const VmThread& thread, std::uint32_t address, std::uint32_t width) {
  const VmValue value = QM_TRY(load_vm_value(thread, address, width));
  return static_cast<std::int32_t>(value.int_view());
}

// w(s): a width-coded slot read with its own width.
Word coded_slot_word(const VmThread& thread, std::uint32_t slot_operand) {
  const FrameSlot slot = frame_slot_address(thread, slot_operand);
  return loaded_word(thread, slot.address, slot.width);
}

Result store_int(VmThread& thread, std::uint32_t address, std::uint32_t width, std::int32_t value) {
  return store_vm_value(thread, address, width, VmValue::Int(value));
}

// Pops a value and reduces it to an integer word. A failure is reported through status and the 0
// returned then means nothing, so callers must test status before using the result. The value is
// gone from the stack either way.
std::int32_t pop_materialized(VmThread& thread, std::expected<std::uint32_t, VmError>& status) {
  status = materialize_value(thread, pop_value(thread));
  return status ? static_cast<std::int32_t>(*status) : 0;
}

// The branch of the compare forms: taken when (r != 0) equals bit 7 of the condition.
Result branch_if(VmThread& thread, bool taken, std::uint32_t target, std::size_t& next_index) {
  // The target is a code offset and has to be translated to an instruction index. When the branch
  // is not taken, or the translation fails, next_index keeps its old value.
  if (taken) next_index = QM_TRY(jump_to_code_offset(thread, thread.current_program, target));
  return {};
}

}  // namespace

// Executes one fused opcode. Operand positions differ from opcode to opcode, so each case reads
// its own layout: u(n) is the raw operand for addresses, displacements and codes, op() the signed
// one for arithmetic. Only the branch forms can change next_index. Slot reads generally come
// before pops, so a failed read there leaves the stack as it was.
std::expected<void, VmError> exec_frame_slot_op(VmThread& thread, const TpInstruction& instruction,
                                                std::size_t& next_index) {
  const auto u = [&](std::size_t n) { return operand_value(instruction, n); };
  std::expected<std::uint32_t, VmError> status{0u};
  switch (instruction.opcode.code) {
    case 0xD4: return push_loaded_value(thread, frame_address(thread, u(0)), 2);  // load_slot
    case 0xD5: {  // load_slot_add
      const std::int32_t slot = QM_TRY(slot_dword(thread, u(0)));
      push_value(thread, VmValue::Int(wrapping_add(slot, op(instruction, 1))));
      return {};
    }
    case 0xD6: {  // load_slot_ptr
      const std::int32_t pointer = QM_TRY(slot_dword(thread, u(0)));
      // The slot holds an address and operand 2 is a signed displacement: 0x1000 with -4 loads
      // from 0xFFC, using the width coded in operand 1.
      return push_loaded_value(thread, static_cast<std::uint32_t>(wrapping_add(pointer, op(instruction, 2))), width_from_code(u(1)));
    }
    case 0xD7: {  // store_slot_ptr_imm
      const std::int32_t pointer = QM_TRY(slot_dword(thread, u(0)));
      // The pointer slot is read as a dword; operand 2 sets the width of the store through it, and
      // operand 3 is the value.
      return store_int(thread, static_cast<std::uint32_t>(wrapping_add(pointer, op(instruction, 1))), width_from_code(u(2)),
                       op(instruction, 3));
    }
    case 0xD8: {  // slot_mul_add
      const std::int32_t slot = QM_TRY(slot_dword(thread, u(0)));
      const std::int32_t x = pop_materialized(thread, status);
      if (!status) return std::unexpected(status.error());
      // Adds the scaled slot to the popped value: with 100 on the stack, a slot of 3 and a factor
      // of 8, it pushes 124.
      push_value(thread, VmValue::Int(wrapping_add(x, wrapping_mul(slot, op(instruction, 1)))));
      return {};
    }
    case 0xDA: {  // cmp_slot_imm
      const std::int32_t slot = QM_TRY(slot_dword(thread, u(1)));
      // The comparison result is pushed as an integer; the slot is the left-hand side and the
      // immediate the right.
      push_value(thread, VmValue::Int(eval_condition(u(0), slot, op(instruction, 2))));
      return {};
    }
    case 0xDB: {  // cmp_slot_ptr_imm
      const std::int32_t pointer = QM_TRY(slot_dword(thread, u(1)));
      // Two reads: the slot gives the address, then the value compared is loaded from there with
      // the width coded in operand 2.
      const std::int32_t v =
          QM_TRY(loaded_word(thread, static_cast<std::uint32_t>(wrapping_add(pointer, op(instruction, 3))), width_from_code(u(2))));
      push_value(thread, VmValue::Int(eval_condition(u(0), v, op(instruction, 4))));
      return {};
    }
    case 0xDC: {  // cmp_slot_jmp
      const std::int32_t slot = QM_TRY(slot_dword(thread, u(2)));
      // The low four bits choose the condition and bit 7 the outcome that branches. 0x85 jumps
      // when condition 5 holds, 0x05 when it does not.
      const bool r = eval_condition(u(0) & 0x0F, slot, op(instruction, 3)) != 0;
      return branch_if(thread, r == ((u(0) & 0x80) != 0), u(1), next_index);
    }
    case 0xDD: {  // cmp_slot_ptr_jmp
      const std::int32_t pointer = QM_TRY(slot_dword(thread, u(2)));
      // The load through the pointer happens whether or not the branch is taken, so an unreadable
      // address fails the instruction in both cases.
      const std::int32_t v =
          QM_TRY(loaded_word(thread, static_cast<std::uint32_t>(wrapping_add(pointer, op(instruction, 4))), width_from_code(u(3))));
      const bool r = eval_condition(u(0) & 0x0F, v, op(instruction, 5)) != 0;
      return branch_if(thread, r == ((u(0) & 0x80) != 0), u(1), next_index);
    }
    case 0xDE: {  // test_slot_jmp
      // The top bit of the operand is the branch sense and must be masked off before the rest is
      // used as a displacement: 0x8010 jumps when slot 0x10 is nonzero, 0x0010 when it is zero.
      const std::int32_t v = QM_TRY(slot_dword(thread, u(1) & 0x7FFF));
      return branch_if(thread, (v != 0) == ((u(1) & 0x8000) != 0), u(0), next_index);
    }
    case 0xDF: {  // test_slot_ptr_jmp
      // Same packing as in test_slot_jmp, but the slot is a pointer and the value tested is the
      // one it leads to.
      const std::int32_t pointer = QM_TRY(slot_dword(thread, u(1) & 0x7FFF));
      const std::int32_t v =
          QM_TRY(loaded_word(thread, static_cast<std::uint32_t>(wrapping_add(pointer, op(instruction, 3))), width_from_code(u(2))));
      return branch_if(thread, (v != 0) == ((u(1) & 0x8000) != 0), u(0), next_index);
    }
    case 0xE2:    // pop_frame_slots
    case 0xE3: {  // push_frame_slots
      // Slots are handled in operand order, starting after operand 0 and skipping operands that
      // are not U16. When popping, the first listed slot receives the top of the stack, so values
      // pushed from a, b are restored by popping into b, a. An error partway leaves the earlier
      // transfers done.
      for (std::size_t n = 1; n < instruction.operands.size(); ++n) {
        if (instruction.operands[n].kind() != TpOperand::Kind::U16) continue;
        const FrameSlot slot = frame_slot_address(thread, instruction.operands[n].number());
        if (instruction.opcode.code == 0xE2) {
          const VmValue value = pop_value(thread);
          QM_TRY(store_vm_value(thread, slot.address, slot.width, value));
        } else {
          QM_TRY(push_loaded_value(thread, slot.address, slot.width));
        }
      }
      return {};
    }
    case 0xE4: {  // load_slot_offset
      // Here the base address comes from a width-coded slot, while operand 1 separately codes the
      // width of the final load.
      const std::int32_t w = QM_TRY(coded_slot_word(thread, u(0)));
      return push_loaded_value(thread, static_cast<std::uint32_t>(wrapping_add(w, op(instruction, 2))), width_from_code(u(1)));
    }
    case 0xE5: {  // load_slot_index
      const std::int32_t w = QM_TRY(coded_slot_word(thread, u(0)));
      const std::int32_t base = pop_materialized(thread, status);
      if (!status) return std::unexpected(status.error());
      // The popped base plus index times element size: base 0x2000, size 4 and slot value 3 load
      // from 0x200C.
      return push_loaded_value(thread, static_cast<std::uint32_t>(wrapping_add(base, wrapping_mul(op(instruction, 2), w))), width_from_code(u(1)));
    }
    case 0xE6: {  // store_slot_add
      const std::int32_t w = QM_TRY(coded_slot_word(thread, u(0)));
      // The destination address is popped only after the slot has been read.
      const auto destination = static_cast<std::uint32_t>(pop_int(thread));
      return store_int(thread, destination, width_from_code(u(1)), wrapping_add(w, op(instruction, 2)));
    }
    case 0xE7: {  // store_slot_mul_add
      const std::int32_t w = QM_TRY(coded_slot_word(thread, u(0)));
      const std::int32_t x = pop_materialized(thread, status);
      if (!status) return std::unexpected(status.error());
      // The addend lies above the destination address on the stack, so it has to be popped first.
      const auto destination = static_cast<std::uint32_t>(pop_int(thread));
      return store_int(thread, destination, width_from_code(u(1)), wrapping_add(x, wrapping_mul(op(instruction, 2), w)));
    }
    case 0xE8: {  // select_to_slot
      // Stack from bottom to top: condition, value for nonzero, value for zero. All three are
      // popped whichever is chosen. Only the condition is reduced to an integer; the chosen value
      // goes to the store as it was popped.
      VmValue b = pop_value(thread);
      VmValue a = pop_value(thread);
      const std::int32_t c = pop_materialized(thread, status);
      if (!status) return std::unexpected(status.error());
      const FrameSlot slot = frame_slot_address(thread, u(0));
      return store_vm_value(thread, slot.address, slot.width, c != 0 ? a : b);
    }
    case 0xE9: {  // store_slot_ptr
      const FrameSlot slot = frame_slot_address(thread, u(0));
      // The operand does double duty: its low 14 bits locate the pointer, read as a dword, and its
      // width code applies to the store through that pointer, not to the slot itself.
      const std::int32_t pointer = QM_TRY(slot_dword(thread, u(0) & 0x3FFF));
      const VmValue x = pop_value(thread);
      return store_vm_value(thread, static_cast<std::uint32_t>(wrapping_add(pointer, op(instruction, 1))), slot.width, x);
    }
    case 0xEA: {  // store_slot_ptr_imm2
      const FrameSlot slot = frame_slot_address(thread, u(0));
      const std::int32_t pointer = QM_TRY(slot_dword(thread, u(0) & 0x3FFF));
      // Takes the value from operand 2 instead of the stack, so this form leaves the stack alone.
      return store_int(thread, static_cast<std::uint32_t>(wrapping_add(pointer, op(instruction, 1))), slot.width,
                       op(instruction, 2));
    }
    case 0xF0: {  // store_abs_slot_add
      const FrameSlot slot = frame_slot_address(thread, u(1));
      // The source is read as a full dword whatever its width code says; that code sets how wide
      // the store to the absolute address in operand 0 is.
      const std::int32_t source = QM_TRY(slot_dword(thread, u(1) & 0x3FFF));
      return store_int(thread, u(0), slot.width, wrapping_add(source, op(instruction, 2)));
    }
    case 0xF1: {  // copy_slot_add
      const FrameSlot slot = frame_slot_address(thread, u(1));
      const std::int32_t source = QM_TRY(slot_dword(thread, u(1) & 0x3FFF));
      // Operand 0 is a plain displacement here, so the destination is another slot of the same
      // frame.
      return store_int(thread, frame_address(thread, u(0)), slot.width, wrapping_add(source, op(instruction, 2)));
    }
    case 0xF2: {  // store_slot_ptr_slot_add
      const FrameSlot slot = frame_slot_address(thread, u(2));
      // Both slots are read before the store, so the result is right even if the pointer leads
      // back to one of them.
      const std::int32_t pointer = QM_TRY(slot_dword(thread, u(0)));
      const std::int32_t source = QM_TRY(slot_dword(thread, u(2) & 0x3FFF));
      return store_int(thread, static_cast<std::uint32_t>(wrapping_add(pointer, op(instruction, 1))), slot.width,
                       wrapping_add(source, op(instruction, 3)));
    }
    case 0xF4: {  // slot_mul_add_abs
      const FrameSlot slot = frame_slot_address(thread, u(2));
      const std::int32_t source = QM_TRY(slot_dword(thread, u(2) & 0x3FFF));
      // Scaled source plus a constant: source 5, factor 12 and constant 0x400 store 0x43C.
      return store_int(thread, frame_address(thread, u(0)), slot.width,
                       wrapping_add(wrapping_mul(source, op(instruction, 3)), op(instruction, 1)));
    }
    case 0xF5: {  // slot_mul_add_slot
      const FrameSlot slot = frame_slot_address(thread, u(3));
      const std::int32_t base = QM_TRY(slot_dword(thread, u(1)));
      const std::int32_t source = QM_TRY(slot_dword(thread, u(3) & 0x3FFF));
      // The base comes from a slot, with an extra constant on top: 0x1000 + 2 * 16 + 4 stores
      // 0x1024. The sum itself is stored; nothing is loaded from it.
      return store_int(thread, frame_address(thread, u(0)), slot.width,
                       wrapping_add(wrapping_add(base, wrapping_mul(source, op(instruction, 4))), op(instruction, 2)));
    }
    case 0xF7: {  // load_slot_ptr_mul_add
      const FrameSlot slot = frame_slot_address(thread, u(0));
      const std::int32_t pointer = QM_TRY(slot_dword(thread, u(0) & 0x3FFF));
      // The factor's other side is the value behind the pointer, not the pointer. It is loaded
      // before the pop, so a bad address leaves the stack untouched.
      const std::int32_t v =
          QM_TRY(loaded_word(thread, static_cast<std::uint32_t>(wrapping_add(pointer, op(instruction, 1))), slot.width));
      const std::int32_t x = pop_materialized(thread, status);
      if (!status) return std::unexpected(status.error());
      push_value(thread, VmValue::Int(wrapping_add(x, wrapping_mul(v, op(instruction, 2)))));
      return {};
    }
    case 0xF8: {  // push_slot_mul_add_abs
      const std::int32_t slot = QM_TRY(slot_dword(thread, u(1)));
      // Operand 0 is the constant base and is added last; the result is pushed as a number without
      // reading memory at that address.
      push_value(thread, VmValue::Int(wrapping_add(wrapping_mul(slot, op(instruction, 2)), op(instruction, 0))));
      return {};
    }
    case 0xF9: {  // push_slot_mul_add_slot
      const std::int32_t base = QM_TRY(slot_dword(thread, u(0)));
      const std::int32_t index = QM_TRY(slot_dword(thread, u(2)));
      // Pushes the computed element address, built from a base slot, an index slot, a stride and a
      // constant offset.
      push_value(thread, VmValue::Int(wrapping_add(wrapping_add(base, wrapping_mul(index, op(instruction, 3))), op(instruction, 1))));
      return {};
    }
    case 0xFA: {  // load_abs_index
      const FrameSlot slot = frame_slot_address(thread, u(1));
      const std::int32_t index = QM_TRY(slot_dword(thread, u(1) & 0x3FFF));
      // The index is read as a dword and the element with the operand's coded width: base 0x5000,
      // index 3 and stride 2 load from 0x5006.
      return push_loaded_value(thread, static_cast<std::uint32_t>(wrapping_add(op(instruction, 0), wrapping_mul(index, op(instruction, 2)))),
                         slot.width);
    }
    case 0xFB: {  // load_frame_index
      const FrameSlot slot = frame_slot_address(thread, u(1));
      const std::int32_t index = QM_TRY(slot_dword(thread, u(1) & 0x3FFF));
      // The array sits in the frame itself. The product is added as an unsigned word, so a
      // negative index wraps to a lower address: index -1 with stride 4 reads 4 bytes below the
      // start.
      return push_loaded_value(thread, frame_address(thread, u(0)) + static_cast<std::uint32_t>(wrapping_mul(index, op(instruction, 2))),
                         slot.width);
    }
    // Any other code is answered with an error, before the stack, memory or next_index has been
    // touched.
    default: return std::unexpected(opcode_not_built(instruction));
  }
}

}  // namespace quillmere::vm
