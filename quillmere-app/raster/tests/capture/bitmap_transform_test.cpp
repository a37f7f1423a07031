/*
 * Holds the scaled blit and the rotated or cornered draw to exact pixels. The kernel runs beside a
 * plain per-pixel reference on copies of one random background and must give the same bytes, while
 * small pictures with known colours carry the cases worked out by hand. Those pictures come from
 * `fixture` and `filled`, are read back through `at`, and are placed for `draw_bitmap_transformed`
 * by `placement`. The remaining checks cover draws that must leave the raster as it was, the last
 * of them also asking for the recorded raster error.
 */
#include "quillmere-app/raster/src/capture/bitmap_transform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/tests/capture/transform_reference.hpp"

namespace quillmere::app {
namespace {

using image::RgbaImage;

RgbaImage filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> colour) {
  RgbaImage out = image::make_rgba_image(width, height);
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) std::copy(colour.begin(), colour.end(), out.pixels.begin() + i);
  return out;
}

// Pixel (x, y) of the fixture: distinct opaque colours.
std::array<std::uint8_t, 4> fixture_colour(std::uint32_t x, std::uint32_t y) {
  // Pixel (1, 1) comes out as {100, 120, 29, 255}. The casts wrap from x = 4 or y = 3 on (40 + 60
  // * 4 = 280 becomes 24), and the third channel repeats once x reaches 3, so fixtures should stay
  // about as small as the 3 x 2 used here.
  return {static_cast<std::uint8_t>(40 + 60 * x), static_cast<std::uint8_t>(30 + 90 * y),
          static_cast<std::uint8_t>(7 * (x + 3 * y) + 1), 255};
}

RgbaImage fixture(std::uint32_t width, std::uint32_t height) {
  RgbaImage out = image::make_rgba_image(width, height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto c = fixture_colour(x, y);
      std::copy(c.begin(), c.end(), out.pixels.begin() + (std::size_t{y} * width + x) * 4);
    }
  return out;
}

std::array<std::uint8_t, 4> at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  // The row is widened before it is multiplied, so the index is worked out in `std::size_t`.
  // Coordinates are not checked; the caller keeps them inside the image.
  const std::size_t i = (std::size_t{y} * image.width + x) * 4;
  return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

// Its red of 9 lies below the fixture's lowest red, 40, so an undrawn pixel cannot pass for a
// drawn one.
constexpr std::array<std::uint8_t, 4> kBackground{9, 8, 7, 255};

