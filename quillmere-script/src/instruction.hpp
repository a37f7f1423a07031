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

#include "quillmere-script/src/native_abi.hpp"
#include "quillmere-script/src/offset_index_map.hpp"
#include "quillmere-script/src/opcodes.hpp"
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
    TpOperand* heap_ = nullptr;                                     // the operands of a longer list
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

// The fields of a decoded instruction, over the types that hold its operands, bytes and warning:
// owned (TpInstructionData) or read in place from a store (TpInstruction).
template <typename Operands, typename Bytes, typename Warning>
struct TpInstructionFields {
  std::uint64_t offset = 0;  // file offset of the opcode byte
  TpOpcode opcode;
  Operands operands;
  TpCallName known_call;  // short native-call name, native group opcodes only
  Bytes raw;              // the bytes consumed, opcode byte first
  Warning warning;        // the last decoding problem

  [[nodiscard]] std::size_t length() const { return raw.size(); }
  friend bool operator==(const TpInstructionFields&, const TpInstructionFields&) = default;
};

// An instruction as a value that owns everything it holds: what tests and hand-built programs make,
// and what `TpInstruction::to_data` gives back. Programs keep their instructions in a
// TpInstructionStore instead.
struct TpInstructionData : TpInstructionFields<TpOperandList, ProgramSlice, TpWarning> {
  friend bool operator==(const TpInstructionData&, const TpInstructionData&) = default;
};

class TpInstructionStore;

// An operand as a store keeps it: eight bytes.
struct TpStoredOperand {
  std::uint32_t value;  // the number, or the text's index in the store for String and Raw
  TpOperand::Kind kind;
};

// One operand of a stored instruction, read in place. Valid while its store is alive and unchanged.
class TpOperandView {
public:
  using Kind = TpOperand::Kind;

  [[nodiscard]] Kind kind() const { return kind_; }
  // As TpOperand::number: 0 for String and Raw.
  [[nodiscard]] std::uint32_t number() const { return kind_ >= Kind::String ? 0 : value_; }
  [[nodiscard]] std::int32_t as_i32() const { return static_cast<std::int32_t>(number()); }
  [[nodiscard]] std::string_view text() const;  // String and Raw; empty for the others
  [[nodiscard]] std::span<const std::uint8_t> raw_bytes() const {
    const std::string_view bytes = text();
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  [[nodiscard]] TpOperand to_operand() const;

  friend bool operator==(const TpOperandView& a, const TpOperandView& b) {
    return a.kind() == b.kind() && a.number() == b.number() && a.text() == b.text();
  }
  friend bool operator==(const TpOperandView& a, const TpOperand& b) {
    return a.kind() == b.kind() && a.number() == b.number() && a.text() == b.text();
  }

private:
  friend class TpInstructionStore;
  friend class TpOperandSpan;
  TpOperandView(Kind kind, std::uint32_t value, const TpInstructionStore* store)
      : value_(value), kind_(kind), store_(store) {}
  std::uint32_t value_;  // the number, or the text's index in the store for String and Raw
  Kind kind_;
  const TpInstructionStore* store_;
};

// A random-access iterator over a container whose operator[] makes each element by value (a view).
template <typename Container, typename Value>
class IndexIterator {
public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using reference = Value;
  using pointer = void;

  IndexIterator() = default;
  IndexIterator(const Container* container, std::size_t i) : container_(container), i_(i) {}
  Value operator*() const { return (*container_)[i_]; }
  Value operator[](difference_type n) const { return (*container_)[i_ + static_cast<std::size_t>(n)]; }
  IndexIterator& operator++() { ++i_; return *this; }
  IndexIterator operator++(int) { IndexIterator before = *this; ++i_; return before; }
  IndexIterator& operator--() { --i_; return *this; }
  IndexIterator operator--(int) { IndexIterator before = *this; --i_; return before; }
  IndexIterator& operator+=(difference_type n) { i_ += static_cast<std::size_t>(n); return *this; }
  IndexIterator& operator-=(difference_type n) { i_ -= static_cast<std::size_t>(n); return *this; }
  friend IndexIterator operator+(IndexIterator it, difference_type n) { return it += n; }
  friend IndexIterator operator+(difference_type n, IndexIterator it) { return it += n; }
  friend IndexIterator operator-(IndexIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const IndexIterator& a, const IndexIterator& b) {
    return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
  }
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) { return a.i_ == b.i_; }
  friend auto operator<=>(const IndexIterator& a, const IndexIterator& b) { return a.i_ <=> b.i_; }

private:
  const Container* container_ = nullptr;
  std::size_t i_ = 0;
};

