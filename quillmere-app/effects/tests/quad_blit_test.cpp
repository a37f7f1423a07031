// The perspective blit: the corner set-up, the snapping of corners, the spans and the two drawing modes.

#include "quillmere-app/effects/src/quad_blit.hpp"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "quillmere-app/effects/src/fixed_math.hpp"
#include "quillmere-app/effects/tests/effect_oracles.hpp"

namespace quillmere::app {
namespace {

using testing::patterned_picture;
using testing::pixel_at;

// Tests the blit in its three stages: a transform becomes four weighted corners, the corners
// become one span per row, and the spans are drawn into the destination. The draw helper chains
// these calls. The earlier tests check each stage against values worked out by hand, while the
// last two compare the drawn bytes with scalar::blit. That reference is given the same spans as
// the kernel, so those two tests cannot notice a wrong corner or span. Positions, depths, scales
// and angles are 16.16 with kOne as 1.0, but distance is a whole number.
constexpr std::int32_t kOne = 0x10000;

// The value goes into the alpha channel as well. Widening to size_t first keeps the product from
// wrapping in 32 bits.
image::RgbaImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, value)};
}

// Takes the picture by value, so the caller's copy keeps its alpha.
image::RgbaImage opaque(image::RgbaImage picture) {
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = 255;
  return picture;
}

// Drops the weights and texture coordinates. The corners run top-left, bottom-left, bottom-right,
// top-right for an unturned quad, an order the tests below index by.
std::array<std::array<float, 2>, 4> positions(const ProjectedQuad& quad) {
  std::array<std::array<float, 2>, 4> out{};
  for (std::size_t i = 0; i < quad.size(); ++i) out[i] = {quad[i].x, quad[i].y};
  return out;
}

