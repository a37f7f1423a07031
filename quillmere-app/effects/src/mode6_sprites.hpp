#pragma once
// Mode-6 sprites: a bitmap placed in 3-D, anchored at a point of the bitmap, scaled, turned about three
// axes in a chosen order, pushed back in depth and projected towards a centre on the screen. The sprite's
// fixed parameter (the animation progress) and numbered parameters 0x40..0x43 and 0x80..0x8F animate the
// anchor, the angles and the scale. The render reads the effective parameters, takes the prepared source
// for the projection scale (projected_sources.hpp), projects its corners and fills the projected quad's
// bounding box with the perspective blit, shown as "runtime:sprite-mode6:{handle}" through the sprite's
// runtime layer. The sprite's `Mode6Record` and its frame record (`GraphState::mode_side_records`) remember
// what it was drawn from, so the per-frame graph update renders it again when a source picture changes.
// Engine thread only.

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

inline constexpr std::size_t kMode6Arguments = 20;
// The largest projected picture, pixels.
inline constexpr std::uint64_t kMaxMode6Pixels = 0x1000000;

// The sprite's effective perspective for its twenty Graph90 0x5D arguments; not valid without its display
// object or with another argument count.
[[nodiscard]] PerspectiveParams read_perspective_params(const std::map<ObjectHandle, DisplayObject>& objects,
                                                        std::span<const std::int32_t> arguments);

// The name revision of each source bitmap's picture (0 for a bitmap without a slot or a name without one).
[[nodiscard]] std::vector<std::uint64_t> collect_name_revisions(
    const GraphState& graph, const std::vector<std::pair<std::int32_t, std::uint64_t>>& sources);

// Renders the sprite from its twenty arguments (any other count does nothing); true when a picture was
// made. Every failure (a source made anew since the last render, no display object, an unsupported
// source, an empty, unplaceable or oversized projection) removes the sprite's layer.
bool update_sprite_perspective(RuntimeState& runtime, GraphNeighbours& neighbours,
                               std::span<const std::int32_t> arguments);

// Renders again the mode-6 sprites among the targets from their stored arguments, in the order given.
void update_sprite_perspective_targets(RuntimeState& runtime, GraphNeighbours& neighbours,
                                       std::span<const std::int32_t> targets);

// Drops the sprite's projection records: its source chains, its mode-6 record and its frame records.
void forget_sprite_projection(RuntimeState& runtime, ObjectHandle sprite);

}  // namespace quillmere::app
