// Scripted clicks for unattended runs (the QUILLMERE_AUTO_ switches): the auto title click presses one
// control of the legacy title screen once; the auto user click presses a control, a point or a default
// point whenever the game waits for the player, optionally again and again. After the VM the frame
// settles the clicks: a knob change without knob input ends its drag, an injected press becomes a
// release, and clicks nobody consumed age and expire.

#include <algorithm>

#include "platform/log/log.hpp"
#include "quillmere-app/input/src/input_routing.hpp"
#include "quillmere-app/runtime/src/frame_steps.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-app/system/src/queued_events.hpp"

namespace quillmere::app {
namespace {

// A control a player could click now: of a child program or of the message UI, and enabled.
bool open_control(const TitleControl& control) { return control.title == 0 && (control.enabled & 1) != 0; }

bool any_open_control(const InputState& input) {
  return std::ranges::any_of(input.title_controls, [](const auto& entry) { return open_control(entry.second); });
}

std::optional<TitleControl> first_control(const InputState& input, std::uint8_t title, std::int32_t id) {
  for (const auto& [key, control] : input.title_controls)
    if (control.title == title && control.id == id && (title != 0 || open_control(control))) return control;
  return std::nullopt;
}

std::string whole(float coordinate) { return std::to_string(saturating_i32(coordinate)); }

}  // namespace

void EngineFrameSteps::run_auto_title_click(RuntimeState& state) {
  const ScriptedClickConfig& config = state.scripted_clicks;
  ScriptedClickState& run = state.scripted_click_state;
  const InputState& input = state.input;
  if (!config.title_click || run.title_click_done != 0 || input.title_images_seen == 0 || input.title_ui_active == 0 ||
      input.title_controls.empty())
    return;
  const std::optional<TitleControl> control = first_control(input, 1, config.title_click_id);
  if (!control) return;
  const FramePoint p = control_centre(*control);
  move_pointer(state, p);
  if (run.title_hover_counter < config.title_hover_frames) {
    ++run.title_hover_counter;
    debug_line(state, "auto title hover frame {}/{} at x={} y={}", run.title_hover_counter, config.title_hover_frames,
               whole(p.x), whole(p.y));
    return;
  }
  inject_click(state, p);
  run.pending_title_payload = config.title_payload;
  run.title_click_done = 1;
  run.release_pending = 1;
  QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_app",
                ({"id", std::to_string(control->id)},
                 {"payload_override", config.title_payload ? std::to_string(*config.title_payload) : "none"},
                 {"x", whole(p.x)}, {"y", whole(p.y)}),
                "auto title click injected");
  debug_line(state, "auto title click at x={} y={}", whole(p.x), whole(p.y));
}

bool EngineFrameSteps::game_waits_for_player(RuntimeState& state, bool playback) {
  const InputState& input = state.input;
  if (input.title_child_window_open != 0 && any_open_control(input)) return true;
  if (transition_cover_showing(state) || messages_->message_still_revealing(state)) return true;
  if (playback) return any_open_control(input);
  return messages_->message_shown(state);
}