// The blit one pixel at a time along each row, every texel read through a bounds test (outside ones
// are 0): the drawing kernel must give these bytes whatever it does side by side.
namespace scalar {

std::int32_t mix15(std::int32_t a, std::int32_t b, std::int32_t fraction) {
  // The fraction has 15 bits, so the difference is doubled to make the shift by 16 come out right.
  // The shift rounds down, also for negative steps: 10 to 13 at 0x4000 gives 10 + 1 = 11, and 13
  // to 10 gives 13 - 2 = 11.
  return a + ((std::int32_t{static_cast<std::int16_t>(2 * (b - a))} * fraction) >> 16);
}

// The 16.16 coordinate, rounded to nearest even; the 32-bit minimum beyond the range and for NaN.
std::int32_t to_fixed(double value) {
  const double fixed = std::nearbyint(value * 65536.0);
  // NaN fails both comparisons and so takes the minimum. The test has to come before the cast,
  // because converting a double outside the 32-bit range is undefined.
  return fixed >= -2147483648.0 && fixed <= 2147483647.0 ? static_cast<std::int32_t>(fixed)
                                                         : std::numeric_limits<std::int32_t>::min();
}

void pixel(const image::RgbaImage& source, std::int32_t u, std::int32_t v, std::int32_t mode, std::int32_t blend,
           std::uint32_t source_format, std::uint8_t* out) {
  // The shift rounds down, so a coordinate just left of the picture gives column -1, not 0, and is
  // mixed from the outside 0 and texel 0.
  const std::int64_t ix = u >> 16, iy = v >> 16;
  // Set by the texel lambda as a side effect, so it is only meaningful once the sampling loop
  // below has run.
  bool any_inside = false;
  const auto texel = [&](std::int64_t x, std::int64_t y, int channel) -> std::int32_t {
    if (x < 0 || y < 0 || x >= source.width || y >= source.height) return 0;
    any_inside = true;
    return source.pixels[(static_cast<std::size_t>(y) * source.width + static_cast<std::size_t>(x)) * 4 +
                         static_cast<std::size_t>(channel)];
  };
  std::array<std::int32_t, 4> s{}, top{}, bottom{};
  for (int c = 0; c < 4; ++c) {
    // Keeps the upper 15 of the 16 fraction bits: u = 0x18000, which is 1.5, gives column 1 and
    // fraction 0x4000, one half.
    top[c] = mix15(texel(ix, iy, c), texel(ix + 1, iy, c), (u >> 1) & 0x7FFF);
    bottom[c] = mix15(texel(ix, iy + 1, c), texel(ix + 1, iy + 1, c), (u >> 1) & 0x7FFF);
    s[c] = mix15(top[c], bottom[c], (v >> 1) & 0x7FFF);
  }
  // Values outside 0..256 act as the nearer end, so a blend of 300 works like 256.
  const std::int32_t level = std::clamp(blend, 0, 256);
  for (int c = 0; c < 4; ++c) {
    if (mode == kPerspectiveReplace) {
      out[c] = clamp_channel(s[c]);
    } else if (source_format == 1) {
      // A pixel with all four texels outside stays as it was; without this test it would be
      // darkened towards 0. The two shifts by 4 and the one by 16 amount to level / 256: from s =
      // 100 and out = 68 at level 128, -32 becomes -16 and the result is 84.
      if (any_inside)
        out[c] = clamp_channel(s[c] + ((((out[c] - s[c]) << 4) * std::int32_t{static_cast<std::int16_t>(level << 4)}) >>
                                       16));
    } else if (top[3] != 0 || bottom[3] != 0) {
      // The source alpha times the share left by the blend value. The product is at most 255 x 256
      // = 65280, so the mask cuts nothing off. Alpha 128 at level 128 gives a weight of 8192, and
      // 100 mixed towards 200 becomes 100 + 25 = 125.
      const std::int32_t weight = ((s[3] * (256 - level)) & 0xFFFF) >> 1;
      out[c] = clamp_channel(out[c] + ((2 * (s[c] - out[c]) * weight) >> 16));
    }
  }
}

// Rows outside the spans and columns outside a row's span are cleared when replacing; the coordinates
// start at the span's first column inside the picture and grow by the gradients column by column.
void blit(image::RgbaImage& destination, const image::RgbaImage& source, std::uint32_t source_format,
          const std::optional<BlitSpans>& spans, std::int32_t mode, std::int32_t blend) {
  const std::int64_t width = destination.width;
  for (std::int64_t y = 0; y < destination.height; ++y) {
    std::uint8_t* row = destination.pixels.data() + static_cast<std::size_t>(y) * destination.width * 4;
    // With no spans the index is -1 for each row, so replacing clears the whole picture and
    // blending leaves it alone.
    const std::int64_t index = spans ? y - spans->first_row : -1;
    if (index < 0 || index >= static_cast<std::int64_t>(spans->rows.size())) {
      if (mode == kPerspectiveReplace) std::fill(row, row + width * 4, std::uint8_t{0});
      continue;
    }
    const BlitSpan& span = spans->rows[static_cast<std::size_t>(index)];
    const std::int64_t from = std::max<std::int64_t>(span.x_start, 0);
    // x_end is the last column drawn, hence the + 1, done in 64 bits so that the largest 32-bit
    // column does not overflow.
    const std::int64_t to = std::min<std::int64_t>(std::int64_t{span.x_end} + 1, width);
    double uk = span.uk, vk = span.vk, k = span.k;
    if (span.x_start < 0) {
      // Negated as a double, since the 32-bit minimum has no positive counterpart. A span starting
      // at -30 moves 30 gradients ahead in one step, so drawing starts with the values of column
      // 0.
      const double skipped = -static_cast<double>(span.x_start);
      uk += skipped * span.duk;
      vk += skipped * span.dvk;
      k += skipped * span.dk;
    }
    for (std::int64_t x = 0; x < width; ++x) {
      if (x < from || x >= to) {
        if (mode == kPerspectiveReplace) std::fill(row + x * 4, row + x * 4 + 4, std::uint8_t{0});
        continue;
      }
      // uk, vk and k change linearly along a row but the texel position does not, so the division
      // is made at each pixel. It is written as a product with 1.0 / k because uk / k can round
      // differently. A k of 0 yields an infinity or NaN, which to_fixed turns into a coordinate
      // far outside the source.
      pixel(source, to_fixed(uk * (1.0 / k)), to_fixed(vk * (1.0 / k)), mode, blend, source_format, row + x * 4);
      uk += span.duk;
      vk += span.dvk;
      k += span.dk;
    }
  }
}

}  // namespace scalar

bool draw(image::RgbaImage& destination, const image::RgbaImage& source, const PerspectiveSetup& setup,
          std::int32_t mode = kPerspectiveReplace, std::int32_t blend = 0, std::uint32_t destination_format = 2,
          std::uint32_t source_format = 2) {
  // The corners depend on the source size, the spans only on the corners and the destination
  // height; clipping to the destination's width is left to the drawing.
  const ProjectedQuad corners = perspective_blit_setup(setup, source.width, source.height);
  return perspective_blit_bilinear(destination, destination_format, source, source_format,
                                   perspective_blit_rows(corners, destination.height), mode, blend);
}

