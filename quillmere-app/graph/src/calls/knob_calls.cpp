/*
 * Answers script calls on knobs, whose records live in `GraphState::knobs` under their handles. A
 * typical call pops its arguments last one first, finds the record, checks the values and only
 * then writes. Geometry is left to the input service, so a new base or range goes into the record
 * before the service is asked to place the target. Changes come back through fields on the record,
 * which the take calls read and clear. Releasing a knob also removes its handle from state kept
 * outside the map.
 */
#include "quillmere-app/graph/src/calls/knob_calls.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/knobs_groups.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/system/src/queued_events.hpp"

namespace quillmere::app {

namespace {

using graph_call_results::fail;
using graph_call_results::none;
using graph_call_results::pop_int;

constexpr std::string_view kKnobCallTarget = "quillmere_app::graph::knob_calls";

// Points into the graph's own map, so a write through the result changes the knob itself, and the
// pointer must not be used after the entry is erased. An unknown handle gives nullptr, which the
// callers turn into `bad_knob()`.
KnobObject* knob_record(GraphState& graph, ObjectHandle knob) {
  const auto it = graph.knobs.find(knob);
  return it == graph.knobs.end() ? nullptr : &it->second;
}

vm::NativeCallResult bad_knob() { return fail(std::string(kInvalidKnobMessage)); }

// The (knob, x, y) arguments of the base, position, precision and range calls, popped y first.
struct KnobPointArgs {
  // Callers unpack these fields by position with a structured binding, so changing their order
  // here would silently swap the values in each of those calls.
  std::int32_t knob = 0, x = 0, y = 0;
};
KnobPointArgs pop_knob_point(vm::NativeCall& call) {
  KnobPointArgs args;
  args.y = pop_int(call);
  args.x = pop_int(call);
  args.knob = pop_int(call);
  return args;
}

// A knob going away takes its drag and its unreported change with it: both are reported first, so the
// script still sees the drag end.
void end_released_knob_input(GraphCallContext& context, ObjectHandle knob) {
  // The release call has already erased the record by now, so this works from the handle alone.
  RuntimeState& runtime = context.runtime;
  InputState& input = runtime.input;
  // The remembered handle is cleared whether or not a report is due; the event is pushed only if
  // `knob_change_pending` was set. The exchange clears that flag in the same step, so the change
  // is not reported twice.
  if (input.pending_knob_change == knob) {
    input.pending_knob_change = 0;
    if (std::exchange(input.knob_change_pending, false)) input.graph_event_queue.push_back({kKnobEventKind, knob, 0});
  }
  // Independent of the block above: a knob with both an unreported change and a live drag yields
  // two events, the change first.
  if (runtime.graph.active_knob == knob) {
    runtime.graph.active_knob = 0;
    input.knob_release_pending = 0;
    (void)push_queued_event(runtime, {kKnobEventKind, knob, 0});
    context.neighbours.input->end_knob_drag(runtime, knob);
  }
}

}  // namespace

vm::NativeCallResult graph90_create_knob(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t target = pop_int(call);
  std::expected<ObjectHandle, std::string> knob = create_knob_for_script(context.runtime, context.neighbours, target);
  if (!knob) return fail(std::move(knob.error()));
  QM_DEBUG(kKnobCallTarget, "GraphCreateKnobObject target={} knob={}", target, *knob);
  return graph_call_results::answer(*knob);
}

vm::NativeCallResult graph90_release_knob(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t knob = pop_int(call);
  GraphState& graph = context.runtime.graph;
  // The erase doubles as the existence check: 0 erased entries means an unknown handle, and the
  // call stops before touching the other lists.
  if (graph.knobs.erase(knob) == 0) return bad_knob();
  std::erase_if(graph.pointer_targets, [&](const PointerTarget& entry) { return entry.handle == knob; });
  graph.owners.erase(knob);
  // `std::erase` takes out every copy, which matters because one knob can be on the watch list
  // more than once.
  std::erase(graph.knob_watch_list, knob);
  end_released_knob_input(context, knob);
  forget_released_object(graph, knob);
  QM_DEBUG(kKnobCallTarget, "GraphReleaseKnobObject knob={}", knob);
  return none();
}

vm::NativeCallResult graph90_set_knob_enabled(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t enabled = pop_int(call);
  const std::int32_t knob = pop_int(call);
  if (knob_record(context.runtime.graph, knob) == nullptr) return bad_knob();
  // Any non-zero value is reduced to 1, so 5 or -1 from the script works like 1.
  set_subtree_draw_enabled(context.runtime, knob, enabled != 0 ? 1 : 0);
  QM_DEBUG(kKnobCallTarget, "GraphSetKnobEnabled knob={} enabled={}", knob, enabled != 0);
  return none();
}

vm::NativeCallResult graph90_set_knob_base_position(GraphCallContext& context, vm::NativeCall& call) {
  const auto [knob, x, y] = pop_knob_point(call);
  GraphState& graph = context.runtime.graph;
  KnobObject* record = knob_record(graph, knob);
  if (record == nullptr) return bad_knob();
  // The base is stored before `knob_scroll_to` runs; called first, it would place the target from
  // the old track origin.
  record->base_x = static_cast<float>(x);
  record->base_y = static_cast<float>(y);
  context.neighbours.input->knob_scroll_to(context.runtime, knob);
  display_object_entry(graph, knob).position = IntPoint{x, y};
  set_node_position(graph, knob, static_cast<float>(x), static_cast<float>(y));
  QM_DEBUG(kKnobCallTarget, "GraphSetKnobBasePosition knob={} x={} y={}", knob, x, y);
  return none();
}

vm::NativeCallResult graph90_set_knob_position(GraphCallContext& context, vm::NativeCall& call) {
  const auto [knob, x, y] = pop_knob_point(call);
  KnobObject* record = knob_record(context.runtime.graph, knob);
  if (record == nullptr) return bad_knob();
  InputService& input = *context.neighbours.input;
  // An object the input cannot measure counts as 1 x 1.
  const ObjectExtent extent = input.find_knob(context.runtime, record->target);
  // `knob_value_at` needs the target's size to turn the point into a value, and tells whether that
  // value changed. If it did not, the target is not placed again.
  const bool changed = input.knob_value_at(*record, x, y, extent.width, extent.height);
  if (changed) input.knob_scroll_to(context.runtime, knob);
  QM_DEBUG(kKnobCallTarget, "GraphSetKnobPosition knob={} x={} y={} changed={}", knob, x, y, changed);
  return none();
}

vm::NativeCallResult graph90_get_knob_position(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t knob = pop_int(call);
  const KnobObject* record = knob_record(context.runtime.graph, knob);
  if (record == nullptr) return bad_knob();
  // The call's two results, left for the interpreter in the order the script reads them.
  call.args.push_back(vm::VmValue::Int(record->logical_x));
  call.args.push_back(vm::VmValue::Int(record->logical_y));
  QM_DEBUG(kKnobCallTarget, "GraphGetKnobPosition knob={} x={} y={}", knob, record->logical_x, record->logical_y);
  // The results already sit on `call.args`, so no separate answer is returned.
  return none();
}

vm::NativeCallResult graph90_set_knob_precision(GraphCallContext& context, vm::NativeCall& call) {
  const auto [knob, x, y] = pop_knob_point(call);
  KnobObject* record = knob_record(context.runtime.graph, knob);
  if (record == nullptr) return bad_knob();
  // Both axes are checked before either is stored, so x = 5 with y = -1 leaves the old steps on
  // both.
  if (x < 0 || y < 0) return fail(fmt::format("無効な移動精度 [ {} , {} ] が指定されました", x, y));
  // Unlike the range call, this one does not ask the input service to place the target again.
  record->steps_x = x;
  record->steps_y = y;
  QM_DEBUG(kKnobCallTarget, "GraphSetKnobMovementPrecision knob={} x={} y={}", knob, x, y);
  return none();
}

vm::NativeCallResult graph90_set_knob_range(GraphCallContext& context, vm::NativeCall& call) {
  const auto [knob, x, y] = pop_knob_point(call);
  KnobObject* record = knob_record(context.runtime.graph, knob);
  if (record == nullptr) return bad_knob();
  // The track holds at least the target itself.
  const ObjectExtent extent = context.neighbours.input->find_knob(context.runtime, record->target);
  // A track exactly as long as the target is accepted: with an axis size of 40, a range of 40
  // passes and 39 is refused. One short axis refuses the whole call.
  if (x < knob_axis_size(extent.width) || y < knob_axis_size(extent.height))
    return fail(fmt::format("無効な可動範囲 [ {} , {} ] が指定されました", x, y));
  record->range_x = x;
  record->range_y = y;
  context.neighbours.input->knob_scroll_to(context.runtime, knob);
  QM_DEBUG(kKnobCallTarget, "GraphSetKnobMovementRange knob={} x={} y={}", knob, x, y);
  return none();
}

vm::NativeCallResult graph90_take_knob_vertical_event(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t knob = pop_int(call);
  KnobObject* record = knob_record(context.runtime.graph, knob);
  if (record == nullptr) return bad_knob();
  // Read before the fields are cleared below. Only the vertical step is answered, and a horizontal
  // one in `event_dx` is dropped with it. A second call with no new wheel event in between answers
  // 0.
  const std::int32_t value = record->event_pending ? record->event_dy : 0;
  // The wheel sets these together; taking the event clears them together.
  record->event_pending = false;
  record->event_dx = 0;
  record->event_dy = 0;
  record->event_blocked = 0;
  QM_DEBUG(kKnobCallTarget, "GraphTakeKnobVerticalEvent knob={} value={}", knob, value);
  return graph_call_results::answer(value);
}

// One pass that keeps the best pair so far and replaces it only on a strictly smaller key. If
// changed knobs 0xF0000000, 0xF0000001 and 0xF0000002 have keys 7, 3 and 3, the second replaces
// the first and the third loses the tie, so 0xF0000001 is returned.
std::optional<ObjectHandle> first_changed_knob(const GraphState& graph) {
  std::optional<std::pair<std::uint32_t, ObjectHandle>> best;
  for (const auto& [handle, knob] : graph.knobs) {
    if (!knob.changed) continue;
    // Handles come in ascending order, so a later knob wins only with a smaller key.
    const std::uint32_t key = object_order_key(graph, handle).value_or(0);
    if (!best || key < best->first) best = std::pair{key, handle};
  }
  if (!best) return std::nullopt;
  return best->second;
}

vm::NativeCallResult graph90_take_changed_knob(GraphCallContext& context, vm::NativeCall&) {
  GraphState& graph = context.runtime.graph;
  // The search leaves the flags alone, so the clearing is done here. Calling until the answer is 0
  // drains the changed knobs one by one.
  const std::optional<ObjectHandle> knob = first_changed_knob(graph);
  // Only the answered knob's change is taken, so a second knob moved in the same frame is not lost.
  if (knob) graph.knobs.at(*knob).changed = false;
  QM_DEBUG(kKnobCallTarget, "GraphTakeChangedKnobHandle knob={}", knob.value_or(0));
  return graph_call_results::answer(knob.value_or(0));
}

vm::NativeCallResult graph90_set_knob_relative_mode(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t mode = pop_int(call);
  const std::int32_t knob = pop_int(call);
  KnobObject* record = knob_record(context.runtime.graph, knob);
  if (record == nullptr) return bad_knob();
  // The mode is stored as given, with no range check.
  record->relative_mode = mode;
  QM_DEBUG(kKnobCallTarget, "GraphSetKnobRelativeMode knob={} mode={}", knob, mode);
  return none();
}

vm::NativeCallResult graph90_swap_knob_input_mode(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t mode = pop_int(call);
  // This mode belongs to the whole graph, so no knob handle is popped. Answering the old value
  // lets a script restore it later.
  const std::int32_t previous = std::exchange(context.runtime.graph.knob_input_mode, mode);
  QM_DEBUG(kKnobCallTarget, "GraphSwapKnobInputMode mode={} previous={}", mode, previous);
  return graph_call_results::answer(previous);
}

vm::NativeCallResult graph90_watch_knob(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t knob = pop_int(call);
  GraphState& graph = context.runtime.graph;
  if (knob_record(graph, knob) == nullptr) return bad_knob();
  // No search for an existing entry is made, so a knob watched twice needs two unwatch calls.
  graph.knob_watch_list.push_front(knob);
  QM_DEBUG(kKnobCallTarget, "GraphWatchKnobObject knob={}", knob);
  return none();
}

vm::NativeCallResult graph90_unwatch_knob(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t knob = pop_int(call);
  std::deque<ObjectHandle>& watched = context.runtime.graph.knob_watch_list;
  // The watch list alone decides: a released knob still listed can be unwatched.
  const auto entry = std::ranges::find(watched, knob);
  if (entry == watched.end()) return bad_knob();
  // The iterator distance becomes the index to remove: in a list A, B, A, unwatching A gives index
  // 0 and leaves the later A in place.
  remove_watched_knob_at(watched, static_cast<std::size_t>(entry - watched.begin()));
  QM_DEBUG(kKnobCallTarget, "GraphUnwatchKnobObject knob={}", knob);
  return none();
}

}  // namespace quillmere::app
