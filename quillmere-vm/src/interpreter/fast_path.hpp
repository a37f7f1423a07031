#pragma once
// The common instructions done in place by the scheduler pass, without the general dispatch: pushes of
// immediates, the integer arms on `Int` operands, compare-and-branch, jmp_rel, drop, loads and
// stores of plain memory through pointers and frame operands, and strconcat of short ASCII texts in
// plain memory. Each form does exactly what its arm in
// execute_instruction does in the case it takes: the same values popped and pushed, the same ring
// mirror, ring position and low-water mark, the same memory bytes and window marks, the same next
// instruction. Every other case (an operand that is not an `Int`, a stack that would wrap, a branch
// target not in the jump cache, memory with typed values, a scenario guard or a watch, an address that
// needs translation errors or growth) leaves the thread untouched and goes to execute_instruction.
// Engine thread only.

#include <algorithm>
#include <array>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "quillmere-script/src/instruction.hpp"
#include "quillmere-vm/src/interpreter/control_opcodes.hpp"
#include "quillmere-vm/src/interpreter/in_place_code.hpp"
#include "quillmere-vm/src/interpreter/int_opcodes.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/interpreter/scheduler.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// The value stack as the pass's loop keeps it in hand while instructions run in place: the depth, the
// low-water mark and whether anything was pushed or popped are kept here and go back to the thread
// (put_back) before anything else reads the stack. Each operation does to the slots and the ring mirror
// what the value-stack operations of the same name do; the ring position, which follows from the depth,
// is written with the rest. The ring mirror must have its 4096 slots while a stack is in hand.
class StackInHand {
public:
  explicit StackInHand(VmThread& thread)
      : slots_(with_all_slots(thread.value_stack)),
        mirror_(thread.stack_ring.data()),
        depth_(thread.value_stack.size()),
        low_(thread.low_water_mark) {}

  void put_back(VmThread& thread) const noexcept {
    thread.value_stack.set_size_in_place(depth_);
    if (changed_) {
      thread.stack_changed = 1;
      thread.low_water_mark = low_;
      thread.ring_position = ring_position_of(thread, depth_);
    }
  }

  [[nodiscard, gnu::always_inline]] std::size_t depth() const noexcept { return depth_; }
  // The value `n` places below the top (0 = the top); n < depth().
  [[nodiscard, gnu::always_inline]] const VmValue& from_top(std::size_t n) const noexcept { return slots_[depth_ - 1 - n]; }
  // The `Int` `n` places below the top, or null when there is no such value or it is not an Int.
  [[nodiscard, gnu::always_inline]] const std::int32_t* peek_int(std::size_t n) const noexcept {
    return n < depth_ ? slots_[depth_ - 1 - n].int_payload() : nullptr;
  }
  // Whether a push takes the plain path: the push at depth 4095 wraps.
  [[nodiscard, gnu::always_inline]] bool can_push() const noexcept { return depth_ < kStackSlots - 1; }
  // A push of `Int(v)` or `value` when can_push().
  [[gnu::always_inline]] void push_int(std::int32_t v) noexcept {
    std::construct_at(slots_ + depth_, VmValue::kIntTag, v);
    mirror_[depth_].set_int(v);
    pushed();
  }
  [[gnu::always_inline]] void push(const VmValue& value) noexcept {
    std::construct_at(slots_ + depth_, value);
    if (const std::int32_t* v = value.int_payload()) mirror_[depth_].set_int(*v);
    else mirror_[depth_] = value;
    pushed();
  }
  // A push of `Int(v)` popped again at once, when can_push(): only the ring mirror keeps it.
  [[gnu::always_inline]] void push_and_pop_int(std::int32_t v) noexcept {
    mirror_[depth_].set_int(v);
    low_ = depth_;
    changed_ = true;
  }
  // Takes the top `count` values (count <= depth) off, as `count` pops whose values are dropped; the
  // top `ints` of them are known to be Ints, which need no destroying.
  [[gnu::always_inline]] void drop(std::size_t count, std::size_t ints = 0) noexcept {
    depth_ -= ints;
    for (std::size_t i = ints; i < count; ++i) std::destroy_at(slots_ + --depth_);
    if (depth_ < low_) low_ = depth_;
    changed_ = true;
  }
  // Replaces the top `count` values (1 <= count <= depth) by `Int(value)`, as popping them and pushing
  // the result would.
  [[gnu::always_inline]] void replace_top_with_int(std::size_t count, std::int32_t value) noexcept {
    for (std::size_t i = 1; i < count; ++i) std::destroy_at(slots_ + --depth_);
    slots_[depth_ - 1].set_int(value);
    mirror_[depth_ - 1].set_int(value);
    low_ = depth_;
    changed_ = true;
  }

private:
  // The slots of a stack that has room for every depth a push can reach without wrapping.
  [[nodiscard]] static VmValue* with_all_slots(ValueStack& stack) {
    if (stack.capacity() < kStackSlots) [[unlikely]] stack.reserve(kStackSlots);
    return stack.slots();
  }
  [[gnu::always_inline]] void pushed() noexcept {
    ++depth_;
    low_ = depth_;
    changed_ = true;
  }

