// The multi-layer background over the library's services on a 16 x 16 screen: the picture Graph91 0x40
// publishes, layer 0's level on matching formats, layers skipped for a re-created bitmap or a scale that
// comes to 0, the source's motion with the fixed parameter, the plain cut agreeing with the general
// path, and turned upper layers blended as their whole pictures would be, in their order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/backml.hpp"
#include "quillmere-app/effects/src/effectors.hpp"
#include "quillmere-app/effects/tests/effect_oracles.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/runtime/tests/library_graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::LibraryGraph;
using testing::patterned_picture;

constexpr std::uint32_t kLayeredSide = 16;
constexpr std::int32_t kLargeLayer = 20, kSmallLayer = 21, kOtherLayer = 22;
constexpr std::int32_t kLayerUnit = 0x10000;

// Bitmaps 20: 24 x 24 format 1, 21: 8 x 8 format 1, 22: 16 x 16 format 2.
struct LayeredScreen : LibraryGraph {
  LayeredScreen() {
    runtime->display.logical_width = kLayeredSide;
    runtime->display.logical_height = kLayeredSide;
    put(kLargeLayer, patterned_picture(24, 24, 1), 1);
    put(kSmallLayer, patterned_picture(8, 8, 2), 1);
    put(kOtherLayer, patterned_picture(kLayeredSide, kLayeredSide, 3), 2);
  }
  std::int32_t background() { return graph().current_object.value_or(kRootHandle); }
  // Layer 0 from `bitmap`, its source point (sx, sy) landing on the screen's (x, y), all whole pixels.
  void initialise(std::int32_t bitmap, std::int32_t x = 0, std::int32_t y = 0, std::int32_t sx = 0,
                  std::int32_t sy = 0) {
    ASSERT_TRUE(call(0x91, 0x40, {x * kLayerUnit, y * kLayerUnit, bitmap, sx * kLayerUnit, sy * kLayerUnit, 0, kLayerUnit, kLayerUnit, 0}).is_done());
  }
  const image::RgbaImage& shown() { return graph().images.images.at(fmt::format("runtime:backml:{}", background())); }
  std::uint32_t pixel(std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = shown().pixels.data() + (std::size_t{y} * kLayeredSide + x) * 4;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
  }
};

std::uint32_t backml_opaque_pixel(const image::RgbaImage& picture, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = picture.pixels.data() + (std::size_t{y} * picture.width + x) * 4;
  return p[0] | (p[1] << 8) | (p[2] << 16) | 0xFF000000u;
}

// Each canvas byte moved toward the layer's by the level, as blend mode 0 mixes a format 1 layer.
void mix_every_byte(image::RgbaImage& canvas, const image::RgbaImage& layer, std::int32_t level) {
  for (std::size_t i = 0; i < canvas.pixels.size(); ++i) {
    const std::int32_t c = canvas.pixels[i], o = layer.pixels[i];
    canvas.pixels[i] = static_cast<std::uint8_t>(std::clamp(o + (((c - o) * (level >> 1)) >> 7), 0, 255));
  }
}

TEST(MultiLayerBackground, TheFirstLayerIsPublishedAtTheScreenOrigin) {
  LayeredScreen f;
  f.initialise(kLargeLayer, 0, 0, 3, 4);
  const ObjectImageCacheEntry& layer = f.graph().image_cache.at(f.background());
  EXPECT_EQ(layer.image_key, fmt::format("runtime:backml:{}", f.background()));
  EXPECT_EQ(std::pair(layer.x, layer.y), std::pair(0.0f, 0.0f));
  EXPECT_EQ(std::pair(layer.width, layer.height), std::pair(16.0f, 16.0f));
  const image::RgbaImage large = f.picture(kLargeLayer);
  for (std::uint32_t y : {0u, 7u, 15u})
    for (std::uint32_t x : {0u, 9u, 15u}) EXPECT_EQ(f.pixel(x, y), backml_opaque_pixel(large, x + 3, y + 4)) << x << "," << y;
}

TEST(MultiLayerBackground, LevelOnTheFirstLayerDimsItAndClearsAtFullWhenFormatsMatch) {
  LayeredScreen f;
  // Not covering the screen: the general path, which the formats (1 and 1) let dim or clear.
  f.initialise(kSmallLayer, 4, 4);
  ASSERT_TRUE(f.call(0x91, 0x45, {0, 128}).is_done());
  const image::RgbaImage small = f.picture(kSmallLayer);
  const std::uint32_t source = backml_opaque_pixel(small, 1, 2);
  const std::uint32_t dimmed = ((source & 0xFF) * 128 >> 8) | (((source >> 8 & 0xFF) * 128 >> 8) << 8) |
                               (((source >> 16 & 0xFF) * 128 >> 8) << 16) | 0xFF000000u;
  EXPECT_EQ(f.pixel(5, 6), dimmed);
  ASSERT_TRUE(f.call(0x91, 0x45, {0, 256}).is_done());
  for (std::uint32_t y = 0; y < kLayeredSide; ++y)
    for (std::uint32_t x = 0; x < kLayeredSide; ++x) ASSERT_EQ(f.pixel(x, y), 0xFF000000u) << x << "," << y;
}

