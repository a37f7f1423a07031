// The engine tick: the frame order, the clocks and the admitted time, the blocking-message stop, the
// cursor idle timeout, the VM host passes with their caps and title reactions, the extra VM ticks, the
// audio queue, and the restart from a selected bootstrap.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "quillmere-app/effects/src/native_user_b0.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/src/platform_store.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/runtime/src/engine_tick.hpp"
#include "quillmere-app/runtime/src/frame_tick.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-app/sound/src/sound_service.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"
#include "quillmere-archive/src/archive_error.hpp"
#include "quillmere-vm/src/diagnostics/state_readers.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace quillmere::app {
namespace {

using testing::Recording;
using testing::table_env;
using vm::testing::LogCapture;

// Yields at every pass, forever.
constexpr const char* kYieldForever = ".func main\ntop:\n    sys1 0x5F\n    jmp_rel top\n";
// Switches the root thread (to itself) at every pass, forever.
constexpr const char* kSwitchForever = ".func main\ntop:\n    push_byte 1\n    sys1 0x5E\n    jmp_rel top\n";
// A Graph call, then a yield, forever.
constexpr const char* kDrawAndYield = ".func main\ntop:\n    grp1 0x00\n    sys1 0x5F\n    jmp_rel top\n";

// A source that does not assemble is recorded as a test failure, but the helper still returns,
// with an empty program, because EXPECT does not leave the function. The error text is streamed
// only when the expectation fails, so error() is not reached on a good result.
std::vector<std::uint8_t> program_bytes(const char* source) {
  auto bytes = assembler::assemble(source);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Builds a complete engine around one assembled script. The same rec.services go to the VM host
// and to the runtime, so the calls of both end up in one log. `rec` is declared before `runtime`,
// so the runtime is destroyed first, while the recording services still exist.
struct Engine {
  Recording rec;
  std::unique_ptr<EngineRuntime> runtime;

  explicit Engine(const char* source = kYieldForever, std::string label = "sysprg.arc:test._tp",
                  std::shared_ptr<SoundService> sound = nullptr) {
    // The swap has to come before build_vm_host and the EngineRuntime constructor, since both are
    // handed rec.services below.
    if (sound) rec.services.sound = std::move(sound);
    const auto program = program_bytes(source);
    VmHost host = build_vm_host({std::move(label), program, nullptr, {}}, {}, 0, nullptr, rec.services, table_env({}));
    runtime = std::make_unique<EngineRuntime>(std::move(host), rec.services);
  }
  RuntimeState& state() { return runtime->state(); }
  std::vector<std::string>& log() { return rec.log->calls; }
  // The lock is a temporary that lives until the end of this statement, so it is released again
  // before a tick needs the same state.
  void set_threshold(std::int32_t ms) { runtime->vm_host().root->system81->lock()->clock_jump_threshold_ms = ms; }
};

// A graph service whose calls raise the graph change counter while `draws` is set.
class DrawingGraph : public testing::RecordingGraph {
public:
  using RecordingGraph::RecordingGraph;
  bool draws = true;
  vm::NativeCallResult dispatch_graph_call(RuntimeState& runtime, vm::NativeCall& call, bool& unhandled) override {
    if (draws) ++runtime.graph.graph_change_counter;
    return RecordingGraph::dispatch_graph_call(runtime, call, unhandled);
  }
};

// --- The frame order ---

TEST(FrameTick, RunsItsStepsInTheFixedOrderAroundTheVm) {
  // The script makes one Graph call and then yields, so the first tick is a single pass of two
  // steps. The jump back to `top` belongs to the next pass and is not counted.
  Engine e(kDrawAndYield);
  const VmHostTickResult r = frame_tick(*e.runtime, 16, 16);
  // The whole log is compared, so an additional or missing step fails as surely as a swapped one.
  // The script's own call, "graph 144 0", marks where the VM runs: after the clocks, the input and
  // the scenario steps, and before the clicks are settled and the tree is rendered.
  const std::vector<std::string> expected = {
      "fades 16",      "playback_clocks 16", "cursor_motion 16", "graph_frame 16", "message_reveal 16",
      "scenario_mode_clicks", "scenario_frame", "scripted_clicks", "graph 144 0", "settle_clicks",
      "object_tree",  "aux_masks",          "sprite_filter",    "map_filters",    "archive_sweep",
      "render_tree"};
  EXPECT_EQ(e.log(), expected);
  EXPECT_EQ(r.passes, 1u);
  EXPECT_EQ(r.yields, 1u);
  EXPECT_EQ(r.total_steps, 2u);
}

TEST(FrameTick, TheEngineFrameSettlesInputEdgesAndRoutesInputBeforeTheFrame) {
  Engine e;
  InputState& input = e.state().input;
  // Codes 13 and 27 are also listed as deferred releases, and code 1 is not. When the frame
  // settles the edges it takes those two out of the held set, so {1, 13, 27} becomes {1}. The two
  // per-frame lists must be empty afterwards.
  input.held_codes = {1, 13, 27};
  input.pressed_this_frame = {13};
  input.deferred_releases = {13, 27};
  input.button_press_points[1] = {3, 4};
  // Code 66 differs from the queued key 65, so the repeat flag checked below can only stem from
  // this binding and not from the routed record.
  e.runtime->runtime_state.key_bindings[66] = 1;
  e.runtime->input_queue.push_back(code_record(kRecordKeyDown, 65));
  e.runtime->input_queue.push_back(pointer_record(kRecordMove, 3, 4));
  (void)run_engine_frame(*e.runtime, 16, 16);
  EXPECT_EQ(input.held_codes, (std::set<std::int32_t>{1}));
  EXPECT_TRUE(input.pressed_this_frame.empty());
  EXPECT_TRUE(input.deferred_releases.empty());
  EXPECT_EQ(input.key_repeat_flags[66], 1) << "the built-ins' repeat switches reach the routing";
  EXPECT_EQ(e.runtime->runtime_state.pointer_slots[1], (std::pair<std::int32_t, std::int32_t>{3, 4}));
  EXPECT_TRUE(e.runtime->input_queue.empty());
  // The records reach the input service in queue order, the key first and the move second. This is
  // an ASSERT because the next line indexes the list.
  ASSERT_EQ(e.rec.input->routed.size(), 2u);
  EXPECT_EQ(e.rec.input->routed[0], code_record(kRecordKeyDown, 65));
  ASSERT_GE(e.log().size(), 2u);
  // Clearing the display flags comes ahead of "fades", the first step of frame_tick, so it belongs
  // to the engine frame around the tick.
  EXPECT_EQ(e.log()[0], "clear_display_frame_flags");
  EXPECT_EQ(e.log()[1], "fades 16");
}

// --- Clocks ---

TEST(FrameTick, ALongFrameIsAPauseForTheEngineAndGraphClocks) {
  // `admitted` is the time the engine and graph clocks may advance. A frame longer than the
  // threshold is not shortened to it but counts as zero, and a frame exactly as long still counts
  // in full: with a threshold of 500, 500 ms admits 500 and 501 ms admits 0.
  struct Case {
    std::int32_t threshold;
    std::uint64_t elapsed;
    std::uint64_t admitted;
  };
  for (const Case& c : {Case{500, 20'000, 0}, Case{500, 500, 500}, Case{500, 501, 0}, Case{50, 51, 0},
                        Case{60'000, 20'000, 20'000}}) {
    Engine e;
    e.set_threshold(c.threshold);
    // The sound clock starts 16 below the 32-bit wrap. It takes the whole elapsed time even when
    // the other clocks stand still, so 500 ms brings it to 484.
    e.state().frame.sound_clock = 0xFFFFFFF0u;
    (void)frame_tick(*e.runtime, c.elapsed, c.elapsed);
    const FrameLoopState& frame = e.state().frame;
    EXPECT_EQ(frame.engine_clock, c.admitted) << c.elapsed;
    EXPECT_EQ(frame.graph_clock, c.admitted) << c.elapsed;
    EXPECT_EQ(frame.sound_clock, static_cast<std::uint32_t>(0xFFFFFFF0u + c.elapsed)) << c.elapsed;  // wraps
    EXPECT_EQ(e.log()[0], "fades " + std::to_string(c.elapsed));
    // Playback clocks have a cap of their own, 500 ms, which does not depend on the threshold.
    // With a threshold of 60000 and a frame of 20000 ms they get 500, while the cursor motion gets
    // the full 20000.
    EXPECT_EQ(e.log()[1], "playback_clocks " + std::to_string(std::min<std::uint64_t>(c.elapsed, 500)));
    EXPECT_EQ(e.log()[2], "cursor_motion " + std::to_string(c.admitted));
    EXPECT_EQ(e.runtime->now_ms(), static_cast<std::uint32_t>(c.admitted));
  }
  Engine e;
  // Adding 16 here would wrap a 64-bit counter round to 14. The engine clock must stop at its
  // maximum instead, so that it does not run backwards.
  e.state().frame.engine_clock = UINT64_MAX - 1;
  (void)frame_tick(*e.runtime, 16, 16);
  EXPECT_EQ(e.state().frame.engine_clock, UINT64_MAX);  // saturates
}

TEST(FrameTick, APoisonedSystemStatePanics) {
  Engine e;
  try {
    // The exception leaves this block while the guard is still alive. Unwinding destroys the guard
    // and marks the state as poisoned, so later attempts to lock it panic.
    auto locked = e.runtime->vm_host().root->system81->lock();
    throw std::runtime_error("torn");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW((void)frame_tick(*e.runtime, 16, 16), vm::VmPanic);
  try {
    (void)vm::clock_jump_threshold(*e.runtime->vm_host().root);
  } catch (const vm::VmPanic& panic) {
    EXPECT_STREQ(panic.what(), "system81 state poisoned");
  }
}

TEST(FrameTick, ABlockingMessageStopsTheFrameAfterTheSoundWork) {
  Engine e;
  // Before any pass there is no report to repeat.
  e.state().frame.pending_blocking_message = BlockingMessage{"wait"};
  // The message is already waiting on the very first frame, so the VM does not run and the result
  // has no last pass. Callers therefore have to check last_pass before reading it.
  VmHostTickResult r = frame_tick(*e.runtime, 16, 16);
  EXPECT_FALSE(r.last_pass);
  // With the message gone, one ordinary frame runs and leaves the report that the blocked frames
  // below have to repeat.
  e.state().frame.pending_blocking_message.reset();
  r = frame_tick(*e.runtime, 16, 16);
  ASSERT_TRUE(r.last_pass);
  const std::uint64_t steps = r.total_steps;
  EXPECT_GT(steps, 0u);

  e.state().frame.pending_blocking_message = BlockingMessage{"wait"};
  // Clearing the log leaves just the entries of the two blocked frames for the comparison after
  // the loop.
  e.log().clear();
  for (int frame = 0; frame < 2; ++frame) {
    r = frame_tick(*e.runtime, 16, 16);
    ASSERT_TRUE(r.last_pass);
    EXPECT_EQ(r.last_pass->outcome, vm::StepOutcome::Yielded);
    // A blocked frame hands back the outcome and step count of the last real pass, but its own
    // totals stay at zero, so a caller that adds up steps or passes does not count the old work
    // twice.
    EXPECT_EQ(r.last_pass->steps, steps);
    EXPECT_EQ(r.total_steps, 0u);
    EXPECT_EQ(r.passes, 0u);
    EXPECT_EQ(r.yields, 0u);
  }
  // Two entries per blocked frame: fades and playback clocks go on, while cursor motion, input,
  // the VM and rendering are skipped.
  EXPECT_EQ(e.log(), (std::vector<std::string>{"fades 16", "playback_clocks 16", "fades 16", "playback_clocks 16"}));
  EXPECT_EQ(e.state().frame.graph_clock, 16u);  // only the frame before the message
}

TEST(FrameTick, ExtraVmTicksRunOnlyWhileTheGraphChangesAndTheScriptsYield) {
  // `passes` is the number expected over the whole frame, additional ticks included. The last case
  // draws as well, but it returns without yielding, and that is enough to stop the repeats.
  struct Case {
    bool draws;
    const char* source;
    std::uint64_t passes;
  };
  // Drawing and yielding: the first tick and 15 more. Not drawing: one. Drawing without yields: one.
  for (const Case& c : {Case{true, kDrawAndYield, 16}, Case{false, kDrawAndYield, 1},
                        Case{true, ".func main\n    grp1 0x00\n    ret\n", 1}}) {
    Recording rec;
    // The graph service has to be replaced before the host and the runtime are built, which the
    // Engine helper offers for the sound service alone. The test therefore assembles its own set.
    auto graph = std::make_shared<DrawingGraph>(rec.log);
    graph->draws = c.draws;
    rec.services.graph = graph;
    const auto program = program_bytes(c.source);
    VmHost host = build_vm_host({"a:b._tp", program, nullptr, {}}, {}, 0, nullptr, rec.services, table_env({}));
    EngineRuntime runtime(std::move(host), rec.services);
    const VmHostTickResult r = frame_tick(runtime, 16, 16);
    EXPECT_EQ(r.passes, c.passes) << c.source;
    std::size_t vm_ticks = 0;
    // The comparison yields 0 or 1, so the sum is the number of Graph calls logged. The script
    // draws once per pass, which bounds the sum by 16 ticks of kMaxPassesPerTick passes.
    for (const auto& call : rec.log->calls) vm_ticks += call == "graph 144 0";
    EXPECT_LE(vm_ticks, 16u * kMaxPassesPerTick);
  }
}

TEST(FrameTick, TheCursorIdleTimeoutHidesTheCursorOnce) {
  Engine e;
  // The idle countdown needs frames of 1000 ms to be admitted. Were the threshold below that, each
  // such frame would count as a pause.
  e.set_threshold(60'000);
  CursorIdleState& cursor = e.state().input.cursor;
  cursor.timeout_ms = 3000;
  cursor.remaining_ms = 3000;
  cursor.object = 42;
  // The remaining time falls 3000, 2000, 1000, 0, so the third frame hides the cursor object.
  // Frames four and five run with the countdown at zero and must not send the call again.
  for (int frame = 0; frame < 5; ++frame) (void)frame_tick(*e.runtime, 1000, 1000);
  std::size_t hidden = 0;
  for (const auto& call : e.log()) hidden += call == "set_object_enabled 42 off";
  EXPECT_EQ(hidden, 1u);
  EXPECT_EQ(cursor.remaining_ms, 0u);
  EXPECT_EQ(cursor.awake, 0);
  EXPECT_EQ(cursor.shown, 0);

  // Without a cursor object the system cursor is hidden instead; a cursor already hidden stays as it is.
  Engine s;
  CursorIdleState& system = s.state().input.cursor;
  system.timeout_ms = 100;
  // Exactly one 16 ms frame is left, and reaching zero is enough to hide the cursor. `object`
  // keeps its default, which selects the system cursor.
  system.remaining_ms = 16;
  (void)frame_tick(*s.runtime, 16, 16);
  EXPECT_EQ(system.system_cursor_visible, 0);
  EXPECT_EQ(system.system_cursor_state, 0);
  Engine off;
  off.state().input.cursor.remaining_ms = 16;  // timeout 0: hiding is off
  (void)frame_tick(*off.runtime, 16, 16);
  EXPECT_EQ(off.state().input.cursor.remaining_ms, 16u);
  EXPECT_EQ(off.state().input.cursor.shown, 1);
}

// --- VM host tick ---

TEST(VmHostTick, ASwitchingScriptMakes256PassesAndWarnsOnce) {
  LogCapture logs;
  Engine e(kSwitchForever);
  const VmHostTickResult r = vm_host_tick(*e.runtime);
  // A thread switch ends the pass but not the tick, so the host starts the next pass at once. A
  // script that does nothing but switch would keep the tick going forever, and the cap of 256
  // passes ends it.
  EXPECT_EQ(r.passes, 256u);
  ASSERT_TRUE(r.last_pass);
  EXPECT_EQ(r.last_pass->outcome, vm::StepOutcome::SwitchedThread);
  EXPECT_EQ(logs.count("portable root-thread switch safety cap reached in one native tick"), 1u);
  for (const auto& event : logs.events())
    if (event.message.starts_with("portable root-thread")) {
      EXPECT_EQ(event.fields.at("scheduler_passes"), "256");
    }
  // The report is also kept on the host, so it outlives the returned result.
  ASSERT_TRUE(e.runtime->vm_host().last_pass);
  EXPECT_EQ(e.runtime->vm_host().last_pass->steps, r.last_pass->steps);
}

TEST(VmHostTick, TheWatchdogIsReported) {
  LogCapture logs;
  Engine e(".func main\ntop:\n    add_imm 1\n    jmp_rel top\n");
  // The script neither yields nor switches, so the step limit is what ends the pass. Unlike a
  // switch, the watchdog outcome also ends the tick: one pass is counted and no other is tried.
  e.runtime->vm_host().step_limit = 100;
  const VmHostTickResult r = vm_host_tick(*e.runtime);
  ASSERT_TRUE(r.last_pass);
  EXPECT_EQ(r.last_pass->outcome, vm::StepOutcome::WatchdogExceeded);
  EXPECT_EQ(r.passes, 1u);
  EXPECT_EQ(logs.count("VM host watchdog ended this scheduler pass"), 1u);
}

TEST(VmHostTick, TheEndedProgramNameOfALabel) {
  struct Case {
    const char* label;
    const char* name;
  };
  // For a label with a colon, the part from '#' on goes first, and the name is what follows the
  // last colon left: "x:y#z:w" becomes "x:y" and then "y", where splitting at the colon first
  // would give "w". A label without a colon is returned whole, so "title._tp#1" keeps its suffix.
  for (const Case& c : {Case{"sysprg.arc:SCRDRV._TP", "SCRDRV._TP"}, Case{"a:b:scrdrv2._tp#3", "scrdrv2._tp"},
                        Case{"title._tp", "title._tp"}, Case{"title._tp#1", "title._tp#1"},
                        Case{"x:y#z:w", "y"}, Case{"", ""}})
    EXPECT_EQ(ended_program_name(c.label), c.name) << c.label;
}

TEST(VmHostTick, ADriverProgramDepartsTheTitleUi) {
  // Both driver names count, and letter case does not matter.
  for (const char* label : {"sysprg.arc:SCRDRV._TP", "sysprg.arc:scrdrv2._tp"}) {
    Engine e(kYieldForever, label);
    e.state().input.title_ui_active = 1;
    (void)vm_host_pass(*e.runtime);
    // The yielding script makes no service calls, so the departure is the sole log entry. It
    // passes on the full label, not the shortened program name.
    EXPECT_EQ(e.log(), (std::vector<std::string>{std::string("depart_title_ui ") + label}));
  }
  Engine inactive(kYieldForever, "sysprg.arc:scrdrv._tp");
  // An open child window is not enough to trigger the departure; title_ui_active has to be set.
  inactive.state().input.title_child_window_open = 1;
  (void)vm_host_pass(*inactive.runtime);
  EXPECT_TRUE(inactive.log().empty());
}

TEST(VmHostTick, ATitleChildReturningToTheTitleTakesItsControlsAlong) {
  struct Case {
    const char* label;
    std::optional<std::string> child;
    bool handled;
    const char* line;
  };
  // The third label has no colon, so its program name keeps "#2" and does not match the title
  // program. Nothing may change in that case. A handled return without a recorded child is written
  // as "<unknown>".
  for (const Case& c : {Case{"title._tp", std::nullopt, true, "title child program returned child=<unknown>"},
                        Case{"sysprg.arc:TITLE._TP", "cg._tp", true, "title child program returned child=cg._tp"},
                        Case{"title._tp#2", "cg._tp", false, nullptr}}) {
    Engine e(kYieldForever, c.label);
    InputState& input = e.state().input;
    // The return line is looked up in the debug ring, so the ring has to be switched on before the
    // pass.
    e.state().graph_calls.debug_ring_enabled = true;
    input.title_ui_active = 1;
    input.title_child_window_open = 1;
    input.title_last_child_program = c.child;
    // The two controls differ in their `title` value. A handled return removes one and leaves the
    // other, so clearing the whole map would fail the size check as well.
    input.title_controls[1] = TitleControl{.id = 1, .title = 1};
    input.title_controls[2] = TitleControl{.id = 2, .title = 0};
    (void)vm_host_pass(*e.runtime);
    EXPECT_EQ(input.title_controls.size(), c.handled ? 1u : 2u) << c.label;
    EXPECT_EQ(input.title_child_window_open, c.handled ? 0 : 1) << c.label;
    const auto& ring = e.state().graph_calls.debug_ring;
    if (c.handled) {
      ASSERT_FALSE(ring.empty());
      EXPECT_EQ(ring.back(), c.line);
      // The remembered child is cleared once the return has been handled, so a later return cannot
      // report it again.
      EXPECT_FALSE(input.title_last_child_program);
    } else {
      EXPECT_TRUE(ring.empty());
    }
  }
}

// --- Audio queue ---

TEST(EngineTick, SilentModeDropsTheAudioCommandsWithoutAWord) {
  LogCapture logs;
  Engine e;
  e.state().sound.audio_commands.resize(3);
  // A null output means silent mode. The three default commands are taken off the queue without
  // reaching the sound service, so the queue does not grow while nothing plays.
  ASSERT_TRUE(tick_runtime(*e.runtime, 16, 16, nullptr));
  EXPECT_TRUE(e.state().sound.audio_commands.empty());
  for (const auto& call : e.log()) EXPECT_FALSE(call.starts_with("run_audio_command"));
  EXPECT_EQ(logs.count("script sound not played"), 0u);
}

TEST(EngineTick, RefusedSoundsWarnAndBecomeNoticesOnlyWhenHostedAndBelowTheLimit) {
  using Kind = AudioCommandResult::Kind;
  struct Case {
    bool hosted;
    std::size_t waiting;
    std::size_t notices;
  };
  // The warning is expected in all four cases; the notice depends on the session. The limit is
  // 1024 waiting events: with 1023 there is room for one more, with 1024 the notice is left out
  // and the waiting events stay untouched.
  for (const Case& c : {Case{true, 0, 1}, Case{false, 0, 0}, Case{true, 1023, 1}, Case{true, 1024, 0}}) {
    LogCapture logs;
    Engine e;
    e.state().game.hosted = c.hosted;
    auto& events = e.state().host_requests.events;
    events.resize(c.waiting, HostEvent{"old", 0, kHostEventDialog, 1});
    e.state().sound.audio_commands.resize(2);
    // The recording service answers the commands in this order. A refusal does not fail the tick,
    // so the second command still runs and the queue ends up empty.
    e.rec.sound->results = {{Kind::Refused, "no such sound"}, {Kind::Done, ""}};
    auto audio = testing::unpulled_audio_output();
    ASSERT_TRUE(tick_runtime(*e.runtime, 16, 16, audio.get()));
    EXPECT_TRUE(e.state().sound.audio_commands.empty());
    EXPECT_EQ(logs.count("script sound not played"), 1u);
    EXPECT_EQ(events.size(), c.waiting + c.notices);
    if (c.notices) {
      EXPECT_EQ(events.back(), (HostEvent{"no such sound", 0, kHostEventNotice, 0}));
    }
  }
}

TEST(EngineTick, AFailingAudioCommandFailsTheTickAndTheRestStayQueued) {
  using Kind = AudioCommandResult::Kind;
  Engine e;
  e.state().sound.audio_commands.resize(4);
  // The first command succeeds and the second fails. Both have left the queue by then, so two of
  // the four remain, and the failure text comes back unchanged as the tick's error.
  e.rec.sound->results = {{Kind::Done, ""}, {Kind::Failed, "mixer gone"}};
  auto audio = testing::unpulled_audio_output();
  const auto ticked = tick_runtime(*e.runtime, 16, 16, audio.get());
  ASSERT_FALSE(ticked);
  EXPECT_EQ(ticked.error(), "mixer gone");
  EXPECT_EQ(e.state().sound.audio_commands.size(), 2u);
}

TEST(EngineTick, TheLibrarysExecutorPlaysRefusesAndFailsAsTheTickExpects) {
  LogCapture logs;
  // This test runs the real channel service in place of the recording one, so the results come
  // from actual decoding.
  Engine e(kYieldForever, "sysprg.arc:test._tp", std::make_shared<SoundChannelService>());
  e.state().game.hosted = true;
  const std::vector<std::uint8_t> garbage(200, 0x37);
  // 4800 stereo frames at 48000 per second make a tenth of a second of valid sound, in contrast to
  // the 200 bytes above, which do not decode.
  const auto wave = audio::fixtures::write_wave({2, 48000, audio::WaveSample::S16, false},
                                                std::vector<platform::mixer::StereoFrame>(4800, {0.25f, 0.25f}));
  PlayAudio undecodable;
  undecodable.source = SoundSource{"a.arc", "x.ogg", garbage};
  undecodable.channel = 3;
  // Copied from the refused command, so the two differ in their bytes and channel alone.
  PlayAudio playable = undecodable;
  playable.source.bytes = wave;
  playable.channel = 4;
  auto& queue = e.state().sound.audio_commands;
  queue.push_back(undecodable);
  // Movie audio that cannot be decoded has a warning of its own and leaves no notice for the host,
  // which is why a single event is expected below although two commands went wrong.
  queue.push_back(PlayMovieAudio{std::make_shared<const std::vector<std::uint8_t>>(garbage), 1.0, 0, 0x40000001, nullptr});
  queue.push_back(playable);
  auto audio = testing::unpulled_audio_output();
  ASSERT_TRUE(tick_runtime(*e.runtime, 16, 16, audio.get()));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(logs.count("script sound not played"), 1u);
  EXPECT_EQ(logs.count("movie audio playback failed"), 1u);
  EXPECT_TRUE(audio->in_memory_sounds.contains(4)) << "the commands after a refused one still run";
  const auto& events = e.state().host_requests.events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events.back().text.starts_with("audio playback failed on channel 3 (a.arc : x.ogg): load audio bytes failed"))
      << events.back().text;

  PlayAudio nan = undecodable;
  // The bytes are valid here, so the non-finite panning is the one thing wrong. That counts as a
  // failure and not as a refusal: the tick returns an error, and the stop command behind it stays
  // queued.
  nan.source.bytes = wave;
  nan.panning = std::numeric_limits<double>::quiet_NaN();
  queue.push_back(nan);
  queue.push_back(StopAudio{0, 4});
  const auto ticked = tick_runtime(*e.runtime, 16, 16, audio.get());
  ASSERT_FALSE(ticked);
  EXPECT_EQ(ticked.error(), "audio playback failed on channel 3 (a.arc : x.ogg): non-finite audio playback parameter");
  EXPECT_EQ(queue.size(), 1u);
}

// --- Restart from a selected bootstrap ---

// A game folder on disk (the restart lists it) whose programs come from the recording game folder.
struct RestartGame {
  std::filesystem::path dir;
  Engine engine;

  explicit RestartGame(const std::string& name) : dir(std::filesystem::temp_directory_path() / ("tick33-" + name)) {
    // Clears what an interrupted earlier run may have left under the same name. The "data" folder
    // then serves as an existing root that a selection can name.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "data");
    engine.state().game.resource_root = dir;
    engine.rec.game_folder->files["sysprg.arc:next._tp"] = program_bytes(kSwitchForever);
    engine.rec.game_folder->files["sysprg.arc:IPL._TP"] = program_bytes(kSwitchForever);
  }
  ~RestartGame() { std::filesystem::remove_all(dir); }
  // This merely stores the selection. The restart itself happens in a following run_engine_frame
  // or in a direct apply_bootstrap_restart call.
  void select(std::string file, std::optional<std::string> root = std::nullopt) {
    engine.state().capabilities.pending_bootstrap =
        BootstrapSelection{"sysprg.arc", std::move(root), std::move(file)};
  }
  // Names the program the VM is running now; the result is empty when there is no first program or
  // it has no script name.
  std::string label() {
    const auto& programs = engine.runtime->vm_host().root->programs;
    return programs.empty() || !programs[0] ? std::string() : programs[0]->script_name.value_or("");
  }
};

// The value lets a test recognise the maps after a restart. clone() copies it, so the check holds
// whether the maps are moved or cloned on the way.
class CountedMaps : public UserCallMaps {
public:
  explicit CountedMaps(int value) : value(value) {}
  int value;
  std::unique_ptr<UserCallMaps> clone() const override { return std::make_unique<CountedMaps>(value); }
};

TEST(BootstrapRestart, TheSelectedProgramRunsFromTheNextTickAndTheSessionStays) {
  LogCapture logs;
  RestartGame g("runs");
  EngineRuntime& runtime = *g.engine.runtime;
  runtime.state().game.hosted = true;
  runtime.state().input.input_trace = true;
  runtime.state().switches.debug = true;
  runtime.state().user_b0.user_call_value = 77;
  runtime.state().user_b0.maps = std::make_unique<CountedMaps>(5);
  runtime.frame_counter = 9;
  runtime.paused = 0;
  g.select("next._tp");

  const VmHostTickResult r = run_engine_frame(runtime, 16, 16);
  ASSERT_TRUE(r.last_pass);
  EXPECT_EQ(r.last_pass->outcome, vm::StepOutcome::Yielded);  // the old program's last frame
  EXPECT_EQ(g.label(), "sysprg.arc:next._tp");
  EXPECT_EQ(logs.count("engine restarted from the selected bootstrap"), 1u);
  // The old program's report does not pass to the new VM host, so there is nothing to repeat until
  // the new program has had a pass.
  EXPECT_FALSE(runtime.vm_host().last_pass);
  EXPECT_EQ(runtime.frame_counter, 9u);
  const RuntimeState& next = runtime.state();
  EXPECT_TRUE(next.game.hosted);
  EXPECT_TRUE(next.input.input_trace);
  // The restart is selective: the hosted flag, the input trace and the user call data go over,
  // while the debug switch falls back to its default.
  EXPECT_FALSE(next.switches.debug);
  EXPECT_EQ(next.user_b0.user_call_value, 77u);
  ASSERT_TRUE(next.user_b0.maps);
  EXPECT_EQ(dynamic_cast<const CountedMaps&>(*next.user_b0.maps).value, 5);
  // The selection is used up by the restart. If it stayed, the next frame would restart the engine
  // again.
  EXPECT_FALSE(next.capabilities.pending_bootstrap);

  const VmHostTickResult after = run_engine_frame(runtime, 16, 16);
  EXPECT_EQ(after.passes, 256u);  // the new program switches forever
}

// The UserB0 font tables and debug windows are what the carry-over holds; the known faces were read at
// boot and stay as well.
TEST(BootstrapRestart, TheUserCallFontTablesSurviveTheRestart) {
  RestartGame g("fonts");
  EngineRuntime& runtime = *g.engine.runtime;
  // The last argument asks for a certain id, and -1 takes the next free one: Gothic gets 1, Mincho
  // 2, and Serif after the restart 3. Had the table not been carried over, Serif could be given an
  // id that is already in use.
  EXPECT_EQ(intern_font_name(runtime.state(), "Gothic", 1), 1);
  EXPECT_EQ(intern_font_name(runtime.state(), "Mincho", -1), 2);
  user_b0_tables(runtime.state()).font_aliases["Alias"] = "Gothic";
  user_b0_tables(runtime.state()).font_resources.insert("fonts.arc");
  runtime.state().user_dialogs.known_font_faces.insert("Game Face");
  g.select("next._tp");
  (void)run_engine_frame(runtime, 16, 16);
  ASSERT_EQ(g.label(), "sysprg.arc:next._tp");
  const UserB0Tables* tables = find_user_b0_tables(runtime.state());
  ASSERT_NE(tables, nullptr);
  EXPECT_EQ(tables->font_names.at("Gothic"), (FontNameEntry{1, 1}));
  EXPECT_EQ(intern_font_name(runtime.state(), "Serif", -1), 3) << "new names go on from the carried ids";
  EXPECT_EQ(tables->font_aliases.at("Alias"), "Gothic");
  EXPECT_TRUE(tables->font_resources.contains("fonts.arc"));
  EXPECT_TRUE(runtime.state().user_dialogs.known_font_faces.contains("Game Face"));
}

TEST(BootstrapRestart, UndrainedHostEventsAndTheTranslationStayWithTheSession) {
  RestartGame g("host");
  EngineRuntime& runtime = *g.engine.runtime;
  HostRequestStore& old_store = runtime.state().host_requests;
  old_store.events.push_back(HostEvent{"notice", 0, kHostEventNotice, 0});
  // Issuing the request does two things: it queues an event for the host and notes the request as
  // pending. After the restart the event is still there under the same id, but the pending entry
  // is gone.
  const std::uint64_t waiting = issue_host_message_request(old_store, "sure?", 1);
  runtime.state().translation.host_dialogue["line"] = "ligne";
  runtime.state().translation.enabled = true;
  g.select("next._tp");
  (void)run_engine_frame(runtime, 16, 16);
  ASSERT_EQ(g.label(), "sysprg.arc:next._tp");

  const HostRequestStore& store = runtime.state().host_requests;
  // A lower bound and not an exact count: the two old events must come first and in order, and
  // later ones are allowed.
  ASSERT_GE(store.events.size(), 2u);
  EXPECT_EQ(store.events[0].text, "notice");
  EXPECT_EQ(store.events[1].id, waiting);
  EXPECT_TRUE(store.pending.empty()) << "the VM that waited is gone; nothing would ever answer it";
  EXPECT_EQ(translate_message_text(runtime.state().translation, "line"), "ligne");
}

TEST(BootstrapRestart, TheBootProgramStartsWithoutTheCarryOver) {
  RestartGame g("ipl");
  // The same value survives a restart into next._tp. Selecting the boot program resets it to 0, as
  // on a fresh start.
  g.engine.state().user_b0.user_call_value = 77;
  g.select("IPL._TP");
  (void)run_engine_frame(*g.engine.runtime, 16, 16);
  EXPECT_EQ(g.label(), "sysprg.arc:IPL._TP");
  EXPECT_EQ(g.engine.state().user_b0.user_call_value, 0u);
}

TEST(BootstrapRestart, AnUnusableSelectionWarnsAndTheOldProgramRunsOn) {
  struct Case {
    std::string file;
    std::optional<std::string> root;
    const char* warning;
  };
  // An absolute path to the parent of the game folder, the same place that ".." reaches. The
  // directory does exist, but a root outside the game folder is reported with the same warning as
  // a missing one.
  const auto outside = std::filesystem::temp_directory_path().string();
  // The root is checked before the program. "data" exists, so that case gets past the root check
  // and fails on the program.
  for (const Case& c : {Case{"next._tp", "missing", "bootstrap root does not exist"},
                        Case{"next._tp", "..", "bootstrap root does not exist"},
                        Case{"next._tp", outside, "bootstrap root does not exist"},
                        Case{"gone._tp", std::nullopt, "bootstrap program unavailable"},
                        Case{"gone._tp", "data", "bootstrap program unavailable"}}) {
    LogCapture logs;
    RestartGame g("unusable");
    g.select(c.file, c.root);
    (void)run_engine_frame(*g.engine.runtime, 16, 16);
    EXPECT_EQ(g.label(), "sysprg.arc:test._tp") << c.file;
    EXPECT_EQ(logs.count(c.warning), 1u) << c.warning << " " << c.root.value_or("-");
    // A refused selection is dropped too, so the warning appears once and not again on each frame.
    EXPECT_FALSE(g.engine.state().capabilities.pending_bootstrap);
  }
}

TEST(BootstrapRestart, UnderAFilePolicyAChosenRootIsDroppedQuietly) {
  LogCapture logs;
  RestartGame g("policy");
  g.engine.rec.game_folder->policy_installed = true;
  // "data" is a real folder, and next._tp is available, as the second half of the test shows. The
  // file policy alone makes this selection fail.
  g.select("next._tp", "data");
  (void)run_engine_frame(*g.engine.runtime, 16, 16);
  EXPECT_EQ(g.label(), "sysprg.arc:test._tp");
  for (const auto& event : logs.events()) EXPECT_NE(event.level, platform::log::Level::Warn) << event.message;
  EXPECT_EQ(logs.count("bootstrap root dropped: the file policy maps no host folder"), 1u);
  // Without a chosen root the game folder serves, policy or not.
  g.select("next._tp");
  (void)run_engine_frame(*g.engine.runtime, 16, 16);
  EXPECT_EQ(g.label(), "sysprg.arc:next._tp");
}

TEST(BootstrapRestart, ASessionReopensItsGameFolderAsItsBootDid) {
  RestartGame g("sandbox");
  // The user folder lies beside the game folder and not inside it, so the RestartGame destructor
  // does not remove it; the test does that itself at the end.
  const std::filesystem::path user = g.dir.string() + "-user";
  std::filesystem::create_directories(user);
  auto policy = open_file_policy(g.dir.string(), user.string());
  ASSERT_TRUE(policy);
  g.engine.runtime->file_policy = std::move(*policy);
  g.engine.rec.game_folder->policy_installed = true;

  // Within the sandboxed archive limits: an entry declaring more than a sandboxed read is refused unread.
  g.select("next._tp");
  (void)run_engine_frame(*g.engine.runtime, 16, 16);
  ASSERT_EQ(g.label(), "sysprg.arc:next._tp");
  ASSERT_TRUE(g.engine.state().game.archives);
  EXPECT_EQ(g.engine.state().game.archives->limits(), archive::kSandboxedArchiveLimits);

  // A link swapped into the game folder before the restart is refused as the boot refuses it.
  std::filesystem::create_directory_symlink(user, g.dir / "data" / "elsewhere");
  LogCapture logs;
  g.select("IPL._TP");
  (void)run_engine_frame(*g.engine.runtime, 16, 16);
  EXPECT_EQ(g.label(), "sysprg.arc:next._tp");
  EXPECT_EQ(logs.count("bootstrap root unusable"), 1u);
  std::filesystem::remove_all(user);
}

TEST(BootstrapRestart, TheRestartedRuntimeReadsTheStoreBackFromItsFile) {
  RestartGame g("store");
  const std::string store_file = (g.dir / std::string(kPlatformStoreFileName)).string();
  PlatformStore& store = g.engine.state().platform_store;
  platform_store_set_path(store, store_file);
  // The path was set first, so this entry is written to the file. The restarted runtime can find
  // it nowhere else.
  ASSERT_TRUE(platform_store_put(store, "HKLM\\Software\\Maker\\Game\\InstalledFolder", "/games/x"));

  g.select("next._tp");
  // Called directly and not through an engine frame, so that the test can supply the environment
  // that names the store file.
  apply_bootstrap_restart(*g.engine.runtime, table_env({{std::string(kPlatformStoreEnv), store_file}}));
  ASSERT_EQ(g.label(), "sysprg.arc:next._tp");
  const PlatformStore& reloaded = g.engine.state().platform_store;
  // Keys match regardless of letter case and of slash direction: the entry stored as
  // "HKLM\\Software\\..." is found as "hklm/software/...".
  EXPECT_EQ(platform_store_get(reloaded, "hklm/software/maker/game/installedfolder"), "/games/x");
  EXPECT_EQ(reloaded.path, store_file);

  // A session's restart has its file policy installed: the store starts empty there.
  g.engine.rec.game_folder->policy_installed = true;
  g.select("next._tp");
  // The environment still names the same file, but with a policy installed it is not used: the new
  // store has neither entries nor a path.
  apply_bootstrap_restart(*g.engine.runtime, table_env({{std::string(kPlatformStoreEnv), store_file}}));
  EXPECT_TRUE(g.engine.state().platform_store.entries.empty());
  EXPECT_FALSE(g.engine.state().platform_store.path);
}


}  // namespace
}  // namespace quillmere::app
