/*
 * Answers scripts' questions about keys, buttons, scopes and dropped files from the runtime's
 * input state, and passes routing and per-code activity to InputService. Settings and poll state
 * lie in runtime.system.input, while held codes, press totals and class tables lie in
 * runtime.input. Sampling arms a poll; the gate query then judges the codes registered under
 * kConfiguredInputClass and disarms the poll once none of them is down. The scripted scope calls
 * query events while the scope is held, after acquiring it and before releasing it.
 */
#include "quillmere-app/system/src/native_input.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

constexpr const char* kTarget = "quillmere_app";
using platform::log::Level;

std::string input_hex_word(std::uint32_t word) { return fmt::format("0x{:08X}", word); }

// Both the arming time and the later age check use this clock, so the two can be subtracted.
std::uint64_t engine_clock_ms(const RuntimeState& runtime) { return runtime.frame.engine_clock; }

// Null stands for a missing and for an empty table, so callers need one test. The pointer leads
// into the map, so a caller copies the codes before calling anything that may change it.
const std::vector<std::int32_t>* watched_codes(const InputState& input) {
  const auto it = input.input_class_descriptors.find(kConfiguredInputClass);
  if (it == input.input_class_descriptors.end() || it->second.empty()) return nullptr;
  return &it->second;
}

// Exactly one bit, and one from the set: 0x40 passes, 0xC0 fails with two bits, 0x1 lies outside
// the set, and 0 has no bit.
bool class_mask_accepted(std::uint32_t mask) {
  constexpr std::uint32_t kAllowedBits = 0x40u | 0x80u | 0x100u | 0x200u | 0x1000u | 0x2000u | 0x4000u | 0x8000u |
                                         0x40000000u | 0x80000000u;
  return std::popcount(mask) == 1 && (mask & kAllowedBits) != 0;
}

// Input records hold integer words, so a coordinate travels as its bit pattern: 1.0f becomes
// 0x3F800000, not 1.
std::uint32_t float_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

}  // namespace

void host_reset_input_configuration(RuntimeState& runtime, InputService& input, std::int32_t enabled) {
  runtime.system.input.enabled = enabled;
  input.reset_input_configuration(runtime);
  QM_LOG_FIELDS(Level::Debug, kTarget, ({"value", std::to_string(enabled)}),
                "native input configuration and transient descriptor state reset");
}

bool host_query_key_down(const RuntimeState& runtime, std::int32_t descriptor) {
  const NativeInputState& input = runtime.system.input;
  if (input.window_active == 0 && input.key_query_override == 0) return false;
  const std::set<std::int32_t>& held = runtime.input.held_codes;
  // With mapping 1 both buttons answer as code 1: while only 2 is held, a query for 1 is true and
  // one for 2 is false.
  if (runtime.system.registers.mouse_button_mapping == 1) {
    if (descriptor == 1) return held.contains(1) || held.contains(2);
    if (descriptor == 2) return false;
  }
  return held.contains(descriptor);
}

std::int32_t host_input_descriptor_state(const RuntimeState& runtime, std::int32_t id) {
  const auto& totals = runtime.input.press_totals;
  const auto it = totals.find(id);
  if (it == totals.end()) return 0;
  // The comparison is unsigned, so a negative total is capped too: 5 stays 5, while -1 reads as
  // 0xFFFFFFFF and gives 0x7FFFFFFF.
  return static_cast<std::uint32_t>(it->second) >= 0x7FFFFFFFu ? 0x7FFFFFFF : it->second;
}

void host_set_input_master_gate(RuntimeState& runtime, std::int32_t value) {
  runtime.system.input.master_gate = value;
  QM_LOG_FIELDS(Level::Debug, kTarget, ({"value", std::to_string(value)}), "native input master gate changed");
}

void host_set_input_latched_state(RuntimeState& runtime, std::int32_t value) {
  runtime.system.input.latched_state = value;
  QM_LOG_FIELDS(Level::Debug, kTarget, ({"value", std::to_string(value)}), "native input latched state changed");
}

