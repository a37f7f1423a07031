/*
 * Finds the icon item under a point and resolves which object a pointer test concerns.
 * `hit_test_icon_input_items` first checks that the processor may take the point at all, then
 * tests the layers drawn for it through their masks; the plain item rectangles serve only when no
 * visible layer is bound to its window. In both searches the deepest value of `icon_item_depth`
 * wins, and the later candidate wins a tie. `resolve_pointer_target` is a separate path that
 * follows knobs to their target and decides the hit for windows and layer sets, leaving other
 * objects to its caller.
 */
#include "quillmere-app/input/src/icon_hit_test.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/pointer_hits.hpp"
#include "quillmere-app/input/src/control_layers.hpp"
#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/src/pointer_owner.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kHitTestTarget = "graph_input";

// The pixel at (x, y) of a picture of `width` x `height` held in `pixels` (4 bytes a pixel, rows of
// `width` pixels); none when the point or the row lies outside the data.
const std::uint8_t* hit_mask_pixel(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                                   std::int32_t x, std::int32_t y) {
  // Negative values are rejected first, since the unsigned casts would otherwise turn them into
  // huge coordinates.
  if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= width || static_cast<std::uint32_t>(y) >= height)
    return nullptr;
  // Computed in 64 bits so that large pictures do not wrap: with a width of 10, the point (3, 2)
  // lies at byte (2 x 10 + 3) x 4 = 92.
  const std::uint64_t offset = (std::uint64_t{static_cast<std::uint32_t>(y)} * width + static_cast<std::uint32_t>(x)) * 4;
  // The buffer may hold less than the stated size promises, so the four bytes are checked against
  // its real length.
  if (offset + 4 > pixels.size()) return nullptr;
  return pixels.data() + offset;
}

// A disabled item is never eligible. On an extended processor, an item with bit 0 of
// `current_hit_excluded` set also drops out while it is the selected one.
bool hit_item_eligible(const IconInputProcessor& p, const IconInputItem& item) {
  if (!icon_item_enabled(p.item_states, item.group, item.index)) return false;
  return !(p.extended != 0 && (item.current_hit_excluded & 1) != 0 &&
           icon_item_is_selected(p.selections, item.group, item.index));
}

// Every window from the processor's one along its anchors must be enabled and shown, each met once.
bool hit_window_chain_open(const GraphState& graph, ObjectHandle window) {
  std::set<ObjectHandle> visited;
  ObjectHandle at = window;
  // The walk ends at a handle without a window record or at an anchor kind other than 1, and
  // counts as open if nothing on the way was closed. Meeting a window twice means the anchors form
  // a loop, which is treated as closed and keeps the walk finite.
  for (auto record = graph.windows.find(at); record != graph.windows.end(); record = graph.windows.find(at)) {
    if (!visited.insert(at).second || !node_chain_enabled(graph, at) || record->second.shown != 1) return false;
    if (record->second.anchor_kind != 1) break;
    at = record->second.anchor;
  }
  return true;
}

// Left and top edges belong to the rectangle, right and bottom do not, so neighbours sharing an
// edge never both claim a point: x = 10 with width 20 takes 10 but not 30.
bool hit_point_inside(float px, float py, float x, float y, float width, float height) {
  return x <= px && px < x + width && y <= py && py < y + height;
}

