// The host's commands on the engine thread: the step and its 16 ms cadence, the failure text, the frame
// with device-loss recovery, input mapping and queueing, the modeless dialog, pause, close and the audio
// suspend, the renderer attachment and the output snapshots.

#include <gtest/gtest.h>

#include <limits>

#include "quillmere-app/host/src/dialog_protocol.hpp"
#include "quillmere-app/raster/src/raster_service.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-vm/src/native/host_request.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "tools/assembler/src/assembler.hpp"
#include "quillmere-render/tests/font/glyph_only_font.hpp"

namespace quillmere::app {
namespace {

using testing::Recording;
using testing::table_env;

// Nanoseconds in a millisecond. The step takes its clock in nanoseconds while ticks are counted in
// milliseconds, so h.step(16 * kMs) means "16 ms on the host clock".
constexpr std::uint64_t kMs = 1'000'000;

// A runtime on a one-instruction program with a recording audio output and, unless told otherwise, an
// attached recording renderer at the logical size (800 x 600).
struct Host {
  // Declared before the runtime and therefore destroyed after it: the recordings are still alive
  // while the runtime is torn down.
  Recording rec;
  std::unique_ptr<EngineRuntime> runtime;
  // Borrowed view of the output that the runtime owns from the constructor on; it is valid only
  // while the runtime holds that output.
  AudioOutput* audio = nullptr;
  std::vector<std::uint64_t> ticks;                             // milliseconds of every tick run
  std::function<VmHostTickResult(EngineRuntime&)> tick_result;  // what a tick gives; empty by default

  // `cpu_raster`: the library's raster service, which reads the engine thread's raster session, in place
  // of the recording one.
  explicit Host(bool attach = true, bool cpu_raster = false) {
    // The raster service has to be exchanged here, before the services go into the VM host and the
    // runtime below.
    if (cpu_raster) rec.services.raster = std::make_shared<CpuRasterService>();
    // Just enough program to boot a root thread. Host::step puts its own function in place of the
    // tick, so tests that step through it do not depend on these instructions running.
    auto program = assembler::assemble(".func main\n    push_word 1\n    ret\n");
    EXPECT_TRUE(program);
    auto host = build_vm_host_at_boot({{}, *program, nullptr, {}}, {}, rec.services, table_env({}));
    EXPECT_TRUE(host);
    runtime = std::make_unique<EngineRuntime>(std::move(*host), rec.services);
    auto output = testing::unpulled_audio_output();
    // The raw pointer is read before the move on the next line, which leaves the local pointer
    // empty.
    audio = output.get();
    runtime->audio_output = std::move(output);
    if (attach) {
      // Generation 1 is used up here, so a test that attaches again on this host needs a higher
      // number.
      EXPECT_TRUE(attach_offscreen_renderer(*runtime, 1));
    }
  }

