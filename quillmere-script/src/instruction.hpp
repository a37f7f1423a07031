#pragma once
// Decoded instructions of a system program and the linear decoder that produces them. Decoding never
// fails: truncated operands, unresolvable texts and opcodes without a table row become warnings and
// Unknown opcodes on the instructions.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-script/src/offset_index_map.hpp"
#include "quillmere-script/src/program_slice.hpp"

namespace quillmere::script {

// A text on the heap, or none, that is copied with its holder: one pointer where a std::string takes
// thirty-two bytes, for texts that few of millions of records carry.
class HeapText {
public:
  HeapText() = default;
  explicit HeapText(std::string text) : text_(std::make_unique<const std::string>(std::move(text))) {}
  HeapText(const HeapText& other) : text_(other.text_ ? std::make_unique<const std::string>(*other.text_) : nullptr) {}
  HeapText(HeapText&&) noexcept = default;
  HeapText& operator=(const HeapText& other) {
    if (this != &other) *this = HeapText(other);
    return *this;
  }
  HeapText& operator=(HeapText&&) noexcept = default;
  ~HeapText() = default;

  [[nodiscard]] const std::string* get() const { return text_.get(); }
  [[nodiscard]] std::optional<std::string_view> view() const {
    return text_ ? std::optional<std::string_view>(*text_) : std::nullopt;
  }

private:
  std::unique_ptr<const std::string> text_;
};

// One decoded operand. Numeric kinds keep their value in 32 bits (an I32 as its two's-complement bits);
// String holds UTF-8 text, Raw holds bytes. Sixteen bytes: the text or bytes of the two rarer kinds live
// on the heap, so the numeric operands that make up most code carry no string object.
class TpOperand {
public:
  enum class Kind : std::uint8_t { U8, U16, U32, I32, Offset, String, Raw };

