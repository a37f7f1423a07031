#pragma once
// Small routines shared by the interpreter, its built-in calls and the native-call layer: text
// replacement by character units, markup and label scanning, path pieces, numbers of the frame-slot
// instructions, processor brand, local time, dialog text and switch numbers. Each one fixes a rule that
// the game's code can observe, so the rules are kept exactly, odd corners included. None of them fails:
// every input has a defined result. Pure unless stated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// --- White space ---

// The Unicode White_Space characters (ASCII tab to carriage return, space, NEL, no-break spaces, the
// typographic spaces, the line and paragraph separators and the ideographic space U+3000).
[[nodiscard]] bool is_white_space(char32_t c);
// `text` without leading and trailing white space; bytes that are not UTF-8 are kept.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// --- Numbers of the frame-slot and op_store instructions ---

// kind 0 ==, 1 !=, 2 <, 3 <=, 4 >=, 5 > (signed, 1 or 0); 6 a & b, 7 a | b (the bitwise values);
// 8 both non-zero, 9 either non-zero (1 or 0); any other kind 0.
[[nodiscard, gnu::always_inline]] inline std::int32_t compare_by_kind(std::uint32_t kind, std::int32_t a, std::int32_t b) noexcept {
  switch (kind) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a < b;
    case 3: return a <= b;
    case 4: return a >= b;
    case 5: return a > b;
    case 6: return a & b;
    case 7: return a | b;
    case 8: return a != 0 && b != 0;
    case 9: return a != 0 || b != 0;
    default: return 0;
  }
}
// kind 0 +, 1 -, 2 *, 3 / (toward zero), 4 remainder (sign of a), 5 &, 6 |, 7 ^, 8 <<, 9 logical >>,
// 10 arithmetic >> (shift counts & 31); all wrapping. Division by 0, INT_MIN / -1, remainder by 0 and
// any other kind give 0x80000000; a remainder by -1 is 0.
// Inline: the interpreter's integer arms run it per instruction.
[[nodiscard, gnu::always_inline]] inline std::int32_t arith_by_kind(std::uint32_t kind, std::int32_t a, std::int32_t b) noexcept {
  constexpr std::int32_t kInvalid = static_cast<std::int32_t>(0x80000000u);
  const auto ua = static_cast<std::uint32_t>(a);
  const auto ub = static_cast<std::uint32_t>(b);
  switch (kind) {
    case 0: return static_cast<std::int32_t>(ua + ub);
    case 1: return static_cast<std::int32_t>(ua - ub);
    case 2: return static_cast<std::int32_t>(ua * ub);
    case 3:
      if (b == 0 || (a == kInvalid && b == -1)) return kInvalid;
      return a / b;
    case 4:
      if (b == 0) return kInvalid;
      if (b == -1) return 0;
      return a % b;
    case 5: return a & b;
    case 6: return a | b;
    case 7: return a ^ b;
    case 8: return static_cast<std::int32_t>(ua << (ub & 31));
    case 9: return static_cast<std::int32_t>(ua >> (ub & 31));
    case 10: return a >> (ub & 31);  // arithmetic on signed values (C++20)
    default: return kInvalid;
  }
}

// --- Text ---

struct TextReplacement {
  std::vector<std::uint8_t> bytes;
  std::uint32_t count = 0;
  friend bool operator==(const TextReplacement&, const TextReplacement&) = default;
};
// Replaces every occurrence of `needle` in `haystack`, comparing whole character units of `encoding`
// (so a trail byte never starts a match). After a partial match fails, the unit that broke it is not
// tried as a first unit again: 'ab' is not found in 'aab'. Matches never overlap, the replacement is
// never searched, and an empty needle changes nothing.
[[nodiscard]] TextReplacement replace_text_units(std::span<const std::uint8_t> haystack,
                                                 std::span<const std::uint8_t> needle,
                                                 std::span<const std::uint8_t> replacement,
                                                 script::TextEncoding encoding);

// The text without its tags: a "<" followed by an ASCII letter or "/" opens a tag that ends at the first
// ">" from two bytes after the unprocessed run's start (so an earlier ">" can end it: 'ab>c<d>' gives
// 'ab>cc'). Unclosed tags and other "<" stay. The output is capped at kStrippedTextLimit bytes.
[[nodiscard]] std::vector<std::uint8_t> strip_text_markup(std::span<const std::uint8_t> bytes);
inline constexpr std::size_t kStrippedTextLimit = 16 * 1024 * 1024;