  // Runs the real step with a substitute tick. host_step alone decides whether a tick is due and
  // how long it is; the substitute only writes down the length and returns what the test prepared
  // in tick_result, or an empty result. An empty ticks list thus means the step never reached its
  // tick.
  HostResult step(std::uint64_t now) {
    return host_step(*runtime, now, [this](EngineRuntime& r, std::uint64_t ms, std::uint64_t frame_ms, AudioOutput*)
                         -> std::expected<VmHostTickResult, std::string> {
      // The tick receives its length twice, and with this cadence both values must agree.
      EXPECT_EQ(ms, frame_ms);
      ticks.push_back(ms);
      return tick_result ? tick_result(r) : VmHostTickResult{};
    });
  }
  // Takes the coordinates before the code, unlike host_input, because most tests care about the
  // position only. The default code 1 is the main button, which gives the plain press and release
  // records; other codes give the "other button" records. For AutoAdvance the code is the switch,
  // 1 or 0, and z carries the wheel movement.
  HostResult input(HostInputKind kind, float x = 0, float y = 0, std::uint32_t code = 1, float z = 0) {
    return host_input(*runtime, static_cast<std::uint32_t>(kind), code, x, y, z);
  }
  RuntimeState& state() { return runtime->state(); }
  // Drains the queue, so each call returns only what was posted since the previous call. Tests
  // that call it twice rely on that to show that nothing new arrived. The fields of an event are
  // text, id, kind and value, in this order.
  std::vector<HostEvent> events() {
    std::vector<HostEvent> out;
    while (auto e = pop_host_event(state().host_requests.events)) out.push_back(std::move(*e));
    return out;
  }
  // The control belongs to the recording service, not to the attached renderer. It can therefore
  // be set up before any renderer exists, and it keeps counting when a lost device is replaced.
  testing::RecordingRendererControl& gpu() { return *rec.renderer->control(); }
};

// Builds a pass report with a fixed position: instruction 7 and offset 0x40, which show up in the
// failure text as "7:64". Only the outcome and the message lines differ from test to test.
vm::SchedulerPassResult pass_report(vm::StepOutcome outcome, std::vector<std::string> lines = {}) {
  vm::SchedulerPassResult report;
  report.outcome = outcome;
  report.instruction_index = 7;
  report.current_offset_valid = true;
  report.current_offset = 0x40;
  report.message_lines = std::move(lines);
  return report;
}

// --- Cadence ---

// The session's CPU font is installed for the whole step: the tick's VM work sees it, and it is gone
// again when the step returns.
TEST(HostStep, InstallsTheSessionsCpuFontForTheWholeStep) {
  struct OneGlyphFont final : render::testing::GlyphOnlyFont {
    // Glyph id 0 stands for "no glyph", so of the text "ab" noted below only the b counts as
    // missing.
    render::GlyphId glyph_id(char32_t c) const override { return c == U'a' ? 1 : 0; }
  };
  Host h(true, true);
  const auto font = std::make_shared<const OneGlyphFont>();
  // The font is only placed in the runtime here; it becomes the current session font when a step
  // installs it.
  h.runtime->cpu_font_session = {font, std::make_shared<CpuGlyphCache>()};
  std::vector<const GlyphFont*> seen;
  h.tick_result = [&](EngineRuntime&) {
    // Read from inside the tick, which is the moment when VM work would ask for the font.
    seen.push_back(cpu_font_session().get());
    note_session_missing_glyphs("ab");
    return VmHostTickResult{};
  };
  ASSERT_TRUE(h.step(0));
  ASSERT_TRUE(h.step(16 * kMs));
  // One entry for two steps: the step at 0 runs no tick, the one at 16 ms does.
  EXPECT_EQ(seen, (std::vector<const GlyphFont*>{font.get()}));
  EXPECT_EQ(cpu_font_session(), nullptr) << "removed after the step";
  // The error comes from the lookup on the line above, made with no session installed. It cannot
  // stem from the step, since a raster error left by a step would have made that step fail. Taking
  // it here also keeps it from reaching a later test.
  EXPECT_EQ(take_cpu_raster_error(), std::optional<std::string>(kFontSessionMissing));
  bool reported = false;
  for (const HostEvent& event : h.events()) reported |= event.text == "font lacks glyphs: b U+0062";
  EXPECT_TRUE(reported) << "the glyph the session's font lacks is reported by the step";
}

// The cadence works on differences between clock values, and the time of steps that run no tick is
// not lost. A tick gets the whole milliseconds, and the nanoseconds left over go into
// step_carry_ns for the next one.
TEST(HostStep, TicksAtLeastSixteenMillisecondsApartCarryingTheRestBelowOneMillisecond) {
  Host h;
  // A start far from zero shows that the absolute clock value has no influence.
  const std::uint64_t t0 = 5'000'000'000;
  ASSERT_TRUE(h.step(t0));
  EXPECT_TRUE(h.ticks.empty()) << "the first step only stores the clock";
  // One nanosecond short of 16 ms.
  ASSERT_TRUE(h.step(t0 + 15'999'999));
  EXPECT_TRUE(h.ticks.empty());
  // Only 1 ns after the previous step, yet a tick is due: elapsed time is measured from the stored
  // clock at t0, 15,999,999 + 1 = 16,000,000 ns.
  ASSERT_TRUE(h.step(t0 + 16'000'000));
  EXPECT_EQ(h.ticks, (std::vector<std::uint64_t>{16}));
  EXPECT_EQ(h.runtime->step_carry_ns, 0u);
  EXPECT_EQ(h.runtime->frame_counter, 1u);

  Host g;
  ASSERT_TRUE(g.step(0));
  // 16.5 ms have passed: the tick gets 16 ms and 500,000 ns are carried.
  ASSERT_TRUE(g.step(16'500'000));
  EXPECT_EQ(g.runtime->step_carry_ns, 500'000u);
  // Another 16.5 ms plus the carried 0.5 ms make exactly 17 ms, so this tick is longer and the
  // carry returns to zero.
  ASSERT_TRUE(g.step(33'000'000));
  EXPECT_EQ(g.ticks, (std::vector<std::uint64_t>{16, 17}));
  EXPECT_EQ(g.runtime->step_carry_ns, 0u);
}

// Time spent paused must not reach the game as one huge tick. The stored clock is dropped, so the
// first step after resuming has nothing to measure from and only stores the new value.
TEST(HostStep, PausedOrClosingRunsNoTickAndTheFirstStepAfterwardsOnlyStores) {
  Host h;
  ASSERT_TRUE(h.step(0));
  ASSERT_TRUE(host_set_paused(*h.runtime, 1));
  // Ten steps, each 16 ms apart, would give ticks if the runtime were not paused.
  for (std::uint64_t t = 16; t <= 160; t += 16) ASSERT_TRUE(h.step(t * kMs));
  EXPECT_TRUE(h.ticks.empty());
  ASSERT_TRUE(host_set_paused(*h.runtime, 0));
  ASSERT_TRUE(h.step(200 * kMs));
  EXPECT_TRUE(h.ticks.empty()) << "resuming forgets the clock";
  ASSERT_TRUE(h.step(216 * kMs));
  // 216 - 200 = 16. Had the clock survived the pause, the tick would have come at 200 ms already
  // and with a far larger value.
  EXPECT_EQ(h.ticks, (std::vector<std::uint64_t>{16}));

  // Six more steps follow after the shutdown; none adds a tick and none stores a clock, unlike the
  // first step after a pause.
  begin_shutdown(*h.runtime);
  for (std::uint64_t t = 300; t <= 400; t += 20) ASSERT_TRUE(h.step(t * kMs));
  EXPECT_EQ(h.ticks.size(), 1u);
  EXPECT_FALSE(h.runtime->last_host_clock_ns);
}

// --- Failure text ---

TEST(HostStep, ABackwardClockFailsWithTheDiagnosticsSuffixAndTheNextStepTicks) {
  Host h;
  ASSERT_TRUE(h.step(100 * kMs));
  // Going back from 100 to 50 ms is an error and not a zero-length step.
  const auto failed = h.step(50 * kMs);
  ASSERT_FALSE(failed);
  // With no pass and no native call to report, the positions are filled with the largest values of
  // their types: 64-bit for instruction and offset, 32-bit for the two native fields. The outcome
  // in front and the failure class at the end are 0.
  EXPECT_EQ(failed.error(),
            "non-monotonic host clock; host_runtime_diag:0:18446744073709551615:18446744073709551615:4294967295:"
            "4294967295:0");
  EXPECT_EQ(h.runtime->last_host_clock_ns, 50 * kMs) << "the clock takes the smaller value";
  // 66 - 50 = 16: the tick is measured from the smaller value taken over by the failed step, so
  // one bad reading does not block the runtime until the clock passes 100 ms again.
  ASSERT_TRUE(h.step(66 * kMs));
  EXPECT_EQ(h.ticks, (std::vector<std::uint64_t>{16}));
}

TEST(HostStep, TheFailureTextPlacesTheLastPassAndNativeCall) {
  // The last native call shows as group and number.
  EXPECT_EQ(step_failure_text("x", std::nullopt, LastNativeCall{0x13, 0x80}),
            "x; host_runtime_diag:0:18446744073709551615:18446744073709551615:128:19:0");
  // The newest error line joins the text and chooses the class; an absent offset is the largest u64.
  auto report = pass_report(vm::StepOutcome::Error, {"error: stack underflow", "trace line",
                                                     "host response failed: font missing", "error: sound gone",
                                                     "later: not an error"});
  // Lines are searched from the newest back. "later: not an error" is passed over because it does
  // not start with an error prefix, so "error: sound gone" is joined and gives class 6; the older
  // stack and font lines have no say. Outcome Error prints as 15 and offset 0x40 as 64.
  EXPECT_EQ(step_failure_text("VM stopped: Error", report, std::nullopt),
            "VM stopped: Error; error: sound gone; host_runtime_diag:15:7:64:4294967295:4294967295:6");
  // The offset value itself stays 0x40; the flag alone decides that it is not printed.
  report.current_offset_valid = false;
  report.message_lines = {"no error here"};
  // No line qualifies, so none is joined to the text. The class is still 7, the one that budget
  // messages get.
  EXPECT_EQ(step_failure_text("VM resource budget exceeded", report, std::nullopt),
            "VM resource budget exceeded; host_runtime_diag:15:7:18446744073709551615:4294967295:4294967295:7");
}

// Pins the class number for typical messages, since the number ends the failure text. A line may
// touch several topics, and then the order of the checks matters: "unsupported opcode; font
// missing" must give 1, not a resource or font class. A line that matches nothing gives 8, which
// differs from the 0 printed when there was no error line and no pass.
TEST(HostStep, FailureClassesOfMessageLines) {
  const struct {
    const char* line;
    std::uint32_t failure_class;
  } cases[] = {
      {"error: unsupported opcode; font missing", 1},
      {"error: file not found", 2},
      {"error: missing resource", 2},
      {"error: memory access out of bounds at 0x10", 3},
      {"error: stack underflow", 4},
      {"error: no glyph for U+3042", 5},
      {"error: FONT slot", 8},  // the words are matched as written
      {"host response failed: audio refused", 6},
      {"error: sound", 6},
      {"error: heap budget", 7},
      {"error: call depth limit", 7},
      {"error: something else", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_class_of_line(c.line), c.failure_class) << c.line;
}

TEST(HostStep, AStoppedVmFailsTheStepWithTheOutcomeName) {
  Host h;
  // The report is stored as the host's last pass as well as returned, so the outcome and the
  // position are available wherever the step looks for them.
  h.tick_result = [](EngineRuntime& r) {
    r.vm_host().last_pass = pass_report(vm::StepOutcome::UnknownDispatch);
    return VmHostTickResult{r.vm_host().last_pass, 1, 1, 0};
  };
  ASSERT_TRUE(h.step(0));
  const auto failed = h.step(16 * kMs);
  ASSERT_FALSE(failed);
  // Outcome 14, instruction 7, offset 64. The comparison stops there because the native call and
  // the class are not the subject of this test.
  EXPECT_TRUE(failed.error().starts_with("VM stopped: UnknownDispatch; host_runtime_diag:14:7:64:")) << failed.error();
  EXPECT_EQ(h.runtime->frame_counter, 1u) << "the tick that ran is counted";

  // Outcomes below UnknownOpcode go on.
  Host g;
  // A pass stopped by the watchdog is no failure: the step succeeds and the VM can continue with
  // the next tick.
  g.tick_result = [](EngineRuntime&) { return VmHostTickResult{pass_report(vm::StepOutcome::WatchdogExceeded)}; };
  ASSERT_TRUE(g.step(0));
  EXPECT_TRUE(g.step(16 * kMs));
}

TEST(HostStep, NoticesTitlesAndRefusedFeaturesAfterTheTick) {
  Host h;
  // The clock is stored first, so that everything prepared below is picked up by one and the same
  // ticking step at 16 ms.
  ASSERT_TRUE(h.step(0));
  h.rec.raster->missing_glyph = true;
  // The last character lies above U+FFFF, so the list must cope with code points that need five
  // hex digits and four UTF-8 bytes.
  h.rec.raster->missing_glyphs = {U'あ', U'A', U'\U0001F600'};
  h.state().capabilities.pending_window_title = "New title";
  vm::testing::LogCapture log;
  ASSERT_TRUE(h.step(16 * kMs));
  EXPECT_EQ(log.count("font lacks glyphs"), 1u);
  // Each entry is the character itself followed by its code point in hex, in the order in which
  // the service reported them, without sorting.
  const std::string list = "あ U+3042, A U+0041, \xF0\x9F\x98\x80 U+1F600";
  // The order counts: the glyph notice is posted before the title.
  EXPECT_EQ(h.events(), (std::vector<HostEvent>{{"font lacks glyphs: " + list, 0, kHostEventNotice, 0},
                                                {"New title", 0, kHostEventTitle, 0}}));

  // A refused capability is noted during VM work and turned into a failure by the step. It is
  // removed when it is reported; otherwise every following step would fail with the same text.
  h.state().host_channel.pending_fault = "unsupported or denied host capability: registry";
  const auto failed = h.step(32 * kMs);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("unsupported or denied host capability: registry; host_runtime_diag:"));
  EXPECT_TRUE(h.step(48 * kMs)) << "the refusal is taken once";

  // An error held by the raster service fails the step in the same manner, with the diagnostics
  // after its text.
  h.rec.raster->raster_error = "raster: bitmap too large";
  EXPECT_TRUE(h.step(64 * kMs).error().starts_with("raster: bitmap too large; "));
}

// A CPU font with glyphs for the ASCII letters only.
class LettersOnlyFont final : public render::testing::GlyphOnlyFont {
public:
  // Kana get id 0 here, so the texts in the next test find "a" and miss the others.
  render::GlyphId glyph_id(char32_t c) const override {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ? 1 : 0;
  }
};

TEST(HostStep, TheRasterSessionsOutcome) {
  // Here the errors are held by the engine thread's raster session, not by the recording service.
  // A step owns the outcome of its session and fails with it, while an input command throws its
  // outcome away. Missing characters are kept apart from errors and outlive the session that found
  // them.
  Host h(true, true);
  ASSERT_TRUE(h.step(0));
  // Two budget failures in one step: the step fails with the first.
  h.tick_result = [](EngineRuntime&) {
    // The tick itself returns a normal result. The refused allocation is remembered by the
    // session, and the step reads it from there after the tick.
    EXPECT_FALSE(new_rgba_raster(16385, 1));
    EXPECT_FALSE(check_cpu_raster(image::RgbaImage{20000, 1, {}}));
    return VmHostTickResult{};
  };
  const auto failed = h.step(16 * kMs);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("CPU raster image budget exceeded; host_runtime_diag:")) << failed.error();
  h.tick_result = nullptr;
  // A failure during an input command, inside that command's session, is discarded when it ends; the
  // character it found missing stays listed and is reported by the next step with the step's own.
  const auto letters = std::make_shared<const LettersOnlyFont>();
  {
    // The guard's scope is the length of the command: leaving the block ends the session.
    const CpuFontSessionGuard command = install_cpu_font_session(letters, nullptr);
    ASSERT_TRUE(h.input(HostInputKind::Move, 1, 1));
    // Each side is below the width refused above, so it is the area, 8192 x 4097 = 33,562,624
    // pixels, that is over the budget.
    EXPECT_FALSE(new_rgba_raster(8192, 4097));
    note_session_missing_glyphs("aあ");
  }
  // Only あ is counted, as the font has a glyph for "a". The list survived the end of the session.
  EXPECT_EQ(missing_glyph_count(), 1u);
  // Gives the step a font of its own, so that い is looked up in the same font as あ was.
  h.runtime->cpu_font_session = {letters, nullptr};
  {
    const CpuFontSessionGuard command = install_cpu_font_session(letters, nullptr);
    h.tick_result = [](EngineRuntime&) {
      note_session_missing_glyphs("い");
      return VmHostTickResult{};
    };
    vm::testing::LogCapture log;
    // Success proves that the refused 8192 x 4097 image left no error behind for this step.
    ASSERT_TRUE(h.step(32 * kMs));
    // One notice covers both sessions, the older finding first.
    EXPECT_EQ(h.events(), (std::vector<HostEvent>{{"font lacks glyphs: あ U+3042, い U+3044", 0, kHostEventNotice, 0}}));
  }
  // Reporting empties the list, so the same characters are not announced again by the next step.
  EXPECT_EQ(missing_glyph_count(), 0u);
  EXPECT_FALSE(take_cpu_raster_error());
}

TEST(HostStep, AnEndedRootProgramEndsTheSessionOnce) {
  Host h;
  h.tick_result = [](EngineRuntime& r) {
    // Marks the root thread as ended, as a finished program would leave it. The step looks at this
    // flag after the tick.
    r.vm_host().root->halted = 1;
    return VmHostTickResult{pass_report(vm::StepOutcome::Completed)};
  };
  ASSERT_TRUE(h.step(0));
  vm::testing::LogCapture log;
  ASSERT_TRUE(h.step(16 * kMs));
  EXPECT_EQ(log.count("root interpreter ended"), 1u);
  EXPECT_TRUE(h.runtime->closing);
  // The exit event carries no text, id or value; the host only needs its kind.
  EXPECT_EQ(h.events(), (std::vector<HostEvent>{{"", 0, kHostEventExit, 0}}));
  // Five more steps of 16 ms would each run a tick if the runtime were not closing.
  for (std::uint64_t t = 32; t <= 96; t += 16) ASSERT_TRUE(h.step(t * kMs));
  EXPECT_EQ(h.ticks.size(), 1u) << "later steps do nothing";
  EXPECT_TRUE(h.events().empty());

  // With a restart scheduled the game goes on.
  Host g;
  // The same tick as above, so the root is halted here too; only the scheduled restart makes the
  // difference.
  g.tick_result = h.tick_result;
  g.state().capabilities.scheduled_restart = ProcessRestartRequest{"C:\\Game", "game.exe", std::nullopt};
  ASSERT_TRUE(g.step(0));
  ASSERT_TRUE(g.step(16 * kMs));
  EXPECT_FALSE(g.runtime->closing);

  // An exit request ends it too.
  Host e;
  // The root program is still alive in this case: the flag alone is enough to close after the
  // tick.
  e.state().data.exit_requested = true;
  ASSERT_TRUE(e.step(0));
  ASSERT_TRUE(e.step(16 * kMs));
  EXPECT_TRUE(e.runtime->closing);
}

TEST(HostStep, TheCloseKeyRunsTheCloseRequestOnce) {
  Host h;
  // With mode 0 the game handles the close request itself and the runtime stays open, so a second
  // tick can show whether the request is repeated.
  h.rec.system->close_mode = 0;
  ASSERT_TRUE(h.step(0));
  h.state().capabilities.close_key_pressed = true;
  ASSERT_TRUE(h.step(16 * kMs));
  ASSERT_TRUE(h.step(32 * kMs));
  // A single entry after two ticks: the key flag is cleared when it is handled, otherwise the
  // second tick would add another 2.
  EXPECT_EQ(h.rec.system->native_events, (std::vector<std::int32_t>{2}));
  EXPECT_FALSE(h.state().capabilities.close_key_pressed);
}

// --- Frame and device loss ---

TEST(HostStep, RendersAFrameEveryTickAndRecordsThePresentTime) {
  Host h;
  EXPECT_FALSE(frame_readback(*h.runtime)) << "no frame before the first tick";
  // Chosen so that the sum overflows: 0xFFFFFFF0 + 0x20 = 0x100000010, which leaves 0x10 in 32
  // bits.
  h.state().frame.time_base_ms = 0xFFFFFFF0u;
  h.state().frame.engine_clock = 0x20;
  ASSERT_TRUE(h.step(0));
  EXPECT_FALSE(frame_readback(*h.runtime)) << "a step without a tick draws nothing";
  ASSERT_TRUE(h.step(16 * kMs));
  const auto frame = frame_readback(*h.runtime);
  ASSERT_TRUE(frame);
  // Four bytes for each pixel of the 800 x 600 target, 1,920,000 in all.
  EXPECT_EQ(frame->byte_length, 800u * 600u * 4u);
  EXPECT_EQ(frame->pixels.size(), frame->byte_length);
  EXPECT_EQ(frame->frame_id, 1u);
  EXPECT_EQ(h.state().frame.last_present_ms, 0x10) << "time base plus clock, added as 32-bit numbers";
  EXPECT_EQ(h.gpu().frame_item_lists(), 0u) << "without a due frame or a recovery the items stay";

  // A due frame makes the step build its item list again. The earlier tick rendered without one.
  h.rec.sound->frame_due = true;
  ASSERT_TRUE(h.step(32 * kMs));
  EXPECT_EQ(h.gpu().frame_item_lists(), 1u);
}

// Follows the recovery through three steps: a loss noticed before drawing, a second loss in the
// same step, and a later step that starts over. The limit of one recreation per step keeps a
// device that is lost again and again from holding the step in a loop.
TEST(HostStep, ALostDeviceIsRecreatedOncePerStep) {
  Host h;
  ASSERT_TRUE(h.step(0));
  ASSERT_TRUE(h.step(16 * kMs));
  // A planted entry. Textures live on the lost device, so a leftover entry would make the runtime
  // believe that the new device already has them.
  h.runtime->uploaded_textures.emplace("sysgrp.arc:back.cbg", UploadedTexture{});

  h.gpu().lose_device();
  {
    vm::testing::LogCapture log;
    ASSERT_TRUE(h.step(32 * kMs));
    EXPECT_EQ(log.count("Quillmere offscreen GPU device lost; recreating device and re-uploading textures"), 1u);
  }
  EXPECT_TRUE(h.runtime->uploaded_textures.empty());
  // The first size was recorded when the renderer was attached, the second by the recovery.
  EXPECT_EQ(h.gpu().created_sizes().size(), 2u);
  EXPECT_EQ(h.gpu().created_sizes().back(), (std::pair<std::uint32_t, std::uint32_t>{800, 600})) << "same size";
  // Frame ids belong to the runtime and go on counting over a change of renderer.
  EXPECT_EQ(frame_readback(*h.runtime)->frame_id, 2u) << "rendered in the same step";
  EXPECT_EQ(h.gpu().frame_item_lists(), 1u) << "the items are built again after a recovery";

  // Lost again, and the new device is lost while drawing: the second loss fails the step.
  h.gpu().lose_device();
  // Combined with the loss above this hits the replacement: the step recreates the device, its
  // first render loses that one too, and no further recreation is tried.
  h.gpu().lose_device_on_renders(1);
  const auto failed = h.step(48 * kMs);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("GLES device lost")) << failed.error();
  EXPECT_EQ(h.gpu().created_sizes().size(), 3u);
  EXPECT_EQ(frame_readback(*h.runtime), std::nullopt) << "the new renderer has no frame of its own yet";

