#pragma once
// The frame-counted animations the graph calls queue (records in state/src/motion_records.hpp), run by the
// per-frame graph update (runtime/src/graph_frame_update.hpp): property tracks of an object's drawing
// entry (or of a window when the handle has no entry), alpha animations of display objects, and curve
// tracks that move a drawing entry along sampled curves. Each advances one frame per update, eases its
// progress, writes its value, and is removed once its frame count is reached (the last entry moves into
// its place and is advanced in the same update). What reaches beyond an animation's own record (a new
// transparency for an object and its subtree, the debug lines of finished animations) is carried out
// after all three lists ran, in the order it arose. Engine thread only.

#include <cstdint>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

void run_graph_animations(RuntimeState& runtime, GraphService& graph, RasterService& raster);

}  // namespace quillmere::app
