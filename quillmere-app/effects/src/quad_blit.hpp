#pragma once
// The perspective blit: a rectangular RGBA source drawn into a destination picture as a projected
// quadrilateral, perspective-correct and bilinear. Three steps: the set-up projects the source's corners
// (anchor, scale, three rotations in a chosen order, depth, the perspective division, translations), the
// rows step turns the four corners into one span per destination row with homogeneous texture
// coordinates and their gradients, and the blit walks the spans and writes the pixels, either replacing
// the destination (everything outside the quad cleared) or blending into it. Mode-6 sprites and the
// general bitmap transform (Graph90 0xC8) use it. Pure functions, any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// Every value 16.16 unless named.
struct PerspectiveSetup {
  std::int32_t position_x = 0, position_y = 0;  // added after the projection
  std::int32_t anchor_x = 0, anchor_y = 0;      // the source point the transform turns about
  std::uint32_t scale_x = 0x10000, scale_y = 0x10000;
  std::int32_t pre_x = 0, pre_y = 0;  // added after the rotations, before the perspective division
  std::int32_t depth = 0;
  std::int32_t pitch = 0, heading = 0, bank = 0;  // degrees
  // Modulo 6 an index into "phb", "pbh", "hpb", "hbp", "bph", "bhp", applied left to right.
  std::uint32_t rotation_order = 0;
  std::int32_t distance = 0;  // focal distance, whole pixels; 0: no perspective division
};

// A projected source corner: screen x, y, the weight k and the texture coordinates times k.
struct ProjectedCorner {
  float x = 0, y = 0, k = 1, uk = 0, vk = 0;
  friend bool operator==(const ProjectedCorner&, const ProjectedCorner&) = default;
};
// Top-left, bottom-left, bottom-right, top-right of the source.
using ProjectedQuad = std::array<ProjectedCorner, 4>;

// One destination row: columns x_start..x_end inclusive (empty when x_start > x_end), the homogeneous
// texture coordinates at x_start and their change per column.
struct BlitSpan {
  std::int32_t x_start = 0, x_end = -1;
  float uk = 0, vk = 0, k = 1;
  float duk = 0, dvk = 0, dk = 0;
};
struct BlitSpans {
  std::int32_t first_row = 0;
  std::vector<BlitSpan> rows;  // rows first_row, first_row + 1, ...
};

// The mode of `perspective_blit_bilinear`.
inline constexpr std::int32_t kPerspectiveReplace = 0;
inline constexpr std::int32_t kPerspectiveBlend = 1;

// The four corners of a w x h source, texture coordinates (0, 0), (0, h - 1), (w - 1, h - 1),
// (w - 1, 0). Computed in doubles, stored as floats.
[[nodiscard]] ProjectedQuad perspective_blit_setup(const PerspectiveSetup& setup, std::uint32_t width,
                                                   std::uint32_t height);

// A coordinate snapped to whole pixels within 1/1024: up from a fraction of at least 1 - 1/1024, down
// at or below 1/1024, unchanged between.
[[nodiscard]] double snap_to_pixel(double value);

// The spans of the quad (destination coordinates) for a destination `height` rows high; none for a
// degenerate quad (no height or no width once snapped, a corner that is not finite) or one that lies
// wholly above the destination.
[[nodiscard]] std::optional<BlitSpans> perspective_blit_rows(const ProjectedQuad& corners, std::uint32_t height);

// Draws the source through the spans. Mode 0 (replace) needs equal format codes 1 or 2 and clears every
// destination pixel the spans do not write (the whole picture without spans); mode 1 (blend) needs a
// format-1 destination and a format 1 or 2 source, mixing at `blend` (0..256, 256 keeps the destination;
// clamped into that range). False, with nothing written, for any other combination or mode, and for
// mode 1 without spans.
bool perspective_blit_bilinear(image::RgbaImage& destination, std::uint32_t destination_format,
                               const image::RgbaImage& source, std::uint32_t source_format,
                               const std::optional<BlitSpans>& spans, std::int32_t mode, std::int32_t blend);

// The general transform of Graph90 0xC8 with its sixteen values in call order (x, y, anchor x, anchor y,
// scale x, scale y, pre-translation x, pre-translation y, z, pitch, heading, bank, order, distance, mode,
// blend value): set-up, rows for the destination's height, the blit. True when it drew.
bool perspective_transform(image::RgbaImage& destination, std::uint32_t destination_format,
                           const image::RgbaImage& source, std::uint32_t source_format,
                           std::span<const std::int32_t, 16> parameters);

}  // namespace quillmere::app
