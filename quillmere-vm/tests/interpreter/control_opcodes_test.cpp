// Calls, returns, frame-base moves, frame slots, loads and stores, conditional jumps.

#include <string>

#include <gtest/gtest.h>

#include "quillmere-vm/src/interpreter/control_opcodes.hpp"
#include "quillmere-vm/src/threads/thread_regions.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {

namespace {

using testing::FakeRuntime;
using testing::steps_config;
using testing::thread_running;

// Runs `body` to its end and gives the value stack as integers (the thread must complete).
std::vector<std::int32_t> run_ints(VmThread& thread, FakeRuntime& runtime) {
  // The step budget is far above what these bodies need, so a program that loops without end gives
  // a failed expectation here and does not hang the test.
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100000));
  EXPECT_EQ(result.outcome, StepOutcome::Completed) << step_outcome_name(result.outcome);
  std::vector<std::int32_t> out;
  // The cast turns the unsigned view into a signed number, so a stored 0xFFFFFFFF compares equal
  // to -1 in the expected lists.
  for (const VmValue& v : thread.value_stack) out.push_back(static_cast<std::int32_t>(v.int_view()));
  return out;
}

std::vector<std::int32_t> run_ints(std::string_view body) {
  // A new runtime and thread for each body, so memory, frame base and loaded programs do not carry
  // over from one table row to the next.
  FakeRuntime runtime;
  VmThread thread = thread_running(body);
  return run_ints(thread, runtime);
}

std::string failure_of(std::string_view body) {
  FakeRuntime runtime;
  VmThread thread = thread_running(body);
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(1000));
  EXPECT_EQ(result.outcome, StepOutcome::Error);
  // The text is that of the first file the runtime holds, in these tests the error report. If none
  // was written the result is empty, a search in it yields npos, and the caller's EXPECT_NE fails.
  return runtime.files.empty() ? std::string() : std::string(runtime.files.begin()->second.begin(),
                                                             runtime.files.begin()->second.end());
}

// n! with the argument in a frame slot and the recursion through call_rel / ret.
constexpr std::string_view kFactorial = R"(
.func main
    push_byte 10
    call_rel fact
    load_base
    ret

.func fact
    adjust_base 4                      ; one local slot, 4 bytes below the base
    pop_frame_slots 0, 0x8004          ; n
    cmp_slot_jmp 0x83, small, 4, 1     ; n <= 1
    load_slot_add 4, -1
    call_rel fact
    mul_frame 0x8004                   ; (n - 1)! * n
    adjust_base -4
    ret
small:
    push_byte 1
    adjust_base -4
    ret
)";

// Each level keeps its n in its own frame slot, so the multiplication after the inner call still
// sees the right value: 10 * 9 * ... * 1 = 3628800. Both exits of fact undo adjust_base 4 before
// ret, because ret takes the return dword from just below the frame base. A level that left its
// slot in place would return through n.
TEST(Calls, RecursiveFactorialThroughFrameSlots) {
  FakeRuntime runtime;
  VmThread thread = thread_running(kFactorial);
  EXPECT_EQ(run_ints(thread, runtime), (std::vector<std::int32_t>{3628800, 0}));  // and the frame base back at 0
  EXPECT_TRUE(thread.call_stack.empty());
  EXPECT_EQ(thread.halted, 1);
}

TEST(Calls, ReturnOffsetsRoundTrip) {
  VmThread thread = thread_running("push_byte 1\npush_byte 2\nret");
  thread.frame_base = 0x100;
  // Arguments are the program slot and the index of the instruction to return to. Each push_byte
  // takes two bytes, so index 2 becomes offset 4. The dword is written at the old base 0x100 and
  // the base then moves up by 4.
  ASSERT_TRUE(push_return_offset(thread, 0, 2));
  EXPECT_EQ(thread.frame_base, 0x104u);
  EXPECT_EQ(read_vm_int(thread, 0x08000100, 2).value_or(0), 4u);  // the offset of the third instruction
  EXPECT_EQ(pop_return_offset(thread).value_or(0), 4u);
  EXPECT_EQ(thread.frame_base, 0x100u);
  // Less than one dword lies below this base, so taking 4 away would wrap around; the base stops
  // at 0.
  thread.frame_base = 2;
  (void)pop_return_offset(thread);
  EXPECT_EQ(thread.frame_base, 0u);  // never below 0
  // The dword itself would still fit in the last four bytes, but the base would then equal the
  // limit. A base has to stay below the limit, so the push is refused.
  thread.frame_base = frame_limit(thread) - 4;
  auto full = push_return_offset(thread, 0, 0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "スタック領域が不足しています");
}