// Items drawn by the processor's control layers: tested where the layers are drawn, through their masks.
std::optional<IconItemHit> hit_test_bound_layers(const IconHitContext& context, std::int32_t processor,
                                                 const IconInputProcessor& p, float x, float y, bool& image_bound) {
  const GraphState& graph = context.runtime.graph;
  std::optional<IconItemHit> best;
  if (graph.image_cache.empty() || graph.icon_input_items.empty()) return best;
  const auto set = graph.icon_input_items.find({kProcessorOwner, processor});
  if (set == graph.icon_input_items.end()) return best;
  // The set's layers in handle order are the cache entries of its layers in handle order; walking them
  // spares a walk over the whole cache.
  for (const ObjectHandle layer : set->second.owned_objects) {
    const auto cached = graph.image_cache.find(layer);
    if (cached == graph.image_cache.end()) continue;
    const ObjectImageCacheEntry& entry = cached->second;
    if (entry.binding_kind == 0 || entry.window_binding != p.window) continue;
    if (entry.visible != 1) continue;
    // Set before the item, size and point are tested: one visible layer on the processor's window
    // is enough to rule out the rectangle fallback, even when the point misses every layer.
    image_bound = true;
    // The cached position indexes the present layout's items, so it is checked against their count
    // before use.
    if (entry.item_position < 0 || static_cast<std::size_t>(entry.item_position) >= p.layout.items.size()) continue;
    const IconInputItem& item = p.layout.items[static_cast<std::size_t>(entry.item_position)];
    if (item.enabled_depth == 0) continue;
    if (!hit_item_eligible(p, item)) {
      QM_LOG_FIELDS(platform::log::Level::Debug, kHitTestTarget,
                    ({"object", fmt::format("{}", processor)}, {"group", fmt::format("{}", item.group)},
                     {"item", fmt::format("{}", item.index)},
                     {"item_enabled", fmt::format("{}", icon_item_enabled(p.item_states, item.group, item.index))},
                     {"current_selection", fmt::format("{}", icon_item_is_selected(p.selections, item.group, item.index))},
                     {"current_selection_hit_excluded", fmt::format("{}", item.current_hit_excluded)}),
                    "skip target-ineligible icon input item");
      continue;
    }
    float width = std::max(entry.width, 0.0f), height = std::max(entry.height, 0.0f);
    // The size of the bitmap now displayed replaces the cached one, so the tested area follows the
    // picture the item shows; the cached size serves only when there is no image entry.
    if (const std::optional<BitmapImageEntry> image = bitmap_image_entry(graph, icon_item_displayed_bitmap(item))) {
      width = image->width;
      height = image->height;
    }
    if (!(width > 0.0f) || !(height > 0.0f)) continue;
    const ScreenPosition at = object_screen_position(graph, context.offsets, layer, entry);
    if (!hit_point_inside(x, y, at.x, at.y, width, height)) continue;
    // Whole pixels from the layer's corner, as the mask lookup needs them: x = 12.75 on a layer at
    // 10 gives column 2.
    const std::int32_t local_x = saturating_i32(std::floor(x - at.x));
    const std::int32_t local_y = saturating_i32(std::floor(y - at.y));
    if (!icon_hit_mask_test(context, processor, item.ordinal, item.mask_bitmap, local_x, local_y)) {
      QM_LOG_FIELDS(platform::log::Level::Debug, kHitTestTarget,
                    ({"object", fmt::format("{}", processor)}, {"group", fmt::format("{}", item.group)},
                     {"item", fmt::format("{}", item.index)}, {"mask_resource", fmt::format("{}", item.mask_bitmap)},
                     {"local_x", fmt::format("{}", local_x)}, {"local_y", fmt::format("{}", local_y)}),
                    "skip icon input item outside target hit mask");
      continue;
    }
    // Equal depths go to the later layer, the one with the higher handle.
    if (!best || icon_item_depth(item) >= icon_item_depth(best->item)) best = IconItemHit{item, local_x, local_y};
  }
  return best;
}

// Items without drawn layers: their own rectangles on the window, without masks.
std::optional<IconItemHit> hit_test_item_rectangles(const GraphState& graph, const IconInputProcessor& p, float x,
                                                    float y) {
  // Stays (0, 0) when the window has no record, so the items' own coordinates are then compared
  // with the point directly.
  float origin_x = 0.0f, origin_y = 0.0f;
  if (const auto record = graph.windows.find(p.window); record != graph.windows.end()) {
    std::tie(origin_x, origin_y) = window_anchor_chain(graph.windows, p.window);
    // Base layouts place their items relative to the window's valid region, so its corner is added
    // to the window's position.
    if (p.layout.base_layout != 0) {
      origin_x += static_cast<float>(record->second.valid_region[0]);
      origin_y += static_cast<float>(record->second.valid_region[1]);
    }
  }
  const float px = x - origin_x, py = y - origin_y;
  std::optional<IconItemHit> best;
  for (const IconInputItem& item : p.layout.items) {
    // Mask -2 marks an item that takes no pointer hits; no mask is looked up on this path, so it
    // has to be tested here.
    if (item.enabled_depth == 0 || item.mask_bitmap == -2 || !hit_item_eligible(p, item)) continue;
    const auto ix = static_cast<float>(item.x), iy = static_cast<float>(item.y);
    if (!hit_point_inside(px, py, ix, iy, static_cast<float>(item.width), static_cast<float>(item.height))) continue;
    if (!best || icon_item_depth(item) >= icon_item_depth(best->item))
      best = IconItemHit{item, rounded_saturating_i32(px - ix), rounded_saturating_i32(py - iy)};
  }
  return best;
}

}  // namespace

