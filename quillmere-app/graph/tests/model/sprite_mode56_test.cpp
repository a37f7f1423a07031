// Sprite modes 5 and 6: the perspective scale, the transform and quad against reference values, the
// dual-bitmap refusals, the fixed parameter and the replaced primary of a transform sprite.
#include "quillmere-app/graph/src/model/sprite_mode56.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/fixed_position.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

// At or behind the screen plane, z >= 0, the scale is distance / (distance + z): 100 / 150 in
// 16.16 is 43690 after truncation. In front of it the scale is (distance - z) / distance, so z =
// -100 at distance 100 gives 2.0. A distance of zero or less gives 1.0. The INT32_MIN row needs
// the unsigned result, as 32769.0 in 16.16 does not fit a signed 32-bit value.
TEST(PerspectiveScale, DepthAndDistance) {
  struct Case {
    std::int32_t z, distance;
    std::uint32_t scale;
  };
  const Case cases[] = {
      {0, 100, 0x10000},          {5 << 16, 0, 0x10000},         {5 << 16, -3, 0x10000},
      {100 << 16, 100, 0x8000},   {-(100 << 16), 100, 0x20000},  {50 << 16, 100, 43690},
      {INT32_MIN, 1, 0x80010000}, {INT32_MAX, 1, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(perspective_scale(c.z, c.distance), c.scale) << c.z << " " << c.distance;
}

// Each row runs mode5_transform for the origin, rotation and two scales in 16.16, then mode5_quad
// for the placement on a 1280 x 720 screen, with the same projection and render parameters going
// into both.
TEST(Mode5Quad, MatchesTheReference) {
  struct Case {
    Mode5Projection projection;
    Mode5RenderParams render;
    IntPoint centre;
    float width, height;
    std::array<std::int32_t, 5> transform;
    double left, top, anchor_x, anchor_y, quad_width, quad_height;
    std::pair<float, float> right_top, right_bottom;
    float scale;
  };
  // With z left at 0 the scale is 1.0, so the quad's corner is simply the anchor minus the origin:
  // 10 - 50 = -40 and -5 - 25 = -30.
  Mode5Projection flat;
  flat.x = 10 << 16;
  flat.y = -5 << 16;
  flat.distance = 100;
  flat.origin_x = 50;
  flat.origin_y = 25;
  // A depth of 50 at distance 100 scales by 43690 / 65536, and project_position applies that to x
  // and y too. This row's centre, (2000, 0), is off the screen and the anchor is built on the
  // screen's centre: 640 + 3 * 0.667 gives 641 and 360 + 4 * 0.667 gives 362.
  Mode5Projection turned;
  turned.x = 3 << 16;
  turned.y = 4 << 16;
  turned.z = 50 << 16;
  turned.distance = 100;
  turned.project_position = true;
  turned.origin_x = 10;
  turned.origin_y = 5;
  turned.rotation = 30 << 16;
  // The sprite's own scales multiply the perspective scale: 43690 * 1.5 is 65535 and 43690 * 0.5
  // is 21845.
  Mode5RenderParams own_scale;
  own_scale.own_scale_y = true;
  own_scale.scale_x = 0x18000;
  own_scale.scale_y = 0x8000;
  // A negative z brings the sprite nearer: (50 + 100) / 50 gives the scale of 3.0 expected in the
  // last row.
  Mode5Projection near;
  near.z = -(100 << 16);
  near.distance = 50;
  Mode5RenderParams moving;  // half-way through its changes, widened by half
  // At this parameter half of each origin and rotation change is applied: 0x20000 moves the origin
  // by 65536, and 90 << 16 turns the sprite by 45 << 16, which is 2949120.
  moving.fixed_parameter = 0x800000;
  moving.origin_change = {0x20000, -0x10000};
  moving.rotation_change = {90 << 16, 0x4000};
  moving.scale_change = {0x8000, 0};
  moving.widening = 0x8000;
  // Reference values: the quad computed in double precision with Python and numpy.
  const Case cases[] = {
      {flat, {}, {0, 0}, 100, 50, {3276800, 1638400, 0, 65536, 65536}, -40, -30, 10, -5, 100, 50,
       {49.5f, 25.5f}, {49.5f, -23.5f}, 1.0f},
      {turned, own_scale, {2000, 0}, 100, 50, {655360, 327680, 1966080, 65535, 21845}, 631, 316, 641, 362, 95, 64,
       {76.7417642287319f, 46.44267463269584f}, {84.90830628195455f, 32.297808874366346f}, 0.666656494140625f},
      {near, moving, {100, 50}, 40, 30, {65536, -32768, 2949120, 239616, 221184}, 72, -73, 100, 50, 223, 222,
       {125.79048279149141f, 123.4039974049868f}, {194.99855900012477f, 54.19592119635344f}, 3.0f},
  };
  for (const Case& c : cases) {
    // The transform is compared exactly, since it is integer fixed point; only the turned corners
    // further down get a tolerance.
    EXPECT_EQ(mode5_transform(c.projection, c.render), c.transform) << c.left;
    const Mode5Quad quad = mode5_quad(c.projection, c.centre, true, c.render, c.width, c.height, 1280, 720);
    EXPECT_EQ(quad.left, c.left);
    EXPECT_EQ(quad.top, c.top);
    EXPECT_EQ(quad.anchor_x, c.anchor_x);
    EXPECT_EQ(quad.anchor_y, c.anchor_y);
    EXPECT_EQ(quad.width, c.quad_width);
    EXPECT_EQ(quad.height, c.quad_height);
    // Corner 1 is the right top and corner 3 the right bottom, with y growing upwards. They lie on
    // edge pixels, so in the first row they are 25.5 - (-23.5) = 49 apart for a height of 50.
    EXPECT_NEAR(quad.corners[1].first, c.right_top.first, 1e-4);
    EXPECT_NEAR(quad.corners[1].second, c.right_top.second, 1e-4);
    EXPECT_NEAR(quad.corners[3].first, c.right_bottom.first, 1e-4);
    EXPECT_NEAR(quad.corners[3].second, c.right_bottom.second, 1e-4);
    EXPECT_FLOAT_EQ(quad.scale, c.scale);
  }
  // Without the projection flag the screen's centre stands in for the projection centre.
  EXPECT_EQ(mode5_quad(flat, {0, 0}, false, {}, 100, 50, 1280, 720).anchor_x, 650);
}

// Fixture with a sprite switched to mode 5 and four bitmaps chosen for the pairing rules. Bitmap 2
// matches bitmap 1 in size and format, bitmap 3 differs only in format, and bitmap 4 only in
// width, so each refusal has a single cause.
class SpriteMode56 : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  void SetUp() override {
    sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
    // Every byte is 200, the alpha included, while bitmap 2 is all zero; a mix of the two
    // therefore has the same value in every pixel.
    const std::vector<std::uint8_t> opaque(30 * 20 * 4, 200);
    register_runtime_bitmap(g(), 1, {30, 20, opaque}, 2);
    register_runtime_bitmap(g(), 2, {30, 20, std::vector<std::uint8_t>(30 * 20 * 4, 0)}, 2);
    register_runtime_bitmap(g(), 3, {30, 20, opaque}, 3);
    register_runtime_bitmap(g(), 4, {31, 20, opaque}, 2);
    reset_sprite_mode_state(*runtime, neighbours, sprite, 5);
  }
  // Graph90_5C arguments at (x, y, 0) pixels, distance 100.
  std::vector<std::int32_t> mode5_args(std::int32_t secondary, std::int32_t transition = 0,
                                       std::int32_t selector = 0) const {
    // The seventeen values by index: 1 to 3 are the position in 16.16, 4 the primary bitmap, 5 the
    // secondary, 6 the transition, 7 the selector and 11 the distance.
    return {sprite, 10 << 16, 20 << 16, 0, 1, secondary, transition, selector, 0, 0, 0, 100, 0, 0, 128, 0, 0};
  }
  // Puts the call and its matching properties in place without configuring anything, for the tests
  // of functions that work from stored state. The properties repeat indexes 5, 7 and 6, so both
  // copies have to be written together.
  void store(const std::vector<std::int32_t>& args) {
    record_graph90_call_args(*runtime, sprite, 0x5C, args);
    auto& properties = display_object_entry(g(), sprite).properties;
    properties["mode5-secondary-bitmap"] = args[5];
    properties["mode5-secondary-parameter"] = args[7];
    properties["mode5-transition-current"] = args[6];
  }
  ObjectHandle sprite = 0;
};

TEST_F(SpriteMode56, ConfiguresTheQuadEntryAndPosition) {
  // A secondary of -1 means that there is none, so no mixed picture has to be built.
  ASSERT_TRUE(configure_sprite_mode5(*runtime, neighbours, mode5_args(-1)));
  ASSERT_TRUE(g().mode5_records.contains(sprite));
  const ObjectImageCacheEntry& entry = g().image_cache.at(sprite);
  EXPECT_EQ(entry.image_key, "runtime:bitmap:1");  // drawn straight from the bitmap
  EXPECT_EQ(std::pair(entry.x, entry.y), std::pair(10.0f, 20.0f));  // the origin (the top-left) at the anchor
  EXPECT_FLOAT_EQ(entry.scale_x, 1.0f);
  const DisplayObject& object = g().display_objects.at(sprite);
  // The object holds the position twice, in 16.16 and in whole pixels, and configuring must set
  // both.
  EXPECT_EQ(object.fixed_position, (std::array<std::int32_t, 3>{10 << 16, 20 << 16, 0}));
  EXPECT_EQ(object.position, (IntPoint{10, 20}));
  EXPECT_EQ(object.properties.at("mode5-origin-offset-x"), 0);
  EXPECT_EQ(object.properties.at("mode5-perspective-scale-16-16"), 0x10000);
  // The neighbour's log line shows what was asked for: primary 1, secondary -1, transition 0 and a
  // perspective scale of 1.0.
  EXPECT_NE(std::find(log->calls.begin(), log->calls.end(),
                      fmt::format("render_projected_source {} 1 -1 0 0x10000 1", sprite)),
            log->calls.end());
}

TEST_F(SpriteMode56, SecondaryBitmapsMustShareFormatAndSize) {
  // One capture spans both refusals; the two messages differ, so each count still belongs to its
  // own call.
  vm::testing::LogCapture capture;
  EXPECT_FALSE(configure_sprite_mode5(*runtime, neighbours, mode5_args(3)));  // format 3, same size
  EXPECT_EQ(capture.count_containing("mode-5 dual bitmap formats do not match the native cache path"), 1u);
  EXPECT_FALSE(configure_sprite_mode5(*runtime, neighbours, mode5_args(4)));
  EXPECT_EQ(capture.count_containing("mode-5 dual bitmap dimensions do not match"), 1u);
  // Checked after both refusals, before the pair that does match writes its record.
  EXPECT_FALSE(g().mode5_records.contains(sprite));

  ASSERT_TRUE(configure_sprite_mode5(*runtime, neighbours, mode5_args(2, 128)));
  const std::string cache = fmt::format("runtime:sprite-mode5:{}:cache", sprite);
  EXPECT_EQ(g().image_cache.at(sprite).image_key, cache);
  // The expected mix uses format 2, shared by bitmaps 1 and 2, and the transition of 128 passed
  // above.
  const image::RgbaImage expected = *combine_bitmaps(*bitmap_image(*runtime, neighbours, 1),
                                                     *bitmap_image(*runtime, neighbours, 2), 2, 128);
  EXPECT_EQ(g().images.images.at(cache).pixels, expected.pixels);
  // As all pixels are alike, either all 30 * 20 = 600 of them have alpha or none has, and the
  // alpha of the first pixel is also the largest.
  EXPECT_EQ(g().display_objects.at(sprite).properties.at("mode5-cache-nonzero-alpha"),
            expected.pixels[3] != 0 ? 600 : 0);
  EXPECT_EQ(g().display_objects.at(sprite).properties.at("mode5-cache-max-alpha"), expected.pixels[3]);
}

TEST_F(SpriteMode56, ProjectedSourceAnswers) {
  effects->projected = {ProjectedSource::Kind::Unsupported, {}, 0, 0, 0};
  // The sprite is placed first so that there is an entry to lose. Without this step the check for
  // a missing entry would pass even if the refused call removed nothing.
  ASSERT_TRUE(configure_sprite_base(*runtime, sprite, 1, std::nullopt));
  EXPECT_FALSE(configure_sprite_mode5(*runtime, neighbours, mode5_args(-1)));
  EXPECT_FALSE(g().image_cache.contains(sprite));  // nothing can be drawn
  // The neighbour now returns a picture of half the size, 15 x 10 for a 30 x 20 bitmap, so the
  // entry has to be scaled by 30 / 15 = 2 to fill the quad.
  effects->projected = {ProjectedSource::Kind::Image, {15, 10, std::vector<std::uint8_t>(15 * 10 * 4, 1)}, 1, 0, 0};
  ASSERT_TRUE(configure_sprite_mode5(*runtime, neighbours, mode5_args(-1)));
  const ObjectImageCacheEntry& entry = g().image_cache.at(sprite);
  EXPECT_EQ(entry.image_key, fmt::format("runtime:sprite-mode5-raster:{}", sprite));
  EXPECT_FLOAT_EQ(entry.scale_x, 2.0f);  // the reduced picture drawn at the quad's size
}

TEST_F(SpriteMode56, FixedParameterMovesTheTransitionOfSelectorThree) {
  store(mode5_args(2, 0, 3));
  // With selector 3 the whole part of the 16.16 parameter becomes the transition: 2 << 16 gives 2.
  // The raw value is kept as parameter 0x35.
  set_object_fixed_parameter(*runtime, neighbours, sprite, 2 << 16);
  const DisplayObject& object = g().display_objects.at(sprite);
  EXPECT_EQ(object.properties.at("mode5-transition-current"), 2);  // and rebuilt with it
  EXPECT_EQ(object.parameters.at(0x35), std::pair(2 << 16, 0));
  // The third number after the handle is the transition, so the 2 there shows that the sprite was
  // rebuilt with the new value and not just given a new property.
  EXPECT_NE(std::find(log->calls.begin(), log->calls.end(),
                      fmt::format("render_projected_source {} 1 2 2 0x10000 1", sprite)),
            log->calls.end());
}

TEST_F(SpriteMode56, ReplacedPrimaryDropsTheSecondary) {
  const std::vector<std::int32_t> args = mode5_args(2, 200, 1);
  store(args);
  // This differs from the stored (10, 20) on purpose, to show that reapplying takes the object's
  // current position and not the one in the old call.
  display_object_entry(g(), sprite).fixed_position = {1 << 16, 2 << 16, 0};
  ASSERT_EQ(reapply_sprite_mode(*runtime, neighbours, sprite, 2), SpriteReapply::Applied);
  const std::vector<std::int32_t> stored = *collect_call_args(g().display_objects, sprite, 0x5C, 17);
  // Indexes 1 to 7 of the rewritten call hold the current position, the new primary 2, no
  // secondary, transition 0 and selector -1. The old 200 and selector 1 must go, or a later replay
  // would try to fade to a secondary that has been dropped.
  EXPECT_EQ(std::vector<std::int32_t>(stored.begin() + 1, stored.begin() + 8),
            (std::vector<std::int32_t>{1 << 16, 2 << 16, 0, 2, -1, 0, -1}));
  const auto& properties = g().display_objects.at(sprite).properties;
  EXPECT_EQ(properties.at("mode5-secondary-bitmap"), -1);
  EXPECT_EQ(properties.at("mode5-transition-current"), 0);
  EXPECT_EQ(g().display_objects.at(sprite).primary_bitmap, 2);
}

TEST_F(SpriteMode56, ProjectedSizeAndTransformQueries) {
  EXPECT_FALSE(sprite_projected_size(*runtime, neighbours, sprite).has_value());  // nothing stored
  store(mode5_args(-1));
  // Parameter 0x42 doubles the size here. The distance between edge pixels is scaled and one is
  // added: 29 * 2 + 1 = 59 and 19 * 2 + 1 = 39.
  display_object_entry(g(), sprite).parameters[0x42] = {0x20000, 0};
  EXPECT_EQ(sprite_projected_size(*runtime, neighbours, sprite), std::pair(59, 39));  // edge pixels at 2x
  EXPECT_EQ((*sprite_transform_quad(*runtime, neighbours, sprite))[3], 0x20000);

  reset_sprite_mode_state(*runtime, neighbours, sprite, 6);
  // In mode 6 the size is not computed from the bitmap: the query answers only once both projected
  // size properties are there.
  EXPECT_FALSE(sprite_projected_size(*runtime, neighbours, sprite).has_value());
  display_object_entry(g(), sprite).properties["mode6-projected-width"] = 5;
  display_object_entry(g(), sprite).properties["mode6-projected-height"] = 6;
  EXPECT_EQ(sprite_projected_size(*runtime, neighbours, sprite), std::pair(5, 6));
  // The stored mode 6 call is all zero, so the numbers in the answer can only come from the
  // perspective result set up next.
  record_graph90_call_args(*runtime, sprite, 0x5D, std::vector<std::int32_t>(20, 0));
  effects->perspective = {1, 1, 2, 30, 40, 3, 4, 5};  // pitch and heading are not part of the answer
  EXPECT_EQ(sprite_transform_quad(*runtime, neighbours, sprite), (std::array<std::int32_t, 5>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace quillmere::app
