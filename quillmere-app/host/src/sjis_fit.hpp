#pragma once
// Fitting a player's answer into a Shift_JIS byte budget: the game's buffers hold Shift_JIS, so an
// answer is cut where its encoding would overflow, never inside a character.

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

// Bytes the WHATWG Shift_JIS encoder writes for one character; a character it cannot encode counts as
// its decimal numeric character reference ("&#" digits ";").
[[nodiscard]] std::uint64_t sjis_encoded_length(char32_t code_point);

// The kept characters of `text` (UTF-8; ill-formed bytes read as U+FFFD) taken in order while the
// Shift_JIS encoding of the result stays within `budget` bytes; the first character that would exceed
// it ends the text. A budget of 0 gives the empty text.
[[nodiscard]] std::string fit_text_to_sjis_budget(std::string_view text, std::uint64_t budget, FitMode mode);

}  // namespace quillmere::app
