#include "quillmere-app/raster/src/text/graph_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/tests/text/raster_text_support.hpp"
#include "quillmere-app/raster/tests/text/system_font_session.hpp"

namespace quillmere::app {
namespace {

// Without a line breaker: breaks only at line feeds.
GlyphRun draw_glyph_run_cpu_plain(const GlyphRunText& text) { return draw_glyph_run_cpu(text, {}); }

// DejaVu Sans (hhea ascent 1901, descent −483): the pixel scale at size s is s / 2384.
class GlyphRunTest : public testing::SystemFontSessionTest {
protected:
  void SetUp() override {
    testing::SystemFontSessionTest::SetUp();
    install_system_font("DejaVu Sans");
  }

  static GlyphRunText run(std::string_view text) {
    GlyphRunText t;
    t.text = text;
    t.height = 24;
    t.colour = 0x102030;
    t.destination = {640, 480};
    return t;
  }
  // The advance in pixels of one character at size 24 and 100 % width.
  float advance(char32_t c) const { return font_->h_advance_unscaled(font_->glyph_id(c)) * 24.0f / 2384.0f; }
};

TEST_F(GlyphRunTest, CharacterBudgetAndEmptyDestination) {
  const std::string at_limit(65536, ' ');
  GlyphRun accepted = draw_glyph_run_cpu_plain(run(at_limit));
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
  EXPECT_GT(accepted.measure, 0);

  const std::string over = at_limit + " ";
  const GlyphRun refused = draw_glyph_run_cpu_plain(run(over));
  EXPECT_EQ(take_cpu_raster_error(), std::string(kCpuTextBudgetExceeded));
  EXPECT_TRUE(refused.glyphs.empty());
  EXPECT_EQ(refused.measure, 0);

  GlyphRunText big = run("A");
  big.height = 1025;
  EXPECT_EQ(draw_glyph_run_cpu_plain(big).measure, 0);
  EXPECT_EQ(take_cpu_raster_error(), std::string(kCpuTextBudgetExceeded));

  for (const BitmapSize empty : {BitmapSize{0, 480}, BitmapSize{640, 0}}) {
    GlyphRunText t = run("A");
    t.destination = empty;
    const GlyphRun nothing = draw_glyph_run_cpu_plain(t);
    EXPECT_TRUE(nothing.glyphs.empty());
    EXPECT_EQ(nothing.measure, 0);
    EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
  }
}

std::vector<std::pair<std::int32_t, std::int32_t>> positions(const GlyphRun& run) {
  std::vector<std::pair<std::int32_t, std::int32_t>> out;
  for (const PlacedGlyph& g : run.glyphs) out.emplace_back(g.x, g.y);
  return out;
}

TEST_F(GlyphRunTest, ControlCharactersAreCleanedAway) {
  // U+0003 takes the character after it along; TAB and the other controls are dropped.
  const GlyphRun ac = draw_glyph_run_cpu_plain(run("AC"));
  ASSERT_EQ(ac.glyphs.size(), 2u);
  EXPECT_EQ(positions(draw_glyph_run_cpu_plain(run("A\x03" "BC"))), positions(ac));
  EXPECT_EQ(positions(draw_glyph_run_cpu_plain(run("A\tC"))), positions(ac));
  EXPECT_EQ(draw_glyph_run_cpu_plain(run("A\x01\x1F" "C")).measure, ac.measure);
}

TEST_F(GlyphRunTest, LinesAndMeasures) {
  const GlyphRun abc = draw_glyph_run_cpu_plain(run("abc"));
  EXPECT_EQ(abc.measure, static_cast<std::int32_t>(std::ceil(advance('a') + advance('b') + advance('c'))));
  EXPECT_EQ(draw_glyph_run_cpu_plain(run("abc\n")).measure, abc.measure) << "the empty last line is narrower";
  EXPECT_EQ(draw_glyph_run_cpu_plain(run("a\nabc")).measure, abc.measure) << "the widest line, not the last";

  GlyphRunText wrapped = run("abc\n");
  wrapped.wrap = true;
  EXPECT_EQ(draw_glyph_run_cpu_plain(wrapped).measure, 2);
  wrapped.text = "";
  EXPECT_EQ(draw_glyph_run_cpu_plain(wrapped).measure, 1);

  // Size 24 with an extra pitch of 20 pixels puts the lines 44 apart.
  GlyphRunText two = run("A\nA");
  two.wrap = true;
  two.line_pitch = 20;
  GlyphRun lines = draw_glyph_run_cpu_plain(two);
  EXPECT_EQ(lines.measure, 2);
  ASSERT_EQ(lines.glyphs.size(), 2u);
  EXPECT_EQ(lines.glyphs[1].y - lines.glyphs[0].y, 44);
  EXPECT_EQ(lines.glyphs[1].x, lines.glyphs[0].x);
  two.line_pitch = -30;  // a negative pitch adds nothing
  lines = draw_glyph_run_cpu_plain(two);
  ASSERT_EQ(lines.glyphs.size(), 2u);
  EXPECT_EQ(lines.glyphs[1].y - lines.glyphs[0].y, 24);
}

TEST_F(GlyphRunTest, WidthPercentScalesAdvancesAndGlyphs) {
  GlyphRunText t = run("WWWW");
  const GlyphRun normal = draw_glyph_run_cpu_plain(t);
  for (const std::int32_t percent : {0, -40}) {
    t.width_percent = percent;
    const GlyphRun same = draw_glyph_run_cpu_plain(t);
    EXPECT_EQ(same.measure, normal.measure) << percent;
    EXPECT_EQ(positions(same), positions(normal)) << percent;
  }
  t.width_percent = 50;
  const GlyphRun half = draw_glyph_run_cpu_plain(t);
  EXPECT_EQ(half.measure, static_cast<std::int32_t>(std::ceil(4 * advance('W') * 0.5f)));
  ASSERT_EQ(half.glyphs.size(), 4u);
  // The ink of W at half width spans half its pixels (the bounds round outwards by at most one each).
  const std::int32_t full_width = static_cast<std::int32_t>(normal.glyphs[0].image.width);
  EXPECT_NEAR(static_cast<double>(half.glyphs[0].image.width), full_width * 0.5, 1.5);
  EXPECT_NEAR(half.glyphs[1].x - half.glyphs[0].x, advance('W') * 0.5f, 1.0);
}

TEST_F(GlyphRunTest, CombiningAccentIsCentredOverItsBase) {
  // e + U+0301: the accent's advance is 0 in DejaVu Sans, so its pen goes to the middle of the e's advance
  // (its outline then lies where the font drew it relative to that pen).
  const GlyphRun plain = draw_glyph_run_cpu_plain(run("ex"));
  const GlyphRun accented = draw_glyph_run_cpu_plain(run("e\xCC\x81x"));
  ASSERT_EQ(accented.glyphs.size(), 3u);
  EXPECT_EQ(accented.measure, plain.measure) << "the accent does not move the pen";
  EXPECT_EQ(accented.glyphs[2].x, plain.glyphs[1].x);
  const render::GlyphId acute = font_->glyph_id(U'\u0301');
  ASSERT_EQ(font_->h_advance_unscaled(acute), 0.0f);
  const float ink_left = font_->outline(acute)->bounds.min_x * 24.0f / 2384.0f;
  EXPECT_EQ(accented.glyphs[1].x, static_cast<std::int32_t>(std::round(advance('e') * 0.5f)) +
                                      static_cast<std::int32_t>(std::floor(ink_left)));
}

TEST_F(GlyphRunTest, GlyphPixelsCarryTheColourWithCoverageAndBoldWidens) {
  GlyphRunText t = run("l");
  const GlyphRun thin = draw_glyph_run_cpu_plain(t);
  t.bold = true;
  const GlyphRun bold = draw_glyph_run_cpu_plain(t);
  ASSERT_EQ(thin.glyphs.size(), 1u);
  ASSERT_EQ(bold.glyphs.size(), 1u);
  const image::RgbaImage& image = thin.glyphs[0].image;
  EXPECT_EQ(bold.glyphs[0].image.width, image.width + 1);
  bool opaque = false;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    if (image.pixels[i + 3] == 0) continue;
    EXPECT_EQ(image.pixels[i], 0x10);
    EXPECT_EQ(image.pixels[i + 1], 0x20);
    EXPECT_EQ(image.pixels[i + 2], 0x30);
    opaque = opaque || image.pixels[i + 3] == 255;
  }
  EXPECT_TRUE(opaque);
}

TEST_F(GlyphRunTest, WrapAsksTheLineBreakerWithTheLayoutBox) {
  GlyphRunText t = run("ab");
  t.wrap = true;
  t.x = 40;
  t.y = 30;
  t.line_pitch = 6;
  t.destination = {200, 100};
  TextState seen;
  std::string asked;
  const GlyphRun lines = draw_glyph_run_cpu(t, [&](std::string_view text, const TextState& box) {
    asked = text;
    seen = box;
    return std::string("a\na");  // the breaker's text is what is drawn
  });
  EXPECT_EQ(asked, "ab");
  EXPECT_EQ(seen.x, 40.0f);
  EXPECT_EQ(seen.y, 30.0f);
  EXPECT_EQ(seen.width, 160.0f);
  EXPECT_EQ(seen.height, 70.0f);
  EXPECT_EQ(seen.font_size, 24.0f);
  EXPECT_EQ(seen.line_height, 30.0f);
  EXPECT_EQ(seen.wrap_rule.kind, LineBreakStyle::Kind::Standard);
  EXPECT_EQ(lines.measure, 2);
  ASSERT_EQ(lines.glyphs.size(), 2u);
  EXPECT_EQ(lines.glyphs[1].y - lines.glyphs[0].y, 30);
}

// Whole runs pinned by checksum (taken before any speed work): quadratic outlines with kerning-free
// Latin, combining marks, bold, a narrowed width, spacing, several lines and right-to-left text, and the
// cubic outlines of a CJK face. A change to how glyphs are loaded, kept or painted must keep every byte.
TEST_F(GlyphRunTest, RunsKeepTheirImages) {
  struct Case {
    const char* family;
    std::string_view text;
    std::int32_t x, y, height, width_percent;
    bool bold;
    std::int32_t spacing, line_pitch;
    std::uint64_t checksum;
  };
  const Case cases[] = {
      {"DejaVu Sans", "The quick brown fox jumps over the lazy dog; AVA Wa To", 0, 0, 16, 100, false, 0, 0,
       0x7dd445cff7e7ec3d},
      {"DejaVu Sans", "Cafe\xCC\x81 nai\xCC\x88ve @ 2x\nsecond (g) {j} [y]", 7, -3, 19, 70, true, 1, 5, 0x2f55fdffd70ea10d},
      {"DejaVu Sans", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D", 5, 2, 24, 100,
       false, 0, 0, 0xff11da258f4488e4},
      {"Noto Sans CJK JP", "\xE5\x90\xBE\xE8\xBC\xA9\xE3\x81\xAF\xE7\x8C\xAB ABC\nabc", 1, 1, 24, 120, true,
       0, 3, 0x6191205ff7bf9d82},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    install_system_font(c.family);
    GlyphRunText t = run(c.text);
    t.x = c.x;
    t.y = c.y;
    t.height = c.height;
    t.width_percent = c.width_percent;
    t.bold = c.bold;
    t.spacing = c.spacing;
    t.line_pitch = c.line_pitch;
    const GlyphRun drawn = draw_glyph_run_cpu_plain(t);
    EXPECT_FALSE(drawn.glyphs.empty());
    const std::uint64_t checksum = testing::glyph_run_checksum(drawn);
    EXPECT_EQ(checksum, c.checksum) << std::hex << "0x" << checksum;
  }
}

}  // namespace
}  // namespace quillmere::app
