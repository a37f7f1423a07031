// The session through its exports, over a fake runtime: start-up, the fault rules, panics, ordering and
// shutdown.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/session_boot.hpp"
#include "quillmere-hexaplume/src/session.hpp"
#include "quillmere-hexaplume/tests/fixtures/fake_runtime.hpp"
#include "quillmere-hexaplume/tests/fixtures/fake_session.hpp"

namespace {

using namespace quillmere::hexaplume;
using fixtures::FakeRuntimeScript;
using fixtures::FakeSession;
using fixtures::poison;
using fixtures::test_config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SessionCreate, RefusesBadRecordsInOrder) {
  // The status is kept signed here although hxmvk_create writes it through an unsigned pointer;
  // the loop casts it back before comparing.
  struct Case {
    const char* name;
    EngineConfig config;
    bool null_config;
    std::int32_t status;
    const char* message;
  };
  // 0xC3 opens a two-byte character, but 0x28 is a plain "(" and cannot continue it.
  const char* bad_utf8 = "\xC3\x28";
  // Where a record has two faults, the first check decides the message: options 9 go unmentioned
  // while the user root is empty. Options 8 are refused because the known flags end at 7, which
  // the next test accepts.
  const Case cases[] = {
      {"null record", {}, true, -1, "missing configuration"},
      {"empty user root beats bad options", {"/game", "", nullptr, 0, 0, 9, 0, nullptr, 0}, false, -1,
       "resource and user roots are required"},
      {"null resource root", {nullptr, "/user", nullptr, 0, 0, 0, 0, nullptr, 0}, false, -1,
       "resource and user roots are required"},
      {"root not UTF-8", {bad_utf8, "/user", nullptr, 0, 0, 0, 0, nullptr, 0}, false, -1,
       "resource and user roots are required"},
      {"encoding 5", {"/game", "/user", nullptr, 0, 5, 0, 0, nullptr, 0}, false, -1, "invalid configuration fields"},
      {"options 8", {"/game", "/user", nullptr, 0, 0, 8, 0, nullptr, 0}, false, -1, "invalid configuration fields"},
  };
  for (const Case& c : cases) {
    std::uint32_t status = 12345;
    EXPECT_EQ(hxmvk_create(c.null_config ? nullptr : &c.config, &status), nullptr) << c.name;
    EXPECT_EQ(static_cast<std::int32_t>(status), c.status) << c.name;
    EXPECT_STREQ(hxmvk_last_error(), c.message) << c.name;
  }
  // Cleared so that the text checked below can only come from the call that follows.
  set_last_error("");
  EXPECT_EQ(hxmvk_create(nullptr, nullptr), nullptr) << "a NULL status pointer is allowed";
  EXPECT_STREQ(hxmvk_last_error(), "missing configuration");
}

TEST(SessionCreate, ValidationKeepsOptionalTextsAndFlags) {
  // Options 7 switch on silent audio, strict opcodes and input trace together, and encoding 1
  // selects GBK. The sample rate of 0 is there to be replaced by the default.
  const EngineConfig record{"/game", "/user", "", 2, 1, 7, 0, "/fonts/b.ttf", 3};
  auto config = validate_engine_config(&record);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->primary_font_path, std::nullopt) << "an empty font path is absent";
  EXPECT_EQ(config->secondary_font_path, "/fonts/b.ttf");
  EXPECT_EQ(config->secondary_face_index, 3);
  EXPECT_TRUE(config->encoding_is_gbk);
  EXPECT_TRUE(config->silent_audio && config->strict_opcodes && config->input_trace);
  EXPECT_EQ(config->sample_rate, 48000u) << "0 means 48000";
  const EngineConfig rate{"/game", "/user", nullptr, 0, 0, 0, 44100, nullptr, 0};
  EXPECT_EQ(validate_engine_config(&rate)->sample_rate, 44100u);
}

