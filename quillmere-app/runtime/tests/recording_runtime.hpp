#pragma once
// A whole `RuntimeServices` of recording stand-ins (state/tests/recording_services.hpp) around the
// recording renderer, with typed handles on each.

#include <memory>

#include "quillmere-app/runtime/tests/recording_renderer.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app::testing {

struct Recording {
  // Must stay first: members are initialised in declaration order, and the initialisers below hand
  // this log on.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<CountingGameFolder> game_folder = std::make_shared<CountingGameFolder>();
  std::shared_ptr<RecordingRaster> raster = std::make_shared<RecordingRaster>();
  std::shared_ptr<RecordingSystem> system = std::make_shared<RecordingSystem>(log);
  std::shared_ptr<RecordingRendererService> renderer = std::make_shared<RecordingRendererService>();
  std::shared_ptr<RecordingFonts> fonts = std::make_shared<RecordingFonts>(log);
  std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>(log);
  std::shared_ptr<RecordingSound> sound = std::make_shared<RecordingSound>(log);
  std::shared_ptr<RecordingFrameSteps> frame_steps = std::make_shared<RecordingFrameSteps>(log);
  std::shared_ptr<RecordingMessages> messages = std::make_shared<RecordingMessages>(log);
  std::shared_ptr<RecordingScenario> scenario = std::make_shared<RecordingScenario>(log);
  std::shared_ptr<RecordingMovies> movies = std::make_shared<RecordingMovies>(log);
  RuntimeServices services{game_folder,
                           system,
                           std::make_shared<RecordingGraph>(log),
                           renderer,
                           fonts,
                           messages,
                           input,
                           sound,
                           std::make_shared<RecordingEffects>(log),
                           raster,
                           scenario,
                           frame_steps,
                           movies,
                           nullptr};
};

}  // namespace quillmere::app::testing