  // The next step recovers again.
  ASSERT_TRUE(h.step(64 * kMs));
  EXPECT_EQ(h.gpu().created_sizes().size(), 4u);
  // The failed step published nothing and used up no id, so the count goes from 2 to 3.
  EXPECT_EQ(frame_readback(*h.runtime)->frame_id, 3u);
}

// A frame over its budget is skipped, not fatal: the previous frame and its id stay published, each
// distinct text warns once per runtime, and the next due frame is built again.
TEST(HostStep, AFrameOverItsBudgetIsSkippedAndThePreviousFrameStays) {
  Host h;
  // Stays set for the whole test, so each tick below has a frame to build.
  h.rec.sound->frame_due = true;
  ASSERT_TRUE(h.step(0));
  ASSERT_TRUE(h.step(16 * kMs));
  ASSERT_EQ(frame_readback(*h.runtime)->frame_id, 1u);
  ASSERT_EQ(h.gpu().frame_item_lists(), 1u);

  // Capturing starts after the first good frame; the two warnings counted below belong to the
  // skipped frames.
  vm::testing::LogCapture log;
  h.gpu().fail_build("frame presentation budget exceeded");
  ASSERT_TRUE(h.step(32 * kMs)) << "the session is not faulted";
  // The same text a second time: the frame is skipped again, but without another warning.
  ASSERT_TRUE(h.step(48 * kMs));
  EXPECT_EQ(frame_readback(*h.runtime)->frame_id, 1u) << "the previous frame stays, with its id";
  EXPECT_EQ(h.gpu().frame_item_lists(), 1u) << "nothing handed over";
  h.gpu().fail_build("frame text raster budget exceeded");
  ASSERT_TRUE(h.step(64 * kMs));
  // Three frames were skipped with two different texts, which gives two warnings.
  EXPECT_EQ(log.count("frame skipped: the previous frame stays on screen"), 2u) << "once per distinct text";

  h.gpu().fail_build(std::nullopt);
  ASSERT_TRUE(h.step(80 * kMs));
  EXPECT_EQ(h.gpu().frame_item_lists(), 2u) << "the next due frame is built again";
  // Skipped frames take no id, so this is frame 2 and not 5.
  EXPECT_EQ(frame_readback(*h.runtime)->frame_id, 2u);

  // Any other build failure still fails the step.
  h.gpu().fail_build("invalid frame RGBA image dimensions");
  const auto failed = h.step(96 * kMs);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("invalid frame RGBA image dimensions; ")) << failed.error();
}

