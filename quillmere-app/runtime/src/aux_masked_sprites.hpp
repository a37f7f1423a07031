#pragma once
// Sprites that carry an aux mask (the display object's second bitmap, a screen-sized grey or alpha
// picture) are cut out by screen position: once a frame, after the VM work, each such sprite keeps an
// image "runtime:sprite:{handle}:aux-masked", a copy of its picture whose alpha is replaced by (24-bit
// sprites) or multiplied with the mask value under each pixel. A per-sprite cache skips the work while
// the sprite stands on the same whole pixel and neither picture was replaced. Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The walk over the display objects, lowest handle first: the next (handle, mask bitmap) of an object
// with an aux mask whose "target-object-mode" is absent, 0, 1 or 6; none once exhausted.
class FlaggedDisplayObjectWalk {
public:
  explicit FlaggedDisplayObjectWalk(const GraphState& graph)
      : graph_(graph), next_(graph.display_objects.begin()) {}
  [[nodiscard]] std::optional<std::pair<ObjectHandle, std::int32_t>> next_flagged_display_object();

private:
  const GraphState& graph_;
  std::map<ObjectHandle, DisplayObject>::const_iterator next_;
};

// "runtime:sprite:{handle}:aux-masked", the handle in signed decimal.
[[nodiscard]] std::string aux_masked_image_name(ObjectHandle sprite);

// How the mask cuts: its value replaces the alpha or multiplies it ((alpha x value) >> 8); the value is
// the mask pixel's red byte (grey masks) or its alpha byte.
struct AuxMaskMode {
  bool replace = false;
  bool red_channel = true;
};
// `out` becomes the source's pixels with the alpha of each pixel cut by the mask pixel under it, the
// source's top-left pixel standing on mask pixel (dx, dy); pixels off the mask get alpha 0. Both pictures
// hold exactly width x height x 4 bytes (the caller checked).
void compose_aux_masked_pixels(const image::RgbaImage& source, const image::RgbaImage& mask, std::int32_t dx,
                               std::int32_t dy, AuxMaskMode mode, std::vector<std::uint8_t>& out);

// Brings every aux-masked image up to date and drops the images of sprites that no longer qualify.
void refresh_aux_masked_images(RuntimeState& runtime, GraphNeighbours& neighbours);

}  // namespace quillmere::app
