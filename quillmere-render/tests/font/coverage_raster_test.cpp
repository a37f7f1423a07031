/*
 * Checks the signed-area rasteriser against independent answers: areas worked out by hand,
 * supersampled random triangles, the area of a disc, and FreeType's coverage of real glyphs.
 * Closed contours go into a CoverageRaster, whose cells hold differences, and one running sum over
 * the whole raster turns them into coverage. The sign follows the winding, so coverage is mostly
 * compared by absolute value. For glyphs, one FreeType outline is walked twice, once into the
 * raster with its curves intact and once into fine polygons that FreeType fills, and the two
 * images share origin and size so that they compare index by index.
 */
#include "quillmere-render/src/font/coverage_raster.hpp"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quillmere-render/tests/font/fontconfig_face.hpp"
#include "quillmere-render/tests/font/freetype_reference.hpp"

namespace quillmere::render {
namespace {

// The signed coverage of every pixel: the running sum of the accumulation values.
std::vector<float> coverage_sums(const CoverageRaster& raster) {
  std::vector<float> sums;
  float sum = 0;
  // The sum runs on across row ends without a reset, so whatever a row's edges leave over has to
  // be cancelled by the start of the next row. A contour left open could carry its coverage into
  // later pixels.
  for (float value : raster.accumulation()) sums.push_back(sum += value);
  return sums;
}

// The result is dereferenced unchecked, so both sides must be non-zero and their product at most
// 2^24 pixels.
CoverageRaster coverage_test_raster(std::uint32_t w, std::uint32_t h) {
  return *CoverageRaster::create(w, h, std::uint64_t{1} << 24);
}

// A closed polygon, wound in the order given.
void add_coverage_polygon(CoverageRaster& raster, const std::vector<RasterPoint>& points) {
  for (std::size_t i = 0; i < points.size(); ++i) raster.add_line(points[i], points[(i + 1) % points.size()]);
}

// Goes along the top edge first and then down the right side, with y growing downwards.
std::vector<RasterPoint> coverage_rect(float x0, float y0, float x1, float y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// The same corners, but down the left side first, so the signed area is the negative of
// coverage_rect's and cancels it where the two overlap.
std::vector<RasterPoint> coverage_rect_reversed(float x0, float y0, float x1, float y1) {
  return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
}

TEST(CoverageRaster, PolygonsGiveTheirExactAreaPerPixel) {
  struct Case {
    const char* name;
    std::vector<std::vector<RasterPoint>> polygons;
    std::vector<float> expected;  // 4 × 3 pixels, signed up to the winding's sign
  };
  // Each value is the area of the shape inside that pixel, top row first. With quarter offsets,
  // pixel 0 is covered from x 0.25 to 1 and from y 0.5 to 1, so 0.75 * 0.5 = 0.375. The sliver's
  // upper edge is y = x / 4, at mean height 0.125 within pixel 0, which leaves 0.875. In the
  // clipped case the left edge at x = -5 must still count for column 0, and in the right-edge case
  // the 0.5 in column 3 must not leak into column 0 of the next row.
  const std::vector<Case> cases = {
      {"whole pixels", {coverage_rect(1, 0, 3, 2)}, {0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0}},
      {"quarter offsets", {coverage_rect(0.25f, 0.5f, 1.75f, 1.5f)},
       {0.375f, 0.375f, 0, 0, 0.375f, 0.375f, 0, 0, 0, 0, 0, 0}},
      {"diagonal halves the pixels it crosses", {{{0, 0}, {3, 3}, {0, 3}}},
       {0.5f, 0, 0, 0, 1, 0.5f, 0, 0, 1, 1, 0.5f, 0}},
      {"a thin sliver across several cells", {{{0, 0}, {4, 1}, {0, 1}}},
       {0.875f, 0.625f, 0.375f, 0.125f, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"same winding overlapping counts twice", {coverage_rect(0, 0, 2, 1), coverage_rect(1, 0, 3, 1)},
       {1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"opposite winding cuts a hole", {coverage_rect(0, 0, 4, 3), coverage_rect_reversed(1, 1, 3, 2)},
       {1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1}},
      {"clipped at every edge", {coverage_rect(-5, -5, 1.5f, 9)}, {1, 0.5f, 0, 0, 1, 0.5f, 0, 0, 1, 0.5f, 0, 0}},
      {"right of the raster covers nothing", {coverage_rect(4, 0, 9, 3)}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"on the right edge", {coverage_rect(3.5f, 0, 4, 3)}, {0, 0, 0, 0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f}},
      {"non-finite points are dropped",
       {coverage_rect(0, 0, 1, 1),
        {{std::numeric_limits<float>::quiet_NaN(), 0}, {2, std::numeric_limits<float>::infinity()}}},
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    CoverageRaster raster = coverage_test_raster(4, 3);
    for (const auto& polygon : test.polygons) add_coverage_polygon(raster, polygon);
    const std::vector<float> sums = coverage_sums(raster);
    ASSERT_EQ(sums.size(), test.expected.size());
    // The absolute value is taken after summing, so opposite windings have already cancelled: the
    // hole is 1 - 1 = 0, while two overlapping shapes of the same winding reach 2.
    for (std::size_t i = 0; i < sums.size(); ++i) EXPECT_NEAR(std::abs(sums[i]), test.expected[i], 1e-5f) << i;
  }
}

// Even-odd test of a point against a triangle, for supersampling.
bool coverage_triangle_holds(const std::array<RasterPoint, 3>& p, double x, double y) {
  bool in = false;
  for (std::size_t i = 0; i < 3; ++i) {
    const RasterPoint a = p[i], b = p[(i + 1) % 3];
    // Counts the edges crossed by a ray going right from the point. The half-open comparison
    // counts a vertex shared by two edges once, and it skips horizontal edges, so b.y - a.y is
    // never zero in the division.
    if ((a.y <= y) != (b.y <= y) && a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y) > x) in = !in;
  }
  return in;
}

TEST(CoverageRaster, EveryPixelMatchesSupersamplingOfRandomTriangles) {
  constexpr int kSide = 12, kSamples = 64;
  // The constant seed gives the same triangles on every run with the same standard library, so a
  // failing round can be repeated.
  std::mt19937 random(82);
  std::uniform_real_distribution<float> coordinate(-1.0f, kSide + 1.0f);  // some points off the raster
  for (int round = 0; round < 20; ++round) {
    // Braced initialisers are evaluated left to right, so the draws fill x and y point by point in
    // a fixed order. The winding comes out either way, hence the absolute value in the comparison.
    const std::array<RasterPoint, 3> triangle{{{coordinate(random), coordinate(random)},
                                               {coordinate(random), coordinate(random)},
                                               {coordinate(random), coordinate(random)}}};
    CoverageRaster raster = coverage_test_raster(kSide, kSide);
    for (std::size_t i = 0; i < 3; ++i) raster.add_line(triangle[i], triangle[(i + 1) % 3]);
    const std::vector<float> sums = coverage_sums(raster);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        int hits = 0;
        for (int sy = 0; sy < kSamples; ++sy)
          for (int sx = 0; sx < kSamples; ++sx)
            hits += coverage_triangle_holds(triangle, x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples);
        EXPECT_NEAR(std::abs(sums[y * kSide + x]), static_cast<double>(hits) / (kSamples * kSamples), 0.01)
            << "triangle " << round << " pixel " << x << "," << y;
      }
  }
}

TEST(CoverageRaster, CurvesCoverTheirAreaWithinTheTolerance) {
  // A disc of radius 20 from four cubic quarter arcs and the same from eight quadratics: the total coverage
  // is the disc's area, and the centre and far corners are exact.
  constexpr float kR = 20, kC = 25;
  // The usual control distance for a quarter circle, 4/3 * (sqrt(2) - 1) of the radius, about
  // 11.05 here.
  constexpr float kKappa = 0.5522847f * kR;
  CoverageRaster cubic = coverage_test_raster(50, 50);
  cubic.add_cubic({kC + kR, kC}, {kC + kR, kC + kKappa}, {kC + kKappa, kC + kR}, {kC, kC + kR});
  cubic.add_cubic({kC, kC + kR}, {kC - kKappa, kC + kR}, {kC - kR, kC + kKappa}, {kC - kR, kC});
  cubic.add_cubic({kC - kR, kC}, {kC - kR, kC - kKappa}, {kC - kKappa, kC - kR}, {kC, kC - kR});
  cubic.add_cubic({kC, kC - kR}, {kC + kKappa, kC - kR}, {kC + kR, kC - kKappa}, {kC + kR, kC});
  CoverageRaster quadratic = coverage_test_raster(50, 50);
  for (int i = 0; i < 8; ++i) {
    const float a0 = 3.14159265f / 4 * i, a1 = 3.14159265f / 4 * (i + 1), am = (a0 + a1) / 2;
    // A quadratic's control point lies where the tangents at its two ends meet, at radius R /
    // cos(half the arc): 20 / cos(22.5 degrees) is about 21.65. The middle of the curve then lies
    // at about 20.06, slightly outside the true circle.
    const float rc = kR / std::cos(3.14159265f / 8);
    quadratic.add_quadratic({kC + kR * std::cos(a0), kC + kR * std::sin(a0)},
                            {kC + rc * std::cos(am), kC + rc * std::sin(am)},
                            {kC + kR * std::cos(a1), kC + kR * std::sin(a1)});
  }
  for (const CoverageRaster* raster : {&cubic, &quadratic}) {
    const std::vector<float> sums = coverage_sums(*raster);
    double total = 0;
    for (float s : sums) total += std::abs(s);
    // The area is about 1256.6 pixels and the tolerance about 6.3, which leaves room for the small
    // bulge of the quadratics.
    EXPECT_NEAR(total, 3.14159265 * kR * kR, 0.005 * 3.14159265 * kR * kR);
    EXPECT_NEAR(std::abs(sums[25 * 50 + 25]), 1.0f, 1e-4f);
    EXPECT_NEAR(sums[0], 0.0f, 1e-4f);
    EXPECT_NEAR(sums[49 * 50 + 49], 0.0f, 1e-4f);
    EXPECT_NEAR(sums.back(), 0.0f, 1e-3f);  // every row nets to zero
  }
}

TEST(CoverageRaster, CreateRefusesEmptyAndOversizedRasters) {
  EXPECT_FALSE(CoverageRaster::create(0, 5, 100));
  EXPECT_FALSE(CoverageRaster::create(5, 0, 100));
  EXPECT_FALSE(CoverageRaster::create(11, 10, 100));
  // The product needs 64 bits: in 32 bits 0xFFFFFFFF * 0xFFFFFFFF wraps to 1, which would pass the
  // limit.
  EXPECT_FALSE(CoverageRaster::create(0xFFFFFFFFu, 0xFFFFFFFFu, std::uint64_t{1} << 24));
  // A product exactly equal to the limit is accepted.
  const auto raster = CoverageRaster::create(10, 10, 100);
  ASSERT_TRUE(raster);
  EXPECT_EQ(raster->accumulation().size(), 100u);
  for (float value : raster->accumulation()) EXPECT_EQ(value, 0.0f);
}

TEST(CoverageRaster, ResetReusesTheRasterAtANewSize) {
  CoverageRaster raster = coverage_test_raster(10, 10);
  // Leaves non-zero cells behind, so the zero check after the successful reset shows that old
  // coverage is cleared and not just cut to the new size.
  add_coverage_polygon(raster, coverage_rect(1, 1, 9, 9));
  EXPECT_FALSE(raster.reset(0, 4, 100));
  EXPECT_FALSE(raster.reset(11, 10, 100));
  EXPECT_EQ(raster.width(), 10u) << "a refused reset leaves the raster as it was";
  ASSERT_TRUE(raster.reset(4, 3, 100));
  EXPECT_EQ(raster.width(), 4u);
  EXPECT_EQ(raster.height(), 3u);
  ASSERT_EQ(raster.accumulation().size(), 12u);
  for (float value : raster.accumulation()) EXPECT_EQ(value, 0.0f);
  add_coverage_polygon(raster, coverage_rect(1, 1, 3, 2));
  std::vector<float> covered = coverage_sums(raster);
  for (float& value : covered) value = std::abs(value);
  // Exact equality holds because whole-pixel edges produce only whole numbers.
  EXPECT_EQ(covered, (std::vector<float>{0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}));
}

// Feeds a FreeType outline (26.6 pixels, y up) into our raster placed at (left, top) of the bitmap.
struct CoverageDecompose {
  CoverageRaster* raster;
  double left;
  double top;
  RasterPoint pen{};
  // Divides the 26.6 units by 64 and flips y, as the bitmap's rows go down from top. With left 2
  // and top 10, the point (192, 512) is (3, 8) in pixels and maps to (1, 2).
  RasterPoint map(const FT_Vector* v) const {
    return {static_cast<float>(v->x / 64.0 - left), static_cast<float>(top - v->y / 64.0)};
  }
};

// Only moves the pen. No closing line is needed at the next contour, because FT_Outline_Decompose
// itself ends each contour with a segment back to its start. Returning 0 lets the walk go on; any
// other value would stop it.
int coverage_move_to(const FT_Vector* to, void* user) {
  auto* d = static_cast<CoverageDecompose*>(user);
  d->pen = d->map(to);
  return 0;
}
int coverage_line_to(const FT_Vector* to, void* user) {
  auto* d = static_cast<CoverageDecompose*>(user);
  const RasterPoint p = d->map(to);
  d->raster->add_line(d->pen, p);
  d->pen = p;
  return 0;
}
int coverage_conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
  auto* d = static_cast<CoverageDecompose*>(user);
  const RasterPoint p = d->map(to);
  // FreeType passes only the control and end points, so the curve's start comes from the pen,
  // which must not be advanced until the curve has been added.
  d->raster->add_quadratic(d->pen, d->map(control), p);
  d->pen = p;
  return 0;
}
int coverage_cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* d = static_cast<CoverageDecompose*>(user);
  const RasterPoint p = d->map(to);
  d->raster->add_cubic(d->pen, d->map(c1), d->map(c2), p);
  d->pen = p;
  return 0;
}

// The same outline as fine polygons (256 chords a curve), 26.6 pixels, y up: FreeType's own rasteriser
// flattens curves to a quarter pixel, far coarser than ours, so the reference draws only lines, which it
// covers exactly.
struct CoveragePolygonRecorder {
  std::vector<std::vector<FT_Vector>> contours;
  FT_Vector pen{};
  // Rounds to whole 1/64 pixels and appends to the newest contour, so a move must have opened one
  // first.
  void to(double x, double y) {
    contours.back().push_back({static_cast<FT_Pos>(std::lround(x)), static_cast<FT_Pos>(std::lround(y))});
  }
};

int polygon_move_to(const FT_Vector* to, void* user) {
  auto* r = static_cast<CoveragePolygonRecorder*>(user);
  r->contours.emplace_back();
  r->contours.back().push_back(*to);
  r->pen = *to;
  return 0;
}
int polygon_line_to(const FT_Vector* to, void* user) {
  auto* r = static_cast<CoveragePolygonRecorder*>(user);
  // The closing segment repeats the contour's first point; the zero-length edge this leaves adds
  // no area.
  r->contours.back().push_back(*to);
  r->pen = *to;
  return 0;
}
int polygon_conic_to(const FT_Vector* c, const FT_Vector* to, void* user) {
  auto* r = static_cast<CoveragePolygonRecorder*>(user);
  const FT_Vector p0 = r->pen;
  // Starts at 1 because the point at t = 0 is the pen, already stored. At i = 256, t is exactly 1
  // and the point is the curve's end. With x values 0, 64 and 128, i = 128 gives 0.5 * 64 + 0.25 *
  // 128 = 64.
  for (int i = 1; i <= 256; ++i) {
    const double t = i / 256.0, u = 1 - t;
    r->to(u * u * p0.x + 2 * u * t * c->x + t * t * to->x, u * u * p0.y + 2 * u * t * c->y + t * t * to->y);
  }
  r->pen = *to;
  return 0;
}
int polygon_cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* r = static_cast<CoveragePolygonRecorder*>(user);
  const FT_Vector p0 = r->pen;
  for (int i = 1; i <= 256; ++i) {
    const double t = i / 256.0, u = 1 - t;
    // The four weights add up to 1 for every t; at t = 0.5 they are 1/8, 3/8, 3/8 and 1/8.
    const double a = u * u * u, b = 3 * u * u * t, cc = 3 * u * t * t, e = t * t * t;
    r->to(a * p0.x + b * c1->x + cc * c2->x + e * to->x, a * p0.y + b * c1->y + cc * c2->y + e * to->y);
  }
  r->pen = *to;
  return 0;
}

// FreeType's coverage of the polygons into a width × rows bitmap whose top-left is (left, top) pixels.
std::vector<std::uint8_t> freetype_polygon_coverage(FT_Library library, const CoveragePolygonRecorder& polygons,
                                                    int left, int top, unsigned width, unsigned rows) {
  // FT_Outline_New allocates arrays of fixed size, so the points of all contours are counted
  // beforehand.
  std::size_t points = 0;
  for (const auto& contour : polygons.contours) points += contour.size();
  FT_Outline outline{};
  FT_Outline_New(library, static_cast<FT_UInt>(points), static_cast<FT_Int>(polygons.contours.size()), &outline);
  std::size_t at = 0;
  for (std::size_t c = 0; c < polygons.contours.size(); ++c) {
    for (const FT_Vector& v : polygons.contours[c]) {
      // Moves the bitmap's bottom-left corner to the origin, where FreeType expects it. With top
      // 10 and 12 rows the bottom is at -2 pixels, so a point at y = -128 becomes -128 + 128 = 0.
      outline.points[at] = {v.x - left * 64, v.y - (top - static_cast<int>(rows)) * 64};
      // Marking every point as on the curve makes FreeType join them with straight lines.
      outline.tags[at] = FT_CURVE_TAG_ON;
      ++at;
    }
    // Holds the index of the contour's last point, counted through the whole outline and not per
    // contour. The total has to fit a short, which 256 points a curve use up quickly.
    outline.contours[c] = static_cast<short>(at - 1);
  }
  std::vector<std::uint8_t> pixels(std::size_t{width} * rows, 0);
  FT_Bitmap bitmap{};
  bitmap.width = width;
  bitmap.rows = rows;
  // A positive pitch stores the top row first, the same order as the raster's cells, and equal to
  // the width it leaves no padding to skip when indexing.
  bitmap.pitch = static_cast<int>(width);
  bitmap.buffer = pixels.data();
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  FT_Outline_Get_Bitmap(library, &outline, &bitmap);
  // Frees the outline's own arrays; the pixels belong to the vector and stay valid.
  FT_Outline_Done(library, &outline);
  return pixels;
}

// Measured: worst mean difference 0.0018 (0.45/255), worst pixel 0.012; the reference's own points are
// rounded to 1/64 pixel, which alone moves an edge pixel by up to 2/255. (Plain chords, which lie inside
// convex arcs, showed in the mean: at 1/32 pixel it was 2.1/255.)
TEST(CoverageRaster, MatchesFreeTypeOnRealGlyphs) {
  double worst_mean = 0, worst_max = 0;
  for (const testing::ReferenceGlyphs& entry : testing::reference_glyphs()) {
    SCOPED_TRACE(entry.family);
    const auto file = testing::fontconfig_face(entry.family);
    ASSERT_TRUE(file) << "scripts/setup installs " << entry.family;
    testing::FreeTypeReference reference(file->first, file->second);
    ASSERT_NE(reference.face, nullptr);
    for (char32_t c : entry.chars)
      for (FT_UInt px : {13u, 24u, 64u})
        for (double fraction : {0.0, 0.25, 0.5}) {
          SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c) << std::dec << " at "
                                          << px << " px, origin +" << fraction);
          ASSERT_EQ(FT_Set_Pixel_Sizes(reference.face, 0, px), 0);
          // Without hinting the outline keeps its scaled shape, and embedded bitmaps are refused
          // so that the slot holds an outline.
          ASSERT_EQ(FT_Load_Char(reference.face, c, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
          FT_GlyphSlot slot = reference.face->glyph;
          // In 26.6 units 0.25 becomes 16 and 0.5 becomes 32. The outline is shifted on both axes
          // before rendering, so the bitmap's position and size already include the shift.
          const auto shift = static_cast<FT_Pos>(fraction * 64);
          FT_Outline_Translate(&slot->outline, shift, shift);
          FT_Outline outline = slot->outline;  // rendering keeps the outline; copy the header for decomposing
          ASSERT_EQ(FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL), 0);
          const FT_Bitmap& bitmap = slot->bitmap;
          // A glyph without ink has no bitmap, and CoverageRaster::create would refuse a zero
          // width.
          ASSERT_GT(bitmap.width, 0u);
          CoverageRaster raster = coverage_test_raster(bitmap.width, bitmap.rows);
          CoverageDecompose decompose{&raster, static_cast<double>(slot->bitmap_left),
                                      static_cast<double>(slot->bitmap_top)};
          // The last two values are FreeType's shift and delta; at zero the coordinates reach the
          // callbacks unchanged.
          const FT_Outline_Funcs funcs{coverage_move_to, coverage_line_to, coverage_conic_to, coverage_cubic_to, 0,
                                       0};
          ASSERT_EQ(FT_Outline_Decompose(&outline, &funcs, &decompose), 0);
          CoveragePolygonRecorder polygons;
          const FT_Outline_Funcs polygon_funcs{polygon_move_to, polygon_line_to, polygon_conic_to, polygon_cubic_to,
                                               0, 0};
          ASSERT_EQ(FT_Outline_Decompose(&outline, &polygon_funcs, &polygons), 0);
          const std::vector<std::uint8_t> exact = freetype_polygon_coverage(
              reference.library, polygons, slot->bitmap_left, slot->bitmap_top, bitmap.width, bitmap.rows);
          const std::vector<float> sums = coverage_sums(raster);
          double total = 0, largest = 0;
          for (std::uint32_t y = 0; y < bitmap.rows; ++y)
            for (std::uint32_t x = 0; x < bitmap.width; ++x) {
              // Overlapping contours of the same winding can sum to more than 1, while FreeType's
              // byte stops at 255, so ours is capped before comparing.
              const double ours = std::min(1.0, std::abs(static_cast<double>(sums[y * bitmap.width + x])));
              const double theirs = exact[y * bitmap.width + x] / 255.0;
              total += std::abs(ours - theirs);
              largest = std::max(largest, std::abs(ours - theirs));
            }
          const double mean = total / (static_cast<double>(bitmap.width) * bitmap.rows);
          // The mean catches a small bias spread over the glyph, and the looser limit for one
          // pixel, 0.125, catches a local error that the mean would hide.
          EXPECT_LT(mean, 1.0 / 255);
          EXPECT_LT(largest, 1.0 / 8);
          worst_mean = std::max(worst_mean, mean);
          worst_max = std::max(worst_max, largest);
        }
  }
  std::printf("coverage against FreeType: worst mean %.5f, worst pixel %.5f\n", worst_mean, worst_max);
}

}  // namespace
}  // namespace quillmere::render
