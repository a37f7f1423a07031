#pragma once
// Sprite masks: the rule-image wipe of a sprite in mode 3. Graph90 0x5A gives the sprite a grey mask
// bitmap, a level (the sprite's fixed parameter, 16.16, its integer part 0..256) and a shift; a pixel whose
// mask value lies below the level appears, the others stay transparent, and the shift steepens the soft
// edge between them. `sprite_mask_call` takes the mask plane once and stores a `SpriteMaskRecord` in
// `GraphState::sprite_masks`; `build_sprite_mask` publishes "runtime:sprite-mask:{handle}" and points the
// sprite's layer at it, recomputing only when the level or the source picture changed. Engine thread only,
// except `apply_sprite_mask`, a pure function.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// The ten arguments of Graph90 0x5A in call order: sprite, x, y, bitmap, mask bitmap (format 3), shift,
// level (0..256), blend mode, alpha, priority. Checks them again in the handler's order, takes the mask
// plane and stores the record (replacing the sprite's earlier one), then builds the picture. Fewer than
// ten arguments are refused naming the call.
[[nodiscard]] std::expected<void, std::string> sprite_mask_call(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                                std::span<const std::int32_t> arguments);

// Rebuilds the sprite's picture when its level or its source picture changed since the last build.
// Nothing without a record or a display object; a source bitmap made anew since configuration takes the
// sprite's layer away (the record stays, so configuring the sprite again brings it back).
void build_sprite_mask(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t handle);

// Drops the sprite's mask record (a sprite configured again in any mode).
void forget_sprite_mask(GraphState& graph, std::int32_t sprite);

// "指定されたビットマップ [ {bitmap} , {mask} ] のいずれかが無効です" (arguments 3 and 4).
[[nodiscard]] std::string format_masked_bitmap_error(std::span<const std::int32_t> arguments);

// The coverage of every pixel of `image` through the mask plane (width x height, row-major; pixels past
// it read 0) at `fixed` (16.16 level) and `shift` (0..31): coverage = base - (Q << shift) with
// base = (M << shift) + M, M = fixed >> 16, computed in wrapping 32-bit arithmetic and clamped at 0. An
// opaque bitmap takes min(coverage, 255) as its alpha, any other scales its alpha by min(coverage, 256)
// / 256; colour bytes stay. From level 256 up (fixed above 0xFFFFFF) an opaque bitmap is made fully
// opaque and any other is left as it is.
void apply_sprite_mask(image::RgbaImage& image, std::span<const std::uint8_t> plane, std::uint32_t width,
                       std::uint32_t height, std::uint32_t fixed, std::uint32_t shift, bool opaque);

}  // namespace quillmere::app
