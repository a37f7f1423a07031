#include "quillmere-script/src/instruction.hpp"

#include <array>
#include <cstdio>
#include <iterator>

#include "platform/bytes/checked.hpp"
#include "quillmere-script/src/code_text.hpp"
#include "quillmere-script/src/opcodes.hpp"

namespace quillmere::script {

using platform::text::Charset;

namespace {

// jmp_rel, jmp and ret end a run by their byte, even when cut at a start point.
bool is_terminator_byte(std::uint8_t b) { return b == kOpJmpRel || b == kOpJmp || b == kOpRet; }

}  // namespace

bool is_terminator(const TpInstruction& instruction) {
  if (is_terminator_byte(instruction.opcode.code)) return true;
  return instruction.opcode.known && instruction.opcode.name == "script_ret";
}

bool is_terminator(const TpInstructionData& instruction) {
  if (is_terminator_byte(instruction.opcode.code)) return true;
  return instruction.opcode.known && instruction.opcode.name == "script_ret";
}

std::string warning_line(std::uint64_t offset, std::string_view warning) {
  char head[32];
  std::snprintf(head, sizeof head, "0x%08llX: ", static_cast<unsigned long long>(offset));
  std::string line = head;
  line += warning;
  return line;
}

// --- operand reads --------------------------------------------------------------------------------

namespace {

template <typename T>
std::optional<T> read_fixed(OperandReader& r, const char* truncated_warning) {
  const std::size_t size = r.buffer.size();
  if (r.position > size || size - r.position < sizeof(T)) {
    r.position = size;
    r.warning = truncated_warning;
    return std::nullopt;
  }
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(r.buffer[r.position + i]) << (8 * i));
  r.position += sizeof(T);
  r.byte_count += sizeof(T);
  return v;
}

}  // namespace

std::optional<std::uint8_t> read_operand_u8(OperandReader& r) { return read_fixed<std::uint8_t>(r, "truncated u8 operand"); }
std::optional<std::uint16_t> read_operand_u16(OperandReader& r) { return read_fixed<std::uint16_t>(r, "truncated u16 operand"); }
std::optional<std::uint32_t> read_operand_u32(OperandReader& r) { return read_fixed<std::uint32_t>(r, "truncated u32 operand"); }

std::optional<VarintValue> read_operand_varint(OperandReader& r, unsigned width_bits) {
  std::uint64_t v = 0;
  unsigned n = 0;
  std::uint8_t last = 0;
  // At most ten bytes; the tenth ends the number whatever its continuation bit.
  while (n < 10) {
    auto byte = read_operand_u8(r);
    if (!byte) return std::nullopt;
    last = *byte;
    const unsigned shift = 7 * n;
    if (shift < 64) v |= static_cast<std::uint64_t>(last & 0x7F) << shift;
    ++n;
    if ((last & 0x80) == 0) break;
  }
  const std::uint64_t width_mask = (std::uint64_t{1} << width_bits) - 1;
  VarintValue out;
  out.width = static_cast<std::uint8_t>(v & width_mask);
  std::uint64_t value = v >> width_bits;
  const unsigned sign_bit = 7 * n - width_bits;
  if (sign_bit <= 63 && (last & 0x40) != 0) value |= ~std::uint64_t{0} << sign_bit;
  out.value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  return out;
}

std::optional<std::string> decode_code_text(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    return decode_text_strict(Charset::Utf8, bytes.subspan(3));
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
    return decode_text_strict(Charset::Utf16Le, bytes.subspan(2));
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
    return decode_text_strict(Charset::Utf16Be, bytes.subspan(2));
  return decode_text_strict(Charset::ShiftJis, bytes);
}

std::optional<std::string> read_code_string(std::span<const std::uint8_t> code, std::uint64_t base,
                                            std::int64_t target) {
  if (target < 0 || static_cast<std::uint64_t>(target) < base) return std::nullopt;
  const std::uint64_t position = static_cast<std::uint64_t>(target) - base;
  if (position >= code.size()) return std::nullopt;
  const auto rest = code.subspan(static_cast<std::size_t>(position));
  std::size_t length = 0;
  while (length < rest.size() && rest[length] != 0) ++length;
  if (length == rest.size()) return std::nullopt;  // no NUL before the end of the buffer
  return decode_code_text(rest.first(length));
}

