// The host channel: capability faults, notices within the ring's bound, request ids and posts.

#include "quillmere-app/state/src/host_channel.hpp"

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/host_request.hpp"
#include "quillmere-vm/tests/subprocess.hpp"

namespace quillmere::app {
namespace {

// Builds runtimes by hand and checks what the host-channel calls leave in them: a later fault
// replaces the pending text, a notice joins the event list only below its bound, and a post joins
// it regardless and is also entered in the pending map. The game.hosted flag gates faults and
// notices. Request ids come from one sequence shared by the whole process, so their exact range is
// checked in a child process whose printed ids the parent parses.
RuntimeState channel_runtime() {
  RuntimeState runtime;
  runtime.game.hosted = true;
  return runtime;
}

// Replaces the whole list, so its size is exactly count whatever was queued before.
void fill_ring(RuntimeState& runtime, std::size_t count) {
  runtime.host_requests.events.assign(count, HostEvent{"old", 0, kHostEventNotice, 0});
}

TEST(CapabilityFault, Texts) {
  struct Case {
    HostCapability capability;
    std::string_view word;
  };
  const Case cases[] = {
      {HostCapability::SystemInput, "system input/IME"},
      {HostCapability::InstallerDialog, "installer dialog"},
      {HostCapability::Installer, "installer"},
      {HostCapability::InstallerMetadata, "installer metadata"},
      {HostCapability::InstallerShortcuts, "installer shortcuts"},
      {HostCapability::Shortcuts, "shortcuts"},
      {HostCapability::Uninstaller, "uninstaller"},
      {HostCapability::RegistryChanges, "registry changes"},
      {HostCapability::FileAssociations, "file associations"},
      {HostCapability::ProcessRestart, "process restart"},
      {HostCapability::BootstrapRootChange, "bootstrap root change"},
      {HostCapability::MissingProgram, "missing TP program; empty-program fallback denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capability_word(c.capability), c.word);
    EXPECT_EQ(capability_fault_text(c.capability), "unsupported or denied host capability: " + std::string(c.word));
  }
}

TEST(CapabilityFault, TheLastOfTwoIsPendingAndOnlyInHostMode) {
  RuntimeState runtime = channel_runtime();
  record_capability_fault(runtime, HostCapability::SystemInput);
  record_capability_fault(runtime, HostCapability::Installer);
  EXPECT_EQ(runtime.host_channel.pending_fault, "unsupported or denied host capability: installer");
  EXPECT_TRUE(runtime.host_requests.events.empty());  // a fault is no event

  // Left without the hosted flag, this runtime must record nothing.
  RuntimeState standalone;
  record_capability_fault(standalone, HostCapability::Installer);
  EXPECT_FALSE(standalone.host_channel.pending_fault);
}

TEST(HostNotice, QueuedOnlyInHostModeBelowTheBound) {
  struct Case {
    bool hosted;
    std::size_t queued_before;
    bool queued;
  };
  // The bound is 1024 events: with 1023 waiting the notice becomes the 1024th, with 1024 waiting
  // it is dropped. The last row has room but no host.
  const Case cases[] = {{true, 0, true}, {true, 1023, true}, {true, 1024, false}, {false, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hosted << " " << c.queued_before);
    RuntimeState runtime;
    runtime.game.hosted = c.hosted;
    fill_ring(runtime, c.queued_before);
    EXPECT_EQ(queue_host_notice(runtime, "note"), c.queued);
    // A wrong size has to end the test here, because back() on an empty list is undefined.
    ASSERT_EQ(runtime.host_requests.events.size(), c.queued_before + (c.queued ? 1 : 0));
    if (c.queued) {
      const HostEvent& event = runtime.host_requests.events.back();
      EXPECT_EQ(event.text, "note");
      EXPECT_EQ(event.id, 0u);
      EXPECT_EQ(event.kind, 1u);
      EXPECT_EQ(event.value, 0);
    }
  }
}

TEST(HostRequests, PostsRecordTheFlagAndIgnoreTheBound) {
  RuntimeState runtime = channel_runtime();
  // At this size a notice would be dropped, so two further events show that posts are not held to
  // the bound.
  fill_ring(runtime, kDroppableNoticeLimit);
  const std::uint64_t first = intern_named_entry(runtime, "dialog", 0);
  const std::uint64_t second = set_named_entry_value(runtime, "insert the disc", "file.dat");
  // Compared with the first id and not with a fixed number, since earlier tests in this process
  // may have drawn ids.
  EXPECT_EQ(second, first + 1);
  ASSERT_EQ(runtime.host_requests.events.size(), kDroppableNoticeLimit + 2);
  const HostEvent& posted = runtime.host_requests.events.back();
  EXPECT_EQ(posted.text, "insert the disc");
  EXPECT_EQ(posted.id, second);
  EXPECT_EQ(posted.kind, 2u);
  EXPECT_EQ(posted.value, 1);
  // One pending map: the store's, which the host step counts and the answers complete.
  EXPECT_EQ(runtime.host_requests.pending, (std::map<std::uint64_t, std::uint64_t>{{first, 0}, {second, 1}}));
  // Only the post that names a file gets a wait entry, keyed by its request id.
  ASSERT_EQ(runtime.host_requests.file_waits.size(), 1u);
  EXPECT_EQ(runtime.host_requests.file_waits.at(second).message, "insert the disc");
  EXPECT_EQ(runtime.host_requests.file_waits.at(second).path, "file.dat");
}

// Run in a fresh process: two runtimes on two threads post requests at once.
TEST(HostRequestIdsChild, DISABLED_TwoRuntimesOnTwoThreads) {
  // Each thread appends to its own vector and posts to its own runtime, so the test needs no lock
  // of its own.
  std::vector<std::uint64_t> ids[2];
  RuntimeState runtimes[2] = {channel_runtime(), channel_runtime()};
  auto post = [&](int which) {
    for (int i = 0; i < 500; ++i) ids[which].push_back(intern_named_entry(runtimes[which], "r", 0));
  };
  std::thread a(post, 0);
  std::thread b(post, 1);
  a.join();
  b.join();
  std::ostringstream out;
  for (const auto& list : ids)
    for (std::uint64_t id : list) out << id << ' ';
  std::printf("ids:%s\n", out.str().c_str());
}

TEST(HostRequests, IdsStartAtOneAndAreUniqueAcrossRuntimesAndThreads) {
  // Ids drawn by earlier tests would move the first one away from 1, hence the new process. The
  // DISABLED_ prefix keeps the child test out of ordinary runs.
  const auto child = vm::testing::run_test_in_child("HostRequestIdsChild.DISABLED_TwoRuntimesOnTwoThreads", {}, {});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  const auto lines = vm::testing::lines_with_prefix(child.output, "ids:");
  ASSERT_EQ(lines.size(), 1u) << child.output;
  std::istringstream in(lines[0]);
  std::set<std::uint64_t> seen;
  std::uint64_t id = 0;
  std::size_t count = 0;
  while (in >> id) {
    seen.insert(id);
    ++count;
  }
  EXPECT_EQ(count, 1000u);
  EXPECT_EQ(seen.size(), 1000u);
  // With 1000 distinct ids, a smallest of 1 and a largest of 1000 leave no room for a gap.
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), 1000u);
}

}  // namespace
}  // namespace quillmere::app
