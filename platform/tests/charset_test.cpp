#include "platform/text/charset.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/utf8.hpp"

namespace quillmere::platform::text {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string utf8(std::u32string_view code_points) {
  std::string s;
  for (char32_t c : code_points) append_utf8(s, c);
  return s;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CharsetDecode, FollowsTheStandardsDecoders) {
  struct Case {
    Charset charset;
    Bytes input;
    std::u32string want;
    bool errors;
  };
  const Case cases[] = {
      // Shift_JIS: 0x80 is U+0080, half-width katakana, the user-defined rows, a lead before ASCII
      // leaves the ASCII byte to be read again, a lead before a non-ASCII byte takes it along.
      {Charset::ShiftJis, {0x80, 0xB1, 0x82, 0xA0}, U"\u0080\uFF71\u3042", false},
      {Charset::ShiftJis, {0xF0, 0x40, 0xF9, 0xFC}, U"\uE000\uE757", false},
      {Charset::ShiftJis, {0x81, 0x21}, U"\uFFFD!", true},
      {Charset::ShiftJis, {0x85, 0x80, 0x41}, U"\uFFFDA", true},
      {Charset::ShiftJis, {0xA0, 0xFD, 0x82}, U"\uFFFD\uFFFD\uFFFD", true},
      {Charset::ShiftJis, {0xED, 0x40, 0xFA, 0x40}, U"\u7E8A\u2170", false},
      // GBK decodes as gb18030: 0x80 is the euro sign, four-byte sequences and their ranges, the
      // 2022 remapping of former private-use codes, broken-off four-byte forms.
      {Charset::Gbk, {0x80, 0xA2, 0xE3}, U"\u20AC\u20AC", false},
      {Charset::Gbk, {0x81, 0x30, 0x81, 0x30, 0x84, 0x31, 0xA4, 0x39}, U"\u0080\uFFFF", false},
      {Charset::Gbk, {0x90, 0x30, 0x81, 0x30, 0xE3, 0x32, 0x9A, 0x35}, U"\U00010000\U0010FFFF", false},
      {Charset::Gbk, {0x84, 0x31, 0xA5, 0x30}, U"\uFFFD", true},  // pointer in the gap of the ranges
      {Charset::Gbk, {0x81, 0x35, 0xF4, 0x37}, U"\uE7C7", false},
      {Charset::Gbk, {0xA6, 0xD9, 0xFE, 0x59}, U"\uFE10\u9FB4", false},
      {Charset::Gbk, {0x81, 0x30, 0x41}, U"\uFFFD0A", true},
      {Charset::Gbk, {0x81, 0x30, 0x81, 0x41}, U"\uFFFD0\u4E04", true},
      {Charset::Gbk, {0x81, 0x30, 0x81}, U"\uFFFD", true},  // cut off at the end: one error
      {Charset::Gbk, {0xFF, 0x81}, U"\uFFFD\uFFFD", true},
      // Big5: the four pointers that stand for two code points; a plane-2 character.
      {Charset::Big5, {0x88, 0x62, 0x88, 0xA5}, U"\u00CA\u0304\u00EA\u030C", false},
      {Charset::Big5, {0x87, 0x40, 0x87, 0x45}, U"\u43F0\U00027267", false},
      {Charset::Big5, {0xA4, 0x40, 0x80}, U"\u4E00\uFFFD", true},
      {Charset::EucKr, {0xB0, 0xA1, 0x81, 0x41, 0xFF}, U"\uAC00\uAC02\uFFFD", true},
      {Charset::Windows1251, {0xC0, 0x98, 0x41}, U"\u0410\u0098A", false},
      // UTF-8: maximal subparts become one U+FFFD each.
      {Charset::Utf8, {0xE3, 0x81, 0x41, 0xED, 0xA0, 0x80}, U"\uFFFDA\uFFFD\uFFFD\uFFFD", true},
      {Charset::Utf8, {0xF0, 0x9F, 0x98, 0x80}, U"\U0001F600", false},
      // UTF-16: pairs, a lone lead before another unit, a lone trail, an odd byte at the end.
      {Charset::Utf16Le, {0x3D, 0xD8, 0x00, 0xDE, 0x41, 0x00}, U"\U0001F600A", false},
      {Charset::Utf16Le, {0x3D, 0xD8, 0x41, 0x00, 0x00, 0xDC}, U"\uFFFDA\uFFFD", true},
      {Charset::Utf16Be, {0x00, 0x41, 0xD8}, U"A\uFFFD", true},
      {Charset::Utf16Be, {0xD8, 0x3D, 0x00}, U"\uFFFD", true},
  };
  for (const Case& c : cases) {
    const DecodeResult got = decode(c.charset, c.input);
    EXPECT_EQ(got.text, utf8(c.want)) << charset_name(c.charset) << " case " << (&c - cases);
    EXPECT_EQ(got.had_errors, c.errors)
        << charset_name(c.charset) << " case " << (&c - cases);
  }
}

TEST(CharsetDecode, ByteOrderMarkOverridesTheEncodingAndIsRemoved) {
  EXPECT_EQ(decode(Charset::ShiftJis, Bytes{0xEF, 0xBB, 0xBF, 0xE3, 0x81, 0x82}).text, "\xE3\x81\x82");
  EXPECT_EQ(decode(Charset::Gbk, Bytes{0xFF, 0xFE, 0x42, 0x30}).text, "\xE3\x81\x82");
  EXPECT_EQ(decode(Charset::Utf8, Bytes{0xFE, 0xFF, 0x30, 0x42}).text, "\xE3\x81\x82");
  EXPECT_EQ(decode(Charset::Utf16Le, Bytes{0xEF, 0xBB, 0xBF}).text, "");
  // Without a full mark nothing is removed.
  EXPECT_EQ(decode(Charset::Windows1251, Bytes{0xEF, 0xBB}).text, "\xD0\xBF\xC2\xBB");
}

TEST(CharsetDecode, StrictFailsOnAnyErrorAndSniffsNoMark) {
  EXPECT_EQ(decode_strict(Charset::ShiftJis, Bytes{0x82, 0xA0, 0x41}), "\xE3\x81\x82" "A");
  EXPECT_EQ(decode_strict(Charset::ShiftJis, Bytes{0x82}), std::nullopt);
  EXPECT_EQ(decode_strict(Charset::ShiftJis, Bytes{0x81, 0x21}), std::nullopt);
  EXPECT_EQ(decode_strict(Charset::Gbk, Bytes{0x84, 0x31, 0xA5, 0x30}), std::nullopt);
  EXPECT_EQ(decode_strict(Charset::Utf8, Bytes{0xEF, 0xBB, 0xBF, 0x41}), "\xEF\xBB\xBF" "A");
  EXPECT_EQ(decode_strict(Charset::Utf8, Bytes{0xC0, 0x80}), std::nullopt);
  EXPECT_EQ(decode_strict(Charset::Utf16Le, Bytes{0x41, 0x00, 0x42}), std::nullopt);
  EXPECT_EQ(decode_strict(Charset::Windows1251, Bytes{0xFF}), "\xD1\x8F");
}

TEST(CharsetEncode, FollowsTheStandardsEncoders) {
  struct Case {
    Charset charset;
    std::u32string text;
    Bytes want;
    bool errors;
  };
  const Case cases[] = {
      // Shift_JIS: yen and overline to ASCII, minus sign as full-width hyphen-minus, half-width
      // katakana, characters of the NEC-selected IBM rows through the IBM rows, NEC row 13
      // duplicates through JIS X 0208, the user-defined area not at all.
      {Charset::ShiftJis, U"\u00A5\u203E\u2212\uFF71\u0080", {0x5C, 0x7E, 0x81, 0x7C, 0xB1, 0x80}, false},
      {Charset::ShiftJis, U"\u2170\u2160\u2252\u7E8A", {0xFA, 0x40, 0x87, 0x54, 0x81, 0xE0, 0xFA, 0x5C}, false},
      {Charset::ShiftJis, U"\uE000", bytes_of("&#57344;"), true},
      {Charset::ShiftJis, U"a\uFFFDb", bytes_of("a&#65533;b"), true},
      // GBK: the euro sign as 0x80, no four-byte forms, U+E5E5 refused, former private-use codes.
      {Charset::Gbk, U"\u20AC\u3000\uE78D\uFE10", {0x80, 0xA1, 0xA1, 0xA6, 0xD9, 0xA6, 0xD9}, false},
      {Charset::Gbk, U"\u0080\uE5E5", bytes_of("&#128;&#58853;"), true},
      // Big5: six code points take their last pointer; the HKSCS rows below 0xA1 are not used.
      {Charset::Big5, U"\u2550\u5341\u20AC", {0xF9, 0xF9, 0xA4, 0x51, 0xA3, 0xE1}, false},
      {Charset::Big5, U"\u00CA", bytes_of("&#202;"), true},
      {Charset::EucKr, U"\uAC00", {0xB0, 0xA1}, false},
      {Charset::Windows1251, U"\u0401\u0098\u20AC", {0xA8, 0x98, 0x88}, false},
      {Charset::Utf8, U"\U0001F600", {0xF0, 0x9F, 0x98, 0x80}, false},
      {Charset::Utf16Le, U"A\U0001F600", {0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE}, false},
      {Charset::Utf16Be, U"A", {0x00, 0x41}, false},
  };
  for (const Case& c : cases) {
    const EncodeResult got = encode(c.charset, utf8(c.text));
    EXPECT_EQ(got.bytes, c.want) << charset_name(c.charset) << " case " << (&c - cases);
    EXPECT_EQ(got.had_errors, c.errors) << charset_name(c.charset) << " case " << (&c - cases);
  }
}

TEST(CharsetEncode, InvalidUtf8InputCountsAsReplacementCharacters) {
  EXPECT_EQ(encode(Charset::ShiftJis, "a\xFF" "b").bytes, bytes_of("a&#65533;b"));
  EXPECT_EQ(encode(Charset::Utf8, "a\xE3\x81").bytes, bytes_of("a\xEF\xBF\xBD"));
}

TEST(CharsetEncode, CodePointOutsideUnicodeOrSurrogateHasNoBytes) {
  for (Charset c : {Charset::ShiftJis, Charset::Utf8, Charset::Utf16Le}) {
    EXPECT_FALSE(encode_code_point(c, 0xD800));
    EXPECT_FALSE(encode_code_point(c, 0x110000));
  }
  EXPECT_EQ(encode_code_point(Charset::Utf8, 0x10FFFF), (CodePointBytes{0xF4, 0x8F, 0xBF, 0xBF}));
}

TEST(CharsetLabels, TakesTheStandardsLabelsOnly) {
  struct Case {
    std::string_view label;
    std::optional<Charset> want;
  };
  const Case cases[] = {
      {"shift_jis", Charset::ShiftJis}, {" SJIS\t", Charset::ShiftJis}, {"Windows-31J", Charset::ShiftJis},
      {"ms_kanji", Charset::ShiftJis}, {"x-gbk", Charset::Gbk},          {"GB2312", Charset::Gbk},
      {"windows-949", Charset::EucKr}, {"korean", Charset::EucKr},      {"big5-hkscs", Charset::Big5},
      {"cp1251", Charset::Windows1251}, {"utf8", Charset::Utf8},        {"utf-16", Charset::Utf16Le},
      {"unicodefffe", Charset::Utf16Be}, {"gb18030", std::nullopt},     {"cp932", std::nullopt},
      {"iso-8859-5", std::nullopt},    {"shift_jis\v", std::nullopt},   {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(charset_from_label(c.label), c.want) << c.label;
  for (Charset c : {Charset::ShiftJis, Charset::Gbk, Charset::EucKr, Charset::Big5, Charset::Windows1251,
                    Charset::Utf8, Charset::Utf16Le, Charset::Utf16Be})
    EXPECT_EQ(charset_from_label(charset_name(c)), c);
}

// Feeds the stream decoder as the lossless decoding above it does and records what it reports.
std::string stream_events(const Bytes& input, std::size_t output_size, bool split) {
  ShiftJisStreamDecoder decoder;
  std::string events;
  std::vector<char> output(output_size);
  std::span<const std::uint8_t> rest(input);
  const std::size_t cut = split ? input.size() / 2 : input.size();
  std::span<const std::uint8_t> part = rest.first(cut);
  bool last = !split;
  for (int guard = 0; guard < 64; ++guard) {
    const auto r = decoder.decode(part, output, last);
    events += std::string(output.data(), r.bytes_written);
    switch (r.status) {
      case ShiftJisStreamDecoder::Status::InputEmpty:
        if (last) return events;
        part = rest.subspan(cut);
        last = true;
        continue;
      case ShiftJisStreamDecoder::Status::OutputFull:
        events += "|full|";
        break;
      case ShiftJisStreamDecoder::Status::Malformed:
        events += "|bad " + std::to_string(r.malformed_length) + "+" + std::to_string(r.read_after) + "|";
        break;
    }
    part = part.subspan(r.bytes_read);
  }
  return events + "|stuck|";
}

TEST(ShiftJisStream, ReportsMalformedSequencesWithoutReplacing) {
  // A lead before ASCII: the lead alone, the ASCII byte is read again.
  EXPECT_EQ(stream_events({0x81, 0x21, 0x82, 0xA0}, 64, false), "|bad 1+0|!\xE3\x81\x82");
  // A lead before a non-ASCII byte that is no trail: both bytes.
  EXPECT_EQ(stream_events({0x85, 0x80, 0x41}, 64, false), "|bad 2+0|A");
  EXPECT_EQ(stream_events({0xA0, 0x41, 0x82}, 64, false), "|bad 1+0|A|bad 1+0|");
  EXPECT_EQ(stream_events({0xF0, 0x40}, 64, false), "\xEE\x80\x80");
}

TEST(ShiftJisStream, HoldsALeadByteAcrossCallsUntilTheLastInput) {
  EXPECT_EQ(stream_events({0x41, 0x82, 0xA0, 0x42}, 64, true), "A\xE3\x81\x82" "B");
  EXPECT_EQ(stream_events({0x41, 0x82}, 64, true), "A|bad 1+0|");
  EXPECT_EQ(stream_events({0x41, 0x82, 0x21, 0x42}, 64, true), "A|bad 1+0|!B");
}

TEST(ShiftJisStream, StopsBeforeACharacterThatDoesNotFit) {
  ShiftJisStreamDecoder decoder;
  char out[4];
  const Bytes input{0x41, 0x82, 0xA0, 0x82, 0xA2};
  auto r = decoder.decode(input, std::span(out, 4), true);
  EXPECT_EQ(r.status, ShiftJisStreamDecoder::Status::OutputFull);
  EXPECT_EQ(r.bytes_read, 3u);
  EXPECT_EQ(r.bytes_written, 4u);
  r = decoder.decode(std::span(input).subspan(3), std::span(out, 2), true);
  EXPECT_EQ(r.status, ShiftJisStreamDecoder::Status::OutputFull);
  EXPECT_EQ(r.bytes_read, 0u);
  r = decoder.decode(std::span(input).subspan(3), std::span(out, 3), true);
  EXPECT_EQ(r.status, ShiftJisStreamDecoder::Status::InputEmpty);
  EXPECT_EQ(std::string(out, 3), "\xE3\x81\x84");
}

}  // namespace
}  // namespace quillmere::platform::text