TEST(Calls, ProgramValueIsEnteredAtOffset16AndReturns) {
  FakeRuntime runtime;
  VmThread thread = thread_running("call\npush_byte 7\nret");
  // The program is pushed after the thread has been set up, since loading a root program empties
  // the value stack. The call consumes it, adds it as slot 1 and records that slot number.
  push_value(thread, VmValue::Program(testing::assemble_ref("push_byte 42\nret", "callee._tp")));
  EXPECT_EQ(run_ints(thread, runtime), (std::vector<std::int32_t>{42, 7}));
  ASSERT_EQ(thread.programs.size(), 2u);
  EXPECT_EQ(thread.called_program_slots, (std::vector<std::size_t>{1}));
  EXPECT_EQ(thread.frame_base, 0u);
}

TEST(Calls, AProgramAlreadyLoadedUnderItsNameIsCalledWhereItIs) {
  FakeRuntime runtime;
  VmThread thread = thread_running("call\npush_byte 7\nret", "main._tp");
  const ProgramRef callee = testing::assemble_ref("push_byte 42\nret", "callee._tp");
  push_value(thread, VmValue::Program(callee));
  EXPECT_EQ(run_ints(thread, runtime), (std::vector<std::int32_t>{42, 7}));
  // The drop removes the first call's 42, which lies above the second program value; without it
  // the second call would take 42 as its target. Loading also restarts the list of called slots,
  // as the expected {1, 1} holds just the two calls of this run.
  load_root_program(thread, testing::assemble_ref("call\ndrop\ncall\nret", "main._tp"));
  push_value(thread, VmValue::Program(callee));
  push_value(thread, VmValue::Program(callee));
  run_ints(thread, runtime);
  EXPECT_EQ(thread.programs.size(), 2u);  // one slot for both calls
  EXPECT_EQ(thread.called_program_slots, (std::vector<std::size_t>{1, 1}));
}

// The callee stores 0x12345 where ret looks for its return offset. No instruction starts there, so
// ret uses the return index kept in the call frame and goes on at push_byte 7. Without this
// fallback the 7 would be missing from the stack.
TEST(Calls, ReturnFallsBackToTheSavedIndexWhenTheReturnDwordWasOverwritten) {
  FakeRuntime runtime;
  VmThread thread = thread_running("call\npush_byte 7\nret");
  // The callee writes a non-instruction offset over its return dword (4 bytes below the base).
  // (A program of the caller's own name would be the caller itself: programs are loaded by name.)
  push_value(thread, VmValue::Program(
                         testing::assemble_ref("push_dword 0x12345\nstore_frame 0x8004\npush_byte 42\nret", "callee._tp")));
  EXPECT_EQ(run_ints(thread, runtime), (std::vector<std::int32_t>{42, 7}));
  EXPECT_EQ(thread.current_program, 0u);  // back in the caller's program, not the callee's
}

