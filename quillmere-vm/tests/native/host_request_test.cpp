// The host-request bridge: offers of native calls, confirmations and message boxes to the host layer in
// a hosted session, the wait for the host, completion checks, publication and cancellation.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "quillmere-vm/src/native/host_request.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/target_heap.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/async_program.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::stack_ints;
using testing::steps_config;
using testing::thread_running;

// UserB0 0x81 (two arguments, one value back) is queued for the host; the program then pushes 9.
constexpr const char* kAsksHost = "push_byte 5\npush_byte 6\nusr1 0x81\npush_byte 9\nret";

// Tests that need an offer to be made start from this runtime. Accepted requests collect in its
// host_requests, each with the id that an answer has to name.
FakeRuntime hosted_runtime() {
  FakeRuntime runtime;
  runtime.hosted = true;
  return runtime;
}

// The second member of a response is its list of memory writes. It stays empty here, so the answer
// carries stack values only.
HostResponse values(std::vector<VmValue> v) { return HostResponse{std::move(v), {}}; }

// Follows one request through four passes: the offer, an idle pass, a pass after two refused
// answers, and the pass that publishes the accepted one. The id read from the queued request ties
// the answers to the wait.
TEST(HostRequest, AnAcceptedCallPopsItsArgumentsAndWaitsUntilTheAnswerIsPublished) {
  FakeRuntime runtime = hosted_runtime();
  VmThread thread = thread_running(kAsksHost);
  SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::WaitingForHost);
  // The three steps are the two pushes and usr1 itself. The push of 9 has not run, so the program
  // resumes right behind the call.
  EXPECT_EQ(result.steps, 3u);
  EXPECT_TRUE(thread.value_stack.empty());
  EXPECT_TRUE(runtime.calls.empty());  // the dispatcher never saw it
  ASSERT_EQ(runtime.host_requests.size(), 1u);
  const auto& request = std::get<NativeCallHostRequest>(runtime.host_requests[0].request);
  EXPECT_EQ(request.number, 0x81);
  EXPECT_EQ(request.group, 0xB0);
  // Converted as the user arm converts them: the text argument became text.
  EXPECT_EQ(testing::displays(request.args), std::vector<std::string>({"Str(\"0x00000005\")", "Int(6)"}));

  // Still waiting on the next pass, nothing run.
  result = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::WaitingForHost);
  // The wait is checked before any opcode is executed, so a waiting thread uses up none of the 100
  // steps.
  EXPECT_EQ(result.steps, 0u);

  // One value too many: refused, the thread keeps waiting.
  const std::uint64_t id = runtime.host_requests[0].id;
  // The call gives one value back, and an answer is checked against that count when it is handed
  // in, not when it is published.
  const auto too_many = runtime.answer_host_request(thread, id, values({VmValue::Int(1), VmValue::Int(2)}));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), "host response violates stack output contract");
  // A single None has the right length but is still no value for the stack, so counting the
  // entries alone would not be enough.
  EXPECT_EQ(runtime.answer_host_request(thread, id, values({VmValue::None()})).error(),
            "host response violates stack output contract");
  // A refused answer must leave the request open. If it ended the wait, the program would run on
  // without its result and the correct answer below would come too late.
  EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::WaitingForHost);

  // The right answer is kept, then published at the start of the next pass.
  ASSERT_TRUE(runtime.answer_host_request(thread, id, values({VmValue::Int(42)})).has_value());
  // Accepting an answer does not touch the stack. The value is held on the thread until a pass
  // publishes it, so the stack changes only at a pass boundary.
  EXPECT_TRUE(thread.value_stack.empty());
  result = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::Completed);
  // 42 lies below 9 because publication comes before the first opcode of the pass; the program
  // sees the answer as if usr1 had pushed it.
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({42, 9}));
  // The program has ended: nothing more is taken.
  EXPECT_EQ(runtime.answer_host_request(thread, id, values({VmValue::Int(42)})).error(), "host request session has stopped");
}