TEST(HostStep, ARenderThatLosesTheDeviceIsRetriedOnANewOne) {
  Host h;
  ASSERT_TRUE(h.step(0));
  // The device is intact when the step begins and is lost only by the draw call, so the check
  // before rendering cannot catch it.
  h.gpu().lose_device_on_renders(1);
  vm::testing::LogCapture log;
  ASSERT_TRUE(h.step(16 * kMs));
  EXPECT_EQ(log.count("Quillmere offscreen render failed after device loss; recreating and retrying"), 1u);
  EXPECT_EQ(h.gpu().created_sizes().size(), 2u);
  // No frame is due in this test, so the one item list comes from the recovery alone: a new
  // renderer holds no items to draw.
  EXPECT_EQ(h.gpu().frame_item_lists(), 1u) << "the retry builds the items again";
  EXPECT_EQ(frame_readback(*h.runtime)->frame_id, 1u) << "drawn by the new renderer in the same step";

  // A render that fails without losing the device fails the step as it is.
  h.gpu().fail_render("GLES error: framebuffer incomplete");
  EXPECT_TRUE(h.step(32 * kMs).error().starts_with("GLES error: framebuffer incomplete; "));
  EXPECT_EQ(h.gpu().created_sizes().size(), 2u);
}

TEST(HostStep, GpuFaultsAndFailedRecreationFailTheStep) {
  Host h;
  ASSERT_TRUE(h.step(0));
  // A stored GPU fault is not a device loss. It goes straight into the failure text and no
  // recovery is tried.
  h.gpu().store_fault("GLES error: out of memory");
  const auto faulted = h.step(16 * kMs);
  ASSERT_FALSE(faulted);
  EXPECT_TRUE(faulted.error().starts_with("GLES error: out of memory; host_runtime_diag:"));

  Host g;
  ASSERT_TRUE(g.step(0));
  g.gpu().lose_device();
  // The creation error replaces the loss as the reason of the failure.
  g.gpu().fail_creation("GLES context could not be created");
  const auto failed = g.step(16 * kMs);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("GLES context could not be created; "));
  // Keeping the lost renderer leaves the runtime attached, so a later step can notice the loss and
  // try again.
  EXPECT_TRUE(g.runtime->renderer) << "the lost renderer stays until a recreation succeeds";
}

// --- Input ---

TEST(HostInput, MovesMergeOnlyWithTheNewestRecord) {
  Host h;
  ASSERT_TRUE(h.input(HostInputKind::Move, 10, 20));
  ASSERT_TRUE(h.input(HostInputKind::Move, 30, 40));
  EXPECT_EQ(h.runtime->input_queue, (std::deque<RuntimeInputRecord>{pointer_record(kRecordMove, 30, 40)}));

  Host g;
  ASSERT_TRUE(g.input(HostInputKind::Move, 1, 2));
  ASSERT_TRUE(g.input(HostInputKind::Press, 3, 4));
  ASSERT_TRUE(g.input(HostInputKind::Move, 5, 6));
  EXPECT_EQ(g.runtime->input_queue,
            (std::deque<RuntimeInputRecord>{pointer_record(kRecordMove, 1, 2), pointer_record(kRecordPress, 3, 4),
                                            pointer_record(kRecordMove, 5, 6)}));
}

