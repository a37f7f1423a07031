// Sub-pixel positions with pixel snapping and slaves carried along, the primary vector, the fixed
// parameter, the whole-pixel move of an object's own records, and the display-size request.
#include "quillmere-app/graph/src/model/fixed_position.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-app/system/src/system_metrics.hpp"

namespace quillmere::app {
namespace {

using Fixed = std::array<std::int32_t, 3>;

// Positions are fixed-point numbers with 16 fractional bits, so 0x10000 is one pixel and 0x8000
// half a pixel. The helpers keep the tests short: sprite() takes the next free sprite handle and
// own() records a master for a slave.
class FixedPosition : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  ObjectHandle sprite() {
    return create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  }
  // Returns a copy, so a position has to be read again after each move. It throws for a handle
  // without a display object, which fails the test.
  Fixed at(ObjectHandle h) { return g().display_objects.at(h).fixed_position; }
  void own(ObjectHandle slave, ObjectHandle master) { g().owners.insert_or_assign(slave, master); }
};

TEST_F(FixedPosition, PixelSnapRoundsXAndYButNeverZ) {
  const ObjectHandle s = sprite();
  struct Case {
    std::pair<std::int32_t, std::int32_t> snap;
    Fixed given, stored;
  };
  // The first snap value switches snapping on, the second is the mode. 0x18000 is 1.5 and goes to
  // 2; 0x27FFF lies just under 2.5 and also goes to 2. On the negative side -1.5 goes up to -1,
  // and -0x8001, just below -0.5, goes to -1 too.
  const Case cases[] = {
      {{1, 0}, {0x18000, 0x27FFF, 0}, {0x20000, 0x20000, 0}},
      {{1, 0}, {0x18000, 0x27FFF, 0x10000}, {0x18000, 0x27FFF, 0x10000}},  // mode 0 snaps only at z 0
      {{1, 1}, {0x18000, 0x27FFF, 0x18000}, {0x20000, 0x20000, 0x18000}},  // mode 1 whatever z is
      {{1, 0}, {-0x18000, -0x8001, 0}, {-0x10000, -0x10000, 0}},          // halves go up
      {{0, 1}, {0x18000, 0x27FFF, 0}, {0x18000, 0x27FFF, 0}},
  };
  for (const Case& c : cases) {
    g().display_objects.at(s).pixel_snap = c.snap;
    set_object_position(*runtime, neighbours, s, c.given[0], c.given[1], c.given[2]);
    EXPECT_EQ(at(s), c.stored) << c.given[0] << " snap " << c.snap.first << "," << c.snap.second;
    // The position is also kept in object_vectors, and both copies must hold the snapped value,
    // not the given one.
    EXPECT_EQ(g().object_vectors.at(s).fixed_position, c.stored);
  }
}

TEST_F(FixedPosition, SlavesKeepTheirDisplacement) {
  const ObjectHandle master = sprite();
  const ObjectHandle slave = sprite();
  const ObjectHandle grandchild = sprite();
  const ObjectHandle bare = 0x4000;  // known by a flag only, no display object yet
  own(slave, master);
  own(grandchild, slave);
  own(bare, master);
  g().enabled_flags[bare] = 1;
  g().display_objects.at(slave).fixed_position = {0x50000, 0x20000, 0};
  g().display_objects.at(grandchild).fixed_position = {0x60000, 0, 0x1000};
  // The master moves from 0 to one pixel, and that difference is added down the chain: the slave
  // goes from 5 to 6 and the grandchild from 6 to 7. Their y and z values stay as they were.
  set_object_position(*runtime, neighbours, master, 0x10000, 0, 0);
  EXPECT_EQ(at(master), (Fixed{0x10000, 0, 0}));
  EXPECT_EQ(at(slave), (Fixed{0x60000, 0x20000, 0}));
  EXPECT_EQ(at(grandchild), (Fixed{0x70000, 0, 0x1000}));
  EXPECT_EQ(at(bare), (Fixed{0x10000, 0, 0})) << "a slave without a display object gets one";

  // A snapped master carries its slaves by the snapped displacement; their own snap applies after.
  g().display_objects.at(master).pixel_snap = {1, 0};
  g().display_objects.at(slave).pixel_snap = {1, 1};
  // The request is 1.5625 pixels, which snaps to 2. The slaves therefore move by the full pixel
  // the master really moved and not by the requested 0x9000, taking the slave from 0x60000 to
  // 0x70000.
  set_object_position(*runtime, neighbours, master, 0x10000 + 0x9000, 0, 0);  // snaps to 0x20000
  EXPECT_EQ(at(master), (Fixed{0x20000, 0, 0}));
  EXPECT_EQ(at(slave), (Fixed{0x70000, 0x20000, 0}));
  EXPECT_EQ(at(grandchild), (Fixed{0x80000, 0, 0x1000}));
}

TEST_F(FixedPosition, OwnerLoopsMoveEachObjectOnceAndUnknownHandlesNothing) {
  const ObjectHandle a = sprite();
  const ObjectHandle b = sprite();
  // Each object owns the other. The walk has to remember whom it has moved, or it wouldn't end; b
  // goes from 3 to 4 pixels once, and a isn't carried along a second time by its own slave.
  own(a, b);
  own(b, a);
  g().display_objects.at(b).fixed_position = {0x30000, 0, 0};
  set_object_position(*runtime, neighbours, a, 0x10000, 0, 0);
  EXPECT_EQ(at(a), (Fixed{0x10000, 0, 0}));
  EXPECT_EQ(at(b), (Fixed{0x40000, 0, 0}));

  // An unknown handle is ignored without leaving a record behind in either map.
  set_object_position(*runtime, neighbours, 0x12345, 1, 2, 3);
  EXPECT_FALSE(g().display_objects.contains(0x12345));
  EXPECT_FALSE(g().object_vectors.contains(0x12345));

  // With the class-position flag the object also moves in whole pixels by its class.
  const ObjectHandle plain = sprite();
  const ObjectHandle by_class = sprite();
  own(by_class, plain);
  // The flag is cleared for the master alone, so a single call for the slave is expected. The
  // slave goes from x = 3 to 5 pixels, and its y of half a pixel becomes 0 in the whole-pixel
  // move.
  g().display_objects.at(plain).class_position_flag = 0;
  g().display_objects.at(by_class).fixed_position = {0x30000, 0, 0};
  log->calls.clear();
  set_object_position(*runtime, neighbours, plain, 0x20000, 0x8000, 0);
  EXPECT_EQ(log->calls, (std::vector<std::string>{"knob_base_moved " + std::to_string(by_class) + " 5 0"}));
}

TEST_F(FixedPosition, PrimaryVectorReachesEverySlave) {
  const ObjectHandle master = sprite();
  const ObjectHandle slave = sprite();
  const ObjectHandle grandchild = sprite();
  own(slave, master);
  own(grandchild, slave);
  // With this link the three form a ring. The call starts at the slave, goes on to the grandchild
  // and so reaches the master as well, which makes all three carry the vector.
  own(master, grandchild);  // a loop ends too
  set_object_primary_vector(*runtime, neighbours, slave, 1, 2, 3);
  for (ObjectHandle h : {master, slave, grandchild}) EXPECT_EQ(g().object_vectors.at(h).primary, (Fixed{1, 2, 3}));
  set_object_primary_vector(*runtime, neighbours, 0x12345, 1, 2, 3);
  EXPECT_FALSE(g().object_vectors.contains(0x12345));
}

TEST_F(FixedPosition, FixedParameterReachesTheSubtree) {
  const ObjectHandle master = sprite();
  const ObjectHandle slave = sprite();
  own(slave, master);
  DisplayObject& transform = g().display_objects.at(slave);
  // The slave alone is in mode 5, so it alone gets "mode5-transition-current". 0x28000 is 2.5, of
  // which the whole part 2 is stored.
  transform.properties[std::string(kSpriteModeProperty)] = 5;
  transform.properties["mode5-secondary-parameter"] = 3;
  log->calls.clear();
  set_object_fixed_parameter(*runtime, neighbours, master, 0x28000);
  for (ObjectHandle h : {master, slave}) {
    EXPECT_EQ(g().display_objects.at(h).fixed_parameter, 0x28000);
    EXPECT_EQ(g().display_objects.at(h).parameters.at(0x35), (std::pair{0x28000, 0}));
  }
  EXPECT_EQ(transform.properties.at("mode5-transition-current"), 2);
  EXPECT_FALSE(g().display_objects.at(master).properties.contains("mode5-transition-current"));
  // The order matters here: mask and effector of the master are both finished before the slave's
  // turn comes.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"build_sprite_mask " + std::to_string(master),
                                                  "update_effector " + std::to_string(master),
                                                  "build_sprite_mask " + std::to_string(slave),
                                                  "update_effector " + std::to_string(slave)}));
}

