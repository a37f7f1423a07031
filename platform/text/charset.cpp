/*
 * Turns bytes of eight charsets into UTF-8 and UTF-8 back into those bytes. decode and
 * decode_strict wrap the output string in a Sink and pass it to decode_with, which picks the
 * decoder; the Sink decides whether an error is replaced or ends the run. The double-byte charsets
 * compute a linear table index, the pointer, from lead and trail byte, and a table entry of 0
 * means no character. Their encoders search a list of pointers sorted by code point and split the
 * one found back into two bytes. ShiftJisStreamDecoder shares the Shift_JIS byte rules but writes
 * to a caller's buffer and carries a lead byte between calls.
 */
#include "platform/text/charset.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "platform/text/charset_tables.hpp"
#include "platform/text/utf8.hpp"

namespace quillmere::platform::text {
namespace {

namespace t = tables;

// Where decoders put their output. In strict mode the first error stops the decoder.
class Sink {
public:
  // Keeps a reference to `out`, so the string must outlive the sink.
  Sink(std::string& out, bool strict) : out_(out), strict_(strict) {}

  void put(char32_t code_point) { append_utf8(out_, code_point); }

  // Records an error; false tells the decoder to stop.
  [[nodiscard]] bool error() {
    // Recorded before the strict check, so the flag is set in both modes.
    had_errors_ = true;
    if (strict_) return false;
    append_utf8(out_, kReplacementCharacter);
    return true;
  }

