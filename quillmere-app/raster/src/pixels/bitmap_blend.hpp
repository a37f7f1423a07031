#pragma once
// The pixel arithmetic of the CPU side of the graphics model: one-pixel blending by blend kind, and the
// rectangle blits between two bitmaps that each carry the engine family's format code.
//
// A bitmap is an `image::RgbaImage` with tightly packed rows (width * 4 bytes, row 0 first). Its format
// code travels beside it:
//   1  24-bit colour in bytes 0..2; byte 3 means nothing (conversions into format 1 write 0 there)
//   2  32-bit colour with straight alpha in byte 3
//   3  8-bit grey in byte 0 (bytes 1..3 untouched); only the multiply blit takes it, on both sides
// Any other code matches no case and the operation leaves the destination as it was.
//
// Placement: the source's top-left pixel lands on (x, y) of the destination; the affected rectangle is
// the intersection with the destination, computed in 64 bits so that x + source width cannot overflow.
// Destination and source are always two distinct buffers. A buffer shorter than width * height * 4 is
// a caller's broken invariant and stops the call (the engine thread's panic) before anything is read.
//
// Integer arithmetic throughout, with arithmetic shifts (negative differences round toward minus
// infinity); single precision only in `blend_pixel` and `blend_pixel_pair`. Nothing allocates except
// `combine_bitmaps`. Plain functions; engine thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "quillmere-image/src/image_error.hpp"
#include "quillmere-image/src/image_ops.hpp"

namespace quillmere::app {

using image::RgbaImage;

// The format code of a bitmap as the CPU operations read it.
using BitmapFormat = std::uint32_t;
inline constexpr BitmapFormat kFormatRgb = 1;
inline constexpr BitmapFormat kFormatRgba = 2;
inline constexpr BitmapFormat kFormatGrey = 3;

// One-pixel blending and the buffer-size check are the image library's (quillmere-image/src/image_ops.hpp).
using image::BlendKind;
using image::blend_pixel;
using image::require_bitmap_bytes;

// The operation code of `blit_bitmap_blended`; the accepted values are exactly those of a display
// object's blend word: 0..9, 32..39, 64, 65, 128, 192, 193, 240, 255. Any other value does nothing.
using BlitOp = std::uint32_t;

// Straight-alpha over of two adjacent source pixels onto two destination pixels at once; `opacity`
// (0..256, 256 = full source) applies only when `use_opacity` is set.
void blend_pixel_pair(std::span<const std::uint8_t, 8> source, std::span<std::uint8_t, 8> destination,
                      bool use_opacity, std::uint32_t opacity);

// Opaque copy or straight-alpha over by format pair: (1,1), (1,2), (2,2), (2,1). False for any other
// pair (nothing changed); true for a handled pair even when the clipped rectangle is empty.
bool copy_bitmap_region(RgbaImage& destination, BitmapFormat destination_format, const RgbaImage& source,
                        BitmapFormat source_format, std::int32_t x, std::int32_t y);

// Copy with format conversion: equal formats 1 or 2 copy, 1 into 2 makes opaque, 2 into 1 puts the
// colour over black. False for any other pair.
bool copy_bitmap_converting(RgbaImage& destination, BitmapFormat destination_format, const RgbaImage& source,
                            BitmapFormat source_format, std::int32_t x, std::int32_t y);

// Blit with a transparency: 0 draws the source unchanged (`copy_bitmap_region`), 1..255 fades it (the
// source weight is 256 - transparency). False for an unhandled pair or a transparency outside 0..255.
bool blit_with_opacity(RgbaImage& destination, BitmapFormat destination_format, const RgbaImage& source,
                       BitmapFormat source_format, std::int32_t x, std::int32_t y, std::int32_t transparency);

// A new image of the smaller width and height of the two, every pixel mixed from `first` and `second`
// at the same position with `t` the weight of the second (0..256): mode 1 mixes all four bytes, mode 2
// mixes by alpha. No image for any other mode.
[[nodiscard]] std::optional<RgbaImage> combine_bitmaps(const RgbaImage& first, const RgbaImage& second,
                                                       std::uint32_t mode, std::int32_t t);

// The format-aware blit with the engine family's operation codes. `opacity` (callers keep it in
// 0..256) is read by code: the strength for 2..9 (256 - opacity for 33..39), the transparency for 1
// and 32, a code-specific amount for 5, 64, 192, 193, 240 and 255. An unknown code, an unhandled format
// pair or a zero strength leaves the destination as it was.
void blit_bitmap_blended(RgbaImage& destination, BitmapFormat destination_format, const RgbaImage& source,
                         BitmapFormat source_format, std::int32_t x, std::int32_t y, BlitOp op,
                         std::int32_t opacity);

// The region operations the blits are made of; no format codes.
// Four bytes of every covered pixel copied.
void copy_bitmap_pixels(RgbaImage& destination, const RgbaImage& source, std::int32_t x, std::int32_t y);
// Colour bytes copied and byte 3 set to 255.
void copy_opaque_into_alpha(RgbaImage& destination, const RgbaImage& source, std::int32_t x, std::int32_t y);
// Every covered pixel set to 0 in all four bytes.
void clear_bitmap_region(RgbaImage& destination, const RgbaImage& source, std::int32_t x, std::int32_t y);
// Every covered byte moved from the source value toward the destination's by (t >> 1) / 128.
void lerp_bitmap_region(RgbaImage& destination, const RgbaImage& source, std::int32_t x, std::int32_t y,
                        std::int32_t t);


}  // namespace quillmere::app
