// Opcode 0xD0 through the interpreter: refused ids, argument popping and pushing, the families not
// built yet, argument kinds, the status map and the VM memory blocks of the library.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quillmere-vm/src/logic/logic_dispatch.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/logic/logic_fixtures.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::stack_ints;
using testing::steps_config;
using testing::thread_running;
using testing::word_at;

// An address that names no memory: above the plain range, outside both windows and the heap.
constexpr std::uint32_t kInvalidAddress = 0x3F000000;

struct ProgramRun {
  VmThread thread;
  SchedulerPassResult result;
};

ProgramRun run(const std::string& body) {
  ProgramRun r{thread_running(body), {}};
  FakeRuntime runtime;
  r.result = run_scheduler_pass(r.thread, runtime, steps_config(100));
  return r;
}

TEST(LogicDispatch, RefusedIdsFailBeforePoppingAnything) {
  for (const int id : {2, 3, 46, 63, 123, 127, 130, 143, 200, 255}) {
    SCOPED_TRACE(id);
    const ProgramRun r = run(fmt::format("push_byte 7\npush_byte 8\nlegacy_3d {}\nret", id));
    EXPECT_EQ(r.result.outcome, StepOutcome::UnknownDispatch);
    EXPECT_EQ(stack_ints(r.thread), std::vector<std::int32_t>({7, 8}));
    // The error the interpreter gets, with the id in two digits.
    VmThread thread = construct_root_vm_thread();
    const auto refused = logic_opcode_d0(thread, static_cast<std::uint16_t>(id));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(vm_error_display(refused.error()), fmt::format("unknown dispatch group=0xd0 id=0x{:02x}", id));
  }
}

TEST(LogicDispatch, OneByteInstructionRunsGridCreate) {
  // The instruction is the last byte of the code, without its id byte: id 0 with a1, a2 and a3.
  const ProgramRun r = run("push_dword 0x1000\npush_byte 0\npush_byte 16\n.bytes D0");
  EXPECT_EQ(stack_ints(r.thread), std::vector<std::int32_t>({1}));
  ASSERT_EQ(r.thread.logic.grids.size(), 1u);
  EXPECT_EQ(r.thread.logic.grids[0].grid.height_scale, 16);
  EXPECT_EQ(word_at(r.thread, 0x1000), r.thread.logic.grids[0].id);
}

TEST(LogicDispatch, PushesFollowTheTable) {
  testing::LogCapture log;
  struct Case {
    const char* body;
    std::vector<std::int32_t> stack;
  };
  const Case cases[] = {
      {"push_byte 7\npush_byte 8\nlegacy_3d 128", {7}},                      // pops one, pushes nothing
      {"push_byte 7\npush_byte 8\nlegacy_3d 129", {7, 1}},                   // pops one, pushes one
      {"push_byte 7\npush_byte 8\npush_byte 9\nlegacy_3d 142", {1}},        // pops three
      {"push_byte 6\npush_byte 7\npush_byte 8\nlegacy_3d 132", {6, 1}},     // pops two
      {"push_byte 9\nlegacy_3d 1", {0}},                                     // grid_delete of no grid
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ProgramRun r = run(std::string(c.body) + "\nret");
    EXPECT_EQ(r.result.outcome, StepOutcome::Completed);
    EXPECT_EQ(stack_ints(r.thread), c.stack);
  }
}

TEST(LogicDispatch, ShortStacksTakeTheRestFromTheRing) {
  testing::LogCapture log;
  for (const char* body : {"push_byte 7\nlegacy_3d 96\nret", "push_byte 7\nlegacy_3d 40\nret",
                           "push_byte 7\nlegacy_3d 33\nret"}) {
    SCOPED_TRACE(body);
    const ProgramRun r = run(body);
    EXPECT_EQ(r.result.outcome, StepOutcome::Completed);
    ASSERT_FALSE(r.thread.value_stack.empty());
    EXPECT_EQ(r.thread.value_stack.back().int_view(), 1u);  // no grid / nothing built
  }
}

TEST(LogicDispatch, IdsNamingNoSpaceOrStateAnswerOneWithoutAWarning) {
  testing::LogCapture log;
  const ProgramRun r = run("push_byte 1\nlegacy_3d 129\npush_byte 1\nlegacy_3d 65\npush_byte 1\nlegacy_3d 128\nret");
  EXPECT_EQ(stack_ints(r.thread), std::vector<std::int32_t>({1, 1}));
  EXPECT_EQ(log.count_containing("not built yet"), 0u);
}

