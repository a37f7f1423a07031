// Knobs and object geometry: the quantised axes placed and dragged, the wheel and the right press, drags
// through the router, the measured size and screen rectangle of objects, and the move that reaches every
// record of an object (mode-5 origin offsets, anchored windows, an anchor cycle).

#include <bit>
#include <memory>

#include <gtest/gtest.h>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/knobs_groups.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-app/input/src/input_routing.hpp"
#include "quillmere-app/input/src/input_service.hpp"
#include "quillmere-app/input/src/knobs.hpp"
#include "quillmere-app/input/src/object_geometry.hpp"

namespace quillmere::app {
namespace {

// Checks that a knob's logical position and the place of its target on the screen stay in step,
// and that moving a graph object reaches the records kept for it. Input enters through route(),
// RoutedInput finds the knob, and the logical position, event fields and target position change
// with it. A press makes a knob the active one and later moves act on that, so a test places the
// target before pressing on it. The geometry tests work on the graph records directly.
constexpr ObjectHandle kKnobHandle = static_cast<ObjectHandle>(0xF0000000u);

// The library's input service over the graph fixture's recording neighbours, with one sprite as the
// target of one knob.
struct KnobFixture : testing::GraphFixture {
  std::shared_ptr<testing::RecordingGraph> graph = std::make_shared<testing::RecordingGraph>(log);
  std::shared_ptr<RoutedInput> routed = std::make_shared<RoutedInput>();
  GraphNeighbours through_routed = neighbours;  // the neighbours with the routed service as input
  ObjectHandle target = 0;

