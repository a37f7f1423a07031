#pragma once
// What the CPU scene capture draws, as the frame shows it: the frame build's draw list, the playing
// global movie's frame and the text layers. Engine thread only.

#include <memory>
#include <optional>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/raster/src/raster_service.hpp"

namespace quillmere::app {

// Every service is held weakly: the raster service holds this source, and services this one reads
// hold the raster (the text records do), so owning them here would keep a session's whole service set
// alive after the session. The library sets every neighbour; a capture after one of them went (or
// without one) draws nothing.
class DrawListScene final : public SceneSource {
public:
  DrawListScene(const GraphNeighbours& neighbours, std::weak_ptr<RasterService> raster,
                std::weak_ptr<GraphService> graph);
  // The draw list and, while the global movie plays and its frame is in the image store, its entry.
  SceneList current_scene(RuntimeState& runtime) override;
  void draw_text_layers(RuntimeState& runtime, image::RgbaImage& raster,
                        std::optional<std::int32_t> priority_limit) override;

private:
  // The neighbours again while every one of them exists.
  [[nodiscard]] std::optional<GraphNeighbours> neighbours() const;

  std::weak_ptr<MessageService> messages_;
  std::weak_ptr<InputService> input_;
  std::weak_ptr<SoundService> sound_;
  std::weak_ptr<EffectsService> effects_;
  std::weak_ptr<ScenarioService> scenario_;
  std::weak_ptr<MovieService> movies_;
  std::weak_ptr<GameFolderService> game_folder_;
  std::weak_ptr<FontService> fonts_;
  std::weak_ptr<RasterService> raster_;
  std::weak_ptr<GraphService> graph_;
};

}  // namespace quillmere::app