// The operands of a stored instruction: a random-access range of TpOperandView.
class TpOperandSpan {
public:
  using iterator = IndexIterator<TpOperandSpan, TpOperandView>;
  using const_iterator = iterator;
  using value_type = TpOperandView;

  TpOperandSpan() = default;

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] TpOperandView operator[](std::size_t i) const;
  [[nodiscard]] TpOperandView front() const { return (*this)[0]; }
  [[nodiscard]] iterator begin() const { return {this, 0}; }
  [[nodiscard]] iterator end() const { return {this, size_}; }
  [[nodiscard]] std::vector<TpOperand> to_vector() const;

  friend bool operator==(const TpOperandSpan& a, const TpOperandSpan& b) { return a.equals(b); }
  friend bool operator==(const TpOperandSpan& a, const std::vector<TpOperand>& b) { return a.equals(b); }
  friend bool operator==(const TpOperandSpan& a, const TpOperandList& b) { return a.equals(b); }

private:
  friend class TpInstructionStore;
  using Stored = TpStoredOperand;
  template <typename Range>
  [[nodiscard]] bool equals(const Range& other) const {
    if (other.size() != size_) return false;
    std::size_t i = 0;
    for (const auto& operand : other)
      if (!((*this)[i++] == operand)) return false;
    return true;
  }
  TpOperandSpan(const Stored* data, std::uint32_t size, const TpInstructionStore* store)
      : data_(data), store_(store), size_(size) {}
  const Stored* data_ = nullptr;
  const TpInstructionStore* store_ = nullptr;
  std::uint32_t size_ = 0;
};

// The bytes of a stored instruction, opcode byte first.
class TpBytes {
public:
  TpBytes() = default;
  TpBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  friend bool operator==(const TpBytes& a, const TpBytes& b) { return std::ranges::equal(a.bytes(), b.bytes()); }

private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The warning of a stored instruction, or none.
class TpWarningView {
public:
  TpWarningView() = default;
  explicit TpWarningView(const std::string* text) : text_(text) {}

  [[nodiscard]] bool has_value() const { return text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // The text; only with a value.
  [[nodiscard]] const std::string& operator*() const { return *text_; }
  [[nodiscard]] const std::string* operator->() const { return text_; }
  [[nodiscard]] std::optional<std::string> as_optional() const {
    return text_ ? std::optional<std::string>(*text_) : std::nullopt;
  }

  friend bool operator==(const TpWarningView& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const TpWarningView& a, std::string_view text) { return a.text_ && *a.text_ == text; }
  friend bool operator==(const TpWarningView& a, const char* text) { return a == std::string_view(text); }
  friend bool operator==(const TpWarningView& a, const std::string& text) { return a == std::string_view(text); }
  friend bool operator==(const TpWarningView& a, const std::optional<std::string>& text) {
    return text ? a == std::string_view(*text) : !a.has_value();
  }
  friend bool operator==(const TpWarningView& a, const TpWarning& b) {
    return b.has_value() ? a == std::string_view(*b) : !a.has_value();
  }

private:
  const std::string* text_ = nullptr;
};

// A decoded instruction of a store, read in place: the same fields as TpInstructionData, without owning
// any of them. Cheap to make and to copy; valid while its store is alive and unchanged (a program keeps
// its store alive, and the only change to a loaded program appends to a private copy).
struct TpInstruction : TpInstructionFields<TpOperandSpan, TpBytes, TpWarningView> {
  // An owning copy.
  [[nodiscard]] TpInstructionData to_data() const;
};

class TpCodeRecord;


// The instructions of a program, compact: a fixed sixteen-byte record per instruction, the operands of
// all instructions in one side array (eight bytes each, texts by index), the operands' texts in one
// arena, and the rare warnings and hand-given names in small side tables. Names and call names that
// follow from the opcode byte and the first operand are not stored at all. Instruction bytes are read
// from the program's shared code buffer; bytes of hand-built instructions that are not in it are kept
// in a small arena of the store's own. Appending never allocates per instruction beyond the arrays'
// growth.
class TpInstructionStore {
public:
  using iterator = IndexIterator<TpInstructionStore, TpInstruction>;
  using const_iterator = iterator;
  using value_type = TpInstruction;

