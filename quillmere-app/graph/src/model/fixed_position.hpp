#pragma once
// Sub-pixel object positions (x, y and a depth z, signed 16.16) that carry an object's slaves along, the
// primary vector shared by an object and its slaves, the fixed parameter, a whole-pixel move that also
// updates the object's own records, and the load hold window of the bitmap loads.
//
// The display-size request the Sys80 display call raises is the system area's
// (`refresh_display_size_request`, quillmere-app/system/src/system_metrics.hpp); the frame loop takes it.
// Engine thread only.

#include <cstdint>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Nothing for a handle nobody knows. With the display object's pixel snap on and z 0 (or snap mode 1), x and
// y go to the nearest whole pixel (halves up); z never snaps. The object's vectors and display object take
// (x, y, z); an object that places by class moves there in whole pixels; then each slave moves by the same
// displacement from where it was (its own snap applies). Each object moves once even when owners loop.
void set_object_position(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle, std::int32_t x,
                         std::int32_t y, std::int32_t z);
// Nothing for a handle nobody knows; otherwise the object and every slave below it (each once) take the same
// vector.
void set_object_primary_vector(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                               std::int32_t x, std::int32_t y, std::int32_t z);

// The fixed parameter (signed 16.16) of the object and its subtree: parameter 0x35 and the display object's
// field; a mode-5 or mode-6 sprite whose secondary parameter is 3 takes the whole part as its transition
// value. Then each one's pictures are rebuilt (BackF, sprite mask, effector, multi-layer layers) and the
// transform sprites' geometry refreshed.
void set_object_fixed_parameter(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                                std::int32_t value);

// Moves the object to (x, y) pixels by its class (`set_object_position_by_class`) and, for an object that is
// not a background or landscape, also its own records: the display object's position and, for a sprite, its
// node (when it has no owner) and its own cached image's destination, so that it is drawn there.
void move_object_to(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle, std::int32_t x,
                    std::int32_t y);

// Whether the load hold window is open, asked once per load: with a length, the first ask opens a window of
// that many milliseconds of graph clock; an ask inside it, or while the configured input gate is open,
// answers open; the first ask past it closes it, so the ask after that opens a new one. Without a length
// only the input gate opens it.
[[nodiscard]] bool pending_hold_deadline(RuntimeState& runtime, InputService& input);

}  // namespace quillmere::app
