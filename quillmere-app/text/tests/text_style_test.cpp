// A message target's resolved style, a record's layout box, the runs a bold window draws and the outline
// settings of a window, with the windows of a recording graph.
#include "quillmere-app/text/src/text_style.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <tuple>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app {
namespace {

// The value does not fit a positive 32-bit integer, so the handle is negative. The cast keeps its
// bits, and the same signed value is the key in both window maps.
const std::int32_t kStyleWindow = static_cast<std::int32_t>(0xB0000001);

class TextStyleTest : public ::testing::Test {
protected:
  // The region's corners are inclusive: 10 to 409 is 400 pixels wide and 20 to 119 is 100 high.
  // The boundary offset of 5 is what the box cases below add at an edge.
  TextStyleTest() {
    TextWindowGeometry window;
    window.handle = kStyleWindow;
    window.valid_region = {10, 20, 409, 119};
    graph.text_windows[kStyleWindow] = window;
    runtime.messages.layout_globals.boundary_offset = 5;
  }
  TextWindowGeometry& window() { return graph.text_windows[kStyleWindow]; }
  // Indexing the map creates the settings record on first use. A test that needs a window without
  // settings must therefore call resolve() before it calls this.
  MessageWindow& settings() { return runtime.messages.windows[kStyleWindow]; }
  TextState resolve() { return resolve_message_text_style(runtime, graph, kWindowTargetKind, kStyleWindow); }

