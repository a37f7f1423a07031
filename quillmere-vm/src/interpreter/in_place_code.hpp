#pragma once
// A program's instructions as the pass's in-place loop reads them: per instruction one 24-byte
// entry naming its in-place form (or none) and holding the operands that form reads, already extended
// as the form reads them, with branch targets already resolved to instruction indexes. A thread keeps
// them per program slot and fills them a block of instructions at a time, the first time its loop
// reaches the block, so it pays only for the code it runs and never for a whole large program. The
// entries follow from the program alone (its instructions and its offset map, which never change for
// one program object). Engine thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// An operand that names no instruction: the in-place form declines and the general dispatch resolves
// (or decodes) the target.
inline constexpr std::uint32_t kNoTarget = 0xFFFFFFFF;

struct InPlaceEntry {
  std::uint8_t form = 0;   // the form's position in kInPlaceBytes plus one; 0: none; kRelocate: see below
  std::uint8_t byte1 = 0;  // byte 1 of the encoding, 0 when it is shorter
  // Compare-and-branch forms: whether the branch is taken, by how the two sides compare (bit 0: less,
  // bit 1: equal, bit 2: greater), or kTakenByValues when that depends on the values themselves.
  std::uint8_t taken = 0;
  std::uint8_t spare = 0;
  std::uint32_t op0 = 0;   // operand 0 as the form reads it (jmp_rel: its target's index or kNoTarget)
  std::uint32_t op1 = 0;   // operand 1 (compare-and-branch: the target's index or kNoTarget)
  std::uint32_t op2 = 0;   // operand 2
  // Branching forms: the entry of the instruction they branch to, kept the first time the loop goes
  // there (null before), so that a loop's back edge finds it without looking its block up.
  InPlaceEntry* target = nullptr;
};
static_assert(sizeof(InPlaceEntry) == 24);

// InPlaceEntry::taken of a condition whose result does not follow from the order of the two sides.
inline constexpr std::uint8_t kTakenByValues = 0x80;

// The taken bits of a compare-and-branch with condition byte `condition` (low four bits the
// condition, bit 7 set: branch when it holds, clear: when it fails).
[[nodiscard]] constexpr std::uint8_t taken_by_order(std::uint8_t condition) noexcept {
  constexpr std::uint8_t kHolds[] = {0b010, 0b101, 0b001, 0b011, 0b110, 0b100};
  const std::uint8_t code = condition & 0x0F;
  if (code >= 6 && code <= 9) return kTakenByValues;
  const std::uint8_t holds = code < 6 ? kHolds[code] : 0;
  return (condition & 0x80) != 0 ? holds : static_cast<std::uint8_t>(~holds & 0b111);
}

// Whether a compare-and-branch with taken bits `taken` (not kTakenByValues) branches for sides a, b.
[[nodiscard, gnu::always_inline]] inline bool taken_for(std::uint8_t taken, std::int32_t a, std::int32_t b) noexcept {
  const unsigned order = static_cast<unsigned>(a >= b) + static_cast<unsigned>(a > b);
  return ((taken >> order) & 1u) != 0;
}

// The readings of an in-place entry: the operands as its form reads them (the block fill makes them so).
[[nodiscard, gnu::always_inline]] inline std::int32_t first_operand_signed(const InPlaceEntry& entry) noexcept {
  return static_cast<std::int32_t>(entry.op0);
}
[[nodiscard, gnu::always_inline]] inline std::uint32_t first_operand_unsigned(const InPlaceEntry& entry) noexcept {
  return entry.op0;
}
[[nodiscard, gnu::always_inline]] inline std::uint32_t operand_value(const InPlaceEntry& entry, std::size_t n) noexcept {
  return n == 0 ? entry.op0 : n == 1 ? entry.op1 : entry.op2;
}
// Only byte 1 is read past the opcode.
[[nodiscard, gnu::always_inline]] inline std::uint8_t encoding_byte(const InPlaceEntry& entry, std::size_t) noexcept {
  return entry.byte1;
}

