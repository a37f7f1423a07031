// The scheduler pass: budgets and the watchdog, stop requests, waiting states, asynchronous slices.

#include <gtest/gtest.h>

#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::steps_config;
using testing::thread_running;

// add_imm works on the top of the stack, so a test that runs this loop first puts a number there.
// Tests whose thread may not run leave it out. With no ret, only a limit, a stop request or a wait
// ends a pass.
constexpr const char* kEndlessLoop = "top: add_imm 1\njmp_rel top";

TEST(SchedulerPass, TheWatchdogAndTheQuantum) {
  FakeRuntime runtime;
  {
    VmThread thread = thread_running("push_byte 0\n" + std::string(kEndlessLoop));
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(10));
    EXPECT_EQ(result.outcome, StepOutcome::WatchdogExceeded);
    EXPECT_EQ(result.steps, 10u);
    // Running out of budget is a pause and no fault: the thread is not halted, and the next pass
    // continues with the instruction after the last one run.
    EXPECT_EQ(thread.halted, 0);
    EXPECT_TRUE(result.current_offset_valid);
    // The thread goes on where it stopped.
    EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(10)).steps, 10u);
    // The 19 loop instructions alternate, beginning with add_imm, so 10 of them add 1 to the
    // pushed 0 and 9 are jumps.
    EXPECT_EQ(thread.value_stack.back().as_int(), 10);  // 20 steps: push, then 9 + 10 loop instructions
  }
  // The quantum caps a pass at 0x100000 steps whatever the budget. A budget equal to it already
  // counts as QuantumExhausted, so WatchdogExceeded is left for smaller budgets such as the 10
  // above.
  for (std::uint64_t max_steps : {std::uint64_t{0x100000}, std::uint64_t{0x200000}}) {
    VmThread thread = thread_running("push_byte 0\n" + std::string(kEndlessLoop));
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(max_steps));
    EXPECT_EQ(result.outcome, StepOutcome::QuantumExhausted);
    EXPECT_EQ(result.steps, 0x100000u);
  }
}

TEST(SchedulerPass, MaxStepsComesFromTheEnvironmentOnce) {
  // The reader takes its lookup as a function, so the test needs no real environment variable. The
  // lookup answers to this one name, and a reader asking for another would get the default in each
  // case.
  const auto with = [](std::optional<std::string> value) {
    return pass_config_from_env([value](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "QUILLMERE_VM_MAX_STEPS" ? value : std::nullopt;
    });
  };
  EXPECT_EQ(with(std::nullopt).max_steps, 0x100000u);
  // Zero and text that is no number fall back to the default instead of giving a pass that could
  // run nothing.
  EXPECT_EQ(with("0").max_steps, 0x100000u);
  EXPECT_EQ(with("ten").max_steps, 0x100000u);
  EXPECT_EQ(with("10").max_steps, 10u);
  // 5000000 is above the quantum of 0x100000 (1048576) and is still kept as given: the limit is
  // applied by the pass, not while reading the setting.
  EXPECT_EQ(with("5000000").max_steps, 5000000u);
}

TEST(SchedulerPass, StopRequestsEndThePassRightAfterTheInstruction) {
  FakeRuntime runtime;
  struct Case {
    std::uint8_t request;
    StepOutcome outcome;
  };
  // The request byte selects the outcome: 0 to 3 are the four stop requests, and 255 means that
  // none is pending.
  for (const Case& c : {Case{0, StepOutcome::Yielded}, Case{1, StepOutcome::SwitchedThread},
                        Case{2, StepOutcome::SchedulerPassEnded}, Case{3, StepOutcome::InterpreterTerminated}}) {
    VmThread thread = thread_running("push_byte 0\n" + std::string(kEndlessLoop));
    thread.request_byte = c.request;  // as a native call of the first instruction would set it
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.steps, 1u);
    // The pass takes the request by putting 255 back. Were it left in place, the next pass would
    // stop after one instruction too.
    EXPECT_EQ(thread.request_byte, 255);
    EXPECT_EQ(thread.yield_count, c.request == 0 ? 1u : 0u);
  }
  // A yield can also be asked for through the runtime, without the thread's request byte. It ends
  // one pass and is used up, so the second pass runs its full 100 steps.
  VmThread thread = thread_running(kEndlessLoop);
  push_value(thread, VmValue::Int(0));
  runtime.request_vm_yield();
  EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::Yielded);
  EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::WatchdogExceeded);
}

