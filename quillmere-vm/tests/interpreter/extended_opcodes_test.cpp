// The heap, memory-mode and desktop-facing opcodes 0x70-0x7F.

#include <gtest/gtest.h>

#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::stack_ints;
using testing::steps_config;
using testing::thread_running;

// Keeps the thread next to the pass result, so a test can look at the stack, heap and event lines
// after the run, or resume the thread with another pass.
struct OpRun {
  VmThread thread;
  SchedulerPassResult result;
};

OpRun run(const std::string& body, FakeRuntime& runtime, bool strict = false) {
  // The added ret ends the body, so a run that meets no error or wait finishes as Completed.
  OpRun r{thread_running(body + "\nret"), {}};
  PassConfig config = steps_config(100);
  config.strict_unknown_opcodes = strict;
  r.result = run_scheduler_pass(r.thread, runtime, config);
  return r;
}

TEST(ExtendedOpcodes, FixedAnswers) {
  struct Case {
    const char* body;
    std::int32_t pushed;
  };
  // The free rows differ in their argument: a null pointer counts as success and gives 1, while
  // 0x100, which malloc did not hand out, gives 0.
  const Case cases[] = {
      {"push_byte 7\nengine_state", 0},
      {"push_byte 8\nengine_state", -1},
      {"push_byte 16\nengine_state", 0},
      {"push_byte 17\nengine_state", 0},
      {"push_byte -1\nengine_state", -1},
      {"push_byte 0\nfree", 1},
      {"push_dword 0x100\nfree", 0},
      {"push_byte 0\npush_byte 3\npush_byte 4\naddmemboundary", 1},
      {"push_byte 9\npush_string \"list\"\nmodal_list", 0},
      {"push_string \"copied\"\nclipboard_set", 1},
      {"push_byte 0\npush_byte 0\nconfirm", 1},  // no host: Yes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FakeRuntime runtime;
    const OpRun r = run(c.body, runtime);
    EXPECT_EQ(r.result.outcome, StepOutcome::Completed);
    // Comparing the whole stack also checks that the operands were consumed; addmemboundary, for
    // instance, takes three values and leaves one.
    EXPECT_EQ(stack_ints(r.thread), std::vector<std::int32_t>({c.pushed}));
  }
}

TEST(ExtendedOpcodes, MallocRoundsUpAndRefusesOversizedBlocks) {
  FakeRuntime runtime;
  // A negative size still yields a usable block: a nonzero pointer, recorded with a size of 4,
  // whose address translates to real memory.
  const OpRun small = run("push_byte -5\nmalloc", runtime);
  ASSERT_EQ(small.thread.value_stack.size(), 1u);
  const VmValue& block = small.thread.value_stack[0];
  ASSERT_TRUE(block.is_ptr());
  EXPECT_NE(block.int_view(), 0u);
  ASSERT_EQ(small.thread.heap_allocations.size(), 1u);
  EXPECT_EQ(small.thread.heap_allocations.begin()->second, 4u);
  EXPECT_NE(translate_vm_address(small.thread, block.int_view()), kInvalidOffset);

  // One byte over 0x4000000. The refusal is a value the program can test, a null that still has
  // pointer kind, and no allocation is recorded.
  const OpRun huge = run("push_dword 0x4000001\nmalloc", runtime);
  ASSERT_EQ(huge.thread.value_stack.size(), 1u);
  EXPECT_TRUE(huge.thread.value_stack[0].is_ptr());
  EXPECT_EQ(huge.thread.value_stack[0].int_view(), 0u);
  EXPECT_TRUE(huge.thread.heap_allocations.empty());

  // free takes the pointer malloc left on the stack, answers 1 and drops the block's record.
  const OpRun freed = run("push_byte 8\nmalloc\nfree", runtime);
  EXPECT_EQ(stack_ints(freed.thread), std::vector<std::int32_t>({1}));
  EXPECT_TRUE(freed.thread.heap_allocations.empty());
}

