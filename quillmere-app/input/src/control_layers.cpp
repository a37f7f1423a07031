/*
 * Builds the sprite layers that show the icon items of a control layout on a surface, and finds
 * them again later. Each set of layers is filed in icon_input_items under its owner, which is
 * either an input processor or the surface itself. Configuring first checks whether the filed set
 * still fits and returns early if so; otherwise it destroys the old layers and makes one for each
 * visible item. The image cache entry of a layer records its surface and item position, and both
 * the check and the later search read these back.
 */
#include "quillmere-app/input/src/control_layers.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kControlLayerTarget = "graph_input";

// Whether the item shows a picture: it takes part and its displayed bitmap has an image-store entry.
bool control_item_visible(const GraphState& graph, const IconInputItem& item) {
  // This test must agree with visible_icon_items, which decides what gets a layer. If the two
  // differed on an item, control_set_unchanged would not match and every call would rebuild the
  // set.
  if (item.enabled_depth == 0) return false;
  const auto slot = graph.bitmap_slots.find(icon_item_displayed_bitmap(item));
  return slot != graph.bitmap_slots.end() && graph.images.images.contains(slot->second.key);
}

// The number of visible items when the set was built from `layout` on `surface` and its layers show
// exactly those items, in order; none otherwise. Every pointer move asks this of every processor, so it
// walks the layers and items side by side without building lists.
std::optional<std::int32_t> control_set_unchanged(const GraphState& graph, const ControlLayerSet& set,
                                                  std::int32_t surface, const IconInputLayout& layout) {
  // An equal layout is not enough: a bitmap can gain or lose its image while the layout stays the
  // same, so the items are walked as well.
  if (set.bitmap != surface || !(set.layout == layout)) return std::nullopt;
  auto layer = set.owned_objects.begin();
  // The item position the next layer shows (negative positions skipped).
  const auto next_shown = [&]() -> std::optional<std::int32_t> {
    // The set yields layers in handle order, so a match relies on later items having received
    // higher handles.
    for (; layer != set.owned_objects.end(); ++layer) {
      const auto entry = graph.image_cache.find(*layer);
      // A layer that lost its cache entry is passed over, as is one now bound elsewhere. Its item
      // then finds no partner and the set is rebuilt.
      if (entry == graph.image_cache.end()) continue;
      const ObjectImageCacheEntry& e = entry->second;
      if (e.binding_kind != 1 || e.window_binding != surface || e.item_position < 0) continue;
      // The return leaves the loop before its own increment runs; without this step the next call
      // would give the same layer again.
      ++layer;
      return e.item_position;
    }
    return std::nullopt;
  };
  std::int32_t count = 0;
  for (std::size_t i = 0; i < layout.items.size(); ++i) {
    if (!control_item_visible(graph, layout.items[i])) continue;
    const std::optional<std::int32_t> shown = next_shown();
    // With items 0, 1 and 2 and item 1 hidden, the layers must show 0 and then 2. Once item 1
    // becomes visible, the next layer still shows 2 and the comparison fails.
    if (!shown || *shown != static_cast<std::int32_t>(i)) return std::nullopt;
    ++count;
  }
  // A layer left over belongs to an item that is no longer visible, so the set is out of date.
  if (next_shown()) return std::nullopt;
  return count;
}

// Takes the set out of the map and destroys its layers; nothing when there is none.
void drop_control_set(RuntimeState& runtime, GraphService& graph, IconInputItemKey key) {
  const auto it = runtime.graph.icon_input_items.find(key);
  if (it == runtime.graph.icon_input_items.end()) return;
  // The handles are moved out first because erasing the record destroys the set that held them.
  // While the layers are being destroyed, the map no longer lists them.
  const std::set<ObjectHandle> layers = std::move(it->second.owned_objects);
  runtime.graph.icon_input_items.erase(it);
  destroy_control_layers(runtime, graph, layers);
}

// An item counts as enabled unless its processor holds a state of 0 for it. Without a processor,
// or without a state for the item, it is enabled.
bool layer_item_enabled(const IconInputProcessor* processor, const IconInputItem& item) {
  if (processor == nullptr) return true;
  const auto state = processor->item_states.find({item.group, item.index});
  return state == processor->item_states.end() || state->second != 0;
}

}  // namespace

