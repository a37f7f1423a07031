// The object-control calls: count texts before validators, the validators' order, the wait request of a
// started control, the motion-control call's reading of its arguments and its debug lines, the spline
// control's checks and its path, and how the wait of a thread follows the control on the graph clock.
#include "quillmere-app/graph/src/calls/object_control_calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::ints;
using vm::NativeCall;
using vm::NativeCallResult;

// No test creates an object with this handle, so a call that gets as far as the handle check fails
// there. Rows that combine it with other bad values show which check comes first.
constexpr ObjectHandle kUnknownControlObject = 0x80000100;

std::string control_priority_text(std::int32_t v) { return fmt::format("無効なプライオリティ [ {} ] が指定されました", v); }
std::string control_level_text(std::int32_t v) {
  return fmt::format("無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ {} ] が指定されました", v);
}
std::string control_addition_text(std::int32_t v) { return fmt::format("無効なアディションレベル [ {} ] が指定されました", v); }
std::string control_rate_text(std::int32_t v) { return fmt::format("無効なフレームレート [ {} ] が指定されました", v); }
// Held as a string so that it can fill the text field of the case tables beside the formatted
// messages.
const std::string kControlInvalidHandle(kInvalidObjectHandleMessage);

class ObjectControlCalls : public ::testing::Test, protected testing::GraphCallFixture {
protected:
  GraphState& g() { return runtime->graph; }
  ObjectHandle sprite() { return create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0); }
  // The call as the dispatcher gets it, kept for its procedure request.
  NativeCallResult dispatch(std::uint16_t number, std::vector<vm::VmValue> args) {
    // The call is stored in a member because the dispatcher consumes its arguments and fills in
    // its control request, and both are examined after the answer has returned. `left` records how
    // many arguments remained.
    last = testing::graph_call(0x90, number, std::move(args));
    GraphCallContext context{*runtime, neighbours, unhandled};
    NativeCallResult answer = dispatcher.dispatch_graph_call(context, last);
    left = last.args.size();
    return answer;
  }
  // Bypasses the dispatcher and calls the start function itself, since the points are handed over
  // as a separate list instead of being read from the call's arguments.
  NativeCallResult spline(std::vector<vm::VmValue> args, const std::vector<std::array<std::int32_t, 4>>& points) {
    last = testing::graph_call(0x90, 0x29, std::move(args));
    return start_spline_object_control(*runtime, neighbours, last, points);
  }
  // Sets the graph clock to an absolute time and polls once, returning true while the wait goes
  // on. The id and the object come from the request in `last`, so a control must have been started
  // through dispatch or spline beforehand, and times should be given in rising order.
  bool poll_at(std::uint16_t number, std::uint64_t ms) {
    runtime->frame.graph_clock = ms;
    return service.poll_native_object_control(*runtime, number, 0x90, static_cast<std::int32_t>(last.control_request.payload),
                                              last.control_request.object);
  }
  // Coordinates are in 16.16 fixed point, so 100 << 16 is 100 units. The points differ in x, y and
  // z, which lets a path check notice a mixed-up axis.
  std::vector<std::array<std::int32_t, 4>> three_points() const {
    return {{100 << 16, 0, 0, 0}, {200 << 16, 100 << 16, 0, 0}, {300 << 16, 0, 1 << 16, 0}};
  }
  NativeCall last;
  GraphCalls service{neighbours};
};

TEST_F(ObjectControlCalls, CountTextsComeBeforeEveryCheck) {
  struct Case {
    std::uint16_t number;
    std::vector<std::int32_t> args;  // too few, each one also refused by a validator
    std::string text;
  };
  // Each row is exactly one value short: five of six, six of seven and nine of ten. The values
  // present include an unknown object, a level of 999 and 0x10000, so any validator running before
  // the count would give another text.
  const std::vector<Case> cases = {
      {0x20, {kUnknownControlObject, 999, 0, 0, 0x10000}, "Graph90:20 expected six arguments"},
      {0x22, {kUnknownControlObject, 999, 0, 0, 0, 0x10000}, "Graph90:22 expected seven arguments"},
      {0x23, {kUnknownControlObject, 0, 0, 0, 999, 0, 0, 0, 0x10000}, "Graph90:23 expected ten arguments"},
  };
  for (const Case& c : cases) {
    expect_failure(call(c.number, c.args), c.text);
    EXPECT_EQ(left, 0u) << "the arguments it held are popped";
    EXPECT_EQ(last.control_request.tag, -1);
  }
  // None of the short calls got as far as adding a tween.
  EXPECT_TRUE(g().motion_tables.tween_motions.empty());
}

