// The scripted cursor motion (steps, due times, the cosine ease, the cancel tolerance), the cursor idle
// timeout and the key names of scripted input steps.

#include <gtest/gtest.h>

#include "quillmere-app/input/src/cursor_motion.hpp"
#include "quillmere-app/input/src/input_routing.hpp"
#include "quillmere-app/input/src/scripted_keys.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

// The argument order here is not that of the record: CursorMotion takes interpolation and duration
// before the updates per second. The arguments are all std::int32_t, so a swap would compile
// unnoticed.
CursorMotion cursor_to(std::int32_t x, std::int32_t y, std::int32_t per_second, std::int32_t duration,
                       std::int32_t interpolation = 0, std::int32_t cancel = 0) {
  return CursorMotion{x, y, interpolation, duration, per_second, cancel};
}

// Gives (-1, -1) while no pointer position is known. None of the points expected here has that
// value, so a missing pointer fails the comparison instead of reading an empty optional.
FramePoint pointer_of(const RuntimeState& runtime) { return runtime.input.pointer_position.value_or(FramePoint{-1, -1}); }

TEST(CursorMotion, StepsFallDueOverTheDuration) {
  RuntimeState runtime;
  // 60 updates a second over 500 ms make 500 x 60 / 1000 = 30 steps, and step n falls due at 500 x
  // n / 30 ms in whole numbers: 16 for the first.
  configure_cursor_motion(runtime, cursor_to(300, 30, 60, 500));
  const CursorMotionRecord& m = runtime.input.cursor_motion;
  EXPECT_EQ(m.steps, 30u);
  EXPECT_EQ(m.next_due_ms, 16u);
  EXPECT_EQ(std::pair(m.start_x, m.start_y), std::pair(0, 0)) << "no pointer known yet";
  EXPECT_EQ(m.state, 0);
  step_cursor_motion(runtime, 15);
  EXPECT_FALSE(runtime.input.pointer_position);
  step_cursor_motion(runtime, 1);
  // The fraction is cut to 65536 / 30 = 2184 and the products are cut as well: 300 x 2184 / 65536
  // is about 9.998 and gives 9, 30 x 2184 / 65536 is just under 1 and gives 0.
  EXPECT_EQ(pointer_of(runtime), (FramePoint{9, 0}));  // step 1 of 30 toward (300, 30): 2184 / 65536 of the way
  // A late call catches up: the five steps due since 16 ms are all taken in this one call, and the
  // seventh is next at 116 ms.
  step_cursor_motion(runtime, 84);                       // 100 ms: steps up to 500 x 6 / 30
  EXPECT_EQ(m.steps_done, 6u);
  EXPECT_EQ(m.next_due_ms, 500u * 7 / 30);
  // Far past the last due time the motion must land on the exact target, with no remainder lost to
  // the cut fractions, and then go idle.
  step_cursor_motion(runtime, 1000);
  EXPECT_EQ(pointer_of(runtime), (FramePoint{300, 30}));
  EXPECT_EQ(m.state, kCursorMotionIdle);
  step_cursor_motion(runtime, 1000);
  EXPECT_EQ(m.steps_done, 30u) << "an ended motion stays put";

  // One update a second over 500 ms: 500 / 1000 is 0 steps, raised to one, due at 500 ms.
  runtime.input.pointer_position = FramePoint{7.9f, -3.9f};
  // The start is cut toward zero, 7.9 to 7 and -3.9 to -3, while the pointer itself keeps its
  // fractions until the first step falls due.
  configure_cursor_motion(runtime, cursor_to(40, 50, 1, 500));
  EXPECT_EQ(std::pair(m.start_x, m.start_y), std::pair(7, -3));
  EXPECT_EQ(std::pair(m.steps, m.next_due_ms), std::pair(1u, 500u));
  step_cursor_motion(runtime, 499);
  EXPECT_EQ(pointer_of(runtime), (FramePoint{7.9f, -3.9f}));
  step_cursor_motion(runtime, 1);
  EXPECT_EQ(pointer_of(runtime), (FramePoint{40, 50}));
}

TEST(CursorMotion, TheCosineEaseIsHalfWayAtTheMiddleStep) {
  RuntimeState runtime;
  // Interpolation 1 chooses the cosine ease. At step 15 of 30 it gives (1 - cos 90°) / 2 = 0.5, so
  // half of (200, 100).
  configure_cursor_motion(runtime, cursor_to(200, 100, 60, 500, 1));
  step_cursor_motion(runtime, 250);  // step 15 of 30 is due at 250 ms
  EXPECT_EQ(runtime.input.cursor_motion.steps_done, 15u);
  EXPECT_EQ(pointer_of(runtime), (FramePoint{100, 50}));
  // Step 16 is due at 500 x 16 / 30 = 266 ms, so these 16 ms are just enough to pass the middle.
  step_cursor_motion(runtime, 16);
  EXPECT_GT(pointer_of(runtime).x, 100.0f);
}

