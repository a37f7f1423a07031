/*
 * Decides whether input of a given scope may act at the pointer, by gathering hits from the scopes
 * and hooks and letting the highest key that is hit win.
 */
#include "quillmere-app/input/src/pointer_owner.hpp"

#include <algorithm>

namespace quillmere::app {

bool pointer_on_logical_screen(const RuntimeState& runtime, std::optional<FramePoint> pointer) {
  if (!pointer) return false;
  const std::int32_t width = runtime.display.logical_width > 0 ? runtime.display.logical_width : 1280;
  const std::int32_t height = runtime.display.logical_height > 0 ? runtime.display.logical_height : 720;
  // The right and bottom edges are outside: at width 1280, x = 1279.5 counts and 1280 does not. A
  // NaN coordinate fails the comparisons and counts as off screen.
  return pointer->x >= 0.0f && pointer->y >= 0.0f && pointer->x < static_cast<float>(width) &&
         pointer->y < static_cast<float>(height);
}

std::vector<KeyedHit> gather_pointer_layers(RuntimeState& runtime, const InputHooks& hooks,
                                            std::optional<FramePoint> pointer) {
  std::vector<KeyedHit> layers;
  layers.reserve(runtime.input.pointer_scopes.size());
  for (const auto& [scope, count] : runtime.input.pointer_scopes) layers.push_back(KeyedHit{scope, true});
  const bool on_screen = pointer_on_logical_screen(runtime, pointer);
  if (on_screen && hooks.pointer_region_layers) hooks.pointer_region_layers(runtime, *pointer, layers);
  // Called even without a pointer on the screen, unlike the two region hooks, so this hook
  // receives the optional itself.
  if (hooks.selection_layers) hooks.selection_layers(runtime, pointer, layers);
  if (on_screen && hooks.input_region_layers) hooks.input_region_layers(runtime, *pointer, layers);
  return layers;
}

bool collect_live_input_items(RuntimeState& runtime, const InputHooks& hooks, std::uint32_t scope,
                              std::optional<FramePoint> pointer) {
  if (runtime.system.input.enabled == 0) return false;
  std::vector<KeyedHit> layers = gather_pointer_layers(runtime, hooks, pointer);
  std::stable_sort(layers.begin(), layers.end(), [](const KeyedHit& a, const KeyedHit& b) { return a.key > b.key; });
  // Keys descend, so a hit above the scope blocks it before its own entries are seen. For scope 5,
  // {9, miss}, {5, hit} gives true and {9, hit}, {5, hit} gives false; the first lower key ends
  // the search.
  for (const KeyedHit& layer : layers) {
    if (layer.key > scope) {
      if (layer.hit) return false;
      continue;
    }
    if (layer.key == scope) {
      if (layer.hit) return true;
      continue;
    }
    return false;
  }
  return false;
}

}  // namespace quillmere::app