// An offer converts arguments before the host layer decides, so a decline has to put back
// everything it touched. The ring is compared too, because later calls that are short of arguments
// read it.
TEST(HostRequest, ADeclinedOfferLeavesStackAndRingAsTheyWere) {
  struct Case {
    const char* name;
    bool hosted;
    std::uint16_t number;
  };
  // UserB0 0x83 is neither queued nor refused by the host layer; outside a hosted session nothing is offered.
  for (const Case& c : {Case{"declined", true, 0x83}, Case{"not hosted", false, 0x81}}) {
    SCOPED_TRACE(c.name);
    FakeRuntime runtime;
    runtime.hosted = c.hosted;
    VmThread thread = thread_running("ret");
    push_value(thread, VmValue::Int(1));
    push_value(thread, VmValue::Int(2));
    // The copies are taken before the offer, since the offer works on the thread itself and leaves
    // no earlier state to compare with.
    const std::vector<VmValue> stack = thread.value_stack;
    const std::vector<VmValue> ring = thread.stack_ring;
    const std::uint32_t position = thread.ring_position;
    auto offered = c.hosted ? try_host_request_native(thread, runtime, c.number, 0xB0) : std::expected<bool, VmError>(false);
    ASSERT_TRUE(offered.has_value());
    // A decline is the value false, not an error: the caller can go on to the call's own arm with
    // its arguments still in place.
    EXPECT_FALSE(*offered);
    EXPECT_EQ(testing::displays(thread.value_stack), testing::displays(stack));
    EXPECT_EQ(testing::displays(thread.stack_ring), testing::displays(ring));
    EXPECT_EQ(thread.ring_position, position);
    // -2 is the state of a thread with no request out; a thread that waits for the host holds -1.
    EXPECT_EQ(thread.host_wait, -2);
  }
}

// A call the runtime says the host cannot take is not offered at all: it goes to its own arm at once, as
// a declined one would, without the offer's conversion of its arguments.
TEST(HostRequest, ACallTheHostCannotTakeIsNotOffered) {
  FakeRuntime runtime = hosted_runtime();
  // The pair is group first, then number, the reverse of the argument order of
  // try_host_request_native.
  runtime.never_for_host = {{0xB0, 0x81}};
  VmThread thread = thread_running(kAsksHost);
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
  // The same program that waited in the first test now ends in a single pass, because the fake's
  // dispatcher serves the call at once.
  EXPECT_EQ(result.outcome, StepOutcome::Completed);
  EXPECT_TRUE(runtime.host_requests.empty());
  ASSERT_EQ(runtime.calls.size(), 1u);
  EXPECT_EQ(runtime.calls[0].number, 0x81);
  EXPECT_EQ(thread.halted, 1);
}

TEST(HostRequest, MissingArgumentsAreTakenFromTheStackRing) {
  // Sys80 0x3C takes three arguments; with one value live, the two below come from the ring's top slots.
  FakeRuntime runtime = hosted_runtime();
  VmThread thread = thread_running("ret");
  // Slots 4094 and 4095 end the ring. They are filled by hand so that the two missing arguments
  // have known, different values.
  thread.stack_ring[4094] = VmValue::Str(VmString("missing.cbg"));
  thread.stack_ring[4095] = VmValue::Int(7);
  push_value(thread, VmValue::Int(8));
  auto offered = try_host_request_native(thread, runtime, 0x3C, 0x80);
  ASSERT_TRUE(offered.has_value()) << vm_error_display(offered.error());
  EXPECT_TRUE(*offered);
  const auto& request = std::get<NativeCallHostRequest>(runtime.host_requests.at(0).request);
  // Arguments are listed deepest first: slot 4094, slot 4095, then the live 8. The two integers
  // stand at text positions and point at no text here, so each becomes its eight-digit hexadecimal
  // form.
  EXPECT_EQ(testing::displays(request.args), std::vector<std::string>({"Str(\"missing.cbg\")", "Str(\"0x00000007\")", "Str(\"0x00000008\")"}));
  // The expected number of values is stored on the thread with the wait, so a later answer can be
  // checked without looking the call up again.
  EXPECT_EQ(thread.host_output_count, 1u);
}