TEST(TransformBlitKernel, MatchesThePlainTranscriptionOnEveryPath) {
  // The fixed seed gives the same pictures on each run, so a mismatch can be reproduced.
  std::mt19937 rng(90);
  std::uniform_int_distribution<int> byte(0, 255);
  RgbaImage source = image::make_rgba_image(37, 23);
  for (auto& v : source.pixels) v = static_cast<std::uint8_t>(byte(rng));
  // Runs of clear and opaque pixels, so the direct path's block shortcuts are taken as well as missed.
  for (std::size_t i = 3; i < source.pixels.size(); i += 4) {
    // The source is 37 wide, so `pixel % 37` is the column: 0 to 11 become opaque, 12 to 19 clear,
    // and 20 to 36 keep their random alpha.
    const std::size_t pixel = i / 4;
    if (pixel % 37 < 12) source.pixels[i] = 255;
    else if (pixel % 37 < 20) source.pixels[i] = 0;
  }
  RgbaImage background = image::make_rgba_image(64, 48);
  for (auto& v : background.pixels) v = static_cast<std::uint8_t>(byte(rng));
  struct Case {
    const char* name;
    image::BlendKind kind;
    BlitClip clip;
    bool ignore_alpha;
    FloatRect dest, src;
    float opacity;
  };
  // By the reference's rules the clip edges are truncated: {10.5, 4, 20, 9.5} leaves columns 10 to
  // 29 and rows 4 to 12. Where the source window starts at -5, destination columns 0 to 5 all read
  // source column 0. At x = 2.25 a picture 37 wide touches columns 2 to 39, one more than it has,
  // so column 39 relies on the clamp to 0.999999 to read source column 36 again.
  const Case cases[] = {
      {"direct copy", 128, {}, false, {5, 3, 37, 23}, {0, 0, 37, 23}, 1.0f},
      {"direct window, clipped by the raster", 128, {}, false, {-4, 30, 30, 20}, {3, 2, 30, 20}, 1.0f},
      {"direct, ignoring alpha", 128, {}, true, {1, 1, 33, 17}, {2, 3, 33, 17}, 1.0f},
      {"direct with a clip", 128, {true, {10.5f, 4, 20, 9.5f}}, false, {5, 3, 37, 23}, {0, 0, 37, 23}, 1.0f},
      {"unscaled at opacity over 1", 128, {}, false, {5, 3, 37, 23}, {0, 0, 37, 23}, 3.0f},
      {"unscaled at half opacity", 128, {}, false, {5, 3, 37, 23}, {0, 0, 37, 23}, 0.5f},
      {"window reaching outside repeats edges", 128, {}, false, {0, 0, 50, 40}, {-5, -3, 50, 40}, 1.0f},
      {"fractional position", 128, {}, false, {2.25f, 1.75f, 37, 23}, {0, 0, 37, 23}, 1.0f},
      {"scaled up", 128, {}, false, {0.5f, 0, 63.3f, 47}, {0, 0, 37, 23}, 1.0f},
      {"scaled down", 128, {}, true, {3, 3, 20, 11}, {1, 1, 36, 22}, 0.75f},
      {"additive", 2, {}, false, {0, 0, 64, 48}, {0, 0, 37, 23}, 1.0f},
      {"subtractive", 3, {}, false, {0, 0, 64, 48}, {0, 0, 37, 23}, 0.6f},
      {"weighted replace", 240, {}, false, {4, 4, 37, 23}, {0, 0, 37, 23}, 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage got = background;
    RgbaImage want = background;
    transform_blit_kernel(got, source, c.kind, c.clip, c.ignore_alpha, c.dest, c.src, c.opacity);
    reference_transform_blit(want, source, c.kind, c.clip, c.ignore_alpha, c.dest, c.src, c.opacity);
    EXPECT_EQ(got.pixels, want.pixels);
    // Without this a case would also pass if the kernel and the reference both drew nothing.
    EXPECT_NE(got.pixels, background.pixels);
  }
}

// Every source alpha over random destinations, where the four-pixel mix must round exactly as one pixel.
TEST(TransformBlitKernel, MixesEveryAlphaAsTheOnePixelRule) {
  std::mt19937 rng(1990);
  std::uniform_int_distribution<int> byte(0, 255);
  RgbaImage source = image::make_rgba_image(256, 16);
  // The picture is 256 wide, so a pixel's alpha equals its column, and the sixteen rows set each
  // alpha against sixteen random destinations.
  for (std::size_t i = 0; i < source.pixels.size(); ++i)
    source.pixels[i] = static_cast<std::uint8_t>(i % 4 == 3 ? (i / 4) % 256 : static_cast<std::size_t>(byte(rng)));
  RgbaImage background = image::make_rgba_image(256, 16);
  for (auto& v : background.pixels) v = static_cast<std::uint8_t>(byte(rng));
  for (const float opacity : {1.0f, 0.37f}) {
    // The second rectangle is slightly smaller than the source, which makes the blit scale: 255
    // columns are sampled from 256, passing over source column 127, and the height of 15.5 still
    // reaches all sixteen rows.
    for (const FloatRect dest : {FloatRect{0, 0, 256, 16}, FloatRect{0, 0, 255, 15.5f}}) {
      RgbaImage got = background;
      RgbaImage want = background;
      transform_blit_kernel(got, source, 128, {}, false, dest, {0, 0, 256, 16}, opacity);
      reference_transform_blit(want, source, 128, {}, false, dest, {0, 0, 256, 16}, opacity);
      EXPECT_EQ(got.pixels, want.pixels) << opacity << " " << dest.width;
    }
  }
}

TEST(TransformBlitKernel, ScalesByRepeatingPixelsAndDrawsNothingOutsideItsClipOrWhenClear) {
  const RgbaImage source = fixture(2, 2);
  RgbaImage out = filled(6, 6, kBackground);
  // Each source pixel covers a 2 x 2 block. Destination column 2 samples (2.5 - 1) / 4 * 2 = 0.75,
  // source column 0, and column 3 samples 1.25, source column 1, which is the (x - 1) / 2 expected
  // below.
  transform_blit_kernel(out, source, 128, {}, false, {1, 1, 4, 4}, {0, 0, 2, 2}, 1.0f);
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 6; ++x) {
      const bool inside = x >= 1 && x < 5 && y >= 1 && y < 5;
      EXPECT_EQ(at(out, x, y), inside ? fixture_colour((x - 1) / 2, (y - 1) / 2) : kBackground) << x << "," << y;
    }

  const RgbaImage untouched = filled(6, 6, kBackground);
  RgbaImage clipped = untouched;
  // The clip starts at column 10 of a raster six wide, so the range of columns is empty before a
  // pixel is reached.
  transform_blit_kernel(clipped, source, 128, {true, {10, 10, 5, 5}}, false, {0, 0, 6, 6}, {0, 0, 2, 2}, 1.0f);
  EXPECT_EQ(clipped.pixels, untouched.pixels);

  RgbaImage cleared = untouched;
  transform_blit_kernel(cleared, filled(3, 2, {0, 0, 0, 0}), 128, {}, false, {0, 0, 6, 6}, {0, 0, 3, 2}, 1.0f);
  EXPECT_EQ(cleared.pixels, untouched.pixels);
}

