// The knob calls through the dispatcher: the creation refusals in order and the 33rd knob, release with
// its drag and pending change, positions through the knob input (a fake that keeps the input's contract:
// a value is stored only within its axis's limit), precision and range checks, the wheel event, the
// changed knobs one per query, and the watch list.
#include "quillmere-app/graph/src/calls/knob_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/knobs_groups.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCallResult;

// Dispatches the knob calls against a fixture whose input has been replaced by one that applies
// the axis limits, then checks the knob records, the input log and the events left behind. 0xD0
// creates a knob on a target object, and the calls that take a knob refuse a handle that has none.
// Position changes pass through the input, which decides whether a value is stored, and a scroll
// in the log shows that the knob moved. Target sizes and pending events are written directly by
// the tests before the call that reads them.
constexpr std::int32_t knob_at(std::uint32_t slot) { return static_cast<std::int32_t>(0xF0000000u | slot); }
constexpr std::string_view kBadKnobText = "無効なノブハンドルが指定されました";

// The knob input's position setter as its contract says: each value is stored when it lies within its
// axis's limit for a target of that size; true only when both were.
class LimitedKnobInput : public testing::RecordingInput {
public:
  using RecordingInput::RecordingInput;
  // Both axes are tried before the result is formed, so a refused y does not undo an accepted x.
  // With a limit of 80 on each axis, (80, 95) stores x, leaves y as it was and returns false.
  bool knob_value_at(KnobObject& knob, std::int32_t x, std::int32_t y, float width, float height) override {
    const auto store = [](std::int32_t value, std::int32_t limit, std::int32_t& field) {
      // The limit itself is a valid value, and a refused value leaves the field untouched.
      if (value < 0 || value > limit) return false;
      field = value;
      return true;
    };
    // The limit comes from the range, the target's size and the precision: range 100 with size 20
    // gives 80, and a precision of 5 gives 4.
    const bool stored_x = store(x, knob_axis_limit(knob.range_x, knob_axis_size(width), knob.steps_x), knob.logical_x);
    const bool stored_y = store(y, knob_axis_limit(knob.range_y, knob_axis_size(height), knob.steps_y), knob.logical_y);
    return stored_x && stored_y;
  }
};

class KnobCalls : public ::testing::Test, protected testing::GraphCallFixture {
protected:
  void SetUp() override {
    // Must happen before any call is dispatched. The replacement writes to the fixture's own log,
    // so the tests still find its entries there.
    neighbours.input = std::make_shared<LimitedKnobInput>(log);
    target = sprite_at(30, 40, 0);
    // Creation takes the knob's first range from this size, which is why a new knob has a range of
    // 20.
    input().object_sizes[target] = ObjectExtent{20, 20};
  }
  GraphState& g() { return runtime->graph; }
  // The cast is valid only because SetUp installed an input of exactly this type.
  LimitedKnobInput& input() { return static_cast<LimitedKnobInput&>(*neighbours.input); }
  ObjectHandle sprite_at(std::int32_t x, std::int32_t y, std::int32_t priority) {
    const ObjectHandle sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
    DisplayObject& object = display_object_entry(g(), sprite);
    object.position = {x, y};
    object.priority = priority;
    // The priority was written directly, so the order key has to be brought up to date by hand.
    refresh_object_order_key(g(), sprite);
    return sprite;
  }
  std::int32_t create(ObjectHandle on) {
    const NativeCallResult answer = call(0xD0, {on});
    EXPECT_TRUE(answer.is_done()) << (answer.is_failed() ? answer.error() : "");
    return answer.is_done() ? answer.value().as_int() : 0;
  }
  // A failed call is recorded and answered with -999, a number no test here expects, so the
  // comparison at the caller fails as well.
  std::int32_t int_answer(std::uint16_t number, const std::vector<std::int32_t>& args) {
    const NativeCallResult answer = call(number, args);
    EXPECT_TRUE(answer.is_done()) << (answer.is_failed() ? answer.error() : "");
    return answer.is_done() ? answer.value().as_int() : -999;
  }
  // Empties the whole log while counting, so each use covers only the calls since the previous
  // one. Entries of other kinds are lost too; calling it and ignoring the result is a way to start
  // from a clean log.
  std::size_t scrolls(std::int32_t knob) {
    return static_cast<std::size_t>(std::ranges::count(std::exchange(log->calls, {}),
                                                       "knob_scroll_to " + std::to_string(knob)));
  }
  ObjectHandle target = 0;
};

