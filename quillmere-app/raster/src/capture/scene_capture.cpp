/*
 * Paints draw entries into a fresh screen-sized raster, finding each entry's picture by source
 * name in the graph state and passing both to `draw_bitmap_transformed`. The runtime state is only
 * read, and the order of the calls decides what covers what.
 */
#include "quillmere-app/raster/src/capture/scene_capture.hpp"

#include "quillmere-app/raster/src/session/raster_session.hpp"

namespace quillmere::app {
namespace {

void draw_scene_entry(image::RgbaImage& raster, const GraphState& graph, const DrawItem& entry) {
  const auto picture = graph.images.images.find(entry.source_name);
  if (picture == graph.images.images.end()) return;
  draw_bitmap_transformed(raster, picture->second, entry);
}

// An entry kept whatever its priority under a limit: a graph object with a display record.
bool scene_entry_has_display_record(const GraphState& graph, const DrawItem& entry) {
  // An entry without an object stops at the first test, so the optional is not dereferenced while
  // empty.
  return entry.object && graph.display_objects.contains(*entry.object);
}

}  // namespace

image::RgbaImage compose_scene_cpu(const RuntimeState& runtime, std::span<const DrawItem> entries,
                                   const DrawItem* movie, std::optional<std::int32_t> priority_limit,
                                   const SceneTextDrawer& draw_text) {
  const BitmapSize size = runtime.display.screen_size();
  std::optional<image::RgbaImage> raster = new_rgba_raster(size.width, size.height);
  if (!raster) return {};
  // Bytes 3, 7, 11 and so on are the alphas; the black itself rests on `new_rgba_raster` giving
  // zeroed colours.
  for (std::size_t i = 3; i < raster->pixels.size(); i += 4) raster->pixels[i] = 255;

  const GraphState& graph = runtime.graph;
  if (!priority_limit) {
    for (const DrawItem& entry : entries) draw_scene_entry(*raster, graph, entry);
  } else {
    // Two passes alter the stacking: a recorded entry listed last still lies beneath an unrecorded
    // one listed first. With limit 5, unrecorded depth 5 is drawn and 6 is not.
    for (const DrawItem& entry : entries)
      if (scene_entry_has_display_record(graph, entry)) draw_scene_entry(*raster, graph, entry);
    for (const DrawItem& entry : entries)
      if (!scene_entry_has_display_record(graph, entry) && entry.depth <= *priority_limit)
        draw_scene_entry(*raster, graph, entry);
  }
  if (draw_text) draw_text(*raster);
  if (!priority_limit && movie) draw_scene_entry(*raster, graph, *movie);
  // Without the move, returning `*raster` would copy the whole pixel buffer.
  return std::move(*raster);
}

}  // namespace quillmere::app