  [[nodiscard]] bool had_errors() const { return had_errors_; }

private:
  std::string& out_;
  bool strict_;
  bool had_errors_ = false;
};

using Bytes = std::span<const std::uint8_t>;

constexpr bool in_range(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  return value >= low && value <= high;
}

// ---- Shift_JIS ----------------------------------------------------------------------------------------

constexpr bool is_sjis_lead(std::uint8_t b) { return in_range(b, 0x81, 0x9F) || in_range(b, 0xE0, 0xFC); }

// The code point of the two bytes (lead, trail), or 0 when they are no character. Pointers 8836 to
// 10715 (lead bytes 0xF0 to 0xF9) are the user-defined area and decode to U+E000 upwards.
char32_t sjis_pair(std::uint8_t lead, std::uint8_t trail) {
  // Valid trails are 0x40 to 0x7E (63 values) and 0x80 to 0xFC (125), which makes the 188 cells of
  // a row; 0x7F is a hole.
  if (!in_range(trail, 0x40, 0x7E) && !in_range(trail, 0x80, 0xFC)) return 0;
  // The offsets close the gaps in both bytes: lead 0x9F gives row 30 and 0xE0 row 31, trail 0x7E
  // gives cell 62 and 0x80 cell 63. For example 0x82 0xA0 is 1 * 188 + 95 = 283.
  const std::uint32_t pointer = (lead - (lead < 0xA0 ? 0x81u : 0xC1u)) * 188 + trail - (trail < 0x7F ? 0x40u : 0x41u);
  // 0xF0 0x40 is 47 * 188 = 8836 and gives U+E000; 0xF9 0xFC is 10715 and gives U+E757. This comes
  // before the table lookup, so the table has no say in this area.
  if (in_range(pointer, 8836, 10715)) return 0xE000 - 8836 + pointer;
  return pointer < t::kJis0208Size ? t::kJis0208[pointer] : 0;
}

// The code point of a byte that is a character on its own, or nothing.
constexpr std::optional<char32_t> sjis_single(std::uint8_t b) {
  if (b <= 0x80) return b;
  // Half-width katakana lie in one run: 0xA1 gives U+FF61 and 0xDF gives U+FF9F.
  if (in_range(b, 0xA1, 0xDF)) return 0xFF61 - 0xA1 + b;
  return std::nullopt;
}

// The shared shape of the Shift_JIS, EUC-KR and Big5 decoders: a byte is a character by itself
// (`single`), a lead byte (`is_lead`) or an error; a lead and the next byte form a character when
// `pair` puts one out, else both are an error, except that an ASCII byte after the lead is read again
// on its own. A lead at the end of the input is one error.
template <typename Single, typename IsLead, typename Pair>
bool decode_double_byte(Bytes in, Sink& sink, Single single, IsLead is_lead, Pair pair) {
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b = in[i++];
    // Tested before is_lead, so a byte accepted by both would count as a single character.
    if (const std::optional<char32_t> cp = single(b)) {
      sink.put(*cp);
      continue;
    }
    if (!is_lead(b)) {
      if (!sink.error()) return false;
      continue;
    }
    // In lenient mode this writes one U+FFFD and returns true, which ends the decoding normally.
    if (i == in.size()) return sink.error();
    // Only looked at here; `i` moves past it once it is known to belong to this lead.
    const std::uint8_t trail = in[i];
    // `pair` writes to the sink itself and returns only success, because one Big5 pair can yield
    // two code points.
    if (pair(b, trail)) {
      ++i;
      continue;
    }
    // Keeps ASCII text after a broken lead: in Shift_JIS 0x82 0x20 gives U+FFFD and a space, while
    // 0x82 0xFF gives a single U+FFFD for both bytes.
    if (trail >= 0x80) ++i;
    if (!sink.error()) return false;
  }
  return true;
}

constexpr std::optional<char32_t> ascii_single(std::uint8_t b) {
  return b < 0x80 ? std::optional<char32_t>(b) : std::nullopt;
}

// Lead range of both EUC-KR and Big5. With ascii_single before it, 0x80 and 0xFF are neither
// single nor lead and become errors.
constexpr bool is_euc_lead(std::uint8_t b) { return in_range(b, 0x81, 0xFE); }

bool decode_shift_jis(Bytes in, Sink& sink) {
  return decode_double_byte(in, sink, sjis_single, is_sjis_lead, [&](std::uint8_t lead, std::uint8_t trail) {
    const char32_t cp = sjis_pair(lead, trail);
    if (cp) sink.put(cp);
    return cp != 0;
  });
}

// ---- EUC-KR -----------------------------------------------------------------------------------------

bool decode_euc_kr(Bytes in, Sink& sink) {
  return decode_double_byte(in, sink, ascii_single, is_euc_lead, [&](std::uint8_t lead, std::uint8_t trail) {
    if (!in_range(trail, 0x41, 0xFE)) return false;
    // Rows have 190 cells, trails 0x41 to 0xFE without a hole: 0xB0 0xA1 is 47 * 190 + 96 = 9026.
    const std::size_t pointer = (lead - 0x81u) * 190 + trail - 0x41u;
    // The size check comes first because a valid lead and trail can still point past the end of
    // the table.
    const char32_t cp = pointer < t::kEucKrSize ? t::kEucKr[pointer] : 0;
    if (cp) sink.put(cp);
    return cp != 0;
  });
}

// ---- Big5 ---------------------------------------------------------------------------------------------

bool decode_big5(Bytes in, Sink& sink) {
  return decode_double_byte(in, sink, ascii_single, is_euc_lead, [&](std::uint8_t lead, std::uint8_t trail) {
    if (!in_range(trail, 0x40, 0x7E) && !in_range(trail, 0xA1, 0xFE)) return false;
    // Rows have 157 cells: 63 for trails 0x40 to 0x7E and 94 for 0xA1 to 0xFE. Subtracting 0x62
    // from the upper group makes 0xA1 cell 63, right after 0x7E at cell 62.
    const std::size_t pointer = (lead - 0x81u) * 157 + trail - (trail < 0x7F ? 0x40u : 0x62u);
    // Four pointers stand for a letter with a combining mark, two code points each.
    constexpr std::array<std::pair<std::size_t, std::pair<char32_t, char32_t>>, 4> kCombined{{
        {1133, {0x00CA, 0x0304}}, {1135, {0x00CA, 0x030C}}, {1164, {0x00EA, 0x0304}}, {1166, {0x00EA, 0x030C}},
    }};
    // Looked up before the table, which can hold just one code point per pointer. Pointer 1133 is
    // 7 * 157 + 34, so the bytes 0x88 0x62 give U+00CA U+0304.
    for (const auto& [p, pair] : kCombined) {
      if (p != pointer) continue;
      sink.put(pair.first);
      sink.put(pair.second);
      return true;
    }
    const char32_t cp = pointer < t::kBig5Size ? t::kBig5[pointer] : 0;
    if (cp) sink.put(cp);
    return cp != 0;
  });
}

// ---- GBK (decoded as gb18030) -------------------------------------------------------------------------

// The code point of a four-byte pointer, or 0 when it has none.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
  // Pointers in the gap and above the last one have no character. Without this test the range
  // lookup below would still compute a code point from the nearest range before them.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  // A single exception that the ranges do not express, so it has to be answered before the search.
  if (pointer == 7457) return 0xE7C7;
  const auto* end = t::kGb18030Ranges + t::kGb18030RangesSize;
  // Finds the first range that starts after `pointer`; the one before it is the range that holds
  // it. Within a range, code points rise in step with pointers.
  const auto* it = std::upper_bound(t::kGb18030Ranges, end, pointer,
                                    [](std::uint32_t p, const t::Gb18030Range& r) { return p < r.pointer; });
  const t::Gb18030Range& range = *(it - 1);  // the first range starts at pointer 0
  return range.code_point + pointer - range.pointer;
}