TEST_F(KnobCalls, CreationRefusesInOrderAndStopsAtThirtyTwo) {
  // The group exists to own a sprite and to serve as a virtual object that cannot be a target.
  const std::int32_t group = int_answer(0xE0, {});
  const ObjectHandle owned = sprite_at(0, 0, 0);
  ASSERT_TRUE(call(0xE8, {group, owned, 0, 0}).is_done());

  const std::int32_t first = create(target);
  EXPECT_EQ(first, knob_at(0));
  EXPECT_EQ(g().knobs.at(first).target, target);
  EXPECT_EQ(g().knobs.at(first).range_x, 20);
  struct Case {
    std::int32_t target;
    const char* text;
  };
  const Case refused[] = {
      {owned, "指定されたオブジェクトにはオーナーが存在します"},
      {0x7000, "無効なターゲットハンドルが指定されました"},
      {first, "仮想オブジェクトはターゲットに指定できません"},
      {group, "仮想オブジェクトはターゲットに指定できません"},
  };
  for (const Case& c : refused) expect_failure(call(0xD0, {c.target}), c.text);

  while (g().knobs.size() < 32) create(target);
  const std::string full = "これ以上、ノブオブジェクトを生成する事は出来ません";
  expect_failure(call(0xD0, {target}), full);
  // The count comes before the target check, the owner before the count.
  expect_failure(call(0xD0, {0x7000}), full);
  // All 32 knobs exist here, yet the owner is reported, so that check runs before the count.
  expect_failure(call(0xD0, {owned}), "指定されたオブジェクトにはオーナーが存在します");
}

TEST_F(KnobCalls, EveryCallRefusesAnUnknownKnob) {
  // The other arguments would be acceptable for a real knob, so the handle is the only reason to
  // refuse.
  const std::vector<std::pair<std::uint16_t, std::vector<std::int32_t>>> calls = {
      {0xD1, {knob_at(3)}},       {0xD4, {knob_at(3), 1}}, {0xD5, {knob_at(3), 1, 1}}, {0xD6, {knob_at(3), 1, 1}},
      {0xD7, {knob_at(3)}},       {0xD8, {knob_at(3), 1, 1}}, {0xD9, {knob_at(3), 99, 99}}, {0xDA, {knob_at(3)}},
      {0xDC, {knob_at(3), 0}},    {0xDE, {knob_at(3)}},    {0xDF, {knob_at(3)}},
  };
  // One knob exists in slot 0, so slot 3 is refused for being unknown and not because there are no
  // knobs at all.
  create(target);
  for (const auto& [number, args] : calls) expect_failure(call(number, args), std::string(kBadKnobText));
}

