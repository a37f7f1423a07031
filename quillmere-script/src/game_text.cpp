/*
 * Converts game byte strings to engine text and back, and classifies single characters for line
 * layout and text detection. On the way in, either decoder turns bytes it cannot keep as
 * characters into single-byte escapes, and the merge step can then join such an escape with the
 * character after it into a pair escape. On the way out, the encoder writes both escape forms back
 * as raw bytes and sends the text between them through the Shift_JIS encoder. The functions share
 * constant tables and no mutable state, so the order of calls matters only through the data passed
 * along.
 */
#include "quillmere-script/src/game_text.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "platform/text/utf8.hpp"

namespace quillmere::script {
namespace {

namespace text = platform::text;

// Line-start-forbidden characters as Shift_JIS codes, and the same characters in Unicode.
constexpr std::array<std::uint16_t, 36> kForbiddenSjis{
    0x21,   0x29,   0x2C,   0x2E,   0x3A,   0x3B,   0x3F,   0x5D,   0x7D,   0xA1,   0xA4,   0xA5,
    0xDE,   0xDF,   0x8141, 0x8142, 0x8143, 0x8144, 0x8146, 0x8147, 0x8148, 0x8149, 0x814A, 0x814B,
    0x815D, 0x8165, 0x8167, 0x816A, 0x816C, 0x816E, 0x8170, 0x8172, 0x8174, 0x8176, 0x8178, 0x817A,
};
// Both tables are searched for membership only, so the order of entries carries no meaning. A
// character added to one needs its counterpart in the other, or the answer will depend on the
// encoding of the text.
constexpr std::array<char32_t, 36> kForbiddenUnicode{
    0x21,   0x29,   0x2C,   0x2E,   0x3A,   0x3B,   0x3F,   0x5D,   0x7D,   0xFF61, 0xFF64, 0xFF65,
    0xFF9E, 0xFF9F, 0x3001, 0x3002, 0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F, 0xFF01, 0x309B, 0x309C,
    0x2010, 0x2018, 0x201C, 0xFF09, 0x3015, 0xFF3D, 0xFF5D, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011,
};

// The whole value is compared, so a two-byte code must arrive as lead << 8 | trail; a lone trail
// byte would be looked up as a single-byte character.
bool is_forbidden_sjis(std::uint32_t code) {
  return std::ranges::find(kForbiddenSjis, code) != kForbiddenSjis.end();
}

bool is_forbidden_unicode(char32_t code) {
  return std::ranges::find(kForbiddenUnicode, code) != kForbiddenUnicode.end();
}

// The 58 trail bytes of the tunnel-character table, ascending.
constexpr std::array<std::uint8_t, 58> kPairTrails = [] {
  std::array<std::uint8_t, 58> trails{};
  std::size_t n = 0;
  // The range holds 63 values and the predicate rejects five, which fills the 58 slots exactly. If
  // the predicate accepted more, the write past the array would stop compilation; if fewer, zeros
  // would be left at the end.
  for (std::uint32_t b = 0x01; b <= 0x3F; ++b)
    if (is_pair_escape_trail(b)) trails[n++] = static_cast<std::uint8_t>(b);
  return trails;
}();

constexpr bool is_single_byte_escape(char32_t c) { return c >= kSingleByteEscapeBase && c <= kSingleByteEscapeBase + 0xFF; }

void append_escape(std::string& out, std::uint8_t b) { text::append_utf8(out, kSingleByteEscapeBase + b); }

// A cheap test on two bytes that lets callers skip the full decoding pass. It does not check the
// third byte, so malformed text may also answer true.
bool contains_single_byte_escape(std::string_view s) {
  // U+F700..U+F7FF are EF 9C 80 .. EF 9F BF.
  for (std::size_t i = s.find('\xEF'); i != std::string_view::npos && i + 1 < s.size(); i = s.find('\xEF', i + 1)) {
    const auto next = static_cast<std::uint8_t>(s[i + 1]);
    if (next >= 0x9C && next <= 0x9F) return true;
  }
  return false;
}

void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

platform::text::Charset to_charset(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::ShiftJis: return text::Charset::ShiftJis;
    case TextEncoding::Gbk: return text::Charset::Gbk;
    case TextEncoding::EucKr: return text::Charset::EucKr;
    case TextEncoding::Windows1251: return text::Charset::Windows1251;
    case TextEncoding::Utf8: return text::Charset::Utf8;
  }
  // Reached only by a value outside the enumerators; is_double_byte_lead falls back to Shift_JIS
  // in the same way.
  return text::Charset::ShiftJis;
}

std::optional<char32_t> sjis_ext_code_for_index(std::uint32_t index) {
  // 59 lead bytes (31 from 0x81, 28 from 0xE0) times 58 trails give 3422 codes.
  if (index > 3421) return std::nullopt;
  // 1798 is 31 * 58, the first index past lead 0x9F. There index / 58 is 31, and 31 + 0xC1 gives
  // 0xE0, skipping 0xA0..0xDF. Index 3421 gives lead 0xFB and the last trail, 0x3F.
  const std::uint32_t lead = index / 58 + (index < 1798 ? 0x81 : 0xC1);
  return kPairEscapeBase + (lead << 8 | kPairTrails[index % 58]);
}

bool is_double_byte_lead(std::uint8_t b, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Gbk:
    case TextEncoding::EucKr: return b >= 0x81 && b <= 0xFE;
    case TextEncoding::Windows1251:
    case TextEncoding::Utf8: return false;
    case TextEncoding::ShiftJis: break;
  }
  return is_sjis_lead_byte(b);
}

