/*
 * Pins down the VM's tagged values, the container that holds them, and the thread operations that
 * push, pop, compare and describe them. A push goes both to the live stack and to a ring of 4096
 * slots; the live stack wraps to empty when the 4096th value arrives, and popping it while empty
 * refills it from the ring. Where an integer is wanted, each kind of value has an integer view,
 * and text can be matched against strings in VM memory by address. The stack tests work on a fresh
 * root thread, while the value, container and error tests need none.
 */
#include "quillmere-vm/src/memory/value_stack.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::vm {
namespace {

// Ties the kinds to their positions, so inserting or reordering a variant in the middle breaks
// this test. A default-constructed value has kind 5.
TEST(VmValue, IsTwentyFourBytesAndNumbersItsVariantsInOrder) {
  static_assert(sizeof(VmValue) == 24);
  EXPECT_EQ(VmValue::Int(1).kind(), VmValueKind::Int);
  EXPECT_EQ(static_cast<int>(VmValue::Str("a").kind()), 1);
  EXPECT_EQ(static_cast<int>(VmValue::Ptr(1).kind()), 2);
  EXPECT_EQ(static_cast<int>(VmValue::Func(1, 2).kind()), 3);
  EXPECT_EQ(static_cast<int>(VmValue::Program(nullptr).kind()), 4);
  EXPECT_EQ(static_cast<int>(VmValue().kind()), 5);
}

// A copy refers to the same bytes instead of duplicating the text; shares_with tells that apart
// from mere equality.
TEST(VmValue, StrClonesShareTheirBytes) {
  const VmValue a = VmValue::Str("shared text");
  const VmValue b = a;
  EXPECT_TRUE(a.as_str().shares_with(b.as_str()));
  EXPECT_EQ(b.as_str().view(), "shared text");
  EXPECT_TRUE(VmValue::Str("").as_str().empty());
}

TEST(VmValue, DisplayForms) {
  const struct {
    VmValue value;
    const char* text;
  } cases[] = {
      {VmValue::Int(-5), "Int(-5)"},
      {VmValue::Ptr(0x1234), "Ptr(0x00001234)"},
      {VmValue::Func(3, 0x40), "Func(program=3, offset=0x00000040)"},
      {VmValue::None(), "None"},
      {VmValue::Str("a\"b\\c"), "Str(\"a\\\"b\\\\c\")"},
      {VmValue::Str("t\tr\rn\n"), "Str(\"t\\tr\\rn\\n\")"},
      {VmValue::Str(std::string_view("\x01\x1b\x7f", 3)), "Str(\"\\u{1}\\u{1b}\\u{7f}\")"},
      {VmValue::Str("\xc2\x85\xe3\x81\x82"), "Str(\"\\u{85}\xe3\x81\x82\")"},
      {VmValue::Program(nullptr), "Program(<anonymous>)"},
  };
  // Quotes, backslashes, tabs and line ends get a backslash form. Other control characters, U+0085
  // included, become unpadded hex in braces, and printable non-ASCII text is left as it is.
  for (const auto& c : cases) EXPECT_EQ(vm_value_display(c.value), c.text);
  // The debug form prints the offset in decimal, the display form in hex.
  EXPECT_EQ(vm_value_debug(VmValue::Func(3, 64)), "Func { program_index: 3, offset: 64 }");
}

// The live stack's storage keeps values (and the texts they share) through growth, copies, moves and
// assignments from its own slots, and reads as the plain list of values it holds.
TEST(ValueStackStorage, KeepsValuesThroughGrowthCopiesAndSelfAssignment) {
  const VmValue text = VmValue::Str("kept");
  // The full name selects the VM's container; the fixture class declared further down has the same
  // short name.
  quillmere::vm::ValueStack stack;
  for (int i = 0; i < 40; ++i) stack.push_back(i % 3 == 0 ? text : VmValue::Int(i));  // grows from empty
  // A push of its own top while full: the value is built before the slots move.
  while (stack.size() < stack.capacity()) stack.push_back(VmValue::Int(-1));
  stack.push_back(stack.back());
  stack.emplace_back(stack.front());
  EXPECT_TRUE(stack.back().as_str().shares_with(text.as_str()));
  // From the end the stack now reads text, -1, -1. This needs the filler loop to have pushed at
  // least one -1, which is so when growth leaves spare slots after 40 values.
  EXPECT_EQ(stack[stack.size() - 2].as_int(), -1);
  for (int i = 0; i < 40; ++i) {
    if (i % 3 == 0) {
      EXPECT_TRUE(stack[i].as_str().shares_with(text.as_str())) << i;
    } else {
      EXPECT_EQ(stack[i].as_int(), i) << i;
    }
  }
  const std::vector<VmValue> plain = stack;
  ASSERT_EQ(plain.size(), stack.size());
  quillmere::vm::ValueStack copy = stack;
  // Source slots 1 to 3 overlap the slots being overwritten. They hold Int(1), Int(2) and the
  // shared text, because 3 % 3 == 0.
  copy.assign(copy.begin() + 1, copy.begin() + 4);  // from its own slots
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[0].as_int(), 1);
  EXPECT_TRUE(copy[2].as_str().shares_with(text.as_str()));
  quillmere::vm::ValueStack moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.size(), 3u);
  moved = std::vector<VmValue>{VmValue::Ptr(8)};
  EXPECT_EQ(moved.at(0).as_ptr(), 8u);
  EXPECT_THROW((void)moved.at(1), std::out_of_range);
  stack.clear();
  EXPECT_TRUE(stack.empty());
  // The vector holds its own references, so clearing the stack does not take the text away.
  EXPECT_EQ(plain.front().as_str().view(), "kept");
}