TEST(MultiLayerBackground, AnUnclampedAlphaLevelCountsAsFull) {
  LayeredScreen f;
  f.initialise(kSmallLayer, 4, 4);
  f.graph().backml.layers[0].blend_level = 900;
  f.services.effects->render_backml_layers(*f.runtime);
  EXPECT_EQ(f.pixel(5, 6), 0xFF000000u);
}

TEST(MultiLayerBackground, AnUpperLayerMixesAndIsSkippedOnceItsBitmapIsMadeAnew) {
  LayeredScreen f;
  f.initialise(kLargeLayer);
  ASSERT_TRUE(f.call(0x91, 0x46, {1, kSmallLayer, 0, 0}).is_done());
  ASSERT_TRUE(f.call(0x91, 0x42, {1, 1}).is_done());
  ASSERT_TRUE(f.call(0x91, 0x43, {1, 2 * kLayerUnit, 2 * kLayerUnit}).is_done());
  const image::RgbaImage large = f.picture(kLargeLayer), small = f.picture(kSmallLayer);
  EXPECT_EQ(f.pixel(3, 3), backml_opaque_pixel(small, 1, 1)) << "level 0 shows the layer fully";
  EXPECT_EQ(f.pixel(12, 12), backml_opaque_pixel(large, 12, 12)) << "outside the layer's bitmap the canvas stays";
  ASSERT_TRUE(f.call(0x91, 0x45, {1, 256}).is_done());
  EXPECT_EQ(f.pixel(3, 3), backml_opaque_pixel(large, 3, 3)) << "level 256 hides the layer";
  ASSERT_TRUE(f.call(0x91, 0x45, {1, 0}).is_done());
  f.put(kSmallLayer, patterned_picture(8, 8, 7), 1);
  f.services.effects->render_backml_layers(*f.runtime);
  EXPECT_EQ(f.pixel(3, 3), backml_opaque_pixel(large, 3, 3)) << "a re-created bitmap is skipped";
}

TEST(MultiLayerBackground, TheSourceMovesWithTheFixedParameter) {
  BackMlLayer layer;
  layer.source = {5 * kLayerUnit, 0};
  layer.source_velocity = {kLayerUnit, 0};
  const BackMlPlacement half = backml_layer_placement(layer, 0x800000);
  EXPECT_EQ(half.source_x, 5 * kLayerUnit + 0x8000);
  EXPECT_EQ(half.source_y, 0);
  EXPECT_EQ(std::pair(half.scale_x, half.scale_y), std::pair(kLayerUnit, kLayerUnit));
  // Past 1.0 the velocity keeps scaling the source, while the easing stops at its end.
  layer.angle_velocity = 90 * kLayerUnit;
  const BackMlPlacement twice = backml_layer_placement(layer, 0x2000000);
  EXPECT_EQ(twice.source_x, 7 * kLayerUnit);
  EXPECT_EQ(twice.angle, 90 * kLayerUnit);
}

TEST(MultiLayerBackground, AScaleThatComesToZeroSkipsTheLayer) {
  BackMlLayer layer;
  layer.scale_x = 0x20000;
  layer.scale_x_velocity = -0x20000;
  for (std::uint32_t p : {0u, 0x800000u, 0x1000000u})
    EXPECT_EQ(backml_layer_placement(layer, p).scale_x, 0) << p;
  // Halfway between scale 1 and 2 by reciprocals: 1 / ((1 + 1/2) / 2) = 4/3.
  layer.scale_x = kLayerUnit;
  layer.scale_x_velocity = kLayerUnit;
  EXPECT_EQ(backml_layer_placement(layer, 0x800000).scale_x, 87381);

  LayeredScreen f;
  f.initialise(kLargeLayer);
  ASSERT_TRUE(f.call(0x91, 0x46, {1, kSmallLayer, 0, 0}).is_done());
  ASSERT_TRUE(f.call(0x91, 0x42, {1, 1}).is_done());
  ASSERT_TRUE(f.call(0x91, 0x4A, {1, 0, -kLayerUnit, 0}).is_done());
  const image::RgbaImage large = f.picture(kLargeLayer);
  EXPECT_EQ(f.pixel(1, 1), backml_opaque_pixel(large, 1, 1));
}