std::vector<std::span<const std::uint8_t>> split_text_units(std::span<const std::uint8_t> bytes,
                                                            TextEncoding encoding) {
  std::vector<std::span<const std::uint8_t>> units;
  for (std::size_t i = 0; i < bytes.size();) {
    // The trail byte is not examined, so a lead byte takes whatever follows it. The minimum keeps
    // a lead in last position as a unit of one byte.
    const std::size_t length = std::min<std::size_t>(is_double_byte_lead(bytes[i], encoding) ? 2 : 1, bytes.size() - i);
    // The slices point into the caller's bytes, which must outlive the result.
    units.push_back(bytes.subspan(i, length));
    i += length;
  }
  return units;
}

TextKind detect_text_kind(std::span<const std::uint8_t> bytes) {
  int sequences = 0;
  std::size_t i = 0;
  while (i < bytes.size() && bytes[i] != 0) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // These are continuation bytes without a lead, or the leads 0xC0 and 0xC1, which could only
    // start overlong forms.
    if (b <= 0xC1) return TextKind::Legacy;
    const std::size_t length = static_cast<std::size_t>(std::countl_one(b));  // 2..8
    if (bytes.size() - i < length) return TextKind::Legacy;
    // A 0 byte inside a sequence fails this range check, so a text that ends in mid-sequence is
    // Legacy.
    for (std::size_t k = 1; k < length; ++k)
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return TextKind::Legacy;
    i += length;
    // Stopping here bounds the scan when the bytes run on to the end of memory; whatever follows
    // the sixth sequence has no influence.
    if (++sequences == 6) return TextKind::Utf8;
  }
  return sequences > 0 ? TextKind::Utf8 : TextKind::Ascii;
}

TextCharInfo text_char_info(std::span<const std::uint8_t> bytes) {
  // Empty input still reports a length of 1, with code 0.
  if (bytes.empty()) return {1, 0, 0, 0};
  const std::uint8_t b0 = bytes[0];
  switch (detect_text_kind(bytes)) {
    case TextKind::Legacy:
      if (is_sjis_lead_byte(b0) || b0 == 0xFF) {
        // A missing second byte reads as 0 while the length stays 2, so byte_length can exceed the
        // bytes that are left.
        const std::uint8_t b1 = bytes.size() > 1 ? bytes[1] : 0;
        return {2, static_cast<std::uint32_t>(b0 << 8 | b1), 1, 0};
      }
      // Legacy results leave the line-start flag at 0 whatever the character;
      // is_line_start_forbidden answers that question once the encoding is known.
      return {1, b0, 0, 0};
    case TextKind::Ascii:
    case TextKind::Utf8:
      break;
  }
  if (b0 < 0x80) return {1, b0, 0, is_forbidden_sjis(b0) ? 1u : 0u};
  // The upper bound keeps 7 - length from going negative for lead 0xFF, which has eight leading
  // ones. For E3 81 82 the length is 3, the mask 0x0F, and the code grows from 0x3 to 0xC1 to
  // 0x3042.
  const int length = std::clamp(std::countl_one(b0), 2, 7);
  // The bits below the length prefix and its zero, then six bits of each continuation byte; bits
  // shifted out of 32 are lost, as the reader has always done.
  std::uint32_t code = b0 & ((1u << (7 - length)) - 1);
  for (int k = 1; k < length; ++k) {
    const std::uint32_t b = static_cast<std::size_t>(k) < bytes.size() ? bytes[k] : 0;
    code = code << 6 | (b & 0x3F);
  }
  // Half-width katakana and its punctuation take three bytes in UTF-8 but count as single width;
  // other multi-byte characters count as double.
  const bool half_width = code >= 0xFF61 && code <= 0xFF9F;
  return {static_cast<std::uint32_t>(length), code, half_width ? 0u : 1u, is_forbidden_unicode(code) ? 1u : 0u};
}

