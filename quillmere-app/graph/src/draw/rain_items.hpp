#pragma once
// Rain drops: every frame one draw item per drop of each drawn rain screen, placed by a stateless hash of
// the drop index and the rain step counter (`GraphState::rain_steps`), so drops fall without any state
// of their own. At most kMaxRainDrops per screen; the same screen and step count always give the same
// drops. Positions in single precision, as the drops have always been placed.
// Engine thread only.

#include <cstdint>
#include <vector>

#include "quillmere-app/graph/src/draw/draw_items.hpp"

namespace quillmere::app {

inline constexpr std::uint64_t kMaxRainDrops = 512;

// The SplitMix64 output function (the mix applied after the state step), 64-bit wrapping.
[[nodiscard]] std::uint64_t splitmix64_finalize(std::uint64_t z);

// Where drop `index` of the screen is this frame, before the picture is looked up.
struct RainDrop {
  float x = 0, y = 0, width = 0, height = 0;  // pixels, before the screen shake's offset
  float opacity = 1.0f;
};
[[nodiscard]] RainDrop rain_drop_at(const RainScreenRecord& screen, std::uint64_t index, std::int64_t rain_steps);
// The drops the screen asks for: the larger of its drop count and density, at most kMaxRainDrops.
[[nodiscard]] std::uint64_t rain_drop_count(const RainScreenRecord& screen);

// The drops of every initialised, enabled screen with a drop picture, in ascending screen order, moved
// by the screen shake's offset.
void emit_rain_drops(const GraphState& graph, std::vector<DrawItem>& items);

}  // namespace quillmere::app