TEST(LogicDispatch, ArgumentsAreReadAsIntegers) {
  // A text for the mode reads as 0: the grid is created.
  VmThread text = construct_root_vm_thread();
  push_value(text, VmValue::Int(0x1000));
  push_value(text, VmValue::Str(VmString("mode")));
  push_value(text, VmValue::Int(16));
  const auto created = logic_opcode_d0(text, 0);
  ASSERT_TRUE(created.has_value() && created->has_value());
  EXPECT_EQ((*created)->as_int(), 1);
  EXPECT_EQ(text.logic.grids.size(), 1u);
  // A mode of 1 creates nothing and leaves the counter.
  const ProgramRun mode = run("push_dword 0x1000\npush_byte 1\npush_byte 16\nlegacy_3d 0\nret");
  EXPECT_EQ(stack_ints(mode.thread), std::vector<std::int32_t>({0}));
  EXPECT_TRUE(mode.thread.logic.grids.empty());
  EXPECT_EQ(mode.thread.logic.next_grid_id, 1u);
  EXPECT_EQ(word_at(mode.thread, 0x1000), 0);
}

TEST(LogicDispatch, GridIdsAreNumberedAndFoundFromTheEnd) {
  const ProgramRun r = run("push_dword 0x1000\npush_byte 0\npush_byte 1\nlegacy_3d 0\n"
                    "push_dword 0x1004\npush_byte 0\npush_byte 2\nlegacy_3d 0\n"
                    "push_byte 1\nlegacy_3d 1\npush_byte 1\nlegacy_3d 1\nret");
  EXPECT_EQ(stack_ints(r.thread), std::vector<std::int32_t>({1, 1, 1, 0}));
  EXPECT_EQ(word_at(r.thread, 0x1000), 1);
  EXPECT_EQ(word_at(r.thread, 0x1004), 2);
  ASSERT_EQ(r.thread.logic.grids.size(), 1u);
  EXPECT_EQ(r.thread.logic.grids[0].id, 2);
}

TEST(LogicDispatch, AddressZeroStoresNothing) {
  VmThread thread = thread_running("push_byte 0\npush_byte 0\npush_byte 0\nlegacy_3d 0\nret");
  ASSERT_TRUE(write_vm_int(thread, 0, 2, 0xA5A5A5A5));
  FakeRuntime runtime;
  EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::Completed);
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({1}));
  EXPECT_EQ(thread.logic.grids.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(word_at(thread, 0)), 0xA5A5A5A5u);
}

TEST(LogicDispatch, FailedMemoryAccessEndsTheInstructionAndKeepsTheChange) {
  const ProgramRun r = run(fmt::format("push_dword {}\npush_byte 0\npush_byte 0\nlegacy_3d 0\npush_byte 5\nret", kInvalidAddress));
  EXPECT_EQ(r.result.outcome, StepOutcome::Error);
  EXPECT_TRUE(r.thread.value_stack.empty());
  EXPECT_EQ(r.thread.logic.grids.size(), 1u);  // created before the write failed
}

TEST(LogicDispatch, StatusValues) {
  const std::pair<std::uint32_t, std::int32_t> cases[] = {
      {0, 0},           {0xFFFFFFFE, -2}, {0xFFFFFFFF, -1},  {0x80000000, 1},  {0x80000002, 3},
      {0x80000007, 8},  {0x8000000B, 12}, {0x8000000C, -1},  {0x90000002, 16}, {0x90000003, 17},
      {0x90000000, -1}, {0xA0000000, 1},  {0xA0000001, 18},  {0xA0000002, 19}, {0xA0000003, 20},
      {0xA0000004, 8},  {0xA0000005, 21}, {0xA0000006, 22},  {0xA0000007, -1}, {1, -1},
      {0x7FFFFFFF, -1},
  };
  for (const auto& [status, value] : cases) EXPECT_EQ(logic_status_value(status), value) << std::hex << status;
}

TEST(LogicDispatch, MemoryBlocks) {
  VmThread thread = construct_root_vm_thread();
  // A read of nothing never looks at the address; a read of something does.
  const auto nothing = logic_read_vm_bytes(thread, kInvalidAddress, 0);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
  EXPECT_FALSE(logic_read_vm_bytes(thread, kInvalidAddress, 4).has_value());

  // Words are little-endian, in order; an empty list writes nothing, even at a bad address.
  const std::vector<std::int32_t> words = {1, -2, 0x01020304};
  ASSERT_TRUE(logic_write_vm_i32s(thread, 0x2000, words).has_value());
  const auto bytes = logic_read_vm_bytes(thread, 0x2000, 12);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, std::vector<std::uint8_t>({1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1}));
  EXPECT_EQ(logic_read_vm_i32s(thread, 0x2000, 3).value(), words);
  EXPECT_TRUE(logic_write_vm_i32s(thread, kInvalidAddress, {}).has_value());
  EXPECT_FALSE(logic_write_vm_i32s(thread, kInvalidAddress, words).has_value());

  // A write into window 2 raises its high-water mark.
  thread.window2_mark = 0;
  ASSERT_TRUE(logic_write_vm_i32s(thread, 0x08000010, words).has_value());
  EXPECT_EQ(thread.window2_mark, 0x1Cu);
}

}  // namespace
}  // namespace quillmere::vm