  VmValue* slots_;
  VmValue* mirror_;
  std::size_t depth_;
  std::size_t low_;
  bool changed_ = false;
};

// What the in-place forms read of the thread, kept in hand for a stretch of them: the stack, the
// memory vector's bytes (none when plain accesses may not be used) and the jump cache's entries when
// they belong to the current program. The in-place forms change none of these but the stack (and
// memory bytes, never the vector); the general dispatch may change all of them, so a stretch ends
// before it.
struct InHand {
  explicit InHand(VmThread& thread)
      : stack(thread), memory(plain_memory_in_hand(thread)), jumps(cached_jumps_of(thread, thread.current_program)) {}

  [[nodiscard, gnu::always_inline]] std::size_t cached_jump(std::uint32_t offset) const noexcept {
    return cached_jump_index(jumps, offset);
  }

  StackInHand stack;
  // The memory vector's bytes; none when plain accesses may not be used, so that every access of the
  // in-place forms falls outside them and is declined.
  PlainMemory memory;
  const JumpCache::Entry* jumps;  // null when the cache holds another program's targets

private:
  [[nodiscard]] static PlainMemory plain_memory_in_hand(VmThread& thread) noexcept {
    return plain_memory_access(thread) ? plain_memory(thread) : PlainMemory{thread.memory.data(), 0};
  }
};

