#pragma once
// The effect composition pass: filters, effectors and landscape layers show a processed copy of what lies
// beneath them, which the GPU frame cannot hand back, so the pass composes the draw list again on the CPU,
// bottom up to the topmost such layer, and at each of them computes the layer's picture from the canvas
// so far, publishes it under the layer's image name and draws it into the canvas for the layers above.
//
// A frame whose draw items (every field), screen size and format, picture name revisions, filter settings
// and landscape inputs (settings, layout, placement) all equal the last pass's is not composed again;
// effector layers change every frame, so a list that holds one is composed every time. Nothing fails towards the caller: missing pictures and
// records are skipped. Engine thread only (the filter kernel is a pure function).

#include <cstdint>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/effect_layer_records.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// Composes up to the topmost filter, effector or landscape layer and publishes their pictures; returns at
// once, leaving the cache as it is, when the runtime has no filter record, no effector and no landscape.
void render_map_filters(RuntimeState& runtime, GraphNeighbours& neighbours);

// An object's effective level 0..256 from its mask alpha r, transparency t, alpha multiplier m (256 = 1)
// and blend mode b: 256 for r >= 256; (256 - r) t m >> 16 for the darkening modes (2..4, 0xC0, 0xC1);
// 256 - ((256 - r) m (256 - t) >> 16) for 1 and 0x20..0x24; t otherwise; clamped.
[[nodiscard]] std::int32_t object_level(const DisplayObject& object);

// Where a filter reads the canvas and what mask limits it.
struct FilterPlacement {
  std::int32_t x = 0, y = 0;            // canvas position of output pixel (0, 0)
  std::uint32_t width = 0, height = 0;  // the output's size
};
struct FilterMask {
  bool wanted = false;                    // the record names a mask
  const image::RgbaImage* image = nullptr;  // its picture; none when it changed or is gone
};

// The filter's picture: the canvas under the placement (transparent outside the canvas) with the record's
// mode applied at `level`, or, through a mask picture, each pixel moved toward the filter colour by its
// mask byte shifted by the record's shift against the level. A wanted mask without a picture leaves the
// copied scene unfiltered.
[[nodiscard]] image::RgbaImage filter_image(const image::RgbaImage& canvas, const FilterPlacement& placement,
                                            const FilterRecord& record, std::int32_t level, const FilterMask& mask);

}  // namespace quillmere::app
