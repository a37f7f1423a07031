// Thread targets, messages and callbacks, and the thread natives of Sys80 0x46-0x4C.

#include <gtest/gtest.h>

#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/async_program.hpp"
#include "quillmere-vm/src/threads/thread_messages.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::stack_ints;
using testing::steps_config;
using testing::thread_running;

// The native's answer for a thread whose stack holds `args` (in call order).
NativeCallResult call_native(VmThread& thread, std::uint16_t number, std::vector<VmValue> args) {
  // The runtime is new for each call, so only the thread carries state from one call to the next.
  // The last argument ends up on top of the stack.
  FakeRuntime runtime;
  for (VmValue& v : args) push_value(thread, std::move(v));
  return sys80_program_thread_natives(thread, runtime, number, 0x80, false);
}

// Builds a queue that can be assigned to message_queue or, through displays, compared with one.
std::deque<VmValue> ints(std::initializer_list<std::int32_t> values) {
  std::deque<VmValue> out;
  for (std::int32_t v : values) out.push_back(VmValue::Int(v));
  return out;
}

TEST(ThreadMessages, TargetsThatExist) {
  VmThread root = thread_running("ret");
  VmThread& program = testing::add_async_program(root, "ret", "a._tp");
  struct Case {
    VmValue target;
    bool exists;
  };
  // Ids 1 and 2 are the root and the program, while 0 and 9 belong to nobody. A program can be
  // named by a Program value but not by a string, even one that equals its name.
  const Case cases[] = {
      {VmValue::Int(0), false},   {VmValue::Int(1), true}, {VmValue::Int(2), true}, {VmValue::Int(9), false},
      {VmValue::Str(VmString("a._tp")), false},             {VmValue::Program(program.programs[0]), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vm_value_display(c.target));
    EXPECT_EQ(thread_target_exists(root, c.target), c.exists);
  }
  // Asked from the program's side, outside a slice, both its own id and the root's must still be
  // found.
  EXPECT_TRUE(thread_target_exists(program, VmValue::Int(2)));  // its own id
  EXPECT_TRUE(thread_target_exists(program, VmValue::Int(1)));
  EXPECT_EQ(vm_value_display(call_native(program, 0x46, {}).value()), "Int(2)");
}

TEST(ThreadMessages, ARootMessageToAGrandchildReadiesTheChildItPassed) {
  VmThread root = thread_running("ret");
  VmThread& child = testing::add_async_program(root, "ret", "child._tp");
  // The `true, 7` pair gives the thread the id 7 instead of the next free number, so the root has
  // to search below its direct children to find it.
  ASSERT_TRUE(create_async_program(child, VmValue::Program(testing::assemble_ref("ret", "grandchild._tp")), {}, true, 7, false));
  VmThread& grandchild = *child.task_list.back().thread;
  // Cleared first, so that a 1 afterwards can only come from the message.
  root.task_list[0].ready = 0;
  EXPECT_TRUE(thread_target_exists(root, VmValue::Int(7)));
  EXPECT_EQ(post_thread_message(root, VmValue::Int(7), VmValue::Int(99), false), PostResult::Delivered);
  EXPECT_EQ(testing::displays(grandchild.message_queue), testing::displays(ints({99})));
  EXPECT_EQ(root.task_list[0].ready, 1);
  // The child on the way is made ready but gets no copy of the message.
  EXPECT_TRUE(child.message_queue.empty());

  // By name: no readying.
  root.task_list[0].ready = 0;
  EXPECT_EQ(post_thread_message(root, VmValue::Program(child.programs[0]), VmValue::Int(5), false), PostResult::Delivered);
  EXPECT_EQ(testing::displays(child.message_queue), testing::displays(ints({5})));
  EXPECT_EQ(root.task_list[0].ready, 0);
  EXPECT_EQ(post_thread_message(root, VmValue::Str(VmString("x")), VmValue::Int(5), false), PostResult::NotFound);
}