TEST(HostRequest, TheHostLayerRefusesAndLimitsAsItsListsSay) {
  struct Case {
    std::uint8_t group;
    std::uint16_t number;
    const char* error;  // empty: queued
  };
  const Case cases[] = {
      {0x80, 0xF0, "unsupported filesystem/platform/installer host capability"},
      {0x81, 0x3A, "unsupported filesystem/platform/installer host capability"},
      {0xB0, 0xF0, "unsupported filesystem/platform/installer host capability"},
      {0xB0, 0x80, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    FakeRuntime runtime = hosted_runtime();
    VmThread thread = thread_running("ret");
    // Nothing is pushed first. The rows differ only in group and number, so these alone decide
    // between refusal and queueing.
    const auto offered = try_host_request_native(thread, runtime, c.number, c.group);
    if (*c.error) {
      ASSERT_FALSE(offered.has_value());
      EXPECT_EQ(vm_error_display(offered.error()), c.error);
      // A refusal is also recorded by the runtime, exactly once for the one offer made.
      EXPECT_EQ(runtime.refused_calls.size(), 1u);
    } else {
      ASSERT_TRUE(offered.has_value());
      EXPECT_TRUE(*offered);
    }
  }

  FakeRuntime refusing = hosted_runtime();
  // This asks the host layer directly, without the bridge, so the refusal comes back in the
  // reply's error field and not as an unexpected value.
  EXPECT_EQ(refusing.host_accept_vm_request(NativeCallHostRequest{{}, 0x88, 0xB0}).error,
            "unsupported host dialog/input/media retry capability");

  // Sixteen queued requests fill the queue; a second request of a waiting thread overlaps.
  FakeRuntime runtime = hosted_runtime();
  // Each request needs a thread of its own, because one thread can have only one request out at a
  // time.
  std::vector<VmThread> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(thread_running("ret"));
    ASSERT_EQ(forward_host_request(waiting.back(), runtime, MessageBoxHostRequest{"x"}, 0), HostForward::Accepted);
  }
  VmThread thread = thread_running("ret");
  // This is the seventeenth request. Its thread has nothing pending yet, so the limit of the queue
  // is what refuses it.
  EXPECT_EQ(forward_host_request(thread, runtime, MessageBoxHostRequest{"y"}, 0).error(), "host request queue limit");
  runtime.host_requests.clear();
  // The thread refused a moment ago is accepted once there is room, which shows that a refusal for
  // a full queue leaves no wait behind.
  ASSERT_EQ(forward_host_request(thread, runtime, MessageBoxHostRequest{"y"}, 0), HostForward::Accepted);
  // The queue holds a single entry now, so this refusal comes from the thread's own open request.
  EXPECT_EQ(forward_host_request(thread, runtime, MessageBoxHostRequest{"z"}, 0).error(),
            "invalid or overlapping host request");
}

