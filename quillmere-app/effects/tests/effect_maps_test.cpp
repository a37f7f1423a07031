// The effect map store (its operations, the revision each raises, the sizes it refuses), the two warps
// against oracles computed in doubles from their formulas, and the wave weights.
#include "quillmere-app/effects/src/effect_maps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/tests/effect_oracles.hpp"

namespace quillmere::app {
namespace {

using testing::patterned_picture;
using testing::pixel_at;

// Seeds must be non-negative and the products small enough for 32 bits: a negative remainder would
// push the steps below the 16-bit range. With seed 2, cell 0 gets vx 209458 % 65536 - 32768 =
// -19918, vy 14 - 32768 = -32754 and phase 2. Phases stay within 0 to 5, so a table of six weights
// covers them.
VectorMap vector_map(std::int32_t width, std::int32_t height, std::int32_t seed) {
  VectorMap map{width, height, std::vector<VectorMapCell>(static_cast<std::size_t>(width * height))};
  for (std::int32_t i = 0; i < width * height; ++i)
    map.cells[static_cast<std::size_t>(i)] = {static_cast<std::int16_t>((i * 7919 + seed * 104729) % 65536 - 32768),
                                              static_cast<std::int16_t>((i * 6133 + seed * 7) % 65536 - 32768),
                                              static_cast<std::uint16_t>((i + seed) % 6)};
  return map;
}

// The caller must pass width * height cells in row order, since the count is not checked here.
DisplacementMap displacement_map(std::int32_t width, std::int32_t height, std::vector<DisplacementCell> cells) {
  return {width, height, std::move(cells)};
}

TEST(EffectMapStore, EveryOperationRaisesTheRevisionOnceKnownNumberOrNot) {
  GraphState graph;
  create_vector_map(graph, 1, 3, 2);
  create_displacement_map(graph, 2, 3, 2);
  // The operations share one graph and run in list order. Numbers 77 to 80 have no maps, so those
  // entries show that an operation which finds nothing to change still counts.
  const std::vector<std::pair<std::string, std::function<void()>>> operations{
      {"create vector", [&] { create_vector_map(graph, 9, 1, 1); }},
      {"create displacement", [&] { create_displacement_map(graph, 9, 1, 1); }},
      {"drop", [&] { drop_bitmap_side_records(graph, 77); }},
      {"clone", [&] { clone_bitmap_side_records(graph, 3, 1); }},
      {"clear", [&] { clear_vector_map(graph, 78); }},
      {"copy", [&] { (void)copy_vector_map_block(graph, 79, 80, 0, 0); }},
  };
  for (const auto& [name, operation] : operations) {
    // Read again before each operation, so an operation that raised the revision twice or not at
    // all is named by itself instead of shifting the later checks.
    const std::uint64_t before = graph.effect_map_generation;
    operation();
    EXPECT_EQ(graph.effect_map_generation, before + 1) << name;
  }
}

TEST(EffectMapStore, CreateReplaceDropAndClear) {
  GraphState graph;
  create_vector_map(graph, 5, 3, 2);
  ASSERT_TRUE(graph.vector_maps.contains(5));
  EXPECT_EQ(graph.vector_maps.at(5), (VectorMap{3, 2, std::vector<VectorMapCell>(6)}));
  graph.vector_maps.at(5).cells[4] = {1, 2, 3};
  create_vector_map(graph, 5, 2, 2);  // made again: zeroed at the new size
  EXPECT_EQ(graph.vector_maps.at(5), (VectorMap{2, 2, std::vector<VectorMapCell>(4)}));
  create_displacement_map(graph, 5, 1, 1);
  EXPECT_TRUE(graph.vector_maps.contains(5));  // one map of each kind per number
  graph.vector_maps.at(5).cells[0] = {4, 5, 6};
  // Both kinds hold non-zero cells under the same number before the clear, which has to zero the
  // displacement map as well as the vector map.
  graph.displacement_maps.at(5).cells[0] = {7, 8};
  clear_vector_map(graph, 5);
  EXPECT_EQ(graph.vector_maps.at(5).cells[0], VectorMapCell{});
  EXPECT_EQ(graph.displacement_maps.at(5).cells[0], DisplacementCell{});
  // Clearing zeroes the cells but keeps the map and its size, unlike the drop that follows, which
  // removes both kinds.
  EXPECT_EQ(graph.vector_maps.at(5).cells.size(), 4u);
  drop_bitmap_side_records(graph, 5);
  EXPECT_TRUE(graph.vector_maps.empty());
  EXPECT_TRUE(graph.displacement_maps.empty());
}

TEST(EffectMapStore, RefusesSizesPastTheBitmapLimits) {
  GraphState graph;
  // This is the old map that the first refused size must remove. The later sizes start with
  // nothing stored under 1.
  create_vector_map(graph, 1, 4, 4);
  // The first two pairs have a side one past 16384. In 16384 x 4097 both sides pass and the
  // product of 67125248 cells is what is refused. The last product would wrap to 1 in 32 bits, so
  // a check made on a wrapped product would let it through.
  for (const auto& [w, h] :
       {std::pair{16385u, 1u}, std::pair{1u, 16385u}, std::pair{16384u, 4097u}, std::pair{0xFFFFFFFFu, 0xFFFFFFFFu}}) {
    create_vector_map(graph, 1, w, h);
    create_displacement_map(graph, 2, w, h);
    EXPECT_FALSE(graph.vector_maps.contains(1)) << w << "x" << h;  // the old map went too
    EXPECT_FALSE(graph.displacement_maps.contains(2)) << w << "x" << h;
  }
  create_displacement_map(graph, 2, 16384, 2);  // the widest side
  EXPECT_EQ(graph.displacement_maps.at(2).cells.size(), 32768u);
  // A zero side gives a stored map without cells, whereas a refused size leaves no entry at all.
  create_vector_map(graph, 3, 0, 7);  // an empty map is a map
  EXPECT_TRUE(graph.vector_maps.at(3).cells.empty());
}

TEST(EffectMapStore, CloneCopiesEachKindOrRemovesIt) {
  GraphState graph;
  graph.vector_maps[1] = vector_map(3, 2, 1);
  graph.displacement_maps[2] = displacement_map(1, 1, {{3, 4}});
  graph.vector_maps[4] = vector_map(2, 2, 9);
  // Number 4 starts with both kinds, so each clone below has one map to overwrite and one to
  // remove. The destination comes first in the call and the source second.
  graph.displacement_maps[4] = displacement_map(1, 1, {{5, 6}});
  clone_bitmap_side_records(graph, 4, 1);  // 1 has a vector map only
  EXPECT_EQ(graph.vector_maps.at(4), graph.vector_maps.at(1));
  EXPECT_FALSE(graph.displacement_maps.contains(4));
  clone_bitmap_side_records(graph, 4, 2);  // 2 a displacement map only
  EXPECT_FALSE(graph.vector_maps.contains(4));
  EXPECT_EQ(graph.displacement_maps.at(4), graph.displacement_maps.at(2));
  // Removing the destination's maps before reading the source would lose the map here, because the
  // two are the same entry.
  clone_bitmap_side_records(graph, 1, 1);  // onto itself: kept
  EXPECT_EQ(graph.vector_maps.at(1), vector_map(3, 2, 1));
}

// Source cell (k, i) at destination (x + k, y + i) where that lies inside, in doubles.
VectorMap oracle_copy(const VectorMap& destination, const VectorMap& source, std::int32_t x, std::int32_t y) {
  // Starting from the destination keeps the cells the block does not cover. Reads go to the
  // untouched source, so the result also holds when source and destination are the same map.
  VectorMap out = destination;
  for (std::int32_t i = 0; i < source.height; ++i)
    for (std::int32_t k = 0; k < source.width; ++k) {
      // Doubles hold these sums exactly. In 32-bit integers, x = 2147483647 plus k = 1 would
      // overflow.
      const double tx = double(x) + k, ty = double(y) + i;
      if (tx < 0 || ty < 0 || tx >= destination.width || ty >= destination.height) continue;
      out.cells[static_cast<std::size_t>(ty * destination.width + tx)] =
          source.cells[static_cast<std::size_t>(i * source.width + k)];
    }
  return out;
}

TEST(EffectMapStore, CopyBlockClipsToTheDestination) {
  struct Case {
    std::int32_t x, y;
  };
  // The destination is 4 x 3 and the source 5 x 4. At (2, 1) only source columns 0 to 1 and rows 0
  // to 1 land inside; at (-1, -2) it is columns 1 to 4 and rows 2 to 3. The lowest 32-bit value is
  // written as a subtraction because 2147483648 does not fit an int literal.
  for (const Case c : {Case{0, 0}, Case{2, 1}, Case{-1, -2}, Case{-3, 0}, Case{4, 4}, Case{-2147483647 - 1, 5},
                       Case{2147483647, -2147483647 - 1}}) {
    GraphState graph;
    graph.vector_maps[1] = vector_map(4, 3, 1);
    graph.vector_maps[2] = vector_map(5, 4, 2);
    // Worked out before the call, which changes map 1 in place.
    const VectorMap want = oracle_copy(graph.vector_maps[1], graph.vector_maps[2], c.x, c.y);
    // The answer says that both maps exist, not that cells moved: at (4, 4) nothing overlaps and
    // it is still true.
    EXPECT_TRUE(copy_vector_map_block(graph, 1, 2, c.x, c.y));
    EXPECT_EQ(graph.vector_maps.at(1), want) << c.x << "," << c.y;
  }
  // Onto itself the copy reads the cells as they were before it.
  GraphState graph;
  graph.vector_maps[1] = vector_map(4, 3, 3);
  // An in-place copy in forward order would fail this: cell (0, 0) goes to (1, 1), and that new
  // value would then be carried on to (2, 2).
  const VectorMap want = oracle_copy(graph.vector_maps[1], graph.vector_maps[1], 1, 1);
  EXPECT_TRUE(copy_vector_map_block(graph, 1, 1, 1, 1));
  EXPECT_EQ(graph.vector_maps.at(1), want);
  // Which kinds were copied: displacement maps first in the answer, then vector maps, else false.
  graph.displacement_maps[5] = displacement_map(1, 1, {{1, 1}});
  graph.displacement_maps[6] = displacement_map(1, 1, {{2, 2}});
  EXPECT_TRUE(copy_vector_map_block(graph, 5, 6, 0, 0));
  EXPECT_EQ(graph.displacement_maps.at(5).cells[0], (DisplacementCell{2, 2}));
  // Number 5 has only a displacement map and number 1 only a vector map, so no kind is present on
  // both sides.
  EXPECT_FALSE(copy_vector_map_block(graph, 5, 1, 0, 0));
  EXPECT_FALSE(copy_vector_map_block(graph, 7, 8, 0, 0));
}

// The vector-map warp in doubles, straight from its formulas.
image::RgbaImage oracle_apply(const VectorMap& map, const image::RgbaImage& source,
                              const std::vector<std::int16_t>& weights, MapOffset offset, MapSize size, bool wrap,
                              bool bilinear) {
  // The output is the overlap of the map and the asked size: a 5 x 4 map with size 3 x 9 gives 3 x
  // 4.
  const std::uint32_t w = std::min<std::uint32_t>(map.width, size.width);
  const std::uint32_t h = std::min<std::uint32_t>(map.height, size.height);
  image::RgbaImage out = image::make_rgba_image(w, h);
  const double sw = source.width, total = sw * source.height;
  // Takes a row-major pixel index instead of a column and row, so a step past a row's end goes on
  // into the next row. Without wrap, only indexes outside the whole picture give transparent
  // black.
  const auto fetch = [&](double n) -> std::array<double, 4> {
    // fmod keeps the sign of its first operand, so the total is added and the remainder taken
    // again: with 12 pixels, -1 becomes 11.
    if (wrap) n = std::fmod(std::fmod(n, total) + total, total);
    if (n < 0 || n >= total) return {0, 0, 0, 0};
    return pixel_at(source, static_cast<std::int64_t>(std::fmod(n, sw)), static_cast<std::int64_t>(std::floor(n / sw)));
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const VectorMapCell cell = map.cells[y * static_cast<std::size_t>(map.width) + x];
      // A phase past the end of the weights counts as weight 0, which leaves the pixel unmoved.
      const double m = cell.phase < weights.size() ? weights[cell.phase] : 0;
      // The products are in 65536ths of a pixel. Their size is at most 2^30, which a double holds
      // exactly.
      const double px = cell.vx * m, py = cell.vy * m;
      const double n =
          (offset.y + double(y) + std::floor(py / 65536)) * sw + offset.x + double(x) + std::floor(px / 65536);
      if (!bilinear) {
        testing::set_pixel(out, x, y, fetch(n));
        continue;
      }
      // The part below a whole pixel, in sixteenths. It has to match the floor used for n: px =
      // -4096 gives a whole step of -1 and a remainder of -1, raised to 15, and -1 + 15/16 is the
      // wanted -1/16.
      const double fx = std::fmod(std::floor(px / 4096), 16), fy = std::fmod(std::floor(py / 4096), 16);
      // The neighbours are taken by index too, so the right neighbour of a row's last pixel is the
      // first pixel of the next row.
      testing::set_pixel(out, x, y,
                         testing::bilinear(fetch(n), fetch(n + 1), fetch(n + sw), fetch(n + sw + 1),
                                           fx < 0 ? fx + 16 : fx, fy < 0 ? fy + 16 : fy, 16));
    }
  return out;
}

TEST(VectorMapWarp, EqualsTheOracleNearestAndBilinearWithAndWithoutWrap) {
  std::map<std::int32_t, VectorMap> maps{{3, vector_map(5, 4, 2)}};
  const image::RgbaImage source = patterned_picture(4, 3, 1);
  // There is one weight for each phase from 0 to 5. The 16-bit ends can move a pixel by thousands
  // of places, far outside the 12-pixel source, which exercises both the wrap and the transparent
  // case.
  const std::vector<std::int16_t> weights{0, 2, -3, 200, -32768, 32767};
  struct Case {
    MapOffset offset;
    MapSize size;
  };
  // The sizes make the output follow the map on both sides (5 x 4), the asked width with the map's
  // height (3 x 4), and the map's width with the asked height (5 x 2).
  for (const Case c : {Case{{0, 0}, {5, 4}}, Case{{1, -1}, {3, 9}}, Case{{-7, 2}, {100, 2}}})
    for (bool wrap : {false, true})
      for (bool bilinear : {false, true}) {
        const auto got = apply_vector_map(maps, 3, source, weights, c.offset, c.size, wrap, bilinear);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, oracle_apply(maps.at(3), source, weights, c.offset, c.size, wrap, bilinear))
            << fmt::format("offset {},{} size {}x{} wrap {} bilinear {}", c.offset.x, c.offset.y, c.size.width,
                           c.size.height, wrap, bilinear);
      }
  EXPECT_FALSE(apply_vector_map(maps, 4, source, weights, {}, {5, 4}, false, false));  // no map
  EXPECT_FALSE(apply_vector_map(maps, 3, image::RgbaImage{}, weights, {}, {5, 4}, false, false));
}

TEST(VectorMapWarp, ALeftwardStepAtTheLeftEdgeReadsTheEndOfTheRowAbove) {
  VectorMap map{2, 2, std::vector<VectorMapCell>(4)};
  map.cells[2] = {-32768, 0, 1};  // (0, 1): one pixel left with weight 2
  const image::RgbaImage source = patterned_picture(3, 2, 2);
  // Phase 1 picks weight 2, so the step is -32768 * 2 / 65536 = -1 pixel. The index is 1 * 3 + 0 -
  // 1 = 2, which is column 2 of row 0. The other cells have phase 0 and weight 0 and stay in
  // place.
  const auto got = apply_vector_map({{1, map}}, 1, source, std::vector<std::int16_t>{0, 2}, {}, {2, 2}, false, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(pixel_at(*got, 0, 1), pixel_at(source, 2, 0));
  EXPECT_EQ(pixel_at(*got, 1, 1), pixel_at(source, 1, 1));
}

// The displacement warp in doubles, straight from its formulas.
double wrap16(double v) { return std::fmod(std::fmod(v + 32768, 65536) + 65536, 65536) - 32768; }
// Here bits is the power of two to round down to, not a count of bits. The result is the unsigned
// 16-bit reading: -3 with 4 gives 65533 - 1 = 65532, which stands for -4. Callers pass the
// difference through wrap16, which makes it signed again.
double low_bits_cleared(double v, double bits) {
  const double u = std::fmod(v + 65536, 65536);
  return u - std::fmod(u, bits);
}

image::RgbaImage oracle_warp(const DisplacementMap& one, const DisplacementMap* two, const image::RgbaImage& source,
                             MapSize size, double amount, bool bilinear) {
  image::RgbaImage out = image::make_rgba_image(size.width, size.height);
  for (std::uint32_t y = 0; y < size.height; ++y)
    for (std::uint32_t x = 0; x < size.width; ++x) {
      // The index uses the map's own width and is not checked, so the caller must keep the output
      // within the first map's cells.
      const DisplacementCell c1 = one.cells[y * static_cast<std::size_t>(one.width) + x];
      const DisplacementCell* c2 = nullptr;
      // Where the second map has run out, c2 stays null and the pixel is moved by the first map
      // alone. A 3 x 2 second map under a 4 x 4 output reaches 7 pixels: four in row 0 and three
      // in row 1.
      if (two && y * static_cast<std::size_t>(two->width) + x < two->cells.size())
        c2 = &two->cells[y * static_cast<std::size_t>(two->width) + x];
      // Cells are in sixteenths of a pixel. The result is in eighths for bilinear and in whole
      // pixels for nearest. The amount goes from 0, the first map alone, to 256, the second map
      // alone; without a second cell it scales the first.
      const auto axis = [&](double v1, double v2) {
        if (bilinear) {
          const double d = amount * 128;
          if (!c2) return amount == 256 ? std::floor(v1 / 2) : std::floor(v1 * d / 65536);
          if (amount == 256) return std::floor(v2 / 2);
          if (amount == 0) return std::floor(v1 / 2);
          // Blends in eighths: v1 = 16 and v2 = -16 at amount 128 give 8 + floor(-32 * 16384 /
          // 65536) = 0. The difference wraps at 16 bits, so 32767 against -16 counts as -32753 and
          // not 32783.
          return std::floor(v1 / 2) + std::floor(wrap16(v2 - low_bits_cleared(v1, 2)) * d / 65536);
        }
        // Adding 65536 rounds to the nearest whole pixel, halves upward: a cell of 16 at amount
        // 128 is half a pixel and gives 131072 / 131072 = 1.
        if (!c2) return std::floor((v1 * amount * 32 + 65536) / 131072);
        // The sum is in quarter pixels, and the 2 is the half pixel that rounds the division by 4.
        // With v1 = 16, v2 = -16 and amount 100 it is -4 + 4 + 2 = 2, which gives 0 pixels.
        const double sum =
            std::floor(wrap16(v2 - low_bits_cleared(v1, 4)) * amount * 64 / 65536) + std::floor(v1 / 4) + 2;
        return std::floor(wrap16(sum) / 4);
      };
      // The 0 passed for a missing second cell is not used, because axis tests c2 before it reads
      // v2.
      const double ex = axis(c1.dx, c2 ? c2->dx : 0), ey = axis(c1.dy, c2 ? c2->dy : 0);
      if (!bilinear) {
        testing::set_pixel(out, x, y,
                           pixel_at(source, static_cast<std::int64_t>(x + ex), static_cast<std::int64_t>(y + ey)));
        continue;
      }
      // Flooring keeps the fraction within 0 to 7 for leftward and upward moves: ex = -3 gives a
      // whole step of -1 and a fraction of 5, since -1 + 5/8 = -3/8.
      const double tx = x + std::floor(ex / 8), ty = y + std::floor(ey / 8);
      const double fx = ex - 8 * std::floor(ex / 8), fy = ey - 8 * std::floor(ey / 8);
      const auto at = [&](double a, double b) {
        return pixel_at(source, static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
      };
      testing::set_pixel(out, x, y,
                         testing::bilinear(at(tx, ty), at(tx + 1, ty), at(tx, ty + 1), at(tx + 1, ty + 1), fx, fy, 8));
    }
  return out;
}

TEST(DisplacementWarp, WholeAndSixteenthPixelDisplacementsEqualTheOracle) {
  // Whole pixels (multiples of 16), sixteenths and their mixes, both signs, and the 16-bit ends.
  const std::vector<DisplacementCell> cells1{{16, 0},   {0, 16},         {-16, -16}, {1, 3},   {-1, -3}, {24, -40},
                                             {7, 9},    {-32768, 32767}, {32, 0},    {0, -32}, {5, 5},   {-8, 8},
                                             {15, -15}, {48, 2},         {-2, 48},   {3, -1}};
  const std::vector<DisplacementCell> cells2{{-16, 16}, {2, 0}, {32767, -32768}, {9, -7}, {0, 0}, {-24, 40}};
  const std::map<std::int32_t, DisplacementMap> maps{{1, displacement_map(4, 4, cells1)},
                                                     {2, displacement_map(3, 2, cells2)}};
  const image::RgbaImage source = patterned_picture(4, 4, 3);
  // 0 and 256 take their own branches in the two-map formulas, and 1 and 255 are the nearest
  // amounts that go through the blend.
  for (std::uint32_t amount : {0u, 1u, 100u, 128u, 255u, 256u})
    for (bool bilinear : {false, true})
      for (bool mixed : {false, true}) {
        const auto got = warp_with_displacement_maps(maps, source, {4, 4}, 1, mixed ? std::optional(2) : std::nullopt,
                                                     amount, bilinear);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, oracle_warp(maps.at(1), mixed ? &maps.at(2) : nullptr, source, {4, 4}, amount, bilinear))
            << fmt::format("amount {} bilinear {} two maps {}", amount, bilinear, mixed);
      }
}

TEST(DisplacementWarp, RefusesWhatItCannotWarp) {
  const std::map<std::int32_t, DisplacementMap> maps{{1, displacement_map(2, 2, std::vector<DisplacementCell>(4))}};
  const image::RgbaImage source = patterned_picture(2, 2);
  EXPECT_FALSE(warp_with_displacement_maps(maps, source, {2, 2}, 1, std::nullopt, 257, false));
  EXPECT_FALSE(warp_with_displacement_maps(maps, source, {2, 2}, 9, std::nullopt, 0, false));
  EXPECT_FALSE(warp_with_displacement_maps(maps, source, {2, 2}, 1, 9, 0, false));
  // The last pixel would need cell 2 * 2 + 1 = 5, and the map has four.
  EXPECT_FALSE(warp_with_displacement_maps(maps, source, {2, 3}, 1, std::nullopt, 0, true));  // past map1's cells
  EXPECT_FALSE(warp_with_displacement_maps(maps, source, {100000, 100000}, 1, std::nullopt, 0, true));
  // A wider output reads map1's cells row by row, as far as they go.
  EXPECT_TRUE(warp_with_displacement_maps(maps, source, {3, 1}, 1, std::nullopt, 0, true));
  // A zero width is a success with an empty picture, not a refusal.
  const auto empty = warp_with_displacement_maps(maps, source, {0, 5}, 1, std::nullopt, 0, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->width, 0u);
  EXPECT_TRUE(empty->pixels.empty());
}

TEST(WaveWeights, TheWindowMovesBackThroughTheTableAsThePhaseGrows) {
  WaveTable table;
  for (std::int32_t i = 0; i < 80; ++i) {
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(i * 411 - 16000));
    // The multiplication puts the same 16 bits in both halves of the word, so either half holds
    // the sample. The samples run from -16000 to 16469.
    table.samples.push_back(std::uint32_t{sample} * 0x10001u);
  }
  table.block_length = 64;
  const std::map<std::int32_t, WaveTable> tables{{2, table}};
  // Expected weights: four samples for each unit of count, starting at first and scaled by
  // amplitude / 256, with the fraction floored.
  const auto weights = [&](std::int32_t first, std::int32_t count, double amplitude) {
    std::vector<std::int16_t> out;
    for (std::int32_t i = 0; i < 4 * count; ++i) {
      const double scaled = std::floor(static_cast<std::int16_t>(table.samples[first + i] & 0xFFFF) * amplitude / 256);
      // A scaled value past 16 bits wraps instead of stopping at the limit: sample 60 is 8660, and
      // at amplitude 40000 it becomes 1353125, stored as -23131.
      out.push_back(static_cast<std::int16_t>(wrap16(scaled)));
    }
    return out;
  };
  struct Case {
    std::int32_t phase, count;
    std::uint32_t amplitude;
    std::int32_t first;
  };
  // The expected starts follow the block of 64 samples, or 16 phases of four. A positive phase
  // starts at 64 - 4 * (phase % 16), so 1, 17 and 65 give 60 and 16 gives 64; zero and negative
  // phases start at -4 * phase, so -2 gives 8. Phase 1 with count 5 and phase 0 with count 20 both
  // end exactly at sample 80.
  for (const Case c : {Case{0, 2, 256, 0}, Case{1, 1, 256, 60}, Case{1, 5, 256, 60}, Case{16, 3, 128, 64},
                       Case{17, 2, 77, 60}, Case{-2, 3, 256, 8}, Case{65, 1, 40000, 60}, Case{0, 20, 256, 0}}) {
    const auto got = read_vector_map_cells(tables, 2, c.count, c.phase, c.amplitude);
    ASSERT_TRUE(got) << c.phase;
    EXPECT_EQ(*got, weights(c.first, c.count, c.amplitude)) << c.phase << " " << c.count;
  }
  EXPECT_FALSE(read_vector_map_cells(tables, 3, 1, 0, 256));  // no table in the slot
  // A count of zero is refused, not answered with an empty list.
  EXPECT_FALSE(read_vector_map_cells(tables, 2, 0, 0, 256));
  EXPECT_FALSE(read_vector_map_cells(tables, 2, 21, 0, 256));  // 84 samples past 80
  EXPECT_FALSE(read_vector_map_cells(tables, 2, 6, 1, 256));   // 60 + 24 past 80
  // Phase -20 starts at sample 80, already the end of the table.
  EXPECT_FALSE(read_vector_map_cells(tables, 2, 1, -20, 256));
}

}  // namespace
}  // namespace quillmere::app