bool is_line_start_forbidden(std::uint16_t code, TextEncoding encoding) {
  // Codes below 0x80 skip the conversion and are looked up directly in every encoding.
  if (code < 0x80 || encoding == TextEncoding::ShiftJis) return is_forbidden_sjis(code);
  // The GBK code 0xA3AC, for example, decodes to U+FF0C, which encodes to 0x8143 in Shift_JIS, a
  // code in the forbidden table.
  const std::array<std::uint8_t, 2> pair{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)};
  const text::DecodeResult decoded = text::decode(to_charset(encoding), pair);
  if (decoded.had_errors) return false;
  const text::EncodeResult sjis = text::encode(text::Charset::ShiftJis, decoded.text);
  if (sjis.had_errors || sjis.bytes.size() != 2) return false;
  return is_forbidden_sjis(static_cast<std::uint32_t>(sjis.bytes[0] << 8 | sjis.bytes[1]));
}

std::optional<std::vector<std::uint8_t>> normalize_sjis_codes(std::span<const std::uint8_t> bytes) {
  std::optional<std::vector<std::uint8_t>> copy;
  // Runs at the first unit that changes and takes over the bytes before it. From then on unchanged
  // units must be appended too, hence the "else if (copy)" branches below.
  const auto start_copy = [&](std::size_t upto) {
    if (copy) return;
    copy.emplace();
    copy->reserve(bytes.size() + 8);
    copy->assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(upto));
  };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    // A lead byte in last position has no partner and is handled below as a single byte.
    if (is_sjis_lead_byte(b) && i + 1 < bytes.size()) {
      const std::uint32_t code = static_cast<std::uint32_t>(b << 8 | bytes[i + 1]);
      if (code == 0xEF40) {
        start_copy(i);
        copy->insert(copy->end(), {0x84, 0x9F});
      } else if (code > 0xEF40) {
        start_copy(i);  // user-defined and extension rows are dropped
      } else if (copy) {
        copy->insert(copy->end(), {b, bytes[i + 1]});
      }
      i += 2;
      continue;
    }
    // Only a 0x7F standing alone gets here; one in trail position was consumed with its lead
    // above.
    if (b == 0x7F) {
      start_copy(i);
      copy->insert(copy->end(), {0x81, 0x5C});
    } else if (copy) {
      copy->push_back(b);
    }
    ++i;
  }
  // Input made up wholly of dropped codes gives an empty vector, not nothing, so callers must test
  // for presence rather than emptiness.
  return copy;
}

std::string sjis_to_utf8_preserving(std::span<const std::uint8_t> bytes) {
  // Worst case: three output bytes per input byte (an escape, or half-width katakana).
  std::string out(3 * bytes.size() + 4, '\0');
  std::size_t written = 0;
  const auto put_escape = [&](std::uint8_t b) {
    if (out.size() - written < 3) out.resize(out.size() + 64);
    written += text::write_utf8(kSingleByteEscapeBase + b, out.data() + written);
  };
  std::span<const std::uint8_t> rest = bytes;
  for (;;) {
    // Each pass starts with a fresh decoder, so no state is carried over from a malformed
    // sequence.
    text::ShiftJisStreamDecoder decoder;
    const auto r = decoder.decode(rest, std::span(out).subspan(written), true);
    written += r.bytes_written;
    if (r.status == text::ShiftJisStreamDecoder::Status::InputEmpty) break;
    if (r.status == text::ShiftJisStreamDecoder::Status::OutputFull) {
      out.resize(out.size() + 64);  // not reached with the reservation above
      rest = rest.subspan(r.bytes_read);
      continue;
    }
    // The decoder may have read beyond the malformed sequence, so its end is found by stepping
    // back. With bytes_read 5, read_after 1 and malformed_length 1, byte 3 is escaped and decoding
    // resumes at byte 4.
    const std::size_t end = r.bytes_read > r.read_after ? r.bytes_read - r.read_after : 0;
    const std::size_t begin = end > r.malformed_length ? end - r.malformed_length : 0;
    for (std::size_t k = begin; k < end; ++k) put_escape(rest[k]);
    // Without this exit, a result that consumed nothing would repeat forever.
    if (r.bytes_read <= r.read_after) break;
    rest = rest.subspan(r.bytes_read - r.read_after);
  }
  out.resize(written);
  return out;
}

