// Sprite mode 1: the mixed picture by transition value and format, the size refusal, the selector
// warning, the cross-faded text children and the layer mask.
#include "quillmere-app/graph/src/model/sprite_mode1.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

// A picture whose pixel i has bytes (i, 2i, 255 - i, alpha).
image::RgbaImage mode1_picture(std::uint32_t width, std::uint32_t height, std::uint8_t alpha) {
  // The width is widened to size_t before the multiplication, so the byte count is worked out in
  // size_t and not in 32 bits.
  image::RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    // The casts keep only the low byte, so in a picture of more than 256 pixels the pattern
    // repeats: pixel 300 gets 44, 88 and 211 as its first three bytes.
    out.pixels[i * 4] = static_cast<std::uint8_t>(i);
    out.pixels[i * 4 + 1] = static_cast<std::uint8_t>(2 * i);
    out.pixels[i * 4 + 2] = static_cast<std::uint8_t>(255 - i);
    out.pixels[i * 4 + 3] = alpha;
  }
  return out;
}

// Fixture with one sprite and two registered 4 x 3 bitmaps of format 1 whose colour bytes are
// equal and whose alphas are 255 and 40. A test sets up extra state, calls configure, and then
// reads what the call left in the graph state and in the neighbours' messages and log.
class SpriteMode1 : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  void SetUp() override {
    sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 1);
    register_runtime_bitmap(g(), 1, mode1_picture(4, 3, 255), 1);
    register_runtime_bitmap(g(), 2, mode1_picture(4, 3, 40), 1);
  }
  // The fixed values are chosen to show up in the results: position (5, 6), primary bitmap 1,
  // priority 7, and an alpha of 300 that lies above the range so that its clamping can be seen.
  bool configure(std::int32_t transition, std::int32_t selector = 0, std::int32_t secondary = 2) {
    return configure_sprite_mode1(*runtime, neighbours, sprite, {5, 6, 1, secondary, transition, 300, 7, selector});
  }
  // The mix is stored under a key that carries the sprite's handle, so each configure replaces the
  // one before. Read it again after every call, and only after a configure that succeeded, because
  // at() throws when the key is absent.
  const image::RgbaImage& mixed() { return g().images.images.at(fmt::format("runtime:transition:{}", sprite)); }
  ObjectHandle sprite = 0;
};

// The expected pixels come from combine_bitmaps run directly on the two source pictures, so the
// test checks which value and format reach the mix and leaves the arithmetic itself to the blend
// code.
TEST_F(SpriteMode1, TransitionReachesTheMixClampedWithTheCommonFormat) {
  const image::RgbaImage primary = mode1_picture(4, 3, 255);
  const image::RgbaImage secondary = mode1_picture(4, 3, 40);
  // Each pair holds the value passed in and the one the mix must use: the range is 0 to 256
  // inclusive, so -5 becomes 0 and 300 becomes 256.
  const std::pair<std::int32_t, std::int32_t> cases[] = {{-5, 0}, {0, 0}, {128, 128}, {256, 256}, {300, 256}};
  for (std::int32_t format : {1, 2}) {
    // Both bitmaps must carry the same format for its combine rule to apply; with two different
    // formats the mix falls back to the linear one tested below.
    g().bitmap_formats[1] = g().bitmap_formats[2] = format;
    for (const auto& [given, used] : cases) {
      ASSERT_TRUE(configure(given)) << given;
      EXPECT_EQ(mixed().pixels, combine_bitmaps(primary, secondary, static_cast<BitmapFormat>(format), used)->pixels)
          << format << " " << given;
      EXPECT_EQ(g().mode1_records.at(sprite).transition_value, given);  // kept as given
    }
  }
  EXPECT_EQ(g().mode1_records.at(sprite).alpha, 256);  // the alpha is clamped into the record
  const ObjectImageCacheEntry& entry = g().image_cache.at(sprite);
  EXPECT_EQ(entry.image_key, fmt::format("runtime:transition:{}", sprite));
  // The corner is the position given to configure and the size is that of the source pictures, 4 x
  // 3.
  EXPECT_EQ((FloatRect{entry.x, entry.y, entry.width, entry.height}), (FloatRect{5, 6, 4, 3}));
  EXPECT_EQ(entry.priority, 7);
  // The priority is held in the cache entry and in the object node, and the two must agree.
  EXPECT_EQ(g().objects.nodes.at(sprite).priority, 7);
  // The layer image has to name the same picture as the cache entry, or the two would show
  // different mixes.
  EXPECT_EQ(g().graph_layer_images.at(sprite).image_key, entry.image_key);
}

