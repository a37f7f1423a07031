#pragma once
// The rain screens' calls (UserC0_40..4F) and the rain timing. A rain screen is a graph object of the
// family 0xC1 whose record (`GraphState::rain_screens`) the frame build turns into drops
// (quillmere-app/graph/src/draw/rain_items.hpp); the calls check their arguments before they change
// anything and answer the engine family's messages. All screens fall with one step counter, advanced by
// the frame's elapsed time. Engine thread only.

#include <cstdint>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

inline constexpr ObjectHandle kRainScreenFamily = static_cast<ObjectHandle>(0xC1000000u);
inline constexpr std::int32_t kRainScreenSlots = 8;

// UserC0 0x40..0x4F: pops the call's arguments (last first), reads them as integers and serves the call;
// not handled for any other group or number, leaving the arguments. UserC0_40 answers the new handle,
// the others None. Releasing a screen destroys its object through `neighbours`.
[[nodiscard]] vm::NativeCallResult rain_screen_call(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                    vm::NativeCall& call);

// The frame's rain timing: `elapsed_ms` (negative counts as 0) joins the accumulator, and every whole
// interval in it becomes a rain step.
void advance_rain_timing(GraphState& graph, std::int64_t elapsed_ms);

}  // namespace quillmere::app
