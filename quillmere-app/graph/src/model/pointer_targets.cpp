/*
 * Decides which object or input region the pointer reaches, and keeps the records behind that
 * decision. A knob counts as hit only if nothing with a greater order key claims the same point;
 * object_under_pointer asks the pointer targets, the keyboard scopes, the selection items and the
 * input regions in turn. Regions yield one keyed result per area, misses included. The release
 * functions take these records apart again, moving out what they still need before erasing its
 * holder.
 */
#include "quillmere-app/graph/src/model/pointer_targets.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quillmere-app/graph/src/calls/debug_ring.hpp"
#include "quillmere-app/graph/src/model/knobs_groups.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

// Whether the point lies on the screen, an unset side counting as 1280 or 720.
bool pointer_on_screen(const RuntimeState& runtime, float x, float y) {
  const BitmapSize screen = runtime.display.screen_size();
  return x >= 0.0f && y >= 0.0f && x < static_cast<float>(screen.width) && y < static_cast<float>(screen.height);
}

bool covers_key(const std::vector<KeyedHit>& hits, std::uint32_t key) {
  // Strictly greater: a hit with the same key as the knob does not cover it.
  return std::any_of(hits.begin(), hits.end(), [&](const KeyedHit& entry) { return entry.hit && entry.key > key; });
}

// The area's top-left corner: the drawn position of the item object it is linked to, when the
// processor's item record owns a cached image of that object; else the window's corner plus its offset.
IntPoint area_corner(const GraphState& graph, const DisplayOffsets& offsets, const ControlLayerSet* items,
                     const InputRegionArea& area, IntPoint window) {
  // The linked object is matched through the cached image's hit handle, while ownership is checked
  // on the cache key. The first match in cache order gives the corner.
  if (items != nullptr) {
    for (const auto& [key, entry] : graph.image_cache) {
      if (entry.hit_handle != area.linked_object || !items->owned_objects.contains(key)) continue;
      const ScreenPosition at = object_screen_position(graph, offsets, key, entry);
      return {saturating_i32(at.x), saturating_i32(at.y)};
    }
  }
  return {wrapping_add_i32(window.x, area.offset_x), wrapping_add_i32(window.y, area.offset_y)};
}

bool mask_pixel_hits(const InputRegionArea& area, std::uint64_t dx, std::uint64_t dy) {
  if (dx >= area.mask_width || dy >= area.mask_height) return false;
  // Four bytes per pixel: in a mask 8 wide, (3, 2) starts at byte (3 + 8 * 2) * 4 = 76.
  const std::uint64_t at = (dx + std::uint64_t{area.mask_width} * dy) * 4;
  // area_hit calls this only after it has found a mask, which the dereference depends on.
  const std::vector<std::uint8_t>& mask = *area.hit_mask;
  // A mask shorter than its stated size has no pixels past its end.
  if (at + 4 > mask.size()) return false;
  // The mode selects the bytes that count: any of the first three for 0 and 1, the fourth for 2,
  // the first for 3. Another mode never hits.
  switch (area.mask_mode) {
    case 0:
    case 1: return mask[at] != 0 || mask[at + 1] != 0 || mask[at + 2] != 0;
    case 2: return mask[at + 3] != 0;
    case 3: return mask[at] != 0;
    default: return false;
  }
}

bool area_hit(const InputRegionArea& area, std::int64_t dx, std::int64_t dy) {
  // Negative distances are refused here, which is what makes the unsigned casts below valid.
  if (dx < 0 || dy < 0 || area.disabled) return false;
  if (dx >= area.width || dy >= area.height) return false;
  if (!area.hit_mask) return true;
  return mask_pixel_hits(area, static_cast<std::uint64_t>(dx), static_cast<std::uint64_t>(dy));
}

// The processor's id has no enabled flag, or a non-zero one.
bool processor_enabled(const GraphState& graph, std::int32_t id) {
  const auto flag = graph.enabled_flags.find(id);
  return flag == graph.enabled_flags.end() || flag->second != 0;
}

}  // namespace

// Keeps the list in descending key order, with a newcomer ahead of its equals: adding key 5 to 9,
// 5, 2 places it between 9 and the old 5. The key is the one the object has at this moment;
// without a key it counts as 0.
void register_pointer_target(GraphState& graph, ObjectHandle handle) {
  const std::uint32_t key = object_order_key(graph, handle).value_or(0);
  PointerTargetList& list = graph.pointer_targets;
  const auto at = std::find_if(list.begin(), list.end(), [&](const PointerTarget& entry) { return entry.order_key <= key; });
  list.insert(at, PointerTarget{key, handle});
}

