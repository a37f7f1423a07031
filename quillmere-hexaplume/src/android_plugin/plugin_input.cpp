/*
 * Translates host input events, actions, text and lifecycle changes into hxmvk_input calls on the
 * instance's session. Pointer input is dispatched by category, and some gamepad buttons go on to
 * plugin_action, so pad and host work the same switches. The virtual cursor, the wheel remainder,
 * the held axis keys and the pending menu release live in PluginState; handlers change them under
 * state_lock and call the engine only after letting go of it. A menu click sends just the press:
 * its release waits until take_due_release is asked with a late enough clock.
 */
#include "quillmere-hexaplume/src/android_plugin/plugin_input.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/text/utf8.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"

namespace quillmere::hexaplume::plugin {
namespace {

constexpr std::int32_t kUnknownAction = -1;

constexpr std::int32_t kButtonPrimary = 1;
constexpr std::int32_t kButtonSecondary = 2;
constexpr std::int32_t kButtonMiddle = 4;

constexpr std::int32_t kVkReturn = 13;
constexpr std::int32_t kVkControl = 17;
constexpr std::int32_t kVkLeft = 37;
constexpr std::int32_t kVkUp = 38;
constexpr std::int32_t kVkRight = 39;
constexpr std::int32_t kVkDown = 40;

constexpr float kWheelLimit = 32.0f;
// The virtual cursor's range before the first frame tells the real one.
constexpr float kDefaultCursorWidth = 1280.0f;
constexpr float kDefaultCursorHeight = 720.0f;
constexpr std::size_t kMaxTextInputBytes = 4096;

// These numbers are compared with the host's event.category and must not be renumbered. 7 has no
// entry and is ignored like any other unknown value.
enum Category : std::uint32_t {
  kPointer = 0,
  kPointerAlt = 1,
  kButtonWithMove = 2,
  kWheel = 3,
  kKeyboard = 4,
  kGamepadButton = 5,
  kGamepadAxis = 6,
  kCursorUpdate = 8,
  kRelativeCursor = 9,
  kAbsoluteCursor = 10,
};

// The engine may refuse an input; a lost key or click is all that follows, so the result is not kept.
void send(PluginInstance& instance, std::int32_t kind, std::int32_t code, float x, float y, float z = 0.0f) {
  (void)hxmvk_input(instance.session.get(), kind, code, x, y, z);
}
void send_key(PluginInstance& instance, bool down, std::int32_t key) {
  send(instance, down ? HXMVK_INPUT_KEY_DOWN : HXMVK_INPUT_KEY_UP, key, 0.0f, 0.0f);
}

// Every code other than 1 and 4, including 0, counts as the primary button, so an event that names
// no button still clicks.
std::int32_t engine_button(std::uint32_t code) {
  if (code == 1) return kButtonSecondary;
  if (code == 4) return kButtonMiddle;
  return kButtonPrimary;
}

bool finite(float x, float y) { return std::isfinite(x) && std::isfinite(y); }

PointerPosition last_pointer(PluginInstance& instance) {
  std::lock_guard lock(instance.state_lock);
  return {instance.state.pointer_x, instance.state.pointer_y};
}

void set_last_pointer(PluginInstance& instance, float x, float y) {
  std::lock_guard lock(instance.state_lock);
  instance.state.pointer_x = x;
  instance.state.pointer_y = y;
}

// Actions are 0 release, 1 press, 2 move and 3 cancel, which lets go of everything. The position
// is remembered whatever the action, because wheel steps and menu clicks use it later.
void pointer_event(PluginInstance& instance, const HostInputEvent& event) {
  const float x = event.x;
  const float y = event.y;
  set_last_pointer(instance, x, y);
  const std::int32_t button = engine_button(event.code);
  switch (event.action) {
    case 0: send(instance, HXMVK_INPUT_POINTER_RELEASE, button, x, y); break;
    case 1:
      // The move goes first so that the pointer is already at the spot when the button goes down.
      send(instance, HXMVK_INPUT_POINTER_MOVE, 0, x, y);
      send(instance, HXMVK_INPUT_POINTER_PRESS, button, x, y);
      break;
    case 2: send(instance, HXMVK_INPUT_POINTER_MOVE, 0, x, y); break;
    case 3: send(instance, HXMVK_INPUT_RELEASE_ALL, 0, 0.0f, 0.0f); break;
    default: break;
  }
}

// Here every action other than 0 is a press; the move and cancel actions of pointer_event have no
// meaning in this category.
void button_with_move(PluginInstance& instance, const HostInputEvent& event) {
  set_last_pointer(instance, event.x, event.y);
  send(instance, HXMVK_INPUT_POINTER_MOVE, 0, event.x, event.y);
  send(instance, event.action == 0 ? HXMVK_INPUT_POINTER_RELEASE : HXMVK_INPUT_POINTER_PRESS,
       engine_button(event.code), event.x, event.y);
}

// Fractional amounts add up over events; only whole steps reach the engine.
void wheel(PluginInstance& instance, const HostInputEvent& event) {
  // A finite, non-zero value wins; otherwise y is the amount. Infinities and NaN never get into
  // the accumulator, where a NaN would stay for good.
  float amount = 0.0f;
  if (std::isfinite(event.value) && event.value != 0.0f)
    amount = event.value;
  else if (std::isfinite(event.y))
    amount = event.y;
  if (amount == 0.0f) return;
  float steps = 0.0f;
  PointerPosition at;
  {
    std::lock_guard lock(instance.state_lock);
    PluginState& state = instance.state;
    // A remainder of 0.5 plus 0.75 makes 1.25: one step is sent and 0.25 kept. trunc rounds toward
    // zero, so -1.25 likewise sends -1 and keeps -0.25. A sum of 50 is cut to 32 and the excess is
    // dropped, not carried over.
    const float sum = std::clamp(state.wheel_accumulator + amount, -kWheelLimit, kWheelLimit);
    steps = std::trunc(sum);
    state.wheel_accumulator = sum - steps;
    at = {state.pointer_x, state.pointer_y};
  }
  if (steps != 0.0f) send(instance, HXMVK_INPUT_WHEEL, 0, at.x, at.y, steps);
}

// Usages without a virtual key are dropped. Any non-zero action is a key down, so repeated downs
// are passed on as they come.
void keyboard(PluginInstance& instance, const HostInputEvent& event) {
  if (const std::optional<std::int32_t> key = hid_usage_to_virtual_key(event.code))
    send_key(instance, event.action != 0, *key);
}

// Codes that set a key leave the switch and follow both press and release through send_key. The
// other cases do their own work and return.
void gamepad_button(PluginInstance& instance, const HostInputEvent& event) {
  const bool down = event.action != 0;
  std::int32_t key = 0;
  switch (event.code) {
    case 19: key = kVkUp; break;     // DPAD_UP
    case 20: key = kVkDown; break;   // DPAD_DOWN
    case 21: key = kVkLeft; break;   // DPAD_LEFT
    case 22: key = kVkRight; break;  // DPAD_RIGHT
    case 23:                         // DPAD_CENTER
    case 96:                         // BUTTON_A
    case 98: key = kVkReturn; break; // BUTTON_C
    case 97: key = 27; break;        // BUTTON_B: Escape
    case 105: key = kVkControl; break;  // BUTTON_R2
    case 104: {                         // BUTTON_L2: the secondary button where the cursor is
      const PointerPosition at = last_pointer(instance);
      send(instance, down ? HXMVK_INPUT_POINTER_PRESS : HXMVK_INPUT_POINTER_RELEASE, kButtonSecondary, at.x, at.y);
      return;
    }
    case 99:   // BUTTON_X
    case 108:  // BUTTON_START
    case 110:  // BUTTON_MODE
      // Only the press counts; the click's release comes from its own timer, not from letting go
      // of the pad button.
      if (down) (void)plugin_action(&instance, kActionMenuClick, 1);
      return;
    case 100:  // BUTTON_Y
    case 101:  // BUTTON_Z
      if (down) (void)plugin_action(&instance, kActionWheelStep, 1);
      return;
    case 102:  // BUTTON_L1
    case 109:  // BUTTON_SELECT
      // -1 flips the switch. Acting on the release as well would flip it straight back.
      if (down) (void)plugin_action(&instance, kActionAutoAdvance, -1);
      return;
    case 103:  // BUTTON_R1
      if (down) (void)plugin_action(&instance, kActionSkip, -1);
      return;
    default: return;
  }
  send_key(instance, down, key);
}

// The d-pad keys an axis holds: the left or up key below -0.5, the right or down key from 0.5.
struct AxisKeys {
  // Pointers to members let one routine serve both axes: they name the PluginState flags that
  // remember which key of the pair is down.
  bool PluginState::*negative_held;
  bool PluginState::*positive_held;
  std::int32_t negative_key;
  std::int32_t positive_key;
};

// Stick and hat of the same direction share one pair of flags, so the latest event from either
// decides whether a key is held.
std::optional<AxisKeys> axis_keys(std::uint32_t axis) {
  switch (axis) {
    case 0:   // AXIS_X
    case 15:  // AXIS_HAT_X
      return AxisKeys{&PluginState::key_left, &PluginState::key_right, kVkLeft, kVkRight};
    case 1:   // AXIS_Y
    case 16:  // AXIS_HAT_Y
      return AxisKeys{&PluginState::key_up, &PluginState::key_down, kVkUp, kVkDown};
    default: return std::nullopt;
  }
}

// Only changes reach the engine, so a held stick sends one key down and, let go, one key up.
void gamepad_axis(PluginInstance& instance, const HostInputEvent& event) {
  const std::optional<AxisKeys> keys = axis_keys(event.code);
  // A NaN would fail both comparisons below and look like a stick at rest, letting go of a held
  // key.
  if (!keys || !std::isfinite(event.value)) return;
  // Both limits are inclusive. Values of 0.2, 0.7, 0.9 and 0.1 on the X axis send nothing, right
  // down, nothing, right up.
  const bool negative_now = event.value <= -0.5f;
  const bool positive_now = event.value >= 0.5f;
  bool negative_before = false;
  bool positive_before = false;
  {
    std::lock_guard lock(instance.state_lock);
    // Reading the old flag and storing the new one under one lock keeps two threads from both
    // reporting the same change.
    negative_before = std::exchange(instance.state.*keys->negative_held, negative_now);
    positive_before = std::exchange(instance.state.*keys->positive_held, positive_now);
  }
  if (negative_now != negative_before) send_key(instance, negative_now, keys->negative_key);
  if (positive_now != positive_before) send_key(instance, positive_now, keys->positive_key);
}

// The last valid position is one less than the extent: a width of 1920 allows 0 to 1919. Extents
// of 0 and 1 use the default instead; with 0 the upper bound would be -1, below the lower one,
// which std::clamp does not allow.
float clamp_cursor(float value, std::uint32_t frame_extent, float default_extent) {
  const float extent = frame_extent < 2 ? default_extent : static_cast<float>(frame_extent);
  return std::clamp(value, 0.0f, extent - 1.0f);
}

void relative_cursor(PluginInstance& instance, const HostInputEvent& event) {
  if (!finite(event.x, event.y)) return;
  PointerPosition at;
  {
    std::lock_guard lock(instance.state_lock);
    PluginState& state = instance.state;
    // The clamped result is what is stored, so movement past an edge is forgotten: from 10, a move
    // of -25 stops at 0 and a following +5 gives 5.
    state.pointer_x = clamp_cursor(state.pointer_x + event.x, state.frame_width, kDefaultCursorWidth);
    state.pointer_y = clamp_cursor(state.pointer_y + event.y, state.frame_height, kDefaultCursorHeight);
    at = {state.pointer_x, state.pointer_y};
  }
  send(instance, HXMVK_INPUT_POINTER_MOVE, 0, at.x, at.y);
}

// The position is stored as the host gave it, without clamping; the next relative move brings it
// back into the frame.
void absolute_cursor(PluginInstance& instance, const HostInputEvent& event) {
  if (!finite(event.x, event.y)) return;
  set_last_pointer(instance, event.x, event.y);
  send(instance, HXMVK_INPUT_POINTER_MOVE, 0, event.x, event.y);
}

void pointer_input(PluginInstance& instance, const HostInputEvent& event) {
  switch (event.category) {
    case kPointer:
    case kPointerAlt:
    case kButtonWithMove:
      // A position that is not a number would stick in the virtual cursor and spoil every later
      // relative move, wheel step and menu click; the engine refuses such input anyway.
      if (!finite(event.x, event.y)) return;
      if (event.category == kButtonWithMove)
        button_with_move(instance, event);
      else
        pointer_event(instance, event);
      return;
    case kWheel: wheel(instance, event); return;
    case kKeyboard: keyboard(instance, event); return;
    case kGamepadButton: gamepad_button(instance, event); return;
    case kGamepadAxis: gamepad_axis(instance, event); return;
    case kCursorUpdate:
      // Code 0 with any action but 2 means the cursor is gone. Everything else in this category
      // carries a position and is handled as an absolute move.
      if (event.code == 0 && event.action != 2) {
        {
          std::lock_guard lock(instance.state_lock);
          // RELEASE_ALL below already covers the menu click's button, so its pending release is
          // cancelled rather than sent a second time later.
          instance.state.release_armed = false;
        }
        send(instance, HXMVK_INPUT_RELEASE_ALL, 0, 0.0f, 0.0f);
      } else {
        absolute_cursor(instance, event);
      }
      return;
    case kRelativeCursor: relative_cursor(instance, event); return;
    case kAbsoluteCursor: absolute_cursor(instance, event); return;
    default: return;
  }
}

// A negative value flips the switch; otherwise any non-zero value turns it on.
bool next_switch(bool current, std::int32_t value) { return value < 0 ? !current : value != 0; }

// Arms the release kMenuClickHoldNs ahead on the virtual clock, then presses. Another click before
// that time overwrites position and deadline, so at most one release is pending.
void menu_click(PluginInstance& instance) {
  PointerPosition at;
  {
    std::lock_guard lock(instance.state_lock);
    PluginState& state = instance.state;
    at = {state.pointer_x, state.pointer_y};
    // A cursor never moved clicks the middle of the frame, where menus open.
    if (at.x == 0.0f && at.y == 0.0f && state.frame_width != 0 && state.frame_height != 0)
      at = {static_cast<float>(state.frame_width) / 2.0f, static_cast<float>(state.frame_height) / 2.0f};
    // Writing the position back makes the fallback stick: in a 1280 by 720 frame an unmoved cursor
    // is now at 640, 360, and later relative moves and wheel steps start from there.
    state.pointer_x = at.x;
    state.pointer_y = at.y;
    state.release_armed = true;
    state.release_x = at.x;
    state.release_y = at.y;
    const std::uint64_t clock = state.virtual_clock_ns;
    // A wrapped sum would be a small number and make the release due at once, so the deadline
    // stops at the largest value.
    state.release_due_ns = clock > std::numeric_limits<std::uint64_t>::max() - kMenuClickHoldNs
                               ? std::numeric_limits<std::uint64_t>::max()
                               : clock + kMenuClickHoldNs;
  }
  send(instance, HXMVK_INPUT_POINTER_MOVE, 0, at.x, at.y);
  send(instance, HXMVK_INPUT_POINTER_PRESS, kButtonSecondary, at.x, at.y);
}

// Returns 0 for every known kind, even when the value asks for nothing, and -1 for an unknown one.
// Enter follows the value, down for non-zero and up for 0, so the caller has to send both.
std::int32_t action(PluginInstance& instance, std::uint32_t kind, std::int32_t value) {
  switch (kind) {
    case kActionEnter: send_key(instance, value != 0, kVkReturn); return 0;
    case kActionSkip: {
      bool on = false;
      {
        std::lock_guard lock(instance.state_lock);
        // With skip off, -1 turns it on and sends Control down; the next -1 sends Control up. The
        // key stays down between the two calls.
        on = instance.state.skip = next_switch(instance.state.skip, value);
      }
      send_key(instance, on, kVkControl);
      return 0;
    }
    case kActionMenuClick:
      if (value != 0) menu_click(instance);
      return 0;
    case kActionWheelStep: {
      // Always one whole step where the cursor is: the value is not used and the accumulated
      // remainder is left alone.
      const PointerPosition at = last_pointer(instance);
      send(instance, HXMVK_INPUT_WHEEL, 0, at.x, at.y, 1.0f);
      return 0;
    }
    case kActionAutoAdvance: {
      bool on = false;
      {
        std::lock_guard lock(instance.state_lock);
        on = instance.state.auto_advance = next_switch(instance.state.auto_advance, value);
      }
      send(instance, HXMVK_INPUT_AUTO_ADVANCE, on ? 1 : 0, 0.0f, 0.0f);
      return 0;
    }
    case kActionMute: instance.muted = value != 0; return 0;
    default: return kUnknownAction;
  }
}

// A line feed, a carriage return, and the pair of both each count once.
std::size_t count_line_breaks(std::string_view text) {
  // For "a\r\nb\nc\r" the result is 3. Skipping the line feed after a carriage return is what
  // keeps the pair from counting twice.
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      ++breaks;
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      ++breaks;
    }
  }
  return breaks;
}

