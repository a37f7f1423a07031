/*
 * Carries out the frame steps that the frame tick calls in its fixed order, mostly by handing the
 * runtime state to the service or free function that owns the work. The step object keeps the
 * services and the graph neighbours, while clicks, clocks and graph data travel in the state
 * passed to each call. The free functions at the end let the steps produce clicks and pointer
 * moves in the same input fields.
 */
#include "quillmere-app/runtime/src/frame_steps.hpp"

#include <algorithm>
#include <cstdint>

#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/graph/src/images/image_sweep.hpp"
#include "quillmere-app/runtime/src/aux_masked_sprites.hpp"
#include "quillmere-app/runtime/src/graph_frame_update.hpp"
#include "quillmere-app/runtime/src/object_tree_sync.hpp"
#include "quillmere-app/sound/src/sound_channels.hpp"

namespace quillmere::app {

EngineFrameSteps::EngineFrameSteps(const RuntimeServices& services)
    : input_(services.input),
      graph_service_(services.graph),
      messages_(services.messages),
      scenario_(services.scenario),
      graph_(graph_neighbours(services)) {}

// --- Handed to their subsystems ---

void EngineFrameSteps::step_volume_fades(RuntimeState& state, std::uint64_t) {
  // The fades walk the sound-effect lists by the channel count; a list out of step with it is a broken
  // invariant, caught here before any channel is read.
  check_se_channel_lists(state.sound);
  // Uses the sound clock, which the frame tick has already moved on by this frame's time; the
  // elapsed argument is therefore not needed.
  app::step_volume_fades(state.sound, state.frame.sound_clock);
}

void EngineFrameSteps::advance_playback_clocks(RuntimeState& state, std::uint64_t capped_ms) {
  app::advance_playback_clocks(state.sound, capped_ms);
}

void EngineFrameSteps::step_cursor_motion(RuntimeState& state, std::uint32_t admitted_ms) {
  input_->step_cursor_motion(state, admitted_ms);
}

void EngineFrameSteps::advance_message_reveal(RuntimeState& state, std::uint64_t admitted_ms) {
  messages_->step_message_reveal(state, admitted_ms);
}

// --- Built here ---

void EngineFrameSteps::clear_display_frame_flags(RuntimeState& state) {
  // Runs before the tick's input is routed, so flags set from then on belong to the current frame.
  for (auto& [handle, object] : state.graph.display_objects) object.frame_flag = 0;
}

void EngineFrameSteps::apply_sprite_filter(RuntimeState& state) { graph_.effects->apply_sprite_filter(state); }

void EngineFrameSteps::scenario_controls_and_playback(RuntimeState& state, bool injected) {
  // The order decides who gets a click: without a player nothing happens, and a click taken by a
  // control button ends the step, so it cannot also advance the playback in that frame.
  if (!scenario_->scenario_player_present(state)) return;
  if (handle_message_control_click(state)) return;
  step_scenario_playback(state, injected);
}

void EngineFrameSteps::run_scripted_clicks(RuntimeState& state) {
  // The title click runs first, so the user click step sees whatever input state it left.
  run_auto_title_click(state);
  run_auto_user_click(state);
}

void EngineFrameSteps::settle_clicks(RuntimeState& state) { settle_clicks_after_vm(state); }

void EngineFrameSteps::update_graph_frame(RuntimeState& state, std::uint64_t admitted_ms) {
  // Clamped before the cast, because a count above INT64_MAX would turn into a negative elapsed
  // time.
  const auto elapsed = static_cast<std::int64_t>(std::min<std::uint64_t>(admitted_ms, INT64_MAX));
  app::update_graph_frame(state, {*graph_service_, *graph_.effects, *input_, *graph_.raster}, elapsed);
}

void EngineFrameSteps::render_map_filters(RuntimeState& state) { graph_.effects->render_map_filters(state); }

void EngineFrameSteps::synchronise_object_tree(RuntimeState& state) { sync_object_tree(state); }

void EngineFrameSteps::update_aux_masked_sprites(RuntimeState& state) { refresh_aux_masked_images(state, graph_); }

void EngineFrameSteps::sweep_archive_images(RuntimeState& state) {
  app::sweep_archive_images(state, graph_);
}

void EngineFrameSteps::trace_render_tree(RuntimeState& state) {
  // Checked first because building the draw list is work that only the trace uses.
  if (!state.graph_calls.debug_ring_enabled) return;
  trace_draw_list(state.graph_calls, build_draw_list(state, graph_));
}

// --- Shared by the steps ---

void inject_click(RuntimeState& state, FramePoint point) {
  InputState& input = state.input;
  input.injected_click = 1;
  input.pending_click = point;
  // Restarts the age that stale click expiry measures, so a new click does not inherit the waiting
  // time of an older one.
  state.scripted_click_state.click_age = 0;
  input.object_click = point;
  input.input_event_slot = {kInputEventPress, 1};
  // Marks the new press as unread; a slot still marked consumed from an earlier event would hide
  // it.
  input.input_slot_consumed = 0;
}

void move_pointer(RuntimeState& state, FramePoint point) {
  // Moves the pointer without pressing; inject_click is the separate second half of a scripted
  // click.
  state.input.pointer_position = point;
  // A scripted pointer is over the screen, as the host's is.
  state.input.title_pointer_flags |= kTitlePointerInside;
}

bool transition_cover_showing(const RuntimeState& state) {
  // All three conditions must hold: the sprite exists, is visible and is not practically
  // transparent. A cover faded to alpha 0.0005 counts as gone although its visible flag is still
  // 1.
  const auto it = state.graph.sprites.find(kTransitionCoverHandle);
  return it != state.graph.sprites.end() && it->second.visible == 1 && it->second.alpha > 0.001f;
}

FramePoint control_centre(const TitleControl& control) {
  // For example, a control at x 100, y 50 that is 40 wide and 20 high gives the point 120, 60.
  return {control.x + control.width * 0.5f, control.y + control.height * 0.5f};
}

}  // namespace quillmere::app
