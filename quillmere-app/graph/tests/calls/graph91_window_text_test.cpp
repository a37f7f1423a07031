// The Graph91 window text calls: the checks and their order, the window font with the narrowed text
// region, the text cursor and its boundary, the message checks, the ruby and substitution calls handed to
// the message windows as engine text, the layout globals, and the link-tag count.
#include "quillmere-app/graph/src/calls/graph91_window_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::ints;
using vm::NativeCallResult;
using vm::VmValue;

// Runs the 0x91 text calls against one prepared window and checks the three places they write to:
// the window record in the graph state, the message settings kept under the same handle, and the
// layout globals shared by all windows. Calls that pass work on to the message service are checked
// through the fixture's log, which keeps their order. Most cases go through the call helpers;
// where a call answers through its argument list or its control request, the test builds the call
// object itself and looks at it afterwards. The window record exists from the start, but its
// message settings don't, and several checks depend on that difference.
constexpr ObjectHandle kWindow = static_cast<ObjectHandle>(0xB0000002u);

// Each test starts with a 640 x 480 window under kWindow and a face in slot 5, so a case can be
// wrong in one argument while the others are valid.
class Graph91WindowText : public ::testing::Test, protected testing::GraphHandlerFixture {
protected:
  void SetUp() override {
    runtime->graph.windows.emplace(kWindow, new_window_record(kWindow, 640, 480, true));
    messages->slot_faces[5] = "Face";
  }
  // Takes ready-made values, for calls that mix texts and numbers; call() below wraps plain
  // integers and ends up here.
  NativeCallResult call_values(std::uint16_t number, std::vector<VmValue> args) {
    return handle(dispatch_graph91_text, 0x91, number, std::move(args));
  }
  NativeCallResult call(std::uint16_t number, const std::vector<std::int32_t>& args) {
    return call_values(number, ints(args));
  }
  // The map's operator[] creates the entry when it is missing, so merely calling this changes the
  // state. A test that wants to see that no settings exist has to check the map before its first
  // use.
  MessageWindow& settings() { return runtime->messages.windows[kWindow]; }
  // Uses at(), which throws for a missing window instead of adding an empty record.
  WindowObject& record() { return runtime->graph.windows.at(kWindow); }
};

TEST_F(Graph91WindowText, WindowFontChecksInOrder) {
  struct Case {
    std::vector<std::int32_t> args;  // window, slot, size, scale, style, layout, render
    std::string error;
  };
  // The first row is wrong in its slot, window, size and scale at once, and the slot's message
  // wins. The second row has a good slot and shows the window's message. The remaining rows have
  // one bad value each, just outside the size range 4 to 200 or the scale range 25 to 200, besides
  // a negative size.
  for (const Case& c : std::vector<Case>{
           {{0x1234, 9, 3, 24, 0, 0, 0}, "無効なフォント番号 [ 9 ] が指定されました"},  // before the window
           {{0x1234, 5, 20, 100, 0, 0, 0}, "無効なウィンドウハンドルが指定されました"},
           {{kWindow, 5, 3, 100, 0, 0, 0}, "指定されたフォントサイズ [ 3 ] は無効です"},
           {{kWindow, 5, 201, 100, 0, 0, 0}, "指定されたフォントサイズ [ 201 ] は無効です"},
           {{kWindow, 5, -1, 100, 0, 0, 0}, "指定されたフォントサイズ [ -1 ] は無効です"},
           {{kWindow, 5, 20, 24, 0, 0, 0}, "指定されたフォント幅 [ 24 ] は無効です"},
           {{kWindow, 5, 20, 201, 0, 0, 0}, "指定されたフォント幅 [ 201 ] は無効です"}})
    EXPECT_EQ(error_of(call(0x88, c.args)), c.error);
  // Has to come before settings() is used, as that would create the entry itself. It shows that a
  // refused call leaves no settings behind.
  EXPECT_FALSE(runtime->messages.windows.contains(kWindow));
  // Both ends of the size range are accepted, together with the smallest scale, 25.
  for (const std::int32_t size : {4, 200}) EXPECT_TRUE(call(0x88, {kWindow, 5, size, 25, 1, 2, 0}).is_done());
  EXPECT_TRUE(call(0x88, {kWindow, 5, 30, 50, 1, 2, 0}).is_done());
  EXPECT_EQ(std::tuple(settings().font_slot, settings().font_size, settings().font_size_copy, settings().scale_percent,
                       settings().font_style, settings().layout_option),
            std::tuple(5, 30, 30, 50, 1, 2));
  // The call also updates the globals shared by all windows: the size as given, and the scaled
  // size 30 x 50 / 100 = 15.
  EXPECT_EQ(runtime->messages.layout_globals.message_font_size, 30.0f);
  EXPECT_EQ(runtime->messages.layout_globals.scaled_font_size, 15.0f);
  EXPECT_EQ(record().valid_region[2], 639);  // no render option: the region stays
}

