#pragma once
// A landscape's pictures: the parts cut from a sheet bitmap and the pillars stacked from them, the guide
// images cut from a second sheet, the guides placed on cells, and one part's pixels copied over another.
// Every configuration checks all it was given before it changes anything, except that a refused part,
// guide or pillar leaves its index as the landscape's error index; each ends with the layout
// (landscape_layout.hpp) when it changed the landscape. Engine thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The parts (x, y, width, height, solid flag) cut from `sheet`, the part spacing and the pillar
// descriptors (level count 1..=32, part indexes with -1 for an empty level, the selected entry 1..=32 at
// 33). Refused: an unknown landscape; a missing sheet when there are parts; the first part that is empty,
// reaches past the sheet or cannot be cut; the first pillar with a bad count, selection or part index,
// or whose picture cannot be built.
[[nodiscard]] std::expected<void, std::string> configure_landscape_parts(
    RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle landscape, std::int32_t sheet,
    std::span<const std::array<std::int32_t, 5>> parts, std::int32_t part_spacing,
    std::span<const std::array<std::int32_t, 34>> pillars);

// The guide images, cut from `sheet` as the parts are.
[[nodiscard]] std::expected<void, std::string> configure_landscape_guides(
    RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle landscape, std::int32_t sheet,
    std::span<const std::array<std::int32_t, 5>> guides);

// Places `guide` (-1 clears) with level `value` in guide layer `layer` of each (column, line) cell in
// order. The level is checked first; a refused pair ends the call and keeps the pairs before it.
[[nodiscard]] std::expected<void, std::string> set_landscape_cell_guides(
    RuntimeState& runtime, ObjectHandle landscape, std::span<const std::pair<std::int32_t, std::int32_t>> cells,
    std::int32_t layer, std::int32_t guide, std::int32_t value);

// Copies the source part's pixels over the destination part's (same width, height and format) and
// rebuilds the pillar pictures.
[[nodiscard]] std::expected<void, std::string> copy_landscape_part(RuntimeState& runtime, ObjectHandle landscape,
                                                                   std::int32_t destination, std::int32_t source);

}  // namespace quillmere::app