namespace fast_path_detail {

// The generic binary operation of opcodes 0x20-0x35, 0x38 and 0x39 named by the table.
inline constexpr BinaryOp kBinaryOps[] = {
    BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div, BinaryOp::Mod, BinaryOp::And,     // 0x20-0x25
    BinaryOp::Or,  BinaryOp::Xor, BinaryOp::Add, BinaryOp::Shl, BinaryOp::Shr, BinaryOp::Sar,     // 0x26-0x2B
    BinaryOp::Add, BinaryOp::Add, BinaryOp::Add, BinaryOp::Add,                                   // 0x2C-0x2F (unused)
    BinaryOp::Eq,  BinaryOp::Neq, BinaryOp::Leq, BinaryOp::Geq, BinaryOp::Lt,  BinaryOp::Gt,      // 0x30-0x35
    BinaryOp::Add, BinaryOp::Add, BinaryOp::BooleanAnd, BinaryOp::BooleanOr,                      // 0x36-0x39
};

// Whether the instruction is named by the opcode table's text for its byte. A stored instruction of
// opcode 0xFF may be named by its selector instead and still pass: 0xFF has no form below, so the
// switch declines it either way.
[[nodiscard, gnu::always_inline]] inline bool named_by_bytes(const script::TpInstruction& instruction) noexcept {
  return named_by_table(instruction);
}

[[nodiscard, gnu::always_inline]] inline std::uint8_t opcode_byte(const script::TpInstruction& instruction) noexcept {
  return instruction.opcode.code;
}

// The instruction index of the branch target in operand `n`, or kNoCachedJump when the branch has to
// go through the general dispatch: a target not in the jump cache, or for an entry not resolved.
template <typename Instruction>
[[nodiscard, gnu::always_inline]] inline std::size_t jump_target(const InHand& hand, const Instruction& instruction,
                                                                 std::size_t n) noexcept {
  return hand.cached_jump(operand_value(instruction, n));
}
[[nodiscard, gnu::always_inline]] inline std::size_t jump_target(const InHand&, const InPlaceEntry& entry,
                                                                 std::size_t n) noexcept {
  const std::uint32_t target = n == 0 ? entry.op0 : entry.op1;
  return target == kNoTarget ? kNoCachedJump : target;
}

// Whether a compare-and-branch branches with sides a and b. The condition byte's bit 7 clear: when
// the condition fails; set: when it holds. An entry has it read already for the common conditions.
template <typename Instruction>
[[nodiscard, gnu::always_inline]] inline bool branch_taken(const Instruction& instruction, std::int32_t a,
                                                          std::int32_t b) noexcept {
  const std::uint32_t condition = encoding_byte(instruction, 1);
  return (eval_condition(condition & 0x0F, a, b) != 0) == ((condition & 0x80) != 0);
}
[[nodiscard, gnu::always_inline]] inline bool branch_taken(const InPlaceEntry& entry, std::int32_t a,
                                                          std::int32_t b) noexcept {
  if (entry.taken == kTakenByValues) [[unlikely]]
    return (eval_condition(entry.byte1 & 0x0F, a, b) != 0) == ((entry.byte1 & 0x80) != 0);
  return taken_for(entry.taken, a, b);
}

// A push the stack in hand cannot take (it would wrap, or the slots must grow) goes through the
// value stack's own push, which does both.
template <typename Value>
[[gnu::always_inline]] inline void push_in_hand(VmThread& thread, InHand& hand, const Value& value) {
  StackInHand& stack = hand.stack;
  if (stack.can_push()) [[likely]] {
    if constexpr (std::is_same_v<Value, std::int32_t>) stack.push_int(value);
    else stack.push(value);
    return;
  }
  stack.put_back(thread);
  if constexpr (std::is_same_v<Value, std::int32_t>) push_int(thread, value);
  else push_value(thread, value);
  stack = StackInHand(thread);
}

// The memory offset of an access of `size` bytes at VM address `address` that lies below the windows
// (such an address is its own offset, and a write there raises no window mark) and inside the memory
// in hand; kInvalidOffset for any other access.
[[nodiscard, gnu::always_inline]] inline std::uint32_t low_memory_offset(const InHand& hand, std::uint32_t address,
                                                                         std::size_t size) noexcept {
  return address <= kWindow2Base - size && address + size <= hand.memory.size ? address : kInvalidOffset;
}

// try_load_plain_int on the memory in hand, taking the commonest addresses first.
[[nodiscard, gnu::always_inline]] inline bool load_in_hand(const VmThread& thread, const InHand& hand,
                                                          std::uint32_t address, std::uint32_t width,
                                                          std::int32_t& out) noexcept {
  const std::size_t size = width_bytes(width);
  const std::uint32_t offset = low_memory_offset(hand, address, size);
  if (offset == kInvalidOffset) [[unlikely]]
    return try_load_plain_int(thread, hand.memory.data, hand.memory.size, address, width, out);
  const std::uint32_t word = read_le_width(hand.memory.data + offset, size);
  out = width == 0 ? static_cast<std::int8_t>(word) : width == 1 ? static_cast<std::int16_t>(word)
                                                                  : static_cast<std::int32_t>(word);
  return true;
}

// try_store_plain_int on the memory in hand, taking the commonest addresses first.
[[nodiscard, gnu::always_inline]] inline bool store_in_hand(VmThread& thread, const InHand& hand, std::uint32_t address,
                                                           std::uint32_t width, std::uint32_t value) noexcept {
  const std::size_t size = width_bytes(width);
  const std::uint32_t offset = low_memory_offset(hand, address, size);
  if (offset == kInvalidOffset) [[unlikely]] return try_store_plain_int(thread, hand.memory, address, width, value);
  std::uint8_t* p = hand.memory.data + offset;
  switch (size) {
    case 1: p[0] = static_cast<std::uint8_t>(value); break;
    case 2: platform::store_le<std::uint16_t>(p, static_cast<std::uint16_t>(value)); break;
    default: platform::store_le<std::uint32_t>(p, value); break;
  }
  return true;
}

// op_store's store of `Int(r)` by the kind byte's width bits, when it can be done in place.
[[nodiscard, gnu::always_inline]] inline bool store_by_kind(VmThread& thread, const InHand& hand, std::uint32_t destination,
                                                            std::uint32_t kind, std::int32_t a, std::int32_t b) noexcept {
  const std::uint32_t code = kind & 0x1F;
  // An add (`x += k`, the commonest by far) takes a branch of its own rather than the operations' table.
  const std::int32_t r = (kind & 0x3F) == 0   ? apply_int_op(0, a, b)
                         : (kind & 0x20) != 0 ? eval_condition(code, a, b)
                                              : apply_int_op(code, a, b);
  const std::uint32_t width_bits = kind >> 6;
  const std::uint32_t width = width_bits == 1 ? 1 : width_bits == 2 ? 2 : 0;
  return store_in_hand(thread, hand, destination, width, static_cast<std::uint32_t>(r));
}

// The joined texts strconcat runs in place are shorter than this: it counts the bytes it reads and
// those it writes as work, which then stays below kWorkBytesPerStep and charges no step.
inline constexpr std::size_t kPlainConcatBytes = kWorkBytesPerStep / 2;

// The text that `value` names as strconcat reads it (its bytes in plain memory up to the first 0),
// when it takes the plain path: an address of plain memory, a text of plain ASCII (which reads back as
// itself in every text mode) shorter than `room`. Its memory offset and length go to `at` and `size`.
[[nodiscard, gnu::always_inline]] inline bool plain_text_at(const VmThread& thread, const InHand& hand,
                                                            const VmValue& value, std::size_t room, std::uint32_t& at,
                                                            std::size_t& size) noexcept {
  if (!(value.is_int() || value.is_ptr() || value.is_func())) return false;
  at = translate_vm_address(thread, value.int_view());
  if (at == kInvalidOffset || at >= hand.memory.size) return false;
  const std::uint8_t* start = hand.memory.data + at;
  room = std::min<std::size_t>(hand.memory.size - at, room);
  for (std::size_t i = 0; i < room; ++i) {
    if (start[i] == 0) {
      size = i;
      return true;
    }
    if (start[i] >= 0x7F) return false;
  }
  return false;
}

// The result of binary opcode `code` (0x20-0x2B, 0x30-0x35, 0x38, 0x39) on two Ints, as its form
// computes it.
[[nodiscard, gnu::always_inline]] inline std::int32_t int_binary(std::uint8_t code, std::int32_t a, std::int32_t b) noexcept {
  if (code == 0x30 || code == 0x31) return ((code == 0x30) == (a == b)) ? 1 : 0;
  return apply_binary_op(kBinaryOps[code - 0x20], a, b);
}

}  // namespace fast_path_detail