TEST(PerspectiveBlit, IdentityMapsTheSourceOntoItselfTexelForTexel) {
  const image::RgbaImage source = patterned_picture(9, 7);
  // An empty setup is the identity. The corners lie on the first and last texels, so 9 x 7 gives 8
  // and 6, not 9 and 7.
  const ProjectedQuad corners = perspective_blit_setup({}, 9, 7);
  EXPECT_EQ(positions(corners), (std::array<std::array<float, 2>, 4>{{{0, 0}, {0, 6}, {8, 6}, {8, 0}}}));
  // The non-zero fill makes a pixel that was neither drawn nor cleared stand out.
  image::RgbaImage destination = filled(9, 7, 0x77);
  ASSERT_TRUE(draw(destination, source, {}));
  EXPECT_EQ(destination, source);

  // Moved by whole pixels into a larger picture: the rest is cleared, the source shows at the offset.
  PerspectiveSetup moved;
  moved.position_x = 3 * kOne;
  moved.position_y = 2 * kOne;
  image::RgbaImage larger = filled(16, 12, 0x77);
  ASSERT_TRUE(draw(larger, source, moved));
  // Signed 64-bit coordinates keep x - 3 from wrapping. Negative ones lie outside the source,
  // where the expected pixel is the cleared 0.
  for (std::uint32_t y = 0; y < 12; ++y)
    for (std::uint32_t x = 0; x < 16; ++x)
      EXPECT_EQ(pixel_at(larger, x, y), pixel_at(source, std::int64_t{x} - 3, std::int64_t{y} - 2)) << x << "," << y;
}

TEST(PerspectiveBlit, DepthAtTheFocalDistanceDoublesOrHalvesTheQuad) {
  struct Case {
    std::int32_t depth;
    float size;  // the projected width of a 101-pixel-wide source (texture 0..100)
  };
  // Depth is 16.16 and distance whole, so both have the size 200 here. Coming nearer by the focal
  // distance doubles the quad, and going back by it halves the quad.
  for (const Case c : {Case{-200 * kOne, 200.0f}, Case{200 * kOne, 50.0f}, Case{0, 100.0f}}) {
    PerspectiveSetup setup;
    setup.distance = 200;
    setup.depth = c.depth;
    const ProjectedQuad quad = perspective_blit_setup(setup, 101, 101);
    // Corners 2 and 0 are diagonal opposites, so one pair gives both the width and the height.
    EXPECT_FLOAT_EQ(quad[2].x - quad[0].x, c.size) << c.depth;
    EXPECT_FLOAT_EQ(quad[2].y - quad[0].y, c.size) << c.depth;
    // The texture coordinates carry the weight: uk / k is the texel whatever the depth.
    EXPECT_FLOAT_EQ(quad[2].uk / quad[2].k, 100.0f) << c.depth;
  }
  // Without a distance depth changes nothing.
  PerspectiveSetup flat;
  flat.depth = -200 * kOne;
  EXPECT_EQ(positions(perspective_blit_setup(flat, 9, 7)), positions(perspective_blit_setup({}, 9, 7)));
}

TEST(PerspectiveBlit, RotationOrderIsTakenModuloSix) {
  PerspectiveSetup setup;
  // At least two angles must be non-zero for the order to show in the result; with one rotation
  // alone the last check would fail.
  setup.pitch = 20 * kOne;
  setup.heading = 35 * kOne;
  setup.bank = 50 * kOne;
  setup.distance = 300;
  setup.position_x = 40 * kOne;
  // 7 modulo 6 is 1, the order it is compared with.
  setup.rotation_order = 7;
  const ProjectedQuad seven = perspective_blit_setup(setup, 30, 20);
  setup.rotation_order = 1;
  EXPECT_EQ(seven, perspective_blit_setup(setup, 30, 20));
  setup.rotation_order = 0;
  EXPECT_NE(seven, perspective_blit_setup(setup, 30, 20));  // the order matters
}

TEST(PerspectiveBlit, BankTurnsTheQuadInTheScreenPlane) {
  PerspectiveSetup setup;
  setup.bank = 90 * kOne;
  const ProjectedQuad quad = perspective_blit_setup(setup, 11, 5);
  // The bank is taken negated: the top-right corner (10, 0) goes to (0, -10).
  EXPECT_NEAR(quad[3].x, 0.0f, 1e-5);
  EXPECT_NEAR(quad[3].y, -10.0f, 1e-5);
  // The same turn takes the bottom-left corner (0, 4) to (4, 0): a point (x, y) goes to (y, -x).
  EXPECT_NEAR(quad[1].x, 4.0f, 1e-5);
  EXPECT_NEAR(quad[1].y, 0.0f, 1e-5);
}

