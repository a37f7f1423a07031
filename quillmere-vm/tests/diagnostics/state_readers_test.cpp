/*
 * Checks the functions that turn a VmThread's state into labels, call frames, instruction text,
 * event lines, task lists, top counts and a memory summary. The tests write straight into the
 * fields a reader looks at, mostly on a thread from thread_with_slots(), and compare the result
 * with values worked out by hand. For frames, instructions and event lines a limit keeps the
 * newest entries and returns them oldest first. A slot number outside the program table yields
 * "<anonymous>" instead of failing, which is why the tests use slots 4, 5, 7 and 9 on a thread
 * with three slots.
 */
#include "quillmere-vm/src/diagnostics/state_readers.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "quillmere-vm/src/diagnostics/thread_diagnostics.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::assemble_ref;

// A thread whose slot 0 holds "main._tp" (three instructions), slot 1 a program without a name and slot 2
// a program named "".
VmThread thread_with_slots() {
  VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(16), {});
  thread.programs.push_back(assemble_ref("push_byte 5\npush_dword 0x1234\nret", "main._tp"));
  // The assembled program is copied into an object of its own, so the name can be reset before the
  // slot takes it.
  auto anonymous = std::make_shared<script::TpProgram>(*assemble_ref("ret"));
  anonymous->script_name.reset();
  thread.programs.push_back(anonymous);
  thread.programs.push_back(assemble_ref("ret", ""));
  return thread;
}

TEST(StateReaders, SlotNamesFollowTheLabelRule) {
  VmThread thread = thread_with_slots();
  EXPECT_EQ(slot_label(thread, 0), "main._tp");
  // A missing name and an empty name stay distinct: the first becomes the placeholder, the second
  // is returned as it is. Slot 7 lies past the three slots and gets the placeholder too.
  EXPECT_EQ(slot_label(thread, 1), "<anonymous>");
  EXPECT_EQ(slot_label(thread, 2), "");
  EXPECT_EQ(slot_label(thread, 7), "<anonymous>");
  thread.current_program = 9;
  EXPECT_EQ(current_program_label(thread), "<anonymous>");
}

TEST(StateReaders, CallFramesAreTheNewestOldestFirst) {
  VmThread thread = thread_with_slots();
  // The return index doubles as a serial number: of 0 to 39, the newest 32 are 8 to 39. Asking for
  // 100 gives the same 32, so the reader has a cap of its own.
  for (std::size_t i = 0; i < 40; ++i) thread.call_stack.push_back(CallFrame{0, i, 0});
  for (const std::size_t n : {std::size_t{32}, std::size_t{100}}) {
    const auto frames = recent_call_frames(thread, n);
    ASSERT_EQ(frames.size(), 32u);
    EXPECT_EQ(frames.front().return_index, 8u);
    EXPECT_EQ(frames.back().return_index, 39u);
  }
  EXPECT_TRUE(recent_call_frames(thread, 0).empty());

  // Index 3 equals the program's instruction count: no offset. Index 1 is the second instruction.
  thread.call_stack = {CallFrame{0, 1, 0}, CallFrame{0, 3, 0}, CallFrame{5, 0, 0}};
  // The offset comes from the instruction at the return index in the frame's program. Slot 5 has
  // no program, so that frame keeps its place in the list but has neither a name nor a valid
  // offset.
  const auto frames = recent_call_frames(thread, 32);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].offset_valid);
  EXPECT_EQ(frames[0].code_offset, (*thread.programs[0]->instructions)[1].offset);
  EXPECT_FALSE(frames[1].offset_valid);
  EXPECT_EQ(frames[2].program, "<anonymous>");
  EXPECT_FALSE(frames[2].offset_valid);
}