bool decode_gbk(Bytes in, Sink& sink) {
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t first = in[i++];
    if (first < 0x80) {
      sink.put(first);
      continue;
    }
    // The one-byte euro sign, the same byte that encode_gbk writes for U+20AC.
    if (first == 0x80) {
      sink.put(0x20AC);
      continue;
    }
    if (first == 0xFF) {
      if (!sink.error()) return false;
      continue;
    }
    if (i == in.size()) return sink.error();
    const std::uint8_t second = in[i];
    // A digit as second byte selects the four-byte form; two-byte trails start at 0x40, so the
    // forms cannot be confused.
    if (in_range(second, 0x30, 0x39)) {
      // Four-byte form: first, 0x30..0x39, 0x81..0xFE, 0x30..0x39. When it breaks off, the bytes
      // after `first` are read again; at the end of the input the whole rest is one error.
      if (i + 1 == in.size()) return sink.error();
      const std::uint8_t third = in[i + 1];
      if (!in_range(third, 0x81, 0xFE)) {
        // `i` still stands on the second byte here: 0x81 0x30 0x41 gives U+FFFD, then "0" and "A".
        if (!sink.error()) return false;
        continue;
      }
      if (i + 2 == in.size()) return sink.error();
      const std::uint8_t fourth = in[i + 2];
      if (!in_range(fourth, 0x30, 0x39)) {
        if (!sink.error()) return false;
        continue;
      }
      // All four bytes are consumed before the lookup, so a well-formed sequence without a
      // character counts as one error.
      i += 3;
      // A mixed-radix number: the last byte has 10 values, the third 126, the second 10, hence the
      // weights 10, 1260 and 12600. 0x90 0x30 0x81 0x30 is 15 * 12600 = 189000, the first pointer
      // after the gap.
      const std::uint32_t pointer =
          (first - 0x81u) * 12600 + (second - 0x30u) * 1260 + (third - 0x81u) * 10 + fourth - 0x30u;
      if (const char32_t cp = gb18030_ranges_code_point(pointer)) {
        sink.put(cp);
      } else if (!sink.error()) {
        return false;
      }
      continue;
    }
    if (in_range(second, 0x40, 0x7E) || in_range(second, 0x80, 0xFE)) {
      // Same layout as Shift_JIS trails, with 0x7F left out, but 190 cells wide. The index reaches
      // 125 * 190 + 189 = 23939, so the table must have an entry for each of 23940 pointers, 0
      // where there is no character.
      const std::size_t pointer = (first - 0x81u) * 190 + second - (second < 0x7F ? 0x40u : 0x41u);
      if (const char32_t cp = t::kGb18030[pointer]) {
        sink.put(cp);
        ++i;
        continue;
      }
    }
    // Reached for a bad trail and for an unmapped pair alike; as in decode_double_byte, an ASCII
    // second byte is left to be read again.
    if (second >= 0x80) ++i;
    if (!sink.error()) return false;
  }
  return true;
}

// ---- windows-1251 -------------------------------------------------------------------------------------

bool decode_windows_1251(Bytes in, Sink& sink) {
  // Each byte stands alone, so an unmapped one, with table entry 0, costs exactly one error and
  // nothing is read again.
  for (const std::uint8_t b : in) {
    if (b < 0x80) {
      sink.put(b);
    } else if (const char32_t cp = t::kWindows1251[b - 0x80]) {
      sink.put(cp);
    } else if (!sink.error()) {
      return false;
    }
  }
  return true;
}