TEST(PerspectiveBlit, EdgeOnQuadDrawsNothing) {
  PerspectiveSetup setup;
  // Turned by 90 degrees the quad has no width on the screen, so there are no spans at all.
  setup.heading = 90 * kOne;
  setup.position_x = 5 * kOne;
  const ProjectedQuad corners = perspective_blit_setup(setup, 8, 8);
  EXPECT_FALSE(perspective_blit_rows(corners, 8).has_value());
  const image::RgbaImage source = patterned_picture(8, 8);
  image::RgbaImage destination = filled(8, 8, 0x55);
  EXPECT_TRUE(draw(destination, source, setup));  // replace clears it all
  EXPECT_EQ(destination, filled(8, 8, 0));
  image::RgbaImage kept = filled(8, 8, 0x55);
  // The result differs by mode: replacing has cleared the picture and reports true, while blending
  // without spans touches nothing and reports false.
  EXPECT_FALSE(draw(kept, opaque(source), setup, kPerspectiveBlend, 0, 1, 1));
  EXPECT_EQ(kept, filled(8, 8, 0x55));
}

TEST(PerspectiveBlit, CornersSnapToWholePixelsWithinAThousandth) {
  struct Case {
    double value, snapped;
  };
  // Snapping works towards the nearer whole number on both sides of zero, and 10.5 shows that
  // values farther away pass unchanged.
  for (const Case c : {Case{10.0005, 10.0}, Case{10.9995, 11.0}, Case{10.5, 10.5}, Case{-0.0005, 0.0},
                       Case{-0.9995, -1.0}, Case{-0.0001, 0.0}, Case{3.0, 3.0}})
    EXPECT_DOUBLE_EQ(snap_to_pixel(c.value), c.snapped) << c.value;
  // A quad a hair off the pixel grid draws as the aligned one.
  const image::RgbaImage source = patterned_picture(6, 6);
  PerspectiveSetup nudged;
  // About 0.00046, below the thousandth, so both offsets snap to 0 and the quad covers exactly
  // rows and columns 0..5.
  nudged.position_x = 30;  // 30/65536 of a pixel
  nudged.position_y = -30;
  image::RgbaImage destination = filled(6, 6, 0x11);
  const ProjectedQuad corners = perspective_blit_setup(nudged, 6, 6);
  ASSERT_TRUE(perspective_blit_bilinear(destination, 2, source, 2, perspective_blit_rows(corners, 6), 0, 0));
  const std::optional<BlitSpans> spans = perspective_blit_rows(corners, 6);
  ASSERT_TRUE(spans);
  EXPECT_EQ(spans->first_row, 0);
  EXPECT_EQ(spans->rows.size(), 6u);
  EXPECT_EQ(spans->rows[0].x_start, 0);
  // The end column is inclusive: 0..5 is the full width of six.
  EXPECT_EQ(spans->rows[0].x_end, 5);
}

TEST(PerspectiveBlit, ZoomSamplesBetweenTexelsAndMixesTheLastOnesWithTransparentBlack) {
  const image::RgbaImage source = patterned_picture(4, 4);
  PerspectiveSetup setup;
  setup.scale_x = setup.scale_y = 2 * kOne;
  // Texels 0..3 at twice the size reach from 0 to 6, which takes seven columns and rows.
  image::RgbaImage destination = filled(7, 7, 0x33);
  ASSERT_TRUE(draw(destination, source, setup));
  // Column x samples u = x / 2: even columns are texels, odd ones the mix a + floor((b - a) / 2).
  for (std::uint32_t y = 0; y < 7; y += 2) {
    for (std::uint32_t x = 0; x < 7; ++x) {
      const auto a = pixel_at(source, x / 2, y / 2);
      // At x = 6 this asks for column 4, outside the source, but an even x uses only a.
      const auto b = pixel_at(source, x / 2 + 1, y / 2);
      for (int c = 0; c < 4; ++c) {
        // The half step is rounded down, not towards zero: from 13 to 10 it is 13 - 2 = 11.
        const double want = x % 2 == 0 ? a[c] : a[c] + std::floor((b[c] - a[c]) / 2);
        EXPECT_EQ(pixel_at(destination, x, y)[c], want) << x << "," << y << " channel " << c;
      }
    }
  }
}