TEST(StateReaders, InstructionsInDisplayForm) {
  VmThread thread = thread_with_slots();
  thread.instruction_ring.push(RingEntry{0, 0, 16});
  thread.instruction_ring.push(RingEntry{0, 1, 18});
  thread.instruction_ring.push(RingEntry{0, 3, 99});
  thread.instruction_ring.push(RingEntry{4, 0, 0});
  // An entry that cannot be resolved still yields a line, with "?" as its text: index 3 is past
  // the three instructions, and slot 4 does not exist. The offset is the one recorded in the ring
  // entry, such as 18 for the second.
  const auto lines = recent_instructions(thread, 64);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "push_byte 5");
  EXPECT_EQ(lines[1].text, "push_dword 0x1234");
  EXPECT_EQ(lines[1].code_offset, 18u);
  EXPECT_EQ(lines[2].text, "?");
  EXPECT_EQ(lines[2].instruction_index, 3u);
  EXPECT_EQ(lines[3].program, "<anonymous>");
  EXPECT_EQ(lines[3].text, "?");

  // The offset serves as a serial number here. After offsets 0 to 69 the newest 64 are 6 to 69,
  // which pushes the four earlier entries out of the result, and the newest two are 68 and 69.
  for (std::uint64_t i = 0; i < 70; ++i) thread.instruction_ring.push(RingEntry{0, 0, i});
  const auto all = recent_instructions(thread, 64);
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front().code_offset, 6u);
  EXPECT_EQ(recent_instructions(thread, 2).front().code_offset, 68u);
}

TEST(StateReaders, EventLinesAndTasks) {
  VmThread thread = thread_with_slots();
  for (int i = 0; i < 10; ++i) push_recent_vm_line(thread, "line " + std::to_string(i));
  const auto lines = recent_event_lines(thread, 32);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(recent_event_lines(thread, 3), (std::vector<std::string>{"line 7", "line 8", "line 9"}));

  // The task's fields are set before the move, because afterwards the task entry owns the thread
  // and this pointer is empty.
  auto task = std::make_unique<VmThread>(thread_with_slots());
  task->thread_id = 4;
  task->instruction_index = 2;
  task->halted = 1;
  thread.task_list.push_back(TaskEntry{"worker", std::move(task), 0, 1});
  // A task without a thread must still be listed, with the placeholder as its program.
  thread.task_list.push_back(TaskEntry{"empty", nullptr, 1, 0});
  const auto tasks = task_summaries(thread, 32);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].name, "worker");
  EXPECT_EQ(tasks[0].program, "main._tp");
  EXPECT_EQ(tasks[0].instruction_index, 2u);
  EXPECT_EQ(tasks[0].thread_id, 4);
  EXPECT_EQ(tasks[0].finished, 1);
  EXPECT_EQ(tasks[0].halted, 1);
  EXPECT_EQ(tasks[1].program, "<anonymous>");
  EXPECT_EQ(task_summaries(thread, 1).size(), 1u);
}

TEST(StateReaders, TopCountsKeepTheHighestTiesByKey) {
  // The limit picks by count, but the result is a map and so is ordered by key. With a limit of 2
  // the two fives win; a limit of 3 adds "a" with 3, and "d" with 1 stays out.
  const std::map<std::string, std::uint64_t> counts{{"a", 3}, {"b", 5}, {"c", 5}, {"d", 1}};
  EXPECT_EQ(top_counts(counts, 2), (std::map<std::string, std::uint64_t>{{"b", 5}, {"c", 5}}));
  EXPECT_EQ(top_counts(counts, 3), (std::map<std::string, std::uint64_t>{{"a", 3}, {"b", 5}, {"c", 5}}));
  EXPECT_TRUE(top_counts(counts, 0).empty());
  // A key that is a prefix of another wins a tie.
  EXPECT_EQ(top_counts({{"ab", 2}, {"a", 2}}, 1), (std::map<std::string, std::uint64_t>{{"a", 2}}));

  // 100 distinct keys and a limit of 500 show that the result is capped at 64 whatever the caller
  // asks for.
  std::map<std::string, std::uint64_t> many;
  for (int i = 0; i < 100; ++i) many.emplace(std::to_string(1000 + i), static_cast<std::uint64_t>(i));
  EXPECT_EQ(top_counts(many, 500).size(), 64u);

  VmThread thread = thread_with_slots();
  count_dispatch(thread, DispatchSource::Sys, 0x80, 0x1B);
  EXPECT_EQ(top_unsupported_instructions(thread, 32), (std::map<std::string, std::uint64_t>{{"sys:0x80:0x1B", 1}}));
}

