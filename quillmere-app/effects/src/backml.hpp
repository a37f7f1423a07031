#pragma once
// The multi-layer background (class BackMl): up to eight bitmaps, each turned, scaled and shifted about its
// own anchor by `render_effector` and blended over the layers below it, composed into the screen-sized
// picture "runtime:backml:{handle}" shown through the background's layer at the screen origin. The layers
// move with the background's fixed parameter p (unsigned 8.24, 0x1000000 = 1.0): a layer's source moves by
// its velocity times p, its angle and scale by their velocities at the eased p. A layer that is whole-pixel
// aligned, unturned and unscaled is cut straight out of its bitmap instead. Engine thread only, except
// `backml_layer_picture`, a pure function.

#include <cstdint>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// Composes and publishes the picture; nothing unless the current background is a multi-layer one that
// Graph91 0x40 made active. Layers that cannot be drawn (unbound, disabled, a bitmap made anew since it
// was bound, a format other than 1 or 2, a scale that comes to 0) are skipped, and those below a layer that
// writes every canvas byte (a turned or scaled format 1 layer mixing at weight 0) are not drawn.
void render_backml_layers(RuntimeState& runtime, GraphNeighbours& neighbours);

// What a layer shows at fixed parameter p: the source point, angle and scale after the velocities.
struct BackMlPlacement {
  std::int32_t source_x = 0, source_y = 0;  // 16.16 pixels
  std::int32_t angle = 0;                   // 16.16 degrees
  std::int32_t scale_x = 0, scale_y = 0;    // 16.16; 0 means the layer is not drawn
};
[[nodiscard]] BackMlPlacement backml_layer_placement(const BackMlLayer& layer, std::uint32_t fixed_parameter);

// The width x height picture of the layer's bitmap at the placement. With `plain_cut` a placement that is
// whole-pixel aligned with the anchor, unturned and unscaled is cut straight out of the bitmap (outside it
// transparent black), which is what `render_effector` draws for it; otherwise, and always without
// `plain_cut`, `render_effector` draws it.
[[nodiscard]] image::RgbaImage backml_layer_picture(const image::RgbaImage& bitmap, const BackMlLayer& layer,
                                                    const BackMlPlacement& placement, std::uint32_t width,
                                                    std::uint32_t height, bool plain_cut = true);

}  // namespace quillmere::app
