// The diagnostics exports: the one-line summary, the state document from a live, hung, faulted or ended
// engine, and the session's own state document.

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/diagnostics.hpp"
#include "quillmere-hexaplume/tests/fixtures/fake_session.hpp"

namespace {

using namespace quillmere::hexaplume;
using fixtures::FakeRuntimeScript;
using fixtures::FakeSession;
using ::testing::HasSubstr;

// Fetches the whole document the way a host does: ask for the size with a null buffer, then call
// again with a buffer that large.
std::string diagnostics_json_of(SessionHandle* handle) {
  const std::int32_t size = hxmvk_diagnostics_json(handle, 1, nullptr, 0);
  std::string text(static_cast<std::size_t>(size), '\0');
  // The document is rebuilt on every call: probe again until it fits (the log ring may have grown).
  for (;;) {
    const std::int32_t needed = hxmvk_diagnostics_json(handle, 1, text.data(), text.size());
    if (static_cast<std::size_t>(needed) <= text.size()) {
      // The returned size counts the closing NUL, which must not end up in the string. The
      // document may also have become shorter since the probe, so the length comes from this call.
      text.resize(static_cast<std::size_t>(needed) - 1);
      return text;
    }
    text.assign(static_cast<std::size_t>(needed), '\0');
  }
}

// The dump is compared as text, so the order of the keys, explicit nulls and empty containers are
// part of what is checked, not just the values.
TEST(SessionStateDocument, MatchesTheSchemaWithTheSessionsOwnCounters) {
  SessionShared shared;
  // The fields are set by position: 800 and 600 come out as the logical size, 7 as stepCount, 2 as
  // pendingRequests, and the two zeros after it are the closing and faulted flags.
  if (auto info = shared.engine_info.lock()) **info = EngineInfo{800, 600, 5, 5, 7, 2, 0, 0, {0, 0}};
  // Calling the forwarder directly puts a line into this session's recent logs without a running
  // engine or a logger.
  forward_log_event(shared, quillmere::platform::log::Level::Warn, "quillmere::session", "a");
  const std::string golden =
      R"({"schema":"hexaplume.engine_state.v1","engineId":"quillmere","engineVariant":null,)"
      R"("engineVersion":"0.1.0","abiVersion":1,)"
      R"("capture":{"status":"offline","timestampMs":1234,"safepoint":"cached","truncated":false},)"
      R"("execution":{"phase":"running","frameCount":5,"stepCount":7,"activeScript":null,"activeLabel":null,)"
      R"("programCounter":0,"lineNumber":0,"waitState":null,"callStack":[],"recentOps":[]},)"
      R"("data":{"redactionPolicy":"safe_primitives_only","flagCount":0,"nonZeroFlagCount":0,)"
      R"("numericVarCount":0,"stringVarCount":0,"bankDigests":{},"sampleSwitches":{},"sampleNumbers":{}},)"
      R"("media":{"logicalWidth":800,"logicalHeight":600,"renderer":"unknown","activeLayers":0,)"
      R"("loadedTextures":0,"audioVoicesLoaded":0,"audioVoicesPlaying":0,"moviePlaying":false,"choiceCount":0},)"
      R"("io":{"mountedArchives":[],"encoding":null,"compatibilityProfile":null,"missingResources":[]},)"
      R"("faultContext":{"lastErrorCode":null,"lastErrorMessage":null,"unimplementedOps":{},)"
      R"("recentLogs":["[WARN quillmere::session] a"]},)"
      R"("engineSpecific":{"pendingRequests":2,"closed":false,"failed":false,"redacted":true}})";
  // The time is passed in, which keeps the text repeatable. The reason asks for a cached fault,
  // but this session has none, so the status reads "offline".
  EXPECT_EQ(session_state_document(shared, kReasonFaultCached, 1234).dump(), golden);
}

// A fault, from either the published info or a recorded status, decides the phase first; then the
// closing flag gives "halted", and otherwise it is "running". The hung reason sets the capture
// status without changing the phase.
TEST(SessionStateDocument, PhaseAndStatusFollowTheFaultAndTheClosingFlag) {
  struct Case {
    const char* name;
    bool info;
    bool closing;
    bool info_faulted;
    bool status;
    std::string_view reason;
    const char* phase;
    const char* capture_status;
  };
  const Case cases[] = {
      {"nothing published", false, false, false, false, kReasonFaultCached, "running", "offline"},
      {"closing", true, true, false, false, kReasonFaultCached, "halted", "offline"},
      {"hung, not faulted", true, false, false, false, kReasonEngineHung, "running", "timed_out_engine_hung"},
      {"faulted by the info", true, false, true, false, kReasonFaultCached, "faulted", "fault_cached"},
      {"faulted by a status", false, true, false, true, kReasonFaultCached, "faulted", "fault_cached"},
  };
  for (const Case& c : cases) {
    SessionShared shared;
    // The guard lives no longer than this statement, so the slot is unlocked again before the
    // document is built from it.
    if (auto info = shared.engine_info.lock(); info && c.info)
      **info = EngineInfo{320, 240, 1, 1, 1, 0, std::uint8_t(c.closing), std::uint8_t(c.info_faulted), {0, 0}};
    if (auto status = shared.last_status.lock(); status && c.status) **status = LastStatus{-9, "VM broke"};
    const Json document = Json::parse(build_session_state_json(shared, c.reason));
    EXPECT_EQ(document["execution"]["phase"], c.phase) << c.name;
    EXPECT_EQ(document["capture"]["status"], c.capture_status) << c.name;
    // 1.6 trillion milliseconds after the Unix epoch falls in September 2020, so a value in
    // seconds or from a clock that starts at boot would fail here.
    EXPECT_GT(document["capture"]["timestampMs"].get<std::uint64_t>(), 1'600'000'000'000u) << c.name;
    // In the last case closing is set but no info is published, so the flag has nowhere to come
    // from and closed stays false.
    EXPECT_EQ(document["engineSpecific"]["closed"], c.info && c.closing) << c.name;
    if (!c.info) {
      EXPECT_EQ(document["media"]["logicalWidth"], 0) << c.name;
    }
    // Without a recorded status the key is still there and holds null.
    EXPECT_EQ(document["faultContext"]["lastErrorCode"], c.status ? Json(-9) : Json(nullptr)) << c.name;
  }
}

// While a step blocks the engine thread, the export has to stop waiting and answer from what the
// session holds: the cached fault document if there is one, otherwise a document built from the
// shared state. In both cases the status, safepoint and logs are brought up to date in the answer.
TEST(DiagnosticsJson, AHungEngineIsAnsweredWithinTheDeadline) {
  FakeSession session;
  // The pass without a cache has to come first, since the document stored by the other pass stays
  // in the session.
  for (const bool cached : {false, true}) {
    if (auto slot = session->shared->cached_fault_document.lock(); slot && cached)
      **slot = R"({"capture":{"status":"fault_cached","safepoint":"fault_handler"},"faultContext":{"recentLogs":[]}})";
    session.script->configure([](FakeRuntimeScript& s) { s.hold_steps = true; });
    // The step call blocks until the engine answers, so it needs a thread of its own while this
    // one asks for diagnostics.
    std::thread step([&] { (void)hxmvk_step(session.get(), 1); });
    // Without this wait the diagnostics request could reach the engine before the step does and be
    // answered normally.
    session.script->wait_for_held_step();
    forward_log_event(*session->shared, quillmere::platform::log::Level::Warn, "quillmere::session", "late line");

    const auto start = std::chrono::steady_clock::now();
    const Json document = Json::parse(diagnostics_json_of(session.get()));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::milliseconds(300 * 2)) << "two calls, each at most 250 ms and a fallback";
    EXPECT_EQ(document["capture"]["status"], "timed_out_engine_hung");
    EXPECT_EQ(document["capture"]["safepoint"], "cached");
    EXPECT_THAT(document["faultContext"]["recentLogs"].dump(), HasSubstr("late line")) << "fresh logs";
    if (cached) {
      // The answer above said "cached" as its safepoint; the stored text must still say
      // "fault_handler", which shows that the changes were made to a copy.
      auto slot = session->shared->cached_fault_document.lock();
      EXPECT_THAT(***slot, HasSubstr("fault_handler")) << "the cache itself is never re-stamped";
      EXPECT_FALSE(document.contains("schema")) << "the cached document, not the session's";
    } else {
      EXPECT_EQ(document["schema"], "hexaplume.engine_state.v1");
    }
    // The release must come before the join, because the step thread cannot finish while its step
    // is held.
    session.script->release_steps();
    step.join();
  }
}