// The hash of (address, value) words computed byte by byte here, apart from the reader's code.
std::uint64_t reference_fnv1a(std::initializer_list<std::uint32_t> words) {
  // Start value and multiplier are the standard 64-bit FNV-1a constants; the unsigned product
  // wraps modulo 2^64, as the hash requires.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const std::uint32_t word : words) {
    // Shifts fix the order at low byte first on any host: 0x104 is hashed as 04 01 00 00.
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                   static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    for (const std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ull;
  }
  return hash;
}

TEST(StateReaders, MemorySummary) {
  VmThread thread = thread_with_slots();
  thread.shadow_values.insert_or_assign(0x100, VmValue::Int(0));
  thread.shadow_values.insert_or_assign(0x104, VmValue::Int(-1));
  thread.shadow_values.insert_or_assign(0x108, VmValue::Str("text"));
  thread.shadow_values.insert_or_assign(0x10C, VmValue::Program(thread.programs[0]));
  thread.read_flag_tables["seen"] = ReadFlagTable{12, {0xFF, 0x0F}};
  thread.read_flag_tables["read"] = ReadFlagTable{8, {0x81}};
  thread.handle_tables[1] = {0, 5, 9, 0};
  thread.heap_allocations[0x10] = 4;
  thread.program_flags = {1, 0, 1};
  push_value(thread, VmValue::Int(1));

  // The Program value counts towards the four overlay entries but is neither numeric nor a string.
  // The flag tables hold 12 + 8 = 20 bits, of which 12 + 2 = 14 are set. Heap class 1 has two
  // non-zero handles, hence two live slots.
  const VmMemorySummary summary = summarize_vm_memory(thread);
  EXPECT_EQ(summary.overlay_entries, 4u);
  EXPECT_EQ(summary.numeric_entries, 2u);
  EXPECT_EQ(summary.string_entries, 1u);
  // Zero is left out of the samples, so 0x100 is missing here, yet it still enters the hash below.
  // There -1 is hashed as the 32-bit word 0xFFFFFFFF.
  ASSERT_EQ(summary.value_samples.size(), 1u);
  EXPECT_EQ(summary.value_samples[0], (std::pair<std::string, std::int64_t>{"0x00000104", -1}));
  EXPECT_EQ(summary.values_fnv1a, reference_fnv1a({0x100, 0, 0x104, 0xFFFFFFFF}));
  EXPECT_EQ(summary.read_flag_table_count, 2u);
  EXPECT_EQ(summary.read_flag_bits, 20u);
  EXPECT_EQ(summary.read_flag_set_bits, 14u);
  EXPECT_EQ(summary.heap_live_slots, (std::array<std::uint64_t, kHeapClassCount>{0, 2, 0, 0, 0}));
  EXPECT_EQ(summary.heap_allocations, 1u);
  EXPECT_EQ(summary.stack_len, 1u);
  EXPECT_EQ(summary.global_config_size, 1024u);
  EXPECT_EQ(loaded_program_count(thread), 2u);

  // A Ptr is zero-extended; at most 64 samples are kept.
  VmThread many = thread_with_slots();
  many.shadow_values.insert_or_assign(0x10, VmValue::Ptr(0xFFFFFFFF));
  // Addresses four apart give 100 separate entries, 101 with the Ptr. The cap applies to the
  // samples and not to the numeric count, and the Ptr reads as 4294967295 where an Int with the
  // same bits would read as -1.
  for (std::uint32_t i = 0; i < 100; ++i) many.shadow_values.insert_or_assign(0x100 + 4 * i, VmValue::Int(1));
  const VmMemorySummary capped = summarize_vm_memory(many);
  EXPECT_EQ(capped.value_samples.size(), 64u);
  EXPECT_EQ(capped.value_samples[0].second, 0xFFFFFFFFll);
  EXPECT_EQ(capped.numeric_entries, 101u);
}

TEST(StateReaders, ClockJumpThreshold) {
  VmThread thread = thread_with_slots();
  EXPECT_EQ(clock_jump_threshold(thread), 500u);
  // The reader must see a change made after construction, so it has to take the value from this
  // shared state at the time of the call.
  thread.system81->lock()->clock_jump_threshold_ms = 60000;
  EXPECT_EQ(clock_jump_threshold(thread), 60000u);
}

}  // namespace
}  // namespace quillmere::vm
