#pragma once
// Two small duties of the per-frame graph update (runtime/src/graph_frame_update.hpp). The pointer
// events waiting for the script carry whether the pointer is pressed over their object; the state is
// rewritten every frame from the current pointer, so the script reads it fresh whenever it takes one.
// The event timers count frames; an armed timer that runs out queues its object once in the special
// graph event queue, when the script registered the object for special events. Engine thread only.

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Every queued pointer event reads 1 when its object takes part in pointer resolution, the pointer is
// over it and the pointer button is down; else 0. The code field stays.
void refresh_pointer_events(RuntimeState& runtime, InputService& input);

// One-shot timers (ascending key), then repeating timers (ascending key), count down; the targets that
// fired join the special graph event queue in that order, each at most once in the queue, and only when
// registered.
void queue_special_graph_events(RuntimeState& runtime);

}  // namespace quillmere::app
