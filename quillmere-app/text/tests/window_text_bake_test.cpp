// Window text baked into a bitmap: which records are drawn (complete, whatever their reveal), with
// which shadow, on what canvas, and that a window without text or past the raster budget leaves the
// bitmap as it was.
#include "quillmere-app/text/src/window_text_bake.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <variant>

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
  // A message parked for the window is drawn whole from the reveal it had when it moved.
  ParkedMessage parked;
  parked.text_key = kFirstParkedMessageKey;
  parked.reveal.text = "parked page";
  messages.parked_messages[kBakeWindow] = parked;
  messages.text_records[kFirstParkedMessageKey] = bake_record("park", kBakeWindow, 10);

  EXPECT_EQ(render_bitmap_text(context, kBakeWindow, kBakeBitmap, 8, 4, 0, 256), 2);
  ASSERT_EQ(drawer.block_draws.size(), 2u);
  EXPECT_EQ(drawer.block_draws[0].record.source_text, "parked page");
  EXPECT_EQ(drawer.block_draws[1].record.source_text, "abcdef");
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
  const auto* outline = std::get_if<TextShadow>(&drawer.block_draws[0].shadow);
  ASSERT_NE(outline, nullptr);
  EXPECT_EQ(*outline, (TextShadow{1, 2, 3, 0x102030, 99}));
  const auto* percent = std::get_if<TextShadowSettings>(&drawer.block_draws[1].shadow);
  ASSERT_NE(percent, nullptr);
  EXPECT_EQ(std::tie(percent->enabled, percent->x_percent, percent->y_percent, percent->concentration),
            std::make_tuple(std::uint8_t{1}, 10, 20, 256));
  // The smallest size counted for the canvas is 12.
  EXPECT_EQ(drawer.block_draws[0].canvas_width, 40u + 2 * 12 + 36);

  messages.text_shadow.enabled = 0;
  drawer.block_draws.clear();
  EXPECT_EQ(render_bitmap_text(context, kBakeWindow, kBakeBitmap, 0, 0, 0, 256), 2);
  ASSERT_TRUE(std::holds_alternative<TextShadowSettings>(drawer.block_draws[1].shadow));
  EXPECT_EQ(std::get<TextShadowSettings>(drawer.block_draws[1].shadow).enabled, 0);

  // A window whose outline was switched off draws its records without one.
  messages.windows[kBakeWindow].outline_state = kOutlineDisabled;
  drawer.block_draws.clear();
  EXPECT_EQ(render_bitmap_text(context, kBakeWindow, kBakeBitmap, 0, 0, 0, 256), 2);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(drawer.block_draws[0].shadow));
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