TEST(ThreadMessages, AProgramsMessageToTheRootLandsBehindTheQueuedOnes) {
  FakeRuntime runtime;
  VmThread root = thread_running("ret");
  root.message_queue = ints({1, 2});
  // The script pushes the target, 1, before the message, 55, the same order that call_native uses
  // for 0x48.
  testing::add_async_program(root, "push_byte 1\npush_byte 55\nsys1 0x48\nret", "poster._tp");
  const SchedulerPassResult result = run_scheduler_pass(root, runtime, steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::Completed);
  EXPECT_EQ(testing::displays(root.message_queue), testing::displays(ints({1, 2, 55})));
}

TEST(ThreadMessages, DequeueingStoresTypedValues) {
  VmThread root = thread_running("ret");
  root.message_queue = {VmValue::Int(4), VmValue::Str(VmString("text"))};
  // Five messages are asked for and two are queued, so the answer is 2. They are stored 4 bytes
  // apart, at 0x3000 and 0x3004, and the string takes one such place like the number.
  EXPECT_EQ(vm_value_display(call_native(root, 0x4B, {VmValue::Int(5), VmValue::Int(0x3000)}).value()), "Int(2)");
  EXPECT_EQ(vm_value_display(load_vm_value(root, 0x3000, 2).value()), "Int(4)");
  EXPECT_EQ(vm_value_display(load_vm_value(root, 0x3004, 2).value()), "Str(\"text\")");
  // A count of 0 is an error, not a request that is answered with 0.
  EXPECT_EQ(call_native(root, 0x4B, {VmValue::Int(0), VmValue::Int(0x3000)}).error(),
            "無効なスレッドメッセージ数 [ 0 ] が指定されました");
  // The call for five emptied the queue. Taking a single message from an empty queue is no failure
  // and answers 0.
  EXPECT_EQ(vm_value_display(call_native(root, 0x49, {VmValue::Int(0x3000)}).value()), "Int(0)");

  // An array of three posted to the root itself, then taken one by one.
  ASSERT_TRUE(write_vm_int(root, 0x4000, 2, 10));
  ASSERT_TRUE(write_vm_int(root, 0x4004, 2, 11));
  ASSERT_TRUE(write_vm_int(root, 0x4008, 2, 12));
  // The arguments are the target, the count and the address of the first element. Each dword
  // becomes a message of its own, so the queue holds three entries and not one array.
  EXPECT_TRUE(call_native(root, 0x4A, {VmValue::Int(1), VmValue::Int(3), VmValue::Int(0x4000)}).is_done());
  EXPECT_EQ(testing::displays(root.message_queue), testing::displays(ints({10, 11, 12})));
  EXPECT_EQ(vm_value_display(call_native(root, 0x49, {VmValue::Int(0x5000)}).value()), "Int(1)");
  // Messages leave in the order they were posted, so 10 comes out first.
  EXPECT_EQ(read_vm_int(root, 0x5000, 2).value(), 10u);
}