TEST(MultiLayerBackground, ThePlainCutAgreesWithTheGeneralPath) {
  const image::RgbaImage bitmap = patterned_picture(10, 7, 5);
  struct Case {
    IntPoint anchor, source;
    std::int32_t bilinear;
  };
  const Case cases[] = {
      {{0, 0}, {0, 0}, 0},
      {{3 * kLayerUnit, 2 * kLayerUnit}, {kLayerUnit, 0}, 0},
      {{-4 * kLayerUnit, 5 * kLayerUnit}, {2 * kLayerUnit, 3 * kLayerUnit}, 1},
      {{20 * kLayerUnit, 0}, {0, 0}, 1},
  };
  for (const Case& c : cases) {
    BackMlLayer layer;
    layer.anchor = c.anchor;
    layer.source = c.source;
    layer.bilinear = c.bilinear;
    const BackMlPlacement placement = backml_layer_placement(layer, 0);
    EXPECT_EQ(backml_layer_picture(bitmap, layer, placement, kLayeredSide, kLayeredSide, true).pixels,
              backml_layer_picture(bitmap, layer, placement, kLayeredSide, kLayeredSide, false).pixels)
        << c.anchor.x << "," << c.anchor.y << " from " << c.source.x << "," << c.source.y;
  }
}

// A turned, scaled upper layer blends its whole picture (the kernel's, with the layer's anchor as the
// centre) over layer 0: by the byte mix for a format 1 bitmap, by the faded blit for a format 2 one. Only
// the colours are compared: the screen is format 1, whose alpha is made opaque afterwards.
TEST(MultiLayerBackground, ATurnedUpperLayerBlendsItsWholePicture) {
  struct Case {
    std::int32_t bitmap, angle, scale, level, bilinear;
  };
  const Case cases[] = {{kSmallLayer, 30 * kLayerUnit, 3 * kLayerUnit / 2, 100, 1},
                        {kSmallLayer, -kLayerUnit / 3, kLayerUnit + 1, 1, 0},
                        {kOtherLayer, 30 * kLayerUnit, 3 * kLayerUnit / 2, 100, 1},
                        {kOtherLayer, 181 * kLayerUnit, kLayerUnit / 2, 0, 1},
                        {kOtherLayer, 90 * kLayerUnit, kLayerUnit, 255, 0}};
  for (const Case& c : cases) {
    LayeredScreen f;
    f.initialise(kLargeLayer);
    const image::RgbaImage below = f.shown();
    ASSERT_TRUE(f.call(0x91, 0x46, {1, c.bitmap, 5 * kLayerUnit, 3 * kLayerUnit}).is_done());
    ASSERT_TRUE(f.call(0x91, 0x42, {1, 1}).is_done());
    ASSERT_TRUE(f.call(0x91, 0x43, {1, 7 * kLayerUnit + 0x4000, 9 * kLayerUnit}).is_done());
    ASSERT_TRUE(f.call(0x91, 0x47, {1, c.angle, c.scale, c.scale, c.bilinear}).is_done());
    ASSERT_TRUE(f.call(0x91, 0x45, {1, c.level}).is_done());
    const image::RgbaImage layer = render_effector(
        f.picture(c.bitmap), kLayeredSide, kLayeredSide, 7 * kLayerUnit + 0x4000, 9 * kLayerUnit,
        {5 * kLayerUnit, 3 * kLayerUnit, c.angle, c.scale, c.scale}, c.bilinear != 0, EffectorPath::Plain);
    image::RgbaImage expected = below;
    if (c.bitmap == kOtherLayer) {
      ASSERT_TRUE(blit_with_opacity(expected, kFormatRgb, layer, kFormatRgba, 0, 0, c.level));
    } else {
      mix_every_byte(expected, layer, c.level);
    }
    for (std::uint32_t y = 0; y < kLayeredSide; ++y)
      for (std::uint32_t x = 0; x < kLayeredSide; ++x)
        ASSERT_EQ(f.pixel(x, y), backml_opaque_pixel(expected, x, y))
            << "bitmap " << c.bitmap << ", angle " << c.angle << ", level " << c.level << " at " << x << "," << y;
  }
}

