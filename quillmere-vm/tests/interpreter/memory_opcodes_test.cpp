// Block and C-string opcodes, as assembly programs.

#include <string>

#include <gtest/gtest.h>

#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::steps_config;
using testing::thread_running;

struct MemoryRun {
  VmThread thread;
  SchedulerPassResult result;
  std::vector<std::int32_t> ints() const {
    std::vector<std::int32_t> out;
    for (const VmValue& v : thread.value_stack) out.push_back(static_cast<std::int32_t>(v.int_view()));
    return out;
  }
  std::string bytes(std::uint32_t address, std::size_t n) const {
    const std::uint32_t at = translate_vm_address(thread, address);
    return std::string(reinterpret_cast<const char*>(thread.memory.data()) + at, n);
  }
};

MemoryRun run_memory(std::string_view body, std::uint8_t text_mode = 0) {
  FakeRuntime runtime;
  MemoryRun r{thread_running(body), {}};
  r.thread.system81->lock()->text_mode = text_mode;
  r.result = run_scheduler_pass(r.thread, runtime, steps_config(1000));
  return r;
}

// "abcd" at 0x2000.
constexpr std::string_view kAbcd = "push_dword 0x2000\ncopy_inline {61 62 63 64 00}\n";

TEST(MemoryOpcodes, CopiesBehaveAsMoves) {
  // dst = src + 1, n = 4: the four bytes shift by one.
  MemoryRun forward = run_memory(std::string(kAbcd) + "push_dword 0x2001\npush_dword 0x2000\npush_byte 4\nmemcpy\nret");
  EXPECT_EQ(forward.result.outcome, StepOutcome::Completed);
  EXPECT_EQ(forward.bytes(0x2000, 5), "aabcd");
  MemoryRun backward = run_memory(std::string(kAbcd) + "push_dword 0x2000\npush_dword 0x2001\nmemcpy_imm 3\nret");
  EXPECT_EQ(backward.bytes(0x2000, 4), "bcdd");
  // A negative count copies nothing but pops all three operands.
  MemoryRun negative = run_memory(std::string(kAbcd) + "push_byte 9\npush_dword 0x2001\npush_dword 0x2000\npush_byte -4\nmemcpy\nret");
  EXPECT_EQ(negative.bytes(0x2000, 4), "abcd");
  EXPECT_EQ(negative.ints(), (std::vector<std::int32_t>{9}));
  // From the frame: the slot 4 bytes below the base.
  MemoryRun frame = run_memory("adjust_base 4\npush_dword 0x64636261\nstore_frame 0x8004\npush_dword 0x2000\nmemcpy_frame 4, 4\nret");
  EXPECT_EQ(frame.bytes(0x2000, 4), "abcd");
  // A source outside memory fails.
  EXPECT_EQ(run_memory("push_dword 0x2000\npush_dword 0x1FFFFFF0\npush_byte 4\nmemcpy\nret").result.outcome, StepOutcome::Error);
}

TEST(MemoryOpcodes, FillsRepeatsCompareAndFind) {
  MemoryRun fill = run_memory(std::string(kAbcd) + "push_dword 0x2001\npush_byte 2\nmemclr\npush_dword 0x2000\npush_byte 1\npush_dword 0x17A\nmemset\nret");
  EXPECT_EQ(fill.bytes(0x2000, 4), std::string("z\0\0d", 4));

  // Three 2-byte copies of "ab" at 0x3000; a block far larger than memory fails before writing anything.
  MemoryRun repeat = run_memory(std::string(kAbcd) + "push_dword 0x3000\npush_byte 2\npush_byte 3\npush_dword 0x2000\nmemrepeat\nret");
  EXPECT_EQ(repeat.bytes(0x3000, 7), std::string("ababab\0", 7));
  MemoryRun huge = run_memory(std::string(kAbcd) + "push_dword 0x3000\npush_dword 0x10000\npush_dword 0x10000\npush_dword 0x2000\nmemrepeat\nret");
  EXPECT_EQ(huge.result.outcome, StepOutcome::Error);
  EXPECT_EQ(huge.bytes(0x3000, 2), std::string("\0\0", 2));

  // Records "ab" "cd" "ab" ...: the key "cd" is record 1 (not byte 2); a 0-size search gives -1.
  MemoryRun find = run_memory(std::string(kAbcd) +
                 "push_dword 0x2000\npush_byte 2\npush_byte 2\npush_dword 0x2002\nmemfind\n"
                 "push_dword 0x2000\npush_byte 0\npush_byte 2\npush_dword 0x2002\nmemfind\nret");
  EXPECT_EQ(find.ints(), (std::vector<std::int32_t>{1, -1}));

  // A Str and a memory block: n = 4 compares "abc" and its NUL; n = 6 needs two more zero bytes.
  MemoryRun equal = run_memory("push_dword 0x2000\ncopy_inline {61 62 63 00 00 07}\n"
                  "push_dword 0x2000\npush_string \"abc\"\npush_byte 4\nmemory_equal\n"
                  "push_dword 0x2000\npush_string \"abc\"\npush_byte 6\nmemory_equal\n"
                  "push_dword 0x2000\npush_string \"abX\"\npush_byte 2\nmemory_equal\nret");
  EXPECT_EQ(equal.ints(), (std::vector<std::int32_t>{1, 0, 1}));
}

