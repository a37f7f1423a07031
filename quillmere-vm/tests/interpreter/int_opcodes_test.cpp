// The integer opcodes, run as small programs: every mnemonic with the edge values.

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "quillmere-vm/src/interpreter/int_opcodes.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/diagnostics/thread_diagnostics.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::hex32;
using testing::thread_running;

// Runs `body` (which must end the thread) and returns the thread.
VmThread run_int(std::string_view body, FakeRuntime& runtime) {
  // The body needs its own ret, because the pass is limited to 1000 steps and a program still
  // running then would not give Completed.
  VmThread thread = thread_running(body);
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, testing::steps_config(1000));
  // This is EXPECT rather than ASSERT because gtest's fatal assertions return without a value,
  // which a function returning a VmThread cannot do. The joined detail lines put the interpreter's
  // own report into the failure message.
  EXPECT_EQ(result.outcome, StepOutcome::Completed) << body << "\n" << fmt::format("{}", fmt::join(result.detail_lines, "\n"));
  return thread;
}

// Reads the top value without popping it, so callers can still check the stack size afterwards. An
// empty stack or a non-integer top records a failure before 0 is returned, so a case that expects
// 0 cannot pass by accident.
std::int32_t top_int(const VmThread& thread) {
  EXPECT_FALSE(thread.value_stack.empty());
  if (thread.value_stack.empty()) return 0;
  EXPECT_TRUE(thread.value_stack.back().is_int()) << vm_value_display(thread.value_stack.back());
  return thread.value_stack.back().is_int() ? thread.value_stack.back().as_int() : 0;
}

// Results keep their low 32 bits: INT_MAX * INT_MAX is 2^62 - 2^32 + 1, which leaves 1. Division
// truncates toward zero, so -7 / 2 is -3 with remainder -1. A zero divisor gives -1 for both div
// and mod, and INT_MIN / -1 stays INT_MIN. Shift counts use their low five bits, so a shift by 33
// moves one place and sar by 63 moves 31.
TEST(IntOpcodes, BinaryOperationsWrapAndHaveFixedDivisionResults) {
  struct Case {
    const char* mnemonic;
    // Held in 64 bits so that an expression such as -INT_MAX sits beside plain constants; expected
    // is narrowed to 32 bits only when compared.
    std::int64_t a, b, expected;
  };
  const Case cases[] = {
      {"add", INT_MAX, 1, INT_MIN}, {"add", -1, -1, -2}, {"add", INT_MIN, INT_MIN, 0},
      {"sub", INT_MIN, 1, INT_MAX}, {"sub", 0, INT_MIN, INT_MIN}, {"sub", 0, -1, 1},
      {"mul", INT_MIN, -1, INT_MIN}, {"mul", 0x10000, 0x10000, 0}, {"mul", INT_MAX, INT_MAX, 1}, {"mul", -1, 0, 0},
      {"div", 7, 0, -1}, {"div", 0, 0, -1}, {"div", INT_MIN, -1, INT_MIN}, {"div", -7, 2, -3}, {"div", INT_MAX, -1, -INT_MAX},
      {"mod", 7, 0, -1}, {"mod", INT_MIN, -1, 0}, {"mod", -7, 2, -1}, {"mod", 7, -2, 1}, {"mod", INT_MIN, INT_MAX, -1},
      {"and", -1, 0x0F0F, 0x0F0F}, {"or", INT_MIN, 1, INT_MIN + 1}, {"xor", -1, INT_MAX, INT_MIN},
      {"shl", 1, 33, 2}, {"shl", 1, 31, INT_MIN}, {"shl", -1, 32, -1},
      {"shr", INT_MIN, 31, 1}, {"shr", -1, 0, -1}, {"shr", -1, 4, 0x0FFFFFFF},
      {"sar", INT_MIN, 31, -1}, {"sar", INT_MIN, 63, -1}, {"sar", 0x40, 4, 4},
      {"leq", INT_MIN, INT_MAX, 1}, {"leq", 0, 0, 1}, {"leq", 0, -1, 0},
      {"geq", INT_MAX, INT_MIN, 1}, {"geq", -1, 0, 0},
      {"lt", -1, 0, 1}, {"lt", INT_MAX, INT_MIN, 0}, {"gt", 0, INT_MIN, 1}, {"gt", 0, 0, 0},
      {"boolean_and", INT_MIN, -1, 1}, {"boolean_and", 0, -1, 0},
      {"boolean_or", 0, 0, 0}, {"boolean_or", 0, INT_MIN, 1},
      {"eq", -1, -1, 1}, {"eq", INT_MIN, INT_MAX, 0}, {"neq", 0, 0, 0}, {"neq", 0, -1, 1},
  };
  FakeRuntime runtime;
  for (const Case& c : cases) {
    // a is pushed first and so is the left operand: sub with 0 and -1 computes 0 - (-1) = 1.
    // Swapping the pushes would break the cases for sub, div, mod, the shifts and the orderings.
    const std::string body = fmt::format("push_dword {}\npush_dword {}\n{}\nret", hex32(c.a), hex32(c.b), c.mnemonic);
    VmThread thread = run_int(body, runtime);
    EXPECT_EQ(top_int(thread), static_cast<std::int32_t>(c.expected)) << c.mnemonic << " " << c.a << " " << c.b;
    // One value left means both operands were popped and a single result was pushed.
    EXPECT_EQ(thread.value_stack.size(), 1u) << c.mnemonic;
  }
}

