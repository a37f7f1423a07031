/*
 * Checks how text is broken into lines, how the spans attached to it follow the breaks, and where
 * readings and links are estimated to stand. The breaking tests measure with a fixed advance, so a
 * line's capacity can be counted in characters, and the expected strings show each break as a line
 * feed. Wrapping builds on breaking: the character map from old to new indexes is checked first,
 * then the styles, rubies, links and events that must move with it. The last tests cover the
 * position estimates, which take no measuring function, and the character classes and fallback
 * widths.
 */
#include "quillmere-app/text/src/line_breaking.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/utf8.hpp"

namespace quillmere::app {
namespace {

// A fixed advance of 10 px for every character.
float ten(char32_t, float) { return 10; }
// The font size is ignored, so a width of 120 holds 12 characters and one of 50 holds 5, whatever
// the script.
const auto kTen = [](char32_t c, float size) { return ten(c, size); };

// The line pitch is 10, so box_height / 10 is the number of lines allowed. The default of 1000
// allows 100 lines, which keeps the limit out of cases that test only the width.
TextState style(LineBreakStyle::Kind kind, float width, bool kinsoku = false, float box_height = 1000) {
  TextState s;
  s.width = width;
  s.height = box_height;
  s.font_size = 10;
  s.line_height = 10;
  s.wrap_rule = {kind, kinsoku};
  return s;
}
const auto kStandard = LineBreakStyle::Kind::Standard;
const auto kMvk100 = LineBreakStyle::Kind::Mvk100;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each of these is one character but three bytes in UTF-8. Span offsets count characters, so a
// base after ten kana starts at 10, not at 30.
const std::string A = "\xE3\x81\x82";       // あ
const std::string I = "\xE3\x81\x84";       // い
const std::string CLOSE = "\xE3\x80\x8D";   // 」
const std::string STOP = "\xE3\x80\x82";    // 。
const std::string KAN = "\xE6\xBC\xA2";     // 漢
const std::string JI = "\xE5\xAD\x97";      // 字

TEST(InsertLineBreaks, BreaksByStyle) {
  struct Case {
    const char* what;
    std::string text;
    TextState style;
    std::vector<RubySpan> unbreakable;
    std::string broken;
  };
  // A line may be filled exactly: twelve kana are 120 wide and stay together. A ruby base moves as
  // one piece: ten kana and a four-character base need 140, so the break falls before the base.
  // Under the line limit the line feed ahead of the first dropped line goes too, and a height of
  // 25 over a pitch of 10 allows two lines, not three.
  const Case cases[] = {
      {"empty", "", style(kStandard, 120), {}, ""},
      {"standard wraps at a word boundary; the space stays at the line end", "hello world foo",
       style(kStandard, 120), {}, "hello world \nfoo"},
      {"a width of 50 is 120 under standard", "hello world foo", style(kStandard, 50), {}, "hello world \nfoo"},
      {"a word longer than the line is broken by characters", "aaaaaaaaaaaaaaaa", style(kStandard, 120), {},
       "aaaaaaaaaaaa\naaaa"},
      {"twelve kana fill a line", repeat(A, 12) + I, style(kStandard, 120), {}, repeat(A, 12) + "\n" + I},
      {"a closing bracket never starts a line: the break comes before the character it follows",
       repeat(A, 11) + I + CLOSE, style(kStandard, 120), {}, repeat(A, 11) + "\n" + I + CLOSE},
      {"a ruby base is never split", repeat(A, 10) + KAN + JI + KAN + JI, style(kStandard, 120), {{"r", 10, 14}},
       repeat(A, 10) + "\n" + KAN + JI + KAN + JI},
      {"without the span the base breaks", repeat(A, 10) + KAN + JI + KAN + JI, style(kStandard, 120), {},
       repeat(A, 10) + KAN + JI + "\n" + KAN + JI},
      {"a base wider than the line overflows it", repeat(A, 14) + I, style(kStandard, 120), {{"r", 0, 14}},
       repeat(A, 14) + "\n" + I},
      {"a width of 50 stays 50 under mvk100", repeat(A, 6), style(kMvk100, 50), {}, repeat(A, 5) + "\n" + A},
      {"mvk100 with kinsoku lets one closing character hang, not two", repeat(A, 5) + STOP + STOP + I,
       style(kMvk100, 50, true), {}, repeat(A, 5) + STOP + "\n" + STOP + I},
      {"mvk100 without kinsoku breaks before it", repeat(A, 5) + STOP + I, style(kMvk100, 50), {},
       repeat(A, 5) + "\n" + STOP + I},
      {"mvk100 keeps a fitting word whole", "ab cd", style(kMvk100, 40), {}, "ab \ncd"},
      {"spaces are never moved to the next line", "abcd     e", style(kMvk100, 40), {}, "abcd     \ne"},
      {"input line breaks count toward the limit", "a\nb\nc\nd", style(kStandard, 120, false, 20), {}, "a\nb"},
      {"mvk100 limit is the height over the pitch", "a\nb\nc", style(kMvk100, 120, false, 25), {}, "a\nb"},
  };
  for (const Case& c : cases) {
    const LineBreaks breaks = insert_line_breaks(c.text, c.unbreakable, c.style, kTen);
    EXPECT_EQ(breaks.text, c.broken) << c.what;
  }
}

// The map has one entry more than the text has characters, so that the end of a span can be mapped
// as well; empty text therefore still gives {0}.
TEST(InsertLineBreaks, CharMapGivesEachOldIndexItsNewOne) {
  EXPECT_EQ(insert_line_breaks("", {}, style(kStandard, 120), kTen).char_map, (std::vector<std::uint64_t>{0}));
  const LineBreaks breaks = insert_line_breaks("hello world foo", {}, style(kStandard, 120), kTen);
  std::vector<std::uint64_t> expected;
  // The break goes in before "foo", at new index 12. Old indexes 0 to 11 stay, 'f' moves from 12
  // to 13, and the end moves from 15 to 16.
  for (std::uint64_t i = 0; i < 12; ++i) expected.push_back(i);
  for (std::uint64_t i = 12; i <= 15; ++i) expected.push_back(i + 1);
  EXPECT_EQ(breaks.char_map, expected);

  // Dropped at the limit: the rest maps to the new count.
  const LineBreaks cut = insert_line_breaks("ab\ncd\nef", {}, style(kMvk100, 120, false, 20), kTen);
  EXPECT_EQ(cut.text, "ab\ncd");
  // Only five characters remain. Old index 5, the dropped line feed, and all later indexes up to
  // the end at 8 map to 5.
  EXPECT_EQ(cut.char_map, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 5, 5, 5}));
}