TEST_F(ObjectControlCalls, ValidatorsRunInTheirOrder) {
  const ObjectHandle s = sprite();
  struct Case {
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::string text;
  };
  // The first four rows repair one fault at a time and so spell out the order for 0x20: priority,
  // level, frame rate, object. With the priority corrected to 1 the level 257 is reported, with
  // the level at 256 the rate 0 is, and with the rate at 60 the unknown object is. For 0x28 a
  // fixed parameter of -1 passes the addition check that refuses -2 and 257, so its row gets as
  // far as the rate.
  const std::vector<Case> cases = {
      {0x20, {kUnknownControlObject, 257, 100, 0, 0, 0x10000}, control_priority_text(0x10000)},
      {0x20, {kUnknownControlObject, 257, 100, 0, 0, 1}, control_level_text(257)},
      {0x20, {kUnknownControlObject, 256, 100, 0, 0, 1}, control_rate_text(0)},
      {0x20, {kUnknownControlObject, 256, 100, 60, 0, 1}, kControlInvalidHandle},
      {0x22, {s, -1, 100, 60, 1, 0, 0}, control_level_text(-1)},
      {0x23, {s, 0, 0, 0, 10, 100, 0, 1, 0, -1}, control_priority_text(-1)},
      {0x23, {kUnknownControlObject, 0, 0, 0, 10, 100, 30, 1, 0, 0}, kControlInvalidHandle},
      {0x28, {s, 0, 0, 0, 0, 0, -2, 100, 60, 0, 0, 0x10000}, control_priority_text(0x10000)},
      {0x28, {s, 0, 0, 0, 0, 0, 257, 100, 60, 0, 0, 0}, control_addition_text(257)},
      {0x28, {s, 0, 0, 0, 0, 0, -1, 100, 0, 0, 0, 0}, control_rate_text(0)},
  };
  for (const Case& c : cases) {
    std::vector<vm::VmValue> args;
    for (std::int32_t v : c.args) args.push_back(vm::VmValue::Int(v));
    const NativeCallResult answer = dispatch(c.number, std::move(args));
    SCOPED_TRACE(fmt::format("0x{:02X}", c.number));
    expect_failure(answer, c.text);
    EXPECT_EQ(last.control_request.tag, -1) << "a refused call asks for no wait";
  }
  // Checked after the whole table: a refusal leaves no partly started motion behind.
  EXPECT_TRUE(g().motion_tables.tween_motions.empty());
  EXPECT_FALSE(unhandled);
}

