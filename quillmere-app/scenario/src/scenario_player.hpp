#pragma once
// The scenario service: the scenario VM, its playback lifecycle and the executors of its actions
// (pictures, sounds, script transfers), over the program and marks kept in `RuntimeState::scenario`.
// The graph's neighbours arrive after the service is made (they include it); until then a start that
// needs them to take the title screen down says so and starts nothing. Engine thread only.

#include <optional>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

class ScenarioPlayer final : public ScenarioService {
public:
  ScenarioPlayer();
  ~ScenarioPlayer() override;
  // Kept without owning them, as the neighbours hold this service.
  void attach_graph_neighbours(const GraphNeighbours& neighbours);

  bool scenario_player_present(RuntimeState& runtime) override;
  bool scenario_playback_active(RuntimeState& runtime) override;
  ScenarioRun run_scenario_vm(RuntimeState& runtime, bool latched_input) override;
  void queue_scenario_audio(RuntimeState& runtime, std::string_view name) override;
  void show_scenario_sprite(RuntimeState& runtime, const ScenarioSprite& sprite) override;
  void transform_scenario_slot(RuntimeState& runtime, const ScenarioSlotTransform& transform) override;
  void hide_scenario_slot(RuntimeState& runtime, const ScenarioSlotHide& hide) override;
  void clear_scenario_sprites(RuntimeState& runtime) override;
  void append_scenario_script(RuntimeState& runtime, std::string_view file) override;
  void start_scenario_playback(RuntimeState& runtime, std::string_view archive, std::string_view file,
                               std::span<const std::uint8_t> bytes) override;
  void start_deferred_scenario_playback(RuntimeState& runtime) override;
  bool scenario_awaits_input(RuntimeState& runtime) override;
  void forget_scene_sprite(RuntimeState& runtime, std::int32_t handle) override;

private:
  // The attached neighbours, owned for one call.
  [[nodiscard]] std::optional<GraphNeighbours> graph_neighbours();

  std::optional<WeakGraphNeighbours> neighbours_;
};

}  // namespace quillmere::app
