#pragma once
// The text layers of the CPU scene capture: every text record the frame shows, drawn as a styled block
// in the order of its key, with its window's position, opacity, clip, font settings and shadow (the
// window's own outline, or the game's percent shadow). Engine thread only.

#include <cstdint>
#include <optional>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// With a priority limit a record deeper than it is left out.
void draw_scene_text_layers(RuntimeState& runtime, GraphService& graph, image::RgbaImage& raster,
                            std::optional<std::int32_t> priority_limit);

// The shadow a record is drawn with: its window's outline setting when the window has one (none when
// switched off), otherwise the game's percent shadow (all zeros while that is off).
[[nodiscard]] BlockShadow scene_text_shadow(const RuntimeState& runtime, const BitmapText& record);

}  // namespace quillmere::app