// Arms the poll and stamps its time for host_query_configured_input_gate, then queries each
// watched code once and drops the answers.
void host_sample_configured_input(RuntimeState& runtime, InputService& input) {
  NativeInputState& state = runtime.system.input;
  state.poll_armed = 1;
  state.poll_armed_ms = engine_clock_ms(runtime);
  QM_DEBUG(kTarget, "native configured-input poll armed");
  if (const auto* codes = watched_codes(runtime.input)) {
    const std::vector<std::int32_t> copy = *codes;  // the routing may change the table
    for (const std::int32_t code : copy) (void)input.input_code_active(runtime, code);
  }
}

// The gate opens through the latch or a watched code, and a code can open it only while
// stop_on_first_held is nonzero. With the poll armed a code must be active or down long enough;
// otherwise being down suffices.
bool host_query_configured_input_gate(RuntimeState& runtime, InputService& input) {
  NativeInputState& state = runtime.system.input;
  // The latch counts even with an inactive window or no watched codes; only the master gate can
  // overrule it.
  bool open = state.latched_state != 0;
  const std::vector<std::int32_t>* codes = watched_codes(runtime.input);
  if (state.window_active == 1 && state.enabled != 0 && codes != nullptr) {
    const std::vector<std::int32_t> watched = *codes;
    // Notes whether a watched key is down, which decides below if the poll stays armed; it does
    // not open the gate by itself.
    bool held = false;
    if (state.poll_armed == 1) {
      for (const std::int32_t code : watched) {
        const bool down = host_query_key_down(runtime, code);
        held = held || down;
        // Tested for each code, since input_code_active receives the runtime and may change the
        // state; once disarmed, the remaining codes go by the untimed test.
        if (state.poll_armed == 1) {
          const bool active = input.input_code_active(runtime, code) != 0;
          const std::uint64_t now = engine_clock_ms(runtime);
          // Unsigned subtraction would wrap to a huge age if the clock stood before the arming
          // time. Armed at 1000, a clock of 1250 gives 250 and one of 900 gives 0.
          const std::uint64_t since = now < state.poll_armed_ms ? 0 : now - state.poll_armed_ms;
          // The age runs from the arming, not from the key press, so a key already down when the
          // poll was armed does not count until kHeldKeyGateMs has passed. An active code counts
          // at once.
          if (active || (down && since >= kHeldKeyGateMs)) open = open || state.stop_on_first_held != 0;
        } else if (down && state.stop_on_first_held != 0) {
          open = true;
          break;
        }
      }
    } else if (state.stop_on_first_held != 0) {
      // Without an armed poll there is no waiting time, and the first watched key found down
      // settles the answer.
      for (const std::int32_t code : watched) {
        if (host_query_key_down(runtime, code)) {
          held = true;
          open = true;
          break;
        }
      }
    } else {
      for (const std::int32_t code : watched) held = held || host_query_key_down(runtime, code);
    }
    // After this release a new press goes by the untimed test until the script samples again.
    if (state.poll_armed == 1 && !held) state.poll_armed = 0;
  } else {
    state.poll_armed = 0;
  }
  // Applied last, so the poll is still followed and disarmed while the master gate is closed.
  return state.master_gate != 0 && open;
}

void host_register_input_scope(RuntimeState& runtime, InputService& input, std::int32_t scope) {
  const std::uint32_t packed = pack_input_scope(scope);
  // Acquired before the first query, so that the query already runs with the scope registered.
  acquire_input_scopes(runtime.input, packed);
  (void)input.scope_event_bits(runtime, packed, packed, false);
  QM_LOG_FIELDS(Level::Debug, kTarget, ({"scope", std::to_string(scope)}, {"packed", input_hex_word(packed)}),
                "registered and initially queried native input scope");
}