// What execute_in_place gives when the instruction takes no in-place form.
inline constexpr std::size_t kNotInPlace = static_cast<std::size_t>(-1);

// The opcode bytes that have an in-place form, and for each byte its position in this list plus one
// (0: none), by which a loop may pick a handler of its own for each form.
inline constexpr std::uint8_t kInPlaceBytes[] = {
    0x00, 0x01, 0x02, 0x04, 0x08, 0x0F, 0x10, 0x13, 0x19, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x29, 0x2A, 0x2B,
    0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3B, 0x3C, 0x3E, 0x3F, 0x6B, 0x73,
};
inline constexpr std::array<std::uint8_t, 256> kInPlaceForm = [] {
  std::array<std::uint8_t, 256> forms{};
  for (std::size_t i = 0; i < std::size(kInPlaceBytes); ++i) forms[kInPlaceBytes[i]] = static_cast<std::uint8_t>(i + 1);
  return forms;
}();

// The opcodes whose form reads operand 0 sign-extended; the others read it zero-extended.
[[nodiscard]] constexpr bool reads_first_operand_signed(std::uint8_t code) noexcept {
  switch (code) {
    case 0x00: case 0x01: case 0x02: case 0x2C: case 0x2D: case 0x2E: case 0x2F: case 0x3C: return true;
    default: return false;
  }
}
// The opcodes whose form branches to the target in operand 0 (jmp_rel) or 1 (compare-and-branch).
[[nodiscard]] constexpr int branch_operand(std::uint8_t code) noexcept {
  return code == 0x13 ? 0 : code == 0x37 || code == 0x3B ? 1 : -1;
}

