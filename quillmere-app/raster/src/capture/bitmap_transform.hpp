#pragma once
// Drawing a picture into a CPU raster the way the GPU renderer draws its quads: the axis-aligned scaled
// blit with nearest sampling, and the placement of one draw entry (scaled, rotated about its centre, or
// mapped onto four explicit corners) with nearest or bilinear sampling. Every pixel is combined with the
// raster through `blend_pixel` by the entry's blend kind and opacity.
//
// Both operations first check the destination and then the source as CPU rasters; when either fails they
// draw nothing (the failure text stays in the raster session). Degenerate geometry, empty rectangles and
// zero opacity draw nothing. Nothing allocates; plain functions; engine thread.
//
// The two sampling rules differ at the source's edges on purpose, as the GPU paths they stand for do:
// the blit clamps to the edge pixels, the inverse-mapped path treats the outside as transparent black and
// samples pixel centres.

#include <array>
#include <cstdint>
#include <optional>

#include "quillmere-app/state/src/graph_records.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-image/src/image_error.hpp"
#include "quillmere-image/src/image_ops.hpp"

namespace quillmere::app {

// An optional clip rectangle in destination pixels.
struct BlitClip {
  bool enabled = false;
  FloatRect rect;
};

// Nearest-sampled blit of `source_rect` (source pixels; a rectangle reaching outside the source repeats
// its edge pixels) into `dest_rect` (destination pixels), clipped to the raster and the clip. With
// `ignore_source_alpha` every source pixel counts as opaque. Opacity above 1 acts as 1.
void transform_blit_kernel(image::RgbaImage& destination, const image::RgbaImage& source, image::BlendKind kind,
                           const BlitClip& clip, bool ignore_source_alpha, FloatRect dest_rect,
                           FloatRect source_rect, float opacity);

// The fields of a draw-list entry that its drawing reads. The draw list lives above the raster area, so
// its callers hand over these fields of each entry.
struct BitmapPlacement {
  // Top-left, bottom-left, bottom-right, top-right in destination pixels; when present they give the
  // placement (the picture is mapped onto the parallelogram of the first, second and fourth; the third
  // only widens the bounds).
  std::optional<std::array<FramePoint, 4>> corners;
  BlitClip clip;
  FloatRect dest_rect;
  FloatRect source_rect;
  float opacity = 1.0f;
  float rotation = 0;  // degrees clockwise on screen, about the centre of `dest_rect`
  image::BlendKind blend_kind = image::kBlendSourceOver;
  bool ignore_source_alpha = false;
  bool smooth = false;  // bilinear sampling in sixteen weight steps; the unrotated blit stays nearest
};

// Draws one entry: without corners and with rotation exactly 0 through `transform_blit_kernel` (the smooth
// flag unused); otherwise each destination pixel inside the placement is mapped back into the source.
void draw_bitmap_transformed(image::RgbaImage& destination, const image::RgbaImage& source,
                             const BitmapPlacement& entry);

}  // namespace quillmere::app
