#include "quillmere-render/src/text_raster.hpp"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "quillmere-render/src/font/font_store.hpp"
#include "quillmere-render/src/font/font_store_font.hpp"
#include "quillmere-render/src/shaping/complex_shaping.hpp"
#include "quillmere-render/tests/font/font_fixtures.hpp"
#include "quillmere-render/tests/font/fontconfig_face.hpp"
#include "quillmere-render/tests/font/freetype_reference.hpp"
#include "quillmere-render/tests/font/glyph_only_font.hpp"

namespace quillmere::render {
namespace {

// A font of boxes: an em of 1000 units, ascent 800, descent −200; every character has a glyph (its code
// point) 500 units wide whose ink is the rectangle (50, 0)–(450, 700). Metrics and outlines are
// overridable to make broken or overlapping glyphs.
class BoxFont : public testing::GlyphOnlyFont {
public:
  float ascent = 800, descent = -200, advance = 500;
  std::vector<OutlineBounds> boxes = std::vector<OutlineBounds>(1, OutlineBounds{50, 0, 450, 700});  // one contour each

  float ascent_unscaled() const override { return ascent; }
  float descent_unscaled() const override { return descent; }
  GlyphId glyph_id(char32_t c) const override { return c <= 0xFFFF ? static_cast<GlyphId>(c) : 0; }
  float h_advance_unscaled(GlyphId id) const override { return id != 0 ? advance : 0.0f; }
  std::optional<Outline> outline(GlyphId id) const override {
    if (id == 0 || id == ' ') return std::nullopt;
    Outline outline;
    outline.bounds = boxes.front();
    for (const OutlineBounds& b : boxes) {
      outline.bounds = {std::min(outline.bounds.min_x, b.min_x), std::min(outline.bounds.min_y, b.min_y),
                        std::max(outline.bounds.max_x, b.max_x), std::max(outline.bounds.max_y, b.max_y)};
      const OutlinePoint corners[4] = {{b.min_x, b.min_y}, {b.min_x, b.max_y}, {b.max_x, b.max_y}, {b.max_x, b.min_y}};
      for (int i = 0; i < 4; ++i)
        outline.segments.push_back({OutlineSegment::Kind::Line, {corners[i], corners[(i + 1) % 4]}});
    }
    return outline;
  }
};

TextRunKey text_run(std::string text, float size) {
  TextRunKey key;
  key.text = std::move(text);
  key.size = std::bit_cast<std::uint32_t>(size);
  for (auto& c : key.color) c = std::bit_cast<std::uint32_t>(1.0f);
  return key;
}

std::uint8_t alpha_at(const image::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return image.pixels[(std::size_t{y} * image.width + x) * 4 + 3];
}

std::array<std::uint8_t, 4> pixel_at(const image::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

bool nothing_drawn(const image::RgbaImage& image) {
  return std::ranges::all_of(image.pixels, [](std::uint8_t byte) { return byte == 0; });
}

// At 20 px a box glyph is 10 px wide with ink in columns 1..8, rows 2..15 below a baseline at 16.
TEST(TextRaster, LayoutOfLinesSpansAndAlignment) {
  const BoxFont font;
  struct Case {
    const char* name;
    std::string text;
    std::optional<float> line_height;
    std::uint32_t width, height;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"a letter and a line feed make two lines", "A\n", std::nullopt, 10, 20 + 20},
      {"an empty text is one empty line", "", std::nullopt, 1, 20},
      {"line height 0 is ignored", "A\nB", 0.0f, 10, 40},
      {"a negative line height is ignored", "A\nB", -1.0f, 10, 40},
      {"an infinite line height is ignored", "A\nB", inf, 10, 40},
      {"a NaN line height is ignored", "A\nB", nan, 10, 40},
      {"a line height is used", "A\nB\nC", 30.5f, 10, 20 + 61},
      {"the widest line decides", "AB\nABC", std::nullopt, 30, 40},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TextRunKey run = text_run(test.text, 20);
    if (test.line_height) run.line_height = std::bit_cast<std::uint32_t>(*test.line_height);
    const image::RgbaImage image = rasterize_text_run(run, font);
    EXPECT_EQ(image.width, test.width);
    EXPECT_EQ(image.height, test.height);
    ASSERT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
    if (test.text.empty()) {
      EXPECT_TRUE(nothing_drawn(image));
    }
  }

  // The ink of the first glyph, and of the second line.
  const image::RgbaImage two = rasterize_text_run(text_run("A\nB", 20), font);
  EXPECT_EQ(alpha_at(two, 0, 8), 0);
  EXPECT_EQ(alpha_at(two, 1, 2), 255);
  EXPECT_EQ(alpha_at(two, 8, 15), 255);
  EXPECT_EQ(alpha_at(two, 9, 8), 0);
  EXPECT_EQ(alpha_at(two, 1, 1), 0);
  EXPECT_EQ(alpha_at(two, 1, 16), 0);
  EXPECT_EQ(alpha_at(two, 4, 20 + 2), 255);

  // Bold: ceil(20 / 4) + 1 = 6 more pixels of width, one more column of every glyph.
  TextRunKey bold = text_run("AB", 20);
  bold.spans.push_back({1, 2, std::nullopt, 1, 0});
  const image::RgbaImage bold_image = rasterize_text_run(bold, font);
  EXPECT_EQ(bold_image.width, 20u + 6u);
  EXPECT_EQ(alpha_at(bold_image, 9, 8), 0) << "the first glyph is not in the span";
  EXPECT_EQ(alpha_at(bold_image, 18, 8), 255);
  EXPECT_EQ(alpha_at(bold_image, 19, 8), 255);
  EXPECT_EQ(alpha_at(bold_image, 20, 8), 0);

  // Italic: the glyph box is 14 rows high; its top row moves right by round(0.2 · 14) = 3 and its bottom
  // row by round(0.2) = 0.
  TextRunKey italic = text_run("A", 20);
  italic.spans.push_back({0, 1, std::nullopt, 0, 1});
  const image::RgbaImage italic_image = rasterize_text_run(italic, font);
  EXPECT_EQ(italic_image.width, 10u + 6u);
  EXPECT_EQ(alpha_at(italic_image, 3, 2), 0);
  EXPECT_EQ(alpha_at(italic_image, 4, 2), 255);
  EXPECT_EQ(alpha_at(italic_image, 11, 2), 255);
  EXPECT_EQ(alpha_at(italic_image, 1, 15), 255);
  EXPECT_EQ(alpha_at(italic_image, 9, 15), 0);

  // Right to left: a box of 1000 − min(1.5 · 20, 0.08 · 1000) = 970, the text at its right end; a box of
  // 100 (not above 8 · 20) is used whole.
  for (const auto& [box, width] : std::vector<std::pair<float, std::uint32_t>>{{1000.0f, 970u}, {100.0f, 100u}}) {
    TextRunKey rtl = text_run("\u05D0\u05D1", 20);
    rtl.box_width = std::bit_cast<std::uint32_t>(box);
    const image::RgbaImage image = rasterize_text_run(rtl, font);
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(alpha_at(image, width - 20, 8), 0);
    EXPECT_EQ(alpha_at(image, width - 19, 8), 255);
    EXPECT_EQ(alpha_at(image, width - 2, 8), 255);
  }
}

TEST(TextRaster, ColoursFollowSpansAndTheStrongerCoverage) {
  BoxFont font;
  TextRunKey run = text_run("AB", 20);
  run.color = {std::bit_cast<std::uint32_t>(0.0f), std::bit_cast<std::uint32_t>(0.0f),
               std::bit_cast<std::uint32_t>(1.0f), std::bit_cast<std::uint32_t>(1.0f)};
  run.spans.push_back({1, 2, 0xFF8000u, 0, 0});
  const image::RgbaImage image = rasterize_text_run(run, font);
  EXPECT_EQ(pixel_at(image, 4, 8), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel_at(image, 14, 8), (std::array<std::uint8_t, 4>{255, 128, 0, 255}));
  EXPECT_EQ(pixel_at(image, 10, 8), (std::array<std::uint8_t, 4>{0, 0, 0, 0})) << "between the glyphs' boxes";

  // Inside a glyph's raster box but not covered: the glyph's colour with alpha 0.
  BoxFont gapped;
  gapped.boxes = {{50, 0, 150, 700}, {350, 0, 450, 700}};
  const image::RgbaImage gaps = rasterize_text_run(run, gapped);
  EXPECT_EQ(pixel_at(gaps, 17, 8), (std::array<std::uint8_t, 4>{255, 128, 0, 255}));
  EXPECT_EQ(pixel_at(gaps, 14, 8), (std::array<std::uint8_t, 4>{255, 128, 0, 0}));

  // Overlapping glyphs (advance 250 of a 500-wide ink): on equal alpha the later glyph wins.
  font.advance = 250;
  const image::RgbaImage overlap = rasterize_text_run(run, font);
  EXPECT_EQ(pixel_at(overlap, 7, 8), (std::array<std::uint8_t, 4>{255, 128, 0, 255}));
  EXPECT_EQ(pixel_at(overlap, 4, 8), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
}

TEST(TextRaster, OverlappingContoursAndBrokenFontsStaySound) {
  // Two contours of one glyph overlap in columns 4..5: coverage 2 there.
  BoxFont font;
  font.boxes = {{50, 0, 300, 700}, {200, 0, 450, 700}};
  TextRunKey run = text_run("A", 20);
  run.color[3] = std::bit_cast<std::uint32_t>(0.5f);
  const image::RgbaImage image = rasterize_text_run(run, font);
  EXPECT_EQ(alpha_at(image, 2, 8), 127);
  EXPECT_EQ(alpha_at(image, 4, 8), 127) << "clamped, not 254";

  // A face whose ascent equals its descent draws nothing, at any size.
  BoxFont flat;
  flat.ascent = flat.descent = 0;
  for (const float size : {20.0f, 0.0f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(size);
    const image::RgbaImage nothing = rasterize_text_run(text_run("AB\nC", size), flat);
    EXPECT_EQ(nothing.width, 1u);
    EXPECT_GE(nothing.height, 1u);
    EXPECT_TRUE(nothing_drawn(nothing));
  }
  EXPECT_EQ(rasterize_text_run(text_run("A", 20), flat).height, 20u);

  // Glyph boxes from a hostile font: a glyph raster past 4096 pixels a side is skipped; an image past the
  // caps is cut, so every byte it holds is accounted for.
  BoxFont huge;
  huge.boxes = {{0, 0, 300000, 700}};
  const image::RgbaImage skipped = rasterize_text_run(text_run("A", 20), huge);
  EXPECT_TRUE(nothing_drawn(skipped));
  BoxFont wide;
  wide.advance = 1e9f;
  const image::RgbaImage cut = rasterize_text_run(text_run("AB", 20), wide);
  EXPECT_EQ(cut.width, kTextRunMaxSide);
  EXPECT_EQ(alpha_at(cut, 1, 8), 255);
  const image::RgbaImage tall = rasterize_text_run(text_run(std::string(1000, '\n'), 20), wide);
  EXPECT_EQ(tall.width, 1u);
  EXPECT_EQ(tall.height, kTextRunMaxSide);
  TextRunKey wide_and_tall = text_run(std::string(1000, '\n') + "AB", 20);
  const image::RgbaImage capped = rasterize_text_run(wide_and_tall, wide);
  EXPECT_EQ(std::uint64_t{capped.width} * capped.height * 4, kTextRunMaxBytes);
}

TEST(TextRaster, OutlineWidensTheImageAndFillsItsWindow) {
  // One opaque text pixel in a 3 × 3 image, outlined with radii 2, 2 at full strength: every pixel of
  // the 5 × 5 window around it is opaque outline colour, the text pixel stays the text's colour.
  image::RgbaImage text{3, 3, std::vector<std::uint8_t>(3 * 3 * 4, 0)};
  const std::array<std::uint8_t, 4> white{255, 255, 255, 255};
  std::ranges::copy(white, text.pixels.begin() + (1 * 3 + 1) * 4);
  const TextRunKeyOutline outline{2, 2, {10, 20, 30}, 256};
  const image::RgbaImage out = apply_text_outline(text, outline);
  ASSERT_EQ(out.width, 7u);
  ASSERT_EQ(out.height, 7u);
  for (std::uint32_t y = 0; y < 7; ++y)
    for (std::uint32_t x = 0; x < 7; ++x) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      const bool window = x >= 1 && x <= 5 && y >= 1 && y <= 5;
      const std::array<std::uint8_t, 4> expected =
          x == 3 && y == 3 ? white : std::array<std::uint8_t, 4>{10, 20, 30, static_cast<std::uint8_t>(window ? 255 : 0)};
      EXPECT_EQ(pixel_at(out, x, y), expected);
    }

  // Half strength halves the outline; a half-transparent text pixel mixes over it.
  text.pixels[(1 * 3 + 1) * 4 + 3] = 128;
  const image::RgbaImage half = apply_text_outline(text, {2, 2, {0, 0, 0}, 128});
  EXPECT_EQ(alpha_at(half, 1, 1), 64);
  // t = (127 · 64 · 32897) >> 23 = 31: alpha 159, colour (128 · 255 + 31 · 0) / 159.
  EXPECT_EQ(pixel_at(half, 3, 3), (std::array<std::uint8_t, 4>{205, 205, 205, 159}));

  // Through the run: 4 pixels wider and higher.
  const BoxFont font;
  TextRunKey run = text_run("A", 20);
  run.outline = outline;
  const image::RgbaImage outlined = rasterize_text_run(run, font);
  EXPECT_EQ(outlined.width, 10u + 4u);
  EXPECT_EQ(outlined.height, 20u + 4u);
  EXPECT_EQ(pixel_at(outlined, 0, 8), (std::array<std::uint8_t, 4>{10, 20, 30, 0})) << "the ink starts at x 1";
  EXPECT_EQ(pixel_at(outlined, 1, 8), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
  EXPECT_EQ(pixel_at(outlined, 5, 10), white);
}

// --- Glyph coverage against FreeType ---

// FreeType's coverage of glyph `c` at `px` pixels per em rendered `scale` times larger, unhinted, the origin
// moved right and down by `fraction` pixels, box-filtered back to pixels: (x, y) with y down and the
// baseline at 0, to coverage 0..1.
using CoverageGrid = std::map<std::pair<int, int>, double>;
CoverageGrid freetype_coverage(FT_Face face, char32_t c, FT_UInt px, float fraction, int scale) {
  CoverageGrid grid;
  EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, px * scale), 0);
  EXPECT_EQ(FT_Load_Char(face, c, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
  FT_GlyphSlot slot = face->glyph;
  const auto shift = static_cast<FT_Pos>(fraction * 64 * scale);
  FT_Outline_Translate(&slot->outline, shift, -shift);  // FreeType's y grows upwards
  EXPECT_EQ(FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL), 0);
  const FT_Bitmap& bitmap = slot->bitmap;
  const double share = 1.0 / (255.0 * scale * scale);
  for (unsigned r = 0; r < bitmap.rows; ++r)
    for (unsigned col = 0; col < bitmap.width; ++col) {
      const int x = slot->bitmap_left + static_cast<int>(col);
      const int y = static_cast<int>(r) - slot->bitmap_top;
      grid[{static_cast<int>(std::floor(static_cast<double>(x) / scale)),
            static_cast<int>(std::floor(static_cast<double>(y) / scale))}] += bitmap.buffer[r * bitmap.pitch + col] * share;
    }
  return grid;
}

struct CoverageDifference {
  double mean = 0;
  double largest = 0;
};

// Over every pixel either grid holds.
CoverageDifference coverage_difference(const CoverageGrid& a, const CoverageGrid& b) {
  CoverageGrid all = a;
  for (const auto& [at, value] : b) all.emplace(at, 0.0);
  CoverageDifference d;
  for (const auto& [at, unused] : all) {
    const auto in = [&at](const CoverageGrid& grid) {
      const auto found = grid.find(at);
      return found == grid.end() ? 0.0 : found->second;
    };
    const double difference = std::abs(in(a) - in(b));
    d.mean += difference;
    d.largest = std::max(d.largest, difference);
  }
  d.mean /= static_cast<double>(all.size());
  return d;
}

// Our glyph raster (the font's own outline in font units scaled by px / units per em, origin moved right
// and down by the fraction) against FreeType's. FreeType's own one-pixel rendering is not the exact
// coverage: its rasteriser flattens curves coarsely, always inside convex arcs, and misses by up to
// 3.8/255 on average and 0.15 at a pixel against itself rendered 16 times larger and box-filtered (which
// our raster at 16 times agrees with to 0.2/255). So the bound of 1/255 on average and 1/8 at any pixel
// is held against the 16-times rendering; the one-pixel rendering's difference is printed. Measured:
// against the 16-times rendering worst mean 0.29/255, worst pixel 0.033; against FT_Render_Glyph itself
// worst mean 4.4/255, worst pixel 0.185 (FreeType's own error).
TEST(TextRaster, GlyphCoverageMatchesFreeType) {
  CoverageDifference worst_exact, worst_freetype;
  for (const testing::ReferenceGlyphs& entry : testing::reference_glyphs()) {
    SCOPED_TRACE(entry.family);
    const auto file = testing::fontconfig_face(entry.family);
    ASSERT_TRUE(file) << "scripts/setup installs " << entry.family;
    const GlyphFontRef ours = testing::load_face_file(file->first, file->second);
    ASSERT_TRUE(ours);
    testing::FreeTypeReference reference(file->first, file->second);
    ASSERT_NE(reference.face, nullptr);
    const float units = *ours->units_per_em();
    for (char32_t c : entry.chars)
      for (FT_UInt px : {13u, 24u, 64u})
        for (float fraction : {0.0f, 0.25f, 0.5f}) {
          SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c) << std::dec << " at "
                                          << px << " px, origin +" << fraction);
          const std::optional<Outline> outline = ours->outline(ours->glyph_id(c));
          ASSERT_TRUE(outline);
          const std::optional<GlyphCoverage> coverage =
              rasterize_glyph_outline(*outline, static_cast<float>(px) / units, fraction, fraction);
          ASSERT_TRUE(coverage);
          CoverageGrid raster;
          const std::span<const float> cells = coverage->raster.accumulation();
          const std::uint32_t width = coverage->raster.width();
          float sum = 0;
          for (std::uint32_t j = 0; j < cells.size(); ++j) {
            sum += cells[j];
            raster[{coverage->left + static_cast<int>(j % width), coverage->top + static_cast<int>(j / width)}] =
                std::min(1.0, std::abs(static_cast<double>(sum)));
          }
          const CoverageGrid one = freetype_coverage(reference.face, c, px, fraction, 1);
          const CoverageGrid exact = freetype_coverage(reference.face, c, px, fraction, 16);

          const CoverageDifference to_exact = coverage_difference(raster, exact);
          EXPECT_LT(to_exact.mean, 1.0 / 255);
          EXPECT_LT(to_exact.largest, 1.0 / 8);
          const CoverageDifference to_one = coverage_difference(raster, one);
          worst_exact = {std::max(worst_exact.mean, to_exact.mean), std::max(worst_exact.largest, to_exact.largest)};
          worst_freetype = {std::max(worst_freetype.mean, to_one.mean), std::max(worst_freetype.largest, to_one.largest)};
        }
  }
  std::printf("glyph coverage: against FreeType x16 worst mean %.2f/255, worst pixel %.4f; against FT_Render_Glyph "
              "worst mean %.2f/255, worst pixel %.4f\n",
              worst_exact.mean * 255, worst_exact.largest, worst_freetype.mean * 255, worst_freetype.largest);
}

// A real face through the whole run: the image is as wide as the glyph's advance and a line high, and
// its alpha is the glyph raster's coverage.
TEST(TextRaster, RealFaceRunMatchesItsGlyph) {
  const GlyphFontRef face = testing::load_face_file(testing::fixture_font("latin.ttf"));
  ASSERT_TRUE(face);
  const TextRaster raster(face);
  const image::RgbaImage image = raster.rasterize_text_run(text_run("g", 24));
  const float k = 24.0f / (face->ascent_unscaled() - face->descent_unscaled());
  EXPECT_EQ(image.width, static_cast<std::uint32_t>(std::ceil(face->h_advance_unscaled(face->glyph_id('g')) * k)));
  EXPECT_EQ(image.height, static_cast<std::uint32_t>(std::ceil(
                              k * (face->ascent_unscaled() - face->descent_unscaled() + face->line_gap_unscaled()))));
  const std::optional<GlyphCoverage> g =
      rasterize_glyph_outline(*face->outline(face->glyph_id('g')), k, 0, face->ascent_unscaled() * k);
  ASSERT_TRUE(g);
  float sum = 0;
  int inked = 0;
  for (std::uint32_t j = 0; j < g->raster.accumulation().size(); ++j) {
    sum += g->raster.accumulation()[j];
    const int x = g->left + static_cast<int>(j % g->raster.width());
    const int y = g->top + static_cast<int>(j / g->raster.width());
    if (x < 0 || y < 0 || x >= static_cast<int>(image.width) || y >= static_cast<int>(image.height)) continue;
    const auto expected = static_cast<std::uint8_t>(std::lround(255 * std::min(1.0f, std::abs(sum))));
    EXPECT_EQ(alpha_at(image, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)), expected) << x << "," << y;
    inked += expected > 0;
  }
  EXPECT_GT(inked, 20);
}

