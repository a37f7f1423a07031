/*
 * Draws the runtime's text records onto the CPU raster, skipping those beyond the depth limit or
 * hidden from the frame. A copy of each remaining record takes its window's font settings,
 * position and opacity, so these changes do not pile up in the stored record from one capture to
 * the next. Window data comes from two maps: the message state gives fonts and outline, the graph
 * state gives placement, opacity and clip.
 */
#include "quillmere-app/runtime/src/scene_text_layers.hpp"

#include <algorithm>
#include <vector>

#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/raster/src/text/text_blocks.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"
#include "quillmere-app/text/src/line_breaking.hpp"
#include "quillmere-app/text/src/text_style.hpp"

namespace quillmere::app {

BlockShadow scene_text_shadow(const RuntimeState& runtime, const BitmapText& record) {
  if (record.target) {
    const auto window = runtime.messages.windows.find(*record.target);
    if (window != runtime.messages.windows.end() && window->second.outline_state != kOutlineNeverSet) {
      // The low bit switches the outline on; while it is clear the record has no shadow and the
      // game's setting is not consulted.
      if ((window->second.outline_state & 1) == 0) return std::monostate{};
      return window->second.outline;
    }
  }
  const TextShadowSettings& global = runtime.messages.text_shadow;
  if (global.enabled == 0) return TextShadowSettings{};
  // Concentration is held to 0 through 256: 300 becomes 256 and -5 becomes 0.
  return TextShadowSettings{1, global.x_percent, global.y_percent, std::clamp(global.concentration, 0, 256)};
}

void draw_scene_text_layers(RuntimeState& runtime, GraphService& graph, image::RgbaImage& raster,
                            std::optional<std::int32_t> priority_limit) {
  for (const auto& [key, record] : runtime.messages.text_records) {
    if (priority_limit && record.depth > *priority_limit) continue;
    if (!graph.text_layer_visible(runtime, text_layer_of(record))) continue;
    BitmapText block = record;
    block.style_runs = apply_window_font_settings(runtime.messages.windows, record);
    ClipRect clip;
    if (record.target && runtime.graph.windows.contains(*record.target)) {
      const auto [x, y] = window_anchor_chain(runtime.graph.windows, *record.target);
      block.x += x;
      block.y += y;
      block.colour[3] *= object_render_opacity(runtime.graph, *record.target);
    }
    if (record.target) {
      if (const std::optional<FloatRect> rect = window_clip_rect(runtime.graph, *record.target))
        clip = {true, rect->x, rect->y, rect->width, rect->height};
    }
    const TextBlockLayout layout = text_box_metrics(runtime, graph, record);
    // Built from the moved copy, so the ruby boxes follow the window.
    const std::vector<SpanBox> ruby =
        estimate_span_boxes({block.source_text, block.ruby_spans, block.x, block.y, block.font_size}, layout);
    draw_text_block_cpu(raster, kFormatRgb, block, layout, scene_text_shadow(runtime, record), clip, ruby);
  }
}

}  // namespace quillmere::app