  KnobFixture() {
    routed->attach_graph(graph);
    routed->attach_graph_neighbours(neighbours);
    through_routed.input = routed;
    target = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
    // This 20 x 20 thumb is behind the numbers in the knob tests: an axis travels its range less
    // 20 pixels, so a range of 100 gives 80.
    ObjectImageCacheEntry& image = g().image_cache[target];
    image.width = 20;
    image.height = 20;
    g().draw_enabled_flags[target] = 1;  // sprites are made hidden
  }
  GraphState& g() { return runtime->graph; }
  // A knob at base (10, 5) whose x axis has `steps` positions over `range` pixels; no travel on y.
  KnobObject& knob(std::int32_t steps, std::int32_t range) {
    KnobObject& k = g().knobs[kKnobHandle];
    k.target = target;
    k.base_x = 10;
    k.base_y = 5;
    k.steps_x = steps;
    k.range_x = range;
    k.range_y = 20;
    k.enabled = true;
    return k;
  }
  IntPoint target_position() { return g().display_objects.at(target).position; }
  // Packs x and y as float bits in the first two words. For the wheel, x carries the wheel delta
  // instead of a coordinate.
  void route(std::uint8_t kind, float x, float y) {
    routed->route_runtime_input(*runtime, {kind, {std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y), 0}});
  }
  std::vector<QueuedEventWords> fifo() const {
    return {runtime->system.events.queue.begin(), runtime->system.events.queue.end()};
  }
};

// Travel is the range less the 20-pixel thumb, split into steps - 1 gaps. Five steps over 120 give
// 100 / 4 = 25 pixels, so position 3 lies at 75; a drag to 87 is 3.48 gaps and stays at 3, while
// 88 is 3.52 and goes to 4. Zero steps means one position per pixel, and a drag to 95 is held at
// 80.
TEST(Knobs, AxesPlaceTheTargetAndDragsSnapToTheNearestPosition) {
  struct Case {
    const char* name;
    std::int32_t steps, range, logical;
    std::int32_t placed_offset;  // target x - base x
    std::int32_t drag_pixel;     // pointer offset from the track's start
    std::int32_t dragged;        // logical x afterwards
  };
  const Case cases[] = {
      {"pixel positions", 0, 100, 80, 80, 95, 80},
      {"two positions: the last is the whole travel", 2, 100, 1, 80, 30, 0},
      {"five positions over 100: 25 pixels apart", 5, 120, 3, 75, 87, 3},
      {"five positions, just past the half step", 5, 120, 3, 75, 88, 4},
      {"one position", 1, 120, 0, 0, 60, 0},
      {"no travel", 3, 20, 0, 0, 50, 0},
  };
  for (const Case& c : cases) {
    KnobFixture f;
    KnobObject& k = f.knob(c.steps, c.range);
    k.logical_x = c.logical;
    f.routed->knob_scroll_to(*f.runtime, kKnobHandle);
    EXPECT_EQ(f.target_position(), (IntPoint{10 + c.placed_offset, 5})) << c.name;
    // No press was routed here, so the knob that the drag acts on is set by hand.
    f.g().active_knob = kKnobHandle;
    knob_drag_move(*f.runtime, f.through_routed, 10.0f + static_cast<float>(c.drag_pixel), 5.0f);
    EXPECT_EQ(k.logical_x, c.dragged) << c.name;
    EXPECT_EQ(f.target_position().x, 10 + knob_axis_offset(c.range, 20, c.steps, c.dragged)) << c.name;
  }
}

TEST(Knobs, LimitsStepsAndTheStoredPosition) {
  // The step is 16.16 fixed point: 100 pixels of travel over 4 gaps is 25, and 25 << 16 =
  // 0x190000. The limit is the greatest logical position: steps - 1, or 0 where nothing can
  // travel.
  EXPECT_EQ(knob_axis_step(120, 20, 5), 0x190000u);
  EXPECT_EQ(knob_axis_limit(120, 20, 5), 4);
  EXPECT_EQ(knob_axis_limit(100, 20, 2), 1);
  EXPECT_EQ(knob_axis_limit(20, 20, 0), 0);
  KnobObject k;
  k.range_x = 10;
  k.range_y = 10;
  // A 0.4-pixel thumb counts as 1: nine pixels of travel.
  EXPECT_TRUE(set_knob_position(k, 9, 0, 0.4f, 0.4f));
  EXPECT_FALSE(set_knob_position(k, 10, 0, 0.4f, 0.4f));
  EXPECT_EQ(k.logical_x, 9);
  // x in range, y out of it: x is stored all the same.
  EXPECT_FALSE(set_knob_position(k, 3, 10, 0.4f, 0.4f));
  EXPECT_EQ(k.logical_x, 3);
  EXPECT_EQ(k.logical_y, 0);
}

TEST(Knobs, TheWheelStepsTheFrontKnobOfTheWatchList) {
  KnobFixture f;
  EXPECT_FALSE(knob_wheel(*f.runtime, f.through_routed, -120)) << "empty watch list";
  // Neither handle has a knob yet. The call drops the stale front one and answers false without
  // trying the next, which is why kKnobHandle stays on the list and is found by the later wheel
  // event.
  f.g().knob_watch_list = {kKnobHandle + 5, kKnobHandle};
  EXPECT_FALSE(knob_wheel(*f.runtime, f.through_routed, -120)) << "stale front handle";
  EXPECT_EQ(f.g().knob_watch_list, (std::deque<ObjectHandle>{kKnobHandle}));

  KnobObject& k = f.knob(0, 20);
  k.steps_y = 4;  // limit 3
  k.range_y = 80;
  // A negative delta raises logical y. The travel of 80 - 20 = 60 has three gaps of 20, so
  // position 1 puts the target at y = 5 + 20 = 25.
  f.route(kInputWheel, -120, 0);
  EXPECT_EQ(k.logical_y, 1);
  EXPECT_EQ(k.event_dy, 1);
  EXPECT_EQ(k.event_blocked, 0);
  EXPECT_TRUE(k.event_pending);
  EXPECT_TRUE(k.changed) << "an accepted step is a change for Graph90_DB";
  EXPECT_EQ(f.target_position().y, 5 + knob_axis_offset(80, 20, 4, 1));
  EXPECT_FALSE(f.runtime->input.press_counts.contains(15)) << "the knob took the wheel step";

  k.logical_y = 0;
  k.event_pending = false;
  k.changed = false;
  const IntPoint before = f.target_position();
  // Position 0 cannot go lower, yet the wheel event still counts as taken: the result is true, and
  // the attempt is reported as event_dy -1 with event_blocked 1.
  EXPECT_TRUE(knob_wheel(*f.runtime, f.through_routed, 120));
  EXPECT_EQ(k.logical_y, 0);
  EXPECT_EQ(k.event_dy, -1);
  EXPECT_EQ(k.event_blocked, 1) << "refused at the top";
  EXPECT_TRUE(k.event_pending);
  EXPECT_EQ(f.target_position(), before) << "a refused step places nothing";
  EXPECT_FALSE(k.changed) << "a refused step is no change";
  EXPECT_TRUE(knob_wheel(*f.runtime, f.through_routed, 0.0f));
  EXPECT_EQ(k.event_dy, -1) << "a zero step changes nothing";
}

TEST(Knobs, ThroughTheRouterAPressDragsAndARightPressMarks) {
  KnobFixture f;
  KnobObject& k = f.knob(0, 100);  // travel 80 pixels
  k.relative_mode = 1;
  f.routed->knob_scroll_to(*f.runtime, kKnobHandle);  // the target at (10, 5), 20 x 20
  // The target spans 10 to 29 by 5 to 24, so the press lands 5 pixels in from its top left corner
  // on both axes. That grab offset is taken off later pointer positions: 45 - 5 = 40, less the
  // base of 10 gives 30.
  f.route(kInputLeftPress, 15, 10);
  EXPECT_EQ(f.g().active_knob, kKnobHandle);
  EXPECT_EQ(f.fifo(), (std::vector<QueuedEventWords>{{3, 1, 0}, {0x1000, kKnobHandle, 0}}));
  EXPECT_FALSE(f.runtime->input.press_counts.contains(1)) << "the knob took the press";
  EXPECT_EQ(std::pair(k.grab_x, k.grab_y), std::pair(5.0f, 5.0f));
  EXPECT_FALSE(k.changed);
  f.route(kInputPointerMove, 45, 10);  // the thumb's corner at 40: 30 pixels along
  EXPECT_EQ(k.logical_x, 30);
  EXPECT_TRUE(k.changed) << "a drag that moves the value is a change for Graph90_DB";
  EXPECT_EQ(f.target_position(), (IntPoint{40, 5}));
  // 500 lies far past the track and is held at the travel of 80. The release leaves
  // knob_release_pending at 1; after end_knob_drag the newest event is 0x1001, and both that flag
  // and the active knob are clear.
  f.route(kInputLeftRelease, 500, 10);
  EXPECT_EQ(k.logical_x, 80) << "the release drags to the end of the track";
  EXPECT_EQ(f.runtime->input.knob_release_pending, 1);
  f.routed->end_knob_drag(*f.runtime, kKnobHandle);
  EXPECT_EQ(f.fifo().back(), (QueuedEventWords{0x1001, kKnobHandle, 0}));
  EXPECT_EQ(f.g().active_knob, 0);
  EXPECT_EQ(f.runtime->input.knob_release_pending, 0);
  f.routed->end_knob_drag(*f.runtime, kKnobHandle);
  EXPECT_EQ(f.fifo().size(), 3u) << "no drag, no event";

  // A drag whose knob lost its drag switch ends at the next move.
  f.route(kInputLeftPress, 95, 10);
  // The press at 95 was a hit because the thumb rests at 10 + 80 = 90 after the earlier release.
  // With the switch off, the next move ends the drag and queues 0x1001 without waiting for a
  // release.
  k.enabled = false;
  f.route(kInputPointerMove, 96, 10);
  EXPECT_EQ(f.g().active_knob, 0);
  EXPECT_EQ(f.fifo().back(), (QueuedEventWords{0x1001, kKnobHandle, 0}));

  k.enabled = true;
  // This kind has the button number in the first word and the coordinates after it, so route(),
  // which puts x first, cannot build it.
  f.routed->route_runtime_input(*f.runtime, {kInputButtonPress, {2, std::bit_cast<std::uint32_t>(95.0f),
                                                                 std::bit_cast<std::uint32_t>(10.0f)}});
  EXPECT_TRUE(k.right_pressed);
  EXPECT_EQ(f.runtime->input.right_press_taken, 1);
}

TEST(Knobs, TheKnobUnderThePointerIsTheTopmost) {
  KnobFixture f;
  f.knob(0, 100);
  const ObjectHandle second = kKnobHandle + 1;
  // Both knobs share one target, so their draw-order keys are equal and the handle decides.
  f.g().knobs[second] = f.g().knobs.at(kKnobHandle);
  f.routed->knob_scroll_to(*f.runtime, kKnobHandle);
  EXPECT_EQ(knob_at_point(*f.runtime, f.through_routed, 12, 7), second) << "equal keys: the greater handle";
  EXPECT_EQ(knob_at_point(*f.runtime, f.through_routed, 31, 7), std::nullopt);

  // The first knob moves to a sprite of another draw-order key over the same place.
  const ObjectHandle other = create_display_object(*f.runtime, f.neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  f.g().display_objects.at(other).priority = 5;
  f.g().draw_enabled_flags[other] = 1;
  f.g().image_cache[other] = f.g().image_cache.at(f.target);
  f.g().knobs.at(kKnobHandle).target = other;
  const auto upper = object_order_key(f.g(), other), lower = object_order_key(f.g(), f.target);
  ASSERT_TRUE(upper && lower);
  ASSERT_NE(*upper, *lower);
  // The expected knob follows from the computed keys, so the test does not depend on how priority
  // enters them. The assertion above rules out a tie, which the handle would settle.
  EXPECT_EQ(knob_at_point(*f.runtime, f.through_routed, 12, 7), *upper > *lower ? kKnobHandle : second);
}

// --- Geometry ---

TEST(ObjectGeometry, SizesAndScreenRectangles) {
  testing::GraphFixture f;
  GraphState& g = f.runtime->graph;
  const DisplayOffsets none;
  EXPECT_EQ(object_image_size(g, 77).width, 1.0f);
  EXPECT_EQ(object_image_size(g, 77).height, 1.0f);
  g.display_objects[77].primary_bitmap = 5;
  g.bitmap_sizes[5] = {64, 32};
  EXPECT_EQ(object_image_size(g, 77).width, 64.0f);
  // Without a size for the primary, the third bitmap is measured before the second.
  g.display_objects[77].secondary_bitmap = 6;
  g.display_objects[77].third_bitmap = 8;
  g.bitmap_sizes[6] = {16, 16};
  g.bitmap_sizes[8] = {24, 12};
  g.bitmap_sizes.erase(5);
  EXPECT_EQ(object_image_size(g, 77).width, 24.0f);
  g.bitmap_sizes.erase(8);
  EXPECT_EQ(object_image_size(g, 77).width, 16.0f);
  g.bitmap_sizes[5] = {64, 32};
  // A layer set takes precedence over the primary bitmap just restored. The two queries pick
  // opposite ends: the size comes from 90, the rectangle from 91, or from 90 once 91 is hidden.
  g.layer_sets[77] = {91, 90};
  g.image_cache[90].width = 7;
  g.image_cache[91].width = 9;
  EXPECT_EQ(object_image_size(g, 77).width, 7.0f) << "the lowest layer";
  EXPECT_EQ(object_screen_rect(g, none, 77), (FloatRect{0, 0, 9, 1})) << "the highest shown layer";
  g.image_cache[91].visible = 0;
  g.image_cache[90].x = 3;
  EXPECT_EQ(object_screen_rect(g, none, 77), (FloatRect{3, 0, 7, 1}));

  // The object's own image entry now wins over its layers. Width 0.5 counts as 1 before the scale
  // is applied, and the sign of the scale is dropped: 1 x 2 = 2, where 0.5 x 2 would give 1.
  ObjectImageCacheEntry& own = g.image_cache[77];
  own = {};
  own.x = 4;
  own.y = 6;
  own.width = 0.5f;
  own.height = 40;
  own.scale_x = -2;
  EXPECT_EQ(object_screen_rect(g, none, 77), (FloatRect{4, 6, 2, 40}));
  g.enabled_flags[77] = 0;
  EXPECT_EQ(object_screen_rect(g, none, 77), std::nullopt) << "disabled";
  g.enabled_flags[77] = 1;
  g.draw_enabled_flags[77] = 2;
  EXPECT_EQ(object_screen_rect(g, none, 77), std::nullopt) << "a shown flag other than 1";
  EXPECT_EQ(object_screen_rect(g, none, 12345), std::nullopt);
}

TEST(ObjectGeometry, AMoveReachesEveryRecordAndAnchoredWindowsFollow) {
  testing::GraphFixture f;
  GraphState& g = f.runtime->graph;
  DisplayObject& sprite = g.display_objects[200];
  sprite.properties = {{"target-object-mode", 5}, {"mode5-origin-offset-x", 10}, {"mode5-origin-offset-y", -4}};
  g.image_cache[200];
  move_object_to(*f.runtime, f.neighbours, 200, 100, 50);
  // In target-object mode 5 the image goes to the requested point less the offset, 100 - 10 = 90
  // and 50 + 4 = 54. The display object and the node keep the requested point itself.
  EXPECT_EQ(std::pair(g.image_cache.at(200).x, g.image_cache.at(200).y), std::pair(90.0f, 54.0f));
  EXPECT_EQ(g.display_objects.at(200).position, (IntPoint{100, 50}));
  EXPECT_EQ(std::pair(g.objects.nodes.at(200).x, g.objects.nodes.at(200).y), std::pair(100.0f, 50.0f));
  move_object_to(*f.runtime, f.neighbours, 200, 2.5f, -2.5f);
  EXPECT_EQ(g.display_objects.at(200).position, (IntPoint{3, -3})) << "halves away from zero";
  // An object's position record follows the move; a move makes none for an object without one.
  g.object_position_records[200] = {7, 7};
  move_object_to(*f.runtime, f.neighbours, 200, 40.4f, 9.6f);
  EXPECT_EQ(g.object_position_records.at(200), (IntPoint{40, 10}));
  move_object_to(*f.runtime, f.neighbours, 201, 1, 1);
  EXPECT_FALSE(g.object_position_records.contains(201));

  const ObjectHandle base = -0x50000000, moved = base + 1, follower = base + 2;
  g.windows[base] = WindowObject{};
  g.windows[base].x = 20;
  g.windows[base].y = 30;
  g.windows[moved].anchor_kind = 1;
  g.windows[moved].anchor = base;
  g.windows[follower].anchor_kind = 1;
  g.windows[follower].anchor = moved;
  g.windows[follower].anchor_offset_x = 1;
  g.windows[follower].anchor_offset_y = 2;
  // Moving an anchored window rewrites its own offset from its anchor, 25 - 20 = 5 and 40 - 30 =
  // 10. The window anchored to it then follows with its offset unchanged: 25 + 1 = 26 and 40 + 2 =
  // 42.
  move_object_to(*f.runtime, f.neighbours, moved, 25, 40);
  EXPECT_EQ(std::pair(g.windows[moved].anchor_offset_x, g.windows[moved].anchor_offset_y), std::pair(5.0f, 10.0f));
  EXPECT_EQ(std::pair(g.windows[follower].x, g.windows[follower].y), std::pair(26.0f, 42.0f));
  EXPECT_EQ(object_screen_rect(g, {}, follower), (FloatRect{26, 42, 1, 1}));

  // A window anchored to a missing one stays; a two-window anchor cycle ends.
  g.windows[follower].anchor = 4242;
  move_object_to(*f.runtime, f.neighbours, follower, 0, 0);
  EXPECT_EQ(g.windows[follower].x, 26.0f);
  // base and moved now anchor each other, so following anchors without a stop would never return.
  // base is expected where its own offset puts it from the new place of moved.
  g.windows[base].anchor_kind = 1;
  g.windows[base].anchor = moved;
  move_object_to(*f.runtime, f.neighbours, moved, 30, 40);
  EXPECT_EQ(std::pair(g.windows[base].x, g.windows[base].y), std::pair(30.0f + g.windows[base].anchor_offset_x,
                                                                       40.0f + g.windows[base].anchor_offset_y));
}

TEST(ObjectGeometry, MovingAKnobMovesItsBaseAndPlacesItsTarget) {
  KnobFixture f;
  KnobObject& k = f.knob(0, 100);
  k.logical_x = 7;
  // Logical x stays 7 while the base moves, so the target lands at 50 + 7 = 57.
  f.routed->knob_base_moved(*f.runtime, kKnobHandle, 50, 60);
  EXPECT_EQ(std::pair(k.base_x, k.base_y), std::pair(50.0f, 60.0f));
  EXPECT_EQ(f.target_position(), (IntPoint{57, 60}));
  // A target that no store knows is not placed (nor made known by the placement).
  k.target = 0x7123;
  f.routed->knob_scroll_to(*f.runtime, kKnobHandle);
  EXPECT_FALSE(f.g().display_objects.contains(0x7123));
  EXPECT_FALSE(f.g().objects.nodes.contains(0x7123));
  k.target = f.target;
  // A knob that is a slave of its own target: placing it reaches it again and stops there.
  f.g().owners[kKnobHandle] = f.target;
  f.g().object_vectors[kKnobHandle].attachment_offset = {1, 1};
  // Following the slave link without a stop would hang here, and applying the (1, 1) offset to the
  // target would move it away from (57, 60).
  f.routed->knob_scroll_to(*f.runtime, kKnobHandle);
  EXPECT_EQ(f.target_position(), (IntPoint{57, 60}));
}

}  // namespace
}  // namespace quillmere::app
