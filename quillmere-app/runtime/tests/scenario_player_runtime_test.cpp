// The library's scenario player inside the engine runtime: a compiled scenario started by hand plays
// over the frames, its picture faded in by the per-frame graph update and drawn, its sound queued.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "quillmere-app/files/tests/game_files_test_support.hpp"
#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/frame_tick.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/scenario/src/scenario_player.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"

namespace quillmere::app {
namespace {

namespace stdfs = std::filesystem;

// Plays a small scenario on a booted runtime and reads the results from its RuntimeState. The VM
// program only loops on one system call and names no picture or sound, so both must come from the
// bytes that scene() builds. The test writes an archive, boots with the library's services, puts
// the opened archives into the state, starts playback and then ticks frames. The archives have to
// be in place before the ticks, because the scenario refers to its picture by bare name.
constexpr const char* kYieldForever = ".func main\ntop:\n    sys1 0x5F\n    jmp_rel top\n";

std::string opaque_picture(std::uint16_t width, std::uint16_t height) {
  image::CbgImageRecord record;
  record.width = width;
  record.height = height;
  record.bits_per_pixel = 32;
  // Widening to size_t first keeps the product out of int, which large 16-bit sizes would
  // overflow. 16 by 8 pixels take 512 bytes, all 0xFF, so alpha is full too.
  const std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 0xFF);
  auto file = image::encode_cbg_v1(record, pixels, 0x99);
  // Throws because ASSERT macros work only in functions returning void.
  if (!file) throw std::runtime_error("cbg: " + file.error().display());
  return {file->begin(), file->end()};
}

// A scene that shows BG01, plays se_click and ends.
std::vector<std::uint8_t> scene() {
  script::fixtures::ScenarioWriter w;
  // The argument is pushed first, then its count, then comes the call that uses them.
  w.push_string("BG01");
  w.op(0x3F, {1});  // nargs
  w.op(0x260);      // bg
  w.push_string("se_click");
  w.op(0x3F, {1});
  w.op(0x180);  // sound
  w.ret();
  w.append_tail(std::vector<std::uint8_t>(28, 0));
  return w.build();
}

TEST(ScenarioPlayerRuntime, TheLibrarysPlayerPlaysAScriptOverTheFrames) {
  // The process id keeps parallel runs apart.
  const stdfs::path game = stdfs::temp_directory_path() / ("qm-scenario-player-" + std::to_string(::getpid()));
  stdfs::remove_all(game);
  stdfs::create_directories(game);
  testing::write_archive(game / "pic.arc", {{"BG01", opaque_picture(16, 8)}, {"se_click", "not decoded here"}});

  const RuntimeServices services = library_services();
  ASSERT_NE(dynamic_cast<ScenarioPlayer*>(services.scenario.get()), nullptr) << "the library plays scenarios";
  const std::unique_ptr<EngineRuntime> booted = testing::runtime_running(kYieldForever, services);
  EngineRuntime& runtime = *booted;
  RuntimeState& state = runtime.state();
  state.game.archives = testing::open_game_archives(game);

  services.scenario->start_scenario_playback(state, "data02.arc", "main", scene());
  ASSERT_TRUE(services.scenario->scenario_player_present(state));
  EXPECT_TRUE(services.scenario->scenario_playback_active(state));
  // Six ticks must be enough to finish the fade, since opacity is compared with exactly 1 below.
  for (int i = 0; i < 6; ++i) (void)frame_tick(runtime, 16, 16);

  const auto entry = state.graph.image_cache.find(-60010);
  ASSERT_NE(entry, state.graph.image_cache.end());
  // The key joins archive name and entry name with a colon.
  EXPECT_EQ(entry->second.image_key, "pic.arc:BG01");
  EXPECT_EQ(entry->second.opacity, 1.0f) << "the graph update ran the fade-in";
  const std::vector<DrawItem> items = build_draw_list(state, graph_neighbours(services));
  EXPECT_TRUE(std::ranges::any_of(items, [](const DrawItem& item) { return item.source_name == "pic.arc:BG01"; }))
      << "the picture is drawn";
  EXPECT_EQ(state.scenario.last_scenario_sound, "se_click") << "the sound went to the scenario audio";
  stdfs::remove_all(game);
}

}  // namespace
}  // namespace quillmere::app