std::u32string chars_of(std::string_view s) { return platform::text::decode_utf8(s); }

// The characters of [start, end) without the inserted line breaks.
std::u32string span_text(std::string_view text, std::uint64_t start, std::uint64_t end) {
  // Offsets are applied to decoded characters, since substr on the UTF-8 bytes could cut inside
  // one. Every line feed is left out, even one from the input, so this comparison suits only spans
  // without line feeds of their own.
  std::u32string out;
  for (const char32_t c : chars_of(text).substr(start, end - start))
    if (c != '\n') out.push_back(c);
  return out;
}

TEST(WrapStyledText, SpansKeepTheirTextThroughTheBreaks) {
  RubyRegistry registry;
  const StyledText styled = parse_text_markup(
      "<b>hello</b> world <cff0000>foo bar</c> <l>link</l> " + repeat(A, 14) + "<ruby" + KAN + JI + ",x>" + KAN + JI +
          "<ev 3>z",
      registry, false, 0);
  const WrappedText wrapped = wrap_styled_text(styled, style(kStandard, 120), kTen);
  // Without this check the comparisons below could pass on text that was never broken, where the
  // offsets need no mapping at all.
  ASSERT_NE(wrapped.styled.text, styled.text);  // breaks were inserted
  ASSERT_EQ(wrapped.styled.styles.size(), styled.styles.size());
  for (std::size_t i = 0; i < styled.styles.size(); ++i)
    EXPECT_EQ(span_text(wrapped.styled.text, wrapped.styled.styles[i].start, wrapped.styled.styles[i].end),
              span_text(styled.text, styled.styles[i].start, styled.styles[i].end));
  ASSERT_EQ(wrapped.styled.rubies.size(), 1u);
  EXPECT_EQ(span_text(wrapped.styled.text, wrapped.styled.rubies[0].start, wrapped.styled.rubies[0].end),
            chars_of(KAN + JI));
  ASSERT_EQ(wrapped.styled.links.size(), 1u);
  EXPECT_EQ(span_text(wrapped.styled.text, wrapped.styled.links[0].start, wrapped.styled.links[0].end), U"link");
  ASSERT_EQ(wrapped.styled.events.size(), 1u);
  // The event stands just before "z", so its mapped position must be the index of that letter and
  // not of a line feed inserted ahead of it.
  EXPECT_EQ(chars_of(wrapped.styled.text)[wrapped.styled.events[0].position], U'z');
}