TEST_F(ObjectControlCalls, StartedControlsAskForTheWaitOnTheirObject) {
  const ObjectHandle s = sprite();
  // This is 3.5 in 16.16 fixed point. The half makes it visible that a control which does not set
  // the fixed parameter still targets the whole part, 3 << 16.
  g().display_objects.at(s).fixed_parameter = (3 << 16) | 0x8000;
  struct Case {
    std::uint16_t number;
    std::vector<std::int32_t> args;
    IntPoint target;
    std::int32_t transparency;
    std::int32_t fixed;
  };
  // The 0x20 and 0x22 calls carry no position and target (0,0), while 0x23 and 0x28 take x and y
  // right after the object. For 0x28 the seventh value, 9, is the fixed parameter and becomes 9 <<
  // 16 in the tween.
  const std::vector<Case> cases = {
      {0x20, {s, 100, 500, 60, 0, 0}, {0, 0}, 100, 3 << 16},
      {0x22, {s, 120, 500, 60, 30, 0, 0}, {0, 0}, 120, 3 << 16},
      {0x23, {s, 40, 50, 1, 140, 500, 60, 30, 0, 0}, {40, 50}, 140, 3 << 16},
      {0x28, {s, 60, 70, 0, 160, 0, 9, 500, 60, 0, 1, 5}, {60, 70}, 160, 9 << 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("0x{:02X}", c.number));
    // The tweens of earlier rows would otherwise still be in the table, and the checks below rely
    // on exactly one being there.
    g().motion_tables.tween_motions.clear();
    ASSERT_TRUE(call(c.number, c.args).is_done());
    EXPECT_EQ(left, 0u);
    ASSERT_EQ(g().motion_tables.tween_motions.size(), 1u);
    const TweenMotion& tween = g().motion_tables.tween_motions.front();
    EXPECT_EQ((IntPoint{tween.target_x, tween.target_y}), c.target);
    EXPECT_EQ(tween.target_transparency, c.transparency);
    EXPECT_EQ(tween.target_fixed, c.fixed) << "only 0x28 moves the fixed parameter";
  }
  // The request of the last call: kind 2, the control's id, the object's 32 bits.
  GraphCallContext context{*runtime, neighbours, unhandled};
  // A call object of its own is used so that the request can be read from it directly after
  // dispatch.
  NativeCall started = testing::graph_call(0x90, 0x20, ints({s, 0, 100, 60, 0, 0}));
  ASSERT_TRUE(dispatcher.dispatch_graph_call(context, started).is_done());
  EXPECT_EQ(started.control_request.tag, 2);
  // The payload is the id of the newest tween, which is what ties the thread's wait to this
  // control and not to another one on the same object.
  EXPECT_EQ(started.control_request.payload, g().motion_tables.tween_motions.back().motion_id);
  EXPECT_EQ(started.control_request.object, static_cast<std::uint32_t>(s));
}

TEST_F(ObjectControlCalls, MotionControlReadsOtherValuesAsZeroAndStartsNothingWithFewerThanTwelve) {
  const ObjectHandle s = sprite();
  // A text as the position curve and as the input descriptor counts as 0, which both checks pass.
  std::vector<vm::VmValue> with_text = ints({s, 40, 50, 7, 100, 0, 0, 100, 60, 0, 0, 0x10000});
  // The integer 7 at index 3 is replaced by text, and so is the 0x10000 at index 11, which would
  // be refused as a priority if it were still read. The start succeeding with both stored as 0
  // shows that text is converted before the checks.
  with_text[3] = vm::VmValue::Str("curve");
  with_text[11] = vm::VmValue::Str("descriptor");
  ASSERT_TRUE(dispatch(0x28, std::move(with_text)).is_done());
  ASSERT_EQ(g().motion_tables.tween_motions.size(), 1u);
  const TweenMotion& tween = g().motion_tables.tween_motions.front();
  EXPECT_EQ((IntPoint{tween.target_x, tween.target_y}), (IntPoint{40, 50}));
  EXPECT_EQ(tween.position_curve, 0);
  EXPECT_EQ(tween.input_descriptor, 0);
  EXPECT_EQ(last.control_request.tag, 2);

  g().motion_tables.tween_motions.clear();
  // Three values are far short of twelve, yet the answer is a finished call without a value. This
  // differs from 0x20, 0x22 and 0x23, which fail with a count text. The arguments are still
  // consumed and no wait is requested.
  const NativeCallResult answer = dispatch(0x28, ints({s, 0, 0}));
  ASSERT_TRUE(answer.is_done()) << "no check runs on too few arguments";
  EXPECT_TRUE(answer.value().is_none());
  EXPECT_EQ(last.control_request.tag, -1);
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(g().motion_tables.tween_motions.empty());
  EXPECT_FALSE(unhandled);
}

