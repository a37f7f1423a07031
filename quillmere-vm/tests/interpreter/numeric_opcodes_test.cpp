/*
 * Checks the VM's numeric opcodes word for word, since results that differ only in the last bit
 * are the ones that tell rounding rules apart. Most tests push operands onto the value stack of a
 * bare thread, call `exec_numeric_opcode` directly, and then inspect either the one value it
 * pushed or the lanes and qwords it wrote to memory. The conversion helpers and `qword_arith` are
 * called as plain functions, with no thread at all. The last two tests run assembled programs
 * through the scheduler, which adds operand order in real code and the thread's state after an
 * error.
 */
#include "quillmere-vm/src/interpreter/numeric_opcodes.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

// Several expected values below were chosen where a different arithmetic gives a different answer: a
// double-precision step where the original rounds to single precision, a fused multiply-add where it
// rounds twice, or two roundings where it fuses. The alternative answer is named in each comment.

namespace quillmere::vm {
namespace {

// 1.0 in 16.16 fixed point. Angles use the same scale in degrees, so `90 * kOne` is 90 degrees,
// and `3 * kOne / 2` is 1.5, the word 98304.
constexpr std::int32_t kOne = 65536;
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

class NumericOpcodes : public ::testing::Test {
protected:
  // gtest builds a new fixture for each test, so nothing leaks between tests. Within one test,
  // memory and stack carry over from case to case.
  VmThread thread = construct_root_vm_thread();

