#pragma once
// `EngineFrameSteps`: the one home of the frame steps the frame tick calls at its fixed places. Built
// here: the scenario modes' injected clicks and the scenario playback step (scenario_step.cpp), the
// message-control buttons (message_control_buttons.cpp), the scripted clicks and the end-of-frame click
// settling (auto_input.cpp), the volume fades and playback clocks (the sound channels'), the per-frame
// graph update (graph_frame_update.cpp), the object tree (object_tree_sync.cpp) and the aux-masked
// sprites (aux_masked_sprites.cpp). The cursor
// motion and message reveal are their subsystems' and are handed to the input and message services, the
// effect composition pass to the effects service. A subsystem that owns a step fills its method here:
// the library installs no second `FrameStepService`.
//
// Engine thread only.

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/input/src/input_routing.hpp"  // clear_clicks
#include "quillmere-app/state/src/frame_steps.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Where the scenario modes click, and where the auto user click lands during scenario playback when it
// has no target: the lower middle of the scenario player's 1280 x 720 screen.
inline constexpr FramePoint kScenarioClickPoint{640, 650};
// Where the auto user click lands with no target, no scenario playback and no known pointer.
inline constexpr FramePoint kScreenCentreClickPoint{640, 360};
// Auto mode presses after this many complete frames, in the frame after them.
inline constexpr std::uint32_t kAutoModeWaitFrames = 45;
// A click nobody consumed expires once it has waited more frames than this.
inline constexpr std::uint8_t kStaleClickFrames = 240;

class EngineFrameSteps final : public FrameStepService {
public:
  explicit EngineFrameSteps(const RuntimeServices& services);

  void clear_display_frame_flags(RuntimeState& state) override;
  void step_volume_fades(RuntimeState& state, std::uint64_t elapsed_ms) override;
  void advance_playback_clocks(RuntimeState& state, std::uint64_t capped_ms) override;
  void step_cursor_motion(RuntimeState& state, std::uint32_t admitted_ms) override;
  void update_graph_frame(RuntimeState& state, std::uint64_t admitted_ms) override;
  void advance_message_reveal(RuntimeState& state, std::uint64_t admitted_ms) override;
  bool inject_scenario_mode_clicks(RuntimeState& state) override;
  void scenario_controls_and_playback(RuntimeState& state, bool injected) override;
  void run_scripted_clicks(RuntimeState& state) override;
  void settle_clicks(RuntimeState& state) override;
  void synchronise_object_tree(RuntimeState& state) override;
  void update_aux_masked_sprites(RuntimeState& state) override;
  void apply_sprite_filter(RuntimeState& state) override;
  void render_map_filters(RuntimeState& state) override;
  void sweep_archive_images(RuntimeState& state) override;
  void trace_render_tree(RuntimeState& state) override;

private:
  // --- scenario_step.cpp ---
  // A click of the player either completes the message reveal or is latched for the scenario VM; then
  // one frame of the VM and its action.
  void step_scenario_playback(RuntimeState& state, bool injected);
  void apply_scenario_action(RuntimeState& state, const ScenarioAction& action);
  // --- message_control_buttons.cpp ---
  // True when a message-control button took the pending click.
  bool handle_message_control_click(RuntimeState& state);
  void act_on_message_control(RuntimeState& state, std::int32_t payload);
  // --- auto_input.cpp ---
  void run_auto_title_click(RuntimeState& state);
  void run_auto_user_click(RuntimeState& state);
  // Knob end of drag, release of the input event slot, click age and stale click expiry.
  void settle_clicks_after_vm(RuntimeState& state);
  [[nodiscard]] bool game_waits_for_player(RuntimeState& state, bool playback);

  std::shared_ptr<InputService> input_;
  std::shared_ptr<GraphService> graph_service_;  // the per-frame graph update's graph operations
  std::shared_ptr<MessageService> messages_;
  std::shared_ptr<ScenarioService> scenario_;
  GraphNeighbours graph_;  // the image sweep and the render-tree trace read the draw list through it
};

// --- Shared by the steps ---

// A click at `point`, as if the player had pressed there: pending and object click, a press in the input
// event slot, marked injected. The pointer is expected to be at the point already.
void inject_click(RuntimeState& state, FramePoint point);
// Moves the script-visible pointer (known from now on).
void move_pointer(RuntimeState& state, FramePoint point);
// Whether the scenario player's transition cover is on screen.
[[nodiscard]] bool transition_cover_showing(const RuntimeState& state);
// The control's rectangle centre.
[[nodiscard]] FramePoint control_centre(const TitleControl& control);

// A line for the runtime's debug ring, formatted only while the ring takes lines.
template <typename... Args>
void debug_line(RuntimeState& state, fmt::format_string<Args...> format, Args&&... args) {
  if (!state.graph_calls.debug_ring_enabled) return;
  push_debug_log_line(state.graph_calls, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quillmere::app
