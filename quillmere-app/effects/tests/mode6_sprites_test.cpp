// Mode-6 sprites: the effective perspective parameters, the render into the sprite's layer with its
// records, and the re-render the frame's records ask for.

#include "quillmere-app/effects/src/mode6_sprites.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/tests/effect_oracles.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::patterned_picture;

constexpr std::int32_t kFixed1 = 0x10000;
constexpr ObjectHandle kSprite = static_cast<ObjectHandle>(0x80000004u);

std::vector<std::int32_t> mode6_args() {
  std::vector<std::int32_t> a(20, 0);
  a[0] = kSprite;
  a[4] = 5;    // primary
  a[5] = -1;   // no secondary
  a[7] = -1;
  a[8] = 3;    // anchor (3, 2)
  a[9] = 2;
  a[10] = 10 * kFixed1;
  a[11] = 20 * kFixed1;
  a[12] = 30 * kFixed1;
  a[17] = 128;
  a[19] = 7;   // priority
  return a;
}

TEST(SpritePerspective, ParametersFromTheArgumentsAndTheNumberedParameters) {
  std::map<ObjectHandle, DisplayObject> objects;
  EXPECT_EQ(read_perspective_params(objects, mode6_args()).valid, 0);  // no display object
  DisplayObject& object = objects[kSprite];
  const std::vector<std::int32_t> args = mode6_args();
  EXPECT_EQ(read_perspective_params(objects, std::span(args).first(19)).valid, 0);
  EXPECT_EQ(read_perspective_params(objects, args),
            (PerspectiveParams{1, 3 * kFixed1, 2 * kFixed1, 10 * kFixed1, 20 * kFixed1, 30 * kFixed1, kFixed1, kFixed1}));

  // The stored parameters replace the arguments; 0x42 with extra 0 scales both axes.
  object.parameters[0x40] = {5, 6};
  object.parameters[0x41] = {45 * kFixed1, 0};
  object.parameters[0x43] = {1 * kFixed1, 2 * kFixed1};
  object.parameters[0x42] = {2 * kFixed1, 0};
  // Movements at no progress add nothing.
  object.parameters[0x80] = {8 * kFixed1, -4 * kFixed1};
  object.parameters[0x81] = {90 * kFixed1, kFixed1};
  object.parameters[0x82] = {kFixed1, 3 * kFixed1};
  object.parameters[0x83] = {10 * kFixed1, 20 * kFixed1};
  const PerspectiveParams still{1, 5 * kFixed1, 6 * kFixed1, 1 * kFixed1, 2 * kFixed1, 45 * kFixed1, 2 * kFixed1, 2 * kFixed1};
  EXPECT_EQ(read_perspective_params(objects, args), still);

  // Full progress: every movement whole; the angles eased (curve 0: straight), the scale
  // (2 + 1 uniform) x (1 + own movement).
  object.fixed_parameter = 0x1000000;
  EXPECT_EQ(read_perspective_params(objects, args),
            (PerspectiveParams{1, 13 * kFixed1, 2 * kFixed1, 11 * kFixed1, 22 * kFixed1, 135 * kFixed1, 6 * kFixed1, 12 * kFixed1}));
  // Half way with an own y scale: each axis its base times (1 + its movements at half).
  object.fixed_parameter = 0x800000;
  object.parameters[0x42] = {2 * kFixed1, 4 * kFixed1};
  const PerspectiveParams half = read_perspective_params(objects, args);
  EXPECT_EQ(half.scale_x, 2 * kFixed1 * 2);      // 2 x (1 + (1 + 1) / 2)
  EXPECT_EQ(half.scale_y, 4 * kFixed1 * 3);      // 4 x (1 + (3 + 1) / 2)
  EXPECT_EQ(half.anchor_x, 5 * kFixed1 + 4 * kFixed1);
  // Easing curve 2 (sine out) is ahead of the straight line half way.
  object.parameters[0x8F] = {2, 0};
  EXPECT_GT(read_perspective_params(objects, args).bank, half.bank);
  EXPECT_EQ(read_perspective_params(objects, args).anchor_x, half.anchor_x);  // the anchor moves straight
}

class Mode6Render : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  void SetUp() override {
    register_runtime_bitmap(g(), 5, patterned_picture(8, 8), 2);
    DisplayObject& object = display_object_entry(g(), kSprite);
    object.priority = 7;
    object.projection_flag = 0;  // projected towards the screen centre
    runtime->display.logical_width = 1280;
    runtime->display.logical_height = 720;
  }
  bool render(const std::vector<std::int32_t>& args) { return update_sprite_perspective(*runtime, neighbours, args); }
  static std::vector<std::int32_t> flat_args() {
    std::vector<std::int32_t> a = mode6_args();
    a[8] = a[9] = 0;
    a[10] = a[11] = a[12] = 0;
    return a;
  }
  std::string name() const { return fmt::format("runtime:sprite-mode6:{}", kSprite); }
};