// Opcodes and ids are padded to two hex digits and widen when needed (0x1b, 0x1ab), addresses are
// padded to eight, and sizes are decimal.
TEST(VmError, DisplayTexts) {
  EXPECT_EQ(vm_error_display(VmError::stack_underflow()), "stack underflow");
  EXPECT_EQ(vm_error_display(VmError::unsupported_instruction(0x0F)), "unsupported instruction: 0x0f");
  EXPECT_EQ(vm_error_display(VmError::unknown_dispatch(0x80, 0x1B)), "unknown dispatch group=0x80 id=0x1b");
  EXPECT_EQ(vm_error_display(VmError::unknown_dispatch(0x90, 0x1AB)), "unknown dispatch group=0x90 id=0x1ab");
  EXPECT_EQ(vm_error_display(VmError::out_of_bounds(0x20000000, 4)),
            "memory access out of bounds addr=0x20000000 size=4");
  EXPECT_EQ(vm_error_display(VmError::text("plain")), "plain");
}

// Gives each test its own thread, with an empty live stack and a ring of zeros.
class ValueStack : public ::testing::Test {
protected:
  VmThread thread = construct_root_vm_thread();
};

TEST_F(ValueStack, PushAtDepth4095WrapsToZeroAndPopAtZeroRefillsFromTheRing) {
  testing::LogCapture log;
  for (int i = 1; i <= 4095; ++i) push_value(thread, VmValue::Int(i));
  EXPECT_EQ(thread.value_stack.size(), 4095u);
  EXPECT_EQ(thread.low_water_mark, 4095u);

  // One push beyond depth 4095 writes ring slot 4095 and takes the depth, the mark and the ring
  // position to 0.
  push_value(thread, VmValue::Int(4096));
  EXPECT_EQ(thread.value_stack.size(), 0u);
  EXPECT_EQ(thread.low_water_mark, 0u);
  EXPECT_EQ(thread.ring_position, 0u);
  EXPECT_EQ(thread.stack_ring[4095].as_int(), 4096);

  // The empty stack takes its result from ring slot 4095 and gets slots 0 to 4094 back, so the
  // values 1 to 4095 reappear in order.
  EXPECT_EQ(pop_value(thread).as_int(), 4096);
  EXPECT_EQ(thread.value_stack.size(), 4095u);
  EXPECT_EQ(thread.value_stack.back().as_int(), 4095);
  EXPECT_EQ(thread.value_stack.front().as_int(), 1);
  EXPECT_EQ(thread.low_water_mark, 4095u);
  EXPECT_EQ(thread.ring_position, 4095u);
  EXPECT_EQ(thread.stack_changed, 1u);

  // Each kind of wrap is reported once per thread, however often it happens.
  for (int round = 0; round < 3; ++round) {
    while (!thread.value_stack.empty()) (void)pop_value(thread);
    (void)pop_value(thread);
    // From depth 4095 the first push wraps, and so does the one 4096 pushes later, which leaves
    // depth 903. Three rounds add six push wraps and three pop wraps, yet the counts below stay at
    // 1.
    for (int i = 0; i < 5000; ++i) push_value(thread, VmValue::Int(i));
  }
  EXPECT_EQ(log.count_containing("push at depth 4095"), 1u);
  EXPECT_EQ(log.count_containing("pop on the empty stack"), 1u);
}