  // The last element ends up on top of the stack, so an argument list reads in the order a program
  // would push it.
  void push_ints(const std::vector<std::int32_t>& values) {
    for (std::int32_t v : values) push_value(thread, VmValue::Int(v));
  }
  // Runs an opcode that pushes one Int and returns it; the stack must be back where it was.
  std::int32_t run(std::uint8_t opcode, const std::vector<std::int32_t>& args) {
    push_ints(args);
    auto done = exec_numeric_opcode(thread, opcode);
    // These are EXPECT checks because gtest's ASSERT macros return without a value and would not
    // compile in a function returning an int. The streamed `done.error()` is evaluated only when
    // the check fails, so it is not touched on success.
    EXPECT_TRUE(done) << vm_error_display(done.error());
    // A size of one shows that the operands were consumed and a single result pushed. This holds
    // only if the stack was empty on entry.
    EXPECT_EQ(thread.value_stack.size(), 1u);
    const std::int32_t r = pop_int(thread);
    // Drops whatever a failed case left behind, so that one failure does not shift the operands of
    // the next case.
    thread.value_stack.clear();
    return r;
  }
  // Lanes are consecutive 4-byte words. A failing ASSERT here returns from this helper only; the
  // calling test goes on.
  void put_lanes(std::uint32_t address, const std::vector<std::int32_t>& lanes) {
    for (std::size_t i = 0; i < lanes.size(); ++i)
      ASSERT_TRUE(write_vm_int(thread, address + 4 * static_cast<std::uint32_t>(i), 2,
                               static_cast<std::uint32_t>(lanes[i])));
  }
  // Reads the thread's buffer directly, with no address translation, so `address` must be an
  // offset into that buffer and the lanes must lie inside it.
  std::vector<std::int32_t> lanes(std::uint32_t address, std::size_t count) {
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(
          static_cast<std::int32_t>(platform::load_le<std::uint32_t>(thread.memory.data() + address + 4 * i)));
    return out;
  }
  // Like `lanes`, this takes a raw buffer offset and bypasses translation. A window address such
  // as 0x08000010 must not be passed here.
  void put_qword(std::uint32_t address, std::int64_t v) {
    platform::store_le<std::int64_t>(thread.memory.data() + address, v);
  }
  std::int64_t qword(std::uint32_t address) { return platform::load_le<std::int64_t>(thread.memory.data() + address); }
};

// One row for an opcode that answers on the stack. Opcodes that write to memory do not fit this
// shape and have tests of their own.
struct PushCase {
  std::uint8_t opcode;
  std::vector<std::int32_t> args;  // pushed in order, so the last is popped first
  std::int32_t expected;
  const char* what;
};

TEST_F(NumericOpcodes, PushingOpcodesGiveExactWords) {
  // Some rows traced: 0x40000000 * 4 is 2^32, which needs the 64-bit intermediate, and dividing by
  // 8 gives 0x20000000. `kMax * kMax` is 2^62 - 2^32 + 1; shifted right by 16 it is 2^46 - 2^16,
  // whose low 32 bits are -65536. The operands of atan2 are pushed x first, then y, the reverse of
  // `std::atan2`, so {0, 1} is 90 degrees.
  const PushCase cases[] = {
      {kOpTernary, {1, 7, 9}, 7, "true picks t"},
      {kOpTernary, {0, 7, 9}, 9, "false picks f"},

      {kOpMulDiv, {0x40000000, 4, 8}, 0x20000000, "64-bit intermediate"},
      {kOpMulDiv, {5, 7, 0}, -1, "zero divisor"},
      {kOpMulDiv, {-7, 3, 2}, -10, "truncates toward zero"},
      {kOpMulDiv, {kMin, -1, 1}, kMin, "low 32 bits of 2^31"},
      {kOpMulDiv, {kMin, kMin, 1}, 0, "low 32 bits of 2^62"},
      {kOpMulDiv, {kMax, kMax, kMax}, kMax, "no overflow on the way"},

      {kOpAtan2, {1, 0}, 0, "x axis"},
      {kOpAtan2, {0, 1}, 90 * kOne, "y axis"},
      {kOpAtan2, {0, -1}, 270 * kOne, "negative angles turn positive"},
      {kOpAtan2, {0, 0}, 0, "origin"},
      {kOpAtan2, {-1, -1}, 225 * kOne, "third quadrant"},
      {kOpAtan2, {1, 2}, 4157272, "double precision (single gives 4157273)"},

      {kOpVec3Length, {3, 4, 12}, 13, "integer length"},
      {kOpVec3Length, {1, 1, 1}, 1, "truncated"},
      {kOpVec3Length, {-57703542, 436906492, 13137036}, 440896318, "fused sums (unfused gives 440896317)"},
      {kOpVec3Length, {kMin, kMin, kMin}, kMax, "saturates"},

      {kOpSin, {90 * kOne}, kOne, "sin 90"},
      {kOpCos, {90 * kOne}, 0, "cos 90"},
      {kOpSin, {-90 * kOne}, -kOne, "sin -90"},
      {kOpSin, {30 * kOne}, 32767, "double sine truncated (single gives 32768)"},
      {kOpCos, {60 * kOne}, 32768, "double cosine (single gives 32767)"},

      {kOpLerpRatio, {0, 100, 1, 2}, 50 * kOne, "half way"},
      {kOpLerpRatio, {7, 100, 1, 0}, 7 * kOne, "zero divisor gives s"},
      {kOpLerpRatio, {0, 100, 3, 2}, 100 * kOne, "ratio above 1 clamps to e"},
      {kOpLerpRatio, {0, 100, -1, 2}, 0, "negative ratio clamps to s"},
      {kOpLerpRatio, {94950, -126002, 124, 369}, 1356631040,
       "single precision, unfused (fused gives 1356631168, double 1356631076)"},

      {kOpLerpFixed, {kOne, 3 * kOne, kOne / 2}, 2 * kOne, "half way"},
      {kOpLerpFixed, {kOne, 3 * kOne, 5 * kOne}, 3 * kOne, "factor clamps to 1"},
      {kOpLerpFixed, {kOne, 3 * kOne, -kOne}, kOne, "factor clamps to 0"},
      {kOpLerpFixed, {2031636, -6202762, 49348}, -4168790, "single, unfused (fused and double give -4168789)"},

      {kOpFixedPow, {2 * kOne, 3 * kOne}, 8 * kOne, "2^3"},
      {kOpFixedPow, {228542, 160506}, 1396682, "result narrowed to single (double gives 1396681)"},
      {kOpFixedPow, {-kOne, kOne / 2}, kMin, "NaN converts to 0x80000000"},

      {kOpFixedMul, {3 * kOne, kOne / 2}, 3 * kOne / 2, "1.5"},
      {kOpFixedMul, {-kOne, kOne}, -kOne, "arithmetic shift"},
      {kOpFixedMul, {kMax, kMax}, -kOne, "low 32 bits of the shifted 64-bit product"},

      {kOpFixedDiv, {kOne, 3 * kOne}, 21845, "one third"},
      {kOpFixedDiv, {3 * kOne, kOne}, 196608, "three"},
      {kOpFixedDiv, {5, 0}, 0, "zero divisor"},
      {kOpFixedDiv, {65530, kOne}, kOne, "0.9999 snaps up to 1"},
      {kOpFixedDiv, {131098, kOne}, 2 * kOne, "2.0004 snaps down to 2"},
      {kOpFixedDiv, {0x01000101, kOne}, 0x01000100, "dividend rounded to single (double keeps 0x01000101)"},
      {kOpFixedDiv, {-511313333, 840608}, -39863328, "single quotient (double gives -39863326)"},
      {kOpFixedDiv, {kMax, 1}, kMin, "2^31 and above convert to 0x80000000, not 0x7FFFFFFF"},
  };
  for (const PushCase& c : cases) {
    EXPECT_EQ(run(c.opcode, c.args), c.expected) << "opcode 0x" << std::hex << int{c.opcode} << ": " << c.what;
  }
}

TEST_F(NumericOpcodes, TernaryKeepsTheKindAndOperandsUseTheIntegerView) {
  // Driven by hand rather than through `run`, which pops its result as an integer and would lose
  // the kind being checked.
  push_value(thread, VmValue::Ptr(5));  // condition: a Ptr's address counts
  push_value(thread, VmValue::Str("yes"));
  push_value(thread, VmValue::Int(0));
  ASSERT_TRUE(exec_numeric_opcode(thread, kOpTernary));
  ASSERT_EQ(thread.value_stack.size(), 1u);
  EXPECT_TRUE(thread.value_stack.back().is_str());
  EXPECT_EQ(thread.value_stack.back().as_str(), "yes");
  thread.value_stack.clear();

  // The product is 0 * 7 / 1 = 0. Reading the digits would give 84.
  push_value(thread, VmValue::Str("12"));  // a Str is 0, never its digits
  push_value(thread, VmValue::Int(7));
  push_value(thread, VmValue::Int(1));
  ASSERT_TRUE(exec_numeric_opcode(thread, kOpMulDiv));
  EXPECT_EQ(pop_int(thread), 0);
}

TEST(FixedConversions, SnapRoundAndSaturate) {
  // Dividing by 65536 is exact in a float, so scaling back restores true halves such as 100.5. The
  // pair 1000.5 to 1000 and 1001.5 to 1002 separates ties-to-even from rounding halves always down
  // or always up.
  EXPECT_EQ(to_fixed_snapped(0.5f), 32768);
  EXPECT_EQ(to_fixed_snapped(100.5f / 65536.0f), 100);  // ties to even (away from zero gives 101)
  EXPECT_EQ(to_fixed_snapped(1000.5f / 65536.0f), 1000);
  EXPECT_EQ(to_fixed_snapped(63.0f / 65536.0f), 0);  // within 63/65536 of a whole number snaps to it
  EXPECT_EQ(to_fixed_snapped(64.0f / 65536.0f), 64);
  EXPECT_EQ(to_fixed_snapped(2.0f - 63.0f / 65536.0f), 2 * kOne);
  EXPECT_EQ(to_fixed_snapped(2.0f - 64.0f / 65536.0f), 2 * kOne - 64);
  EXPECT_EQ(to_fixed_snapped(1001.5f / 65536.0f), 1002);
  EXPECT_EQ(to_fixed_snapped(std::nanf("")), kMin);
  EXPECT_EQ(to_fixed_snapped(32768.0f), kMin);   // 2^31
  EXPECT_EQ(to_fixed_snapped(-32768.0f), kMin);  // exactly -2^31 is in range
  EXPECT_EQ(to_fixed_snapped(-1.0f / 65536.0f), 0);

  // Unlike the snapped conversion, these clamp to the nearest limit when out of range, and NaN
  // truncates to 0 instead of `kMin`.
  EXPECT_EQ(saturating_truncate(std::nan("")), 0);
  EXPECT_EQ(saturating_truncate(-2.9), -2);
  EXPECT_EQ(saturating_truncate(3e10), kMax);
  EXPECT_EQ(saturating_truncate(-3e10), kMin);
  // Halves go toward positive infinity, so -2.5 gives -2 while 2.5 gives 3.
  EXPECT_EQ(saturating_round(-2.5), -2);
  EXPECT_EQ(saturating_round(2.5), 3);
  EXPECT_EQ(saturating_round(-2.6), -3);
}

TEST(QwordArithmetic, WrapsAndHasFixedDivisionResults) {
  constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::uint8_t op;
    std::int64_t left, right, expected;
  };
  // Division truncates and the remainder takes the sign of the left operand: -7 is -3 * 2 + -1. A
  // zero divisor gives -1 for both operations. `kMin64 / -1` has no 64-bit result and is undefined
  // for the C++ operator, so its wrapped answer has to be handled explicitly. 2^32 * 2^32 is 2^64,
  // which wraps to 0.
  const Case cases[] = {
      {kOpQwordAdd, kMax64, 1, kMin64},
      {kOpQwordSub, kMin64, 1, kMax64},
      {kOpQwordSub, 5, 7, -2},
      {kOpQwordMul, 0x100000000LL, 0x100000000LL, 0},
      {kOpQwordMul, kMin64, -1, kMin64},
      {kOpQwordDiv, -7, 2, -3},
      {kOpQwordDiv, 7, 0, -1},
      {kOpQwordDiv, kMin64, -1, kMin64},
      {kOpQwordDiv, 9, -1, -9},
      {kOpQwordMod, -7, 2, -1},
      {kOpQwordMod, 7, -2, 1},
      {kOpQwordMod, 7, 0, -1},
      {kOpQwordMod, kMin64, -1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qword_arith(c.op, c.left, c.right), c.expected) << int{c.op} << " " << c.left << " " << c.right;
}

TEST_F(NumericOpcodes, QwordOpcodesReadRightThenLeftAndWriteDestination) {
  put_qword(0x100, 1000000000000LL);
  put_qword(0x108, -3);
  // Swapped operands would show at once, since -3 / 1000000000000 truncates to 0.
  push_ints({0x200, 0x100, 0x108});  // dst pa pb
  ASSERT_TRUE(exec_numeric_opcode(thread, kOpQwordDiv));
  EXPECT_EQ(qword(0x200), -333333333333LL);
  EXPECT_TRUE(thread.value_stack.empty());

  // An unreadable operand fails before anything is written.
  put_qword(0x300, 77);
  push_ints({0x300, 0x100, 0x00900000});
  auto bad = exec_numeric_opcode(thread, kOpQwordAdd);
  ASSERT_FALSE(bad);
  EXPECT_EQ(qword(0x300), 77);

  // The result also lands at a window address.
  push_ints({0x08000010, 0x100, 0x108});
  ASSERT_TRUE(exec_numeric_opcode(thread, kOpQwordSub));
  // The opcode was given a window address, which translates to this offset in the buffer; `qword`
  // needs the offset.
  EXPECT_EQ(qword(kWindow2Base + 0x10), 1000000000003LL);
}

TEST_F(NumericOpcodes, Vec4LaneOpcodes) {
  // Both sources stay in place for the whole test because each operation writes to 0x200. Lane 0
  // pairs `kMax` with the raw word 1 to reach the edges: the sum wraps to `kMin`, and the product
  // shifted right by 16 is 0x7FFF.
  put_lanes(0x100, {kMax, 3 * kOne, -kOne, 7 * kOne});
  put_lanes(0x110, {1, kOne / 2, 0, -2 * kOne});

  push_ints({0x200, 0x100, 0x110});
  ASSERT_TRUE(exec_numeric_opcode(thread, kOpVec4Add));
  EXPECT_EQ(lanes(0x200, 4), (std::vector<std::int32_t>{kMin, 3 * kOne + kOne / 2, -kOne, 5 * kOne}));

  push_ints({0x200, 0x100, 0x110});
  ASSERT_TRUE(exec_numeric_opcode(thread, kOpVec4Sub));
  EXPECT_EQ(lanes(0x200, 4), (std::vector<std::int32_t>{kMax - 1, 2 * kOne + kOne / 2, -kOne, 9 * kOne}));

  push_ints({0x200, 0x100, 0x110});
  ASSERT_TRUE(exec_numeric_opcode(thread, kOpVec4Mul));
  EXPECT_EQ(lanes(0x200, 4), (std::vector<std::int32_t>{0x7FFF, 3 * kOne / 2, 0, -14 * kOne}));

  // Lane 0 is `kMax` over the smallest positive fraction, which is out of range and converts to
  // `kMin`. Lane 3 is 7 / -2 = -3.5.
  push_ints({0x200, 0x100, 0x110});  // lane 2 divides by zero
  ASSERT_TRUE(exec_numeric_opcode(thread, kOpVec4Div));
  EXPECT_EQ(lanes(0x200, 4), (std::vector<std::int32_t>{kMin, 6 * kOne, 0, -7 * kOne / 2}));

  push_ints({0x200, 0x100, kOne / 4});
  ASSERT_TRUE(exec_numeric_opcode(thread, kOpVec4Scale));
  EXPECT_EQ(lanes(0x200, 4), (std::vector<std::int32_t>{0x1FFFFFFF, 3 * kOne / 4, -kOne / 4, 7 * kOne / 4}));

  // Lane 0 comes out as 0x40000000, not 0x3FFFFFFF, because single precision rounds `kMax` up to
  // 2^31 before it is halved.
  push_ints({0x200, 0x100, 2 * kOne});
  ASSERT_TRUE(exec_numeric_opcode(thread, kOpVec4DivScalar));
  EXPECT_EQ(lanes(0x200, 4), (std::vector<std::int32_t>{0x40000000, 3 * kOne / 2, -kOne / 2, 7 * kOne / 2}));

  // The destination still holds the nonzero lanes of the previous step, so the zeros must have
  // been written by this one.
  push_ints({0x200, 0x100, 0});
  ASSERT_TRUE(exec_numeric_opcode(thread, kOpVec4DivScalar));
  EXPECT_EQ(lanes(0x200, 4), (std::vector<std::int32_t>{0, 0, 0, 0}));
  EXPECT_TRUE(thread.value_stack.empty());
}

TEST_F(NumericOpcodes, Vec3Normalize) {
  struct Case {
    std::vector<std::int32_t> in;
    std::vector<std::int32_t> out;
    const char* what;
  };
  // The fourth output lane is the length: for 3-4-5 it is 5 * 65536 = 327680. The others are
  // rounded, 0.6 * 65536 = 39321.6 becoming 39322.
  const Case cases[] = {
      {{3 * kOne, 4 * kOne, 0, 99}, {39322, 52429, 0, 327680}, "3-4-5; w is ignored"},
      {{0, 0, 0, 99}, {0, 0, 0, 0}, "zero vector"},
      {{2088358, 1906274, 804170, 0}, {46557, 42497, 17928, 2939696}, "single, unfused (fused and double: 2939695)"},
      {{1637781, 70491, -1194834, 0}, {52912, 2277, -38602, 2028527}, "single, unfused (fused and double: 2028528)"},
  };
  for (const Case& c : cases) {
    put_lanes(0x100, c.in);
    // Filling the destination with -1 exposes a lane that is not written, which matters most for
    // the zero vector, whose expected result is zeros.
    put_lanes(0x200, {-1, -1, -1, -1});
    push_ints({0x200, 0x100});  // dst src
    ASSERT_TRUE(exec_numeric_opcode(thread, kOpVec3Normalize));
    EXPECT_EQ(lanes(0x200, 4), c.out) << c.what;
  }
}

TEST_F(NumericOpcodes, Vec3RotateAppliesXThenYThenZWithRounding) {
  struct Case {
    std::vector<std::int32_t> in;
    std::int32_t ax, ay, az;
    std::vector<std::int32_t> out;
    const char* what;
  };
  // Lanes are plain integers here while angles are fixed-point degrees. The last two rows pin the
  // order: X turns (0, 100, 0) into (0, 0, 100), and Y then turns that into (100, 0, 0). With Y
  // first the result would be (0, 0, 100), and with Z before X the last row would give (-100, 0,
  // 0).
  const Case cases[] = {
      {{100, 0, 0}, 0, 0, 90 * kOne, {0, 100, 0}, "about Z"},
      {{100, 0, 0}, 0, 0, 30 * kOne, {87, 50, 0}, "rounds half up (truncation gives 86, 49)"},
      {{-100, 0, 0}, 0, 0, 30 * kOne, {-87, -50, 0}, "negative lanes round down"},
      {{0, 100, 0}, 90 * kOne, 90 * kOne, 0, {100, 0, 0}, "X first, then Y"},
      {{0, 100, 0}, 90 * kOne, 0, 90 * kOne, {0, 0, 100}, "X then Z leaves z alone"},
  };
  for (const Case& c : cases) {
    put_lanes(0x100, c.in);
    push_ints({0x200, 0x100, c.ax, c.ay, c.az});
    ASSERT_TRUE(exec_numeric_opcode(thread, kOpVec3Rotate));
    EXPECT_EQ(lanes(0x200, 3), c.out) << c.what;
  }
  // A Str stored in a lane counts with its integer word, 0.
  put_lanes(0x100, {100, 0, 0});
  // Replaces the 100 just written to lane 0. If the old word still counted, the unrotated result
  // would be 100 in x.
  ASSERT_TRUE(store_vm_value(thread, 0x100, 2, VmValue::Str("text")));
  push_ints({0x200, 0x100, 0, 0, 0});
  ASSERT_TRUE(exec_numeric_opcode(thread, kOpVec3Rotate));
  EXPECT_EQ(lanes(0x200, 3), (std::vector<std::int32_t>{0, 0, 0}));
}

TEST_F(NumericOpcodes, MemoryFailuresKeepEarlierLanes) {
  // Both sources of the addition are this vector, so the two lanes that fit become 1 + 1 and 2 +
  // 2. Results are written lane by lane and are not rolled back when a later lane fails.
  put_lanes(0x100, {1, 2, 3, 4});
  put_lanes(0x7FFFF8, {-1, -1});
  // Lanes 0 and 1 fit below 0x800000; lane 2 does not translate.
  push_ints({0x7FFFF8, 0x100, 0x100});
  auto r = exec_numeric_opcode(thread, kOpVec4Add);
  ASSERT_FALSE(r);
  // The expected error is taken from a direct write to the first address that fails, 0x7FFFF8 + 8,
  // which ties the opcode to the memory layer's own report without spelling it out.
  EXPECT_EQ(r.error(), write_vm_int(thread, 0x800000, 2, 0).error()) << vm_error_display(r.error());
  EXPECT_EQ(lanes(0x7FFFF8, 2), (std::vector<std::int32_t>{2, 4}));

  push_ints({0x200, 0x7FFFF8, 0x100});  // source vector runs off the plain space
  auto read = exec_numeric_opcode(thread, kOpVec4Sub);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), read_vm_int(thread, 0x800000, 2).error()) << vm_error_display(read.error());
  // Nothing clears the stack between the two failures, so this covers the failed addition as well.
  EXPECT_TRUE(thread.value_stack.empty());  // the operands were popped all the same
}

