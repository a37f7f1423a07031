#pragma once
// The multi-layer background calls (Graph91 0x40..0x4A): 40 turns the current background into class BackMl
// and binds its layer 0; 41..4A select a layer and set its enable flag, anchor, blend mode and parameter,
// bitmap, transform, auxiliary pair and per-frame velocities. The eight layers are the graph state's
// `backml`; every change ends with the effects' `render_backml_layers`, whose per-frame update also applies
// the velocities.
//
// Each call runs a first check over the whole argument list (its refusals are "91:XX: " and an English
// reason, among them a list too short for the positions the check reads), then for 41..4A a second check
// over the call's last k values (the engine family's Japanese messages), and only then takes its k
// values. A call with another count, an unusable layer (above 7, or before 40 ran) or a failed back-end
// precondition does nothing. The layers survive background switches; only 40 over a background of another
// class resets them.
// Engine thread only.

#include <array>
#include <cstdint>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// The arm of 0x40..0x4A.
[[nodiscard]] vm::NativeCallResult graph91_backml_call(GraphCallContext& context, vm::NativeCall& call);
// The number of values each call takes (0 for another number).
[[nodiscard]] std::size_t backml_arg_count(std::uint16_t number);

// Whether the current object is a background of class BackMl.
[[nodiscard]] bool current_background_is_backml(const GraphState& graph);

// --- Back ends ---
// (destination x, destination y, bitmap, source x, source y, angle, scale x, scale y, bilinear). Nothing
// unless the bitmap is registered and both scales are non-zero.
void init_multi_layer_background(RuntimeState& runtime, GraphNeighbours& neighbours,
                                 const std::array<std::int32_t, 9>& values);
// Nothing unless the layer is usable and the bitmap registered; the layer's source velocity stops.
void set_multi_layer_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t layer,
                            std::int32_t bitmap, std::int32_t source_x, std::int32_t source_y);
// Nothing for a zero scale or an unusable layer; the layer's transform velocities stop.
void set_multi_layer_transform(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t layer,
                               std::int32_t angle, std::int32_t scale_x, std::int32_t scale_y, std::int32_t bilinear);

}  // namespace quillmere::app
