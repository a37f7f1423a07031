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
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// The operations of `apply_int_op` (op_store's kind bits 0-4 with bit 5 clear).
// 0 add, 1 sub, 2 mul, 3 div (0x80000000 for b = 0 and for 0x80000000 / -1), 4 remainder with the sign
// of a (0x80000000 for b = 0, 0 for b = -1), 5 and, 6 or, 7 xor, 8 shl, 9 shr (logical), 10 sar;
// shifts by b AND 31; any other operation gives 0x80000000.
[[nodiscard, gnu::always_inline]] inline std::int32_t apply_int_op(std::uint32_t operation, std::int32_t a, std::int32_t b) noexcept {
  return arith_by_kind(operation, a, b);
}

// The ten condition codes: 0 =, 1 !=, 2 <, 3 <=, 4 >=, 5 > (signed, 1 or 0), 6 a AND b, 7 a OR b (the
// bit patterns), 8 both non-zero, 9 either non-zero; 10 and above 0.
[[nodiscard, gnu::always_inline]] inline std::int32_t eval_condition(std::uint32_t code, std::int32_t a, std::int32_t b) noexcept {
  return compare_by_kind(code, a, b);
}

// The generic binary operations, selected by mnemonic (the opcode byte does not take part).
enum class BinaryOp : std::uint8_t {
  Add, Sub, Mul, Div, Mod, And, Or, Xor, Shl, Shr, Sar, Leq, Geq, Lt, Gt, BooleanAnd, BooleanOr, Eq, Neq,
};
// The operation a mnemonic names ("add", ..., "boolean_or", "eq", "neq"), or nothing.
[[nodiscard]] std::optional<BinaryOp> binary_op_by_name(std::string_view mnemonic) noexcept;
// The generic "div" and "mod": a zero divisor gives -1 (unlike div_imm and op_store).
[[nodiscard, gnu::always_inline]] inline std::int32_t apply_binary_op(BinaryOp op, std::int32_t a, std::int32_t b) noexcept {
  switch (op) {
    case BinaryOp::Add: return apply_int_op(0, a, b);
    case BinaryOp::Sub: return apply_int_op(1, a, b);
    case BinaryOp::Mul: return apply_int_op(2, a, b);
    case BinaryOp::Div:
      if (b == 0) return -1;
      if (static_cast<std::uint32_t>(a) == 0x80000000u && b == -1) return a;
      return a / b;
    case BinaryOp::Mod:
      if (b == 0) return -1;
      if (b == -1) return 0;
      return a % b;
    case BinaryOp::And: return apply_int_op(5, a, b);
    case BinaryOp::Or: return apply_int_op(6, a, b);
    case BinaryOp::Xor: return apply_int_op(7, a, b);
    case BinaryOp::Shl: return apply_int_op(8, a, b);
    case BinaryOp::Shr: return apply_int_op(9, a, b);
    case BinaryOp::Sar: return apply_int_op(10, a, b);
    case BinaryOp::Leq: return a <= b;
    case BinaryOp::Geq: return a >= b;
    case BinaryOp::Lt: return a < b;
    case BinaryOp::Gt: return a > b;
    case BinaryOp::BooleanAnd: return a != 0 && b != 0;
    case BinaryOp::BooleanOr: return (static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b)) != 0;
    case BinaryOp::Eq: return a == b;
    case BinaryOp::Neq: return a != b;
  }
  return 0;
}

// The instruction index of the instruction that starts at code offset `offset` of program
// `program_index`: the program's offset map first, then decoding on demand. Fails with
// "program #{} is not loaded" or "jump target 0x{:08X} is not an instruction".
[[nodiscard]] std::expected<std::size_t, VmError> jump_to_code_offset(VmThread& thread, std::size_t program_index,
                                                                      std::uint32_t offset);

// The thread's jump cache entries when they hold targets of program `program_index`; null otherwise.
[[nodiscard, gnu::always_inline]] inline const JumpCache::Entry* cached_jumps_of(const VmThread& thread,
                                                                                std::size_t program_index) noexcept {
  if (program_index >= thread.programs.size()) return nullptr;
  const void* program = thread.programs[program_index].get();
  return program != nullptr && thread.jump_cache.owner.get() == program ? thread.jump_cache.entries.data() : nullptr;
}

// What jump_to_code_offset gives for `offset` when `entries` (from cached_jumps_of) already hold the
// target; kNoCachedJump when they do not (the lookup then has to run).
inline constexpr std::size_t kNoCachedJump = static_cast<std::size_t>(-1);
[[nodiscard, gnu::always_inline]] inline std::size_t cached_jump_index(const JumpCache::Entry* entries,
                                                                       std::uint32_t offset) noexcept {
  if (entries == nullptr) return kNoCachedJump;
  const JumpCache::Entry& entry = entries[offset % JumpCache::kEntries];
  return entry.valid && entry.offset == offset ? entry.index : kNoCachedJump;
}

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
