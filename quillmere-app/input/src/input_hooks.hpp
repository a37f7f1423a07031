#pragma once
// The calls input routing and the pointer-owner test make into work that is built elsewhere (knob drags,
// object rectangles, icon-input pointer state and press routes, the pointer-region list, selection
// items and input regions). An empty hook is a no-op: it takes nothing and finds nothing, so the router
// and the owner test run whole before those parts exist. Engine thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

struct RuntimeState;

struct InputHooks {
  // --- Knobs and object geometry ---
  // The knob whose target lies under the point (greatest draw order), if any.
  std::function<std::optional<ObjectHandle>(RuntimeState&, float x, float y)> knob_at_point;
  // The dragged knob follows the pointer.
  std::function<void(RuntimeState&, float x, float y)> knob_drag_move;
  // True when a knob on the watch list took the wheel step.
  std::function<bool(RuntimeState&, float delta)> knob_wheel;
  // True when a knob took the right press.
  std::function<bool(RuntimeState&, float x, float y)> knob_right_press;
  // An object's rectangle on the screen; none when it has no screen extent.
  std::function<std::optional<FloatRect>(RuntimeState&, ObjectHandle)> object_screen_rect;

  // --- Icon input ---
  std::function<void(RuntimeState&, float x, float y)> advance_icon_pointer_state;
  std::function<void(RuntimeState&, float x, float y)> icon_press_route;
  // True when a processor had a press pending, so the release counts as taken.
  std::function<bool(RuntimeState&, float x, float y)> icon_release_route;
  // The processor's item under the point, if any.
  std::function<std::optional<IconItemHit>(RuntimeState&, std::int32_t processor, float x, float y)>
      hit_test_icon_input_items;
  // Lets the processor's control layers and hit entries catch up with its layout.
  std::function<void(RuntimeState&, std::int32_t processor)> sync_processor_surfaces;

  // --- Layers of the pointer-owner test beyond the registered pointer scopes, appended in this order ---
  // The pointer-region list (only consulted with the pointer inside the logical screen).
  std::function<void(RuntimeState&, FramePoint, std::vector<KeyedHit>&)> pointer_region_layers;
  // Selection-window items under the pointer.
  std::function<void(RuntimeState&, std::optional<FramePoint>, std::vector<KeyedHit>&)> selection_layers;
  // Input regions under the pointer (only consulted with the pointer inside the logical screen).
  std::function<void(RuntimeState&, FramePoint, std::vector<KeyedHit>&)> input_region_layers;
};

}  // namespace quillmere::app
