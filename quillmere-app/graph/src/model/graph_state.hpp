#pragma once
// The graph model as a whole: its records are `GraphState` in the runtime state
// (quillmere-app/state/src/graph_records.hpp); here are the neighbours the graph reaches through their
// services. Graph operations take the runtime state and these neighbours, never the engine runtime.

#include <memory>

#include "quillmere-app/state/src/graph_records.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

// The owners of the records the graph does not keep itself. Every handle is set.
struct GraphNeighbours {
  std::shared_ptr<MessageService> messages;  // text records and layers
  std::shared_ptr<InputService> input;       // title and cooperating-procedure records
  std::shared_ptr<SoundService> sound;       // the movie table
  std::shared_ptr<EffectsService> effects;   // the per-object effect records
  std::shared_ptr<RasterService> raster;     // the running animation controls
  std::shared_ptr<ScenarioService> scenario;
  std::shared_ptr<MovieService> movies;        // the bitmap movie records and the active movies
  // Names once each graph step that reaches a part not built yet.
  std::shared_ptr<NotBuiltNotice> notice;
  std::shared_ptr<GameFolderService> game_folder;  // whether a file policy is installed
  std::shared_ptr<FontService> fonts;              // which font slots are registered
};

[[nodiscard]] inline GraphNeighbours graph_neighbours(const RuntimeServices& services) {
  return {services.messages, services.input,    services.sound,    services.effects,
          services.raster,   services.scenario, services.movies,
          std::make_shared<NotBuiltNotice>(),   services.game_folder, services.fonts};
}

}  // namespace quillmere::app