std::vector<VisibleIconItem> visible_icon_items(const GraphState& graph, const IconInputLayout& layout) {
  std::vector<VisibleIconItem> visible;
  for (std::size_t i = 0; i < layout.items.size(); ++i) {
    const IconInputItem& item = layout.items[i];
    if (item.enabled_depth == 0) continue;
    const std::optional<BitmapImageEntry> entry = bitmap_image_entry(graph, icon_item_displayed_bitmap(item));
    if (!entry) continue;
    // The position is the index in layout.items, not in this list: with item 0 hidden, the first
    // entry has position 1. Callers use it to get back to the item.
    visible.push_back({static_cast<std::int32_t>(i), entry->key, entry->x, entry->y, entry->width, entry->height});
  }
  return visible;
}

// The first two numbers of the valid region are its left and top. Without a window record there is
// no origin, and icon_item_origin then leaves items where they are.
std::optional<IntPoint> window_valid_origin(const GraphState& graph, ObjectHandle window) {
  const auto record = graph.windows.find(window);
  if (record == graph.windows.end()) return std::nullopt;
  return IntPoint{record->second.valid_region[0], record->second.valid_region[1]};
}

// Only a base layout is shifted: an item at (10, 20) in a window with origin (100, 50) lands at
// (110, 70). The sums saturate, so extreme coordinates stop at the limit of the type instead of
// overflowing.
IntPoint icon_item_origin(const IconInputItem& item, bool base_layout, std::optional<IntPoint> valid_origin) {
  if (!base_layout || !valid_origin) return {item.x, item.y};
  return {saturating_add_i32(item.x, valid_origin->x), saturating_add_i32(item.y, valid_origin->y)};
}

// A layer is spread over the image cache, the object nodes and the bitmap texts, and must leave
// all three. The record in icon_input_items is not touched here; drop_control_set takes that out
// beforehand.
void destroy_control_layers(RuntimeState& runtime, GraphService& graph, const std::set<ObjectHandle>& layers) {
  for (const ObjectHandle layer : layers) {
    runtime.graph.image_cache.erase(layer);
    graph.remove_object_node(runtime, layer);
    remove_bitmap_text_record(runtime, graph, layer);
  }
}

// Returns the number of layers in the set, whether it was kept or rebuilt. A kept set also keeps
// its layer handles.
std::int32_t configure_control_surfaces(RuntimeState& runtime, GraphService& graph, std::uint8_t owner_kind,
                                        std::int32_t owner, std::int32_t surface, const IconInputLayout& layout) {
  GraphState& g = runtime.graph;
  const IconInputItemKey key{owner_kind, owner};
  if (const auto existing = g.icon_input_items.find(key); existing != g.icon_input_items.end())
    if (const std::optional<std::int32_t> count = control_set_unchanged(g, existing->second, surface, layout)) return *count;
  const std::vector<VisibleIconItem> visible = visible_icon_items(g, layout);

  drop_control_set(runtime, graph, key);
  // A processor that takes over a surface also removes the set the surface owned itself, or both
  // would draw there. The reverse does not happen: configuring a surface leaves the sets of
  // processors alone.
  if (owner_kind == kProcessorOwner) drop_control_set(runtime, graph, {kSurfaceOwner, surface});

  // For a surface owner the pointer stays null, and layer_item_enabled then treats every item as
  // enabled.
  const auto processor_it = owner_kind == kProcessorOwner ? g.icon_inputs.find(owner) : g.icon_inputs.end();
  const IconInputProcessor* processor = processor_it == g.icon_inputs.end() ? nullptr : &processor_it->second;
  const std::optional<IntPoint> valid_origin = window_valid_origin(g, surface);
  const bool base = layout.base_layout != 0;

  ControlLayerSet set;
  set.bitmap = surface;
  set.layout = layout;
  for (const VisibleIconItem& shown : visible) {
    const IconInputItem& item = layout.items[static_cast<std::size_t>(shown.position)];
    const ObjectHandle layer = take_generated_object_handle(g);
    graph.attach_sprite_node(runtime, layer, 0, 0);
    const IntPoint origin = icon_item_origin(item, base, valid_origin);
    const std::int32_t depth = icon_item_depth(item);
    ObjectImageCacheEntry entry;
    entry.image_key = shown.key;
    // Kind 1 together with the surface and the item position is how control_set_unchanged and
    // matching_icon_item recognise these layers. A change to any of the three has to be made there
    // too.
    entry.binding_kind = 1;
    entry.window_binding = surface;
    entry.item_position = shown.position;
    entry.hit_handle = layer;
    entry.x = static_cast<float>(origin.x);
    entry.y = static_cast<float>(origin.y);
    entry.width = shown.width;
    entry.height = shown.height;
    entry.source_x = shown.source_x;
    entry.source_y = shown.source_y;
    entry.priority = depth;
    // A disabled item still gets its layer, only hidden, so it counts in the result and the set
    // still matches the layout on the next call.
    entry.visible = layer_item_enabled(processor, item) ? 1 : 0;
    g.image_cache.insert_or_assign(layer, std::move(entry));
    const std::int32_t bitmap = icon_item_displayed_bitmap(item);
    // Text drawn on the item's bitmap is copied to the layer at the same origin and depth. The
    // target is set only when there was a text to copy.
    if (duplicate_bitmap_text(runtime, graph, layer, bitmap, depth, 0, 0, static_cast<float>(origin.x),
                              static_cast<float>(origin.y)))
      set_bitmap_text_target(runtime, layer, surface);
    set.owned_objects.insert(layer);
    set.visible_items.insert(shown.position);
    if (runtime.graph_calls.debug_ring_enabled) {
      // Logs the origin that was really added, which is (0, 0) when the layout is not a base
      // layout or the window has no record.
      const IntPoint used = base && valid_origin ? *valid_origin : IntPoint{};
      push_debug_log_line(runtime.graph_calls,
                          fmt::format("surface #{} control layer #{} group={} index={} selected={} resource=#{} {} "
                                      "rect=({},{} {}x{}) descriptor=({}, {}) valid_origin=({}, {}) z={}",
                                      surface, layer, item.group, item.index, item.selected, bitmap, shown.key,
                                      origin.x, origin.y, shown.width, shown.height, item.x, item.y, used.x, used.y,
                                      depth));
    }
  }
  // The count is read before the set is moved into the map.
  const auto made = static_cast<std::int32_t>(set.owned_objects.size());
  // emplace leaves an existing record as it is, and the new set with its handles would then be
  // lost. Dropping the key once more makes sure the place is free.
  drop_control_set(runtime, graph, key);
  g.icon_input_items.emplace(key, std::move(set));
  return made;
}

