#pragma once
// The bitmap calls that compute one bitmap's pixels from others on the CPU: the crossfade and grey-mask
// wipe (Graph90 0x19), the warp through displacement maps (0x1A), the blurred copy (0x1B), the scaled
// region (0x1C), the rotate-and-zoom (0x1D), the alpha plane as a screen-sized grey bitmap (Graph92 0x1A)
// and the soft halo around opaque pixels that outlines text (Graph92 0x1B, `outline_alpha_mask`). Every
// check runs before the first change and the first failing one is the call's error; the results go
// back through the bitmap registry only after all of the work is done. Engine thread only.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// The call `number` of `group` (0x90: 0x19..0x1D, 0x92: 0x1A) with its integer arguments in call order.
// The Graph90 results are stored into the destination's existing bitmap (and its text caches dropped);
// the Graph92 one is installed as a fresh grey-scale bitmap. A call of another number, or one handed
// fewer arguments than it takes, is refused naming itself.
[[nodiscard]] std::expected<void, std::string> bitmap_transform_call(RuntimeState& runtime,
                                                                     GraphNeighbours& neighbours, std::uint8_t group,
                                                                     std::uint16_t number,
                                                                     std::span<const std::int32_t> arguments);

// The white halo of `image`: (W + 16) x (H + 16), the source placed at (8, 8). Each pixel whose source
// alpha v is below 255 becomes (255, 255, 255, (255 - v) x min(sum, 255) / 255), sum being the source
// alpha over the square of radius min(width, 8) around it (outside the image counts 0); fully opaque
// source pixels stay 0, and a width below 1 leaves the whole picture 0. The square sums are running box
// sums, so the time does not grow with the width.
[[nodiscard]] image::RgbaImage outline_alpha_mask(const image::RgbaImage& image, std::int32_t width);

}  // namespace quillmere::app