// The script supplies bare texts, so the codes are worked out on the session's side: an io error
// gives -5, missing glyphs -6 and a stale surface -7. A change of wording in the runtime can
// therefore change the code a host sees.
TEST(SessionCreate, BootAndAttachFailuresCarryTheirOwnTextAndCode) {
  struct Case {
    const char* boot_failure;
    const char* attach_failure;
    bool throw_in_boot;
    std::int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"io error: host_policy:101:2", nullptr, false, -5, "io error: host_policy:101:2"},
      {"font lacks bootstrap glyphs", nullptr, false, -6, "font lacks bootstrap glyphs"},
      {nullptr, "invalid/stale surface", false, -7, "invalid/stale surface"},
      {nullptr, nullptr, true, -11, "engine thread stopped during startup"},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<FakeRuntimeScript>();
    if (c.boot_failure) script->boot_failure = c.boot_failure;
    if (c.attach_failure) script->attach_failure = c.attach_failure;
    // An exception during boot has no reply to travel in, so the caller gets a fixed text and -11
    // in place of what was thrown.
    if (c.throw_in_boot) script->throw_in = "boot";
    auto started = start_engine_session(test_config(), SessionOptions{.boot = fixtures::fake_boot(script)});
    ASSERT_FALSE(started) << c.message;
    EXPECT_EQ(started.error(), (CommandFailure{c.message, c.code}));
  }
}

TEST(SessionCreate, AThreadThatCannotStartIsReportedWithTheSystemText) {
  auto script = std::make_shared<FakeRuntimeScript>();
  // A stack larger than the address space: the system refuses the thread.
  auto started = start_engine_session(
      test_config(), SessionOptions{.boot = fixtures::fake_boot(script), .stack_bytes = std::size_t{1} << 62});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, -12);
  EXPECT_THAT(started.error().message, StartsWith("engine thread: "));
  // Only the presence of something after the prefix is checked, because the wording of the
  // system's error differs between platforms.
  EXPECT_GT(started.error().message.size(), std::string("engine thread: ").size());
  EXPECT_TRUE(script->calls_snapshot().empty()) << "nothing ran";
}

TEST(SessionCreate, BootsOnANamedThreadAndPublishesBeforeReturning) {
  // The output rate is shared by the whole process. Setting it to 8000 first proves that the 48000
  // read later was put there by starting the session.
  quillmere::audio::set_output_sample_rate(8000);
  FakeSession session;
  // Boot runs without the context, while attaching the surface runs inside it.
  EXPECT_THAT(session.script->calls_snapshot(), ElementsAre("boot", "context+", "attach", "context-"));
  {
    // No barrier comes before this read on purpose: the slot must already be filled when creation
    // returns.
    auto slot = session->shared->engine_info.lock();
    ASSERT_TRUE(slot && **slot) << "the first publish happened before the handle was returned";
    EXPECT_EQ((**slot)->logical_width, 640u);
  }
  EXPECT_EQ(quillmere::audio::output_sample_rate(), 48000u);
  // The boot details were written on the engine thread, so they are read under the script's mutex.
  std::lock_guard lock(session.script->mutex);
  EXPECT_EQ(session.script->boot_thread_name, "quillmere-engin") << "the 15 bytes Linux keeps of the name";
  // 16u << 20 is 16 MiB. The check asks for at least that much, since a system may round a stack
  // size up.
  EXPECT_GE(session.script->boot_stack_bytes, 16u << 20);
}

// A step refused for its clock still counts as received, so the failed step at 5 and the good one
// at 6 make two.
TEST(SessionStep, ABackwardClockIsRecoverable) {
  FakeSession session;
  session.script->configure([&](FakeRuntimeScript& s) { s.step_failure = "non-monotonic host clock; host_runtime_diag:0"; });
  EXPECT_EQ(hxmvk_step(session.get(), 5), -4);
  EXPECT_STREQ(hxmvk_last_error(), "non-monotonic host clock; host_runtime_diag:0");
  session.script->configure([](FakeRuntimeScript& s) { s.step_failure.reset(); });
  EXPECT_EQ(hxmvk_step(session.get(), 6), 0);
  // Success does not clear the last error, so a caller has to go by the return value and read the
  // text only after a failure.
  EXPECT_STREQ(hxmvk_last_error(), "non-monotonic host clock; host_runtime_diag:0") << "success leaves the last error";
  EXPECT_EQ(session.info().faulted, 0);
  EXPECT_EQ(session.info().steps_received, 2u);
}

