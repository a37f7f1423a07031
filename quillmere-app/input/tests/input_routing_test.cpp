// Input routing: each record kind's codes, FIFO events, messages and pointer state, double clicks with
// the mouse-button mapping, wheel steps, auto-repeated keys, knob drags and icon routes through the
// hooks, the cursor wake and the held-input reset.

#include <bit>

#include <gtest/gtest.h>

#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/input/src/input_routing.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app {
namespace {

// A record carries its floats as raw 32-bit words. std::bit_cast keeps the exact bits, where a
// numeric cast would lose the fraction that the 2.0 and 2.1 pixel cases depend on.
RuntimeInputRecord routed_point(std::uint8_t kind, float x, float y) {
  return {kind, {std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y), 0}};
}
// Here the code takes the first word and the point moves to the second and third, unlike the point
// records above.
RuntimeInputRecord routed_code(std::uint8_t kind, std::uint32_t code, float x = 0, float y = 0) {
  return {kind, {code, std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y)}};
}
RuntimeInputRecord routed_wheel(float delta) { return {kInputWheel, {std::bit_cast<std::uint32_t>(delta), 0, 0}}; }

struct RoutingFixture {
  // The log must be declared before the graph: members are initialised in declaration order, and
  // the graph takes this pointer.
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  testing::RecordingGraph graph{log};
  // Hooks start out unset, and the routing has to work without them; a test fills in just those it
  // needs.
  InputHooks hooks;
  RuntimeState runtime;
  void route(const RuntimeInputRecord& record) { route_runtime_input(runtime, graph, hooks, record); }
  // Moves the clock first and then starts the tick, which carries out deferred releases. Records
  // routed without a tick between them share one time and one tick.
  void tick(std::uint64_t ms) {
    runtime.frame.engine_clock += ms;
    begin_input_tick(runtime.input);
  }
  std::vector<QueuedEventWords> fifo() const {
    return {runtime.system.events.queue.begin(), runtime.system.events.queue.end()};
  }
  std::vector<InputMessage> messages() const {
    return {runtime.input.input_messages.begin(), runtime.input.input_messages.end()};
  }
};

TEST(InputRouting, LeftClicksAndDoubleClicks) {
  struct Case {
    const char* name;
    std::uint64_t gap_ms;
    float dx;
    bool double_click;
  };
  for (const Case c : {Case{"500 ms, 2.0 px", 500, 2.0f, true}, Case{"501 ms", 501, 0.0f, false},
                       Case{"2.1 px", 10, 2.1f, false}}) {
    RoutingFixture f;
    f.route(routed_point(kInputLeftPress, 100, 100));
    f.route(routed_point(kInputLeftRelease, 100, 100));
    f.tick(c.gap_ms);
    f.route(routed_point(kInputLeftPress, 100 + c.dx, 100));
    // Each press queues {3, 1, 0}. When the second press completes a double click, 0x80 goes into
    // the queue ahead of that press's own event.
    std::vector<QueuedEventWords> expected{{3, 1, 0}};
    if (c.double_click) expected.push_back({0x80, 0, 0});
    expected.push_back({3, 1, 0});
    EXPECT_EQ(f.fifo(), expected) << c.name;
  }
  RoutingFixture f;
  for (int i = 0; i < 3; ++i) f.route(routed_point(kInputLeftPress, 5, 5));
  EXPECT_EQ(f.fifo(), (std::vector<QueuedEventWords>{{3, 1, 0}, {0x80, 0, 0}, {3, 1, 0}, {3, 1, 0}}))
      << "a third press starts a new memory";
  // Four events are queued, but the serial counts the three presses and not the double-click
  // event.
  EXPECT_EQ(f.runtime.input.input_serial, 3u);
}

