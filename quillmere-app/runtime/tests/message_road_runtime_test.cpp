// A script message through the real interpreter and the library's message service: an assembled program
// calls the extended message call, which a graph fake answers the way the graph's message calls do
// (submit the text, hand the procedure settings to the interpreter). The display-message procedure then
// waits on input from a recording input fake: the first input finishes the reveal, the second ends the
// display and the message becomes the latest message and the host's current line.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-app/text/src/message_reveal.hpp"
#include "quillmere-app/text/src/text_record_service.hpp"
#include "quillmere-vm/src/native/procedures.hpp"

namespace quillmere::app {
namespace {

const std::int32_t kRoadWindow = static_cast<std::int32_t>(0xB0000000u);

// Graph91_90 (ten arguments) on window 0xB0000000 with an ASCII text (the same bytes in the game's
// encoding) and eight zeros, then the thread yields in a loop.
constexpr std::string_view kMessageProgram = R"(.func main
    push_dword 0xB0000000
    push_string "Hello, world."
    push_dword 0
    push_dword 0
    push_dword 0
    push_dword 0
    push_dword 0
    push_dword 0
    push_dword 0
    push_dword 0
    grp2 0x90
top:
    sys1 0x5F
    jmp_rel top
)";

// Answers Graph91_90 as the graph's message call does: the window becomes the current message window,
// the text is submitted and the message display is requested with the message service's settings.
class MessageCallGraph final : public testing::RecordingGraph {
public:
  using RecordingGraph::RecordingGraph;
  std::shared_ptr<MessageService> messages;
  vm::NativeCallResult dispatch_graph_call(RuntimeState& runtime, vm::NativeCall& call, bool& unhandled) override {
    if (call.group != 0x91 || call.number != 0x90 || call.args.size() != 10)
      return RecordingGraph::dispatch_graph_call(runtime, call, unhandled);
    const std::int32_t window = call_arg_as_int(call.args[0]);
    runtime.messages.current_message_window = window;
    messages->submit_message_text(runtime, call_arg_to_string(call.args[1]).value_or(""), window);
    call.control_request.tag = 1;
    call.control_request.message = messages->message_procedure_params(runtime, 1, window);
    call.args.clear();
    return vm::NativeCallResult::done(vm::VmValue());
  }
};

// Input bits as the test sets them.
class SettableInput final : public testing::RecordingInput {
public:
  using RecordingInput::RecordingInput;
  std::int32_t bits = 0;
  std::int32_t input_event_bits(RuntimeState&, std::uint32_t) override { return bits; }
};

TEST(MessageRoadRuntime, TheFirstInputFinishesTheRevealAndTheSecondEndsTheDisplay) {
  testing::Recording rec;
  const auto graph = std::make_shared<MessageCallGraph>(rec.log);
  TextWindowGeometry window;
  window.handle = kRoadWindow;
  window.valid_region = {100, 200, 899, 399};
  graph->text_windows[kRoadWindow] = window;
  const auto input = std::make_shared<SettableInput>(rec.log);
  const auto messages = std::make_shared<TextRecordMessages>(rec.messages, rec.fonts);
  messages->attach_graph(graph);
  graph->messages = messages;
  rec.services.graph = graph;
  rec.services.input = input;
  rec.services.messages = messages;
  std::unique_ptr<EngineRuntime> runtime = testing::runtime_running(kMessageProgram, rec.services);
  RuntimeState& state = runtime->state();
  state.graph.native_message.glyph_delay = 40;  // a reveal that takes its time
  const auto waiting_on = [&] { return vm::procedure_class_name(runtime->vm_host().root->procedure); };

  testing::run_root_pass(*runtime);
  ASSERT_EQ(waiting_on(), "CProcDspMsgEx");
  EXPECT_TRUE(message_reveal_pending(state.messages.reveal));
  EXPECT_EQ(state.messages.message_present, 1);

  input->bits = 1;
  testing::run_root_pass(*runtime);
  EXPECT_EQ(waiting_on(), "CProcDspMsgEx") << "the first input only finishes the reveal";
  EXPECT_FALSE(message_reveal_pending(state.messages.reveal));
  EXPECT_EQ(state.messages.text_records.at(kDefaultMessageKey).source_text, "Hello, world.");
  EXPECT_EQ(state.messages.text_state.latest.text, "");

  testing::run_root_pass(*runtime);
  EXPECT_EQ(waiting_on(), std::nullopt) << "the second input ends the display";
  EXPECT_EQ(state.messages.text_state.latest, (LatestMessage{std::nullopt, "Hello, world."}));
  EXPECT_EQ(state.messages.message_present, 0);
  const CurrentLineText line = current_line_snapshot(*runtime);
  EXPECT_EQ(std::tuple(line.speaker, line.text), std::tuple(std::string(), std::string("Hello, world.")));
}

}  // namespace
}  // namespace quillmere::app
