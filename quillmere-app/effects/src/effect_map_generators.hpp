#pragma once
// The generators that fill the effect maps with patterns: eight displacement patterns behind Graph91
// 0x10..0x17 and two vector-map fills behind Graph92 0x10 and 0x11. The graph calls check the bitmap and
// the arguments first; each generator then raises the map store's revision and writes the number's map,
// computing every cell in doubles and clamping it to 16 bits. Displacements are in 1/16 pixel; angles in
// 16.16 degrees. Engine thread only.

#include <cstdint>
#include <span>

#include "quillmere-app/state/src/graph_records.hpp"

namespace quillmere::app {

// The displacement pattern of Graph91 `number` (0x10..0x17) with the call's arguments in call order, the
// bitmap first: affine, random, ripple, perspective bend, curvature, radial lens, sine, radial warp.
// Nothing is written without a displacement map under the bitmap, with fewer arguments than the pattern
// takes, or for parameters the pattern cannot use (a zero radius and the like).
void generate_vector_map_pattern(GraphState& graph, std::uint16_t number, std::span<const std::int32_t> arguments);

// Fills a displacement map from a height field of (width + 1) x (height + 1) values, row by row: a cell's
// displacement is the difference of the squared heights to its right and below it and its own, over
// 2 x divisor, limited to -32767..32767. Nothing for a field of another size or a divisor below 1.
void height_field_gradient(DisplacementMap& map, std::span<const std::int64_t> field, std::int64_t divisor);

// Graph92 0x10: directions away from (centre_x, centre_y) at full scale 32767 (mode 1 swaps x and y), the
// phase four times the distance modulo four times the period (period 0: no wrap), the centre (0, 0, 0).
void fill_radial_vector_map(GraphState& graph, std::int32_t number, std::int32_t mode, std::int32_t centre_x,
                            std::int32_t centre_y, std::int32_t period);
// Graph92 0x11: one direction for every cell and the phase four times the row or the column: mode 0
// (32767, 0) by row, 1 (0, 32767) by column, 2 (32767, 0) by column, 3 (0, 32767) by row.
void fill_vector_map_coordinates(GraphState& graph, std::int32_t number, std::int32_t mode);

}  // namespace quillmere::app