TEST(PerspectiveBlit, RefusesFormatsAndModesItCannotDraw) {
  struct Case {
    std::int32_t mode;
    std::uint32_t destination_format, source_format;
    bool drawn;
  };
  const image::RgbaImage source = opaque(patterned_picture(5, 5));
  // Replacing needs equal formats, 1 or 2. Blending needs a format 1 destination and takes a
  // source of format 1 or 2. Modes other than these two are refused whatever the formats.
  for (const Case c : {Case{0, 2, 1, false}, Case{0, 1, 2, false}, Case{0, 3, 3, false}, Case{0, 1, 1, true},
                       Case{1, 2, 2, false}, Case{1, 1, 3, false}, Case{1, 1, 2, true}, Case{1, 1, 1, true},
                       Case{2, 1, 1, false}, Case{-1, 2, 2, false}}) {
    image::RgbaImage destination = filled(5, 5, 0x44);
    EXPECT_EQ(draw(destination, source, {}, c.mode, 128, c.destination_format, c.source_format), c.drawn)
        << c.mode << " " << c.destination_format << " " << c.source_format;
    // A refusal has to come before the first write, so the destination keeps its fill.
    if (!c.drawn) {
      EXPECT_EQ(destination, filled(5, 5, 0x44));
    }
  }
}

TEST(PerspectiveBlit, BlendModeMixesByTheBlendValue) {
  const image::RgbaImage source = opaque(patterned_picture(5, 5));
  image::RgbaImage kept = filled(5, 5, 0x44);
  ASSERT_TRUE(draw(kept, source, {}, kPerspectiveBlend, 256, 1, 1));
  EXPECT_EQ(kept, filled(5, 5, 0x44));  // 256 keeps the destination

  image::RgbaImage replaced = filled(5, 5, 0x44);
  ASSERT_TRUE(draw(replaced, source, {}, kPerspectiveBlend, 0, 1, 1));
  EXPECT_EQ(replaced, source);  // 0 takes the source wherever the quad covers a texel

  // A format-2 source is mixed by its alpha: a clear texel leaves the destination as it was.
  image::RgbaImage clear_source = filled(5, 5, 0);
  image::RgbaImage untouched = filled(5, 5, 0x44);
  // With alpha 0 in all the texels the pixel is skipped, although blend 0 would otherwise give the
  // source its full share.
  ASSERT_TRUE(draw(untouched, clear_source, {}, kPerspectiveBlend, 0, 1, 2));
  EXPECT_EQ(untouched, filled(5, 5, 0x44));
  image::RgbaImage mixed = filled(5, 5, 0x40);
  // Even full alpha at blend 0 stops one short of 255, because the largest weight is 32640 out of
  // 32768.
  ASSERT_TRUE(draw(mixed, filled(5, 5, 0xFF), {}, kPerspectiveBlend, 0, 1, 2));
  // weight = (255 x 256 & 0xFFFF) >> 1 = 32640; 0x40 + (2 x (255 - 64) x 32640) >> 16 = 254.
  EXPECT_EQ(pixel_at(mixed, 2, 2), (std::array<double, 4>{254, 254, 254, 254}));
}

// The signed distances of a point to the quad's four edges (positive inside for the corner order).
double inside_margin(const ProjectedQuad& q, double x, double y) {
  double margin = 1e300;
  // Twice the signed area. Its sign tells which way round the corners run, which flips when a
  // rotation shows the quad from behind.
  double area = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const ProjectedCorner& a = q[i];
    const ProjectedCorner& b = q[(i + 1) % 4];
    area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  const double side = area > 0 ? 1.0 : -1.0;
  for (std::size_t i = 0; i < 4; ++i) {
    const ProjectedCorner& a = q[i];
    const ProjectedCorner& b = q[(i + 1) % 4];
    const double ex = b.x - a.x, ey = b.y - a.y;
    // The cross product divided by the edge length is a distance in pixels. Corners that coincide
    // would make it a division by zero, so the quad must have four real edges.
    const double d = side * (ex * (y - a.y) - ey * (x - a.x)) / std::hypot(ex, ey);
    margin = std::min(margin, d);
  }
  // The smallest of the four distances decides, which is right for a convex quad: one negative
  // value puts the point outside.
  return margin;
}

