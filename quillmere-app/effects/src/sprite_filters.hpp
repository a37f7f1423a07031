#pragma once
// Sprite colour filters. A sprite can carry sixteen colour-filter slots (its numbered parameters 0x1100 +
// slot: value word = slot, kind << 8 and strength << 16; extra = colour 0xRRGGBB) that the GPU renderer
// cannot apply. Once a frame (and before a screen capture, and right after a script sets a slot) the pass
// renders every filtered sprite's draw item on the CPU into an axis-aligned picture of its bounding box,
// applies the filters in slot order and publishes it as "runtime:sprite-filter:{handle}"; the draw list
// then shows that picture at the box (`GraphState::sprite_filter_outputs`). A sprite whose draw item,
// filter list and source picture are unchanged keeps its picture without any pixel work. Engine thread
// only.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The largest filtered picture, pixels (64 MiB).
inline constexpr std::uint64_t kSpriteFilterMaxPixels = 0x1000000;

// The filter kinds of a slot's value word (bits 8-15); 0 is an empty slot.
enum class SpriteFilterKind : std::uint8_t { Xor = 1, Luma = 2, Blend = 3, Add = 4, Subtract = 5 };

// One filter applied to every pixel's R, G, B (alpha is never changed); unknown kinds change nothing.
void apply_colour_filter(image::RgbaImage& canvas, std::uint32_t value, std::uint32_t colour);

// The item's picture resolved into the axis-aligned box of its geometry (explicit corners, rotation or
// plain rectangle): pixels outside the geometry are 0. None for an empty box or one above
// kSpriteFilterMaxPixels.
struct SpriteFilterCanvas {
  image::RgbaImage image;
  float x = 0, y = 0;  // the box's top-left corner on the screen
};
[[nodiscard]] std::optional<SpriteFilterCanvas> render_sprite_filter_canvas(const image::RgbaImage& source,
                                                                            const DrawItem& item);

// The non-empty filter slots of the object, in slot order; empty for an object that is not a sprite.
[[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> sprite_filter_slots(const GraphState& graph,
                                                                                     ObjectHandle handle);

// The pass: every sprite of the frame's draw list with filters gets (or keeps) its entry in
// `RuntimeState::sprite_effects` and its output in `GraphState::sprite_filter_outputs`; entries of sprites
// without filters or out of the draw list are dropped with their pictures.
void apply_sprite_filter(RuntimeState& runtime, const GraphNeighbours& neighbours);

// Drops the sprite's filter entry, output and picture.
void forget_sprite_filter(RuntimeState& runtime, ObjectHandle sprite);

}  // namespace quillmere::app