// The height of 20 allows two lines, so 5 of the 8 characters remain and larger offsets become 5.
// Only style runs are removed when they end up empty; rubies and links stay as empty spans at 5,
// 5, and events stay too.
TEST(WrapStyledText, TheLineLimitCutsTheLists) {
  StyledText styled;
  styled.text = "ab\ncd\nef";
  styled.styles = {{0, 1, std::nullopt, true, false}, {4, 7, std::nullopt, true, false}, {6, 8, 0xFF, false, false}};
  styled.rubies = {{"r", 6, 8}};
  styled.links = {{"l", 7, 8}};
  styled.events = {{TextEvent::Kind::Timed, 0, 1, 7}, {TextEvent::Kind::Timed, 0, 1, 99}};
  const WrappedText wrapped = wrap_styled_text(styled, style(kMvk100, 120, false, 20), kTen);
  EXPECT_EQ(wrapped.styled.text, "ab\ncd");
  // The run crossing the cut ends there; the one wholly past it goes.
  EXPECT_EQ(wrapped.styled.styles,
            (std::vector<StyleRun>{{0, 1, std::nullopt, true, false}, {4, 5, std::nullopt, true, false}}));
  EXPECT_EQ(wrapped.styled.rubies, (std::vector<RubySpan>{{"r", 5, 5}}));
  EXPECT_EQ(wrapped.styled.links, (std::vector<LinkSpan>{{"l", 5, 5}}));
  EXPECT_EQ(wrapped.styled.events[0].position, 5u);
  EXPECT_EQ(wrapped.styled.events[1].position, 5u);  // past the old text too
}

