// The multi-layer background calls: the first check (English reasons, short lists), the second check over
// the call's last values (the engine family's messages), the initialisation and its reset rule, each
// layer setter, and one re-render per accepted change.
#include "quillmere-app/graph/src/calls/backml.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::ints;
using vm::NativeCallResult;

// The two bitmaps have different revisions, so a layer that took the new number but kept the old
// revision fails the comparison.
constexpr std::int32_t kBackMlBitmap = 12;
constexpr std::int32_t kBackMlOtherBitmap = 13;
constexpr std::uint64_t kBackMlRevision = 901;
constexpr std::uint64_t kBackMlOtherRevision = 902;

// A call with its arguments and the failure it must give.
struct BackMlRefusal {
  const char* name;
  std::uint16_t number;
  std::vector<std::int32_t> args;
  const char* error;
};

// An enabled layer bound to the bitmap with its anchor, source and transform (angle, scale x, scale y),
// sampled bilinearly.
BackMlLayer bound_backml_layer(IntPoint anchor, std::int32_t bitmap, std::uint64_t revision, IntPoint source,
                               std::array<std::int32_t, 3> transform) {
  // Fields not set here keep their defaults, and the tests compare whole layers, so a stray write
  // to a velocity, curve or blend field shows up as well.
  BackMlLayer layer;
  layer.bitmap_revision = revision;
  layer.anchor = anchor;
  layer.bitmap = bitmap;
  layer.source = source;
  layer.angle = transform[0];
  layer.scale_x = transform[1];
  layer.scale_y = transform[2];
  layer.bilinear = 1;
  layer.bound = 1;
  layer.enabled = 1;
  return layer;
}

// Sends each call through the 0x91 dispatcher and then looks at three things: the result or its
// error text, the layers in the graph state, and how many renders the log recorded.
class BackMlCalls : public ::testing::Test, protected testing::GraphHandlerFixture {
protected:
  // The refusal cases count on 12 and 13 being registered here and on numbers such as 50, 77 and
  // 99 having no slot.
  void SetUp() override {
    g().bitmap_slots.insert_or_assign(kBackMlBitmap, BitmapSlot{"runtime:bitmap:12", kBackMlRevision});
    g().bitmap_slots.insert_or_assign(kBackMlOtherBitmap, BitmapSlot{"runtime:bitmap:13", kBackMlOtherRevision});
  }
  GraphState& g() { return runtime->graph; }
  NativeCallResult call(std::uint16_t number, const std::vector<std::int32_t>& args) {
    return handle(dispatch_graph91, 0x91, number, ints(args));
  }
  // The count runs over the whole log of the test and is not reset by a call, so tests either know
  // the total or take the difference from an earlier reading.
  std::size_t renders() {
    return static_cast<std::size_t>(std::ranges::count(log->calls, std::string("render_backml_layers")));
  }
  // 40 with the usual layer-0 settings at (dx, dy).
  NativeCallResult initialise(std::int32_t dx = 10, std::int32_t dy = 20, std::int32_t bitmap = kBackMlBitmap) {
    // After the position and the bitmap come the source point (3, 4), the angle 0x5A0000, the
    // scales 0x10000 and 0x20000, and the bilinear flag.
    return call(0x40, {dx, dy, bitmap, 3, 4, 0x5A0000, 0x10000, 0x20000, 1});
  }
  // This is a reference into the live state and shows what later calls change; a before-and-after
  // comparison needs a copy.
  const BackMlLayer& layer(std::size_t i) { return g().backml.layers[i]; }
};

// Runs 0x41 to 0x4A over a background of another class, which has to refuse them all without a
// render.
TEST_F(BackMlCalls, LayerCallsNeedAMultiLayerBackground) {
  set_current_object_class(*runtime, GraphObjectKind::BackN);
  const std::vector<std::int32_t> args{0, 1, 1, 1, 1};
  for (std::uint16_t n = 0x41; n <= 0x4A; ++n) {
    // Cuts the list to exactly the count the call requires, so that it can't be refused for too
    // few arguments instead of for the class.
    const std::vector<std::int32_t> some(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(backml_arg_count(n)));
    EXPECT_EQ(error_of(call(n, some)), fmt::format("91:{:02X}: current background is not BackML", n));
    EXPECT_EQ(left, some.size()) << "a refused call takes nothing";
  }
  EXPECT_EQ(renders(), 0u);
}

