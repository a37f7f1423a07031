#pragma once
// The pixel loops of two bitmap transforms, whole rows at a time (SSE2 where the processor is x86-64, the
// crossfade in AVX2 where it has that too, the same integer formulas in plain loops elsewhere): the crossfade and grey-mask wipe, and the region
// scale. Both write into an existing picture. Pure functions, any thread.

#include <cstdint>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// The wipe's weight of one pixel over 0..128 (128 the source, 0 the destination) from its mask value m,
// the mask shift and the transition level t.
[[nodiscard]] std::int64_t mask_weight(std::int64_t m, std::uint32_t shift, std::int64_t t);

// The source placed at (x, y) mixed into the destination where they overlap, t the level 0..256:
// - with a mask (the source's size; byte 0 of each pixel read): d + ((s - d) x mask_weight >> 7);
// - format 1: d + ((s - d) x t >> 8), every channel;
// - format 2: the colour by the share of each alpha, s + ((d - s) x w >> 7) with
//   w = (256 - t) x d_alpha x 128 / a, the alpha a >> 8, where a = s_alpha x t + (256 - t) x d_alpha
//   (a = 0 leaves the pixel 0).
// The widest blocks of pixels are taken as far as a row holds them, then the narrower ones, then single
// pixels; every path gives the same bytes (`widest_crossfade_blocks` is the widest the processor has).
enum class CrossfadeBlocks : std::uint8_t { Plain, Sse2, Avx2 };
[[nodiscard]] CrossfadeBlocks widest_crossfade_blocks();
void crossfade_pixels(image::RgbaImage& destination, const image::RgbaImage& source, const image::RgbaImage* mask,
                      std::int32_t format, std::int32_t x, std::int32_t y, std::uint32_t mask_shift, std::int64_t t,
                      CrossfadeBlocks blocks = widest_crossfade_blocks());

// One axis of the region scale: the 16.16 source position of the first written pixel and its step.
struct ScaleAxis {
  std::uint32_t start = 0;
  std::uint32_t step = 0;
};

// The destination's columns c0..c1 and rows r0..r1 (exclusive, inside it) written with the source
// sampled bilinearly at 1/128 pixel from (across.start, down.start) on, texels outside the source
// reading 0 in every channel.
void scale_region_pixels(image::RgbaImage& destination, const image::RgbaImage& source, std::int64_t c0,
                         std::int64_t c1, std::int64_t r0, std::int64_t r1, ScaleAxis across, ScaleAxis down);

}  // namespace quillmere::app
