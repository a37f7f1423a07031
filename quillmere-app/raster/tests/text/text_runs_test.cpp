/*
 * Draws runs of text cells into small RGBA images on the CPU and checks pixels, recorded errors,
 * missing glyphs and glyph cache totals. Most tests install a font session over the fixture's
 * cache, draw through its helper, then read the cache and the raster, so one test's draws build on
 * the entries left by earlier draws. Failures are not returned by the draw call: they are recorded
 * aside and fetched with the take functions, which is why each expected error is taken before the
 * next draw.
 */
#include "quillmere-app/raster/src/text/text_runs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/raster/tests/session/clean_session.hpp"
#include "quillmere-app/raster/tests/text/box_font.hpp"
#include "quillmere-app/raster/tests/text/raster_text_support.hpp"

namespace quillmere::app {
namespace {

using testing::alpha_at;
using testing::BoxFont;
using testing::rgba_at;

const TextColor kWhite{1, 1, 1, 1};

class TextRunsTest : public testing::CleanSessionTest {
protected:
  // Shared with the session, so a test can read the size and byte totals that its own draws
  // produce.
  std::shared_ptr<CpuGlyphCache> cache = std::make_shared<CpuGlyphCache>();
  // Callers hold the returned guard in a local for the whole test body. The test that skips this
  // call gets the "not initialized" error instead.
  CpuFontSessionGuard session() {
    return install_cpu_font_session(std::make_shared<const BoxFont>(BoxFont::standard()), cache);
  }
  // Passes no line shaper, so even complex scripts go cell by cell through here. With an empty
  // lookup the cells take kWhite.
  void draw(image::RgbaImage& raster, const std::vector<TextRunCell>& cells, float size = 10,
            std::optional<TextShadow> shadow = std::nullopt, CellColorLookup lookup = {}) {
    draw_text_run_cpu(raster, kFormatRgba, cells, kWhite, lookup, size, shadow);
  }
};

TEST_F(TextRunsTest, CellsShareCacheEntriesBySubPixelPosition) {
  const auto guard = session();
  image::RgbaImage raster = testing::blank_raster(64, 32);
  // Both x positions have the fraction 0.25, so they share one key although they lie 20 pixels
  // apart. The next draw's fraction of 0.5 makes a second entry.
  draw(raster, {{0, 10.25f, 2, 1, U'A'}, {1, 30.25f, 2, 1, U'A'}});
  EXPECT_EQ(cache->size(), 1u) << "one entry serves every whole-pixel translation";
  draw(raster, {{0, 10.5f, 2, 1, U'A'}});
  EXPECT_EQ(cache->size(), 2u);
  draw(raster, {{0, 10.5f, 2, 1, U'A'}}, 10, TextShadow{1, 1, 1, 0, 256});
  // Mode 7 resolves to the shadowless entry already made at 10.5, so only the mode 1 draw above
  // adds to the count.
  draw(raster, {{0, 10.5f, 2, 1, U'A'}}, 10, TextShadow{7, 1, 1, 0, 256});
  EXPECT_EQ(cache->size(), 3u) << "a shadow is part of the key; an unknown mode is no shadow";
  draw(raster, {{0, 10.5f, 2, 2, U'A'}});
  draw(raster, {{0, 10.5f, 2, 1, U'A'}}, 10, std::nullopt,
       {[](const void*, std::uint64_t) { return std::optional<TextColor>({1, 0, 0, 1}); }, nullptr});
  EXPECT_EQ(cache->size(), 5u) << "the scale and the colour are part of the key";

  // The cached image lands where a fresh one would: 'A' at size 10 is 5 × 7 pixels above the baseline.
  image::RgbaImage fresh = testing::blank_raster(64, 32);
  draw(fresh, {{0, 30.25f, 2, 1, U'A'}});
  EXPECT_EQ(alpha_at(fresh, 31, 9), 255);
  EXPECT_EQ(alpha_at(fresh, 31, 10), 0) << "nothing below the baseline";
  // The glyph starts at 30.25 and covers 0.75 of column 30: 0.75 × 255 = 191.25, stored as 191.
  EXPECT_EQ(alpha_at(fresh, 30, 3), 191) << "a quarter pixel in from the left edge";
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);

