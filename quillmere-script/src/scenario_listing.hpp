#pragma once
// Listing of compiled scenario code: the scenario machine's 32-bit little-endian word stream decoded into
// instructions by following the code from its entry points (the code start and every sub), rather than
// by sweeping it linearly, since the strings stored after the code would otherwise decode as garbage.
//
// Three kinds of offsets occur:
//   position              byte offset in the whole file
//   code-relative offset  byte offset from the code start (string operands, sub addresses)
//   script address        code-relative offset + 28 (instruction addresses, branch targets)
//
// Decoding never fails: damaged code shortens the listing and adds warnings to the caller's list. Every
// read is bounded by the bytes given. All functions are pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmere::script {

// The distance between a code-relative offset and a script address.
inline constexpr std::uint32_t kScriptAddressBias = 28;

// Opcodes above this are outside the scenario machine's dispatch range.
inline constexpr std::uint32_t kMaxScenarioOpcode = 0x3FF;

// Opcodes the decoder itself looks at.
namespace scenario_op {
inline constexpr std::uint32_t kPushDword = 0x00;
inline constexpr std::uint32_t kPushOffset = 0x01;
inline constexpr std::uint32_t kPushBaseOffset = 0x02;
inline constexpr std::uint32_t kPushString = 0x03;
inline constexpr std::uint32_t kJmp = 0x18;
inline constexpr std::uint32_t kJc = 0x19;
inline constexpr std::uint32_t kCall = 0x1A;
inline constexpr std::uint32_t kRet = 0x1B;
inline constexpr std::uint32_t kCmd7B = 0x7B;
inline constexpr std::uint32_t kLine = 0x7F;
inline constexpr std::uint32_t kCmdF4 = 0xF4;
inline constexpr std::uint32_t kResolverEntry = 0xF7;
inline constexpr std::uint32_t kResolverEnd = 0xF9;
}  // namespace scenario_op

// Operand values. The scenario player adds kinds of its own; the decoder produces only these.
struct ScenarioInt {
  std::int32_t value = 0;
  friend bool operator==(const ScenarioInt&, const ScenarioInt&) = default;
};
struct ScenarioOffset {
  std::uint32_t address = 0;  // script address
  friend bool operator==(const ScenarioOffset&, const ScenarioOffset&) = default;
};
struct ScenarioBaseOffset {
  std::uint32_t value = 0;
  friend bool operator==(const ScenarioBaseOffset&, const ScenarioBaseOffset&) = default;
};
struct ScenarioString {
  std::string text;  // UTF-8
  friend bool operator==(const ScenarioString&, const ScenarioString&) = default;
};
struct ScenarioLine {
  std::string text;  // UTF-8
  std::uint32_t number = 0;
  friend bool operator==(const ScenarioLine&, const ScenarioLine&) = default;
};

using ScenarioValue = std::variant<ScenarioInt, ScenarioOffset, ScenarioBaseOffset, ScenarioString, ScenarioLine>;

// A string that an instruction names, with where it lies in the file.
struct ScriptStringRef {
  std::string text;
  std::uint32_t position = 0;
  friend bool operator==(const ScriptStringRef&, const ScriptStringRef&) = default;
};

struct ScenarioInstruction {
  std::vector<ScenarioValue> operands;   // the instruction's own immediate operands, in word order
  std::vector<ScriptStringRef> strings;  // for push_string, the string it names; empty otherwise
  std::uint64_t position = 0;            // of the opcode word
  std::optional<std::string_view> mnemonic;  // points into a static table
  std::uint32_t address = 0;             // script address
  std::uint32_t opcode = 0;
};

struct ScenarioListing {
  std::vector<ScenarioInstruction> instructions;  // sorted by position, one per position
  std::uint64_t main_end = 0;     // end of the stretch decoded from the code start (position)
  std::uint64_t highest_end = 0;  // the largest stretch end (position), at least the code start
};

struct ScriptString {
  std::string text;        // UTF-8
  std::uint64_t next = 0;  // the position after the string's NUL
};

// Reads the NUL-terminated string at `position`: UTF-8 after a UTF-8 byte-order mark, UTF-16LE or
// UTF-16BE after theirs, Shift_JIS otherwise, malformed sequences as U+FFFD. Nothing when the position
// is past the end or no NUL follows it.
[[nodiscard]] std::optional<ScriptString> read_script_string(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t position);

// The opcode's mnemonic ("push_dword", "ret", family names "sys", "msg", "slct", "snd", "grp"), or
// nothing for the unnamed opcodes below 0x100 and for every opcode above 0x3FF.
[[nodiscard]] std::optional<std::string_view> scenario_mnemonic(std::uint32_t opcode);

// A sub as the header names it.
struct ScriptSub {
  std::string name;
  std::uint32_t address = 0;  // code-relative
  friend bool operator==(const ScriptSub&, const ScriptSub&) = default;
};

// Decodes the code that starts at position `code_start` of `bytes`, following the code start, the subs
// and the branch and call targets found on the way. Warnings are appended to `warnings`.
[[nodiscard]] ScenarioListing decode_scenario_code(std::span<const std::uint8_t> bytes, std::uint64_t code_start,
                                                   std::span<const ScriptSub> subs, std::vector<std::string>& warnings);

// One operand value as text: "42", "@0x0000001C" (offset), "base 0x10", "\"text\"", "line 7 \"text\"".
[[nodiscard]] std::string format_scenario_value(const ScenarioValue& value);

}  // namespace quillmere::script
