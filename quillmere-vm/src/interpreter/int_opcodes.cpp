/*
 * Runs the integer instructions against the thread's value stack: operands come off as 32-bit
 * words, the evaluators from the header work out the result, and it goes back on the stack or out
 * through a pointer. Plain integers take a short path; a string operand is first turned into an
 * address, a step that can fail. A failing handler returns its error without restoring the
 * operands it popped. Branches turn a code offset into an instruction index through the thread's
 * jump cache, then the program's label map, then decoding on demand, and hand that index to the
 * caller, which decides when to move the thread.
 */
#include "quillmere-vm/src/interpreter/int_opcodes.hpp"

#include <memory>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"

namespace quillmere::vm {

namespace {

constexpr std::int32_t to_i32(std::uint32_t bits) noexcept { return static_cast<std::int32_t>(bits); }
constexpr std::uint32_t to_u32(std::int32_t v) noexcept { return static_cast<std::uint32_t>(v); }

// The word a popped value stands for: numbers as they are, a `Str` as the address of its heap copy.
inline std::expected<std::int32_t, VmError> word_of(VmThread& thread, const VmValue& value) {
  if (!value.is_str()) [[likely]] return to_i32(value.int_view());
  auto word = materialize_value(thread, value);
  if (!word) return std::unexpected(std::move(word).error());
  return to_i32(*word);
}

inline std::expected<std::int32_t, VmError> pop_word(VmThread& thread) {
  std::int32_t value = 0;
  // A refused try_pop_int has to leave the stack as it was, because the slow path then pops the
  // same value again.
  if (try_pop_int(thread, value)) [[likely]] return value;
  return word_of(thread, pop_value(thread));
}

// The signed immediate of the immediate forms: operand 0 (U8 / U16 sign-extended).
inline std::int32_t signed_immediate(const script::TpInstruction& instruction) noexcept {
  return first_operand_signed(instruction);
}

}  // namespace

namespace {

// add_imm, mul_imm and div_imm: `apply_int_op` of the popped word and the signed immediate.
std::expected<void, VmError> exec_immediate_op(VmThread& thread, const script::TpInstruction& instruction,
                                               std::uint32_t operation) {
  const std::int32_t imm = signed_immediate(instruction);
  // The result is computed from the peeked cell before the call rewrites that cell, so the usual
  // case needs neither a pop nor a push.
  if (const std::int32_t* a = peek_int(thread, 0)) [[likely]] {
    replace_top_with_int(thread, 1, apply_int_op(operation, *a, imm));
    return {};
  }
  const std::int32_t a = QM_TRY(pop_word(thread));
  push_value(thread, VmValue::Int(apply_int_op(operation, a, imm)));
  return {};
}

}  // namespace

std::optional<BinaryOp> binary_op_by_name(std::string_view name) noexcept {
  struct Row {
    std::string_view name;
    BinaryOp op;
  };
  static constexpr Row kRows[] = {
      {"add", BinaryOp::Add}, {"sub", BinaryOp::Sub}, {"mul", BinaryOp::Mul}, {"div", BinaryOp::Div},
      {"mod", BinaryOp::Mod}, {"and", BinaryOp::And}, {"or", BinaryOp::Or},   {"xor", BinaryOp::Xor},
      {"shl", BinaryOp::Shl}, {"shr", BinaryOp::Shr}, {"sar", BinaryOp::Sar}, {"leq", BinaryOp::Leq},
      {"geq", BinaryOp::Geq}, {"lt", BinaryOp::Lt},   {"gt", BinaryOp::Gt},   {"boolean_and", BinaryOp::BooleanAnd},
      {"boolean_or", BinaryOp::BooleanOr}, {"eq", BinaryOp::Eq}, {"neq", BinaryOp::Neq},
  };
  // The match is exact, so "add_imm" does not find "add". A name without a row is no error: the
  // caller goes on to its next way of choosing a handler.
  for (const Row& row : kRows)
    if (row.name == name) return row.op;
  return std::nullopt;
}

std::expected<std::size_t, VmError> jump_to_code_offset(VmThread& thread, std::size_t program_index,
                                                        std::uint32_t offset) {
  if (program_index >= thread.programs.size() || !thread.programs[program_index]) [[unlikely]]
    return std::unexpected(VmError::text(fmt::format("program #{} is not loaded", program_index)));
  const ProgramRef& ref = thread.programs[program_index];
  JumpCache& cache = thread.jump_cache;
  // The cache holds targets of one program at a time, told apart by address. Keeping a reference
  // to the owner stops that address from being reused by another program while old entries remain.
  // Without the reset, an offset of the previous program could give an index into the wrong
  // instruction list.
  if (cache.owner.get() != ref.get()) [[unlikely]] {
    cache.owner = ref;
    cache.entries = {};
  }
  // Each offset has one possible entry, its remainder by kEntries, so two offsets with the same
  // remainder displace each other. The stored offset must therefore be compared before the entry
  // is used.
  JumpCache::Entry& entry = cache.entries[offset % JumpCache::kEntries];
  if (entry.valid && entry.offset == offset) [[likely]]
    return entry.index;
  const script::TpProgram& program = *ref;
  const auto& labels = *program.labels;
  if (auto it = labels.find(offset); it != labels.end()) [[likely]] {
    entry = JumpCache::Entry{offset, it->second, true};
    return it->second;
  }
  // Not decoded yet (a target inside data the linear sweep skipped): decode on a private copy of the
  // program, so other holders of the shared program never see it change, and install the copy.
  auto copy = std::make_shared<script::TpProgram>(program);
  // Installing the copy replaces what `ref` refers to and may release the old program, so neither
  // `ref` nor `program` may be used after the move. The jump cache is not filled here: it still
  // belongs to the old program, and the next lookup sees a new address and starts it afresh.
  if (auto index = script::instruction_index_at(*copy, offset)) {
    thread.programs[program_index] = std::move(copy);
    return *index;
  }
  return std::unexpected(VmError::text(fmt::format("jump target 0x{:08X} is not an instruction", offset)));
}

std::expected<void, VmError> exec_binary(VmThread& thread, BinaryOp op) {
  if (op == BinaryOp::Eq || op == BinaryOp::Neq) {
    // Equality compares the values themselves: a Str against an address reads the text there.
    const VmValue b = pop_value(thread);
    const VmValue a = pop_value(thread);
    const bool equal = vm_values_equal(thread, a, b);
    // The two flags agree exactly when the answer is 1. For Neq with different values both are
    // false, giving 1; for Neq with equal values they differ, giving 0.
    push_value(thread, VmValue::Int((op == BinaryOp::Eq) == equal ? 1 : 0));
    return {};
  }
  const std::int32_t* top = peek_int(thread, 0);
  const std::int32_t* below = peek_int(thread, 1);
  if (top && below) [[likely]] {
    // The value pushed last is the right operand: pushing 7, then 2, then running sub computes 7 -
    // 2 and leaves 5 in place of both.
    replace_top_with_int(thread, 2, apply_binary_op(op, *below, *top));
    return {};
  }
  // Both operands leave the stack before either is converted, so a failed conversion has still
  // consumed the two of them.
  const VmValue bv = pop_value(thread);
  const VmValue av = pop_value(thread);
  const std::int32_t b = QM_TRY(word_of(thread, bv));
  const std::int32_t a = QM_TRY(word_of(thread, av));
  push_value(thread, VmValue::Int(apply_binary_op(op, a, b)));
  return {};
}

std::expected<void, VmError> exec_not(VmThread& thread) {
  // The complement is taken on the unsigned word: 0 becomes -1 and 5 becomes -6.
  push_value(thread, VmValue::Int(to_i32(~to_u32(pop_int(thread)))));
  return {};
}

std::expected<void, VmError> exec_bool_zero(VmThread& thread) {
  push_value(thread, VmValue::Int(pop_int(thread) == 0 ? 1 : 0));
  return {};
}

std::expected<void, VmError> exec_add_imm(VmThread& thread, const script::TpInstruction& instruction) {
  return exec_immediate_op(thread, instruction, 0);
}

std::expected<void, VmError> exec_mul_imm(VmThread& thread, const script::TpInstruction& instruction) {
  return exec_immediate_op(thread, instruction, 2);
}

std::expected<void, VmError> exec_mul_add_imm(VmThread& thread, const script::TpInstruction& instruction) {
  const std::int32_t imm = signed_immediate(instruction);
  const std::int32_t b = QM_TRY(pop_word(thread));
  const std::int32_t a = QM_TRY(pop_word(thread));
  // Only the top word is scaled, then added to the one below it. With 1000 below, 3 on top and an
  // immediate of 4, the result is 1000 + 3 * 4 = 1012, as when indexing an array.
  push_value(thread, VmValue::Int(apply_int_op(0, a, apply_int_op(2, b, imm))));
  return {};
}

std::expected<void, VmError> exec_div_imm(VmThread& thread, const script::TpInstruction& instruction) {
  return exec_immediate_op(thread, instruction, 3);  // a zero immediate gives 0x80000000
}

std::expected<void, VmError> exec_shift_imm(VmThread& thread, const script::TpInstruction& instruction) {
  const std::int32_t a = QM_TRY(pop_word(thread));
  const std::int32_t s = signed_immediate(instruction);
  // The sign of the immediate picks the direction: 3 shifts left by 3, while -3 is an arithmetic
  // right shift by 3, taking -16 to -2. Negating on the unsigned word avoids signed overflow, and
  // the mask turns -32 into a shift by 0.
  const std::int32_t r = s >= 0 ? apply_int_op(8, a, s) : apply_int_op(10, a, to_i32((0u - to_u32(s)) & 31));
  push_value(thread, VmValue::Int(r));
  return {};
}

std::expected<void, VmError> exec_cmp_imm(VmThread& thread, const script::TpInstruction& instruction) {
  const std::uint32_t condition = encoding_byte(instruction, 1);
  const std::int32_t imm = to_i32(operand_value(instruction, 1));
  const std::int32_t a = QM_TRY(pop_word(thread));
  // The condition byte is passed on unmasked, unlike in exec_cmp_jmp, so a byte of 10 or more
  // gives 0.
  push_value(thread, VmValue::Int(eval_condition(condition, a, imm)));
  return {};
}

std::expected<void, VmError> exec_cmp_jmp(VmThread& thread, const script::TpInstruction& instruction, bool immediate,
                                          std::size_t& next_index) {
  const std::uint32_t condition = encoding_byte(instruction, 1);
  const std::uint32_t target = operand_value(instruction, 1);
  std::int32_t b = 0;
  if (immediate) b = to_i32(operand_value(instruction, 2));
  else b = QM_TRY(pop_word(thread));
  const std::int32_t a = QM_TRY(pop_word(thread));
  // When no branch is taken, `next_index` keeps the caller's value. With condition byte 0x02, a =
  // 5 and b = 3, "5 < 3" fails and bit 7 is clear, so the branch is taken; with 0x82 the same
  // operands fall through.
  const bool holds = eval_condition(condition & 0x0F, a, b) != 0;
  // Bit 7 clear: branch when the condition fails; set: when it holds.
  if (holds == ((condition & 0x80) != 0)) next_index = QM_TRY(jump_to_code_offset(thread, thread.current_program, target));
  return {};
}

std::expected<void, VmError> exec_op_store(VmThread& thread, const script::TpInstruction& instruction, bool immediate) {
  const std::uint32_t kind = encoding_byte(instruction, 1);
  std::int32_t b = 0;
  if (immediate) b = to_i32(operand_value(instruction, 1));
  else b = QM_TRY(pop_word(thread));
  const std::int32_t a = QM_TRY(pop_word(thread));
  // The destination lies deepest, under a and, in the non-immediate form, b, so it has to be
  // popped last.
  const std::uint32_t destination = static_cast<std::uint32_t>(pop_int(thread));
  const std::uint32_t code = kind & 0x1F;
  // One byte holds three fields: bits 0-4 the operation or condition, bit 5 which of the two it
  // is, bits 6-7 the width. Kind 0x62 gives code 2 with bit 5 set, the condition a < b, stored
  // with width 1; kind 0x81 is a subtraction stored with width 2.
  const std::int32_t r = (kind & 0x20) != 0 ? eval_condition(code, a, b) : apply_int_op(code, a, b);
  const std::uint32_t width_bits = kind >> 6;
  const std::uint32_t width = width_bits == 1 ? 1 : width_bits == 2 ? 2 : 0;
  return store_vm_value(thread, destination, width, VmValue::Int(r));
}

}  // namespace quillmere::vm
