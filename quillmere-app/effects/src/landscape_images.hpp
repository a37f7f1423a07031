#pragma once
// Landscape pictures: the column (pillar) images a landscape's cells stand on, built from the stacked
// parts of its parts sheet; the cut of a rectangle out of a sheet; and the landscape step of the
// composition pass, which draws one draw layer's cells over a copy of the composition so far. The layout
// they draw from (`LandscapeLayout`, in `RuntimeState::effect_layers`) is the landscape calls' work.
// Nothing here reports text: a refusal is "nothing", which the calling handler turns into its own error.
// Pure functions except the layer step, which reads the runtime; engine thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-app/state/src/draw_item.hpp"
#include "quillmere-app/state/src/effect_layer_records.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

struct RuntimeState;

// The largest picture a column or a cut may have, pixels.
inline constexpr std::uint64_t kMaxLandscapePicturePixels = 16777216;

// One column per descriptor, in order. A descriptor holds at least 34 words: the level count n (at most
// 32), the part index of each level from the bottom (0xFFFFFFFF: empty) and the floor level f (at most
// 32). The column is as wide as its widest part and as high as its highest part plus a row step per level
// below it; each part is copied opaquely, centred, row steps above the one below. Nothing at all when a
// descriptor is short, a count is too large, a used part is unknown or has no solid flag (the fifth word
// of its descriptor), a column would be empty or larger than `kMaxLandscapePicturePixels`, or the row step
// is not positive (the hit rows divide by it).
[[nodiscard]] std::optional<std::vector<LandscapeColumn>> render_landscape(
    std::span<const LandscapePicture> parts, std::span<const std::vector<std::int32_t>> columns,
    std::span<const std::vector<std::int32_t>> part_descriptors, std::int32_t cell_width, std::int32_t row_step,
    std::int32_t floor_factor);

// The rectangle (x, y, width, height) of `image` as a new picture of that size in `format` (1 and 2
// convert as the copy between them does, others are copied as they are); the parts hanging over an edge
// stay zero. Nothing for an empty or too large rectangle, or one wholly outside the image.
[[nodiscard]] std::optional<image::RgbaImage> crop_image_region(const image::RgbaImage& image, std::int32_t format,
                                                                std::int32_t x, std::int32_t y, std::int32_t width,
                                                                std::int32_t height);

// The placement of a landscape drawn through `display`.
[[nodiscard]] LandscapePlacement landscape_placement(const GraphState& graph, const DisplayObject& display);

// The records a landscape layer item draws from, borrowed from the runtime: all three, or none.
struct LandscapeLayerRecords {
  const LandscapeObject* settings = nullptr;
  const LandscapeLayout* layout = nullptr;
  const DisplayObject* display = nullptr;
};
[[nodiscard]] LandscapeLayerRecords landscape_layer_records(const RuntimeState& runtime, const DrawItem& item);

// The picture of the landscape layer `item` names ("runtime:landscape:{handle}:{layer}"): the canvas with
// the layer's cells drawn over it at the landscape's position, blend mode and level, silhouettes and
// guides included; opaque when `screen_format` is 1. Nothing when the name has no layer number or the
// item's object has no landscape, layout or display object. A layout entry naming a missing column or more
// rows than its column has is skipped (and counted in a debug line).
[[nodiscard]] std::optional<image::RgbaImage> compose_landscape_layer(const RuntimeState& runtime,
                                                                      const image::RgbaImage& canvas,
                                                                      const DrawItem& item,
                                                                      std::uint32_t screen_format);

}  // namespace quillmere::app