TEST(CursorMotion, ThePlayerMovingThePointerBeyondTheToleranceCancels) {
  struct Case {
    const char* name;
    std::uint32_t target_width, target_height;
    std::int32_t fullscreen;
    CursorTolerance tolerance;
  };
  // With a logical size of 1280 x 720, 1920 / 1280 and 1080 / 720 are both 1.5 and the expected
  // tolerance is 2. At 640 wide the quotient is turned round, 1280 / 640 = 2. A width of 0 cannot
  // divide, and both axes fall back to 1 although the height is usable.
  const Case cases[] = {
      {"1920 x 1080 windowed", 1920, 1080, 0, {2, 2}},
      {"1920 x 1080 full screen, aspect kept", 1920, 1080, 1, {2, 2}},
      {"640 x 1080: the smaller side divides", 640, 1080, 0, {2, 2}},
      {"no render target width", 0, 1080, 0, {1, 1}},
  };
  for (const Case& c : cases) {
    RuntimeState runtime;
    runtime.display.logical_width = 1280;
    runtime.display.logical_height = 720;
    runtime.display.render_target_width = c.target_width;
    runtime.display.render_target_height = c.target_height;
    runtime.system.window.fullscreen = c.fullscreen;
    EXPECT_EQ(cursor_motion_tolerance(runtime), c.tolerance) << c.name;
  }
  // The tolerance at this size is 2, so a move of exactly 2 is still borne and 3 cancels.
  for (const float moved : {2.0f, 3.0f}) {
    RuntimeState runtime;
    runtime.display.logical_width = 1280;
    runtime.display.logical_height = 720;
    runtime.display.render_target_width = 1920;
    runtime.display.render_target_height = 1080;
    // 10 updates a second over 400 ms are 4 steps of 100 ms, each 100 further along x; the last
    // argument switches the cancelling on.
    configure_cursor_motion(runtime, cursor_to(400, 0, 10, 400, 0, 1));
    step_cursor_motion(runtime, 100);
    ASSERT_EQ(pointer_of(runtime), (FramePoint{100, 0}));
    runtime.input.pointer_position->x += moved;
    step_cursor_motion(runtime, 100);
    const bool cancelled = moved > 2.0f;
    // A cancelled motion takes no step in that call and goes idle; otherwise step 2 follows and
    // the state stays 1.
    EXPECT_EQ(runtime.input.cursor_motion.steps_done, cancelled ? 1u : 2u) << moved;
    EXPECT_EQ(runtime.input.cursor_motion.state, cancelled ? kCursorMotionIdle : 1) << moved;
  }
}

TEST(CursorIdle, TheTimeoutHidesAndInputOrSwitchingOffShows) {
  auto log = std::make_shared<testing::CallLog>();
  testing::RecordingGraph graph(log);
  RuntimeState runtime;
  CursorIdleState& cursor = runtime.input.cursor;
  // A negative timeout is taken as 0, which means hiding is off.
  set_cursor_idle_timeout(runtime, graph, -5);
  EXPECT_EQ(cursor.timeout_ms, 0u);
  // Put to sleep by hand so that switching the timeout on can be seen to wake it.
  cursor.awake = 0;
  set_cursor_idle_timeout(runtime, graph, 1000);
  EXPECT_EQ(std::pair(cursor.timeout_ms, cursor.remaining_ms), (std::pair<std::uint64_t, std::uint64_t>(1000, 1000)));
  EXPECT_EQ(cursor.awake, 1) << "switched on";
  cursor.object = 42;
  count_cursor_idle_time(runtime, graph, 999);
  EXPECT_EQ(cursor.shown, 1);
  count_cursor_idle_time(runtime, graph, 1);
  EXPECT_EQ(std::pair(cursor.awake, cursor.shown), (std::pair<std::uint8_t, std::uint8_t>(0, 0)));
  // Time passing over a cursor already hidden must not switch the object off again; the call list
  // below holds a single off and a single on.
  count_cursor_idle_time(runtime, graph, 1000);
  set_cursor_idle_timeout(runtime, graph, 0);
  EXPECT_EQ(cursor.shown, 1) << "hiding off shows the hidden cursor";
  EXPECT_EQ(cursor.awake, 0);
  EXPECT_EQ(log->calls, (std::vector<std::string>{"set_object_enabled 42 off", "set_object_enabled 42 on"}));

  // Any input record wakes an idle cursor and restarts the countdown.
  set_cursor_idle_timeout(runtime, graph, 500);
  // Hides the cursor again, so the key record below has something to wake.
  count_cursor_idle_time(runtime, graph, 500);
  InputHooks hooks;
  route_runtime_input(runtime, graph, hooks, {kInputKeyDown, {65, 0, 0}});
  EXPECT_EQ(std::tuple(cursor.awake, cursor.shown, cursor.remaining_ms), (std::tuple<std::uint8_t, std::uint8_t, std::uint64_t>(1, 1, 500)));
}

TEST(ScriptedKeys, NamesGiveVirtualKeys) {
  // Names are matched in lower case as written: "a" gives 65, the code of the capital letter,
  // while "A" and "Enter" give nothing.
  const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
      {"a", 65},          {"z", 90},       {"7", 55},       {"arrowright", 39}, {"right", 39},  {"up", 38},
      {"arrowdown", 40},  {"left", 37},    {"enter", 13},   {"return", 13},     {"pageup", 33}, {"pagedown", 34},
      {"esc", 27},        {"escape", 27},  {"tab", 9},      {"ctrl", 17},       {"control", 17}, {"shift", 16},
      {"space", 32},      {"A", std::nullopt}, {"f1", std::nullopt}, {"", std::nullopt}, {"Enter", std::nullopt},
      {"ab", std::nullopt},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(headless_key_to_vk(name), code) << name;
  EXPECT_EQ(scripted_key_record("enter", true), (RuntimeInputRecord{kInputKeyDown, {13, 0, 0}}));
  EXPECT_EQ(scripted_key_record("enter", false), (RuntimeInputRecord{kInputKeyUp, {13, 0, 0}}));
  // The capture starts after the good names, so the one message counted belongs to "F5".
  vm::testing::LogCapture log;
  EXPECT_EQ(scripted_key_record("F5", true), std::nullopt);
  EXPECT_EQ(log.count("unsupported headless input key"), 1u);
}

}  // namespace
}  // namespace quillmere::app