TEST(Calls, ScriptCallEntersTheLoadedProgram) {
  FakeRuntime runtime;
  // The runtime finds a program under the archive and file name joined by a slash, the two strings
  // the body pushes before script_load.
  runtime.programs["sysprg.arc/menu._tp"] = *testing::assemble_ref("push_byte 5\nscript_ret", "menu._tp");
  VmThread thread = thread_running(
      "push_byte 3\npush_string \"sysprg.arc\"\npush_string \"menu._tp\"\nscript_load\nscript_call 3\npush_byte 6\nret");
  // The leading 3 and both strings are gone from the stack. The callee's 5 stays for the caller,
  // which carries on after script_call and adds 6.
  EXPECT_EQ(run_ints(thread, runtime), (std::vector<std::int32_t>{5, 6}));

  // No program is registered under these two names, so the pass ends in an error and does not
  // continue with an empty target.
  VmThread failed = thread_running("push_byte 3\npush_string \"no\"\npush_string \"such\"\nscript_load\nscript_call 3\nret");
  EXPECT_EQ(run_scheduler_pass(failed, runtime, steps_config(100)).outcome, StepOutcome::Error);
}

TEST(Calls, NullTargetsFail) {
  // The reported position is a program offset that includes the 16-byte header: push_byte 0 takes
  // offsets 16 and 17, so the call or jmp is at 18 = 0x12.
  EXPECT_NE(failure_of("push_byte 0\ncall\nret").find("call to null target at 0x00000012 in test._tp"), std::string::npos);
  EXPECT_NE(failure_of("push_byte 0\njmp\nret").find("jmp to null target at 0x00000012 in test._tp"), std::string::npos);
}

TEST(Calls, ACallToANonInstructionFailsWithItsFrameOnTheCallStack) {
  // 0x1000 lies outside the program: the return offset and the call frame are pushed, then the
  // lookup fails, so the report lists the frame the call made.
  FakeRuntime runtime;
  // push_dword takes five bytes, so the call is at code address 5 and the instruction after it at
  // 6. These are the IP and the return address in the expected report. The SP shows the frame base
  // after the push, 4 above its start.
  VmThread thread = thread_running("push_dword 0x1000\ncall\nret");
  EXPECT_EQ(run_scheduler_pass(thread, runtime, steps_config(100)).outcome, StepOutcome::Error);
  ASSERT_EQ(thread.call_stack.size(), 1u);
  EXPECT_EQ(thread.call_stack[0].return_index, 2u);
  EXPECT_EQ(thread.frame_base, 4u);
  EXPECT_EQ(runtime.file_text("C:/game/MVKError.txt"),
            "Thread [ 1 ] , Program [ test._tp ] , IP [ $00000005 ] , Instruction [ $16 ] , SP [ $08000004 ]\n\n"
            "( test._tp - $00000006 )\n\n"
            "jump target 0x00001000 is not an instruction");
}

TEST(Calls, CallOfACodeAddressAndCallGlobal) {
  // push_offset gives the code-space address of `f`; call_global calls the dword stored at 0x1000.
  EXPECT_EQ(run_ints(R"(
    push_offset f
    call
    push_offset f
    push_dword 0x1000
    move_arg 2
    call_global 0x80001000
    ret
f:
    push_byte 9
    ret
)"),
            (std::vector<std::int32_t>{9, 9}));
}

TEST(FrameBase, StoreAndAdjustZeroTheUncoveredBytes) {
  FakeRuntime runtime;
  VmThread thread = thread_running("push_dword 0x140\nstore_base\nadjust_base -0x20\nload_base\nret");
  thread.frame_base = 0x100;
  // Address 0x120 lies in the range passed on the way up from 0x100 to 0x140 and also in the range
  // left on the way back down to 0x120. The value must therefore be gone by the end of the run.
  ASSERT_TRUE(write_vm_int(thread, 0x08000120, 2, 0xDEADBEEF));
  EXPECT_EQ(run_ints(thread, runtime), (std::vector<std::int32_t>{0x120}));
  // The fallback of 1 differs from the expected 0, so a failed read cannot pass for a zeroed
  // dword.
  EXPECT_EQ(read_vm_int(thread, 0x08000120, 2).value_or(1), 0u);

  VmThread variant2 = thread_running("push_dword 0x140\nstore_base\nret");
  // With this variant store_base moves the base but leaves the bytes it passes as they were, so
  // the old value must still be readable.
  variant2.engine_variant = 2;
  variant2.frame_base = 0x100;
  ASSERT_TRUE(write_vm_int(variant2, 0x08000120, 2, 0xDEADBEEF));
  (void)run_ints(variant2, runtime);
  EXPECT_EQ(read_vm_int(variant2, 0x08000120, 2).value_or(0), 0xDEADBEEFu);

  // The address just past the region's end is refused as a base, the same strict limit that return
  // offsets obey.
  EXPECT_NE(failure_of("push_dword 0x40000\nstore_base\nret")
                .find("store_base: SP 0x00040000 outside the data region ending at 0x00040000"),
            std::string::npos);
}

