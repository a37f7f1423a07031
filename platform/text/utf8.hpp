#pragma once
// Small UTF-8 helpers shared by the character-set facade and the text code above it.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::platform::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Writes the UTF-8 form of `code_point` (at most U+10FFFF; callers never pass surrogates) to `out`,
// which has room for 4 bytes, and returns the number of bytes written.
inline std::size_t write_utf8(char32_t code_point, char* out) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

// Appends the UTF-8 form of `code_point` to `out`.
inline void append_utf8(std::string& out, char32_t code_point) {
  char buffer[4];
  out.append(buffer, write_utf8(code_point, buffer));
}

// Number of UTF-8 bytes of `code_point`.
[[nodiscard]] constexpr std::size_t utf8_length(char32_t code_point) {
  return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

struct Utf8Char {
  char32_t code_point;  // U+FFFD for an ill-formed sequence
  std::size_t length;   // bytes taken, at least 1 when text remains
  bool valid;
};

// Reads the character at `pos` (which must be < text.size()). An ill-formed sequence gives U+FFFD and
// covers its maximal well-formed prefix (at least one byte), as the UTF-8 decoder of the WHATWG
// Encoding Standard does, so walking a text this way yields what decoding it with replacement yields.
[[nodiscard]] inline Utf8Char next_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t needed = 0;
  char32_t code = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    needed = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
    needed = 2;
    code = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
    needed = 3;
    code = b0 & 0x07;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t seen = 1; seen <= needed; ++seen) {
    if (pos + seen >= text.size()) return {kReplacementCharacter, seen, false};
    const unsigned char b = byte(pos + seen);
    if (b < lower || b > upper) return {kReplacementCharacter, seen, false};
    lower = 0x80;
    upper = 0xBF;
    code = (code << 6) | (b & 0x3F);
  }
  return {code, needed + 1, true};
}

// The text of some bytes with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] inline std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char c = next_utf8(bytes, pos);
    if (c.valid) text.append(bytes.substr(pos, c.length));
    else append_utf8(text, kReplacementCharacter);
    pos += c.length;
  }
  return text;
}

// The characters of a text, each ill-formed sequence as U+FFFD.
[[nodiscard]] inline std::u32string decode_utf8(std::string_view text) {
  std::u32string chars;
  chars.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = next_utf8(text, pos);
    chars.push_back(c.code_point);
    pos += c.length;
  }
  return chars;
}

// Unicode White_Space: the word separators of free text.
[[nodiscard]] constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the longest prefix of `text` of at most `max_bytes` bytes that does not end inside a
// character: the cut moves back over continuation bytes.
[[nodiscard]] constexpr std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// Whether a cut at `offset` falls between two characters (the ends count).
[[nodiscard]] constexpr bool is_utf8_boundary(std::string_view text, std::size_t offset) {
  return offset == 0 || offset == text.size() ||
         (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80);
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = next_utf8(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

// Makes `text` valid UTF-8 in place, each ill-formed sequence replaced by U+FFFD; a valid text is left
// untouched (and not copied).
inline void make_valid_utf8(std::string& text) {
  if (!is_valid_utf8(text)) text = utf8_lossy(text);
}

}  // namespace quillmere::platform::text