TEST_F(Mode6Render, FlatSpriteShowsItsBitmapAtTheCentreThroughItsLayer) {
  ASSERT_TRUE(render(flat_args()));
  EXPECT_EQ(g().images.images.at(name()), patterned_picture(8, 8));
  const ObjectImageCacheEntry& layer = g().image_cache.at(kSprite);
  EXPECT_EQ(layer.image_key, name());
  EXPECT_EQ(std::tuple(layer.x, layer.y, layer.width, layer.height), std::tuple(640.0f, 360.0f, 8.0f, 8.0f));
  EXPECT_EQ(layer.priority, 7);
  const DisplayObject& object = g().display_objects.at(kSprite);
  EXPECT_EQ(object.properties.at("mode6-projected-width"), 8);
  EXPECT_EQ(object.properties.at("mode6-projected-height"), 8);
  EXPECT_EQ(object.position, (IntPoint{640, 360}));
  EXPECT_EQ(g().objects.nodes.at(kSprite).x, 640.0f);

  const std::uint64_t slot = g().bitmap_slots.at(5).revision;
  const std::uint64_t picture = g().images.revisions.at(g().bitmap_slots.at(5).key);
  const Mode6Record& record = runtime->sprite_effects.mode6.at(kSprite);
  EXPECT_EQ(record.args, flat_args());
  EXPECT_EQ(record.sources, (std::vector<std::pair<std::int32_t, std::uint64_t>>{{5, slot}}));
  EXPECT_EQ(record.source_revisions, std::vector<std::uint64_t>{picture});
  EXPECT_EQ(g().mode6_source_revisions.at(kSprite), (std::vector<BitmapReference>{{5, slot}}));
  const ModeSideRecord& frame = g().mode_side_records.at(kSprite);
  EXPECT_EQ(frame.targets, std::vector<ObjectHandle>{kSprite});
  EXPECT_EQ(frame.sources, (std::vector<ModeSideSource>{{5, slot, picture}}));

  // The centre the script set, when the sprite uses it and it lies on the screen; the position moves the
  // sprite on the screen after the projection.
  display_object_entry(g(), kSprite).projection_flag = 1;
  g().screen.centre = {100, 50};
  std::vector<std::int32_t> moved = flat_args();
  moved[1] = 20 * kFixed1;
  moved[2] = -10 * kFixed1;
  ASSERT_TRUE(render(moved));
  EXPECT_EQ(std::pair(g().image_cache.at(kSprite).x, g().image_cache.at(kSprite).y), std::pair(120.0f, 40.0f));
  g().screen.centre = {1280, 50};  // off the screen: the screen centre
  ASSERT_TRUE(render(moved));
  EXPECT_EQ(std::pair(g().image_cache.at(kSprite).x, g().image_cache.at(kSprite).y), std::pair(660.0f, 350.0f));
}

TEST_F(Mode6Render, DepthScalesBySizeAndTakesTheReducedSource) {
  struct Case {
    std::int32_t z, distance;
    float size;
  };
  for (const Case c : {Case{-200 * kFixed1, 200, 15}, Case{200 * kFixed1, 200, 4}, Case{500 * kFixed1, 0, 8}}) {
    std::vector<std::int32_t> args = flat_args();
    args[3] = c.z;
    args[14] = c.distance;
    ASSERT_TRUE(render(args)) << c.z;
    EXPECT_EQ(g().image_cache.at(kSprite).width, c.size) << c.z;
    EXPECT_EQ(g().image_cache.at(kSprite).height, c.size) << c.z;
  }
}

TEST_F(Mode6Render, FailuresRemoveTheLayer) {
  ASSERT_TRUE(render(flat_args()));
  std::vector<std::int32_t> edge_on = flat_args();
  edge_on[11] = 90 * kFixed1;  // heading: the quad is seen edge-on, a one-pixel-wide picture
  EXPECT_TRUE(render(edge_on));
  EXPECT_EQ(g().image_cache.at(kSprite).width, 1.0f);

  std::vector<std::int32_t> missing = flat_args();
  missing[4] = 9;  // no such bitmap
  runtime->sprite_effects.mode6.clear();
  runtime->sprite_effects.source_chains.clear();
  EXPECT_FALSE(render(missing));
  EXPECT_FALSE(g().image_cache.contains(kSprite));
  const std::vector<std::int32_t> args = flat_args();
  EXPECT_FALSE(render(std::vector<std::int32_t>(args.begin(), args.end() - 1)));

  // A source made anew since the last render hides the sprite until it is configured again.
  ASSERT_TRUE(render(flat_args()));
  register_runtime_bitmap(g(), 5, patterned_picture(8, 8), 2);
  EXPECT_FALSE(render(flat_args()));
  EXPECT_FALSE(g().image_cache.contains(kSprite));
  EXPECT_FALSE(g().mode_side_records.contains(kSprite));  // not tried again every frame
}

TEST_F(Mode6Render, TheFrameRecordRendersAgainFromTheStoredArguments) {
  reset_sprite_mode_state(*runtime, neighbours, kSprite, 6);
  record_graph90_call_args(*runtime, kSprite, 0x5D, flat_args());
  ASSERT_TRUE(render(flat_args()));
  image::RgbaImage redrawn = patterned_picture(8, 8, 5);
  ASSERT_TRUE(store_bitmap_image(g(), 5, redrawn));
  const std::vector<std::int32_t> targets{kSprite};
  update_sprite_perspective_targets(*runtime, neighbours, targets);
  EXPECT_EQ(g().images.images.at(name()), redrawn);
  EXPECT_EQ(g().mode_side_records.at(kSprite).sources[0].image_revision,
            g().images.revisions.at(g().bitmap_slots.at(5).key));

  // A target that is no mode-6 sprite loses its record.
  reset_sprite_mode_state(*runtime, neighbours, kSprite, 0);
  update_sprite_perspective_targets(*runtime, neighbours, targets);
  EXPECT_FALSE(g().mode_side_records.contains(kSprite));
}

TEST_F(Mode6Render, ForgettingTheSpriteDropsItsRecords) {
  ASSERT_TRUE(render(flat_args()));
  forget_sprite_projection(*runtime, kSprite);
  EXPECT_FALSE(runtime->sprite_effects.mode6.contains(kSprite));
  EXPECT_FALSE(runtime->sprite_effects.source_chains.contains(kSprite));
  EXPECT_FALSE(g().mode_side_records.contains(kSprite));
  EXPECT_FALSE(g().mode6_source_revisions.contains(kSprite));
}

}  // namespace
}  // namespace quillmere::app