TEST_F(KnobCalls, PositionsGoThroughTheKnobInputWithinRangeAndPrecision) {
  const std::int32_t knob = create(target);
  // Drops what creation logged, so the next count covers the range call alone.
  scrolls(knob);
  // Range 100 for a 20-pixel thumb: 80 pixels of travel without precision.
  ASSERT_TRUE(call(0xD9, {knob, 100, 20}).is_done());
  EXPECT_EQ(scrolls(knob), 1u);
  ASSERT_TRUE(call(0xD6, {knob, 80, 0}).is_done());
  EXPECT_EQ(scrolls(knob), 1u);
  // The call still succeeds: a position beyond the travel is ignored and is not an error for the
  // script.
  ASSERT_TRUE(call(0xD6, {knob, 95, 0}).is_done());
  EXPECT_EQ(scrolls(knob), 0u) << "a value past the travel is refused and nothing moves";
  EXPECT_EQ(g().knobs.at(knob).logical_x, 80);

  // Five positions: the last one is 4.
  ASSERT_TRUE(call(0xD8, {knob, 5, 0}).is_done());
  ASSERT_TRUE(call(0xD6, {knob, 4, 0}).is_done());
  // Five positions run from 0 to 4, so 5 is ignored and the value stays at 4.
  ASSERT_TRUE(call(0xD6, {knob, 5, 0}).is_done());
  EXPECT_EQ(g().knobs.at(knob).logical_x, 4);

  // Built by hand because the results are left in the call's own argument list, which must be read
  // after the dispatch.
  vm::NativeCall get = testing::graph_call(0x90, 0xD7, testing::ints({knob}));
  GraphCallContext context{*runtime, neighbours, unhandled};
  ASSERT_TRUE(dispatcher.dispatch_graph_call(context, get).is_done());
  ASSERT_EQ(get.args.size(), 2u) << "x, then y, left as the call's two results";
  EXPECT_EQ(get.args[0].as_int(), 4);
  EXPECT_EQ(get.args[1].as_int(), 0);

  scrolls(knob);
  // Moves the knob's base and its display object together; the value checks above concern the
  // separate logical position.
  ASSERT_TRUE(call(0xD5, {knob, 7, 9}).is_done());
  EXPECT_EQ(scrolls(knob), 1u);
  EXPECT_EQ(g().knobs.at(knob).base_x, 7.0f);
  EXPECT_EQ(g().display_objects.at(knob).position, (IntPoint{7, 9}));
}

TEST_F(KnobCalls, PrecisionAndRangeRefusals) {
  const std::int32_t knob = create(target);
  // Zero is a valid precision; refusals start below it, and one negative axis is enough.
  ASSERT_TRUE(call(0xD8, {knob, 0, 0}).is_done());
  expect_failure(call(0xD8, {knob, -1, 0}), "無効な移動精度 [ -1 , 0 ] が指定されました");
  expect_failure(call(0xD8, {knob, 3, -2}), "無効な移動精度 [ 3 , -2 ] が指定されました");

  // The size is read again at each range call, so the smaller target brings the lowest accepted
  // range down to 10.
  input().object_sizes[target] = ObjectExtent{10, 10};
  expect_failure(call(0xD9, {knob, 1, 1}), "無効な可動範囲 [ 1 , 1 ] が指定されました");
  // The x range fits exactly and only y is too small, yet the text reports both values.
  expect_failure(call(0xD9, {knob, 10, 9}), "無効な可動範囲 [ 10 , 9 ] が指定されました");
  ASSERT_TRUE(call(0xD9, {knob, 10, 10}).is_done());
  EXPECT_EQ(g().knobs.at(knob).range_y, 10);
  // A target the input cannot measure counts as 1 x 1.
  input().object_sizes.erase(target);
  ASSERT_TRUE(call(0xD9, {knob, 1, 1}).is_done());
}

TEST_F(KnobCalls, WheelEventIsTakenOnce) {
  const std::int32_t knob = create(target);
  KnobObject& record = g().knobs.at(knob);
  // Sets up a pending wheel step directly. Taking it must clear both the pending mark and the
  // block, so that the second query answers 0.
  record.event_pending = true;
  record.event_dy = -1;
  record.event_blocked = 1;
  EXPECT_EQ(int_answer(0xDA, {knob}), -1);
  EXPECT_FALSE(record.event_pending);
  EXPECT_EQ(record.event_blocked, 0);
  EXPECT_EQ(int_answer(0xDA, {knob}), 0);
}

