/*
 * Checks the steps from a character to a placed image: the offset shadow, the glow, and the
 * function that draws a glyph and applies either of them. Shadows run on tiny solid images whose
 * pixels can be worked out by hand, and the glow is also compared with a brute-force sum. Whole
 * glyphs come from the box font. Refusals leave a message that the tests take right after the
 * call.
 */
#include "quillmere-app/raster/src/text/glyph_images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/tests/session/clean_session.hpp"
#include "quillmere-app/raster/tests/text/box_font.hpp"
#include "quillmere-app/raster/tests/text/raster_text_support.hpp"

namespace quillmere::app {
namespace {

using testing::BoxFont;
using testing::rgba_at;

class GlyphImagesTest : public testing::CleanSessionTest {};

// The red byte is 255 even at alpha 0, so a transparent image from here is not all zeros. The glow
// tests start from such an image and write their own alpha.
image::RgbaImage solid_image(std::uint32_t w, std::uint32_t h, std::uint8_t alpha) {
  image::RgbaImage out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    out.pixels[i] = 255;  // a red body
    out.pixels[i + 3] = alpha;
  }
  return out;
}

TEST_F(GlyphImagesTest, OffsetShadowOnOnePixel) {
  struct Case {
    const char* what;
    TextShadow shadow;
    std::uint32_t width, height;
    std::vector<int> at_offset;  // the canvas pixel at (max(dx, 0), max(dy, 0))
  };
  // The shadow's first number picks the kind, 1 for offset and 2 for glow; the last is its
  // strength, with 256 as full. Its colour has blue in the low byte, so 0x0000FF is blue. The
  // canvas grows by the offsets: 1 + 2 = 3 wide and 1 + 1 = 2 high. With negative offsets the body
  // hides the shadow, hence the red pixel.
  const Case cases[] = {
      {"opaque shadow", {1, 2, 1, 0x0000FF, 256}, 3, 2, {0, 0, 255, 255}},
      {"dx 1024 is accepted", {1, 1024, 0, 0x0000FF, 256}, 1025, 1, {0, 0, 255, 255}},
      {"negative offsets act as 0", {1, -5, -5, 0x0000FF, 256}, 1, 1, {255, 0, 0, 255}},
      {"concentration 0 draws none but grows", {1, 2, 1, 0x0000FF, 0}, 3, 2, {0, 0, 0, 0}},
      {"concentration 300 draws none", {1, 2, 1, 0x0000FF, 300}, 3, 2, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto placed = apply_text_shadow(solid_image(1, 1, 255), 7, 9, c.shadow);
    ASSERT_TRUE(placed) << c.what;
    // The position stays put because the canvas grows to the right and downwards.
    EXPECT_EQ(placed->x, 7) << c.what;
    EXPECT_EQ(placed->y, 9) << c.what;
    EXPECT_EQ(placed->image.width, c.width) << c.what;
    EXPECT_EQ(placed->image.height, c.height) << c.what;
    EXPECT_EQ(rgba_at(placed->image, std::max(c.shadow.dx, 0), std::max(c.shadow.dy, 0)), c.at_offset) << c.what;
    EXPECT_EQ(rgba_at(placed->image, 0, 0), (std::vector<int>{255, 0, 0, 255})) << c.what << ": the body on top";
  }
  // Half a shadow weighs the layer by its concentration.
  auto half = apply_text_shadow(solid_image(1, 1, 255), 0, 0, TextShadow{1, 1, 0, 0xFFFFFF, 128});
  ASSERT_TRUE(half);
  // 255 × 128 / 256 = 127.5 is cut to 127, not rounded up.
  EXPECT_EQ(rgba_at(half->image, 1, 0)[3], 127) << "the blit weighs 255 by 128/256";
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);

  // 1024 is the largest offset accepted; one more is refused for dx and dy, and for both kinds.
  for (const TextShadow shadow : {TextShadow{1, 1025, 0, 0, 256}, TextShadow{2, 0, 1025, 0, 256}}) {
    EXPECT_FALSE(apply_text_shadow(solid_image(1, 1, 255), 0, 0, shadow));
    EXPECT_EQ(take_cpu_raster_error(), "text shadow raster budget exceeded");
  }
  auto plain = apply_text_shadow(solid_image(2, 3, 9), 4, 5, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->image, solid_image(2, 3, 9)) << "without a shadow the image is kept";
}

TEST_F(GlyphImagesTest, GlowCanvasAndWorkBudget) {
  auto glow = apply_text_shadow(solid_image(100, 100, 255), 3, 4, TextShadow{2, 10, 10, 0x00FF00, 256});
  ASSERT_TRUE(glow);
  // A glow grows the canvas on both sides: 100 + 2 × 10 = 120, which puts the body at 10 to 109.
  EXPECT_EQ(glow->image.width, 120u);
  EXPECT_EQ(glow->image.height, 120u);
  EXPECT_EQ(rgba_at(glow->image, 0, 0), (std::vector<int>{0, 255, 0, 255})) << "the glow reaches the corner";
  EXPECT_EQ(rgba_at(glow->image, 10, 10), (std::vector<int>{255, 0, 0, 255})) << "the body sits at (ox, oy)";
  EXPECT_EQ(rgba_at(glow->image, 109, 109), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(rgba_at(glow->image, 119, 119), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);

  // Both offsets are far below 1024, so a separate limit on the blur work refuses this one, with
  // its own message.
  EXPECT_FALSE(apply_text_shadow(solid_image(200, 200, 255), 0, 0, TextShadow{2, 40, 40, 0, 256}));
  EXPECT_EQ(take_cpu_raster_error(), "text glow work budget exceeded");

  // One faint pixel beside 300 covered ones: a sum saturated at 255, not an average.
  image::RgbaImage cluster = solid_image(20, 16, 0);
  // 300 pixels fill rows 0 to 14 of the 20 columns; row 15 stays at alpha 0.
  for (std::uint32_t i = 0; i < 300; ++i) cluster.pixels[i * 4 + 3] = 1;
  image::RgbaImage layer{24, 20, std::vector<std::uint8_t>(24 * 20 * 4, 0)};
  glow_alpha(cluster, 2, 2, layer);
  // The window for (23, 19) covers source columns 19..23 and rows 15..19. Inside the image that is
  // just one pixel of the blank row 15.
  EXPECT_EQ(layer.pixels[(19 * 24 + 23) * 4 + 3], 0) << "nothing covered near the far corner";
  EXPECT_EQ(layer.pixels[(2 * 24 + 2) * 4 + 3], 9) << "a 3 × 3 window of ones";
}

TEST_F(GlyphImagesTest, GlowSumEqualsTheDirectBoxSum) {
  // A fixed seed repeats the same images on every run, so a failing round can be reproduced.
  std::mt19937 random(84);
  for (int round = 0; round < 50; ++round) {
    const std::uint32_t w = 1 + random() % 23;
    const std::uint32_t h = 1 + random() % 17;
    // Offsets start at 0, where the window is a single pixel and the glow equals the source alpha.
    const std::uint32_t ox = random() % 6;
    const std::uint32_t oy = random() % 6;
    image::RgbaImage image = solid_image(w, h, 0);
    // Odd rounds use the full alpha range and often saturate; even rounds stay below 40, so more
    // sums remain under 255 and show their exact value.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
      image.pixels[i] = random() % 3 == 0 ? 0 : static_cast<std::uint8_t>(random() % (round % 2 ? 256 : 40));
    const std::uint32_t cw = w + 2 * ox;
    const std::uint32_t ch = h + 2 * oy;
    image::RgbaImage layer{cw, ch, std::vector<std::uint8_t>(std::size_t{cw} * ch * 4, 0)};
    glow_alpha(image, ox, oy, layer);
    for (std::uint32_t y = 0; y < ch; ++y)
      for (std::uint32_t x = 0; x < cw; ++x) {
        int sum = 0;
        // Signed 64-bit, because the window starts before the image: y = 1 with oy = 3 begins at
        // −5, which would wrap if unsigned.
        for (std::int64_t v = std::int64_t{y} - 2 * oy; v <= y; ++v)
          for (std::int64_t u = std::int64_t{x} - 2 * ox; u <= x; ++u)
            if (u >= 0 && v >= 0 && u < w && v < h) sum += image.pixels[(v * w + u) * 4 + 3];
        ASSERT_EQ(layer.pixels[(std::size_t{y} * cw + x) * 4 + 3], std::min(sum, 255))
            << "round " << round << " at " << x << "," << y;
      }
  }
}

TEST_F(GlyphImagesTest, GlyphImages) {
  const BoxFont font = BoxFont::standard();
  // 'A' at size 10 from pen (3.5, 20): 0..5 × 0..7 pixels, so columns 3..8 (half-covered edges) and rows
  // 13..19.
  GlyphImageResult a = rasterize_glyph_image(font, U'A', 0x0000FF, std::nullopt, 3.5f, 20, 10, 1);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->x, 3);
  EXPECT_EQ((*a)->y, 13);
  EXPECT_EQ((*a)->image.width, 6u);
  EXPECT_EQ((*a)->image.height, 7u);
  // The glyph colour has red in the low byte, the reverse of the shadow colour. Red stays 255 at
  // alpha 128, so it is not multiplied by alpha.
  EXPECT_EQ(rgba_at((*a)->image, 0, 0), (std::vector<int>{255, 0, 0, 128})) << "packed red in bits 0-7";
  EXPECT_EQ(rgba_at((*a)->image, 1, 6), (std::vector<int>{255, 0, 0, 255}));

  // Twice as wide; the glow moves the body by (dx, dy) and grows the canvas on every side.
  GlyphImageResult wide = rasterize_glyph_image(font, U'A', 0, TextShadow{2, 2, 3, 0, 256}, 3, 20, 10, 2);
  ASSERT_TRUE(wide && *wide);
  EXPECT_EQ((*wide)->x, 3);
  // 5 pixels × 2 = 10 for the body, plus a glow margin of 2 on each side.
  EXPECT_EQ((*wide)->image.width, 10u + 4);
  EXPECT_EQ((*wide)->image.height, 7u + 6);

  // A space gives nothing to draw, shadow or not; so does a glyph past the position range.
  for (const std::optional<TextShadow>& shadow : {std::optional<TextShadow>{}, std::optional(TextShadow{1, 3, 3, 0, 256})}) {
    GlyphImageResult space = rasterize_glyph_image(font, U' ', 0, shadow, 3, 20, 10, 1);
    ASSERT_TRUE(space);
    // A filled outer result with an empty inner one means there is nothing to draw and the caller
    // can go on.
    EXPECT_FALSE(*space);
  }
  EXPECT_EQ(take_cpu_raster_error(), std::nullopt);
  // A pen out of range leaves a message but still returns the same result as a space, so the glyph
  // is skipped and drawing can continue.
  GlyphImageResult far = rasterize_glyph_image(font, U'A', 0, std::nullopt, 2e6f, 20, 10, 1);
  ASSERT_TRUE(far);
  EXPECT_FALSE(*far);
  EXPECT_EQ(take_cpu_raster_error(), "CPU text position out of range");
  GlyphImageResult refused = rasterize_glyph_image(font, U'A', 0, TextShadow{1, 2000, 0, 0, 256}, 3, 20, 10, 1);
  EXPECT_FALSE(refused) << "a refused shadow stops the drawer";
  EXPECT_EQ(take_cpu_raster_error(), "text shadow raster budget exceeded");
}

}  // namespace
}  // namespace quillmere::app
