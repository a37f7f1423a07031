// Waits, timers and thread switches (Sys80 0x54-0x6B), the named argument access they use, and the
// bootstrap selection.

#include <gtest/gtest.h>

#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/interpreter/scheduler.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/native/named_args.hpp"
#include "quillmere-vm/src/native/thread_waits.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::stack_ints;
using testing::steps_config;
using testing::thread_running;

// Builds a call without a thread or a stack. `args` is in call order, so the argument pushed last
// is at the back.
NativeCall call_of(std::uint8_t group, std::uint16_t number, std::vector<VmValue> args) {
  NativeCall call;
  call.group = group;
  call.number = number;
  call.args = std::move(args);
  return call;
}

// Arguments are taken from the back, whatever name is given: the name serves the messages and does
// not select a value. Asking for the same name twice therefore gives 250 and then 1, and a third
// request finds nothing.
TEST(NamedArgs, MessagesNameTheCallByItsCatalogueName) {
  NativeCall timer = call_of(0x80, 0x58, {VmValue::Int(1), VmValue::Int(250)});
  EXPECT_EQ(take_native_int(timer, "duration_ms").value(), 250);
  // The 1 in the message is the number of arguments left over, not the value of the one that
  // remains.
  EXPECT_EQ(finish_native_args(timer).error(), "SetThreadTimer (0x80:0x58) left 1 unconsumed parameters");
  EXPECT_EQ(take_native_int(timer, "duration_ms").value(), 1);
  EXPECT_EQ(take_native_arg(timer, "duration_ms").error(), "SetThreadTimer (0x80:0x58) missing parameter `duration_ms`");

  // Taken from the back, this gives the function first, then the pointer, then the text. The text
  // is refused because a pointer is asked for.
  NativeCall input = call_of(0x80, 0x1B, {VmValue::Str("text"), VmValue::Ptr(0x40), VmValue::Func(0, 0x20)});
  EXPECT_EQ(take_native_int(input, "descriptors").value(), 0x20);  // a function's offset
  EXPECT_EQ(take_native_pointer(input, "descriptors").value(), 0x40);
  EXPECT_EQ(take_native_pointer(input, "descriptors").error(),
            "Sys80_1B_RegisterInputClassDescriptors (0x80:0x1B) parameter `descriptors` expected pointer, got "
            "Str(\"text\")");
  NativeCall strings = call_of(0x80, 0x58, {VmValue::Str("x")});
  // Unlike a pointer request, an integer request does not fail on a text: it reads as 0.
  EXPECT_EQ(take_native_int(strings, "duration_ms").value(), 0);
}

// Runs the wait native for (number) with `args` pushed in call order.
NativeCallResult run_wait(VmThread& thread, FakeRuntime& runtime, std::uint16_t number, std::vector<VmValue> args) {
  // The values go onto the thread's stack because the native takes its arguments from there
  // itself.
  for (VmValue& v : args) push_value(thread, std::move(v));
  return run_thread_wait_native(thread, runtime, 0x80, number, 0, 0, false);
}

// A handler that declines must leave the arguments in place, since the next one in the chain needs
// them. The number alone is not enough to match: 0x5A is a wait in group 0x80 but not in 0x81.
TEST(ThreadWaits, OtherCallsAreNotHandledAndPopNothing) {
  FakeRuntime runtime;
  VmThread thread = thread_running("ret");
  for (const auto& [group, number] : std::vector<std::pair<std::uint8_t, std::uint16_t>>{{0x80, 0x5B}, {0x81, 0x5A}, {0x80, 0x10}}) {
    push_value(thread, VmValue::Int(9));
    EXPECT_TRUE(run_thread_wait_native(thread, runtime, group, number, 0, 0, false).is_not_handled());
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{9});
    // Cleared by hand, as the declined call left the 9 there and the next round expects a single
    // value.
    thread.value_stack.clear();
  }
}