// ---- UTF-8 and UTF-16 ---------------------------------------------------------------------------------

bool decode_utf8(Bytes in, Sink& sink) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = next_utf8(text, i);
    // Moves on for valid and invalid sequences alike, so one invalid result gives one error; the
    // loop relies on a length of at least 1.
    i += c.length;
    if (c.valid) {
      sink.put(c.code_point);
    } else if (!sink.error()) {
      return false;
    }
  }
  return true;
}

bool decode_utf16(Bytes in, bool big_endian, Sink& sink) {
  // Reads two bytes, so callers must first check that i + 1 lies within the input.
  const auto unit_at = [&](std::size_t i) -> char32_t {
    return big_endian ? (in[i] << 8 | in[i + 1]) : (in[i + 1] << 8 | in[i]);
  };
  std::size_t i = 0;
  while (i + 1 < in.size()) {
    const char32_t unit = unit_at(i);
    i += 2;
    if (in_range(unit, 0xD800, 0xDBFF)) {
      if (i + 1 >= in.size()) {
        // A lead surrogate at the end (with or without a stray byte) is one error.
        return sink.error();
      }
      const char32_t next = unit_at(i);
      if (in_range(next, 0xDC00, 0xDFFF)) {
        // Each half carries 10 bits: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        sink.put(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        i += 2;
        continue;
      }
      // Only the lead is dropped, so an ordinary character, or a new lead, after a broken one is
      // not lost.
      if (!sink.error()) return false;  // `next` is read again
      continue;
    }
    // A trail that followed a lead was consumed above, so one met here stands alone.
    if (in_range(unit, 0xDC00, 0xDFFF)) {
      if (!sink.error()) return false;
      continue;
    }
    sink.put(unit);
  }
  if (i < in.size()) return sink.error();  // an odd byte at the end
  return true;
}

// Returns false only with a strict sink, since that is the only one whose error() stops a decoder.
bool decode_with(Charset charset, Bytes in, Sink& sink) {
  switch (charset) {
    case Charset::ShiftJis: return decode_shift_jis(in, sink);
    case Charset::Gbk: return decode_gbk(in, sink);
    case Charset::EucKr: return decode_euc_kr(in, sink);
    case Charset::Big5: return decode_big5(in, sink);
    case Charset::Windows1251: return decode_windows_1251(in, sink);
    case Charset::Utf8: return decode_utf8(in, sink);
    case Charset::Utf16Le: return decode_utf16(in, false, sink);
    case Charset::Utf16Be: return decode_utf16(in, true, sink);
  }
  // Reached only for a value outside the enumerators; charset_name falls back to UTF-8 as well.
  return decode_utf8(in, sink);
}

// ---- encoders -------------------------------------------------------------------------------------------

// The pointer an encoder order lists for `code_point`.
template <typename Entry>
std::optional<std::uint32_t> find_pointer(const std::uint16_t* order, std::size_t order_size, const Entry* table,
                                          char32_t code_point) {
  const std::uint16_t* end = order + order_size;
  // `order` holds table indexes sorted by the code point they lead to, so this is a binary search
  // through the table. Where several listed pointers share a code point, the first one wins.
  const std::uint16_t* it =
      std::lower_bound(order, end, code_point, [&](std::uint16_t p, char32_t cp) { return table[p] < cp; });
  // lower_bound gives the first entry not below the code point, which may be a larger one, so
  // equality has to be tested.
  if (it == end || table[*it] != code_point) return std::nullopt;
  return *it;
}

