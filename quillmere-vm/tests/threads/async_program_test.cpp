// Asynchronous programs: creation and ids, the thread chain, the shared state that moves into a slice
// and what stays with each program, and the slice's diagnostics.

#include <gtest/gtest.h>

#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/async_program.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/subprocess.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::steps_config;
using testing::thread_running;

TEST(AsyncProgram, IdsAndTheThreadChain) {
  VmThread root = thread_running("ret");
  // Each thread is reached through the pointer in its task entry, so `first` and `second` stay
  // usable while task_list grows.
  VmThread& first = testing::add_async_program(root, "ret", "a._tp", {VmValue::Int(1), VmValue::Int(2)});
  VmThread& second = testing::add_async_program(root, "ret", "b._tp");
  EXPECT_EQ(first.thread_id, 2u);
  EXPECT_EQ(second.thread_id, 3u);
  // A link holds the thread's id plus one, and 0 ends the chain. Here 3 leads from the root to
  // thread 2, each parent_link of 2 names the root (thread 1), and 4 leads on to thread 3.
  EXPECT_EQ(root.cthread.next_link, 3);
  EXPECT_EQ(first.cthread.parent_link, 2);
  EXPECT_EQ(second.cthread.parent_link, 2);
  EXPECT_EQ(first.cthread.next_link, 4);
  EXPECT_EQ(second.cthread.next_link, 0);
  EXPECT_EQ(root.task_list[0].name, "a._tp");
  EXPECT_EQ(testing::displays(first.message_queue), testing::displays(std::deque<VmValue>({VmValue::Int(1), VmValue::Int(2)})));

  // A finished entry between two live ones is skipped by the chain.
  testing::add_async_program(root, "ret", "c._tp");
  // The flag is set by hand, so the links keep their old values until relink_thread_chain runs.
  // Then `first` goes from 4 (thread 3) to 5 (thread 4, the "c._tp" program), while the root's
  // link stays at 3 because thread 2 is still live.
  root.task_list[1].finished = 1;
  relink_thread_chain(root);
  EXPECT_EQ(first.cthread.next_link, 5);
  EXPECT_EQ(root.cthread.next_link, 3);

  // Nothing is created for a value that names no program.
  EXPECT_FALSE(create_async_program(root, VmValue::Int(0x100), {}, false, 0, false).has_value());
}

// The two programs cover two separate paths. `early` already exists, so set_runtime_profile has to
// reach down into the task list, while `late` must pick the profile up from its parent on
// creation. The comparisons are of shared pointers, so all three threads must hold the same object
// and not an equal copy.
TEST(AsyncProgram, TheRuntimeProfileReachesEveryThread) {
  VmThread root = thread_running("ret");
  VmThread& early = testing::add_async_program(root, "ret", "a._tp");
  auto profile = std::make_shared<const RuntimeProfile>(RuntimeProfile{128, 0x800000, 0x400000, 0});
  set_runtime_profile(root, profile);
  EXPECT_EQ(root.runtime_profile, profile);
  EXPECT_EQ(early.runtime_profile, profile);
  VmThread& late = testing::add_async_program(root, "ret", "b._tp");
  EXPECT_EQ(late.runtime_profile, profile);
}