// The window is both the owner and the surface drawn on. The logged region count includes hidden
// items and the layer count does not: five items with two hidden give 5 and 3.
void configure_surface_controls(RuntimeState& runtime, GraphService& graph, std::int32_t window,
                                const IconInputLayout& layout) {
  const std::int32_t count = configure_control_surfaces(runtime, graph, kSurfaceOwner, window, window, layout);
  QM_LOG_FIELDS(platform::log::Level::Debug, kControlLayerTarget,
                ({"surface", fmt::format("{}", window)}, {"region_count", fmt::format("{}", layout.items.size())},
                 {"layer_count", fmt::format("{}", count)}),
                "GraphConfigureSurfaceControls");
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format("surface #{} configure controls regions={} drawable={}", window,
                                                         layout.items.size(), count));
}

// Finds the layers that show one item of a processor, named by group and index. The result is
// empty when the processor, its set or the item is missing, or when the item has no layer because
// it is not visible.
std::vector<ObjectHandle> matching_icon_item(const GraphState& graph, std::int32_t processor, std::int32_t group,
                                             std::int32_t item) {
  std::vector<ObjectHandle> handles;
  const auto record = graph.icon_inputs.find(processor);
  const auto set = graph.icon_input_items.find({kProcessorOwner, processor});
  if (record == graph.icon_inputs.end() || set == graph.icon_input_items.end()) return handles;
  const std::vector<IconInputItem>& items = record->second.layout.items;
  // If two items share group and index, the first in the layout is taken.
  const auto found = std::find_if(items.begin(), items.end(),
                                  [&](const IconInputItem& i) { return i.group == group && i.index == item; });
  if (found == items.end()) return handles;
  for (const ObjectHandle layer : set->second.owned_objects) {
    const auto entry = graph.image_cache.find(layer);
    if (entry == graph.image_cache.end()) continue;
    const ObjectImageCacheEntry& e = entry->second;
    // item_position was filled from the place in layout.items, so this comparison needs the item's
    // ordinal to equal that place.
    if (e.binding_kind == 1 && e.window_binding == record->second.window && e.item_position == found->ordinal)
      handles.push_back(layer);
  }
  return handles;
}

}  // namespace quillmere::app
