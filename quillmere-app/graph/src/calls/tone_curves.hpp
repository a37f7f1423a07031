#pragma once
// Tone curves: the natural cubic spline through (0, 0), one control point and (255, 255) as a 256-entry
// table, three tables a curve, kept by identifier in the graph state; and Graph90_CD_ApplyToneCurveEffect,
// which copies a bitmap through a curve with a monochrome tint before and a colour-film tint after.
// Registering reads VM memory, so the interpreter's bridge calls `build_tone_curve` and
// `remove_tone_curve` (through the engine runtime). Engine thread only.

#include <array>
#include <cstdint>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// The table of one control point: the natural spline through (0, 0), (x, y), (255, 255) at t = 0..255 in
// double precision, rounded half away from zero and clamped to 0..255. x must be 1..254 and y 0..255.
[[nodiscard]] std::array<std::uint8_t, 256> tone_curve_table(std::int32_t x, std::int32_t y);

// Stores the curve of the three control points (x1, y1, x2, y2, x3, y3) under the identifier, replacing
// one there (table 0 from the third point, table 2 from the first). False, storing nothing, when a point
// has x outside 1..254 or y outside 0..255.
bool build_tone_curve(GraphState& graph, std::int32_t identifier, const std::array<std::int32_t, 6>& points);
// Removes the identifier's curve; false when there was none.
bool remove_tone_curve(GraphState& graph, std::int32_t identifier);

// Graph90_CD_ApplyToneCurveEffect (destination, source, colour before, amount before, tone curve, colour
// after, effect mode, amount after): the source through the curve as the destination, stored under
// "runtime:color-adjusted:{destination}". Missing leading arguments read 0, the colours 0xFFFFFF.
[[nodiscard]] vm::NativeCallResult graph90_apply_tone_curve_effect(GraphCallContext& context, vm::NativeCall& call);

}  // namespace quillmere::app
