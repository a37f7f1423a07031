#pragma once
// The integer opcodes 0x20-0x3F: wrapping 32-bit arithmetic, bitwise logic, shifts, comparisons, the
// immediate forms, compare-and-branch and operate-and-store through a pointer; plus the two evaluators
// they share with the frame-slot opcodes and the branch-target lookup every branching opcode uses.
// All arithmetic is done on unsigned 32-bit words, so no signed overflow reaches C++ arithmetic;
// division has fixed answers for a zero divisor and for INT32_MIN / -1. Engine thread only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "quillmere-script/src/instruction.hpp"
#include "quillmere-vm/src/string_helpers.hpp"
#include "quillmere-vm/src/vm_thread.hpp"
#include "quillmere-vm/src/vm_value.hpp"

namespace quillmere::vm {

// The operations of `apply_int_op` (op_store's kind bits 0-4 with bit 5 clear).
// 0 add, 1 sub, 2 mul, 3 div (0x80000000 for b = 0 and for 0x80000000 / -1), 4 remainder with the sign
// of a (0x80000000 for b = 0, 0 for b = -1), 5 and, 6 or, 7 xor, 8 shl, 9 shr (logical), 10 sar;
// shifts by b AND 31; any other operation gives 0x80000000.
[[nodiscard]] inline std::int32_t apply_int_op(std::uint32_t operation, std::int32_t a, std::int32_t b) noexcept {
  return arith_by_kind(operation, a, b);
}

// The ten condition codes: 0 =, 1 !=, 2 <, 3 <=, 4 >=, 5 > (signed, 1 or 0), 6 a AND b, 7 a OR b (the
// bit patterns), 8 both non-zero, 9 either non-zero; 10 and above 0.
[[nodiscard]] inline std::int32_t eval_condition(std::uint32_t code, std::int32_t a, std::int32_t b) noexcept {
  return compare_by_kind(code, a, b);
}

// The generic binary operations, selected by mnemonic (the opcode byte does not take part).
enum class BinaryOp : std::uint8_t {
  Add, Sub, Mul, Div, Mod, And, Or, Xor, Shl, Shr, Sar, Leq, Geq, Lt, Gt, BooleanAnd, BooleanOr, Eq, Neq,
};
// The operation a mnemonic names ("add", ..., "boolean_or", "eq", "neq"), or nothing.
[[nodiscard]] std::optional<BinaryOp> binary_op_by_name(std::string_view mnemonic) noexcept;
// The generic "div" and "mod": a zero divisor gives -1 (unlike div_imm and op_store).
[[nodiscard]] std::int32_t apply_binary_op(BinaryOp op, std::int32_t a, std::int32_t b) noexcept;

// The instruction index of the instruction that starts at code offset `offset` of program
// `program_index`: the program's offset map first, then decoding on demand. Fails with
// "program #{} is not loaded" or "jump target 0x{:08X} is not an instruction".
[[nodiscard]] std::expected<std::size_t, VmError> jump_to_code_offset(VmThread& thread, std::size_t program_index,
                                                                      std::uint32_t offset);

// --- Opcode arms. Each pops its operands and pushes its result; branches set `next_index`. ---
[[nodiscard]] std::expected<void, VmError> exec_binary(VmThread& thread, BinaryOp op);
[[nodiscard]] std::expected<void, VmError> exec_not(VmThread& thread);
[[nodiscard]] std::expected<void, VmError> exec_bool_zero(VmThread& thread);
[[nodiscard]] std::expected<void, VmError> exec_add_imm(VmThread& thread, const script::TpInstruction& instruction);
[[nodiscard]] std::expected<void, VmError> exec_mul_imm(VmThread& thread, const script::TpInstruction& instruction);
[[nodiscard]] std::expected<void, VmError> exec_mul_add_imm(VmThread& thread,
                                                            const script::TpInstruction& instruction);
[[nodiscard]] std::expected<void, VmError> exec_div_imm(VmThread& thread, const script::TpInstruction& instruction);
[[nodiscard]] std::expected<void, VmError> exec_shift_imm(VmThread& thread, const script::TpInstruction& instruction);
[[nodiscard]] std::expected<void, VmError> exec_cmp_imm(VmThread& thread, const script::TpInstruction& instruction);
// cmp_jmp_imm (immediate = true) and cmp_jmp.
[[nodiscard]] std::expected<void, VmError> exec_cmp_jmp(VmThread& thread, const script::TpInstruction& instruction,
                                                        bool immediate, std::size_t& next_index);
// op_store (immediate = false) and op_store_imm.
[[nodiscard]] std::expected<void, VmError> exec_op_store(VmThread& thread, const script::TpInstruction& instruction,
                                                         bool immediate);

}  // namespace quillmere::vm
