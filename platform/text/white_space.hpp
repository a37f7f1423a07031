#pragma once
// Unicode White_Space and trimming by it: the settings words and language tags the host sends are
// trimmed the same way everywhere. The property's set is small and fixed, so no Unicode library is asked.

#include <string_view>

#include "platform/text/utf8.hpp"

namespace quillmere::platform::text {

// The characters with the Unicode White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` without leading and trailing White_Space; an ill-formed byte is not white space.
[[nodiscard]] inline std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = next_utf8(text, pos);
    if (!ch.valid || !is_white_space(ch.code_point)) {
      if (begin == text.size()) begin = pos;
      end = pos + ch.length;
    }
    pos += ch.length;
  }
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace quillmere::platform::text
