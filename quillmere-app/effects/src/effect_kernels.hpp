#pragma once
// The small pixel kernels the effect pictures share: the box blur, the block mosaic, the bilinear texel
// sample, the rotate-and-zoom and the stretch of a rectangle to the screen. All work on RGBA pictures (4
// bytes a pixel, rows top to bottom, no padding) in integer arithmetic as the effects expect it: shifts of
// negative numbers are arithmetic, every channel result is clamped to 0..255, and a texel outside its
// picture reads as 0 in every channel. Each returns a new picture (beside it at most a row of sums and,
// for the two-way blur, the window's rows) except `mosaic_blend` and the `_into` forms, which write into
// their destination. Pure functions, any thread.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

enum class BlurDirection : std::uint8_t { Rows, Columns };

// The box blur of every line (rows or columns) of `image`, each channel alone: the mean of the window
// x - radius .. x + radius, taken with the fixed reciprocal 0x10003 / (2r + 1) and always divided by the
// full window. The radius is cut to 255; from 32 the values are summed shifted right by 1, from 64 by 2,
// so the 16-bit sum never overflows. With `clamp_edges` a window position past an end reads the end
// pixel, otherwise it adds nothing. Radius 0 copies. Time is independent of the radius (running sums).
[[nodiscard]] image::RgbaImage box_blur_lines(const image::RgbaImage& image, std::uint32_t radius, bool clamp_edges,
                                              BlurDirection direction);

// The blur by the effects' type number: 0 and 1 along rows, 2 and 3 along columns, 4 and above rows then
// columns; the edge clamp is bit 0 of the type. Both directions go through `blur_working_rows` rows of
// blurred rows beside the result.
[[nodiscard]] image::RgbaImage blur_by_type(const image::RgbaImage& image, std::uint32_t radius, std::uint32_t type);
// `blur_by_type` into `out`, a picture of the source's size whose every byte is written (the source
// must not be `out`).
void blur_by_type_into(const image::RgbaImage& image, image::RgbaImage& out, std::uint32_t radius, std::uint32_t type);
// The rows of working pixels `blur_by_type` holds beside its result for a picture of the height: the
// window's rows (2r + 2, at most the height) when it blurs both ways, none otherwise.
[[nodiscard]] std::uint32_t blur_working_rows(std::uint32_t height, std::uint32_t radius, std::uint32_t type);

// Mixes into `destination` the source sampled in blocks of block + 1 pixels (each block shows the
// source pixel at its top-left corner, clamped into the source): channel = s + (((d - s) x weight) >> 8).
// Weight 0 gives the blocked source, 256 keeps the destination. An empty source writes nothing.
void mosaic_blend(image::RgbaImage& destination, const image::RgbaImage& source, std::int32_t weight,
                  std::uint32_t block);

// The bilinear mix of the texels (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1) at the fractions
// (0 <= f < unit, unit a power of two) as R, G, B, A in bytes 0..3 of the result. Fractions 0, 0 give
// the texel (x, y) itself.
[[nodiscard]] std::uint32_t sample_bilinear(const image::RgbaImage& image, std::int32_t x, std::int32_t y,
                                            std::uint32_t fraction_x, std::uint32_t fraction_y, std::uint32_t unit);

// `sample_bilinear` of four texels that all lie inside the picture: `p00`, the texel after it, and the two
// `row_bytes` below them, at fractions over 2^shift (0 <= fraction < 2^shift, shift at most 8). Inline for
// the per-pixel loops that have checked the four texels themselves; the edges go through
// `sample_bilinear`. b + ((a - b) x w >> s) equals (a x w + b x (2^s - w)) >> s, which never goes negative,
// so two channels at a time share one 32-bit word (each sum stays below 2^16) and no clamp is needed.
[[nodiscard]] inline std::uint32_t mix_inner_texels(const std::uint8_t* p00, std::size_t row_bytes,
                                                    std::uint32_t fraction_x, std::uint32_t fraction_y, int shift) {
  static_assert(std::endian::native == std::endian::little, "texels are read as little-endian words");
  std::uint32_t a, b, c, d;
  std::memcpy(&a, p00, 4);
  std::memcpy(&b, p00 + 4, 4);
  std::memcpy(&c, p00 + row_bytes, 4);
  std::memcpy(&d, p00 + row_bytes + 4, 4);
  const std::uint32_t unit = 1u << shift;
  const auto mix = [shift](std::uint32_t p, std::uint32_t q, std::uint32_t wp, std::uint32_t wq) {
    constexpr std::uint32_t kLanes = 0x00FF00FF;
    const std::uint32_t rb = (((p & kLanes) * wp + (q & kLanes) * wq) >> shift) & kLanes;
    const std::uint32_t ga = ((((p >> 8) & kLanes) * wp + ((q >> 8) & kLanes) * wq) >> shift) & kLanes;
    return rb | (ga << 8);
  };
  return mix(mix(a, b, unit - fraction_x, fraction_x), mix(c, d, unit - fraction_x, fraction_x), unit - fraction_y,
             fraction_y);
}

// A width x height picture of the source turned by `angle` (16.16 degrees, 0x1680000 a full turn) and
// zoomed by `scale` (16.16) about both centres, nearest texel; pixels that map outside the source stay
// 0, and a scale of 0 leaves the whole picture 0.
[[nodiscard]] image::RgbaImage rotate_zoom_image(const image::RgbaImage& source, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t scale, std::int32_t angle);
// `rotate_zoom_image` into `out` at its size, every pixel written (the source must not be `out`).
void rotate_zoom_into(image::RgbaImage& out, const image::RgbaImage& source, std::uint32_t scale, std::int32_t angle);

// The rectangle (x, y, rect_width, rect_height; source pixels) of the source stretched over a width x
// height picture, bilinear at 1/128 pixel. A rectangle narrower or lower than 2 pixels gives all 0.
[[nodiscard]] image::RgbaImage stretch_rect_to_screen(const image::RgbaImage& source, std::uint32_t width,
                                                      std::uint32_t height, double x, double y, double rect_width,
                                                      double rect_height);

}  // namespace quillmere::app
