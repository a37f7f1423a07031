#pragma once
// The Graph90 filter and map calls. Filters (0x90000000 | slot, 8 slots) tint what lies below them; maps
// (0xA0000000 | slot, 8 slots) draw a grid of equal tiles cut from one tile bitmap through a scrolling
// viewport over a tile table the script uploads (90:78, through the interpreter and
// `upload_map_tile_table`). Both are display objects drawn by the map-filter service of the effects
// (`EffectsService::map_filter_call`, `setup_map_filter`); the map's grid lives in its `FilterMapObject`
// record in the graph state, so the grid arithmetic below is the graph's own.
//
// Calls: 60/70 create, 61/71 release, 64/74 enable, 65/66 configure a filter, 75 configure a map (its
// tile bitmap and display settings), 76 initialise its grid, 79 set its viewport, 7A replace a tile id.
// 65, 66, 75, 76, 79 and 7A with fewer arguments than they take fail with "Graph90:NN expected ...
// arguments". Every refusal comes before any change of the record. Engine thread only.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

[[nodiscard]] vm::NativeCallResult graph90_create_filter(GraphCallContext& context, vm::NativeCall& call);      // 60
[[nodiscard]] vm::NativeCallResult graph90_release_filter(GraphCallContext& context, vm::NativeCall& call);     // 61
[[nodiscard]] vm::NativeCallResult graph90_set_filter_enabled(GraphCallContext& context, vm::NativeCall& call); // 64
// 65 and 66.
[[nodiscard]] vm::NativeCallResult graph90_configure_filter(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph90_create_map(GraphCallContext& context, vm::NativeCall& call);       // 70
[[nodiscard]] vm::NativeCallResult graph90_release_map(GraphCallContext& context, vm::NativeCall& call);      // 71
[[nodiscard]] vm::NativeCallResult graph90_set_map_enabled(GraphCallContext& context, vm::NativeCall& call);  // 74
[[nodiscard]] vm::NativeCallResult graph90_configure_map(GraphCallContext& context, vm::NativeCall& call);    // 75
[[nodiscard]] vm::NativeCallResult graph90_initialize_map_grid(GraphCallContext& context,
                                                               vm::NativeCall& call);  // 76
[[nodiscard]] vm::NativeCallResult graph90_set_map_viewport(GraphCallContext& context, vm::NativeCall& call);  // 79
[[nodiscard]] vm::NativeCallResult graph90_replace_map_tile_id(GraphCallContext& context,
                                                               vm::NativeCall& call);  // 7A

// --- The record ---
// The handle's filter/map record, inserted with its defaults when absent.
FilterMapObject& filter_map_object_entry(GraphState& graph, ObjectHandle handle);
// The enabled flag, the node's enabled byte (node created when absent) and the display object's mirror.
void set_filter_map_enabled(GraphState& graph, ObjectHandle handle, bool enabled);

// --- The map grid ---
// Cells of 1..256 pixels a side, else the tile-size message; columns and rows non-zero with
// 1024 / cell width >= columns and 768 / cell height >= rows, else the view-size message. On success the
// grid starts afresh: every desired id empty, every current id 0, no atlas and no viewport, not dirty.
[[nodiscard]] std::expected<void, std::string> initialize_map_grid(MapGrid& grid, std::int32_t columns,
                                                                   std::int32_t rows, std::int32_t cell_width,
                                                                   std::int32_t cell_height);
// The atlas size, cell size x (columns + 1, rows + 1) pixels, computed in 64 bits; above 16384 a side the
// view-size message (76's own checks keep it far below).
[[nodiscard]] std::expected<BitmapSize, std::string> map_atlas_size(const MapGrid& grid);
// Places the viewport at tile (source_x, source_y) of the uploaded table with a sub-cell offset. Refused
// with the map-coordinate message unless the grid is ready, a table is uploaded, the tile lies inside it
// and each offset is below the cell size. The desired ids are refilled (and the grid made dirty) only
// when the viewport was not valid yet or the tile moved: with `wrap` the table repeats both ways, without
// it the cells past its right or bottom edge are empty.
[[nodiscard]] std::expected<void, std::string> set_map_viewport(MapGrid& grid, std::int32_t source_x,
                                                                std::int32_t source_y, std::int32_t cell_offset_x,
                                                                std::int32_t cell_offset_y, std::int32_t wrap);
// Every desired id equal to the tile id (as u16) takes the complement of a current id, so that its cell
// is redrawn: the k-th match (from 0) at entry i reads current[i + k], empty past the end. The grid
// becomes dirty. Refused with the not-initialised message before 76.
[[nodiscard]] std::expected<void, std::string> replace_map_tile_id(MapGrid& grid, std::int32_t tile_id);
// The interpreter's 90:78: width x height ids row by row for a map object (a node of kind Map). Refused
// (false, nothing changed) for another handle, a zero side, or a count that is not width x height. The
// current ids are complemented so that every cell is redrawn, and the grid is made dirty.
[[nodiscard]] bool upload_map_tile_table(GraphState& graph, ObjectHandle map, std::int32_t width, std::int32_t height,
                                         std::span<const std::uint16_t> tiles);

}  // namespace quillmere::app