TEST(InputRouting, ALeftPressAndReleaseLeaveTheirState) {
  RoutingFixture f;
  InputState& input = f.runtime.input;
  f.route(routed_point(kInputLeftPress, 10.7f, -3.2f));
  // The press point cuts toward zero, giving (10, -3), while the message rounds the same point.
  // 10.7 becomes 11 (0x000B) and -3.2 becomes -3 (0xFFFD), hence 0xFFFD000B.
  EXPECT_EQ(input.button_press_points[0], (IntPoint{10, -3}));
  EXPECT_EQ(input.left_button_down, 1);
  EXPECT_EQ(input.left_press_position, (FramePoint{10.7f, -3.2f}));
  EXPECT_EQ(input.input_event_slot, (InputEventSlot{kInputEventPress, 1}));
  EXPECT_EQ(input.press_counts.at(1), 1u);
  f.route(routed_point(kInputLeftRelease, 12, 4));
  EXPECT_TRUE(input.held_codes.contains(1)) << "released in its tick: held until the next";
  EXPECT_EQ(input.left_button_down, 0);
  EXPECT_EQ(input.pending_click, (FramePoint{12, 4}));
  EXPECT_EQ(input.pointer_position, (FramePoint{12, 4}));
  EXPECT_EQ(input.input_event_slot, (InputEventSlot{kInputEventRelease, 1}));
  // The last value is the button code on the way down and 0 on the way up. The release word
  // 0x0004000C holds y = 4 and x = 12.
  EXPECT_EQ(f.messages(), (std::vector<InputMessage>{{1, kMessageLeftDown, 0xFFFD000B, 1},
                                                     {2, kMessageLeftUp, 0x0004000C, 0}}));
  f.tick(16);
  EXPECT_FALSE(input.held_codes.contains(1));
}

TEST(InputRouting, MappingModeOneMakesTheRightButtonTheLeft) {
  RoutingFixture f;
  f.runtime.system.registers.mouse_button_mapping = 1;
  // The press is recorded and sent as button 1, but the double-click memory keeps the button
  // really pressed. So a mapped right press followed by a left one does not pair up, though both
  // queue {3, 1, 0}.
  f.route(routed_code(kInputButtonPress, 2, 50, 60));
  EXPECT_TRUE(f.runtime.input.held_codes.contains(1));
  EXPECT_FALSE(f.runtime.input.held_codes.contains(2));
  EXPECT_EQ(f.messages().back(), (InputMessage{1, kMessageLeftDown, (60u << 16) | 50u, 1}));
  f.route(routed_code(kInputButtonRelease, 2, 50, 60));
  f.route(routed_point(kInputLeftPress, 50, 60));
  EXPECT_EQ(f.fifo(), (std::vector<QueuedEventWords>{{3, 1, 0}, {3, 1, 0}})) << "right then left is no double click";
  f.route(routed_code(kInputButtonPress, 2, 50, 60));
  f.route(routed_code(kInputButtonPress, 2, 50, 60));
  const std::vector<QueuedEventWords> events = f.fifo();
  // The second mapped press queues its double-click event and then {3, 1, 0}, which puts 0x81
  // second from the end.
  EXPECT_EQ(events[events.size() - 2], (QueuedEventWords{0x81, 0, 0})) << "two mapped right presses: button 2's event";
}

TEST(InputRouting, OtherButtonsKeepTheirCodesAndMessages) {
  struct Case {
    std::int32_t code;
    std::uint32_t down, up;
    std::size_t point;
  };
  // Press points are stored by position, not by code: the left button uses place 0, and codes 2,
  // 4, 5 and 6 use places 1 to 4. Codes 5 and 6 share their messages, so the code in the last
  // value is what tells them apart.
  for (const Case c : {Case{2, kMessageRightDown, kMessageRightUp, 1}, Case{4, kMessageMiddleDown, kMessageMiddleUp, 2},
                       Case{5, kMessageOtherDown, kMessageOtherUp, 3}, Case{6, kMessageOtherDown, kMessageOtherUp, 4}}) {
    RoutingFixture f;
    f.route(routed_code(kInputButtonPress, static_cast<std::uint32_t>(c.code), 7, 8));
    // Without this tick the release would be deferred and the code would still be in held_codes
    // when checked.
    f.tick(16);
    f.route(routed_code(kInputButtonRelease, static_cast<std::uint32_t>(c.code), 9, 8));
    EXPECT_EQ(f.runtime.input.button_press_points[c.point], (IntPoint{7, 8})) << c.code;
    EXPECT_FALSE(f.runtime.input.held_codes.contains(c.code)) << c.code;
    EXPECT_EQ(f.runtime.input.press_counts.at(c.code), 1u) << c.code;
    EXPECT_EQ(f.fifo(), (std::vector<QueuedEventWords>{{3, c.code, 0}})) << c.code;
    EXPECT_EQ(f.messages(), (std::vector<InputMessage>{{1, c.down, (8u << 16) | 7u, static_cast<std::uint32_t>(c.code)},
                                                       {2, c.up, (8u << 16) | 9u, 0}}))
        << c.code;
  }
}