std::string sjis_to_utf8_strict(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = i + 1 < bytes.size() && is_sjis_lead_byte(bytes[i]) ? 2 : 1;
    const std::span<const std::uint8_t> unit = bytes.subspan(i, length);
    const text::DecodeResult decoded = text::decode(text::Charset::ShiftJis, unit);
    if (!decoded.had_errors && !decoded.text.empty()) {
      const text::Utf8Char c = text::next_utf8(decoded.text, 0);
      const bool one_char = c.length == decoded.text.size();
      const bool private_use = c.code_point >= 0xE000 && c.code_point <= 0xF8FF;
      if (one_char && !private_use) {
        const auto back = text::encode_code_point(text::Charset::ShiftJis, c.code_point);
        // Two codes can decode to one character, as 0x81CA and 0xEEF9 both do for U+FFE2. The
        // encoder returns one form, so the other must be escaped to survive a round trip.
        if (back && std::ranges::equal(back->span(), unit)) {
          out += decoded.text;
          i += length;
          continue;
        }
      }
    }
    // An undecodable pair gives up only its first byte: 81 20 becomes U+F781 and then an ordinary
    // space.
    if (length == 2 && decoded.had_errors) {
      append_escape(out, unit[0]);  // the second byte starts the next unit
      i += 1;
      continue;
    }
    // A pair that decodes but is rejected above is escaped whole, so its trail is not reread as a
    // character: F0 40 becomes U+F7F0 U+F740.
    for (const std::uint8_t b : unit) append_escape(out, b);
    i += length;
  }
  return out;
}

std::string merge_raw_byte_escapes(std::string text) {
  if (!contains_single_byte_escape(text)) return text;
  std::string out;
  out.reserve(text.size());
  const std::string_view s(text);
  std::size_t i = 0;
  while (i < s.size()) {
    const text::Utf8Char c = text::next_utf8(s, i);
    if (!c.valid || !is_single_byte_escape(c.code_point) || i + c.length == s.size()) {
      out.append(s.substr(i, c.length));
      i += c.length;
      continue;
    }
    const text::Utf8Char g = text::next_utf8(s, i + c.length);
    // The second character is not consumed here, because it may itself be an escape that starts a
    // pair.
    if (!g.valid || g.code_point > 0xFF) {
      out.append(s.substr(i, c.length));  // g is looked at on its own next
      i += c.length;
      continue;
    }
    const auto lead = static_cast<std::uint8_t>(c.code_point - kSingleByteEscapeBase);
    // U+F781 followed by U+0005 becomes U+F8105, which utf8_to_sjis_preserving writes as 81 05.
    if (is_sjis_lead_byte(lead) && is_pair_escape_trail(g.code_point)) {
      text::append_utf8(out, kPairEscapeBase + (static_cast<char32_t>(lead) << 8 | g.code_point));
    } else {
      // Stepping over both is fine: g is at most 0xFF, so it cannot be an escape that begins
      // another pair.
      out.append(s.substr(i, c.length + g.length));
    }
    i += c.length + g.length;
  }
  return out;
}

std::vector<std::uint8_t> utf8_to_sjis_preserving(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::size_t segment = 0;
  // Encodes the ordinary text from segment up to end. It must run before an escape's bytes are
  // pushed, or the output order would change.
  const auto flush = [&](std::size_t end) {
    if (end == segment) return;
    text::EncodeResult encoded = text::encode(text::Charset::ShiftJis, s.substr(segment, end - segment));
    if (out.empty()) {
      out = std::move(encoded.bytes);
    } else {
      append_bytes(out, encoded.bytes);
    }
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const text::Utf8Char c = text::next_utf8(s, i);
    const bool single = c.valid && is_single_byte_escape(c.code_point);
    // A plane-15 code point that fails the rule stays in the current segment and goes to the
    // encoder like other text.
    const bool pair = c.valid && is_valid_pair_escape(c.code_point);
    if (single || pair) {
      flush(i);
      if (single) {
        out.push_back(static_cast<std::uint8_t>(c.code_point - kSingleByteEscapeBase));
      } else {
        const std::uint32_t code = c.code_point - kPairEscapeBase;
        out.insert(out.end(), {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)});
      }
      segment = i + c.length;
    }
    i += c.length;
  }
  flush(s.size());
  return out;
}

bool is_displayable_text(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  if (s.empty() || s.starts_with("0x")) return false;
  if (s.find("\xEF\xBF\xBD") != std::string_view::npos || s.find("&#65533;") != std::string_view::npos ||
      s.find("&#xFFFD;") != std::string_view::npos)
    return false;
  for (std::size_t i = 0; i < s.size();) {
    const text::Utf8Char c = text::next_utf8(s, i);
    const char32_t cp = c.code_point;
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    // The first character that is not a control decides, so control characters elsewhere in the
    // text do not disqualify it.
    if (!control || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') return true;
    i += c.length;
  }
  return false;
}

}  // namespace quillmere::script
