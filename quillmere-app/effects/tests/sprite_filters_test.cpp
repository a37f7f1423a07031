// Sprite colour filters: the five kinds, the picture of a sprite's draw item in its bounding box, and the
// pass with its cache over a drawn graph state.

#include "quillmere-app/effects/src/sprite_filters.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/tests/effect_oracles.hpp"
#include "quillmere-app/graph/tests/draw/draw_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::patterned_picture;
using testing::pixel_at;

// Packs one filter setting: the slot in bits 0 to 7, the kind in bits 8 to 15 and the strength
// from bit 16 up. slot_value(2, 4, 256) gives 0x01000402. Nothing is masked, so a slot or kind of
// 256 or more would spill into the next field.
constexpr std::uint32_t slot_value(std::uint32_t slot, std::uint32_t kind, std::uint32_t strength) {
  return slot | kind << 8 | strength << 16;
}

// Fills the picture row by row, one RGBA entry of the list per pixel. The list must be no longer
// than width * height, as the index is not checked against the pixel buffer.
image::RgbaImage pixels_of(std::uint32_t width, std::uint32_t height, const std::vector<std::array<std::uint8_t, 4>>& list) {
  image::RgbaImage picture = image::make_rgba_image(width, height);
  for (std::size_t i = 0; i < list.size(); ++i)
    for (std::size_t c = 0; c < 4; ++c) picture.pixels[i * 4 + c] = list[i][c];
  return picture;
}

TEST(SpriteFilters, KindsTable) {
  struct Case {
    std::uint32_t value, colour;
    std::array<std::uint8_t, 4> in, out;
  };
  // The colour reads as 0xRRGGBB, strength 256 is the full effect, and alpha is unchanged in each
  // row. In the luma row 21000 * 255 / 65536 = 81.7 is cut to 81, and 21000 * 128 / 65536 gives
  // 41. In the halves row 255 moves towards 200 by 27.5 and lands on 227, so the mix rounds down;
  // cutting the step towards zero would give 228.
  const std::vector<Case> cases{
      {slot_value(0, 1, 256), 0xF0F0F0, {0x30, 0x0F, 0xF0, 9}, {0xC0, 0xFF, 0x00, 9}},  // c XOR k
      {slot_value(0, 1, 128), 0xF00000, {48, 0, 0, 9}, {120, 0, 0, 9}},                 // half way: 48 + 144 / 2
      {slot_value(0, 2, 256), 0xFF8000, {100, 50, 200, 7}, {81, 41, 0, 7}},             // luma 21000 coloured
      {slot_value(0, 3, 256), 0x123456, {100, 50, 200, 1}, {0x12, 0x34, 0x56, 1}},      // full blend: the colour
      {slot_value(0, 3, 0), 0x123456, {100, 50, 200, 1}, {100, 50, 200, 1}},            // no strength: unchanged
      {slot_value(0, 3, 128), 0xC8C8C8, {100, 0, 255, 1}, {150, 100, 227, 1}},          // halves
      {slot_value(0, 4, 128), 0xC8C8C8, {100, 200, 0, 3}, {200, 255, 100, 3}},          // add, clamped
      {slot_value(0, 5, 256), 0x503200, {100, 40, 9, 3}, {20, 0, 9, 3}},                // subtract, clamped
      {slot_value(0, 6, 256), 0xFFFFFF, {100, 40, 9, 3}, {100, 40, 9, 3}},              // unknown kind
  };
  for (const Case& c : cases) {
    // The same pixel over a 4 x 4 sprite: every pixel changes alike.
    image::RgbaImage canvas = pixels_of(4, 4, std::vector(16, c.in));
    apply_colour_filter(canvas, c.value, c.colour);
    // The hex value identifies the failing row: 0x01000200 is slot 0, kind 2, strength 256.
    EXPECT_EQ(canvas, pixels_of(4, 4, std::vector(16, c.out))) << fmt::format("0x{:08X}", c.value);
  }
}

DrawItem plain_item(FloatRect destination, FloatRect source) {
  // Fields not set here keep their DrawItem defaults, so a test turns on just the property it is
  // about.
  DrawItem item;
  item.source_name = "picture";
  item.dest_rect = destination;
  item.source_rect = source;
  return item;
}