// The payloads of "<l>...</l>" labels, each cut to its first 95 bytes, empty ones skipped. "<L>" and
// "</L>" are only used where no lower-case tag follows at all.
[[nodiscard]] std::vector<std::string> extract_text_labels(std::span<const std::uint8_t> bytes);
inline constexpr std::size_t kTextLabelLimit = 95;

// The length of the longest common subsequence of two UTF-16 texts; 0 when either is empty. Time is
// linear in the product of the lengths over 64, memory linear in the shorter text.
[[nodiscard]] std::uint32_t common_subsequence_length(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b);

// Leading U+0020 dropped, runs of U+0020 folded to one, one trailing U+0020 dropped. Other white space stays.
[[nodiscard]] std::string collapse_spaces(std::string_view text);

// The processor's brand text from the extended identification leaves 0x80000002..4 (cut at the first 0
// byte, invalid UTF-8 replaced), or nothing when the processor has no such leaves or is not x86-64.
[[nodiscard]] std::optional<std::string> cpu_brand_string();

// --- Paths ---

struct PathParts {
  std::string drive;      // "C:" when the second character is ":"
  std::string directory;  // up to and including the last "\" or "/"
  std::string name;
  std::string extension;  // from the last "." on
  friend bool operator==(const PathParts&, const PathParts&) = default;
};
[[nodiscard]] PathParts split_path_parts(std::string_view path);

// a and b joined with one "\" (trailing separators of a and leading ones of b removed first); an empty
// side gives the other.
[[nodiscard]] std::string join_path_backslash(std::string_view a, std::string_view b);
// The text with "/" appended unless it already ends in "/" or "\" (the empty text gives "/").
[[nodiscard]] std::string with_trailing_separator(std::string_view path);
// A bare archive name: after trimming white space, not empty, no "/" or "\", ends in ".arc" (ASCII case
// ignored).
[[nodiscard]] bool is_bare_archive_name(std::string_view name);

// --- Time ---

// The local time record of the system calls; written to VM memory as eight little-endian u16 values.
struct SystemTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;        // 1..12
  std::uint16_t day_of_week = 0;  // 0 = Sunday
  std::uint16_t day = 0;          // 1..31
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t milliseconds = 0;
  friend bool operator==(const SystemTime&, const SystemTime&) = default;
};
// The local time of `now` (a real-time clock reading): all fields 0 before 1970 or when the C library
// cannot convert it.
[[nodiscard]] SystemTime system_time_at(const std::timespec& now);
// The local time now (reads the clock).
[[nodiscard]] SystemTime local_system_time();
// The 16 bytes of the record in VM memory.
[[nodiscard]] std::array<std::uint8_t, 16> system_time_bytes(const SystemTime& time);

// --- Host dialogs ---

// Lines split at LF, trailing CRs removed, empty lines dropped.
[[nodiscard]] std::vector<std::string> split_dialog_lines(std::string_view text);
// One write record per (address, text), each the longest prefix whose Shift_JIS form fits 10 bytes, in
// the thread's string encoding with its 0 byte; the first failure (a null address) is returned instead.
[[nodiscard]] std::expected<std::vector<DialogField>, VmError> prepare_dialog_fields(
    const VmThread& thread, std::span<const std::pair<std::uint32_t, std::string>> fields);
inline constexpr std::size_t kDialogFieldLimit = 10;

// --- Switches and shadow values ---

// A switch number: "0x"/"0X" then hexadecimal digits, or decimal; one "+" may follow the prefix or begin
// a decimal value. Nothing for an absent value, invalid UTF-8, no digits, any other character (signs,
// spaces) or more than 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_env_number(std::optional<std::string_view> value);
// parse_env_number of the environment variable `name` (reads the environment: callers keep the result).
[[nodiscard]] std::optional<std::uint64_t> env_switch_number(const char* name);

// A shadow value carried by a range copy from `source_start` to `destination_start`: its offset moves
// with the range (0xFFFFFFFF when the move passes 32 bits); the value is shared, not deep-copied.
[[nodiscard]] std::pair<std::uint32_t, VmValue> shift_overlay_entry(std::uint32_t offset, const VmValue& value,
                                                                   std::uint32_t destination_start,
                                                                   std::uint32_t source_start);

}  // namespace quillmere::vm