TEST_F(ObjectControlCalls, MotionControlDebugLines) {
  const ObjectHandle s = sprite();
  // The ring and the presentation gate are both switched on before any call, as the set-up under
  // which the expected lines are recorded.
  runtime->graph_calls.debug_ring_enabled = true;
  g().screen.presentation_gate = true;
  struct Case {
    std::vector<std::int32_t> args;
    std::vector<std::string> lines;  // the motion-control call's own lines, in order
  };
  // The first line shows the values as read, the second the raw arguments. In the second row the
  // duration of -40 therefore appears as duration_ms=0 in one and as -40 in the other. In the last
  // row only x was passed, so the destination reads (8,0), and the object control line is absent
  // because nothing started.
  const std::vector<Case> cases = {
      {{s, 60, 70, 2, 160, 3, 9, 500, 60, 30, 1, 5},
       {fmt::format("object control target=#{} position=(60,70) curve=2 alpha=160 alpha_curve=3 fixed=9 "
                    "duration_ms=500 update=30/60 input=1:5",
                    s),
        fmt::format("transition start destination=(60,70) schedule=1 args=[{}, 60, 70, 2, 160, 3, 9, 500, 60, 30, 1, 5]",
                    s)}},
      // A negative duration starts as 0; too few values start nothing and still say so.
      {{s, -1, 2, 0, 0, 0, -1, -40, 60, 0, 0, 0},
       {fmt::format("object control target=#{} position=(-1,2) curve=0 alpha=0 alpha_curve=0 fixed=-1 "
                    "duration_ms=0 update=0/60 input=0:0",
                    s),
        fmt::format("transition start destination=(-1,2) schedule=1 args=[{}, -1, 2, 0, 0, 0, -1, -40, 60, 0, 0, 0]",
                    s)}},
      {{s, 8}, {fmt::format("transition start destination=(8,0) schedule=1 args=[{}, 8]", s)}},
  };
  for (const Case& c : cases) {
    // Clearing the ring before each call keeps the lines of one row out of the next comparison.
    runtime->graph_calls.debug_ring.clear();
    ASSERT_TRUE(call(0x28, c.args).is_done());
    // Other lines may share the ring, so only those with the two prefixes are collected; their
    // order is kept and compared too.
    std::vector<std::string> own;
    for (const std::string& line : runtime->graph_calls.debug_ring)
      if (line.starts_with("object control ") || line.starts_with("transition start ")) own.push_back(line);
    EXPECT_EQ(own, c.lines);
  }
  // A refused start records neither line.
  runtime->graph_calls.debug_ring.clear();
  // The fixed parameter 257 fails validation, and the ring staying empty shows that the lines are
  // written only once the checks have passed.
  expect_failure(call(0x28, {s, 0, 0, 0, 0, 0, 257, 100, 60, 0, 0, 0}), control_addition_text(257));
  EXPECT_TRUE(runtime->graph_calls.debug_ring.empty());
}

TEST_F(ObjectControlCalls, AFadeEndsAtItsLastFrameAndReleasesTheWaitThere) {
  const ObjectHandle s = sprite();
  g().image_cache[s] = ObjectImageCacheEntry{};
  // The object fades to 256 over 1000 ms, without a delay between the start and the first poll at
  // 0.
  ASSERT_TRUE(dispatch(0x20, ints({s, 256, 1000, 60, 0, 0})).is_done());
  const std::uint64_t frame_ms = 16;
  std::uint64_t now = 0;
  // With steps of 16 ms the loop polls at 0, 16 and so on up to 992, and leaves with now at 1008,
  // the first frame time at or past the duration.
  while (now < 1000) {
    ASSERT_TRUE(poll_at(0x20, now)) << "still waiting at " << now << " ms";
    // The target must not be reached early: even at 992 ms the value is still below 256.
    EXPECT_LT(g().display_objects.at(s).transparency, 256);
    now += frame_ms;
  }
  // The frame that reaches the duration applies the target and ends the wait in the same pass.
  EXPECT_FALSE(poll_at(0x20, now));
  EXPECT_EQ(g().display_objects.at(s).transparency, 256);
  // The finished tween is removed in that same poll, which is why the check for remaining graph
  // work below is already false.
  EXPECT_TRUE(g().motion_tables.tween_motions.empty());
  EXPECT_FALSE(service.graph_control_active(*runtime, 0x20, 0x90)) << "no graph work is left";
}