std::optional<CodePointBytes> encode_shift_jis(char32_t cp) {
  if (cp <= 0x80) return CodePointBytes{static_cast<std::uint8_t>(cp)};
  // These two share their bytes with backslash and tilde, so they do not survive a round trip:
  // sjis_single reads 0x5C and 0x7E back as ASCII.
  if (cp == 0x00A5) return CodePointBytes{0x5C};
  if (cp == 0x203E) return CodePointBytes{0x7E};
  if (in_range(cp, 0xFF61, 0xFF9F)) return CodePointBytes{static_cast<std::uint8_t>(cp - 0xFF61 + 0xA1)};
  // Replaced before the search, so the minus sign gets the bytes of the full-width hyphen-minus.
  if (cp == 0x2212) cp = 0xFF0D;
  const auto pointer = find_pointer(t::kShiftJisEncodeOrder, t::kShiftJisEncodeOrderSize, t::kJis0208, cp);
  if (!pointer) return std::nullopt;
  // The reverse of sjis_pair: pointer 283 is row 1, cell 95, which gives 0x82 0xA0. The limits
  // 0x1F and 0x3F are the first row and cell after the gaps.
  const std::uint32_t lead = *pointer / 188;
  const std::uint32_t trail = *pointer % 188;
  return CodePointBytes{static_cast<std::uint8_t>(lead + (lead < 0x1F ? 0x81 : 0xC1)),
                        static_cast<std::uint8_t>(trail + (trail < 0x3F ? 0x40 : 0x41))};
}

std::optional<CodePointBytes> encode_euc_kr(char32_t cp) {
  if (cp < 0x80) return CodePointBytes{static_cast<std::uint8_t>(cp)};
  const auto pointer = find_pointer(t::kEucKrEncodeOrder, t::kEucKrEncodeOrderSize, t::kEucKr, cp);
  if (!pointer) return std::nullopt;
  // Trails have no hole here, so one offset is enough: pointer 9026 is row 47, cell 96, giving
  // 0xB0 0xA1.
  return CodePointBytes{static_cast<std::uint8_t>(*pointer / 190 + 0x81),
                        static_cast<std::uint8_t>(*pointer % 190 + 0x41)};
}

// Private-use code points that older tables gave to these two-byte codes; they still encode there.
constexpr std::array<std::pair<char32_t, std::uint16_t>, 18> kGbkLegacyPrivateUse{{
    {0xE78D, 0xA6D9}, {0xE78E, 0xA6DA}, {0xE78F, 0xA6DB}, {0xE790, 0xA6DC}, {0xE791, 0xA6DD}, {0xE792, 0xA6DE},
    {0xE793, 0xA6DF}, {0xE794, 0xA6EC}, {0xE795, 0xA6ED}, {0xE796, 0xA6F3}, {0xE81E, 0xFE59}, {0xE826, 0xFE61},
    {0xE82B, 0xFE66}, {0xE82C, 0xFE67}, {0xE832, 0xFE6D}, {0xE843, 0xFE7E}, {0xE854, 0xFE90}, {0xE864, 0xFEA0},
}};

std::optional<CodePointBytes> encode_gbk(char32_t cp) {
  if (cp < 0x80) return CodePointBytes{static_cast<std::uint8_t>(cp)};
  // Refused before the lookup, so whatever the table holds for it does not matter.
  if (cp == 0xE5E5) return std::nullopt;
  if (cp == 0x20AC) return CodePointBytes{0x80};
  // Checked before the table, so these fixed codes win over a pointer found there. U+E78D becomes
  // 0xA6 0xD9, high byte first.
  for (const auto& [pua, code] : kGbkLegacyPrivateUse) {
    if (pua == cp) return CodePointBytes{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)};
  }
  const auto pointer = find_pointer(t::kGbkEncodeOrder, t::kGbkEncodeOrderSize, t::kGb18030, cp);
  if (!pointer) return std::nullopt;  // GBK has no four-byte form
  // Undoes the two-byte index of decode_gbk; cells from 63 on skip the trail byte 0x7F.
  const std::uint32_t trail = *pointer % 190;
  return CodePointBytes{static_cast<std::uint8_t>(*pointer / 190 + 0x81),
                        static_cast<std::uint8_t>(trail + (trail < 0x3F ? 0x40 : 0x41))};
}

std::optional<CodePointBytes> encode_big5(char32_t cp) {
  if (cp < 0x80) return CodePointBytes{static_cast<std::uint8_t>(cp)};
  const auto pointer = find_pointer(t::kBig5EncodeOrder, t::kBig5EncodeOrderSize, t::kBig5, cp);
  if (!pointer) return std::nullopt;
  // Undoes the index of decode_big5: cell 62 becomes 0x7E and cell 63 jumps to 0xA1.
  const std::uint32_t trail = *pointer % 157;
  return CodePointBytes{static_cast<std::uint8_t>(*pointer / 157 + 0x81),
                        static_cast<std::uint8_t>(trail + (trail < 0x3F ? 0x40 : 0x62))};
}