TEST(MemoryOpcodes, StringSearchAndCompare) {
  MemoryRun r = run_memory("push_string \"hello\"\npush_string \"\"\nstrfind\n"
              "push_string \"ab\"\npush_string \"abc\"\nstrfind\n"
              "push_string \"hello\"\npush_string \"llo\"\nstrfind\n"
              "push_string \"abc\"\npush_string \"abc\"\nstreq\n"
              "push_string \"abc\"\npush_string \"ab\"\nstreq\nret");
  EXPECT_EQ(r.ints(), (std::vector<std::int32_t>{0, -1, 2, 1, 0}));
}

TEST(MemoryOpcodes, StrlenCountsBytesOfTheVmEncoding) {
  FakeRuntime runtime;
  for (const auto& [mode, expected] : {std::pair<std::uint8_t, std::int32_t>{0, 2}, {1, 3}}) {
    VmThread thread = thread_running("strlen\nret");
    thread.system81->lock()->text_mode = mode;
    push_value(thread, VmValue::Str("漢"));
    ASSERT_EQ(run_scheduler_pass(thread, runtime, steps_config(10)).outcome, StepOutcome::Completed);
    ASSERT_EQ(thread.value_stack.size(), 1u);
    EXPECT_EQ(thread.value_stack[0].as_int(), expected) << int(mode);
  }
}

TEST(MemoryOpcodes, ReplaceCopyConcatenateQuoteLower) {
  MemoryRun replace = run_memory("push_dword 0x2000\npush_string \"aaa\"\npush_string \"a\"\npush_string \"bb\"\nstrreplace\n"
                    "push_dword 0x2100\npush_string \"aaa\"\npush_string \"\"\npush_string \"bb\"\nstrreplace\nret");
  EXPECT_EQ(replace.ints(), (std::vector<std::int32_t>{3, 0}));
  EXPECT_EQ(replace.bytes(0x2000, 7), std::string("bbbbbb\0", 7));
  EXPECT_EQ(replace.bytes(0x2100, 4), std::string("aaa\0", 4));

  // Matches are whole characters: the trail byte 0x41 of a double-byte character is no "A".
  MemoryRun sjis = run_memory("push_dword 0x2000\ncopy_inline {83 41 41 00}\n"
                 "push_dword 0x2100\npush_dword 0x2000\npush_string \"A\"\npush_string \"z\"\nstrreplace\nret");
  EXPECT_EQ(sjis.ints(), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(sjis.bytes(0x2100, 4), std::string("\x83\x41z\0", 4));

  MemoryRun text = run_memory("push_dword 0x2000\npush_string \"ab\"\nstrcpy\n"
                 "push_dword 0x2100\npush_dword 0x2000\npush_string \"cd\"\nstrconcat\n"
                 "push_dword 0x2200\npush_string \"abc\"\npush_byte 0x22\nquote_string\n"
                 "push_dword 0x2300\ncopy_inline {41 42 43 B1 00}\npush_dword 0x2300\ntolower\nret");
  EXPECT_EQ(text.result.outcome, StepOutcome::Completed);
  EXPECT_EQ(text.bytes(0x2000, 3), std::string("ab\0", 3));
  EXPECT_EQ(text.bytes(0x2100, 5), std::string("abcd\0", 5));
  EXPECT_EQ(text.bytes(0x2200, 6), std::string("\"abc\"\0", 6));
  EXPECT_EQ(text.bytes(0x2300, 5), std::string("abc\xB1\0", 5));
}

TEST(MemoryOpcodes, GetcharReadsOneCharacter) {
  MemoryRun r = run_memory("push_dword 0x2000\ncopy_inline {82 A0 21}\n"
              "push_dword 0x2000\ngetchar\npush_dword 0x2002\ngetchar\npush_dword 0x1FFFFFF0\ngetchar\nret");
  EXPECT_EQ(r.ints(), (std::vector<std::int32_t>{0x82A0, 1, 0, 0x21, 0, 1, 0, 0, 0}));
}

TEST(MemoryOpcodes, ClearOverAMaterializedStringKeepsTheVmCopy) {
  FakeRuntime runtime;
  VmThread thread = thread_running("memclr\nret");
  const std::uint32_t address = materialize_value(thread, VmValue::Str("abc")).value();
  push_value(thread, VmValue::Int(static_cast<std::int32_t>(address)));
  push_value(thread, VmValue::Int(4));
  ASSERT_EQ(run_scheduler_pass(thread, runtime, steps_config(10)).outcome, StepOutcome::Completed);
  EXPECT_EQ(read_vm_string_sjis(thread, address).value_or("?"), "abc");
}

}  // namespace
}  // namespace quillmere::vm

