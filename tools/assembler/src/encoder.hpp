#pragma once
// Encoding of one instruction from its operand values: the inverse of the decoder, item by item of the
// opcode table's layout. The assembler uses it to emit code and the listing uses it to check that a
// decoded instruction prints back to the same bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere-script/src/instruction.hpp"

namespace quillmere::assembler {

// One operand value as written: a number (for rel16 and text items, the absolute file offset of the
// target) or a byte string (inline bytes). A number not known yet (a label before layout) is nullopt;
// it encodes as a placeholder of the right width, so sizes are known before labels are.
struct AsmOperand {
  std::optional<std::int64_t> number;
  std::vector<std::uint8_t> bytes;
  bool is_bytes = false;

  [[nodiscard]] static AsmOperand of(std::int64_t n) { return AsmOperand{n, {}, false}; }
  [[nodiscard]] static AsmOperand pending() { return AsmOperand{std::nullopt, {}, false}; }
  [[nodiscard]] static AsmOperand of_bytes(std::vector<std::uint8_t> b) { return AsmOperand{std::nullopt, std::move(b), true}; }
};

// The bytes of `opcode` with `operands`, placed at file offset `offset` (rel16 displacements are taken
// from it). Fails with a message when the operand count or a value does not fit the layout.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_instruction(
    std::uint8_t opcode, std::span<const AsmOperand> operands, std::uint64_t offset);

// Signed LEB128, shortest form, as the decoder reads it. A wvarint passes value * 4 + width.
void append_varint(std::vector<std::uint8_t>& out, std::int64_t value);

// The operand values that re-encode a decoded instruction: numbers as decoded, a text as the file
// offset it was read from.
[[nodiscard]] std::vector<AsmOperand> operands_of(const script::TpInstruction& instruction);

}  // namespace quillmere::assembler
