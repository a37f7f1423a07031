// The Graph92 styled text calls: the styled message with 15, 14 and 13 arguments (window checks, the
// window's flag and outline, the message road and the display procedure it asks for), the formatted text,
// and the bitmap text render with its refusals in order, its draw settings, its shadow rule, and the pen
// position and line heights it leaves for the script.
#include "quillmere-app/graph/src/calls/graph92_styled_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCallResult;
using vm::VmValue;

constexpr std::int32_t kStyledWindow = static_cast<std::int32_t>(0xB0000003u);
constexpr std::int32_t kBareWindow = static_cast<std::int32_t>(0xB0000004u);  // a window without a font
constexpr std::int32_t kCanvas = 9;
const std::string kOverBudget(262145, 'a');

class Graph92StyledText : public ::testing::Test, protected testing::GraphCallFixture {
protected:
  void SetUp() override {
    for (std::int32_t window : {kStyledWindow, kBareWindow})
      runtime->graph.windows.emplace(window, new_window_record(window, 640, 200, true));
    runtime->messages.windows[kStyledWindow].font_size = 24;
    register_runtime_bitmap(runtime->graph, kCanvas, image::RgbaImage{16, 16, std::vector<std::uint8_t>(1024)}, 2);
    messages->slot_faces[2] = "Face";
  }
  NativeCallResult call_values(std::uint16_t number, std::vector<VmValue> args) {
    last = testing::graph_call(0x92, number, std::move(args));
    GraphCallContext context{*runtime, neighbours, unhandled};
    NativeCallResult answer = dispatcher.dispatch_graph_call(context, last);
    left = last.args.size();
    return answer;
  }
  // 90's fifteen arguments (the window, the text, colour 0x112233, flag 1, style (1, 10, 20, 0x445566,
  // 128), completion 7, end wait 8, high-bit input 1, control flag 1), the first `drop` left out.
  static std::vector<VmValue> styled_message(std::int32_t window, VmValue text, std::size_t drop = 0) {
    std::vector<VmValue> args{VmValue::Int(window), std::move(text), VmValue::Int(0x112233), VmValue::Int(1),
                              VmValue::Int(0),      VmValue::Int(0), VmValue::Int(1),        VmValue::Int(10),
                              VmValue::Int(20),     VmValue::Int(0x445566), VmValue::Int(128), VmValue::Int(7),
                              VmValue::Int(8),      VmValue::Int(1),        VmValue::Int(1)};
    args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(drop));
    return args;
  }
  // 9C's twenty-one arguments in call order around a text, with the values of `changes` put in place.
  static std::vector<VmValue> render(VmValue text, std::vector<std::pair<std::size_t, std::int32_t>> changes = {}) {
    std::vector<std::int32_t> values{kCanvas, 12, 34, 0, 0x00FF8000, 1, 0, 0, 2, 20, 150, 0, 0, 1, 50,
                                     1,       10, 20, 0x0000FF, 200, 0};
    for (const auto& [position, value] : changes) values[position] = value;
    std::vector<VmValue> args = testing::ints(values);
    args[3] = std::move(text);
    return args;
  }
  bool logged_starting(const std::string& prefix) const {
    return std::any_of(log->calls.begin(), log->calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }
  vm::NativeCall last;
};

TEST_F(Graph92StyledText, StyledMessageReadsItsArgumentsFromTheEnd) {
  const std::string w = std::to_string(kStyledWindow);
  messages->procedure_params.flags = 0;
  messages->procedure_params.completion_control = 99;  // the call's own values replace the settings'
  messages->procedure_params.end_wait_policy = 99;
  ASSERT_TRUE(call_values(0x90, styled_message(kStyledWindow, VmValue::Str("hello"))).is_done());
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(log->calls, (std::vector<std::string>{"set_window_text_outline " + w + " 5 1122867 [1,10,20,4478310,128]",
                                                  "submit_message_text " + w + " hello",
                                                  "message_procedure_params 1 " + w}));
  EXPECT_EQ(runtime->messages.windows[kStyledWindow].styled_text_flag, 1);
  EXPECT_EQ(runtime->messages.current_message_window, kStyledWindow);
  EXPECT_EQ(last.control_request.tag, kStyledMessageProcedure);
  EXPECT_EQ(last.control_request.message.caller_flag, 1);
  EXPECT_EQ(last.control_request.message.flags, vm::kMessageControlFlag);
  EXPECT_EQ(last.control_request.message.completion_control, 7);
  EXPECT_EQ(last.control_request.message.end_wait_policy, 8);

  // A window whose message runs vertically asks for the vertical display; a control flag of 0 clears the bit.
  runtime->graph.windows.at(kStyledWindow).message_variant = 1;
  messages->procedure_params.flags = vm::kMessageControlFlag | 1u;
  std::vector<VmValue> args = styled_message(kStyledWindow, VmValue::Str("again"));
  args[11] = VmValue::Int(-3);
  args[12] = VmValue::Int(0);
  args[14] = VmValue::Int(0);
  ASSERT_TRUE(call_values(0x90, std::move(args)).is_done());
  EXPECT_EQ(last.control_request.tag, kStyledVerticalMessageProcedure);
  EXPECT_EQ(last.control_request.message.flags, 1u);
  EXPECT_EQ(last.control_request.message.completion_control, -3);
  EXPECT_EQ(last.control_request.message.end_wait_policy, 0);

  // Fourteen: the window is 0 and no outline is touched; the text still shows and waits.
  log->calls.clear();
  runtime->graph.windows.at(kStyledWindow).message_variant = 0;
  ASSERT_TRUE(call_values(0x90, styled_message(kStyledWindow, VmValue::Str("short"), 1)).is_done());
  EXPECT_EQ(log->calls, (std::vector<std::string>{"submit_message_text 0 short", "message_procedure_params 1 0"}));
  EXPECT_EQ(runtime->messages.current_message_window, 0);
  EXPECT_EQ(last.control_request.tag, kStyledMessageProcedure);
  EXPECT_EQ(last.control_request.message.completion_control, 7);
  EXPECT_EQ(last.control_request.message.end_wait_policy, 8);

  // Thirteen: no text, so nothing is shown and no procedure is asked for.
  log->calls.clear();
  ASSERT_TRUE(call_values(0x90, styled_message(kStyledWindow, VmValue::Str("gone"), 2)).is_done());
  EXPECT_TRUE(log->calls.empty());
  EXPECT_EQ(last.control_request.tag, -1);
  EXPECT_EQ(left, 0u);
}

