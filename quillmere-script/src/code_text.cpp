#include "quillmere-script/src/code_text.hpp"

namespace quillmere::script {

// INTERIM until the character-set tables land on main: UTF-8 and UTF-16 are converted here, and
// Shift_JIS is handled for ASCII only (any other byte makes the text undecodable, which callers treat
// like any malformed text). Replace both bodies by the platform's strict decode and encode.
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Next code point of strict UTF-8 at `i`, or nothing.
std::optional<char32_t> next_utf8(std::span<const std::uint8_t> s, std::size_t& i) {
  const std::uint8_t b = s[i];
  if (b < 0x80) {
    ++i;
    return b;
  }
  int extra = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b >= 0xC2 && b <= 0xDF) { extra = 1; c = b & 0x1F; min = 0x80; }
  else if (b >= 0xE0 && b <= 0xEF) { extra = 2; c = b & 0x0F; min = 0x800; }
  else if (b >= 0xF0 && b <= 0xF4) { extra = 3; c = b & 0x07; min = 0x10000; }
  else return std::nullopt;
  if (s.size() - i <= static_cast<std::size_t>(extra)) return std::nullopt;
  for (int k = 1; k <= extra; ++k) {
    const std::uint8_t t = s[i + k];
    if ((t & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (t & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += static_cast<std::size_t>(extra) + 1;
  return c;
}

std::optional<std::string> decode_utf16(std::span<const std::uint8_t> s, bool little) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto unit = [&](std::size_t k) -> char32_t {
      return little ? (s[k] | (s[k + 1] << 8)) : ((s[k] << 8) | s[k + 1]);
    };
    char32_t c = unit(i);
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 3 >= s.size()) return std::nullopt;
      const char32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_text_strict(platform::text::Charset charset, std::span<const std::uint8_t> bytes) {
  using platform::text::Charset;
  switch (charset) {
    case Charset::Utf8: {
      for (std::size_t i = 0; i < bytes.size();)
        if (!next_utf8(bytes, i)) return std::nullopt;
      return std::string(bytes.begin(), bytes.end());
    }
    case Charset::Utf16Le: return decode_utf16(bytes, true);
    case Charset::Utf16Be: return decode_utf16(bytes, false);
    case Charset::ShiftJis:
      for (std::uint8_t b : bytes)
        if (b >= 0x80) return std::nullopt;
      return std::string(bytes.begin(), bytes.end());
    default: return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> encode_text_strict(platform::text::Charset charset, std::string_view utf8) {
  using platform::text::Charset;
  const std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size());
  std::vector<std::uint8_t> out;
  auto unit = [&](char32_t u) {
    if (charset == Charset::Utf16Le) {
      out.push_back(static_cast<std::uint8_t>(u & 0xFF));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    } else {
      out.push_back(static_cast<std::uint8_t>(u >> 8));
      out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    }
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t begin = i;
    auto c = next_utf8(s, i);
    if (!c) return std::nullopt;
    switch (charset) {
      case Charset::Utf8: out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(begin), s.begin() + static_cast<std::ptrdiff_t>(i)); break;
      case Charset::Utf16Le:
      case Charset::Utf16Be:
        if (*c >= 0x10000) {
          unit(0xD800 + ((*c - 0x10000) >> 10));
          unit(0xDC00 + ((*c - 0x10000) & 0x3FF));
        } else {
          unit(*c);
        }
        break;
      case Charset::ShiftJis:
        if (*c >= 0x80) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*c));
        break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace quillmere::script