TEST_F(ObjectControlCalls, SplineChecksFailInOrder) {
  const ObjectHandle s = sprite();
  const auto points = three_points();
  // object, count, points, curve, alpha, packed curve, fixed, duration, denominator, numerator, input, descriptor
  struct Case {
    std::vector<std::int32_t> values;
    bool with_points;
    std::string text;
  };
  const std::string missing = "Graph90:29 missing recovered spline-control arguments";
  // Each row fails on one check while holding faults that later checks would report. The first has
  // eleven values and is refused before its other faults count. Then come the priority, the fixed
  // parameter, the level, the rate, the object and the number of points. The accepted neighbours
  // mark the limits: 0xFFFF as priority, 256 as level and -1 or 256 as fixed parameter.
  const std::vector<Case> cases = {
      {{kUnknownControlObject, 3, 0, 0, 999, 0, -9, 100, 0, 0, 0}, true, missing},
      {{kUnknownControlObject, 3, 0, 0, 999, 0, -9, 100, 0, 0, 0, 0x10000}, false, control_priority_text(65536)},
      {{kUnknownControlObject, 3, 0, 0, 999, 0, -2, 100, 0, 0, 0, 0xFFFF}, false, control_addition_text(-2)},
      {{kUnknownControlObject, 3, 0, 0, 999, 0, -1, 100, 0, 0, 0, 0}, false, control_level_text(999)},
      {{kUnknownControlObject, 3, 0, 0, 256, 0, 256, 100, 0, 0, 0, 0}, false, control_rate_text(0)},
      {{kUnknownControlObject, 3, 0, 0, 256, 0, 256, 100, 60, 0, 0, 0}, false, kControlInvalidHandle},
      {{s, 0, 0, 0, 256, 0, 256, 100, 60, 0, 0, 0}, false, "無効な座標数 [ 0 ] が指定されました"},
  };
  for (const Case& c : cases) {
    std::vector<vm::VmValue> values;
    for (std::int32_t v : c.values) values.push_back(vm::VmValue::Int(v));
    // Rows that reach the validators pass no points, although most claim 3. They still get the
    // text of their own fault, so the earlier checks do not depend on the list.
    const NativeCallResult answer =
        spline(std::move(values), c.with_points ? points : std::vector<std::array<std::int32_t, 4>>{});
    expect_failure(answer, c.text);
    // Here a refusal leaves the arguments in place, unlike the dispatched calls above, whose
    // arguments are popped even when the count is wrong. Only a successful start empties them.
    EXPECT_EQ(last.args.size(), c.values.size()) << "a refused call keeps its arguments";
    EXPECT_EQ(last.control_request.tag, -1);
  }
  std::vector<vm::VmValue> with_text = ints({s, 3, 0, 0, 256, 0, -1, 100, 60, 0, 0, 0});
  // Every other value is valid, so text in place of the alpha alone leads to the missing-arguments
  // failure. The spline does not read text as 0 the way 0x28 does.
  with_text[4] = vm::VmValue::Str("alpha");
  expect_failure(spline(std::move(with_text), points), missing);
  std::vector<vm::VmValue> text_address = ints({s, 3, 0, 0, 256, 0, -1, 100, 60, 0, 0, 0});
  // Index 2 is where the call names its points. The list was already passed in separately, so text
  // in this place does not stop the start.
  text_address[2] = vm::VmValue::Str("points are the interpreter's");
  EXPECT_TRUE(spline(std::move(text_address), points).is_done()) << "the point arguments are not checked here";
  EXPECT_TRUE(last.args.empty()) << "a started control consumed its arguments";
}

