#pragma once
// The Graph90 knob calls (0xD0..0xDF): knobs (0xF0000000..0xF000001F) turn a display object into a slider.
// The calls create and release them, set their base, value, precision and range, report their values and
// changes, and keep the watch list the wheel acts on. Turning a point into a value and placing the
// target belong to the knob input (`InputService`: `find_knob`, `knob_value_at`, `knob_scroll_to`,
// `end_knob_drag`); the calls only decide when those run. A knob the knob map lacks answers
// "無効なノブハンドルが指定されました". Every refusal leaves the knobs as they were. Engine thread only.

#include <optional>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// Graph90_D0_CreateKnobObject (target): Int the new knob handle.
[[nodiscard]] vm::NativeCallResult graph90_create_knob(GraphCallContext& context, vm::NativeCall& call);
// Graph90_D1_ReleaseKnobObject (knob): a drag of the knob ends and its pending change is reported first.
[[nodiscard]] vm::NativeCallResult graph90_release_knob(GraphCallContext& context, vm::NativeCall& call);
// Graph90_D4_SetKnobEnabled (knob, enabled): the knob and its target's subtree.
[[nodiscard]] vm::NativeCallResult graph90_set_knob_enabled(GraphCallContext& context, vm::NativeCall& call);
// Graph90_D5_SetKnobBasePosition (knob, x, y): the track's origin; the target follows.
[[nodiscard]] vm::NativeCallResult graph90_set_knob_base_position(GraphCallContext& context, vm::NativeCall& call);
// Graph90_D6_SetKnobPosition (knob, x, y): the logical value; the target follows when it changed.
[[nodiscard]] vm::NativeCallResult graph90_set_knob_position(GraphCallContext& context, vm::NativeCall& call);
// Graph90_D7_GetKnobPosition (knob): leaves the logical x, then y on the call as its two results.
[[nodiscard]] vm::NativeCallResult graph90_get_knob_position(GraphCallContext& context, vm::NativeCall& call);
// Graph90_D8_SetKnobMovementPrecision (knob, x, y): the positions per axis (0: pixels), never negative.
[[nodiscard]] vm::NativeCallResult graph90_set_knob_precision(GraphCallContext& context, vm::NativeCall& call);
// Graph90_D9_SetKnobMovementRange (knob, x, y): the track length per axis, at least the target's size.
[[nodiscard]] vm::NativeCallResult graph90_set_knob_range(GraphCallContext& context, vm::NativeCall& call);
// Graph90_DA_TakeKnobVerticalEvent (knob): Int the wheel step not yet taken (+1 towards the user, -1
// away), else 0; the knob's wheel event is cleared.
[[nodiscard]] vm::NativeCallResult graph90_take_knob_vertical_event(GraphCallContext& context, vm::NativeCall& call);
// Graph90_DB_TakeChangedKnobHandle (): Int the changed knob first in draw order, else 0. Only the
// answered knob's change is taken; another knob changed in the same frame answers the next call.
[[nodiscard]] vm::NativeCallResult graph90_take_changed_knob(GraphCallContext& context, vm::NativeCall& call);
// Graph90_DC_SetKnobRelativeMode (knob, mode): 0 makes a drag grab the target's corner.
[[nodiscard]] vm::NativeCallResult graph90_set_knob_relative_mode(GraphCallContext& context, vm::NativeCall& call);
// Graph90_DD_SwapKnobInputMode (mode): Int the previous mode.
[[nodiscard]] vm::NativeCallResult graph90_swap_knob_input_mode(GraphCallContext& context, vm::NativeCall& call);
// Graph90_DE_WatchKnobObject (knob): to the front of the watch list (a knob may be watched twice).
[[nodiscard]] vm::NativeCallResult graph90_watch_knob(GraphCallContext& context, vm::NativeCall& call);
// Graph90_DF_UnwatchKnobObject (knob): its first entry from the front; a knob never watched is refused.
[[nodiscard]] vm::NativeCallResult graph90_unwatch_knob(GraphCallContext& context, vm::NativeCall& call);

// The knob Graph90_DB answers among those whose change byte is set: the least order key (none counts
// as 0), then the least handle; none when no knob changed. Nothing is cleared.
[[nodiscard]] std::optional<ObjectHandle> first_changed_knob(const GraphState& graph);

}  // namespace quillmere::app