TEST(ThreadWaits, TheThreadTimer) {
  FakeRuntime runtime;
  runtime.clock_ms = 1000;
  VmThread thread = thread_running("ret");
  ASSERT_TRUE(run_wait(thread, runtime, 0x58, {VmValue::Int(250)}).is_done());
  // The clock plus the duration: 1000 + 250.
  EXPECT_EQ(thread.cthread.deadline, 1250u);
  // 0 does not move the deadline and says whether time is left.
  NativeCallResult left = run_wait(thread, runtime, 0x59, {VmValue::Int(0)});
  EXPECT_EQ(left.value().as_int(), 1);
  runtime.clock_ms = 1250;
  // At exactly the deadline no time is left, so reaching it already counts as expired.
  EXPECT_EQ(run_wait(thread, runtime, 0x59, {VmValue::Int(0)}).value().as_int(), 0);
  EXPECT_EQ(thread.cthread.deadline, 1250u);
  // Adding 10 moves the deadline to 1260, ahead of the clock at 1250, so the same call answers 1
  // again.
  EXPECT_EQ(run_wait(thread, runtime, 0x59, {VmValue::Int(10)}).value().as_int(), 1);
  EXPECT_EQ(thread.cthread.deadline, 1260u);
  // Expired: 0 and no wait.
  runtime.clock_ms = 2000;
  // The clock is past 1260, so the call returns at once. With time left it would have suspended
  // the thread.
  EXPECT_EQ(run_wait(thread, runtime, 0x5A, {}).value().as_int(), 0);
  EXPECT_FALSE(thread.procedure.present());
}

// The timer set at 500 runs to 750. The thread still waits at 749 and goes on at 750, so the
// deadline itself ends the wait.
TEST(ThreadWaits, WaitTimingSuspendsUntilTheDeadline) {
  FakeRuntime runtime;
  runtime.clock_ms = 500;
  VmThread thread = thread_running("push_word 250\nsys1 0x58\nsys1 0x5A\npush_byte 7\nret");
  SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::WaitingForTime) << step_outcome_name(result.outcome);
  // The answer 1, for a wait that was needed, is pushed when the wait begins and not when it ends.
  // The 7 is missing because the script has not gone on.
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{1});
  EXPECT_EQ(thread.procedure.kind, 2);
  // The whole 250 ms remain, since the clock has not moved between setting the timer and waiting
  // for it.
  EXPECT_EQ(thread.procedure.remaining_ms, 250);
  runtime.clock_ms = 749;
  EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::WaitingForTime);
  runtime.clock_ms = 750;
  result = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_FALSE(is_fatal_outcome(result.outcome)) << step_outcome_name(result.outcome);
  EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{1, 7}));
}

TEST(ThreadWaits, WaitTimingExWithWaitsOffCompletesInTheCall) {
  FakeRuntime runtime;
  VmThread thread = thread_running("ret");
  // Turns waits off for this thread. The second thread below keeps its starting state and so
  // really waits.
  thread.system_wait_state = 0;
  // duration, input_enabled, input_scope in call order.
  ASSERT_TRUE(run_wait(thread, runtime, 0x5C, {VmValue::Int(1000), VmValue::Int(1), VmValue::Int(3)}).is_done());
  // The native pushes this 0 itself; when it suspends instead, nothing is pushed during the call.
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{0});
  EXPECT_FALSE(thread.procedure.present());
  EXPECT_EQ(runtime.log, std::vector<std::string>{"register_input_scope 3"});
  // The input scope is registered and released within the same call, as there is no later poll
  // that could release it.
  EXPECT_EQ(runtime.unregistered_scopes, std::vector<std::uint32_t>{0x3FFFF});

  VmThread waiting = thread_running("ret");
  runtime.clock_ms = 100;
  ASSERT_TRUE(run_wait(waiting, runtime, 0x5C, {VmValue::Int(40), VmValue::Int(0), VmValue::Int(3)}).is_done());
  EXPECT_EQ(waiting.procedure.kind, 3);
  // The clock plus the duration, 100 + 40. The deadline is fixed at the call, so late polls do not
  // lengthen the wait.
  EXPECT_EQ(waiting.procedure.deadline, 140u);
  EXPECT_EQ(waiting.procedure.input_flag, 0);
  EXPECT_TRUE(waiting.value_stack.empty());
}

TEST(ThreadWaits, ArgumentErrorsChangeNothing) {
  FakeRuntime runtime;
  VmThread thread = thread_running("ret");
  // This call takes no arguments, so a single one is already too many.
  NativeCall extra = call_of(0x80, 0x5A, {VmValue::Int(1)});
  EXPECT_EQ(finish_native_args(extra).error(), "WaitTiming (0x80:0x5A) left 1 unconsumed parameters");
  EXPECT_FALSE(thread.procedure.present());
}