TEST(SchedulerPass, AWaitingMessageBoxEndsThePassThatFindsIt) {
  FakeRuntime runtime;
  VmThread thread = thread_running("push_byte 0\n" + std::string(kEndlessLoop));
  // The call that raised the box also asked for the yield; the pass that finds the flag runs nothing
  // and takes both.
  runtime.message_box_pending = true;
  runtime.request_vm_yield();
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::Yielded);
  EXPECT_EQ(result.steps, 0u);
  EXPECT_FALSE(runtime.message_box_pending);
  // The yield request must be gone together with the flag, or the next pass would stop after its
  // first instruction as Yielded instead of reaching the watchdog.
  EXPECT_FALSE(runtime.take_vm_yield_request());
  EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::WatchdogExceeded)
      << "the flag ends one pass";
}

TEST(SchedulerPass, ThreadsThatMayNotRunMakeNoSteps) {
  FakeRuntime runtime;
  {
    VmThread thread = thread_running("push_byte 1\nret");
    // The program has indices 0 and 1 only. With no instruction at index 5 the pass reports
    // Completed, and the result marks its current offset as not valid.
    thread.instruction_index = 5;  // past the last instruction
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
    EXPECT_EQ(result.outcome, StepOutcome::Completed);
    EXPECT_EQ(result.steps, 0u);
    EXPECT_FALSE(result.current_offset_valid);
  }
  {
    VmThread thread = thread_running(kEndlessLoop);
    // The root's own id is 1, so an exclusive section owned by thread 7 keeps it from running.
    thread.exclusive = 1;
    thread.exclusive_owner = 7;
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
    EXPECT_EQ(result.outcome, StepOutcome::WaitingForProcedure);
    EXPECT_EQ(result.steps, 0u);
  }
  {
    VmThread thread = thread_running(kEndlessLoop);
    thread.host_wait = 3;
    EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::WaitingForHost);
  }
  struct Case {
    std::int32_t kind;
    std::uint8_t input_flag;
    StepOutcome outcome;
    const char* name;
  };
  // The procedure's kind decides the outcome and the reported name. For kind 3 the input flag
  // matters as well: it turns a wait for time into a wait for input or time, under the same name.
  for (const Case& c : {Case{2, 0, StepOutcome::WaitingForTime, "CProcWaitTiming"},
                        Case{3, 0, StepOutcome::WaitingForTime, "CProcWaitTimingEx"},
                        Case{3, 1, StepOutcome::WaitingForInputOrTime, "CProcWaitTimingEx"},
                        Case{5, 0, StepOutcome::WaitingForInputOrTime, "CProcDspMsg"},
                        Case{9, 0, StepOutcome::WaitingForProcedure, "CProcExclusion"}}) {
    VmThread thread = thread_running(kEndlessLoop);
    thread.procedure.kind = c.kind;
    thread.procedure.input_flag = c.input_flag;
    thread.procedure.deadline = 0xFFFFFFFF;  // the completion pass would end a wait whose deadline passed
    thread.procedure.display.hold = 1;         // a revealed message stays until input
    if (c.kind == 9) {                         // a section with no place for the thread
      // The lock lasts until the end of this block, so the shared state is free again before the
      // pass starts.
      auto state = thread.system80->lock();
      ASSERT_EQ(exclusion_create(*state, "busy", 0), 1);
      const auto [queued, id] = exclusion_enqueue(*state, "busy", 1, 0);
      ASSERT_TRUE(queued);
      // The procedure has to carry the id that the queue gave out, since that ties the waiting
      // thread to its place in the section.
      thread.procedure.section = static_cast<std::int32_t>(id);
      thread.procedure.waiter = 1;
    }
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
    EXPECT_EQ(result.outcome, c.outcome) << c.kind;
    EXPECT_EQ(result.steps, 0u);
    EXPECT_EQ(result.procedure_name, c.name);
  }
}