TEST(AsyncProgram, TypedValuesInTheLocalWindowStayWithTheirProgram) {
  VmThread root = thread_running("ret");
  VmThread& program = testing::add_async_program(root, "ret", "a._tp");
  constexpr std::uint32_t kLocal = 0x08000010;  // window 1: memory 0x800010
  constexpr std::uint32_t kShared = 0x100;
  ASSERT_TRUE(store_vm_value(root, kShared, 2, VmValue::Str(VmString("shared"))));
  ASSERT_TRUE(store_vm_value(root, kLocal, 2, VmValue::Str(VmString("root's"))));

  // Each pair of transfers plays one slice: the shared memory goes into the program, then back to
  // the root. Both sides write a value at the same kLocal address, so a window that travelled with
  // the shared state would show up as the wrong string on one of them.
  transfer_shared_state(root, program);
  EXPECT_EQ(vm_value_display(load_vm_value(program, kShared, 2).value()), "Str(\"shared\")");
  EXPECT_NE(vm_value_display(load_vm_value(program, kLocal, 2).value()), "Str(\"root's\")");
  ASSERT_TRUE(store_vm_value(program, kLocal, 2, VmValue::Str(VmString("program's"))));
  transfer_shared_state(program, root);

  EXPECT_EQ(vm_value_display(load_vm_value(root, kLocal, 2).value()), "Str(\"root's\")");
  EXPECT_EQ(vm_value_display(load_vm_value(root, kShared, 2).value()), "Str(\"shared\")");
  transfer_shared_state(root, program);  // the next slice
  EXPECT_EQ(vm_value_display(load_vm_value(program, kLocal, 2).value()), "Str(\"program's\")");
  EXPECT_EQ(vm_value_display(load_vm_value(program, kShared, 2).value()), "Str(\"shared\")");
  transfer_shared_state(program, root);
  EXPECT_EQ(program.memory.size(), 0u);  // between slices a program holds no memory
}

TEST(AsyncProgram, AProgramSeesItsOwnCodeAsItsCodeSpace) {
  FakeRuntime runtime;
  // The program copies the dword at code address 0x100 (memory 0x900100) to the shared address 0x3000.
  constexpr const char* kReader = "push_dword 0x3000\npush_dword 0x04000100\nload 2\nmove 2\nret\n.zero 0xF0\n.bytes 5A A5 5A A5 5A A5 5A A5 5A A5 5A A5 5A A5 5A A5 5A A5 5A A5 5A A5";
  // The root's own module is 0x201 bytes long, so code address 0x100 lies inside it too and the
  // same address can be read from both programs.
  VmThread root = thread_running("ret\n.zero 0x200");
  const std::uint32_t root_code = read_vm_int(root, 0x04000100, 2).value();
  testing::add_async_program(root, kReader, "reader._tp");
  // The reference is taken before the pass, so the expected bytes do not depend on the task entry
  // still being there once the program has ended.
  const ProgramRef reader = root.task_list[0].thread->programs[0];
  const auto image = reader->code.bytes();
  ASSERT_GE(image.size(), 0x104u);
  // The dword is put together from its lowest byte up. The last byte is widened first so that a
  // value of 0x80 or more is not shifted through the sign bit of an int.
  const std::uint32_t expected = image[0x100] | image[0x101] << 8 | image[0x102] << 16 | std::uint32_t{image[0x103]} << 24;
  // Without this difference the test could pass while the program was reading the root's code.
  ASSERT_NE(expected, root_code);
  run_scheduler_pass(root, runtime, steps_config(100));
  EXPECT_EQ(read_vm_int(root, 0x3000, 2).value(), expected);
  // The root must find its own code at that address again after the slice.
  EXPECT_EQ(read_vm_int(root, 0x04000100, 2).value(), root_code);
}

TEST(AsyncProgram, SampleOfTheManagersWords) {
  VmThread thread = thread_running("ret");
  ASSERT_TRUE(write_vm_int(thread, 0x66C, 2, 3));
  ASSERT_TRUE(write_vm_int(thread, 0x2C10 + 0x1B0 * 2, 2, 1));
  ASSERT_TRUE(write_vm_int(thread, 0x2C18 + 0x1B0 * 79, 2, 1));
  // The body counts are counts of records, not sums: this record holds 7 and still adds only 1.
  // The word at 0x66C, in contrast, is reported as its value, 3. Record 6 has only its second word
  // set, so it is counted but left out of body_records, which lists record 5 alone.
  ASSERT_TRUE(write_vm_int(thread, 0xB310 + 0xC88 * 5, 2, 7));
  ASSERT_TRUE(write_vm_int(thread, 0xB310 + 0xC88 * 6 + 4, 2, 1));
  const PumpSample sample = sample_pump_trace(thread);
  EXPECT_EQ(sample.scenario_pending, 3u);
  EXPECT_EQ(sample.motion_active, 1u);
  EXPECT_EQ(sample.motion_pending, 1u);
  EXPECT_EQ(sample.body_active, 1u);
  EXPECT_EQ(sample.body_pending, 1u);
  EXPECT_EQ(sample.body_records, "5:[0x00000007,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000]");

  // Memory that ends early reads as zeros.
  VmThread empty = construct_vm_thread(MemoryBuffer(), {});
  EXPECT_EQ(sample_pump_trace(empty).scenario_pending, 0u);
}