// The immediate forms do not share every rule with the two-operand ones: div_imm by 0 gives
// INT_MIN where div gives -1. A positive shift_imm shifts left and a negative one shifts right
// keeping the sign, with the count taken AND 31, so 40 acts as 8 and 1 becomes 0x100. cmp_imm uses
// its whole code: 0 tests equality, while 0x80 is no condition and gives 0 even for equal values.
TEST(IntOpcodes, UnaryAndImmediateForms) {
  struct Case {
    std::string body;
    std::int64_t expected;
  };
  // In the mul_add_imm row the top value is the one multiplied: INT_MAX * 2 wraps to -2, and
  // adding the 10 below it gives 8.
  const std::vector<Case> cases = {
      {"push_dword 0\nnot", -1},
      {"push_dword " + hex32(INT_MIN) + "\nnot", INT_MAX},
      {"push_dword 0\nbool_zero", 1},
      {"push_dword " + hex32(-1) + "\nbool_zero", 0},
      {"push_dword " + hex32(INT_MAX) + "\nadd_imm 1", INT_MIN},
      {"push_dword " + hex32(INT_MIN) + "\nadd_imm -1", INT_MAX},
      {"push_dword " + hex32(INT_MIN) + "\nmul_imm -1", INT_MIN},
      {"push_dword 3\nmul_imm -5", -15},
      {"push_dword 10\npush_dword " + hex32(INT_MAX) + "\nmul_add_imm 2", 8},  // 10 + INT_MAX*2 wraps
      {"push_dword 7\ndiv_imm 0", INT_MIN},
      {"push_dword " + hex32(INT_MIN) + "\ndiv_imm -1", INT_MIN},
      {"push_dword " + hex32(-7) + "\ndiv_imm 2", -3},
      {"push_dword " + hex32(-4) + "\nshift_imm -1", -2},
      {"push_dword 1\nshift_imm 40", 0x100},
      {"push_dword " + hex32(INT_MIN) + "\nshift_imm -128", INT_MIN},  // -(-128) AND 31 = 0
      {"push_dword 12\ncmp_imm 6, 10", 8},
      {"push_dword 12\ncmp_imm 7, 3", 15},
      {"push_dword 5\ncmp_imm 0x80, 5", 0},
      {"push_dword 5\ncmp_imm 0, 5", 1},
      {"push_dword " + hex32(INT_MIN) + "\ncmp_imm 2, 0", 1},
      {"push_dword 0\ncmp_imm 8, 1", 0},
      {"push_dword 0\ncmp_imm 9, 1", 1},
      {"push_dword 0\ncmp_imm 10, 0", 0},
  };
  FakeRuntime runtime;
  for (const Case& c : cases) {
    VmThread thread = run_int(c.body + "\nret", runtime);
    EXPECT_EQ(top_int(thread), static_cast<std::int32_t>(c.expected)) << c.body;
  }
}

