#pragma once
// Map and filter objects. A map object (0xA0000000..07) shows a window onto a tile map: its grid record
// (`FilterMapObject::grid`, kept by the Graph90 map calls) says which tile each cell of its buffer
// (`atlas`, one spare column and row) should show; `render_map_object` redraws the cells whose current and
// desired ids differ from the tile bitmap and publishes the visible window as "runtime:map:{handle}" with
// a runtime layer. A filter object (0x90000000..07) tints everything drawn beneath it: `map_filter_call`
// checks Graph90 0x65/0x66, keeps a `FilterRecord` and a blank screen-sized "runtime:filter:{handle}"
// layer and runs the composition pass, which computes the layer's pixels. Engine thread only.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quillmere-app/graph/src/model/graph_state.hpp"

namespace quillmere::app {

// Nothing without a record. Without a ready grid, viewport and tile bitmap the map loses its layer. A
// dirty record whose tile bitmap was released or re-created since configuration clears the buffer
// instead of drawing it (the cells are drawn again when their ids next differ); a tile id of 0xFFFF or
// past the bitmap's last whole tile draws a clear cell. Every call with a buffer republishes the window.
void render_map_object(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t handle);

// Graph90 `number` 0x65 (filter, colour, strength, priority) or 0x66 (filter, mode, colour, mask, mask
// shift, strength, priority), integers in call order. Checks the priority, the strength, the filter
// handle and a mask (-1: none; valid, grey scale, the screen's size, with a slot) in that order before
// anything changes; the first failing one is the call's error.
[[nodiscard]] std::expected<void, std::string> map_filter_call(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                               std::uint16_t number,
                                                               std::span<const std::int32_t> arguments);

}  // namespace quillmere::app
