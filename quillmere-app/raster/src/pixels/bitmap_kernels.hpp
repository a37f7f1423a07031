#pragma once
// The rotated and scaled bitmap kernels of the rectangle composite calls, in the engine family's own
// pixel order (blue, green, red, alpha) and fixed point, with the conversions between the graph layer's
// RGBA images and the kernels' bitmaps, a row copier, the 4-bit bilinear sampler, the straight-alpha
// over of two RGBA buffers that scenario sprites are composed with, and the rule that predicts the
// format code an image file will have as a bitmap.
//
// Fixed point: positions and anchors are signed 16.16, scales unsigned 16.16 (0x10000 = 1.0), angles
// signed 16.16 degrees with 0x1680000 = 360 degrees. A source position walks the destination with
// 32-bit wrapping additions of steps computed once per call; a source index counts as inside when it
// is below the width (or height) compared unsigned.
//
// Every `KernelBitmap` handed in must hold its rows (stride * (height - 1) + width * 4 bytes, stride at
// least width * 4); a shorter one is a caller's broken invariant and stops the call (the engine
// thread's panic) before any pixel is touched. Plain functions; engine thread.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"

namespace quillmere::app {

// Pixel bytes in the order blue, green, red, alpha; pixel (x, y) starts at byte y * stride + x * 4.
// Its format code (1, 2 or 3) travels beside it.
struct KernelBitmap {
  std::vector<std::uint8_t> pixels;
  std::uint32_t stride = 0;  // bytes per row
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const KernelBitmap&, const KernelBitmap&) = default;
};

