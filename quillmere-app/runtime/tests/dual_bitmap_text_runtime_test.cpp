// Text on a dual-bitmap sprite over the library's services: an assembled game draws a word into each of
// the sprite's two bitmaps and shows them on a mode-1 sprite; the frame the renderer is handed shows the
// first word at transition 0, both half-faded at 128 and the second word at 256, at the sprite's place.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_renderer.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

// Bitmaps 1 and 2 (64 x 32, format 2) take "Alpha" in red and "Omega" in green through Graph92_91 (object,
// text, colour, flag, two values, the five-value style), after a first text on bitmap 3 has taken the
// message road (the road takes a formatted text while no message shows); the first sprite shows them at
// (100, 50) with the transition value given, priority 7, and is drawn.
std::string dual_text_program(std::int32_t transition) {
  constexpr std::string_view kDrawWord = R"(    push_word {}
    push_string "{}"
    push_dword {}
    push_byte 0
    push_byte 0
    push_byte 0
    push_byte 0
    push_byte 0
    push_byte 0
    push_byte 0
    push_byte 0
    grp3 0x91
)";
  std::string source = ".func main\n";
  for (const int bitmap : {1, 2, 3})
    source += fmt::format("    push_word {}\n    push_word 64\n    push_word 32\n    push_byte 2\n    grp1 0x11\n", bitmap);
  source += fmt::format(kDrawWord, 3, "Hello", "0xFFFFFF");
  source += fmt::format(kDrawWord, 1, "Alpha", "0xFF0000");
  source += fmt::format(kDrawWord, 2, "Omega", "0x00FF00");
  source += fmt::format(R"(    grp1 0x50
    drop
    push_dword 0x80000000
    push_word 100
    push_word 50
    push_word 1
    push_word 2
    push_word {}
    push_word 0
    push_word 7
    push_byte 0
    grp1 0x58
    push_dword 0x80000000
    push_byte 1
    grp1 0x54
top:
    sys1 0x5F
    jmp_rel top
)",
                        transition);
  return source;
}

struct ShownRun {
  std::string text;
  float x = 0;
  std::array<float, 4> colour{};
  friend bool operator==(const ShownRun&, const ShownRun&) = default;
};

void PrintTo(const ShownRun& run, std::ostream* out) {
  *out << fmt::format("{} at x {} rgba({}, {}, {}, {})", run.text, run.x, run.colour[0], run.colour[1],
                      run.colour[2], run.colour[3]);
}

TEST(DualBitmapText, TheFrameCrossFadesTheWordsOfBothBitmapsOnTheSprite) {
  struct Case {
    std::int32_t transition;
    std::vector<std::tuple<std::string, std::array<float, 4>>> shown;
  };
  const Case cases[] = {
      {0, {{"Alpha", {1, 0, 0, 1}}}},
      {128, {{"Alpha", {1, 0, 0, 0.5f}}, {"Omega", {0, 1, 0, 0.5f}}}},
      {256, {{"Omega", {0, 1, 0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("transition {}", c.transition));
    const RuntimeServices services = library_services();
    vm::testing::LogCapture log;
    std::unique_ptr<EngineRuntime> runtime = testing::runtime_running(dual_text_program(c.transition), services);
    ASSERT_TRUE(runtime);
    testing::run_root_pass(*runtime);
    RuntimeState& state = runtime->state();
    const BitmapText& drawn = state.messages.text_records.at(1);

    testing::RecordingGpuRenderer renderer(std::make_shared<testing::RecordingRendererControl>(), 0, 1280, 720);
    UploadedTextures uploaded;
    const auto items = services.renderer->build_render_frame(renderer, state, uploaded);
    (void)take_cpu_raster_error();  // no CPU font outside a host step: the next boot must not see it
    ASSERT_TRUE(items) << items.error();
    std::vector<ShownRun> runs;
    for (const render::FrameItem& item : *items)
      if (const auto* run = std::get_if<render::TextRun>(&item); run != nullptr && run->x == drawn.x + 100)
        runs.push_back({run->text, run->x, run->color});
    std::ranges::sort(runs, {}, &ShownRun::text);  // drawn at one order key, by record key
    std::vector<ShownRun> expected;
    for (const auto& [text, colour] : c.shown) expected.push_back({text, drawn.x + 100, colour});
    EXPECT_EQ(runs, expected);
    EXPECT_EQ(log.count_containing("is not built yet"), 0u);
  }
}

}  // namespace
}  // namespace quillmere::app
