/*
 * Checks how object controls (tweens, curve moves, spline controls and shakes) advance when they
 * are polled, and what they leave behind when they end. The fixture puts a control's record into
 * the motion tables, adds the bookkeeping a start would leave, sets the graph clock to an absolute
 * time and polls. A poll moves the object through a recording graph, whose log the tests compare
 * as text, and answers true while the control still runs. Once it has ended or been cancelled, its
 * result is taken by id. Further tests cover building a spline record from a request, the busy
 * answers and removing an object's entries from the tables.
 */
#include "quillmere-app/raster/src/animation/motion_controls.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "quillmere-app/raster/src/animation/motion_tables.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app {
namespace {

using Strings = std::vector<std::string>;
using testing::CallLog;
using testing::RecordingInput;

// The graph model as a log of the setters the controls call.
class RecordingControlGraph final : public ObjectControlGraph {
public:
  // The fixture's poll_at empties this log before it polls, so an expectation sees the calls of
  // the latest poll alone.
  Strings calls;
  std::map<ObjectHandle, std::uint32_t> order_keys;
  std::map<ObjectHandle, std::uint32_t> order_keys_after_move;  // what a 16.16 move changes the key to
  std::map<ObjectHandle, IntPoint> positions;                   // known handles and their drawn positions

  void set_object_position_by_class(ObjectHandle o, std::int32_t x, std::int32_t y) override {
    calls.push_back(fmt::format("position {} {} {}", o, x, y));
  }
  void set_object_alpha_tracked(ObjectHandle o, std::int32_t alpha) override {
    calls.push_back(fmt::format("alpha {} {}", o, alpha));
  }
  void set_object_fixed_parameter(ObjectHandle o, std::int32_t parameter) override {
    calls.push_back(fmt::format("fixed {} {}", o, parameter));
  }
  // An object without an entry has no order key, so a test that leaves order_keys empty expects no
  // "order" line.
  std::optional<std::uint32_t> object_order_key(ObjectHandle o) override {
    const auto it = order_keys.find(o);
    return it == order_keys.end() ? std::nullopt : std::optional(it->second);
  }
  // The key changes inside the move itself, so a control that compares the key before and after
  // moving sees a difference. The spline test depends on this for its "order 5 9" line.
  void set_object_position(ObjectHandle o, std::int32_t x, std::int32_t y, std::int32_t z) override {
    calls.push_back(fmt::format("position3 {} {} {} {}", o, x, y, z));
    if (const auto it = order_keys_after_move.find(o); it != order_keys_after_move.end()) order_keys[o] = it->second;
  }
  // Logged without writing order_keys, so the map keeps whatever the last move put there.
  void set_node_order_key(ObjectHandle o, std::uint32_t key) override {
    calls.push_back(fmt::format("order {} {}", o, key));
  }
  bool is_known_handle(ObjectHandle o) override { return positions.contains(o); }
  // The lookup with at() throws for an unknown handle, so a caller has to ask is_known_handle
  // first.
  std::optional<IntPoint> object_effective_position(ObjectHandle o) override {
    const IntPoint p = positions.at(o);
    if (p.x < 0) return std::nullopt;  // known, but without a drawn position
    return p;
  }
};

// These three are what poll_at and take pass for curve, spline and shake controls as well as for
// tweens; the record is found by its motion id.
constexpr ObjectHandle kControlObject = 5;
constexpr std::uint16_t kMoveCall = 0x21;
constexpr std::uint8_t kGraph90 = 0x90;

// The order of the members matters: they are initialised as declared, so the log must come before
// the input that is built from it, and runtime, graph and input before the context made from them.
struct ControlFixture {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  RecordingInput input{log};
  RecordingControlGraph graph;
  std::unique_ptr<RuntimeState> runtime = std::make_unique<RuntimeState>();
  ControlPollContext context{*runtime, graph, input};

