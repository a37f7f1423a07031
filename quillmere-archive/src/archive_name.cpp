// Entry names are stored as raw bytes in whatever code page the archive tool ran under. The cascade
// below tries the encodings in the order that tells them apart best: most names are ASCII or
// Shift_JIS; Korean and Cyrillic releases look like damaged Shift_JIS, and Chinese releases like
// Shift_JIS that fails outright.

#include <algorithm>

#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-archive/src/archive_format.hpp"

namespace quillmere::archive {
namespace {

using platform::text::Charset;

template <typename P>
bool any_code_point(std::string_view utf8, P&& predicate) {
  for (std::size_t i = 0; i < utf8.size();) {
    const platform::text::Utf8Char c = platform::text::next_utf8(utf8, i);
    if (predicate(c.code_point)) return true;
    i += c.length;
  }
  return false;
}

bool has_hangul_byte_pair(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] < 0x80 || i + 1 >= bytes.size()) {
      ++i;
      continue;
    }
    if (bytes[i] >= 0xB0 && bytes[i] <= 0xC8 && bytes[i + 1] >= 0xA1 && bytes[i + 1] <= 0xFE) return true;
    i += 2;
  }
  return false;
}

bool looks_korean(std::span<const std::uint8_t> bytes, std::string_view text) {
  const bool hangul = any_code_point(text, [](char32_t cp) { return cp >= 0xAC00 && cp <= 0xD7A3; });
  const bool ideograph = any_code_point(text, [](char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; });
  return hangul && !ideograph && has_hangul_byte_pair(bytes);
}

// Every high byte is one windows-1251 uses for Cyrillic letters (Ё, ё, А..я).
bool cyrillic_bytes_only(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](std::uint8_t b) { return b < 0x80 || b == 0xA8 || b == 0xB8 || b >= 0xC0; });
}

std::string as_text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::string decode_archive_name(std::span<const std::uint8_t> bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; })) return as_text(bytes);
  if (auto utf8 = platform::text::decode_strict(Charset::Utf8, bytes)) return *std::move(utf8);

  const std::optional<std::string> sjis = platform::text::decode_strict(Charset::ShiftJis, bytes);
  if (sjis && !any_code_point(*sjis, [](char32_t cp) { return cp >= 0xFF61 && cp <= 0xFF9F; })) return *sjis;

  if (auto korean = platform::text::decode_strict(Charset::EucKr, bytes); korean && looks_korean(bytes, *korean))
    return *std::move(korean);

  const bool cyrillic_hint =
      std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0xE0 || b == 0xB8; });
  if (cyrillic_bytes_only(bytes) && (cyrillic_hint || !sjis)) {
    if (auto cyrillic = platform::text::decode_strict(Charset::Windows1251, bytes)) return *std::move(cyrillic);
  }

  if (!sjis) {
    if (auto gbk = platform::text::decode_strict(Charset::Gbk, bytes)) return *std::move(gbk);
    // Lenient decoding honours a leading byte-order mark (UTF-8, UTF-16LE, UTF-16BE) and drops it;
    // without one it is Shift_JIS with U+FFFD for what does not decode.
    return platform::text::decode(Charset::ShiftJis, bytes).text;
  }
  return *sjis;
}

}  // namespace quillmere::archive