// Only line breaks have an effect, each becoming one Return press and release; other characters
// are not passed on. A text of exactly 4096 bytes is accepted, while a longer one or one with
// invalid UTF-8 is refused whole, so no part of it acts.
void text_input(PluginInstance& instance, const char* text) {
  // strnlen: a text past the limit is refused without reading all of it.
  const std::size_t length = ::strnlen(text, kMaxTextInputBytes + 1);
  if (length == 0 || length > kMaxTextInputBytes) return;
  const std::string_view view(text, length);
  if (!platform::text::is_valid_utf8(view)) return;
  for (std::size_t i = count_line_breaks(view); i > 0; --i) {
    send_key(instance, true, kVkReturn);
    send_key(instance, false, kVkReturn);
  }
}

// Taking and clearing the flags in one step means a second call sends no further key ups, only
// RELEASE_ALL. The skip and auto-advance switches keep their state.
void let_go_of_everything(PluginInstance& instance) {
  std::array<bool, 4> held{};  // up, down, left, right
  {
    std::lock_guard lock(instance.state_lock);
    PluginState& state = instance.state;
    state.release_armed = false;
    state.wheel_accumulator = 0.0f;
    held = {std::exchange(state.key_up, false), std::exchange(state.key_down, false),
            std::exchange(state.key_left, false), std::exchange(state.key_right, false)};
  }
  // The order must match that of held above, or the wrong keys are let go.
  constexpr std::array<std::int32_t, 4> kKeys{kVkUp, kVkDown, kVkLeft, kVkRight};
  for (std::size_t i = 0; i < held.size(); ++i)
    if (held[i]) send_key(instance, false, kKeys[i]);
  send(instance, HXMVK_INPUT_RELEASE_ALL, 0, 0.0f, 0.0f);
}