TEST(DiagnosticsJson, OneHungCallReturnsWellWithinThreeHundredMilliseconds) {
  FakeSession session;
  session.script->configure([](FakeRuntimeScript& s) { s.hold_steps = true; });
  std::thread step([&] { (void)hxmvk_step(session.get(), 1); });
  session.script->wait_for_held_step();
  // 64 KiB leaves room for the document at the first attempt, so one call is timed, without a size
  // probe or a retry.
  char buffer[1 << 16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_GT(hxmvk_diagnostics_json(session.get(), 1, buffer, sizeof buffer), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_THAT(buffer, HasSubstr("timed_out_engine_hung"));
  session.script->release_steps();
  step.join();
}

TEST(DiagnosticsJson, ALiveEngineAnswersWithItsOwnDocument) {
  FakeSession session;
  const Json document = Json::parse(diagnostics_json_of(session.get()));
  EXPECT_EQ(document["capture"]["status"], "ok");
  EXPECT_EQ(document["engineSpecific"]["redacted"], true);
  char small[4] = {'x', 'x', 'x', 'x'};
  // A buffer that is too small is not an error: the call returns the size it needs, which is above
  // 4 here.
  EXPECT_GT(hxmvk_diagnostics_json(session.get(), 0, small, sizeof small), 4);
  EXPECT_EQ(small[0], 'x') << "nothing is written into a short buffer";
}

TEST(DiagnosticsJson, AnEndedEngineWithoutAFaultIsOffline) {
  FakeSession session;
  // With the engine thread gone and no fault cached, the answer is built from the session's last
  // published values.
  session.stop_engine();
  Json document = Json::parse(diagnostics_json_of(session.get()));
  EXPECT_EQ(document["capture"]["status"], "offline");
  EXPECT_EQ(document["execution"]["phase"], "running");
  EXPECT_EQ(document["media"]["logicalWidth"], 640) << "from the last published EngineInfo";
  // Nothing publishes any more, so the test sets the flag itself. The next call reads it afresh
  // and the phase turns from "running" to "halted".
  if (auto info = session->shared->engine_info.lock()) (**info)->closing = 1;
  document = Json::parse(diagnostics_json_of(session.get()));
  EXPECT_EQ(document["execution"]["phase"], "halted");
}

TEST(DiagnosticsJson, AFaultedEndedEngineGivesTheCachedDocumentUnchanged) {
  FakeSession session;
  // The message is 2,016 bytes long, far over the 512 allowed in the document, so the recorded
  // text must be a cut one that keeps the beginning.
  const std::string long_message = "VM stopped: " + std::string(2000, 'x') + " \xE2\x82\xAC";
  session.script->configure([&](FakeRuntimeScript& s) { s.step_failure = long_message; });
  EXPECT_EQ(hxmvk_step(session.get(), 1), -9);
  // The barrier lets the engine thread finish the work it was given before the cached document is
  // read.
  hxmvk_barrier(session.get());
  std::string cached;
  if (auto slot = session->shared->cached_fault_document.lock()) cached = ***slot;
  session.stop_engine();

  // Unlike the hung case, nothing is re-stamped here: the two texts must match byte for byte, with
  // the status and safepoint the fault handler wrote.
  EXPECT_EQ(diagnostics_json_of(session.get()), cached);
  const Json document = Json::parse(cached);
  EXPECT_EQ(document["capture"]["status"], "fault_cached");
  EXPECT_EQ(document["capture"]["safepoint"], "fault_handler");
  EXPECT_EQ(document["execution"]["phase"], "faulted");
  // The step that failed is counted as well.
  EXPECT_EQ(document["execution"]["stepCount"], 1);
  EXPECT_LE(document["faultContext"]["lastErrorMessage"].get<std::string>().size(), 512u);
  EXPECT_THAT(document["faultContext"]["lastErrorMessage"].get<std::string>(), ::testing::StartsWith("VM stopped: xxx"));
}

TEST(Diagnostics, ABusyEngineGivesAnEmptyLineWithinTheDeadline) {
  FakeSession session;
  session.script->configure([](FakeRuntimeScript& s) { s.hold_steps = true; });
  std::thread step([&] { (void)hxmvk_step(session.get(), 1); });
  session.script->wait_for_held_step();
  // The step is held until the line comes back: a wait without a limit would never return.
  char buffer[64] = {'x'};
  // A timeout is reported as an empty string, whose size is 1 for the NUL, and not as a negative
  // status.
  EXPECT_EQ(hxmvk_diagnostics(session.get(), buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "");
  session.script->release_steps();
  step.join();
  // The first request may still be answered once the step is released. That answer belongs to a
  // call that has already returned, so this one must get its own line.
  EXPECT_EQ(hxmvk_diagnostics(session.get(), buffer, sizeof buffer), 17) << "the late line was dropped";
  EXPECT_STREQ(buffer, "fake diagnostics");
}

TEST(Diagnostics, TheSummaryIsCopiedWhenItFitsAndEmptyOnceTheEngineIsGone) {
  FakeSession session;
  EXPECT_EQ(hxmvk_diagnostics(session.get(), nullptr, 0), 17) << "\"fake diagnostics\" and its NUL";
  // Sixteen characters and the NUL fill this array exactly, which checks that a buffer of just the
  // needed size is accepted.
  char exact[17];
  EXPECT_EQ(hxmvk_diagnostics(session.get(), exact, sizeof exact), 17);
  EXPECT_STREQ(exact, "fake diagnostics");
  session.stop_engine();
  // The first byte is not NUL, so the empty string checked below has to be written by the call.
  char buffer[8] = {'x'};
  EXPECT_EQ(hxmvk_diagnostics(session.get(), buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "");
  // Clearing the text first means "invalid handle" can only come from the two calls below.
  set_last_error("");
  EXPECT_EQ(hxmvk_diagnostics(nullptr, buffer, sizeof buffer), -2);
  EXPECT_EQ(hxmvk_diagnostics_json(nullptr, 1, buffer, sizeof buffer), -2);
  EXPECT_STREQ(hxmvk_last_error(), "invalid handle");
}

}  // namespace