TEST_F(NumericOpcodes, UnservedBytesAreUnsupportedInstructions) {
  for (std::uint8_t op : {0x41, 0x4A, 0x4F, 0x5C, 0x3F, 0x60}) {
    EXPECT_FALSE(is_numeric_opcode(op));
    auto r = exec_numeric_opcode(thread, op);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), VmError::unsupported_instruction(op));
  }
  // The family handlers are called directly here, past the dispatcher, each with an opcode it does
  // not serve. They must reject it themselves rather than fall into one of their own operations.
  EXPECT_EQ(exec_lerp_pow(thread, kOpSin).error(), VmError::unsupported_instruction(kOpSin));
  EXPECT_EQ(exec_vec4_op(thread, 0x5C).error(), VmError::unsupported_instruction(0x5C));
  EXPECT_EQ(exec_qword_op(thread, kOpVec4Add).error(), VmError::unsupported_instruction(kOpVec4Add));
  EXPECT_EQ(exec_fixed_muldiv(thread, kOpFixedPow).error(), VmError::unsupported_instruction(kOpFixedPow));
  EXPECT_EQ(exec_vec3_rotate(thread, kOpVec3Normalize).error(), VmError::unsupported_instruction(kOpVec3Normalize));
  EXPECT_EQ(exec_sin_cos(thread, kOpAtan2).error(), VmError::unsupported_instruction(kOpAtan2));
  EXPECT_TRUE(thread.value_stack.empty());  // nothing popped or pushed
}