std::optional<CodePointBytes> encode_windows_1251(char32_t cp) {
  if (cp < 0x80) return CodePointBytes{static_cast<std::uint8_t>(cp)};
  // A scan of the upper half is enough for so small a table. Unmapped entries are 0 and cannot
  // match, because ASCII, including 0, has already returned.
  for (std::size_t i = 0; i < t::kWindows1251Size; ++i) {
    if (t::kWindows1251[i] == cp) return CodePointBytes{static_cast<std::uint8_t>(0x80 + i)};
  }
  return std::nullopt;
}

CodePointBytes encode_utf8(char32_t cp) {
  char buffer[4];
  const std::size_t n = write_utf8(cp, buffer);
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
  // CodePointBytes takes its length from a braced list, so each length needs its own list.
  switch (n) {
    case 1: return {b(0)};
    case 2: return {b(0), b(1)};
    case 3: return {b(0), b(1), b(2)};
    default: return {b(0), b(1), b(2), b(3)};
  }
}

CodePointBytes encode_utf16(char32_t cp, bool big_endian) {
  // Splits a 16-bit unit into bytes in output order, the first of the pair being written first.
  const auto unit = [&](char32_t u) -> std::pair<std::uint8_t, std::uint8_t> {
    const auto hi = static_cast<std::uint8_t>(u >> 8);
    const auto lo = static_cast<std::uint8_t>(u & 0xFF);
    return big_endian ? std::pair{hi, lo} : std::pair{lo, hi};
  };
  if (cp < 0x10000) {
    const auto [a, b] = unit(cp);
    return {a, b};
  }
  // U+1F600 minus 0x10000 is 0xF600: the upper 10 bits, 0x3D, give 0xD83D and the lower 10 bits,
  // 0x200, give 0xDE00. In little-endian order that is 3D D8 00 DE.
  const auto [a, b] = unit(0xD800 + ((cp - 0x10000) >> 10));
  const auto [c, d] = unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
  return {a, b, c, d};
}

}  // namespace

CodePointBytes::CodePointBytes(std::initializer_list<std::uint8_t> bytes) {
  // Anything past the fourth byte is cut off, so size_ never exceeds the array.
  size_ = static_cast<std::uint8_t>(std::min(bytes.size(), bytes_.size()));
  std::copy_n(bytes.begin(), size_, bytes_.begin());
}

std::string_view charset_name(Charset charset) {
  switch (charset) {
    case Charset::ShiftJis: return "shift_jis";
    case Charset::Gbk: return "gbk";
    case Charset::EucKr: return "euc-kr";
    case Charset::Big5: return "big5";
    case Charset::Windows1251: return "windows-1251";
    case Charset::Utf8: return "utf-8";
    case Charset::Utf16Le: return "utf-16le";
    case Charset::Utf16Be: return "utf-16be";
  }
  return "utf-8";
}