TEST_F(FixedPosition, MoveToWritesTheObjectsOwnRecords) {
  const ObjectHandle s = sprite();
  g().image_cache[s] = ObjectImageCacheEntry{};
  // The same point is kept in three records, as integers in the display object and as floats in
  // the image cache and the node. They have to agree after a move.
  move_object_to(*runtime, neighbours, s, 30, -4);
  EXPECT_EQ(g().display_objects.at(s).position, (IntPoint{30, -4}));
  EXPECT_EQ((std::pair{g().image_cache.at(s).x, g().image_cache.at(s).y}), (std::pair{30.0f, -4.0f}));
  EXPECT_EQ((std::pair{g().objects.nodes.at(s).x, g().objects.nodes.at(s).y}), (std::pair{30.0f, -4.0f}));
}

// The request the Sys80 display call raises for the frame loop (the system area's operation).
TEST(DisplaySizeRequest, SelectedModeScreenSizeOrNothing) {
  RuntimeState runtime;
  runtime.display.logical_width = 1280;
  runtime.display.logical_height = 720;
  WindowState& w = runtime.system.window;
  w.current_mode_index = 3;
  runtime.display.modes[3] = {1, 800, 600};
  refresh_display_size_request(runtime);
  EXPECT_EQ(w.window_size_request, (WindowSizeRequest{1, 800, 600}));
  // The selected mode still exists but is switched off, so the request falls back to the display's
  // logical size of 1280 by 720.
  runtime.display.modes[3].enabled = 0;
  refresh_display_size_request(runtime);
  EXPECT_EQ(w.window_size_request, (WindowSizeRequest{1, 1280, 720}));
  // The request is emptied first so that a leftover one can't be mistaken for a new one. With the
  // window's own logical size in force and its width 0, no request may be raised.
  w.window_size_request = {};
  w.logical_size_unset = 0;
  w.logical = {0, 600};
  refresh_display_size_request(runtime);
  EXPECT_EQ(w.window_size_request, WindowSizeRequest{});
}

}  // namespace
}  // namespace quillmere::app
