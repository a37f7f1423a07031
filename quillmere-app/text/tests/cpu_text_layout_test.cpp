// The CPU text layout, measured with fixed advances (a full-width character the size, anything below
// U+0900 half of it, as the estimates) so that every placement can be written down: kinsoku, the
// hanging indent, whole words, spaces at the edge, line feeds, the squeeze to the estimated span,
// right-to-left lines and the budget fallback.
#include "quillmere-app/text/src/cpu_text_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/utf8.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"

namespace quillmere::app {
namespace {

// Advances like the estimates (or `wide` pixels for a full-width character when set); a shaper that
// reverses a line in a right-to-left paragraph and keeps any other.
class FixedMetrics final : public CpuTextMetrics {
public:
  std::optional<float> wide;
  bool available = true;
  std::optional<float> glyph_advance(char32_t c, float size) override {
    if (!available) return std::nullopt;
    if (c >= 0x0900 && wide) return *wide;
    return c < 0x0900 ? size / 2 : size;
  }
  render::ShapedLine shape_line(std::u32string_view line, bool rtl) override {
    render::ShapedLine shaped{{}, rtl};
    for (std::size_t i = 0; i < line.size(); ++i) shaped.chars.push_back({i, line[i], false});
    if (rtl) std::ranges::reverse(shaped.chars);
    return shaped;
  }
};

// Size 10 on a picture of the size.
CpuTextLayoutRequest layout_request(std::u32string_view chars, std::uint32_t width, std::uint32_t height) {
  CpuTextLayoutRequest request;
  request.chars = chars;
  request.size = 10;
  request.image_width = width;
  request.image_height = height;
  return request;
}

struct Placed {
  std::uint64_t index;
  float x, y, scale;
  friend bool operator==(const Placed&, const Placed&) = default;
};
void PrintTo(const Placed& p, std::ostream* os) { *os << "{" << p.index << ", " << p.x << ", " << p.y << ", " << p.scale << "}"; }

std::vector<Placed> placed(const CpuTextLayout& layout) {
  std::vector<Placed> out;
  for (const GlyphPlacement& p : layout.placements) out.push_back({p.key, p.x, p.y, p.x_scale});
  return out;
}

// Characters 0..n-1 on one line from x, `step` apart.
std::vector<Placed> row(std::uint64_t first, std::uint64_t count, float x, float y, float step) {
  std::vector<Placed> out;
  for (std::uint64_t i = 0; i < count; ++i) out.push_back({first + i, x + step * static_cast<float>(i), y, 1});
  return out;
}
std::vector<Placed> join(std::vector<Placed> a, const std::vector<Placed>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct LayoutCase {
  const char* name;
  std::string text;
  bool kinsoku = false;
  std::int32_t spacing = 0;
  std::int32_t margin = 0;
  bool hanging_indent = false;
  float width_percent = 100;
  std::vector<Placed> expected;
  std::int32_t lines = 1;
};

CpuTextLayout lay_out(const LayoutCase& c, FixedMetrics& metrics) {
  const std::u32string chars = platform::text::decode_utf8(c.text);
  CpuTextLayoutRequest request;
  request.chars = chars;
  request.size = 10;
  request.width_percent = c.width_percent;
  request.kinsoku = c.kinsoku;
  request.spacing = c.spacing;
  request.margin = c.margin;
  request.hanging_indent = c.hanging_indent;
  request.image_width = 100;
  request.image_height = 200;
  return layout_cpu_text(request, metrics);
}

TEST(CpuTextLayout, PlacesCharactersByTheLineRules) {
  const std::string nine = "あいうえおかきくけ";
  const std::string a16(16, 'a');
  const std::string a20(20, 'a');
  const std::vector<LayoutCase> cases = {
      // Kinsoku keeps one font size free at the edge for ordinary characters...
      {"kinsoku wraps a size short of the edge", nine + "こ", true, 0, 0, false, 100,
       join(row(0, 9, 0, 0, 10), row(9, 1, 0, 10, 10)), 2},
      // ...which a hanging full stop after the last character may use, up to the edge itself.
      {"a full stop hangs into the last size", nine + "。", true, 0, 0, false, 100, row(0, 10, 0, 0, 10), 1},
      // Closing punctuation that may not hang takes the character before it to the next line.
      {"a colon pulls its character down", nine + "：", true, 0, 0, false, 100,
       join(row(0, 8, 0, 0, 10), row(8, 2, 0, 10, 10)), 2},
      {"without kinsoku the full width is used", nine + "こさ", false, 0, 0, false, 100,
       join(row(0, 10, 0, 0, 10), row(10, 1, 0, 10, 10)), 2},
      // A text opening with a bracket starts its later lines one bracket (with spacing and margin) in.
      {"the hanging indent", "「" + nine + "こさし", true, 2, 3, true, 100,
       join(row(0, 7, 3, 0, 12), row(7, 6, 15, 10, 12)), 2},
      {"no indent without the switch", "「" + nine + "こさし", true, 2, 3, false, 100,
       join(row(0, 7, 3, 0, 12), row(7, 6, 3, 10, 12)), 2},
      {"a word that fits on a line moves whole", a16 + " " + std::string(8, 'b'), false, 0, 0, false, 100,
       join(row(0, 17, 0, 0, 5), row(17, 8, 0, 10, 5)), 2},
      {"a word wider than a line breaks between characters", std::string(25, 'c'), false, 0, 0, false, 100,
       join(row(0, 20, 0, 0, 5), row(20, 5, 0, 10, 5)), 2},
      {"a space at the limit stays, the next character wraps", a20 + " b", false, 0, 0, false, 100,
       join(row(0, 21, 0, 0, 5), row(21, 1, 0, 10, 5)), 2},
      {"width percent 0 is 100", nine + "こ", true, 0, 0, false, 0, join(row(0, 9, 0, 0, 10), row(9, 1, 0, 10, 10)),
       2},
      {"controls and zero-width characters take no place", "a\tb\u200Bc", false, 0, 0, false, 100,
       {{0, 0, 0, 1}, {2, 5, 0, 1}, {4, 10, 0, 1}}, 1},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixedMetrics metrics;
    const CpuTextLayout layout = lay_out(c, metrics);
    EXPECT_EQ(placed(layout), c.expected);
    EXPECT_EQ(layout.lines, c.lines);
  }
}

TEST(CpuTextLayout, TheKinsokuSetsHoldTheirCharacters) {
  EXPECT_TRUE(in_kinsoku_set(KINSOKU_NO_LINE_START, U'。'));
  EXPECT_TRUE(in_kinsoku_set(KINSOKU_NO_LINE_START, U'"'));
  EXPECT_FALSE(in_kinsoku_set(KINSOKU_HANGING, U'"'));
  EXPECT_TRUE(in_kinsoku_set(KINSOKU_HANGING, U'ョ'));
  EXPECT_TRUE(in_kinsoku_set(KINSOKU_NO_LINE_END, U'“'));
  EXPECT_TRUE(in_kinsoku_set(KINSOKU_INDENT_OPENERS, U'\u3000'));
  // Found by whole character: a character sharing bytes with one of the set is not in it.
  EXPECT_FALSE(in_kinsoku_set(KINSOKU_NO_LINE_START, U'\u3080'));
  EXPECT_FALSE(in_kinsoku_set(KINSOKU_INDENT_OPENERS, U'a'));
}

TEST(CpuTextLayout, ALineFeedStartsTheNextLineAtTheContinuation) {
  FixedMetrics metrics;
  const std::u32string chars = U"a\n";
  CpuTextLayoutRequest request = layout_request(chars, 100, 100);
  request.x = 7;
  request.y = 20;
  request.pitch_percent = 50;
  request.margin = 3;
  const CpuTextLayout layout = layout_cpu_text(request, metrics);
  EXPECT_EQ(layout.lines, 2);
  EXPECT_EQ(layout.pen_x, 3);
  EXPECT_EQ(layout.pen_y, 35);  // 10 + 10 × 50 / 100
  EXPECT_EQ(placed(layout), (std::vector<Placed>{{0, 7, 20, 1}}));

  request.chars = U"";
  const CpuTextLayout empty = layout_cpu_text(request, metrics);
  EXPECT_EQ(empty.lines, 1);
  EXPECT_EQ(empty.pen_x, 7);  // the given start, not the margin
  EXPECT_EQ(empty.pen_y, 20);
  EXPECT_TRUE(empty.placements.empty());
}

TEST(CpuTextLayout, RealAdvancesAreSqueezedToTheEstimateNeverStretched) {
  const LayoutCase text{"", "あいう", false, 2, 0, false, 100, {}, 1};
  FixedMetrics wider;
  wider.wide = 14;  // 16 a step with the spacing against the estimate's 12
  // span = 24 + 10 = 34, sum = 16 + 16 + 14 = 46.
  const float ratio = 34.0f / 46.0f;
  EXPECT_EQ(placed(lay_out(text, wider)),
            (std::vector<Placed>{{0, 0, 0, ratio}, {1, 16 * ratio, 0, ratio}, {2, 32 * ratio, 0, ratio}}));

  FixedMetrics narrower;
  narrower.wide = 6;
  EXPECT_EQ(placed(lay_out(text, narrower)), (std::vector<Placed>{{0, 0, 0, 1}, {1, 8, 0, 1}, {2, 16, 0, 1}}));

  // Without the CPU font the estimates stay.
  FixedMetrics none;
  none.available = false;
  EXPECT_EQ(placed(lay_out(text, none)), row(0, 3, 0, 0, 12));
}

TEST(CpuTextLayout, ARightToLeftLineEndsAtTheBoxEdgeButALabelDoesNot) {
  FixedMetrics metrics;
  const std::u32string hebrew = U"שלום";  // four letters, 5 pixels each
  CpuTextLayoutRequest request = layout_request(hebrew, 200, 100);
  // Not a label (the picture is more than 3.5 sizes high): the edge is 200 less min(10, 200 × 0.06).
  EXPECT_EQ(placed(layout_cpu_text(request, metrics)),
            (std::vector<Placed>{{3, 170, 0, 1}, {2, 175, 0, 1}, {1, 180, 0, 1}, {0, 185, 0, 1}}));

  request.kinsoku = true;  // the margin is min(10, 200 × 0.15)
  EXPECT_EQ(placed(layout_cpu_text(request, metrics)).front(), (Placed{3, 170, 0, 1}));

  request.image_height = 35;  // a short label on a picture 3.5 sizes high starts where it is put
  EXPECT_EQ(placed(layout_cpu_text(request, metrics)),
            (std::vector<Placed>{{3, 0, 0, 1}, {2, 5, 0, 1}, {1, 10, 0, 1}, {0, 15, 0, 1}}));

  // A Latin text with a Hebrew word keeps left-to-right lines from their start.
  const std::u32string mixed = U"ab שלום";
  request.chars = mixed;
  request.image_height = 100;
  EXPECT_EQ(placed(layout_cpu_text(request, metrics)).front(), (Placed{0, 0, 0, 1}));
}

TEST(CpuTextLayout, ASizePastTheBudgetLaysOutWithEstimates) {
  const CpuFontSessionGuard session = install_cpu_font_session(nullptr, nullptr);
  SessionTextMetrics metrics;
  const std::u32string chars = U"あい";
  CpuTextLayoutRequest request = layout_request(chars, 100000, 100);
  request.size = 2000;
  const CpuTextLayout layout = layout_cpu_text(request, metrics);
  EXPECT_EQ(placed(layout), (std::vector<Placed>{{0, 0, 0, 1}, {1, 2000, 0, 1}}));
  EXPECT_EQ(take_cpu_raster_error(), std::string(kCpuTextBudgetExceeded));
}

}  // namespace
}  // namespace quillmere::app
