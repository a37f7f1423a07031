// Code addresses, program installation, thread regions and local windows.

#include <gtest/gtest.h>

#include "quillmere-vm/src/interpreter/code_space.hpp"
#include "quillmere-vm/src/threads/local_window.hpp"
#include "quillmere-vm/src/threads/thread_regions.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::assemble_ref;

// A thread whose slots are the given programs at the given bases.
VmThread thread_with_slots(std::vector<std::pair<ProgramRef, std::uint32_t>> slots) {
  // Code area of 0x80000 bytes and data area of 0x40000, the sizes the region tests also count
  // down from.
  VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
  for (auto& [program, base] : slots) {
    // The three vectors run in parallel and share one slot index, so each program needs a push to
    // all of them. The order of the pushes also gives the age of a slot: a higher index is newer.
    thread.programs.push_back(program);
    thread.program_bases.push_back(base);
    thread.program_flags.push_back(1);
  }
  return thread;
}

// An address maps to a program offset as address - slot base + 16. For 0x4010 with the module
// based at 0x4000 that is 0x10 + 16 = 32 in slot 1. 0x5000 lies past the end of the module, whose
// image is about 0x800 bytes, so the lookup finds no slot and the two resolvers differ: the jump
// form gives 0x5000 + 16 - 0x4000 = 0x1010, the call form leaves 0x5000 as it is.
TEST(CodeSpace, AddressesResolveToTheSlotThatHoldsThem) {
  // The first function (a push_offset target) starts right after the 16-byte header, so program
  // offsets are code addresses + 16.
  const ProgramRef main = assemble_ref(".func main\nret\npush_offset main\n.zero 0x1FA\nret");
  const ProgramRef module = assemble_ref(".func f\nret\npush_offset f\n.zero 0x7FA\nret");
  VmThread thread = thread_with_slots({{main, 0}, {module, 0x4000}});
  EXPECT_EQ(find_code_slot(thread, 0x4010), (CodeLocation{1, 0x10 + 16}));
  EXPECT_EQ(find_code_slot(thread, 0x4000), (CodeLocation{1, 16}));
  EXPECT_EQ(find_code_slot(thread, 0x0005), (CodeLocation{0, 5 + 16}));
  EXPECT_FALSE(find_code_slot(thread, 0x5000).has_value());
  // Outside every slot: jumps rebase the address on the current slot, calls keep it.
  EXPECT_EQ(resolve_code_address(thread, 1, 0x5000), (CodeLocation{1, 0x5000 + 16 - 0x4000}));
  EXPECT_EQ(resolve_call_target(thread, 1, 0x5000), (CodeLocation{1, 0x5000}));
}

TEST(CodeSpace, AnInstructionStartInAnOlderOverlappingSlotWins) {
  // Both at base 0: at code address 1 the older slot has an instruction (push_byte), the newer one
  // is in the middle of push_word's operand.
  const ProgramRef older = assemble_ref(".func a\nret\npush_byte 1\npush_offset a\nret");
  const ProgramRef newer = assemble_ref(".func b\npush_word 7\npush_offset b\nret");
  // The older program goes in first, as slot 0. Its ret fills address 0 and its push_byte starts
  // at address 1, which is program offset 17. The newer push_word covers addresses 0 to 2, so
  // address 1 is no instruction start there and being newer does not help it.
  VmThread thread = thread_with_slots({{older, 0}, {newer, 0}});
  EXPECT_EQ(find_code_slot(thread, 1), (CodeLocation{0, 17}));
  EXPECT_EQ(find_code_slot(thread, 0), (CodeLocation{1, 16}));  // both start one: the newest
}

TEST(CodeSpace, ImagesAreClippedAtTheEndOfTheCodeWindow) {
  VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
  // Twice the size of the window, which runs from 0x900000 up to but not including 0xA00000. The
  // mark must show the clipped end, 0x100000, and not the length of the image.
  std::vector<std::uint8_t> image(0x200000, 0x5A);
  write_code_image(thread, 0, image);
  EXPECT_EQ(thread.memory[0x900000], 0x5A);
  EXPECT_EQ(thread.memory[0x9FFFFF], 0x5A);
  EXPECT_EQ(thread.memory[0xA00000], 0);
  EXPECT_EQ(thread.window1_mark, 0x100000u);
  write_code_image(thread, 0x100000, image);  // starts at the window's end: nothing
  EXPECT_EQ(thread.memory[0xA00000], 0);
}

