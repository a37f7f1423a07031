/*
 * Turns operand values into the bytes of one instruction, and a decoded instruction back into such
 * values. encode_instruction writes the opcode byte, then has an Encoder walk the item list of the
 * opcode table. Each item takes its operands from the front of one shared list and appends to one
 * shared buffer, so items must be handled in table order. The first item that fails ends the
 * encoding with its message, and operands left over are an error too.
 */
#include "tools/assembler/src/encoder.hpp"

#include <fmt/format.h>

#include "quillmere-script/src/opcodes.hpp"

namespace quillmere::assembler {

using script::OperandItem;

void append_varint(std::vector<std::uint8_t>& out, std::int64_t value) {
  for (;;) {
    auto byte = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;  // arithmetic: keeps the sign
    // Stops once the rest is pure sign and bit 0x40 of this byte agrees with it. So -1 is the
    // single byte 7F, while 64 needs C0 00, because 40 alone would read back as -64.
    const bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
    if (!done) byte |= 0x80;
    out.push_back(byte);
    if (done) return;
  }
}

namespace {

// Keeps a cursor into the operands and the bytes made so far. The operands are only a view, so the
// caller's list must outlive the encoder.
class Encoder {
public:
  Encoder(std::span<const AsmOperand> operands, std::uint64_t offset) : operands_(operands), offset_(offset) {}

  std::expected<void, std::string> item(OperandItem item) {
    switch (item) {
      case OperandItem::U8:
      case OperandItem::Id:
      case OperandItem::Selector: return fixed(1, -128, 0xFF, 0);
      case OperandItem::U16: return fixed(2, -32768, 0xFFFF, 0);
      case OperandItem::U32: return fixed(4, INT32_MIN, UINT32_MAX, 0);
      case OperandItem::I8: return fixed(1, -128, 127, 0);
      case OperandItem::Rel16:
      case OperandItem::Text: return rel16();
      case OperandItem::Varint: return varint(false);
      case OperandItem::WVarint: return varint(true);
      case OperandItem::Jc: {
        // Peeked first, since fixed() consumes the selector without returning it. Bit 0x08 decides
        // whether a target follows: 0x0A takes a second operand, 0x02 does not.
        auto sel = peek_number();
        if (!sel) return std::unexpected(sel.error());
        if (auto r = fixed(1, 0, 0xFF, 0); !r) return r;
        if ((*sel & 0x08) != 0) return rel16();
        return {};
      }
      case OperandItem::U16List: {
        auto count = peek_number();
        if (!count) return std::unexpected(count.error());
        if (auto r = fixed(1, 0, 0xFF, 0); !r) return r;
        // The count byte is one less than the number of values: 0 is followed by one value, 2 by
        // three. The range check above bounds the loop at 256 turns.
        for (std::int64_t i = 0; i <= *count; ++i)
          if (auto r = fixed(2, -32768, 0xFFFF, 0); !r) return r;
        return {};
      }
      case OperandItem::InlineBytes: {
        const AsmOperand* op = next();
        if (op == nullptr || !op->is_bytes) return std::unexpected(std::string("expected a byte list {..}"));
        if (op->bytes.size() > 255) return std::unexpected(std::string("inline bytes hold at most 255 bytes"));
        out_.push_back(static_cast<std::uint8_t>(op->bytes.size()));
        out_.insert(out_.end(), op->bytes.begin(), op->bytes.end());
        return {};
      }
      case OperandItem::Packed: return packed();
    }
    return {};
  }

  std::expected<std::vector<std::uint8_t>, std::string> finish() {
    if (index_ != operands_.size())
      return std::unexpected(fmt::format("too many operands ({} given, {} used)", operands_.size(), index_));
    // The buffer is moved out, so this must be the last call on the encoder.
    return std::move(out_);
  }

  std::vector<std::uint8_t>& out() { return out_; }

private:
  const AsmOperand* next() { return index_ < operands_.size() ? &operands_[index_++] : nullptr; }

  // Reads without consuming, for values that decide how many bytes are written. A pending label is
  // refused, because a placeholder would leave that size open.
  std::expected<std::int64_t, std::string> peek_number() const {
    if (index_ >= operands_.size()) return std::unexpected(std::string("missing operand"));
    const AsmOperand& op = operands_[index_];
    if (op.is_bytes) return std::unexpected(std::string("expected a number"));
    if (!op.number) return std::unexpected(std::string("a label cannot give this operand"));
    return *op.number;
  }

  // A number of `width` bytes in [min, max]; a pending label encodes as `placeholder`.
  std::expected<void, std::string> fixed(int width, std::int64_t min, std::int64_t max, std::int64_t placeholder) {
    const AsmOperand* op = next();
    if (op == nullptr) return std::unexpected(std::string("missing operand"));
    if (op->is_bytes) return std::unexpected(std::string("expected a number"));
    const std::int64_t v = op->number.value_or(placeholder);
    if (v < min || v > max) return std::unexpected(fmt::format("operand {} does not fit in {} byte(s)", v, width));
    // Least significant byte first. Where the range admits both spellings they give the same
    // bytes: -2 and 65534 in two bytes are both FE FF.
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
    return {};
  }