TEST(HostRequest, AChildProgramsRequestIsAnsweredOnTheChild) {
  FakeRuntime runtime = hosted_runtime();
  // The root loops without end, so it never completes by itself and uses its step budget while the
  // child waits.
  VmThread root = thread_running("push_byte 0\ntop: add_imm 1\njmp_rel top");
  ASSERT_TRUE(create_async_program(root, VmValue::Program(testing::assemble_ref(kAsksHost, "child._tp")), {}, false, 0,
                                   false));
  run_scheduler_pass(root, runtime, steps_config(50));
  ASSERT_EQ(runtime.host_requests.size(), 1u);
  const std::uint64_t id = runtime.host_requests[0].id;
  // The ids are gathered from the root and its tasks, so the caller needs to know only the root to
  // find a child's request.
  EXPECT_EQ(pending_host_request_ids(root), std::vector<std::uint64_t>({id}));
  ASSERT_TRUE(runtime.answer_host_request(root, id, values({VmValue::Int(3)})).has_value());
  VmThread& child = *root.task_list.at(0).thread;
  // The answer was handed to the root, yet it is stored on the thread that asked. On the root it
  // would be published to the wrong stack.
  EXPECT_TRUE(child.host_response.has_value());
  EXPECT_FALSE(root.host_response.has_value());
  run_scheduler_pass(root, runtime, steps_config(50));
  EXPECT_TRUE(root.task_list.empty());  // the child published, ran to its end and was removed

  // A program's pending request turns a root that completed into one that waits for the host.
  VmThread ended = thread_running("ret");
  ASSERT_TRUE(create_async_program(ended, VmValue::Program(testing::assemble_ref(kAsksHost, "child._tp")), {}, false, 0,
                                   false));
  // The root's own ret would give Completed. Reporting that would let a caller stop running passes
  // while the child still needs its answer.
  EXPECT_EQ(run_scheduler_pass(ended, runtime, steps_config(100)).outcome, StepOutcome::WaitingForHost);
}

TEST(HostRequest, MemoryWritesAreCheckedAsAWholeAndPublishedWithTheValues) {
  FakeRuntime runtime = hosted_runtime();
  VmThread thread = thread_running("ret");
  ASSERT_EQ(forward_host_request(thread, runtime, ConfirmHostRequest{"sure?", true}, 1), HostForward::Accepted);
  const std::uint64_t id = thread.host_request_id;
  // Each write pairs its bytes with an address. The first one is valid and the second lies outside
  // memory, so the response must be refused as a whole.
  HostResponse bad{{VmValue::Int(1)}, {{{1, 2}, 0x2000}, {{3}, 0x7FFFFFF0}}};
  const auto refused = complete_host_request(thread, id, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), vm_error_display(VmError::out_of_bounds(0x7FFFFFF0, 1)));
  // The wait is still open after the refusal, so the same id can take the corrected response
  // below.
  EXPECT_EQ(thread.host_wait, -1);

  HostResponse good{{VmValue::Int(1)}, {{{1, 2}, 0x2000}, {{0xAB}, 0x08000010}}};
  ASSERT_TRUE(complete_host_request(thread, id, good).has_value());
  // The mark is reset so that the value read below can come only from publishing the response.
  thread.window2_mark = 0;
  ASSERT_TRUE(publish_host_response(thread).has_value());
  // The bytes 1 and 2 read back as 0x0201, low byte first.
  EXPECT_EQ(read_vm_int(thread, 0x2000, 1).value(), 0x0201u);
  EXPECT_EQ(read_vm_int(thread, 0x08000010, 0).value(), 0xABu);
  // The mark is the offset just past the last byte written: 0x10 in the window plus one byte gives
  // 0x11.
  EXPECT_EQ(thread.window2_mark, 0x11u);
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({1}));
}

TEST(HostRequest, AWriteThatDoesNotResolveAtPublicationHaltsTheThread) {
  FakeRuntime runtime = hosted_runtime();
  VmThread thread = thread_running("push_byte 1\nret");
  ASSERT_EQ(forward_host_request(thread, runtime, MessageBoxHostRequest{"m"}, 0), HostForward::Accepted);
  // A heap block that exists at completion and is gone at publication.
  const std::uint32_t handle = heap_alloc(thread, 16);
  ASSERT_NE(handle, 0u);
  // The handle still resolves here, so the check at completion passes. Publication has to resolve
  // the address again, as the heap can change in between.
  ASSERT_TRUE(complete_host_request(thread, thread.host_request_id, HostResponse{{}, {{{1}, handle}}}).has_value());
  ASSERT_TRUE(heap_free(thread, handle));
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::Error);
  // The failure comes before the first opcode, so push_byte 1 is not run on a thread whose answer
  // was lost.
  EXPECT_EQ(result.steps, 0u);
  EXPECT_TRUE(thread.halted);
  ASSERT_FALSE(thread.recent_lines.empty());
  EXPECT_TRUE(thread.recent_lines.back().starts_with("host response failed: ")) << thread.recent_lines.back();
}

