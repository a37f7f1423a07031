#pragma once
// The grey-scale mask kernel: multiplies a target's alpha (format 2) or grey values (format 3) by a
// source's alpha or grey values at an offset, and the 8-bit working buffer the format-3 pictures use.
// Plain functions; no allocation in the pixel loop; engine thread.

#include <cstdint>
#include <vector>

#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"

namespace quillmere::app {

// One grey byte per pixel, rows of `width` bytes, top row first.
struct GreyBuffer {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The first byte (red) of every pixel; a picture whose bytes end early gives zero for the rest.
[[nodiscard]] GreyBuffer grey_buffer_of(const RgbaImage& image);
// Every grey byte g as the pixel (g, g, g, g).
[[nodiscard]] RgbaImage grey_buffer_image(const GreyBuffer& grey);
[[nodiscard]] inline KernelRows rows_of(GreyBuffer& grey) { return {grey.pixels, grey.width, grey.width, grey.height}; }
[[nodiscard]] inline KernelView view_of(const GreyBuffer& grey) { return {grey.pixels, grey.width, grey.width, grey.height}; }

// Target pixel (x, y) pairs with source pixel (x + ox, y + oy) where both exist. By formats (target,
// source): (2, 2) a source alpha of 0 clears the target's alpha, 255 keeps it, other values multiply it
// (t x s >> 8); (3, 3) the grey becomes (s + 1) x t >> 8; (2, 3) the alpha becomes t x s >> 8; any other
// pair does nothing. A format-3 buffer holds one byte per pixel, any other four (alpha in byte 3); the
// colour bytes are never written. Pixels outside a buffer's bytes are skipped.
void grayscale_mask(KernelRows target, BitmapFormat target_format, const KernelView& source,
                    BitmapFormat source_format, std::int32_t ox, std::int32_t oy);

}  // namespace quillmere::app