TEST_F(Graph91WindowText, RenderOptionNarrowsTheTextRegion) {
  // 50 x 40 / 100 = 20 pixels kept free: the right edge moves to 640 - 20 - 1.
  EXPECT_TRUE(call(0x88, {kWindow, 5, 40, 50, 0, 0, 1}).is_done());
  // The right edge is inclusive, so the untouched region of a 640 pixel window ends at 639 and the
  // narrowed one 20 pixels earlier.
  EXPECT_EQ(record().valid_region[2], 619);
  // Text already drawn was laid out for the wider region, so the move is followed by clearing the
  // window's text caches.
  EXPECT_EQ(log->calls.back(), "clear_bitmap_text_caches " + std::to_string(kWindow));
  // Already inside: nothing moves and the text stays.
  log->calls.clear();
  EXPECT_TRUE(call(0x88, {kWindow, 5, 40, 50, 0, 0, 1}).is_done());
  EXPECT_EQ(record().valid_region[2], 619);
  // The empty() test guards back(), which must not be called on an empty log. rfind with position
  // 0 matches at the start only, so this asks whether the last entry begins with that name.
  EXPECT_TRUE(log->calls.empty() || log->calls.back().rfind("clear_bitmap_text_caches", 0) != 0);

  struct Case {
    float width;
    std::array<std::int32_t, 4> region;
    std::int32_t reserve;
    bool narrowed;
    std::int32_t right;
  };
  // The new right edge is width - reserve - 1: 100 - 10 - 1 = 89. With a reserve of 100 it would
  // be -1, left of the region's start, so nothing moves. A NaN width moves nothing either. A width
  // too large for 32 bits acts like 2147483647, which gives 2147483646.
  for (const Case& c : std::vector<Case>{{100.0f, {0, 0, 99, 9}, 10, true, 89},
                                         {100.0f, {-1, 0, 99, 9}, 10, false, 99},   // left edge off the surface
                                         {100.0f, {0, 0, 99, 9}, 100, false, 99},   // no room left
                                         {std::numeric_limits<float>::quiet_NaN(), {0, 0, 5, 9}, 0, false, 5},
                                         {1e20f, {0, 0, 2147483647, 9}, 0, true, 2147483646}}) {
    WindowObject window;
    window.width = c.width;
    window.valid_region = c.region;
    // The function edits the window in place and returns whether it moved the edge, so both the
    // answer and the region are compared.
    EXPECT_EQ(narrow_text_region(c.reserve, window), c.narrowed) << c.width;
    EXPECT_EQ(window.valid_region[2], c.right) << c.width;
  }
}

