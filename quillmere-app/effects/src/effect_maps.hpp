#pragma once
// The effect maps: per-pixel parameter fields that follow bitmap numbers and drive the displacement and
// ripple effects. A format-6 bitmap owns a `VectorMap` (direction and phase per pixel), a format-4 bitmap
// a `DisplacementMap` (displacement per pixel in 1/16 pixel); both live in `GraphState` beside the wave
// tables of the VM effects (`vm_wave_slots`), and `effect_map_generation` is the store's revision.
//
// Every store operation raises the revision once on entry, before it looks anything up, whether or not
// the number has a map, so a picture rendered from the maps can tell it is stale. Unknown numbers make
// the operations no-ops after that. Engine thread only (the pure warps: any thread).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-app/state/src/graph_records.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// --- Store maintenance ---
// A zeroed map of width x height cells under the number, replacing the one it had. A size past the
// bitmap limits (16384 a side, 2^26 cells) makes no map and says so once: the bitmap calls refuse such a
// size before they get here, so this only keeps any other caller from a huge allocation.
void create_vector_map(GraphState& graph, std::int32_t number, std::uint32_t width, std::uint32_t height);
void create_displacement_map(GraphState& graph, std::int32_t number, std::uint32_t width, std::uint32_t height);
// Removes both maps of the number (a bitmap made anew with another format, or released).
void drop_bitmap_side_records(GraphState& graph, std::int32_t number);
// For each kind (vector map first), the destination's map becomes a copy of the source's, or goes when
// the source has none of that kind; the revision rises once for both.
void clone_bitmap_side_records(GraphState& graph, std::int32_t destination, std::int32_t source);
// Zeroes every cell of the number's vector map and of its displacement map, keeping their sizes.
void clear_vector_map(GraphState& graph, std::int32_t number);
// For each kind both numbers have (vector maps first): source cell (k, i) goes to destination cell
// (x + k, y + i) where that lies inside the destination, read from a snapshot so a map copied onto itself
// is safe. True when the displacement maps were copied, else when the vector maps were.
bool copy_vector_map_block(GraphState& graph, std::int32_t destination, std::int32_t source, std::int32_t x,
                           std::int32_t y);

// --- Warps and reads (pure) ---
// A point in pixels and a size in pixels.
struct MapOffset {
  std::int32_t x = 0, y = 0;
};
struct MapSize {
  std::uint32_t width = 0, height = 0;
};

// The source warped through the number's vector map: output pixel (x, y) of min(map, size) reads the
// source at (offset + (x, y) + the cell's direction times weights[cell phase] >> 16) by one linear index,
// so a column past an edge lands in the neighbouring row; with `wrap` the index wraps around the whole
// picture, otherwise outside reads transparent black. `bilinear` mixes the four neighbours at 1/16 pixel.
// None without a vector map or with an empty source.
[[nodiscard]] std::optional<image::RgbaImage> apply_vector_map(const std::map<std::int32_t, VectorMap>& maps,
                                                               std::int32_t number, const image::RgbaImage& source,
                                                               std::span<const std::int16_t> weights, MapOffset offset,
                                                               MapSize size, bool wrap, bool bilinear);

// The source displaced by `map1`'s cells, or by a mix of `map1` and `map2` at `amount` (0..256, 256 all
// `map2`), into exactly size.width x size.height; `bilinear` at 1/8 pixel, else whole pixels; outside the
// source reads transparent black. None for an amount above 256, a missing map, or an output that needs a
// cell past the end of `map1`.
[[nodiscard]] std::optional<image::RgbaImage> warp_with_displacement_maps(
    const std::map<std::int32_t, DisplacementMap>& maps, const image::RgbaImage& source, MapSize size,
    std::int32_t map1, std::optional<std::int32_t> map2, std::uint32_t amount, bool bilinear);

// 4 x count weights from wave table `slot`: value i is the low 16 bits of (sample(start + i) x amplitude)
// >> 8, the window starting at -4 x phase (phase <= 0) or at that wrapped into 1..period, so as the phase
// grows the window moves back through the table and a wave indexed by distance travels outwards. None
// without the table, for a count below 1 or a window past the table's end.
[[nodiscard]] std::optional<std::vector<std::int16_t>> read_vector_map_cells(
    const std::map<std::int32_t, WaveTable>& tables, std::int32_t slot, std::int32_t count, std::int32_t phase,
    std::uint32_t amplitude);

}  // namespace quillmere::app