  std::expected<void, std::string> rel16() {
    const AsmOperand* op = next();
    if (op == nullptr) return std::unexpected(std::string("missing branch or text target"));
    if (op->is_bytes) return std::unexpected(std::string("expected a target"));
    // A pending label counts as the instruction's own offset, so its displacement is 0 and passes
    // the reach check.
    const std::int64_t target = op->number.value_or(static_cast<std::int64_t>(offset_));
    if (target < INT32_MIN || target > UINT32_MAX)
      return std::unexpected(fmt::format("target {} is not a 32-bit offset", target));
    // Targets wrap modulo 2^32, as the decoder computes them.
    const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(target) - static_cast<std::uint32_t>(offset_));
    // The distance is measured from the opcode byte, not from the end of the instruction: 0x100 to
    // 0xF0 is -16, stored as F0 FF.
    if (d < -32768 || d > 32767)
      return std::unexpected(fmt::format("target 0x{:X} is out of rel16 reach from 0x{:X}", target, offset_));
    out_.push_back(static_cast<std::uint8_t>(d & 0xFF));
    out_.push_back(static_cast<std::uint8_t>((d >> 8) & 0xFF));
    return {};
  }

  std::expected<std::int32_t, std::string> int32_value() {
    auto v = peek_number();
    if (!v) return std::unexpected(v.error());
    ++index_;
    if (*v < INT32_MIN || *v > UINT32_MAX) return std::unexpected(fmt::format("value {} is not 32-bit", *v));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  }

  std::expected<void, std::string> varint(bool with_width) {
    std::int64_t width = 0;
    if (with_width) {
      auto w = peek_number();
      if (!w) return std::unexpected(w.error());
      if (*w < 0 || *w > 3) return std::unexpected(fmt::format("width {} is not 0..3", *w));
      width = *w;
      ++index_;
    }
    auto v = int32_value();
    if (!v) return std::unexpected(v.error());
    // Widened to 64 bits first, as four times a 32-bit value can overflow. Value -3 with width 2
    // gives -10, the single byte 76.
    append_varint(out_, with_width ? static_cast<std::int64_t>(*v) * 4 + width : *v);
    return {};
  }

  std::expected<void, std::string> packed() {
    auto form = peek_number();
    if (!form) return std::unexpected(form.error());
    if (auto r = fixed(1, 0, 0xFF, 0); !r) return r;
    const auto f = static_cast<std::uint8_t>(*form);
    // With the top bit clear, the form is the number of varints less one, so 0x02 is followed by
    // three.
    if ((f & 0x80) == 0) {
      for (int i = 0; i <= f; ++i)
        if (auto r = varint(false); !r) return r;
      return {};
    }
    // With the top bit set, any of bits 2 to 6 means that no value follows. Otherwise the low two
    // bits choose 1, 2, 4 or 8 bytes, so 0x81 takes a two-byte value.
    if ((f & 0x7C) != 0) return {};
    switch (f & 3) {
      case 0: return fixed(1, -128, 127, 0);
      case 1: return fixed(2, -32768, 32767, 0);
      case 2: return fixed(4, INT32_MIN, UINT32_MAX, 0);
      default: {
        auto r = fixed(4, INT32_MIN, UINT32_MAX, 0);
        if (r) out_.insert(out_.end(), 4, 0);  // the high half, which the VM drops
        return r;
      }
    }
  }

  std::span<const AsmOperand> operands_;
  std::uint64_t offset_;
  std::size_t index_ = 0;
  std::vector<std::uint8_t> out_;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_instruction(std::uint8_t opcode,
                                                                          std::span<const AsmOperand> operands,
                                                                          std::uint64_t offset) {
  Encoder encoder(operands, offset);
  encoder.out().push_back(opcode);
  // An opcode without a table entry is encoded as its bare byte, and finish() then rejects any
  // operand given with it.
  if (const script::OpcodeInfo* info = script::opcode_info(opcode)) {
    for (OperandItem item : info->items())
      if (auto r = encoder.item(item); !r) return std::unexpected(r.error());
  }
  return encoder.finish();
}

std::vector<AsmOperand> operands_of(const script::TpInstruction& instruction) {
  using K = script::TpOperand::Kind;
  std::vector<AsmOperand> out;
  for (const script::TpOperandView op : instruction.operands) {
    switch (op.kind()) {
      case K::I32: out.push_back(AsmOperand::of(op.as_i32())); break;
      case K::Raw: out.push_back(AsmOperand::of_bytes({op.raw_bytes().begin(), op.raw_bytes().end()})); break;
      case K::String: {
        // The text was read at the displacement that follows the opcode byte.
        const auto raw = instruction.raw.bytes();
        // The 16-bit cast restores the sign before the offset is added: bytes F0 FF at offset
        // 0x200 give -16 and so 0x1F0. This relies on the text item coming first in the layout.
        const auto d = static_cast<std::int16_t>(raw[1] | (raw[2] << 8));
        out.push_back(AsmOperand::of(static_cast<std::uint32_t>(instruction.offset + static_cast<std::uint64_t>(static_cast<std::int64_t>(d)))));
        break;
      }
      default: out.push_back(AsmOperand::of(op.number())); break;
    }
  }
  return out;
}

}  // namespace quillmere::assembler