  TpInstructionStore() = default;
  // An empty store whose decoded instructions lie in `code`.
  explicit TpInstructionStore(ProgramSlice code) : code_(std::move(code)) {}
  // A store of hand-built instructions, in order.
  TpInstructionStore(std::initializer_list<TpInstructionData> instructions);
  explicit TpInstructionStore(std::span<const TpInstructionData> instructions);

  [[nodiscard]] std::size_t size() const { return records_.size(); }
  [[nodiscard]] bool empty() const { return records_.empty(); }
  [[nodiscard]] TpInstruction operator[](std::size_t i) const;
  // operator[] with a bounds check; throws std::out_of_range.
  [[nodiscard]] TpInstruction at(std::size_t i) const;
  [[nodiscard]] TpInstruction front() const { return (*this)[0]; }
  [[nodiscard]] TpInstruction back() const { return (*this)[size() - 1]; }
  [[nodiscard]] iterator begin() const { return {this, 0}; }
  [[nodiscard]] iterator end() const { return {this, size()}; }

  // The store's arrays in hand, for a loop that reads many records: a copy kept in a local does not
  // have to be read again through the store after every write the loop makes. Valid while the store
  // is alive and unchanged.
  class Reader;
  [[nodiscard]] Reader reader() const noexcept;
  // The file offset of instruction `i`, without making a view.
  [[nodiscard]] std::uint64_t offset_at(std::size_t i) const { return records_[i].offset; }
  // The opcode byte of instruction `i`.
  [[nodiscard]] std::uint8_t code_at(std::size_t i) const { return records_[i].code; }
  // The code buffer the decoded instructions' bytes lie in.
  [[nodiscard]] const ProgramSlice& code() const { return code_; }

  // Appends a hand-built instruction. Its name and call name are kept as given; its bytes are kept in
  // the store's own arena unless they are the store's code buffer.
  void push_back(const TpInstructionData& instruction);
  // Appends every instruction of `other`.
  void append(const TpInstructionStore& other);
  // Drops the instructions from index `count` on.
  void truncate(std::size_t count);
  void clear() { truncate(0); }
  // Room for `instructions` instructions and `operands` operands without growing.
  void reserve(std::size_t instructions, std::size_t operands);
  // Gives back the arrays' spare room.
  void shrink_to_fit();
  // The bytes the store holds on the heap (its arrays' capacity), for the memory figures of tools.
  [[nodiscard]] std::size_t heap_bytes() const;

  friend bool operator==(const TpInstructionStore& a, const TpInstructionStore& b);

  // --- Appending decoded instructions (the decoder's side) ---
  // The operands of the next instruction are added first, then its record. `mark()` and `rewind()`
  // drop the operands added since the mark (an instruction cut at a start point has none).
  [[nodiscard]] std::size_t operand_mark() const { return operands_.size(); }
  void rewind_operands(std::size_t mark);
  void add_operand(TpOperand::Kind kind, std::uint32_t value) { operands_.push_back({value, kind}); }
  void add_text_operand(TpOperand::Kind kind, std::string_view text);
  // The record of an instruction whose bytes are [position, position + length) of the code buffer and
  // whose operands are those added since `first_operand`. Its name and call name follow from the byte
  // and its first operand; `warning` is its last decoding problem.
  void add_decoded(std::uint64_t offset, std::size_t position, std::size_t length, std::uint8_t code, bool known,
                   std::size_t first_operand, const std::optional<std::string>& warning);

private:
  friend class TpOperandView;
  friend class TpOperandSpan;
  friend class TpCodeRecord;

