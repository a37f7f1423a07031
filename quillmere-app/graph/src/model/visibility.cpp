/*
 * Decides whether an object is drawn or can be hit, how opaque it is and where it lands on screen,
 * and sets the flags behind those answers. The setters write a flag to its map and to copies in
 * the node, display object or window record; the tests read different copies, so they must change
 * together. The drawn and opacity tests climb from one handle through parents, attachments or
 * window anchors, while the subtree setter and handle lists go down the owner map through
 * `walk_subtree`. Screen positions add the offsets from `display_offsets` to a cached image entry.
 */
#include "quillmere-app/graph/src/model/visibility.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/pointer_targets.hpp"
#include "quillmere-app/graph/src/model/visited_handles.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

// Images derived from other images; their objects are never the render source.
constexpr std::array<std::string_view, 4> kDerivedImagePrefixes = {
    "runtime:backf:", "runtime:sprite-mask:", "runtime:sprite-mode6:", "runtime:sprite-mode5-raster:"};

const DisplayObject* find_display_object(const GraphState& graph, ObjectHandle handle) {
  const auto it = graph.display_objects.find(handle);
  return it == graph.display_objects.end() ? nullptr : &it->second;
}

const WindowObject* find_window(const GraphState& graph, ObjectHandle handle) {
  const auto it = graph.windows.find(handle);
  return it == graph.windows.end() ? nullptr : &it->second;
}

// A flag without an entry counts as set.
bool flag_set(const std::map<ObjectHandle, std::uint8_t>& flags, ObjectHandle handle) {
  const auto it = flags.find(handle);
  // A stored byte other than 1 counts as cleared here, so a 2 hides the object just as 0 does.
  return it == flags.end() || it->second == 1;
}

bool flags_set(const GraphState& graph, ObjectHandle handle) {
  return flag_set(graph.enabled_flags, handle) && flag_set(graph.draw_enabled_flags, handle);
}

// a * b * c >> 16. A script can store values far outside their ranges; where the product leaves 64 bits
// it saturates, and since every reader clamps the result to 0..256 the sign alone then decides.
std::int64_t product_shifted(std::int64_t a, std::int64_t b, std::int64_t c) {
  std::int64_t ab = 0;
  std::int64_t abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) {
    // The product is negative when an odd number of factors is. After the shift the saturated
    // value is still about 2^47 in size, far outside 0..256.
    const bool negative = ((a < 0) != (b < 0)) != (c < 0);
    return (negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max()) >> 16;
  }
  return abc >> 16;
}

// NaN has to be caught first, because `std::clamp` would pass it through and it would spread into
// the opacities multiplied with it.
float clamp_unit(float value) { return std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f); }

std::pair<float, float> add(std::pair<float, float> a, std::pair<float, float> b) {
  return {a.first + b.first, a.second + b.second};
}

// Background classes whose picture the effects draw at full opacity.
bool effect_drawn_background(const DisplayObject& object) {
  if (!object.background) return false;
  const auto value = static_cast<std::uint8_t>(object.background->background_class);
  // The range test relies on the order of the enumerators: a new kind placed between BackD and
  // BackMsc would become fully opaque here.
  return value >= static_cast<std::uint8_t>(GraphObjectKind::BackD) &&
         value <= static_cast<std::uint8_t>(GraphObjectKind::BackMsc);
}

bool vm_effect_object(const DisplayObject& object) {
  if (object.background) return false;
  const auto mode = object.properties.find("target-object-mode");
  return mode != object.properties.end() && mode->second == 4;
}