TEST(SessionStep, EveryRecoverableTextLeavesTheSessionRunning) {
  for (const char* text : {"invalid/stale surface", "unknown/stale request", "non-monotonic host clock",
                           "dialog request needs a JSON response", "unknown or cancelled host request",
                           "dialog response is not JSON: expected value at line 1",
                           "input queue capacity exceeded"}) {
    FakeSession session;
    // The prefix shows that a recoverable text is recognised inside a longer message, not just
    // when it is the whole message.
    session.script->configure([&](FakeRuntimeScript& s) { s.step_failure = std::string("step failed: ") + text; });
    // Just "not 0", because these texts do not share one code.
    EXPECT_NE(hxmvk_step(session.get(), 1), 0) << text;
    session.script->configure([](FakeRuntimeScript& s) { s.step_failure.reset(); });
    EXPECT_EQ(hxmvk_step(session.get(), 2), 0) << text;
    // A recoverable failure is told to its caller alone and leaves no stored status behind.
    EXPECT_EQ(session.last_status(), std::nullopt) << text;
  }
}

TEST(SessionRequests, ABadAnswerMarkedRecoverableLeavesTheSessionRunning) {
  FakeSession session;
  // The result has two layers: the outer optional says whether a reply came at all, the inner
  // StatusReply whether the request succeeded. The checks below need the first true and the second
  // false.
  const auto complete = [&](std::optional<std::string> answer) {
    return session.ask<StatusReply>([&](auto reply) {
      return EngineCommand(command::CompleteRequest{5, 1, std::move(answer), std::move(reply)});
    });
  };
  session.script->configure([](FakeRuntimeScript& s) {
    // The flag decides here, not the wording: true leaves the session running, while false, in the
    // second half, faults it.
    s.completion_failure = RequestFailure{"dialog response index 3 is not an option", true};
  });
  const auto refused = complete(std::string(R"({"accepted":true,"index":3})"));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ((*refused).error().message, "dialog response index 3 is not an option");
  EXPECT_EQ(session.info().faulted, 0);

  session.script->configure([](FakeRuntimeScript& s) {
    s.completion_failure = RequestFailure{"host response violates stack output contract", false};
  });
  const auto fatal = complete(std::nullopt);
  ASSERT_TRUE(fatal && !*fatal);
  EXPECT_EQ(session.info().faulted, 1);
}