  // A space is one entry without an image.
  const std::uint64_t before = cache->total_bytes();
  draw(raster, {{0, 1, 2, 1, U' '}});
  // 88 is the fixed charge of an entry, due even when it holds no pixels.
  EXPECT_EQ(cache->total_bytes() - before, 88u);
}

TEST_F(TextRunsTest, TheByteBoundEmptiesTheWholeCache) {
  const auto guard = session();
  // An entry that leaves exactly room for 'A' at size 10 (5 × 7 pixels: 88 + 140 bytes).
  GlyphCacheEntry big;
  // 2'097'073 × 4 = 8'388'292 pixel bytes; with the entry's 88 and the 228 for 'A' that makes
  // 8'388'608.
  big.image = image::RgbaImage{2'097'073, 1, std::vector<std::uint8_t>(8'388'292)};
  (void)cache->insert(GlyphCacheKey{false, {}, U'x', 0, 0, 0, 0, 0, 0, 0}, std::move(big));
  image::RgbaImage raster = testing::blank_raster(32, 32);
  draw(raster, {{0, 2, 2, 1, U'A'}});
  EXPECT_EQ(cache->size(), 2u);
  EXPECT_EQ(cache->total_bytes(), 8'388'608u) << "reaching the bound exactly keeps every entry";
  // Half a pixel in, the 5-pixel glyph touches 6 columns, so its charge is 88 + 168 = 256 bytes.
  // That passes the bound, and both older entries go before it is stored.
  draw(raster, {{0, 2.5f, 2, 1, U'A'}});
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->total_bytes(), 88u + 6 * 7 * 4) << "the new entry's charge alone";
  cache->clear();
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(cache->total_bytes(), 0u);
}

