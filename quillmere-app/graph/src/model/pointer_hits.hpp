#pragma once
// Whether the pointer is over a given object: through a knob to its target, then over a window's
// surface, over one of the object's layers, or over the object's own cached image; a 1-bit hit mask of
// the object (set by the hit-mask call) decides at the pixel under the pointer, or the alpha of the
// object's own picture when the call chose it (bitmap -2). Missing records fail
// closed, except that an object without a mask counts as hit inside its rectangle.
// Engine thread only.

#include <cstdint>
#include <optional>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The object's mask bit at (x, y) relative to the object: true without a display object or without a
// mask; false outside the mask; else the bit.
[[nodiscard]] bool object_hit_mask_bit(const std::map<ObjectHandle, DisplayObject>& objects, ObjectHandle handle,
                                       std::int32_t x, std::int32_t y);

// Whether the point (screen pixels) is over the object: a knob is followed to its target (a loop is
// no hit); a window is tested over its surface, an object with layers over the first of them (from the
// largest handle down) that holds the point, any other object over its own cached image. Inside, the
// object's mask bit decides. No point, or nothing to test: no hit.
[[nodiscard]] bool pointer_over_object(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                                       std::optional<FramePoint> point);

}  // namespace quillmere::app
