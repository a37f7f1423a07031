// Object alpha: the targets an alpha change reaches and their order, the clamping of the tracked setter,
// the routing of the multi-layer background and of the transition sprites, and the multiplier.
#include "quillmere-app/graph/src/model/alpha.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

// Tests drive the alpha setters and read the outcome back from three places: the display records,
// the stored pictures and the fixture's call log. A test makes its objects with sprite() or a
// class change, links them with own(), calls a setter, then checks through transparency() and
// rendered(). Depending on the object's kind and mode, the value lands in the display record, in a
// background layer or in a transition. Owner links have to be in place before the setter runs,
// because the affected objects are worked out from the owner table.
class Alpha : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  ObjectHandle sprite() {
    return create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  }
  // The table is keyed by slave, so a slave has one master and a second call for the same slave
  // replaces it.
  void own(ObjectHandle slave, ObjectHandle master) { g().owners.insert_or_assign(slave, master); }
  // at() throws for a handle without a record, so a check cannot create the record it is looking
  // for.
  std::int32_t transparency(ObjectHandle handle) { return g().display_objects.at(handle).transparency; }
  // The objects whose background effect was rendered, in order.
  std::vector<std::string> rendered() {
    std::vector<std::string> out;
    // The prefix with its trailing space is 25 characters long, so "render_background_effect 12"
    // leaves "12".
    for (const std::string& call : log->calls)
      if (call.starts_with("render_background_effect ")) out.push_back(call.substr(25));
    return out;
  }
};

TEST_F(Alpha, NoObjectChangesNothing) {
  // The no-object handle has to be turned away before any table is touched, because a setter given
  // an unknown handle creates entries for it, as the window case in the next test shows.
  set_object_alpha(*runtime, neighbours, kNoObject, 0);
  set_object_alpha_multiplier(*runtime, neighbours, kNoObject, 0);
  EXPECT_FALSE(g().objects.nodes.contains(kNoObject));
  EXPECT_TRUE(g().display_objects.empty());
  EXPECT_TRUE(log->calls.empty());
}

// The tracked setter holds values to 0..256, while the plain one keeps 300 and -5. One sprite can
// serve all the cases because each call overwrites the value before it.
TEST_F(Alpha, TrackedClampsAndUntrackedStoresAsGiven) {
  struct Case {
    bool tracked;
    std::int32_t value, stored;
  };
  const Case cases[] = {{true, 300, 256}, {true, -5, 0}, {true, 128, 128}, {false, 300, 300}, {false, -5, -5}};
  const ObjectHandle target = sprite();
  for (const Case& c : cases) {
    (c.tracked ? set_object_alpha_tracked : set_object_alpha)(*runtime, neighbours, target, c.value);
    EXPECT_EQ(transparency(target), c.stored) << c.tracked << " " << c.value;
  }
  // An unknown handle gets a node of its family and a display object.
  const auto window = static_cast<ObjectHandle>(0xB0000003u);
  set_object_alpha(*runtime, neighbours, window, 7);
  EXPECT_EQ(node_kind(g(), window), static_cast<std::uint8_t>(GraphObjectKind::Window));
  EXPECT_EQ(transparency(window), 7);
}

TEST_F(Alpha, MasterThenEachSlaveWithItsOwnThenTheKnobsTarget) {
  const ObjectHandle master = sprite();
  const ObjectHandle first = sprite();
  const ObjectHandle below_first = sprite();
  const ObjectHandle second = sprite();
  own(first, master);
  own(second, master);
  own(below_first, first);
  own(master, below_first);  // a loop of masters ends at the visited set
  // The walk is depth first: the slave of first comes before second, although second is a direct
  // slave of master. The loop makes master a slave of below_first, yet it is listed once.
  EXPECT_EQ(object_alpha_targets(g(), master), (std::vector<ObjectHandle>{master, first, below_first, second}));

  set_object_alpha(*runtime, neighbours, master, 90);
  EXPECT_EQ(rendered(), (std::vector<std::string>{std::to_string(master), std::to_string(first),
                                                  std::to_string(below_first), std::to_string(second)}));
  for (ObjectHandle handle : {master, first, below_first, second}) EXPECT_EQ(transparency(handle), 90);

  // A knob's alpha reaches the object it moves.
  const auto knob = static_cast<ObjectHandle>(0xF0000000u);
  const ObjectHandle target = sprite();
  // The knob is linked through the knob table and not through owners, so this covers a second way
  // for a value to spread.
  g().knobs[knob].target = target;
  set_object_alpha(*runtime, neighbours, knob, 40);
  EXPECT_EQ(transparency(knob), 40);
  EXPECT_EQ(transparency(target), 40);
}

// The tracked call does not clamp here: 300 reaches layer 3 whole, and the object's own
// transparency stays 0. The log holds a single layer render and no background effect render.
TEST_F(Alpha, MultiLayerBackgroundTakesTheRawValueOnItsSelectedLayer) {
  const ObjectHandle back = set_current_object_class(*runtime, GraphObjectKind::BackMl);
  g().backml.selected_layer = 3;
  set_object_alpha_tracked(*runtime, neighbours, back, 300);
  EXPECT_EQ(g().backml.layers[3].blend_level, 300);
  EXPECT_EQ(g().backml.layers[0].blend_level, 0);
  EXPECT_EQ(transparency(back), 0);
  EXPECT_EQ(log->calls, (std::vector<std::string>{"render_backml_layers"}));
}

