/*
 * Tracks input codes in separate layers: the held set, the latch with its undrained press count,
 * and running totals. A press writes to all of them, a drain takes the count and marks the latch
 * as reported, and a release drops the latch but leaves the count, so a short tap still reaches
 * the next drain. Releases lean on the set of codes pressed in the current tick, so
 * begin_input_tick has to run before the tick's presses and releases are applied.
 */
#include "quillmere-app/input/src/input_codes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-app/system/src/native_input.hpp"
#include "quillmere-app/system/src/queued_events.hpp"

namespace quillmere::app {
namespace {

constexpr std::int32_t kCompositeFirst = 193;
constexpr std::int32_t kCompositeLast = 215;
constexpr std::array<std::int32_t, 2> kUpComposite{38, 14};    // up arrow, wheel forward
constexpr std::array<std::int32_t, 2> kDownComposite{40, 15};  // down arrow, wheel back

bool is_button_code(std::int32_t code) {
  return code == 1 || code == 2 || code == 4 || code == 5 || code == 6;
}

// The narrowing cast keeps the two's complement bits, so negative positions survive in 16 bits: x
// = -1 and y = 2 pack to 0x0002FFFF.
std::uint16_t position_axis(float value) {
  const std::int32_t rounded = std::clamp(rounded_saturating_i32(value), -32768, 32767);
  return static_cast<std::uint16_t>(rounded);
}

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A plain code: a latch whose release the records missed goes first, then the count and the flag.
std::uint32_t drain_plain_code(RuntimeState& runtime, std::int32_t code) {
  InputState& input = runtime.input;
  // The host is asked only about latched codes. Dropping a stale latch leaves the press count
  // alone, so the press is still returned below, but without the first-down flag.
  if (input.latched_codes.contains(code) && !host_query_key_down(runtime, code)) {
    input.latched_codes.erase(code);
    input.reported_codes.erase(code);
  }
  std::uint32_t result = 0;
  if (const auto it = input.press_counts.find(code); it != input.press_counts.end()) {
    result = it->second;
    input.press_counts.erase(it);
  }
  // The insert succeeds once per latch, so a key held across drains gives 0x80000001 first and 0
  // afterwards. The latch test comes first so that an unlatched code never enters reported_codes.
  if (input.latched_codes.contains(code) && input.reported_codes.insert(code).second) result |= kFirstDownFlag;
  return result;
}

// A composite drains every code of its list, without a short cut; a composite inside a list reads 0
// so a class that names one cannot recurse.
std::uint32_t drain_code_list(RuntimeState& runtime, std::span<const std::int32_t> codes) {
  std::uint32_t count = 0;
  std::uint32_t flags = 0;
  for (const std::int32_t code : codes) {
    if (code >= kCompositeFirst && code <= kCompositeLast) continue;
    const std::uint32_t drained = drain_plain_code(runtime, code);
    // Counts and flags are gathered apart because adding raw results would carry bit 31 away:
    // 0x80000001 twice sums to 2 in 32 bits, while this gives 0x80000002.
    count += drained & ~kFirstDownFlag;
    flags |= drained & kFirstDownFlag;
  }
  return count | flags;
}

std::uint32_t drain_class_composite(RuntimeState& runtime, std::uint32_t class_mask) {
  const auto it = runtime.input.input_class_descriptors.find(class_mask);
  if (it == runtime.input.input_class_descriptors.end()) return 0;
  const std::vector<std::int32_t> codes = it->second;  // a drain never changes the lists, but stay safe
  return drain_code_list(runtime, codes);
}

}  // namespace

std::uint32_t input_position_word(float x, float y) {
  return (std::uint32_t{position_axis(y)} << 16) | position_axis(x);
}

std::int32_t input_press_axis(float value) { return saturating_i32(value); }

void begin_input_tick(InputState& input) {
  input.pressed_this_frame.clear();
  for (const std::int32_t code : input.deferred_releases) input.held_codes.erase(code);
  input.deferred_releases.clear();
}

void clear_held_input_codes(InputState& input) {
  input.held_codes.clear();
  input.pressed_this_frame.clear();
  input.deferred_releases.clear();
  input.press_totals.clear();
  input.input_messages.clear();
  clear_input_code_latches(input);
}

// Held codes stay while their latches go, so the next down record of a key that is still held
// counts as a new press.
void clear_input_code_latches(InputState& input) {
  input.press_counts.clear();
  input.latched_codes.clear();
  input.reported_codes.clear();
  input.repeat_deadlines.clear();
}

void mark_input_code_down(InputState& input, std::int32_t code) {
  input.pressed_this_frame.insert(code);
  // Press, release, press within one tick must end held; without this erase the next
  // begin_input_tick would let the code go.
  input.deferred_releases.erase(code);
  // Only a change from not held to held flips the toggle, so auto-repeat leaves it alone. The
  // range test also guards the array index.
  const bool newly_held = input.held_codes.insert(code).second;
  if (newly_held && code >= 0 && code < 256) input.toggle_bits[static_cast<std::size_t>(code)] ^= 1;
}

bool press_input_code(RuntimeState& runtime, std::int32_t code) {
  InputState& input = runtime.input;
  mark_input_code_down(input, code);
  const bool newly_latched = input.latched_codes.insert(code).second;
  if (is_button_code(code)) {
    // A button pressed again while latched is reported as a first down once more at the next
    // drain, unlike a repeating key, which leaves here without counting.
    input.reported_codes.erase(code);
  } else if (!newly_latched) {
    return false;
  }
  std::uint32_t& count = input.press_counts[code];
  if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
  count_input_code_press(input, code);
  // With the engine clock at 1000 the deadline is 1500; near the top of the range it saturates
  // instead of wrapping to a time already past.
  input.repeat_deadlines[code] = saturating_add_u64(runtime.frame.engine_clock, kRepeatDelayMs);
  return newly_latched;
}

void leave_held_codes(InputState& input, std::int32_t code) {
  // A code pressed and released within one tick stays in held_codes until the next
  // begin_input_tick, so held-state readers do not miss the tap.
  if (input.pressed_this_frame.contains(code)) {
    input.deferred_releases.insert(code);
  } else {
    input.held_codes.erase(code);
  }
}

void release_input_code(InputState& input, std::int32_t code) {
  leave_held_codes(input, code);
  input.latched_codes.erase(code);
  input.reported_codes.erase(code);
}

void count_input_code_press(InputState& input, std::int32_t code) {
  std::int32_t& total = input.press_totals[code];
  total = saturating_add_i32(total, 1);
}

void queue_input_code_event(RuntimeState& runtime, std::int32_t code) {
  ++runtime.input.input_serial;
  (void)push_queued_event(runtime, {kInputCodeEventSource, code, 0});
}

void detect_double_click(RuntimeState& runtime, std::int32_t button, float x, float y) {
  InputState& input = runtime.input;
  const std::uint64_t now = runtime.frame.engine_clock;
  if (input.last_click && input.last_click->button == button) {
    const LastClick& last = *input.last_click;
    // A clock that moved backwards counts as no time passed, which avoids a huge unsigned
    // difference.
    const std::uint64_t since = now < last.time_ms ? 0 : now - last.time_ms;
    // A NaN distance compares false and so is no double click.
    if (since <= kDoubleClickMs && std::fabs(x - last.x) <= kDoubleClickDistance &&
        std::fabs(y - last.y) <= kDoubleClickDistance) {
      // Forgetting the click makes a third press start a new pair: presses at 0, 200 and 400 ms on
      // one spot queue one event, not two.
      input.last_click.reset();
      const std::int32_t event = button == kLeftButtonCode ? kLeftDoubleClickEvent : kOtherDoubleClickEvent;
      (void)push_queued_event(runtime, {event, 0, 0});
      return;
    }
  }
  input.last_click = LastClick{now, button, x, y};
}

void push_input_message(InputState& input, std::uint32_t message, std::uint32_t lparam, std::uint32_t wparam) {
  ++input.input_message_serial;
  input.input_messages.push_back(InputMessage{input.input_message_serial, message, lparam, wparam});
  while (input.input_messages.size() > kInputMessageRingLimit) input.input_messages.pop_front();
}

bool input_code_filtered(const RuntimeState& runtime, std::int32_t code) {
  const NativeInputState& native = runtime.system.input;
  return native.fullscreen_hotkeys_enabled != 0 &&
         std::find(native.fullscreen_hotkeys.begin(), native.fullscreen_hotkeys.end(), code) !=
             native.fullscreen_hotkeys.end();
}

// Reading consumes: a second query finds 0 until something new is pressed, and querying 195 also
// takes the presses a later query of 38 or 14 would have returned.
std::uint32_t input_code_active(RuntimeState& runtime, std::int32_t code) {
  switch (code) {
    case 193: return drain_class_composite(runtime, 0x100);
    case 194: return drain_class_composite(runtime, 0x200);
    case 195: return drain_code_list(runtime, kUpComposite);
    case 196: return drain_code_list(runtime, kDownComposite);
    default: break;
  }
  if (code >= kCompositeFirst && code <= kCompositeLast) return 0;
  return drain_plain_code(runtime, code);
}

}  // namespace quillmere::app