std::optional<KnobHit> object_under_pointer(RuntimeState& runtime, GraphNeighbours& neighbours, float x, float y,
                                            ObjectHandle knob, ObjectHandle target, bool enabled) {
  if (!enabled) return std::nullopt;
  InputService& input = *neighbours.input;
  const std::optional<FloatRect> rect = input.knob_under_pointer(runtime, target);
  if (!rect) return std::nullopt;
  // Written as a negated conjunction so that a NaN coordinate counts as outside. The right and
  // bottom edges are excluded.
  if (!(rect->x <= x && x < rect->x + rect->width && rect->y <= y && y < rect->y + rect->height)) return std::nullopt;
  const GraphState& graph = runtime.graph;
  // The key comes from the knob, whereas the rectangle above came from its target.
  const std::uint32_t key = object_order_key(graph, knob).value_or(0);
  if (input.input_configuration_flag(runtime) == 0) return std::nullopt;

  // Kind 1 is the kind that hit_test_input_regions accepts; with another kind it returns no
  // results.
  const PointerState pointer{1, x, y};
  if (pointer_on_screen(runtime, x, y)) {
    for (const PointerTarget& entry : graph.pointer_targets) {
      // A target whose key is not above the knob's cannot cover it, so it is skipped before the
      // resolve call.
      if (entry.order_key <= key || !object_hit_eligible(graph, entry.handle)) continue;
      const auto [hit, value] = input.resolve_pointer_target(runtime, entry.handle, pointer);
      // Both parts are needed: a target that reports a hit with value 0 does not block the knob.
      if (hit && value != 0) return std::nullopt;
    }
  }
  if (keyboard_scope_covered(runtime.input, key)) return std::nullopt;
  const std::vector<KeyedHit> items = input.selection_hits_at_pointer(runtime, pointer);
  const std::vector<KeyedHit> regions = hit_test_input_regions(runtime, neighbours, pointer);
  if (covers_key(items, key) || covers_key(regions, key)) return std::nullopt;
  return KnobHit{key, knob};
}

std::vector<KeyedHit> hit_test_input_regions(RuntimeState& runtime, GraphNeighbours& neighbours,
                                             const PointerState& pointer) {
  std::vector<KeyedHit> hits;
  if (pointer.kind != 1 || !pointer_on_screen(runtime, pointer.x, pointer.y)) return hits;
  const GraphState& graph = runtime.graph;
  if (graph.input_regions.empty()) return hits;
  // Saturated to 32 bits but held in 64, so subtracting a corner below cannot overflow.
  const std::int64_t px = saturating_i32(pointer.x);
  const std::int64_t py = saturating_i32(pointer.y);
  const DisplayOffsets offsets = display_offsets(runtime, neighbours);
  for (const auto& [id, region] : graph.input_regions) {
    if (!object_hit_eligible(graph, region.window)) continue;
    const auto [wx, wy] = window_anchor_chain(graph.windows, region.window);
    const IntPoint window{saturating_i32(wx), saturating_i32(wy)};
    // Item records use a two-part key, 1 and the processor id; release_icon_input_processor looks
    // them up the same way. Without a record, areas are placed by window and offset.
    const auto items = graph.icon_input_items.find({1, id});
    const ControlLayerSet* item = items == graph.icon_input_items.end() ? nullptr : &items->second;
    for (const InputRegionArea& area : region.areas) {
      const IntPoint corner = area_corner(graph, offsets, item, area, window);
      // A window corner at x = 100 with an area offset of 20 puts the corner at 120, so a pointer
      // at 125 tests dx = 5. Misses are pushed too, and readers must look at the hit flag.
      hits.push_back({region.hit_key, area_hit(area, px - corner.x, py - corner.y)});
    }
  }
  return hits;
}

void unregister_input_region(RuntimeState& runtime, std::int32_t processor) {
  GraphState& graph = runtime.graph;
  const auto it = graph.input_regions.find(processor);
  if (it == graph.input_regions.end()) return;
  // Moved out before the erase because the scope key and the window are needed once the map entry
  // is gone.
  const InputRegion region = std::move(it->second);
  graph.input_regions.erase(it);
  // A region that holds a scope gives up only that; its pointer target flag is consulted only when
  // there is no scope.
  if (region.holds_scope) {
    release_input_scopes(runtime.input, region.scope_key);
  } else if (region.pointer_target) {
    unregister_pointer_target(graph.pointer_targets, region.window);
  }
}