namespace quillmere::vm {
namespace {

TEST(MemoryOpcodes, MemoryEqualOfTextsTakesNoCopyOfTheCount) {
  // A count near 2^31 with two texts or a text and None: the images are compared where they differ
  // (the texts) and are zero beyond them, so nothing of the count's size is built. The texts are
  // values on the stack (as a native call answers them): a text inside the program's code is pushed
  // as its address, which makes it a memory block.
  struct Case {
    VmValue a, b;
    std::int32_t equal;
  };
  const Case cases[] = {
      {VmValue::Str("abc"), VmValue::Str("abc"), 1},
      {VmValue::Str("abc"), VmValue::Str("abd"), 0},
      {VmValue::Str("abc"), VmValue::Str("abc\x01"), 0},
      {VmValue::Str(""), VmValue::None(), 1},
      {VmValue::Str("a"), VmValue::None(), 0},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    VmThread thread = thread_running("push_dword 0x7FFFFFFF\nmemory_equal\nret");
    push_value(thread, c.a);
    push_value(thread, c.b);
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(10));
    EXPECT_EQ(result.outcome, StepOutcome::Completed) << vm_value_display(c.a) << " " << vm_value_display(c.b);
    EXPECT_EQ(testing::stack_ints(thread), (std::vector<std::int32_t>{c.equal}))
        << vm_value_display(c.a) << " " << vm_value_display(c.b);
  }
  // A memory block of that count does not fit memory and fails, in plain memory or in the code.
  EXPECT_EQ(run_memory("push_dword 0x2000\npush_dword 0x2000\npush_dword 0x7FFFFFFF\nmemory_equal\nret").result.outcome,
            StepOutcome::Error);
  EXPECT_EQ(run_memory("push_string \"abc\"\npush_string \"abc\"\npush_dword 0x7FFFFFFF\nmemory_equal\nret").result.outcome,
            StepOutcome::Error);
}

// memset one 'A' at 0x1000, then strconcat 0x1000 <- 0x1000 + 0x1000 forever: the text doubles each
// round. The `ret` after the loop is never reached; it marks where the code ends, as in a real program.
constexpr std::string_view kDoublingLoop =
    "push_dword 0x1000\npush_byte 1\npush_byte 65\nmemset\n"
    "loop: push_dword 0x1000\npush_dword 0x1000\npush_dword 0x1000\nstrconcat\njmp_rel loop\nret\n";

TEST(MemoryOpcodes, WorkOverLongTextsCountsTowardThePassBudget) {
  // Each round touches four times the text's length (both operands read, the result written); at one
  // step per 64 bytes the 2^20 steps of a full pass are spent once the text reaches 2^24 bytes, after
  // 24 rounds rather than a million instructions.
  FakeRuntime runtime;
  VmThread thread = thread_running(kDoublingLoop);
  const SchedulerPassResult quantum = run_scheduler_pass(thread, runtime, PassConfig{});
  EXPECT_EQ(quantum.outcome, StepOutcome::QuantumExhausted);
  EXPECT_LT(quantum.steps, 200u);
  EXPECT_EQ(read_c_string(thread, 0x1000)->size(), std::size_t{1} << 24);
  // Under a watchdog the same work meets it.
  VmThread watched = thread_running(kDoublingLoop);
  EXPECT_EQ(run_scheduler_pass(watched, runtime, steps_config(1000)).outcome, StepOutcome::WatchdogExceeded);
  // 1000 steps are 64,000 bytes of work: the text stops at 2^14 bytes.
  EXPECT_EQ(read_c_string(watched, 0x1000)->size(), std::size_t{1} << 14);
}

TEST(MemoryOpcodes, ShortTextsCostOneStepEach) {
  // Below 64 bytes of work an instruction costs one step, as every instruction does.
  FakeRuntime runtime;
  VmThread thread = thread_running("loop: push_dword 0x2000\npush_string \"abcdefgh\"\npush_string \"ijklmnop\"\n"
                                   "strconcat\npush_dword 0x2000\nstrlen\ndrop\njmp_rel loop\nret\n");
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(800));
  EXPECT_EQ(result.outcome, StepOutcome::WatchdogExceeded);
  EXPECT_EQ(result.steps, 800u);
}

}  // namespace
}  // namespace quillmere::vm