// The calls share one thread, so each step starts from what the one before left. request_byte
// tells them apart: 0 after the yield, 1 after a switch, 3 after the end and 2 after a bootstrap
// selection.
TEST(ThreadWaits, SwitchesYieldsAndTheEnd) {
  FakeRuntime runtime;
  VmThread thread = thread_running("ret");
  ASSERT_TRUE(run_wait(thread, runtime, 0x5F, {}).is_done());
  EXPECT_EQ(thread.request_byte, 0);
  ASSERT_TRUE(run_wait(thread, runtime, 0x5D, {VmValue::Int(1)}).is_done());
  EXPECT_EQ(thread.exclusive, 1);
  EXPECT_EQ(thread.exclusive_owner, 1);
  ASSERT_TRUE(run_wait(thread, runtime, 0x5E, {VmValue::Int(1)}).is_done());
  EXPECT_EQ(thread.switch_requested, 1);
  EXPECT_EQ(thread.switch_target, 1);
  EXPECT_EQ(thread.request_byte, 1);
  ASSERT_TRUE(run_wait(thread, runtime, 0x6A, {}).is_done());
  // The end and the bootstrap selection both halt the thread, so halted alone does not say which
  // of them happened.
  EXPECT_EQ(thread.halted, 1);
  EXPECT_EQ(thread.request_byte, 3);

  VmThread boot = thread_running("ret");
  // The directory has to exist for "data" to be taken as a root. The archive then falls back to
  // system.arc, as the log line shows.
  runtime.directories = {"data"};
  ASSERT_TRUE(run_wait(boot, runtime, 0x6B, {VmValue::Str("data"), VmValue::Str("ns")}).is_done());
  EXPECT_EQ(runtime.log.back(), "select_bootstrap root=data archive=system.arc ns=ns");
  EXPECT_EQ(boot.halted, 1);
  EXPECT_EQ(boot.request_byte, 2);
}

TEST(ThreadWaits, WindowMessageWaitRemembersTheSerial) {
  FakeRuntime runtime;
  runtime.window_serial = 41;
  VmThread thread = thread_running("ret");
  ASSERT_TRUE(run_wait(thread, runtime, 0x54, {VmValue::Int(0x111)}).is_done());
  EXPECT_EQ(thread.procedure.kind, 4);
  EXPECT_EQ(thread.procedure.message_id, 0x111);
  // The serial is copied when the wait is installed, which gives later polls a fixed mark to
  // compare the window's current serial with.
  EXPECT_EQ(thread.procedure.serial_at_install, 41);
  EXPECT_EQ(thread.procedure.owner, 2);
}

// An existing directory becomes the root with system.arc. An existing file is split at its last
// separator, which is dropped. A path that is not found is split too, but its root keeps the
// separator: "missing/x.arc" gives "missing/".
TEST(ThreadWaits, BootstrapTargets) {
  FakeRuntime runtime;
  runtime.directories = {"game", "C:\\games\\other"};
  runtime.plain_files = {"folder\\file.arc", "loose.arc", "a\\b\\c.arc"};
  struct Case {
    std::string path;
    // No root and an empty root are different answers: the existing "loose.arc" gives none, while
    // the missing "x.arc" gives an empty text.
    std::optional<std::string> root;
    std::string archive;
  };
  const Case cases[] = {
      {".", std::nullopt, "system.arc"},
      {"game", "game", "system.arc"},
      {"C:\\games\\other", "C:\\games\\other", "system.arc"},
      {"folder\\file.arc", "folder", "file.arc"},
      {"a\\b\\c.arc", "a\\b", "c.arc"},
      {"loose.arc", std::nullopt, "loose.arc"},
      {"missing/dir\\x.arc", "missing/dir\\", "x.arc"},
      {"missing/x.arc", "missing/", "x.arc"},
      {"C:x.arc", "C:", "x.arc"},
      {"x.arc", "", "x.arc"},
  };
  // The parentheses around the expected value below are needed, because the macro would otherwise
  // split it at the comma inside the braces.
  for (const Case& c : cases)
    EXPECT_EQ(resolve_bootstrap_target(runtime, c.path), (BootstrapTarget{c.root, c.archive})) << c.path;
}

}  // namespace
}  // namespace quillmere::vm