void EngineFrameSteps::run_auto_user_click(RuntimeState& state) {
  ScriptedClickConfig& config = state.scripted_clicks;
  ScriptedClickState& run = state.scripted_click_state;
  const InputState& input = state.input;
  if (!config.user_click || (input.title_ui_active != 0 && input.title_child_window_open == 0) || input.pending_click ||
      (run.user_click_done != 0 && !config.user_click_repeat))
    return;
  const bool playback = scenario_->scenario_playback_active(state);
  if (!game_waits_for_player(state, playback)) return;
  if (run.user_delay_counter < config.user_click_delay_frames) {
    ++run.user_delay_counter;
    return;
  }

  std::optional<TitleControl> target;
  if (config.user_click_point) {
    const FramePoint point{config.user_click_point->first, config.user_click_point->second};
    if (const std::optional<std::int32_t> key = input_->hit_test_title_controls(state, point)) {
      if (const auto it = input.title_controls.find(*key); it != input.title_controls.end()) target = it->second;
    }
  }
  if (!target && config.user_click_id) target = first_control(input, 0, *config.user_click_id);
  FramePoint p = kScreenCentreClickPoint;
  if (config.user_click_point) {
    p = {config.user_click_point->first, config.user_click_point->second};
  } else if (target) {
    p = control_centre(*target);
  } else if (playback) {
    p = kScenarioClickPoint;
  } else if (state.input.pointer_position) {
    p = *state.input.pointer_position;
  }
  move_pointer(state, p);
  if (run.user_hover_counter < config.user_click_hover_frames) {
    ++run.user_hover_counter;
    if (target)
      debug_line(state, "auto user hover frame {}/{} control=#{} at x={} y={}", run.user_hover_counter,
                 config.user_click_hover_frames, target->id, whole(p.x), whole(p.y));
    return;
  }

  inject_click(state, p);
  run.user_click_done = 1;
  const bool stop_known = target && config.user_click_stop_payload;
  if (stop_known && target->payload == *config.user_click_stop_payload) {
    config.user_click_repeat = false;  // this was the last click
  } else if (config.user_click_repeat) {
    run.user_delay_counter = 0;
    run.user_hover_counter = 0;
  }
  run.release_pending = 1;
  if (target) {
    QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_app",
                  ({"id", std::to_string(target->id)}, {"payload", std::to_string(target->payload)},
                   {"x", whole(p.x)}, {"y", whole(p.y)}),
                  "auto user click injected");
    debug_line(state, "auto user click control=#{} payload=0x{:04X} at x={} y={}", target->id,
               static_cast<std::uint32_t>(target->payload), whole(p.x), whole(p.y));
  } else {
    QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_app", ({"x", whole(p.x)}, {"y", whole(p.y)}),
                  "auto user input injected");
    debug_line(state, "auto user input at x={} y={}", whole(p.x), whole(p.y));
  }
}

void EngineFrameSteps::settle_clicks_after_vm(RuntimeState& state) {
  InputState& input = state.input;
  ScriptedClickState& run = state.scripted_click_state;

  // A knob change with no knob input this frame: the player let go of the knob.
  const bool knob_input = std::exchange(input.knob_input_this_frame, 0) != 0;
  if (!knob_input && input.pending_knob_change != 0 && input.knob_change_pending) {
    const ObjectHandle knob = std::exchange(input.pending_knob_change, 0);
    input.knob_change_pending = false;
    state.input.graph_event_queue.push_back({kKnobEventKind, knob, 0});
    QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_app", ({"handle", std::to_string(knob)}),
                  "GraphKnobEndDrag");
    input_->end_knob_drag(state, knob);
  }
  // A dragged knob the player let go of ends its drag after the frame's VM work, or a frame later when
  // the drag began in this frame, so the scripts see the drag in at least one frame.
  if (input.knob_release_pending != 0 && input.knob_drag_began == 0) {
    input.knob_release_pending = 0;
    if (const ObjectHandle knob = std::exchange(state.graph.active_knob, 0); knob != 0) {
      (void)push_queued_event(state, {kKnobDragEndEvent, knob, 0});
      QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_app", ({"handle", std::to_string(knob)}),
                    "GraphKnobEndDrag");
      input_->end_knob_drag(state, knob);
    }
  }
  input.knob_drag_began = 0;

  // A press stays in the slot for exactly one frame's VM work; an injected one then turns into a
  // release, queued again every frame until the object-event poll has seen it.
  const bool slot_held = input.input_event_slot.code.has_value();
  if (slot_held && run.release_pending != 0) {
    input.injected_click = 0;
    input.input_event_slot = {kInputEventRelease, 1};
    input.input_slot_consumed = 0;
    debug_line(state, "auto title click queued release input");
  } else if (input.input_slot_consumed != 0) {
    input.input_event_slot = {};
    input.input_slot_consumed = 0;
  } else if (slot_held) {
    input.input_event_slot = {};
  }

  run.click_age = input.pending_click ? static_cast<std::uint8_t>(std::min(run.click_age + 1, 255)) : 0;

  // Clicks nobody consumed go, but not while the title UI or the transition cover may still want them.
  const bool settled = input.injected_click == 0 && !input.input_event_slot.code && !transition_cover_showing(state) &&
                       input.title_ui_active == 0;
  if (settled && input.object_click) {
    input.object_click.reset();
    debug_line(state, "stale object state cleared");
  }
  if (settled && !slot_held && input.pending_click && run.click_age > kStaleClickFrames) {
    input.pending_click.reset();
    run.click_age = 0;
    debug_line(state, "stale click event expired");
  }
}

}  // namespace quillmere::app