TEST(AsyncProgram, TheMessageWindowHookActsOnlyAtItsOffsetsInItsProgram) {
  testing::LogCapture log;
  VmThread thread = thread_running("ret", "msgwndctrl._tp#instance=3");
  thread.frame_base = 0x800;
  // Three calls must give one event. The "#instance=3" suffix does not keep the program's name
  // from matching, while the next offset and another program stay silent.
  msgwnd_loop_hook(thread, 0x1072);
  msgwnd_loop_hook(thread, 0x1073);
  VmThread other = thread_running("ret", "other._tp");
  msgwnd_loop_hook(other, 0x1072);
  ASSERT_EQ(log.count("MsgWndLoopTrace"), 1u);
  for (const auto& event : log.events())
    if (event.message == "MsgWndLoopTrace") {
      EXPECT_EQ(event.fields.at("counter_addr"), "0x080005EC");
      EXPECT_EQ(event.fields.at("table_ptr_addr"), "0x08000018");
      EXPECT_EQ(event.fields.at("record_addr"), "0x00000014");
    }
}

// Run in a child process with the slice traces switched on: one slice, its events counted.
TEST(AsyncProgramChild, DISABLED_TracedSlice) {
  testing::LogCapture log;
  FakeRuntime runtime;
  VmThread root = thread_running("ret");
  testing::add_async_program(root, "ret", "a._tp");
  root.record_tables[1] = RecordTable{};  // opened after the program was created: only the root has it
  run_scheduler_pass(root, runtime, steps_config(100));
  // The matched text is 32 characters long, so substr(33) drops it together with the space behind
  // it. What is left, such as "begin", is joined with the two table counts to "begin 1/0".
  std::vector<std::string> transfers;
  for (const auto& event : log.events())
    if (event.message.starts_with("VM indexed-record state transfer"))
      transfers.push_back(event.message.substr(33) + " " + event.fields.at("source_tables") + "/" +
                          event.fields.at("destination_tables"));
  // The "trace:" prefix lets the parent pick these lines out of the test framework's own output,
  // which arrives in the same string.
  for (const std::string& line : transfers) std::printf("trace:%s\n", line.c_str());
  std::printf("trace:pumps=%zu\n", log.count("VM async program pump"));
}

TEST(AsyncProgram, SliceTracesFollowTheSwitches) {
  // Both switches are removed from the inherited environment in both runs, so a value set in the
  // parent's shell cannot change either result.
  static constexpr std::string_view kSwitches[] = {"TRACE_ASYNC_RECORDS", "TRACE_ASYNC_PROGRAMS"};
  // The name has to match the disabled case exactly. A filter that matches nothing prints no
  // "trace:" lines, and the list comparison below then fails.
  const testing::ChildResult on = testing::run_test_in_child("AsyncProgramChild.DISABLED_TracedSlice", kSwitches,
                                                             {"TRACE_ASYNC_RECORDS=1", "TRACE_ASYNC_PROGRAMS=1"});
  EXPECT_EQ(on.exit_code, 0) << on.output;
  // The root's one table moves into the slice and back: each move swaps the counts of its two sides.
  EXPECT_EQ(testing::lines_with_prefix(on.output, "trace:"),
            std::vector<std::string>({"begin 1/0", "end 0/1", "begin 1/0", "end 0/1", "pumps=1"}));
  const testing::ChildResult off = testing::run_test_in_child("AsyncProgramChild.DISABLED_TracedSlice", kSwitches, {});
  // The "pumps=0" line also proves that the child ran its case, which an empty list could not.
  EXPECT_EQ(testing::lines_with_prefix(off.output, "trace:"), std::vector<std::string>({"pumps=0"}));
}

}  // namespace
}  // namespace quillmere::vm