// Follows one fatal failure through everything it touches: the caller's code and text, the refusal
// of later commands, what is still served, the cached document and the event queue.
TEST(SessionFault, AFailedStepFaultsTheSessionForGood) {
  FakeSession session;
  session.script->configure([&](FakeRuntimeScript& s) { s.step_failure = "VM stopped: UnknownOpcode at /home/alice/game/x"; });
  EXPECT_EQ(hxmvk_step(session.get(), 1), -9);
  EXPECT_STREQ(hxmvk_last_error(), "VM stopped: UnknownOpcode at /home/alice/game/x") << "the caller gets the full text";
  EXPECT_EQ(session.info().faulted, 1);
  EXPECT_EQ(session.info().steps_received, 1u);

  // The stored text has its folders replaced by <path>, unlike the one given to the failing
  // caller, because it goes on into later errors, logs and diagnostics.
  const std::string refused =
      "the session failed (VM stopped: UnknownOpcode at <path>/x); only diagnostics and shutdown remain";
  // Refusals use -12, not the -9 of the first failure, so a host can tell the step that broke the
  // session from those turned away afterwards.
  EXPECT_EQ(hxmvk_step(session.get(), 2), -12);
  EXPECT_EQ(hxmvk_last_error(), refused);
  EXPECT_EQ(hxmvk_request_close(session.get()), -12);
  EXPECT_EQ(hxmvk_last_error(), refused);
  EXPECT_EQ(session.info().steps_received, 1u) << "refused steps are not counted";

  hxmvk_set_paused(session.get(), 1);
  ASSERT_TRUE(session->commands.send(command::Input{HostInput{1, 2, 3, 4, 5}}));
  // The pause and the input send no reply, so the barrier is what shows that the engine thread has
  // passed both. Without it, counts of 0 could merely mean "not yet".
  hxmvk_barrier(session.get());
  EXPECT_EQ(session.script->count("set_paused"), 0u) << "dropped while faulted";
  EXPECT_EQ(session.script->count("input"), 0u);
  EXPECT_EQ(session.script->count("step"), 1u);

  auto payload = session.ask<std::optional<std::string>>(
      [](auto reply) { return EngineCommand(command::RequestPayload{7, std::move(reply)}); });
  EXPECT_EQ(payload, std::optional<std::string>("{\"type\":\"input\"}")) << "payloads are still served";
  const Json document = Json::parse(session.diagnostics_json());
  // A faulted session answers with the document captured when the fault was handled, not with a
  // new look at the runtime.
  EXPECT_EQ(document["capture"]["status"], "fault_cached");
  EXPECT_EQ(document["execution"]["phase"], "faulted");
  EXPECT_EQ(document["faultContext"]["lastErrorCode"], -9);
  EXPECT_EQ(document["faultContext"]["lastErrorMessage"], "VM stopped: UnknownOpcode at <path>/x");
  EXPECT_THAT(document["faultContext"]["recentLogs"].dump(),
              HasSubstr("[ERROR quillmere::session] VM stopped: UnknownOpcode at <path>/x"));

  const auto events = session.events();
  ASSERT_EQ(events.size(), 1u) << "one log line, no panic event";
  EXPECT_EQ(events[0].value, -9);
  auto cached = session->shared->cached_fault_document.lock();
  // The first test covers the lock and the second the document itself, which exists only once a
  // fault has been handled.
  ASSERT_TRUE(cached && **cached);
  EXPECT_EQ(Json::parse(***cached)["capture"]["safepoint"], "fault_handler");
}

TEST(SessionFault, FontAndTranslationFailuresReachOnlyTheirCaller) {
  FakeSession session;
  session.script->configure([&](FakeRuntimeScript& s) { s.font_failure = "font file not found"; });
  auto font = session.ask<StatusReply>([](auto reply) {
    return EngineCommand(command::SetCustomFont{std::string("/x.ttf"), 0, std::move(reply)});
  });
  ASSERT_TRUE(font);
  // The -6 goes back in the reply, and the checks below show that nothing else happened: the next
  // step works, no fault is set and no status is stored.
  EXPECT_EQ(*font, StatusReply(std::unexpected(CommandFailure{"font file not found", -6})));
  auto loaded = session.ask<std::expected<std::uint64_t, CommandFailure>>(
      [](auto reply) { return EngineCommand(command::LoadTranslationOverlay{"/x.json", std::move(reply)}); });
  EXPECT_EQ(loaded, (std::expected<std::uint64_t, CommandFailure>(3u)));
  EXPECT_EQ(hxmvk_step(session.get(), 1), 0);
  EXPECT_EQ(session.info().faulted, 0);
  EXPECT_EQ(session.last_status(), std::nullopt);
}

