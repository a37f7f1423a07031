// The caret of a message waiting at its end over a recording graph: its frame timing, where it stands
// after the text (the next line when it would cross the text region, the left end of a right-to-left
// line, the script's absolute position) and when no caret is shown. Characters are 10 pixels wide; the
// message record has no ruby room, so line tops are the record's y plus whole line pitches.
#include "quillmere-app/text/src/message_caret.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app {
namespace {

const std::int32_t kCaretWindow = static_cast<std::int32_t>(0xB0000003u);
const std::int32_t kOtherWindow = static_cast<std::int32_t>(0xB0000004u);
constexpr std::int32_t kCaretBitmap = 5;  // 12 pixels wide
constexpr std::int32_t kEmptyFrame = -1;

class MessageCaretTest : public ::testing::Test {
protected:
  MessageCaretTest() {
    for (const std::int32_t handle : {kCaretWindow, kOtherWindow}) {
      TextWindowGeometry window;
      window.handle = handle;
      window.valid_region = {100, 200, 899, 399};
      graph.text_windows[handle] = window;
    }
    runtime.graph.bitmap_sizes[kCaretBitmap] = {12, 20};
    runtime.graph.caret.frames = {kCaretBitmap, kEmptyFrame};
    settings().caret_frame_delay = 100;
    show("Hello\nabc");
  }
  NativeMessageSettings& settings() { return runtime.graph.native_message; }
  void show(std::string text, std::int32_t window = kCaretWindow) {
    BitmapText& record = runtime.messages.text_records[kDefaultMessageKey];
    record.source_text = std::move(text);
    record.target = window;
    record.x = 100;
    record.y = 200;
    record.font_size = 20;
    record.line_height = 30;
    record.ruby = 0;
  }
  std::uint32_t tick(std::uint32_t now) { return tick_native_message_caret(runtime, graph, kTenPixels, now); }

  static constexpr auto kTenPixels = [](char32_t, float) { return 10.0f; };
  RuntimeState runtime;
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  testing::RecordingGraph graph{log};
};

TEST_F(MessageCaretTest, FramesChangeOncePerDelayAndStartAgainInAnotherWindow) {
  struct Step {
    std::uint32_t now;
    std::uint32_t answer;
    std::size_t index;
    CaretFrame shown;
  };
  const Step steps[] = {
      {0, 0, 0, {1, kCaretBitmap}},
      {50, 50, 0, {1, kCaretBitmap}},  // before the delay: the time waited so far
      {100, 100, 1, {0, kEmptyFrame}},
      {200, 200, 0, {1, kCaretBitmap}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(tick(step.now), step.answer) << step.now;
    EXPECT_EQ(settings().caret_frame_index, step.index) << step.now;
    EXPECT_EQ(settings().current_caret, step.shown) << step.now;
  }
  EXPECT_EQ(settings().caret_frame_changed_ms, 200u);

  ASSERT_EQ(tick(300), 300u);
  ASSERT_EQ(settings().caret_frame_index, 1u);
  show("abc", kOtherWindow);
  EXPECT_EQ(tick(310), 310u) << "a caret in another window starts at its first frame at once";
  EXPECT_EQ(settings().caret_frame_index, 0u);
  EXPECT_EQ(settings().caret_window, kOtherWindow);

  settings().caret_frame_delay = -5;  // counts as 0: every tick shows the next frame
  EXPECT_EQ(tick(310), 310u);
  EXPECT_EQ(settings().caret_frame_index, 1u);
}

TEST_F(MessageCaretTest, TheCaretStandsAfterTheTextOrOnTheNextLine) {
  struct Case {
    const char* what;
    std::string text;
    std::int32_t region_right;  // inclusive
    std::int32_t mode;
    float x, y;
  };
  // Offsets (2, 3); "abc" on the second line ends at x 130, the second line's top is 230.
  const Case cases[] = {
      {"after the last character of the last line", "Hello\nabc", 899, 0, 132, 233},
      {"a caret that would cross the region goes to the next line", "Hello\nabc", 139, 0, 102, 263},
      {"a caret that just fits stays", "Hello\nabc", 141, 0, 132, 233},
      {"a text ending in a line feed ends at the start of the empty line", "abc\n", 899, 0, 102, 233},
      {"mode 1 takes the offsets as the position", "Hello\nabc", 899, 1, 2, 3},
      // Right to left: the line's right end 900 is pulled in by min(1.5 x 20, 0.08 x 800) = 30, the text
      // (40 wide) begins at 870 - 44 = 826, and the caret keeps its width plus max(|2|, 4) left of it.
      {"a right-to-left line has the caret at its left end", "\u05E9\u05DC\u05D5\u05DD", 899, 0, 810, 203},
      // A region 40 wide: the text begins at the origin, so the caret goes to the next line, right-aligned.
      {"a right-to-left caret without room goes to the next line", "\u05E9\u05DC\u05D5\u05DD", 139, 0, 124, 233},
  };
  settings().caret_x = 2;
  settings().caret_y = 3;
  std::uint32_t now = 0;
  for (const Case& c : cases) {
    graph.text_windows[kCaretWindow].valid_region[2] = c.region_right;
    settings().caret_mode = c.mode;
    show(c.text);
    settings().current_caret = CaretFrame{};  // placed afresh
    tick(now += 1000);
    EXPECT_EQ(settings().current_caret.tag, 1) << c.what;
    EXPECT_FLOAT_EQ(settings().caret_position_x, c.x) << c.what;
    EXPECT_FLOAT_EQ(settings().caret_position_y, c.y) << c.what;
  }

  // Without the window's geometry nothing limits the line.
  graph.text_windows.erase(kCaretWindow);
  settings().caret_mode = 0;
  show("Hello\nabc");
  settings().current_caret = CaretFrame{};
  tick(now += 1000);
  EXPECT_FLOAT_EQ(settings().caret_position_x, 132);
}

TEST_F(MessageCaretTest, NoCaretWithoutFramesOrAWindowMessageAndTheMessageIsCaptured) {
  const auto no_caret_after = [this](const char* what, auto change) {
    show("Hello");
    runtime.graph.caret.frames = {kCaretBitmap, kEmptyFrame};
    ASSERT_EQ(tick(0), 0u);
    ASSERT_EQ(settings().current_caret.tag, 1) << what;
    change();
    EXPECT_EQ(tick(40), 40u) << what;
    EXPECT_EQ(settings().current_caret.tag, 2) << what;
  };
  no_caret_after("no caret frames", [this] { runtime.graph.caret.frames.clear(); });
  no_caret_after("no message record", [this] { runtime.messages.text_records.erase(kDefaultMessageKey); });
  no_caret_after("a record of no window",
                 [this] { runtime.messages.text_records.at(kDefaultMessageKey).target.reset(); });

  MessageTextState& state = runtime.messages.text_state;
  state.shown = 1;
  state.last_key = kCaretWindow;
  state.entries[kCaretWindow] = MessageTextEntry{"Line one", std::nullopt, 0, 1};
  (void)tick(500);
  EXPECT_EQ(state.latest.text, "Line one") << "each tick captures the shown message for the host";
}

}  // namespace
}  // namespace quillmere::app