// Calls the two shared tables directly. Operations 3 and 4, divide and remainder, answer INT_MIN
// for a zero divisor, unlike the -1 of the div and mod mnemonics.
TEST(IntOpcodes, ApplyIntOpAndEvalConditionTables) {
  EXPECT_EQ(apply_int_op(3, 7, 0), INT_MIN);
  EXPECT_EQ(apply_int_op(3, INT_MIN, -1), INT_MIN);
  EXPECT_EQ(apply_int_op(4, 7, 0), INT_MIN);
  EXPECT_EQ(apply_int_op(4, INT_MIN, -1), 0);
  EXPECT_EQ(apply_int_op(2, INT_MIN, -1), INT_MIN);
  EXPECT_EQ(apply_int_op(1, INT_MIN, 1), INT_MAX);
  EXPECT_EQ(apply_int_op(10, -8, 33), -4);
  // Operation numbers 11 to 31 name no operation and must yield INT_MIN; op_store can still encode
  // them, as its 0x9F row does with 31.
  for (std::uint32_t op = 11; op < 32; ++op) EXPECT_EQ(apply_int_op(op, 1, 1), INT_MIN) << op;
  // Conditions 6 and 7 return the bitwise result itself, not 0 or 1: 12 AND 10 is 8. A caller that
  // needs a truth value has to test for nonzero.
  EXPECT_EQ(eval_condition(6, 12, 10), 8);
  EXPECT_EQ(eval_condition(7, INT_MIN, 1), INT_MIN + 1);
  // The operands are equal on purpose. If the function looked at the low four bits alone, code 16
  // would act as equality and return 1, so this loop fixes that the masking seen in cmp_jmp
  // happens outside it.
  for (std::uint32_t code = 10; code < 256; ++code) EXPECT_EQ(eval_condition(code, 1, 1), 0) << code;
}

// The operand byte packs three things: the top two bits give the width (0 and 3 byte, 1 word, 2
// dword), bit 5 selects a condition instead of an operation, and the low five bits number it. For
// 0x40 that is add at word width: 0x12340 + 5 = 0x12345, of which 0x2345 is stored and the upper
// 0xAAAA stays.
TEST(IntOpcodes, OpStoreWritesTheResultAtItsWidth) {
  struct Case {
    std::string body;
    std::uint32_t width;  // read width
    std::uint32_t expected;
  };
  // Memory at 0x1000 is preset to 0xAAAAAAAA so that the width of each write shows.
  const std::vector<Case> cases = {
      {"push_dword 7\npush_dword 0\nop_store 0x83", 2, 0x80000000},   // divide by zero
      {"push_dword 7\npush_dword 0\nop_store 0x84", 2, 0x80000000},   // remainder by zero
      {"push_dword 0x12340\npush_dword 5\nop_store 0x40", 2, 0xAAAA2345},  // add, word
      {"push_dword 0x1FF\npush_dword 1\nop_store 0xC0", 2, 0xAAAAAA00},  // add, byte (width bits 3)
      {"push_dword 0x1FF\npush_dword 1\nop_store 0x00", 2, 0xAAAAAA00},  // add, byte
      {"push_dword " + hex32(INT_MIN) + "\npush_dword " + hex32(-1) + "\nop_store 0x83", 2, 0x80000000},
      {"push_dword 3\npush_dword 4\nop_store 0xA2", 2, 1},            // condition 2 (less), dword
      {"push_dword 12\nop_store_imm 0xA6, 10", 2, 8},                 // condition 6 (and)
      {"push_dword 9\nop_store_imm 0x83, 0", 2, 0x80000000},           // divide by immediate zero
      {"push_dword 9\nop_store_imm 0x9F, 1", 2, 0x80000000},           // operation 31
  };
  FakeRuntime runtime;
  for (const Case& c : cases) {
    // The destination address goes on first, since op_store expects it beneath the operands.
    VmThread thread = thread_running("push_dword 0x1000\n" + c.body + "\nret");
    ASSERT_TRUE(write_vm_int(thread, 0x1000, 2, 0xAAAAAAAA));
    EXPECT_EQ(run_scheduler_pass(thread, runtime, testing::steps_config(100)).outcome, StepOutcome::Completed);
    // The result goes to memory alone, and the address is consumed together with the operands.
    EXPECT_TRUE(thread.value_stack.empty()) << c.body;
    // A failed read becomes 0xDEAD, which no row expects, so it shows up as a mismatch.
    EXPECT_EQ(read_vm_int(thread, 0x1000, c.width).value_or(0xDEAD), c.expected) << c.body;
  }
}

TEST(IntOpcodes, OpStoreToABadAddressFails) {
  FakeRuntime runtime;
  VmThread thread = thread_running("push_dword 0x3000000\npush_dword 1\nop_store_imm 0x80, 1\nret");
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, testing::steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::Error);
  EXPECT_EQ(thread.instruction_index, 2u);  // still names the failed instruction
}