TEST_F(ObjectControlCalls, ASplineWalksThroughItsPointsAndEndsTheWait) {
  const ObjectHandle s = sprite();
  // Set before the start because the control copies the object's transparency as its starting
  // value; the 0 passed as alpha is where it ends.
  g().display_objects.at(s).transparency = 200;
  // Duration 300 ms over start + 3 points: each point is a third of the way.
  ASSERT_TRUE(spline(ints({s, 3, 0, 0, 0, 0, -1, 300, 60, 0, 0, 0}), three_points()).is_done());
  EXPECT_EQ(last.control_request.tag, 2);
  EXPECT_EQ(last.control_request.object, static_cast<std::uint32_t>(s));
  ASSERT_EQ(g().motion_tables.spline_controls.size(), 1u);
  EXPECT_EQ(g().motion_tables.spline_controls.front().start_transparency, 200);
  EXPECT_EQ(g().draw_enabled_flags.at(s), 1) << "the object's subtree is drawn";

  // Positions between the ends are interpolated, so they are compared within 0x200, which is 1/128
  // of a unit in 16.16 fixed point.
  const auto near = [](std::int32_t got, std::int32_t want) { return std::abs(got - want) <= 0x200; };
  // The poll at time 0 comes first, so the later times count from the beginning of the control.
  EXPECT_TRUE(poll_at(0x29, 0));
  // Three points over 300 ms give 100 ms per stretch: the first point is due at 100 ms and the
  // second at 200 ms. The last is checked separately at 300 ms because the wait ends there.
  const std::vector<std::pair<std::uint64_t, std::array<std::int32_t, 4>>> stops = {{100, three_points()[0]},
                                                                                   {200, three_points()[1]}};
  for (const auto& [ms, point] : stops) {
    EXPECT_TRUE(poll_at(0x29, ms));
    const auto& at = g().display_objects.at(s).fixed_position;
    EXPECT_TRUE(near(at[0], point[0]) && near(at[1], point[1]) && near(at[2], point[2]))
        << ms << " ms: (" << at[0] << ", " << at[1] << ", " << at[2] << ")";
  }
  EXPECT_TRUE(service.graph_control_active(*runtime, 0x29, 0x90)) << "the control still runs";
  EXPECT_FALSE(poll_at(0x29, 300)) << "the wait ends with the control";
  // The end position is compared exactly, without the tolerance, so the final poll must store the
  // last point itself and not an interpolated value close to it.
  EXPECT_EQ(g().display_objects.at(s).fixed_position, (std::array<std::int32_t, 3>{300 << 16, 0, 1 << 16}));
  EXPECT_EQ(g().display_objects.at(s).transparency, 0);
  // The control is erased in the poll that ends the wait, so nothing can move the object
  // afterwards.
  EXPECT_TRUE(g().motion_tables.spline_controls.empty());
}

TEST_F(ObjectControlCalls, ShortSplinesRunOneMillisecond) {
  const ObjectHandle s = sprite();
  // Zero and negative durations are raised to 1, and 1 stays as it is, so a stored duration is at
  // least one millisecond.
  for (const std::int32_t duration : {0, 1, -5}) {
    ASSERT_TRUE(spline(ints({s, 1, 0, 0, 0, 0, -1, duration, 60, 0, 0, 0}), {{1 << 16, 0, 0, 0}}).is_done());
    // The clock is not advanced between rounds, so earlier controls may still be in the table;
    // back() picks the one just started.
    ASSERT_FALSE(g().motion_tables.spline_controls.empty());
    EXPECT_EQ(g().motion_tables.spline_controls.back().duration, 1u) << duration;
  }
}

TEST_F(ObjectControlCalls, WaitsWithoutAControlFollowTheGraphWork) {
  struct Case {
    std::uint16_t number;
    std::uint8_t group;
    bool shaking;
    bool work;
    bool waits;
  };
  // The answer depends on the call as well as on the work. 0xB0:0x08 follows the shake alone and
  // ignores other motion. 0x90:0x20, 0x29 and 0x24 wait for graph work of any kind tried here.
  // 0x90:0x25 does not wait even with both present, and 0x20 under group 0x91 does not wait
  // either, so the group matters too.
  const std::vector<Case> cases = {
      {0x08, 0xB0, true, false, true}, {0x08, 0xB0, false, true, false}, {0x20, 0x90, false, true, true},
      {0x29, 0x90, false, true, true}, {0x2C, 0x90, false, false, false}, {0x25, 0x90, true, true, false},
      {0x20, 0x91, false, true, false}, {0x24, 0x90, true, false, true},  // a running shake is graph work
  };
  for (const Case& c : cases) {
    // Both conditions are set afresh for each row, since the graph state is shared and a leftover
    // animation would count as work in the next one.
    g().screen_shake.active = c.shaking ? 1 : 0;
    g().motion_tables.alpha_animations.clear();
    if (c.work) g().motion_tables.alpha_animations.push_back(AlphaAnimation{});
    EXPECT_EQ(service.graph_control_active(*runtime, c.number, c.group), c.waits)
        << fmt::format("0x{:02X}:0x{:02X}", c.group, c.number);
  }
}