// --- the sweep ------------------------------------------------------------------------------------

namespace {

// Decodes the operands of one instruction whose opcode byte is at `p`.
// Operands go straight to `store`. Without a store it only measures the instruction: no operands, no
// texts; it counts the operands it would add and, with `targets` set, the values of its Offset
// operands go there.
class InstructionDecoder {
public:
  InstructionDecoder(std::span<const std::uint8_t> buffer, std::uint64_t base, std::size_t p, TpInstructionStore* store,
                     std::vector<std::string>* strings, std::vector<std::uint32_t>* targets)
      : base_(base), offset_(base + p), store_(store), strings_(strings), targets_(targets) {
    r_.buffer = buffer;
    r_.position = p + 1;
    r_.byte_count = 1;
  }

  // Reads the operand items of `info` in order.
  void read_layout(const OpcodeInfo& info) {
    const std::uint8_t width = fixed_operand_bytes(info.code);
    if (width != kVariableOperandBytes && r_.buffer.size() - r_.position >= width) {
      read_fixed_layout(info, width);
      return;
    }
    for (OperandItem item : info.items())
      if (!read_item(item)) break;
  }

  OperandReader& reader() { return r_; }
  std::optional<std::uint8_t> selector() const { return selector_; }
  std::size_t operand_count() const { return operand_count_; }

private:
  void emit(TpOperand::Kind kind, std::uint32_t value) {
    ++operand_count_;
    if (store_ != nullptr) store_->add_operand(kind, value);
  }
  void emit_u8(std::uint8_t v) { emit(TpOperand::Kind::U8, v); }
  void emit_i32(std::int32_t v) { emit(TpOperand::Kind::I32, static_cast<std::uint32_t>(v)); }

  void push_varint(unsigned width_bits) {
    if (auto v = read_operand_varint(r_, width_bits)) {
      if (width_bits != 0) emit_u8(v->width);
      emit_i32(v->value);
    }
  }

  std::optional<std::int16_t> read_displacement() {
    auto d = read_operand_u16(r_);
    if (!d) return std::nullopt;
    return static_cast<std::int16_t>(*d);
  }

  void push_rel16() {
    if (auto d = read_displacement()) push_target(*d);
  }
  void push_target(std::int16_t d) {
    const auto target = static_cast<std::uint32_t>(offset_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
    if (targets_ != nullptr) targets_->push_back(target);
    emit(TpOperand::Kind::Offset, target);
  }

  void push_text() {
    if (auto d = read_displacement()) push_text_at(*d);
  }
  void push_text_at(std::int16_t d) {
    ++operand_count_;
    if (store_ == nullptr) return;  // texts are no code targets
    const std::int64_t target = static_cast<std::int64_t>(offset_) + d;
    if (auto text = read_code_string(r_.buffer, base_, target)) {
      store_->add_text_operand(TpOperand::Kind::String, *text);
      strings_->push_back(std::move(*text));
      return;
    }
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(target));
    char text[64];
    std::snprintf(text, sizeof text, "unresolved string reference 0x%08x", low);
    store_->add_operand(TpOperand::Kind::Offset, low);
    r_.warning = text;
  }

  void push_packed() {
    auto form = read_operand_u8(r_);
    if (!form) return;
    const std::uint8_t f = *form;
    emit_u8(f);
    if ((f & 0x80) == 0) {
      for (unsigned i = 0; i <= f; ++i) push_varint(0);
      return;
    }
    if ((f & 0x7C) != 0) return;
    switch (f & 3) {
      case 0:
        if (auto v = read_operand_u8(r_)) emit_i32(static_cast<std::int8_t>(*v));
        break;
      case 1:
        if (auto v = read_operand_u16(r_)) emit_i32(static_cast<std::int16_t>(*v));
        break;
      case 2:
        if (auto v = read_operand_u32(r_)) emit_i32(static_cast<std::int32_t>(*v));
        break;
      default: {
        // A 64-bit literal of which the VM keeps the low half.
        if (auto low = read_operand_u32(r_)) emit_i32(static_cast<std::int32_t>(*low));
        (void)read_operand_u32(r_);
        break;
      }
    }
  }

