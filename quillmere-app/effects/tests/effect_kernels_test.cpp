// The effect image kernels against oracles computed in doubles from their formulas, on 4 x 4 and 5 x 3
// pictures: the blur at the radii where its arithmetic changes, the mosaic, the bilinear sample, the
// rotate-and-zoom and the stretch.
#include "quillmere-app/effects/src/effect_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/fixed_math.hpp"
#include "quillmere-app/effects/tests/effect_oracles.hpp"

namespace quillmere::app {
namespace {

using testing::patterned_picture;
using testing::pixel_at;

// The box blur of one direction in doubles: every window summed afresh, no running sum.
image::RgbaImage oracle_blur(const image::RgbaImage& picture, double radius, bool clamp_edges, bool rows) {
  if (radius == 0) return picture;
  const double r = std::min(radius, 255.0);
  const double shift = radius < 32 ? 1 : radius < 64 ? 2 : 4;  // 2^s
  const double k = std::floor(65539.0 / (2 * r + 1));
  image::RgbaImage out = picture;
  const std::int64_t n = rows ? picture.width : picture.height;
  for (std::uint32_t y = 0; y < picture.height; ++y)
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      const std::int64_t at = rows ? x : y;
      std::array<double, 4> sum{};
      for (std::int64_t p = at - static_cast<std::int64_t>(r); p <= at + static_cast<std::int64_t>(r); ++p) {
        std::int64_t q = p;
        if (q < 0 || q >= n) {
          if (!clamp_edges) continue;
          q = std::clamp<std::int64_t>(q, 0, n - 1);
        }
        const auto v = rows ? pixel_at(picture, q, y) : pixel_at(picture, x, q);
        for (int c = 0; c < 4; ++c) sum[c] += std::floor(v[c] / shift);
      }
      std::array<double, 4> mean{};
      for (int c = 0; c < 4; ++c) mean[c] = std::floor(sum[c] * k / 65536) * shift;
      testing::set_pixel(out, x, y, mean);
    }
  return out;
}

TEST(EffectKernels, BoxBlurEqualsTheWindowMeanAtEveryRadiusAndEdgeMode) {
  // 37 x 29 is wide and high enough for the vector blocks, their tails and windows inside the line.
  for (const auto& [w, h] : {std::pair{4u, 4u}, std::pair{5u, 3u}, std::pair{37u, 29u}})
    for (std::uint32_t radius : {0u, 1u, 2u, 7u, 31u, 32u, 40u, 63u, 64u, 255u, 300u})
      for (bool edges : {false, true})
        for (bool rows : {true, false}) {
          const image::RgbaImage picture = patterned_picture(w, h, radius);
          const auto got = box_blur_lines(picture, radius, edges, rows ? BlurDirection::Rows : BlurDirection::Columns);
          EXPECT_EQ(got, oracle_blur(picture, radius, edges, rows))
              << fmt::format("{}x{} radius {} edges {} rows {}", w, h, radius, edges, rows);
        }
}

TEST(EffectKernels, BoxBlurEdgeCases) {
  // One bright pixel between dark ones: 255 / 3 everywhere, the ends also dividing by three.
  image::RgbaImage line{3, 1, {0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0}};
  for (bool edges : {false, true}) {
    const image::RgbaImage got = box_blur_lines(line, 1, edges, BlurDirection::Rows);
    EXPECT_EQ(got.pixels, std::vector<std::uint8_t>(12, 85)) << edges;
  }
  // Past 255 the radius is cut, its value shift staying that of a large radius.
  const image::RgbaImage picture = patterned_picture(5, 3);
  EXPECT_EQ(box_blur_lines(picture, 300, true, BlurDirection::Columns),
            box_blur_lines(picture, 255, true, BlurDirection::Columns));
  EXPECT_EQ(box_blur_lines(picture, 0, false, BlurDirection::Rows), picture);
}

TEST(EffectKernels, BlurByTypeChoosesDirectionsAndEdges) {
  const image::RgbaImage picture = patterned_picture(5, 3, 4);
  const auto rows = [&](bool e) { return oracle_blur(picture, 2, e, true); };
  const auto columns = [&](bool e) { return oracle_blur(picture, 2, e, false); };
  EXPECT_EQ(blur_by_type(picture, 2, 0), rows(false));
  EXPECT_EQ(blur_by_type(picture, 2, 1), rows(true));
  EXPECT_EQ(blur_by_type(picture, 2, 2), columns(false));
  EXPECT_EQ(blur_by_type(picture, 2, 3), columns(true));
  EXPECT_EQ(blur_by_type(picture, 2, 4), oracle_blur(rows(false), 2, false, false));
  EXPECT_EQ(blur_by_type(picture, 2, 7), oracle_blur(rows(true), 2, true, false));
}

TEST(EffectKernels, TwoWayBlurHoldsOnlyTheWindowsRows) {
  // Taller than the window's rows at the small radii, so the rows blurred first are dropped and made
  // again in the ring as the column pass moves down.
  const image::RgbaImage picture = patterned_picture(23, 41, 9);
  for (std::uint32_t radius : {0u, 1u, 3u, 9u, 19u, 20u, 40u})
    for (std::uint32_t type : {4u, 5u, 6u, 7u}) {
      const bool edges = (type & 1) != 0;
      EXPECT_EQ(blur_by_type(picture, radius, type),
                oracle_blur(oracle_blur(picture, radius, edges, true), radius, edges, false))
          << fmt::format("radius {} type {}", radius, type);
    }
  EXPECT_EQ(blur_working_rows(41, 3, 4), 8u);
  EXPECT_EQ(blur_working_rows(41, 20, 5), 41u);
  EXPECT_EQ(blur_working_rows(41, 3, 3), 0u);
  EXPECT_EQ(blur_working_rows(41, 0, 4), 0u);
}

image::RgbaImage oracle_mosaic(const image::RgbaImage& destination, const image::RgbaImage& source, double weight,
                               double block) {
  image::RgbaImage out = destination;
  const double n = block + 1;
  for (std::uint32_t y = 0; y < destination.height; ++y)
    for (std::uint32_t x = 0; x < destination.width; ++x) {
      const double sx = std::min(x - std::fmod(x, n), source.width - 1.0);
      const double sy = std::min(y - std::fmod(y, n), source.height - 1.0);
      const auto s = pixel_at(source, static_cast<std::int64_t>(sx), static_cast<std::int64_t>(sy));
      const auto d = pixel_at(destination, x, y);
      std::array<double, 4> v{};
      for (int c = 0; c < 4; ++c) v[c] = testing::mix_down(d[c], s[c], weight, 256);
      testing::set_pixel(out, x, y, v);
    }
  return out;
}

TEST(EffectKernels, MosaicBlendsBlocksOfTheSource) {
  const image::RgbaImage destination = patterned_picture(5, 3, 1);
  const image::RgbaImage source = patterned_picture(4, 4, 2);
  struct Case {
    std::int32_t weight;
    std::uint32_t block;
  };
  for (const Case c : {Case{0, 0}, Case{128, 1}, Case{256, 2}, Case{77, 9}, Case{-40, 1}, Case{600, 0}}) {
    image::RgbaImage got = destination;
    mosaic_blend(got, source, c.weight, c.block);
    EXPECT_EQ(got, oracle_mosaic(destination, source, c.weight, c.block)) << c.weight << " " << c.block;
  }
  // Block 0 and weight 0 copy the source where it reaches; past its edges its last row and column repeat.
  image::RgbaImage copy = patterned_picture(4, 4, 3);
  mosaic_blend(copy, source, 0, 0);
  EXPECT_EQ(copy, source);
  // A block larger than the picture shows its first pixel everywhere; so does the widest block.
  for (std::uint32_t block : {9u, 0xFFFFFFFFu}) {
    image::RgbaImage one = destination;
    mosaic_blend(one, source, 0, block);
    for (std::size_t i = 0; i < one.pixels.size(); ++i) EXPECT_EQ(one.pixels[i], source.pixels[i % 4]) << block;
  }
  // An empty source writes nothing.
  image::RgbaImage kept = destination;
  mosaic_blend(kept, image::RgbaImage{}, 0, 0);
  EXPECT_EQ(kept, destination);
}

TEST(EffectKernels, BilinearSampleMixesWithZeroPastTheEdges) {
  const image::RgbaImage picture = patterned_picture(5, 3, 5);
  struct Case {
    std::int32_t x, y;
    std::uint32_t fx, fy, unit;
  };
  for (const Case c : {Case{0, 0, 0, 0, 8}, Case{1, 1, 3, 5, 8}, Case{4, 0, 3, 0, 8}, Case{4, 2, 7, 7, 8},
                       Case{-1, -1, 100, 64, 128}, Case{2, 1, 127, 1, 128}, Case{5, 0, 1, 1, 16}}) {
    const auto want =
        testing::bilinear(pixel_at(picture, c.x, c.y), pixel_at(picture, c.x + 1, c.y), pixel_at(picture, c.x, c.y + 1),
                          pixel_at(picture, c.x + 1, c.y + 1), c.fx, c.fy, c.unit);
    const std::uint32_t got = sample_bilinear(picture, c.x, c.y, c.fx, c.fy, c.unit);
    for (int ch = 0; ch < 4; ++ch)
      EXPECT_EQ((got >> (8 * ch)) & 0xFF, static_cast<std::uint32_t>(want[ch])) << c.x << "," << c.y << " " << ch;
  }
  // Fractions 0, 0 give the texel itself.
  const std::uint32_t texel = sample_bilinear(picture, 3, 1, 0, 0, 128);
  for (int ch = 0; ch < 4; ++ch) EXPECT_EQ((texel >> (8 * ch)) & 0xFF, pixel_at(picture, 3, 1)[ch]);
}

TEST(EffectKernels, RotateZoomTurnsAboutTheCentres) {
  for (const auto& [w, h] : {std::pair{4u, 4u}, std::pair{5u, 3u}}) {
    const image::RgbaImage picture = patterned_picture(w, h, 6);
    EXPECT_EQ(rotate_zoom_image(picture, w, h, 65536, 0), picture);
    EXPECT_EQ(rotate_zoom_image(picture, w, h, 65536, 0x1680000), picture);  // a full turn
    image::RgbaImage turned = picture;                                       // half a turn: upside down
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) testing::set_pixel(turned, x, y, pixel_at(picture, w - 1 - x, h - 1 - y));
    EXPECT_EQ(rotate_zoom_image(picture, w, h, 65536, 180 * 65536), turned);
    EXPECT_EQ(rotate_zoom_image(picture, w, h, 0, 0), image::make_rgba_image(w, h));  // scale 0
  }
  // Twice the scale shows the middle of the source, each texel over two pixels.
  const image::RgbaImage picture = patterned_picture(4, 4, 7);
  const image::RgbaImage zoomed = rotate_zoom_image(picture, 4, 4, 2 * 65536, 0);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(pixel_at(zoomed, x, y), pixel_at(picture, 1 + x / 2, 1 + y / 2));
  // A larger output than the source leaves what maps outside it clear.
  const image::RgbaImage framed = rotate_zoom_image(picture, 6, 6, 65536, 0);
  EXPECT_EQ(pixel_at(framed, 0, 0), (std::array<double, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel_at(framed, 1, 1), pixel_at(picture, 0, 0));
}

// The rotate-and-zoom walked row by row with additions, as the kernel did before it went by tiles: the
// tiled walk must give the same bytes on pictures of several tiles with ragged edges, at angles that
// cross source rows often, at zooms either way and with coordinates that wrap.
image::RgbaImage row_walk_rotate_zoom(const image::RgbaImage& source, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t scale, std::int32_t angle) {
  image::RgbaImage out = image::make_rgba_image(width, height);
  const double k = 65536.0 / scale * 65536.0;
  const double theta = -static_cast<double>(angle) * kRadiansPerFixedDegree;
  const double c = std::cos(theta), s = std::sin(theta);
  const double cx = -(static_cast<double>(width) - 1) / 2, cy = (static_cast<double>(height) - 1) / 2;
  const auto wrap = wrap_to_u32;
  std::uint32_t u_row = wrap(source.width * 32768.0 + (cx * c - cy * s) * k);
  std::uint32_t v_row = wrap(source.height * 32768.0 - (cx * s + cy * c) * k);
  for (std::uint32_t j = 0; j < height; ++j, u_row += wrap(s * k), v_row += wrap(c * k)) {
    std::uint32_t u = u_row, v = v_row;
    for (std::uint32_t i = 0; i < width; ++i, u += wrap(c * k), v += wrap(-s * k)) {
      const auto su = static_cast<std::int32_t>(u), sv = static_cast<std::int32_t>(v);
      if (su < 0 || sv < 0 || static_cast<std::uint32_t>(su >> 16) >= source.width ||
          static_cast<std::uint32_t>(sv >> 16) >= source.height)
        continue;
      testing::set_pixel(out, i, j, pixel_at(source, static_cast<std::uint32_t>(su >> 16), static_cast<std::uint32_t>(sv >> 16)));
    }
  }
  return out;
}

TEST(EffectKernels, RotateZoomByTilesMatchesTheRowWalk) {
  const image::RgbaImage source = patterned_picture(130, 110, 11);
  for (const std::int32_t angle : {0, 30 * 65536, 89 * 65536, -135 * 65536, 0x7FFFFFFF})
    for (const std::uint32_t scale : {65536u, 3 * 65536u / 2, 20000u, 1u})
      for (const auto& [w, h] : {std::pair{150u, 97u}, std::pair{64u, 64u}, std::pair{1u, 200u}}) {
        SCOPED_TRACE(fmt::format("angle {} scale {} size {}x{}", angle, scale, w, h));
        EXPECT_EQ(rotate_zoom_image(source, w, h, scale, angle), row_walk_rotate_zoom(source, w, h, scale, angle));
      }
}

// The stretch in doubles: the start and steps from the formulas, the texel and 1/128 fractions from the
// 16.16 positions, then the bilinear mix.
image::RgbaImage oracle_stretch(const image::RgbaImage& source, std::uint32_t width, std::uint32_t height, double x,
                                double y, double rw, double rh) {
  image::RgbaImage out = image::make_rgba_image(width, height);
  const double sx = std::trunc(source.width * 65540.0 / rw), sy = std::trunc(source.height * 65540.0 / rh);
  const double dx = 65536 / sx, dy = 65536 / sy;
  const auto start = [](double rect, double origin, double size, double d, double step) {
    double s = (rect * 32768 + origin * 65536) - size * 32768 * d;
    if (step < 65536) s += (d / 2 - 0.5) * 65536;
    return std::trunc(s);
  };
  const double u0 = start(rw, x, width, dx, sx), v0 = start(rh, y, height, dy, sy);
  const double du = std::trunc(dx * 65536), dv = std::trunc(dy * 65536);
  for (std::uint32_t j = 0; j < height; ++j)
    for (std::uint32_t i = 0; i < width; ++i) {
      const double u = u0 + i * du, v = v0 + j * dv;
      const double tx = std::floor(u / 65536), ty = std::floor(v / 65536);
      const double fx = std::fmod(std::floor(u / 512), 128), fy = std::fmod(std::floor(v / 512), 128);
      const auto at = [&](double a, double b) {
        return pixel_at(source, static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
      };
      testing::set_pixel(out, i, j,
                         testing::bilinear(at(tx, ty), at(tx + 1, ty), at(tx, ty + 1), at(tx + 1, ty + 1),
                                           fx < 0 ? fx + 128 : fx, fy < 0 ? fy + 128 : fy, 128));
    }
  return out;
}

TEST(EffectKernels, StretchRectToScreen) {
  const image::RgbaImage source = patterned_picture(4, 4, 8);
  struct Case {
    std::uint32_t width, height;
    double x, y, rw, rh;
  };
  for (const Case c :
       {Case{8, 8, 0, 0, 4, 4}, Case{5, 3, 1, 0.5, 2.5, 3}, Case{4, 4, 0, 0, 8, 8}, Case{3, 5, 0.25, 1, 3, 2}}) {
    EXPECT_EQ(stretch_rect_to_screen(source, c.width, c.height, c.x, c.y, c.rw, c.rh),
              oracle_stretch(source, c.width, c.height, c.x, c.y, c.rw, c.rh))
        << c.width << "x" << c.height << " " << c.rw << "x" << c.rh;
  }
  // A rectangle under two pixels wide or high, or one the source cannot fill, gives nothing.
  for (const Case c : {Case{4, 4, 0, 0, 1, 4}, Case{4, 4, 0, 0, 4, 1.99}, Case{4, 4, 0, 0, 1e15, 4},
                       Case{4, 4, 0, 0, std::nan(""), 4}})
    EXPECT_EQ(stretch_rect_to_screen(source, c.width, c.height, c.x, c.y, c.rw, c.rh), image::make_rgba_image(4, 4))
        << c.rw << "x" << c.rh;
}

// Pictures of 1 to 65 columns and 1 to 3 rows, whose rows and columns are all tail for the vector blocks:
// the blur of every type at the radii where its arithmetic changes against the window means, and the
// rotate-and-zoom of sources of one texel and a few, at scales and angles at the ends of their ranges,
// against the row walk.
TEST(EffectKernels, SmallPicturesBlurAndTurnAsTheirOracles) {
  std::mt19937 rng(5);
  for (std::uint32_t w = 1; w <= 65; ++w)
    for (std::uint32_t h = 1; h <= 3; ++h) {
      const image::RgbaImage picture = patterned_picture(w, h, w * 7 + h);
      for (std::uint32_t radius : {0u, 1u, 2u, 33u, 64u, 255u})
        for (std::uint32_t type = 0; type < 8; ++type) {
          const bool edges = (type & 1) != 0;
          const image::RgbaImage want =
              type < 2   ? oracle_blur(picture, radius, edges, true)
              : type < 4 ? oracle_blur(picture, radius, edges, false)
                         : oracle_blur(oracle_blur(picture, radius, edges, true), radius, edges, false);
          image::RgbaImage out = image::make_rgba_image(w, h);
          blur_by_type_into(picture, out, radius, type);
          ASSERT_EQ(out, want) << fmt::format("blur of {}x{}, radius {}, type {}", w, h, radius, type);
        }
      for (const auto& [sw, sh] : {std::pair{1u, 1u}, std::pair{3u, 1u}, std::pair{1u, 5u}, std::pair{7u, 5u}}) {
        const image::RgbaImage source = patterned_picture(sw, sh, 3);
        for (const std::int32_t angle : {0, 45 * 65536, 90 * 65536, -1, INT32_MAX, INT32_MIN, static_cast<std::int32_t>(rng())})
          for (const std::uint32_t scale :
               {1u, 2u, 65536u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, static_cast<std::uint32_t>(rng())})
            ASSERT_EQ(rotate_zoom_image(source, w, h, scale, angle), row_walk_rotate_zoom(source, w, h, scale, angle))
                << fmt::format("{}x{} from {}x{}, scale {}, angle {}", w, h, sw, sh, scale, angle);
      }
    }
}

}  // namespace
}  // namespace quillmere::app
