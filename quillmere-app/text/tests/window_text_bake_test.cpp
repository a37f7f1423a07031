// Window text baked into a bitmap: which records are drawn (complete, whatever their reveal), with
// which shadow, on what canvas, and that a window without text or past the raster budget leaves the
// bitmap as it was.
#include "quillmere-app/text/src/window_text_bake.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/tests/cpu_text_drawer_fixture.hpp"

namespace quillmere::app {
namespace {

constexpr std::int32_t kBakeWindow = -7;
constexpr std::int32_t kBakeBitmap = 12;

BitmapText bake_record(std::string text, std::optional<std::int32_t> target = std::nullopt, float size = 0) {
  BitmapText record;
  record.source_text = std::move(text);
  record.target = target;
  record.font_size = size;
  return record;
}

class WindowTextBakeTest : public testing::CpuTextTest {
protected:
  void SetUp() override {
    testing::add_test_bitmap(runtime, kBakeBitmap, 64, 32);
    WindowObject window;
    window.width = 40;
    window.height = 20;
    runtime.graph.windows[kBakeWindow] = window;
  }
  std::uint64_t bitmap_revision() const { return runtime.graph.images.revisions.at(runtime_bitmap_key(kBakeBitmap)); }

};

TEST_F(WindowTextBakeTest, TheCurrentMessageIsDrawnWholeHoweverFarItIsRevealed) {
  MessageState& messages = runtime.messages;
  messages.text_records[kDefaultMessageKey] = bake_record("abc", kBakeWindow, 20);
  messages.reveal.text = "abcdef";
  messages.reveal.running = true;
  messages.reveal.target = kDefaultMessageKey;
  messages.reveal.revealed = 3;

  EXPECT_EQ(render_bitmap_text(context, kBakeWindow, kBakeBitmap, 8, 4, 0, 256), 1);
  ASSERT_EQ(drawer.block_draws.size(), 1u);
  EXPECT_EQ(drawer.block_draws[0].record.source_text, "abcdef");
  // The canvas is the window's height and its width plus twice the largest size plus 36 pixels.
  EXPECT_EQ(drawer.block_draws[0].canvas_width, 40u + 2 * 20 + 36);
  EXPECT_EQ(drawer.block_draws[0].canvas_height, 20u);
  // The canvas, cut to the window, lands at (8, 4).
  const image::RgbaImage& baked = runtime.graph.images.images.at(runtime_bitmap_key(kBakeBitmap));
  EXPECT_EQ(baked.pixels[(4 * 64 + 8) * 4 + 3], 255);
}

TEST_F(WindowTextBakeTest, RecordsTakeTheirWindowsOutlineOrTheRuntimesPercentShadow) {
  MessageState& messages = runtime.messages;
  messages.text_lists[kBakeWindow] = {bake_record("a", kBakeWindow, 4),
                                  bake_record(""),
                                  bake_record("b")};
  messages.windows[kBakeWindow].outline_state = kOutlineEnabled;
  messages.windows[kBakeWindow].outline = TextShadow{1, 2, 3, 0x102030, 99};
  messages.text_shadow = TextShadowSettings{1, 10, 20, 300};

  EXPECT_EQ(render_bitmap_text(context, kBakeWindow, kBakeBitmap, 0, 0, 0, 256), 2);
  ASSERT_EQ(drawer.block_draws.size(), 2u);
  EXPECT_EQ(drawer.block_draws[0].shadow, (TextBlockShadow{kOutlineEnabled, {1, 2, 3, 0x102030, 99}}));
  EXPECT_EQ(drawer.block_draws[1].shadow, (TextBlockShadow{kOutlineNeverSet, {1, 10, 20, 0, 256}}));
  // The smallest size counted for the canvas is 12.
  EXPECT_EQ(drawer.block_draws[0].canvas_width, 40u + 2 * 12 + 36);

  messages.text_shadow.enabled = 0;
  drawer.block_draws.clear();
  EXPECT_EQ(render_bitmap_text(context, kBakeWindow, kBakeBitmap, 0, 0, 0, 256), 2);
  EXPECT_EQ(drawer.block_draws[1].shadow, (TextBlockShadow{kOutlineNeverSet, {}}));
}

TEST_F(WindowTextBakeTest, NothingToDrawLeavesTheBitmapAsItWas) {
  const std::uint64_t revision = bitmap_revision();
  EXPECT_EQ(render_bitmap_text(context, kBakeWindow, kBakeBitmap, 0, 0, 0, 256), 0);
  EXPECT_EQ(bitmap_revision(), revision);

  // Text on a window the graph does not know.
  runtime.messages.text_lists[-8] = {bake_record("a")};
  EXPECT_EQ(render_bitmap_text(context, -8, kBakeBitmap, 0, 0, 0, 256), 0);
  EXPECT_EQ(bitmap_revision(), revision);
  EXPECT_TRUE(drawer.block_draws.empty());
}

TEST_F(WindowTextBakeTest, AWindowPastTheRasterBudgetDrawsNothing) {
  const CpuFontSessionGuard session = install_cpu_font_session(nullptr, nullptr);
  runtime.graph.windows[kBakeWindow].width = 20000;
  runtime.messages.text_lists[kBakeWindow] = {bake_record("a")};
  const std::uint64_t revision = bitmap_revision();
  EXPECT_EQ(render_bitmap_text(context, kBakeWindow, kBakeBitmap, 0, 0, 0, 256), 0);
  EXPECT_EQ(bitmap_revision(), revision);
  EXPECT_TRUE(drawer.block_draws.empty());
  EXPECT_EQ(take_cpu_raster_error(), std::string(kRasterBudgetExceeded));
}

}  // namespace
}  // namespace quillmere::app