TEST(ProgramInstallation, InstallingResetsTheThreadAndLoadsTheImage) {
  VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
  // Each field below gets a value that differs from what installation leaves behind, so a reset
  // that is skipped shows up as a failed check.
  push_value(thread, VmValue::Int(5));
  thread.halted = 1;
  thread.request_byte = 1;
  thread.host_wait = 4;
  thread.instruction_index = 9;
  thread.pending_result = std::make_unique<SchedulerPassResult>();
  thread.procedure_callbacks.push_back({VmValue::Int(1), VmValue::Int(0), VmValue::Int(0)});
  thread.clock_base = 5000;
  thread.clock_elapsed_ms = 70;
  // The image is 2 + 1 + 0xFFFD = 0x10000 bytes: push_byte with its operand, ret, then the zeros.
  // All the size checks below expect this one number.
  load_root_program(thread, assemble_ref("push_byte 0x42\nret\n.zero 0xFFFD", "main._tp"));
  EXPECT_TRUE(thread.procedure_callbacks.empty());
  EXPECT_EQ(thread.clock_base, 0u);         // the first clock word restarts
  EXPECT_EQ(thread.clock_elapsed_ms, 70u);  // the elapsed word is the runtime's, not the program's
  EXPECT_TRUE(thread.value_stack.empty());
  EXPECT_EQ(thread.halted, 0);
  EXPECT_EQ(thread.request_byte, 255);
  EXPECT_EQ(thread.host_wait, -2);
  EXPECT_EQ(thread.instruction_index, 0u);
  EXPECT_FALSE(thread.pending_result);
  EXPECT_EQ(thread.program_names.at("main._tp"), 0u);
  // Width 1 reads a little-endian word. The bytes at address 0 are the opcode 0x00 and the operand
  // 0x42, which read as 0x4200.
  EXPECT_EQ(read_vm_int(thread, 0x04000000, 1).value_or(0), 0x4200u);  // push_byte 0x42 at code address 0
  EXPECT_EQ(code_used_end(thread), 0x10000u);
  EXPECT_EQ(thread.cthread.code_used_end, 0x10000u);
  EXPECT_EQ(thread.cthread.module_count, 1u);
  EXPECT_EQ(code_bytes_in_use(thread), 0x10000u);
  // The floor is the end of the root program. Child code regions are carved from the top of the
  // area down to this address and no lower.
  EXPECT_EQ(thread.thread_regions->code_floor, 0x10000);
}

// A child thread holding regions reserved under `id`.
VmThread child_holding(const VmThread& owner, std::uint32_t id) {
  VmThread child = construct_vm_thread(MemoryBuffer(), {});
  // Owner and child refer to the same region table, so a release made through the child is visible
  // in the owner's live_regions.
  child.thread_regions = owner.thread_regions;
  child.region_id = id;
  return child;
}

TEST(ThreadRegions, ChildRegionsAreCarvedFirstFitFromTheTop) {
  VmThread root = init_vm_state(0x80000, 0x40000, 4096);
  load_root_program(root, assemble_ref("ret\n.zero 0xFFFF"));
  EXPECT_EQ(frame_limit(root), 0x40000u);

  // Code and data are carved separately from the tops of their areas: 0x80000 - 0x1000 = 0x7F000
  // and 0x40000 - 0x1000 = 0x3F000. The second child is placed directly below, at 0x7E000 and
  // 0x3F000 - 0x2000 = 0x3D000.
  const auto first = reserve_child_regions(root, 2, 0x1000, 0x1000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->code_start, 0x7F000u);
  EXPECT_EQ(first->data_start, 0x3F000u);
  const auto second = reserve_child_regions(root, 3, 0x1000, 0x2000);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->code_start, 0x7E000u);
  EXPECT_EQ(second->data_start, 0x3D000u);
  // The root's own frames grow up from 0, so their limit is the lowest data region start handed to
  // a child.
  EXPECT_EQ(frame_limit(root), 0x3D000u);

  VmThread first_child = child_holding(root, 2);
  release_thread_region(first_child);
  EXPECT_FALSE(first_child.region_id.has_value());
  EXPECT_EQ(root.thread_regions->live_regions, 1u);
  const auto third = reserve_child_regions(root, 4, 0x1000, 0x1000);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->code_start, 0x7F000u);  // the released gap is used again
  EXPECT_EQ(third->data_start, 0x3F000u);

  VmThread second_child = child_holding(root, 3), third_child = child_holding(root, 4);
  release_thread_region(second_child);
  release_thread_region(third_child);
  EXPECT_EQ(root.thread_regions->live_regions, 0u);
  EXPECT_EQ(frame_limit(root), 0x3D000u);  // the lowest start stays until the next reservation
}

