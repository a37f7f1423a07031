#include "quillmere-script/src/game_text.hpp"

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/hex.hpp"

#include "platform/text/utf8.hpp"

namespace quillmere::script {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace text = platform::text;

std::string utf8(std::u32string_view code_points) {
  std::string s;
  for (char32_t c : code_points) text::append_utf8(s, c);
  return s;
}

using quillmere::testing::hex;

Bytes round_trip(const Bytes& bytes) {
  return utf8_to_sjis_preserving(merge_raw_byte_escapes(sjis_to_utf8_preserving(bytes)));
}

TEST(GameTextDecode, LosslessDecodingEscapesWhatShiftJisCannotDecode) {
  struct Case {
    Bytes input;
    std::u32string preserving;
    std::u32string merged;
  };
  const Case cases[] = {
      {{0x82, 0xA0}, U"\u3042", U"\u3042"},
      {{0xFF}, U"\uF7FF", U"\uF7FF"},
      {{0x82}, U"\uF782", U"\uF782"},  // a lead byte at the end
      {{0x81, 0x21}, U"\uF781!", U"\U000F8121"},
      {{0x81, 0x0A}, U"\uF781\n", U"\uF781\n"},  // LF is no pair trail
      {{0x41, 0x85, 0x80, 0x42}, U"A\uF785\uF780B", U"A\uF785\uF780B"},  // a lead and a non-ASCII non-trail
      {{0xA0, 0xFD, 0x01}, U"\uF7A0\uF7FD\u0001", U"\uF7A0\uF7FD\u0001"},  // 0xFD is no lead byte
      {{0xE0, 0x3F, 0x80, 0xDF}, U"\uF7E0?\u0080\uFF9F", U"\U000FE03F\u0080\uFF9F"},
      {{}, U"", U""},
  };
  for (const Case& c : cases) {
    const std::string decoded = sjis_to_utf8_preserving(c.input);
    EXPECT_EQ(decoded, utf8(c.preserving)) << hex(c.input);
    EXPECT_EQ(merge_raw_byte_escapes(decoded), utf8(c.merged)) << hex(c.input);
    EXPECT_EQ(round_trip(c.input), c.input) << hex(c.input);
  }
  // The user-defined rows decode to private-use characters, which do not encode back.
  EXPECT_EQ(sjis_to_utf8_preserving(Bytes{0xF0, 0x40, 0xF9, 0xFC}), utf8(U"\uE000\uE757"));
  EXPECT_EQ(round_trip({0xF0, 0x40}), (Bytes{'&', '#', '5', '7', '3', '4', '4', ';'}));
}

TEST(GameTextDecode, StrictDecodingKeepsOnlyCharactersThatEncodeBackToTheirBytes) {
  struct Case {
    Bytes input;
    std::u32string want;
  };
  const Case cases[] = {
      {{0x82, 0xA0}, U"\u3042"},
      {{0xF0, 0x40}, U"\uF7F0\uF740"},         // private use
      {{0x82, 0x21}, U"\uF782!"},              // malformed pair: the first byte only
      {{0x87, 0x90}, U"\uF787\uF790"},         // decodes, but encodes back as 0x81E0
      {{0x85, 0x80}, U"\uF785\u0080"},         // malformed pair, then 0x80 on its own
      {{0x41, 0xB1, 0x82}, U"A\uFF71\uF782"},  // half-width katakana; a lead at the end
  };
  for (const Case& c : cases) EXPECT_EQ(sjis_to_utf8_strict(c.input), utf8(c.want)) << hex(c.input);
}

TEST(GameTextMerge, ReturnsTheSameTextWhenThereIsNothingToMerge) {
  std::string plain = "a text long enough to live on the heap \xE3\x81\x82";
  const char* buffer = plain.data();
  const std::string merged = merge_raw_byte_escapes(std::move(plain));
  EXPECT_EQ(merged.data(), buffer);
  // Escapes that do not pair stay as they are: at the end, before an escape, before a wide char.
  struct Case {
    std::u32string input, want;
  };
  const Case cases[] = {
      {U"\uF781", U"\uF781"},
      {U"\uF781\uF782\u0001", U"\uF781\U000F8201"},
      {U"\uF781\u3042\u0001", U"\uF781\u3042\u0001"},
      {U"\uF7A0\u0001", U"\uF7A0\u0001"},   // 0xA0 is no lead byte
      {U"\uF7FC\u003F", U"\U000FFC3F"},
      {U"\uF781\u002C\uF781\u0040", U"\uF781,\uF781@"},  // 0x2C and 0x40 are no pair trails
  };
  for (const Case& c : cases) EXPECT_EQ(merge_raw_byte_escapes(utf8(c.input)), utf8(c.want));
}

TEST(GameTextEncode, EscapesTurnBackIntoTheirBytes) {
  struct Case {
    std::u32string input;
    Bytes want;
  };
  const Case cases[] = {
      {U"\U000F8121", {0x81, 0x21}},
      {U"\u3042\uF7FFb\U000F8121c", {0x82, 0xA0, 0xFF, 0x62, 0x81, 0x21, 0x63}},
      // Lead 0x00 is no lead byte: an ordinary character, so its character reference.
      {U"\U000F0041", {'&', '#', '9', '8', '3', '1', '0', '5', ';'}},
      {U"\U000F810A", {'&', '#', '1', '0', '1', '6', '0', '7', '4', ';'}},  // LF is no pair trail
      {U"\uFFFD", {'&', '#', '6', '5', '5', '3', '3', ';'}},
      {U"\u00A5\u2212", {0x5C, 0x81, 0x7C}},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_to_sjis_preserving(utf8(c.input)), c.want);
}

TEST(GameTextNormalize, RewritesOnlyTheListedCodes) {
  struct Case {
    Bytes input;
    std::optional<Bytes> want;  // nothing: unchanged
  };
  const Case cases[] = {
      {{0x41, 0x7F, 0x42}, Bytes{0x41, 0x81, 0x5C, 0x42}},
      {{0xEF, 0x40}, Bytes{0x84, 0x9F}},
      {{0xF0, 0x40}, Bytes{}},
      {{0x82, 0xA0, 0xFC, 0xFC, 0x41, 0xEF, 0x3F}, Bytes{0x82, 0xA0, 0x41, 0xEF, 0x3F}},
      {{0x41, 0x81}, std::nullopt},  // a lone lead at the end is copied
      {{0x81, 0x7F}, std::nullopt},  // 0x7F inside a two-byte unit is part of its code
      {{0x82, 0xA0, 0xEF, 0x3F}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_sjis_codes(c.input), c.want) << hex(c.input);
}

TEST(GameTextUnits, LeadBytesAndUnitsFollowTheEncoding) {
  struct Case {
    std::uint8_t byte;
    bool sjis, gbk, euc_kr, cyrillic, utf8;
  };
  const Case cases[] = {
      {0x80, false, false, false, false, false}, {0x81, true, true, true, false, false},
      {0x9F, true, true, true, false, false},    {0xA0, false, true, true, false, false},
      {0xE0, true, true, true, false, false},    {0xFC, true, true, true, false, false},
      {0xFD, false, true, true, false, false},   {0xFF, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_double_byte_lead(c.byte, TextEncoding::ShiftJis), c.sjis) << int(c.byte);
    EXPECT_EQ(is_double_byte_lead(c.byte, TextEncoding::Gbk), c.gbk) << int(c.byte);
    EXPECT_EQ(is_double_byte_lead(c.byte, TextEncoding::EucKr), c.euc_kr) << int(c.byte);
    EXPECT_EQ(is_double_byte_lead(c.byte, TextEncoding::Windows1251), c.cyrillic) << int(c.byte);
    EXPECT_EQ(is_double_byte_lead(c.byte, TextEncoding::Utf8), c.utf8) << int(c.byte);
  }
  const auto sizes = [](const Bytes& bytes, TextEncoding encoding) {
    std::vector<std::size_t> out;
    std::size_t offset = 0;
    for (auto unit : split_text_units(bytes, encoding)) {
      EXPECT_EQ(unit.data(), bytes.data() + offset);  // slices of the input
      offset += unit.size();
      out.push_back(unit.size());
    }
    return out;
  };
  EXPECT_EQ(sizes({0x82, 0x41, 0x41}, TextEncoding::ShiftJis), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(sizes({0x41, 0xA0, 0x41, 0x81}, TextEncoding::Gbk), (std::vector<std::size_t>{1, 2, 1}));
  EXPECT_EQ(sizes({0xE3, 0x81, 0x82}, TextEncoding::Utf8), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_TRUE(split_text_units({}, TextEncoding::ShiftJis).empty());
}

TEST(GameTextDetect, SixGoodSequencesMakeUtf8) {
  const auto repeat = [](Bytes unit, int n, Bytes tail) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  struct Case {
    Bytes input;
    TextKind want;
  };
  const Case cases[] = {
      {{}, TextKind::Ascii},
      {{'a', 'b', 'c'}, TextKind::Ascii},
      {{0x82, 0xA0}, TextKind::Legacy},
      {{0xE3, 0x81, 0x82}, TextKind::Utf8},
      {repeat({0xC3, 0xA9}, 5, {0x82}), TextKind::Legacy},
      {repeat({0xC3, 0xA9}, 6, {0x82}), TextKind::Utf8},
      {{0xC3, 0xA9, 0x00, 0x82}, TextKind::Utf8},
      {{0x00, 0x82}, TextKind::Ascii},
      {{0xE3, 0x81}, TextKind::Legacy},                  // cut short
      {{0xED, 0xA0, 0x80}, TextKind::Utf8},              // an encoded surrogate counts
      {{0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, TextKind::Utf8},
      {{0xC1, 0x80}, TextKind::Legacy},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_text_kind(c.input), c.want) << hex(c.input);
}

TEST(GameTextCharInfo, ReadsOneCharacterOfTheDetectedKind) {
  struct Case {
    Bytes input;
    TextCharInfo want;
  };
  const Case cases[] = {
      {{}, {1, 0, 0, 0}},
      {{0xFF, 0x41}, {2, 0xFF41, 1, 0}},
      {{0x81, 0x42}, {2, 0x8142, 1, 0}},  // legacy text is never line-start-forbidden
      {{0x82}, {2, 0x8200, 1, 0}},
      {{0xB1, 0x41}, {1, 0xB1, 0, 0}},
      {{0x29}, {1, 0x29, 0, 1}},
      {{0x41}, {1, 0x41, 0, 0}},
      {{0xE3, 0x80, 0x81}, {3, 0x3001, 1, 1}},
      {{0xEF, 0xBD, 0xB1}, {3, 0xFF71, 0, 0}},
      {{0xEF, 0xBD, 0xA1}, {3, 0xFF61, 0, 1}},
      {{0x7D, 0xE3, 0x80, 0x81}, {1, 0x7D, 0, 1}},
      {{0xC3, 0xA9}, {2, 0xE9, 1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(text_char_info(c.input), c.want) << hex(c.input);
}

TEST(GameTextLineStart, ClassifiesThroughShiftJis) {
  struct Case {
    std::uint16_t code;
    TextEncoding encoding;
    bool want;
  };
  const Case cases[] = {
      {0x8142, TextEncoding::ShiftJis, true},  {0x8140, TextEncoding::ShiftJis, false},
      {0x7D, TextEncoding::ShiftJis, true},    {0x7D, TextEncoding::Gbk, true},
      {0x7D, TextEncoding::Windows1251, true}, {0xA1, TextEncoding::ShiftJis, true},
      {0x8165, TextEncoding::ShiftJis, true},  {0x817A, TextEncoding::ShiftJis, true},
      {0xA1A2, TextEncoding::Gbk, true},       // U+3001, Shift_JIS 0x8141
      {0xA1A2, TextEncoding::EucKr, true},     {0xA1A1, TextEncoding::Gbk, false},
      {0xFFFE, TextEncoding::Gbk, false},      // a byte-order mark: no text
      {0x8140, TextEncoding::Gbk, false},      // GBK 0x8140 has no Shift_JIS form
      {0xE380, TextEncoding::Utf8, false},     // not a whole UTF-8 character
      {0x00BB, TextEncoding::Windows1251, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_line_start_forbidden(c.code, c.encoding), c.want) << std::hex << c.code << " " << int(c.encoding);
}

TEST(GameTextTunnel, IndexesNameThePairEscapes) {
  struct Case {
    std::uint32_t index;
    std::optional<char32_t> want;
  };
  const Case cases[] = {
      {0, 0xF8101},    {8, 0xF810B},    {57, 0xF813F},   {58, 0xF8201},           {1797, 0xF9F3F},
      {1798, 0xFE001}, {3421, 0xFFB3F}, {3422, std::nullopt}, {0xFFFFFFFF, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sjis_ext_code_for_index(c.index), c.want) << c.index;
  for (std::uint32_t i = 0; i <= 3421; ++i) EXPECT_TRUE(is_valid_pair_escape(*sjis_ext_code_for_index(i))) << i;
}

TEST(GameTextDisplayable, RejectsEmptyHexReplacementAndControlOnlyText) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {std::string("\0\0", 2), false},
      {"0x1234", false},
      {"0x", false},
      {"a&#65533;", false},
      {"a&#xFFFD;", false},
      {"a\xEF\xBF\xBD", false},
      {"\x01\x02", false},
      {"\xC2\x85\x7F", false},  // U+0085 and DEL are control characters
      {"a", true},
      {"\x01\t\x02", true},
      {std::string("\0a\0", 3), true},
      {"x0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_displayable_text(c.text), c.want) << c.text;
}

// Shift_JIS codes that decode to a character which the encoder writes as another code, so they cannot
// survive decoding and encoding; every other byte sequence does. Which codes these are follows from
// the index tables and is checked exhaustively below.
struct CodeRange {
  std::uint16_t first, last;
};
constexpr CodeRange kNotRoundTripping[] = {
    // NEC row 13 characters that JIS X 0208 also has: the encoder takes the first pointer, so
    // ≒≡∫ go to 0x81E0 0x81DF 0x81E7, √⊥∠ to 0x81E3 0x81DB 0x81DA and ∵∩∪ to 0x81E6 0x81BF 0x81BE.
    {0x8790, 0x8792},
    {0x8795, 0x8797},
    {0x879A, 0x879C},
    // NEC-selected IBM extensions: the encoder skips these rows and writes the IBM rows (0xFA40..)
    // instead, and ￢ (0xEEF9) as 0x81CA.
    {0xED40, 0xEEFC},
    // The user-defined area decodes to U+E000..U+E757, which the encoder cannot represent at all; it
    // writes numeric character references. (Text from VM memory never gets here: the normalisation
    // before decoding drops these codes.)
    {0xF040, 0xF9FC},
    // IBM extensions that NEC row 13 or JIS X 0208 carry earlier: Ⅰ..Ⅹ to 0x8754..0x875D, ￢ to 0x81CA,
    // ㈱ № ℡ to 0x878A 0x8782 0x8784, ∵ to 0x81E6.
    {0xFA4A, 0xFA54},
    {0xFA58, 0xFA5B},
};

bool listed(std::uint32_t code) {
  for (const CodeRange& r : kNotRoundTripping)
    if (code >= r.first && code <= r.last) return true;
  return false;
}

// A listed code that Shift_JIS decodes to a character (the unmapped holes in the ranges become
// escapes and do survive).
bool changes_on_round_trip(std::uint8_t lead, std::uint8_t trail) {
  return listed(static_cast<std::uint32_t>(lead << 8 | trail)) &&
         text::decode_strict(text::Charset::ShiftJis, Bytes{lead, trail}).has_value();
}

TEST(GameTextRoundTrip, EveryShortInputSurvivesExceptTheListedCodes) {
  for (int b = 0; b < 256; ++b) EXPECT_EQ(round_trip({static_cast<std::uint8_t>(b)}), Bytes{static_cast<std::uint8_t>(b)});
  int failures = 0;
  for (std::uint32_t v = 0; v < 65536; ++v) {
    const Bytes input{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
    const bool survives = round_trip(input) == input;
    if (survives == changes_on_round_trip(input[0], input[1]) && ++failures <= 20)
      ADD_FAILURE() << hex(input) << (survives ? "survives but is listed" : "changes but is not listed");
  }
  EXPECT_EQ(failures, 0);
}

TEST(GameTextRoundTrip, RandomByteStringsSurvive) {
  int iterations = 20000;
  if (const char* env = std::getenv("QUILLMERE_FUZZ_ITERATIONS")) iterations = std::max(1, std::atoi(env));
  std::mt19937 rng(20240611);
  // Bytes weighted towards lead bytes and pair trails, where the escapes happen.
  const std::uint8_t interesting[] = {0x81, 0x82, 0x9F, 0xE0, 0xEF, 0xFC, 0xFD, 0xFF, 0xA0, 0x80,
                                      0x01, 0x09, 0x0A, 0x2C, 0x3F, 0x40, 0x7F, 0xA1, 0xDF, 0x5C};
  for (int it = 0; it < iterations; ++it) {
    Bytes input(rng() % 48);
    for (auto& b : input)
      b = rng() % 3 == 0 ? interesting[rng() % std::size(interesting)] : static_cast<std::uint8_t>(rng());
    // Take the listed codes out wherever they stand (taking out a few more than needed does no harm).
    // A digit goes in their place: it cannot be the trail of a listed code behind it.
    for (std::size_t i = 0; i + 1 < input.size(); ++i)
      if (changes_on_round_trip(input[i], input[i + 1])) input[i] = static_cast<std::uint8_t>('0' + rng() % 10);
    ASSERT_EQ(hex(round_trip(input)), hex(input)) << "iteration " << it;
  }
}

}  // namespace
}  // namespace quillmere::script
