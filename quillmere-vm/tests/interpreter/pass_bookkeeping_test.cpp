// What the pass leaves behind for the diagnostics besides the program's own effects: the register
// block's current and next offsets, the instruction ring as the fault details and the state readers
// show it, and the stop checks that follow each instruction. These texts and numbers are read by
// the host's documents, so they stay exactly as they are whatever the pass does to run faster.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/diagnostics/state_readers.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::steps_config;
using testing::thread_running;

std::uint32_t offset_of(const VmThread& thread, std::size_t slot, std::size_t index) {
  return static_cast<std::uint32_t>((*thread.programs[slot]->instructions)[index].offset);
}

std::vector<std::string> ring_texts(const VmThread& thread) {
  std::vector<std::string> out;
  for (const InstructionSummary& s : recent_instructions(thread, 64))
    out.push_back(s.program + " " + std::to_string(s.instruction_index) + " " + std::to_string(s.code_offset) + " " +
                  s.text);
  return out;
}

TEST(PassBookkeeping, TheRegisterOffsetsNameTheLastInstructionRun) {
  FakeRuntime runtime;
  struct Case {
    const char* body;
    std::uint64_t max_steps;
    std::size_t current;  // index of the last instruction run
    std::size_t next;     // index whose offset next_offset holds
    StepOutcome outcome;
  };
  // push_byte 2 bytes, push_dword 5, add 1, jmp_rel 5, ret 1; the code starts at 0x10.
  const Case cases[] = {
      {"push_byte 1\npush_byte 2\npush_byte 3\nret", 2, 1, 2, StepOutcome::WatchdogExceeded},
      // The last instruction of the program is its own next.
      {"push_byte 1\npush_byte 2\nret", 100, 2, 2, StepOutcome::Completed},
      // A jump: next_offset is the instruction after the jump in the code, not its target.
      {"top: push_byte 1\njmp_rel top\nret", 4, 1, 2, StepOutcome::WatchdogExceeded},
      // A fault: the failed instruction.
      {"push_byte 7\npush_dword 0\njmp\nret", 100, 2, 3, StepOutcome::Error},
      // Stopped by the slow path's request after the first instruction (see below).
      {"push_byte 1\npush_byte 2\nadd\nret", 3, 2, 3, StepOutcome::WatchdogExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    VmThread thread = thread_running(c.body);
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(c.max_steps));
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(thread.cthread.current_offset, offset_of(thread, 0, c.current));
    EXPECT_EQ(thread.cthread.next_offset, offset_of(thread, 0, c.next));
    EXPECT_EQ(result.cthread.current_offset, thread.cthread.current_offset);
    EXPECT_EQ(result.cthread.next_offset, thread.cthread.next_offset);
  }
  // A pass that runs nothing leaves the offsets of the last one.
  VmThread thread = thread_running("push_byte 1\npush_byte 2\nret");
  (void)run_scheduler_pass(thread, runtime, steps_config(1));
  const CThreadRegisters before = thread.cthread;
  thread.request_byte = 255;
  thread.host_wait = 5;
  const SchedulerPassResult waiting = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_EQ(waiting.outcome, StepOutcome::WaitingForHost);
  EXPECT_EQ(waiting.cthread, before);
}

TEST(PassBookkeeping, TheRingFollowsCallsIntoOtherProgramsAndAcrossPasses) {
  FakeRuntime runtime;
  VmThread thread = thread_running("call\npush_byte 9\nret", "caller._tp");
  push_value(thread, VmValue::Program(testing::assemble_ref("push_byte 5\ndrop\nret", "callee._tp")));
  (void)run_scheduler_pass(thread, runtime, steps_config(2));
  (void)run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_EQ(ring_texts(thread), (std::vector<std::string>{
                                    "caller._tp 0 16 call",
                                    "callee._tp 0 16 push_byte 5",
                                    "callee._tp 1 18 drop",
                                    "callee._tp 2 19 ret",
                                    "caller._tp 1 17 push_byte 9",
                                    "caller._tp 2 19 ret",
                                }));
}

TEST(PassBookkeeping, TheFaultDetailsListTheNewest64Instructions) {
  FakeRuntime runtime;
  std::string body;
  for (int i = 0; i < 80; ++i) body += "push_byte " + std::to_string(i) + "\ndrop\n";
  body += "push_dword 0\njmp\nret";
  VmThread thread = thread_running(body, "long._tp");
  PassConfig config = steps_config(1000);
  config.capture_details = true;
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
  ASSERT_EQ(result.outcome, StepOutcome::Error);
  ASSERT_EQ(result.detail_lines.size(), 65u);
  EXPECT_EQ(result.detail_lines[0], "program=long._tp pc=98 off=0x000000A3 push_byte 49");
  EXPECT_EQ(result.detail_lines[1], "program=long._tp pc=99 off=0x000000A5 drop ");
  EXPECT_EQ(result.detail_lines[62], "program=long._tp pc=160 off=0x00000100 push_dword 0x0");
  EXPECT_EQ(result.detail_lines[63], "program=long._tp pc=161 off=0x00000105 jmp ");
  EXPECT_EQ(result.detail_lines[64], "error: jmp to null target at 0x00000105 in long._tp");
}

TEST(PassBookkeeping, TheRingKeepsTheOffsetsOfAProgramThatWasReplaced) {
  // The ring outlives an installation: its entries name the new program's slot and instructions but
  // keep the offsets they were run at.
  FakeRuntime runtime;
  VmThread thread = thread_running("push_dword 1\npush_dword 2\nret", "first._tp");
  (void)run_scheduler_pass(thread, runtime, steps_config(2));
  load_root_program(thread, testing::assemble_ref("push_byte 1\nret", "second._tp"));
  EXPECT_EQ(ring_texts(thread), (std::vector<std::string>{
                                    "second._tp 0 16 push_byte 1",
                                    "second._tp 1 21 ret",
                                }));
  thread.instruction_ring.push(RingEntry{3, 7, 99});
  (void)run_scheduler_pass(thread, runtime, steps_config(1));
  EXPECT_EQ(ring_texts(thread), (std::vector<std::string>{
                                    "second._tp 0 16 push_byte 1",
                                    "second._tp 1 21 ret",
                                    "<anonymous> 7 99 ?",
                                    "second._tp 0 16 push_byte 1",
                                }));
}

TEST(PassBookkeeping, StopChecksFollowTheFirstInstructionOfAPass) {
  // Stop conditions set before a pass are seen after its first instruction, whichever form it takes.
  FakeRuntime runtime;
  for (const char* body : {"push_byte 1\npush_byte 2\nret", "load_base\npush_byte 2\nret"}) {
    SCOPED_TRACE(body);
    VmThread thread = thread_running(body);
    thread.request_byte = 2;
    const SchedulerPassResult ended = run_scheduler_pass(thread, runtime, steps_config(100));
    EXPECT_EQ(ended.outcome, StepOutcome::SchedulerPassEnded);
    EXPECT_EQ(ended.steps, 1u);
    thread.halted = 1;
    EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).steps, 0u);
  }
  VmThread thread = thread_running("push_byte 1\npush_byte 2\npush_byte 3\nret");
  runtime.request_vm_yield();
  const SchedulerPassResult yielded = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_EQ(yielded.outcome, StepOutcome::Yielded);
  EXPECT_EQ(yielded.steps, 1u);
  EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).steps, 3u);
}

}  // namespace
}  // namespace quillmere::vm
