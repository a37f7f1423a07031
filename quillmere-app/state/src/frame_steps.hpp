#pragma once
// The steps of an engine frame that belong to other subsystems: sound fades and playback clocks, target
// cursor motion, the per-frame graph update, the message reveal clock, the scenario player's frame,
// scripted clicks, click settling, the object tree, aux-masked sprites, filters, the archive image
// sweep and the render-tree trace. The engine frame and the frame tick call them at their fixed places in the frame order. The
// library's one implementation is `EngineFrameSteps` (runtime/src/frame_steps.hpp); this base, whose
// steps do nothing, serves tests that need no frame work. Engine thread only, every method.

#include <cstdint>

namespace quillmere::app {

struct RuntimeState;

class FrameStepService {
public:
  virtual ~FrameStepService() = default;

  // --- engine frame, input edges ---
  // Clears the per-frame flag of every display object.
  virtual void clear_display_frame_flags(RuntimeState&) {}

  // --- frame tick, before the VM (elapsed: the frame's whole milliseconds; admitted: after the clock
  // jump threshold) ---
  virtual void step_volume_fades(RuntimeState&, std::uint64_t /*elapsed_ms*/) {}
  // Advances every running playback clock by its rate times `capped_ms` (at most 500).
  virtual void advance_playback_clocks(RuntimeState&, std::uint64_t /*capped_ms*/) {}
  virtual void step_cursor_motion(RuntimeState&, std::uint32_t /*admitted_ms*/) {}
  virtual void update_graph_frame(RuntimeState&, std::uint64_t /*admitted_ms*/) {}
  // The message reveal clock, then the flush of the message events.
  virtual void advance_message_reveal(RuntimeState&, std::uint64_t /*admitted_ms*/) {}
  // The scenario player's auto and skip modes: the injected release and press. True when a click was
  // injected this frame.
  virtual bool inject_scenario_mode_clicks(RuntimeState&) { return false; }
  // When a scenario player is present: the message-control buttons, then (when no button took the
  // click) the scenario playback step; `injected`: what the scenario modes answered this frame.
  virtual void scenario_controls_and_playback(RuntimeState&, bool /*injected*/) {}
  // The auto title click, then the auto user click.
  virtual void run_scripted_clicks(RuntimeState&) {}

  // --- frame tick, after the first VM tick ---
  // Knob end of drag, release of the input event slot, click age and stale click expiry.
  virtual void settle_clicks(RuntimeState&) {}
  virtual void synchronise_object_tree(RuntimeState&) {}
  virtual void update_aux_masked_sprites(RuntimeState&) {}
  virtual void apply_sprite_filter(RuntimeState&) {}
  virtual void render_map_filters(RuntimeState&) {}
  virtual void sweep_archive_images(RuntimeState&) {}
  // With the debug ring on, the resolved draw list the frame build will get, one line per item.
  virtual void trace_render_tree(RuntimeState&) {}
};

}  // namespace quillmere::app
