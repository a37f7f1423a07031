#pragma once
// The operations on the runtime's `MotionTables` (quillmere-app/state/src/motion_records.hpp) that the
// graph model's starters, the controls' poll and the frame update share: motion ids, the points of a
// curve move and the amplitude of a shake as the poll reaches them, the bookkeeping a control leaves
// when it ends, and the removal and collection of entries.
//
// Motion ids come from one counter for every list and are never 0. Engine thread only.

#include <cstdint>
#include <utility>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The counter plus one, skipping 0 (after the largest u64 the next id is 1); the counter keeps it.
[[nodiscard]] std::uint64_t next_motion_id(MotionTables& tables);
// numerator x 1000 / denominator clamped to 0..0xFFFFFFFF; 0 when either is 0 (sampling off).
[[nodiscard]] std::uint64_t motion_sample_interval(std::int32_t numerator, std::int32_t denominator);

// Point `index` (0..steps) of the path split into `steps`: the distance walked, rounded half away from
// zero and saturated, from the start toward the target, and the spline's height there.
[[nodiscard]] IntPoint curve_point(const CurvePath& path, std::uint32_t steps, std::uint32_t index);
// The amplitude in pixels of the cycle (held at the last cycle), moving the envelope there. Moving forward
// costs one step a cycle until the amplitude settles (at most a few thousand steps), then nothing.
[[nodiscard]] std::int32_t shake_amplitude(ShakeEnvelope& envelope, std::uint32_t cycle);

// Drops the motion's last poll time and its interrupt record, letting go of its scope key. Nothing when
// the motion has neither.
void unregister_object_motion(RuntimeState& runtime, std::uint64_t motion);
// Whether a control, a motion or a frame-counted animation is running.
[[nodiscard]] bool graph_work_pending(const GraphState& graph);

// Removes every property track and curve track of the object; the others keep their order.
void remove_object_tracks(MotionTables& tables, ObjectHandle object);
// Removes every alpha animation and tween, curve, spline and shake control of the object (destroyed
// objects, released windows), the others keeping their order, without a result: a thread waiting on one
// then gets (1000, 0).
void remove_object_controls(MotionTables& tables, ObjectHandle object);
// (motion id, input descriptor) of every input-enabled control, in the order tweens, curve moves,
// splines, shakes.
[[nodiscard]] std::vector<std::pair<std::uint64_t, std::int32_t>> collect_active_motions(const MotionTables& tables);

// Calls `visit` with each control list in poll order: tweens, curve moves, splines, shakes.
template <typename Tables, typename Visit>
void for_each_control_list(Tables& tables, Visit&& visit) {
  visit(tables.tween_motions);
  visit(tables.curve_motions);
  visit(tables.spline_controls);
  visit(tables.shake_motions);
}

}  // namespace quillmere::app
