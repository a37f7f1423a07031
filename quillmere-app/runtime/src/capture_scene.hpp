#pragma once
// What the CPU scene capture draws, as the frame shows it: the frame build's draw list, the playing
// global movie's frame and the text layers. Engine thread only.

#include <memory>
#include <optional>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/raster/src/raster_service.hpp"

namespace quillmere::app {

// The raster and graph services are held weakly: the raster service holds this source.
class DrawListScene final : public SceneSource {
public:
  DrawListScene(GraphNeighbours neighbours, std::weak_ptr<RasterService> raster, std::weak_ptr<GraphService> graph);
  // The draw list and, while the global movie plays and its frame is in the image store, its entry.
  SceneList current_scene(RuntimeState& runtime) override;
  void draw_text_layers(RuntimeState& runtime, image::RgbaImage& raster,
                        std::optional<std::int32_t> priority_limit) override;

private:
  GraphNeighbours neighbours_;
  std::weak_ptr<RasterService> raster_;
  std::weak_ptr<GraphService> graph_;
};

}  // namespace quillmere::app