// One call 0x40 has to change the root object's class, its position, the multi-layer state and
// layer 0 together, and the position is kept in each of these places.
TEST_F(BackMlCalls, InitialisationMakesTheBackgroundAndItsFirstLayer) {
  ASSERT_TRUE(initialise(10, 20).is_done());
  const ObjectHandle root = kRootHandle;
  EXPECT_TRUE(current_background_is_backml(g()));
  EXPECT_EQ(g().objects.nodes.at(root).kind, GraphObjectKind::BackMl);
  const DisplayObject& object = g().display_objects.at(root);
  EXPECT_EQ(object.position, (IntPoint{10, 20}));
  EXPECT_EQ(object.background->class_position, (BackgroundState::ClassPosition{5, {10, 20}}));
  EXPECT_TRUE(g().backml.active);
  EXPECT_EQ(g().backml.anchor, (IntPoint{10, 20}));
  EXPECT_EQ(g().backml.selected_layer, 0u);
  const BackMlLayer expected =
      bound_backml_layer({10, 20}, kBackMlBitmap, kBackMlRevision, {3, 4}, {0x5A0000, 0x10000, 0x20000});
  EXPECT_EQ(layer(0), expected);
  // The layer next to the initialised one must still equal a default layer, so the settings went
  // to layer 0 alone.
  EXPECT_EQ(layer(1), BackMlLayer{});
  EXPECT_EQ(renders(), 1u);
}

// Whether the layers survive a repeated 0x40 depends on the class of the current background, so
// the test runs it once over BackMl and once over BackB.
TEST_F(BackMlCalls, SecondInitialisationKeepsTheOtherLayers) {
  ASSERT_TRUE(initialise().is_done());
  // The anchor (7, 8) on layer 3 is the mark that shows below whether the layers were kept or
  // cleared.
  ASSERT_TRUE(call(0x43, {3, 7, 8}).is_done());
  // Selecting layer 3 first gives the later check for 0 its meaning; otherwise the selection would
  // have been 0 all along.
  ASSERT_TRUE(call(0x41, {3}).is_done());
  ASSERT_TRUE(initialise(-5, -6, kBackMlOtherBitmap).is_done());
  EXPECT_EQ(layer(3).anchor, (IntPoint{7, 8}));
  EXPECT_EQ(layer(0).bitmap, kBackMlOtherBitmap);
  EXPECT_EQ(layer(0).bitmap_revision, kBackMlOtherRevision);
  EXPECT_EQ(layer(0).anchor, (IntPoint{-5, -6}));
  EXPECT_EQ(g().backml.selected_layer, 0u);

  // Over a background of another class the layers start again.
  set_current_object_class(*runtime, GraphObjectKind::BackB);
  ASSERT_TRUE(initialise().is_done());
  EXPECT_EQ(layer(3), BackMlLayer{});
  EXPECT_TRUE(g().backml.active);
}

TEST_F(BackMlCalls, FirstCheckRefusals) {
  // Each list breaks one rule of the first check. In "40 scale x 0" the seventh value is the zero;
  // 0x40 needs eight values, so the ninth, the bilinear flag, may be left out.
  const BackMlRefusal cases[] = {
      {"40 short", 0x40, {0, 0, kBackMlBitmap, 0, 0, 0, 1}, "91:40: expected at least 8 arguments, got 7"},
      {"40 scale x 0", 0x40, {0, 0, kBackMlBitmap, 0, 0, 0, 0, 1, 0}, "91:40: scale is zero"},
      {"40 no slot", 0x40, {0, 0, 99, 0, 0, 0, 1, 1, 0}, "91:40: bitmap is missing or outside registry"},
      {"40 above registry", 0x40, {0, 0, 0x4000, 0, 0, 0, 1, 1, 0}, "91:40: bitmap is missing or outside registry"},
      {"41 empty", 0x41, {}, "91:41: expected at least 1 arguments, got 0"},
      {"41 layer 8", 0x41, {8}, "91:41: layer index exceeds seven"},
      {"42 layer -1", 0x42, {-1, 1}, "91:42: layer index exceeds seven"},
      {"44 selector 10", 0x44, {0, 10}, "91:44: invalid blend selector"},
      {"45 short", 0x45, {0}, "91:45: expected at least 2 arguments, got 1"},
      {"45 257", 0x45, {0, 257}, "91:45: blend parameter exceeds256"},
      {"46 -1", 0x46, {0, -1, 0, 0}, "91:46: bitmap is missing or outside registry"},
      {"46 no slot", 0x46, {0, 50, 0, 0}, "91:46: bitmap is missing or outside registry"},
      {"47 scale y 0", 0x47, {0, 0, 0x10000, 0, 0}, "91:47: scale is zero"},
      {"47 short", 0x47, {0, 0, 0x10000}, "91:47: expected at least 4 arguments, got 3"},
  };
  ASSERT_TRUE(initialise().is_done());
  // A copy, so that the layers can be compared after all the refusals; the single render expected
  // at the end is the one from the initialisation.
  const BackMlState before = g().backml;
  for (const auto& c : cases) EXPECT_EQ(error_of(call(c.number, c.args)), c.error) << c.name;
  EXPECT_EQ(g().backml.layers, before.layers);
  EXPECT_EQ(renders(), 1u);
}