TEST(LoadStore, StackAndFrameForms) {
  struct Case {
    const char* body;
    std::vector<std::int32_t> expected;
  };
  // In the first row the base is 8: going back 4 gives 4, going back 12 would be negative and
  // gives the window's start. A word load from 0x12345678 returns the low half, 0x5678, as memory
  // is little-endian; so the bytes 22 33 read as 0x3322. In the last row the slot holds 6: 6 + 5 =
  // 11, 100 + 6 * 3 = 118, 6 << 2 = 24, 6 >> 1 = 3 and 7 * 6 = 42. The shifts push their result
  // and leave the slot at 6.
  const Case cases[] = {
      // push_base_offset never wraps below the frame window.
      {"adjust_base 8\npush_base_offset 4\npush_base_offset 12\nret", {0x08000004, 0x08000000}},
      // move stores and pushes again; load reads back with the width byte.
      {"push_dword 0x2000\npush_dword 0x12345678\nmove 2\npush_dword 0x2000\nload 1\nret", {0x12345678, 0x5678}},
      // copy_stack, width 1: 10, 20, 30 at a, a+2, a+4.
      {"push_dword 0x2000\npush_byte 10\npush_byte 20\npush_byte 30\ncopy_stack 1, 3\n"
       "push_dword 0x2004\nload 1\npush_dword 0x2002\nload 1\nret",
       {30, 20}},
      // copy_inline bytes and load_offset with a word width.
      {"push_dword 0x2000\ncopy_inline {11 22 33}\npush_dword 0x2000\nload_offset 1, 1\nret", {0x3322}},
      // store_imm, store_imm_frame, load_frame, load_abs.
      {"push_dword 0x2000\nstore_imm 2, -5\nload_abs 0x80002000\nadjust_base 8\nstore_imm_frame 4, 1, 0x1234\n"
       "load_frame 0x4004\nret",
       {-5, 0x1234}},
      // load_frame_add, index_frame, shift_frame, mul_frame.
      {"adjust_base 4\npush_byte 6\nstore_frame 0x8004\nload_frame_add 0x8004, 5\npush_byte 100\nindex_frame 0x8004, 3\n"
       "shift_frame 0x8004, 2\nshift_frame 0x8004, -1\npush_byte 7\nmul_frame 0x8004\nret",
       {11, 118, 24, 3, 42}},
  };
  for (const Case& c : cases) EXPECT_EQ(run_ints(c.body), c.expected) << c.body;
}

TEST(LoadStore, DivFrameEdgeCases) {
  // The popped value is the dividend and the frame slot the divisor: 70 / -7 = -10.
  EXPECT_EQ(run_ints("adjust_base 4\npush_byte -7\nstore_frame 0x8004\npush_byte 70\ndiv_frame 0x8004\nret"),
            (std::vector<std::int32_t>{-10}));
  // A zero divisor gives the smallest integer as the result. The program runs on and the pass
  // still completes.
  EXPECT_EQ(run_ints("adjust_base 4\npush_byte 0\nstore_frame 0x8004\npush_byte 70\ndiv_frame 0x8004\nret"),
            (std::vector<std::int32_t>{INT32_MIN}));
  // The true quotient, 2147483648, does not fit in 32 bits, and in C++ this signed division is
  // undefined. The opcode has to handle it apart from the ordinary case.
  EXPECT_EQ(run_ints("adjust_base 4\npush_byte -1\nstore_frame 0x8004\npush_dword 0x80000000\ndiv_frame 0x8004\nret"),
            (std::vector<std::int32_t>{INT32_MIN}));
}