  MotionTables& tables() { return runtime->graph.motion_tables; }
  // The bookkeeping a start leaves: the poll time now and, with input, the snapshot of nothing pressed.
  void registered(std::uint64_t id, std::optional<std::int32_t> scope = std::nullopt) {
    // The clock stands where the last poll_at left it, so a control registered in the middle of a
    // test counts its time from there and not from 0.
    runtime->graph.motion_start_times[id] = runtime->frame.graph_clock;
    if (!scope) return;
    runtime->graph.motion_interrupts[id] = InputInterruptRecord{0, 0, *scope, 0, 0};
    // The key holds the scope in the upper 16 bits and 0xFFFF below. Scope 3 gives 0x3FFFF, which
    // is the 262143 in the click test's log line.
    acquire_input_scopes(runtime->input, (std::uint32_t(*scope) << 16) | 0xFFFF);
  }
  // The reference points into the table, so callers copy the id or finish their edits before the
  // list changes again.
  TweenMotion& tween(std::uint64_t duration, std::optional<std::int32_t> scope = std::nullopt) {
    TweenMotion t;
    t.motion_id = next_motion_id(tables());
    t.duration = duration;
    t.object = kControlObject;
    // A fixed target of 0x10000 makes the current fixed value read directly as progress out of
    // 65536.
    t.target_x = 100, t.target_y = 50, t.target_transparency = 200, t.target_fixed = 0x10000;
    t.input_enabled = scope ? 1 : 0;
    t.input_descriptor = scope.value_or(0);
    tables().tween_motions.push_back(t);
    registered(t.motion_id, scope);
    return tables().tween_motions.back();
  }
  // `ms` is an absolute clock value, not a step. Polling twice with the same value therefore means
  // that no time has passed.
  bool poll_at(std::uint64_t ms, std::uint64_t id) {
    runtime->frame.graph_clock = ms;
    graph.calls.clear();
    return poll_native_object_control(context, kMoveCall, kGraph90, kControlObject, id);
  }
  ControlResult take(std::uint64_t id) { return take_native_control_result(*runtime, kMoveCall, kGraph90, id); }
};

TEST(NativeObjectControls, TweenAdvancesWithTheClockAndFinishesWithItsRate) {
  ControlFixture f;
  const std::uint64_t id = f.tween(1000).motion_id;
  EXPECT_TRUE(f.poll_at(0, id));  // no time has passed: nothing moves, no sample
  EXPECT_EQ(f.graph.calls, Strings{});
  // The targets are just missed because of the truncated curve value: 100 x 26214 / 65536 is
  // 39.999 and becomes 39, and 200 gives 79.998 and becomes 79.
  EXPECT_TRUE(f.poll_at(400, id));
  // 40 % of the way: the linear curve gives 26214/65536, and each value truncates.
  EXPECT_EQ(f.graph.calls, (Strings{"position 5 39 19", "alpha 5 79", "fixed 5 26214"}));
  EXPECT_TRUE(f.poll_at(400, id));  // the clock stood still
  EXPECT_EQ(f.graph.calls, Strings{});
  EXPECT_FALSE(f.poll_at(1000, id));
  EXPECT_EQ(f.graph.calls, (Strings{"position 5 100 50", "alpha 5 200", "fixed 5 65536"}));
  // Four polls ran, but those at 0 and the second at 400 moved nothing and are not counted. The
  // rate is samples x 1000 / duration, here 2 x 1000 / 1000 = 2.
  EXPECT_EQ(f.take(id), (ControlResult{2, 0}));  // two samples over 1000 ms
  EXPECT_FALSE(f.runtime->graph.motion_start_times.contains(id));
  EXPECT_EQ(f.take(id), (ControlResult{1000, 0}));  // taken once; then the default
}

// A long pause between polls must not make a limited control jump. With a 16 ms interval, the poll
// at 500 ms shows the control at 16 ms, fixed value 65536 x 16 / 1000 = 1048, and moves the limit
// on to 32.
TEST(NativeObjectControls, CatchUpLimitsTheTimeOnePollAdvances) {
  struct Case {
    std::int32_t numerator;
    std::uint64_t interval;     // numerator x 1000 / denominator
    std::uint64_t shown_ms;     // the control's time after a 500 ms pause
    std::uint64_t next_limit;   // how far the next poll may go
  };
  const Case cases[] = {
      {1, 16, 16, 32},  // 1/60 s: 16 ms a poll
      {1, 0, 0, 1},     // 1/2000 s computes to 0 ms: 1 ms a poll from here on, so the control still ends
      {0, 0, 500, 0},   // off
  };
  for (const Case& c : cases) {
    ControlFixture f;
    TweenMotion& t = f.tween(1000);
    t.update_numerator = c.numerator;
    t.sample_interval = c.interval;
    // The first limit is one interval, the same value build_motion_record stores for a spline
    // control.
    t.next_sample = c.interval;
    const std::uint64_t id = t.motion_id;
    EXPECT_TRUE(f.poll_at(500, id));
    const TweenMotion& after = f.tables().tween_motions.back();
    // The fixed parameter moves in proportion to the control's time: 0x10000 x t / 1000.
    EXPECT_EQ(after.current_fixed, static_cast<std::int32_t>(0x10000 * c.shown_ms / 1000)) << c.numerator;
    EXPECT_EQ(after.next_sample, c.next_limit) << c.numerator;
    // The elapsed time follows the real clock even where the shown time was held back, so the two
    // differ for a limited control.
    EXPECT_EQ(after.elapsed, 500u);
  }
}

// An interrupted control does not stop where it is: it jumps to its targets in the poll that
// notices the click, here at 150 of 1000 ms.
TEST(NativeObjectControls, AClickOnALiveItemEndsTheControlInTheSamePoll) {
  ControlFixture f;
  const std::uint64_t id = f.tween(1000, 3).motion_id;
  f.input.live_items = true;
  EXPECT_TRUE(f.poll_at(100, id));  // the pointer is over an item of the scope; nothing pressed yet
  // Presses are running counts. The poll at 100 has seen 0, so a count of 1 at the next poll is a
  // new press.
  f.input.class_presses[1] = 1;
  // Emptied so that the scope query looked for below must come from the second poll.
  f.log->calls.clear();
  EXPECT_FALSE(f.poll_at(150, id));
  EXPECT_EQ(f.graph.calls, (Strings{"position 5 100 50", "alpha 5 200", "fixed 5 65536"}));
  EXPECT_NE(std::find(f.log->calls.begin(), f.log->calls.end(), "scope_event_bits 262143 262143 mark"),
            f.log->calls.end());
  // The second number tells how the control ended: 1 for input, 0 for running to its end, -1 for a
  // cancel.
  EXPECT_EQ(f.take(id), (ControlResult{2, 1}));
  // The take let go of the scope key the start took.
  EXPECT_TRUE(f.runtime->input.keyboard_scopes.empty());
  EXPECT_FALSE(f.runtime->graph.motion_interrupts.contains(id));
}

TEST(NativeObjectControls, InputInterruptsOnlyWhatTheScopeAndGateAllow) {
  struct Case {
    const char* name;
    bool live_items;
    std::uint64_t class1_presses, message_presses;
    std::int32_t gating;  // the input-scope gating switch
    bool larger_scope;    // another registered scope key above the control's
    bool interrupted;
  };
  // Class 1 needs a live item under the pointer. Class 0x180 does without one, but counts only
  // while gating is on and no larger scope key is registered.
  const Case cases[] = {
      {"nothing pressed", true, 0, 0, 1, false, false},
      {"click without an item under the pointer", false, 1, 0, 1, false, false},
      {"message class while the scope holds the input", false, 0, 1, 1, false, true},
      {"message class with gating off", false, 0, 1, 0, false, false},
      {"message class under a larger scope", false, 0, 1, 1, true, false},
  };
  for (const Case& c : cases) {
    ControlFixture f;
    f.runtime->system.input.enabled = c.gating;
    // 0x7FFFFFFF is above the control's own key 0x3FFFF, so the control's scope is no longer the
    // largest one registered.
    if (c.larger_scope) acquire_input_scope(f.runtime->input.keyboard_scopes, 0x7FFFFFFF);
    const std::uint64_t id = f.tween(1000, 3).motion_id;
    f.input.live_items = c.live_items;
    EXPECT_TRUE(f.poll_at(10, id)) << c.name;  // takes the snapshot the next poll compares with
    // Both counts are raised after the first poll; had they been set before it, they would be part
    // of the snapshot and would not look new.
    f.input.class_presses[1] = c.class1_presses;
    f.input.class_presses[0x180] = c.message_presses;
    EXPECT_EQ(f.poll_at(20, id), !c.interrupted) << c.name;
  }
}

TEST(NativeObjectControls, CancelAndDestructionEndTheWaitWithTheirResults) {
  ControlFixture f;
  // The ring takes lines only while this switch is on, and the cancel line is compared below.
  f.runtime->graph_calls.debug_ring_enabled = true;
  const std::uint64_t cancelled = f.tween(1000, 2).motion_id;
  EXPECT_TRUE(f.poll_at(300, cancelled));
  // A cancel removes the record, its start time and its scope key at once, but keeps a result for
  // the thread to take later.
  cancel_native_graph_control(f.context, kMoveCall, kGraph90, kControlObject, cancelled);
  EXPECT_TRUE(f.tables().tween_motions.empty());
  EXPECT_FALSE(f.runtime->graph.motion_start_times.contains(cancelled));
  EXPECT_TRUE(f.runtime->input.keyboard_scopes.empty());
  EXPECT_EQ(f.runtime->graph_calls.debug_ring.back(),
            "native graph control base-cancelled opcode=0x90:0x21 object=#5 control_id=1");
  // Cancelling again finds nothing and says nothing; the thread still gets the stored result.
  const std::size_t lines = f.runtime->graph_calls.debug_ring.size();
  cancel_native_graph_control(f.context, kMoveCall, kGraph90, kControlObject, cancelled);
  EXPECT_EQ(f.runtime->graph_calls.debug_ring.size(), lines);
  EXPECT_FALSE(f.poll_at(400, cancelled));
  // One sample was taken before the cancel, and the rate is still worked out over the full 1000
  // ms: 1 x 1000 / 1000 = 1.
  EXPECT_EQ(f.take(cancelled), (ControlResult{1, -1}));

  // A destroyed object takes its controls along without a result.
  const std::uint64_t destroyed = f.tween(1000).motion_id;
  remove_object_controls(f.tables(), kControlObject);
  EXPECT_FALSE(f.poll_at(500, destroyed));
  // With no stored result, the take answers the default of 1000 and 0, the same as for a result
  // already taken.
  EXPECT_EQ(f.take(destroyed), (ControlResult{1000, 0}));
}

TEST(NativeObjectControls, OnlyTheControlStartCallsAnswer) {
  ControlFixture f;
  const std::uint64_t id = f.tween(1000).motion_id;
  // The call number and the group must both match: 0x21 is a start call in group 0x90 but not in
  // 0x91.
  for (const std::uint16_t call : {0x20, 0x21, 0x22, 0x23, 0x24, 0x28, 0x29, 0x2C})
    EXPECT_TRUE(is_control_start_call(call, kGraph90)) << call;
  for (const auto& [call, group] : std::vector<std::pair<std::uint16_t, std::uint8_t>>{{0x25, 0x90}, {0x21, 0x91}, {0x08, 0xB0}})
    EXPECT_FALSE(is_control_start_call(call, group)) << call;
  // Outside the set: the result is the default and the control stays.
  cancel_native_graph_control(f.context, 0x25, kGraph90, kControlObject, id);
  EXPECT_EQ(take_native_control_result(*f.runtime, 0x21, 0x91, id), (ControlResult{1000, 0}));
  EXPECT_EQ(f.tables().tween_motions.size(), 1u);
  // The first number fills the low 32 bits and the second the high 32 bits in two's complement, so
  // -1 becomes 0xFFFFFFFF on top of 7.
  EXPECT_EQ((ControlResult{7, -1}).packed(), 0xFFFFFFFF00000007u);
}

// What counts as busy depends on the call: 0x23 looks at the given object's controls, 0x24 and
// 0x2C at pending graph work of whatever object, and 0x08 in group 0xB0 at the screen shake.
TEST(NativeObjectControls, BusyAnswersByCall) {
  ControlFixture f;
  RuntimeState& r = *f.runtime;
  (void)f.tween(1000);
  EXPECT_TRUE(native_control_busy(r, 0x20, kGraph90, kControlObject));
  EXPECT_TRUE(native_control_busy(r, 0x28, kGraph90, kControlObject));
  EXPECT_FALSE(native_control_busy(r, 0x23, kGraph90, kControlObject + 1));  // another object
  EXPECT_TRUE(native_control_busy(r, 0x24, kGraph90, kControlObject + 1));   // graph work is pending
  EXPECT_FALSE(native_control_busy(r, 0x08, 0xB0, 0));
  r.graph.screen_shake.active = 1;
  EXPECT_TRUE(native_control_busy(r, 0x08, 0xB0, 0));
  EXPECT_FALSE(native_control_busy(r, 0x30, kGraph90, kControlObject));
  // A poll of a call outside the set answers busy.
  EXPECT_TRUE(poll_native_object_control(f.context, 0x08, 0xB0, 0, 99));
  // With the tweens gone, the screen shake alone has to keep 0x2C busy.
  r.graph.motion_tables.tween_motions.clear();
  EXPECT_TRUE(native_control_busy(r, 0x2C, kGraph90, 0)) << "a running shake is graph work";
  r.graph.screen_shake.active = 0;
  EXPECT_FALSE(native_control_busy(r, 0x2C, kGraph90, 0));
}

// Curve moves over a straight path of ten steps, 10 pixels a step, 33 ms a step.
CurveMotion straight_curve_move(std::uint64_t id) {
  CurveMotion c;
  c.path.first_length = 50;
  c.path.span = 100;
  c.motion_id = id;
  c.step_time = 33;
  c.object = kControlObject;
  // A target of 100 over ten steps raises the alpha by 10 a step, as the path does for x, so both
  // expected values are the step index x 10.
  c.target_transparency = 100;
  c.steps = 10;
  return c;
}

TEST(NativeObjectControls, CurveMoveStepsByItsIntervalAndCatchUpCap) {
  struct Case {
    std::int32_t cap;
    std::uint32_t step;
    std::uint64_t kept_ms;
    const char* position;
  };
  // 100 ms hold three steps of 33 ms with 1 ms left over, which is kept for the next poll. With a
  // cap of 2 the control takes two steps and drops the rest of the time instead of catching up
  // later.
  const Case cases[] = {{0, 3, 1, "position 5 30 0"}, {2, 2, 0, "position 5 20 0"}};
  for (const Case& c : cases) {
    ControlFixture f;
    f.tables().curve_motions.push_back(straight_curve_move(1));
    f.tables().curve_motions.back().catch_up_cap = c.cap;
    f.registered(1);
    EXPECT_TRUE(f.poll_at(100, 1));
    const CurveMotion& m = f.tables().curve_motions.back();
    EXPECT_EQ(m.step_index, c.step) << c.cap;
    EXPECT_EQ(m.elapsed, c.kept_ms) << c.cap;
    EXPECT_EQ(f.graph.calls, (Strings{c.position, fmt::format("alpha 5 {}", c.step * 10)})) << c.cap;
  }
  // The sample that reaches the last step puts the object at the path's end and finishes.
  ControlFixture f;
  f.tables().curve_motions.push_back(straight_curve_move(1));
  f.registered(1);
  // 1000 ms would be 30 steps of 33 ms, but the index stops at the tenth and last.
  EXPECT_FALSE(f.poll_at(1000, 1));
  EXPECT_EQ(f.graph.calls, (Strings{"position 5 100 0", "alpha 5 100"}));
  // For a curve move the rate is taken over steps and not milliseconds: 1 x 1000 / 10 = 100.
  EXPECT_EQ(f.take(1), (ControlResult{100, 0}));  // one sample over ten steps
}

TEST(NativeObjectControls, SplineControlWalksItsSplinesWhileTheAlphaRunsOnItsOwnScale) {
  ControlFixture f;
  f.graph.order_keys[kControlObject] = 7;
  f.graph.order_keys_after_move[kControlObject] = 9;
  const std::vector<SplinePoint> points{{0x100000, 0x200000, 0x10000, 0}, {0x200000, 0, 0x20000, 0}};
  SplineControlRequest request;
  request.object = kControlObject;
  request.points = points;
  request.target_alpha = 256;
  request.target_parameter_request = 2;
  request.duration = 1000;
  // 32768 is half of 65536, so the alpha runs over the first 500 of the 1000 ms. At 250 ms it is
  // halfway to 256, at 128.
  request.alpha_time_scale = 32768;
  const std::uint64_t id = build_motion_record(f.tables(), request);
  f.registered(id);
  EXPECT_TRUE(f.poll_at(250, id));
  // The reference is read after the second poll too, which works because the record stays in the
  // table until the control finishes.
  const SplineControl& c = f.tables().spline_controls.back();
  EXPECT_EQ(c.current_transparency, 128);
  EXPECT_EQ(f.graph.calls.front(), fmt::format("position3 5 {} {} {}", c.current_x, c.current_y, c.current_z));
  EXPECT_EQ(f.graph.calls.back(), "order 5 9");  // the move changed the draw-order key
  EXPECT_TRUE(f.poll_at(500, id));
  EXPECT_EQ(c.current_transparency, 256);  // at half the duration the alpha has arrived...
  EXPECT_NE(c.current_x, 0x200000);        // ...while the object is still on its way
  // The parameter request 2 is stored as 0x20000, and unlike the alpha it runs over the whole
  // duration, so half the time gives 0x10000.
  EXPECT_EQ(c.current_fixed, 0x10000);
  EXPECT_FALSE(f.poll_at(1000, id));
  EXPECT_EQ(f.graph.calls[0], "position3 5 2097152 0 131072");
  EXPECT_EQ(f.take(id), (ControlResult{3, 0}));
}

TEST(NativeObjectControls, SplineControlRecordFromTheRequest) {
  MotionTables tables;
  const std::vector<SplinePoint> points{{10, 20, 30, 99}};
  SplineControlRequest request;
  request.start = {1, 2, 3};
  request.points = points;
  request.start_alpha = -5;
  request.target_alpha = 300;
  request.start_parameter = 0x1234;
  request.denominator = 60;
  request.numerator = 1;
  struct Case {
    std::int32_t target_request, duration;
    std::int32_t target_fixed;
    std::uint64_t stored_duration;
  };
  // A request of -1 keeps the start parameter. Others are shifted up by 16 bits: 0x7FFF still
  // fits, while 0x8000 would overflow and is held at the largest 32-bit value. A duration of 0 is
  // stored as 1.
  const Case cases[] = {{-1, 0, 0x1234, 1}, {0x7FFF, 5, 0x7FFF0000, 5}, {0x8000, 5, 0x7FFFFFFF, 5}};
  for (const Case& c : cases) {
    request.target_parameter_request = c.target_request;
    request.duration = c.duration;
    (void)build_motion_record(tables, request);
    const SplineControl& s = tables.spline_controls.back();
    EXPECT_EQ(s.target_fixed, c.target_fixed);
    EXPECT_EQ(s.duration, c.stored_duration);
    // The start position becomes the first key, so a single point already makes a two-key spline.
    EXPECT_EQ(s.x_spline.keys, (std::vector<std::int32_t>{1, 10}));
    EXPECT_EQ(s.z_spline.keys, (std::vector<std::int32_t>{3, 30}));
    // Both alphas are brought into 0..256: -5 becomes 0 and 300 becomes 256.
    EXPECT_EQ(std::pair(s.start_transparency, s.target_transparency), std::pair(0, 256));
    // The interval is 1 x 1000 / 60 = 16.67, cut to 16 ms.
    EXPECT_EQ(s.sample_interval, 16u);
    EXPECT_EQ(s.next_sample, 16u);
    EXPECT_EQ(std::pair(s.end_x, s.end_z), std::pair(10, 30));
    EXPECT_EQ(s.alpha_time_scale, 65536u);
  }
  // No points, or a negative duration: the id is taken, nothing starts.
  const std::size_t before = tables.spline_controls.size();
  request.duration = -1;
  // The three cases above used ids 1 to 3, so the refused requests get 4 and 5.
  EXPECT_EQ(build_motion_record(tables, request), 4u);
  request.duration = 5;
  request.points = {};
  EXPECT_EQ(build_motion_record(tables, request), 5u);
  EXPECT_EQ(tables.spline_controls.size(), before);
  // After the largest id comes 1.
  tables.motion_counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(build_motion_record(tables, request), 1u);
}

// Mode 3 shakes along x and mode 0 along y. Mode 6 moves neither, yet still reports its rest
// position and runs for its full number of samples.
TEST(NativeObjectControls, ShakeMovesAlongItsModesAxis) {
  struct Case {
    std::int32_t mode;
    bool moves_x, moves_y;
  };
  const Case cases[] = {{3, true, false}, {0, false, true}, {6, false, false}};
  for (const Case& c : cases) {
    ControlFixture f;
    ShakeMotion s;
    s.envelope.first = s.envelope.value = 8 << 16;
    s.envelope.cycles = 2;
    s.wave = {0x8000, 0x10000, 0x8000, 0};
    s.motion_id = 1;
    s.step_time = 10;
    s.object = kControlObject;
    s.mode = c.mode;
    s.rest_x = 50, s.rest_y = 60;
    // Two cycles of the four wave values make eight samples.
    s.total_samples = 8;
    f.tables().shake_motions.push_back(s);
    f.registered(1);
    std::set<std::int32_t> xs, ys;
    bool running = true;
    // The clock goes up by exactly one step_time a poll, so a poll takes one sample, and the loop
    // runs until the control reports its end.
    for (std::uint64_t ms = 10; running; ms += 10) {
      running = f.poll_at(ms, 1);
      for (const std::string& call : f.graph.calls) {
        std::int32_t object = 0, x = 0, y = 0;
        // A shake may log nothing but two-value positions here; an alpha or fixed line would fail
        // the match.
        ASSERT_EQ(std::sscanf(call.c_str(), "position %d %d %d", &object, &x, &y), 3) << call;
        xs.insert(x);
        ys.insert(y);
      }
    }
    EXPECT_EQ(xs.size() > 1, c.moves_x) << c.mode;
    EXPECT_EQ(ys.size() > 1, c.moves_y) << c.mode;
    EXPECT_TRUE(xs.contains(50) && ys.contains(60)) << c.mode;  // it ends at its rest position
    EXPECT_EQ(f.take(1), (ControlResult{1000, 0}));             // eight samples over eight steps
  }
}

TEST(NativeObjectControls, FinishedLineAndObjectPosition) {
  ControlFixture f;
  f.runtime->graph_calls.debug_ring_enabled = true;
  // The finished line reads the display object in the runtime, not the recording graph's
  // positions, so object 77, which has no entry, prints None twice.
  f.runtime->graph.display_objects[kControlObject].position = {12, 34};
  f.runtime->graph.display_objects[kControlObject].transparency = 56;
  const std::vector<ControlAction> actions{{ControlAction::kFinished, {kControlObject}},
                                           {ControlAction::kFinished, {77}}};
  apply_control_actions(*f.runtime, f.graph, actions);
  // A reference, so the size check after the second call sees the ring as it is then.
  const auto& ring = f.runtime->graph_calls.debug_ring;
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0], "native object control finished object=5 position=Some((12, 34)) alpha=Some(56)");
  EXPECT_EQ(ring[1], "native object control finished object=77 position=None alpha=None");
  // Off, nothing is written.
  f.runtime->graph_calls.debug_ring_enabled = false;
  apply_control_actions(*f.runtime, f.graph, actions);
  EXPECT_EQ(ring.size(), 2u);

  f.graph.positions[1] = {3, 4};
  f.graph.positions[2] = {-1, 0};
  EXPECT_EQ(object_position_if_known(f.graph, 1), (IntPoint{3, 4}));
  EXPECT_EQ(object_position_if_known(f.graph, 2), std::nullopt);
  // Handle 3 is in no map, so this also shows that the known-handle question comes first;
  // otherwise at() would throw.
  EXPECT_EQ(object_position_if_known(f.graph, 3), std::nullopt);
}