  RuntimeState runtime;
  testing::RecordingGraph graph{std::make_shared<testing::CallLog>()};
};

TEST_F(TextStyleTest, TheWindowBoxStartsAtTheCursorMovedByTheBoundaryOffsetAtTheRegionsStart) {
  struct Case {
    const char* what;
    std::int32_t variant, cursor_x, cursor_y;
    float x, y, width, height;
  };
  // Variant 0 tests the cursor's x against the region's left edge, variant 1 its y against the top
  // edge, and only that axis moves. The size is what remains up to the far edge: x 10 becomes 15
  // and leaves 410 - 15 = 395, while y 30 leaves 120 - 30 = 90.
  const Case cases[] = {
      {"at the left edge: moved right", 0, 10, 30, 15, 30, 395, 90},
      {"one pixel further right: kept", 0, 11, 30, 11, 30, 399, 90},
      {"variant 1 at the top edge: moved down", 1, 50, 20, 50, 25, 360, 95},
      {"variant 1 at the left edge: x kept", 1, 10, 21, 10, 21, 400, 99},
      {"beyond the right edge: width 1", 0, 500, 30, 500, 30, 1, 90},
      {"below the bottom edge: height 1", 0, 40, 300, 40, 300, 370, 1},
  };
  for (const Case& c : cases) {
    window().message_variant = c.variant;
    settings().cursor_x = c.cursor_x;
    settings().cursor_y = c.cursor_y;
    const TextState style = resolve();
    EXPECT_EQ(std::tuple(style.x, style.y, style.width, style.height), std::tuple(c.x, c.y, c.width, c.height))
        << c.what;
  }
  // The offset saturates.
  runtime.messages.layout_globals.boundary_offset = 2147483647;
  window().message_variant = 0;
  settings().cursor_x = 10;
  // Adding 10 to the largest 32-bit value would overflow, so the sum stops at that value. The
  // comparison is in float, which cannot hold 2147483647 exactly and rounds both sides alike.
  EXPECT_EQ(resolve().x, 2147483647.0f);
}

TEST_F(TextStyleTest, FontSizeLineHeightAndColourComeFromTheWindow) {
  EXPECT_EQ(resolve().font_size, 26);  // no settings record: the default's
  // A stored size of 0 counts as not set, so the default 26 still applies although the record now
  // exists.
  settings().font_size = 0;
  window().line_spacing_percent = 50;
  TextState style = resolve();
  EXPECT_EQ(std::tuple(style.font_size, style.line_height), std::tuple(26.0f, 39.0f));  // 26 + 26 * 50 / 100
  settings().font_size = 31;
  window().line_spacing_percent = 10;
  style = resolve();
  EXPECT_EQ(std::tuple(style.font_size, style.line_height), std::tuple(31.0f, 34.0f));  // 31 + 3 (truncated)

  // The override and the outline colour carry only red, green and blue. Alpha comes from the
  // default style, and 0.5 shows that it survives both.
  runtime.messages.default_style.color[3] = 0.5f;
  settings().colour_override_set = 1;
  settings().colour_override = 0xFF0000;
  EXPECT_EQ(resolve().color, (std::array<float, 4>{1, 0, 0, 0.5f}));  // alpha kept
  settings().outline_state = kOutlineDisabled;  // any outline call wins over the override
  settings().outline_text_colour = 0x0000FF;
  EXPECT_EQ(resolve().color, (std::array<float, 4>{0, 0, 1, 0.5f}));

  // Kind 1 without a window record still takes the colour; another kind is the default style.
  graph.text_windows.clear();
  // The position falls back to the default style because the geometry is gone, but blue is still 1
  // because the settings record lives in a separate map and was not cleared.
  style = resolve();
  EXPECT_EQ(std::tuple(style.x, style.y, style.color[2]), std::tuple(54.0f, 616.0f, 1.0f));
  EXPECT_EQ(resolve_message_text_style(runtime, graph, 0, kStyleWindow), runtime.messages.default_style);
}

TEST_F(TextStyleTest, TextBoxMetricsWrapWidthLineHeightAndRuby) {
  BitmapText record;
  record.target = kStyleWindow;
  record.x = 100;
  record.font_size = 26;
  record.line_height = 20;
  TextBoxMetrics metrics = text_box_metrics(runtime, graph, record);
  EXPECT_TRUE(metrics.has_wrap_width);
  EXPECT_EQ(metrics.wrap_width, 310);  // 410 - max(100, 10)
  // The record's line height of 20 is smaller than its font size of 26, so the font size sets the
  // height.
  EXPECT_EQ(metrics.line_height, 26);
  EXPECT_EQ(std::tuple(metrics.ruby_room, metrics.ruby_size), std::tuple(0.0f, 0.0f));  // no ruby flag
  record.x = 380;
  // Only 410 - 380 = 30 pixels remain, less than the lower limit, so the width is raised to 64.
  EXPECT_EQ(text_box_metrics(runtime, graph, record).wrap_width, 64);  // at least max(size, 64)

  record.ruby = 1;
  runtime.messages.layout_globals.font_percent = 50;
  metrics = text_box_metrics(runtime, graph, record);
  EXPECT_EQ(std::tuple(metrics.ruby_size, metrics.ruby_room), std::tuple(13.0f, 13.0f));  // 26 * 50 / 100
  // This is a reference into the runtime, so assigning the array changes what the next metrics
  // call reads. Slot 0 is the ruby size and slots 2 and 3 are its x and y offsets.
  auto& style = runtime.messages.ruby_registry.persistent_style.values;
  style = {3, -1, 2, 6, -1, -1};
  metrics = text_box_metrics(runtime, graph, record);
  EXPECT_EQ(metrics.ruby_size, 4);  // an explicit 3 is raised to 4
  EXPECT_EQ(metrics.ruby_offset, (std::array<float, 2>{2, 6}));
  runtime.messages.layout_globals.properties[kRubyLiftProperty] = 1;
  // The room is the ruby size less the y offset, 4 - 6 = -2, and it is not held at zero.
  EXPECT_EQ(text_box_metrics(runtime, graph, record).ruby_room, -2);  // lifted by the y offset

  // ruby_enabled: never set reserves, 0 reserves none; a record outside windows always reserves.
  settings().ruby_enabled = 0;
  EXPECT_EQ(text_box_metrics(runtime, graph, record).ruby_room, 0);
  // Without a target the window's ruby_enabled of 0 no longer applies, so the same -2 comes back,
  // and there is no window edge to wrap at.
  record.target.reset();
  metrics = text_box_metrics(runtime, graph, record);
  EXPECT_FALSE(metrics.has_wrap_width);
  EXPECT_EQ(metrics.ruby_room, -2);

  // A font size that is not a number must not spread into the result. The line height of 0.25 is
  // used instead and then raised to 1.
  record.font_size = std::numeric_limits<float>::quiet_NaN();
  record.line_height = 0.25f;
  EXPECT_EQ(text_box_metrics(runtime, graph, record).line_height, 1);  // the line height, at least 1
}

TEST(ApplyWindowFontSettings, ABoldWindowCoversTheWholeTextWithBoldRuns) {
  std::map<std::int32_t, MessageWindow> windows;
  BitmapText record;
  record.target = kStyleWindow;
  record.source_text = "0123456789";
  record.style_runs = {StyleRun{3, 5, 0x112233, false, true}};
  EXPECT_EQ(apply_window_font_settings(windows, record), record.style_runs);  // no settings: unchanged
  windows[kStyleWindow].font_style = 0;
  EXPECT_EQ(apply_window_font_settings(windows, record), record.style_runs);
  windows[kStyleWindow].font_style = 1;
  // The gaps before and after the existing run are filled with plain bold runs, 0 to 3 and 5 to
  // 10. The run itself keeps its colour and italic and gains bold, so the result covers all ten
  // characters without overlap.
  EXPECT_EQ(apply_window_font_settings(windows, record),
            (std::vector<StyleRun>{{0, 3, std::nullopt, true, false},
                                   {3, 5, 0x112233, true, true},
                                   {5, 10, std::nullopt, true, false}}));
  record.style_runs.clear();
  record.source_text = "\xE3\x81\x82\xE3\x81\x84";  // two characters, six bytes
  EXPECT_EQ(apply_window_font_settings(windows, record), (std::vector<StyleRun>{{0, 2, std::nullopt, true, false}}));
}

TEST_F(TextStyleTest, OutlineSettingsStoreAnEnabledOrADisabledOutline) {
  settings().font_size = 26;
  struct Case {
    const char* what;
    OutlineParameters parameters;
    std::int32_t state;
    TextShadow outline;
  };
  // The parameters are mode, x percent, y percent, colour and concentration. In the valid case 50
  // percent of 26 is 13, 1 percent is 0.26 and is raised to 1, and the colour keeps its low 24
  // bits. One value out of range disables the whole outline, but the mode is still stored.
  const Case cases[] = {
      {"valid: percents of the size, at least 1", {1, 50, 1, 0x7F123456, 256}, kOutlineEnabled, {1, 13, 1, 0x123456, 256}},
      {"mode 3", {3, 10, 10, 0, 0}, kOutlineDisabled, {3, 0, 0, 0, 0}},
      {"x percent 101", {2, 101, 10, 0, 0}, kOutlineDisabled, {2, 0, 0, 0, 0}},
      {"concentration 257", {1, 10, 10, 0, 257}, kOutlineDisabled, {1, 0, 0, 0, 0}},
      {"a negative percent", {1, -1, 10, 0, 0}, kOutlineDisabled, {1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Erasing the record first means that the outline checked below comes from this call alone and
    // not from the case before it.
    runtime.messages.windows.erase(kStyleWindow);
    settings().font_size = 26;
    set_window_text_outline(runtime, graph, kStyleWindow, 4, 0x01ABCDEF, c.parameters);
    const MessageWindow& record = settings();
    EXPECT_EQ(record.outline_state, c.state) << c.what;
    // For a disabled outline only the mode is compared, so the other expected values in those rows
    // are not checked.
    if (c.state == kOutlineEnabled)
      EXPECT_EQ(record.outline, c.outline) << c.what;
    else
      EXPECT_EQ(record.outline.mode, c.outline.mode) << c.what;
    EXPECT_EQ(record.outline_text_colour, 0xABCDEFu) << c.what;  // the window colour either way
    // The current message colour keeps the value as passed, high byte included, while the window's
    // copy is cut to 24 bits.
    EXPECT_EQ(runtime.messages.message_text_colour, 0x01ABCDEF) << c.what;
    EXPECT_EQ(resolve().color, (std::array<float, 4>{0xAB / 255.0f, 0xCD / 255.0f, 0xEF / 255.0f, 1})) << c.what;
  }

  // Without text only the current message colour changes, and no record is made.
  set_window_text_outline(runtime, graph, 77, 0, 0x123, {1, 10, 10, 0, 0});
  EXPECT_EQ(runtime.messages.message_text_colour, 0x123);
  // The check uses contains because indexing would create the very record whose absence it tests.
  EXPECT_FALSE(runtime.messages.windows.contains(77));
  // Any target takes an outline; it has no window, so the default size 26 rules.
  set_window_text_outline(runtime, graph, 77, 1, 0, {2, 100, 100, 0, 0});
  EXPECT_EQ(runtime.messages.windows.at(77).outline, (TextShadow{2, 26, 26, 0, 0}));
}

}  // namespace
}  // namespace quillmere::app