TEST(HostInput, EachHostKindBecomesItsRecord) {
  Host h;
  // Code 2 is not the main button, so the record keeps the code along with the position; the main
  // button's release two lines below needs only the position.
  ASSERT_TRUE(h.input(HostInputKind::Press, 5, 6, 2));
  ASSERT_TRUE(h.input(HostInputKind::Release, 7, 8, 2));
  ASSERT_TRUE(h.input(HostInputKind::Release, 9, 10, 1));
  ASSERT_TRUE(h.input(HostInputKind::KeyDown, 0, 0, 13));
  ASSERT_TRUE(h.input(HostInputKind::KeyUp, 0, 0, 13));
  // The wheel movement travels in an integer field as the bit pattern of the float, so sign and
  // fraction survive and the reader must cast it back in the same way.
  ASSERT_TRUE(h.input(HostInputKind::Wheel, 0, 0, 0, -2.5f));
  EXPECT_EQ(h.runtime->input_queue,
            (std::deque<RuntimeInputRecord>{code_record(kRecordOtherPress, 2, 5, 6),
                                            code_record(kRecordOtherRelease, 2, 7, 8),
                                            pointer_record(kRecordRelease, 9, 10), code_record(kRecordKeyDown, 13),
                                            code_record(kRecordKeyUp, 13),
                                            RuntimeInputRecord{kRecordWheel, {std::bit_cast<std::uint32_t>(-2.5f)}}}));
  // A kind outside the known ones is refused with an error and leaves no record.
  EXPECT_EQ(h.input(static_cast<HostInputKind>(9)).error(), "unknown input kind");

  // The next tick hands every record to the input routing in arrival order.
  ASSERT_TRUE(host_step(*h.runtime, 0));
  // No tick function is passed, so the default tick runs in place of the recording one in
  // Host::step. The step at 0 only stored the clock.
  ASSERT_TRUE(host_step(*h.runtime, 16 * kMs));
  // Seven inputs were sent, six were accepted; the unknown kind is the difference.
  EXPECT_EQ(h.rec.input->routed.size(), 6u);
  EXPECT_TRUE(h.runtime->input_queue.empty());
}

TEST(HostInput, TheLetterboxDropsPressesAndAReleaseThereLetsGoOfEverything) {
  Host h;
  h.state().display.logical_width = 400;  // fitted into the 800 x 600 target: bars 200 wide on each side
  // The renderer is already attached at 800 x 600, so its target must be brought to the new
  // logical size by hand.
  h.runtime->renderer->resize_offscreen_target(400, 600);
  // The picture covers x from 200 to 600 on the surface, at scale 1. Surface x 300 is therefore
  // logical x 300 - 200 = 100, and y stays 100.
  ASSERT_TRUE(h.input(HostInputKind::Press, 300, 100));
  EXPECT_EQ(h.runtime->input_queue.back(), pointer_record(kRecordPress, 100, 100)) << "surface to logical";
  // x 100 lies in the left bar and x 700, on the next line, in the right one.
  ASSERT_TRUE(h.input(HostInputKind::Press, 100, 100));
  ASSERT_TRUE(h.input(HostInputKind::Move, 700, 100));
  EXPECT_EQ(h.runtime->input_queue.size(), 1u) << "presses and moves in the bars are dropped";
  // A release cannot be dropped like a press: the game would keep the button held for good. It has
  // no logical position either, so the queue, including the press from above, is cleared and the
  // held state is reset.
  ASSERT_TRUE(h.input(HostInputKind::Release, 100, 100));
  EXPECT_TRUE(h.runtime->input_queue.empty()) << "queued input is dropped";
  EXPECT_EQ(h.rec.log->calls.back(), "reset_held_input");
}

// Input reaches the queue only while the game can run: not paused, no request waiting for the
// host, and a renderer attached. Each of the three conditions is tested on a host of its own. The
// auto-advance switch is a setting and not an event, so it passes through the pause.
TEST(HostInput, GatedInputIsDroppedButResetAndAutoAdvanceStillWork) {
  Host h;
  ASSERT_TRUE(host_set_paused(*h.runtime, 1));
  for (const auto kind : {HostInputKind::Move, HostInputKind::Press, HostInputKind::Release, HostInputKind::KeyDown,
                          HostInputKind::KeyUp, HostInputKind::Wheel})
    ASSERT_TRUE(h.input(kind, 10, 10));
  EXPECT_TRUE(h.runtime->input_queue.empty());
  // The settings are read through the interface that the VM side uses, which shows that the switch
  // really reaches it and is not just stored in the input state.
  vm::RuntimeHost& vm_host = *h.runtime;
  ASSERT_TRUE(h.input(HostInputKind::AutoAdvance, 0, 0, 1));
  EXPECT_TRUE(h.state().input.host_auto_advance);
  EXPECT_TRUE(vm_host.auto_advance_settings().second_switch) << "the message procedures see it";
  ASSERT_TRUE(h.input(HostInputKind::AutoAdvance, 0, 0, 0));
  EXPECT_FALSE(h.state().input.host_auto_advance);
  EXPECT_FALSE(vm_host.auto_advance_settings().second_switch);

  Host pending;
  // Any entry in the pending map counts as an open request; its id and value do not matter here.
  pending.state().host_requests.pending[1] = 1;
  ASSERT_TRUE(pending.input(HostInputKind::KeyDown, 0, 0, 13));
  EXPECT_TRUE(pending.runtime->input_queue.empty());
  // Built without a renderer.
  Host detached(false);
  ASSERT_TRUE(detached.input(HostInputKind::KeyDown, 0, 0, 13));
  EXPECT_TRUE(detached.runtime->input_queue.empty());
}

TEST(HostInput, AFullQueueDropsTheNewRecordWithOneWarningPerOverflow) {
  Host h;
  // Key records are never merged, so each call takes one slot. The index as key code makes the
  // records distinguishable, the last one being capacity - 1.
  for (std::uint32_t i = 0; i < kInputQueueCapacity; ++i) ASSERT_TRUE(h.input(HostInputKind::KeyDown, 0, 0, i));
  vm::testing::LogCapture log;
  EXPECT_EQ(h.input(HostInputKind::Move, 1, 1).error(), "input queue capacity exceeded") << "checked before the merge";
  EXPECT_EQ(h.input(HostInputKind::KeyDown, 0, 0, 99).error(), "input queue capacity exceeded");
  EXPECT_EQ(h.runtime->input_queue.size(), kInputQueueCapacity);
  // The newest accepted record is still the last: a full queue refuses the new one and does not
  // push out an old one.
  EXPECT_EQ(h.runtime->input_queue.back(), code_record(kRecordKeyDown, kInputQueueCapacity - 1));
  // Two records were refused, but the overflow is reported once, which keeps a stream of input
  // from flooding the log.
  EXPECT_EQ(log.count("host input dropped: the input queue is full"), 1u);

  h.runtime->input_queue.pop_front();
  // The accepted record ends the first overflow and fills the free slot again, so the refusal on
  // the next line begins a second one.
  ASSERT_TRUE(h.input(HostInputKind::KeyDown, 0, 0, 1));
  EXPECT_FALSE(h.input(HostInputKind::KeyDown, 0, 0, 2));
  EXPECT_EQ(log.count("host input dropped: the input queue is full"), 2u) << "a new overflow warns again";
}

TEST(HostInput, PressesOnAShownModelessDialogSetItsControls) {
  // A press position with the index of the control it hits and the value that control must have
  // afterwards.
  struct Case {
    float x, y;
    std::uint32_t index;
    std::int32_t value;
  };
  // The sliders run from x 198 to 558 and map onto 0 to 128: x 378 gives (378 - 198) / 360 * 128 =
  // 64 and x 288 gives 32. The two-way controls change at x 333, where 332.9 still counts as left.
  // Their sides do not all mean the same: right gives 1 for control 5 but 0 for control 7.
  const Case cases[] = {
      {198, 100, 0, 0},   {558, 100, 0, 128}, {378, 100, 0, 64},  {288, 130, 1, 32}, {558, 260, 4, 128},
      {332.9f, 280, 5, 0}, {333, 280, 5, 1},  {333, 310, 6, 1},   {333, 340, 7, 0},  {332, 340, 7, 1},
      {48, 396, 8, 1},    {568, 396, 8, 0},
  };
  for (const Case& c : cases) {
    // A fresh host for each case, because values and events would otherwise pile up in the dialog.
    Host h;
    h.state().user_dialogs.modeless_dialogs[4].visible = 1;
    ASSERT_TRUE(h.input(HostInputKind::Press, c.x, c.y));
    const ModelessDialog& dialog = h.state().user_dialogs.modeless_dialogs[4];
    EXPECT_EQ(dialog.values[c.index], c.value) << c.x << "," << c.y;
    // An event packs the control index into the low 32 bits and the value into the high 32 bits.
    // For the press at (558, 260) that is 4 with 128 shifted up by 32.
    EXPECT_EQ(dialog.events, (std::deque<std::uint64_t>{c.index | (std::uint64_t(std::uint32_t(c.value)) << 32)}))
        << c.x << "," << c.y;
    EXPECT_TRUE(h.runtime->input_queue.empty()) << "the dialog took the press";
  }
}