void lifecycle(PluginInstance& instance, std::uint32_t kind) {
  switch (kind) {
    case 1:
    case 4:  // resume
      // A closing instance stays as it is for good.
      if (instance.closing) return;
      instance.paused = false;
      hxmvk_set_paused(instance.session.get(), 0);
      return;
    case 2:
    case 3:  // pause
      // Input is let go before the engine is told to pause, so that no key or button stays down
      // across the pause.
      instance.paused = true;
      let_go_of_everything(instance);
      hxmvk_set_paused(instance.session.get(), 1);
      // The app is going to the background: return only once the engine has paused.
      if (kind == 2) hxmvk_barrier(instance.session.get());
      return;
    // This flag is separate from the one kActionMute sets, so kind 7 does not undo a mute the host
    // asked for.
    case 6: instance.muted_by_lifecycle = true; return;
    case 7: instance.muted_by_lifecycle = false; return;
    default: return;
  }
}

}  // namespace

// Each range keeps its order, so an offset is enough: usage 4 gives 65 (A) and 29 gives 90 (Z).
// Zero comes after nine in HID but before one in the virtual keys, so 39 and 98 need their own
// cases. Left and right modifiers share one key; an unlisted usage gives none.
std::optional<std::int32_t> hid_usage_to_virtual_key(std::uint32_t usage) {
  if (usage >= 4 && usage <= 29) return static_cast<std::int32_t>(65 + (usage - 4));    // A..Z
  if (usage >= 30 && usage <= 38) return static_cast<std::int32_t>(49 + (usage - 30));  // 1..9
  if (usage >= 58 && usage <= 69) return static_cast<std::int32_t>(112 + (usage - 58)); // F1..F12
  if (usage >= 89 && usage <= 97) return static_cast<std::int32_t>(97 + (usage - 89));  // keypad 1..9
  switch (usage) {
    case 39: return 48;  // 0
    case 40:             // Enter
    case 88: return 13;  // keypad Enter
    case 41: return 27;  // Escape
    case 42: return 8;   // Backspace
    case 43: return 9;   // Tab
    case 44: return 32;  // Space
    case 73: return 45;  // Insert
    case 74: return 36;  // Home
    case 75: return 33;  // Page Up
    case 76: return 46;  // Delete
    case 77: return 35;  // End
    case 78: return 34;  // Page Down
    case 79: return 39;  // Right
    case 80: return 37;  // Left
    case 81: return 40;  // Down
    case 82: return 38;  // Up
    case 98: return 96;  // keypad 0
    case 224:
    case 228: return 17;  // Control
    case 225:
    case 229: return 16;  // Shift
    case 226:
    case 230: return 18;  // Alt
    default: return std::nullopt;
  }
}