// The first check reads a call's values from the start of the list and the second from its end, so
// an extra value makes the two see different arguments.
TEST_F(BackMlCalls, SecondCheckReadsTheLastValues) {
  // The multi-layer class without the initialisation: the mode is off.
  set_current_object_class(*runtime, GraphObjectKind::BackMl);
  EXPECT_EQ(error_of(call(0x42, {0, 1})), "背景表示モードがマルチレイヤモードではありません");
  EXPECT_EQ(error_of(call(0x45, {0, 5})), "背景表示モードがマルチレイヤモードではありません");
  ASSERT_TRUE(initialise().is_done());
  // A leading extra value passes the first check (counted from the start) while the last k fail.
  const BackMlRefusal cases[] = {
      {"41 last layer 9", 0x41, {0, 9}, "指定されたレイヤー [ 9 ] は無効です"},
      {"45 last value 300", 0x45, {0, 10, 300},
       "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 300 ] が指定されました"},
      {"44 last value 11", 0x44, {0, 1, 11}, "無効なエフェクトモード [ 11 ] が指定されました"},
      {"46 last bitmap 0x4000", 0x46, {0, kBackMlBitmap, 0x4000, 0, 0},
       "無効なビットマップ番号 [ 16384 ] が指定されました"},
      {"46 last bitmap without slot", 0x46, {0, kBackMlBitmap, 0, 77, 0, 0}, "指定されたビットマップ [ 77 ] は無効です"},
      {"47 last scales", 0x47, {0, 0, 1, 1, 0, 0x10000, 0, 0}, "無効な伸縮倍率 [ 65536 , 0 ] が指定されました"},
      // 40's own check over its last nine: the bitmap moved one place on.
      {"40 last nine", 0x40, {0, 0, kBackMlBitmap, 99, 0, 0, 1, 1, 1, 0}, "指定されたビットマップ [ 99 ] は無効です"},
      {"40 last nine scales", 0x40, {0, 0, kBackMlBitmap, kBackMlBitmap, 0, 0, 1, 1, 0, 1},
       "無効な伸縮倍率 [ 1 , 0 ] が指定されました"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call(c.number, c.args)), c.error) << c.name;
  EXPECT_EQ(renders(), 1u);
}

TEST_F(BackMlCalls, LayerSettersStoreAndRenderOncePerChange) {
  ASSERT_TRUE(initialise().is_done());
  // The order matters: 0x46 clears the source velocity and 0x47 the transform velocities, so both
  // come before 0x49 and 0x4A, or the values expected below would be lost.
  const struct {
    std::uint16_t number;
    std::vector<std::int32_t> args;
  } changes[] = {
      {0x42, {2, 1}},       {0x43, {2, -4, 9}},          {0x44, {2, 193}},  {0x45, {2, 256}},
      {0x46, {2, kBackMlOtherBitmap, 30, 40}},           {0x47, {2, 0x10000, 0x18000, 0x8000, 1}},
      {0x48, {2, 5, 6}},    {0x49, {2, 1, -1}},          {0x4A, {2, 7, 8, 9}},
  };
  for (const auto& c : changes) {
    const std::size_t before = renders();
    ASSERT_TRUE(call(c.number, c.args).is_done()) << std::hex << c.number;
    // Compared with the count just before the call, so a setter that renders twice or not at all
    // is reported under its own number.
    EXPECT_EQ(renders(), before + 1) << std::hex << c.number;
  }
  // Layer 2 was not touched by the initialisation, so whatever differs from a default layer here
  // has to come from the nine calls above.
  BackMlLayer expected =
      bound_backml_layer({-4, 9}, kBackMlOtherBitmap, kBackMlOtherRevision, {30, 40}, {0x10000, 0x18000, 0x8000});
  expected.blend_mode = 193;
  expected.blend_level = 256;
  expected.angle_curve = 5;
  expected.scale_curve = 6;
  expected.source_velocity = {1, -1};
  expected.angle_velocity = 7;
  expected.scale_x_velocity = 8;
  expected.scale_y_velocity = 9;
  EXPECT_EQ(layer(2), expected);

  // A new bitmap stops the source velocity, a new transform the transform velocities.
  ASSERT_TRUE(call(0x46, {2, kBackMlBitmap, 0, 0}).is_done());
  EXPECT_EQ(layer(2).source_velocity, (IntPoint{0, 0}));
  ASSERT_TRUE(call(0x47, {2, 0, 0x10000, 0x10000, 0}).is_done());
  EXPECT_EQ(layer(2).angle_velocity, 0);
  EXPECT_EQ(layer(2).scale_y_velocity, 0);

  // A selection draws nothing; a short 46 checks its bitmap and does nothing more.
  const std::size_t before = renders();
  ASSERT_TRUE(call(0x41, {2}).is_done());
  EXPECT_EQ(g().backml.selected_layer, 2u);
  ASSERT_TRUE(call(0x46, {5, kBackMlOtherBitmap}).is_done());
  // Layer 5 has not been used before, so equality with a default layer shows that the short call
  // wrote nothing.
  EXPECT_EQ(layer(5), BackMlLayer{});
  // One reading covers both calls: neither the selection nor the short 0x46 may add a render.
  EXPECT_EQ(renders(), before);
}

}  // namespace
}  // namespace quillmere::app