TEST(ThreadRegions, RegionsThatDoNotFitAreRefusedAndReserveNothing) {
  VmThread root = init_vm_state(0x80000, 0x40000, 4096);
  load_root_program(root, assemble_ref("ret\n.zero 0xFFFF"));
  // The free code area is 0x80000 - 0x10000 = 0x70000 bytes, so this request is one byte too
  // large. The message gives the size in decimal: 0x70001 is 458753.
  const auto code = reserve_child_regions(root, 2, 0x70001, 0x1000);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), "指定されたサイズ [ 458753 ] のコード領域を親スレッドに確保することができません");
  // Here the code part would fit and the data part is one byte too large. The code region must not
  // stay reserved after the refusal, which the empty tables below confirm.
  const auto data = reserve_child_regions(root, 3, 0x1000, 0x40001);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error(), "指定されたサイズ [ 262145 ] のスタック領域を親スレッドに確保することができません");
  // A size beyond the whole area never wraps into a region.
  EXPECT_FALSE(reserve_child_regions(root, 4, 0xFFFFF000, 0x1000).has_value());
  EXPECT_TRUE(root.thread_regions->code_regions.empty());
  EXPECT_TRUE(root.thread_regions->data_regions.empty());
  // Exactly the whole free area, which can succeed only if the refused requests left nothing
  // behind. The start lands on the code floor.
  EXPECT_EQ(reserve_child_regions(root, 5, 0x70000, 0x40000).value().code_start, 0x10000u);
}

// The first child gets id 2. At the largest signed 32-bit value the counter stays put instead of
// overflowing to a negative id, so from there on ids repeat.
TEST(ThreadRegions, ThreadIdsCountUpAndSaturate) {
  VmThread root = init_vm_state(0x80000, 0x40000, 4096);
  EXPECT_EQ(draw_thread_id(root), 2);
  EXPECT_EQ(draw_thread_id(root), 3);
  root.next_thread_id = 0x7FFFFFFF;
  EXPECT_EQ(draw_thread_id(root), 0x7FFFFFFF);
  EXPECT_EQ(draw_thread_id(root), 0x7FFFFFFF);
}

TEST(LocalWindow, UsedPartsAreFoundInBlocksFromTheTop) {
  // The window has two halves, each trimmed after its last nonzero byte and then joined. Here the
  // first half keeps 4096 bytes and the second keeps 3, so byte 2 of the second half is found at
  // 4096 + 2 = 4098.
  std::vector<std::uint8_t> window(2 * kLocalWindowHalf, 0);
  EXPECT_TRUE(compact_local_window(window).bytes.empty());
  window[4095] = 7;
  window[kLocalWindowHalf + 2] = 9;
  const LocalWindow saved = compact_local_window(window);
  EXPECT_EQ(saved.first_half_len, 4096u);
  EXPECT_EQ(saved.bytes.size(), 4096u + 3u);
  EXPECT_EQ(saved.bytes[4095], 7);
  EXPECT_EQ(saved.bytes[4098], 9);
}

TEST(LocalWindow, SwappingLoadsTheSavedWindowAndZeroesTheRest) {
  std::vector<std::uint8_t> window(2 * kLocalWindowHalf, 0);
  for (std::size_t i = 0; i < 10000; ++i) window[i] = 1;
  window[kLocalWindowHalf] = 2;
  // first_half_len splits the saved bytes: the three 5s belong to the first half, the 6 to the
  // start of the second.
  LocalWindow saved{{5, 5, 5, 6}, 3};
  std::vector<std::uint8_t> scratch;
  swap_local_window(saved, window, scratch, kLocalWindowHalf, kLocalWindowHalf);
  EXPECT_EQ(window[0], 5);
  EXPECT_EQ(window[2], 5);
  EXPECT_EQ(window[3], 0);  // the longer old contents are gone
  EXPECT_EQ(window[9999], 0);
  EXPECT_EQ(window[kLocalWindowHalf], 6);
  // The same object now holds the window's former contents: 10000 bytes of the first half and one
  // of the second, 10001 together, with the 2 as the last byte.
  EXPECT_EQ(saved.first_half_len, 10000u);
  EXPECT_EQ(saved.bytes.size(), 10001u);
  EXPECT_EQ(saved.bytes.back(), 2);
}

}  // namespace
}  // namespace quillmere::vm
