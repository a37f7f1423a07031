#pragma once
// Knob behaviour: a knob turns its target object into a slider thumb with a quantised logical position
// per axis, dragged along its track, stepped by the wheel and right-clicked. The records themselves are
// the graph's (`KnobObject`, created and configured by the knob calls); the axis arithmetic (thumb size,
// limit, step and pixel offset) is the graph's `knob_axis_*`. The target is placed through the input
// service's `knob_scroll_to`, which keeps one knob from placing itself again while its placement runs.
//
// Nothing here fails: unknown knobs, missing targets and refused positions leave the knob as it was.
// Pixels; logical positions are step indices (or pixels on an axis without steps). Engine thread only.

#include <cstdint>
#include <optional>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Stores x when 0 <= x <= the x limit for a thumb of that size, then, independently, y likewise; true
// only when both were stored (x may be stored while the answer is false).
bool set_knob_position(KnobObject& knob, std::int32_t x, std::int32_t y, float thumb_width, float thumb_height);

// Places the knob's target at its base plus the pixel offset of its logical position, rounded half away
// from zero, through the graph's move by class; with the debug ring on, one "scroll #..." line. Nothing
// for a handle without a knob or a target no store knows.
void knob_scroll_to(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle knob);

// The wheel on the front knob of the watch list: a step towards the user (negative delta) adds 1 to the
// vertical logical position, any other non-zero delta (NaN too) takes 1 away. The wheel event, its
// deltas and the refused flag are recorded either way; only an accepted step moves the target. False for
// an empty list and for a front handle without a knob (which is dropped from the list); otherwise true.
bool knob_wheel(RuntimeState& runtime, GraphNeighbours& neighbours, float delta);

// Marks the knob under the point as right-pressed; false when there is none.
bool knob_right_press(RuntimeState& runtime, GraphNeighbours& neighbours, float x, float y);

// The dragged knob follows the pointer, snapping to the nearest position of each axis. A dragged knob
// that is gone or no longer drag-enabled ends its drag instead.
void knob_drag_move(RuntimeState& runtime, GraphNeighbours& neighbours, float x, float y);

// Ends whichever drag is in progress: the active knob and its release-pending byte are cleared, and
// (0x1001, knob, 0) is queued when there was one.
void end_knob_drag(RuntimeState& runtime);

// The knob whose target lies under the point and takes the pointer there: the greatest draw-order key
// wins, then the greater handle. None when no knob is under the point.
[[nodiscard]] std::optional<ObjectHandle> knob_at_point(RuntimeState& runtime, GraphNeighbours& neighbours, float x,
                                                        float y);

}  // namespace quillmere::app
