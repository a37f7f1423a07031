#pragma once
// Which icon-input item lies under the pointer, whether a pixel of an item's hit mask or of an object's
// 1-bit mask counts as hit, and whether the pointer hits an object (after following knobs to their
// targets). Missing records fail closed (no hit), except that an item without a mask picture, a mask
// bitmap that does not load and an object without a 1-bit mask count as hit inside their rectangles.
// Every pixel read is checked against the picture's size first. Engine thread only.

#include <cstdint>
#include <optional>
#include <variant>

#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/input/src/input_hooks.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// What the hit tests reach besides the runtime.
struct IconHitContext {
  RuntimeState& runtime;
  GraphService& graph;       // mask bitmaps that are not in an input region
  const InputHooks& hooks;   // the pointer-owner layers of a processor's input region
  DisplayOffsets offsets;    // where the control layers are drawn
};

// Whether the RGBA pixel (4 bytes) counts as hit under `mode`: 0 and 1 any colour byte, 2 alpha, 3 red;
// 4 and above `high_modes_hit`.
[[nodiscard]] bool icon_mask_pixel_hit(const std::uint8_t* pixel, std::int64_t mode, bool high_modes_hit);

// The processor's item under (x, y), with the point relative to the item's corner.
[[nodiscard]] std::optional<IconItemHit> hit_test_icon_input_items(const IconHitContext& context,
                                                                   std::int32_t processor, float x, float y);

// Whether the item's mask counts (local_x, local_y) as hit.
[[nodiscard]] bool icon_hit_mask_test(const IconHitContext& context, std::int32_t processor, std::int32_t ordinal,
                                      std::int32_t mask_bitmap, std::int32_t local_x, std::int32_t local_y);

// Either a decided answer (hit or not: a knob loop, a window, or the object's layers, each through the
// object's 1-bit mask) or, for callers that apply their own rectangle test, the handle
// the knobs resolved to.
struct PointerTargetDecided {
  bool hit = false;
};
struct PointerTargetUndecided {
  ObjectHandle handle = 0;
};
using PointerTargetAnswer = std::variant<PointerTargetDecided, PointerTargetUndecided>;
[[nodiscard]] PointerTargetAnswer resolve_pointer_target(const GraphState& graph, const DisplayOffsets& offsets,
                                                         ObjectHandle handle, std::optional<FramePoint> point);

}  // namespace quillmere::app