TEST(HostInput, TheDialogCloseButtonHidesItAndLaterPressesReachTheGame) {
  Host h;
  // Dialog 2 stays hidden, so the press must find dialog 7, the one that is shown.
  h.state().user_dialogs.modeless_dialogs[2].visible = 0;
  h.state().user_dialogs.modeless_dialogs[7].visible = 1;
  ASSERT_TRUE(h.input(HostInputKind::Press, 100, 420));
  const ModelessDialog& dialog = h.state().user_dialogs.modeless_dialogs[7];
  EXPECT_EQ(dialog.visible, 0);
  // The low half is all ones, which no control index uses, and the value half is 0. This is how
  // the game tells closing from a change of a control.
  EXPECT_EQ(dialog.events, (std::deque<std::uint64_t>{0xFFFFFFFFu}));
  // The same position as before. With the dialog hidden, its area no longer takes presses.
  ASSERT_TRUE(h.input(HostInputKind::Press, 100, 420));
  EXPECT_EQ(h.runtime->input_queue, (std::deque<RuntimeInputRecord>{pointer_record(kRecordPress, 100, 420)}));

  // Inside the area a press off the controls and a release are taken without effect; outside they queue.
  Host g;
  g.state().user_dialogs.modeless_dialogs[1].visible = 1;
  ASSERT_TRUE(g.input(HostInputKind::Press, 60, 60));
  ASSERT_TRUE(g.input(HostInputKind::Release, 60, 60));
  EXPECT_TRUE(g.runtime->input_queue.empty());
  EXPECT_TRUE(g.state().user_dialogs.modeless_dialogs[1].events.empty());
  // x 600 is outside the dialog's area, so this release goes to the game as usual.
  ASSERT_TRUE(g.input(HostInputKind::Release, 600, 60));
  EXPECT_EQ(g.runtime->input_queue.size(), 1u);
}

// --- Edit control ---

TEST(HostStep, TheShownEditControlsInputRequestAsksTheHostForTextOnce) {
  Host h;
  EditControl& edit = h.state().user_dialogs.edit_control;
  // Both flags are needed: the end of the test shows that a hidden or an inactive control asks for
  // nothing.
  edit.active = edit.visible = 1;
  edit.x = 100, edit.y = 200, edit.width = 50, edit.height = 20;
  // The quotes must be escaped in the JSON document that the host receives.
  edit.text = "Taro \"T\"";
  edit.max_chars = 16;
  edit.input_requested = 1;
  // The first step runs no tick, yet the request goes out: it is handled by the step itself and
  // does not wait for the cadence.
  ASSERT_TRUE(h.step(0));
  EXPECT_EQ(edit.input_requested, 0) << "the request is used up";
  const auto events = h.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "input");
  EXPECT_EQ(events[0].kind, kHostEventDialog);
  EXPECT_EQ(events[0].value, 1);
  EXPECT_GE(events[0].id, 1u);
  // The request sits in the store's text-entry slot, where the host fetches its document.
  ASSERT_TRUE(h.state().host_requests.text_entry);
  EXPECT_EQ(h.state().host_requests.text_entry->id, events[0].id);
  EXPECT_EQ(dialog_request_payload(h.state().host_requests, events[0].id),
            R"({"type":"input","fields":[{"label":"","initial":"Taro \"T\"","max_bytes":16}]})");
  // An open text entry is kept apart from the pending requests, since those suspend the audio and
  // stop the ticks.
  EXPECT_EQ(pending_host_requests(*h.runtime), 0u) << "the text entry never stops the ticks";
  ASSERT_TRUE(h.step(1 * kMs));
  EXPECT_TRUE(h.events().empty()) << "one request, one entry";

  // A tap on the field while the host still has the entry open does not queue a second one.
  ASSERT_TRUE(h.input(HostInputKind::Press, 120, 210));
  // The tap hits the field, but the occupied text-entry slot keeps the request flag at 0.
  EXPECT_EQ(edit.input_requested, 0);
  ASSERT_TRUE(complete_dialog_request(h.state().host_requests, h.runtime->host_seam(), events[0].id,
                                      R"({"accepted":true,"texts":["Hanako\tY and more than sixteen"]})"));
  // The tab is removed first and the rest is cut after 16 characters, the limit in max_chars:
  // "HanakoY and more" is exactly 16 long.
  EXPECT_EQ(edit.text, "HanakoY and more") << "the answer lands cut to the control's characters";
  ASSERT_TRUE(h.step(2 * kMs));
  EXPECT_TRUE(h.events().empty());

  // A tap on the shown field afterwards asks again, under a fresh id.
  ASSERT_TRUE(h.input(HostInputKind::Press, 149, 219));
  EXPECT_EQ(edit.input_requested, 1);
  ASSERT_TRUE(h.step(3 * kMs));
  const auto again = h.events();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GT(again[0].id, events[0].id);

  // Outside the rectangle (right and bottom edges excluded), hidden or inactive: nothing is asked.
  ASSERT_TRUE(complete_dialog_request(h.state().host_requests, h.runtime->host_seam(), again[0].id,
                                      R"({"accepted":false,"texts":[]})"));
  // The declined answer above has closed the entry, so it is the position alone that stops these
  // taps. The first two lie on the excluded edges, 100 + 50 and 200 + 20, the third just left of
  // the field.
  for (const auto& [x, y] : {std::pair{150.0f, 210.0f}, std::pair{120.0f, 220.0f}, std::pair{99.9f, 210.0f}}) {
    ASSERT_TRUE(h.input(HostInputKind::Press, x, y));
    EXPECT_EQ(edit.input_requested, 0) << x << "," << y;
  }
  edit.visible = 0;
  ASSERT_TRUE(h.input(HostInputKind::Press, 120, 210));
  EXPECT_EQ(edit.input_requested, 0);
  edit.visible = 1;
  edit.active = 0;
  // Set by hand, because a tap on an inactive control would not set it.
  edit.input_requested = 1;
  ASSERT_TRUE(h.step(4 * kMs));
  EXPECT_TRUE(h.events().empty()) << "an inactive control asks nothing";
}

// A blocking message is dismissed by the first press or key. That input is used up by the box, so
// the game does not also react to the click that closed it.
TEST(HostStep, AWaitingMessageBoxTakesTheNextPressOrKey) {
  for (const HostInputKind kind : {HostInputKind::Press, HostInputKind::KeyDown}) {
    Host h;
    h.state().frame.pending_blocking_message = BlockingMessage{"text", "title"};
    ASSERT_TRUE(h.input(HostInputKind::Move, 10, 10));
    EXPECT_TRUE(h.state().frame.pending_blocking_message) << "a move is no acknowledgement";
    // Counted after the move, so the comparison below does not depend on whether the move was
    // queued.
    const std::size_t queued = h.runtime->input_queue.size();
    ASSERT_TRUE(h.input(kind, 10, 10));
    EXPECT_FALSE(h.state().frame.pending_blocking_message);
    EXPECT_EQ(h.runtime->input_queue.size(), queued) << "the game does not see the acknowledgement";
  }
}

// --- Pause, close and the audio suspend ---