TEST(ThreadMessages, FailuresNameTheTarget) {
  VmThread root = thread_running("ret");
  struct Case {
    std::uint16_t number;
    std::vector<VmValue> args;
    const char* error;
  };
  // The first two cases name a thread that does not exist. The third names the root, which does,
  // so only its count can be at fault, and the text shows that count with its sign.
  const Case cases[] = {
      {0x48, {VmValue::Int(9), VmValue::Int(1)}, "無効なスレッドハンドルが指定されました (Int(9))"},
      {0x4A, {VmValue::Int(9), VmValue::Int(1), VmValue::Int(0x4000)}, "無効なスレッドハンドルが指定されました (Int(9))"},
      {0x4A, {VmValue::Int(1), VmValue::Int(-2), VmValue::Int(0x4000)}, "無効なスレッドメッセージ数 [ -2 ] が指定されました"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(call_native(root, c.number, c.args).error(), c.error);
  }
}

TEST(ThreadMessages, AFullQueueRefusesWithOneWarning) {
  testing::LogCapture log;
  VmThread root = thread_running("ret");
  VmThread& program = testing::add_async_program(root, "ret", "a._tp");
  // The queue is filled to exactly kThreadQueueCap, so even a single further message has to be
  // refused.
  program.message_queue.assign(kThreadQueueCap, VmValue::Int(0));
  EXPECT_EQ(call_native(root, 0x48, {VmValue::Int(2), VmValue::Int(1)}).error(), "thread message queue full (Int(2))");
  ASSERT_TRUE(write_vm_int(root, 0x4000, 2, 1));
  EXPECT_EQ(call_native(root, 0x4A, {VmValue::Int(2), VmValue::Int(2), VmValue::Int(0x4000)}).error(),
            "thread message queue full (Int(2))");
  EXPECT_EQ(program.message_queue.size(), kThreadQueueCap);
  // Two refusals, one from a single post and one from an array, give one warning between them.
  EXPECT_EQ(log.count("VM thread queue full; further entries are refused"), 1u);

  // Callbacks too: a full queue keeps nothing more.
  root.procedure.kind = 2;
  root.procedure_callbacks.assign(kThreadQueueCap, ProcedureCallback{});
  EXPECT_FALSE(queue_procedure_callback(root, ProcedureCallback{}, false));
  // The root's callback queue gives a warning of its own, so the earlier one for the program's
  // messages does not silence it.
  EXPECT_EQ(log.count("VM thread queue full; further entries are refused"), 2u);
}

TEST(ThreadMessages, CallbacksNeedACurrentProcedure) {
  VmThread root = thread_running("ret");
  VmThread& program = testing::add_async_program(root, "ret", "a._tp");
  // The first value is the target thread, and the other three become the callback's entries 0 to
  // 2, so 7 and 9 are its first and last.
  const std::vector<VmValue> args{VmValue::Int(2), VmValue::Int(7), VmValue::Int(8), VmValue::Int(9)};
  // A target without a procedure is answered with 0, not an error, and the callback is dropped.
  EXPECT_EQ(vm_value_display(call_native(root, 0x4C, args).value()), "Int(0)");
  EXPECT_TRUE(program.procedure_callbacks.empty());

  program.procedure.kind = 2;
  root.task_list[0].ready = 0;
  EXPECT_EQ(vm_value_display(call_native(root, 0x4C, args).value()), "Int(1)");
  ASSERT_EQ(program.procedure_callbacks.size(), 1u);
  EXPECT_EQ(vm_value_display(program.procedure_callbacks[0][0]), "Int(7)");
  EXPECT_EQ(vm_value_display(program.procedure_callbacks[0][2]), "Int(9)");
  EXPECT_EQ(root.task_list[0].ready, 1);

  // A program's callback to the root goes to its outbox only while the root waits on a procedure.
  const std::vector<VmValue> to_root{VmValue::Int(1), VmValue::Int(7), VmValue::Int(8), VmValue::Int(9)};
  // The program relies on its own parent_waiting flag for the root's state. While the flag is 0
  // the callback is refused, and once it is 1 the callback waits in the program's callback_outbox.
  EXPECT_EQ(vm_value_display(call_native(program, 0x4C, to_root).value()), "Int(0)");
  program.parent_waiting = 1;
  EXPECT_EQ(vm_value_display(call_native(program, 0x4C, to_root).value()), "Int(1)");
  EXPECT_EQ(program.callback_outbox.size(), 1u);
}

TEST(ThreadMessages, Activation) {
  VmThread root = thread_running("ret");
  VmThread& program = testing::add_async_program(root, "ret", "a._tp");
  root.task_list[0].ready = 0;
  // Unlike a message sent to a Program value, which leaves the entry's ready flag alone,
  // activation by the same kind of value sets it.
  const Activation by_name = activate_thread_target(root, VmValue::Program(program.programs[0]), false);
  EXPECT_TRUE(by_name.found);
  EXPECT_EQ(by_name.target_id, 2);
  EXPECT_EQ(root.task_list[0].ready, 1);
  const Activation to_root = activate_thread_target(program, VmValue::Int(1), false);
  EXPECT_TRUE(to_root.found);
  EXPECT_EQ(to_root.target_id, 1);
  const Activation unknown = activate_thread_target(root, VmValue::Int(9), false);
  EXPECT_FALSE(unknown.found);
  // A target that is not found still leaves switch_requested at 1, so `found` is the field that
  // tells the two outcomes apart.
  EXPECT_EQ(unknown.switch_requested, 1u);
  EXPECT_FALSE(activate_thread_target(root, VmValue::Str(VmString("a")), false).found);
}

}  // namespace
}  // namespace quillmere::vm
