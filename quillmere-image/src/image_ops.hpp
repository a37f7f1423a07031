#pragma once
// Whole-picture operations on `RgbaImage` that every layer above shares (the graph calls, the CPU raster,
// the effects): one-pixel blending by blend kind, blending one picture onto another at an offset, cutting
// a rectangle out, and re-sizing the canvas. Pictures are straight RGBA, four bytes a pixel in R, G, B, A
// order, rows packed without padding.
//
// Placement rectangles are computed in 64 bits, so an offset near the ends of the 32-bit range cannot
// overflow; nothing outside either picture is read or written. A pixel buffer shorter than
// width * height * 4 is a caller's broken invariant and stops the call (std::logic_error, the engine
// thread's panic) before anything is read. Plain functions; any thread.

#include <cstdint>
#include <span>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

// The selector of `blend_pixel`: 2 additive, 3 subtractive, 240 weighted replace, any other value the
// straight-alpha blend (128 is the plain source-over every caller names).
using BlendKind = std::uint32_t;
inline constexpr BlendKind kBlendAdditive = 2;
inline constexpr BlendKind kBlendSubtractive = 3;
inline constexpr BlendKind kBlendWeightedReplace = 240;
inline constexpr BlendKind kBlendSourceOver = 128;

// Blends `colour` (low byte red, high byte alpha) into the RGBA `pixel` by `kind` at `opacity`
// (clamped to 0..1 first; NaN counts as 0).
void blend_pixel(std::span<std::uint8_t, 4> pixel, std::uint32_t colour, BlendKind kind, float opacity);

// Stops the call (std::logic_error) when `image` holds fewer than width * height * 4 bytes.
void require_bitmap_bytes(const RgbaImage& image, const char* what);

// Blends every source pixel (k, i) onto the destination pixel (x + k, y + i) by `blend_pixel` in `mode`
// at `opacity` (full strength unless a caller fades), for the destination pixels that exist; the others
// are skipped. An empty source changes nothing.
void blend_image_at(RgbaImage& destination, const RgbaImage& source, std::int32_t x, std::int32_t y,
                    BlendKind mode, float opacity = 1.0f);

// The crop rectangle as the scripts give it; each side becomes u32 by saturation (negative and NaN
// give 0).
struct CropRect {
  float x = 0, y = 0, width = 0, height = 0;
};
// The part of the rectangle inside the source as a new picture: width min(source width - x, width), 0
// when x lies beyond the source; the height likewise.
[[nodiscard]] RgbaImage crop_image(const RgbaImage& source, CropRect rect);

// A copy when the size is the source's; otherwise a transparent black picture of the new size with the
// source blended in at (0, 0) in mode 128, clipped. The caller checks the new size against its budget
// before asking (this allocates width * height * 4 bytes).
[[nodiscard]] RgbaImage resize_image_canvas(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

}  // namespace quillmere::image
