#pragma once
// Sprite mode 2: the primary bitmap scaled by independent x and y factors and rotated about a transform
// point. The frame build draws it; this computes the sprite's cached image entry (destination at the
// unscaled size, scale and rotation about the destination's centre) and the integer origin offsets
// (anchor minus drawn top-left corner) that other calls read back. Single precision, as the scripts'
// positions depend on its last bits. Engine thread only.

#include <cstdint>
#include <span>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The thirteen Graph90_59 arguments in call order: sprite, x, y, bitmap, transform x, transform y,
// rotation (16.16 degrees), scale x, scale y (16.16), raster mode flag, blend mode, alpha, priority.
inline constexpr std::size_t kMode2ArgumentCount = 13;

// Configures the sprite from the arguments; false, with nothing changed, for another count, a bitmap
// without an image, a scale of 0 or below on either axis, an empty image or a failed placement.
bool configure_sprite_mode2(RuntimeState& runtime, std::span<const std::int32_t> arguments);

// The rotation (16.16 degrees) a mode-2, 5 or 6 sprite was configured with: stored argument 6 of
// Graph90_59, 10 of Graph90_5C or 12 (bank) of Graph90_5D; 0 for anything else.
[[nodiscard]] std::int32_t sprite_rotation(const GraphState& graph, ObjectHandle handle);

// Half away from zero (±0.49999997, then truncated), saturating at the i32 range, NaN as 0.
[[nodiscard]] std::int32_t round_offset_f32(float value);

}  // namespace quillmere::app