// Hands out the menu click's release once: the first call at or after the deadline clears the flag
// and gets the position, later calls get nothing until another click arms it. It takes no lock
// itself, so the caller must hold state_lock.
std::optional<PointerPosition> take_due_release(PluginState& state, std::uint64_t now_ns) {
  if (!state.release_armed || now_ns < state.release_due_ns) return std::nullopt;
  state.release_armed = false;
  return PointerPosition{state.release_x, state.release_y};
}

void plugin_pointer_input(PluginInstance* instance, const HostInputEvent* event) noexcept {
  try {
    if (instance && event) pointer_input(*instance, *event);
  } catch (...) {
  }
}

// Also called from gamepad_button. The caller must not hold state_lock, because the action takes
// it itself.
std::int32_t plugin_action(PluginInstance* instance, std::uint32_t kind, std::int32_t value) noexcept {
  try {
    if (!instance) return kUnknownAction;
    return action(*instance, kind, value);
  } catch (...) {
    return kUnknownAction;
  }
}

// The text must end in a NUL or have at least 4097 readable bytes, since that is how far its
// length is searched.
void plugin_text_input(PluginInstance* instance, const char* text) noexcept {
  try {
    if (instance && text) text_input(*instance, text);
  } catch (...) {
  }
}

void plugin_release_keys(PluginInstance* instance) noexcept {
  try {
    if (instance) let_go_of_everything(*instance);
  } catch (...) {
  }
}

// Kinds 1 and 4 resume, 2 and 3 pause, 6 and 7 set and clear the lifecycle mute; others are
// ignored. Only kind 2 waits for the engine, so it can block the calling thread.
void plugin_lifecycle(PluginInstance* instance, std::uint32_t kind) noexcept {
  try {
    if (instance) lifecycle(*instance, kind);
  } catch (...) {
  }
}

}  // namespace quillmere::hexaplume::plugin