TEST_F(Graph91WindowText, WindowSettingsAndCursor) {
  // 800 is the largest spacing accepted; 801 and -1 are refused below.
  EXPECT_TRUE(call(0x89, {kWindow, 800}).is_done());
  EXPECT_EQ(record().line_spacing_percent, 800);
  EXPECT_EQ(error_of(call(0x89, {kWindow, 801})), "指定された隙間係数 [ 801 ] は無効です");
  EXPECT_EQ(error_of(call(0x89, {kWindow, -1})), "指定された隙間係数 [ -1 ] は無効です");
  EXPECT_EQ(error_of(call(0x89, {0x1234, 5})), "無効なウィンドウハンドルが指定されました");
  EXPECT_EQ(error_of(call(0x8A, {kWindow, 2})), "無効なメッセージ描画スタイル [ 2 ] が指定されました");
  EXPECT_EQ(error_of(call(0x8B, {kWindow, 3})), "無効なメッセージスインギングスタイル [ 3 ] が指定されました");
  // Style 2 is still valid here, while the neighbouring call 0x8A already refuses 2: the two calls
  // have different ranges.
  EXPECT_TRUE(call(0x8B, {kWindow, 2}).is_done());
  EXPECT_EQ(settings().text_layout_mode, 2);

  // A fresh window's cursor: y = 0 with the outputs 1 and x = 0 after the popped window.
  const ObjectHandle fresh = static_cast<ObjectHandle>(0xB0000003u);
  runtime->graph.windows.emplace(fresh, new_window_record(fresh, 10, 10, true));
  // Kept as a local object because the call answers in two ways: y is the return value, and the
  // outputs are pushed onto cursor.args. The window argument is popped first, which is why two
  // entries remain and not three.
  vm::NativeCall cursor = testing::graph_call(0x91, 0x8D, ints({fresh}));
  GraphCallContext context{*runtime, neighbours, unhandled};
  EXPECT_EQ(int_answer(dispatch_graph91_text(context, cursor)), 0);
  ASSERT_EQ(cursor.args.size(), 2u);
  EXPECT_EQ(cursor.args[0].as_int(), 1);
  EXPECT_EQ(cursor.args[1].as_int(), 0);

  // operator[] creates an empty styled text for the window, so that the check after the move can
  // show it being dropped.
  runtime->messages.styled_texts[kWindow];
  EXPECT_TRUE(call(0x8C, {kWindow, 12, 34}).is_done());
  EXPECT_FALSE(runtime->messages.styled_texts.contains(kWindow));
  vm::NativeCall moved = testing::graph_call(0x91, 0x8D, ints({kWindow}));
  // y comes back as the return value and x as the second output, matching the 12, 34 set above.
  EXPECT_EQ(int_answer(dispatch_graph91_text(context, moved)), 34);
  EXPECT_EQ(moved.args[1].as_int(), 12);

  // The boundary: the left edge plus the ruby margin against x; for the vertical variant the top edge
  // against y.
  record().valid_region = {10, 30, 600, 400};
  runtime->messages.layout_globals.boundary_offset = 2;
  // The cursor still stands at (12, 34). Horizontally the boundary is 10 + 2 = 12, which x meets,
  // so the answer is 1.
  EXPECT_EQ(int_answer(call(0x8E, {kWindow})), 1);
  // Style 1 switches the check to the vertical variant: the boundary becomes 30 + 2 = 32, which y
  // = 34 does not meet. Moving the cursor to y = 32 below makes the answer 1 again.
  EXPECT_TRUE(call(0x8A, {kWindow, 1}).is_done());
  EXPECT_EQ(int_answer(call(0x8E, {kWindow})), 0);
  EXPECT_TRUE(call(0x8C, {kWindow, 0, 32}).is_done());
  EXPECT_EQ(int_answer(call(0x8E, {kWindow})), 1);
}

TEST_F(Graph91WindowText, MessagesNeedAWindowWithAFont) {
  // The window and the text first, then zeros up to the call's count.
  auto message = [](std::size_t count) {
    std::vector<VmValue> args = ints({kWindow});
    args.push_back(VmValue::Str("text"));
    while (args.size() < count) args.push_back(VmValue::Int(0));
    return args;
  };
  // Pairs each message call with the number of arguments it takes, so the list is complete and the
  // missing font is the one thing left to refuse.
  for (const auto& [number, count] : std::vector<std::pair<std::uint16_t, std::size_t>>{
           {0x90, 10}, {0x91, 5}, {0x92, 11}, {0x93, 6}}) {
    EXPECT_EQ(error_of(call_values(number, message(count))), "指定されたウィンドウにはフォントが設定されていません")
        << number;
    // Two values are enough here: the unknown window is reported ahead of the missing font and the
    // short list.
    EXPECT_EQ(error_of(call(number, {0x1234, 0})), "無効なウィンドウハンドルが指定されました") << number;
  }
  // settings() creates the entry, so this is a second way of having no font: settings that exist
  // with a size of 0, where the loop above had none at all.
  settings().font_size = 0;
  EXPECT_EQ(error_of(call_values(0x92, message(11))), "指定されたウィンドウにはフォントが設定されていません");
}

