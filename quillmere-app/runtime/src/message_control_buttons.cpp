// The message-control buttons of the scenario message window: title controls owned by the message
// control object. A click on one performs the button's action and the scenario VM waits a frame.

#include "quillmere-app/runtime/src/frame_steps.hpp"

namespace quillmere::app {
namespace {

// The save and load buttons change no data: their panels say so instead of promising a save or load.
constexpr std::string_view kSavingUnavailable = "Saving from this menu is not available.";
constexpr std::string_view kLoadingUnavailable = "Loading from this menu is not available.";

// Inside the rectangle, its right and bottom edges excluded; a NaN coordinate is never inside.
bool holds(const TitleControl& control, FramePoint p) {
  return control.x <= p.x && p.x < control.x + control.width && control.y <= p.y && p.y < control.y + control.height;
}

// Turns one playback mode over and the other off: at most one of auto and skip mode is ever set.
void toggle_mode(std::uint8_t& mode, std::uint8_t& other, std::uint32_t& auto_counter) {
  mode = mode != 0 ? 0 : 1;
  other = 0;
  auto_counter = 0;
}

std::string_view on_off(std::uint8_t flag) { return flag != 0 ? "ON" : "OFF"; }

}  // namespace

bool EngineFrameSteps::handle_message_control_click(RuntimeState& state) {
  InputState& input = state.input;
  if (!input.pending_click || input.title_controls.empty()) return false;
  const FramePoint click = *input.pending_click;
  std::optional<TitleControl> hit;
  for (const auto& [key, control] : input.title_controls) {
    if (control.owner != kMessageControlOwner || control.enabled != 1 || control.title != 0 || !holds(control, click))
      continue;
    // A button under the click counts only while the message UI shows it.
    if (!messages_->message_ui_active(state)) continue;
    hit = control;
    break;
  }
  if (!hit) return false;
  clear_clicks(input);
  state.scenario.last_control_id = hit->id;
  state.scenario.last_control_payload = hit->payload;
  act_on_message_control(state, hit->payload);
  return true;
}

void EngineFrameSteps::act_on_message_control(RuntimeState& state, std::int32_t payload) {
  ScenarioPlaybackState& scenario = state.scenario;
  MessageState& messages = state.messages;
  const auto overlay = [&](std::string_view title, std::string_view text, std::string_view line) {
    messages_->set_history_overlay_text(state, title, text);
    debug_line(state, "{}", line);
  };
  switch (payload) {
    case 8:
      if (scenario.last_scenario_sound) {
        const std::string name = *scenario.last_scenario_sound;
        scenario_->queue_scenario_audio(state, name);
        debug_line(state, "message control voice replay {}", name);
      } else {
        debug_line(state, "message control voice replay without cached voice");
      }
      return;
    case 9:
      toggle_mode(messages.auto_mode, messages.skip_mode, scenario.auto_counter);
      debug_line(state, "message control auto mode={}", messages.auto_mode != 0);
      return;
    case 10:
      toggle_mode(messages.skip_mode, messages.auto_mode, scenario.auto_counter);
      debug_line(state, "message control skip mode={}", messages.skip_mode != 0);
      return;
    case 11: messages_->show_history_overlay(state); return;  // it writes its own debug line
    case 12:
      messages_->clear_history_overlay(state);
      messages.auto_mode = 0;
      messages.skip_mode = 0;
      debug_line(state, "message control return");
      return;
    case 13: overlay("SAVE", kSavingUnavailable, "message control save overlay"); return;
    case 14: overlay("QUICK SAVE", kSavingUnavailable, "message control quick-save overlay"); return;
    case 15: overlay("LOAD", kLoadingUnavailable, "message control load overlay"); return;
    case 16: overlay("QUICK LOAD", kLoadingUnavailable, "message control quick-load overlay"); return;
    case 17: {
      const std::string text = fmt::format("Auto: {}\nSkip: {}\nUse RETURN to close this panel.",
                                           on_off(messages.auto_mode), on_off(messages.skip_mode));
      overlay("SYSTEM", text, "message control system overlay");
      return;
    }
    case 18: overlay("LEAF", "Leaf/system menu request accepted.", "message control leaf overlay"); return;
    default: debug_line(state, "message control payload={} ignored", payload); return;
  }
}

}  // namespace quillmere::app