TEST_F(ValueStack, PopOnAFreshThreadGivesZeroAndLeaves4095Zeros) {
  EXPECT_EQ(pop_value(thread).as_int(), 0);
  ASSERT_EQ(thread.value_stack.size(), 4095u);
  for (const VmValue& v : thread.value_stack) ASSERT_TRUE(v.is_int() && v.as_int() == 0);
}

TEST_F(ValueStack, LowWaterMarkFollowsPushesAndFallsOnlyWithPops) {
  for (int i = 0; i < 5; ++i) push_value(thread, VmValue::Int(i));
  thread.low_water_mark = 2;  // as the interpreter does around a native call
  (void)pop_value(thread);
  // The pop lowers the depth to 4, still above the mark, so the mark stays. Three more pops reach
  // depth 1 and pull it down with them.
  EXPECT_EQ(thread.low_water_mark, 2u);
  (void)pop_value(thread);
  (void)pop_value(thread);
  (void)pop_value(thread);
  EXPECT_EQ(thread.low_water_mark, 1u);
  push_value(thread, VmValue::Int(9));
  EXPECT_EQ(thread.low_water_mark, 2u);
}

TEST_F(ValueStack, RingOfWrongLengthIsRebuiltAndWindowZeroGivesPositionZero) {
  // A push finds the ring at the wrong length and rebuilds it at 4096 slots. The position is the
  // depth modulo the window, so a window of 0 needs its own answer, which is 0.
  thread.stack_ring.resize(10);
  thread.low_water_mark = 7;
  thread.stack_window = 0;
  push_value(thread, VmValue::Int(1));
  EXPECT_EQ(thread.stack_ring.size(), 4096u);
  EXPECT_EQ(thread.ring_position, 0u);
  thread.stack_window = 3;
  push_value(thread, VmValue::Int(2));
  push_value(thread, VmValue::Int(3));
  push_value(thread, VmValue::Int(4));
  EXPECT_EQ(thread.ring_position, 1u);  // depth 4 modulo 3
}

// Ints and pointers are read as the same 32 bits, signed: 0xFFFFFFFE gives -2. A Func yields its
// offset, and text yields 0 even when it spells a number.
TEST_F(ValueStack, PopIntViews) {
  const struct {
    VmValue value;
    std::int32_t expected;
  } cases[] = {
      {VmValue::Int(-7), -7},
      {VmValue::Ptr(0xFFFFFFFE), -2},
      {VmValue::Func(3, 0x40), 64},
      {VmValue::Str("123"), 0},
      {VmValue::Program(nullptr), 0},
      {VmValue::None(), 0},
  };
  for (const auto& c : cases) {
    push_value(thread, c.value);
    EXPECT_EQ(pop_int(thread), c.expected) << vm_value_display(c.value);
  }
}