// Fields not set here keep the defaults of `DrawItem`. The unrotated comparison below depends on
// them meaning blend kind 128, no clip and an opacity of 1.
DrawItem placement(FloatRect dest, FloatRect src) {
  DrawItem p;
  p.dest_rect = dest;
  p.source_rect = src;
  return p;
}

TEST(DrawBitmapTransformed, PlacesRotatedAndCorneredPictures) {
  const RgbaImage source = fixture(3, 2);

  // Rotation exactly 0 with smoothing asked for is still the nearest-sampled blit.
  DrawItem flat = placement({0.5f, 0, 7, 5}, {0, 0, 3, 2});
  flat.linear_filter = 1;
  RgbaImage got = filled(9, 7, kBackground);
  RgbaImage want = got;
  draw_bitmap_transformed(got, source, flat);
  transform_blit_kernel(want, source, 128, {}, false, {0.5f, 0, 7, 5}, {0, 0, 3, 2}, 1.0f);
  EXPECT_EQ(got.pixels, want.pixels);

  // A square turned 90 degrees (screen y down) puts the source's top-left pixel in the top-right corner.
  DrawItem turned = placement({1, 1, 2, 2}, {0, 0, 2, 2});
  // The turn is about the rectangle's centre, (2, 2). The source's top-left pixel centre lies at
  // (-0.5, -0.5) from it and moves to (0.5, -0.5), which is raster pixel (2, 1).
  turned.rotation = 90;
  RgbaImage out = filled(4, 4, kBackground);
  draw_bitmap_transformed(out, fixture(2, 2), turned);
  EXPECT_EQ(at(out, 2, 1), fixture_colour(0, 0));
  EXPECT_EQ(at(out, 1, 1), fixture_colour(0, 1));
  EXPECT_EQ(at(out, 2, 2), fixture_colour(1, 0));
  EXPECT_EQ(at(out, 1, 2), fixture_colour(1, 1));
  EXPECT_EQ(at(out, 0, 0), kBackground);

  // Smooth sampling mixes neighbours in sixteenths at pixel centres; beyond the edge it mixes in transparent
  // black, so the last column keeps three quarters of its alpha.
  RgbaImage pair = image::make_rgba_image(2, 1);
  pair.pixels = {0, 200, 10, 255, 160, 200, 10, 255};
  DrawItem stretched = placement({}, {0, 0, 2, 1});
  // Corners run top-left, bottom-left, bottom-right, top-right. Two source columns stretch over
  // four, so raster column 1 has its centre at 1.5 / 2 = 0.75 in the source, a quarter of the way
  // from the first pixel centre to the second: 160 / 4 = 40. Column 3 lies a quarter past the last
  // centre, and 255 * 3 / 4 gives 191.
  stretched.corners = std::array<DrawPoint, 4>{DrawPoint{0, 0}, DrawPoint{0, 1}, DrawPoint{4, 1}, DrawPoint{4, 0}};
  stretched.linear_filter = 1;
  RgbaImage row = filled(4, 1, {0, 0, 0, 0});
  draw_bitmap_transformed(row, pair, stretched);
  EXPECT_EQ(at(row, 1, 0), (std::array<std::uint8_t, 4>{40, 200, 10, 255}));
  EXPECT_EQ(at(row, 2, 0), (std::array<std::uint8_t, 4>{120, 200, 10, 255}));
  EXPECT_EQ(at(row, 3, 0)[3], 191);

  // Corners that are no parallelogram: the picture fills the parallelogram of the top-left, bottom-left
  // and top-right corners; the bottom-right one only widens the box.
  DrawItem skewed = placement({}, {0, 0, 3, 2});
  // A parallelogram would end at (3, 2). The three corners that count span 3 x 2 at the picture's
  // own size, so each source pixel lands on one raster pixel.
  skewed.corners = std::array<DrawPoint, 4>{DrawPoint{0, 0}, DrawPoint{0, 2}, DrawPoint{7, 6}, DrawPoint{3, 0}};
  out = filled(8, 8, kBackground);
  draw_bitmap_transformed(out, source, skewed);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x)
      EXPECT_EQ(at(out, x, y), x < 3 && y < 2 ? fixture_colour(x, y) : kBackground) << x << "," << y;
}

