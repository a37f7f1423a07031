#include "quillmere-app/runtime/src/capture_scene.hpp"

#include <utility>

#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/graph/src/draw/frame_build.hpp"
#include "quillmere-app/runtime/src/scene_text_layers.hpp"

namespace quillmere::app {

DrawListScene::DrawListScene(GraphNeighbours neighbours, std::weak_ptr<RasterService> raster,
                             std::weak_ptr<GraphService> graph)
    : neighbours_(std::move(neighbours)), raster_(std::move(raster)), graph_(std::move(graph)) {
  neighbours_.raster = nullptr;
}

SceneList DrawListScene::current_scene(RuntimeState& runtime) {
  GraphNeighbours neighbours = neighbours_;
  neighbours.raster = raster_.lock();
  SceneList scene;
  scene.entries = build_draw_list(runtime, neighbours);
  scene.movie = active_movie_bitmap(runtime, neighbours);
  return scene;
}

void DrawListScene::draw_text_layers(RuntimeState& runtime, image::RgbaImage& raster,
                                     std::optional<std::int32_t> priority_limit) {
  if (const std::shared_ptr<GraphService> graph = graph_.lock())
    draw_scene_text_layers(runtime, *graph, raster, priority_limit);
}

}  // namespace quillmere::app
