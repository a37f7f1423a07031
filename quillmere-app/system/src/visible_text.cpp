/*
 * Sorts texts into words for a reader and names for the program by looking at their characters
 * alone. The tests are independent of one another and keep no state between calls; only the file
 * name test trims its input first.
 */
#include "quillmere-app/system/src/visible_text.hpp"

#include <unicode/uchar.h>

#include <array>
#include <string>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/white_space.hpp"

namespace quillmere::app {
namespace {

using platform::text::next_utf8;

bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string_view trim_white_space(std::string_view text) { return platform::text::trim_white_space(text); }

// Walks the text one code point at a time and stops at the first letter outside markup. "<b>Hi" is
// true, "<b>12</b>" is false, and "3 < x" is false because the "<" is never closed.
bool has_visible_letter(std::string_view text) {
  bool in_markup = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = next_utf8(text, pos);
    pos += ch.length;
    const char32_t c = ch.code_point;
    if (in_markup) {
      if (c == '>') in_markup = false;
      continue;
    }
    if (c == '<') {
      in_markup = true;
      continue;
    }
    if (is_ascii_letter(c)) return true;
    // Below U+00AA only the ASCII letters are Alphabetic, so digits and ASCII punctuation skip the
    // ICU lookup.
    if (c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  }
  return false;
}

bool looks_like_game_file_name(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return true;
  if (t.starts_with("__")) return true;
  if (t.find('\\') != std::string_view::npos) return true;
  // Only the text after the last dot counts, and a trailing dot gives no extension. A known
  // extension settles the answer in any letter case, even when the rest of the name holds
  // characters the loop below would refuse.
  if (const auto dot = t.rfind('.'); dot != std::string_view::npos && dot + 1 < t.size()) {
    const std::string_view ext = t.substr(dot + 1);
    if (ext.size() == 2 || ext.size() == 3) {
      static constexpr std::array<std::string_view, 16> kExtensions = {
          "tp", "arc", "_tp", "ogg", "wav", "png", "bmp", "jpg", "mpg", "wmv", "txt", "ini", "dat", "sav", "exe", "dll"};
      const std::string lowered = platform::text::ascii_lower(ext);
      for (std::string_view known : kExtensions)
        if (lowered == known) return true;
    }
  }
  // Without a known extension, every byte must be one usual in names. A single word such as
  // "Hello" therefore counts as a name, while "Hello there" fails at the space and any non-ASCII
  // text at its first such byte.
  for (const char c : t) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '/' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace quillmere::app