TEST_F(SpriteMode1, FormatsWithoutACombineRuleMixLinearly) {
  // Bitmaps 3 and 4 have formats 1 and 2, so there is no common format. With sources of all 0 and
  // all 255, every output byte is just the weighted secondary.
  register_runtime_bitmap(g(), 3, {1, 1, {0, 0, 0, 0}}, 1);
  register_runtime_bitmap(g(), 4, {1, 1, {255, 255, 255, 255}}, 2);
  ASSERT_TRUE(configure_sprite_mode1(*runtime, neighbours, sprite, {0, 0, 3, 4, 128, 0, 0, 0}));
  EXPECT_EQ(mixed().pixels, (std::vector<std::uint8_t>{128, 128, 128, 128}));  // (255 * 128 + 128) >> 8
  // At 256 the result is exactly the secondary: (255 * 256 + 128) >> 8 is 255, as the added 128
  // does not carry into the next value.
  ASSERT_TRUE(configure_sprite_mode1(*runtime, neighbours, sprite, {0, 0, 3, 4, 256, 0, 0, 0}));
  EXPECT_EQ(mixed().pixels, (std::vector<std::uint8_t>{255, 255, 255, 255}));
}

TEST_F(SpriteMode1, UnequalSizesConfigureNothingAndWarnOnce) {
  // The two pictures differ by a single row, so a check of the width alone would let them through.
  register_runtime_bitmap(g(), 3, mode1_picture(640, 480, 255), 1);
  register_runtime_bitmap(g(), 4, mode1_picture(640, 481, 255), 1);
  vm::testing::LogCapture capture;
  EXPECT_FALSE(configure_sprite_mode1(*runtime, neighbours, sprite, {0, 0, 3, 4, 0, 0, 0, 0}));
  EXPECT_EQ(capture.count_containing("sprite mode-1 source dimensions do not match"), 1u);
  // A refusal must come before anything is written, so that neither a record nor a cache entry is
  // left for a picture that was never mixed.
  EXPECT_FALSE(g().mode1_records.contains(sprite));
  EXPECT_FALSE(g().image_cache.contains(sprite));
  // Bitmaps 1 and 2 would mix without trouble, so here it is the missing object that makes the
  // call fail.
  EXPECT_FALSE(configure_sprite_mode1(*runtime, neighbours, kNoObject, {0, 0, 1, 2, 0, 0, 0, 0}));
}

TEST_F(SpriteMode1, SelectorOutsideTheKnownCasesWarnsOnlyWhenTraced) {
  for (bool traced : {false, true}) {
    runtime->switches.trace_reverse_gaps = traced;
    // A new capture for each pass starts the count from zero, so the traced pass does not depend
    // on the untraced one.
    vm::testing::LogCapture capture;
    // An unknown selector is only reported: both the configure and the later render still succeed.
    // Each builds the mix once, which makes two warnings when tracing is on.
    ASSERT_TRUE(configure(64, 7));
    ASSERT_TRUE(render_sprite_transition(*runtime, neighbours, sprite).has_value());
    EXPECT_EQ(capture.count_containing("transition selector is outside the recovered SetAlpha cases"),
              traced ? 2u : 0u);  // one a build
  }
}

// A text layer (a bitmap's text record) with its text, place and opacity.
BitmapText text_layer(std::string text, float x, float y, float opacity) {
  BitmapText layer;
  layer.source_text = std::move(text);
  layer.x = x;
  layer.y = y;
  // The fourth colour component is the layer's opacity, the value that the cross-fade scales.
  layer.colour[3] = opacity;
  layer.shown = 1;
  return layer;
}

TEST_F(SpriteMode1, TextLayersAreCrossFadedIntoChildren) {
  const BitmapText text = text_layer("a", 1, 2, 0.8f);
  const BitmapText other = text_layer("b", 3, 4, 1.0f);
  // Both bitmaps carry an equal layer list, the case in which fading would draw the same text
  // twice.
  messages->bitmap_layers[1] = {text};
  messages->bitmap_layers[2] = {text};
  ASSERT_TRUE(configure(64));  // identical lists: shown once, at their own opacity
  ASSERT_EQ(messages->text_children[sprite], (std::vector<std::int32_t>{-2}));
  const BitmapText& shown = messages->text_layer_entries.at(-2);
  EXPECT_FLOAT_EQ(shown.colour[3], 0.8f);
  EXPECT_EQ(std::pair(shown.x, shown.y), std::pair(6.0f, 8.0f));  // moved by the sprite's position
  EXPECT_EQ(shown.depth, 7) << "drawn at the sprite's priority";
  EXPECT_EQ(node_parent(g(), -2), sprite);

  // Child handles count down from -2. With -3 taken by an unrelated entry, the next two layers
  // must get -4 and -5, and the entry at -3 must not be overwritten.
  messages->text_layer_entries.insert_or_assign(-3, other);  // in use: skipped
  messages->bitmap_layers[2] = {other};
  ASSERT_TRUE(configure(64));
  EXPECT_EQ(messages->text_children[sprite], (std::vector<std::int32_t>{-4, -5}));  // the old child went
  // A transition of 64 is 64 / 256 = 0.25, so the primary's layer keeps 0.75 of its own opacity,
  // 0.8 * 0.75 = 0.6, and the secondary's layer gets 1.0 * 0.25.
  EXPECT_FLOAT_EQ(messages->text_layer_entries.at(-4).colour[3], 0.8f * 0.75f);
  EXPECT_FLOAT_EQ(messages->text_layer_entries.at(-5).colour[3], 0.25f);

  ASSERT_TRUE(configure(300));  // all the way to the secondary: the primary's layer fades out
  // The value is clamped to 256, which leaves the primary's layer no weight. It is given no child
  // at all, so only one new handle, -6, is used.
  EXPECT_EQ(messages->text_children[sprite], (std::vector<std::int32_t>{-6}));
  EXPECT_EQ(messages->text_layer_entries.at(-6).source_text, "b");
}

