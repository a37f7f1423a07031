#pragma once
// The icon-input work of one graph frame after the input chain. A processor that owns key input through
// its input scope (whose scope no selection window or other processor covers, and which has no input
// chain entry) reads its scope's event bits and applies the first action its slot's table names, as the
// input chain does (slots 4 to 7 the script's table; one it never registered names nothing). Navigation keys held past their repeat deadline repeat their move every frame.
// Afterwards every processor's control layers are brought up to date. The pointer itself is the
// router's (moves, presses, releases). Engine thread only.

#include <cstdint>

#include "quillmere-app/input/src/icon_hit_test.hpp"
#include "quillmere-app/input/src/input_chain.hpp"

namespace quillmere::app {

// One frame of icon input for every processor, in ascending handle order. `input` answers the
// configured-input gate of the event-bits queries.
void update_icon_input_frame(const IconHitContext& context, InputService& input);

}  // namespace quillmere::app