TEST(SpriteFilters, QuarterTurnSwapsTheBoxAndLeavesTheCornersClear) {
  const image::RgbaImage source = patterned_picture(8, 4);
  DrawItem item = plain_item({10, 20, 8, 4}, {0, 0, 8, 4});
  item.rotation = 90;
  const std::optional<SpriteFilterCanvas> canvas = render_sprite_filter_canvas(source, item);
  ASSERT_TRUE(canvas);
  EXPECT_EQ(canvas->image.width, 4u);
  EXPECT_EQ(canvas->image.height, 8u);
  // The 8 x 4 rectangle at (10, 20) has its centre at (14, 22). Turned about that centre it is 4 x
  // 8, so its box starts at (14 - 2, 22 - 4) = (12, 18).
  EXPECT_EQ(canvas->x, 12.0f);
  EXPECT_EQ(canvas->y, 18.0f);
  // A quarter turn clockwise: canvas (col, row) shows source (row, 3 - col), pixel centres on texel centres.
  for (std::uint32_t row = 0; row < 8; ++row)
    for (std::uint32_t col = 0; col < 4; ++col)
      EXPECT_EQ(pixel_at(canvas->image, col, row), pixel_at(source, row, 3 - col)) << col << "," << row;

  // At 45 degrees the box's corners lie outside the turned rectangle.
  item.rotation = 45;
  const std::optional<SpriteFilterCanvas> tilted = render_sprite_filter_canvas(source, item);
  ASSERT_TRUE(tilted);
  const std::array<double, 4> clear{0, 0, 0, 0};
  EXPECT_EQ(pixel_at(tilted->image, 0, 0), clear);
  // The far corner comes from the canvas's own size, so the test does not fix how the tilted box
  // is rounded to whole pixels.
  EXPECT_EQ(pixel_at(tilted->image, tilted->image.width - 1, tilted->image.height - 1), clear);
}

TEST(SpriteFilters, FractionalRectangleGrowsByAPixelAndSamplesNearest) {
  const image::RgbaImage source = patterned_picture(4, 4);
  DrawItem item = plain_item({10.5f, 20.25f, 4, 4}, {0, 0, 4, 4});
  item.linear_filter = 1;  // ignored without a turn or corners
  const std::optional<SpriteFilterCanvas> canvas = render_sprite_filter_canvas(source, item);
  ASSERT_TRUE(canvas);
  // The rectangle spans x 10.5 to 14.5 and y 20.25 to 24.25. Widened to whole pixels that is 10 to
  // 15 and 20 to 25, hence 5 x 5 at (10, 20).
  EXPECT_EQ(canvas->image.width, 5u);
  EXPECT_EQ(canvas->image.height, 5u);
  EXPECT_EQ(canvas->x, 10.0f);
  EXPECT_EQ(canvas->y, 20.0f);
  const std::array<double, 4> clear{0, 0, 0, 0};
  // Column 0's centre, 10.5, lies on the left edge and counts as inside; column 4's, 14.5, lies on
  // the right edge and does not. Row 4's centre, 24.5, is past 24.25. The exact texel values show
  // nearest sampling, since a linear mix would blend rows a quarter texel off centre.
  for (std::uint32_t row = 0; row < 5; ++row)
    for (std::uint32_t col = 0; col < 5; ++col)
      EXPECT_EQ(pixel_at(canvas->image, col, row), col < 4 && row < 4 ? pixel_at(source, col, row) : clear)
          << col << "," << row;
}

