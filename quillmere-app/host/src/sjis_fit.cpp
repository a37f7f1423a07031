#include "quillmere-app/host/src/sjis_fit.hpp"

#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"

namespace quillmere::app {
namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::uint64_t decimal_digits(std::uint32_t value) {
  std::uint64_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

}  // namespace

std::uint64_t sjis_encoded_length(char32_t code_point) {
  if (const auto bytes = platform::text::encode_code_point(platform::text::Charset::ShiftJis, code_point))
    return bytes->size();
  return 3 + decimal_digits(static_cast<std::uint32_t>(code_point));  // "&#" digits ";"
}

std::string fit_text_to_sjis_budget(std::string_view text, std::uint64_t budget, FitMode mode) {
  std::string out;
  if (budget == 0) return out;
  std::uint64_t used = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const bool first = pos == 0;
    const auto ch = platform::text::next_utf8(text, pos);
    pos += ch.length;
    const char32_t c = ch.code_point;
    const bool kept = mode == FitMode::All                 ? true
                      : mode == FitMode::SignedDigits ? is_ascii_digit(c) || (first && c == '-')
                                                      : is_ascii_digit(c) || is_ascii_letter(c);
    if (!kept) continue;
    const std::uint64_t length = sjis_encoded_length(c);
    if (length > budget - used) break;
    used += length;
    platform::text::append_utf8(out, c);
  }
  return out;
}

}  // namespace quillmere::app