TEST(DrawBitmapTransformed, DrawsNothingForClearSourcesClipsOutsideAndDegenerateQuads) {
  const RgbaImage untouched = filled(8, 8, kBackground);
  struct Case {
    const char* name;
    RgbaImage source;
    DrawItem entry;
  };
  DrawItem clear_smooth = placement({1, 1, 6, 6}, {0, 0, 3, 2});
  clear_smooth.rotation = 30;
  clear_smooth.linear_filter = 1;
  DrawItem clipped_away = placement({0, 0, 8, 8}, {0, 0, 3, 2});
  clipped_away.rotation = 45;
  clipped_away.clip_flags = kClipValid;
  // The rectangle ends at -20 + 10 = -10 on both axes, before the raster begins.
  clipped_away.clip_rect = {-20, -20, 10, 10};
  DrawItem flat_quad = placement({}, {0, 0, 3, 2});
  // The edges leaving the top-left corner are (1, 1) and (2, 2), whose cross product is 0, so the
  // quad has no area and no mapping back to the source exists.
  flat_quad.corners = std::array<DrawPoint, 4>{DrawPoint{1, 1}, DrawPoint{2, 2}, DrawPoint{4, 4}, DrawPoint{3, 3}};
  DrawItem invisible = placement({0, 0, 8, 8}, {0, 0, 3, 2});
  // A non-zero angle keeps this case away from the plain blit that an unrotated item gets.
  invisible.rotation = 10;
  invisible.opacity = 0;
  Case cases[] = {
      {"transparent black drawn smoothly", filled(3, 2, {0, 0, 0, 0}), clear_smooth},
      {"clip outside the raster", fixture(3, 2), clipped_away},
      {"corners on one line", fixture(3, 2), flat_quad},
      {"zero opacity", fixture(3, 2), invisible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage out = untouched;
    draw_bitmap_transformed(out, c.source, c.entry);
    EXPECT_EQ(out.pixels, untouched.pixels);
  }
}

TEST(DrawBitmapTransformed, BrokenRastersDrawNothingAndRecordTheFailure) {
  (void)take_cpu_raster_error();
  RgbaImage broken = fixture(3, 2);
  // A 3 x 2 picture needs 24 bytes, so its stated size now promises more than the buffer holds.
  broken.pixels.resize(5);
  // Angle 0 takes the nearest-sampled blit and 20 the rotated draw, and both must refuse the
  // picture in the same way.
  for (float rotation : {0.0f, 20.0f}) {
    DrawItem entry = placement({0, 0, 4, 4}, {0, 0, 3, 2});
    entry.rotation = rotation;
    RgbaImage out = filled(4, 4, kBackground);
    const RgbaImage before = out;
    draw_bitmap_transformed(out, broken, entry);
    EXPECT_EQ(out.pixels, before.pixels);
    EXPECT_EQ(take_cpu_raster_error(), std::string(kInvalidCpuRaster));
  }
}

}  // namespace
}  // namespace quillmere::app
