#pragma once
// The graph model as a whole: its records are `GraphState` in the runtime state
// (quillmere-app/state/src/graph_records.hpp); here are the neighbours the graph reaches through their
// services. Graph operations take the runtime state and these neighbours, never the engine runtime.

#include <memory>
#include <optional>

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
  std::shared_ptr<GameFolderService> game_folder;  // whether a file policy is installed
  std::shared_ptr<FontService> fonts;              // which font slots are registered
};

// The neighbours held without owning them, by a service that is one of them (they hold it in turn):
// `lock` gives them back owned for the length of one call, none once any of them is gone.
struct WeakGraphNeighbours {
  std::weak_ptr<MessageService> messages;
  std::weak_ptr<InputService> input;
  std::weak_ptr<SoundService> sound;
  std::weak_ptr<EffectsService> effects;
  std::weak_ptr<RasterService> raster;
  std::weak_ptr<ScenarioService> scenario;
  std::weak_ptr<MovieService> movies;
  std::weak_ptr<GameFolderService> game_folder;
  std::weak_ptr<FontService> fonts;

  explicit WeakGraphNeighbours(const GraphNeighbours& n)
      : messages(n.messages), input(n.input), sound(n.sound), effects(n.effects), raster(n.raster),
        scenario(n.scenario), movies(n.movies), game_folder(n.game_folder), fonts(n.fonts) {}
  [[nodiscard]] std::optional<GraphNeighbours> lock() const {
    GraphNeighbours owned{messages.lock(), input.lock(),  sound.lock(),       effects.lock(), raster.lock(),
                          scenario.lock(), movies.lock(), game_folder.lock(), fonts.lock()};
    if (!owned.messages || !owned.input || !owned.sound || !owned.effects || !owned.raster || !owned.scenario ||
        !owned.movies || !owned.game_folder || !owned.fonts)
      return std::nullopt;
    return owned;
  }
};

[[nodiscard]] inline GraphNeighbours graph_neighbours(const RuntimeServices& services) {
  return {services.messages, services.input,  services.sound,       services.effects, services.raster,
          services.scenario, services.movies, services.game_folder, services.fonts};
}

}  // namespace quillmere::app