TEST(PerspectiveBlit, TiltedQuadsAreFilledInsideAndClearedOutside) {
  // With 255 in all channels, alpha alone tells a drawn pixel from a cleared one.
  const image::RgbaImage source = filled(40, 30, 0xFF);
  struct Case {
    std::int32_t pitch, heading, bank;
    std::uint32_t order;
  };
  for (const Case c : {Case{30, 0, 0, 0}, Case{-40, 25, 0, 2}, Case{15, -30, 60, 4}, Case{0, 0, 45, 0},
                       Case{60, 60, 200, 5}}) {
    PerspectiveSetup setup;
    setup.pitch = c.pitch * kOne;
    setup.heading = c.heading * kOne;
    setup.bank = c.bank * kOne;
    setup.rotation_order = c.order;
    // Turning about the source's centre and placing that at the destination's centre keeps the
    // quads in view at these angles.
    setup.anchor_x = 20 * kOne;
    setup.anchor_y = 15 * kOne;
    setup.distance = 120;
    setup.position_x = 50 * kOne;
    setup.position_y = 40 * kOne;
    const ProjectedQuad quad = perspective_blit_setup(setup, 40, 30);
    image::RgbaImage destination = filled(100, 80, 0x66);
    ASSERT_TRUE(perspective_blit_bilinear(destination, 2, source, 2, perspective_blit_rows(quad, 80), 0, 0));
    std::size_t filled_pixels = 0;
    for (std::uint32_t y = 0; y < 80; ++y) {
      for (std::uint32_t x = 0; x < 100; ++x) {
        const double margin = inside_margin(quad, x, y);
        const double alpha = pixel_at(destination, x, y)[3];
        // Pixels within 1.5 of an edge are not judged, since there the texels are mixed with the
        // transparent outside.
        if (margin > 1.5) {
          EXPECT_EQ(alpha, 255) << x << "," << y << " pitch " << c.pitch;
        } else if (margin < -1.5) {
          EXPECT_EQ(alpha, 0) << x << "," << y << " pitch " << c.pitch;
        }
        filled_pixels += alpha == 255;
      }
    }
    // Guards against an empty pass: a quad with hardly any inside would meet the checks above
    // without proving anything.
    EXPECT_GT(filled_pixels, 100u) << c.pitch;
  }
}

TEST(PerspectiveBlit, AQuadAtInfinityHasNoRows) {
  PerspectiveSetup setup;
  setup.distance = -100;
  setup.depth = 100 * kOne;  // z + distance = 0
  // The depth in whole pixels and the distance cancel, 100 - 100 = 0, so the corners have no
  // usable position and the result must be empty, not a set of spans.
  EXPECT_FALSE(perspective_blit_rows(perspective_blit_setup(setup, 4, 4), 4).has_value());
}

TEST(PerspectiveBlit, QuadBelowOrAboveTheDestinationLeavesItCleared) {
  const image::RgbaImage source = patterned_picture(4, 4);
  // The source is 4 rows high, so it lies at rows -20..-17 or 30..33, clear of the destination's
  // 0..5.
  for (const std::int32_t y : {-20 * kOne, 30 * kOne}) {
    PerspectiveSetup setup;
    setup.position_y = y;
    image::RgbaImage destination = filled(6, 6, 0x22);
    EXPECT_TRUE(draw(destination, source, setup));
    EXPECT_EQ(destination, filled(6, 6, 0)) << y;
  }
}

// The generator is taken by reference and moves on with each byte, so adding or moving a call
// changes the pictures that follow.
image::RgbaImage random_picture(std::uint32_t width, std::uint32_t height, std::mt19937& random) {
  image::RgbaImage picture = image::make_rgba_image(width, height);
  for (std::uint8_t& byte : picture.pixels) byte = static_cast<std::uint8_t>(random());
  return picture;
}

