/*
 * Turns each input record into changes of the shared input state: pointer position, code sets,
 * click memory, the single event slot and the message ring. The record's kind picks one route, and
 * the routes offer presses and wheel steps to knobs through optional hooks before treating them as
 * ordinary input. A press leaves behind whether a knob took it, and the matching release reads
 * that to decide what to undo and whether a click results, so records must be routed in the order
 * they occurred.
 */
#include "quillmere-app/input/src/input_routing.hpp"

#include <bit>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/input/src/cursor_motion.hpp"
#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/system/src/queued_events.hpp"

namespace quillmere::app {
namespace {

constexpr const char* kRoutingTarget = "quillmere_app";

// Reinterprets the bits rather than converting the number: 0x3F800000 becomes 1.0.
float word_float(std::uint32_t word) { return std::bit_cast<float>(word); }

void set_user_control_event(InputState& input, std::int32_t event, std::int32_t code) {
  // The slot holds one event, so a newer one replaces it; the consumed mark is cleared with it so
  // that it does not carry over from the previous event.
  input.input_event_slot = {event, code};
  input.input_slot_consumed = 0;
}

// The host reports the pointer only while it is over the screen, which is what the title's hover asks.
void set_pointer(InputState& input, float x, float y) {
  input.pointer_position = FramePoint{x, y};
  input.title_pointer_flags |= kTitlePointerInside;
}

// The index of a button's press point: 1, 2, 4, 5, 6 in that order.
std::optional<std::size_t> press_point_index(std::int32_t button) {
  switch (button) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 5: return 3;
    case 6: return 4;
    default: return std::nullopt;
  }
}

void store_press_point(InputState& input, std::int32_t button, float x, float y) {
  if (const auto index = press_point_index(button))
    input.button_press_points[*index] = IntPoint{input_press_axis(x), input_press_axis(y)};
}

// A left press that lands on a knob with a screen rectangle begins its drag.
bool begin_knob_drag(RuntimeState& runtime, const InputHooks& hooks, float x, float y) {
  // The checks that can fail come before the first state change, so a false answer leaves the
  // caller free to handle an ordinary press.
  if (!hooks.knob_at_point) return false;
  const std::optional<ObjectHandle> knob_handle = hooks.knob_at_point(runtime, x, y);
  if (!knob_handle) return false;
  const auto knob = runtime.graph.knobs.find(*knob_handle);
  if (knob == runtime.graph.knobs.end() || !hooks.object_screen_rect) return false;
  const std::optional<FloatRect> rect = hooks.object_screen_rect(runtime, knob->second.target);
  if (!rect) return false;
  const bool relative = knob->second.relative_mode != 0;
  // In relative mode the grab offset keeps the knob's place under the pointer: a press at x = 120
  // on a rectangle starting at 100 stores 20. Otherwise the offset is 0.
  knob->second.grab_x = relative ? x - rect->x : 0.0f;
  knob->second.grab_y = relative ? y - rect->y : 0.0f;
  InputState& input = runtime.input;
  // A drag still active is closed first, so its end event is queued ahead of the new begin event
  // and its pending release is not left standing for the new knob.
  if (const ObjectHandle old = std::exchange(runtime.graph.active_knob, 0); old != 0) {
    input.knob_release_pending = 0;
    (void)push_queued_event(runtime, {kKnobDragEndEvent, old, 0});
  }
  runtime.graph.active_knob = *knob_handle;
  input.knob_drag_began = 1;
  (void)push_queued_event(runtime, {kKnobDragBeginEvent, *knob_handle, 0});
  QM_LOG_FIELDS(platform::log::Level::Info, kRoutingTarget,
                ({"knob", std::to_string(*knob_handle)}, {"mouse_x", fmt::format("{}", x)},
                 {"mouse_y", fmt::format("{}", y)}, {"grab_x", fmt::format("{}", knob->second.grab_x)},
                 {"grab_y", fmt::format("{}", knob->second.grab_y)}),
                "GraphKnobBeginDrag");
  // The press reaches the totals but sets no latch or drainable count, so input_code_active does
  // not report it. The taken mark tells the release the same.
  count_input_code_press(input, kLeftButtonCode);
  input.left_press_taken = 1;
  return true;
}

// `button` is 1 for a real left press, 2 for a right press that the mapping mode turns into one.
void route_left_press(RuntimeState& runtime, const InputHooks& hooks, std::int32_t button, float x, float y) {
  InputState& input = runtime.input;
  // The double-click memory gets the physical button, so a left press and a mapped right press
  // never pair up. From here on the press is recorded as code 1, including its press point.
  detect_double_click(runtime, button, x, y);
  queue_input_code_event(runtime, kLeftButtonCode);
  input.button_press_points[0] = IntPoint{input_press_axis(x), input_press_axis(y)};
  set_pointer(input, x, y);
  input.left_button_down = 1;
  // The code is held before the knob is tried, so it counts as held even when a knob takes the
  // press. The second marking inside press_input_code finds it held already and does not flip the
  // toggle bit again.
  mark_input_code_down(input, kLeftButtonCode);
  input.left_press_position = FramePoint{x, y};
  set_user_control_event(input, kInputEventPress, kLeftButtonCode);
  if (!begin_knob_drag(runtime, hooks, x, y)) {
    input.left_press_taken = 0;
    (void)press_input_code(runtime, kLeftButtonCode);
    if (hooks.advance_icon_pointer_state) hooks.advance_icon_pointer_state(runtime, x, y);
    if (hooks.icon_press_route) hooks.icon_press_route(runtime, x, y);
  }
  push_input_message(input, kMessageLeftDown, input_position_word(x, y), kLeftButtonCode);
}

void route_left_release(RuntimeState& runtime, const InputHooks& hooks, float x, float y) {
  InputState& input = runtime.input;
  leave_held_codes(input, kLeftButtonCode);
  // A press taken by a knob set no latch, so only the held set was updated above. For an ordinary
  // press this repeats the held-set step, which gives the same result twice, and also drops the
  // latch.
  if (input.left_press_taken == 0) release_input_code(input, kLeftButtonCode);
  input.left_press_taken = 0;
  set_pointer(input, x, y);
  input.left_button_down = 0;
  bool taken = false;
  if (runtime.graph.active_knob != 0) {
    // The knob gets the final pointer position before its release is marked pending. active_knob
    // stays set here; the drag is not ended by this route.
    if (hooks.knob_drag_move) hooks.knob_drag_move(runtime, x, y);
    input.knob_release_pending = 1;
    QM_LOG_FIELDS(platform::log::Level::Info, kRoutingTarget,
                  ({"knob", std::to_string(runtime.graph.active_knob)}, {"mouse_x", fmt::format("{}", x)},
                   {"mouse_y", fmt::format("{}", y)}),
                  "GraphKnobButtonUp");
    taken = true;
  } else {
    if (hooks.advance_icon_pointer_state) hooks.advance_icon_pointer_state(runtime, x, y);
    if (hooks.icon_release_route) taken = hooks.icon_release_route(runtime, x, y);
  }
  // A release that a knob or icon input took must not also become a click, so any click still
  // pending is dropped. object_click keeps its earlier value in that case.
  if (taken) {
    input.pending_click.reset();
  } else {
    input.pending_click = FramePoint{x, y};
    input.object_click = FramePoint{x, y};
  }
  runtime.scripted_click_state.click_age = 0;
  set_user_control_event(input, kInputEventRelease, kLeftButtonCode);
  push_input_message(input, kMessageLeftUp, input_position_word(x, y), 0);
}

void route_wheel(RuntimeState& runtime, const InputHooks& hooks, float delta) {
  if (delta == 0.0f) return;
  InputState& input = runtime.input;
  const bool backward = delta < 0.0f;  // NaN counts as forward
  // The second mapping's event is queued before the knob hook is asked, so it goes out even when a
  // knob takes the step.
  if (input.wheel.second_mapping)
    queue_input_code_event(runtime, backward ? input.wheel.second_negative : input.wheel.second_positive);
  if (hooks.knob_wheel && hooks.knob_wheel(runtime, delta)) return;
  const std::int32_t code = backward ? input.wheel.negative : input.wheel.positive;
  (void)press_input_code(runtime, code);
  // A wheel step has no release of its own, so the latch is dropped at once; otherwise the next
  // step of a non-button code would be ignored as auto-repeat. The count remains: three steps
  // before a drain read as 3, without the first-down flag.
  release_input_code(input, code);
  set_user_control_event(input, kInputEventRelease, code);
}

void route_key_down(RuntimeState& runtime, std::int32_t code) {
  InputState& input = runtime.input;
  // For a key with its repeat flag set, dropping the latch first makes each repeated down record
  // count as a fresh press and queue its event again.
  if (code >= 0 && code <= 255 && input.key_repeat_flags[static_cast<std::size_t>(code)] != 0)
    release_input_code(input, code);
  // An auto-repeat of a latched key answers false and changes neither the event queue nor the
  // slot, while the message below is still appended for every down record.
  if (press_input_code(runtime, code)) {
    queue_input_code_event(runtime, code);
    set_user_control_event(input, kInputEventPress, code);
  }
  push_input_message(input, kMessageKeyDown, 0, static_cast<std::uint32_t>(code));
}

// The undrained press count is left alone, so a tap that ends before the next drain is still seen.
// A key release shows in the slot and the message ring but queues no event.
void route_key_up(RuntimeState& runtime, std::int32_t code) {
  InputState& input = runtime.input;
  leave_held_codes(input, code);
  input.latched_codes.erase(code);
  input.reported_codes.erase(code);
  set_user_control_event(input, kInputEventRelease, code);
  push_input_message(input, kMessageKeyUp, 0, static_cast<std::uint32_t>(code));
}

// Checked for presses and releases alike, so under the mapping a right release also ends what the
// right press began as a left one.
bool right_acts_as_left(const RuntimeState& runtime, std::int32_t code) {
  return code == kRightButtonCode && runtime.system.registers.mouse_button_mapping == 1;
}

void route_button_press(RuntimeState& runtime, const InputHooks& hooks, std::int32_t code, float x, float y) {
  if (right_acts_as_left(runtime, code)) {
    route_left_press(runtime, hooks, kRightButtonCode, x, y);
    return;
  }
  InputState& input = runtime.input;
  set_pointer(input, x, y);
  store_press_point(input, code, x, y);
  std::uint32_t message = kMessageOtherDown;
  if (code == kRightButtonCode) {
    message = kMessageRightDown;
    detect_double_click(runtime, kRightButtonCode, x, y);
    queue_input_code_event(runtime, kRightButtonCode);
    // As with the left button, the code is held whether or not a knob takes the press; only the
    // untaken branch latches it and makes it drainable.
    mark_input_code_down(input, kRightButtonCode);
    if (hooks.knob_right_press && hooks.knob_right_press(runtime, x, y)) {
      count_input_code_press(input, kRightButtonCode);
      input.right_press_taken = 1;
    } else {
      input.right_press_taken = 0;
      (void)press_input_code(runtime, kRightButtonCode);
    }
  } else {
    if (code == 4) message = kMessageMiddleDown;
    queue_input_code_event(runtime, code);
    mark_input_code_down(input, code);
    (void)press_input_code(runtime, code);
  }
  push_input_message(input, message, input_position_word(x, y), static_cast<std::uint32_t>(code));
}

void route_button_release(RuntimeState& runtime, const InputHooks& hooks, std::int32_t code, float x, float y) {
  if (right_acts_as_left(runtime, code)) {
    route_left_release(runtime, hooks, x, y);
    return;
  }
  InputState& input = runtime.input;
  set_pointer(input, x, y);
  leave_held_codes(input, code);
  std::uint32_t message = kMessageOtherUp;
  if (code == kRightButtonCode) {
    message = kMessageRightUp;
    // A right press taken by a knob left no latch to drop, and its held code has already been
    // handled above. The mark is cleared so that it applies to one release only.
    if (input.right_press_taken == 0) release_input_code(input, kRightButtonCode);
    input.right_press_taken = 0;
  } else {
    if (code == 4) message = kMessageMiddleUp;
    release_input_code(input, code);
  }
  push_input_message(input, message, input_position_word(x, y), 0);
}

}  // namespace