TEST(SchedulerPass, DetailsListTheRecentInstructionsOfAFault) {
  FakeRuntime runtime;
  // Code starts at 0x10; push_byte takes 2 bytes and push_dword 5, which puts the three
  // instructions at 0x10, 0x12 and 0x17. The jmp takes the pushed 0 as its target and faults.
  VmThread thread = thread_running("push_byte 7\npush_dword 0\njmp", "m._tp");
  PassConfig config = steps_config(100);
  config.capture_details = true;
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
  EXPECT_EQ(result.outcome, StepOutcome::Error);
  // Three instructions and the error line. The faulting jmp is in the ring before it fails, so it
  // is listed like the others; its text ends in a space because it has no operands.
  ASSERT_EQ(result.detail_lines.size(), 4u);
  EXPECT_EQ(result.detail_lines[0], "program=m._tp pc=0 off=0x00000010 push_byte 7");
  EXPECT_EQ(result.detail_lines[1], "program=m._tp pc=1 off=0x00000012 push_dword 0x0");
  EXPECT_EQ(result.detail_lines[2], "program=m._tp pc=2 off=0x00000017 jmp ");
  EXPECT_EQ(result.detail_lines[3], "error: jmp to null target at 0x00000017 in m._tp");
  EXPECT_EQ(result.program_label, "m._tp");
}

TEST(SchedulerPass, AFaultReportsItsMessageLinesWithoutCapture) {
  FakeRuntime runtime;
  VmThread thread = thread_running("push_byte 7\npush_dword 0\njmp", "m._tp");
  PassConfig config = steps_config(100);
  // Capture governs only the instruction listing. The error text must reach the caller through
  // message_lines either way.
  config.capture_details = false;
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
  EXPECT_EQ(result.outcome, StepOutcome::Error);
  EXPECT_TRUE(result.detail_lines.empty());
  ASSERT_FALSE(result.message_lines.empty());
  EXPECT_EQ(result.message_lines.back(), "error: jmp to null target at 0x00000017 in m._tp");

  // A pass that leaves the thread running reports none.
  VmThread running = thread_running("push_byte 7\npush_byte 8\npush_byte 9\nret", "n._tp");
  // An old line is planted on the thread so that an empty result proves something: a pass that
  // stops on its budget must not hand out messages left from before.
  push_recent_vm_line(running, "error: an old line");
  PassConfig short_pass = steps_config(1);
  short_pass.capture_details = false;
  const SchedulerPassResult paused = run_scheduler_pass(running, runtime, short_pass);
  EXPECT_EQ(running.halted, 0);
  EXPECT_TRUE(paused.message_lines.empty());
}

// A task entry running `body` as an asynchronous program of the thread.
void add_program(VmThread& parent, std::string_view body, std::uint32_t id) {
  // The child starts with an empty memory buffer. During its slice it works in the memory of the
  // thread that owns the task list, as the tests below show by reading the root's memory.
  auto child = std::make_unique<VmThread>(construct_vm_thread(MemoryBuffer(), {}));
  child->thread_id = id;
  load_root_program(*child, testing::assemble_ref(body, "child._tp"));
  // The list takes ownership of the child, so a test that changes it afterwards goes through
  // task_list.back().thread.
  parent.task_list.push_back(TaskEntry{"child._tp", std::move(child), 1, 0});
}