  enum Flag : std::uint8_t {
    kKnown = 1,          // a Known opcode
    kHasWarning = 2,     // has a line in warnings_
    kOwnName = 4,        // the name is in names_ rather than the opcode table
    kOwnCall = 8,        // the call name is in calls_ rather than the native-call table
    kOwnBytes = 16,      // the bytes are in own_bytes_ rather than the code buffer
  };
  struct Record {
    std::uint32_t offset;
    std::uint32_t raw_start;      // in the code buffer, or in own_bytes_ with kOwnBytes
    std::uint32_t first_operand;  // operands run to the next record's first operand
    std::uint16_t raw_length;
    std::uint8_t code;
    std::uint8_t flags;
  };
  static_assert(sizeof(Record) == 16);
  struct TextSpan {
    std::uint32_t start;
    std::uint32_t size;
  };
  template <typename T>
  using Side = std::vector<std::pair<std::uint32_t, T>>;  // by instruction index, ascending

  [[nodiscard]] std::string_view text_at(std::uint32_t index) const {
    const TextSpan& span = text_spans_[index];
    return std::string_view(text_bytes_).substr(span.start, span.size);
  }
  template <typename T>
  [[nodiscard]] static const T& side_at(const Side<T>& side, std::size_t index);
  [[nodiscard]] TpOpcode opcode_of(std::size_t i, const Record& record, const TpOperandSpan& operands) const;
  [[nodiscard]] TpCallName call_of(std::size_t i, const Record& record, const TpOperandSpan& operands) const;
  void push_record(Record record);

