// The system arm's chain: variant calls, the host offer, the VM-side handlers in their order, the
// inline calls and the forwarding to the runtime's dispatcher.

#include <gtest/gtest.h>

#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::stack_ints;
using testing::steps_config;
using testing::thread_running;

// Takes the runtime by its interface, so tests can pass their own host. The limit of 100 steps
// ends a script that would otherwise never stop.
SchedulerPassResult run_pass(VmThread& thread, RuntimeHost& runtime) {
  return run_scheduler_pass(thread, runtime, steps_config(100));
}

// A hosted runtime that takes every offered call.
struct AcceptingHost : FakeRuntime {
  // Declares a host to be present; the base runtime is used without one in the other tests here.
  AcceptingHost() { hosted = true; }
  HostRequestOffer host_accept_vm_request(HostRequest request) override {
    // Stored under the current id before the next line hands out the same id and raises it.
    // Raising it first would leave the queued request and the waiting thread with different ids.
    host_requests.push_back(QueuedRequest{next_request_id, std::move(request)});
    return HostRequestOffer::accepted(next_request_id++);
  }
};

// Once the host has taken the first call, the pass ends at it. The second call must not run, which
// is why one request is queued and no wait procedure is installed.
TEST(SystemChain, AnAcceptedHostOfferEndsTheCall) {
  AcceptingHost runtime;
  runtime.clock_ms = 0;
  VmThread thread = thread_running("push_byte 100\nsys1 0x58\nsys1 0x5A\nret");
  // With the clock at 0, a timer of 100 served by the VM would move this to 100, so a deadline
  // still at 0 shows that it was not.
  thread.cthread.deadline = 0;
  const SchedulerPassResult result = run_pass(thread, runtime);
  EXPECT_EQ(result.outcome, StepOutcome::WaitingForHost) << step_outcome_name(result.outcome);
  EXPECT_EQ(thread.cthread.deadline, 0u);  // the timer call went to the host, not to the waits
  EXPECT_FALSE(thread.procedure.present());
  ASSERT_EQ(runtime.host_requests.size(), 1u);
}

TEST(SystemChain, InlineCallsAreServedBeforeTheBuiltinsAndTheDispatcher) {
  FakeRuntime runtime;
  // Object 7 carries the value 3, which the script gets back at 0x2000. No object 8 exists.
  runtime.objects = {{7, 3}};
  // There is one event for two polls, so the first answers 1 and the second 0. Its three numbers
  // are written as consecutive words, the last of them at 0x1000 + 8.
  runtime.queued_events.push_back({1, 2, 3});
  VmThread thread = thread_running(R"(
    push_dword 0x1000
    sys1 0xA0
    push_dword 0x1000
    sys1 0xA0
    push_byte 7
    push_dword 0x2000
    sys1 0xA9
    push_byte 7
    push_byte 0
    push_byte 0
    sys1 0xAC
    push_byte 7
    push_dword 257
    push_byte 0
    sys1 0xAC
    push_byte 8
    push_byte 1
    push_byte 0
    sys1 0xAC
    push_dword 0xFFFFFFFF
    sys1 0xAF
    push_byte 1
    sys1 0xAF
    sys1 0x45
    ret)");
  const SchedulerPassResult result = run_pass(thread, runtime);
  EXPECT_FALSE(is_fatal_outcome(result.outcome)) << step_outcome_name(result.outcome);
  EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{1, 0, 1, 1, 1, 0, 0, 1}));
  EXPECT_EQ(read_vm_int(thread, 0x1008, 2).value(), 3u);
  EXPECT_EQ(read_vm_int(thread, 0x2000, 2).value(), 3u);
  EXPECT_TRUE(runtime.calls.empty());  // nothing reached the dispatcher
  // A message passed to the runtime would leave such a line, so the calls must have been answered
  // without one.
  for (const std::string& line : runtime.log) EXPECT_FALSE(line.starts_with("queue_registered_object_message")) << line;
  EXPECT_EQ(runtime.system_mode, 1);
  // The mode is held twice, by the runtime and in the thread's shared state, and the two must
  // agree.
  EXPECT_EQ(thread.system80->lock()->mode, 1);
}

TEST(SystemChain, ResourceNativesRunInline) {
  FakeRuntime runtime;
  // The script gives the bare file name while the set holds a full path, so an answer of 1 also
  // shows that the name is resolved against a directory. The strings stand after the ret, where
  // they are never run as code.
  runtime.plain_files.insert("C:/game/here.txt");
  // FileExists pops the file, then the archive (0: none).
  VmThread thread = thread_running(
      "push_byte 0\npush_string here\nsys1 0x34\npush_byte 0\npush_string gone\nsys1 0x34\nret\n"
      "here:\n.string \"here.txt\"\ngone:\n.string \"gone.txt\"");
  EXPECT_FALSE(is_fatal_outcome(run_pass(thread, runtime).outcome));
  EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{1, 0}));
  EXPECT_TRUE(runtime.calls.empty());
}

