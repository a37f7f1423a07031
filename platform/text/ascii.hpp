#pragma once
// ASCII-only case folding for the host's setting words and file names: other bytes stay as they are,
// so UTF-8 text passes through unchanged.

#include <string>
#include <string_view>

namespace quillmere::platform::text {

// A copy with the ASCII letters in lower case.
[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

}  // namespace quillmere::platform::text