TEST(ExtendedOpcodes, DumpmemChecksItsSize) {
  struct Case {
    std::int32_t size;
    const char* error;  // empty: only the event
  };
  // Both limits are tested from each side: 0 and 1025 fail, 1 and 1024 pass.
  for (const Case& c : {Case{0, "dumpmem size 0 outside 1..=1024"}, Case{1025, "dumpmem size 1025 outside 1..=1024"},
                        Case{1, ""}, Case{1024, ""}}) {
    SCOPED_TRACE(c.size);
    FakeRuntime runtime;
    // push_dword carries the size because 1024 and 1025 do not fit in a byte operand.
    const OpRun r = run("push_string \"t\"\npush_byte 0\npush_dword " + std::to_string(c.size) + "\ndumpmem", runtime);
    // Calling back() on an empty container is undefined, so the test stops here if no line was
    // logged.
    ASSERT_FALSE(r.thread.recent_lines.empty());
    if (*c.error) {
      EXPECT_EQ(r.result.outcome, StepOutcome::Error);
      EXPECT_EQ(r.thread.recent_lines.back(), std::string("error: ") + c.error);
    } else {
      EXPECT_EQ(r.result.outcome, StepOutcome::Completed);
      EXPECT_TRUE(r.thread.recent_lines.back().starts_with("TP dumpmem")) << r.thread.recent_lines.back();
    }
  }
}

TEST(ExtendedOpcodes, DiagnosticEventsAndRecords) {
  FakeRuntime runtime;
  OpRun r = run("push_byte -1\nshow_number\npush_string \"hello\"\nmessage_box\npush_byte 0\npush_byte 1\nconfirm\n"
              "push_byte 1\npush_byte 2\npush_byte 3\npush_byte 4\npush_byte 5\npush_byte 6\npush_byte 7\nresource_transform\n"
              "push_byte 5\nset_memory_mode",
              runtime);
  EXPECT_EQ(r.result.outcome, StepOutcome::Completed);
  const std::vector<std::string> lines(r.thread.recent_lines.begin(), r.thread.recent_lines.end());
  // The list is exact: resource_transform and set_memory_mode add no line of their own and leave
  // their effect in desktop_records. show_number prints the same 32 bits as signed decimal and as
  // unsigned hex.
  EXPECT_EQ(lines, std::vector<std::string>({"TP show_number: Number : -1 ( $ffffffff )", "TP message_box hello",
                                             "TP confirm answered Yes without a dialog"}));
  // The seven values are recorded in the order they are popped, so the last one pushed, 7, comes
  // first.
  EXPECT_EQ(r.thread.desktop_records.resource_transform, (std::array<std::int32_t, 7>{7, 6, 5, 4, 3, 2, 1}));
  // The record is a flag, so the 5 passed in reads back as true.
  EXPECT_TRUE(r.thread.desktop_records.memory_mode);
}

TEST(ExtendedOpcodes, AHostedConfirmWaitsForTheAnswer) {
  FakeRuntime runtime;
  runtime.hosted = true;
  OpRun r = run("push_string \"quit?\"\npush_byte 1\nconfirm\npush_byte 7", runtime);
  // The pass stops inside confirm with the request queued, so push_byte 7 has not run yet.
  EXPECT_EQ(r.result.outcome, StepOutcome::WaitingForHost);
  ASSERT_EQ(runtime.host_requests.size(), 1u);
  const auto& confirm = std::get<ConfirmHostRequest>(runtime.host_requests[0].request);
  EXPECT_EQ(confirm.message, "quit?");
  EXPECT_TRUE(confirm.default_yes);
  // The answer is matched by the request's id, and its value 0 becomes the result of confirm. The
  // next pass carries on after confirm, which gives 0 and then 7.
  ASSERT_TRUE(runtime.answer_host_request(r.thread, runtime.host_requests[0].id, HostResponse{{VmValue::Int(0)}, {}}));
  EXPECT_EQ(run_scheduler_pass(r.thread, runtime, steps_config(100)).outcome, StepOutcome::Completed);
  EXPECT_EQ(stack_ints(r.thread), std::vector<std::int32_t>({0, 7}));
}

TEST(ExtendedOpcodes, Opcodes72And76StayUnknown) {
  for (const char* byte : {".bytes 72", ".bytes 76"}) {
    SCOPED_TRACE(byte);
    FakeRuntime runtime;
    // Strict mode is needed for this outcome to be asked for. The opcodes are written as raw
    // bytes, and the pass must stop at them with UnknownOpcode.
    EXPECT_EQ(run(byte, runtime, true).result.outcome, StepOutcome::UnknownOpcode);
  }
}

}  // namespace
}  // namespace quillmere::vm