TEST_F(Graph91WindowText, RubyAndSubstitutionsAreEngineText) {
  // The script's texts reach the message service as they come (the VM hands engine text over).
  EXPECT_TRUE(call_values(0x94, {VmValue::Str("漢字"), VmValue::Str("かんじ")}).is_done());
  // A number in place of the second text reaches the service as no text, logged as (none). An
  // empty text in the next call stays a text and is logged as nothing after the blank.
  EXPECT_TRUE(call_values(0x94, {VmValue::Str("漢字"), VmValue::Int(0)}).is_done());
  EXPECT_TRUE(call_values(0x94, {VmValue::None(), VmValue::Str("")}).is_done());
  // The recording service returns this number, so the 3 below shows that the call passes the
  // service's answer through.
  messages->ruby_match_count = 3;
  EXPECT_EQ(int_answer(call_values(0x95, {VmValue::Int(7), VmValue::Str("text")})), 3);
  EXPECT_EQ(int_answer(call_values(0x96, {VmValue::Str("a\\b")})), 1);
  // Gives slot 4 a face for the options call. Slot 9 has none, so the second call hands over
  // (none) and still succeeds.
  fonts->faces[4] = "Ruby Face";
  EXPECT_TRUE(call(0x97, {4, 10, 11, 12}).is_done());
  // The service receives six option values whatever the script sent, with -1 in the places not
  // given: four values after the slot leave two of them.
  EXPECT_TRUE(call(0x97, {9, 1, 2, 3, 4}).is_done());
  EXPECT_EQ(log->calls, (std::vector<std::string>{"set_ruby_entry 漢字 かんじ",
                                                  "set_ruby_entry 漢字 (none)",
                                                  "set_ruby_entry (none) ",
                                                  "count_ruby_matches text",
                                                  "split_ruby_pair a\\b",
                                                  "set_ruby_options Ruby Face [10,11,12,-1,-1,-1]",
                                                  "set_ruby_options (none) [1,2,3,4,-1,-1]"}));
}

TEST_F(Graph91WindowText, LayoutGlobalsAndProperties) {
  // A copy, taken to compare with later; the reference named globals further down follows the live
  // state instead.
  const TextLayoutGlobals before = runtime->messages.layout_globals;
  // The size rate must lie between 25 and 100, so 24 and 101 are the first values refused on
  // either side; 50 passes.
  EXPECT_EQ(error_of(call(0x98, {1, 2, 3, 24, 0, 6})), "無効な読み仮名のサイズレート [ 24 ] が指定されました");
  EXPECT_EQ(error_of(call(0x98, {1, 2, 3, 101, 0, 6})), "無効な読み仮名のサイズレート [ 101 ] が指定されました");
  EXPECT_EQ(error_of(call(0x98, {1, 2, 3, 50, -1, 6})), "無効な読み仮名の為の余白サイズ [ -1 ] が指定されました");
  EXPECT_TRUE(call(0x98, {1, 2, 3, 50, 4}).is_done());  // five values: nothing
  EXPECT_EQ(runtime->messages.layout_globals.font_percent, before.font_percent);
  // The second value ends up as a scale denominator, so -5 is raised to 1; a divisor must not be
  // zero or negative. The other five values are stored as given.
  EXPECT_TRUE(call(0x98, {1, -5, 3, 50, 4, 6}).is_done());
  const TextLayoutGlobals& globals = runtime->messages.layout_globals;
  EXPECT_EQ(std::tuple(globals.layout_advance, globals.scale_denominator, globals.character_spacing,
                       globals.font_percent, globals.boundary_offset, globals.hanging_indent),
            std::tuple(1, 1, 3, 50, 4, 6));

  // The reciprocal is 65536 / n rounded up: 1 gives 65536, and 3 gives 21845.33, hence 21846. For
  // -1 it is 0, though the call still answers 1. With 0 or no argument the answer is 0 and the
  // reciprocal reads 65536, as after the row before.
  for (const auto& [args, answer, reciprocal] : std::vector<std::tuple<std::vector<std::int32_t>, int, std::uint32_t>>{
           {{1}, 1, 65536}, {{0}, 0, 65536}, {{}, 0, 65536}, {{3}, 1, 21846}, {{-1}, 1, 0}}) {
    EXPECT_EQ(int_answer(call(0x99, args)), answer);
    EXPECT_EQ(globals.scale_reciprocal, reciprocal);
  }

  // An unknown key such as 5 is ignored without an error, and nothing is stored for it.
  EXPECT_TRUE(call(0x9A, {5, 9}).is_done());
  EXPECT_TRUE(globals.properties.empty());
  // The same value -1 is refused for key 0x80000001 and accepted for 0x80000002 below: the value
  // check depends on the key.
  EXPECT_EQ(error_of(call(0x9A, {static_cast<std::int32_t>(0x80000001u), -1})),
            "無効なファンクションパラメータ [ -1 ] が指定されました");
  EXPECT_TRUE(call(0x9A, {static_cast<std::int32_t>(0x80000002u), -1}).is_done());
  EXPECT_TRUE(call(0x9A, {0, 7}).is_done());
  // Keys are unsigned, so 0x80000002 sorts behind 0; read as a signed number it would come first.
  EXPECT_EQ(globals.properties, (std::map<std::uint32_t, std::int32_t>{{0, 7}, {0x80000002u, -1}}));
  EXPECT_EQ(int_answer(call(0x9B, {1, 2, 3, 4, 5, 6, 7})), 0);
  // left counts the arguments remaining after the last call, so 0 means that all seven were
  // popped.
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(call(0x9F, {1, 2}).is_done());
  EXPECT_TRUE(call(0x8F, {}).is_not_handled());
  EXPECT_TRUE(call(0x87, {}).is_not_handled());
}