TEST(InputRouting, WheelStepsPressAndReleaseInOneTick) {
  RoutingFixture f;
  // A wheel has no release of its own, so one record does both: the event slot ends on the
  // release, while code 15 stays held until the next tick starts.
  f.route(routed_wheel(-120.0f));
  EXPECT_EQ(f.fifo(), (std::vector<QueuedEventWords>{{3, 15, 0}}));
  EXPECT_TRUE(f.runtime.input.held_codes.contains(15));
  EXPECT_EQ(f.runtime.input.input_event_slot, (InputEventSlot{kInputEventRelease, 15}));
  EXPECT_TRUE(f.messages().empty()) << "a wheel step sends no message";
  f.tick(16);
  EXPECT_FALSE(f.runtime.input.held_codes.contains(15));
  f.route(routed_wheel(0.0f));
  EXPECT_EQ(f.fifo().size(), 1u) << "a zero step does nothing";

  f.runtime.input.wheel.second_mapping = false;
  // A hook that returns true uses the step up. The queue keeps its single event from before, and
  // code 14 gets no count.
  f.hooks.knob_wheel = [](RuntimeState&, float) { return true; };
  f.route(routed_wheel(120.0f));
  EXPECT_EQ(f.fifo().size(), 1u);
  EXPECT_FALSE(f.runtime.input.press_counts.contains(14)) << "a knob took the step";
}

TEST(InputRouting, AutoRepeatedKeysCountOnceUnlessTheirRepeatFlagIsSet) {
  RoutingFixture f;
  // Three key-downs without a key-up make one latch, one event and one count, but the message ring
  // still receives each of them.
  for (int i = 0; i < 3; ++i) f.route(routed_code(kInputKeyDown, 65));
  EXPECT_EQ(f.fifo(), (std::vector<QueuedEventWords>{{3, 65, 0}}));
  EXPECT_EQ(f.runtime.input.press_counts.at(65), 1u);
  EXPECT_EQ(f.messages().size(), 3u) << "one 0x100 message per key-down";
  EXPECT_EQ(f.runtime.input.toggle_bits[65], 1);

  // With the repeat flag set, each key-down counts as a press even though the key was not let go.
  // Code 66 stays in held_codes throughout, so its toggle bit flips on the first one alone.
  f.runtime.input.key_repeat_flags[66] = 1;
  for (int i = 0; i < 3; ++i) f.route(routed_code(kInputKeyDown, 66));
  EXPECT_EQ(f.runtime.input.press_counts.at(66), 3u) << "every key-down is a fresh press";
  EXPECT_EQ(f.runtime.input.toggle_bits[66], 1) << "the code stayed held: its toggle bit flipped once";

  f.route(routed_code(kInputKeyUp, 65));
  EXPECT_FALSE(f.runtime.input.latched_codes.contains(65));
  // The serial is 7 because three key-downs of 65, three of 66 and this key-up each sent one
  // message.
  EXPECT_EQ(f.messages().back(), (InputMessage{7, kMessageKeyUp, 0, 65}));
  EXPECT_EQ(f.runtime.input.input_event_slot, (InputEventSlot{kInputEventRelease, 65}));
}