TEST_F(TextRunsTest, CellsOutOfRange) {
  const auto guard = session();
  image::RgbaImage raster = testing::blank_raster(32, 32);
  draw(raster, {{0, 950'000, 2, 1, U'A'}});
  EXPECT_EQ(cache->size(), 0u) << "far cells are drawn without the cache";
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);

  // The first cell is too far out and the second has no usable y; 'B' is valid and shows that the
  // loop goes on.
  draw(raster, {{0, 1'200'000, 2, 1, U'A'}, {1, 2, NAN, 1, U'A'}, {2, 2, 2, 1, U'B'}});
  EXPECT_EQ(take_cpu_raster_error(), "CPU text position out of range");
  EXPECT_EQ(alpha_at(raster, 3, 5), 255) << "the cells after a refused one are drawn";
  EXPECT_EQ(cache->size(), 0u) << "after a recorded failure nothing enters the cache";

  draw(raster, std::vector<TextRunCell>(65'537, TextRunCell{0, 20, 20, 1, U'A'}));
  EXPECT_EQ(take_cpu_raster_error(), "CPU text raster budget exceeded");
  // (21, 21) lies inside where 'A' would stand, so the refusal came before any cell was drawn.
  EXPECT_EQ(alpha_at(raster, 21, 21), 0);
  draw(raster, {{0, 2, 2, 1, U'A'}}, 1025);
  EXPECT_EQ(take_cpu_raster_error(), "CPU text raster budget exceeded");
  // A 4 × 4 RGBA image needs 64 bytes; this one holds 10.
  image::RgbaImage broken{4, 4, std::vector<std::uint8_t>(10)};
  draw(broken, {{0, 2, 2, 1, U'A'}});
  EXPECT_EQ(take_cpu_raster_error(), "invalid CPU raster RGBA image");

  draw(raster, {});
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
  draw(raster, {{0, 2, 2, 1, U'Z'}});
  EXPECT_EQ(take_missing_glyphs(), std::vector<char32_t>{U'Z'});
}

TEST_F(TextRunsTest, PlaceholderBoxesWithoutAFont) {
  image::RgbaImage raster = testing::blank_raster(32, 32);
  // The position is rounded to whole pixels: 2.4 becomes 2 and 3.5 becomes 4.
  draw(raster, {{0, 2.4f, 3.5f, 1, U'A'}}, 10, std::nullopt,
       {[](const void*, std::uint64_t) { return std::optional<TextColor>({0, 0, 1, 0.5f}); }, nullptr});
  EXPECT_EQ(take_cpu_raster_error(), "CPU font session not initialized");
  // A 5 × 8 box at (2, 4), in the lookup's colour with its alpha.
  EXPECT_EQ(alpha_at(raster, 2, 4), 128);
  EXPECT_EQ(alpha_at(raster, 6, 11), 128);
  EXPECT_EQ(alpha_at(raster, 7, 11), 0);
  EXPECT_EQ(alpha_at(raster, 6, 12), 0);
  // The blue byte of pixel (2, 4). Full blue at alpha 0.5 is stored as 128, not 255, so the colour
  // is multiplied by its alpha.
  EXPECT_EQ(raster.pixels[(4 * 32 + 2) * 4 + 2], 128);

  draw(raster, {{0, NAN, 3, 1, U'A'}, {0, 20, 20, 1, U'A'}});
  EXPECT_EQ(take_cpu_raster_error(), "CPU font session not initialized");
  EXPECT_EQ(alpha_at(raster, 20, 20), 0) << "the placeholders stop at a refused cell";
}

// Records the complex lines it is asked for and answers a coverage image three sizes tall.
std::vector<std::pair<std::string, float>> g_lines;
// The negative last value lifts the image by its full height, so it ends at the baseline. Size 20
// gives 60 rows; size 13.6 gives 40.8, cut to 40.
std::optional<CoverageImage> tall_line(std::string_view line, float size, float) {
  g_lines.emplace_back(std::string(line), size);
  const auto h = static_cast<std::uint32_t>(size * 3);
  return CoverageImage{std::vector<std::uint8_t>(4 * h, 255), 4, h, 0, -static_cast<std::int32_t>(h)};
}

TEST_F(TextRunsTest, ComplexRunsAreShapedLinesShrunkToFit) {
  const auto guard = session();
  g_lines.clear();
  image::RgbaImage raster = testing::blank_raster(64, 128);
  const std::vector<TextRunCell> cells = {
      {0, 2, 10, 1, U'क'}, {1, 8, 10, 1, U'ि'}, {2, 2, 10.5f, 1, U'क'}, {3, 30, 40, 1, U'A'}};
  draw_text_run_cpu(raster, kFormatRgba, cells, kWhite, {}, 20, std::nullopt, tall_line);
  // Runs split at equal y: (10, 10) | 10.5 | 40; the last needs no shaping.
  ASSERT_EQ(g_lines.size(), 4u);
  // Each of the two complex runs asks twice, first at full size and then at the floor, because
  // three sizes tall never fits.
  EXPECT_EQ(g_lines[0], (std::pair<std::string, float>{"कि", 20.0f}));
  EXPECT_EQ(g_lines[1].first, "कि");
  EXPECT_FLOAT_EQ(g_lines[1].second, 20.0f * 0.68f) << "drawn again smaller, never below 0.68 of the size";
  EXPECT_EQ(g_lines[2].first, "क");
  // The shaped image is placed from the pen and baseline, but never above its line's top.
  EXPECT_EQ(alpha_at(raster, 2, 10), 255);
  // Even the shrunk image's 40 rows would begin above y = 10 if hung from the baseline, so its top
  // is held at row 10.
  EXPECT_EQ(alpha_at(raster, 2, 9), 0);
  EXPECT_EQ(alpha_at(raster, 31, 50), 255) << "the Latin run is drawn glyph by glyph";

  // Without a shaper the run falls back to cell by cell.
  (void)take_missing_glyphs();
  image::RgbaImage plain = testing::blank_raster(64, 32);
  draw(plain, {{0, 2, 2, 1, U'क'}});
  EXPECT_EQ(take_missing_glyphs(), std::vector<char32_t>{U'क'});
  EXPECT_EQ(cache->size(), 2u) << "'A' and the fallback's nothing-to-draw entry";
}

TEST_F(TextRunsTest, ShadowsMoveTheBody) {
  const auto guard = session();
  image::RgbaImage plain = testing::blank_raster(40, 40);
  draw(plain, {{0, 10, 10, 1, U'B'}});
  image::RgbaImage glowing = testing::blank_raster(40, 40);
  // The shadow's 3 and 2 are the shift of the body; the halo reaches back to the unshifted corner.
  draw(glowing, {{0, 10, 10, 1, U'B'}}, 10, TextShadow{2, 3, 2, 0x00FF00, 256});
  // 'B' covers columns 10..14 and rows 10..19 (its baseline 18): with the glow, 3 further right and 2
  // lower, in the glyph's white over a green halo.
  EXPECT_EQ(rgba_at(plain, 10, 10), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(rgba_at(glowing, 13, 12), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(rgba_at(glowing, 10, 10), (std::vector<int>{0, 255, 0, 255}));
  // One column and one row past the shifted body, which ends at column 17 and row 21.
  EXPECT_EQ(rgba_at(glowing, 18, 22), (std::vector<int>{0, 255, 0, 255}));

  image::RgbaImage stopped = testing::blank_raster(40, 40);
  // Unlike a cell out of range, which is skipped, the refused shadow also keeps the second cell
  // from being drawn.
  draw(stopped, {{0, 10, 10, 1, U'B'}, {1, 20, 10, 1, U'B'}}, 10, TextShadow{1, 4000, 0, 0, 256});
  EXPECT_EQ(take_cpu_raster_error(), "text shadow raster budget exceeded");
  EXPECT_EQ(stopped, testing::blank_raster(40, 40)) << "a refused shadow stops the call";
}

TEST_F(TextRunsTest, TheCacheIsBorrowedOnce) {
  CpuGlyphCache own;
  // Stays alive through the next line; a second borrow of the same cache must throw while this one
  // is held.
  const CpuGlyphCache::Borrow first(own);
  EXPECT_THROW(CpuGlyphCache::Borrow{own}, std::logic_error);
}

}  // namespace
}  // namespace quillmere::app
