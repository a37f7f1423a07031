#pragma once
// Sprite mode 1: a primary and a secondary bitmap of equal size mixed by a transition value (0 the
// primary, 256 the secondary). The mixed picture is an image of its own ("runtime:transition:{sprite}"),
// rebuilt whenever the transition value changes; the sprite's transition selector decides what an alpha
// change does (quillmere-app/graph/src/model/alpha.hpp). Text the game drew into either bitmap (its text
// layers) is cross-faded with the same weight and shown as child objects of the sprite, with handles from
// the message windows' descending child-handle counter. A layer mask (`GraphState::layer_masks`) scales
// the picture's alpha. Engine thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

struct SpriteMode1Args {
  std::int32_t x = 0, y = 0;  // pixels
  std::int32_t primary = 0, secondary = 0;
  std::int32_t transition_value = 0;  // clamped to 0..256 where it is used
  std::int32_t alpha = 0;             // clamped to 0..256 into the record
  std::int32_t priority = 0;
  std::int32_t transition_selector = 0;
};

// Records the sprite's mode-1 state, builds the mixed picture and shows it at (x, y) with the cross-faded
// text children. False, with the record removed and nothing else changed, for handle -1 or when no
// picture could be built (a missing image, or sizes that differ: warned).
bool configure_sprite_mode1(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite,
                            const SpriteMode1Args& args);

// Rebuilds the mixed picture of a mode-1 sprite from its record and points its entries at it; answers the
// picture's key, none without a record, an image or equal sizes.
std::optional<std::string> render_sprite_transition(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                    ObjectHandle sprite);

// Shows the handle's graph layer through its layer mask (nearest sample, integer scaling), stored as
// "runtime:masked-node:{handle}"; without a mask the entry shows the graph layer itself.
void apply_layer_mask(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle);

// The mix when the common format has no combine rule: every byte (p * (256 - v) + s * v + 128) >> 8.
[[nodiscard]] image::RgbaImage linear_mix(const image::RgbaImage& primary, const image::RgbaImage& secondary,
                                          std::int32_t v);

}  // namespace quillmere::app