  ProgramSlice code_;
  std::vector<Record> records_;
  std::vector<TpStoredOperand> operands_;
  std::vector<TextSpan> text_spans_;
  std::string text_bytes_;
  std::vector<std::uint8_t> own_bytes_;
  Side<std::string> warnings_;
  Side<std::string> names_;
  Side<std::optional<std::string>> calls_;
};

inline std::string_view TpOperandView::text() const {
  return kind_ >= Kind::String ? store_->text_at(value_) : std::string_view();
}

inline TpOperandView TpOperandSpan::operator[](std::size_t i) const {
  const Stored& stored = data_[i];
  return TpOperandView(stored.kind, stored.value, store_);
}

template <typename T>
const T& TpInstructionStore::side_at(const Side<T>& side, std::size_t index) {
  const auto it = std::ranges::lower_bound(side, static_cast<std::uint32_t>(index), {}, &std::pair<std::uint32_t, T>::first);
  return it->second;  // present: the record's flag says so
}

inline TpOpcode TpInstructionStore::opcode_of(std::size_t i, const Record& record, const TpOperandSpan& operands) const {
  if ((record.flags & kKnown) == 0) return TpOpcode::make_unknown(record.code);
  if ((record.flags & kOwnName) != 0) [[unlikely]] return TpOpcode::make_known(record.code, side_at(names_, i));
  // Opcode 0xFF is named by its selector, its first operand (none when the selector could not be read).
  if (record.code == kOpScriptExtension && !operands.empty())
    return TpOpcode::make_known(record.code, script_extension_name(static_cast<std::uint8_t>(operands.data_[0].value)));
  return TpOpcode::make_known(record.code, kOpcodeNames[record.code]);
}

inline TpCallName TpInstructionStore::call_of(std::size_t i, const Record& record, const TpOperandSpan& operands) const {
  if ((record.flags & kOwnCall) != 0) [[unlikely]] {
    const std::optional<std::string>& name = side_at(calls_, i);
    return name ? TpCallName(std::string_view(*name)) : TpCallName();
  }
  // A native group opcode names its call by its one operand, the call number.
  if (!is_native_group(record.code) || (record.flags & kKnown) == 0 || operands.empty()) return {};
  return TpCallName(native_call_name(record.code, static_cast<std::uint16_t>(operands.data_[0].value)));
}

inline TpInstruction TpInstructionStore::operator[](std::size_t i) const {
  const Record& record = records_[i];
  const std::size_t operand_end = i + 1 < records_.size() ? records_[i + 1].first_operand : operands_.size();
  TpInstruction instruction;
  instruction.offset = record.offset;
  instruction.operands = TpOperandSpan(operands_.data() + record.first_operand,
                                       static_cast<std::uint32_t>(operand_end - record.first_operand), this);
  instruction.opcode = opcode_of(i, record, instruction.operands);
  instruction.known_call = call_of(i, record, instruction.operands);
  const std::uint8_t* bytes = (record.flags & kOwnBytes) != 0 ? own_bytes_.data() : code_.bytes().data();
  instruction.raw = TpBytes(bytes + record.raw_start, record.raw_length);
  if ((record.flags & kHasWarning) != 0) [[unlikely]]
    instruction.warning = TpWarningView(&side_at(warnings_, i));
  return instruction;
}

// An instruction of a store as the interpreter's loop reads it: the opcode byte, whether the opcode
// table names it, the operands' stored values and the encoding bytes. Nothing derived from the name
// tables is looked up and nothing is copied, so making one costs a few loads. Valid while its store is
// alive and unchanged.
class TpCodeRecord {
public:
  [[nodiscard]] std::uint8_t code() const noexcept;
  // Known and not named by hand: named by the opcode table's own text for its byte (for a TpInstruction:
  // opcode.known && opcode.name.data() == the table's text), or, opcode 0xFF, by its selector. One
  // flag test, for a loop with no form for opcode 0xFF.
  [[nodiscard]] bool named_by_its_bytes() const noexcept;
  [[nodiscard]] std::size_t operand_count() const noexcept;
  [[nodiscard]] TpOperand::Kind operand_kind(std::size_t n) const noexcept;
  // Operand n as TpOperandView::number gives it (0 for String and Raw); n < operand_count().
  [[nodiscard]] std::uint32_t operand_number(std::size_t n) const noexcept;
  [[nodiscard]] std::size_t length() const noexcept;
  // Byte n of the encoding (0 = the opcode byte); n < length().
  [[nodiscard]] std::uint8_t byte(std::size_t n) const noexcept;

private:
  friend class TpInstructionStore::Reader;
  // Each reading is worked out when asked, so a loop that inlines it computes only what the
  // instruction's own form reads.
  TpCodeRecord(const TpInstructionStore::Reader& reader, std::size_t index) : reader_(reader), index_(index) {}
  const TpInstructionStore::Reader& reader_;
  std::size_t index_;
};

class TpInstructionStore::Reader {
public:
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] TpCodeRecord record(std::size_t i) const noexcept;
  [[nodiscard]] std::uint64_t offset_at(std::size_t i) const noexcept { return records_[i].offset; }

private:
  friend class TpInstructionStore;
  friend class TpCodeRecord;
  const Record* records_ = nullptr;
  std::size_t count_ = 0;
  const TpStoredOperand* operands_ = nullptr;
  std::size_t operand_total_ = 0;
  const std::uint8_t* code_bytes_ = nullptr;
  const std::uint8_t* own_bytes_ = nullptr;
};

inline TpInstructionStore::Reader TpInstructionStore::reader() const noexcept {
  Reader reader;
  reader.records_ = records_.data();
  reader.count_ = records_.size();
  reader.operands_ = operands_.data();
  reader.operand_total_ = operands_.size();
  reader.code_bytes_ = code_.bytes().data();
  reader.own_bytes_ = own_bytes_.data();
  return reader;
}

inline TpCodeRecord TpInstructionStore::Reader::record(std::size_t i) const noexcept { return TpCodeRecord(*this, i); }

inline std::uint8_t TpCodeRecord::code() const noexcept { return reader_.records_[index_].code; }
inline std::size_t TpCodeRecord::operand_count() const noexcept {
  const std::size_t end = index_ + 1 < reader_.count_ ? reader_.records_[index_ + 1].first_operand : reader_.operand_total_;
  return end - reader_.records_[index_].first_operand;
}
inline bool TpCodeRecord::named_by_its_bytes() const noexcept {
  using Store = TpInstructionStore;
  return (reader_.records_[index_].flags & (Store::kKnown | Store::kOwnName)) == Store::kKnown;
}
inline TpOperand::Kind TpCodeRecord::operand_kind(std::size_t n) const noexcept {
  return reader_.operands_[reader_.records_[index_].first_operand + n].kind;
}
inline std::uint32_t TpCodeRecord::operand_number(std::size_t n) const noexcept {
  const TpStoredOperand& operand = reader_.operands_[reader_.records_[index_].first_operand + n];
  return operand.kind >= TpOperand::Kind::String ? 0 : operand.value;
}
inline std::size_t TpCodeRecord::length() const noexcept { return reader_.records_[index_].raw_length; }
inline std::uint8_t TpCodeRecord::byte(std::size_t n) const noexcept {
  const auto& record = reader_.records_[index_];
  const std::uint8_t* bytes = (record.flags & TpInstructionStore::kOwnBytes) != 0 ? reader_.own_bytes_ : reader_.code_bytes_;
  return bytes[record.raw_start + n];
}

// jmp_rel, jmp, ret and script_ret end a run of code.
[[nodiscard]] bool is_terminator(const TpInstruction& instruction);
[[nodiscard]] bool is_terminator(const TpInstructionData& instruction);

// The result of one sweep of `decode_instructions`.
struct DecodeResult {
  TpInstructionStore instructions;          // in decoding order
  std::vector<std::string> strings;         // texts resolved by push_string, in decoding order
  std::vector<std::string> warnings;        // "0x%08X: <warning>", one per instruction with a warning
  OffsetIndexMap offsets;                   // instruction offset (as u32) -> index in `instructions`
};

// Decodes instructions of `code` (whose first byte lies at file offset `base`) from position `start`
// while the position is below `end` (both positions in the buffer; `end` is clamped to the buffer).
// An instruction that would overlap one of `start_points` (file offsets) is cut there, so decoding
// resumes exactly at it. With `stop_after_terminator` the sweep ends after the first terminator.
// Operands may be read past `end`, never past the buffer.
// `expected_count` and `expected_operands` only reserve storage.
[[nodiscard]] DecodeResult decode_instructions(const ProgramSlice& code, std::uint64_t base, std::size_t start,
                                               std::size_t end, const std::set<std::uint32_t>& start_points,
                                               bool stop_after_terminator, std::size_t expected_count = 0,
                                               std::size_t expected_operands = 0);

// The same sweep from position 0 (not stopping at terminators), keeping only what an analysis of
// instruction boundaries needs: where each instruction lies, whether it ends a run, and the values of
// the Offset operands of every opcode but push_string (in decoding order). Its instructions are exactly
// those decode_instructions gives for the same arguments, at a fraction of the memory. The outline is
// filled in place, so repeated sweeps reuse its storage.
struct InstructionBounds {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint16_t operands = 0;  // the operands the full decode gives it
  std::uint8_t targets = 0;    // its values in SweepOutline::targets
  bool terminator = false;
  friend bool operator==(const InstructionBounds&, const InstructionBounds&) = default;
};
struct SweepOutline {
  std::vector<InstructionBounds> instructions;
  std::vector<std::uint32_t> targets;
  std::size_t operand_count = 0;  // the operands the full decode gives these instructions
  // Storage a re-sweep builds the next outline in, kept for the sweep after it.
  std::vector<InstructionBounds> spare_instructions;
  std::vector<std::uint32_t> spare_targets;
};
void outline_instructions(std::span<const std::uint8_t> code, std::uint64_t base, std::size_t end,
                          const std::set<std::uint32_t>& start_points, SweepOutline& outline);

// The outline of the same sweep after the start points `added` (ascending, already in `start_points`)
// joined those `outline` was made with: the same result as outline_instructions, sweeping afresh only
// from each instruction a new point cuts to where the sweep meets the old boundaries again.
void reoutline_instructions(std::span<const std::uint8_t> code, std::uint64_t base, std::size_t end,
                            const std::set<std::uint32_t>& start_points, std::span<const std::uint32_t> added,
                            SweepOutline& outline);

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
