#pragma once
// The opcode metadata table: one row per named opcode with its mnemonic, stack effect, operand text,
// description and the operand items the decoder reads after the opcode byte. Lookups index the table
// by opcode byte; nothing compares names while decoding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quillmere::script {

// One element of an opcode's operand layout.
enum class OperandItem : std::uint8_t {
  U8,           // u8 -> U8
  U16,          // u16 -> U16
  U32,          // u32 -> U32
  I8,           // i8 -> I32, sign-extended
  Rel16,        // i16 displacement from the opcode byte -> Offset
  Varint,       // signed LEB128 -> I32
  WVarint,      // signed LEB128 with a 2-bit width in its low bits -> U8 width, I32 value
  Id,           // u8 call number -> U8 (native groups also name the call)
  Selector,     // u8 selector of opcode 0xFF -> U8; names the instruction
  Text,         // rel16 to a NUL-terminated text -> String, or Offset when it cannot be resolved
  U16List,      // u8 count c, then c + 1 u16 -> U8, U16 ...
  InlineBytes,  // u8 count c (not an operand), then c bytes -> Raw
  Packed,       // push_packed's form byte and what it selects
  Jc,           // u8 selector, then a rel16 when bit 3 of the selector is set
};

inline constexpr std::size_t kMaxOperandItems = 5;

struct OpcodeInfo {
  std::uint8_t code;
  std::string_view mnemonic;
  std::string_view stack_effect;
  std::string_view operand_text;
  std::string_view description;
  std::array<OperandItem, kMaxOperandItems> item_storage;
  std::uint8_t item_count;

  [[nodiscard]] constexpr std::span<const OperandItem> items() const {
    return std::span<const OperandItem>(item_storage.data(), item_count);
  }
};

inline constexpr std::size_t kOpcodeCount = 161;

// All rows, in opcode order.
[[nodiscard]] std::span<const OpcodeInfo> opcode_table();

// The row of an opcode byte, or nullptr when the byte has no row (it decodes as a one-byte Unknown).
[[nodiscard]] const OpcodeInfo* opcode_info(std::uint8_t code);

// The mnemonic of every byte's row, empty for bytes without a row: the same text `opcode_info` gives.
extern const std::array<std::string_view, 256> kOpcodeNames;

// The bytes after the opcode byte when every operand item of the byte's row has a fixed width (no
// varint, list, inline bytes, packed form or conditional displacement), else kVariableOperandBytes
// (also for bytes without a row). A decoder with that many bytes left reads such an instruction
// without checking each read.
inline constexpr std::uint8_t kVariableOperandBytes = 0xFF;
[[nodiscard]] std::uint8_t fixed_operand_bytes(std::uint8_t code);

// The row whose mnemonic is `mnemonic`, or nullptr. A linear search: for tools, not for decoding.
[[nodiscard]] const OpcodeInfo* opcode_by_mnemonic(std::string_view mnemonic);

// Opcode bytes with a meaning of their own to the loader.
inline constexpr std::uint8_t kOpPushString = 0x05;
inline constexpr std::uint8_t kOpPushOffset = 0x06;
inline constexpr std::uint8_t kOpJmpRel = 0x13;
inline constexpr std::uint8_t kOpJmp = 0x14;
inline constexpr std::uint8_t kOpJc = 0x15;
inline constexpr std::uint8_t kOpRet = 0x17;
inline constexpr std::uint8_t kOpScriptExtension = 0xFF;

// The names opcode 0xFF takes from its selector byte.
inline constexpr std::uint8_t kSelectorScriptLoad = 0xF0;
inline constexpr std::uint8_t kSelectorScriptFree = 0xF1;
inline constexpr std::uint8_t kSelectorScriptRet = 0xF8;
[[nodiscard]] std::string_view script_extension_name(std::uint8_t selector);

// True for the eight native-call group opcodes (0x80, 0x81, 0x90, 0x91, 0x92, 0xA0, 0xB0, 0xC0).
[[nodiscard]] constexpr bool is_native_group(std::uint8_t code) {
  switch (code) {
    case 0x80: case 0x81: case 0x90: case 0x91: case 0x92: case 0xA0: case 0xB0: case 0xC0: return true;
    default: return false;
  }
}

}  // namespace quillmere::script
