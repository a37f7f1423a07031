#pragma once
// The pixel work of the masked background (class BackF): a copy of the primary picture whose alpha comes
// from a mask bitmap, a level and an edge softness, or whose colours fade toward black or white. Every
// loop reads each picture by its own width and height (never by a size table), and a picture whose pixel
// buffer is shorter than its size claims counts only its whole rows, so nothing is read past a buffer.
// Pictures are RGBA, alpha in byte 3. Engine thread only; nothing here allocates.

#include <array>
#include <cstdint>

#include "quillmere-app/state/src/graph_records.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// The alpha byte a pixel takes over each mask value v (0..255), for level `level` (0 visible .. 256
// hidden), edge softness `softness` and mask-mode level `mode_level` (0: no mask mode). Softness below 8
// widens the edge by shifting the mask value; 8 and above folds it into a ramp of slope
// (softness mod 8) * 2 + 1.
using BackfAlphaTable = std::array<std::uint8_t, 256>;
[[nodiscard]] BackfAlphaTable backf_mask_alpha_table(std::int32_t level, std::int32_t softness,
                                                     std::int32_t mode_level);

// Gives every pixel of `picture` the table's alpha for the mask's alpha at (px - origin.x, py - origin.y);
// pixels that fall outside the mask get alpha 0. Colours stay.
void apply_backf_mask(image::RgbaImage& picture, const image::RgbaImage& mask, IntPoint origin,
                      const BackfAlphaTable& table);

// The colour byte c becomes min(255, ((c * (256 - level)) >> 8) + lift) and alpha 255, for every pixel.
void fade_backf_colours(image::RgbaImage& picture, std::int32_t level, std::int32_t lift);

// Whether every alpha byte is 255.
[[nodiscard]] bool picture_opaque(const image::RgbaImage& picture);
// Sets every alpha byte to `alpha`.
void set_picture_alpha(image::RgbaImage& picture, std::uint8_t alpha);

}  // namespace quillmere::app
