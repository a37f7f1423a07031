#pragma once
// The true-colour scaling kernel: rescales a 32-bit working buffer (byte 0 blue, 1 green, 2 red, 3 alpha)
// by two unsigned 16.16 factors, with nearest-pixel sampling or a filter the factors choose (area for a
// factor in 0.5..1, box below 0.5, bilinear from 1 up). Integer arithmetic fixed to the bit, except the
// first sample position of a row or column, which is computed in double precision as the engine family
// does. Plain functions; no allocation in the pixel loops; engine thread.

#include <cstdint>

#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"

namespace quillmere::app {

// The destination side of a source side scaled by a 16.16 factor, (side * scale) >> 16, in 64 bits so
// that no product wraps; callers limit it before they allocate.
[[nodiscard]] constexpr std::uint64_t scaled_true_color_side(std::uint32_t side, std::uint32_t scale) {
  return (std::uint64_t{side} * scale) >> 16;
}

// Draws the scaled source into the destination, whose width and height are the scaled sides (callers
// allocate it with `scaled_true_color_side` and zero it). `interpolation` 0 samples the nearest pixel,
// any other value filters (nothing is drawn when a factor is below 256). The drawn area is the rounded
// scaled size, centred (at most one column or row left of the top-left); pixels outside it stay as they
// are. Reads outside the source's bytes give zero pixels; nothing is written outside the destination's.
//
// Kept as the engine family computes it: the bilinear mode steps (w - 1) / w source pixels per
// destination pixel at 1:1, so a 1:1 filtered scale differs from its source; the box mode averages the
// colour of the pixels with alpha (every pixel for a format-1 source) and the alpha of all pixels.
void scale_true_color(KernelRows destination, const KernelView& source, BitmapFormat source_format,
                      std::uint32_t sx, std::uint32_t sy, std::int32_t interpolation);

}  // namespace quillmere::app