TEST_F(Graph92StyledText, StyledTextRefusalsChangeNothing) {
  struct Case {
    std::uint16_t number;
    std::int32_t window;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {0x90, static_cast<std::int32_t>(0xB0000007u), "x", "無効なウィンドウハンドルが指定されました"},
      {0x90, kBareWindow, "x", "指定されたウィンドウにはフォントが設定されていません"},
      {0x90, kStyledWindow, kOverBudget, "frame text raster budget exceeded"},
      {0x91, static_cast<std::int32_t>(0xB000000Fu), "x", "無効なウィンドウハンドルが指定されました"},
      {0x91, kBareWindow, "x", "指定されたウィンドウにはフォントが設定されていません"},
      {0x91, kStyledWindow, kOverBudget, "frame text raster budget exceeded"},
  };
  for (const Case& c : cases) {
    std::vector<VmValue> args = styled_message(c.window, VmValue::Str(c.text));
    if (c.number == 0x91) args.resize(11);
    const NativeCallResult answer = call_values(c.number, std::move(args));
    ASSERT_TRUE(answer.is_failed()) << c.number << " " << c.window;
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(last.control_request.tag, -1);
  }
  EXPECT_TRUE(log->calls.empty());
  EXPECT_EQ(runtime->messages.windows[kStyledWindow].styled_text_flag, 0);
  EXPECT_FALSE(runtime->messages.current_message_window);
  // Fourteen arguments skip the window checks but not the budget.
  EXPECT_TRUE(call_values(0x90, styled_message(kStyledWindow, VmValue::Str(kOverBudget), 1)).is_failed());
  EXPECT_TRUE(log->calls.empty());
}

TEST_F(Graph92StyledText, FormattedTextStylesTheObjectAndDisplaysOnlyAText) {
  const std::string w = std::to_string(kStyledWindow);
  std::vector<VmValue> args = styled_message(kStyledWindow, VmValue::Str(""));
  args.resize(11);
  ASSERT_TRUE(call_values(0x91, args).is_done());
  EXPECT_EQ(log->calls, (std::vector<std::string>{"set_window_text_outline " + w + " 0 1122867 [1,10,20,4478310,128]"}));
  EXPECT_EQ(runtime->messages.windows[kStyledWindow].styled_text_flag, 1);

  log->calls.clear();
  args[1] = VmValue::Str("line");
  ASSERT_TRUE(call_values(0x91, args).is_done());
  EXPECT_EQ(log->calls, (std::vector<std::string>{"set_window_text_outline " + w + " 4 1122867 [1,10,20,4478310,128]",
                                                  "display_message_text " + w + " line"}));
  // Ten arguments: the object is 0 and nothing is styled.
  log->calls.clear();
  args.erase(args.begin());
  ASSERT_TRUE(call_values(0x91, args).is_done());
  EXPECT_EQ(log->calls, (std::vector<std::string>{"display_message_text 0 line"}));
  EXPECT_EQ(last.control_request.tag, -1);  // no wait
}