// The in-place form of opcode `kCode` (or, with kCode -1, of the instruction's own byte) for an
// instruction named by its bytes: the index of the instruction to run next, or kNotInPlace with the
// thread unchanged. With a constant byte the compiler keeps only that byte's form. `Instruction` is a
// TpInstruction, or an InPlaceEntry (whose byte is always the constant).
template <int kCode, typename Instruction>
[[nodiscard, gnu::always_inline]] inline std::size_t execute_form(VmThread& thread, InHand& hand,
                                                                  const Instruction& instruction, std::size_t index) {
  using namespace fast_path_detail;
  const std::uint8_t code = [&] {
    if constexpr (kCode >= 0) return static_cast<std::uint8_t>(kCode);
    else return opcode_byte(instruction);
  }();
  std::size_t next_index = index + 1;
  switch (code) {
    case 0x00: case 0x01: case 0x02:  // push_byte, push_word, push_dword
      push_in_hand(thread, hand, first_operand_signed(instruction));
      break;
    case 0x04: {  // push_base_offset
      const std::uint32_t d = first_operand_unsigned(instruction);
      push_in_hand(thread, hand, VmValue::Ptr(thread.frame_base < d ? kFrameWindowTag : frame_address(thread, d)));
      break;
    }
    case 0x08: {  // load: the popped address's integer view
      if (hand.stack.depth() < 1) return kNotInPlace;
      std::int32_t value = 0;
      if (!load_in_hand(thread, hand, hand.stack.from_top(0).int_view(), encoding_byte(instruction, 1), value))
        return kNotInPlace;
      hand.stack.replace_top_with_int(1, value);
      break;
    }
    case 0x0F: {  // store_frame of an Int
      if (!hand.stack.peek_int(0)) return kNotInPlace;
      const FrameSlot slot = frame_operand(thread, operand_value(instruction, 0));
      if (!try_store_plain_int(thread, hand.memory, slot.address, slot.width, static_cast<std::uint32_t>(*hand.stack.peek_int(0))))
        return kNotInPlace;
      hand.stack.drop(1);
      break;
    }
    case 0x10:  // load_base
      push_in_hand(thread, hand, static_cast<std::int32_t>(thread.frame_base));
      break;
    case 0x13: {  // jmp_rel
      const std::size_t target = jump_target(hand, instruction, 0);
      if (target == kNoCachedJump) return kNotInPlace;
      next_index = target;
      break;
    }
    case 0x19: {  // load_frame
      const FrameSlot slot = frame_operand(thread, operand_value(instruction, 0));
      std::int32_t value = 0;
      if (!try_load_plain_int(thread, hand.memory.data, hand.memory.size, slot.address, slot.width, value)) return kNotInPlace;
      push_in_hand(thread, hand, value);
      break;
    }
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27:
    case 0x29: case 0x2A: case 0x2B: case 0x32: case 0x33: case 0x34: case 0x35: case 0x38: case 0x39: {
      const std::int32_t* b = hand.stack.peek_int(0);
      const std::int32_t* a = hand.stack.peek_int(1);
      if (!a || !b) return kNotInPlace;
      hand.stack.replace_top_with_int(2, apply_binary_op(kBinaryOps[code - 0x20], *a, *b));
      break;
    }
    case 0x30: case 0x31: {  // eq, neq: two Ints compare their values
      const std::int32_t* b = hand.stack.peek_int(0);
      const std::int32_t* a = hand.stack.peek_int(1);
      if (!a || !b) return kNotInPlace;
      hand.stack.replace_top_with_int(2, ((code == 0x30) == (*a == *b)) ? 1 : 0);
      break;
    }
    case 0x2C: case 0x2D: case 0x2F: {  // add_imm, mul_imm, div_imm
      const std::int32_t* a = hand.stack.peek_int(0);
      if (!a) return kNotInPlace;
      const std::int32_t b = first_operand_signed(instruction);
      // Each with its own constant operation, so that the common two need no division's checks.
      const std::int32_t r = code == 0x2C ? apply_int_op(0, *a, b) : code == 0x2D ? apply_int_op(2, *a, b)
                                                                                   : apply_int_op(3, *a, b);
      hand.stack.replace_top_with_int(1, r);
      break;
    }
    case 0x2E: {  // mul_add_imm
      const std::int32_t* b = hand.stack.peek_int(0);
      const std::int32_t* a = hand.stack.peek_int(1);
      if (!a || !b) return kNotInPlace;
      hand.stack.replace_top_with_int(2, apply_int_op(0, *a, apply_int_op(2, *b, first_operand_signed(instruction))));
      break;
    }
    case 0x36: {  // cmp_imm
      const std::int32_t* a = hand.stack.peek_int(0);
      if (!a) return kNotInPlace;
      const auto imm = static_cast<std::int32_t>(operand_value(instruction, 1));
      hand.stack.replace_top_with_int(1, eval_condition(encoding_byte(instruction, 1), *a, imm));
      break;
    }
    case 0x37: case 0x3B: {  // cmp_jmp_imm, cmp_jmp
      const bool immediate = code == 0x37;
      const std::int32_t* a = hand.stack.peek_int(immediate ? 0 : 1);
      const std::int32_t* b = immediate ? nullptr : hand.stack.peek_int(0);
      if (!a || (!immediate && !b)) return kNotInPlace;
      const std::int32_t right = immediate ? static_cast<std::int32_t>(operand_value(instruction, 2)) : *b;
      if (branch_taken(instruction, *a, right)) {
        const std::size_t target = jump_target(hand, instruction, 1);
        if (target == kNoCachedJump) return kNotInPlace;
        next_index = target;
      }
      hand.stack.drop(immediate ? 1 : 2, immediate ? 1 : 2);
      break;
    }
    case 0x3C: {  // shift_imm
      const std::int32_t* a = hand.stack.peek_int(0);
      if (!a) return kNotInPlace;
      const std::int32_t s = first_operand_signed(instruction);
      const std::int32_t r = s >= 0 ? apply_int_op(8, *a, s)
                                    : apply_int_op(10, *a, static_cast<std::int32_t>((0u - static_cast<std::uint32_t>(s)) & 31));
      hand.stack.replace_top_with_int(1, r);
      break;
    }
    case 0x3E: case 0x3F: {  // op_store, op_store_imm: the destination's integer view below the operands
      const bool immediate = code == 0x3F;
      const std::size_t operands = immediate ? 1 : 2;
      if (hand.stack.depth() < operands + 1) return kNotInPlace;
      const std::int32_t* a = hand.stack.peek_int(operands - 1);
      const std::int32_t* b = immediate ? nullptr : hand.stack.peek_int(0);
      if (!a || (!immediate && !b)) return kNotInPlace;
      const std::uint32_t destination = hand.stack.from_top(operands).int_view();
      const std::int32_t right = immediate ? static_cast<std::int32_t>(operand_value(instruction, 1)) : *b;
      if (!store_by_kind(thread, hand, destination, encoding_byte(instruction, 1), *a, right)) return kNotInPlace;
      hand.stack.drop(operands + 1, operands);
      break;
    }
    case 0x6B: {  // strconcat: texts of plain memory (code texts among them) joined into plain memory
      // Work left over from before, or held strings that a write would restore, take the general path.
      if (hand.stack.depth() < 3 || thread.work_bytes != 0 || !thread.materialized_strings.empty()) return kNotInPlace;
      std::uint32_t s_at = 0, t_at = 0;
      std::size_t s_size = 0, t_size = 0;
      if (!plain_text_at(thread, hand, hand.stack.from_top(1), kPlainConcatBytes, s_at, s_size) ||
          !plain_text_at(thread, hand, hand.stack.from_top(0), kPlainConcatBytes - s_size, t_at, t_size))
        return kNotInPlace;
      const std::size_t joined = s_size + t_size;
      const std::uint32_t offset = translate_vm_address(thread, hand.stack.from_top(2).int_view());
      if (offset == kInvalidOffset || std::uint64_t{offset} + joined + 1 > hand.memory.size) return kNotInPlace;
      raise_window_marks(thread, offset, static_cast<std::uint32_t>(offset + joined + 1));
      std::uint8_t* const bytes = hand.memory.data;
      const auto apart = [&](std::uint32_t at, std::size_t size) {
        return at + size <= offset || offset + joined + 1 <= at;
      };
      if (apart(s_at, s_size) && apart(t_at, t_size)) {
        std::memcpy(bytes + offset, bytes + s_at, s_size);
        std::memcpy(bytes + offset + s_size, bytes + t_at, t_size);
      } else {
        // A destination over either text: both are read before anything is written.
        std::array<std::uint8_t, kPlainConcatBytes> held;
        std::memcpy(held.data(), bytes + s_at, s_size);
        std::memcpy(held.data() + s_size, bytes + t_at, t_size);
        std::memcpy(bytes + offset, held.data(), joined);
      }
      bytes[offset + joined] = 0;
      hand.stack.drop(3);
      break;
    }
    case 0x73:  // drop
      if (hand.stack.depth() < 1) return kNotInPlace;
      hand.stack.drop(1);
      break;
    default:
      return kNotInPlace;
  }
  return next_index;
}

