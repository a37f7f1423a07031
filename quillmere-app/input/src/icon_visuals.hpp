#pragma once
// The visual state of an icon-input processor's control layers: each layer shows its item's normal,
// selected, hover or hover-and-selected bitmap at the item's place, scaled by the item's depth. Only the
// layers whose visual changed are rewritten. Engine thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "quillmere-app/input/src/input_hooks.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

struct RuntimeState;

// What one control layer should show.
struct IconItemVisual {
  ObjectHandle layer = 0;
  std::int32_t group = 0, index = 0;
  std::int32_t bitmap = -1;  // the chosen bitmap
  std::string key;           // its image-store entry
  float source_x = 0, source_y = 0, width = 0, height = 0;
  float x = 0, y = 0;        // origin on the window
  std::int32_t depth = 0;    // the layer's depth as stored
  bool selected = false, hovered = false;
  float scale = 1.0f;
};

// The depth scale of an item of depth `depth` on a logical screen of `width` x `height`: 1 for depth 0;
// closer (negative) items grow, farther (positive) ones shrink about the screen centre.
[[nodiscard]] float icon_depth_scale(std::int32_t depth, std::int32_t width, std::int32_t height);

// The visuals of the processor's control layers in layer-handle order; empty without a processor or
// without a window record.
[[nodiscard]] std::vector<IconItemVisual> icon_item_visuals(const RuntimeState& runtime, std::int32_t processor);

// Brings every control layer of the processor up to its visual (after the hooks' surface refresh).
void update_icon_input_visual_state(RuntimeState& runtime, GraphService& graph, const InputHooks& hooks,
                                    std::int32_t processor);

}  // namespace quillmere::app