// Modes 0 and 1 want any of the first three bytes non-zero, mode 2 the fourth, mode 3 the first
// alone. A pixel of (0, 0, 0, 255) therefore hits in mode 2 only. Negative modes miss, and modes
// above 3 answer `high_modes_hit`, which differs between the two callers in `icon_hit_mask_test`.
// The pixel must not be null.
bool icon_mask_pixel_hit(const std::uint8_t* pixel, std::int64_t mode, bool high_modes_hit) {
  switch (mode) {
    case 0:
    case 1: return pixel[0] != 0 || pixel[1] != 0 || pixel[2] != 0;
    case 2: return pixel[3] != 0;
    case 3: return pixel[0] != 0;
    default: return mode < 0 ? false : high_modes_hit;
  }
}

// Answers none when the processor is missing, its input region does not pass the owner test, a
// window in its anchor chain is closed, or its layout has the pointer switched off. A processor
// without an input region skips the owner test.
std::optional<IconItemHit> hit_test_icon_input_items(const IconHitContext& context, std::int32_t processor, float x,
                                                     float y) {
  RuntimeState& runtime = context.runtime;
  const auto record = runtime.graph.icon_inputs.find(processor);
  if (record == runtime.graph.icon_inputs.end()) return std::nullopt;
  if (const auto region = runtime.graph.input_regions.find(processor); region != runtime.graph.input_regions.end()) {
    if (!collect_live_input_items(runtime, context.hooks, region->second.hit_key, FramePoint{x, y})) return std::nullopt;
  }
  // The owner test may run the hooks; look the processor up again in case they touched the map.
  const auto again = runtime.graph.icon_inputs.find(processor);
  if (again == runtime.graph.icon_inputs.end()) return std::nullopt;
  const IconInputProcessor& p = again->second;
  const GraphState& graph = runtime.graph;
  if (!hit_window_chain_open(graph, p.window)) return std::nullopt;
  if (p.layout.pointer_enabled == 0) return std::nullopt;
  bool image_bound = false;
  std::optional<IconItemHit> hit = hit_test_bound_layers(context, processor, p, x, y, image_bound);
  // A miss on bound layers is final: falling through would let a transparent part of a mask count
  // as a hit through the item's rectangle.
  if (hit || image_bound) return hit;
  return hit_test_item_rectangles(graph, p, x, y);
}

// An input region's area with the same ordinal takes precedence over the item's own mask bitmap.
// The first such area decides alone: disabled misses, no mask hits everywhere, and a point outside
// the mask's data misses. The bitmap is consulted only when no area matches.
bool icon_hit_mask_test(const IconHitContext& context, std::int32_t processor, std::int32_t ordinal,
                        std::int32_t mask_bitmap, std::int32_t local_x, std::int32_t local_y) {
  GraphState& graph = context.runtime.graph;
  if (const auto region = graph.input_regions.find(processor); region != graph.input_regions.end()) {
    for (const RegionHitEntry& entry : region->second.areas) {
      if (entry.ordinal != ordinal) continue;
      if (entry.disabled) return false;
      if (!entry.hit_mask) return true;
      const std::uint8_t* pixel = hit_mask_pixel(*entry.hit_mask, entry.mask_width, entry.mask_height, local_x, local_y);
      return pixel != nullptr && icon_mask_pixel_hit(pixel, entry.mask_mode, false);
    }
  }
  if (mask_bitmap == -2) return false;
  const std::optional<image::RgbaImage> mask = context.graph.bitmap_image(context.runtime, mask_bitmap);
  // Without a mask picture the whole item counts as hit; the caller has already checked its
  // rectangle.
  if (!mask) return true;
  const std::uint8_t* pixel = hit_mask_pixel(mask->pixels, mask->width, mask->height, local_x, local_y);
  if (pixel == nullptr) return false;
  const auto mode = graph.bitmap_mask_modes.find(mask_bitmap);
  // A mask bitmap with no recorded mode is tested by its alpha byte, mode 2.
  return icon_mask_pixel_hit(pixel, mode == graph.bitmap_mask_modes.end() ? 2 : mode->second, true);
}