// The low four bits of the code choose the condition and bit 7 says which outcome branches: set
// branches on a nonzero result, clear on zero. With 4 and 5, code 0x00 finds them unequal and
// therefore branches. Bits 4 to 6 do not count toward the condition, so 0x90 still tests equality.
TEST(IntOpcodes, CompareAndBranch) {
  struct Case {
    std::string compare;
    bool branches;
  };
  // Each program pushes 1 when the branch was taken, else 0.
  const std::vector<Case> cases = {
      {"push_dword 4\npush_dword 4\ncmp_jmp 0x00, taken", false},  // bit 7 clear: branch when false
      {"push_dword 4\npush_dword 4\ncmp_jmp 0x80, taken", true},
      {"push_dword 4\npush_dword 5\ncmp_jmp 0x00, taken", true},
      {"push_dword " + hex32(-1) + "\npush_dword 0\ncmp_jmp 0x82, taken", true},  // -1 < 0
      {"push_dword 12\ncmp_jmp_imm 0x86, taken, 3", false},  // 12 AND 3 = 0
      {"push_dword 12\ncmp_jmp_imm 0x86, taken, 4", true},
      {"push_dword 1\ncmp_jmp_imm 0x8A, taken, 1", false},  // code 10: false
      {"push_dword 1\ncmp_jmp_imm 0x9A, taken, 1", false},  // low four bits 0xA
      {"push_dword 1\ncmp_jmp_imm 0x90, taken, 1", true},   // low four bits 0: equal
  };
  FakeRuntime runtime;
  for (const Case& c : cases) {
    // The fall-through path returns before the label, so exactly one marker is pushed; the size
    // check below then proves that the compare removed its operands.
    VmThread thread = run_int(c.compare + "\npush_byte 0\nret\ntaken: push_byte 1\nret", runtime);
    EXPECT_EQ(top_int(thread), c.branches ? 1 : 0) << c.compare;
    EXPECT_EQ(thread.value_stack.size(), 1u) << c.compare;
  }
}

TEST(IntOpcodes, BranchToANonInstructionFails) {
  FakeRuntime runtime;
  // The comparison 1 == 1 holds, so the branch is really taken and its target has to be resolved.
  VmThread thread = thread_running("push_dword 1\ncmp_jmp_imm 0x80, @0x1000, 1\nret");
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, testing::steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::Error);
  // Fatal on purpose, because back() on an empty container is undefined.
  ASSERT_FALSE(thread.recent_lines.empty());
  EXPECT_EQ(thread.recent_lines.back(), "error: jump target 0x00001000 is not an instruction");
}

TEST(IntOpcodes, EqualityComparesStringsWithTextInMemory) {
  FakeRuntime runtime;
  struct Case {
    VmValue left;
    std::string right;  // pushes the right operand
    std::int32_t eq;
  };
  const std::vector<Case> cases = {
      {VmValue::Str("abc"), "push_dword 0x1000", 1},
      {VmValue::Str("abd"), "push_dword 0x1000", 0},
      {VmValue::Str("abc"), "push_dword 0", 0},
      {VmValue::None(), "push_dword 0", 1},
      {VmValue::Str("abc"), "push_string \"abc\"", 1},  // a code-space pointer to the pooled text
      {VmValue::Ptr(0x1000), "push_dword 0x1000", 1},
  };
  for (const Case& c : cases) {
    for (const char* mnemonic : {"eq", "neq"}) {
      // A new thread for each mnemonic, as a run uses up the operands and ends the program.
      VmThread thread = thread_running(c.right + "\n" + mnemonic + "\nret");
      // The dword is stored low byte first, so 0x00636261 lies in memory as 61 62 63 00.
      ASSERT_TRUE(write_vm_int(thread, 0x1000, 2, 0x00636261));  // "abc\0"
      // Pushed before the pass starts, which places it below the operand the program pushes and
      // makes it the left side.
      push_value(thread, c.left);
      EXPECT_EQ(run_scheduler_pass(thread, runtime, testing::steps_config(100)).outcome, StepOutcome::Completed);
      const std::int32_t expected = std::string_view(mnemonic) == "eq" ? c.eq : 1 - c.eq;
      EXPECT_EQ(top_int(thread), expected) << mnemonic << " " << vm_value_display(c.left) << " " << c.right;
    }
  }
}

// The add yields the copy's address plus 1, so the text is read back from one below the result.
// This pins down that the operand was the address of the string's first byte.
TEST(IntOpcodes, AStringOperandTakesPartAsTheAddressOfItsHeapCopy) {
  FakeRuntime runtime;
  VmThread thread = thread_running("push_byte 1\nadd\nret");
  push_value(thread, VmValue::Str("xyz"));
  EXPECT_EQ(run_scheduler_pass(thread, runtime, testing::steps_config(100)).outcome, StepOutcome::Completed);
  const auto address = static_cast<std::uint32_t>(top_int(thread));
  EXPECT_GE(address, 0x40000000u);  // a heap handle
  const auto text = read_vm_string_sjis(thread, address - 1);
  // Must stop the test here, since the next line dereferences the optional.
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "xyz");
}

}  // namespace
}  // namespace quillmere::vm