TEST(SessionPanic, AThrowingHandlerIsRecordedAndTheThreadServesOn) {
  struct Case {
    bool standard;
    const char* text;
  };
  // A standard exception adds its own message to the panic text. Anything else that is thrown has
  // no message to read, so the text ends in "unknown".
  for (const Case c : {Case{true, "Quillmere runtime panic: thrown in step"}, Case{false, "Quillmere runtime panic: unknown"}}) {
    FakeSession session;
    session.script->configure([&](FakeRuntimeScript& s) {
      s.throw_in = "step";
      s.throw_non_standard = !c.standard;
    });
    EXPECT_EQ(hxmvk_step(session.get(), 1), -12) << "the reply channel went with the command";
    EXPECT_STREQ(hxmvk_last_error(), "engine thread stopped");
    session.script->configure([](FakeRuntimeScript& s) { s.throw_in.reset(); });

    // The failed step returns as soon as its reply channel is gone, which can be before the panic
    // has been written down. The barrier waits for that, so the slots can be read.
    hxmvk_barrier(session.get());
    const auto events = session.events();
    std::vector<HostEvent> panics;
    for (const HostEvent& e : events)
      if (e.value == -11) panics.push_back(e);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0], (HostEvent{c.text, 0, 1, -11}));
    ASSERT_EQ(events.size(), 2u) << "plus its ERROR log line";
    // The log line comes first with the -9 that ERROR lines carry; the panic event follows with
    // -11. Hosts that look for a panic must go by the value, not by the position.
    EXPECT_EQ(events[0], (HostEvent{std::string("[ERROR quillmere::panic] ") + c.text, 0, 1, -9}));
    ASSERT_TRUE(session.last_status());
    EXPECT_EQ(session.last_status()->code, -11);
    EXPECT_EQ(session.last_status()->message, c.text);
    EXPECT_EQ(session.info().faulted, 1);
    EXPECT_EQ(Json::parse(session.diagnostics_json())["faultContext"]["lastErrorCode"], -11);
    // This -12 is the same code as for the dropped reply above; only the text tells a refused
    // command from a lost one.
    EXPECT_EQ(hxmvk_step(session.get(), 2), -12);
    EXPECT_EQ(hxmvk_last_error(), std::string("the session failed (") + c.text +
                                      "); only diagnostics and shutdown remain");
  }
}

TEST(SessionPanic, ThePanicInDiagnosticsKeepsTheFirstFault) {
  FakeSession session;
  session.script->configure([&](FakeRuntimeScript& s) { s.step_failure = "audio device gone"; });
  EXPECT_EQ(hxmvk_step(session.get(), 1), -8);
  // Diagnostics are still served after a fault, so this command can reach the runtime and throw
  // there.
  session.script->configure([&](FakeRuntimeScript& s) { s.throw_in = "diagnostics"; });
  auto text = session.ask<std::string>([](auto reply) { return EngineCommand(command::Diagnostics{std::move(reply)}); });
  EXPECT_EQ(text, std::nullopt) << "the panicking command's reply is dropped";
  // The refusal text keeps the first cause, because the later panic would hide why the session
  // failed.
  EXPECT_EQ(hxmvk_step(session.get(), 2), -12);
  EXPECT_STREQ(hxmvk_last_error(),
               "the session failed (audio device gone); only diagnostics and shutdown remain");
  EXPECT_EQ(session.last_status()->code, -11) << "the last status follows the latest fault";
}

TEST(SessionShared, APoisonedSlotIsSkippedByWritersAndTheThreadGoesOn) {
  FakeSession session;
  // From here on, locking this slot yields nothing, and each writer has to cope with that without
  // stopping the engine thread.
  poison(session->shared->events);
  session.script->configure([&](FakeRuntimeScript& s) { s.throw_in = "step"; });
  EXPECT_EQ(hxmvk_step(session.get(), 1), -12);
  session.script->configure([](FakeRuntimeScript& s) { s.throw_in.reset(); });
  hxmvk_barrier(session.get());
  EXPECT_TRUE(session.events().empty()) << "the poisoned queue reads as empty";
  EXPECT_EQ(session.last_status()->code, -11) << "the other slots were written";
  {
    std::lock_guard lock(session.script->mutex);
    // Put on the runtime's side. Taking events out while the shared queue cannot accept them would
    // lose them, so publishing must leave this one where it is.
    session.script->events.push_back(HostEvent{"kept", 0, 1, 0});
  }
  EXPECT_EQ(hxmvk_step(session.get(), 2), -12);  // refused, but a Step still republishes
  {
    std::lock_guard lock(session.script->mutex);
    EXPECT_EQ(session.script->events.size(), 1u) << "events stay in the runtime while the queue is poisoned";
  }
  poison(session->shared->engine_info);
  EXPECT_EQ(session.info().steps_received, 0u) << "a poisoned EngineInfo reads as zeros";
}

