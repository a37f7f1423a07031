#pragma once
// The draw-enabled state of objects and of the objects that hang on them: an object's slaves (the owner
// map: attached children and group members) and, for a knob, its target.
// Engine thread only.

#include <cstdint>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Nothing for handle -1. Otherwise the node (kind from the handle), the draw-enabled flag, the display
// object's mirror and, for a window, its shown byte.
void set_object_draw_enabled(GraphState& graph, ObjectHandle handle, std::uint8_t enabled);
// The handles whose owner is `handle`, ascending.
[[nodiscard]] std::vector<ObjectHandle> slave_objects(const GraphState& graph, ObjectHandle handle);
// The object, then depth first each slave's own subtree and a knob's target, each once. Hiding the knob
// being dragged ends the drag and queues its knob event (0x1001, knob, 0).
void set_subtree_draw_enabled(RuntimeState& runtime, ObjectHandle handle, std::uint8_t enabled);

}  // namespace quillmere::app
