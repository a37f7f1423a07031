// Child threads and asynchronous programs created from a program.

#include <gtest/gtest.h>

#include "quillmere-vm/src/threads/async_program.hpp"
#include "quillmere-vm/src/threads/child_thread.hpp"
#include "quillmere-vm/src/threads/local_window.hpp"
#include "quillmere-vm/src/threads/thread_regions.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::steps_config;

// A main module of 0x10000 bytes whose code at `child` (code address 1) stores 77 at 0x2000 and in its
// frame, then ends. Its first function starts at code address 0 (the push_offset names it), so code
// addresses map to program offsets + 16.
constexpr const char* kMain =
    "main: ret\n"
    "child: push_dword 0x2000\npush_dword 77\nop_store_imm 0x80, 0\n"
    "push_base_offset 4\npush_dword 5\nop_store_imm 0x80, 0\nret\n"
    "push_offset main\n.zero 0xFFE2\nret";

TEST(ChildThread, RunsOwnerCodeWithItsOwnStackRegion) {
  FakeRuntime runtime;
  VmThread root = testing::thread_running(kMain);
  ASSERT_EQ(code_used_end(root), 0x10000u);
  const auto id = create_child_thread(root, 4096, 0x1000, 0x1000, 1, false);
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, 2);
  ASSERT_EQ(root.task_list.size(), 1u);
  const VmThread& child = *root.task_list[0].thread;
  EXPECT_EQ(child.instruction_index, 1u);
  EXPECT_EQ(child.frame_base, 0x3F000u);
  EXPECT_EQ(child.code_region_start, 0x7F000u);
  EXPECT_EQ(child.owner_thread, 1u);
  EXPECT_EQ(child.cthread.parent_link, 2);
  EXPECT_EQ(root.cthread.next_link, 3);
  EXPECT_EQ(frame_limit(root), 0x3F000u);

  // The child stores 77 at 0x2000 and 5 in its own frame, then ends.
  const SchedulerPassResult result = run_scheduler_pass(root, runtime, steps_config(100));
  EXPECT_EQ(read_vm_int(root, 0x2000, 2).value_or(0), 77u);
  EXPECT_EQ(result.outcome, StepOutcome::Completed);
}

TEST(ChildThread, ACompletedChildGivesItsRegionsBack) {
  FakeRuntime runtime;
  VmThread root = testing::thread_running(
      "main: ret\nchild: push_dword 0x2000\npush_dword 78\nop_store_imm 0x80, 0\nret\npush_offset main\n.zero 0xFFEC\nret");
  ASSERT_TRUE(create_child_thread(root, 4096, 0x1000, 0x1000, 1, false).has_value());
  const SchedulerPassResult result = run_scheduler_pass(root, runtime, steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::Completed);
  EXPECT_EQ(read_vm_int(root, 0x2000, 2).value_or(0), 78u);
  EXPECT_TRUE(root.task_list.empty());
  EXPECT_EQ(root.thread_regions->live_regions, 0u);
  // The next child finds the first region again.
  ASSERT_TRUE(create_child_thread(root, 4096, 0x1000, 0x1000, 1, false).has_value());
  EXPECT_EQ(root.task_list.back().thread->code_region_start, 0x7F000u);
}

TEST(ChildThread, AnEndedChildLeavesItsExclusionSections) {
  FakeRuntime runtime;
  VmThread root = testing::thread_running(
      "main: ret\nchild: push_dword 0x2000\npush_dword 78\nop_store_imm 0x80, 0\nret\npush_offset main\n.zero 0xFFEC\nret");
  const auto id = create_child_thread(root, 4096, 0x1000, 0x1000, 1, false);
  ASSERT_TRUE(id.has_value());
  {
    // The child holds "door" (capacity 1) and waits on "gate" ahead of the root thread.
    auto state = root.system80->lock();
    ASSERT_EQ(exclusion_create(*state, "door", 1), 1);
    ASSERT_EQ(exclusion_create(*state, "gate", 0), 1);
    const auto [queued, door] = exclusion_enqueue(*state, "door", *id, 0);
    ASSERT_EQ(exclusion_try_acquire(*state, door, *id), 0u);
    (void)exclusion_enqueue(*state, "gate", *id, 9);
    (void)exclusion_enqueue(*state, "gate", 1, 1);
  }
  ASSERT_EQ(run_scheduler_pass(root, runtime, steps_config(100)).outcome, StepOutcome::Completed);
  ASSERT_TRUE(root.task_list.empty());
  auto state = root.system80->lock();
  EXPECT_TRUE(state->exclusion_sections.at("door").holders.empty());
  EXPECT_EQ(state->exclusion_sections.at("gate").waiters, (std::vector<ExclusionWaiter>{{1, 1}}));
  EXPECT_EQ(exclusion_query(*state, "door", 0), 0u);
}

TEST(ChildThread, RefusedCreations) {
  VmThread root = testing::thread_running(kMain);
  const auto past_end = create_child_thread(root, 4096, 0x1000, 0x1000, 0x80000, false);
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error(), "チャイルドスレッドの初期IPにコード領域のサイズを超える値 $80000 が設定されました");
  // Its regions stay reserved: the next child is carved below them.
  ASSERT_TRUE(create_child_thread(root, 4096, 0x1000, 0x1000, 1, false).has_value());
  EXPECT_EQ(root.task_list.back().thread->code_region_start, 0x7E000u);
  EXPECT_EQ(root.task_list.back().thread->thread_id, 3u);

  // Beyond the main module: taken relative to the current program, where no code is.
  const auto not_an_instruction = create_child_thread(root, 4096, 0x1000, 0x1000, 0x70000, false);
  ASSERT_FALSE(not_an_instruction.has_value());
  EXPECT_EQ(not_an_instruction.error(), "jump target 0x00070010 is not an instruction");
  const auto too_big = create_child_thread(root, 4096, 0x80000, 0x1000, 1, false);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "指定されたサイズ [ 524288 ] のコード領域を親スレッドに確保することができません");
}

