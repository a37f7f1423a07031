#pragma once
// `VmValue`: the one value type of the VM (stack slots, native-call arguments and results, values kept
// in memory beside the bytes), and `VmError`, the error of VM execution and VM memory access.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quillmere-vm/src/memory/vm_string.hpp"

namespace quillmere::script {
struct TpProgram;
}

namespace quillmere::vm {

// A loaded program shared between the program tables that hold it.
using ProgramRef = std::shared_ptr<const script::TpProgram>;

// A code address: an index into the thread's program table and a code offset in that program.
struct VmFunc {
  std::size_t program_index = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const VmFunc&, const VmFunc&) = default;
};

// The variants in their fixed order (the numbers are part of the value's identity).
enum class VmValueKind : std::uint8_t { Int = 0, Str = 1, Ptr = 2, Func = 3, Program = 4, None = 5 };

class VmValue {
public:
  // A default value is None.
  VmValue() noexcept : payload_(), bits_(0), kind_(VmValueKind::None) {}

  static VmValue Int(std::int32_t v) noexcept { return VmValue(kIntTag, v); }
  // An `Int` built where it is to live (`stack.emplace_back(VmValue::kIntTag, v)`), with no temporary
  // value to move from and destroy.
  struct IntTag {};
  static constexpr IntTag kIntTag{};
  VmValue(IntTag, std::int32_t v) noexcept : payload_(), bits_(static_cast<std::uint32_t>(v)), kind_(VmValueKind::Int) {}
  static VmValue Str(VmString s) noexcept {
    VmValue value;
    value.kind_ = VmValueKind::Str;
    std::construct_at(&value.payload_.str, std::move(s));
    return value;
  }
  static VmValue Str(std::string_view text) { return Str(VmString(text)); }
  static VmValue Ptr(std::uint32_t address) noexcept {
    VmValue value;
    value.kind_ = VmValueKind::Ptr;
    value.bits_ = address;
    return value;
  }
  static VmValue Func(std::size_t program_index, std::uint32_t offset) noexcept {
    VmValue value;
    value.kind_ = VmValueKind::Func;
    value.payload_.func = VmFunc{program_index, offset};
    value.bits_ = offset;
    return value;
  }
  static VmValue Program(ProgramRef program) noexcept {
    VmValue value;
    value.kind_ = VmValueKind::Program;
    std::construct_at(&value.payload_.program, std::move(program));
    return value;
  }
  static VmValue None() noexcept { return VmValue(); }

  // Int, Ptr, Func and None own nothing: they copy as their bytes and need no destruction, so the
  // stack and the ring copy and drop them without a dispatch on the kind. These four and the
  // destructor are inlined everywhere (a value is moved several times on every call path); the
  // reference counting of Str and Program stays out of line.
  [[gnu::always_inline]] VmValue(const VmValue& other) noexcept : bits_(other.bits_), kind_(other.kind_) {
    if (!other.owns()) [[likely]] copy_payload_bytes(other);
    else copy_owned(other);
  }
  [[gnu::always_inline]] VmValue(VmValue&& other) noexcept : bits_(other.bits_), kind_(other.kind_) {
    if (!other.owns()) [[likely]] copy_payload_bytes(other);
    else move_owned(std::move(other));
  }
  [[gnu::always_inline]] VmValue& operator=(const VmValue& other) noexcept {
    if (this != &other) {
      if (owns()) [[unlikely]] destroy_owned();
      bits_ = other.bits_;
      kind_ = other.kind_;
      if (!other.owns()) [[likely]] copy_payload_bytes(other);
      else copy_owned(other);
    }
    return *this;
  }
  [[gnu::always_inline]] VmValue& operator=(VmValue&& other) noexcept {
    if (this != &other) {
      if (owns()) [[unlikely]] destroy_owned();
      bits_ = other.bits_;
      kind_ = other.kind_;
      if (!other.owns()) [[likely]] copy_payload_bytes(other);
      else move_owned(std::move(other));
    }
    return *this;
  }
  [[gnu::always_inline]] ~VmValue() {
    if (owns()) [[unlikely]] destroy_owned();
  }

  [[nodiscard]] VmValueKind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_int() const noexcept { return kind_ == VmValueKind::Int; }
  [[nodiscard]] bool is_str() const noexcept { return kind_ == VmValueKind::Str; }
  [[nodiscard]] bool is_ptr() const noexcept { return kind_ == VmValueKind::Ptr; }
  [[nodiscard]] bool is_func() const noexcept { return kind_ == VmValueKind::Func; }
  [[nodiscard]] bool is_program() const noexcept { return kind_ == VmValueKind::Program; }
  [[nodiscard]] bool is_none() const noexcept { return kind_ == VmValueKind::None; }