  // The c bytes of an inline run: as many as the buffer holds, then (when it holds fewer) the failed
  // read of the first missing byte, exactly as reading them one by one.
  void push_inline_bytes(std::uint8_t count) {
    const std::size_t start = r_.position;
    const std::size_t available = std::min<std::size_t>(count, r_.buffer.size() - start);
    r_.position += available;
    r_.byte_count += available;
    if (available < count) (void)read_operand_u8(r_);
    ++operand_count_;
    if (store_ == nullptr) return;
    const auto bytes = r_.buffer.subspan(start, available);
    store_->add_text_operand(TpOperand::Kind::Raw,
                             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // The items of a row whose operands all have fixed widths, `width` bytes that the buffer holds: the
  // same operands as reading item by item, with one bounds check for the whole instruction.
  void read_fixed_layout(const OpcodeInfo& info, std::uint8_t width) {
    const std::uint8_t* at = r_.buffer.data() + r_.position;
    for (OperandItem item : info.items()) {
      switch (item) {
        case OperandItem::U8:
        case OperandItem::Id: emit_u8(*at++); break;
        case OperandItem::Selector:
          selector_ = *at;
          emit_u8(*at++);
          break;
        case OperandItem::I8: emit_i32(static_cast<std::int8_t>(*at++)); break;
        case OperandItem::U16:
          emit(TpOperand::Kind::U16, platform::load_le<std::uint16_t>(at));
          at += 2;
          break;
        case OperandItem::U32:
          emit(TpOperand::Kind::U32, platform::load_le<std::uint32_t>(at));
          at += 4;
          break;
        case OperandItem::Rel16:
          push_target(static_cast<std::int16_t>(platform::load_le<std::uint16_t>(at)));
          at += 2;
          break;
        case OperandItem::Text:
          push_text_at(static_cast<std::int16_t>(platform::load_le<std::uint16_t>(at)));
          at += 2;
          break;
        default: break;  // no such item in a fixed-width row
      }
    }
    r_.position += width;
    r_.byte_count += width;
  }

  // Reads one item; false when the instruction takes no further operands.
  bool read_item(OperandItem item) {
    switch (item) {
      case OperandItem::U8:
        if (auto v = read_operand_u8(r_)) emit_u8(*v);
        return true;
      case OperandItem::U16:
        if (auto v = read_operand_u16(r_)) emit(TpOperand::Kind::U16, *v);
        return true;
      case OperandItem::U32:
        if (auto v = read_operand_u32(r_)) emit(TpOperand::Kind::U32, *v);
        return true;
      case OperandItem::I8:
        if (auto v = read_operand_u8(r_)) emit_i32(static_cast<std::int8_t>(*v));
        return true;
      case OperandItem::Rel16: push_rel16(); return true;
      case OperandItem::Varint: push_varint(0); return true;
      case OperandItem::WVarint: push_varint(2); return true;
      case OperandItem::Text: push_text(); return true;
      case OperandItem::Id: {
        // The call number; the store names native group calls by it.
        auto id = read_operand_u8(r_);
        if (!id) return false;
        emit_u8(*id);
        return true;
      }
      case OperandItem::Selector: {
        auto sel = read_operand_u8(r_);
        if (!sel) return false;
        emit_u8(*sel);
        selector_ = *sel;
        return true;
      }
      case OperandItem::Jc: {
        auto sel = read_operand_u8(r_);
        if (!sel) return false;
        emit_u8(*sel);
        if ((*sel & 0x08) != 0) push_rel16();
        return true;
      }
      case OperandItem::U16List: {
        auto count = read_operand_u8(r_);
        if (!count) return false;
        emit_u8(*count);
        for (unsigned i = 0; i <= *count; ++i)
          if (auto v = read_operand_u16(r_)) emit(TpOperand::Kind::U16, *v);
        return true;
      }
      case OperandItem::InlineBytes: {
        auto count = read_operand_u8(r_);
        if (!count) return false;
        push_inline_bytes(*count);
        return true;
      }
      case OperandItem::Packed: push_packed(); return true;
    }
    return true;
  }

  std::uint64_t base_;
  std::uint64_t offset_;
  TpInstructionStore* store_;
  std::vector<std::string>* strings_;
  std::vector<std::uint32_t>* targets_;
  OperandReader r_;
  std::optional<std::uint8_t> selector_;
  std::size_t operand_count_ = 0;
};

// Instruction offsets are 32-bit: code at file offsets of 4 GiB and beyond is not decoded.
std::size_t offset_bound(std::uint64_t base, std::size_t bound) {
  if (base > UINT32_MAX) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(bound, std::uint64_t{UINT32_MAX} + 1 - base));
}

// The start points ahead of a sweep, whose offsets only grow.
class StartPointCursor {
public:
  explicit StartPointCursor(const std::set<std::uint32_t>& points) : next_(points.begin()), end_(points.end()) {}
  // For a sweep that starts at `offset`.
  StartPointCursor(const std::set<std::uint32_t>& points, std::uint32_t offset)
      : next_(points.lower_bound(offset)), end_(points.end()) {}
  // The length to cut an instruction of `length` bytes at `offset` to, so that decoding resumes exactly
  // at the first start point above `offset`; nothing when it reaches no start point.
  std::optional<std::size_t> cut(std::uint64_t offset, std::size_t length) {
    while (next_ != end_ && *next_ <= offset) ++next_;
    if (next_ == end_ || offset + length <= *next_) return std::nullopt;
    return static_cast<std::size_t>(*next_ - offset);
  }

private:
  std::set<std::uint32_t>::const_iterator next_;
  std::set<std::uint32_t>::const_iterator end_;
};

// The full decoder's sweep: `on_instruction(p, b, info, decoder, cut_length)` records one instruction
// (cut_length is set when it was cut at a start point; its operands are then dropped) and returns
// whether it was a terminator; the sweep continues at the returned read position.
template <typename OnInstruction>
void sweep(std::span<const std::uint8_t> buffer, std::uint64_t base, std::size_t start, std::size_t end,
           const std::set<std::uint32_t>& start_points, bool stop_after_terminator, TpInstructionStore* store,
           std::vector<std::string>* strings, OnInstruction&& on_instruction) {
  const std::size_t bound = offset_bound(base, std::min(end, buffer.size()));
  std::size_t p = std::min(start, bound);
  StartPointCursor starts(start_points);
  while (p < bound) {
    const std::uint8_t b = buffer[p];
    InstructionDecoder decoder(buffer, base, p, store, strings, nullptr);
    const OpcodeInfo* info = opcode_info(b);
    if (info != nullptr) decoder.read_layout(*info);

    std::size_t read_position = decoder.reader().position;
    // A cut instruction has no operands.
    const std::optional<std::size_t> cut_length = starts.cut(base + p, decoder.reader().byte_count);
    if (cut_length) read_position = p + *cut_length;
    const bool terminator = on_instruction(p, b, info, decoder, cut_length);
    if (stop_after_terminator && terminator) break;
    p = read_position;
  }
}

// What the outline needs of an opcode whose operands all have fixed widths: its length, its operand
// count and where its displacements to code lie, so the outline measures it with no decoder at all.
struct OutlineShape {
  std::uint8_t width = kVariableOperandBytes;  // bytes after the opcode byte
  std::uint8_t operands = 0;
  std::uint8_t target_count = 0;
  std::array<std::uint8_t, kMaxOperandItems> target_at{};  // Rel16 displacements, from the opcode byte
};

std::array<OutlineShape, 256> make_outline_shapes() {
  std::array<OutlineShape, 256> shapes{};
  for (const OpcodeInfo& row : opcode_table()) {
    OutlineShape& shape = shapes[row.code];
    shape.width = fixed_operand_bytes(row.code);
    if (shape.width == kVariableOperandBytes) continue;
    std::uint8_t at = 1;
    for (OperandItem item : row.items()) {
      if (item == OperandItem::Rel16) shape.target_at[shape.target_count++] = at;
      at += item == OperandItem::U32 ? 4 : item == OperandItem::U16 || item == OperandItem::Rel16 || item == OperandItem::Text ? 2 : 1;
    }
    shape.operands = static_cast<std::uint8_t>(row.items().size());
  }
  return shapes;
}

const std::array<OutlineShape, 256> kOutlineShapes = make_outline_shapes();

}  // namespace

DecodeResult decode_instructions(const ProgramSlice& code, std::uint64_t base, std::size_t start, std::size_t end,
                                 const std::set<std::uint32_t>& start_points, bool stop_after_terminator,
                                 std::size_t expected_count, std::size_t expected_operands) {
  DecodeResult result;
  result.instructions = TpInstructionStore(code);
  result.instructions.reserve(expected_count, expected_operands);
  TpInstructionStore& store = result.instructions;
  std::size_t first_operand = store.operand_mark();
  auto record = [&](std::size_t p, std::uint8_t b, const OpcodeInfo* info, InstructionDecoder& decoder,
                    std::optional<std::size_t> cut_length) {
    const std::uint64_t offset = base + p;
    const std::size_t index = store.size();
    std::optional<std::string>& warning = decoder.reader().warning;
    if (cut_length) {
      store.rewind_operands(first_operand);
      store.add_decoded(offset, p, *cut_length, b, false, first_operand, std::nullopt);
    } else {
      store.add_decoded(offset, p, decoder.reader().byte_count, b, info != nullptr, first_operand, warning);
      if (warning) result.warnings.push_back(warning_line(offset, *warning));
    }
    first_operand = store.operand_mark();
    result.offsets.insert_or_assign(static_cast<std::uint32_t>(offset), index);
    const bool script_ret = !cut_length && info != nullptr && b == kOpScriptExtension &&
                            decoder.selector() == kSelectorScriptRet;
    return is_terminator_byte(b) || script_ret;
  };
  sweep(code.bytes(), base, start, end, start_points, stop_after_terminator, &store, &result.strings, record);
  return result;
}

namespace {

// Measures the instruction at position `p` for an outline, appending its code targets to `targets`;
// `read_position` is where the sweep goes on.
InstructionBounds measure_instruction(std::span<const std::uint8_t> code, std::uint64_t base, std::size_t p,
                                      StartPointCursor& starts, std::vector<std::uint32_t>& targets,
                                      std::size_t& read_position) {
  const std::uint64_t offset = base + p;
  const std::uint8_t b = code[p];
  const std::size_t targets_before = targets.size();
  const OutlineShape& shape = kOutlineShapes[b];
  std::size_t length = 0;
  std::size_t operands = 0;
  bool script_ret = false;
  if (shape.width != kVariableOperandBytes && code.size() - p > shape.width) {
    length = std::size_t{1} + shape.width;
    read_position = p + length;
    operands = shape.operands;
    for (std::size_t t = 0; t < shape.target_count; ++t) {
      const auto d = static_cast<std::int16_t>(platform::load_le<std::uint16_t>(code.data() + p + shape.target_at[t]));
      targets.push_back(static_cast<std::uint32_t>(offset + static_cast<std::uint64_t>(std::int64_t{d})));
    }
    script_ret = b == kOpScriptExtension && code[p + 1] == kSelectorScriptRet;
  } else {
    InstructionDecoder decoder(code, base, p, nullptr, nullptr, &targets);
    const OpcodeInfo* info = opcode_info(b);
    if (info != nullptr) decoder.read_layout(*info);
    length = decoder.reader().byte_count;
    read_position = decoder.reader().position;
    operands = decoder.operand_count();
    script_ret = info != nullptr && b == kOpScriptExtension && decoder.selector() == kSelectorScriptRet;
  }
  if (const std::optional<std::size_t> cut_length = starts.cut(offset, length)) {
    // Cut at the start point: no operands, no targets, and no selector to end a run.
    length = *cut_length;
    read_position = p + length;
    operands = 0;
    script_ret = false;
    targets.resize(targets_before);
  }
  InstructionBounds bounds;
  bounds.offset = static_cast<std::uint32_t>(offset);
  bounds.length = static_cast<std::uint32_t>(length);
  bounds.operands = static_cast<std::uint16_t>(operands);  // at most five items of up to 257 operands
  bounds.targets = static_cast<std::uint8_t>(targets.size() - targets_before);  // one per item at most
  bounds.terminator = is_terminator_byte(b) || script_ret;
  return bounds;
}

}  // namespace

void outline_instructions(std::span<const std::uint8_t> code, std::uint64_t base, std::size_t end,
                          const std::set<std::uint32_t>& start_points, SweepOutline& outline) {
  outline.instructions.clear();
  outline.targets.clear();
  outline.operand_count = 0;
  // Code averages well under one instruction per two bytes, so the list rarely has to move while it
  // grows; later sweeps of the same code reuse what the first one took.
  outline.instructions.reserve(std::min(end, code.size()) / 2 + 16);
  const std::size_t bound = offset_bound(base, std::min(end, code.size()));
  StartPointCursor starts(start_points);
  for (std::size_t p = 0; p < bound;) {
    const InstructionBounds bounds = measure_instruction(code, base, p, starts, outline.targets, p);
    outline.operand_count += bounds.operands;
    outline.instructions.push_back(bounds);
  }
}

void reoutline_instructions(std::span<const std::uint8_t> code, std::uint64_t base, std::size_t end,
                            const std::set<std::uint32_t>& start_points, std::span<const std::uint32_t> added,
                            SweepOutline& outline) {
  const std::vector<InstructionBounds>& old = outline.instructions;
  const std::vector<std::uint32_t>& old_targets = outline.targets;
  std::vector<InstructionBounds>& list = outline.spare_instructions;
  std::vector<std::uint32_t>& targets = outline.spare_targets;
  list.clear();
  targets.clear();
  // Both lists keep their room from pass to pass, so the re-sweeps after the first write no fresh pages.
  list.reserve(std::max(old.capacity(), old.size() + added.size()));
  targets.reserve(old_targets.capacity());
  outline.operand_count = 0;
  const std::size_t bound = offset_bound(base, std::min(end, code.size()));
  std::size_t i = 0;           // the next instruction of the old outline
  std::size_t old_target = 0;  // the first target of old[i]
  auto next_added = added.begin();
  while (i < old.size()) {
    while (next_added != added.end() && *next_added <= old[i].offset) ++next_added;
    const bool split = next_added != added.end() && *next_added - old[i].offset < old[i].length;
    if (!split) {
      // The sweep meets the same start points inside old[i] as before: it stays as it was.
      list.push_back(old[i]);
      outline.operand_count += old[i].operands;
      targets.insert(targets.end(), old_targets.begin() + static_cast<std::ptrdiff_t>(old_target),
                     old_targets.begin() + static_cast<std::ptrdiff_t>(old_target + old[i].targets));
      old_target += old[i].targets;
      ++i;
      continue;
    }
    // A new start point cuts old[i]: sweep afresh from it until the sweep reaches an old boundary,
    // from where it goes on exactly as before.
    std::size_t p = old[i].offset - base;
    StartPointCursor starts(start_points, old[i].offset);
    do {
      const InstructionBounds bounds = measure_instruction(code, base, p, starts, targets, p);
      outline.operand_count += bounds.operands;
      list.push_back(bounds);
      while (i < old.size() && old[i].offset < base + p) old_target += old[i++].targets;
    } while (p < bound && !(i < old.size() && old[i].offset == base + p));
  }
  std::swap(outline.instructions, outline.spare_instructions);
  std::swap(outline.targets, outline.spare_targets);
}

}  // namespace quillmere::script