TEST(HostRequest, CancellingEndsEveryWaitAndLaterAnswersAreUnknown) {
  FakeRuntime runtime = hosted_runtime();
  VmThread root = thread_running(kAsksHost);
  ASSERT_TRUE(create_async_program(root, VmValue::Program(testing::assemble_ref(kAsksHost, "child._tp")), {}, false, 0,
                                   false));
  run_scheduler_pass(root, runtime, steps_config(100));
  ASSERT_EQ(runtime.host_requests.size(), 2u);
  // Cancelling walks the root and its tasks and returns the ids it ended, so the host side can
  // drop the matching requests.
  const std::vector<std::uint64_t> cancelled = cancel_host_requests(root);
  EXPECT_EQ(cancelled.size(), 2u);
  EXPECT_TRUE(root.halted);
  // The child is ended through the top bit of its cthread_state, while the root is stopped through
  // halted.
  EXPECT_NE(root.task_list.at(0).thread->cthread.cthread_state & 0x80000000u, 0u);
  EXPECT_TRUE(pending_host_request_ids(root).empty());
  root.halted = 0;  // even a running root no longer knows the ids
  for (std::uint64_t id : cancelled)
    EXPECT_EQ(complete_host_request(root, id, values({VmValue::Int(1)})).error(), "unknown or cancelled host request");
  root.halted = 1;
  // The id is unknown too, but the halt is checked first, so a stopped session gives this message
  // whatever id is named.
  EXPECT_EQ(complete_host_request(root, cancelled[0], values({})).error(), "host request session has stopped");
}

TEST(HostRequest, ResourceUsageCountsEveryThread) {
  VmThread root = thread_running("ret");
  ASSERT_TRUE(create_async_program(root, VmValue::Program(testing::assemble_ref("ret", "a._tp")), {}, false, 0, false));
  const VmResourceUsage usage = vm_resource_usage(root);
  EXPECT_EQ(usage.vm_count, 2u);
  EXPECT_EQ(usage.memory_bytes, root.memory.size());  // the program holds no memory between slices
  EXPECT_GE(usage.memory_capacity, usage.memory_bytes);
  // Both limits are inclusive: exactly two threads and exactly the present capacity still pass.
  // The next two checks go one below each limit in turn.
  EXPECT_TRUE(check_vm_resource_budget(root, 2, usage.memory_capacity).has_value());
  EXPECT_EQ(check_vm_resource_budget(root, 1, UINT64_MAX).error(), "VM resource budget exceeded");
  EXPECT_EQ(check_vm_resource_budget(root, 2, usage.memory_capacity - 1).error(), "VM resource budget exceeded");
}

TEST(HostRequestIds, EveryThreadDrawsDistinctGrowingIdsFromTheOneCounter) {
  constexpr int kPerThread = 500;
  std::vector<std::uint64_t> first, second;
  // Each thread fills only its own vector, so the id counter is the only thing the two share and
  // no lock is needed here.
  std::thread other([&] {
    for (int i = 0; i < kPerThread; ++i) second.push_back(next_host_request_id());
  });
  for (int i = 0; i < kPerThread; ++i) first.push_back(next_host_request_id());
  // The join must come before second is read; until then the other thread may still be appending
  // to it.
  other.join();
  // is_sorted also accepts equal neighbours, so it shows only that ids do not fall. The set below
  // rules out repeats, within one thread and between the two.
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  EXPECT_TRUE(std::is_sorted(second.begin(), second.end()));
  std::set<std::uint64_t> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  EXPECT_EQ(all.size(), 2u * kPerThread) << "no id is handed out twice";
  EXPECT_GE(*all.begin(), 1u) << "0 is never an id";
}

}  // namespace
}  // namespace quillmere::vm
