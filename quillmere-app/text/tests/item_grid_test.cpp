// The item grid of a selection: cells and rows, centring by Shift_JIS width, the window's colour table,
// replacement of the earlier items and the refused windows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-app/text/src/item_grid.hpp"

namespace quillmere::app {
namespace {

// The value is above the largest signed 32-bit integer, so the handle is negative after the cast;
// record targets are compared with that negative value.
constexpr std::int32_t kGridWindow = static_cast<std::int32_t>(0xB0000003u);

// GoogleTest builds a new fixture for each test, so keys and records start empty. The window is
// described in two places that must agree on the handle: its geometry in the graph and its font
// size in the runtime.
class ItemGridTest : public ::testing::Test {
protected:
  ItemGridTest() {
    // The region's bounds are inclusive: 439 - 40 + 1 = 400 pixels wide and 299 - 100 + 1 = 200
    // high. With the 20-pixel font, 50 percent spacing makes a line pitch of 20 + 10 = 30.
    TextWindowGeometry window;
    window.handle = kGridWindow;
    window.valid_region = {40, 100, 439, 299};  // 400 pixels wide
    window.line_spacing_percent = 50;
    window.depth = 123;
    graph.text_windows[kGridWindow] = window;
    runtime.messages.windows[kGridWindow].font_size = 20;
  }
  bool draw(std::vector<std::string> texts, std::int32_t columns, bool centred = false,
            std::int32_t window = kGridWindow) {
    return draw_item_selection_grid(runtime, graph, window, texts, columns, centred, 0x336699);
  }
  // Goes from the window's key list, in item order, to the text record. A missing window, index or
  // record makes at() throw, which fails the test. Do not hold the reference across another draw,
  // which removes the old records.
  const BitmapText& item(std::size_t i) {
    return runtime.messages.text_records.at(runtime.messages.item_record_keys.at(kGridWindow).at(i));
  }

