#pragma once
// Releasing a window object: the window leaves every record of the runtime that is kept under its handle
// (its text state and text records, its node and flags, its pictures, its bitmap slot, its motions),
// and the script's current message stays alive: when the window showed the default message record, the
// message parked most recently for a window that still exists comes back into it, with its reveal.
// The call's own checks (a window handle, no configured input processor, no group) come first, in the
// graph dispatcher. Engine thread only.

#include <cstdint>

#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

struct RuntimeState;

// Takes window `window` out of the runtime (the steps are in the .cpp, in the order they run). Every
// step runs whether or not the window has a record; the answer is whether its record was removed.
bool release_window(RuntimeState& runtime, GraphService& graph, RasterService& raster, std::int32_t window);

}  // namespace quillmere::app