// Selectors -1, 0 and 3 set the transparency, 1 sets the transition, 2 sets both and 5 sets
// neither.
TEST_F(Alpha, TransitionSpritesRouteTheValueByTheirSelector) {
  register_runtime_bitmap(g(), 1, image::RgbaImage{1, 1, {0, 0, 0, 0}}, 2);
  register_runtime_bitmap(g(), 2, image::RgbaImage{1, 1, {200, 200, 200, 200}}, 2);
  struct Case {
    std::int32_t mode, selector;
    bool transparency, transition;
  };
  // Mode 1 by its record's selector; modes 5 and 6 by their secondary parameter while they show a
  // secondary bitmap.
  const Case cases[] = {
      {1, -1, true, false}, {1, 0, true, false}, {1, 3, true, false}, {1, 1, false, true}, {1, 2, true, true},
      {1, 5, false, false}, {5, 1, false, true},  {6, 1, false, true}, {6, 0, true, false}, {6, 5, false, false},
      {5, 2, true, true},
  };
  for (const Case& c : cases) {
    // A new sprite for each case keeps earlier values out, so a 0 below means that the setter did
    // not write there.
    const ObjectHandle target = sprite();
    if (c.mode == 1) {
      g().mode1_records[target] = {1, 2, 0, 0, 0, c.selector};
    } else {
      set_display_object_mode(g(), target, c.mode);
      auto& properties = display_object_entry(g(), target).properties;
      // Modes 5 and 6 keep their selector in properties whose names carry the mode number, not in
      // a mode 1 record.
      properties[fmt::format("mode{}-secondary-bitmap", c.mode)] = 2;
      properties[fmt::format("mode{}-secondary-parameter", c.mode)] = c.selector;
    }
    set_object_alpha(*runtime, neighbours, target, 128);
    EXPECT_EQ(transparency(target), c.transparency ? 128 : 0) << c.mode << " " << c.selector;
    if (c.mode == 1) {
      EXPECT_EQ(g().mode1_records.at(target).transition_value, c.transition ? 128 : 0) << c.selector;
      // The blended picture is stored under the sprite's handle exactly when the value went to the
      // transition.
      EXPECT_EQ(g().images.images.contains(fmt::format("runtime:transition:{}", target)), c.transition);
    } else {
      const auto& properties = g().display_objects.at(target).properties;
      const auto current = properties.find(fmt::format("mode{}-transition-current", c.mode));
      // A missing property counts the same as one with another value: the transition was not
      // reached.
      EXPECT_EQ(current != properties.end() && current->second == 128, c.transition) << c.mode << " " << c.selector;
    }
  }
}

// With neither a secondary nor a mask, level 128 halves the colours toward black: 100 * 128 >> 8 =
// 50 and 50 gives 25. The picture's alpha stays 255.
TEST_F(Alpha, MaskedBackgroundPictureFollowsItsTransparency) {
  register_runtime_bitmap(g(), 1, image::RgbaImage{1, 1, {100, 50, 0, 255}}, 1);
  const ObjectHandle back = set_current_object_class(*runtime, GraphObjectKind::BackF);
  ASSERT_TRUE(configure_masked_background(*runtime, neighbours, back, {{}, 1, {}, -1, -1, 0}));
  set_object_alpha(*runtime, neighbours, back, 128);
  EXPECT_EQ(g().images.images.at("runtime:backf:0:primary").pixels, (std::vector<std::uint8_t>{50, 25, 0, 255}));
  EXPECT_EQ(log->calls, (std::vector<std::string>{"render_background_effect 0", "update_effector 0"}));
}

// The multiplier spreads over owner links like the alpha does, and the objects are rendered in the
// same master-first order.
TEST_F(Alpha, MultiplierReachesEverySlaveAndRebuildsTheirPictures) {
  const ObjectHandle master = sprite();
  const ObjectHandle first = sprite();
  const ObjectHandle second = sprite();
  own(first, master);
  own(second, master);
  set_object_alpha_multiplier(*runtime, neighbours, master, 128);
  for (ObjectHandle handle : {master, first, second}) EXPECT_EQ(g().display_objects.at(handle).alpha_multiplier, 128);
  EXPECT_EQ(rendered(), (std::vector<std::string>{std::to_string(master), std::to_string(first),
                                                  std::to_string(second)}));
  // The multiplier is a separate factor, so the transparency keeps its starting 0.
  EXPECT_EQ(transparency(master), 0);
}

TEST_F(Alpha, SnapshotsAndTransparencyLookup) {
  EXPECT_EQ(object_alpha_snapshot(g().display_objects, 5), (AlphaSnapshot{0, 0, 1.0f}));
  EXPECT_EQ(display_object_transparency(g().display_objects, 5), 0);
  // Handle 5 had no record before the two lookups and has one after them, so this read path can
  // insert into the table.
  EXPECT_TRUE(g().display_objects.contains(5));
  DisplayObject& record = g().display_objects.at(5);
  record.transparency = 64;
  record.blend_mode = 2;
  record.alpha_multiplier = 128;  // (256 * 64 * 128) >> 16 = 32
  // The last member is the remaining opacity: 1 - 32 / 256 = 0.875.
  EXPECT_EQ(object_alpha_snapshot(g().display_objects, 5), (AlphaSnapshot{64, 32, 0.875f}));
}

}  // namespace
}  // namespace quillmere::app
