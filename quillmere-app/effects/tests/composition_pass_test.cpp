// The filter kernel of the composition pass and the object level it reads: each mode at its levels on a
// solid canvas, the soft wipe through a grey mask, a mask that changed, and a filter placed partly off the
// canvas.

#include "quillmere-app/effects/src/composition_pass.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "quillmere-app/effects/tests/effect_oracles.hpp"

namespace quillmere::app {
namespace {

using FilterPixel = testing::PixelBytes;
using testing::pixel_bytes;
using testing::solid_picture;

constexpr FilterPixel kScene{100, 150, 200, 77};

FilterRecord plain_filter(std::int32_t mode, std::uint32_t colour) {
  FilterRecord record;
  record.mode = mode;
  record.colour = colour;
  return record;
}

TEST(FilterImage, EachModeAndLevelOnASolidCanvas) {
  struct Case {
    const char* name;
    std::int32_t mode;
    std::uint32_t colour;
    std::int32_t level;
    FilterPixel expected;  // alpha always stays as the scene's
  };
  const Case cases[] = {
      {"blend to black at full strength", 0, 0x000000, 256, {0, 0, 0, 77}},
      {"blend half way", 0, 0xFF8000, 128, {177, 139, 100, 77}},
      {"blend at level 0", 0, 0xFF8000, 0, {100, 150, 200, 77}},
      {"brightness adds the colour", 1, 0x102030, 256, {116, 182, 248, 77}},
      {"brightness saturates", 1, 0x80FF40, 256, {228, 255, 255, 77}},
      {"black darkens by 255 L >> 8", 1, 0x000000, 128, {0, 23, 73, 77}},
      {"black at full strength", 1, 0x000000, 256, {0, 0, 0, 77}},
      {"luma colourisation", 2, 0xFF8040, 256, {140, 70, 35, 77}},
      {"luma colourisation part way", 2, 0xFF8040, 100, {115, 118, 135, 77}},
      {"xor", 3, 0xFF00FF, 256, {155, 150, 55, 77}},
      {"xor part way", 3, 0xFF00FF, 64, {113, 150, 163, 77}},
      {"another mode copies", 7, 0xFFFFFF, 256, {100, 150, 200, 77}},
      {"a negative mode copies", -1, 0xFFFFFF, 256, {100, 150, 200, 77}},
  };
  const image::RgbaImage canvas = solid_picture(8, 8, kScene);
  for (const Case& c : cases) {
    const image::RgbaImage out = filter_image(canvas, {0, 0, 8, 8}, plain_filter(c.mode, c.colour), c.level, {});
    ASSERT_EQ(out.width, 8u);
    ASSERT_EQ(out.height, 8u);
    EXPECT_EQ(out, solid_picture(8, 8, c.expected)) << c.name;
  }
}

TEST(FilterImage, AGreyMaskLimitsTheEffectToItsPixels) {
  const image::RgbaImage canvas = solid_picture(8, 8, kScene);
  // Left half 0, right half 255.
  image::RgbaImage mask = image::make_rgba_image(8, 8);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 4; x < 8; ++x) mask.pixels[(y * 8 + x) * 4] = 255;
  FilterRecord record = plain_filter(0, 0xFF0000);
  record.mask_present = true;
  const FilterMask through{true, &mask};
  // Level 64, shift 0: v = g + 128, so a 0 pixel mixes half way toward the colour and a 255 pixel (383)
  // keeps the scene.
  const image::RgbaImage half = filter_image(canvas, {0, 0, 8, 8}, record, 64, through);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x)
      EXPECT_EQ(pixel_bytes(half, x, y), (x < 4 ? FilterPixel{177, 75, 100, 77} : kScene)) << x << "," << y;
  // Level 0 keeps every pixel; level 256 at shift 0 paints every pixel the colour.
  EXPECT_EQ(filter_image(canvas, {0, 0, 8, 8}, record, 0, through), canvas);
  EXPECT_EQ(filter_image(canvas, {0, 0, 8, 8}, record, 256, through), solid_picture(8, 8, {255, 0, 0, 77}));
  // The shift widens the mask: at level 128 and shift 1, v = 2g - 128, so g = 64 gives the colour, g = 100
  // mixes at 36 / 128 and g = 200 keeps the scene.
  for (const auto& [g, expected] : {std::pair<std::uint8_t, FilterPixel>{64, {255, 0, 0, 77}},
                                    {100, {211, 42, 56, 77}},
                                    {200, kScene}}) {
    image::RgbaImage flat = solid_picture(8, 8, {g, 0, 0, 0});
    record.mask_shift = 1 + 32;  // only the low five bits count
    EXPECT_EQ(pixel_bytes(filter_image(canvas, {0, 0, 8, 8}, record, 128, {true, &flat}), 3, 3), expected) << int{g};
  }
  // A mask whose slot changed since the configuration has no picture: the scene shows unfiltered.
  EXPECT_EQ(filter_image(canvas, {0, 0, 8, 8}, record, 256, {true, nullptr}), canvas);
  // Past the end of a smaller mask the mode applies as without one.
  const image::RgbaImage small = image::make_rgba_image(2, 2);
  const image::RgbaImage beyond = filter_image(canvas, {0, 0, 8, 8}, plain_filter(0, 0), 256, {true, &small});
  EXPECT_EQ(pixel_bytes(beyond, 7, 7), (FilterPixel{0, 0, 0, 77}));
}