// Visits `handle`, then depth first each slave's own subtree before the next slave (and, when asked, a
// knob's target after its slaves), each handle once, so a loop in the owner map ends.
template <typename Visit>
void walk_subtree(const GraphState& graph, ObjectHandle handle, bool knob_targets, Visit visit) {
  std::vector<ObjectHandle> stack{handle};
  std::set<ObjectHandle> visited;
  while (!stack.empty()) {
    const ObjectHandle at = stack.back();
    stack.pop_back();
    if (!visited.insert(at).second) continue;
    visit(at);
    if (knob_targets)
      if (const auto knob = graph.knobs.find(at); knob != graph.knobs.end()) stack.push_back(knob->second.target);
    const std::vector<ObjectHandle> slaves = slave_objects(graph, at);
    // Pushed in reverse so that the lowest handle is popped first: slaves 5 and 9 go on as 9, 5,
    // and what 5 owns is then stacked above 9.
    stack.insert(stack.end(), slaves.rbegin(), slaves.rend());
  }
}

}  // namespace

void set_object_enabled(RuntimeState& runtime, ObjectHandle handle, std::uint8_t enabled) {
  if (handle == kNoObject) return;
  GraphState& graph = runtime.graph;
  set_node_enabled(graph, handle, enabled);
  // The flag tests here read this map entry and not the display object's copy, so a writer that
  // skips the map leaves them on the old value.
  graph.enabled_flags.insert_or_assign(handle, enabled);
  display_object_entry(graph, handle).enabled = enabled;
  if (runtime.graph_calls.debug_ring_enabled) {
    const auto layers = graph.layer_sets.find(handle);
    const std::size_t count = layers == graph.layer_sets.end() ? 0 : layers->second.size();
    push_debug_log_line(runtime.graph_calls, fmt::format("object #{} enabled={} layers={}", handle,
                                                         enabled != 0 ? "true" : "false", count));
  }
}

void set_object_draw_enabled(GraphState& graph, ObjectHandle handle, std::uint8_t enabled) {
  if (handle == kNoObject) return;
  ensure_object_node_by_handle(graph, handle);
  graph.draw_enabled_flags.insert_or_assign(handle, enabled);
  display_object_entry(graph, handle).draw_enabled = enabled;
  // `object_visibly_drawn` reads the shown byte along the anchor chain, so hiding a window this
  // way also hides what is anchored to it.
  if (const auto window = graph.windows.find(handle); window != graph.windows.end() && window->second.is_window == 1)
    window->second.shown = enabled;
}

void set_subtree_draw_enabled(RuntimeState& runtime, ObjectHandle handle, std::uint8_t enabled) {
  if (handle == kNoObject) return;
  GraphState& graph = runtime.graph;
  walk_subtree(graph, handle, true, [&](ObjectHandle at) {
    set_object_draw_enabled(graph, at, enabled);
    if (const auto knob = graph.knobs.find(at); knob != graph.knobs.end()) knob->second.enabled = enabled;
    if (enabled == 0 && at == graph.active_knob) {
      graph.active_knob = 0;
      runtime.input.knob_change_pending = false;
      // An `active_knob` of 0 means that no knob is held, so handle 0 also matches the test above
      // when nothing is dragged; this check keeps it from queuing an event.
      if (at != 0) runtime.input.graph_event_queue.push_back({kKnobEventKind, at, 0});
    }
  });
}

void attach_sprite_node(GraphState& graph, ObjectHandle sprite, std::optional<ObjectHandle> parent) {
  if (ensure_object_node(graph, sprite, GraphObjectKind::Sprite) == nullptr || !parent) return;
  // The parent needs its node before the link is made; the root is the exception and gets none.
  if (*parent != kRootHandle) ensure_object_node_by_handle(graph, *parent);
  set_object_parent(graph, sprite, *parent);
}

// Scans the whole owner map on each call, and `walk_subtree` calls it once per handle visited, so
// a walk costs handles times owner entries.
std::vector<ObjectHandle> slave_objects(const GraphState& graph, ObjectHandle handle) {
  std::vector<ObjectHandle> slaves;
  for (const auto& [slave, owner] : graph.owners)
    if (owner == handle) slaves.push_back(slave);
  return slaves;
}

std::vector<ObjectHandle> object_subtree(const GraphState& graph, ObjectHandle handle) {
  std::vector<ObjectHandle> subtree;
  walk_subtree(graph, handle, false, [&](ObjectHandle at) { subtree.push_back(at); });
  return subtree;
}

