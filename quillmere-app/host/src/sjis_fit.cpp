/*
 * Measures and cuts UTF-8 text by the bytes it would take in Shift_JIS. Each measurement walks the
 * text character by character and asks sjis_encoded_length for the cost. Both cutting functions
 * share one loop and differ in their byte limit and in which characters they keep.
 */
#include "quillmere-app/host/src/sjis_fit.hpp"

#include <algorithm>
#include <limits>

#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"

namespace quillmere::app {
namespace {

// Below this many bytes a text handed to the game passes whole.
constexpr std::uint64_t kTruncatedSjisLimit = 256;

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::uint64_t decimal_digits(std::uint32_t value) {
  // Starts at 1 so that 0 counts as one digit.
  std::uint64_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// The characters of `text` kept while their encoded lengths, summed, stay within `limit` bytes (the
// encoder keeps no state between characters, so a text's length is the sum of its characters').
template <class Keep>
std::string take_within(std::string_view text, std::uint64_t limit, Keep keep) {
  std::string out;
  std::uint64_t used = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const bool first = pos == 0;
    const auto ch = platform::text::next_utf8(text, pos);
    pos += ch.length;
    // A dropped character costs no bytes but still uses up the first position: "a-1" as signed
    // digits gives "1".
    if (!keep(ch.code_point, first)) continue;
    const std::uint64_t length = sjis_encoded_length(ch.code_point);
    // `used` never passes `limit`, so the subtraction cannot wrap, whereas a sum could overflow at
    // the largest limit.
    if (length > limit - used) break;
    used += length;
    platform::text::append_utf8(out, ch.code_point);
  }
  return out;
}

}  // namespace

std::uint64_t sjis_encoded_length(char32_t code_point) {
  if (const auto bytes = platform::text::encode_code_point(platform::text::Charset::ShiftJis, code_point))
    return bytes->size();
  // U+1F600 is 128512, six digits, so it counts as 9 bytes.
  return 3 + decimal_digits(static_cast<std::uint32_t>(code_point));  // "&#" digits ";"
}

std::string encode_sjis_with_mode(std::string_view text, std::uint64_t max_bytes, FitMode mode) {
  const auto keep = [mode](char32_t c, bool first) {
    switch (mode) {
      case FitMode::All: return true;
      case FitMode::SignedDigits: return is_ascii_digit(c) || (first && c == '-');
      case FitMode::Alphanumeric: return is_ascii_digit(c) || is_ascii_letter(c);
    }
    return false;
  };
  return take_within(text, max_bytes == 0 ? std::numeric_limits<std::uint64_t>::max() : max_bytes, keep);
}

std::string encode_sjis_truncated(std::string_view text) {
  std::uint64_t whole = 0;
  // Counting stops once 256 is reached, so a long text is not measured to its end.
  for (std::size_t pos = 0; pos < text.size() && whole < kTruncatedSjisLimit;) {
    const auto ch = platform::text::next_utf8(text, pos);
    pos += ch.length;
    whole += sjis_encoded_length(ch.code_point);
  }
  if (whole < kTruncatedSjisLimit) return std::string(text);
  // With 128 two-byte characters the size is 256, so 127 of them, 254 bytes, are kept.
  return take_within(text, kTruncatedSjisLimit - 1, [](char32_t, bool) { return true; });
}

std::uint32_t legacy_text_width(std::string_view text, std::uint32_t cell) {
  std::uint64_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = platform::text::next_utf8(text, pos);
    pos += ch.length;
    // Halving truncates per character: with a cell of 15, two one-byte characters are 14 wide. A
    // numeric reference takes one cell however long it is.
    width += sjis_encoded_length(ch.code_point) > 1 ? cell : cell / 2;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(width, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace quillmere::app