std::optional<Charset> charset_from_label(std::string_view label) {
  // Names must be entered in lower case: only the caller's label is folded during the comparison.
  static constexpr std::pair<std::string_view, Charset> kLabels[] = {
      {"unicode-1-1-utf-8", Charset::Utf8}, {"unicode11utf8", Charset::Utf8}, {"unicode20utf8", Charset::Utf8},
      {"utf-8", Charset::Utf8}, {"utf8", Charset::Utf8}, {"x-unicode20utf8", Charset::Utf8},
      {"unicodefffe", Charset::Utf16Be}, {"utf-16be", Charset::Utf16Be},
      {"csunicode", Charset::Utf16Le}, {"iso-10646-ucs-2", Charset::Utf16Le}, {"ucs-2", Charset::Utf16Le},
      {"unicode", Charset::Utf16Le}, {"unicodefeff", Charset::Utf16Le}, {"utf-16", Charset::Utf16Le},
      {"utf-16le", Charset::Utf16Le},
      {"cp1251", Charset::Windows1251}, {"windows-1251", Charset::Windows1251}, {"x-cp1251", Charset::Windows1251},
      {"chinese", Charset::Gbk}, {"csgb2312", Charset::Gbk}, {"csiso58gb231280", Charset::Gbk},
      {"gb2312", Charset::Gbk}, {"gb_2312", Charset::Gbk}, {"gb_2312-80", Charset::Gbk}, {"gbk", Charset::Gbk},
      {"iso-ir-58", Charset::Gbk}, {"x-gbk", Charset::Gbk},
      {"big5", Charset::Big5}, {"big5-hkscs", Charset::Big5}, {"cn-big5", Charset::Big5}, {"csbig5", Charset::Big5},
      {"x-x-big5", Charset::Big5},
      {"csshiftjis", Charset::ShiftJis}, {"ms932", Charset::ShiftJis}, {"ms_kanji", Charset::ShiftJis},
      {"shift-jis", Charset::ShiftJis}, {"shift_jis", Charset::ShiftJis}, {"sjis", Charset::ShiftJis},
      {"windows-31j", Charset::ShiftJis}, {"x-sjis", Charset::ShiftJis},
      {"cseuckr", Charset::EucKr}, {"csksc56011987", Charset::EucKr}, {"euc-kr", Charset::EucKr},
      {"iso-ir-149", Charset::EucKr}, {"korean", Charset::EucKr}, {"ks_c_5601-1987", Charset::EucKr},
      {"ks_c_5601-1989", Charset::EucKr}, {"ksc5601", Charset::EucKr}, {"ksc_5601", Charset::EucKr},
      {"windows-949", Charset::EucKr},
  };
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!label.empty() && is_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_space(label.back())) label.remove_suffix(1);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [name, charset] : kLabels) {
    // The length test must come first, since std::equal reads as many characters from the label as
    // the name has.
    if (name.size() == label.size() &&
        std::equal(name.begin(), name.end(), label.begin(), [&](char a, char b) { return a == lower(b); })) {
      return charset;
    }
  }
  return std::nullopt;
}

DecodeResult decode(Charset charset, std::span<const std::uint8_t> bytes) {
  // The mark wins over the caller's charset and is cut off before decoding, so it does not show up
  // in the text. Input shorter than a mark fails the size tests and is taken as it is.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    charset = Charset::Utf8;
    bytes = bytes.subspan(3);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    charset = Charset::Utf16Be;
    bytes = bytes.subspan(2);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    charset = Charset::Utf16Le;
    bytes = bytes.subspan(2);
  }
  DecodeResult result;
  // Only a first guess: a two-byte character can take three bytes in UTF-8, and the string then
  // grows.
  result.text.reserve(bytes.size());
  // A lenient sink never stops a decoder, so the result of decode_with carries no news and errors
  // are read from the sink.
  Sink sink(result.text, false);
  (void)decode_with(charset, bytes, sink);
  result.had_errors = sink.had_errors();
  return result;
}

std::optional<std::string> decode_strict(Charset charset, std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  Sink sink(text, true);
  // Text decoded before the error is discarded; callers get the whole text or nothing.
  if (!decode_with(charset, bytes, sink)) return std::nullopt;
  return text;
}

std::optional<CodePointBytes> encode_code_point(Charset charset, char32_t code_point) {
  // Lets the encoders below assume a valid scalar value; encode_utf16, for one, would turn a
  // larger number into wrong surrogates.
  if (code_point > 0x10FFFF || in_range(code_point, 0xD800, 0xDFFF)) return std::nullopt;
  switch (charset) {
    case Charset::ShiftJis: return encode_shift_jis(code_point);
    case Charset::Gbk: return encode_gbk(code_point);
    case Charset::EucKr: return encode_euc_kr(code_point);
    case Charset::Big5: return encode_big5(code_point);
    case Charset::Windows1251: return encode_windows_1251(code_point);
    case Charset::Utf8: return encode_utf8(code_point);
    case Charset::Utf16Le: return encode_utf16(code_point, false);
    case Charset::Utf16Be: return encode_utf16(code_point, true);
  }
  return std::nullopt;
}