TEST_F(Graph91WindowText, LinkTagsAreCounted) {
  // The tags are looked for in the second argument; the leading number is popped but does not show
  // in the answer.
  EXPECT_EQ(int_answer(call_values(0x9E, {VmValue::Int(0), VmValue::Str("<l>a</l> <L>b</L> <l></l>")})), 2);
  EXPECT_EQ(left, 0u);
}

TEST_F(Graph91WindowText, MessagesGoToTheMessageWindows) {
  // Without a size the calls below would be refused for a missing font.
  settings().font_size = 20;
  // 0x90: window, text, a third value, then the four settings (start delay, auto-advance delay, auto
  // advance, input completes) and three more values.
  std::vector<VmValue> args = ints({kWindow});
  args.push_back(VmValue::Str("ようこそ"));
  for (const std::int32_t v : {0, 30, 40, 1, 1, 0, 0, 0}) args.push_back(VmValue::Int(v));
  // Built by hand because the outcome is written into the call object: control_request tells the
  // interpreter which procedure to run next.
  vm::NativeCall start = testing::graph_call(0x91, 0x90, std::move(args));
  GraphCallContext context{*runtime, neighbours, unhandled};
  ASSERT_TRUE(dispatch_graph91_text(context, start).is_done());
  EXPECT_EQ(start.control_request.tag, 1);
  EXPECT_EQ(start.control_request.message.caller_flag, 1);
  EXPECT_EQ(start.control_request.message.start_delay_ms, 30);
  EXPECT_EQ(start.control_request.message.auto_advance_delay_ms, 40);
  EXPECT_EQ(start.control_request.message.auto_advance, 1u);
  EXPECT_NE(start.control_request.message.flags & vm::kMessageInputCompletesFlag, 0u);
  EXPECT_EQ(runtime->messages.current_message_window, kWindow);
  // Without a text nothing is shown and no procedure is asked for.
  vm::NativeCall bare = testing::graph_call(0x91, 0x90, ints({kWindow}));
  ASSERT_TRUE(dispatch_graph91_text(context, bare).is_done());
  // The tag stays at -1, meaning no request, although the call itself succeeds.
  EXPECT_EQ(bare.control_request.tag, -1);
  // 0x91 shows its text at once and so appears in the log without any procedure parameters. The
  // empty text in the following call adds no entry.
  EXPECT_TRUE(call_values(0x91, {VmValue::Int(kWindow), VmValue::Str("now"), VmValue::Int(0), VmValue::Int(0),
                                 VmValue::Int(0)})
                  .is_done());
  EXPECT_TRUE(call_values(0x91, {VmValue::Int(kWindow), VmValue::Str(""), VmValue::Int(0), VmValue::Int(0),
                                 VmValue::Int(0)})
                  .is_done());
  const std::string w = std::to_string(kWindow);
  // The exact list also proves the silence of two calls: neither the 0x90 without a text nor the
  // 0x91 with an empty one reached the service.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"submit_message_text " + w + " ようこそ",
                                                  "message_procedure_params 1 " + w,
                                                  "display_message_text " + w + " now"}));
}

}  // namespace
}  // namespace quillmere::app