TEST(SessionContext, InstalledAroundTheHandlersThatNeedIt) {
  FakeSession session;
  // Start-up has already logged its own calls. Their number is noted so that they can be cut off
  // and the list below covers just these commands.
  const std::size_t before = session.script->calls_snapshot().size();
  ASSERT_TRUE(session->commands.send(command::Input{}));
  hxmvk_set_paused(session.get(), 1);
  EXPECT_EQ(hxmvk_request_close(session.get()), 0);
  auto completed = session.ask<StatusReply>([](auto reply) {
    return EngineCommand(command::CompleteRequest{1, 0, std::string(""), std::move(reply)});
  });
  EXPECT_TRUE(completed && *completed);
  EXPECT_EQ(hxmvk_step(session.get(), 1), 0);
  ASSERT_TRUE(session->commands.send(command::AddFontDir{"/fonts"}));
  // Adding a font folder sends no reply, so its call is certain to be in the log only after this
  // barrier.
  hxmvk_barrier(session.get());
  auto calls = session.script->calls_snapshot();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_THAT(calls, ElementsAre("context+", "input", "context-", "context+", "set_paused", "context-", "context+",
                                 "request_close", "context-", "context+", "complete_dialog", "context-", "step",
                                 "add_font_dir"))
      << "an empty answer text is still an answer text; the step installs its own context";
}

TEST(SessionDiagnostics, StepCountFillsInForTheEngine) {
  FakeSession session;
  EXPECT_EQ(Json::parse(session.diagnostics_json())["execution"]["stepCount"], 0) << "as the engine reported it";
  // The engine still reports 0, so the session's own count of 3 is filled in. Once the engine
  // reports 40 below, that figure is kept.
  for (std::uint64_t clock : {1, 2, 3}) ASSERT_EQ(hxmvk_step(session.get(), clock), 0);
  EXPECT_EQ(Json::parse(session.diagnostics_json())["execution"]["stepCount"], 3);
  session.script->configure([](FakeRuntimeScript& s) { s.engine_step_count = 40; });
  EXPECT_EQ(Json::parse(session.diagnostics_json())["execution"]["stepCount"], 40) << "the engine's own count wins";
}

TEST(SessionTextLayout, PublishedAfterCommandsAndCopiedWithoutTheEngine) {
  FakeSession session;
  // Seeded with 99 to show that a call with nothing to copy still resets the sequence to 0 and
  // empties the buffer.
  std::uint64_t sequence = 99;
  char buffer[512];
  EXPECT_EQ(hxmvk_copy_text_layout_json(session.get(), &sequence, buffer, sizeof buffer), 0);
  EXPECT_EQ(sequence, 0u);
  EXPECT_STREQ(buffer, "");

  session.script->configure([](FakeRuntimeScript& s) {
    s.text_layout.canvas_width = 640;
    s.text_layout.canvas_height = 480;
    quillmere::app::push_text_layout_block(s.text_layout.blocks, "text-1", quillmere::app::TextRole::Speaker,
                                           quillmere::app::WritingMode::Ltr, "Mio", {{0, 1, 10, 20, 8, 16}});
  });
  ASSERT_EQ(hxmvk_step(session.get(), 1), 0);
  // The layout is published after the command, so the step's return alone does not promise that it
  // is there yet.
  hxmvk_barrier(session.get());
  // With no buffer the call just reports the length, so a host can size its buffer first. The
  // second call leaves out the sequence instead and must give the same length.
  const std::int32_t length = hxmvk_copy_text_layout_json(session.get(), &sequence, nullptr, 0);
  ASSERT_GT(length, 0);
  EXPECT_EQ(sequence, 1u);
  ASSERT_EQ(hxmvk_copy_text_layout_json(session.get(), nullptr, buffer, sizeof buffer), length);
  EXPECT_EQ(Json::parse(buffer)["blocks"][0]["utf8_text"], "Mio");

  set_last_error("");
  // This copy call returns -1 for a null handle, while hxmvk_step and hxmvk_request_close return
  // -2.
  EXPECT_EQ(hxmvk_copy_text_layout_json(nullptr, &sequence, buffer, sizeof buffer), -1);
  EXPECT_STREQ(hxmvk_last_error(), "invalid handle");
}

