#pragma once
// Operations that change the pixels of bitmap numbers between frames: blits, mirrors, clones, halving,
// aspect-fit scaling, screen captures into work bitmaps, hit masks made from a bitmap, and the tone-curve
// pixel kernel. Each reads its inputs through the registry (`bitmap_image`) and writes its result through
// the registry's operations, so slots, keys and revisions stay consistent.
//
// Failures the Graph90 calls turn into script errors travel as codes with the top bit set
// (`BitmapOpCode`). Every check comes before the first change, except an invalid flip direction, which
// resets the destination before it fails. No picture is allocated from a script's size beyond
// `check_bitmap_size`.
//
// Pixel loops run over contiguous rows and call no virtual function per pixel; the format-aware blits
// are the raster's (quillmere-app/raster/src/pixels/bitmap_blend.hpp). Engine thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-image/src/image_ops.hpp"

namespace quillmere::app {

// Why a bitmap operation refused.
enum class BitmapOpCode : std::uint32_t {
  SourceTooSmall = 0x80000006,   // halving a source narrower or lower than 2 pixels
  InvalidDestination = 0x80000009,  // destination equal to the source, or a destination too large to make
  NoSourceImage = 0x8000000A,
  InvalidDirection = 0x80000016,  // a flip direction other than 0 and 1
};
using BitmapOpResult = std::expected<void, BitmapOpCode>;

// The blend mode that copies all four bytes of every covered pixel.
inline constexpr std::int32_t kCopyWithAlphaMode = 128;

// --- Picture helpers of the graph calls ---
// `blend_image_at` and `crop_image` are the image library's (quillmere-image/src/image_ops.hpp).
using image::blend_image_at;
using image::crop_image;
// The image library's canvas resize, for a new size within `check_bitmap_size`; none beyond it.
[[nodiscard]] std::optional<image::RgbaImage> resize_canvas_within_limit(const image::RgbaImage& image,
                                                                         std::uint32_t width, std::uint32_t height);

// --- Operations ---
// Composes the source onto the destination at (x, y) and stores the result as "runtime:bitmap:{d}".
// The destination picture is the destination's own (worked on in place when it already owns that key
// and the source is another picture), else a blank one of its window record's size, else one wide
// enough for the source at the offset. When both numbers have format entries the format-aware blit does
// the work; otherwise mode 128 copies, another mode blends at level / 256 (full strength at level 0).
// False when the source has no image (nothing changes); InvalidDestination when the destination
// picture would exceed the size limit.
[[nodiscard]] std::expected<bool, BitmapOpCode> blit_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                            BitmapNumber destination, BitmapNumber source,
                                                            std::int32_t x, std::int32_t y, std::int32_t mode,
                                                            std::int32_t level);
// The source mirrored left to right (direction 0) or upside down (1) as the destination, with the
// source's format.
[[nodiscard]] BitmapOpResult flip_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours,
                                         BitmapNumber destination, BitmapNumber source, std::int32_t direction);
// A detached copy of the source (at its recorded size) with its format, reference point, window
// placement and text records as the destination. Cloning a number onto itself changes nothing.
bool clone_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber source,
                  BitmapNumber destination);
// The destination's vector and distance maps become copies of the source's.
void clone_bitmap_side_records(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber destination,
                               BitmapNumber source);
// Half the size, rounded up; every output pixel the truncated mean of the source pixels of its 2 x 2
// block that lie inside the source.
[[nodiscard]] BitmapOpResult downsample_bitmap_half(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                    BitmapNumber destination, BitmapNumber source);
// The source scaled (nearest, aspect kept, 16.16) to fit the destination's recorded size and centred
// on a transparent canvas of that size. False (nothing changed) without a source image, a recorded
// destination size or a usable scale.
bool scale_bitmap_aspect_fit(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber destination,
                             BitmapNumber source);
// The scene captured on the CPU (up to `priority` when prioritized) as bitmap `number` of the screen
// size and format 1, under "runtime:priority-bitmap:{n}". False (nothing changed) for a number above
// 0x3FFF or a priority above 0xFFFF.
bool create_work_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber number, bool prioritized,
                        std::uint32_t priority);
// The object's pointer hit mask: -1 clears it, -2 records an empty one (the hit test then uses the
// object's picture), any other number makes one from that bitmap by its format (formats 0 and 1: any
// colour byte set; 2: alpha not 0; 3: byte 0 not 0; others: no pixel). The error is the script's text.
[[nodiscard]] std::expected<void, std::string> set_object_hit_mask(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                                   ObjectHandle object, BitmapNumber bitmap);
// The hit-mask bits of a picture for a format code: rows of ceil(width / 8) bytes, least significant
// bit first.
[[nodiscard]] HitMask hit_mask_of(const image::RgbaImage& picture, std::int32_t format);

// The curve is a `ToneCurve` (three 256-entry tables for bytes 0, 1, 2; graph_records.hpp).
// Tints each pixel toward `colour_before` by `amount_before` (0..256), maps it through the curve, then
// films it with `colour_after` (multiply below 128, screen from 128) by `amount_after`. Colours are packed
// 0xRRGGBB. Format 2 keeps alpha (a transparent pixel becomes 0); format 1 comes back opaque; every
// other format comes back with alpha 0.
[[nodiscard]] image::RgbaImage apply_tone_curve_pixels(const image::RgbaImage& image,
                                                       std::span<const std::uint8_t, kToneCurveBytes> curve,
                                                       std::int32_t format, std::uint32_t colour_before,
                                                       std::int32_t amount_before, std::uint32_t colour_after,
                                                       std::int32_t amount_after);

// What the blit call's trace says of a picture: the pixels with alpha, the largest alpha, and the
// ranges of bytes 0..2 over the pixels with alpha (all 0 when there is none).
struct BitmapPixelStats {
  std::uint64_t count = 0;
  std::uint8_t max_alpha = 0;
  std::array<std::uint8_t, 3> min{};
  std::array<std::uint8_t, 3> max{};
  friend bool operator==(const BitmapPixelStats&, const BitmapPixelStats&) = default;
};
[[nodiscard]] std::optional<BitmapPixelStats> bitmap_pixel_stats(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                                 BitmapNumber bitmap);

}  // namespace quillmere::app