// The procedure poll stops a UserB0_08 shake: the wait ends and the picture stands still at once.
TEST_F(ObjectControlCalls, StoppingTheScreenShakeEndsItsWaitAndZeroesTheOffset) {
  ScreenShake& shake = g().screen_shake;
  shake.active = shake.restart = 1;
  // Every value that the stop should clear starts out non-zero, so a forgotten one would show in
  // the checks below.
  shake.position = shake.velocity = 4096;
  shake.output_x = 3;
  g().screen_shake_offset = {3.0f, -2.0f};
  // Confirms that the wait exists before the stop, which makes the false afterwards a result of
  // the stop.
  ASSERT_TRUE(service.graph_control_active(*runtime, 0x08, 0xB0));
  service.stop_screen_shake(*runtime);
  EXPECT_FALSE(service.graph_control_active(*runtime, 0x08, 0xB0));
  EXPECT_EQ(shake.restart, 0);
  EXPECT_EQ(shake.position, 0);
  EXPECT_EQ(shake.velocity, 0);
  EXPECT_EQ(shake.output_x, 0.0f);
  // This offset is kept apart from the shake's own output, so it has to be zeroed as well for the
  // picture to stand still.
  EXPECT_EQ(g().screen_shake_offset, (std::pair<float, float>{0.0f, 0.0f}));
}

// A procedure callback's value reaches each control running on the object and no control of another.
TEST_F(ObjectControlCalls, ACallbackValueReachesTheControlsOfItsObject) {
  MotionTables& tables = g().motion_tables;
  // The controls are placed in the tables directly, without a start call, because only their
  // object decides who receives the value. One entry in each of the four tables belongs to object
  // 5; the second tween belongs to object 6 and serves as the counterexample.
  tables.tween_motions.resize(2);
  tables.tween_motions[0].object = 5;
  tables.tween_motions[1].object = 6;
  tables.curve_motions.resize(1);
  tables.curve_motions[0].object = 5;
  tables.spline_controls.resize(1);
  tables.spline_controls[0].object = 5;
  tables.shake_motions.resize(1);
  tables.shake_motions[0].object = 5;
  // The upper 32 bits are all ones and the low word is 5, so the controls of object 5 match only
  // if the upper half is discarded.
  service.forward_object_callback(*runtime, 0xFFFF'FFFF'0000'0005ull, -7);  // the handle is the low word
  EXPECT_EQ(tables.tween_motions[0].callback_value, -7);
  EXPECT_EQ(tables.curve_motions[0].callback_value, -7);
  EXPECT_EQ(tables.spline_controls[0].callback_value, -7);
  EXPECT_EQ(tables.shake_motions[0].callback_value, -7);
  // An empty optional means that no callback has arrived, which stays distinct from a callback
  // that delivered 0.
  EXPECT_EQ(tables.tween_motions[1].callback_value, std::nullopt);
  service.forward_object_callback(*runtime, 5, 9);
  EXPECT_EQ(tables.tween_motions[0].callback_value, 9) << "a later value replaces the earlier";
  service.forward_object_callback(*runtime, 8, 1);  // no control on object 8: dropped
  // Still empty after all three forwards, including the one to object 8, which has no control in
  // any table.
  EXPECT_EQ(tables.tween_motions[1].callback_value, std::nullopt);
}

}  // namespace
}  // namespace quillmere::app