// The loader cuts the code after its last ret byte; here that byte is an operand, so the program's last
// instruction is no ret and the thread runs past it. One warning names the program in the pass that got
// there; the later passes that find the thread at its end add none, and a program ending in ret none.
TEST(SchedulerPass, AProgramThatRunsPastItsLastInstructionWarnsOnce) {
  constexpr const char* kMessage = "program ran past its last instruction without a ret; the thread waits at its end";
  FakeRuntime runtime;
  {
    // Each half has its own capture, so the count covers one program's passes only.
    testing::LogCapture log(platform::log::Level::Warn);
    VmThread thread = thread_running("push_byte 2\npush_byte 0x17\nadd_imm 1", "cut._tp");
    for (int pass = 0; pass < 3; ++pass)
      EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::Completed);
    // Running off the end does not halt the thread, unlike a ret. All three passes therefore find
    // it at its end, and the single warning is not owed to later passes being refused.
    EXPECT_EQ(thread.halted, 0);
    ASSERT_EQ(log.count(kMessage), 1u);
    for (const auto& e : log.events())
      if (e.message == kMessage) {
        EXPECT_EQ(e.fields.at("program"), "cut._tp");
      }
  }
  {
    testing::LogCapture log(platform::log::Level::Warn);
    VmThread thread = thread_running("push_byte 2\nret", "whole._tp");
    EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::Completed);
    EXPECT_EQ(thread.halted, 1);
    EXPECT_EQ(log.count(kMessage), 0u);
  }
}

TEST(SchedulerPass, AsynchronousProgramsShareTheMemoryOfTheirThread) {
  FakeRuntime runtime;
  VmThread root = thread_running("push_dword 0x2000\nload 2\nret");
  ASSERT_TRUE(write_vm_int(root, 0x2000, 2, 41));
  // Each group of four instructions pushes the address twice, loads the value through one copy and
  // stores it plus 1 through the other: 41 becomes 42, then 43.
  add_program(root, "push_dword 0x2000\npush_dword 0x2000\nload 2\nop_store_imm 0x80, 1\npush_dword 0x2000\npush_dword 0x2000\nload 2\nop_store_imm 0x80, 1\nret", 2);
  const SchedulerPassResult result = run_scheduler_pass(root, runtime, steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::Completed);
  ASSERT_EQ(root.value_stack.size(), 1u);
  // The root loads the value in the same pass, so 43 also shows that the child's slice ran before
  // the root's own instructions.
  EXPECT_EQ(root.value_stack[0].as_int(), 43);  // the child's two increments are in the root's memory
  EXPECT_TRUE(root.task_list.empty());           // the completed program is gone
  EXPECT_GE(root.memory.size(), 0xA00000u);
}

TEST(SchedulerPass, AFaultedAsynchronousProgramStopsItsThreadOnEveryPass) {
  FakeRuntime runtime;
  VmThread root = thread_running(kEndlessLoop);
  push_value(root, VmValue::Int(0));
  // The pushed 0 makes the child's jmp fault on a null target.
  add_program(root, "push_byte 0\njmp\nret", 5);
  const SchedulerPassResult first = run_scheduler_pass(root, runtime, steps_config(100));
  EXPECT_EQ(first.outcome, StepOutcome::Error);
  // The result names the child that failed, while the halt falls on the root, whose loop has not
  // begun.
  EXPECT_EQ(first.thread_id, 5);
  EXPECT_EQ(root.halted, 1);
  EXPECT_EQ(root.instruction_index, 0u);  // the root ran nothing
  ASSERT_EQ(root.kept_slice_results.size(), 1u);
  for (int pass = 0; pass < 3; ++pass) {
    const SchedulerPassResult again = run_scheduler_pass(root, runtime, steps_config(100));
    EXPECT_EQ(again.outcome, StepOutcome::Error);
    EXPECT_EQ(again.thread_id, 5);
    // The step count repeats because later passes return the stored slice result; the child is not
    // run again.
    EXPECT_EQ(again.steps, first.steps);
  }
  EXPECT_GT(root.memory.size(), 0u);  // the memory came back from the slice
  // Installing a program clears the stored result.
  load_root_program(root, testing::assemble_ref("ret"));
  // Thread 1 is the root itself: with the stored fault cleared, the result is its own again.
  EXPECT_EQ(run_scheduler_pass(root, runtime, steps_config(100)).thread_id, 1);
}