TEST_F(KnobCalls, TwoKnobsChangedInOneFrameAreBothReported) {
  // The knob of the higher handle sorts first: its target has the lower priority.
  const std::int32_t later = create(target);
  const std::int32_t earlier = create(sprite_at(0, 0, 0));
  g().display_objects.at(target).priority = 50;
  refresh_object_order_key(g(), target);
  // Stops the test if the order is not the one it needs. The knob created second must sort first,
  // otherwise reporting by handle would give the same answers.
  ASSERT_LT(object_order_key(g(), earlier).value_or(0), object_order_key(g(), later).value_or(0));

  EXPECT_EQ(int_answer(0xDB, {}), 0);
  g().knobs.at(later).changed = true;
  g().knobs.at(earlier).changed = true;
  // Each query reports one changed knob and clears only that one, so the second is still there for
  // the next query.
  EXPECT_EQ(int_answer(0xDB, {}), earlier);
  EXPECT_EQ(int_answer(0xDB, {}), later);
  EXPECT_EQ(int_answer(0xDB, {}), 0);
}

TEST_F(KnobCalls, ReleaseEndsTheDragAndReportsThePendingChange) {
  const std::int32_t knob = create(target);
  const std::int32_t other = create(target);
  // The knob is watched twice, with another between, so release has to remove all its entries and
  // keep the other's.
  for (std::int32_t watched : {knob, other, knob}) ASSERT_TRUE(call(0xDE, {watched}).is_done());
  g().active_knob = knob;
  runtime->input.pending_knob_change = knob;
  runtime->input.knob_change_pending = true;
  // Cleared so that the single end of drag counted below can only come from the release.
  log->calls.clear();

  ASSERT_TRUE(call(0xD1, {knob}).is_done());
  EXPECT_FALSE(g().knobs.contains(knob));
  EXPECT_EQ(g().knob_watch_list, (std::deque<ObjectHandle>{other}));
  EXPECT_EQ(g().active_knob, 0);
  EXPECT_EQ(runtime->input.pending_knob_change, 0);
  EXPECT_FALSE(runtime->input.knob_change_pending);
  // The pending change is turned into a queued event, so the script can still learn of it after
  // the knob is gone.
  ASSERT_EQ(runtime->input.graph_event_queue.size(), 1u);
  EXPECT_EQ(runtime->input.graph_event_queue.front().handle, knob);
  EXPECT_EQ(std::ranges::count(log->calls, "end_knob_drag " + std::to_string(knob)), 1);
  EXPECT_FALSE(g().objects.nodes.contains(knob));
  EXPECT_TRUE(std::ranges::none_of(g().pointer_targets, [&](const PointerTarget& t) { return t.handle == knob; }));
  // Its slot is free again; the other knob's drag state was not touched.
  EXPECT_EQ(create(target), knob);
}

TEST_F(KnobCalls, ModesAndTheWatchList) {
  const std::int32_t knob = create(target);
  ASSERT_TRUE(call(0xDC, {knob, 0}).is_done());
  EXPECT_EQ(g().knobs.at(knob).relative_mode, 0);
  EXPECT_EQ(int_answer(0xDD, {3}), 0);
  // The call answers the previous mode and stores the new one: 3 comes back while -7 is kept,
  // negative as given.
  EXPECT_EQ(int_answer(0xDD, {-7}), 3);
  EXPECT_EQ(g().knob_input_mode, -7);

  // A knob that exists but was never watched.
  expect_failure(call(0xDF, {knob}), std::string(kBadKnobText));
  ASSERT_TRUE(call(0xDE, {knob}).is_done());
  // Watching again adds a second entry, and one removal takes away only one, so a single entry is
  // left below. Releasing the knob, by contrast, drops them all.
  ASSERT_TRUE(call(0xDE, {knob}).is_done());
  ASSERT_TRUE(call(0xDF, {knob}).is_done());
  EXPECT_EQ(g().knob_watch_list, (std::deque<ObjectHandle>{knob}));

  // Enabling the knob must also reach the draw flag of the target it sits on.
  ASSERT_TRUE(call(0xD4, {knob, 1}).is_done());
  EXPECT_TRUE(g().knobs.at(knob).enabled);
  EXPECT_EQ(g().draw_enabled_flags.at(target), 1) << "the target follows its knob";
}

}  // namespace
}  // namespace quillmere::app
