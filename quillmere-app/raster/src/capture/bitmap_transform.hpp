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

#include <cstdint>

#include "quillmere-app/state/src/draw_item.hpp"
#include "quillmere-image/src/image_error.hpp"
#include "quillmere-image/src/image_ops.hpp"

namespace quillmere::app {

// Nearest-sampled blit of `source_rect` (source pixels; a rectangle reaching outside the source repeats
// its edge pixels) into `dest_rect` (destination pixels), clipped to the raster and the clip. With
// `ignore_source_alpha` every source pixel counts as opaque. Opacity above 1 acts as 1.
void transform_blit_kernel(image::RgbaImage& destination, const image::RgbaImage& source, image::BlendKind kind,
                           const BlitClip& clip, bool ignore_source_alpha, FloatRect dest_rect,
                           FloatRect source_rect, float opacity);

// Draws one entry: without corners and with rotation exactly 0 through `transform_blit_kernel` (the
// linear filter unused); otherwise each destination pixel inside the placement is mapped back into the
// source. With corners the picture is mapped onto the parallelogram of the top-left, bottom-left and
// top-right corners; the bottom-right one only widens the bounds. Rotation is clockwise on screen.
void draw_bitmap_transformed(image::RgbaImage& destination, const image::RgbaImage& source, const DrawItem& entry);

}  // namespace quillmere::app