TEST(HostSuspend, PausingTwicePausesTheMixerOnceAndResumingResumesOnce) {
  Host h;
  ASSERT_TRUE(host_set_paused(*h.runtime, 1));
  ASSERT_TRUE(host_set_paused(*h.runtime, 1));
  // Nothing pulls this output, so commands stay in the mixer's queue and their number shows how
  // often the mixer was called.
  EXPECT_EQ(testing::queued_mixer_commands(*h.audio), 1u) << "one pause";
  EXPECT_EQ(h.audio->suspended, 1);
  EXPECT_EQ(h.runtime->audio_mode, 1);
  EXPECT_TRUE(h.runtime->suspended);
  ASSERT_TRUE(host_set_paused(*h.runtime, 0));
  ASSERT_TRUE(host_set_paused(*h.runtime, 0));
  EXPECT_EQ(testing::queued_mixer_commands(*h.audio), 2u) << "and one resume";
  EXPECT_EQ(h.audio->suspended, 0);
  EXPECT_EQ(h.runtime->audio_mode, 0);
  EXPECT_FALSE(h.runtime->suspended);
  EXPECT_EQ(std::count(h.rec.log->calls.begin(), h.rec.log->calls.end(), "reset_held_input"), 2)
      << "pausing lets go of held input";
}

// The suspended flag and the audio mode change only after the mixer has accepted the command. If
// they changed first, the next try would find nothing to do and the mixer would stay in the wrong
// state.
TEST(HostSuspend, ARefusingMixerLeavesFlagAndModeForTheNextTry) {
  Host h;
  // Fills the command queue, so the next command is refused.
  testing::jam_mixer(*h.audio);
  EXPECT_EQ(host_set_paused(*h.runtime, 1).error(), "audio suspend failed: the mixer's command queue is full");
  EXPECT_FALSE(h.runtime->suspended);
  EXPECT_EQ(h.runtime->audio_mode, 0);
  // Lets the mixer take its waiting commands, which makes room in the queue.
  testing::pull_audio_once();
  // No second pause call is needed: the failed call has already stored the pause, and only the
  // audio part has to be repeated.
  ASSERT_TRUE(apply_audio_suspend(*h.runtime));
  EXPECT_TRUE(h.runtime->suspended);
  // Written directly, so that only apply_audio_suspend acts on the change.
  h.runtime->paused = 0;
  testing::jam_mixer(*h.audio);
  EXPECT_EQ(apply_audio_suspend(*h.runtime).error(), "audio resume failed: the mixer's command queue is full");
  EXPECT_TRUE(h.runtime->suspended);
  EXPECT_EQ(h.runtime->audio_mode, 1);
}

// The suspended flag still follows the pause, but the mode keeps its silent value. Overwriting it
// with 0 or 1 would make the next change address the mixer.
TEST(HostSuspend, SilentModeNeverCallsTheMixer) {
  Host h;
  h.runtime->audio_mode = kSilentAudioMode;
  ASSERT_TRUE(host_set_paused(*h.runtime, 1));
  EXPECT_TRUE(h.runtime->suspended);
  ASSERT_TRUE(host_set_paused(*h.runtime, 0));
  EXPECT_FALSE(h.runtime->suspended);
  EXPECT_EQ(testing::queued_mixer_commands(*h.audio), 0u);
  EXPECT_EQ(h.runtime->audio_mode, kSilentAudioMode);
}

TEST(HostSuspend, APendingHostRequestSuspendsAndStopsTheTicks) {
  Host h;
  ASSERT_TRUE(h.step(0));
  h.state().host_requests.pending[1] = 1;
  // 16 ms have passed, so a tick would be due without the request. The step suspends the audio
  // instead.
  ASSERT_TRUE(h.step(16 * kMs));
  EXPECT_TRUE(h.ticks.empty());
  EXPECT_TRUE(h.runtime->suspended);
  EXPECT_EQ(h.audio->suspended, 1);
  EXPECT_EQ(pending_host_requests(*h.runtime), 1u);
}

// The runtime counts, suspends for and answers its host requests through the one store it holds, with
// its own clock, held input and audio suspension behind the answer.
TEST(HostRequests, TheRuntimeCountsAndAnswersThroughItsOneStore) {
  Host h;
  ASSERT_TRUE(h.step(0));
  h.state().game.hosted = true;
  vm::VmThread& root = *h.runtime->vm_host().root;
  const auto forwarded = vm::forward_host_request(root, *h.runtime, vm::MessageBoxHostRequest{"hello"}, 0);
  ASSERT_TRUE(forwarded) << forwarded.error();
  ASSERT_EQ(*forwarded, vm::HostForward::Accepted);
  // The store made up the id when it accepted the request; the host sees the same number in the
  // event below.
  const std::uint64_t id = h.state().host_requests.pending.begin()->first;
  EXPECT_EQ(pending_host_requests(*h.runtime), 1u);
  EXPECT_EQ(h.events(), (std::vector<HostEvent>{{"hello", id, kHostEventRequest, 0}}));
  ASSERT_TRUE(h.step(16 * kMs));
  EXPECT_TRUE(h.ticks.empty());
  EXPECT_TRUE(h.runtime->suspended);

  // A key and a clock value are planted, so that the checks below can show the answer clearing
  // both.
  h.runtime->input_queue.push_back(code_record(kRecordKeyDown, 13));
  h.runtime->last_host_clock_ns = 16 * kMs;
  ASSERT_TRUE(complete_numeric_request(h.state().host_requests, h.runtime->host_seam(), id, 1));
  EXPECT_EQ(pending_host_requests(*h.runtime), 0u);
  EXPECT_FALSE(h.runtime->suspended) << "the audio suspension follows the store";
  EXPECT_EQ(h.audio->suspended, 0);
  EXPECT_EQ(testing::queued_mixer_commands(*h.audio), 2u) << "one pause, one resume";
  EXPECT_TRUE(h.runtime->input_queue.empty()) << "held input is let go";
  EXPECT_EQ(h.rec.log->calls.back(), "reset_held_input");
  EXPECT_FALSE(h.runtime->last_host_clock_ns) << "the next step starts a fresh cadence";

  // A request no VM thread waits for can never complete: the answer forgets it and the game goes on.
  vm::RuntimeHost& vm_host = *h.runtime;
  // Offered straight to the runtime, without a VM thread that was put to wait as
  // forward_host_request does for the root.
  const vm::HostRequestOffer orphan = vm_host.host_accept_vm_request(vm::MessageBoxHostRequest{"gone"});
  ASSERT_EQ(orphan.kind, vm::HostRequestOffer::Kind::Accepted);
  EXPECT_EQ(complete_numeric_request(h.state().host_requests, h.runtime->host_seam(), orphan.id, 1).error(),
            (HostRequestFailure{"unknown or cancelled host request", true}));
  // A request that stayed in the store would keep the game stopped forever, as nobody could answer
  // it any more.
  EXPECT_EQ(pending_host_requests(*h.runtime), 0u);
}

TEST(HostRequests, ShutdownDropsTheVmRequestsAndKeepsTheTextEntry) {
  Host h;
  vm::RuntimeHost& vm_host = *h.runtime;
  HostRequestStore& store = h.state().host_requests;
  // The four requests end up in different places: the confirmation, the dialog and the file wait
  // are all counted as pending, the text entry is not, hence 3 below.
  const std::uint64_t message = vm_host.host_accept_vm_request(vm::ConfirmHostRequest{"sure?", true}).id;
  const std::uint64_t dialog =
      vm_host.host_accept_vm_request(vm::UserDialogRequest{vm::dialog_request::Select{"t", "p", {"a"}}}).id;
  const std::uint64_t wait = set_named_entry_value(h.state(), "insert the disc", "disc.dat");
  const std::uint64_t entry = issue_text_entry_request(store, "abc", 8);
  ASSERT_EQ(pending_host_requests(*h.runtime), 3u);

  begin_shutdown(*h.runtime);
  EXPECT_TRUE(store.pending.empty());
  EXPECT_TRUE(store.dialogs.empty());
  EXPECT_TRUE(store.file_waits.empty());
  // Late answers are normal, since the host may still have a box open at shutdown. They get an
  // error and change nothing.
  for (const std::uint64_t id : {message, wait})
    EXPECT_EQ(complete_numeric_request(store, h.runtime->host_seam(), id, 1).error(),
              (HostRequestFailure{"unknown/stale request", true}));
  EXPECT_EQ(complete_dialog_request(store, h.runtime->host_seam(), dialog, R"({"accepted":true,"index":0})").error(),
            (HostRequestFailure{"unknown/stale request", true}));
  // The document can still be fetched under its id, unchanged by the shutdown.
  EXPECT_EQ(dialog_request_payload(store, entry), text_entry_request_document("abc", 8));
  // Only the last event is compared, because the requests above have posted events of their own.
  EXPECT_EQ(h.events().back(), (HostEvent{"", 0, kHostEventExit, 0}));
}

