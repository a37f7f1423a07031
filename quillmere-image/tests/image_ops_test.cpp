// The shared picture operations: blending by kind on 4 x 4 pictures (offsets inside, negative and past
// the edge), cropping with saturated rectangles, and resizing the canvas.

#include "quillmere-image/src/image_ops.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

using namespace quillmere::image;

namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Exercises blending, cropping and canvas resizing on pictures small enough to work out each
// expected pixel by hand. A solid picture from this helper usually serves as the destination or
// source; tests that must tell source pixels apart number them in the red byte instead. Results
// are read back through pixel_at or compared as whole buffers. Tables of cases cover clipping at
// the edges and extreme coordinates, and a separate test requires an exception for buffers shorter
// than their stated size.
RgbaImage filled_picture(std::uint32_t width, std::uint32_t height, Pixel pixel) {
  RgbaImage image{width, height, {}};
  for (std::uint32_t i = 0; i < width * height; ++i) image.pixels.insert(image.pixels.end(), pixel.begin(), pixel.end());
  return image;
}

Pixel pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  // Widening y first makes the whole index size_t arithmetic. In a picture 4 wide, pixel (1, 2)
  // starts at byte (2 * 4 + 1) * 4 = 36.
  const std::size_t at = (std::size_t{y} * image.width + x) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// Which destination pixels a source placed at (x, y) covers.
bool covered(std::int32_t px, std::int32_t py, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  // The order of the tests matters: with x at the int32 maximum, px >= x is already false, so x +
  // w, which would overflow, is not evaluated.
  return px >= x && px < x + w && py >= y && py < y + h;
}

// The three colours differ, so swapped channels show, and they leave room for both saturation and
// flooring in the cases below.
constexpr Pixel kBase{100, 50, 200, 255};

struct BlendCase {
  const char* name;
  BlendKind mode;
  Pixel source;
  std::int32_t x, y;
  std::uint32_t width, height;  // of the source
  Pixel expected;               // on every covered pixel
};

TEST(ImageOps, BlendImageAtBlendsEachKindOnlyWhereTheSourceLands) {
  // Half alpha: red is (200 * 128 + 100 * 127) / 255 = 150.2, giving 150, and blue is 200 * 127 /
  // 255 = 99.6, giving 100, so results are rounded, not truncated. Additive blue is 200 + 100,
  // held at 255; subtractive green is 50 - 100, held at 0.
  const BlendCase cases[] = {
      {"opaque over copies", 128, {10, 20, 30, 255}, 1, 1, 2, 2, {10, 20, 30, 255}},
      {"half alpha over mixes", 128, {200, 100, 0, 128}, 0, 0, 4, 4, {150, 75, 100, 255}},
      {"mode 0 is over too", 0, {200, 100, 0, 128}, 0, 0, 4, 4, {150, 75, 100, 255}},
      {"transparent over keeps", 128, {1, 2, 3, 0}, 0, 0, 4, 4, kBase},
      {"additive saturates", 2, {100, 100, 100, 255}, 2, 0, 2, 4, {200, 150, 255, 255}},
      {"subtractive floors at 0", 3, {50, 100, 10, 255}, 0, 2, 4, 2, {50, 0, 190, 255}},
      {"weighted replace takes all bytes", 240, {1, 2, 3, 4}, 3, 3, 1, 1, {1, 2, 3, 4}},
      {"negative origin keeps the inside", 128, {9, 9, 9, 255}, -2, -1, 3, 3, {9, 9, 9, 255}},
      {"past the edge is clipped", 128, {7, 7, 7, 255}, 2, 3, 4, 4, {7, 7, 7, 255}},
      {"entirely outside changes nothing", 128, {7, 7, 7, 255}, 4, 0, 2, 2, kBase},
      {"far negative changes nothing", 128, {7, 7, 7, 255}, std::numeric_limits<std::int32_t>::min(), 0, 2, 2, kBase},
      {"far positive changes nothing", 128, {7, 7, 7, 255}, std::numeric_limits<std::int32_t>::max(), 0, 2, 2, kBase},
  };
  for (const BlendCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new destination, so no blend builds on an earlier one.
    RgbaImage destination = filled_picture(4, 4, kBase);
    blend_image_at(destination, filled_picture(c.width, c.height, c.source), c.x, c.y, c.mode);
    // Stops the test if the blend changed the buffer's size, since pixel_at indexes it without a
    // bounds check.
    ASSERT_EQ(destination.pixels.size(), 64u);
    for (std::int32_t py = 0; py < 4; ++py)
      for (std::int32_t px = 0; px < 4; ++px) {
        const bool inside = covered(px, py, c.x, c.y, static_cast<std::int32_t>(c.width),
                                    static_cast<std::int32_t>(c.height));
        // Uncovered pixels are checked as well, which catches a blend that spills past the source
        // rectangle.
        EXPECT_EQ(pixel_at(destination, px, py), inside ? c.expected : kBase) << px << "," << py;
      }
  }
}