TEST(SpriteFilters, CornersAndSourceRectangleAndIgnoredAlpha) {
  image::RgbaImage source = patterned_picture(6, 6);
  // Corners of the axis-aligned box (2, 3)-(6, 5): the source rectangle (1, 1, 4, 2) drawn into it.
  DrawItem item = plain_item({0, 0, 1, 1}, {1, 1, 4, 2});
  // The order is top left, bottom left, bottom right, top right. The destination rectangle is a
  // deliberately different 1 x 1, so a 4 x 2 canvas can come only from the corners.
  item.corners = std::array<DrawPoint, 4>{{{2, 3}, {2, 5}, {6, 5}, {6, 3}}};
  item.ignore_source_alpha = 1;
  const std::optional<SpriteFilterCanvas> canvas = render_sprite_filter_canvas(source, item);
  ASSERT_TRUE(canvas);
  EXPECT_EQ(canvas->image.width, 4u);
  EXPECT_EQ(canvas->image.height, 2u);
  for (std::uint32_t row = 0; row < 2; ++row) {
    for (std::uint32_t col = 0; col < 4; ++col) {
      // Pixel centre (col + 0.5, row + 0.5) maps to u = col + 0.5 + 1 - 0.5: texel (col + 1, row + 1).
      std::array<double, 4> want = pixel_at(source, col + 1, row + 1);
      // Ignoring the source alpha makes the pixel opaque but leaves its colour channels as they
      // were.
      want[3] = 255;
      EXPECT_EQ(pixel_at(canvas->image, col, row), want) << col << "," << row;
    }
  }
  // All corners on a line: a clear picture of the box.
  item.corners = std::array<DrawPoint, 4>{{{0, 0}, {2, 2}, {4, 4}, {6, 6}}};
  // A flat shape still has a box, here (0, 0) to (6, 6), so the result is a clear 6 x 6 canvas and
  // not an empty optional.
  const std::optional<SpriteFilterCanvas> flat = render_sprite_filter_canvas(source, item);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->image, image::make_rgba_image(6, 6));
  // No box at all, or one past the limit.
  EXPECT_FALSE(render_sprite_filter_canvas(source, plain_item({3, 3, 0, 5}, {0, 0, 6, 6})));
  // This fixes that 8192 x 4096 is refused, not where the limit begins.
  EXPECT_FALSE(render_sprite_filter_canvas(source, plain_item({0, 0, 8192, 4096}, {0, 0, 6, 6})));
}

// Each test starts with one sprite at (30, 40) showing a 2 x 2 picture of a single opaque colour,
// so expected pixels follow from the filter arithmetic alone. A test changes slots or graph state,
// calls pass(), then looks at the published picture, the output record and the cache entry.
class SpriteFilterPass : public ::testing::Test, protected testing::DrawFixture {
protected:
  static constexpr ObjectHandle kSprite = testing::sprite_handle(3);
  void SetUp() override {
    put_named_image(g().images, "art", pixels_of(2, 2, std::vector(4, std::array<std::uint8_t, 4>{100, 50, 200, 255})));
    sprite(kSprite, "art", 30, 40);
  }
  // The slot number goes into both the parameter key, 0x1100 + slot, and the low byte of the
  // value. Setting a slot again overwrites its earlier pair.
  void set_slot(std::uint32_t slot, std::uint32_t kind, std::uint32_t strength, std::int32_t colour) {
    display_object_entry(g(), kSprite).parameters[0x1100 + slot] = {
        static_cast<std::int32_t>(slot_value(slot, kind, strength)), colour};
  }
  std::string name() const { return fmt::format("runtime:sprite-filter:{}", kSprite); }
  // Grows when the filtered picture is published again, so comparing two readings tells whether a
  // pass rendered. Read it after a pass has published the picture.
  std::uint64_t revision() { return g().images.revisions[name()]; }
  void pass() { apply_sprite_filter(*runtime, neighbours); }
};

TEST_F(SpriteFilterPass, PublishesTheFilteredPictureAndTheDrawListShowsItAtItsBox) {
  set_slot(2, 4, 256, 0x0A0A0A);  // add 10
  pass();
  ASSERT_TRUE(g().images.images.contains(name()));
  EXPECT_EQ(g().images.images.at(name()), pixels_of(2, 2, std::vector(4, std::array<std::uint8_t, 4>{110, 60, 210, 255})));
  const SpriteFilterOutput& output = g().sprite_filter_outputs.at(kSprite);
  EXPECT_EQ(output.image_key, name());
  EXPECT_EQ(std::tuple(output.x, output.y, output.width, output.height), std::tuple(30.0f, 40.0f, 2u, 2u));
  const std::vector<DrawItem> items = collect();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].source_name, name());
  EXPECT_EQ(items[0].dest_rect, (FloatRect{30, 40, 2, 2}));
  // The entry keeps the unfiltered item it was rendered from.
  EXPECT_EQ(runtime->sprite_effects.sprite_filters.at(kSprite).item.source_name, "art");
}