// Upper layers 1.. over layer 0 from bitmap 20 (its point (2, 1) at the origin), each turned and scaled
// from its own anchor: the canvas must equal the layers' whole pictures blended one after another.
struct UpperLayer {
  std::int32_t bitmap, mode, angle, scale, level;
};
void expect_layers_in_order(std::span<const UpperLayer> uppers) {
  LayeredScreen f;
  f.initialise(kLargeLayer, 0, 0, 2, 1);
  for (std::int32_t i = 1; i <= static_cast<std::int32_t>(uppers.size()); ++i) {
    const UpperLayer& u = uppers[i - 1];
    ASSERT_TRUE(f.call(0x91, 0x46, {i, u.bitmap, (2 + i) * kLayerUnit, 3 * kLayerUnit}).is_done());
    ASSERT_TRUE(f.call(0x91, 0x42, {i, 1}).is_done());
    ASSERT_TRUE(f.call(0x91, 0x43, {i, (5 + i) * kLayerUnit, 8 * kLayerUnit + 0x2000}).is_done());
    ASSERT_TRUE(f.call(0x91, 0x44, {i, u.mode}).is_done());
    ASSERT_TRUE(f.call(0x91, 0x47, {i, u.angle, u.scale, u.scale, 1}).is_done());
    ASSERT_TRUE(f.call(0x91, 0x45, {i, u.level}).is_done());
  }
  const auto picture = [&](std::size_t i, std::int32_t bitmap) {
    const BackMlLayer& layer = f.graph().backml.layers[i];
    return backml_layer_picture(f.picture(bitmap), layer, backml_layer_placement(layer, 0), kLayeredSide,
                                kLayeredSide);
  };
  image::RgbaImage expected = image::make_rgba_image(kLayeredSide, kLayeredSide);
  blit_bitmap_blended(expected, kFormatRgb, picture(0, kLargeLayer), kFormatRgb, 0, 0, 5, 0);
  for (std::size_t i = 1; i <= uppers.size(); ++i) {
    const UpperLayer& u = uppers[i - 1];
    const image::RgbaImage layer = picture(i, u.bitmap);
    const BitmapFormat format = u.bitmap == kOtherLayer ? kFormatRgba : kFormatRgb;
    if (u.mode == 2)
      blit_bitmap_blended(expected, kFormatRgb, layer, format, 0, 0, 2, u.level);
    else if (format == kFormatRgba)
      ASSERT_TRUE(blit_with_opacity(expected, kFormatRgb, layer, format, 0, 0, u.level));
    else
      mix_every_byte(expected, layer, u.level);
  }
  for (std::uint32_t y = 0; y < kLayeredSide; ++y)
    for (std::uint32_t x = 0; x < kLayeredSide; ++x)
      ASSERT_EQ(f.pixel(x, y), backml_opaque_pixel(expected, x, y)) << x << "," << y;
}

// Turned layers that are blended a row at a time keep their places around a layer blended as a whole
// picture (blend mode 2).
TEST(MultiLayerBackground, RowBlendedLayersKeepTheirOrderAroundWholePictureOnes) {
  const UpperLayer uppers[] = {{kOtherLayer, 0, 20 * kLayerUnit, 5 * kLayerUnit / 4, 90},
                               {kSmallLayer, 0, 45 * kLayerUnit, 3 * kLayerUnit / 4, 40},
                               {kSmallLayer, 2, 10 * kLayerUnit, kLayerUnit, 128},
                               {kOtherLayer, 32, 200 * kLayerUnit, 2 * kLayerUnit, 10},
                               {kLargeLayer, 1, -7 * kLayerUnit, kLayerUnit / 3, 200}};
  expect_layers_in_order(uppers);
}

// A turned format 1 layer mixing at weight 0 (levels 0 and 1) covers every canvas byte, so the layers
// below it, row-blended or whole, are not drawn: the canvas still equals them all blended in order, at
// those levels and at 2, where the layers below show through by 1/128.
TEST(MultiLayerBackground, ALayerThatHidesThoseBelowLeavesTheCanvasAsTheirOrderMakesIt) {
  for (const std::int32_t level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    const UpperLayer uppers[] = {{kOtherLayer, 0, 20 * kLayerUnit, 5 * kLayerUnit / 4, 90},
                                 {kSmallLayer, 2, 10 * kLayerUnit, kLayerUnit, 128},
                                 {kLargeLayer, 1, -7 * kLayerUnit, 3 * kLayerUnit / 4, level},
                                 {kOtherLayer, 32, 200 * kLayerUnit, 2 * kLayerUnit, 10}};
    expect_layers_in_order(uppers);
  }
}

TEST(MultiLayerBackground, NothingIsComposedUntilTheBackgroundIsMultiLayer) {
  LayeredScreen f;
  f.services.effects->render_backml_layers(*f.runtime);
  EXPECT_FALSE(f.graph().images.images.contains(fmt::format("runtime:backml:{}", f.background())));
}

}  // namespace
}  // namespace quillmere::app