// Entry forms past those of kInPlaceBytes: a push of an immediate fused with the instruction after it,
// which then pops the pushed value at once. The entry keeps the push's own reading in op0, so a fused
// form that cannot run whole (a budget that ends between the two, an operand that is not an Int, a
// push that would wrap) runs the push alone and the next instruction by its own entry.
inline constexpr std::uint8_t kFusedPushLoad = 0x41;         // byte1: the load's width byte
inline constexpr std::uint8_t kFusedPushCompareJump = 0x42;  // byte1: the condition; op1: the target's index
// push K, cmp_jmp_imm: both sides are immediates, so op1 is the instruction after the pair's branch
// (the target's index, the next index, or kNoTarget when the branch is taken to no instruction).
inline constexpr std::uint8_t kFusedPushCompareJumpImmediate = 0x43;
// push K, then a binary opcode B (0x20-0x39) on the value below and K: one form per opcode, this plus
// B - 0x20, so that each pair's handler does its own operation without choosing it.
inline constexpr std::uint8_t kFusedPushBinary = 0x50;

// push_string of a text inside its program's code: it pushes the text's code-space address, op0 plus
// the slot's load base (read when it runs, since a slot's base may change), with kCodeAddressTag. op0 is
// the text's code offset less that of the program's first instruction.
inline constexpr std::uint8_t kPushCodeText = 0x44;

// A system call (opcode 0x80 or 0x81, in op0; the call byte in byte1): the loop hands it to the
// built-in that answers it when the call's road allows (run_direct_system_call), else to the general
// dispatch.
inline constexpr std::uint8_t kSystemCall = 0x45;

class InPlaceCode {
public:
  // Instructions per block.
  static constexpr std::size_t kBlock = 64;
  // The form of the entry after each block's last one, and of those past the program's end: the loop
  // looks up the next instruction's entry again there.
  static constexpr std::uint8_t kRelocate = 0xFF;

  InPlaceCode() = default;
  explicit InPlaceCode(ProgramRef program);

  [[nodiscard]] const ProgramRef& program() const noexcept { return program_; }
  [[nodiscard]] std::size_t size() const noexcept { return count_; }

  // The entry of instruction `index` (< size()), its block filled when it has not been; the entries of
  // the block's following instructions come after it, then two kRelocate entries.
  [[nodiscard, gnu::always_inline]] InPlaceEntry* entry(std::size_t index) {
    Block* block = blocks_[index / kBlock].get();
    if (block == nullptr) [[unlikely]] block = fill(index / kBlock);
    return &block->entries[index % kBlock];
  }

private:
  // Two kRelocate entries follow the block's own, so that a fused pair that ends at the block's last
  // instruction can move on by two entries too.
  struct Block {
    std::array<InPlaceEntry, kBlock + 2> entries;
  };
  Block* fill(std::size_t block);

  ProgramRef program_;
  std::size_t count_ = 0;
  std::vector<std::unique_ptr<Block>> blocks_;
};

// A thread's in-place code, one per program slot, made again when the slot's program changes. A copy
// of a thread starts without any: the entries are made again from the programs.
class InPlaceCodes {
public:
  InPlaceCodes() = default;
  InPlaceCodes(const InPlaceCodes&) noexcept {}
  InPlaceCodes& operator=(const InPlaceCodes& other) noexcept {
    if (this != &other) codes_.clear();
    return *this;
  }
  InPlaceCodes(InPlaceCodes&&) noexcept = default;
  InPlaceCodes& operator=(InPlaceCodes&&) noexcept = default;

  // The in-place code of `program`, which runs in slot `slot`. Kept where it is while the slot's
  // program stays the same. Looked up before every instruction of the general dispatch, so the common
  // case is inline.
  [[nodiscard, gnu::always_inline]] InPlaceCode& of(std::size_t slot, const ProgramRef& program) {
    if (slot < codes_.size()) [[likely]]
      if (InPlaceCode* code = codes_[slot].get(); code != nullptr && code->program() == program) [[likely]] return *code;
    return made(slot, program);
  }

private:
  InPlaceCode& made(std::size_t slot, const ProgramRef& program);

  std::vector<std::unique_ptr<InPlaceCode>> codes_;
};

}  // namespace quillmere::vm
