#pragma once
// Game text: the legacy encodings of the game's compiled code and the conversions between VM byte
// strings and engine text (UTF-8).
//
// Bytes that Shift_JIS cannot decode travel through engine text as private-use characters and turn back
// into the same bytes on the way out, so games that keep binary data or their own extension codes in
// text do not lose them:
//   - a single-byte escape U+F700 + b carries the byte b;
//   - a pair escape U+F0000 + (lead << 8 | trail) carries a Shift_JIS lead byte followed by a byte
//     0x01..0x3F other than 0x09, 0x0A, 0x0D, 0x20 and 0x2C (the codes a game's tunnel-character
//     table assigns characters to). A plane-15 code point outside that rule is an ordinary character.
//
// All functions are pure; none fails on any input.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/charset.hpp"

namespace quillmere::script {

// The game's legacy encoding (names as in the WHATWG Encoding Standard). Callers that take it from a
// thread's optional setting use ShiftJis when it is absent.
enum class TextEncoding : std::uint8_t { ShiftJis, Gbk, EucKr, Windows1251, Utf8 };

[[nodiscard]] platform::text::Charset to_charset(TextEncoding encoding);

inline constexpr char32_t kSingleByteEscapeBase = 0xF700;
inline constexpr char32_t kPairEscapeBase = 0xF0000;

// 0x81..0x9F and 0xE0..0xFC.
[[nodiscard]] constexpr bool is_sjis_lead_byte(std::uint8_t b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// The second byte of a pair escape: 0x01..0x3F except 0x09, 0x0A, 0x0D, 0x20, 0x2C.
[[nodiscard]] constexpr bool is_pair_escape_trail(std::uint32_t b) {
  return b >= 0x01 && b <= 0x3F && b != 0x09 && b != 0x0A && b != 0x0D && b != 0x20 && b != 0x2C;
}

// Whether `code_point` is a pair escape that passes the validity rule.
[[nodiscard]] constexpr bool is_valid_pair_escape(char32_t code_point) {
  if (code_point < kPairEscapeBase || code_point > kPairEscapeBase + 0xFFFF) return false;
  const std::uint32_t code = code_point - kPairEscapeBase;
  return is_sjis_lead_byte(static_cast<std::uint8_t>(code >> 8)) && is_pair_escape_trail(code & 0xFF);
}

// The pair escape named by index 0..3421 of a tunnel-character table (58 codes per lead byte, lead
// bytes 0x81..0x9F then 0xE0..0xFB, trails in ascending order); nothing above 3421.
[[nodiscard]] std::optional<char32_t> sjis_ext_code_for_index(std::uint32_t index);

// Whether `b` starts a two-byte character: GBK and EUC-KR 0x81..0xFE; windows-1251 and UTF-8 never;
// Shift_JIS 0x81..0x9F and 0xE0..0xFC.
[[nodiscard]] bool is_double_byte_lead(std::uint8_t b, TextEncoding encoding);

// One slice per character unit: two bytes from a lead byte (cut short at the end), else one byte.
// For UTF-8 every byte is its own unit.
[[nodiscard]] std::vector<std::span<const std::uint8_t>> split_text_units(std::span<const std::uint8_t> bytes,
                                                                          TextEncoding encoding);

enum class TextKind : std::uint8_t { Legacy = 0, Utf8 = 1, Ascii = 2 };

// Guesses whether bytes (up to the first 0 byte) are UTF-8: any byte 0x80..0xC1 outside a sequence or
// a short sequence gives Legacy; six good sequences settle on Utf8. Lenient on purpose: overlong
// three-byte forms, encoded surrogates and leads 0xF5..0xFF with their continuation bytes count.
[[nodiscard]] TextKind detect_text_kind(std::span<const std::uint8_t> bytes);

// The getchar reader's answer, four u32 fields pushed in this order.
struct TextCharInfo {
  std::uint32_t byte_length;
  std::uint32_t code;
  std::uint32_t is_double_byte;           // 0 or 1
  std::uint32_t is_line_start_forbidden;  // 0 or 1
  friend bool operator==(const TextCharInfo&, const TextCharInfo&) = default;
};

// Reads the character at the start of `bytes` (which run to the end of VM memory), the text kind
// being `detect_text_kind` of `bytes`.
[[nodiscard]] TextCharInfo text_char_info(std::span<const std::uint8_t> bytes);

// Whether a character may not begin a line: closing punctuation, sound marks and the like, defined
// on Shift_JIS codes; a code of another encoding is classified through its Shift_JIS form.
[[nodiscard]] bool is_line_start_forbidden(std::uint16_t code, TextEncoding encoding);

// The clean-up applied to Shift_JIS bytes from VM memory before decoding: 0x7F becomes 0x81 0x5C,
// 0xEF40 becomes 0x849F, two-byte codes above 0xEF40 are dropped. Nothing when no unit changes (the
// input stands as it is; no copy is made).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> normalize_sjis_codes(std::span<const std::uint8_t> bytes);

// Shift_JIS to UTF-8; every byte of a malformed sequence becomes a single-byte escape. The user-defined
// rows 0xF040..0xF9FC decode to U+E000..U+E757.
[[nodiscard]] std::string sjis_to_utf8_preserving(std::span<const std::uint8_t> bytes);

// Shift_JIS to UTF-8 keeping only characters that encode back to exactly their bytes and are not
// private-use; everything else becomes single-byte escapes.
[[nodiscard]] std::string sjis_to_utf8_strict(std::span<const std::uint8_t> bytes);

// Joins a single-byte escape of a lead byte and a following pair-escape trail character into one
// pair escape. Returns `text` itself (moved, not copied) when it holds no single-byte escape.
[[nodiscard]] std::string merge_raw_byte_escapes(std::string text);

// UTF-8 to Shift_JIS, escapes turned back into their bytes; characters Shift_JIS cannot represent
// become decimal numeric character references ("&#65533;").
[[nodiscard]] std::vector<std::uint8_t> utf8_to_sjis_preserving(std::string_view text);

// Whether a text read from memory is worth showing in a trace: not empty after trimming NULs at both
// ends, not starting "0x", holding no U+FFFD or its character references, and not all control
// characters (TAB, LF, FF and CR count as text).
[[nodiscard]] bool is_displayable_text(std::string_view text);

}  // namespace quillmere::script
