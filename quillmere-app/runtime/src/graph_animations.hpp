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

// What a property track writes (codes above 7 write x, like 0). On a drawing entry: 0 x, 1 y, 2 priority
// (rounded half away from zero, saturating), 3 opacity (0..1), 4 and 5 the draw offset, 6 and 7 the
// scale (at least 0.001). On a window: 0 x, 1 y, 2 priority, 3 opacity; the others write nothing.
enum class TrackProperty : std::uint8_t { X = 0, Y, Depth, Opacity, OffsetX, OffsetY, ScaleX, ScaleY };
inline constexpr float kMinimumTrackScale = 0.001f;

void run_graph_animations(RuntimeState& runtime, GraphService& graph, RasterService& raster);

}  // namespace quillmere::app