TEST(PerspectiveBlit, DrawsTheSameBytesAsThePixelByPixelBlit) {
  struct Transform {
    const char* name;
    std::int32_t anchor_x, anchor_y, position_x, position_y;  // whole pixels
    std::uint32_t scale_x, scale_y;                           // 16.16
    std::int32_t pitch, heading, bank;                        // degrees
    std::uint32_t order;
    // Depth is given in 16.16 already, as in -250 * kOne, and distance in whole units. Both are
    // copied as they are, unlike the anchors, positions and angles, which are multiplied by kOne.
    std::int32_t depth, distance;
  };
  const Transform transforms[] = {
      {"identity", 0, 0, 0, 0, kOne, kOne, 0, 0, 0, 0, 0, 0},
      {"half-pixel shift", 0, 0, 3, 2, kOne, kOne, 0, 0, 0, 0, 0, 0},
      {"turned", 20, 15, 150, 40, kOne, kOne, 0, 0, 30, 0, 0, 0},
      {"turned and zoomed past the edges", 20, 15, 150, 40, 5 * kOne, 3 * kOne, 0, 0, 200, 0, 0, 0},
      {"shrunk", 0, 0, 7, 9, kOne / 3, kOne / 5, 0, 0, 11, 0, 0, 0},
      {"tilted in perspective", 20, 15, 160, 40, 3 * kOne, 2 * kOne, 40, 25, 10, 2, 0, 300},
      {"near the focal point", 20, 15, 150, 40, 2 * kOne, 2 * kOne, 60, -30, 45, 5, -250 * kOne, 300},
      {"far behind", 20, 15, 150, 40, 6 * kOne, 6 * kOne, -20, 70, 0, 3, 900 * kOne, 200},
      {"mostly off the left and top", 20, 15, -30, -20, 4 * kOne, 4 * kOne, 0, 0, 15, 0, 0, 0},
  };
  struct Draw {
    std::int32_t mode, blend;
    std::uint32_t destination_format, source_format;
  };
  // The accepted pairs of mode and formats, with blend values at both ends, in between and, with
  // 300, past the upper end.
  const Draw draws[] = {{kPerspectiveReplace, 0, 2, 2}, {kPerspectiveReplace, 0, 1, 1},
                        {kPerspectiveBlend, 0, 1, 1},   {kPerspectiveBlend, 77, 1, 1},
                        {kPerspectiveBlend, 256, 1, 1}, {kPerspectiveBlend, 0, 1, 2},
                        {kPerspectiveBlend, 100, 1, 2}, {kPerspectiveBlend, 300, 1, 2}};
  // A fixed seed repeats the same pictures on each run, so a failure can be reproduced.
  std::mt19937 random(162);
  // Rows wider than a tile and more of them than a tile holds, and a small picture a pair at a time.
  const std::array<std::array<std::uint32_t, 2>, 2> destinations{{{611, 83}, {33, 21}}};
  for (const Transform& t : transforms) {
    PerspectiveSetup setup;
    setup.anchor_x = t.anchor_x * kOne;
    setup.anchor_y = t.anchor_y * kOne;
    // Odd positions get an extra half pixel, so 3 becomes 3.5, or 229376 in 16.16. Even ones stay
    // whole because their remainder is 0.
    setup.position_x = t.position_x * kOne + kOne / 2 * (t.position_x % 2);
    setup.position_y = t.position_y * kOne;
    setup.scale_x = t.scale_x;
    setup.scale_y = t.scale_y;
    setup.pitch = t.pitch * kOne;
    setup.heading = t.heading * kOne;
    setup.bank = t.bank * kOne;
    setup.rotation_order = t.order;
    setup.depth = t.depth;
    setup.distance = t.distance;
    const image::RgbaImage source = random_picture(41, 31, random);
    const ProjectedQuad corners = perspective_blit_setup(setup, source.width, source.height);
    for (const auto& [width, height] : destinations) {
      const std::optional<BlitSpans> spans = perspective_blit_rows(corners, height);
      for (const Draw& d : draws) {
        const image::RgbaImage before = random_picture(width, height, random);
        // Both start from the same random bytes, since blending reads the destination and pixels
        // left alone must match too.
        image::RgbaImage want = before, got = before;
        scalar::blit(want, source, d.source_format, spans, d.mode, d.blend);
        // Blending without spans returns false, so a transform added to the table has to reach the
        // rows of both destination heights, 83 and 21.
        ASSERT_TRUE(perspective_blit_bilinear(got, d.destination_format, source, d.source_format, spans, d.mode,
                                              d.blend));
        ASSERT_TRUE(got == want) << t.name << ", " << width << " x " << height << ", mode " << d.mode << " blend "
                             << d.blend << " formats " << d.destination_format << "/" << d.source_format;
      }
    }
  }
}