// Rows of a kernel bitmap (or of a part of one) that may run past the end of their bytes: reads there
// give zero pixels.
struct KernelView {
  std::span<const std::uint8_t> pixels;
  std::uint32_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

[[nodiscard]] inline KernelView view_of(const KernelBitmap& bitmap) {
  return {bitmap.pixels, bitmap.stride, bitmap.width, bitmap.height};
}

// Writable rows over bytes the caller owns (a kernel bitmap's or a plain buffer); the same addressing as
// `KernelView`, and a kernel writing through it skips every pixel that does not lie wholly in its bytes.
struct KernelRows {
  std::span<std::uint8_t> pixels;
  std::uint32_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

[[nodiscard]] inline KernelRows rows_of(KernelBitmap& bitmap) {
  return {bitmap.pixels, bitmap.stride, bitmap.width, bitmap.height};
}

// The destination anchor maps onto the source anchor; all four are signed 16.16 pixel positions.
struct KernelAnchors {
  std::int32_t destination_x = 0;
  std::int32_t destination_y = 0;
  std::int32_t source_x = 0;
  std::int32_t source_y = 0;
};

// How a kernel places the source: anchors, angle (16.16 degrees), scales (unsigned 16.16), and the
// filter (true: 4-bit bilinear, false: nearest).
struct KernelTransform {
  KernelAnchors anchors;
  std::int32_t angle = 0;
  std::uint32_t x_scale = 0x10000;
  std::uint32_t y_scale = 0x10000;
  bool bilinear = false;
};

// Blends the rotated, scaled source into the destination with transparency f (0 full source weight,
// 256 - f the source weight). Without rotation, scaling or fractional anchors and with the source
// covering the destination it is a plain blit of every format pair of `blit_with_opacity`; otherwise
// the destination must be format 1 and f below 256. Anything else changes nothing.
void rotate_blit(KernelBitmap& destination, BitmapFormat destination_format, const KernelBitmap& source,
                 BitmapFormat source_format, const KernelTransform& transform, std::int32_t transparency);

// Copies the rotated, scaled source into the destination, fading the colour toward black by
// (256 - alpha) / 256 (equal formats 1 or 2), or making a format-1 source opaque in a format-2
// destination. The plain path (as in `rotate_blit`) copies rows.
void rotate_copy(KernelBitmap& destination, BitmapFormat destination_format, const KernelBitmap& source,
                 BitmapFormat source_format, const KernelTransform& transform, std::int32_t alpha);

// `blit_with_opacity` of the source placed at (-v, -w) on packed copies of both bitmaps, the result
// copied back into the destination's rows.
void kernel_blit_with_opacity(KernelBitmap& destination, BitmapFormat destination_format,
                              const KernelBitmap& source, BitmapFormat source_format, std::int32_t v, std::int32_t w,
                              std::int32_t transparency);

// Copies the source's rows (its width and height) into the destination's rows: equal formats copy
// bytes, a format-1 source into another format writes opaque pixels, a format-2 source into another
// format writes the colour premultiplied with byte 3 = 0. Reads past the source's bytes give a zero
// pixel (opaque black for a format-1 source); writes past the destination's bytes are dropped.
void copy_bitmap_rows(KernelRows destination, BitmapFormat destination_format, const KernelView& source,
                      BitmapFormat source_format);
inline void copy_bitmap_rows(KernelBitmap& destination, BitmapFormat destination_format, const KernelView& source,
                             BitmapFormat source_format) {
  copy_bitmap_rows(rows_of(destination), destination_format, source, source_format);
}

// The 4-bit bilinear sample at (x, y) with fractions fx, fy (0..15): blue, green, red, alpha. Taps
// outside the bitmap count as zero; with `opaque` a tap inside has alpha 255.
[[nodiscard]] std::array<std::int32_t, 4> sample_bilinear16(const KernelBitmap& source, std::int32_t x,
                                                            std::int32_t y, std::uint32_t fx, std::uint32_t fy,
                                                            bool opaque);

// The bitmap's rows packed (width * 4 bytes each, same byte order) into an image.
[[nodiscard]] RgbaImage pack_bitmap_rows(const KernelBitmap& bitmap);

// The image's bytes with bytes 0 and 2 of every pixel exchanged, which puts them into the kernels'
// blue-green-red order (the exchange serves both directions); stride width * 4. A byte count that is
// not a multiple of 4 is cut down to one.
[[nodiscard]] KernelBitmap bgra_to_rgba(const RgbaImage& image);

// The bitmap's rows packed into an RGBA image with bytes 0 and 2 exchanged back; with `force_opaque`
// every byte 3 becomes 255.
[[nodiscard]] RgbaImage pack_bitmap_rgba(const KernelBitmap& bitmap, bool force_opaque);

// Straight-alpha over of RGBA source pixels onto RGBA destination pixels, single precision; the pixel
// count is the smaller byte length / 4.
void alpha_over_rgba(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source);

// The kernels of the two rectangle composite calls, with the calls' arguments in order: the points are
// the 16.16 anchors, mode_or_key the angle, width and height the scales, alpha the transparency (fade
// for the converted composite), and the source alpha gate chooses bilinear sampling.
void composite_rect_alpha(KernelBitmap& destination, BitmapFormat destination_format, const KernelBitmap& source,
                          BitmapFormat source_format, std::int32_t destination_x, std::int32_t destination_y,
                          std::int32_t source_x, std::int32_t source_y, std::int32_t mode_or_key,
                          std::uint32_t width, std::uint32_t height, std::int32_t alpha, bool source_alpha_gate);
void composite_rect_converted(KernelBitmap& destination, BitmapFormat destination_format,
                              const KernelBitmap& source, BitmapFormat source_format, std::int32_t destination_x,
                              std::int32_t destination_y, std::int32_t source_x, std::int32_t source_y,
                              std::int32_t mode_or_key, std::uint32_t width, std::uint32_t height,
                              std::int32_t alpha, bool source_alpha_gate);

// The format code 0..6 an image file will have as a bitmap, read from its header: CBG by bit depth
// (32-bit CBG by its format hint), BMP by its header, 3 for a greyscale PNG or one-component JPEG,
// else the 16-bit depth at offset 4 of the engine's raw image; 2 when nothing matches.
[[nodiscard]] BitmapFormat image_bitmap_format(std::span<const std::uint8_t> bytes);

// Stops the call (the engine thread's panic) when the bitmap's rows run past its bytes or its stride
// is shorter than a row of pixels.
void require_kernel_rows(const KernelBitmap& bitmap, const char* what);

}  // namespace quillmere::app