// Yielding ends the pass at the call, so the push of 9 is not seen until the second pass. The
// argument is gone by then and no result replaces it.
TEST(SystemChain, WaitStateZeroYieldsAndReleasesWaits) {
  FakeRuntime runtime;
  VmThread thread = thread_running("push_byte 0\nsys1 0x50\npush_byte 9\nret");
  EXPECT_EQ(run_pass(thread, runtime).outcome, StepOutcome::Yielded);
  EXPECT_EQ(thread.system_wait_state, 0);
  EXPECT_TRUE(thread.value_stack.empty());
  EXPECT_FALSE(is_fatal_outcome(run_pass(thread, runtime).outcome));
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{9});
}

TEST(SystemChain, WaitTimingExWithWaitsOffHasItsValueAtOnce) {
  FakeRuntime runtime;
  VmThread thread = thread_running("push_byte 0\nsys1 0x50\npush_dword 1000\npush_byte 0\npush_byte 1\nsys1 0x5C\nret");
  (void)run_pass(thread, runtime);  // yields after the wait state
  // The clock has not been moved, so the 1000 ms cannot have passed: the 0 on the stack comes from
  // the waits being off.
  const SchedulerPassResult result = run_pass(thread, runtime);
  EXPECT_FALSE(is_fatal_outcome(result.outcome)) << step_outcome_name(result.outcome);
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{0});
  EXPECT_FALSE(thread.procedure.present());
}

TEST(SystemChain, VariantCalls) {
  struct Case {
    std::uint8_t variant;
    const char* program;
    std::vector<std::int32_t> stack;
    // Whether the call gets as far as the runtime's dispatcher; a call served by the VM leaves its
    // log empty.
    bool dispatched;
  };
  const Case cases[] = {
      // Without a host the confirmation answers Yes; its text is popped.
      {5, "push_byte 3\npush_byte 1\nsys1 0xFE\nret", {1}, false},
      {4, "push_byte 3\npush_byte 1\nsys1 0xF7\nret", {3, 1, 1}, false},
      {6, "sys1 0xF7\nret", {1}, false},
      // Variant 4 sends 0xFF down the normal chain, to the dispatcher.
      {4, "sys1 0xFF\nret", {}, true},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    VmThread thread = thread_running(c.program);
    // Must be set before the pass, as the same call number means different things to different
    // variants: 0xF7 keeps the two values below its answer in variant 4.
    thread.engine_variant = c.variant;
    const SchedulerPassResult result = run_pass(thread, runtime);
    EXPECT_FALSE(is_fatal_outcome(result.outcome)) << c.program << " " << step_outcome_name(result.outcome);
    EXPECT_EQ(stack_ints(thread), c.stack) << c.program;
    EXPECT_EQ(!runtime.calls.empty(), c.dispatched) << c.program;
  }
  // Variant 7's edit-control calls: 0x7C creates the control through the user handlers, 0x7F copies
  // its text into VM memory.
  FakeRuntime runtime;
  // This is the answer that the creating call should push. It is queued under the user group
  // because the system call is passed on to those handlers.
  runtime.scripted_answers["user"].push_back(NativeCallResult::done(VmValue::Int(3)));
  runtime.edit_text = "abc";
  std::string program;
  for (int i = 1; i <= 8; ++i) program += "push_byte " + std::to_string(i) + "\n";
  VmThread thread = thread_running(program + "sys1 0x7C\npush_dword 0x2000\nsys1 0x7F\nret");
  thread.engine_variant = 7;
  EXPECT_EQ(run_pass(thread, runtime).outcome, StepOutcome::Completed);
  ASSERT_EQ(runtime.calls.size(), 1u);
  EXPECT_EQ(runtime.calls[0].group, 0xB0);
  // The system call 0x7C arrives under the user group's own number, with its eight arguments
  // unchanged.
  EXPECT_EQ(runtime.calls[0].number, 0x20);
  EXPECT_EQ(runtime.calls[0].args.size(), 8u);
  // The two threes have different sources: the first is the scripted answer, the second the length
  // of "abc".
  EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{3, 3}));
  EXPECT_EQ(read_vm_string_sjis(thread, 0x2000).value(), "abc");
}

TEST(SystemChain, BuiltinFailuresStopTheThreadAndOtherCallsAreForwarded) {
  {
    FakeRuntime runtime;
    VmThread thread = thread_running("push_byte 5\nsys1 0x21\nret");  // frees a handle never given out
    EXPECT_EQ(run_pass(thread, runtime).outcome, StepOutcome::Error);
    // A failure in a VM-side handler is final; the call must not go on to the dispatcher as if
    // nobody had handled it.
    EXPECT_TRUE(runtime.calls.empty());
  }
  {
    FakeRuntime runtime;
    // The answer takes the place of the argument, so the stack ends as 5 alone and not as 1 and 5.
    runtime.scripted_answers["sys80"].push_back(NativeCallResult::done(VmValue::Int(5)));
    VmThread thread = thread_running("push_byte 1\nsys1 0x1E\nret");
    EXPECT_FALSE(is_fatal_outcome(run_pass(thread, runtime).outcome));
    ASSERT_EQ(runtime.calls.size(), 1u);
    EXPECT_EQ(runtime.calls[0].number, 0x1E);
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{5});
  }
}

}  // namespace
}  // namespace quillmere::vm
