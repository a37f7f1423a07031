/*
 * Checks how the CPU text path measures characters, draws glyph outlines and rectangles, and turns
 * coverage into RGBA pixels. Measuring goes through a font session installed beforehand, while
 * drawing takes its font as an argument. A refusal shows in the return value and as a message in
 * an error slot, so the tests take the slot right after the calls that may fill it. Expected
 * numbers are mostly worked out by hand from the box font; one test measures installed fonts
 * against their own tables.
 */
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/utf8.hpp"
#include "quillmere-app/files/tests/font_test_support.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/tests/session/clean_session.hpp"
#include "quillmere-app/raster/tests/text/box_font.hpp"
#include "quillmere-app/raster/tests/text/raster_text_support.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"

namespace quillmere::app {
namespace {

using testing::alpha_row;
using testing::BoxFont;
using testing::rgba_at;

// Every test starts and ends with empty session slots on its thread.
class CpuGlyphsTest : public testing::CleanSessionTest {
protected:
  // Each call brings a fresh glyph cache, so nothing cached for one font can answer for the next.
  // Callers keep the returned guard in a local for as long as they measure.
  static CpuFontSessionGuard with_font(GlyphFontRef font) {
    return install_cpu_font_session(std::move(font), std::make_shared<CpuGlyphCache>());
  }
};

std::optional<GlyphFontRef> system_face(const char* family) {
  const auto found = testing::fontconfig_face(family);
  if (!found) return std::nullopt;
  auto face = render::load_font_face(render::read_font_file_bytes(found->first).value(), found->second);
  if (!face) return std::nullopt;
  return *face;
}

TEST_F(CpuGlyphsTest, SizeTestAndRounding) {
  struct Case {
    float size;
    bool passes;
  };
  // 1024 is the last size that passes. Negative zero counts as zero, while any real negative, NaN
  // and infinity fail.
  const Case sizes[] = {{0.0f, true},   {-0.0f, true},  {1024.0f, true},         {1024.01f, false},
                        {-0.5f, false}, {NAN, false},   {INFINITY, false},       {12.5f, true}};
  for (const Case& c : sizes) EXPECT_EQ(cpu_text_size_passes(c.size), c.passes) << c.size;

  // 0.5 × 255 = 127.5 rounds up to 128. Values outside 0..1 clamp to the ends, and NaN becomes 0.
  EXPECT_EQ(colour_channel_byte(0.5f), 128);
  EXPECT_EQ(colour_channel_byte(-1.0f), 0);
  EXPECT_EQ(colour_channel_byte(2.0f), 255);
  EXPECT_EQ(colour_channel_byte(NAN), 0);
  // A half rounds away from zero here, so −2.5 gives −3. Values too large for 32 bits stop at
  // 2147483647, since a plain cast of them would be undefined behaviour.
  EXPECT_EQ(round_to_i32(-2.5f), -3);
  EXPECT_EQ(round_to_i32(3e10f), 2147483647);
  EXPECT_EQ(round_to_i32(NAN), 0);
  EXPECT_EQ(trunc_to_i32(-2.7f), -2);
}

// With no font installed, cpu_char_advance still answers with an estimate: half the size for 'A',
// the full size for 'あ'. cpu_glyph_advance has no estimate and gives nullopt. Both leave the same
// message.
TEST_F(CpuGlyphsTest, AdvancesWithoutAFont) {
  // The invisible characters answer before the font is asked: nothing is recorded.
  for (const char32_t c : {U'\u200B', U'\uFEFF', U'\u2066', U'\u0301', U'\u00AD'}) {
    EXPECT_EQ(cpu_char_advance(c, 20), 0.0f) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
  }
  EXPECT_EQ(cpu_char_advance(U'A', 20), 10.0f);
  EXPECT_EQ(cpu_char_advance(U'あ', 20), 20.0f);
  EXPECT_EQ(cpu_char_advance(U'あ', 0.25f), 1.0f) << "measured at size 1 at least";
  EXPECT_EQ(take_cpu_raster_error(), "CPU font session not initialized");
  EXPECT_EQ(cpu_glyph_advance(U'A', 20), std::nullopt);
  EXPECT_EQ(take_cpu_raster_error(), "CPU font session not initialized");
  EXPECT_FALSE(take_missing_glyph_flag()) << "nothing is noted without a font";

  // One over the size limit gives 0 instead of an estimate. The message names the budget although
  // the font is missing too, so the size refusal wins.
  EXPECT_EQ(cpu_char_advance(U'A', 1025), 0.0f);
  EXPECT_EQ(take_cpu_raster_error(), "CPU text raster budget exceeded");
  EXPECT_EQ(cpu_glyph_advance(U'A', NAN), std::nullopt);
  EXPECT_EQ(take_cpu_raster_error(), "CPU text raster budget exceeded");
}

TEST_F(CpuGlyphsTest, AdvancesWithAFont) {
  const auto guard = with_font(std::make_shared<const BoxFont>(BoxFont::standard()));
  EXPECT_EQ(cpu_char_advance(U'A', 20), 10.0f);
  // 500 units of a 1000-unit em at the minimum measuring size of 1 make 0.5.
  EXPECT_EQ(cpu_char_advance(U'A', -0.0f), 0.5f) << "−0 measures at size 1";
  EXPECT_EQ(cpu_char_advance(U'あ', 20), 20.0f);
  // The box font has no U+0301, yet the flag below stays clear: invisible characters are answered
  // without a font lookup.
  EXPECT_EQ(cpu_char_advance(U'\u0301', 20), 0.0f);
  EXPECT_FALSE(take_missing_glyph_flag());
  // A character the font lacks has no positive advance: half the size, and it is listed as missing.
  EXPECT_EQ(cpu_char_advance(U'Z', 20), 10.0f);
  EXPECT_TRUE(take_missing_glyph_flag());
  EXPECT_EQ(take_missing_glyphs(), std::vector<char32_t>{U'Z'});

  EXPECT_EQ(cpu_glyph_advance(U'A', 0.5f), 0.5f) << "size 0.5 measures at size 1";
  // The result holds 0 and is not nullopt: a missing glyph is a valid answer here, unlike a
  // missing font or a refused size.
  EXPECT_EQ(cpu_glyph_advance(U'Z', 20), 0.0f) << "no fallback for glyph 0";
  EXPECT_EQ(cpu_glyph_advance(U'\u200B', 20), 0.0f);
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
}

// The horizontal advances of the hmtx tables, read once with python3-fonttools (hhea ascent and descent
// and hmtx advances of the characters below):
//   from fontTools.ttLib import TTFont, TTCollection
//   f = TTFont('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf')  # or
//   f = TTCollection('/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc').fonts[0]
//   print(f['hhea'].ascent, f['hhea'].descent, [f['hmtx'][f.getBestCmap()[ord(c)]][0] for c in text])
struct HmtxTable {
  const char* family;
  // In font units. The descent is negative, so ascent − descent is the full line height, such as
  // 1901 + 483 = 2384.
  float ascent, descent;
  std::string_view text;
  // One entry per decoded character of the text, in the same order.
  std::vector<int> advances;
};

TEST_F(CpuGlyphsTest, AdvancesMatchTheFontTables) {
  const HmtxTable tables[] = {
      {"DejaVu Sans", 1901, -483,
       "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~éüßñçø",
       {821,  942,  1716, 1303, 1946, 1597, 563,  799,  799,  1024, 1716, 651,  739,  651,  690,  1303, 1303,
        1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 690,  690,  1716, 1716, 1716, 1087, 2048, 1401, 1405,
        1430, 1577, 1294, 1178, 1587, 1540, 604,  604,  1343, 1141, 1767, 1532, 1612, 1235, 1612, 1423, 1300,
        1251, 1499, 1401, 2025, 1403, 1251, 1403, 799,  690,  799,  1716, 1024, 1024, 1255, 1300, 1126, 1300,
        1260, 721,  1300, 1298, 569,  569,  1186, 569,  1995, 1298, 1253, 1300, 1300, 842,  1067, 803,  1298,
        1212, 1675, 1212, 1212, 1075, 1303, 690,  1303, 1716, 1260, 1298, 1290, 1298, 1126, 1253}},
      {"Noto Sans CJK JP", 1160, -288,
       "ぁあぃいぅうぇえぉおかがきぎくぐけげこごさざしじすずせぜそぞただちぢっつづてでとどなにぬねのはばぱひびぴふぶぷへ"
       "べぺほぼぽまみむめもゃやゅゆょよらりるれろゎわゐAaBbWwMmIil1.,;:!?()",
       {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
        1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
        1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
        1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
        1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 608,  563,  657,  618,  878,
        802,  812,  926,  293,  275,  284,  555,  278,  278,  278,  278,  323,  474,  338,  338}},
  };
  for (const HmtxTable& table : tables) {
    const std::optional<GlyphFontRef> face = system_face(table.family);
    // The skip ends the whole test, so a missing first family also leaves the second one
    // unmeasured.
    if (!face) GTEST_SKIP() << "fonts-dejavu-core and fonts-noto-cjk are installed by scripts/setup";
    // Scoped to one pass of the loop, so this font's session ends before the next face is
    // installed.
    const auto guard = with_font(*face);
    const std::u32string text = platform::text::decode_utf8(table.text);
    // Must stop the test on a mismatch, because the loop below indexes both sequences with the
    // same i.
    ASSERT_EQ(text.size(), table.advances.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The text size spans ascent to descent, not the units per em. For '!' in the first table,
      // 821 × 24 / 2384 is about 8.27 pixels; a kana in the second gives 1000 × 24 / 1448, about
      // 16.57.
      const float want = static_cast<float>(table.advances[i]) * 24.0f / (table.ascent - table.descent);
      EXPECT_NEAR(cpu_char_advance(text[i], 24), want, 1e-4f) << table.family << " " << i;
      EXPECT_NEAR(*cpu_glyph_advance(text[i], 24), want, 1e-4f) << table.family << " " << i;
    }
    EXPECT_FALSE(take_missing_glyph_flag()) << table.family;
  }
}

TEST_F(CpuGlyphsTest, OutlineBudgetsAndEmptyGlyphs) {
  const BoxFont font = BoxFont::standard();
  const TextColor white{1, 1, 1, 1};
  image::RgbaImage raster = testing::blank_raster(20, 20);
  struct Case {
    const char* what;
    PositionedGlyph glyph;
    bool drawn;
    std::optional<std::string> error;
  };
  // The two numbers after the glyph are its horizontal and vertical size, then comes the pen. 'A'
  // is half an em wide, so a horizontal size of 10,000 makes 5000 pixels. 'B' at 8000 by 4000
  // makes 4000 × 4000, refused for its 16 million pixels. The last two cases have no outline, and
  // having nothing to draw counts as success.
  const Case cases[] = {
      {"pen past the range", {font.glyph_id(U'A'), 10, 10, 1'000'001.0f, 10}, false, "CPU text position out of range"},
      {"pen not finite", {font.glyph_id(U'A'), 10, 10, 2, NAN}, false, "CPU text position out of range"},
      {"a bound past the range", {font.glyph_id(U'A'), 1e9f, 10, 2, 10}, false, "CPU text position out of range"},
      {"a 5000-pixel grid", {font.glyph_id(U'A'), 10'000, 10, 2, 10}, false, "glyph outline raster budget exceeded"},
      {"an area past the budget", {font.glyph_id(U'B'), 8'000, 4'000, 2, 10}, false,
       "glyph outline raster budget exceeded"},
      {"a space", {font.glyph_id(U' '), 10, 10, 2, 10}, true, std::nullopt},
      {"glyph 0", {0, 10, 10, 2, 10}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(draw_glyph_outline(raster, font, c.glyph, white, 0, 0, 0, false, {}), c.drawn) << c.what;
    // Taken in every round, so that an earlier refusal cannot show up in the last two cases, which
    // expect no message.
    EXPECT_EQ(take_cpu_raster_error(), c.error) << c.what;
    EXPECT_EQ(raster, testing::blank_raster(20, 20)) << c.what;
  }
}

TEST_F(CpuGlyphsTest, OutlineItalicBoldAndAlpha) {
  const BoxFont font = BoxFont::standard();
  // 'B' at size 10 is 5 columns by 10 rows: at pen (2, 10) it covers columns 2..6 of rows 2..11.
  const PositionedGlyph b{font.glyph_id(U'B'), 10, 10, 2, 10};
  // Builds the expected alpha of a 20-pixel row; a last column below the first, as in (0, -1),
  // gives an empty row.
  const auto columns = [](int first, int last) {
    std::vector<int> row(20, 0);
    for (int x = first; x <= last; ++x) row[x] = 255;
    return row;
  };

  image::RgbaImage plain = testing::blank_raster(20, 20);
  ASSERT_TRUE(draw_glyph_outline(plain, font, b, {1, 1, 1, 1}, 0, 0, 0, false, {}));
  EXPECT_EQ(alpha_row(plain, 1), columns(0, -1));
  EXPECT_EQ(alpha_row(plain, 2), columns(2, 6));
  EXPECT_EQ(alpha_row(plain, 11), columns(2, 6));
  EXPECT_EQ(alpha_row(plain, 12), columns(0, -1));

  image::RgbaImage italic = testing::blank_raster(20, 20);
  ASSERT_TRUE(draw_glyph_outline(italic, font, b, {1, 1, 1, 1}, 0, 0, 0, true, {}));
  // The box is 10 rows high, so the slant reaches 10 / 5 = 2 columns at the top and 2..6 becomes
  // 4..8.
  EXPECT_EQ(alpha_row(italic, 2), columns(4, 8)) << "the top row moves a fifth of the height";
  EXPECT_EQ(alpha_row(italic, 11), columns(2, 6)) << "the bottom row stays";

  image::RgbaImage bold = testing::blank_raster(20, 20);
  ASSERT_TRUE(draw_glyph_outline(bold, font, b, {1, 1, 1, 1}, 1, -1, 2, false, {}));
  // The shift turns columns 2..6 into 3..7, and two more copies, each one pixel further right,
  // extend them to 9. Row 1 is covered because the box moved up by one.
  EXPECT_EQ(alpha_row(bold, 1), columns(3, 9)) << "moved by (1, -1) and drawn two more times to the right";

  image::RgbaImage clipped = testing::blank_raster(20, 20);
  // The clip holds x, y, width and height. A pixel is kept or dropped whole, so the fractional
  // edge at 3.5 gives no partial alpha.
  ASSERT_TRUE(draw_glyph_outline(clipped, font, b, {1, 1, 1, 1}, 0, 0, 0, false, {true, 3.5f, 0, 2, 20}));
  EXPECT_EQ(alpha_row(clipped, 5), columns(4, 5)) << "x 3.5 ≤ px < 5.5";

  image::RgbaImage half = testing::blank_raster(20, 20);
  ASSERT_TRUE(draw_glyph_outline(half, font, b, {1, 0.5f, 0, 0.5f}, 0, 0, 0, false, {}));
  // Colour is stored multiplied by alpha: green is 0.5 × 0.5 × 255 = 63.75, rounded to 64.
  EXPECT_EQ(rgba_at(half, 3, 5), (std::vector<int>{128, 64, 0, 128}));
  // Draws over the white box from before; opaque red must replace it with no white left in green
  // or blue.
  ASSERT_TRUE(draw_glyph_outline(plain, font, b, {1, 0, 0, 1}, 0, 0, 0, false, {}));
  EXPECT_EQ(rgba_at(plain, 3, 5), (std::vector<int>{255, 0, 0, 255}));

  // A pen off the pixel grid gives partial coverage on the edges.
  image::RgbaImage shifted = testing::blank_raster(20, 20);
  // The box now spans 2.5 to 7.5, so columns 2 and 7 are half covered: 127.5 rounds to 128.
  ASSERT_TRUE(draw_glyph_outline(shifted, font, {b.glyph, 10, 10, 2.5f, 10}, {1, 1, 1, 1}, 0, 0, 0, false, {}));
  EXPECT_EQ(alpha_row(shifted, 5)[2], 128);
  EXPECT_EQ(alpha_row(shifted, 5)[7], 128);
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
}

TEST_F(CpuGlyphsTest, FillsAndCoverageImages) {
  image::RgbaImage raster = testing::blank_raster(6, 4);
  // Starting at −2 with width 4 leaves columns 0 and 1: the part left of the raster is cut off,
  // not shifted in. Rows 1 to 10 are cut to 1 to 3.
  fill_raster_rect(raster, -2, 1, 4, 10, {0, 0, 1, 1}, {});
  EXPECT_EQ(alpha_row(raster, 0), (std::vector<int>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(alpha_row(raster, 3), (std::vector<int>{255, 255, 0, 0, 0, 0})) << "from column 0, clipped to the raster";
  EXPECT_EQ(raster.pixels[(1 * 6 + 0) * 4 + 2], 255);
  const image::RgbaImage before = raster;
  fill_raster_rect(raster, 0, 0, 6, 4, {1, 1, 1, 0}, {});
  EXPECT_EQ(raster, before) << "alpha 0 changes nothing";
  // The clip reaches past the right edge, so both it and the raster limit the fill to columns 4
  // and 5 of row 0.
  fill_raster_rect(raster, 0, 0, 6, 4, {1, 1, 1, 0.5f}, {true, 4, 0, 10, 1});
  EXPECT_EQ(alpha_row(raster, 0), (std::vector<int>{0, 0, 0, 0, 128, 128}));
  // Start plus width exceeds the 32-bit range; a wrapped end must not turn into a visible fill.
  // The next call does the same check for a negative width.
  fill_raster_rect(raster, 2147483000, 0, 2147483000, 4, {1, 1, 1, 1}, {});
  fill_raster_rect(raster, 3, 0, -5, 4, {1, 1, 1, 1}, {});
  EXPECT_EQ(alpha_row(raster, 3), (std::vector<int>{255, 255, 0, 0, 0, 0})) << "empty ranges draw nothing";

  const CoverageImage coverage{{0, 255, 128, 10}, 2, 2, 0, 0};
  // The packed colour has red in its low byte: 0x40, then 0x80, then 0xFF. Opacity scales the
  // coverage, so 255 becomes 128 and 10 becomes 5, while the colour bytes are not multiplied by
  // alpha. Zero coverage clears all four bytes.
  const std::optional<image::RgbaImage> rgba = coverage_to_rgba(coverage, 0x00FF8040, 0.5f);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->pixels, (std::vector<std::uint8_t>{0, 0, 0, 0, 0x40, 0x80, 0xFF, 128, 0x40, 0x80, 0xFF, 64, 0x40,
                                                     0x80, 0xFF, 5}));
  // The declared width alone causes the refusal; the coverage vector is empty.
  EXPECT_EQ(coverage_to_rgba({{}, 16385, 1, 0, 0}, 0, 1), std::nullopt);
  EXPECT_EQ(take_cpu_raster_error(), "CPU raster image budget exceeded");
}

}  // namespace
}  // namespace quillmere::app
