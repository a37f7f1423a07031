#pragma once
// Text measured and cut by its size in Shift_JIS, the game's encoding, while it stays UTF-8: a player's
// answer fits the byte count the game asked for, a text handed to the game stays below 256 bytes, and a
// legacy layout counts a two-byte character as a full cell and a one-byte character as half a cell. The
// encoding is the WHATWG Shift_JIS encoder's; a character it cannot encode counts as its decimal numeric
// character reference ("&#" digits ";"). Texts are read as UTF-8 with ill-formed bytes as U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::app {

// Which characters an answer keeps.
enum class FitMode : std::uint8_t {
  All = 0,           // every character
  SignedDigits = 1,  // ASCII digits, and a "-" only as the very first character of the input
  Alphanumeric = 2,  // ASCII letters and digits (any mode byte above 1)
};
[[nodiscard]] constexpr FitMode fit_mode_from_byte(std::uint8_t mode) {
  return mode == 0 ? FitMode::All : mode == 1 ? FitMode::SignedDigits : FitMode::Alphanumeric;
}

// Bytes the encoder writes for one character.
[[nodiscard]] std::uint64_t sjis_encoded_length(char32_t code_point);

// The characters of `text` that `mode` keeps; with a `max_bytes` above 0, taken in order while the
// encoding of the result stays within `max_bytes` (the first character that would pass it ends the
// text). A `max_bytes` of 0 never cuts.
[[nodiscard]] std::string encode_sjis_with_mode(std::string_view text, std::uint64_t max_bytes, FitMode mode);

// `text` unchanged when its encoding is shorter than 256 bytes; otherwise its longest prefix, cut at a
// character, whose encoding stays below 256 bytes.
[[nodiscard]] std::string encode_sjis_truncated(std::string_view text);

// A character encoded in more than one byte is `cell` wide, any other `cell` / 2 (truncated); the sum,
// held at the u32 maximum.
[[nodiscard]] std::uint32_t legacy_text_width(std::string_view text, std::uint32_t cell);

}  // namespace quillmere::app
