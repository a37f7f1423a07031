// The native message calls: the settings each setter stores (and the message now showing takes the glyph
// delay), the refusals that leave the settings as they were, and the message start with its text search,
// window check and display procedure request.
#include "quillmere-app/graph/src/calls/message_calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::ints;
using vm::NativeCallResult;
using vm::VmValue;

constexpr ObjectHandle kWindow = static_cast<ObjectHandle>(0xB0000003u);

class MessageCalls : public ::testing::Test, protected testing::GraphCallFixture {
protected:
  void SetUp() override { runtime->graph.windows.emplace(kWindow, new_window_record(kWindow, 640, 480, true)); }
  NativeMessageSettings& settings() { return runtime->graph.native_message; }
  // A call of any arguments through the dispatcher's own tables; the call is kept for its requests.
  NativeCallResult call_values(std::uint16_t number, std::vector<VmValue> args) {
    last = testing::graph_call(0x90, number, std::move(args));
    GraphCallContext context{*runtime, neighbours, unhandled};
    return dispatcher.dispatch_graph_call(context, last);
  }
  vm::NativeCall last;
};

TEST_F(MessageCalls, SettersStoreTheSettingsLaterMessagesRead) {
  runtime->messages.reveal.speed = 30;
  EXPECT_TRUE(call(0x94, {-5}).is_done());
  EXPECT_EQ(settings().glyph_delay, 0);
  EXPECT_EQ(runtime->messages.reveal.speed, 0u);  // the message now showing takes it too
  EXPECT_TRUE(call(0x94, {40}).is_done());
  EXPECT_EQ(runtime->messages.reveal.speed, 40u);
  EXPECT_TRUE(call(0x94, {}).is_done());
  EXPECT_EQ(settings().glyph_delay, 0);

  for (const auto& [number, args] : std::vector<std::pair<std::uint16_t, std::vector<std::int32_t>>>{
           {0x95, {256, 15}}, {0x96, {1, 25}}, {0x97, {7, -20}}, {0x99, {120}}, {0x9A, {1, -3, 9}},
           {0x9B, {0, 300}}, {0x9C, {2}}, {0x9D, {100, 0, 256}}, {0x9F, {1}}})
    EXPECT_TRUE(call(number, args).is_done()) << number;
  EXPECT_EQ(left, 0u);
  const NativeMessageSettings& s = settings();
  EXPECT_EQ((std::vector<std::int32_t>{s.reveal_steps, s.reveal_step_delay, s.settle_steps, s.settle_step_delay}),
            (std::vector<std::int32_t>{256, 15, 1, 25}));
  EXPECT_TRUE(s.auto_advance_enabled);
  EXPECT_EQ(s.auto_advance_delay, -20);  // stored as given; the procedure snapshot takes 0 for it
  EXPECT_EQ(s.caret_frame_delay, 120);
  EXPECT_EQ((std::vector<std::int32_t>{s.caret_mode, s.caret_x, s.caret_y}), (std::vector<std::int32_t>{1, -3, 9}));
  EXPECT_FALSE(s.start_delay_enabled);
  EXPECT_EQ(s.start_delay, 300);  // stored even while the start delay is off
  EXPECT_TRUE(s.shadow_enabled);
  EXPECT_EQ((std::vector<std::int32_t>{s.shadow_x_percent, s.shadow_y_percent, s.shadow_concentration}),
            (std::vector<std::int32_t>{100, 0, 256}));
  EXPECT_TRUE(s.input_forces_completion);
  // Each flag call writes its own flag only.
  EXPECT_TRUE(call(0x9F, {0}).is_done());
  EXPECT_TRUE(settings().shadow_enabled);
  EXPECT_FALSE(settings().input_forces_completion);
}

