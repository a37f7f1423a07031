/*
 * Finds where an object lies and how large it is, and moves it, across the maps of `GraphState`
 * that can each hold part of one object under the same handle. The two queries try those maps in a
 * fixed order and stop at the first answer, while `move_object_to` updates the records side by
 * side so that later queries agree with the move. Windows add a rule of their own: a move first
 * stores the window's offset, and `propagate_anchored_windows` then derives the followers'
 * positions from their stored offsets. A handle missing from a map is skipped there.
 */
#include "quillmere-app/input/src/object_geometry.hpp"

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {
namespace {

constexpr const char* kGeometryTarget = "graph_input";
// The smallest scale a measured side keeps, so a flattened object still has an extent.
constexpr float kGeometryMinScale = 1.1920929e-7f;

// At least 1; NaN counts as 1.
float geometry_side_at_least_one(float side) { return side >= 1.0f ? side : 1.0f; }

std::optional<ObjectExtent> cached_image_size(const GraphState& graph, ObjectHandle handle) {
  const auto entry = graph.image_cache.find(handle);
  if (entry == graph.image_cache.end()) return std::nullopt;
  return ObjectExtent{entry->second.width, entry->second.height};
}

// The stored picture wins over the created size; having neither gives none, which lets
// `object_image_size` go on to the next bitmap.
std::optional<ObjectExtent> bitmap_extent(const GraphState& graph, std::int32_t bitmap) {
  if (const std::optional<BitmapImageEntry> entry = bitmap_image_entry(graph, bitmap))
    return ObjectExtent{entry->width, entry->height};
  if (const auto size = graph.bitmap_sizes.find(bitmap); size != graph.bitmap_sizes.end())
    return ObjectExtent{static_cast<float>(size->second.width), static_cast<float>(size->second.height)};
  return std::nullopt;
}

// A missing flag does not hide the object; a stored one hides it unless it is exactly 1, so 0 and
// 2 both hide.
bool flag_hides(const std::map<ObjectHandle, std::uint8_t>& flags, ObjectHandle handle) {
  const auto flag = flags.find(handle);
  return flag != flags.end() && flag->second != 1;
}

// The side is raised to 1 before scaling and the scale loses its sign, so a mirrored image still
// gets a positive extent: width 0.5 at scale -2 gives 1 * 2 = 2.
FloatRect drawn_image_rect(const GraphState& graph, const DisplayOffsets& offsets, ObjectHandle handle,
                           const ObjectImageCacheEntry& entry) {
  const ScreenPosition at = object_screen_position(graph, offsets, handle, entry);
  const float scale_x = std::max(std::fabs(entry.scale_x), kGeometryMinScale);
  const float scale_y = std::max(std::fabs(entry.scale_y), kGeometryMinScale);
  return {at.x, at.y, geometry_side_at_least_one(entry.width) * scale_x,
          geometry_side_at_least_one(entry.height) * scale_y};
}

// The origin a mode-2 or mode-5 sprite keeps between its position and its image's corner.
std::pair<float, float> sprite_origin_offset(const GraphState& graph, ObjectHandle handle) {
  const auto record = graph.display_objects.find(handle);
  if (record == graph.display_objects.end()) return {0.0f, 0.0f};
  const auto& properties = record->second.properties;
  const auto mode = properties.find("target-object-mode");
  if (mode == properties.end() || (mode->second != 2 && mode->second != 5)) return {0.0f, 0.0f};
  const std::string key = mode->second == 2 ? "mode2-origin-offset" : "mode5-origin-offset";
  // Each axis is looked up by itself, so a sprite that stores only the "-x" property has a y
  // offset of 0.
  const auto read = [&](const char* axis) {
    const auto value = properties.find(fmt::format("{}-{}", key, axis));
    return value == properties.end() ? 0.0f : static_cast<float>(value->second);
  };
  return {read("x"), read("y")};
}

std::string knob_target_position_text(const GraphState& graph, ObjectHandle target) {
  if (const auto record = graph.display_objects.find(target); record != graph.display_objects.end())
    return fmt::format("({}, {})", record->second.position.x, record->second.position.y);
  if (const auto window = graph.windows.find(target); window != graph.windows.end())
    return fmt::format("({}, {})", rounded_saturating_i32(window->second.x), rounded_saturating_i32(window->second.y));
  return "none";
}

void move_knob_base(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle, float x, float y) {
  GraphState& graph = runtime.graph;
  const auto knob = graph.knobs.find(handle);
  if (knob == graph.knobs.end()) return;
  knob->second.base_x = x;
  knob->second.base_y = y;
  // Copied out before the scroll call, so the log lines below need not go back to the knob's
  // record.
  const ObjectHandle target = knob->second.target;
  // The new base has to be stored by now, because this call places the target anew from the knob's
  // record.
  neighbours.input->knob_scroll_to(runtime, handle);
  const auto owner = graph.owners.find(target);
  QM_LOG_FIELDS(platform::log::Level::Info, kGeometryTarget,
                ({"handle", std::to_string(handle)}, {"base_x", fmt::format("{}", x)}, {"base_y", fmt::format("{}", y)},
                 {"target", std::to_string(target)}, {"target_position", knob_target_position_text(graph, target)},
                 {"target_owner", owner == graph.owners.end() ? std::string("none") : std::to_string(owner->second)}),
                "GraphKnobBaseMovedViaObjectPosition");
}

void move_window(GraphState& graph, ObjectHandle handle, float x, float y) {
  const auto window = graph.windows.find(handle);
  if (window == graph.windows.end()) return;
  WindowObject& record = window->second;
  // The offset is refreshed along with the position, or the next move of the anchor would pull the
  // window back to its old place. With the anchor at (100, 50), a move to (130, 70) stores (30,
  // 20), and propagation later adds that to wherever the anchor is.
  if (record.anchor_kind != 0) {
    const auto anchor = graph.windows.find(record.anchor);
    // Leaving here also skips the propagation, so windows anchored to this one stay put as well.
    if (anchor == graph.windows.end()) return;  // anchored to nothing: left as it is
    record.anchor_offset_x = x - anchor->second.x;
    record.anchor_offset_y = y - anchor->second.y;
  } else {
    record.anchor_offset_x = x;
    record.anchor_offset_y = y;
  }
  record.x = x;
  record.y = y;
  // Must follow the two assignments above, since followers are placed from the position stored in
  // this record.
  propagate_anchored_windows(graph, handle);
}

}  // namespace

ObjectExtent object_image_size(const GraphState& graph, ObjectHandle handle) {
  if (const std::optional<ObjectExtent> own = cached_image_size(graph, handle)) return *own;
  if (const auto layers = graph.layer_sets.find(handle); layers != graph.layer_sets.end() && !layers->second.empty())
    if (const std::optional<ObjectExtent> layer = cached_image_size(graph, *layers->second.begin())) return *layer;
  if (const auto record = graph.display_objects.find(handle); record != graph.display_objects.end()) {
    for (const std::optional<std::int32_t>& bitmap :
         {record->second.primary_bitmap, record->second.third_bitmap, record->second.secondary_bitmap})
      if (bitmap)
        if (const std::optional<ObjectExtent> extent = bitmap_extent(graph, *bitmap)) return *extent;
  }
  return ObjectExtent{};
}

std::optional<FloatRect> object_screen_rect(const GraphState& graph, const DisplayOffsets& offsets,
                                            ObjectHandle handle) {
  if (flag_hides(graph.enabled_flags, handle) || flag_hides(graph.draw_enabled_flags, handle)) return std::nullopt;
  if (const auto window = graph.windows.find(handle); window != graph.windows.end()) {
    // The position comes from walking the anchor chain, not from the record's own x and y; only
    // the size is read from the record.
    const auto [x, y] = window_anchor_chain(graph.windows, handle);
    return FloatRect{x, y, geometry_side_at_least_one(window->second.width),
                     geometry_side_at_least_one(window->second.height)};
  }
  if (const auto entry = graph.image_cache.find(handle); entry != graph.image_cache.end() && entry->second.visible == 1)
    return drawn_image_rect(graph, offsets, handle, entry->second);
  if (const auto layers = graph.layer_sets.find(handle); layers != graph.layer_sets.end()) {
    // Walked from the back, so the highest handle with a shown image decides and the members below
    // it are not looked at.
    for (auto member = layers->second.rbegin(); member != layers->second.rend(); ++member) {
      const auto entry = graph.image_cache.find(*member);
      if (entry != graph.image_cache.end() && entry->second.visible != 0)
        return drawn_image_rect(graph, offsets, *member, entry->second);
    }
  }
  return std::nullopt;
}

void move_object_to(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle, float x, float y) {
  GraphState& graph = runtime.graph;
  // Applies to cached images only. For a mode-2 sprite with an x offset of 10, a move to x = 100
  // puts the image at 90, while the knob base, window, display object and node all receive 100.
  const auto [ox, oy] = sprite_origin_offset(graph, handle);
  move_knob_base(runtime, neighbours, handle, x, y);
  if (const auto entry = graph.image_cache.find(handle); entry != graph.image_cache.end()) {
    entry->second.x = x - ox;
    entry->second.y = y - oy;
  }
  if (const auto layers = graph.layer_sets.find(handle); layers != graph.layer_sets.end()) {
    // Each member gets the same corner as the object's own image, so any spacing between the
    // layers' positions is lost on a move.
    for (ObjectHandle member : layers->second) {
      if (const auto entry = graph.image_cache.find(member); entry != graph.image_cache.end()) {
        entry->second.x = x - ox;
        entry->second.y = y - oy;
      }
    }
  }
  move_window(graph, handle, x, y);
  // Only the integer records are rounded; the images, window and node keep the fraction. A move to
  // x = 10.5 stores 11 here and 10.5 in the node.
  const IntPoint position{rounded_saturating_i32(x), rounded_saturating_i32(y)};
  display_object_entry(graph, handle).position = position;
  // Updated only where a record already exists; a move does not create one.
  if (const auto record = graph.object_position_records.find(handle); record != graph.object_position_records.end())
    record->second = position;
  set_node_position(graph, handle, x, y);
}

void propagate_anchored_windows(GraphState& graph, ObjectHandle window) {
  // Explicit stack, depth first in ascending handle order; the visited set ends an anchor cycle.
  std::set<ObjectHandle> visited;
  std::vector<ObjectHandle> pending{window};
  while (!pending.empty()) {
    const ObjectHandle at = pending.back();
    pending.pop_back();
    // Marked before the scan below, so a window anchored to itself, or the starting window reached
    // again through a cycle, is not shifted a second time.
    if (!visited.insert(at).second) continue;
    const auto record = graph.windows.find(at);
    if (record == graph.windows.end()) continue;
    const float px = record->second.x;
    const float py = record->second.y;
    std::vector<ObjectHandle> anchored;
    for (auto& [handle, other] : graph.windows) {
      if (other.anchor_kind != 1 || other.anchor != at || visited.contains(handle)) continue;
      // Positions are final before the window is pushed, so its own followers build on the new
      // values: a parent at (100, 50) with offset (30, 20) gives (130, 70), and a child of that
      // with offset (5, 5) lands at (135, 75).
      other.x = other.anchor_offset_x + px;
      other.y = other.anchor_offset_y + py;
      anchored.push_back(handle);
    }
    // Pushed in reverse because the stack is popped from the back, which makes the lowest handle
    // come out first.
    pending.insert(pending.end(), anchored.rbegin(), anchored.rend());
  }
}

}  // namespace quillmere::app
