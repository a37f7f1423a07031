// The rain screens and the screen shake in the assembled runtime: a script makes a rain screen through
// the UserC0 calls, the engine frame advances the rain steps and the frame build draws the screen's drops,
// moved with every object by a running screen shake.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillmere-app/effects/src/screen_shake.hpp"
#include "quillmere-app/graph/src/draw/draw_items.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/runtime/src/engine_tick.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"

namespace quillmere::app {
namespace {

// Creates a 64 x 48 screen (its handle is the first of the family), asks for 100 drops of bitmap 7 and
// enables it.
constexpr std::string_view kRainScript = R"(.header 16
.func main
    push_dword 64
    push_dword 48
    usr2 0x40                   ; UserC0_40_CreateRainScreen
    push_dword 0xC1000000
    push_dword 100
    usr2 0x42                   ; UserC0_42_InitializeRainScreen
    push_dword 0xC1000000
    push_dword 7
    usr2 0x43                   ; UserC0_43_SetRainTexture
    push_dword 0xC1000000
    push_dword 1
    usr2 0x44                   ; UserC0_44_SetRainEnabled
idle:
    sys1 0x5F                   ; Sys80_5F_Yield
    jmp_rel idle
)";

std::vector<DrawItem> drops_of(const std::vector<DrawItem>& items) {
  std::vector<DrawItem> drops;
  std::copy_if(items.begin(), items.end(), std::back_inserter(drops),
               [](const DrawItem& item) { return item.source_name == "runtime:bitmap:7"; });
  return drops;
}

TEST(RainAndShakeInTheRuntime, AScriptsRainScreenDrawsItsDropsAndTheyFallWithTheFrames) {
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(kRainScript, services);
  RuntimeState& state = runtime->state();
  const BitmapSize screen = state.display.screen_size();
  register_runtime_bitmap(state.graph, 7,
                          image::RgbaImage{screen.width, screen.height,
                                           std::vector<std::uint8_t>(std::size_t{screen.width} * screen.height * 4, 200)},
                          3);
  (void)run_engine_frame(*runtime, 16, 16);
  ASSERT_EQ(state.graph.rain_screens.size(), 1u) << "the script's calls made the screen";
  const RainScreenRecord& made = state.graph.rain_screens.begin()->second;
  EXPECT_EQ(made.texture, 7);
  EXPECT_EQ(made.enabled, 1);
  EXPECT_EQ(state.graph.rain_steps, 1) << "one 16 ms frame is one rain step";

  const GraphNeighbours neighbours = graph_neighbours(services);
  const std::vector<DrawItem> first = drops_of(collect_draw_items(state, neighbours));
  ASSERT_EQ(first.size(), 100u);
  (void)run_engine_frame(*runtime, 16, 16);
  EXPECT_EQ(state.graph.rain_steps, 2);
  const std::vector<DrawItem> second = drops_of(collect_draw_items(state, neighbours));
  ASSERT_EQ(second.size(), 100u);
  EXPECT_NE(second, first) << "the drops fell";

  // A running shake moves every drop by its offset.
  ASSERT_TRUE(start_screen_shake(state.graph.screen_shake, 0, 8, 1, 1, 0, 4, 0));
  const std::int64_t steps = state.graph.rain_steps;
  (void)run_engine_frame(*runtime, 0, 0);
  EXPECT_EQ(state.graph.rain_steps, steps);
  EXPECT_EQ(state.graph.screen_shake_offset, (std::pair<float, float>{4.0f, 0.0f}));
  const std::vector<DrawItem> shaken = drops_of(collect_draw_items(state, neighbours));
  ASSERT_EQ(shaken.size(), second.size());
  for (std::size_t i = 0; i < shaken.size(); ++i) {
    EXPECT_EQ(shaken[i].dest_rect.x, second[i].dest_rect.x + 4.0f) << i;
    EXPECT_EQ(shaken[i].dest_rect.y, second[i].dest_rect.y) << i;
  }
}

}  // namespace
}  // namespace quillmere::app
