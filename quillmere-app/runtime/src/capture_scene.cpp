/*
 * Assembles the scene for a CPU capture from services it refers to only weakly. Each call for the
 * scene locks the whole neighbour set, builds the draw list and the movie entry through it, and
 * lets go when it returns. The text layers come in a separate call that needs only the graph
 * service.
 */
#include "quillmere-app/runtime/src/capture_scene.hpp"

#include <utility>

#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/graph/src/draw/frame_build.hpp"
#include "quillmere-app/runtime/src/scene_text_layers.hpp"

namespace quillmere::app {

DrawListScene::DrawListScene(const GraphNeighbours& neighbours, std::weak_ptr<RasterService> raster,
                             std::weak_ptr<GraphService> graph)
    : messages_(neighbours.messages),
      input_(neighbours.input),
      sound_(neighbours.sound),
      effects_(neighbours.effects),
      scenario_(neighbours.scenario),
      movies_(neighbours.movies),
      game_folder_(neighbours.game_folder),
      fonts_(neighbours.fonts),
      raster_(std::move(raster)),
      graph_(std::move(graph)) {}

std::optional<GraphNeighbours> DrawListScene::neighbours() const {
  // The initialiser is positional, so the locks must follow the member order of GraphNeighbours;
  // raster stands fifth here, unlike in this class.
  GraphNeighbours n{messages_.lock(), input_.lock(),  sound_.lock(),       effects_.lock(), raster_.lock(),
                    scenario_.lock(), movies_.lock(), game_folder_.lock(), fonts_.lock()};
  // One expired service refuses the whole set, so a caller need not test single pointers. The
  // locked copies keep the services alive while the caller holds the result.
  if (!(n.messages && n.input && n.sound && n.effects && n.raster && n.scenario && n.movies && n.game_folder && n.fonts))
    return std::nullopt;
  return n;
}

SceneList DrawListScene::current_scene(RuntimeState& runtime) {
  const std::optional<GraphNeighbours> neighbours = this->neighbours();
  if (!neighbours) return {};  // the session's services are gone
  SceneList scene;
  scene.entries = build_draw_list(runtime, *neighbours);
  scene.movie = active_movie_bitmap(runtime, *neighbours);
  return scene;
}

void DrawListScene::draw_text_layers(RuntimeState& runtime, image::RgbaImage& raster,
                                     std::optional<std::int32_t> priority_limit) {
  if (const std::shared_ptr<GraphService> graph = graph_.lock())
    draw_scene_text_layers(runtime, *graph, raster, priority_limit);
}

}  // namespace quillmere::app
