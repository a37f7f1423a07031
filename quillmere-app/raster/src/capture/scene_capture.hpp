#pragma once
// The current scene composed on the CPU: the draw list's pictures through the same placements as the GPU
// quads, then the text layers, then the active movie frame, onto an opaque black raster of the screen
// size; an entry's priority is its depth. The draw list and the text layers belong to the areas above this one, so the caller hands over the
// list (in draw order, back to front), the movie's entry and the drawer of the text layers.
//
// With a priority limit the entries of graph objects that have a display record are drawn first, in draw
// order and whatever their priority; then the other entries in draw order, each only when its priority is
// at most the limit; the movie frame is never drawn. Without a limit every entry is drawn in draw order
// and the movie frame last, over the text.
//
// An entry whose picture is not in the image store is skipped; a picture or raster that fails the CPU
// raster check is skipped after recording "invalid CPU raster RGBA image". A raster that cannot be
// allocated gives the empty 0 x 0 picture, the budget or allocation failure staying recorded for the host
// step. Engine thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "quillmere-app/raster/src/capture/bitmap_transform.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Draws the text layers into the capture raster (called once, after the entries).
using SceneTextDrawer = std::function<void(image::RgbaImage& raster)>;

// The screen-sized capture (`DisplayState::screen_size`). `draw_text` may be empty (no text layers);
// `movie` is the active movie frame's entry, if any.
[[nodiscard]] image::RgbaImage compose_scene_cpu(const RuntimeState& runtime, std::span<const DrawItem> entries,
                                                 const DrawItem* movie, std::optional<std::int32_t> priority_limit,
                                                 const SceneTextDrawer& draw_text);

}  // namespace quillmere::app