  // Payload accessors; the caller has checked the kind (a wrong kind throws std::bad_variant_access).
  [[nodiscard]] std::int32_t as_int() const {
    expect_kind(VmValueKind::Int);
    return static_cast<std::int32_t>(bits_);
  }
  // The payload of an `Int`, or null for another kind.
  [[nodiscard]] const std::int32_t* int_payload() const noexcept {
    return kind_ == VmValueKind::Int ? reinterpret_cast<const std::int32_t*>(&bits_) : nullptr;
  }
  // Makes the value `Int(v)`; an `Int` is overwritten in place.
  [[gnu::always_inline]] void set_int(std::int32_t v) noexcept {
    if (kind_ != VmValueKind::Int) [[unlikely]] *this = VmValue(kIntTag, v);
    else bits_ = static_cast<std::uint32_t>(v);
  }
  [[nodiscard]] const VmString& as_str() const {
    expect_kind(VmValueKind::Str);
    return payload_.str;
  }
  [[nodiscard]] std::uint32_t as_ptr() const {
    expect_kind(VmValueKind::Ptr);
    return bits_;
  }
  [[nodiscard]] const VmFunc& as_func() const {
    expect_kind(VmValueKind::Func);
    return payload_.func;
  }
  [[nodiscard]] const ProgramRef& as_program() const {
    expect_kind(VmValueKind::Program);
    return payload_.program;
  }

  // The 32-bit word a value stands for where a number is needed: `Int` and `Ptr` their bits, `Func` its
  // offset, everything else 0. This is what pops as an integer, what compares in mixed equality and what
  // a value stores as a memory word.
  [[nodiscard]] std::uint32_t int_view() const noexcept { return bits_; }

private:
  // Str and Program hold a reference count; the other kinds are plain bytes.
  [[nodiscard]] bool owns() const noexcept { return kind_ == VmValueKind::Str || kind_ == VmValueKind::Program; }
  void copy_payload_bytes(const VmValue& other) noexcept {
    std::memcpy(static_cast<void*>(&payload_), static_cast<const void*>(&other.payload_), sizeof payload_);
  }
  [[gnu::noinline]] void copy_owned(const VmValue& other) noexcept {
    if (other.kind_ == VmValueKind::Str) std::construct_at(&payload_.str, other.payload_.str);
    else std::construct_at(&payload_.program, other.payload_.program);
  }
  [[gnu::noinline]] void move_owned(VmValue&& other) noexcept {
    if (other.kind_ == VmValueKind::Str) std::construct_at(&payload_.str, std::move(other.payload_.str));
    else std::construct_at(&payload_.program, std::move(other.payload_.program));
  }
  [[gnu::noinline]] void destroy_owned() noexcept {
    if (kind_ == VmValueKind::Str) std::destroy_at(&payload_.str);
    else std::destroy_at(&payload_.program);
  }
  void expect_kind(VmValueKind kind) const {
    if (kind_ != kind) [[unlikely]] throw std::bad_variant_access();
  }

  // The active member follows the kind: `func` for Func, `str` for Str, `program` for Program, `words`
  // (zero) for the others.
  union Payload {
    Payload() noexcept : words{0, 0} {}
    ~Payload() {}
    std::uint64_t words[2];
    VmFunc func;
    VmString str;
    ProgramRef program;
  } payload_;
  std::uint32_t bits_;  // Int and Ptr: the value; Func: the offset again; other kinds 0
  VmValueKind kind_;
};

static_assert(sizeof(VmValue) == 24, "a VM value is 24 bytes");

// "Int(-5)", "Str(\"a\\n\")", "Ptr(0x00001234)", "Func(program=3, offset=0x00000040)",
// "Program(<name>)", "None".
[[nodiscard]] std::string vm_value_display(const VmValue& value);
// The structured form for logs: the variant with its payload, `Func` as a record.
[[nodiscard]] std::string vm_value_debug(const VmValue& value);
// The quoted, escaped form of a text used by the displays: backslash, double quote, tab, CR, LF escaped
// with their letters, other control characters as \u{hex}.
[[nodiscard]] std::string quote_escaped(std::string_view text);

struct VmError {
  enum class Kind : std::uint8_t { StackUnderflow, UnsupportedInstruction, UnknownDispatch, MemoryOutOfBounds, Message };

  Kind kind = Kind::Message;
  std::uint8_t opcode = 0;   // UnsupportedInstruction
  std::uint8_t group = 0;    // UnknownDispatch
  std::uint16_t id = 0;      // UnknownDispatch
  std::uint32_t addr = 0;    // MemoryOutOfBounds: memory offset of a failed range, or the VM address of a read
  std::size_t size = 0;      // MemoryOutOfBounds
  std::string message;       // Message

  static VmError stack_underflow() { return of_kind(Kind::StackUnderflow); }
  static VmError unsupported_instruction(std::uint8_t opcode) {
    VmError e = of_kind(Kind::UnsupportedInstruction);
    e.opcode = opcode;
    return e;
  }
  static VmError unknown_dispatch(std::uint8_t group, std::uint16_t id) {
    VmError e = of_kind(Kind::UnknownDispatch);
    e.group = group;
    e.id = id;
    return e;
  }
  static VmError out_of_bounds(std::uint32_t addr, std::size_t size) {
    VmError e = of_kind(Kind::MemoryOutOfBounds);
    e.addr = addr;
    e.size = size;
    return e;
  }
  static VmError text(std::string message) {
    VmError e = of_kind(Kind::Message);
    e.message = std::move(message);
    return e;
  }

  friend bool operator==(const VmError&, const VmError&) = default;

private:
  static VmError of_kind(Kind kind) {
    VmError e;
    e.kind = kind;
    return e;
  }
};

// "stack underflow", "unsupported instruction: 0x0f", "unknown dispatch group=0x80 id=0x1b",
// "memory access out of bounds addr=0x20000000 size=4", or the message itself.
[[nodiscard]] std::string vm_error_display(const VmError& error);

}  // namespace quillmere::vm
