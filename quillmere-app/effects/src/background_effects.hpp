#pragma once
// Background effects: the current object as a background of class BackD (a table of frames), BackDst
// (warped through displacement maps), BackGrd (blurred along its rows), BackStr (a rectangle stretched to
// the screen), BackRtt (turned and zoomed) or BackMsc (a mosaic over a back picture). Graph90 0x44..0x4A
// check their bitmaps and values with the engine family's messages and store a `BackgroundEffect` in
// `GraphState::background_effects`; `render_background_effect` draws it, driven by the object's
// transparency t (0..256), into the screen-sized opaque picture "runtime:background-effect:{handle}" shown
// through the handle's layer. A render whose inputs (t, the effect maps, the screen size, the input
// pictures, numbered parameters 128, 257, 258 and the class position) are those of the last render does
// nothing. Engine thread only.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quillmere-app/graph/src/model/graph_state.hpp"

namespace quillmere::app {

// Graph90 `number` (0x44..0x4A, not 0x47) with its integer arguments in call order; for 0x44 the arguments
// are (frame count, 0, alpha) and `frames` the frame bitmaps. The first failed check answers its message
// and stores nothing further; a call with fewer arguments than it takes is refused naming the call.
[[nodiscard]] std::expected<void, std::string> background_effect_call(RuntimeState& runtime,
                                                                      GraphNeighbours& neighbours,
                                                                      std::uint16_t number,
                                                                      std::span<const std::int32_t> arguments,
                                                                      std::span<const std::int32_t> frames);

// Draws the handle's effect when something it depends on changed. Nothing without a record, or while the
// object's class is not the record's; an input bitmap made anew or released since configuration takes the
// handle's layer away until the object is configured again.
void render_background_effect(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t handle);

}  // namespace quillmere::app