void release_icon_input_processor(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t processor) {
  unregister_input_region(runtime, processor);
  GraphState& graph = runtime.graph;
  const auto items = graph.icon_input_items.find({1, processor});
  if (items == graph.icon_input_items.end()) return;
  // The set is taken out first, since erasing the item record would destroy it before the loop.
  // Each owned handle then loses its cached image, its node and its text record.
  const std::set<ObjectHandle> owned = std::move(items->second.owned_objects);
  graph.icon_input_items.erase(items);
  for (ObjectHandle handle : owned) {
    graph.image_cache.erase(handle);
    remove_object_node(graph, handle);
    neighbours.messages->remove_bitmap_text_record(runtime, handle);
  }
}

// Gives one answer per group, with -1 where nothing is selected. Without declared groups the count
// comes from the items: groups 0 and 3 give four answers, and items with only negative groups give
// none.
std::vector<std::int32_t> icon_input_selections(const IconInputProcessor& processor) {
  std::int64_t count = static_cast<std::int64_t>(processor.layout.groups.size());
  if (count == 0 && !processor.layout.items.empty()) {
    std::int32_t largest = std::numeric_limits<std::int32_t>::min();
    for (const IconInputItem& item : processor.layout.items) largest = std::max(largest, item.group);
    count = largest >= 0 ? std::int64_t{largest} + 1 : 0;
  }
  // The cap also bounds the allocation when an item carries a very large group number; the loop
  // below drops selections beyond it.
  std::vector<std::int32_t> answer(static_cast<std::size_t>(std::min<std::int64_t>(count, kMaxIconInputSelections)), -1);
  for (const auto& [group, item] : processor.selections)
    if (group >= 0 && static_cast<std::size_t>(group) < answer.size()) answer[static_cast<std::size_t>(group)] = item;
  return answer;
}

// Adds up the owned objects of the item records that carry this bitmap. An item without owned
// objects adds nothing, so 0 does not prove that no record exists.
std::uint64_t group_member_counter_sum(const std::map<IconInputItemKey, ControlLayerSet>& items, std::int32_t bitmap) {
  std::uint64_t sum = 0;
  for (const auto& [key, item] : items)
    if (item.bitmap == bitmap) sum += item.owned_objects.size();
  return sum;
}

// True once one window passes all tests: an enabled processor with items is bound to it, it is
// visibly drawn, it is not the current message window, it covers the logical screen, and its item
// records own at least one object.
bool window_input_active(const RuntimeState& runtime) {
  const GraphState& graph = runtime.graph;
  if (graph.icon_inputs.empty()) return false;
  // At least 1, so an unset logical size cannot let a window of zero extent count as covering the
  // screen.
  const float screen_width = static_cast<float>(std::max(1, runtime.display.logical_width));
  const float screen_height = static_cast<float>(std::max(1, runtime.display.logical_height));
  for (const auto& [handle, record] : graph.windows) {
    const bool bound = std::any_of(graph.icon_inputs.begin(), graph.icon_inputs.end(), [&](const auto& entry) {
      return entry.second.window == handle && !entry.second.layout.items.empty() && processor_enabled(graph, entry.first);
    });
    if (!bound || !object_visibly_drawn(graph, handle)) continue;
    if (runtime.messages.current_message_window == handle) continue;
    // The shown part: the view extent where positive, else the whole surface. NaN compares false.
    const float width = record.view_width > 0.0f ? record.view_width : record.width;
    const float height = record.view_height > 0.0f ? record.view_height : record.height;
    if (!(width >= screen_width && height >= screen_height)) continue;
    if (group_member_counter_sum(graph.icon_input_items, handle) != 0) return true;
  }
  return false;
}

// Runs through all the record kinds without stopping at the first match, since one handle may
// appear in several. The result tells whether any of them held it.
bool forget_pointer_input_records(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle) {
  GraphState& graph = runtime.graph;
  bool removed = false;
  if (graph.knobs.erase(handle) > 0) {
    removed = true;
    // The watch list and the active knob refer to the knob by handle, so they are cleared together
    // with its record.
    remove_from_handle_queue(graph.knob_watch_list, handle);
    if (graph.active_knob == handle) graph.active_knob = 0;
  }
  removed |= std::erase_if(graph.pointer_targets, [&](const PointerTarget& entry) { return entry.handle == handle; }) > 0;
  removed |= release_group_object(graph, handle);
  // A window record is dropped only when is_window is 1; others stay in the map.
  if (const auto window = graph.windows.find(handle); window != graph.windows.end() && window->second.is_window == 1) {
    graph.windows.erase(window);
    removed = true;
  }
  if (graph.icon_inputs.erase(handle) > 0) {
    removed = true;
    // The handle doubles as the processor id here, and this cleanup runs only if an icon input was
    // registered under it.
    release_icon_input_processor(runtime, neighbours, handle);
  }
  return removed;
}

}  // namespace quillmere::app