TEST(SessionHandles, NullHandlesAreRefused) {
  set_last_error("");
  EXPECT_EQ(hxmvk_step(nullptr, 1), -2);
  EXPECT_STREQ(hxmvk_last_error(), "invalid handle");
  set_last_error("");
  EXPECT_EQ(hxmvk_request_close(nullptr), -2);
  EXPECT_STREQ(hxmvk_last_error(), "invalid handle");
  // These two return nothing, so the last error is the one sign of the refusal and is cleared
  // before each call. The plus signs turn the lambdas into plain function pointers, giving the
  // list one element type.
  for (auto call : {+[] { hxmvk_barrier(nullptr); }, +[] { hxmvk_set_paused(nullptr, 1); }}) {
    set_last_error("");
    call();
    EXPECT_STREQ(hxmvk_last_error(), "invalid handle");
  }
  // There is nothing to compare here: the call simply has to return.
  hxmvk_destroy(nullptr);
}

TEST(SessionStop, AfterShutdownWaitingExportsEndAndBarrierReturns) {
  FakeSession session;
  // Shutdown with a step queued behind it: that step is never served.
  session.script->configure([&](FakeRuntimeScript& s) { s.hold_steps = true; });
  std::thread first([&] { EXPECT_EQ(hxmvk_step(session.get(), 1), 0); });
  session.script->wait_for_held_step();
  // Starts at a value no step here returns, so -12 proves that the late call really ended.
  std::atomic<std::int32_t> late_status{1};
  ASSERT_TRUE(session->commands.send(command::Shutdown{}));
  std::thread late([&] { late_status = hxmvk_step(session.get(), 2); });
  // The late step may or may not be queued before the engine thread leaves; either way it ends with -12.
  session.script->release_steps();
  first.join();
  late.join();
  EXPECT_EQ(late_status.load(), -12);
  pthread_join(*session->engine_thread, nullptr);
  // The thread has been joined by hand. Clearing the handle keeps the session's own clean-up from
  // joining it again, which pthreads leaves undefined.
  session->engine_thread.reset();

  EXPECT_EQ(session.script->count("step"), 1u);
  EXPECT_EQ(hxmvk_step(session.get(), 3), -12);
  EXPECT_STREQ(hxmvk_last_error(), "engine thread stopped");
  EXPECT_EQ(hxmvk_request_close(session.get()), -12);
  // No thread is left to answer, so both calls must return by themselves; a barrier that waited
  // for its reply would hang the test here.
  hxmvk_barrier(session.get());
  hxmvk_set_paused(session.get(), 0);
  EXPECT_EQ(session.info().steps_received, 1u) << "the published slots stay readable";
}

TEST(SessionOrder, ABarrierWaitsForAStepSentBeforeIt) {
  FakeSession session;
  session.script->configure([&](FakeRuntimeScript& s) { s.hold_steps = true; });
  std::atomic<bool> barrier_done{false};
  std::thread a([&] { EXPECT_EQ(hxmvk_step(session.get(), 1), 0); });
  session.script->wait_for_held_step();
  // The barrier goes on its own thread because it is expected to block until the held step is
  // released.
  std::thread b([&] {
    hxmvk_barrier(session.get());
    barrier_done = true;
    std::lock_guard lock(session.script->mutex);
    EXPECT_EQ(session.script->steps_finished, 1) << "the barrier returned after the step was handled";
  });
  // Gives a barrier that does not wait the time to return early. On a slow machine this can at
  // worst miss such an error; it cannot fail correct code.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(barrier_done.load());
  session.script->release_steps();
  a.join();
  b.join();
  EXPECT_TRUE(barrier_done.load());
}

TEST(SessionOrder, TwoSessionsRunSideBySide) {
  FakeSession one;
  FakeSession two;
  one.script->configure([&](FakeRuntimeScript& s) { s.step_failure = "VM broke"; });
  // The fault must stay in its own session: the second one steps normally straight afterwards,
  // although both live in one process.
  EXPECT_EQ(hxmvk_step(one.get(), 1), -9);
  EXPECT_EQ(hxmvk_step(two.get(), 1), 0);
  EXPECT_EQ(one.info().faulted, 1);
  EXPECT_EQ(two.info().faulted, 0);
}

}  // namespace