std::vector<ObjectHandle> object_subtree_and_knob_targets(const GraphState& graph, ObjectHandle handle) {
  std::vector<ObjectHandle> reached;
  walk_subtree(graph, handle, true, [&](ObjectHandle at) { reached.push_back(at); });
  return reached;
}

// Looks at the object's own flags and record only; a hidden parent does not make it ineligible,
// unlike in `object_drawn`.
bool object_hit_eligible(const GraphState& graph, ObjectHandle handle) {
  if (!flags_set(graph, handle)) return false;
  const DisplayObject* object = find_display_object(graph, handle);
  if (object == nullptr) return true;
  return object->suppressed == 0 && object->mask_alpha <= 255 && object->alpha_multiplier != 0;
}

// Climbs from the object, testing flags and record at each handle, until a test fails or no parent
// is left. An owned object never climbs: its own flags and record decide in the first round.
bool object_drawn(const GraphState& graph, std::optional<ObjectHandle> handle) {
  if (!handle) return true;
  const bool owned = graph.owners.contains(*handle);
  VisitedHandles visited;
  // A node chain found enabled is enabled from each of its nodes up, so stepping to a node parent needs
  // no second look; an attachment link leads to a chain not seen yet.
  bool chain_enabled = false;
  for (ObjectHandle at = *handle;;) {
    if (!visited.insert(at)) return false;
    if (!flags_set(graph, at)) return false;
    if (const DisplayObject* object = find_display_object(graph, at)) {
      if (object->suppressed != 0 || object->mask_alpha > 255) return false;
      // An owned object is placed by its owner, not by its parent chain.
      if (owned) return object->alpha_multiplier != 0;
      if (object->alpha_multiplier == 0) return false;
    } else if (owned) {
      return true;
    }
    // With A under B as nodes and B attached to C, the chain is tested at A, skipped at B and
    // tested again at C. B's own flags and record are still tested on its round.
    if (!chain_enabled && !node_chain_enabled(graph, at)) return false;
    chain_enabled = true;
    if (const auto parent = node_parent(graph, at)) {
      at = *parent;
    } else if (const auto attached = graph.attachment_parents.find(at); attached != graph.attachment_parents.end()) {
      at = attached->second;
      chain_enabled = false;
    } else {
      return true;
    }
  }
}

// The object's own enabled and draw flags are not read here. A caller that depends on them has to
// ask `object_drawn` as well, as `text_layer_visible` does for a layer's owner.
bool object_visibly_drawn(const GraphState& graph, ObjectHandle handle) {
  VisitedHandles visited;
  for (ObjectHandle at = handle;;) {
    if (!visited.insert(at)) return false;
    if (const DisplayObject* object = find_display_object(graph, at); object != nullptr && object->suppressed != 0)
      return false;
    const WindowObject* window = find_window(graph, at);
    if (window == nullptr) break;
    if (window->shown != 1 || !node_chain_enabled(graph, at)) return false;
    if (window->anchor_kind != 1) break;
    at = window->anchor;
  }
  // An effective transparency of 255 gives 1/256, about 0.0039, and still shows; under a window of
  // opacity 0.2 it falls to about 0.0008 and does not.
  return object_render_opacity(graph, handle) > 0.001f;
}

bool text_layer_visible(RuntimeState& runtime, GraphNeighbours& neighbours, const TextLayerRecord& layer) {
  const GraphState& graph = runtime.graph;
  if (layer.shown != 1 || !object_drawn(graph, layer.owner)) return false;
  if (layer.placement == 0 && !layer.keep_unplaced) return false;
  if (!layer.has_text) return false;
  // The record has to exist, because `object_visibly_drawn` accepts a handle it knows nothing
  // about: no window, no display object, opacity 1.
  if (layer.placement == 1) return graph.windows.contains(layer.window) && object_visibly_drawn(graph, layer.window);
  // A sprite's text child shows with its sprite, as the sprite's picture does.
  if (layer.placement == kTextPlacedOnOwner) return layer.owner && object_visibly_drawn(graph, *layer.owner);
  if (layer.layer_id == kMessageTextLayer || layer.layer_id == kMessageSecondTextLayer)
    return !window_input_active(runtime) && neighbours.messages->message_ui_active(runtime);
  return runtime.input.title_ui_active != 0 || neighbours.scenario->scenario_playback_active(runtime);
}

