#pragma once
// Sprites: display objects of the sprite family (handles 0x80000000 | slot, 512 slots, kind Sprite) that
// show one or two bitmaps in one of seven modes, the integer property "target-object-mode" (absent: 0).
// Every sprite configuration call checks its arguments, clears the previous mode's records, applies its
// display settings and then runs its mode's configuration, which starts with the placement step
// `configure_sprite_base`: it binds the primary bitmap's image to the sprite's cached image entry and
// puts the sprite's node at its position and priority.
//
// Modes 0 (single bitmap) and 3 (masked, through the effects' sprite mask) are configured here; modes 1,
// 2, 5 and 6 have configurations of their own (sprite_mode1, sprite_mode2, sprite_mode56; mode 6 is drawn
// by the effects' sprite perspective) and mode 4 is a VM-effect object (vm_effects).
// Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

inline constexpr std::string_view kSpriteModeProperty = "target-object-mode";

// The common argument check of the sprite calls, in this order: priority (0..0xFFFF), effect level
// (0..256), effect mode, and with `check_bitmap` the bitmap number (0..0x3FFF).
[[nodiscard]] GraphCheck validate_sprite_args(std::int32_t priority, std::int32_t effect_level,
                                              std::int32_t effect_mode, std::int32_t bitmap, bool check_bitmap);

struct SpriteModeAnswer {
  bool sprite = false;    // the handle has a node of kind Sprite
  std::int32_t mode = 0;  // its "target-object-mode", 0 when absent
};
[[nodiscard]] SpriteModeAnswer sprite_object_mode(const GraphState& graph, ObjectHandle handle);

// Drops what the previous mode left (the mode-1 record and the effects' sprite-mask, perspective and
// projected-source records; for modes 5 and 6 also the transform parameters 0x40..0x43, 0x80..0x83,
// 0x8F and "mode6-transition-current") and sets the new mode.
void reset_sprite_mode_state(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite,
                             std::int32_t mode);

// Places the sprite with the bitmap's image at the position (none: where its cached entry is, else its
// display object's position): node, layer set, cached image entry and bitmap binding. False, with
// nothing changed, when the bitmap has no image.
bool configure_sprite_base(RuntimeState& runtime, ObjectHandle sprite, std::int32_t bitmap,
                           std::optional<std::pair<float, float>> position);
// The placement of the ten-argument calls (sprite, x, y, bitmap first); nothing unless there are ten.
bool configure_sprite_base_from_args(RuntimeState& runtime, std::span<const std::int32_t> arguments);

// What `reapply_sprite_mode` did.
enum class SpriteReapply : std::uint8_t { Applied = 1, NotApplied = 2 };
// Rebuilds a sprite of mode 0, 2, 5 or 6 around a new primary bitmap: modes 2, 5 and 6 from their stored
// arguments (5 and 6 without their secondary bitmap, at transition 0). Not applied for anything else, a
// bitmap that is not valid, missing stored arguments or a failed configuration.
[[nodiscard]] SpriteReapply reapply_sprite_mode(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                ObjectHandle sprite, std::int32_t bitmap);
// Rebuilds a mode-5 or mode-6 sprite at its fixed-point position and its transition in use; nothing for
// other sprites or without stored arguments.
void refresh_sprite_geometry(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite);
// Re-places, in ascending handle order, every mode-0 sprite that shows the bitmap and whose cached image
// key is no longer the bitmap's; the others keep their entries (and their image revisions).
void refresh_sprites_using_bitmap(RuntimeState& runtime, std::int32_t bitmap);

// Sprite relations: a sprite without a relation entry answers 13 (and so does one that is neither
// linked nor showing a secondary bitmap); otherwise the entry goes, the sprite leaves the linked set and
// its secondary bitmap is marked absent, 0.
std::int32_t clear_sprite_relation(GraphState& graph, ObjectHandle sprite);
// Marks the sprite's secondary bitmap absent and takes it out of the linked set; the relation map keeps
// its entry.
void clear_sprite_aux_bitmap(GraphState& graph, ObjectHandle sprite);

}  // namespace quillmere::app