TEST(SchedulerPass, ChildThreadsRunInTheirOwnersLocalWindow) {
  FakeRuntime runtime;
  constexpr std::uint32_t kFrameSlot = 0x08000010;  // window 1: memory 0x800010
  // op_store_imm 0x80 adds its immediate to the value before storing, so an immediate of 0 stores
  // the value as it is.
  const auto store = [](int value) {
    return "push_dword 0x08000010\npush_dword " + std::to_string(value) + "\nop_store_imm 0x80, 0\nret";
  };
  VmThread root = thread_running("ret");
  ASSERT_TRUE(write_vm_int(root, kFrameSlot, 2, 0x11));
  add_program(root, store(0x22), 2);  // an asynchronous program: a window of its own
  run_scheduler_pass(root, runtime, steps_config(100));
  // The child wrote 0x22 to the same address, but the address leads each window's owner to
  // different memory, so the root still reads its 0x11.
  EXPECT_EQ(read_vm_int(root, kFrameSlot, 2).value_or(0), 0x11u);

  // The earlier ret finished the root, so a program is installed again before the next pass.
  load_root_program(root, testing::assemble_ref("ret"));
  add_program(root, store(0x33), 3);
  // Ownership is the only thing that differs from the first child apart from id and value. With
  // the root's id here, the write lands in the root's window and 0x33 replaces 0x11.
  root.task_list.back().thread->owner_thread = 1;  // a child thread of the root
  run_scheduler_pass(root, runtime, steps_config(100));
  EXPECT_EQ(read_vm_int(root, kFrameSlot, 2).value_or(0), 0x33u);
}

TEST(SchedulerPass, SwitchRequestsChooseWhereThePumpStarts) {
  FakeRuntime runtime;
  VmThread root = thread_running("ret");
  // Both programs write to 0x3000, thread 2 a 1 and thread 3 a 10, so the value found there tells
  // which of them ran last.
  add_program(root, "push_dword 0x3000\npush_dword 1\nop_store_imm 0x80, 0\nret", 2);
  add_program(root, "push_dword 0x3000\npush_dword 10\nop_store_imm 0x80, 0\nret", 3);
  root.switch_requested = 1;
  root.switch_target = 1;  // the root itself: no slices this pass
  run_scheduler_pass(root, runtime, steps_config(100));
  // The fallback of 99 keeps a failed read from passing as the untouched 0.
  EXPECT_EQ(read_vm_int(root, 0x3000, 2).value_or(99), 0u);
  EXPECT_EQ(root.task_list.size(), 2u);
  EXPECT_EQ(root.cthread.next_link, 3);  // relinked: the first unfinished entry is thread 2

  load_root_program(root, testing::assemble_ref("ret"));
  root.switch_requested = 1;
  root.switch_target = 3;  // start at the second entry
  run_scheduler_pass(root, runtime, steps_config(100));
  EXPECT_EQ(read_vm_int(root, 0x3000, 2).value_or(99), 10u);
  ASSERT_EQ(root.task_list.size(), 1u);
  // Starting at thread 3, the pass does not come round to thread 2. Had it run, its ret would have
  // removed it from the list and 0x3000 would hold 1.
  EXPECT_EQ(root.task_list[0].thread->thread_id, 2u);
}

TEST(SchedulerPass, AnAllocationFailureLeavesThePassAsTheEnginePanic) {
  // The runtime throws std::bad_alloc from inside a native call. The pass must turn it into
  // VmPanic and let that leave as an exception, not report it as StepOutcome::Error the way a
  // program's own fault is.
  struct RefusingRuntime : FakeRuntime {
    NativeCallResult dispatch_sys80(NativeCall&) override { throw std::bad_alloc(); }
  } runtime;
  // Sys80 0x1E has no handler in the VM: its call reaches the runtime's dispatcher.
  VmThread thread = thread_running("push_byte 16\nsys1 0x1E\nret");
  EXPECT_THROW((void)run_scheduler_pass(thread, runtime, steps_config(10)), VmPanic);
}

}  // namespace
}  // namespace quillmere::vm
