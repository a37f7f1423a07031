/*
 * Holds the scene's text drawing to two rules: which shadow a text record gets, and which records
 * reach the raster, at what place and clipped to what. The first test puts window outlines and the
 * global percent shadow into a RuntimeState and compares the chosen shadows as lists of integers.
 * The second sets up three text records and one window, draws them with and without a depth limit,
 * and reads single alpha bytes of the raster.
 */
#include "quillmere-app/runtime/src/scene_text_layers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app {
namespace {

using testing::RecordingGraph;

// The shadow as comparable numbers: the kind, then the values.
std::vector<std::int64_t> shadow_values(const BlockShadow& shadow) {
  // The leading 1, 2 or 0 keeps the kinds apart, so an outline and a percent shadow never compare
  // equal even when their other values agree.
  if (const auto* outline = std::get_if<TextShadow>(&shadow))
    return {1, outline->mode, outline->dx, outline->dy, outline->rgb, outline->concentration};
  if (const auto* percent = std::get_if<TextShadowSettings>(&shadow))
    return {2, percent->enabled, percent->x_percent, percent->y_percent, percent->concentration};
  return {0};
}

TEST(SceneTextLayers, TheShadowIsTheWindowsOutlineElseTheGlobalPercentShadow) {
  auto runtime = std::make_unique<RuntimeState>();
  runtime->messages.text_shadow = {1, 10, -20, 300};
  MessageWindow off;
  off.outline_state = kOutlineDisabled;
  MessageWindow on;
  on.outline_state = kOutlineEnabled;
  on.outline = {1, 3, 4, 0x102030, 200};
  runtime->messages.windows = {{1, off}, {2, on}, {3, MessageWindow{}}};
  BitmapText record;
  struct Case {
    const char* what;
    std::optional<std::int32_t> target;
    BlockShadow expected;
  };
  const Case cases[] = {
      {"outline switched off", 1, std::monostate{}},
      {"the window's outline", 2, TextShadow{1, 3, 4, 0x102030, 200}},
      {"outline never set: global, concentration clamped", 3, TextShadowSettings{1, 10, -20, 256}},
      {"no window record", 9, TextShadowSettings{1, 10, -20, 256}},
      {"no window", std::nullopt, TextShadowSettings{1, 10, -20, 256}},
  };
  for (const Case& c : cases) {
    record.target = c.target;
    EXPECT_EQ(shadow_values(scene_text_shadow(*runtime, record)), shadow_values(c.expected)) << c.what;
  }
  // The record still has the last case's target, none, so the global shadow applies. Switched off,
  // it comes back with zero offsets and concentration although 10, -20 and 300 are still stored.
  runtime->messages.text_shadow.enabled = 0;
  EXPECT_EQ(shadow_values(scene_text_shadow(*runtime, record)), (std::vector<std::int64_t>{2, 0, 0, 0, 0}))
      << "global shadow off";
}

// Without a CPU font every character is a placeholder box: size 20 gives a 9 x 17 box at the record's
// position (on a raster wide enough that it does not wrap), which shows where and whether each record was
// drawn.
TEST(SceneTextLayers, RecordsUpToTheLimitAreDrawnAtTheirWindowsPlaceAndClip) {
  auto runtime = std::make_unique<RuntimeState>();
  RecordingGraph graph(std::make_shared<testing::CallLog>());
  graph.shown_windows.insert(5);
  WindowObject window;
  window.x = 40;
  window.y = 20;
  window.width = 5;
  window.height = 30;
  runtime->graph.windows[5] = window;
  const auto record = [](float x, std::int32_t depth, std::optional<std::int32_t> target) {
    BitmapText r;
    r.source_text = "a";
    r.font_size = 20;
    r.x = x;
    r.depth = depth;
    r.target = target;
    r.shown = 1;
    r.standalone = 1;
    return r;
  };
  runtime->messages.text_records = {{1, record(0, 10, std::nullopt)}, {2, record(20, 11, std::nullopt)},
                                    {3, record(1, 10, 5)}};
  image::RgbaImage raster = *new_rgba_raster(200, 64);
  draw_scene_text_layers(*runtime, graph, raster, 10);
  (void)take_cpu_raster_error();
  const auto alpha = [&](std::uint32_t x, std::uint32_t y) { return raster.pixels[(y * 200 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 255) << "depth 10 is drawn";
  EXPECT_EQ(alpha(8, 16), 255);
  EXPECT_EQ(alpha(20, 0), 0) << "depth 11 is over the limit";
  EXPECT_EQ(alpha(41, 20), 255) << "moved by the window's position";
  // Column 44 is the window's last (40 + 5 - 1) and row 36 the box's last (20 + 17 - 1).
  EXPECT_EQ(alpha(44, 36), 255);
  // Unclipped, the box would cover columns 41 to 49, so only the clip can leave this pixel empty.
  EXPECT_EQ(alpha(45, 30), 0) << "clipped to the window's 5 columns";

  // A fresh raster, so that nothing from the limited drawing can pass for a result of this one.
  image::RgbaImage all = *new_rgba_raster(200, 64);
  draw_scene_text_layers(*runtime, graph, all, std::nullopt);
  (void)take_cpu_raster_error();
  // Row 0, column 20 is the first pixel of record 2, which the limit of 10 kept out above.
  EXPECT_EQ(all.pixels[20 * 4 + 3], 255) << "no limit";
}

}  // namespace
}  // namespace quillmere::app
