/*
 * Works out what each control layer of an icon-input processor should show and writes the
 * differences into the image cache. icon_item_visuals reads the graph state and builds one record
 * per usable layer: bitmap, source rectangle, place and scale. update_icon_input_visual_state runs
 * the surface hook first, then compares these records with the cache entries and rewrites those
 * that differ. The cache entry doubles as the memory of what was last applied, so a second pass
 * without a state change does no drawing work.
 */
#include "quillmere-app/input/src/icon_visuals.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/pointer_targets.hpp"
#include "quillmere-app/input/src/control_layers.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"

namespace quillmere::app {
namespace {

// The bitmap a layer shows: hover-and-selected (extended only), selected, hover, else normal; each only
// when it names a bitmap.
std::int32_t chosen_icon_bitmap(const IconInputItem& item, bool extended, bool selected, bool hovered) {
  // The tests run from most to least specific, so a missing bitmap falls through to the next: a
  // selected and hovered item with hover_selected_bitmap -1 shows its selected bitmap. The normal
  // bitmap is returned untested and may be negative; the caller then finds no image for it.
  if (extended && selected && hovered && item.hover_selected_bitmap >= 0) return item.hover_selected_bitmap;
  if (selected && item.selected_bitmap >= 0) return item.selected_bitmap;
  if (hovered && item.hover_bitmap >= 0) return item.hover_bitmap;
  return item.normal_bitmap;
}

// Compares each field that the update writes, floats exactly, since both sides come from the same
// calculation. scale_x stands for both axes because the update sets them together. Depth is not
// compared, as it is read from the entry itself.
bool visual_matches(const ObjectImageCacheEntry& entry, const IconItemVisual& visual) {
  return entry.image_key == visual.key && entry.source_x == visual.source_x && entry.source_y == visual.source_y &&
         entry.x == visual.x && entry.y == visual.y && entry.width == visual.width && entry.height == visual.height &&
         entry.scale_x == visual.scale;
}

}  // namespace

// A perspective scale in 16.16 fixed point, with half the width as the viewing distance. At width
// 1280, depth 640 gives 640 * 65536 / 1280 = 32768, a scale of 0.5; depth -640 gives 1280 * 65536
// / 640 = 131072, a scale of 2. The integer division drops anything finer than 1/65536.
float icon_depth_scale(std::int32_t depth, std::int32_t width, std::int32_t height) {
  if (depth == 0) return 1.0f;
  const bool fallback = width <= 0 || height <= 0;
  const std::int64_t hw = fallback ? 640 : width / 2;
  // Computed in 64 bits: hw + depth can leave the i32 range, and a divisor of 0 or below has no scale.
  const std::int64_t numerator = depth > 0 ? hw * 65536 : (hw - depth) * 65536;
  // The divisor reaches 0 when the width is 1 (half of it rounds to 0) and the depth is negative;
  // the check below then keeps the scale at 1.
  const std::int64_t divisor = depth > 0 ? hw + depth : hw;
  if (divisor <= 0 || numerator < 0) return 1.0f;
  return static_cast<float>(numerator / divisor) * (1.0f / 65536.0f);
}

std::vector<IconItemVisual> icon_item_visuals(const RuntimeState& runtime, std::int32_t processor) {
  std::vector<IconItemVisual> visuals;
  const GraphState& g = runtime.graph;
  const auto record = g.icon_inputs.find(processor);
  if (record == g.icon_inputs.end()) return visuals;
  const IconInputProcessor& p = record->second;
  const std::optional<IntPoint> valid_origin = window_valid_origin(g, p.window);
  if (!valid_origin) return visuals;
  const auto set = g.icon_input_items.find({kProcessorOwner, processor});
  if (set == g.icon_input_items.end()) return visuals;
  const std::vector<std::int32_t> selections = icon_input_selections(p);
  const std::int32_t width = runtime.display.logical_width;
  const std::int32_t height = runtime.display.logical_height;
  // If either dimension is unusable, both centre coordinates fall back together, under the same
  // condition icon_depth_scale uses, so scale and centre always belong to the same screen.
  const bool fallback = width <= 0 || height <= 0;
  const float centre_x = static_cast<float>(fallback ? 640 : width / 2);
  const float centre_y = static_cast<float>(fallback ? 360 : height / 2);
  for (const ObjectHandle layer : set->second.owned_objects) {
    const auto entry = g.image_cache.find(layer);
    if (entry == g.image_cache.end()) continue;
    const ObjectImageCacheEntry& e = entry->second;
    // item_position indexes the layout's item list. It is tested for below 0 before the cast, as a
    // negative value would turn into a huge unsigned index.
    if (e.binding_kind != 1 || e.window_binding != p.window || e.item_position < 0 ||
        static_cast<std::size_t>(e.item_position) >= p.layout.items.size())
      continue;
    const IconInputItem& item = p.layout.items[static_cast<std::size_t>(e.item_position)];
    IconItemVisual visual;
    visual.layer = layer;
    visual.group = item.group;
    visual.index = item.index;
    // An item's group may be negative or lie past the end of the selection list; such an item
    // counts as unselected instead of reading out of bounds.
    visual.selected = item.group >= 0 && static_cast<std::size_t>(item.group) < selections.size() &&
                      selections[static_cast<std::size_t>(item.group)] == item.index;
    visual.hovered = p.hover_valid == 1 && p.hover_group == item.group && p.hover_item == item.index;
    visual.bitmap = chosen_icon_bitmap(item, p.extended != 0, visual.selected, visual.hovered);
    std::optional<BitmapImageEntry> image = bitmap_image_entry(g, visual.bitmap);
    if (!image) {
      // When the chosen bitmap has no image, the normal one steps in, and visual.bitmap is changed
      // with it so that the later copy and the log name the bitmap really shown. With neither
      // image the layer is left as it is.
      visual.bitmap = item.normal_bitmap;
      image = bitmap_image_entry(g, visual.bitmap);
      if (!image) continue;
    }
    visual.key = image->key;
    visual.source_x = image->x;
    visual.source_y = image->y;
    visual.width = image->width;
    visual.height = image->height;
    const IntPoint origin = icon_item_origin(item, p.layout.base_layout != 0, valid_origin);
    visual.x = static_cast<float>(origin.x);
    visual.y = static_cast<float>(origin.y);
    visual.depth = e.priority;
    if (const auto depth = p.item_depths.find({item.group, item.index});
        depth != p.item_depths.end() && depth->second != 0) {
      visual.scale = icon_depth_scale(depth->second, width, height);
      // The origin moves along the line to the screen centre: with centre 640 and scale 0.5, x 840
      // becomes 640 + 0.5 * 200 = 740. Width and height stay those of the source image; the scale
      // travels separately.
      visual.x = centre_x + visual.scale * (visual.x - centre_x);
      visual.y = centre_y + visual.scale * (visual.y - centre_y);
    }
    visuals.push_back(std::move(visual));
  }
  return visuals;
}

void update_icon_input_visual_state(RuntimeState& runtime, GraphService& graph, const InputHooks& hooks,
                                    std::int32_t processor) {
  // The hook gets the runtime as mutable, so it runs before the processor is looked up; a record
  // found earlier could be stale.
  if (hooks.sync_processor_surfaces) hooks.sync_processor_surfaces(runtime, processor);
  const auto record = runtime.graph.icon_inputs.find(processor);
  if (record == runtime.graph.icon_inputs.end()) return;
  const ObjectHandle window = record->second.window;
  for (const IconItemVisual& visual : icon_item_visuals(runtime, processor)) {
    const auto entry = runtime.graph.image_cache.find(visual.layer);
    // The entry is looked up anew for each visual because the calls further down also take the
    // mutable runtime. The visuals are copies, so rewriting the cache does not disturb the loop.
    if (entry == runtime.graph.image_cache.end() || visual_matches(entry->second, visual)) continue;
    ObjectImageCacheEntry& e = entry->second;
    e.image_key = visual.key;
    e.source_x = visual.source_x;
    e.source_y = visual.source_y;
    e.x = visual.x;
    e.y = visual.y;
    e.width = visual.width;
    e.height = visual.height;
    e.scale_x = e.scale_y = visual.scale;
    // The layer gets its window as target only after the copy of the bitmap's text reports
    // success.
    if (duplicate_bitmap_text(runtime, graph, visual.layer, visual.bitmap, visual.depth, 0, 0, visual.x, visual.y))
      set_bitmap_text_target(runtime, visual.layer, window);
    QM_LOG_FIELDS(platform::log::Level::Debug, "graph_input",
                  ({"object", fmt::format("{}", processor)}, {"layer_id", fmt::format("{}", visual.layer)},
                   {"resource_id", fmt::format("{}", visual.bitmap)}, {"selected", fmt::format("{}", visual.selected)},
                   {"hovered", fmt::format("{}", visual.hovered)}, {"key", visual.key}),
                  "updated icon input visual state");
  }
}

}  // namespace quillmere::app