// The opcodes as the interpreter runs them, from an assembled program.
TEST(NumericPrograms, RunThroughTheInterpreter) {
  testing::FakeRuntime runtime;
  VmThread thread = testing::thread_running(R"(
    push_dword 0x2000
    push_dword 0x1000
    vec3_normalize          ; (3, 4, 0) at 0x1000 -> unit vector and length at 0x2000
    push_dword 0x10000
    push_dword 0x30000
    fixed_div               ; one third
    push_dword 1
    push_dword 2
    atan2                   ; x = 1, y = 2
    push_dword 0
    push_dword 5
    push_dword 9
    ternary
    push_dword 0x1E0000
    sin
    ret
  )");
  // The input has to be in place before the pass runs. The third lane at 0x1008 is not written and
  // counts as zero, giving the vector (3, 4, 0).
  ASSERT_TRUE(write_vm_int(thread, 0x1000, 2, 3 * kOne));
  ASSERT_TRUE(write_vm_int(thread, 0x1004, 2, 4 * kOne));
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, testing::steps_config(100));
  ASSERT_EQ(result.outcome, StepOutcome::Completed);
  std::vector<std::int32_t> stack;
  for (const VmValue& v : thread.value_stack) stack.push_back(static_cast<std::int32_t>(v.int_view()));
  // Listed from the bottom of the stack up, so in program order: 0x10000 / 0x30000, the angle of
  // (1, 2), the false branch 9, and the sine of 0x1E0000, which is 30 degrees. `vec3_normalize`
  // leaves nothing on the stack.
  EXPECT_EQ(stack, (std::vector<std::int32_t>{21845, 4157272, 9, 32767}));
  const std::array<std::uint32_t, 4> unit{39322, 52429, 0, 327680};
  // The fallback 0xDEAD equals none of the expected words, so a failed read shows up as a
  // mismatch.
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(read_vm_int(thread, 0x2000 + 4 * i, 2).value_or(0xDEAD), unit[i]);
}

TEST(NumericPrograms, AMemoryErrorStopsTheThreadAtTheInstruction) {
  testing::FakeRuntime runtime;
  VmThread thread =
      testing::thread_running("push_dword 0x2000\npush_dword 0x1000\npush_dword 0x00900000\nqword_add\nret");
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, testing::steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::Error);
  // The three pushes are instructions 0 to 2. The index stays on the failing `qword_add` and does
  // not move on to the `ret` at 4.
  EXPECT_EQ(thread.instruction_index, 3u);
}

}  // namespace
}  // namespace quillmere::vm