// Random transforms with values at the ends of their ranges (positions and anchors near the 32-bit
// limits, scales of 0, 1 and 2^32 - 1, focal distances at and below 0), sources of 1 to 9 texels a side
// and destinations of 1 to 65 columns and 1 to 3 rows, so the batches, pairs and tiles meet their tails
// at every width: the bytes are the pixel-by-pixel blit's, and enough of the rounds draw pixels.
TEST(PerspectiveBlit, ExtremeTransformsOfSmallPicturesDrawThePixelByPixelBlitsBytes) {
  std::mt19937 random(77);
  // Includes the 32-bit limits, where a sum or negation done in 32 bits would overflow.
  const std::int32_t ends[] = {0, 1, -1, INT32_MAX, INT32_MIN, 1 << 30, -(1 << 30), 100 * kOne, -100 * kOne};
  const std::uint32_t scales[] = {0u, 1u, 2u, kOne, 0x7FFFFFFFu, 0xFFFFFFFFu, kOne / 1000, kOne * 1000};
  // True about once in the given number of calls, which must not be 0.
  const auto chance = [&](unsigned in) { return random() % in == 0; };
  const auto an_end = [&] { return ends[random() % std::size(ends)]; };
  // Mostly values of a few dozen pixels, now and then one of the ends.
  const auto value = [&] {
    // Ordinary values run from -20 up to just under 40 pixels. The cast comes before the
    // subtraction, because an unsigned result would wrap instead of going negative.
    return chance(6) ? an_end() : static_cast<std::int32_t>(random() % (60 * kOne)) - 20 * kOne;
  };
  const auto scale = [&] {
    // One scale in three is an extreme, the others lie from 0 to just under 8.
    return chance(3) ? scales[random() % std::size(scales)] : static_cast<std::uint32_t>(random() % (8 * kOne));
  };
  int drawing_rounds = 0;
  for (int round = 0; round < 20'000; ++round) {
    PerspectiveSetup setup;
    setup.position_x = value();
    // Near the destination's few rows, so that most rounds have rows to draw.
    setup.position_y = chance(8) ? an_end() : static_cast<std::int32_t>(random() % (6 * kOne)) - 2 * kOne;
    // Divided by 8, ordinary anchors fall between -2.5 and 5 pixels, in keeping with sources of at
    // most 9 texels a side.
    setup.anchor_x = value() / 8;
    setup.anchor_y = value() / 8;
    setup.scale_x = scale();
    setup.scale_y = scale();
    setup.pre_x = chance(4) ? value() : 0;
    setup.pre_y = chance(4) ? value() : 0;
    setup.depth = chance(3) ? value() : 0;
    setup.pitch = chance(3) ? value() : 0;
    setup.heading = chance(3) ? value() : 0;
    setup.bank = value();
    // Any 32-bit number will do, because the order is taken modulo six.
    setup.rotation_order = random();
    // One round in three gets a distance from -100 to 899, about one in nine an extreme, and the
    // rest 0, which switches perspective off.
    setup.distance = chance(3) ? static_cast<std::int32_t>(random() % 1000) - 100 : chance(6) ? an_end() : 0;
    const image::RgbaImage source = random_picture(1 + random() % 9, 1 + random() % 9, random);
    const ProjectedQuad corners = perspective_blit_setup(setup, source.width, source.height);
    const std::uint32_t width = 1 + random() % 65, height = 1 + random() % 3;
    const std::optional<BlitSpans> spans = perspective_blit_rows(corners, height);
    const std::int32_t mode = chance(2) ? kPerspectiveReplace : kPerspectiveBlend;
    const std::uint32_t destination_format = mode == kPerspectiveReplace ? 1 + random() % 2 : 1;
    // Only pairs of formats the blit accepts are drawn up, so a refusal below cannot be about the
    // formats.
    const std::uint32_t source_format = mode == kPerspectiveReplace ? destination_format : 1 + random() % 2;
    // Runs from -50 to 349, past both ends of 0..256, so the clamping is exercised as well.
    const std::int32_t blend = static_cast<std::int32_t>(random() % 400) - 50;
    const image::RgbaImage before = random_picture(width, height, random);
    image::RgbaImage want = before, got = before;
    scalar::blit(want, source, source_format, spans, mode, blend);
    if (!perspective_blit_bilinear(got, destination_format, source, source_format, spans, mode, blend)) {
      // The one permitted refusal is blending with no spans. The round ends here, without a
      // comparison and without being counted.
      ASSERT_TRUE(mode == kPerspectiveBlend && !spans) << "round " << round;
      continue;
    }
    ASSERT_TRUE(got == want) << "round " << round << ", " << width << " x " << height;
    // Counts a round only when some row has a span that is not empty and overlaps columns 0 to
    // width - 1.
    if (spans && std::ranges::any_of(spans->rows, [&](const BlitSpan& row) {
          return row.x_start <= row.x_end && row.x_end >= 0 && row.x_start < static_cast<std::int32_t>(width);
        }))
      ++drawing_rounds;
  }
  // At least a tenth of the rounds must draw pixels; otherwise the test could pass by comparing
  // mostly cleared or untouched pictures.
  EXPECT_GT(drawing_rounds, 2'000);
}

}  // namespace
}  // namespace quillmere::app