TEST(HostClose, TheGamesCloseModeDecides) {
  Host h;
  h.rec.system->close_mode = 0;
  ASSERT_TRUE(h.step(0));
  ASSERT_TRUE(host_request_close(*h.runtime));
  // Mode 0 passes the close request to the game as native event 2, the same event that the close
  // key causes.
  EXPECT_EQ(h.rec.system->native_events, (std::vector<std::int32_t>{2}));
  EXPECT_FALSE(h.runtime->closing) << "the game goes on";
  EXPECT_FALSE(h.runtime->last_host_clock_ns);
  // The close request dropped the clock, so this step only stores 100 ms, and the next one ticks
  // with 16.
  ASSERT_TRUE(h.step(100 * kMs));
  ASSERT_TRUE(h.step(116 * kMs));
  EXPECT_EQ(h.ticks.size(), 1u) << "steps go on after the clock restarts";

  h.rec.system->close_mode = 1;
  ASSERT_TRUE(host_request_close(*h.runtime));
  EXPECT_TRUE(h.runtime->closing);
  EXPECT_TRUE(h.runtime->suspended);
  EXPECT_EQ(h.events(), (std::vector<HostEvent>{{"", 0, kHostEventExit, 0}}));
  // Counted before the second request and compared afterwards: the policy must not be asked again.
  const auto asked = std::count(h.rec.log->calls.begin(), h.rec.log->calls.end(), "apply_wm_close_policy android");
  ASSERT_TRUE(host_request_close(*h.runtime));
  EXPECT_EQ(std::count(h.rec.log->calls.begin(), h.rec.log->calls.end(), "apply_wm_close_policy android"), asked)
      << "a closing runtime ignores further close requests";
  ASSERT_TRUE(h.input(HostInputKind::KeyDown, 0, 0, 13));
  EXPECT_TRUE(h.runtime->input_queue.empty()) << "input is dropped once closing";
}

// --- Renderer attachment and snapshots ---

TEST(HostRenderer, AStaleGenerationKeepsTheFirstRenderer) {
  Host h;
  OffscreenRenderer* first = h.runtime->renderer.get();
  // A generation must be higher than the attached one; an equal one is refused before the present
  // renderer is touched.
  EXPECT_EQ(attach_offscreen_renderer(*h.runtime, 1).error(), "invalid/stale surface");
  EXPECT_EQ(h.runtime->renderer.get(), first);
  EXPECT_EQ(h.runtime->surface_generation, 1u);
  // Generations may skip numbers: 3 follows 1.
  ASSERT_TRUE(attach_offscreen_renderer(*h.runtime, 3));
  EXPECT_NE(h.runtime->renderer.get(), nullptr);
  EXPECT_EQ(h.runtime->surface_generation, 3u);
}

// Each side is limited by itself and the proportions are not kept: 20000 x 100 becomes 16384 x
// 100. Zero and negative sizes become 1, so a target can be created at all.
TEST(HostRenderer, TheTargetSizeIsTheLogicalSizeWithinOneTo16384) {
  const struct {
    std::int32_t width, height;
    std::uint32_t target_width, target_height;
  } cases[] = {{0, 0, 1, 1}, {20000, 100, 16384, 100}, {-5, 600, 1, 600}, {1280, 720, 1280, 720}};
  for (const auto& c : cases) {
    // Built without a renderer, since the size is read when one is attached.
    Host h(false);
    h.state().display.logical_width = c.width;
    h.state().display.logical_height = c.height;
    ASSERT_TRUE(attach_offscreen_renderer(*h.runtime, 1));
    EXPECT_EQ(h.gpu().created_sizes().back(), (std::pair{c.target_width, c.target_height})) << c.width;
    EXPECT_EQ(h.runtime->renderer_width, static_cast<std::int32_t>(c.target_width));
    EXPECT_EQ(logical_frame_size(*h.runtime), (std::pair<std::int32_t, std::int32_t>{
                                                  static_cast<std::int32_t>(c.target_width),
                                                  static_cast<std::int32_t>(c.target_height)}));
  }
}

TEST(HostRenderer, AFailedCreationLeavesTheSlotEmptyUntilARetry) {
  Host h(false);
  h.gpu().fail_creation("GLES: no EGL display");
  EXPECT_EQ(attach_offscreen_renderer(*h.runtime, 1).error(), "GLES: no EGL display");
  EXPECT_FALSE(h.runtime->renderer);
  // The generation is stored only after a successful creation, which is what allows the retry with
  // 1 below.
  EXPECT_EQ(h.runtime->surface_generation, 0u);
  ASSERT_TRUE(h.step(0));
  ASSERT_TRUE(h.step(16 * kMs));
  EXPECT_TRUE(h.ticks.empty()) << "no renderer, no ticks";
  // A missing renderer suspends the audio just as a pause does.
  EXPECT_TRUE(h.runtime->suspended);

  h.gpu().fail_creation(std::nullopt);
  ASSERT_TRUE(attach_offscreen_renderer(*h.runtime, 1)) << "the same generation may be retried";
  EXPECT_FALSE(h.runtime->suspended) << "a present renderer resumes the audio";
  EXPECT_EQ(h.audio->suspended, 0);
}

TEST(HostRenderer, ARefusedMixerDuringTheInstallDropsTheRenderer) {
  Host h(false);
  // Set directly, so that the mixer gets its first command from the attachment and not from a
  // pause call.
  h.runtime->paused = 1;
  testing::jam_mixer(*h.audio);
  EXPECT_EQ(attach_offscreen_renderer(*h.runtime, 1).error(), "audio suspend failed: the mixer's command queue is full");
  // The attachment succeeds as a whole or not at all: with the audio state not applied, the new
  // renderer is let go again.
  EXPECT_FALSE(h.runtime->renderer);
}

TEST(HostSnapshots, TheCurrentLineWithItsSubstitutions) {
  Host h;
  h.rec.fonts->substitutions = {{'#', '!'}};
  h.state().messages.current_line = CurrentLine{std::nullopt, "Hello#"};
  CurrentLineText line = current_line_snapshot(*h.runtime);
  // A line without a speaker gives an empty name, so the reader needs no separate case.
  EXPECT_EQ(line.speaker, "");
  EXPECT_EQ(line.text, "Hello!");
  // The substitutions apply to the name as well as to the text.
  h.state().messages.current_line.speaker = "Ai#";
  EXPECT_EQ(current_line_snapshot(*h.runtime).speaker, "Ai!");
}

// --- Frame time statistics ---

TEST(FrameTime, OffChangesNothingAndOnCountsFramesUnderBudget) {
  using namespace std::chrono;
  // Only differences are measured, so the clock's epoch serves as a start and the results are
  // exact.
  const steady_clock::time_point start{};
  FrameTimeStats off;
  off.frame_start = start;
  off.carried_ns = 5;
  // Even a finished frame leaves the counters alone while the statistics are off, including the 5
  // ns already carried.
  record_frame_time(off, true, start + 1ms);
  EXPECT_EQ(off.frames, 0u);
  EXPECT_EQ(off.carried_ns, 5);

  FrameTimeStats on;
  on.enabled = 1;
  on.budget_ns = 16'000'000;
  on.frame_start = start;
  record_frame_time(on, false, start + 10ms);  // the frame tick's part is carried
  EXPECT_EQ(on.carried_ns, 10'000'000);
  // Measuring starts anew for the second part; its 5 ms are added to the carried 10 ms.
  on.frame_start = start;
  record_frame_time(on, true, start + 5ms);  // 15 ms in all: under budget
  EXPECT_EQ(on.frames, 1u);
  EXPECT_EQ(on.frames_under_budget, 1u);
  EXPECT_EQ(on.total_ns, 15'000'000);
  EXPECT_EQ(on.carried_ns, 0);
  on.frame_start = start;
  // 20 ms is over the budget of 16 ms: the frame is counted, but not among those under budget.
  record_frame_time(on, true, start + 20ms);
  EXPECT_EQ(on.frames, 2u);
  EXPECT_EQ(on.frames_under_budget, 1u);
}

}  // namespace
}  // namespace quillmere::app
