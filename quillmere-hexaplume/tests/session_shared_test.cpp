/*
 * Checks how events and log lines travel from the engine to the host through the shared state. A
 * log line is filtered by level, stripped of folder names, then put both in a short ring of recent
 * lines and in the host's event queue. That queue has a soft limit of 1024: log lines and title
 * changes give way when it is full, while requests may push it past the limit.
 */
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "quillmere-hexaplume/src/session_shared.hpp"

namespace {

using namespace quillmere::hexaplume;
using quillmere::platform::log::Level;

// Each text is the entry's starting index, so a test can tell from the text which entry was
// dropped.
std::deque<HostEvent> queue_of(std::uint32_t kind, std::size_t count) {
  std::deque<HostEvent> queue;
  for (std::size_t i = 0; i < count; ++i) queue.push_back(HostEvent{std::to_string(i), i, kind, 0});
  return queue;
}

TEST(SharedEventQueue, FullQueuesDropOnlyNoticesAndTitles) {
  auto logs = queue_of(1, 1024);
  queue_shared_host_event(logs, HostEvent{"exit", 0, 3, 0});
  EXPECT_EQ(logs.size(), 1024u);
  EXPECT_EQ(logs.front().text, "1") << "the oldest log line made room";
  EXPECT_EQ(logs.back().text, "exit");

  auto requests = queue_of(5, 1024);
  queue_shared_host_event(requests, HostEvent{"line", 0, 1, 0});
  EXPECT_EQ(requests.size(), 1024u) << "a log line is discarded when nothing can make room";
  EXPECT_EQ(requests.back().kind, 5u);
  queue_shared_host_event(requests, HostEvent{"request", 0, 5, 0});
  EXPECT_EQ(requests.size(), 1025u) << "requests are never lost";

  auto mixed = queue_of(5, 1023);
  // 1023 requests and one title fill the queue. Dropping the title at index 10 moves request "10"
  // back from 11 to 10.
  mixed.insert(mixed.begin() + 10, HostEvent{"title", 0, 4, 0});
  queue_shared_host_event(mixed, HostEvent{"request", 0, 2, 0});
  EXPECT_EQ(mixed.size(), 1024u);
  EXPECT_EQ(mixed[10].text, "10") << "the title change was the droppable one";
}

TEST(SharedEventQueue, EventTextsReachTheHostAsValidUtf8) {
  std::deque<HostEvent> queue;
  // Each of the two bad bytes becomes its own U+FFFD.
  queue_shared_host_event(queue, HostEvent{"disc \x82\xA0 missing", 9, 2, 1});  // a game's Shift_JIS bytes
  queue_shared_host_event(queue, HostEvent{"\xE3\x81\x82", 10, 2, 1});
  EXPECT_EQ(queue[0].text, "disc \uFFFD\uFFFD missing");
  EXPECT_EQ(queue[1].text, "\xE3\x81\x82");
}

TEST(ForwardLogEvent, LinesGoToTheRingAndTheQueue) {
  SessionShared shared;
  forward_log_event(shared, Level::Info, "quillmere::session", "not kept");
  forward_log_event(shared, Level::Warn, "quillmere::session", "slow");
  forward_log_event(shared, Level::Error, "quillmere::panic", "broken at /home/me/x.dat");
  {
    // The block releases the queue before the next forward_log_event, which has to lock it again.
    auto events = shared.events.lock();
    ASSERT_EQ((*events)->size(), 2u);
    EXPECT_EQ((*events)->at(0), (HostEvent{"[WARN quillmere::session] slow", 0, 1, 2001}));
    EXPECT_EQ((*events)->at(1), (HostEvent{"[ERROR quillmere::panic] broken at <path>/x.dat", 0, 1, -9}));
  }
  // The ring holds 64 lines, so these push out both earlier ones and "0" becomes the oldest.
  for (int i = 0; i < 64; ++i) forward_log_event(shared, Level::Warn, "t", std::to_string(i));
  const auto lines = recent_logs_snapshot(shared);
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines.front(), "[WARN t] 0");
  EXPECT_EQ(lines.back(), "[WARN t] 63");

  // The limit covers the whole line: the 10-character prefix and 600 letters are cut to 512.
  forward_log_event(shared, Level::Error, "t", std::string(600, 'x'));
  EXPECT_EQ(recent_logs_snapshot(shared).back().size(), 512u);
}

}  // namespace