TEST(FilterImage, PixelsOutsideTheCanvasStayTransparent) {
  const image::RgbaImage canvas = solid_picture(8, 8, kScene);
  const image::RgbaImage out = filter_image(canvas, {-3, -2, 8, 8}, plain_filter(1, 0x102030), 256, {});
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x)
      EXPECT_EQ(pixel_bytes(out, x, y), (x < 3 || y < 2 ? FilterPixel{0, 0, 0, 0} : FilterPixel{116, 182, 248, 77})) << x << "," << y;
  // Hanging over the far edges, and wholly outside.
  const image::RgbaImage far = filter_image(canvas, {5, 6, 8, 8}, plain_filter(7, 0), 0, {});
  EXPECT_EQ(pixel_bytes(far, 2, 1), kScene);
  EXPECT_EQ(pixel_bytes(far, 3, 1), (FilterPixel{0, 0, 0, 0}));
  EXPECT_EQ(pixel_bytes(far, 2, 2), (FilterPixel{0, 0, 0, 0}));
  EXPECT_EQ(filter_image(canvas, {9, 0, 4, 4}, plain_filter(7, 0), 0, {}), image::make_rgba_image(4, 4));
  EXPECT_EQ(filter_image(canvas, {0, 0, 0, 4}, plain_filter(7, 0), 0, {}).pixels.size(), 0u);
}

TEST(ObjectLevel, FollowsTheBlendModeFamily) {
  struct Case {
    std::int32_t mask_alpha, transparency, multiplier, blend;
    std::int32_t level;
  };
  const Case cases[] = {
      {0, 100, 256, 128, 100},     // any other mode: the transparency
      {256, 0, 256, 128, 256},     // a hidden object
      {0, 100, 256, 0xC0, 100},    // darkening: (256 - r) t m >> 16
      {64, 100, 128, 3, 37},       // 192 x 100 x 128 >> 16
      {0, 100, 128, 0x21, 178},    // 256 - (256 x 128 x 156 >> 16)
      {0, 0, 256, 1, 0},
      {0, 300, 256, 128, 256},     // clamped
      {0, -5, 256, 128, 0},
  };
  for (const Case& c : cases) {
    DisplayObject object;
    object.mask_alpha = c.mask_alpha;
    object.transparency = c.transparency;
    object.alpha_multiplier = c.multiplier;
    object.blend_mode = c.blend;
    EXPECT_EQ(object_level(object), c.level) << c.mask_alpha << " " << c.transparency << " " << c.blend;
  }
}

}  // namespace
}  // namespace quillmere::app