bool render_source_object(const GraphState& graph, ObjectHandle handle, const ObjectImageCacheEntry& entry) {
  for (std::string_view prefix : kDerivedImagePrefixes)
    if (entry.image_key.starts_with(prefix)) return false;
  // The entry's owner, where set, stands in for the cache key, so a layer is judged by the bitmap
  // of the object it belongs to.
  const DisplayObject* object = find_display_object(graph, entry.owner.value_or(handle));
  if (object == nullptr || !object->primary_bitmap) return false;
  const auto format = graph.bitmap_formats.find(*object->primary_bitmap);
  return format != graph.bitmap_formats.end() && format->second == 1;
}

std::int32_t effective_transparency(const DisplayObject& object) {
  const std::int64_t r = object.mask_alpha;
  if (r > 255) return 256;
  const std::int64_t t = object.transparency;
  const std::int64_t m = object.alpha_multiplier;
  std::int64_t x = t;
  switch (object.blend_mode) {
    // With r 0, m 128 and t 64 the product is 256 * 128 * 192 >> 16 = 96 and the result 160. At m
    // 256 the result is 64, so a lower multiplier makes these modes more transparent.
    case 1:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36: x = 256 - product_shifted(256 - r, m, 256 - t); break;
    // Here the multiplier scales the transparency itself: r 0, m 128 and t 64 give 256 * 64 * 128
    // >> 16 = 32, so a lower multiplier makes these modes more opaque.
    case 2:
    case 3:
    case 4:
    case 192:
    case 193: x = product_shifted(256 - r, t, m); break;
    default: break;
  }
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(x, 0, 256));
}

float effective_object_opacity(const DisplayObject& object) {
  // Has to come before the general formula, which would count the transparency as fading; for a VM
  // effect `render_vm_effect_object` passes it on as the level of the wave.
  if (vm_effect_object(object)) {
    // ((256 - r) * m) >> 8.
    const std::int64_t r = object.mask_alpha;
    // The third factor turns the shift by 16 into one by 8: r 0 and m 128 give 128, an opacity of
    // 0.5.
    return clamp_unit(static_cast<float>(product_shifted(256 - r, object.alpha_multiplier, 256)) / 256.0f);
  }
  if (effect_drawn_background(object)) return 1.0f;
  return clamp_unit(1.0f - static_cast<float>(effective_transparency(object)) / 256.0f);
}

// The display object counts for the starting handle alone; anchor windows add just their window
// opacity. A cycle ends the product where it closes and does not make the result 0, unlike in the
// drawn tests.
float object_render_opacity(const GraphState& graph, ObjectHandle handle) {
  const DisplayObject* object = find_display_object(graph, handle);
  float opacity = object == nullptr ? 1.0f : effective_object_opacity(*object);
  VisitedHandles visited;
  for (ObjectHandle at = handle;;) {
    const WindowObject* window = find_window(graph, at);
    if (window == nullptr || !visited.insert(at)) break;
    opacity *= window->opacity;
    if (window->anchor_kind != 1) break;
    at = window->anchor;
  }
  return clamp_unit(opacity);
}

std::optional<IntPoint> object_position(const GraphState& graph, ObjectHandle handle) {
  if (const DisplayObject* object = find_display_object(graph, handle)) return object->position;
  if (const WindowObject* window = find_window(graph, handle))
    return IntPoint{rounded_saturating_i32(window->x), rounded_saturating_i32(window->y)};
  return std::nullopt;
}

