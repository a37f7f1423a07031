/*
 * Refreshes the pressed state of queued pointer events and counts down the graph's event timers,
 * queueing the targets of those that run out. The two functions are independent of each other: one
 * rewrites records in place, the other appends to `special_events`. Both work once per call, so
 * timer lengths are measured in calls.
 */
#include "quillmere-app/runtime/src/pointer_events.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

// Lowers a running countdown by one frame (wrapping, as the 32-bit field does); true once it stands at 0.
bool event_timer_runs_out(EventTimer& timer) {
  // A countdown of 2 gives false, then true on the second call; one that is already 0 gives true
  // at once.
  if (timer.countdown != 0) timer.countdown = wrapping_sub_i32(timer.countdown, 1);
  return timer.countdown == 0;
}

}  // namespace

void refresh_pointer_events(RuntimeState& runtime, InputService& input) {
  std::deque<PointerEventRecord>& queue = runtime.graph.pointer_events;
  if (queue.empty()) return;
  const InputState& state = runtime.input;
  PointerState pointer;
  if (state.pointer_position) pointer = {1, state.pointer_position->x, state.pointer_position->y};
  const bool button_down = state.left_button_down != 0;

  // A handle queued twice is resolved twice, as its records are listed; the answers are the same.
  std::vector<ObjectHandle> handles;
  handles.reserve(queue.size());
  for (const PointerEventRecord& record : queue) handles.push_back(record.object);
  // Resolving takes the whole runtime, so the loop runs over copied handles and reads the queue
  // afresh for each one.
  for (ObjectHandle handle : handles) {
    const auto [takes_part, over] = input.resolve_pointer_target(runtime, handle, pointer);
    const std::int32_t pressed = takes_part && over != 0 && button_down ? 1 : 0;
    for (PointerEventRecord& record : runtime.graph.pointer_events)
      if (record.object == handle) record.pressed = pressed;
  }
}

void queue_special_graph_events(RuntimeState& runtime) {
  GraphState& graph = runtime.graph;
  std::vector<ObjectHandle> fired;
  for (auto& [key, timer] : graph.once_timers) {
    // The order of the tests matters: a disarmed or already fired timer is skipped before its
    // countdown is touched.
    if (timer.armed == 0 || timer.fired != 0 || !event_timer_runs_out(timer)) continue;
    timer.armed = 0;
    timer.fired = 1;
    fired.push_back(timer.target);
  }
  // Firing disarms a repeating timer too, but `fired` is neither read nor set, so arming it again
  // is enough. The countdown is not reloaded here: left at 0, it fires on the next call.
  for (auto& [key, timer] : graph.repeat_timers) {
    if (timer.armed == 0 || !event_timer_runs_out(timer)) continue;
    timer.armed = 0;
    fired.push_back(timer.target);
  }
  for (ObjectHandle target : fired) {
    // The timer is already spent by now, so a target that is not registered loses this event.
    if (!graph.special_event_registrations.contains(target)) continue;
    if (std::find(graph.special_events.begin(), graph.special_events.end(), target) != graph.special_events.end())
      continue;
    graph.special_events.push_back(target);
    if (runtime.graph_calls.debug_ring_enabled)
      push_debug_log_line(runtime.graph_calls, fmt::format("special graph event queued handle=#{}", target));
  }
}

}  // namespace quillmere::app