TEST(InputRouting, AKnobUnderALeftPressTakesIt) {
  RoutingFixture f;
  RuntimeState& runtime = f.runtime;
  runtime.graph.knobs[40].target = 41;
  runtime.graph.knobs[40].relative_mode = 1;
  // Knob 30 is active beforehand, so the press has to end it before starting knob 40: 0x1001 for
  // 30, then 0x1000 for 40.
  runtime.graph.active_knob = 30;
  f.hooks.knob_at_point = [](RuntimeState&, float, float) { return std::optional<ObjectHandle>{40}; };
  // The rectangle is given for the knob's target 41, not for knob 40. The grab point is measured
  // from its corner: (15, 27) minus (10, 20) gives (5, 7).
  f.hooks.object_screen_rect = [](RuntimeState&, ObjectHandle target) {
    return target == 41 ? std::optional<FloatRect>{FloatRect{10, 20, 50, 50}} : std::nullopt;
  };
  std::vector<std::string> routes;
  f.hooks.icon_press_route = [&](RuntimeState&, float, float) { routes.push_back("press"); };
  f.hooks.icon_release_route = [&](RuntimeState&, float, float) {
    // Returning false leaves the release unclaimed, so in the second half of the test it still
    // becomes the pending click.
    routes.push_back("release");
    return false;
  };
  f.route(routed_point(kInputLeftPress, 15, 27));
  EXPECT_EQ(runtime.graph.active_knob, 40);
  EXPECT_EQ(runtime.graph.knobs[40].grab_x, 5.0f);
  EXPECT_EQ(runtime.graph.knobs[40].grab_y, 7.0f);
  EXPECT_EQ(f.fifo(), (std::vector<QueuedEventWords>{{3, 1, 0}, {0x1001, 30, 0}, {0x1000, 40, 0}}));
  EXPECT_FALSE(runtime.input.press_counts.contains(1)) << "only the total grows";
  EXPECT_EQ(runtime.input.press_totals.at(1), 1);
  // With a knob active the release only marks knob_release_pending. It does not reach the icon
  // route and leaves no click behind.
  f.route(routed_point(kInputLeftRelease, 15, 27));
  EXPECT_EQ(runtime.input.knob_release_pending, 1);
  EXPECT_FALSE(runtime.input.pending_click) << "the knob took the release";
  EXPECT_TRUE(routes.empty());

  // The release above left the knob active, so it is cleared by hand. With the knob hook gone as
  // well, the press and the release go to the icon routes.
  runtime.graph.active_knob = 0;
  f.hooks.knob_at_point = nullptr;
  f.route(routed_point(kInputLeftPress, 1, 1));
  f.route(routed_point(kInputLeftRelease, 1, 1));
  EXPECT_EQ(routes, (std::vector<std::string>{"press", "release"}));
  EXPECT_EQ(runtime.input.pending_click, (FramePoint{1, 1}));
}

TEST(InputRouting, InputWakesAnIdleCursor) {
  RoutingFixture f;
  CursorIdleState& cursor = f.runtime.input.cursor;
  cursor.timeout_ms = 3000;
  cursor.awake = 0;
  cursor.shown = 0;
  cursor.object = 77;
  // A mere pointer move is enough: it refills the remaining time from timeout_ms and shows the
  // cursor again. The cursor has an object here, so it is enabled through the graph, which the log
  // records.
  f.route(routed_point(kInputPointerMove, 1, 2));
  EXPECT_EQ(cursor.remaining_ms, 3000u);
  EXPECT_EQ(cursor.awake, 1);
  EXPECT_EQ(cursor.shown, 1);
  EXPECT_EQ(f.log->calls, (std::vector<std::string>{"set_object_enabled 77 on"}));

  cursor.shown = 0;
  // Without a cursor object there is nothing to enable in the graph, and the system cursor's own
  // fields are set instead. A key-down wakes the cursor just as a move does.
  cursor.object.reset();
  cursor.system_cursor_visible = 0;
  cursor.system_cursor_state = 0;
  f.route(routed_code(kInputKeyDown, 13));
  EXPECT_EQ(cursor.system_cursor_visible, 1);
  EXPECT_EQ(cursor.system_cursor_state, 1);
}

TEST(InputRouting, TheHeldInputResetLetsGoOfEverything) {
  RoutingFixture f;
  f.route(routed_point(kInputLeftPress, 1, 1));
  f.route(routed_code(kInputKeyDown, 65));
  f.runtime.graph.active_knob = 9;
  // Drops the held codes, counts, messages, event slot, press position and active knob together,
  // so no half-finished press or drag is left behind.
  reset_held_input(f.runtime);
  const InputState& input = f.runtime.input;
  EXPECT_TRUE(input.held_codes.empty());
  EXPECT_TRUE(input.press_counts.empty());
  EXPECT_TRUE(input.input_messages.empty());
  EXPECT_FALSE(input.input_event_slot.code);
  EXPECT_FALSE(input.left_press_position);
  EXPECT_EQ(input.left_button_down, 0);
  EXPECT_EQ(f.runtime.graph.active_knob, 0);
  // The left press and the key-down sent two messages. The ring is emptied but the serial stays at
  // 2, so later messages do not reuse numbers already given out.
  EXPECT_EQ(input.input_message_serial, 2u);
}

}  // namespace
}  // namespace quillmere::app