std::optional<IntPoint> object_effective_position(const GraphState& graph, ObjectHandle handle) {
  const DisplayObject* object = find_display_object(graph, handle);
  if (object == nullptr) return object_position(graph, handle);
  IntPoint at{wrapping_add_i32(wrapping_add_i32(object->position.x, object->primary_offset.x), object->secondary_offset.x),
              wrapping_add_i32(wrapping_add_i32(object->position.y, object->primary_offset.y), object->secondary_offset.y)};
  if (object->uses_display_offset != 0) {
    // The offset is rounded before it is added, while `object_screen_position` keeps the fraction:
    // 2.5 moves this position by 3 and the drawn image by 2.5.
    at.x = wrapping_add_i32(at.x, rounded_saturating_i32(graph.global_display_offset.first));
    at.y = wrapping_add_i32(at.y, rounded_saturating_i32(graph.global_display_offset.second));
  }
  return at;
}

std::pair<float, float> object_layer_origin(const GraphState& graph, ObjectHandle handle) {
  if (const auto entry = graph.image_cache.find(handle); entry != graph.image_cache.end())
    return {entry->second.x, entry->second.y};
  // Only the lowest handle of the set is tried. If it has no cached image, the search goes on to
  // the window, not to the next layer.
  if (const auto layers = graph.layer_sets.find(handle); layers != graph.layer_sets.end() && !layers->second.empty())
    if (const auto entry = graph.image_cache.find(*layers->second.begin()); entry != graph.image_cache.end())
      return {entry->second.x, entry->second.y};
  if (const WindowObject* window = find_window(graph, handle)) return {window->x, window->y};
  return {0.0f, 0.0f};
}

std::pair<float, float> window_anchor_chain(const std::map<ObjectHandle, WindowObject>& windows, ObjectHandle handle) {
  std::pair<float, float> sum{0.0f, 0.0f};
  VisitedHandles visited;
  for (ObjectHandle at = handle;;) {
    const auto it = windows.find(at);
    if (it == windows.end() || !visited.insert(at)) break;
    const WindowObject& window = it->second;
    // Anchored windows add their offsets, and their x and y are not read. An offset of (10, 5) on
    // a free window at (100, 50) gives (110, 55).
    if (window.anchor_kind != 1) {
      sum = add(sum, {window.x, window.y});
      break;
    }
    sum = add(sum, {window.anchor_offset_x, window.anchor_offset_y});
    at = window.anchor;
  }
  return sum;
}

DisplayOffsets display_offsets(RuntimeState& runtime, const GraphNeighbours& neighbours) {
  const FramePoint playback = neighbours.effects->playback_display_offset(runtime);
  return {runtime.graph.global_display_offset, {playback.x, playback.y}};
}

ScreenPosition object_screen_position(const GraphState& graph, const DisplayOffsets& offsets, ObjectHandle handle,
                                      const ObjectImageCacheEntry& entry) {
  const ObjectHandle object = entry.owner.value_or(handle);
  const DisplayObject* record = find_display_object(graph, object);
  const std::pair<float, float> display =
      record != nullptr && record->uses_display_offset != 0 ? offsets.global : std::pair<float, float>{0.0f, 0.0f};
  std::pair<float, float> window{0.0f, 0.0f};
  std::pair<float, float> ancestors{0.0f, 0.0f};
  // An owned object is placed by its owner, so adding a window or ancestor position would shift it
  // a second time.
  if (!graph.owners.contains(object)) {
    if (entry.window_binding) window = window_anchor_chain(graph.windows, *entry.window_binding);
    ancestors = object_composite_offset(graph, object);
  }
  // Summed in this grouping so that the float results match the drawn positions exactly.
  const std::pair<float, float> at =
      add(offsets.playback,
          add(add(add({entry.draw_offset_x, entry.draw_offset_y}, add({entry.x, entry.y}, window)), ancestors), display));
  // Saturation keeps a huge priority at its end of the depth range; wrapping would throw it to the
  // opposite end.
  return {at.first, at.second, saturating_add_i32(entry.priority, entry.depth_term)};
}

}  // namespace quillmere::app