TEST(ImageOps, BlendImageAtReadsTheSourcePixelUnderEachDestinationPixel) {
  RgbaImage source{2, 2, {1, 0, 0, 255, 2, 0, 0, 255, 3, 0, 0, 255, 4, 0, 0, 255}};
  RgbaImage destination = filled_picture(3, 3, {0, 0, 0, 0});
  // Source column 1 lands on destination column 0, and source row 0 on row 1. So (0, 1) takes
  // source (1, 0), red 2, and (0, 2) takes source (1, 1), red 4, while (1, 1) lies right of the
  // source.
  blend_image_at(destination, source, -1, 1, 128);
  EXPECT_EQ(pixel_at(destination, 0, 1), (Pixel{2, 0, 0, 255}));
  EXPECT_EQ(pixel_at(destination, 0, 2), (Pixel{4, 0, 0, 255}));
  EXPECT_EQ(pixel_at(destination, 1, 1), (Pixel{0, 0, 0, 0}));
  // An empty source is nothing to blend, however short its buffer.
  blend_image_at(destination, RgbaImage{0, 5, {}}, 0, 0, 128);
  EXPECT_EQ(pixel_at(destination, 0, 1), (Pixel{2, 0, 0, 255}));
}

TEST(ImageOps, AShortPixelBufferStopsTheCallBeforeAnythingIsRead) {
  RgbaImage destination = filled_picture(4, 4, kBase);
  // A 2 x 2 picture needs 16 bytes, so 15 is the closest short buffer.
  EXPECT_THROW(blend_image_at(destination, RgbaImage{2, 2, std::vector<std::uint8_t>(15)}, 0, 0, 128),
               std::logic_error);
  EXPECT_THROW((void)crop_image(RgbaImage{2, 2, {}}, CropRect{0, 0, 1, 1}), std::logic_error);
}

TEST(ImageOps, CropKeepsTheRectangleInsideTheSource) {
  RgbaImage source{4, 2, {}};
  // The red byte is the pixel's index, y * 4 + x, so one byte tells where a crop began: a
  // rectangle at (2, 1) must start with 1 * 4 + 2 = 6.
  for (std::uint8_t i = 0; i < 8; ++i) source.pixels.insert(source.pixels.end(), {i, 0, 0, 255});
  struct CropCase {
    CropRect rect;
    std::uint32_t width, height;
    std::uint8_t first;  // red byte of the first pixel
  };
  const float nan = std::nanf("");
  const CropCase cases[] = {
      {{1, 0, 2, 2}, 2, 2, 1},
      {{2, 1, 10, 10}, 2, 1, 6},                  // clipped to the source
      {{4, 0, 1, 1}, 0, 1, 0},                    // x at the source width: empty
      {{9, 0, 1, 1}, 0, 1, 0},                    // beyond it
      {{-3, nan, 1, 1}, 1, 1, 0},                 // negative and NaN read 0
      {{0, 0, 1e30f, 1e30f}, 4, 2, 0},            // huge sides saturate
  };
  for (const CropCase& c : cases) {
    const RgbaImage out = crop_image(source, c.rect);
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, c.height);
    ASSERT_EQ(out.pixels.size(), std::size_t{c.width} * c.height * 4);
    // The empty crops have zero width but keep a height of 1, so there is no first byte to read.
    if (!out.pixels.empty()) {
      EXPECT_EQ(out.pixels[0], c.first);
    }
  }
  const RgbaImage row = crop_image(source, CropRect{1, 1, 3, 1});
  EXPECT_EQ(row.pixels, (std::vector<std::uint8_t>{5, 0, 0, 255, 6, 0, 0, 255, 7, 0, 0, 255}));
}

TEST(ImageOps, ResizeCanvasCopiesAtTheSameSizeAndPadsWithTransparentBlack) {
  const RgbaImage source = filled_picture(2, 2, {10, 20, 30, 128});
  // At the same size the picture must come back untouched; blending it onto a blank canvas would
  // turn red 10 into 5, as the larger canvas shows.
  EXPECT_EQ(resize_image_canvas(source, 2, 2), source);
  const RgbaImage larger = resize_image_canvas(source, 3, 2);
  // Source-over onto transparent black: the colour is mixed in by its alpha, alpha is kept.
  EXPECT_EQ(pixel_at(larger, 0, 0), (Pixel{5, 10, 15, 128}));
  EXPECT_EQ(pixel_at(larger, 2, 1), (Pixel{0, 0, 0, 0}));
  // Shrinking cuts off what lies outside the new canvas and does not scale; opaque pixels pass
  // through the blend unchanged.
  const RgbaImage smaller = resize_image_canvas(filled_picture(3, 3, {1, 2, 3, 255}), 1, 2);
  EXPECT_EQ(smaller.pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 1, 2, 3, 255}));
}

}  // namespace
