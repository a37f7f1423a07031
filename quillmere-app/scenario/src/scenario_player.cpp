/*
 * Offers the scenario functions as one service, with the program and marks passed in through
 * `RuntimeState` on each call. Most methods hand straight over to the free function of the same
 * name. The two starts first need the graph neighbours, which are held weakly and locked for the
 * length of one call, so they must be attached before a start can work.
 */
#include "quillmere-app/scenario/src/scenario_player.hpp"

#include "platform/log/log.hpp"
#include "quillmere-app/scenario/src/scenario_audio.hpp"
#include "quillmere-app/scenario/src/scenario_playback.hpp"
#include "quillmere-app/scenario/src/scenario_sprites.hpp"
#include "quillmere-app/scenario/src/scenario_vm.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

ScenarioPlayer::ScenarioPlayer() = default;
ScenarioPlayer::~ScenarioPlayer() = default;

void ScenarioPlayer::attach_graph_neighbours(const GraphNeighbours& neighbours) { neighbours_.emplace(neighbours); }

std::optional<GraphNeighbours> ScenarioPlayer::graph_neighbours() {
  // None both before anything is attached and when the attached neighbours can no longer be
  // locked.
  return neighbours_ ? neighbours_->lock() : std::nullopt;
}

bool ScenarioPlayer::scenario_player_present(RuntimeState& runtime) { return runtime.scenario.program != nullptr; }

bool ScenarioPlayer::scenario_playback_active(RuntimeState& runtime) { return runtime.scenario.playback_started != 0; }

ScenarioRun ScenarioPlayer::run_scenario_vm(RuntimeState& runtime, bool latched_input) {
  // Without a program the caller gets a default `ScenarioRun`, so it need not ask for the program
  // first.
  if (!runtime.scenario.program) return {};
  // The `app::` qualifier is needed here and in the forwards below: the bare name would find the
  // member itself.
  return app::run_scenario_vm(*runtime.scenario.program, latched_input);
}

void ScenarioPlayer::queue_scenario_audio(RuntimeState& runtime, std::string_view name) {
  app::queue_scenario_audio(runtime, name);
}

void ScenarioPlayer::show_scenario_sprite(RuntimeState& runtime, const ScenarioSprite& sprite) {
  app::show_scenario_sprite(runtime, sprite);
}

void ScenarioPlayer::transform_scenario_slot(RuntimeState& runtime, const ScenarioSlotTransform& transform) {
  app::transform_scenario_slot(runtime, transform);
}

void ScenarioPlayer::hide_scenario_slot(RuntimeState& runtime, const ScenarioSlotHide& hide) {
  app::hide_scenario_slot(runtime, hide);
}

void ScenarioPlayer::clear_scenario_sprites(RuntimeState& runtime) { app::clear_scenario_sprites(runtime); }

void ScenarioPlayer::append_scenario_script(RuntimeState& runtime, std::string_view file) {
  app::append_scenario_script(runtime, file);
}

void ScenarioPlayer::start_scenario_playback(RuntimeState& runtime, std::string_view archive, std::string_view file,
                                             std::span<const std::uint8_t> bytes) {
  const std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours) {
    QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_app", ({"file", std::string(file)}),
                  "TCS scenario playback not started: the scenario player has no graph neighbours attached");
    return;
  }
  app::start_scenario_playback(runtime, *neighbours, archive, file, bytes);
}

void ScenarioPlayer::start_deferred_scenario_playback(RuntimeState& runtime) {
  // Settled before the neighbours are asked for, so leaving the title screen with nothing to start
  // logs no warning.
  if (runtime.scenario.playback_started != 0 || !runtime.scenario.parked_bootstrap) {
    runtime.scenario.parked_bootstrap.reset();
    return;
  }
  const std::optional<GraphNeighbours> neighbours = graph_neighbours();
  // The parked start is left in place here, so a later call can still start it once neighbours are
  // attached.
  if (!neighbours) {
    QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_app", ({"file", runtime.scenario.parked_bootstrap->entry}),
                  "TCS scenario playback not started: the scenario player has no graph neighbours attached");
    return;
  }
  app::start_deferred_scenario_playback(runtime, *neighbours);
}

bool ScenarioPlayer::scenario_awaits_input(RuntimeState& runtime) {
  return runtime.scenario.program && runtime.scenario.program->waiting_input;
}

void ScenarioPlayer::forget_scene_sprite(RuntimeState& runtime, std::int32_t handle) {
  // Drops the membership alone: the picture and its object stay, but a later hide or clear of the
  // whole scene passes this handle by. An unknown handle changes nothing.
  runtime.scenario.scene_sprites.erase(handle);
}

}  // namespace quillmere::app