void route_runtime_input(RuntimeState& runtime, GraphService& graph, const InputHooks& hooks,
                         const RuntimeInputRecord& record) {
  wake_idle_cursor(runtime, graph);
  const std::uint32_t word = record.words[0];
  // The words are decoded up front for all kinds, and the kind decides which readings are
  // meaningful: moves and left-button records carry x and y in words 0 and 1, while other buttons
  // carry the code in word 0 and the point in words 1 and 2.
  const float a = word_float(record.words[1]);
  const float b = word_float(record.words[2]);
  const auto code = static_cast<std::int32_t>(word);
  switch (record.kind) {
    case kInputPointerMove: {
      const float x = word_float(word);
      // The position is stored before the hooks run, so a hook that reads the pointer from the
      // state finds this move and not the previous one.
      set_pointer(runtime.input, x, a);
      if (hooks.knob_drag_move) hooks.knob_drag_move(runtime, x, a);
      if (hooks.advance_icon_pointer_state) hooks.advance_icon_pointer_state(runtime, x, a);
      push_input_message(runtime.input, kMessageMouseMove, input_position_word(x, a), 0);
      break;
    }
    case kInputLeftPress: route_left_press(runtime, hooks, kLeftButtonCode, word_float(word), a); break;
    case kInputLeftRelease: route_left_release(runtime, hooks, word_float(word), a); break;
    case kInputWheel: route_wheel(runtime, hooks, word_float(word)); break;
    case kInputKeyDown: route_key_down(runtime, code); break;
    case kInputKeyUp: route_key_up(runtime, code); break;
    case kInputButtonPress: route_button_press(runtime, hooks, code, a, b); break;
    case kInputButtonRelease: route_button_release(runtime, hooks, code, a, b); break;
    default: break;  // no producer makes other kinds
  }
}

// Abandons input in progress without reporting it: an active knob is dropped with no drag-end
// event, and held codes vanish with no release events or messages.
void reset_held_input(RuntimeState& runtime) {
  InputState& input = runtime.input;
  clear_held_input_codes(input);
  input.input_event_slot = {};
  input.input_slot_consumed = 0;
  input.pending_click.reset();
  input.left_press_position.reset();
  input.left_button_down = 0;
  runtime.graph.active_knob = 0;
  input.knob_release_pending = 0;
}

// Discards clicks and the slot's event but leaves held codes and latches alone, so a button that
// is still down is released in the usual way later.
void clear_clicks(InputState& input) {
  input.pending_click.reset();
  input.object_click.reset();
  input.input_event_slot = {};
  input.input_slot_consumed = 0;
  input.injected_click = 0;
}

}  // namespace quillmere::app