TEST(Jumps, ConditionalJumpSelectors) {
  struct Case {
    std::string body;
    std::vector<std::int32_t> expected;
  };
  // The condition goes on the stack first and the target on top of it, so jc takes the target
  // before the condition. A result of 1 means the jump was taken, 0 that execution fell through.
  const auto popped_target = [](int selector, int condition) {
    return "push_byte " + std::to_string(condition) + "\npush_offset yes\njc " + std::to_string(selector) +
           "\npush_byte 0\nret\nyes:\npush_byte 1\nret";
  };
  // The selector's low bits choose the predicate: 0 jumps on a nonzero condition, 1 on zero.
  // Selector 9 is 8 + 1, the same predicate as 1 with the target taken from the instruction. The 3
  // pushed first must survive in that row, which shows that no second value was popped.
  const Case cases[] = {
      {popped_target(0, 5), {1}},  {popped_target(0, 0), {0}},  {popped_target(1, 0), {1}},
      {popped_target(2, 0), {0}},  {popped_target(3, 0), {1}},  {popped_target(4, -1), {1}},
      {popped_target(5, 0), {0}},  {popped_target(6, 0), {1}},
      // Selector 9 with an offset operand: predicate 1, only the condition is popped.
      {"push_byte 3\npush_byte 0\njc 9, yes\npush_byte 0\nret\nyes:\npush_byte 1\nret", {3, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(run_ints(c.body), c.expected) << c.body;
}

TEST(FrameSlots, LoadsStoresAndBranches) {
  struct Case {
    const char* body;
    std::vector<std::int32_t> expected;
  };
  // Every case starts with slots 4 = 7 and 8 = 9 (popped in listed order), base 24.
  const std::string prologue = "adjust_base 24\npush_byte 9\npush_byte 7\npop_frame_slots 1, 0x8004, 0x8008\n";
  // The high bit reverses a branch: slot 8 holds 9, so 0x8008 jumps and plain 8 does not, and 0x85
  // and 0x05 differ in the same way. The arithmetic rows use slots 7 and 9: 7 * 3 + 1 = 22, 100 +
  // 7 * 2 = 114, 9 + 1 + 7 * 10 = 80, 5 + 7 * 3 = 26 and 9 + 1 + 7 * 2 = 24. select_to_slot takes
  // the lower of the two candidates for a nonzero condition and the top one for zero.
  const Case cases[] = {
      {"push_frame_slots 1, 0x8004, 0x8008\nload_slot 8\nret", {7, 9, 9}},
      {"push_frame_slots 0, 0x4004\npush_frame_slots 0, 0xC004\nret", {7, 7}},
      {"test_slot_jmp yes, 0x8008\npush_byte 0\nret\nyes:\npush_byte 1\nret", {1}},
      {"test_slot_jmp yes, 8\npush_byte 0\nret\nyes:\npush_byte 1\nret", {0}},
      {"cmp_slot_jmp 0x85, yes, 4, 6\npush_byte 0\nret\nyes:\npush_byte 1\nret", {1}},
      {"cmp_slot_jmp 0x05, yes, 4, 6\npush_byte 0\nret\nyes:\npush_byte 1\nret", {0}},
      {"cmp_slot_imm 6, 8, 3\ncmp_slot_imm 0x80, 8, 3\nret", {1, 0}},
      {"push_byte 1\nslot_mul_add 4, 3\nret", {22}},
      {"push_slot_mul_add_abs 100, 4, 2\npush_slot_mul_add_slot 8, 1, 4, 10\nret", {114, 80}},
      {"copy_slot_add 12, 0x8004, 1\nload_slot 12\nret", {8}},
      {"slot_mul_add_abs 12, 5, 0x8004, 3\nslot_mul_add_slot 16, 8, 1, 0x8004, 2\nload_slot 12\nload_slot 16\nret",
       {26, 24}},
      {"push_byte 1\npush_byte 2\npush_byte 3\nselect_to_slot 0x8004\nload_slot 4\nret", {2}},
      {"push_byte 0\npush_byte 2\npush_byte 3\nselect_to_slot 0x8004\nload_slot 4\nret", {3}},
      {"push_dword 0x3000\nstore_slot_add 0x8004, 2, 5\npush_dword 0x3000\nload 2\nret", {12}},
      {"push_dword 0x3000\npush_byte 1\nstore_slot_mul_add 0x8004, 2, 3\npush_dword 0x3000\nload 2\nret", {22}},
      {"push_dword 0x3000\nload_slot_index 0x8004, 0, 2\nret", {0}},
      {"store_abs_slot_add 0x3000, 0x8004, 1\nload_abs 0x80003000\nret", {8}},
  };
  // The trace text shows the body alone; to rerun a failing row by hand, put the prologue before
  // it.
  for (const Case& c : cases) EXPECT_EQ(run_ints(prologue + c.body), c.expected) << c.body;
}

TEST(FrameSlots, PointerSlots) {
  // Slot 4 holds the pointer 0x3000; memory there holds 5 at +0 and 6 at +4.
  const std::string prologue =
      "adjust_base 8\npush_dword 0x3000\npop_frame_slots 0, 0x8004\n"
      "push_dword 0x3000\npush_byte 5\npush_byte 6\ncopy_stack 2, 2\n";
  struct Case {
    const char* body;
    std::vector<std::int32_t> expected;
  };
  // Offsets are added to the pointer, so offset 4 reads the 6 at 0x3004. The multiply row gives 6
  // * 10 + 1 = 61. Where a row runs adjust_base 4 first, slots are counted from the new base: the
  // pointer moves from slot 4 to slot 8, and the new slot 4 holds 3, so 3 + 1 = 4 is stored. Slot
  // 8 of the last row was not written and reads 0, so the index adds nothing there.
  const Case cases[] = {
      {"load_slot_ptr 4, 2, 4\nret", {6}},
      {"store_slot_ptr_imm 4, 8, 2, 77\nload_slot_ptr 4, 2, 8\nret", {77}},
      {"cmp_slot_ptr_imm 0, 4, 2, 4, 6\nret", {1}},
      {"cmp_slot_ptr_jmp 0x80, yes, 4, 2, 0, 5\npush_byte 0\nret\nyes:\npush_byte 1\nret", {1}},
      {"test_slot_ptr_jmp yes, 0x8004, 2, 0\npush_byte 0\nret\nyes:\npush_byte 1\nret", {1}},
      {"load_slot_offset 0x8004, 2, 4\nret", {6}},
      {"push_byte 9\nstore_slot_ptr 0x8004, 12\nload_slot_ptr 4, 2, 12\nret", {9}},
      {"store_slot_ptr_imm2 0x8004, 12, 8\nload_slot_ptr 4, 2, 12\nret", {8}},
      {"adjust_base 4\npush_byte 3\nstore_frame 0x8004\nstore_slot_ptr_slot_add 8, 16, 0x8004, 1\n"
       "load_slot_ptr 8, 2, 16\nret",
       {4}},
      {"push_byte 1\nload_slot_ptr_mul_add 0x8004, 4, 10\nret", {61}},
      {"load_abs_index 0x3000, 0x8008, 4\nload_frame_index 4, 0x8008, 4\nret", {5, 0x3000}},
  };
  for (const Case& c : cases) EXPECT_EQ(run_ints(prologue + c.body), c.expected) << c.body;
}

// A string has no plain integer form that could be rebuilt from a dword in memory. The frame slot
// must therefore remember the typed value when it is popped, or load_slot would push a bare
// number.
TEST(FrameSlots, TypedValuesKeepTheirKind) {
  FakeRuntime runtime;
  VmThread str = thread_running("adjust_base 4\npop_frame_slots 0, 0x8004\nload_slot 4\nret");
  push_value(str, VmValue::Str("abc"));
  run_scheduler_pass(str, runtime, steps_config(100));
  ASSERT_EQ(str.value_stack.size(), 1u);
  ASSERT_TRUE(str.value_stack[0].is_str());
}

}  // namespace
}  // namespace quillmere::vm
