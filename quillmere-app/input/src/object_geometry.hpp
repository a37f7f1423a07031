#pragma once
// Object geometry for pointer work: the size of an object's picture (a knob's thumb), the object's
// rectangle on the screen (a knob's target, the knob under the pointer), and the one move that puts an
// object at a position in every record that holds it, with the windows anchored to a moved window
// following it. Pixels throughout. Engine thread only; nothing here fails: missing records are passed
// over.

#include <cstdint>
#include <optional>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The first that exists: the object's own cached image's size; the cached image of the lowest handle of
// its layer set; the stored picture (else the created size) of its primary, then its secondary bitmap;
// else 1 x 1.
[[nodiscard]] ObjectExtent object_image_size(const GraphState& graph, ObjectHandle handle);

// None when an enabled or draw-enabled flag of the object exists and is not 1. A window (or bitmap
// record) lies at its anchor chain's position with its size raised to at least 1; an object with a shown
// cached image lies where that image is drawn, sized max(size, 1) x max(|scale|, 2^-23); otherwise the
// highest handle of its layer set whose image is shown gives the rectangle; otherwise none.
[[nodiscard]] std::optional<FloatRect> object_screen_rect(const GraphState& graph, const DisplayOffsets& offsets,
                                                          ObjectHandle handle);

// Puts the object at (x, y): a knob's base (its target is placed anew through the input service's
// `knob_scroll_to`); the origin of its own cached image and of its layers' images, less the origin
// offset of a mode-2 or mode-5 sprite; a window's position (and its offset from the window it is
// anchored to), carrying the windows anchored to it along; the display object's whole-pixel position
// (rounded half away from zero, saturating); the node's position.
void move_object_to(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle, float x, float y);

// Every window anchored to `window` takes the window's position plus its own offset, and carries its own
// anchored windows along (depth first, ascending handles); each window once, so a cycle of anchors ends.
void propagate_anchored_windows(GraphState& graph, ObjectHandle window);

}  // namespace quillmere::app