// Whole runs through a font store over real faces, as a session draws them, pinned by a checksum of the
// image (FNV-1a over width, height and pixels): Latin with kerning pairs, combining marks, spans, faux
// bold and italic, several lines and an outline, and Japanese. A change to how glyphs are loaded, kept
// or rasterised must leave every byte as it was.
std::uint64_t image_checksum(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
  std::uint64_t hash = 14695981039346656037ull;
  const auto mix = [&](std::uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
  for (const std::uint32_t side : {width, height})
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<std::uint8_t>(side >> shift));
  for (const std::uint8_t byte : pixels) mix(byte);
  return hash;
}

TEST(TextRaster, StoreRunsKeepTheirImages) {
  struct Case {
    const char* family;
    const char* text;
    float size;
    bool styled;
    bool outlined;
    std::uint64_t checksum;
  };
  const Case cases[] = {
      {"DejaVu Sans", "The quick brown fox jumps over the lazy dog; AVA Wa To", 16, false, false, 0x25704a32fea748ae},
      {"DejaVu Sans", "Cafe\u0301 na\u0308ive @ 2x\nsecond line, (g) {j} [y]", 13.5f, true, false, 0x5addb7ca185f9b7e},
      {"DejaVu Sans", "Outlined & bold", 24, true, true, 0xd5ac51631b681256},
      {"Noto Sans CJK JP", "吾輩は猫である。名前はまだ無い。ABC abc", 24, false, false, 0x8f4583e743149eae},
      {"Noto Sans CJK JP", "どこで生れたか\nとんと見当がつかぬ。", 17.25f, true, true, 0xeff2f1a1a92098e7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.family << ": " << c.text);
    const auto file = testing::fontconfig_face(c.family);
    ASSERT_TRUE(file) << "scripts/setup installs " << c.family;
    const GlyphFontRef face = testing::load_face_file(file->first, file->second);
    ASSERT_TRUE(face);
    FontRegistry registry;
    const CreatedFontStore store =
        create_font_store(face, {}, false, false, {.search = {}, .read_file = read_font_file_bytes, .registry = &registry});
    TextRunKey run = text_run(c.text, c.size);
    run.color = {std::bit_cast<std::uint32_t>(0.9f), std::bit_cast<std::uint32_t>(0.5f),
                 std::bit_cast<std::uint32_t>(0.25f), std::bit_cast<std::uint32_t>(0.75f)};
    if (c.styled) {
      run.spans.push_back({.start = 1, .end = 6, .color = 0x3366CC, .bold = 1, .italic = 0});
      run.spans.push_back({.start = 8, .end = 14, .color = std::nullopt, .bold = 0, .italic = 1});
    }
    if (c.outlined) run.outline = TextRunKeyOutline{2, 1, {10, 20, 30}, 200};
    const image::RgbaImage image = rasterize_text_run(run, *store.font);
    EXPECT_FALSE(nothing_drawn(image));
    const std::uint64_t checksum = image_checksum(image.width, image.height, image.pixels);
    EXPECT_EQ(checksum, c.checksum) << std::hex << "0x" << checksum;
  }
}

// The complex-script shaper's line images, pinned the same way (its faces from the system's Noto folder).
TEST(TextRaster, ComplexLinesKeepTheirImages) {
  struct Case {
    const char* text;
    float size;
    std::uint64_t checksum;
  };
  const Case cases[] = {
      {"हिन्दी में लिखा हुआ वाक्य क्षत्रिय", 20, 0x2918da7590d3e170},
      {"ภาษาไทย ที่นี่", 18.5f, 0x2102f5a15f0d7822},
      {"ខ្មែរ ភាសា", 31, 0x8e6b26eb76d9bc7a},
  };
  FontSettingsSnapshot settings;
  settings.font_dirs = {"/usr/share/fonts/truetype/noto"};
  const ShapingFontPaths no_system{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ComplexLineImage> line = rasterize_complex_line(c.text, c.size, 1, settings, no_system);
    ASSERT_TRUE(line) << "scripts/setup installs fonts-noto-core";
    const std::uint64_t checksum = image_checksum(line->width, line->height, line->pixels);
    EXPECT_EQ(checksum, c.checksum) << std::hex << "0x" << checksum;
  }
}

}  // namespace
}  // namespace quillmere::render
