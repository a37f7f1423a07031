// A script message through the real interpreter and the library's message service: an assembled program
// calls the extended message call, which a graph fake answers the way the graph's message calls do
// (submit the text, hand the procedure settings to the interpreter). The display-message procedure then
// waits on input from a recording input fake: the first input finishes the reveal, the second ends the
// display and the message becomes the latest message and the host's current line. The native message
// call is also run through the real graph service: its input scope lives as long as the display, the
// caret turns while the message waits at its end, and a line deferred for translation is acknowledged
// in its overlay translation and ended by auto-advance.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-app/system/src/native_input.hpp"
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
  const auto messages = std::make_shared<TextRecordMessages>(rec.fonts);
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

// Graph90_90 (window, text, procedure_value, completion_control, end_wait_policy, allow_high_bit_input) on
// window 0xB0000003, then the thread yields in a loop.
constexpr std::string_view kNativeMessageProgram = R"(.func main
    push_dword 0xB0000003
    push_string "Hello there."
    push_dword 0
    push_dword 1
    push_dword 2
    push_dword 0
    grp1 0x90
top:
    sys1 0x5F
    jmp_rel top
)";
const std::int32_t kNativeWindow = static_cast<std::int32_t>(0xB0000003u);
constexpr std::uint32_t kNativeWindowScope = 0x0003FFFFu;  // the message window's own input scope
constexpr std::int32_t kCaretPicture = 7;

// The script's text as it stands: the recording raster would mark it as decoded.
class PlainTextRaster final : public testing::RecordingRaster {
public:
  std::string decode_game_text(std::string_view text, script::TextEncoding) override { return std::string(text); }
};

// Input bits as the test sets them; a scope given back leaves the router's tables as the router does.
class ScopedInput final : public testing::RecordingInput {
public:
  using RecordingInput::RecordingInput;
  std::int32_t bits = 0;
  std::int32_t input_event_bits(RuntimeState&, std::uint32_t) override { return bits; }
  void unregister_exact_input_scope(RuntimeState& runtime, std::uint32_t scope) override {
    app::unregister_exact_input_scope(runtime, scope);
  }
};

// The native message call over the real graph and message services on a 640 x 200 window with two
// caret frames 100 ms apart; the message input scope is the message window's.
struct NativeMessageRuntime {
  testing::Recording rec;
  std::shared_ptr<ScopedInput> input = std::make_shared<ScopedInput>(rec.log);
  std::unique_ptr<EngineRuntime> runtime;

  NativeMessageRuntime() {
    const auto messages = std::make_shared<TextRecordMessages>(rec.fonts);
    rec.services.raster = std::make_shared<PlainTextRaster>();
    rec.services.messages = messages;
    rec.services.input = input;
    rec.services.graph = std::make_shared<GraphCalls>(graph_neighbours(rec.services));
    messages->attach_graph(rec.services.graph);
    runtime = testing::runtime_running(kNativeMessageProgram, rec.services);
    RuntimeState& s = state();
    s.graph.windows.emplace(kNativeWindow, new_window_record(kNativeWindow, 640, 200, true));
    s.graph.bitmap_sizes[kCaretPicture] = {8, 16};
    s.graph.caret.frames = {kCaretPicture, -1};
    s.graph.native_message.caret_frame_delay = 100;
    s.graph.native_message.glyph_delay = 40;  // a reveal that takes its time
    s.graph_calls.message_input_scope = MessageInputScope{MessageInputScope::Kind::DisplayObject, 0};
  }
  RuntimeState& state() { return runtime->state(); }
  void pass_at(std::uint64_t clock) {
    state().frame.engine_clock = clock;
    testing::run_root_pass(*runtime);
  }
  std::optional<std::string> waiting_on() { return vm::procedure_class_name(runtime->vm_host().root->procedure); }
  bool scope_registered() { return state().input.keyboard_scopes.contains(kNativeWindowScope); }
  const CaretFrame& caret() { return state().graph.native_message.current_caret; }
};

TEST(MessageRoadRuntime, ANativeMessageHoldsItsScopeAndTurnsItsCaretUntilInputEndsIt) {
  NativeMessageRuntime m;
  m.pass_at(1000);
  ASSERT_EQ(m.waiting_on(), "CProcDspMsg");
  EXPECT_EQ(m.runtime->vm_host().root->procedure.display.params.completion_control, 1);
  EXPECT_EQ(m.runtime->vm_host().root->procedure.display.params.end_wait_policy, 2);
  EXPECT_TRUE(m.scope_registered());
  EXPECT_EQ(m.caret().tag, 2) << "no caret while the text is revealed";

  m.input->bits = 1;
  m.pass_at(1010);  // finishes the reveal
  m.input->bits = 0;
  m.pass_at(1020);
  EXPECT_EQ(m.caret(), (CaretFrame{1, kCaretPicture})) << "the message waits at its end";
  EXPECT_EQ(m.state().graph.native_message.caret_window, kNativeWindow);
  m.pass_at(1120);
  EXPECT_EQ(m.caret(), (CaretFrame{0, -1}));
  EXPECT_EQ(std::ranges::count_if(m.rec.log->calls,
                                  [](const std::string& call) { return call.starts_with("update_message_window"); }),
            0)
      << "the message service ticks the caret itself";

  m.input->bits = 1;
  m.pass_at(1130);
  EXPECT_EQ(m.waiting_on(), std::nullopt);
  EXPECT_FALSE(m.scope_registered()) << "the display gives its scope back";
  EXPECT_EQ(m.caret().tag, 2);
  EXPECT_EQ(m.state().messages.message_present, 0);
  EXPECT_EQ(m.state().messages.text_state.latest.text, "Hello there.");
}

TEST(MessageRoadRuntime, ADeferredLineIsAcknowledgedInItsOverlayTranslationAndEndedByAutoAdvance) {
  NativeMessageRuntime m;
  TranslationState& translation = m.state().translation;
  translation.enabled = true;
  translation.dynamic = true;
  m.state().graph.native_message.auto_advance_enabled = true;
  m.state().graph.native_message.auto_advance_delay = 100;

  m.pass_at(2000);
  ASSERT_EQ(m.waiting_on(), "CProcDspMsg");
  ASSERT_TRUE(translation.current_unit.has_value()) << "the line waits for the host";
  EXPECT_EQ(translation.current_unit->source, "Hello there.");
  m.pass_at(2500);
  EXPECT_EQ(m.waiting_on(), "CProcDspMsg") << "auto-advance waits for the line to be shown";

  translation.overlay_dialogue["Hello there."] = "Bonjour.";
  m.input->bits = 1;
  m.pass_at(2510);
  EXPECT_FALSE(translation.current_unit.has_value());
  ASSERT_FALSE(translation.context_units.empty());
  EXPECT_EQ(translation.context_units.back().source, "Hello there.") << "the line stays as context";
  EXPECT_EQ(m.state().messages.text_records.at(kDefaultMessageKey).source_text, "Bonjour.");

  m.input->bits = 0;
  m.pass_at(2520);  // revealed: auto-advance is due at 2620
  EXPECT_EQ(m.waiting_on(), "CProcDspMsg");
  EXPECT_EQ(m.caret().tag, 1);
  m.pass_at(2620);
  EXPECT_EQ(m.waiting_on(), std::nullopt);
  EXPECT_EQ(m.state().messages.text_state.latest.text, "Bonjour.");
  EXPECT_EQ(m.caret().tag, 2);
  EXPECT_FALSE(m.scope_registered());
}

}  // namespace
}  // namespace quillmere::app