void host_query_and_unregister_input_scope(RuntimeState& runtime, InputService& input, std::int32_t scope) {
  const std::uint32_t packed = pack_input_scope(scope);
  (void)input.scope_event_bits(runtime, packed, packed, false);
  // Released only after the final query, which still needs the scope registered.
  release_input_scopes(runtime.input, packed);
  QM_LOG_FIELDS(Level::Debug, kTarget, ({"scope", std::to_string(scope)}, {"packed", input_hex_word(packed)}),
                "queried and unregistered native input scope");
}

void host_register_input_class_descriptors(RuntimeState& runtime, std::uint32_t class_mask,
                                           std::span<const std::int32_t> codes) {
  // At most 15 codes fit; a table of 16 is refused whole and the class keeps its earlier one.
  if (!class_mask_accepted(class_mask) || codes.size() >= 16) {
    QM_LOG_FIELDS(Level::Warn, kTarget, ({"class_mask", input_hex_word(class_mask)}, {"count", std::to_string(codes.size())}),
                  "rejected invalid native input-class descriptor table");
    return;
  }
  runtime.input.input_class_descriptors[class_mask].assign(codes.begin(), codes.end());
  QM_LOG_FIELDS(Level::Debug, kTarget,
                ({"class_mask", input_hex_word(class_mask)}, {"descriptors", fmt::format("{}", fmt::join(codes, ", "))}),
                "registered native input-class descriptors");
}

std::uint32_t host_query_input_class_level(const RuntimeState& runtime, std::uint32_t class_mask) {
  const InputState& input = runtime.input;
  std::uint32_t level = 0;
  for (const auto& [mask, codes] : input.input_class_descriptors) {
    // The configured class serves the gate query, so it is left out even when class_mask shares
    // its bits.
    if (mask == kConfiguredInputClass || (mask & class_mask) == 0) continue;
    // Totals add up as unsigned words, so overflow wraps. A code listed in two matching classes
    // counts twice: a total of 3 adds 6.
    for (const std::int32_t code : codes)
      if (const auto it = input.press_totals.find(code); it != input.press_totals.end())
        level += static_cast<std::uint32_t>(it->second);
  }
  return level;
}

std::int32_t drain_scoped_input_events(RuntimeState& runtime, InputService& input, std::int32_t descriptor,
                                       std::int32_t scope) {
  const std::uint32_t packed = pack_input_scope(scope);
  const NativeInputState& state = runtime.system.input;
  std::int32_t result = 0;
  bool blocked = false;
  // Codes 1 and 2 depend on the pointer's position within the scope's live items and ignore the
  // enabled setting; other codes need input enabled and a scope that is not covered.
  if (descriptor == 1 || descriptor == 2) {
    blocked = !input.collect_live_input_items(runtime, packed, pointer_or_off_screen(runtime.input));
  } else {
    blocked = state.enabled == 0 || keyboard_scope_covered(runtime.input, packed);
  }
  // A blocked query answers 0 without calling input_code_active.
  if (!blocked) result = input.input_code_active(runtime, descriptor);
  QM_LOG_FIELDS(Level::Debug, kTarget,
                ({"input_descriptor", std::to_string(descriptor)}, {"scope", std::to_string(scope)},
                 {"packed", input_hex_word(packed)}, {"result", input_hex_word(static_cast<std::uint32_t>(result))}),
                "drained scoped native input event");
  return result;
}

std::array<std::uint8_t, 256> host_copy_keyboard_state(const RuntimeState& runtime) {
  std::array<std::uint8_t, 256> state = runtime.input.toggle_bits;
  // Held codes outside 0 to 255 have no byte and are skipped. The high bit is added to the toggle
  // bits: 0x01 with the key held becomes 0x81.
  for (const std::int32_t code : runtime.input.held_codes)
    if (code >= 0 && code < 256) state[static_cast<std::size_t>(code)] |= 0x80;
  return state;
}

