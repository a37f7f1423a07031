#include "quillmere-app/runtime/src/library_services.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/effects/src/landscapes/engine_landscapes.hpp"
#include "quillmere-app/effects/src/movies/bitmap_movies.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/src/game_identity.hpp"
#include "quillmere-app/files/src/native_runtime_profile.hpp"
#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/input/src/input_service.hpp"
#include "quillmere-app/raster/src/raster_service.hpp"
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"
#include "quillmere-app/runtime/src/capture_scene.hpp"
#include "quillmere-app/runtime/src/frame_steps.hpp"
#include "quillmere-app/runtime/src/gles_renderer.hpp"
#include "quillmere-app/scenario/src/scenario_player.hpp"
#include "quillmere-app/sound/src/sound_service.hpp"
#include "quillmere-app/system/src/native_system.hpp"
#include "quillmere-app/text/src/frame_text_layout.hpp"
#include "quillmere-app/text/src/line_breaking.hpp"
#include "quillmere-app/text/src/text_font_service.hpp"
#include "quillmere-app/text/src/text_record_service.hpp"
#include "quillmere-archive/src/archive_set.hpp"

namespace quillmere::app {

// --- The game folder ---

bool GameFolderFiles::file_policy_installed() { return app::file_policy_installed(); }

GameIdentity GameFolderFiles::detect_game_id(const archive::ArchiveSet* archives) {
  return app::detect_game_id(archives);
}

vm::RuntimeProfile GameFolderFiles::load_title_program(const archive::ArchiveSet* archives,
                                                       std::span<const std::uint8_t> program) {
  return detect_native_runtime_profile(archives, program);
}

std::expected<std::vector<std::uint8_t>, std::string> GameFolderFiles::read_program_file(
    const archive::ArchiveSet* archives, std::string_view archive, std::string_view file) {
  const std::optional<FilePolicy> policy = clone_thread_file_policy();
  auto bytes = app::read_program_file(policy ? &*policy : nullptr, archives, archive, file);
  if (!bytes) return std::unexpected(bytes.error().display());
  return std::move(*bytes);
}

RuntimeServices library_services() {
  RuntimeServices s;
  s.game_folder = std::make_shared<GameFolderFiles>();
  const auto raster = std::make_shared<CpuRasterService>([](std::string_view text, const TextState& box) {
    const auto advance = [](char32_t c, float size) { return cpu_char_advance(c, size); };
    return insert_line_breaks(text, {}, box, advance).text;
  });
  s.raster = raster;
  s.sound = std::make_shared<SoundChannelService>();
  // The graph calls ask the library's font service which slots are registered.
  s.fonts = std::make_shared<TextFontService>();
  // The text records answer the graph's questions about text and run the message reveal and windows.
  const auto messages = std::make_shared<TextRecordMessages>(s.fonts);
  s.messages = messages;
  // Input routing writes the input-code state and drives the knobs, the title controls and the selections.
  const auto input = std::make_shared<RoutedInput>();
  s.input = input;
  // The effects, installed before the graph's neighbours are taken, so the graph, the text records and
  // the frame loop all reach them.
  const auto effects = std::make_shared<EngineEffects>();
  s.effects = effects;
  // The movies keep their records in the sound state and play through the effects' movie decoding.
  s.movies = std::make_shared<BitmapMovies>();
  // The scenario player, before the graph's neighbours are taken so that they all reach it; it gets
  // them back once they exist.
  const auto scenario = std::make_shared<ScenarioPlayer>();
  s.scenario = scenario;
  const auto graph = std::make_shared<GraphCalls>(graph_neighbours(s));
  s.graph = graph;
  // The landscape back end serves the landscape handler's arms and the interpreter's landscape calls.
  const auto landscapes = std::make_shared<EngineLandscapes>();
  graph->attach_landscapes(landscapes);
  s.landscapes = landscapes;
  messages->attach_graph(s.graph);
  messages->attach_raster(raster);
  messages->attach_scenario(s.scenario);
  messages->attach_effects(s.effects);
  input->attach_graph(s.graph);
  input->attach_graph_neighbours(graph_neighbours(s));
  effects->attach_graph_neighbours(graph_neighbours(s));
  landscapes->attach_graph_neighbours(graph_neighbours(s));
  scenario->attach_graph_neighbours(graph_neighbours(s));
  raster->attach_scene_source(std::make_shared<DrawListScene>(graph_neighbours(s), raster, s.graph));
  raster->attach_span_box_estimator([](const BitmapText& block, const TextBlockLayout& layout) {
    return estimate_span_boxes({block.source_text, block.ruby_spans, block.x, block.y, block.font_size}, layout);
  });
  s.system = std::make_shared<NativeSystemCalls>(s.input, s.graph);
  s.renderer = std::make_shared<GlesRendererService>(graph_neighbours(s), std::make_shared<FrameTextRecords>(s.graph));
  s.frame_steps = std::make_shared<EngineFrameSteps>(s);
  return s;
}

}  // namespace quillmere::app