// Selector 0 reads the live stack and is bounded by its depth, 1 here. Selector 1 reads the ring,
// where slots 0 to 4095 exist whatever the depth; its slot 0 shows that the push wrote to both
// places.
TEST_F(ValueStack, CloneStackSlotChecksItsIndex) {
  push_value(thread, VmValue::Int(5));
  EXPECT_EQ(clone_stack_slot(thread, 0, 0).as_int(), 5);
  EXPECT_EQ(clone_stack_slot(thread, 1, 0).as_int(), 5);
  EXPECT_EQ(clone_stack_slot(thread, 1, 4095).as_int(), 0);
  EXPECT_THROW((void)clone_stack_slot(thread, 0, 1), VmPanic);
  EXPECT_THROW((void)clone_stack_slot(thread, 1, 4096), VmPanic);
}

TEST_F(ValueStack, DescribeStackTopListsTopmostFirst) {
  EXPECT_TRUE(describe_stack_top(thread, 4).empty());
  push_value(thread, VmValue::Int(1));
  push_value(thread, VmValue::Str("x"));
  push_value(thread, VmValue::Ptr(2));
  EXPECT_EQ(describe_stack_top(thread, 10), (std::vector<std::string>{"Ptr(0x00000002)", "Str(\"x\")", "Int(1)"}));
  EXPECT_EQ(describe_stack_top(thread, 1), (std::vector<std::string>{"Ptr(0x00000002)"}));
  EXPECT_TRUE(describe_stack_top(thread, 0).empty());
}

TEST_F(ValueStack, EqualityTable) {
  const std::uint32_t p = 0x1000;
  // Four bytes are copied, so the terminating zero is there to end the text.
  std::memcpy(thread.memory.data() + p, "abc", 4);
  const std::uint32_t window = 0x04000010;  // window 1, offset 0x900010
  std::memcpy(thread.memory.data() + 0x900010, "abc", 4);
  const VmValue abc = VmValue::Str("abc");
  const struct {
    VmValue a, b;
    bool equal;
  } cases[] = {
      {abc, VmValue::Str("abc"), true},
      {abc, VmValue::Str("abd"), false},
      {abc, VmValue::Int(p), true},
      {VmValue::Int(p), abc, true},
      {abc, VmValue::Ptr(p), true},
      {abc, VmValue::Ptr(window), true},
      {abc, VmValue::Int(p + 1), false},  // "bc"
      {abc, VmValue::Int(0), false},
      {VmValue::Str(""), VmValue::Int(0), false},
      {abc, VmValue::None(), false},
      {VmValue::Str(""), VmValue::None(), false},
      {abc, VmValue::Int(0x00800000), false},  // invalid address: no text
      {abc, VmValue::Int(0x01FFFFFF), false},
      {VmValue::Str(""), VmValue::Func(1, 0), true},     // integer views: 0 == 0
      {VmValue::Str(""), VmValue::Program(nullptr), true},
      {VmValue::None(), VmValue::Int(0), true},
      {VmValue::None(), VmValue::Int(1), false},
      {VmValue::Int(-1), VmValue::Ptr(0xFFFFFFFF), true},
      {VmValue::Func(1, 16), VmValue::Func(2, 16), true},
      {VmValue::Func(1, 16), VmValue::Int(16), true},
      {VmValue::Program(nullptr), VmValue::Program(nullptr), true},
      {VmValue::Program(nullptr), VmValue::None(), true},
  };
  // Text against an Int or Ptr is compared with the string at that address; address 0, an invalid
  // address and None do not equal text. Other pairs compare integer views, so two Funcs with
  // offset 16 match although their program indexes differ.
  for (const auto& c : cases)
    EXPECT_EQ(vm_values_equal(thread, c.a, c.b), c.equal) << vm_value_display(c.a) << " vs " << vm_value_display(c.b);
}

}  // namespace
}  // namespace quillmere::vm