  [[nodiscard]] static TpOperand u8(std::uint8_t v) { return TpOperand(Kind::U8, v); }
  [[nodiscard]] static TpOperand u16(std::uint16_t v) { return TpOperand(Kind::U16, v); }
  [[nodiscard]] static TpOperand u32(std::uint32_t v) { return TpOperand(Kind::U32, v); }
  [[nodiscard]] static TpOperand i32(std::int32_t v) { return TpOperand(Kind::I32, static_cast<std::uint32_t>(v)); }
  [[nodiscard]] static TpOperand offset(std::uint32_t v) { return TpOperand(Kind::Offset, v); }
  [[nodiscard]] static TpOperand string(std::string text) {
    return TpOperand(Kind::String, 0, HeapText(std::move(text)));
  }
  [[nodiscard]] static TpOperand raw(std::span<const std::uint8_t> bytes) {
    return TpOperand(Kind::Raw, 0, HeapText(std::string(bytes.begin(), bytes.end())));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The value of a numeric kind (U8, U16, U32, Offset: zero-extended; I32: its bits). 0 for String, Raw.
  [[nodiscard]] std::uint32_t number() const { return number_; }
  [[nodiscard]] std::int32_t as_i32() const { return static_cast<std::int32_t>(number_); }
  [[nodiscard]] std::string_view text() const { return data_.view().value_or(std::string_view()); }  // String
  [[nodiscard]] std::span<const std::uint8_t> raw_bytes() const {  // Raw
    const std::string_view bytes = text();
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  friend bool operator==(const TpOperand& a, const TpOperand& b) {
    return a.kind_ == b.kind_ && a.number_ == b.number_ && a.text() == b.text();
  }

private:
  TpOperand(Kind kind, std::uint32_t number, HeapText data = {})
      : kind_(kind), number_(number), data_(std::move(data)) {}

  Kind kind_;
  std::uint32_t number_;
  HeapText data_;  // String and Raw only
};

// The operands of one instruction. Most instructions have at most one, so one operand is kept in
// place and only longer lists take heap storage: a program holds millions of these lists.
class TpOperandList {
public:
  using value_type = TpOperand;
  using iterator = const TpOperand*;
  using const_iterator = const TpOperand*;

  TpOperandList() = default;
  TpOperandList(std::initializer_list<TpOperand> operands) { assign(operands.begin(), operands.end()); }
  TpOperandList(const TpOperandList& other) { assign(other.begin(), other.end()); }
  TpOperandList(TpOperandList&& other) noexcept { take(other); }
  TpOperandList& operator=(const TpOperandList& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  TpOperandList& operator=(TpOperandList&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  ~TpOperandList() { clear(); }

  // Replaces the list with the operands of [first, last), taking exactly the storage they need.
  // Move iterators move the operands.
  template <typename It>
  void assign(It first, It last) {
    clear();
    const auto count = static_cast<std::size_t>(std::distance(first, last));
    if (count <= 1) {
      std::uninitialized_copy(first, last, inline_slot());
    } else {
      TpOperand* to = std::allocator<TpOperand>().allocate(count);
      try {
        std::uninitialized_copy(first, last, to);
      } catch (...) {
        std::allocator<TpOperand>().deallocate(to, count);
        throw;
      }
      heap_ = to;
    }
    size_ = static_cast<std::uint32_t>(count);
  }

  void clear() {
    TpOperand* d = mutable_data();
    std::destroy(d, d + size_);
    if (size_ > 1) std::allocator<TpOperand>().deallocate(heap_, size_);
    size_ = 0;
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const TpOperand* data() const { return size_ <= 1 ? inline_slot() : heap_; }
  [[nodiscard]] const TpOperand* begin() const { return data(); }
  [[nodiscard]] const TpOperand* end() const { return data() + size_; }
  [[nodiscard]] const TpOperand& operator[](std::size_t i) const { return data()[i]; }

  friend bool operator==(const TpOperandList& a, const TpOperandList& b) { return std::ranges::equal(a, b); }
  friend bool operator==(const TpOperandList& a, const std::vector<TpOperand>& b) { return std::ranges::equal(a, b); }

private:
  TpOperand* inline_slot() { return std::launder(reinterpret_cast<TpOperand*>(inline_)); }
  const TpOperand* inline_slot() const { return std::launder(reinterpret_cast<const TpOperand*>(inline_)); }
  TpOperand* mutable_data() { return size_ <= 1 ? inline_slot() : heap_; }
  // Moves `other`'s operands here (this list is empty) and leaves `other` empty.
  void take(TpOperandList& other) noexcept {
    if (other.size_ > 1) {
      heap_ = other.heap_;
    } else if (other.size_ == 1) {
      std::construct_at(inline_slot(), std::move(*other.inline_slot()));
      std::destroy_at(other.inline_slot());
    }
    size_ = other.size_;
    other.size_ = 0;
  }

  union {
    alignas(TpOperand) unsigned char inline_[sizeof(TpOperand)];  // the one operand of a list of one
    TpOperand* heap_;                                               // the operands of a longer list
  };
  std::uint32_t size_ = 0;
};

// The last decoding problem of an instruction, or none: an optional text in one pointer, since nearly
// every instruction has none.
class TpWarning {
public:
  TpWarning() = default;
  TpWarning(std::nullopt_t) {}
  TpWarning(std::string text) : text_(std::move(text)) {}
  TpWarning(const char* text) : TpWarning(std::string(text)) {}
  TpWarning(const std::optional<std::string>& text) {
    if (text) text_ = HeapText(*text);
  }

  [[nodiscard]] bool has_value() const { return text_.get() != nullptr; }
  explicit operator bool() const { return has_value(); }
  // The text; only with a value.
  [[nodiscard]] const std::string& operator*() const { return *text_.get(); }
  [[nodiscard]] const std::string* operator->() const { return text_.get(); }
  [[nodiscard]] std::optional<std::string> as_optional() const {
    return has_value() ? std::optional<std::string>(**this) : std::nullopt;
  }

  friend bool operator==(const TpWarning& a, const TpWarning& b) { return a.as_view() == b.as_view(); }
  friend bool operator==(const TpWarning& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const TpWarning& a, const char* text) { return a.as_view() == std::string_view(text); }
  friend bool operator==(const TpWarning& a, std::string_view text) { return a.as_view() == text; }
  friend bool operator==(const TpWarning& a, const std::string& text) { return a.as_view() == text; }
  friend bool operator==(const TpWarning& a, const std::optional<std::string>& text) {
    return a.as_view() == (text ? std::optional<std::string_view>(*text) : std::nullopt);
  }

private:
  [[nodiscard]] std::optional<std::string_view> as_view() const { return text_.view(); }
  HeapText text_;
};

// The short native-call name of an instruction, or none: an optional static text in sixteen bytes
// rather than the twenty-four of an optional view.
class TpCallName {
public:
  TpCallName() = default;
  TpCallName(std::nullopt_t) {}
  TpCallName(std::string_view name) : data_(name.data()), size_(static_cast<std::uint32_t>(name.size())) {}
  TpCallName(const char* name) : TpCallName(std::string_view(name)) {}
  TpCallName(std::optional<std::string_view> name) {
    if (name) *this = TpCallName(*name);
  }

  [[nodiscard]] bool has_value() const { return size_ != kNone; }
  explicit operator bool() const { return has_value(); }
  // The name; only with a value.
  [[nodiscard]] std::string_view operator*() const { return {data_, size_}; }
  [[nodiscard]] std::optional<std::string_view> as_optional() const {
    return has_value() ? std::optional<std::string_view>(**this) : std::nullopt;
  }

  friend bool operator==(const TpCallName& a, const TpCallName& b) { return a.as_optional() == b.as_optional(); }
  friend bool operator==(const TpCallName& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const TpCallName& a, const char* name) { return a.as_optional() == std::string_view(name); }
  friend bool operator==(const TpCallName& a, std::string_view name) { return a.as_optional() == name; }
  friend bool operator==(const TpCallName& a, const std::optional<std::string_view>& name) {
    return a.as_optional() == name;
  }

private:
  static constexpr std::uint32_t kNone = UINT32_MAX;  // names are short texts, never this long
  const char* data_ = nullptr;
  std::uint32_t size_ = kNone;
};

// The opcode of a decoded instruction: Known (a table row, or opcode 0xFF named by its selector) or
// Unknown (a byte without a row, or an instruction cut at a start point). `code` is the opcode byte
// in both cases; `name` is empty for Unknown and points at static text otherwise.
struct TpOpcode {
  std::uint8_t code = 0;
  bool known = false;
  std::string_view name;

  [[nodiscard]] static TpOpcode make_known(std::uint8_t code, std::string_view name) { return {code, true, name}; }
  [[nodiscard]] static TpOpcode make_unknown(std::uint8_t code) { return {code, false, {}}; }
  friend bool operator==(const TpOpcode&, const TpOpcode&) = default;
};

struct TpInstruction {
  std::uint64_t offset = 0;  // file offset of the opcode byte
  TpOpcode opcode;
  TpOperandList operands;
  TpCallName known_call;  // short native-call name, native group opcodes only
  ProgramSlice raw;       // the bytes consumed, opcode byte first
  TpWarning warning;      // the last decoding problem

  [[nodiscard]] std::size_t length() const { return raw.size(); }
  friend bool operator==(const TpInstruction&, const TpInstruction&) = default;
};

// jmp_rel, jmp, ret and script_ret end a run of code.
[[nodiscard]] bool is_terminator(const TpInstruction& instruction);

// The result of one sweep of `decode_instructions`.
struct DecodeResult {
  std::vector<TpInstruction> instructions;  // in decoding order
  std::vector<std::string> strings;         // texts resolved by push_string, in decoding order
  std::vector<std::string> warnings;        // "0x%08X: <warning>", one per instruction with a warning
  OffsetIndexMap offsets;                   // instruction offset (as u32) -> index in `instructions`
};

// Decodes instructions of `code` (whose first byte lies at file offset `base`) from position `start`
// while the position is below `end` (both positions in the buffer; `end` is clamped to the buffer).
// An instruction that would overlap one of `start_points` (file offsets) is cut there, so decoding
// resumes exactly at it. With `stop_after_terminator` the sweep ends after the first terminator.
// Operands may be read past `end`, never past the buffer.
// `expected_count` only reserves storage.
[[nodiscard]] DecodeResult decode_instructions(const ProgramSlice& code, std::uint64_t base, std::size_t start,
                                               std::size_t end, const std::set<std::uint32_t>& start_points,
                                               bool stop_after_terminator, std::size_t expected_count = 0);

// The same sweep from position 0 (not stopping at terminators), keeping only what an analysis of
// instruction boundaries needs: where each instruction lies, whether it ends a run, and the values of
// the Offset operands of every opcode but push_string (in decoding order). Its instructions are exactly
// those decode_instructions gives for the same arguments, at a fraction of the memory. The outline is
// filled in place, so repeated sweeps reuse its storage.
struct InstructionBounds {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool terminator = false;
};
struct SweepOutline {
  std::vector<InstructionBounds> instructions;
  std::vector<std::uint32_t> targets;
};
void outline_instructions(std::span<const std::uint8_t> code, std::uint64_t base, std::size_t end,
                          const std::set<std::uint32_t>& start_points, SweepOutline& outline);

// The warning line of an instruction: "0x", the offset as eight upper-case hex digits, ": ", warning.
[[nodiscard]] std::string warning_line(std::uint64_t offset, std::string_view warning);

// --- The parts of the sweep, exposed for tools and tests ---------------------------------------

// Read state of one instruction's operands. Reads are bounded by the whole buffer. A failed read moves
// `position` to the end of the buffer, adds nothing to `byte_count` and sets `warning`.
struct OperandReader {
  std::span<const std::uint8_t> buffer;
  std::size_t position = 0;
  std::size_t byte_count = 0;
  std::optional<std::string> warning;
};

[[nodiscard]] std::optional<std::uint8_t> read_operand_u8(OperandReader& reader);
[[nodiscard]] std::optional<std::uint16_t> read_operand_u16(OperandReader& reader);
[[nodiscard]] std::optional<std::uint32_t> read_operand_u32(OperandReader& reader);

struct VarintValue {
  std::uint8_t width = 0;  // the low `width_bits` bits of the encoded number (0 to 3)
  std::int32_t value = 0;  // the low 32 bits of the sign-extended value
};
// A signed LEB128 of 1 to 10 bytes; `width_bits` is 2 for a wvarint, 0 for a plain varint.
[[nodiscard]] std::optional<VarintValue> read_operand_varint(OperandReader& reader, unsigned width_bits);

// The text a push_string refers to: the NUL-terminated bytes at file offset `target` of `code` (whose
// first byte lies at `base`), decoded strictly as UTF-8 or UTF-16 by a byte-order mark, else as cp932.
// Nothing when the target is outside the buffer, no NUL follows, or the bytes do not decode.
[[nodiscard]] std::optional<std::string> read_code_string(std::span<const std::uint8_t> code, std::uint64_t base,
                                                          std::int64_t target);

// The strict decoding of read_code_string, for text bytes without their NUL.
[[nodiscard]] std::optional<std::string> decode_code_text(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::script