TEST(MotionTablesTest, RemovalKeepsTheOrderOfTheOthers) {
  MotionTables t;
  // Object 1 comes twice, so a removal has to drop more than the first match.
  for (const ObjectHandle o : {1, 2, 1, 3}) {
    t.property_tracks.push_back({.object = o});
    t.curve_tracks.emplace_back().object = o;
    t.alpha_animations.push_back({.object = o});
    t.tween_motions.push_back({.motion_id = static_cast<std::uint64_t>(o), .object = o, .input_descriptor = o,
                               .input_enabled = static_cast<std::uint8_t>(o != 3)});
  }
  t.shake_motions.push_back({});
  t.shake_motions.back().motion_id = 9;
  t.shake_motions.back().input_descriptor = 4;
  t.shake_motions.back().input_enabled = 1;
  // Motions with input enabled are listed as id and descriptor, tweens before shakes. Object 3 has
  // input off and is left out, and the repeated pair for object 1 is kept.
  EXPECT_EQ(collect_active_motions(t),
            (std::vector<std::pair<std::uint64_t, std::int32_t>>{{1, 1}, {2, 2}, {1, 1}, {9, 4}}));
  // The two removals work on different lists: this one clears property and curve tracks, the next
  // one alpha animations and tweens. Object 1 therefore keeps its tweens and object 2 its tracks.
  remove_object_tracks(t, 1);
  remove_object_controls(t, 2);
  const auto objects = [](const auto& list) {
    std::vector<ObjectHandle> out;
    for (const auto& e : list) out.push_back(e.object);
    return out;
  };
  EXPECT_EQ(objects(t.property_tracks), (std::vector<ObjectHandle>{2, 3}));
  EXPECT_EQ(objects(t.curve_tracks), (std::vector<ObjectHandle>{2, 3}));
  EXPECT_EQ(objects(t.alpha_animations), (std::vector<ObjectHandle>{1, 1, 3}));
  EXPECT_EQ(objects(t.tween_motions), (std::vector<ObjectHandle>{1, 1, 3}));
}

}  // namespace
}  // namespace quillmere::app
