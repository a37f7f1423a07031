// The log bridge over live sessions: which events become lines, how a line is built and cut, the
// recent-log ring, and which sessions receive a line.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/gpu_log.hpp"
#include "platform/log/log.hpp"
#include "quillmere-hexaplume/src/log_bridge.hpp"
#include "quillmere-hexaplume/tests/fixtures/fake_session.hpp"

namespace {

using namespace quillmere::hexaplume;
using quillmere::platform::log::Level;
using fixtures::FakeRuntimeScript;
using fixtures::FakeSession;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> logs_of(FakeSession& session) { return recent_logs_snapshot(*session->shared); }

// Copies the waiting events and then empties the queue, so that a later call returns just what was
// added in between.
std::vector<HostEvent> drain_events(FakeSession& session) {
  std::vector<HostEvent> events = session.events();
  if (auto slot = session->shared->events.lock()) (*slot)->clear();
  return events;
}

TEST(LogBridge, WarningsAndErrorsBecomeLinesAndEvents) {
  FakeSession session;
  // Events already queued when the session started would upset the count of three below.
  drain_events(session);
  const std::string gpu_target(quillmere::platform::gpu::kGpuLogTarget);
  QM_INFO("quillmere::session", "not kept");
  QM_WARN("quillmere::session", "slow {}", 3);
  QM_ERROR("quillmere::render", "lost");
  // A warning from the GPU target is dropped, while the error from the same target on the next
  // line is kept.
  QM_WARN(gpu_target, "driver chatter");
  QM_ERROR(gpu_target, "device gone");
  EXPECT_THAT(logs_of(session),
              ElementsAre("[WARN quillmere::session] slow 3", "[ERROR quillmere::render] lost",
                          "[ERROR " + gpu_target + "] device gone"));
  const std::vector<HostEvent> events = drain_events(session);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text, "[WARN quillmere::session] slow 3");
  EXPECT_EQ(events[0].kind, 1u);
  EXPECT_EQ(events[0].id, 0u);
  // The event's value tells the levels apart: 2001 for the warning and -9 for the error.
  EXPECT_EQ(events[0].value, 2001);
  EXPECT_EQ(events[1].value, -9);
}

TEST(LogBridge, TheFilterKeepsGpuErrorsOnly) {
  struct Case {
    Level level;
    const char* target;
    bool passes;
  };
  // The GPU rule looks at how the target begins and needs no "::" after it: "glesx" is held back
  // like "gles::device", while "gle" is too short to match and passes. An empty target passes as
  // well.
  const Case cases[] = {
      {Level::Trace, "quillmere::session", false}, {Level::Debug, "quillmere::session", false},
      {Level::Info, "quillmere::session", false},  {Level::Warn, "quillmere::session", true},
      {Level::Error, "quillmere::session", true},  {Level::Warn, "gles::device", false},
      {Level::Warn, "glesx", false},               {Level::Error, "gles::device", true},
      {Level::Warn, "gle", true},                  {Level::Warn, "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(log_bridge_passes(c.level, c.target), c.passes) << c.target << " " << int(c.level);
}

// Fields are added as key=value in the order given, each after one space. With an empty message
// the first field follows the prefix directly, without a second space.
TEST(LogBridge, FieldsFollowTheMessage) {
  FakeSession session;
  QM_LOG_FIELDS(Level::Warn, "quillmere::vm", ({"thread", "3"}, {"slot", "4095"}), "stack wrapped");
  QM_LOG_FIELDS(Level::Warn, "quillmere::vm", ({"thread", "4"}), "");
  EXPECT_THAT(logs_of(session), ElementsAre("[WARN quillmere::vm] stack wrapped thread=3 slot=4095",
                                            "[WARN quillmere::vm] thread=4"));
}

TEST(LogBridge, TheRingKeepsTheLast64LinesAndLongLinesAreCut) {
  FakeSession session;
  for (int i = 1; i <= 65; ++i) QM_WARN("quillmere::session", "line {}", i);
  const std::vector<std::string> lines = logs_of(session);
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines.front(), "[WARN quillmere::session] line 2");
  EXPECT_EQ(lines.back(), "[WARN quillmere::session] line 65");

  // "[WARN quillmere::session] " is 26 bytes; the euro sign's three bytes straddle byte 512.
  const std::string prefix(510 - 26, 'a');
  // The prefix brings the line to 26 + 484 = 510 bytes, and the euro sign would take bytes 511 to
  // 513. The cut at 512 therefore falls back to 510, and the tail is lost with it.
  QM_WARN("quillmere::session", "{}\xE2\x82\xAC tail", prefix);
  const std::string cut = logs_of(session).back();
  EXPECT_EQ(cut, "[WARN quillmere::session] " + prefix) << "the straddling character goes whole";
}

// A line logged while an engine runs its step goes to that engine's session alone; a line from the
// test's own thread belongs to no engine and goes to both.
TEST(LogBridge, AnEngineThreadsLineReachesOnlyItsOwnSession) {
  FakeSession a;
  FakeSession b;
  a.script->configure([](FakeRuntimeScript& s) { s.step_warning = "from engine a"; });
  // The step has returned before the host logs, which fixes the order of the two lines in session
  // a.
  EXPECT_EQ(hxmvk_step(a.get(), 1), 0);
  QM_WARN("quillmere::host", "from the host");
  EXPECT_THAT(logs_of(a), ElementsAre("[WARN quillmere::test] from engine a", "[WARN quillmere::host] from the host"));
  EXPECT_THAT(logs_of(b), ElementsAre("[WARN quillmere::host] from the host"));
}

TEST(LogBridge, EndedSessionsStopReceiving) {
  // Held by pointer so that this session can be ended while the other one lives on.
  auto a = std::make_unique<FakeSession>();
  FakeSession b;
  // This reference keeps the shared state alive past the end of the session, so dropping it below
  // is a separate step.
  std::shared_ptr<SessionShared> kept = (*a)->shared;
  a.reset();
  std::weak_ptr<SessionShared> watch = kept;
  // If the bridge still held a strong reference, the state would outlive this reset and the weak
  // pointer would not expire.
  kept.reset();
  EXPECT_TRUE(watch.expired()) << "the bridge holds no reference of its own";
  // The bridge must now pass over the ended session and still deliver to the live one.
  QM_WARN("quillmere::host", "after the end");
  EXPECT_THAT(logs_of(b), ElementsAre("[WARN quillmere::host] after the end"));
}

}  // namespace
