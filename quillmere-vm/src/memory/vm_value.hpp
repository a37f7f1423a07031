#pragma once
// `VmValue`: the one value type of the VM (stack slots, native-call arguments and results, values kept
// in memory beside the bytes), and `VmError`, the error of VM execution and VM memory access.

#include <cstddef>
#include <cstdint>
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
  VmValue() noexcept = default;

  static VmValue Int(std::int32_t v) noexcept { return VmValue(std::in_place_index<0>, v); }
  // An `Int` built where it is to live (`stack.emplace_back(VmValue::kIntTag, v)`), with no temporary
  // value to move from and destroy.
  struct IntTag {};
  static constexpr IntTag kIntTag{};
  VmValue(IntTag, std::int32_t v) noexcept : v_(std::in_place_index<0>, v) {}
  static VmValue Str(VmString s) noexcept { return VmValue(std::in_place_index<1>, std::move(s)); }
  static VmValue Str(std::string_view text) { return VmValue(std::in_place_index<1>, VmString(text)); }
  static VmValue Ptr(std::uint32_t address) noexcept { return VmValue(std::in_place_index<2>, PtrWord{address}); }
  static VmValue Func(std::size_t program_index, std::uint32_t offset) noexcept {
    return VmValue(std::in_place_index<3>, VmFunc{program_index, offset});
  }
  static VmValue Program(ProgramRef program) noexcept { return VmValue(std::in_place_index<4>, std::move(program)); }
  static VmValue None() noexcept { return VmValue(); }

  [[nodiscard]] VmValueKind kind() const noexcept { return static_cast<VmValueKind>(v_.index()); }
  [[nodiscard]] bool is_int() const noexcept { return v_.index() == 0; }
  [[nodiscard]] bool is_str() const noexcept { return v_.index() == 1; }
  [[nodiscard]] bool is_ptr() const noexcept { return v_.index() == 2; }
  [[nodiscard]] bool is_func() const noexcept { return v_.index() == 3; }
  [[nodiscard]] bool is_program() const noexcept { return v_.index() == 4; }
  [[nodiscard]] bool is_none() const noexcept { return v_.index() == 5; }

  // Payload accessors; the caller has checked the kind (a wrong kind throws std::bad_variant_access).
  [[nodiscard]] std::int32_t as_int() const { return std::get<0>(v_); }
  // The payload of an `Int`, or null for another kind.
  [[nodiscard]] const std::int32_t* int_payload() const noexcept { return std::get_if<0>(&v_); }
  // Makes the value `Int(v)`; an `Int` is overwritten in place, without the variant's generic assignment.
  [[gnu::always_inline]] void set_int(std::int32_t v) noexcept {
    if (std::int32_t* payload = std::get_if<0>(&v_)) [[likely]] *payload = v;
    else v_.emplace<0>(v);
  }
  [[nodiscard]] const VmString& as_str() const { return std::get<1>(v_); }
  [[nodiscard]] std::uint32_t as_ptr() const { return std::get<2>(v_).address; }
  [[nodiscard]] const VmFunc& as_func() const { return std::get<3>(v_); }
  [[nodiscard]] const ProgramRef& as_program() const { return std::get<4>(v_); }

  // The 32-bit word a value stands for where a number is needed: `Int` and `Ptr` their bits, `Func` its
  // offset, everything else 0. This is what pops as an integer, what compares in mixed equality and what
  // a value stores as a memory word.
  [[nodiscard]] std::uint32_t int_view() const noexcept {
    switch (v_.index()) {
      case 0: return static_cast<std::uint32_t>(*std::get_if<0>(&v_));
      case 2: return std::get_if<2>(&v_)->address;
      case 3: return std::get_if<3>(&v_)->offset;
      default: return 0;
    }
  }

private:
  struct PtrWord {
    std::uint32_t address;
  };
  template <std::size_t I, typename T>
  VmValue(std::in_place_index_t<I> tag, T&& payload) : v_(tag, std::forward<T>(payload)) {}

  std::variant<std::int32_t, VmString, PtrWord, VmFunc, ProgramRef, std::monostate> v_{std::in_place_index<5>};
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