TEST_F(SpriteMode1, ChildHandlesRunningOutShowNoTextLayers) {
  messages->bitmap_layers[1] = {text_layer("a", 0, 0, 1.0f), text_layer("c", 0, 0, 1.0f)};
  // The counter starts at its stop value, so the first layer takes the last handle and the second
  // finds none.
  messages->next_child = INT32_MIN;
  messages->child_stop = INT32_MIN;  // one handle left for two layers
  vm::testing::LogCapture capture;
  ASSERT_TRUE(configure(0));
  EXPECT_EQ(capture.count_containing("the child-handle counter ran out"), 1u);
  // Children are all or nothing: when the second layer gets no handle, the child already made is
  // taken back, so the sprite never shows half of its text.
  EXPECT_FALSE(messages->text_children.contains(sprite));
  EXPECT_FALSE(messages->text_layer_entries.contains(INT32_MIN));
  const auto removals = std::count(log->calls.begin(), log->calls.end(),
                                   "remove_bitmap_text_record " + std::to_string(sprite));
  EXPECT_EQ(removals, 2);  // before the children, and again for the one made before the counter ran out
  EXPECT_TRUE(g().image_cache.contains(sprite));  // the sprite itself still shows
}

TEST_F(SpriteMode1, LayerMaskIsSampledNearestWithIntegerScaling) {
  // A 2 x 1 mask over the 4 x 3 picture: columns 0, 1 take mask pixel 0, columns 2, 3 mask pixel 1.
  register_runtime_bitmap(g(), 9, {2, 1, {0, 0, 0, 255, 0, 0, 0, 51}}, 2);
  g().layer_masks[sprite] = 9;
  g().bitmap_formats[2] = 1;
  // At transition 0 the mix is the primary with alpha 255, so the masked alpha equals the mask's
  // own value: 255 * 51 / 255 = 51.
  ASSERT_TRUE(configure(0));
  const ObjectImageCacheEntry& entry = g().image_cache.at(sprite);
  ASSERT_EQ(entry.image_key, fmt::format("runtime:masked-node:{}", sprite));
  // The masked picture has its own key beside the unmasked mix, so the mask can change or go
  // without the mix being lost.
  const image::RgbaImage& masked = g().images.images.at(entry.image_key);
  // Column x takes mask pixel x * 2 / 4 in whole numbers, which gives 0, 0, 1, 1; all three rows
  // fall on the mask's only row.
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 4; ++x)
      EXPECT_EQ(masked.pixels[(y * 4 + x) * 4 + 3], x < 2 ? 255 : 51) << x << "," << y;
  EXPECT_EQ(masked.pixels[0], mixed().pixels[0]);  // colour bytes stay

  // The legacy switch reads an opaque mask pixel's luma instead of its alpha.
  runtime->switches.legacy_mask_luma = true;
  // Bitmap 9 is registered again as one opaque red pixel. By alpha it would leave the picture at
  // 255, so a lower result proves that luma was read.
  register_runtime_bitmap(g(), 9, {1, 1, {255, 0, 0, 255}}, 2);
  ASSERT_TRUE(configure(0));
  // (77 * 255) >> 8 is 76, and 255 * 76 / 255 leaves an alpha of 76.
  EXPECT_EQ(g().images.images.at(entry.image_key).pixels[3], (255 * ((77 * 255) >> 8)) / 255);

  // Once the mask is gone, applying again is enough to point the entry back at the unmasked mix;
  // no new configure is needed.
  g().layer_masks.erase(sprite);
  apply_layer_mask(*runtime, neighbours, sprite);
  EXPECT_EQ(g().image_cache.at(sprite).image_key, fmt::format("runtime:transition:{}", sprite));
}

}  // namespace
}  // namespace quillmere::app