EncodeResult encode(Charset charset, std::string_view text) {
  EncodeResult result;
  result.bytes.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = next_utf8(text, i);
    i += c.length;
    // The encoders for these charsets all write ASCII as the same single byte, so the lookup can
    // be skipped. UTF-16 needs two bytes even for ASCII and takes the long way.
    if (c.code_point < 0x80 && charset != Charset::Utf16Le && charset != Charset::Utf16Be) {
      result.bytes.push_back(static_cast<std::uint8_t>(c.code_point));
      continue;
    }
    if (const auto encoded = encode_code_point(charset, c.code_point)) {
      result.bytes.insert(result.bytes.end(), encoded->begin(), encoded->end());
      continue;
    }
    result.had_errors = true;
    char reference[16];
    // The longest reference, "&#1114111;", has 10 characters, so 16 bytes leave room for the
    // terminator, which is not copied.
    const int n = std::snprintf(reference, sizeof reference, "&#%u;", static_cast<unsigned>(c.code_point));
    result.bytes.insert(result.bytes.end(), reference, reference + n);
  }
  return result;
}

ShiftJisStreamDecoder::Result ShiftJisStreamDecoder::decode(std::span<const std::uint8_t> input, std::span<char> output,
                                                            bool last) {
  Result result{Status::InputEmpty, 0, 0};
  // Writes without checking the space, so `fits` has to be asked first for each character.
  const auto emit = [&](char32_t cp) { result.bytes_written += write_utf8(cp, output.data() + result.bytes_written); };
  const auto fits = [&](char32_t cp) { return output.size() - result.bytes_written >= utf8_length(cp); };
  const auto malformed = [&](std::size_t length) {
    result.status = Status::Malformed;
    result.malformed_length = length;
    return result;
  };

  // 0 can mark "nothing pending" because it is not a lead byte.
  if (pending_lead_ != 0) {
    if (input.empty()) {
      // An empty call in mid-stream keeps the lead for the next one.
      if (!last) return result;
      pending_lead_ = 0;
      return malformed(1);
    }
    // Cleared up front so that the error paths cannot report the same lead twice; only the
    // full-output path puts it back.
    const std::uint8_t lead = std::exchange(pending_lead_, 0);
    const std::uint8_t trail = input[0];
    if (const char32_t cp = sjis_pair(lead, trail)) {
      if (!fits(cp)) {
        // Neither byte is used up: the lead returns to the decoder and bytes_read stays 0, so the
        // next call tries the same pair again.
        pending_lead_ = lead;
        result.status = Status::OutputFull;
        return result;
      }
      emit(cp);
      // Only the trail belongs to this input. With 0x82 at the end of one call and 0xA0 at the
      // start of the next, the second call reads one byte.
      result.bytes_read = 1;
    } else {
      if (trail >= 0x80) result.bytes_read = 1;
      // Here malformed_length exceeds bytes_read by one, because the lead was counted as read by
      // the earlier call.
      return malformed(trail >= 0x80 ? 2 : 1);
    }
  }

  // Starts after the trail of a pending lead, if there was one; bytes_read serves as the read
  // position throughout.
  while (result.bytes_read < input.size()) {
    const std::uint8_t b = input[result.bytes_read];
    if (const auto single = sjis_single(b)) {
      if (!fits(*single)) {
        result.status = Status::OutputFull;
        return result;
      }
      emit(*single);
      ++result.bytes_read;
      continue;
    }
    if (!is_sjis_lead(b)) {
      ++result.bytes_read;
      return malformed(1);
    }
    // The lead counts as read in both cases. When more input may follow it is kept in
    // pending_lead_, and the status stays InputEmpty.
    if (result.bytes_read + 1 == input.size()) {
      ++result.bytes_read;
      if (last) return malformed(1);
      pending_lead_ = b;
      return result;
    }
    const std::uint8_t trail = input[result.bytes_read + 1];
    if (const char32_t cp = sjis_pair(b, trail)) {
      // Both bytes stay unread when the character does not fit, so nothing has to be stored for
      // the retry.
      if (!fits(cp)) {
        result.status = Status::OutputFull;
        return result;
      }
      emit(cp);
      result.bytes_read += 2;
      continue;
    }
    // The lead byte is malformed; a non-ASCII follower goes with it, an ASCII one stays unread.
    if (trail >= 0x80) {
      result.bytes_read += 2;
      return malformed(2);
    }
    // The ASCII follower becomes the first byte of the caller's next call and is decoded there as
    // a character of its own.
    ++result.bytes_read;
    return malformed(1);
  }
  return result;
}

}  // namespace quillmere::platform::text