TEST(EstimateSpanBoxes, TwoReadingsByTheFormula) {
  // "ab\n漢字x": かんじ over 漢字 (second line), B over b.
  const std::string text = "ab\n" + KAN + JI + "x";
  const std::vector<RubySpan> rubies = {{"\xE3\x81\x8B\xE3\x82\x93\xE3\x81\x98", 3, 5}, {"B", 1, 2}};
  const RubyTextRecord record{text, rubies, 100, 50, 20};
  TextBoxMetrics metrics;
  metrics.ruby_room = 6;
  metrics.line_height = 30;
  metrics.ruby_size = 8;
  metrics.ruby_offset[0] = 1;
  metrics.ruby_offset[1] = 2;
  const std::vector<RubyBox> boxes = estimate_span_boxes(record, metrics);
  ASSERT_EQ(boxes.size(), 2u);
  // x = x0 + (a + 0.125) * size + (u * size - v * ruby) / 2 + first; y = y0 + t * pitch + room + second - ruby
  EXPECT_EQ(boxes[0].reading, rubies[0].reading);
  // The base is 2 x 20 = 40 wide and the reading 3 x 8 = 24, so half the difference, 8, centres
  // it: 100 + 2.5 + 8 + 1 = 111.5.
  EXPECT_FLOAT_EQ(boxes[0].x, 100 + 0.125f * 20 + (2 * 20 - 3 * 8) / 2.0f + 1);
  EXPECT_FLOAT_EQ(boxes[0].y, 50 + 30 + 6 + 2 - 8);
  // A Latin letter counts 0.55 of the size, both in the text before the base and in the base and
  // reading themselves.
  EXPECT_FLOAT_EQ(boxes[1].x, 100 + (0.55f + 0.125f) * 20 + (0.55f * 20 - 0.55f * 8) / 2 + 1);
  EXPECT_FLOAT_EQ(boxes[1].y, 50 + 6 + 2 - 8);
  EXPECT_EQ(boxes[1].size, 8);

  // A kana reading over a Latin base, a base across a line break, a span past the text: no box.
  const std::vector<RubySpan> skipped = {{"\xE3\x81\x8B", 5, 6}, {"r", 1, 4}, {"r", 5, 9}};
  EXPECT_TRUE(estimate_span_boxes({text, skipped, 0, 0, 20}, metrics).empty());
  // A right-to-left text, or no ruby size: none at all.
  EXPECT_TRUE(estimate_span_boxes({"\xD8\xA7\xD8\xA8", rubies, 0, 0, 20}, metrics).empty());
  // Changed last, because the checks above need a ruby size of 8; the same record gave two boxes
  // with it.
  metrics.ruby_size = 0;
  EXPECT_TRUE(estimate_span_boxes(record, metrics).empty());
}

TEST(EstimateOffsetPositions, LineAndWidthTable) {
  WrappedText wrapped;
  wrapped.styled.text = "a b\ncd";
  wrapped.styled.links = {{"x", 5, 6}, {"y", 99, 99}, {"z", 0, 1}};
  TextState s = style(kStandard, 120);
  s.x = 10;
  s.y = 5;
  s.font_size = 20;
  s.line_height = 24;
  EXPECT_EQ(estimate_offset_positions(wrapped, s),
            (std::vector<LinkPosition>{{"x", 21, 29}, {"y", 32, 29}, {"z", 10, 5}}));
}

TEST(CharClasses, WordCharsAndFallbackAdvance) {
  // Scripts written without spaces, such as kana and kanji, are not word characters, while Arabic
  // letters are. The soft hyphen and the ideographic space do not count either.
  const std::pair<char32_t, bool> words[] = {{'a', true},     {'.', true},     {U'\u00E9', true}, {' ', false},
                                             {U'\u3000', false}, {U'\u00AD', false}, {U'\u3042', false},
                                             {U'\u6F22', false}, {U'\uFF01', false}, {U'\u0627', true}};
  for (const auto& [c, word] : words) EXPECT_EQ(is_word_char(c), word) << static_cast<unsigned>(c);

  // Narrow characters take half the size and fractions are dropped: 21 gives 10 and 9 gives 4. A
  // percent of 0 leaves the width unscaled, while 50 turns 21 into 10. A wide character at size
  // 0.5 still advances 1, but a narrow one at size 0 advances 0.
  const struct {
    char32_t c;
    float size;
    float percent;
    float advance;
  } advances[] = {
      {'a', 21, 0, 10},        {U'\u3042', 21, 0, 21}, {U'\u3042', 21, 50, 10}, {U'\uFF71', 20, 0, 10},
      {U'\u200B', 20, 0, 0},   {U'\u0301', 20, 0, 0},  {U'\u0915', 20, 0, 20},  {'a', 0, 0, 0},
      {U'\u3042', 0.5f, 0, 1}, {U'\u1E00', 9, 0, 4},
  };
  for (const auto& a : advances)
    EXPECT_EQ(fallback_char_advance(a.c, a.size, a.percent), a.advance) << static_cast<unsigned>(a.c);
}

}  // namespace
}  // namespace quillmere::app