TEST(AsyncProgram, ProgramsComeFromValuesOrStoredValues) {
  VmThread root = testing::thread_running("ret");
  const ProgramRef other = testing::assemble_ref("push_byte 1\nret", "other._tp");
  EXPECT_FALSE(create_async_program(root, VmValue::Int(0x100), {}, false, 0, false).has_value());
  ASSERT_TRUE(store_vm_value(root, 0x100, 2, VmValue::Program(other)));
  EXPECT_EQ(create_async_program(root, VmValue::Int(0x100), {}, false, 0, false), 2);
  EXPECT_EQ(create_async_program(root, VmValue::Program(other), {}, false, 0, false), 3);
  ASSERT_EQ(root.task_list.size(), 2u);
  EXPECT_EQ(root.task_list[0].name, "other._tp");
  ASSERT_TRUE(root.task_list[0].thread->local_window.has_value());
  EXPECT_EQ(root.task_list[0].thread->local_window->bytes.size(), 3u);  // its code image: 00 01 17
}

// A child thread and its owner change windows twice per slice. The window in memory is measured below
// its marks, which every write raises, so a slice that wrote a few bytes moves a few bytes however many
// times the pair changes places. The byte planted past the marks (no write could leave one there) shows
// the bound: a measure of the whole window would carry it into every saved window.
TEST(ChildThread, OwnerWindowExchangesMeasureTheWindowBelowItsMarks) {
  VmThread owner = construct_vm_thread(MemoryBuffer(), {});
  owner.thread_id = 1;
  owner.local_window = LocalWindow{{1, 2, 3}, 2};  // window 1: 01 02, code window: 03
  VmThread child = construct_vm_thread(MemoryBuffer::zeroed(kLocalWindowEnd), {});
  child.thread_id = 2;
  child.owner_thread = 1;
  // The child's own window as its slice loaded it: 9 9 in window 1, nothing in its code window.
  child.memory.data()[kLocalWindowBase] = 9;
  child.memory.data()[kLocalWindowBase + 1] = 9;
  child.window2_mark = 2;
  child.window1_mark = 0;
  child.memory.data()[kLocalWindowBase + kLocalWindowHalf - 1] = 0xEE;

  for (std::uint32_t hop = 0; hop < 1000; ++hop) {
    exchange_owner_local_window(owner, {}, child);
    ASSERT_EQ(owner.local_window->bytes, (std::vector<std::uint8_t>{9, 9})) << "hop " << hop;
    ASSERT_EQ(owner.local_window->first_half_len, 2u);
    // The slice writes one word of the owner's window 1 (a frame address).
    ASSERT_TRUE(write_vm_int(child, 0x08000000 | (8 + 4 * hop), 2, 0x7F000100 + hop).has_value());
    exchange_owner_local_window(owner, {}, child);
    ASSERT_EQ(owner.local_window->first_half_len, 12 + 4 * hop) << "hop " << hop;
    ASSERT_EQ(owner.local_window->bytes.size(), 13 + 4 * hop);
    ASSERT_EQ(child.window2_mark, 2u);
    ASSERT_EQ(child.window1_mark, 0u);
  }
  const std::vector<std::uint8_t>& saved = owner.local_window->bytes;
  EXPECT_EQ(std::vector<std::uint8_t>(saved.begin(), saved.begin() + 8), (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(saved[8], 0x00);
  EXPECT_EQ(saved[9], 0x01);
  EXPECT_EQ(std::vector<std::uint8_t>(saved.begin() + 8 + 4 * 999, saved.end()),
            (std::vector<std::uint8_t>{0xE7, 0x04, 0x00, 0x7F, 3}));  // 0x7F000100 + 999, then the code window
  EXPECT_EQ(saved.back(), 3);
  EXPECT_EQ(child.memory.data()[kLocalWindowBase], 9);
  EXPECT_EQ(child.memory.data()[kLocalWindowBase + 2], 0);  // the owner's bytes were zeroed behind it
}

TEST(ChildThread, CreationsCountTowardThePassBudget) {
  // A loop of seven instructions that creates a child thread (regions of 0 bytes never run out) each
  // round. Each creation fills the new thread's 4096-value stack mirror, charged as 1536 steps, so the
  // pass's 20,000 steps end on the 13th creation (12 x 1543 + 1541 steps), not after 2,857.
  FakeRuntime runtime;
  VmThread root = testing::thread_running(
      "loop: push_dword 4096\npush_byte 0\npush_byte 0\npush_byte 0\nsys2 0x44\ndrop\njmp_rel loop\nret");
  const SchedulerPassResult result = run_scheduler_pass(root, runtime, steps_config(20000));
  EXPECT_EQ(result.outcome, StepOutcome::WatchdogExceeded);
  EXPECT_EQ(root.task_list.size(), 13u);
  EXPECT_EQ(result.steps, 12u * 7 + 5);  // it ends on the instruction of the 13th creation
}

}  // namespace
}  // namespace quillmere::vm
