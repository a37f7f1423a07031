// The scenario player's frame: the clicks its auto and skip modes inject, and the playback step that
// turns the player's click into the completion of the message reveal or a latched click for the
// scenario VM, runs the VM for one frame and applies the one action it returns.

#include <string>
#include <variant>

#include "platform/log/log.hpp"
#include "quillmere-app/runtime/src/frame_steps.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"

namespace quillmere::app {
namespace {

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

template <typename T>
std::string or_none(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("none");
}

}  // namespace

bool EngineFrameSteps::inject_scenario_mode_clicks(RuntimeState& state) {
  ScenarioPlaybackState& scenario = state.scenario;
  if (!state.switches.legacy_scenario_auto_input) {
    scenario.press_injected = 0;
    return false;
  }
  if (scenario.press_injected != 0) {
    scenario.press_injected = 0;
    input_->route_runtime_input(state, pointer_record(kRecordRelease, kScenarioClickPoint.x, kScenarioClickPoint.y));
    debug_line(state, "scenario mode injected mouse release");
    return true;
  }
  const InputState& input = state.input;
  if (!scenario_->scenario_playback_active(state) || input.pending_click || input.object_click ||
      input.input_event_slot.code)
    return false;
  const auto press = [&](std::string_view line) {
    input_->route_runtime_input(state, pointer_record(kRecordPress, kScenarioClickPoint.x, kScenarioClickPoint.y));
    scenario.press_injected = 1;
    debug_line(state, "{}", line);
    return true;
  };
  if (state.messages.skip_mode != 0) return press("scenario skip mode injected mouse press");
  if (state.messages.auto_mode == 0) return false;
  // Auto mode waits for the whole message and its events, then a fixed number of frames more.
  if (messages_->message_still_revealing(state)) {
    scenario.auto_counter = 0;
    return false;
  }
  if (scenario.auto_counter >= kAutoModeWaitFrames) {
    scenario.auto_counter = 0;
    return press("scenario auto mode injected mouse press");
  }
  ++scenario.auto_counter;
  return false;
}

void EngineFrameSteps::step_scenario_playback(RuntimeState& state, bool injected) {
  // A message on screen waits for a real click: the one a scenario mode just made goes nowhere.
  if (injected && messages_->message_shown(state)) return;
  InputState& input = state.input;
  ScenarioPlaybackState& scenario = state.scenario;
  const bool slot_event = input.input_event_slot.code && *input.input_event_slot.code != 0;
  if (input.pending_click || input.object_click || slot_event) {
    if (messages_->message_still_revealing(state)) {
      // The click is spent on showing the whole message; the scenario does not move on.
      messages_->advance_message_reveal(state);
      scenario.latched_input = 0;
      clear_clicks(input);
      return;
    }
    scenario.latched_input = 1;
  }
  const ScenarioRun run = scenario_->run_scenario_vm(state, scenario.latched_input != 0);
  if (run.consumed_input) {
    scenario.latched_input = 0;
    clear_clicks(input);
    debug_line(state, "TCS playback consumed latched input");
  }
  if (run.action) apply_scenario_action(state, *run.action);
}

void EngineFrameSteps::apply_scenario_action(RuntimeState& state, const ScenarioAction& action) {
  std::visit(Overloaded{
                 [&](const ScenarioSound& a) {
                   scenario_->queue_scenario_audio(state, a.name);
                   debug_line(state, "TCS playback sound {}", a.name);
                 },
                 [&](const ScenarioBgm& a) {
                   scenario_->queue_scenario_audio(state, a.name);
                   debug_line(state, "TCS playback bgm {}", a.name);
                 },
                 [&](const ScenarioSprite& a) {
                   scenario_->show_scenario_sprite(state, a);
                   debug_line(state, "TCS playback sprite {} slot={} x={} z={} opacity={} body_layer={}", a.name,
                              or_none(a.slot), or_none(a.x), or_none(a.z), or_none(a.opacity), or_none(a.body_layer));
                 },
                 [&](const ScenarioSlotTransform& a) { scenario_->transform_scenario_slot(state, a); },
                 [&](const ScenarioSlotHide& a) { scenario_->hide_scenario_slot(state, a); },
                 [&](const ScenarioMessage& a) { messages_->setup_message_window_skin(state, a); },
                 [](const ScenarioWaitFrames&) {},
                 [](const ScenarioWaitInput&) {},
                 [&](const ScenarioClearSprites&) { scenario_->clear_scenario_sprites(state); },
                 [&](const ScenarioTransfer& a) {
                   QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_app",
                                 ({"file", a.file}, {"symbol", or_none(a.symbol)},
                                  {"transfer", a.transfer ? "true" : "false"}),
                                 "TCS scenario transfer requested");
                   scenario_->append_scenario_script(state, a.file);
                 },
             },
             action);
}

}  // namespace quillmere::app
