// Message composition for a window of a recording graph: a page that grows message by message, a form
// feed that starts a new page, the text cursor where the text ends, the style runs the markup makes and
// the link anchors; characters are 10 pixels wide.
#include "quillmere-app/text/src/message_composition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app {
namespace {

// Checks how message text is composed and kept for one window. The fixture registers the window in
// the graph, for its geometry, and in the runtime's message settings, for its cursor. Calls to
// compose read and update that shared state, so the order of calls within a test matters: the kept
// page and the cursor carry over from one message to the next. The last test runs the markup step
// directly for the default area.
const std::int32_t kPageWindow = static_cast<std::int32_t>(0xB0000003);

class MessageCompositionTest : public ::testing::Test {
protected:
  MessageCompositionTest() {
    TextWindowGeometry window;
    window.handle = kPageWindow;
    window.valid_region = {100, 200, 499, 399};
    graph.text_windows[kPageWindow] = window;
    // The page origin comes from this cursor, here the region's top left corner. The lookup also
    // creates the entry that settings() later reads with at(), which would throw without it.
    MessageWindow& settings = runtime.messages.windows[kPageWindow];
    settings.cursor_x = 100;
    settings.cursor_y = 200;
  }
  ComposedMessage compose(std::string_view text) {
    return compose_message_text(runtime, graph, kTenPixels, kPageWindow, text);
  }
  const MessageWindow& settings() { return runtime.messages.windows.at(kPageWindow); }

  static constexpr auto kTenPixels = [](char32_t, float) { return 10.0f; };
  RuntimeState runtime;
  // The graph is built from the log, so the log must stay declared before it.
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  testing::RecordingGraph graph{log};
};

TEST_F(MessageCompositionTest, ASecondMessageContinuesThePageFromItsOrigin) {
  const ComposedMessage first = compose("ab");
  EXPECT_EQ(std::tuple(first.text.text, first.start), std::tuple(std::string("ab"), 0u));
  EXPECT_EQ(std::tuple(settings().cursor_x, settings().cursor_y), std::tuple(120, 200));

  const ComposedMessage second = compose("cd");
  // The result holds the whole page, and start is the offset of the new part: the two characters
  // of "ab" put "cd" at 2.
  EXPECT_EQ(std::tuple(second.text.text, second.start), std::tuple(std::string("abcd"), 2u))
      << "the first message stays, only the second is new";
  // The box goes back to where the page began, keeping its right and bottom edges.
  EXPECT_EQ(std::tuple(second.style.x, second.style.y), std::tuple(first.style.x, first.style.y));
  EXPECT_EQ(second.style.width, first.style.width);
  EXPECT_EQ(settings().cursor_x, 140);
  // The page keeps its own origin. The cursor already stood at 120 when "cd" came, so it could not
  // tell where the page began.
  const WindowStyledText& page = runtime.messages.styled_texts.at(kPageWindow);
  EXPECT_EQ(std::tuple(page.text.text, page.origin_x, page.origin_y), std::tuple(std::string("abcd"), 100.0f, 200.0f));
}

TEST_F(MessageCompositionTest, AFormFeedStartsANewPage) {
  (void)compose("ab");
  // An empty record is planted so that its removal can be seen.
  runtime.messages.text_records[kPageWindow] = BitmapText{};
  // Both the earlier page and the "old" ahead of the form feed go, so the new part starts at 0
  // again.
  const ComposedMessage next = compose("old\fxy");
  EXPECT_EQ(std::tuple(next.text.text, next.start), std::tuple(std::string("xy"), 0u));
  EXPECT_FALSE(runtime.messages.text_records.contains(kPageWindow)) << "the window's records are cleared";
  EXPECT_EQ(runtime.messages.styled_texts.at(kPageWindow).text.text, "xy");
}

TEST_F(MessageCompositionTest, TheCursorGoesWhereTheWrappedTextEnds) {
  const ComposedMessage message = compose("ab\n");
  EXPECT_EQ(settings().cursor_x, static_cast<std::int32_t>(std::round(message.style.x)))
      << "an empty last line: the cursor is at the style's x";
  EXPECT_EQ(settings().cursor_y, static_cast<std::int32_t>(std::round(message.style.y + message.style.line_height)));
  EXPECT_EQ(settings().font_size_copy, static_cast<std::int32_t>(std::round(message.style.font_size)));

  // A line longer than the box wraps: the cursor follows the wrapped last line.
  runtime.messages.styled_texts.clear();
  // The first message moved the cursor, so it is put back along with clearing the page; otherwise
  // the long line would start elsewhere.
  runtime.messages.windows[kPageWindow].cursor_x = 100;
  runtime.messages.windows[kPageWindow].cursor_y = 200;
  const ComposedMessage wrapped = compose(std::string(45, 'x'));
  // Wrapping writes its breaks into the text as line feeds: 45 characters need 450 pixels, more
  // than the region from 100 to 499 holds.
  ASSERT_EQ(std::ranges::count(wrapped.text.text, '\n'), 1);
  const std::size_t last_line = wrapped.text.text.size() - wrapped.text.text.rfind('\n') - 1;
  EXPECT_EQ(settings().cursor_x, static_cast<std::int32_t>(100 + 10 * last_line));
}

TEST_F(MessageCompositionTest, TheMarkupMakesStyleRunsAndLinkAnchors) {
  struct Case {
    const char* what;
    const char* markup;
    // A run is start, end (exclusive), colour, bold and italic; no colour means the markup set
    // none.
    std::vector<StyleRun> runs;
  };
  const Case cases[] = {
      {"plain characters make no runs", "abc", {}},
      {"bold then bold-italic: two runs", "<b>ab<i>cd", {{0, 2, std::nullopt, true, false}, {2, 4, std::nullopt, true, true}}},
      {"two colours: two runs", "<cff0000>a<c00ff00>b", {{0, 1, 0xFF0000, false, false}, {1, 2, 0x00FF00, false, false}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compose_message_markup(runtime, kTenPixels, c.markup, kDefaultMessageTextState).styles, c.runs) << c.what;

  // The link colour is a runtime setting, and the link's run carries it although the markup names
  // no colour.
  runtime.messages.link_colour = 0x112233;
  const StyledText linked = compose_message_markup(runtime, kTenPixels, "ab<l>cd</l>", kDefaultMessageTextState);
  EXPECT_EQ(linked.styles, (std::vector<StyleRun>{{2, 4, 0x112233, false, false}}));
  ASSERT_EQ(runtime.messages.link_anchors.size(), 1u);
  EXPECT_EQ(runtime.messages.link_anchors[0].name, "cd");
  EXPECT_FALSE(runtime.messages.styled_texts.contains(kPageWindow)) << "the default area keeps no page";
}

}  // namespace
}  // namespace quillmere::app
