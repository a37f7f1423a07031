#pragma once
// The operations on the runtime's `MotionTables` that the graph model's starters, the controls' poll and
// the frame update share beyond those beside the records (quillmere-app/state/src/motion_records.hpp:
// motion ids, curve points, shake amplitudes, the bookkeeping a control leaves): the catch-up interval,
// and the removal and collection of entries. Engine thread only.

#include <cstdint>
#include <utility>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// numerator x 1000 / denominator clamped to 0..0xFFFFFFFF; 0 when either is 0 (sampling off).
[[nodiscard]] std::uint64_t motion_sample_interval(std::int32_t numerator, std::int32_t denominator);

// Removes every property track and curve track of the object; the others keep their order.
void remove_object_tracks(MotionTables& tables, ObjectHandle object);
// Removes the object's property tracks of one property (a fade restarted over a running one), the others
// keeping their order.
void remove_object_property_tracks(MotionTables& tables, ObjectHandle object, TrackProperty property);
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