TEST_F(MessageCalls, RefusalsAndOutOfRangeShadowsLeaveTheSettingsAsTheyWere) {
  ASSERT_TRUE(call(0x95, {4, 10}).is_done());
  ASSERT_TRUE(call(0x96, {5, 11}).is_done());
  ASSERT_TRUE(call(0x9D, {20, 30, 40}).is_done());
  const NativeMessageSettings before = settings();
  struct Case {
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::string error;  // empty: accepted and ignored
  };
  const Case cases[] = {
      {0x95, {0, 10}, "無効な分割回数 [ 0 ] が指定されました"},
      {0x96, {257, 10}, "無効な分割回数 [ 257 ] が指定されました"},
      {0x96, {-1, 10}, "無効な分割回数 [ -1 ] が指定されました"},
      {0x9D, {-1, 0, 10}, "無効な座標 [ -1 , 0 ] が指定されました"},
      {0x9D, {0, -2, 10}, "無効な座標 [ 0 , -2 ] が指定されました"},
      {0x9D, {0, 0, 257}, "無効な濃度 [ 257 ] が指定されました"},
      {0x9D, {0, 0, -1}, "無効な濃度 [ -1 ] が指定されました"},
      {0x9D, {101, 0, 10}, ""},
      {0x9D, {0, 101, 10}, ""},
  };
  for (const Case& c : cases) {
    const NativeCallResult answer = call(c.number, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.is_done()) << c.number;
    } else {
      ASSERT_TRUE(answer.is_failed()) << c.number;
      EXPECT_EQ(answer.error(), c.error);
    }
    const NativeMessageSettings& s = settings();
    EXPECT_EQ((std::vector<std::int32_t>{s.reveal_steps, s.reveal_step_delay, s.settle_steps, s.settle_step_delay,
                                         s.shadow_x_percent, s.shadow_y_percent, s.shadow_concentration}),
              (std::vector<std::int32_t>{before.reveal_steps, before.reveal_step_delay, before.settle_steps,
                                         before.settle_step_delay, 20, 30, 40}))
        << c.number;
  }
}

TEST_F(MessageCalls, StartingAMessageShowsTheLastTextArgumentAndAsksForTheDisplay) {
  // window, text, procedure_value, completion_control, end_wait_policy, allow_high_bit_input
  std::vector<VmValue> args = ints({kWindow});
  args.push_back(VmValue::Str("ようこそ"));  // engine text from the VM, shown as it comes
  for (const std::int32_t v : {9, 1, 2, 1}) args.push_back(VmValue::Int(v));
  ASSERT_TRUE(call_values(0x90, args).is_done());
  EXPECT_EQ(last.control_request.tag, 0);
  EXPECT_EQ(last.control_request.message.caller_flag, 1);
  EXPECT_EQ(last.control_request.message.flags, vm::kMessageControlFlag) << "the window message call's own flag";
  EXPECT_EQ(std::tuple(last.control_request.message.completion_control, last.control_request.message.end_wait_policy),
            std::tuple(1, 2));
  EXPECT_TRUE(last.args.empty());
  EXPECT_EQ(runtime->messages.current_message_window, kWindow);
  // The text is the last string argument wherever it stands; without high-bit input the flag is 0.
  ASSERT_TRUE(call_values(0x90, {VmValue::Int(kWindow), VmValue::Int(0), VmValue::Str("first"), VmValue::Int(0),
                                 VmValue::Str("second"), VmValue::Int(0)})
                  .is_done());
  EXPECT_EQ(last.control_request.message.caller_flag, 0);
  const std::string w = std::to_string(kWindow);
  EXPECT_EQ(log->calls, (std::vector<std::string>{"submit_message_text " + w + " ようこそ",
                                                  "message_procedure_params 1 " + w,
                                                  "submit_message_text " + w + " second",
                                                  "message_procedure_params 0 " + w}));
}

TEST_F(MessageCalls, AMessageWithoutTextOrWindowShowsNothing) {
  runtime->graph_calls.debug_ring_enabled = true;
  // An integer where the text belongs: no procedure, and the raw values go to the debug ring.
  ASSERT_TRUE(call_values(0x90, ints({kWindow, 5, 0, 1, 2, 1})).is_done());
  EXPECT_EQ(last.control_request.tag, -1);
  ASSERT_FALSE(runtime->graph_calls.debug_ring.empty());
  EXPECT_EQ(runtime->graph_calls.debug_ring.back(),
            "text draw control raw=[" + std::to_string(kWindow) + ", 5, 0, 1, 2, 1]");
  // A text on a handle that is no window, or on a window slot nobody holds, fails.
  for (const std::int32_t window :
       {0x1234, static_cast<std::int32_t>(0xB0000007u), static_cast<std::int32_t>(0xB0000010u)}) {
    const NativeCallResult answer = call_values(0x90, {VmValue::Int(window), VmValue::Str("text")});
    ASSERT_TRUE(answer.is_failed()) << window;
    EXPECT_EQ(answer.error(), "無効なウィンドウハンドルが指定されました");
    EXPECT_EQ(last.control_request.tag, -1);
  }
  // A text past the frame's text budget is refused before the message road sees it.
  const NativeCallResult long_text =
      call_values(0x90, {VmValue::Int(kWindow), VmValue::Str(std::string(262145, 'a'))});
  ASSERT_TRUE(long_text.is_failed());
  EXPECT_EQ(long_text.error(), "frame text raster budget exceeded");
  EXPECT_FALSE(runtime->messages.current_message_window.has_value());
  EXPECT_TRUE(log->calls.empty());
}

}  // namespace
}  // namespace quillmere::app