// Follows knobs first, so knob 5 targeting knob 8 targeting window 3 is tested as window 3. A
// decided answer is final; an undecided one carries the handle reached, so the caller goes on with
// that and not with the knob it passed in.
PointerTargetAnswer resolve_pointer_target(const GraphState& graph, const DisplayOffsets& offsets, ObjectHandle handle,
                                           std::optional<FramePoint> point) {
  std::set<ObjectHandle> met;
  for (auto knob = graph.knobs.find(handle); knob != graph.knobs.end(); knob = graph.knobs.find(handle)) {
    // Knobs that lead back to one already met, or to themselves, have no real target and count as
    // a miss; without this the loop would not end.
    if (!met.insert(handle).second || knob->second.target == handle) return PointerTargetDecided{false};
    handle = knob->second.target;
  }
  // With no point there is nothing to test, but the resolved handle is still of use.
  if (!point) return PointerTargetUndecided{handle};
  if (const auto window = graph.windows.find(handle); window != graph.windows.end()) {
    const auto [wx, wy] = window_anchor_chain(graph.windows, handle);
    const float width = window->second.width, height = window->second.height;
    QM_LOG_FIELDS(platform::log::Level::Trace, kHitTestTarget,
                  ({"object", fmt::format("{}", handle)}, {"layer_id", fmt::format("{}", handle)},
                   {"x", fmt::format("{}", wx)}, {"y", fmt::format("{}", wy)}, {"width", fmt::format("{}", width)},
                   {"height", fmt::format("{}", height)}),
                  "pointer hit surface");
    if (!hit_point_inside(point->x, point->y, wx, wy, width, height)) return PointerTargetDecided{false};
    return PointerTargetDecided{object_hit_mask_bit(graph.display_objects, handle, saturating_i32(point->x - wx),
                                                    saturating_i32(point->y - wy))};
  }
  // An empty layer set is passed over and stays undecided, while a filled one always gives a
  // decided answer.
  if (const auto layers = graph.layer_sets.find(handle); layers != graph.layer_sets.end() && !layers->second.empty()) {
    const std::set<ObjectHandle>& attached = layers->second;
    // Walked from the highest handle down. The first visible layer whose rectangle holds the point
    // decides, even if the mask bit there is clear; layers below it are not tried.
    for (auto slave = attached.rbegin(); slave != attached.rend(); ++slave) {
      const auto entry = graph.image_cache.find(*slave);
      if (entry == graph.image_cache.end() || entry->second.visible == 0) continue;
      const ScreenPosition at = object_screen_position(graph, offsets, *slave, entry->second);
      // The absolute value gives mirrored layers a positive size, and the tiny lower bound keeps a
      // scale of 0 from making the factor zero.
      const float w = std::max(std::fabs(entry->second.scale_x), 1.1920929e-7f) * std::max(entry->second.width, 0.0f);
      const float h = std::max(std::fabs(entry->second.scale_y), 1.1920929e-7f) * std::max(entry->second.height, 0.0f);
      QM_LOG_FIELDS(platform::log::Level::Trace, kHitTestTarget,
                    ({"object", fmt::format("{}", *slave)}, {"x", fmt::format("{}", at.x)},
                     {"y", fmt::format("{}", at.y)}, {"w", fmt::format("{}", w)}, {"h", fmt::format("{}", h)}),
                    "pointer hit layer");
      if (!hit_point_inside(point->x, point->y, at.x, at.y, w, h)) continue;
      // The offset is taken from the attached layer's corner, but the mask asked is that of the
      // object owning the set.
      return PointerTargetDecided{object_hit_mask_bit(graph.display_objects, handle, saturating_i32(point->x - at.x),
                                                      saturating_i32(point->y - at.y))};
    }
    return PointerTargetDecided{false};
  }
  return PointerTargetUndecided{handle};
}

}  // namespace quillmere::app
