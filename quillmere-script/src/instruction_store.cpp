/*
 * Keeps a program's instructions as fixed-size records that point into shared arenas, and rebuilds
 * whole instructions from them on request. A record's bytes lie in code_ or, under kOwnBytes, in
 * own_bytes_; its operands start at first_operand, and a text operand holds an index into
 * text_spans_, which locates its bytes in text_bytes_. Operands go in before the record that
 * refers to them, so operands and texts stay in record order and the tail can be cut off again.
 * Warnings, and names and calls that differ from the derived ones, sit in side lists keyed by
 * record index.
 */
#include <stdexcept>

#include "quillmere-script/src/instruction.hpp"

namespace quillmere::script {
namespace {

std::uint32_t checked_u32(std::size_t value, const char* what) {
  // Stores index with 32 bits; a program that large cannot be held. Our own code only ever passes
  // values within range (the decoder stops at 4 GiB of code).
  if (value > UINT32_MAX) throw std::logic_error(what);
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// The number is held in one common width and cut back by kind, so a stored 0xFFFFFFFF of kind I32
// comes out as -1. String text is copied into a std::string of its own.
TpOperand TpOperandView::to_operand() const {
  switch (kind_) {
    case Kind::U8: return TpOperand::u8(static_cast<std::uint8_t>(value_));
    case Kind::U16: return TpOperand::u16(static_cast<std::uint16_t>(value_));
    case Kind::U32: return TpOperand::u32(value_);
    case Kind::I32: return TpOperand::i32(static_cast<std::int32_t>(value_));
    case Kind::Offset: return TpOperand::offset(value_);
    case Kind::String: return TpOperand::string(std::string(text()));
    case Kind::Raw: return TpOperand::raw(raw_bytes());
  }
  // Reached only if kind_ holds none of the listed values, since each case above returns.
  return TpOperand::u8(0);
}

std::vector<TpOperand> TpOperandSpan::to_vector() const {
  std::vector<TpOperand> out;
  out.reserve(size_);
  for (const TpOperandView operand : *this) out.push_back(operand.to_operand());
  return out;
}

TpInstructionData TpInstruction::to_data() const {
  TpInstructionData data;
  data.offset = offset;
  data.opcode = opcode;
  const std::vector<TpOperand> list = operands.to_vector();
  data.operands.assign(list.begin(), list.end());
  data.known_call = known_call;
  // The bytes are copied into a new buffer, so the slice no longer shares the store's code. If
  // push_back later takes this data, its buffer test fails and the bytes land in own_bytes_.
  data.raw = make_program_slice(std::vector<std::uint8_t>(raw.bytes().begin(), raw.bytes().end()));
  if (warning) data.warning = *warning;
  return data;
}

TpInstructionStore::TpInstructionStore(std::initializer_list<TpInstructionData> instructions)
    : TpInstructionStore(std::span<const TpInstructionData>(instructions.begin(), instructions.size())) {}

TpInstructionStore::TpInstructionStore(std::span<const TpInstructionData> instructions) {
  for (const TpInstructionData& instruction : instructions) push_back(instruction);
}

// Tests the bound before operator[] is used: index 3 of a three-instruction program throws.
TpInstruction TpInstructionStore::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("instruction index past the end of the program");
  return (*this)[i];
}

void TpInstructionStore::rewind_operands(std::size_t mark) {
  // Only the first dropped text matters. With U8, text 2, U8, text 3 and mark 0, the loop stops at
  // text 2, cuts text_bytes_ back to where that text starts and leaves two spans. If no text is
  // dropped, both lists stay as they are.
  for (std::size_t i = mark; i < operands_.size(); ++i) {
    if (operands_[i].kind >= TpOperand::Kind::String) {
      // Texts are added in operand order: the first text of the dropped operands starts what goes.
      text_bytes_.resize(text_spans_[operands_[i].value].start);
      // This cut removes the span whose start was just read, so it has to come second.
      text_spans_.resize(operands_[i].value);
      break;
    }
  }
  operands_.resize(mark);
}

// The operand's value is the index of its span, not a byte position. The limits are checked before
// the span is added, and the span takes the old end of text_bytes_ as its start, so the text must
// be appended afterwards.
void TpInstructionStore::add_text_operand(TpOperand::Kind kind, std::string_view text) {
  const std::uint32_t index = checked_u32(text_spans_.size(), "too many texts in one program");
  text_spans_.push_back({checked_u32(text_bytes_.size(), "program texts beyond 4 GiB"),
                         checked_u32(text.size(), "program text beyond 4 GiB")});
  text_bytes_.append(text);
  operands_.push_back({index, kind});
}

void TpInstructionStore::push_record(Record record) { records_.push_back(record); }

// Expects the instruction's operands to be in operands_ already, from first_operand on. Without
// kOwnBytes the position counts from the start of code_, so no bytes are copied.
void TpInstructionStore::add_decoded(std::uint64_t offset, std::size_t position, std::size_t length, std::uint8_t code,
                                     bool known, std::size_t first_operand, const std::optional<std::string>& warning) {
  Record record{checked_u32(offset, "instruction offset beyond 4 GiB"), checked_u32(position, "code beyond 4 GiB"),
                static_cast<std::uint32_t>(first_operand), 0, code, 0};
  // raw_length has 16 bits: 65535 still fits, 65536 throws before the store is changed.
  if (length > UINT16_MAX) throw std::logic_error("decoded instruction longer than any encoding");
  record.raw_length = static_cast<std::uint16_t>(length);
  if (known) record.flags |= kKnown;
  if (warning) {
    record.flags |= kHasWarning;
    // The current size is this record's index only because push_record runs afterwards.
    warnings_.emplace_back(static_cast<std::uint32_t>(records_.size()), *warning);
  }
  push_record(record);
}

void TpInstructionStore::push_back(const TpInstructionData& instruction) {
  // Both sizes are taken before anything is added: they become the new record's index and the
  // position of its first operand.
  const std::size_t index = records_.size();
  const std::size_t first = operands_.size();
  for (const TpOperand& operand : instruction.operands) {
    if (operand.kind() >= TpOperand::Kind::String) add_text_operand(operand.kind(), operand.text());
    else add_operand(operand.kind(), operand.number());
  }
  Record record{checked_u32(instruction.offset, "instruction offset beyond 4 GiB"), 0,
                checked_u32(first, "too many operands in one program"), 0, instruction.opcode.code, 0};
  if (instruction.raw.size() > UINT16_MAX) throw std::logic_error("instruction longer than any encoding");
  record.raw_length = static_cast<std::uint16_t>(instruction.raw.size());
  // Bytes inside the store's own code are referenced: a slice starting at 120, with code_ starting
  // at 100, gets raw_start 20. A slice of another buffer, or one from before that start, is
  // copied. The null test keeps a slice without a buffer from matching a store without code.
  if (instruction.raw.buffer() != nullptr && instruction.raw.buffer() == code_.buffer() &&
      instruction.raw.start() >= code_.start()) {
    record.raw_start = checked_u32(instruction.raw.start() - code_.start(), "code beyond 4 GiB");
  } else {
    record.flags |= kOwnBytes;
    record.raw_start = checked_u32(own_bytes_.size(), "instruction bytes beyond 4 GiB");
    own_bytes_.insert(own_bytes_.end(), instruction.raw.bytes().begin(), instruction.raw.bytes().end());
  }
  if (instruction.opcode.known) record.flags |= kKnown;
  if (instruction.warning) {
    record.flags |= kHasWarning;
    warnings_.emplace_back(static_cast<std::uint32_t>(index), *instruction.warning);
  }
  push_record(record);

  // Keep the name and call name as given wherever they differ from what the byte and operands give
  // (the name by identity: the table's own text is what marks an instruction named by the table).
  const TpInstruction derived = (*this)[index];
  // derived was read while neither kOwnName nor kOwnCall was set, so it shows what the record
  // gives by itself.
  if (instruction.opcode.known && instruction.opcode.name.data() != derived.opcode.name.data()) {
    records_[index].flags |= kOwnName;
    names_.emplace_back(static_cast<std::uint32_t>(index), std::string(instruction.opcode.name));
  }
  // A missing call is recorded as well: if derived has a call and the given instruction has none,
  // the entry holds nullopt.
  if (instruction.known_call != derived.known_call) {
    records_[index].flags |= kOwnCall;
    calls_.emplace_back(static_cast<std::uint32_t>(index),
                        instruction.known_call ? std::optional<std::string>(std::string(*instruction.known_call))
                                               : std::nullopt);
  }
}

void TpInstructionStore::append(const TpInstructionStore& other) {
  // A store with no records, bytes or code takes over the other's code, which opens the bulk path
  // below.
  if (records_.empty() && own_bytes_.empty() && code_.buffer() == nullptr) code_ = other.code_;
  const bool same_code = other.code_.buffer() == code_.buffer() && other.code_.start() == code_.start();
  // Positions in code_ mean the same in both stores only if buffer and start agree. Otherwise each
  // instruction is rebuilt and pushed singly, which copies its bytes.
  if (!same_code && !other.empty()) {
    for (const TpInstruction instruction : other) push_back(instruction.to_data());
    return;
  }
  const auto base_index = static_cast<std::uint32_t>(records_.size());
  const auto base_operand = checked_u32(operands_.size(), "too many operands in one program");
  const auto base_text = checked_u32(text_spans_.size(), "too many texts in one program");
  const auto base_text_byte = checked_u32(text_bytes_.size(), "program texts beyond 4 GiB");
  const auto base_own = checked_u32(own_bytes_.size(), "instruction bytes beyond 4 GiB");
  // Called only for its throw, before any list grows.
  checked_u32(std::size_t{base_index} + other.records_.size(), "too many instructions in one program");
  for (Record record : other.records_) {
    record.first_operand += base_operand;
    if ((record.flags & kOwnBytes) != 0) record.raw_start += base_own;
    records_.push_back(record);
  }
  for (TpStoredOperand operand : other.operands_) {
    // Only text operands are shifted, because their value is a span index: with 4 texts already
    // here, value 1 becomes 5. Plain numbers must stay as they are.
    if (operand.kind >= TpOperand::Kind::String) operand.value += base_text;
    operands_.push_back(operand);
  }
  for (TextSpan span : other.text_spans_) text_spans_.push_back({span.start + base_text_byte, span.size});
  text_bytes_ += other.text_bytes_;
  own_bytes_.insert(own_bytes_.end(), other.own_bytes_.begin(), other.own_bytes_.end());
  for (const auto& [index, text] : other.warnings_) warnings_.emplace_back(index + base_index, text);
  for (const auto& [index, name] : other.names_) names_.emplace_back(index + base_index, name);
  for (const auto& [index, name] : other.calls_) calls_.emplace_back(index + base_index, name);
}

void TpInstructionStore::truncate(std::size_t count) {
  if (count >= records_.size()) return;
  // Has to run before the records are cut, since it reads the first dropped record. With five
  // records and count 3, the operands from record 3 on go, then records 3 and 4 with their side
  // entries.
  rewind_operands(records_[count].first_operand);
  // Bytes of dropped hand-built instructions stay in the arena; nothing refers to them any more.
  records_.resize(count);
  const auto drop = [count](auto& side) {
    std::erase_if(side, [count](const auto& entry) { return entry.first >= count; });
  };
  drop(warnings_);
  drop(names_);
  drop(calls_);
}

void TpInstructionStore::reserve(std::size_t instructions, std::size_t operands) {
  records_.reserve(instructions);
  operands_.reserve(operands);
}

void TpInstructionStore::shrink_to_fit() {
  records_.shrink_to_fit();
  operands_.shrink_to_fit();
  text_spans_.shrink_to_fit();
  text_bytes_.shrink_to_fit();
  own_bytes_.shrink_to_fit();
}

// Sums reserved capacity rather than size, so the result can drop after shrink_to_fit. The side
// lists and the code_ buffer are not part of it.
std::size_t TpInstructionStore::heap_bytes() const {
  return records_.capacity() * sizeof(Record) + operands_.capacity() * sizeof(TpStoredOperand) +
         text_spans_.capacity() * sizeof(TextSpan) + text_bytes_.capacity() + own_bytes_.capacity();
}

// Compares the rebuilt instructions instead of the records, whose arena positions can differ
// between two stores that hold the same instructions.
bool operator==(const TpInstructionStore& a, const TpInstructionStore& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const TpInstruction x = a[i];
    const TpInstruction y = b[i];
    if (x.offset != y.offset || x.opcode != y.opcode || !(x.operands == y.operands) || x.known_call != y.known_call ||
        !(x.raw == y.raw) || x.warning.as_optional() != y.warning.as_optional())
      return false;
  }
  return true;
}

}  // namespace quillmere::script
