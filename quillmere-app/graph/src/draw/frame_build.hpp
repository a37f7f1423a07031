#pragma once
// The frame build: the runtime's graph state as the frame item list of one frame. It gathers the draw
// list and the playing movie's frame, refuses frames over the frame budgets, keeps the renderer's
// textures in step with the images the draw list names (uploading new images, updating those whose
// image-store revision moved, releasing those no longer shown) and assembles the items
// (frame_items.hpp). Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/draw/draw_items.hpp"
#include "quillmere-app/graph/src/draw/frame_items.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-render/src/frame_item.hpp"

namespace quillmere::app {

// The global movie's current frame while it plays and its frame image is in the image store: drawn over
// the whole display area (the movie's own size when both sides are positive, else the screen), above
// every object. None otherwise.
[[nodiscard]] std::optional<DrawItem> active_movie_bitmap(RuntimeState& runtime, const GraphNeighbours& neighbours);

// The frame's items. Changes only the uploaded-texture map and the renderer's textures: a failure of
// the budgets (or of an image's dimensions) leaves both untouched; a texture error leaves the releases
// and uploads made before it in place.
[[nodiscard]] std::expected<std::vector<render::FrameItem>, std::string> build_render_frame(
    OffscreenRenderer& renderer, RuntimeState& runtime, const GraphNeighbours& neighbours, FrameTextLayout& text,
    UploadedTextures& uploaded);

}  // namespace quillmere::app
