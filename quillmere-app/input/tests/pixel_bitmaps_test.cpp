// Bitmaps made from packed pixels: the formats, the refusals and what the bitmap registers.

#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/input/src/pixel_bitmaps.hpp"

namespace quillmere::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Follows the handle to its slot and the slot's key to the image store, and gives null when either
// step finds nothing. The pointer refers into the runtime, so it must not be used once the runtime
// is gone.
const image::RgbaImage* pixel_bitmap_picture(const RuntimeState& runtime, std::int32_t bitmap) {
  const auto slot = runtime.graph.bitmap_slots.find(bitmap);
  if (slot == runtime.graph.bitmap_slots.end()) return nullptr;
  const auto picture = runtime.graph.images.images.find(slot->second.key);
  return picture == runtime.graph.images.images.end() ? nullptr : &picture->second;
}

// Each row turns one pixel into a 1 x 1 bitmap. Format 0 reads two bytes, low byte first: {0xE0,
// 0x03} is 0x03E0, a green of 31, and 31 << 3 gives 248. Formats 1, 7 and 2 store blue first, and
// of all the rows only format 2 takes its alpha from the input.
TEST(PixelBitmaps, FormatsTable) {
  struct Case {
    std::int32_t format;
    Bytes in;  // one pixel
    Bytes rgba;
  };
  // Channel positions of format 0 agree with ffmpeg's rgb555le (0x7C00 red, 0x03E0 green, 0x001F blue);
  // the low bits of a channel are not replicated.
  const Case cases[] = {
      {0, {0xFF, 0xFF}, {248, 248, 248, 255}},
      {0, {0x00, 0x7C}, {248, 0, 0, 255}},
      {0, {0xE0, 0x03}, {0, 248, 0, 255}},
      {0, {0x1F, 0x00}, {0, 0, 248, 255}},
      {1, {1, 2, 3}, {3, 2, 1, 255}},
      {7, {1, 2, 3}, {3, 2, 1, 255}},
      {2, {1, 2, 3, 4}, {3, 2, 1, 4}},
      {3, {9}, {9, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    // A fresh runtime per row keeps bitmap 5 of the previous row from satisfying the lookup.
    RuntimeState runtime;
    ASSERT_TRUE(create_bitmap_from_pixels(runtime, 5, 1, 1, c.format, c.in)) << c.format;
    const image::RgbaImage* picture = pixel_bitmap_picture(runtime, 5);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->pixels, c.rgba) << "format " << c.format;
    // Format 7 is recorded as format 1; the other formats keep their own number.
    EXPECT_EQ(runtime.graph.bitmap_formats.at(5), c.format == 7 ? 1 : c.format);
  }
}

TEST(PixelBitmaps, RegistersTheBitmapRowByRow) {
  RuntimeState runtime;
  // Four pixels of three bytes need 12 bytes; the 13th must be ignored, not refused.
  const Bytes in{1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 99};  // 2 x 2 of format 1 and one extra byte
  ASSERT_TRUE(create_bitmap_from_pixels(runtime, 0x3FFF, 2, 2, 7, in));
  const GraphState& g = runtime.graph;
  // 0x3FFF is the highest handle accepted, and the key carries it in decimal.
  EXPECT_EQ(g.bitmap_slots.at(0x3FFF).key, "runtime:rgb:16383");
  EXPECT_EQ(g.bitmap_sizes.at(0x3FFF), (BitmapSize{2, 2}));
  EXPECT_EQ(g.windows.at(0x3FFF).width, 2.0f);
  const image::RgbaImage* picture = pixel_bitmap_picture(runtime, 0x3FFF);
  ASSERT_NE(picture, nullptr);
  // Input byte 0 is blue, so it lands at offset 2 of pixel 0. With the rows flipped, the value
  // here would be 3.
  EXPECT_EQ(picture->pixels[0 * 4 + 2], 1);
  EXPECT_EQ(picture->pixels[3 * 4 + 2], 4);
  const std::uint64_t first = g.bitmap_slots.at(0x3FFF).revision;
  ASSERT_TRUE(create_bitmap_from_pixels(runtime, 0x3FFF, 2, 2, 1, in));
  EXPECT_GT(runtime.graph.bitmap_slots.at(0x3FFF).revision, first) << "a new picture is a new revision";
}

TEST(PixelBitmaps, Refusals) {
  struct Case {
    const char* what;
    std::int32_t bitmap, width, height, format;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"one byte short", 1, 2, 2, 1, 11},
      {"format 4", 1, 1, 1, 4, 16},
      {"negative format", 1, 1, 1, -1, 16},
      {"negative bitmap", -1, 1, 1, 1, 16},
      {"bitmap 0x4000", 0x4000, 1, 1, 1, 16},
      {"zero width", 1, 0, 1, 1, 16},
      {"negative height", 1, 1, -1, 1, 16},
      {"a side beyond the raster budget", 1, 16385, 1, 3, 16},
      {"an area beyond the raster budget", 1, 8192, 8192, 3, 16},
      {"a product that wraps in 32 bits", 1, 65536, 65536, 2, 16},
  };
  for (const Case& c : cases) {
    RuntimeState runtime;
    // Only the length matters. In the last row 65536 x 65536 x 4 wraps to 0 in 32 bits, so a
    // wrapped size would pass for covered by 16 bytes.
    const Bytes in(c.bytes, 0);
    EXPECT_FALSE(create_bitmap_from_pixels(runtime, c.bitmap, c.width, c.height, c.format, in)) << c.what;
    // A refusal must come before anything is registered, so neither a slot nor a picture may be
    // left behind.
    EXPECT_TRUE(runtime.graph.bitmap_slots.empty()) << c.what;
    EXPECT_TRUE(runtime.graph.images.images.empty()) << c.what;
  }
}

}  // namespace
}  // namespace quillmere::app