TEST_F(Graph92StyledText, RenderTextRefusesInOrderBeforeAnythingChanges) {
  runtime->messages.render_output = TextRenderOutput{5, 6, {7}, {{"kept", 1, 2}}};
  const TextRenderOutput before = runtime->messages.render_output;
  // Each case breaks its own check and every later one, so only the order picks its text.
  struct Case {
    std::vector<std::pair<std::size_t, std::int32_t>> changes;
    std::string error;
  };
  const Case cases[] = {
      {{{0, 0x4000}, {8, 77}, {9, 3}, {10, 24}}, "無効なビットマップ番号 [ 16384 ] が指定されました"},
      {{{0, 40}, {8, 77}, {9, 3}, {10, 24}}, "無効なフォント番号 [ 77 ] が指定されました"},
      {{{0, 40}, {9, 3}, {10, 24}}, "指定されたビットマップ [ 40 ] は存在しません"},
      {{{9, 3}, {10, 24}}, "指定されたフォントサイズ [ 3 ] は無効です"},
      {{{9, 201}}, "指定されたフォントサイズ [ 201 ] は無効です"},
      {{{10, 24}}, "指定されたフォント幅 [ 24 ] は無効です"},
      {{{10, 201}}, "指定されたフォント幅 [ 201 ] は無効です"},
  };
  for (const Case& c : cases) {
    const NativeCallResult answer = call_values(0x9C, render(VmValue::Str("text"), c.changes));
    ASSERT_TRUE(answer.is_failed()) << c.error;
    EXPECT_EQ(answer.error(), c.error);
  }
  const NativeCallResult too_long = call_values(0x9C, render(VmValue::Str(kOverBudget)));
  ASSERT_TRUE(too_long.is_failed());
  EXPECT_EQ(too_long.error(), "frame text raster budget exceeded");
  EXPECT_TRUE(messages->text_draws.empty());
  EXPECT_EQ(runtime->messages.render_output.x, before.x);
  EXPECT_EQ(runtime->messages.render_output.line_heights, before.line_heights);
  EXPECT_EQ(runtime->messages.render_output.fragments.size(), 1u);
  // The smallest width and size pass.
  EXPECT_TRUE(call_values(0x9C, render(VmValue::Str("text"), {{9, 4}, {10, 25}})).is_done());
}

TEST_F(Graph92StyledText, RenderTextLeavesThePenAndOneLineHeightPerLine) {
  runtime->messages.render_output.fragments = {{"old", 1, 2}};
  messages->text_draw_answer = CpuTextResult{2, 130, 64};
  const NativeCallResult answer = call_values(0x9C, render(VmValue::Str("first\nsecond")));
  ASSERT_TRUE(answer.is_done());
  EXPECT_EQ(answer.value().as_int(), 2);
  EXPECT_EQ(left, 0u);
  const TextRenderOutput& output = runtime->messages.render_output;
  EXPECT_EQ(std::pair(output.x, output.y), std::pair(130, 64));
  EXPECT_EQ(output.line_heights, (std::vector<std::int32_t>{20, 20}));
  EXPECT_TRUE(output.fragments.empty());
  ASSERT_EQ(messages->text_draws.size(), 1u);
  const CpuTextDraw& draw = messages->text_draws[0];
  EXPECT_EQ(draw, (CpuTextDraw{.bitmap = kCanvas,
                               .text = "first\nsecond",
                               .x = 12,
                               .size = 20,
                               .width_percent = 150,
                               .y = 34,
                               .pitch_percent = 50,
                               .kinsoku = true,
                               .use_margin = true,
                               .colour = {1.0f, 128 / 255.0f, 0.0f, 1.0f},
                               .shadow = TextShadow{1, 2, 4, 0x0000FF, 200}}));  // 10 and 20 percent of 20

  // An empty text draws nothing: the pen stays where it was given, with one line.
  messages->text_draws.clear();
  const NativeCallResult empty = call_values(0x9C, render(VmValue::Str("")));
  EXPECT_EQ(empty.value().as_int(), 1);
  EXPECT_TRUE(messages->text_draws.empty());
  EXPECT_EQ(std::pair(output.x, output.y), std::pair(12, 34));
  EXPECT_EQ(output.line_heights, (std::vector<std::int32_t>{20}));

  // Nor does a number where the text stands.
  EXPECT_EQ(call_values(0x9C, render(VmValue::Int(0))).value().as_int(), 1);
  EXPECT_TRUE(messages->text_draws.empty());

  // A draw that fails is not the script's business either.
  messages->text_draw_answer.reset();
  EXPECT_EQ(call_values(0x9C, render(VmValue::Str("lost"))).value().as_int(), 1);
  EXPECT_EQ(std::pair(output.x, output.y), std::pair(12, 34));
}

TEST_F(Graph92StyledText, RenderTextShadowNeedsAValidStyle) {
  messages->text_draw_answer = CpuTextResult{1, 0, 0};
  struct Case {
    std::vector<std::pair<std::size_t, std::int32_t>> changes;
    bool shadow;
  };
  const Case cases[] = {
      {{}, true},
      {{{15, 2}, {16, 0}, {17, 0}}, true},  // a glow of offsets 0 still has its one pixel
      {{{15, 3}}, false},
      {{{15, 0}}, false},
      {{{19, 257}}, false},
      {{{19, -1}}, false},
      {{{16, 101}}, false},
      {{{17, -1}}, false},
  };
  for (const Case& c : cases) {
    messages->text_draws.clear();
    ASSERT_TRUE(call_values(0x9C, render(VmValue::Str("t"), c.changes)).is_done());
    ASSERT_EQ(messages->text_draws.size(), 1u);
    EXPECT_EQ(messages->text_draws[0].shadow.has_value(), c.shadow) << c.changes.size();
  }
}

}  // namespace
}  // namespace quillmere::app
