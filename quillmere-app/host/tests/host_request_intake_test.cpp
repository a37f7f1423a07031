/*
 * Checks how host_accept_vm_request sorts what the VM asks for. An accepted request gets an id, an
 * entry in pending and an event under that same id; a failed one carries an error text and queues
 * nothing; a declined one does not need the host. The id tests come first because they expect
 * literal numbers from a counter shared by the whole process. Later tests compare against the id
 * in the offer, so they do not depend on how many were drawn before.
 */
#include "quillmere-app/host/src/host_request_intake.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/host/tests/host_fakes.hpp"

namespace quillmere::app {
namespace {

using testing::RecordingRuntimeSeam;

// Takes the group first, as calls are written in these tests (0xB0:0x81), while the request struct
// wants the arguments, then the number, then the group.
vm::NativeCallHostRequest call(std::uint8_t group, std::uint16_t number, std::vector<vm::VmValue> args = {}) {
  return vm::NativeCallHostRequest{std::move(args), number, group};
}

vm::UserDialogRequest input_dialog() { return vm::dialog_request::Input{"T", "", 8, false}; }

// Fills the pending map to the limit with message boxes.
void fill_to_limit(RuntimeState& state, RecordingRuntimeSeam& runtime) {
  // Each accepted message box adds one pending entry, which is what ends the loop. Should an offer
  // not be accepted, the fatal assertion returns from this helper, so the loop cannot spin on a
  // map that has stopped growing; the calling test still goes on.
  while (!state.host_requests.full())
    ASSERT_EQ(host_accept_vm_request(state, runtime, vm::MessageBoxHostRequest{"m"}).kind,
              vm::HostRequestOffer::Kind::Accepted);
}

TEST(HostRequestIds, AreProcessWideAndAdvanceAcrossStoresAndThreads) {
  // This program asks for no id before this test, so a fresh process starts at 1.
  HostRequestStore first;
  // The second store gets 2 as its first id, although it is empty and is used from another thread:
  // the counter belongs to neither the store nor the thread. Any test that draws ids has to stay
  // below this one, or the literals 1 and 2 no longer hold.
  HostRequestStore second;
  EXPECT_EQ(issue_host_message_request(first, "a", 0), 1u);
  std::uint64_t other = 0;
  std::thread([&] { other = issue_host_message_request(second, "b", 1); }).join();
  EXPECT_EQ(other, 2u);
  EXPECT_EQ(first.events.front(), (HostEvent{"a", 1, kHostEventRequest, 0}));
  EXPECT_EQ(second.events.front(), (HostEvent{"b", 2, kHostEventRequest, 1}));
}

// Sessions on their own engine threads draw ids at the same time, each into its own store.
TEST(HostRequestIds, NoTwoStoresOnConcurrentThreadsShareAnId) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Sized before the threads start and not resized afterwards, so the references they capture stay
  // valid. Each thread writes to its own store, which leaves the id source as the one thing they
  // share.
  std::vector<HostRequestStore> stores(kThreads);
  std::vector<std::thread> threads;
  for (HostRequestStore& store : stores)
    threads.emplace_back([&store] {
      for (int i = 0; i < kEach; ++i) (void)issue_host_message_request(store, "r", i % 2);
    });
  for (std::thread& t : threads) t.join();
  std::set<std::uint64_t> ids;
  for (const HostRequestStore& store : stores) {
    // 500 entries are far above the limit of 16, so issue_host_message_request does not apply it;
    // the limit belongs to host_accept_vm_request.
    EXPECT_EQ(store.pending.size(), static_cast<std::size_t>(kEach));
    for (const auto& [id, flag] : store.pending) ids.insert(id);
  }
  // The set folds duplicates together, so 4 * 500 = 2000 members means that no id was handed out
  // twice. Id 0 must not be issued either.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(ids.count(0), 0u);
}

// The VM offers the host only the calls host_takes_native_call names, so every call the intake would
// queue or refuse must be among them: a call it declines outside them is never missed.
TEST(HostRequestIntake, EveryCallItQueuesOrRefusesIsOneTheHostTakes) {
  std::size_t taken = 0;
  for (const std::uint8_t group : {0x80, 0x81, 0x90, 0x91, 0x92, 0xB0, 0xC0})
    for (std::uint16_t number = 0; number <= 0x1FF; ++number) {
      // New for each call, so that pending cannot fill up and turn an answer about the call into
      // one about the queue limit.
      RuntimeState state;
      RecordingRuntimeSeam runtime;
      // The file is not in existing_files, so a file wait needs the host here instead of being
      // declined.
      const auto offer = host_accept_vm_request(state, runtime, call(group, number, {vm::VmValue::Str("missing.bin")}));
      if (offer.kind == vm::HostRequestOffer::Kind::Declined) continue;
      ++taken;
      EXPECT_TRUE(host_takes_native_call(group, number)) << fmt::format("0x{:02X}:0x{:02X}", group, number);
    }
  // Without this count the test would also pass if the intake declined every call.
  EXPECT_GT(taken, 20u);
}

TEST(HostRequestIntake, DialogsAndMessagesAreRegisteredAndAnnounced) {
  RuntimeState state;
  RecordingRuntimeSeam runtime;
  const auto dialog = host_accept_vm_request(state, runtime, vm::dialog_request::Select{"T", "P", {"a"}});
  ASSERT_EQ(dialog.kind, vm::HostRequestOffer::Kind::Accepted);
  // The event takes its text from the string argument and passes over the Int ahead of it. Its
  // last field is 1 here and 0 for 0x80, and pending keeps that same number under the id.
  const auto yes_no = host_accept_vm_request(state, runtime, call(0xB0, 0x81, {vm::VmValue::Int(3), vm::VmValue::Str("sure?")}));
  const auto show = host_accept_vm_request(state, runtime, call(0xB0, 0x80, {vm::VmValue::Int(3)}));
  const auto typed = host_accept_vm_request(state, runtime, call(0xB0, 0x82, {vm::VmValue::Str("typed")}));
  const auto confirm = host_accept_vm_request(state, runtime, vm::ConfirmHostRequest{"ok?", true});
  const HostRequestStore& store = state.host_requests;
  ASSERT_EQ(store.events.size(), 5u);
  EXPECT_EQ(store.events[0], (HostEvent{"select", dialog.id, kHostEventDialog, 1}));
  EXPECT_EQ(store.events[1], (HostEvent{"sure?", yes_no.id, kHostEventRequest, 1}));
  EXPECT_EQ(store.events[2], (HostEvent{"", show.id, kHostEventRequest, 0}));  // no string argument
  EXPECT_EQ(store.events[3], (HostEvent{"typed", typed.id, kHostEventRequest, 1}));
  EXPECT_EQ(store.events[4], (HostEvent{"ok?", confirm.id, kHostEventRequest, 1}));
  EXPECT_EQ(store.pending, (std::map<std::uint64_t, std::uint64_t>{
                               {dialog.id, 1}, {yes_no.id, 1}, {show.id, 0}, {typed.id, 1}, {confirm.id, 1}}));
  // A dialog is also kept in dialogs under its id, besides its pending entry.
  EXPECT_TRUE(store.dialogs.contains(dialog.id));
}

TEST(HostRequestIntake, TheSeventeenthRequestHitsTheLimitAndQueuesNothing) {
  RuntimeState state;
  RecordingRuntimeSeam runtime;
  fill_to_limit(state, runtime);
  // Taken after filling, so that the comparison below shows the refused dialog added no event.
  const std::size_t events = state.host_requests.events.size();
  const auto refused = host_accept_vm_request(state, runtime, input_dialog());
  EXPECT_EQ(refused.kind, vm::HostRequestOffer::Kind::Failed);
  EXPECT_EQ(refused.error, "host request queue limit");
  EXPECT_EQ(state.host_requests.events.size(), events);
  EXPECT_TRUE(state.host_requests.dialogs.empty());
  EXPECT_EQ(host_accept_vm_request(state, runtime, call(0xB0, 0x81)).error, "host request queue limit");

  // Forgetting one id brings pending from 16 down to 15, which is enough for the next request to
  // be accepted.
  state.host_requests.forget(state.host_requests.pending.begin()->first);
  EXPECT_EQ(host_accept_vm_request(state, runtime, input_dialog()).kind, vm::HostRequestOffer::Kind::Accepted);
}

TEST(HostRequestIntake, AFileWaitNeedsTheHostOnlyForAMissingFile) {
  RuntimeState state;
  RecordingRuntimeSeam runtime;
  runtime.existing_files = {"data/here.arc"};
  // The queue is full on purpose. The call for a present file is still declined and not failed, so
  // the file check has to come before the limit check; swapped, a full queue would stop calls that
  // need nothing from the host.
  fill_to_limit(state, runtime);
  const auto present = call(0x80, 0x3C, {vm::VmValue::Str("data/here.arc"), vm::VmValue::Int(0), vm::VmValue::Str("insert")});
  EXPECT_EQ(host_accept_vm_request(state, runtime, present).kind, vm::HostRequestOffer::Kind::Declined);

  // A second state is needed because the full one would answer with the queue limit.
  RuntimeState fresh;
  const auto missing = host_accept_vm_request(
      fresh, runtime, call(0x80, 0x3C, {vm::VmValue::Str("data/gone.arc"), vm::VmValue::Int(0), vm::VmValue::Str("insert disc 2")}));
  ASSERT_EQ(missing.kind, vm::HostRequestOffer::Kind::Accepted);
  // The event shows the third argument, the prompt, while the path from the first argument is kept
  // in file_waits under the same id.
  EXPECT_EQ(fresh.host_requests.events.back(), (HostEvent{"insert disc 2", missing.id, kHostEventRequest, 1}));
  EXPECT_EQ(fresh.host_requests.file_waits.at(missing.id).path, "data/gone.arc");
  EXPECT_EQ(fresh.host_requests.pending.at(missing.id), 1u);
}

TEST(HostRequestIntake, RefusedCapabilitiesAreRecordedAsTheLastNativeCall) {
  struct Refusal {
    std::uint8_t group;
    std::uint16_t number;
    std::string_view text;
    std::uint8_t recorded_group;
  };
  const Refusal refusals[] = {
      {0x81, 0x3A, kRefusedPlatformCapability, 0x81}, {0x80, 0x3B, kRefusedPlatformCapability, 0x80},
      {0x80, 0xFC, kRefusedPlatformCapability, 0x80}, {0x81, 0x24, kRefusedPlatformCapability, 0x81},
      {0xB0, 0xF0, kRefusedPlatformCapability, 0xB0}, {0xB0, 0x88, kRefusedDialogCapability, 0xB0},
  };
  // Each row gets its own state, so the recorded call cannot be left over from the row before.
  for (const Refusal& r : refusals) {
    RuntimeState state;
    RecordingRuntimeSeam runtime;
    const auto offer = host_accept_vm_request(state, runtime, call(r.group, r.number));
    EXPECT_EQ(offer.kind, vm::HostRequestOffer::Kind::Failed);
    EXPECT_EQ(offer.error, r.text);
    // Fatal, because the next lines read through the optional.
    ASSERT_TRUE(state.capabilities.last_native_call);
    EXPECT_EQ(state.capabilities.last_native_call->number, r.number);
    EXPECT_EQ(state.capabilities.last_native_call->group, r.recorded_group);
    EXPECT_TRUE(state.host_requests.events.empty());
  }
  // One state serves all four calls, so a record left by any of them would show in the last check.
  // 0x90:0x3A has the number of the refused 0x81:0x3A, which shows that the group counts as well.
  RuntimeState state;
  RecordingRuntimeSeam runtime;
  for (const auto& other : {call(0xA0, 0x10), call(0x81, 0x21), call(0x90, 0x3A), call(0xB0, 0x83)})
    EXPECT_EQ(host_accept_vm_request(state, runtime, other).kind, vm::HostRequestOffer::Kind::Declined);
  EXPECT_FALSE(state.capabilities.last_native_call);
}

}  // namespace
}  // namespace quillmere::app
