/*
 * Checks the shaping that works on characters alone, without a font. Tables of short lines go
 * through shape_text_clusters, which picks Arabic presentation forms, reorders right-to-left runs,
 * mirrors brackets and drops invisible characters; the result is compared in drawing order.
 * Further tests cover the index and mark flag kept with each drawn character, the detection of a
 * paragraph's direction, and the character classes behind these decisions. Expected text is
 * written as escapes, and failures print code points, since reordered or invisible characters
 * cannot be told apart on screen.
 */
#include "quillmere-render/src/shaping/text_shaping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::render {
namespace {

// Keeps only the characters in drawing order; indices and mark flags have a test of their own
// below.
std::u32string code_points(const ShapedLine& line) {
  std::u32string out;
  for (const ShapedChar& c : line.chars) out.push_back(static_cast<char32_t>(c.code_point));
  return out;
}

std::string hex(std::u32string_view s) {
  std::string out;
  for (const char32_t c : s) {
    // Room for eight hex digits, the space and the terminator, so no 32-bit value is cut.
    char buffer[12];
    std::snprintf(buffer, sizeof buffer, "%04X ", static_cast<unsigned>(c));
    out += buffer;
  }
  return out;
}

TEST(ShapeTextClusters, DrawingOrderJoiningAndMirroring) {
  struct Case {
    const char* what;
    std::u32string line;
    // The paragraph direction is the caller's choice and is not detected from the line; the result
    // must carry it unchanged.
    bool rtl;
    // Left to right as drawn, so the first letter of an Arabic word comes last: three times U+0628
    // gives final, medial, initial.
    std::u32string drawn;
  };
  const Case cases[] = {
      {"empty line", U"", false, U""},
      {"latin alone", U"ab(c)", false, U"ab(c)"},
      {"lone lam-alef ligature", U"\u0644\u0627", false, U"\uFEFB"},
      {"lam-alef after a joining letter takes the final form", U"\u0628\u0644\u0627", false, U"\uFEFC\uFE91"},
      {"initial, medial, final", U"\u0628\u0628\u0628", false, U"\uFE90\uFE92\uFE91"},
      {"right-joining letter ends the join", U"\u0628\u0627\u0628", false, U"\uFE8F\uFE8E\uFE91"},
      {"zwj keeps the join and is dropped", U"\u0628\u200D\u0628", false, U"\uFE90\uFE91"},
      {"zwnj breaks the join and is dropped", U"\u0628\u200C\u0628", false, U"\uFE8F\uFE8F"},
      {"tatweel joins", U"\u0628\u0640", false, U"\u0640\uFE91"},
      {"hamza has only its isolated form", U"\u0628\u0621\u0628", false, U"\uFE8F\uFE80\uFE8F"},
      {"only the hebrew run is reversed; the bracket after it is outside the run", U"abc \u05E9\u05DC\u05D5\u05DD (x)",
       false, U"abc \u05DD\u05D5\u05DC\u05E9 (x)"},
      {"brackets inside a right-to-left run are mirrored", U"abc \u05E9(\u05DC)\u05D5\u05DD", false,
       U"abc \u05DD\u05D5(\u05DC)\u05E9"},
      {"a mark stays with its base in a reversed run", U"\u05E9\u05B8\u05DC", false, U"\u05DC\u05E9\u05B8"},
      {"rtl paragraph keeps digits and latin words in order", U"123 \u05E9\u05DC\u05D5\u05DD abc", true,
       U"abc \u05DD\u05D5\u05DC\u05E9 123"},
      {"rtl paragraph keeps a latin phrase with spaces as one unit", U"\u05D0 ab cd", true, U"ab cd \u05D0"},
      {"rtl paragraph mirrors the brackets around a name", U"\u300C\u540D\u300D", true, U"\u300C\u540D\u300D"},
      {"lenticular brackets stop a run and are not mirrored", U"\u3010\u540D\u3011", true, U"\u3011\u540D\u3010"},
      {"a lenticular bracket ends a right-to-left run", U"\u05D0\u3010\u05D1", false, U"\u05D0\u3010\u05D1"},
      {"a corner bracket does not end it", U"\u05D0\u300C\u05D1", false, U"\u05D1\u300D\u05D0"},
      {"invisible format characters are dropped", U"a\u200Bb\uFEFF\u00AD", false, U"ab"},
  };
  for (const Case& c : cases) {
    const ShapedLine line = shape_text_clusters(c.line, 0, c.rtl);
    EXPECT_EQ(hex(code_points(line)), hex(c.drawn)) << c.what;
    EXPECT_EQ(line.rtl, c.rtl) << c.what;
  }
}

TEST(ShapeTextClusters, PositionsCountFromTheBaseIndexAndMarksAreTagged) {
  // The literals are split because a hex escape takes in every hex digit that follows, and both e
  // and b are hex digits. Indices count code points, not bytes: the dropped U+200B uses up 13, so
  // b gets 14.
  const ShapedLine line = shape_text_clusters(std::string_view("\xCC\x81" "e\xCC\x81\xE2\x80\x8B" "b"), 10, false);
  const std::vector<ShapedChar> expected = {
      {10, 0x0301, true}, {11, 'e', false}, {12, 0x0301, true}, {14, 'b', false}};
  EXPECT_EQ(line.chars, expected);

  // The consumed alef leaves a gap in the positions; the reversed run keeps each character's own.
  const ShapedLine arabic = shape_text_clusters(U"x\u0644\u0627\u0628", 5, false);
  // From base 5, x is 5, lam 6, alef 7 and beh 8. The ligature keeps lam's 6, and beh stays
  // isolated because the ligature does not join to the letter after it.
  const std::vector<ShapedChar> drawn = {{5, 'x', false}, {8, 0xFE8F, false}, {6, 0xFEFB, false}};
  EXPECT_EQ(arabic.chars, drawn);
}

// Scans for the first character with a strong say and answers false when there is none, as for
// empty text.
TEST(TextIsRtl, FirstDecidingCharacter) {
  const std::pair<std::u32string, bool> cases[] = {
      {U"", false},
      {U"abc", false},
      {U"\u304B\u306A\u6F22\u5B57123\u0627", true},  // kana, Han and digits do not decide
      {U"\u304B\u306Aa\u0627", false},                // a Latin letter does
      {U"\u05D0abc", true},
      {U"\u0661\u0662 \u0627", true},  // Arabic-Indic digits do not decide either
  };
  for (const auto& [text, rtl] : cases) EXPECT_EQ(text_is_rtl(text), rtl) << hex(text);
  EXPECT_TRUE(text_is_rtl(std::string_view("12 \xD8\xA7")));
}

TEST(TextClasses, ComplexShapingAndStripping) {
  EXPECT_TRUE(needs_complex_shaping("\xE0\xA4\x95"));   // U+0915
  EXPECT_TRUE(needs_complex_shaping("a\xE1\x9E\x80"));  // U+1780
  EXPECT_FALSE(needs_complex_shaping("abc\xE3\x81\x82"));
  // U+200B and U+FEFF go; U+200C, U+200D and U+00AD stay.
  EXPECT_EQ(strip_invisible_format_chars("a\xE2\x80\x8B" "b\xEF\xBB\xBF\xE2\x80\x8C\xE2\x80\x8D\xC2\xAD"),
            "ab\xE2\x80\x8C\xE2\x80\x8D\xC2\xAD");
  // A byte that is not valid UTF-8 comes out as U+FFFD, so the result can be decoded even when the
  // input could not.
  EXPECT_EQ(strip_invisible_format_chars("\xFF"), "\xEF\xBF\xBD");
}

TEST(TextClasses, RightToLeftSetFollowsItsRule) {
  // U+0590-08FF, U+FB1D-FDFF and U+FE70-FEFF, less the marks, the invisible format characters, the
  // Arabic number signs and the Arabic-Indic digits.
  const auto by_rule = [](char32_t c) {
    const bool in_blocks = (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
    // Marks and invisible characters come from the engine's own functions, so this checks how the
    // set is put together and not those two classes themselves.
    const bool excluded = is_combining_mark(c) || is_invisible_format_char(c) || (c >= 0x0600 && c <= 0x0605) ||
                          c == 0x060C || c == 0x066B || c == 0x066C || (c >= 0x0660 && c <= 0x0669) ||
                          (c >= 0x06F0 && c <= 0x06F9);
    return in_blocks && !excluded;
  };
  // Goes through every value below U+10000 and asserts, so that one wrong range stops at its first
  // character instead of printing thousands of failures.
  for (char32_t c = 0; c < 0x10000; ++c) ASSERT_EQ(is_rtl_char(c), by_rule(c)) << std::hex << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace quillmere::render