  RuntimeState runtime;
  testing::RecordingGraph graph{std::make_shared<testing::CallLog>()};
};

TEST_F(ItemGridTest, FiveItemsInTwoColumnsFillRowsOnePitchApart) {
  ASSERT_TRUE(draw({"a", "b", "c", "d", "e"}, 2));
  ASSERT_EQ(runtime.messages.item_record_keys.at(kGridWindow).size(), 5u);
  // Items run along each row first, in cells of 400 / 2 = 200 pixels. Item 3 is in column 1 of row
  // 1, at x 40 + 200 and y 100 + 30.
  const float xs[] = {40, 240, 40, 240, 40};
  const float ys[] = {100, 100, 130, 130, 160};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(item(i).x, xs[i]) << i;
    EXPECT_EQ(item(i).y, ys[i]) << i;
  }
  const BitmapText& first = item(0);
  EXPECT_EQ(first.source_text, "a");
  EXPECT_EQ(first.target, kGridWindow);
  EXPECT_EQ(first.font_size, 20.0f);
  EXPECT_EQ(first.line_height, 30.0f);
  EXPECT_EQ(first.depth, 123);
  EXPECT_EQ(first.shown, 1);
  EXPECT_EQ(first.standalone, 0);
  EXPECT_EQ(first.colour, (std::array<float, 4>{0x33 / 255.0f, 0x66 / 255.0f, 0x99 / 255.0f, 1.0f}));
  EXPECT_EQ(runtime.messages.item_record_keys.at(kGridWindow).front(), kFirstFreshTextKey);
}

TEST_F(ItemGridTest, CentredTextsStartHalfTheirShiftJisWidthLeftOfTheCellsMiddle) {
  struct Case {
    std::string text;
    float offset;  // into the 200-pixel cell
  };
  // A Shift_JIS byte counts as half the font size, 10 pixels. "あい" is 4 bytes or 40 pixels, so it
  // starts at 100 - 20 = 80. The 14 wide characters take 280 pixels and start 40 left of the cell,
  // with no clamping to its edge.
  for (const Case& c : {Case{"あい", 80}, Case{"ab", 90}, Case{"全角だらけの長い項目テキスト", 100 - 140}}) {
    ASSERT_TRUE(draw({c.text, "x"}, 2, true));
    EXPECT_EQ(item(0).x, 40 + c.offset) << c.text;
  }
}

// An item keeps what its window could ever show: the 400 x 200 region in half cells of the 20-pixel font
// on lines 30 pixels apart, twice over (2 x 41 x 7 = 574 characters); the rest is dropped, so a huge
// item costs each frame no more than a window of text.
TEST_F(ItemGridTest, AnItemKeepsNoMoreTextThanItsWindowCanShow) {
  std::string wide_574;
  for (int i = 0; i < 574; ++i) wide_574 += "あ";
  struct Case {
    const char* what;
    std::string text;
    std::size_t kept_bytes;
  };
  // The limit counts characters, not bytes: the wide text keeps 574 x 3 = 1722 UTF-8 bytes, and
  // the 575th character goes whole.
  const Case cases[] = {
      {"100,000 narrow characters", std::string(100'000, 'a'), 574},
      {"574 wide characters", wide_574, wide_574.size()},
      {"575 wide characters", wide_574 + "い", wide_574.size()},
      {"a short item", "abc", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(draw({c.text, "b"}, 2));
    EXPECT_EQ(item(0).source_text, c.text.substr(0, c.kept_bytes));
    EXPECT_EQ(item(1).source_text, "b");
  }
}

TEST_F(ItemGridTest, AColourTableGivesItemsTheirColoursAndTheSeventeenthTheArgument) {
  std::array<std::uint32_t, 16> table{};
  // Entry i holds i + 1 in its low byte, which is blue, so item 2 must show 3 / 255. Item 16 lies
  // past the 16 entries and falls back to the colour argument.
  for (std::uint32_t i = 0; i < 16; ++i) table[i] = i + 1;
  runtime.messages.item_colour_tables[kGridWindow] = table;
  ASSERT_TRUE(draw(std::vector<std::string>(17, "i"), 4));
  EXPECT_EQ(item(2).colour[2], 3 / 255.0f);
  EXPECT_EQ(item(16).colour, (std::array<float, 4>{0x33 / 255.0f, 0x66 / 255.0f, 0x99 / 255.0f, 1.0f}));
}

TEST_F(ItemGridTest, DrawingAgainReplacesTheItemsAndRefusedWindowsKeepThem) {
  ASSERT_TRUE(draw({"one", "two"}, 1));
  // Copied because the next draw replaces the key list. The old keys must be gone from the
  // records, so the new item cannot reuse one of them.
  const std::vector<std::int32_t> first = runtime.messages.item_record_keys.at(kGridWindow);
  ASSERT_TRUE(draw({"three"}, 1));
  for (const std::int32_t key : first) EXPECT_FALSE(runtime.messages.text_records.contains(key));
  ASSERT_EQ(runtime.messages.item_record_keys.at(kGridWindow).size(), 1u);
  EXPECT_EQ(item(0).source_text, "three");
  EXPECT_EQ(runtime.messages.text_records.size(), 1u);

  // This handle gets a copy of valid geometry, so its refusal does not come from a lack of
  // geometry; the other two handles have none.
  graph.text_windows[static_cast<std::int32_t>(0x80000001u)] = graph.text_windows.at(kGridWindow);
  for (const std::int32_t window : {static_cast<std::int32_t>(0xB0000010u), static_cast<std::int32_t>(0x80000001u),
                                    static_cast<std::int32_t>(0xB0000004u)})
    EXPECT_FALSE(draw({"x"}, 1, false, window)) << window;
  EXPECT_FALSE(draw({"x"}, 0)) << "no columns";
  // The refused calls, zero columns included, must leave the earlier item in place, so a refusal
  // has to come before the old records are removed.
  EXPECT_EQ(item(0).source_text, "three");
}

}  // namespace
}  // namespace quillmere::app