TEST_F(SpriteFilterPass, RendersAgainOnlyWhenItemFiltersOrSourceChanged) {
  set_slot(0, 3, 128, 0x000000);
  pass();
  const std::uint64_t first = revision();
  pass();
  set_slot(0, 3, 128, 0x000000);  // the same value set again
  // Neither an unchanged pass nor rewriting an equal value may count as a change.
  pass();
  EXPECT_EQ(revision(), first);  // nothing rendered again

  set_slot(0, 3, 64, 0x000000);
  pass();
  const std::uint64_t filters_changed = revision();
  EXPECT_GT(filters_changed, first);
  // The name and the filters stay the same here, so only the replaced picture behind the name can
  // cause the new render.
  put_named_image(g().images, "art", pixels_of(2, 2, std::vector(4, std::array<std::uint8_t, 4>{0, 0, 0, 255})));
  pass();
  const std::uint64_t source_changed = revision();
  EXPECT_GT(source_changed, filters_changed);
  // Moving the sprite leaves its pixels alike but changes its draw item, which is part of what the
  // cache compares.
  g().image_cache.at(kSprite).x = 31;
  pass();
  EXPECT_GT(revision(), source_changed);
  EXPECT_EQ(g().sprite_filter_outputs.at(kSprite).x, 31.0f);
}

TEST_F(SpriteFilterPass, SlotsApplyInSlotOrderAndEmptyKindsAreIgnored) {
  set_slot(5, 3, 256, 0x000000);  // blend to black, then ...
  set_slot(1, 4, 256, 0x141414);  // ... add 20 first: slot 1 before slot 5
  display_object_entry(g(), kSprite).parameters[0x1107] = {static_cast<std::int32_t>(slot_value(7, 0, 256)), 0xFFFFFF};
  pass();
  // Adding 20 and then blending to black gives 0. The other order would leave 20 in each colour
  // channel, so black proves that slot 1 ran before slot 5 although it was set later.
  EXPECT_EQ(g().images.images.at(name()), pixels_of(2, 2, std::vector(4, std::array<std::uint8_t, 4>{0, 0, 0, 255})));
  EXPECT_EQ(runtime->sprite_effects.sprite_filters.at(kSprite).filters.size(), 2u);
}

TEST_F(SpriteFilterPass, DropsEntriesOfSpritesWithoutFiltersOrSource) {
  set_slot(0, 4, 256, 0x101010);
  pass();
  ASSERT_TRUE(g().sprite_filter_outputs.contains(kSprite));
  set_slot(0, 0, 256, 0x101010);  // kind 0 empties the slot
  pass();
  EXPECT_FALSE(g().sprite_filter_outputs.contains(kSprite));
  EXPECT_FALSE(runtime->sprite_effects.sprite_filters.contains(kSprite));
  EXPECT_FALSE(g().images.images.contains(name()));  // its picture goes too
  EXPECT_EQ(collect().at(0).source_name, "art");     // drawn normally again

  set_slot(0, 4, 256, 0x101010);
  g().image_cache.at(kSprite).image_key = "missing";
  pass();
  EXPECT_FALSE(g().sprite_filter_outputs.contains(kSprite));  // drawn unfiltered

  // Only sprites take filters.
  g().image_cache.at(kSprite).image_key = "art";
  // The picture key is put back first, so the changed object kind alone keeps the sprite from
  // being filtered.
  g().objects.nodes.at(kSprite).kind = GraphObjectKind::Generic;
  pass();
  EXPECT_FALSE(g().sprite_filter_outputs.contains(kSprite));
}

TEST_F(SpriteFilterPass, ForgettingTheSpriteDropsItsEntryOutputAndPicture) {
  set_slot(0, 4, 256, 0x101010);
  pass();
  // No pass follows, and the sprite still has its filter set, so the call itself must remove all
  // three.
  forget_sprite_filter(*runtime, kSprite);
  EXPECT_FALSE(runtime->sprite_effects.sprite_filters.contains(kSprite));
  EXPECT_FALSE(g().sprite_filter_outputs.contains(kSprite));
  EXPECT_FALSE(g().images.images.contains(name()));
}

}  // namespace
}  // namespace quillmere::app