// Runs instruction `index` of the thread's current program when it takes an in-place form and gives
// the index of the instruction to run next, leaving `instruction_index` to the caller (the pass keeps
// it in hand between instructions); kNotInPlace, with the thread unchanged, otherwise. The ring mirror
// must have its 4096 slots (ring_has_all_slots): the in-place forms write it directly. The pass checks
// the ring after each instruction that the general dispatch ran, the only ones that can replace it.
// `Instruction` is a TpInstruction; the pass's own loop runs execute_form on InPlaceEntry values.
template <typename Instruction>
[[nodiscard, gnu::always_inline]] inline std::size_t execute_in_place(VmThread& thread, InHand& hand,
                                                                      const Instruction& instruction, std::size_t index) {
  // Only an instruction named by the table (that rules out unknown instructions, whose name is empty,
  // and every form has a row) runs by its byte.
  if (!fast_path_detail::named_by_bytes(instruction)) return kNotInPlace;
  return execute_form<-1>(thread, hand, instruction, index);
}

// Runs `instruction` (of the thread's current program, at its instruction index) when it takes an
// in-place form, and moves `instruction_index` on; false, with the thread unchanged, otherwise.
template <typename Instruction>
[[nodiscard, gnu::always_inline]] inline bool try_execute_in_place(VmThread& thread, const Instruction& instruction) {
  if (!ring_has_all_slots(thread)) return false;
  InHand hand(thread);
  const std::size_t next = execute_in_place(thread, hand, instruction, thread.instruction_index);
  if (next == kNotInPlace) return false;
  hand.stack.put_back(thread);
  thread.instruction_index = next;
  return true;
}

}  // namespace quillmere::vm