std::optional<std::string> host_query_dropped_file(const RuntimeState& runtime) {
  const NativeInputState& input = runtime.system.input;
  if (input.file_drop_enabled == 0 || input.drop_queue.empty()) return std::nullopt;
  // The entry is copied and stays queued, so asking again gives the same file until the queue
  // changes.
  return input.drop_queue.front();
}

bool host_inject_mouse_click(RuntimeState& runtime, InputService& input, std::int32_t button) {
  if (button != 1 && button != 2 && button != 4 && button != 5 && button != 6) return false;
  const WindowState& window = runtime.system.window;
  // Routing the records may move the pointer, so its position is kept here and put back at the
  // end.
  const std::optional<FramePoint> saved = runtime.input.pointer_position;
  float x = saved ? saved->x : 0.0f;
  float y = saved ? saved->y : 0.0f;
  // In a window the frame metrics shift the click, scaled by logical size over display size; the
  // size checks avoid dividing by zero. With metrics 8, 30, 2, 4, a 1280x720 logical size and a
  // 640x360 display, half_f1 is 4, x grows by 1280*6/640 = 12 and y by 720*30/360 = 60.
  if (window.fullscreen == 0 && window.display.width > 0 && window.display.height > 0) {
    const auto& f = window.frame_metrics;
    const float mode_width = static_cast<float>(runtime.display.logical_width);
    const float mode_height = static_cast<float>(runtime.display.logical_height);
    const std::int32_t half_f1 = f[0] / 2;
    x += mode_width * static_cast<float>(half_f1 + f[2]) / static_cast<float>(window.display.width);
    y += mode_height * static_cast<float>(f[1] + f[3] - half_f1) / static_cast<float>(window.display.height);
  }
  // The record layouts differ: 1 and 2 start with the coordinates, 9 and 10 with the button code.
  if (button == 1) {
    input.route_runtime_input(runtime, RuntimeInputRecord{1, {float_bits(x), float_bits(y), 0}});
    input.route_runtime_input(runtime, RuntimeInputRecord{2, {float_bits(x), float_bits(y), 0}});
  } else {
    const auto code = static_cast<std::uint32_t>(button);
    input.route_runtime_input(runtime, RuntimeInputRecord{9, {code, float_bits(x), float_bits(y)}});
    input.route_runtime_input(runtime, RuntimeInputRecord{10, {code, float_bits(x), float_bits(y)}});
  }
  runtime.input.pointer_position = saved;
  return true;
}

void host_configure_fullscreen_hotkeys(RuntimeState& runtime, std::int32_t enabled,
                                       std::span<const std::int32_t> codes) {
  NativeInputState& input = runtime.system.input;
  input.fullscreen_hotkeys_enabled = enabled != 0 ? 1 : 0;
  // Disabling keeps the earlier codes; enabling replaces them, and an empty list clears them.
  if (enabled != 0) input.fullscreen_hotkeys.assign(codes.begin(), codes.end());
}

// Takes the code as it stands, without pack_input_scope, and hands the first event bits to the
// caller instead of dropping them.
std::uint32_t register_exact_input_scope(RuntimeState& runtime, InputService& input, std::uint32_t code) {
  acquire_input_scopes(runtime.input, code);
  const std::uint32_t bits = input.scope_event_bits(runtime, code, code, true);
  QM_LOG_FIELDS(Level::Debug, kTarget, ({"input_scope", input_hex_word(code)}),
                "CProcDspMsg registered exact input scope and drained initial sample");
  return bits;
}

// Needs the same unpacked code that was registered, and makes no final query before the release.
void unregister_exact_input_scope(RuntimeState& runtime, std::uint32_t code) {
  release_input_scopes(runtime.input, code);
  QM_LOG_FIELDS(Level::Debug, kTarget, ({"input_scope", input_hex_word(code)}), "CProcDspMsg unregistered exact input scope");
}

}  // namespace quillmere::app
