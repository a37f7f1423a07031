#include "quillmere-vm/src/interpreter/format_print.hpp"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

// Arguments handed out in template order; a run-dry source answers Int(0). "%s" of a non-Str value
// shows a marker, so tests can see which path was taken.
struct ListArguments {
  std::vector<VmValue> values;
  std::size_t taken = 0;
  FormatArguments bind() {
    return {.next = [this] { return taken++ < values.size() ? values[taken - 1] : VmValue::Int(0); },
            .text_of = [](const VmValue& v) { return "<" + std::to_string(v.int_view()) + ">"; }};
  }
};

std::string format_with(std::string_view format, std::vector<VmValue> values, std::size_t* taken = nullptr) {
  ListArguments args{std::move(values)};
  std::string out = format_vm_text(format, args.bind());
  if (taken) *taken = args.taken;
  return out;
}

using testing::I;
using testing::S;

struct Row {
  const char* format;
  std::vector<VmValue> args;  // in template order
  const char* expected;
  std::size_t taken;          // values the template consumed
};

TEST(FormatVmText, Rows) {
  const Row rows[] = {
      {"%5d", {I(42)}, "   42", 1},
      {"%-5d|", {I(42)}, "42   |", 1},
      {"%05d", {I(-42)}, "-0042", 1},
      {"%+d", {I(5)}, "+5", 1},
      {"% d", {I(5)}, " 5", 1},
      {"%+ d", {I(5)}, "+5", 1},
      {"% +d", {I(5)}, "+5", 1},
      {"% d", {I(-5)}, "-5", 1},
      {"%.3d", {I(5)}, "005", 1},
      {"%08.3d", {I(5)}, "     005", 1},
      {"%.0d", {I(0)}, "", 1},
      {"%.d|", {I(0)}, "|", 1},
      {"%x", {I(-1)}, "ffffffff", 1},
      {"%X", {I(255)}, "FF", 1},
      {"%u", {I(-1)}, "4294967295", 1},
      {"%+u % x", {I(1), I(26)}, "1 1a", 2},
      {"%d", {I(std::numeric_limits<std::int32_t>::min())}, "-2147483648", 1},
      {"%i", {VmValue::Ptr(0x08000010)}, "134217744", 1},
      {"%d", {S("12")}, "0", 1},
      {"%#x", {I(26)}, "1a", 1},
      {"%ld %hhx %Lzjtd", {I(-3), I(0x1FF), I(7)}, "-3 1ff 7", 3},
      {"%*d", {I(6), I(7)}, "     7", 2},
      {"%*d", {I(-6), I(7)}, "7", 2},
      {"%.*d", {I(-1), I(0)}, "0", 2},
      {"%*.*d", {I(5), I(3), I(7)}, "  007", 3},
      {"%.*s", {I(2), S("hello")}, "he", 2},
      {"%3s", {S("漢")}, "  漢", 1},
      {"%-4s|", {S("äb")}, "äb  |", 1},
      {"%.2s", {S("日本語")}, "日本", 1},
      {"%05s", {S("ab")}, "000ab", 1},
      {"%s", {I(64)}, "<64>", 1},
      {"%s", {VmValue::None()}, "<0>", 1},
      {"%c", {I(0x41)}, "A", 1},
      {"%c", {I(0x141)}, "A", 1},
      {"%c", {I(0x82)}, "\xEF\x9E\x82", 1},  // U+F782: a lead byte alone
      {"%c", {I(0xB1)}, "ｱ", 1},             // half-width katakana
      {"%3c", {I(0x41)}, "  A", 1},
      {"%-3c|", {I(0x41)}, "  A|", 1},
      {"%03.5c", {I(0x41)}, "  A", 1},
      {"100%%", {}, "100%", 0},
      {"%f", {I(1)}, "%f", 0},
      {"%-08.3f", {I(1)}, "%f", 0},
      {"%*f", {I(9)}, "%f", 1},
      {"%5%", {}, "%%", 0},
      {"%あx", {}, "%あx", 0},
      {"100%", {}, "100%%", 0},
      {"%5", {}, "%%", 0},
      {"a%-0.3l", {}, "a%%", 0},
      {"%d%d", {I(1)}, "10", 2},
  };
  for (const Row& row : rows) {
    std::size_t taken = 0;
    EXPECT_EQ(format_with(row.format, row.args, &taken), row.expected) << "template " << row.format;
    EXPECT_EQ(taken, row.taken) << "template " << row.format;
  }
}

// The integer conversions agree with the C library over every combination of the flags, widths and
// precisions they share ("#" and negative "*" widths differ by design and are left out).
TEST(FormatVmText, IntegerConversionsMatchSnprintf) {
  const char* flags[] = {"", "-", "0", "+", " ", "+ ", "-0", "0+", "- ", "0 ", "-+0 "};
  const char* widths[] = {"", "1", "5", "12"};
  const char* precisions[] = {"", ".", ".0", ".1", ".3", ".12"};
  const char conversions[] = {'d', 'i', 'u', 'x', 'X'};
  const std::int32_t values[] = {0, 1, -1, 42, -42, 255, 65536, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max(), -1000000};
  int compared = 0;
  for (const char* f : flags)
    for (const char* w : widths)
      for (const char* p : precisions)
        for (char c : conversions)
          for (std::int32_t v : values) {
            const std::string format = std::string("[%") + f + w + p + c + "]";
            char expected[64];
            if (c == 'd' || c == 'i') std::snprintf(expected, sizeof expected, format.c_str(), v);
            else std::snprintf(expected, sizeof expected, format.c_str(), static_cast<unsigned>(v));
            ASSERT_EQ(format_with(format, {I(v)}), expected) << format << " with " << v;
            ++compared;
          }
  // "*" widths and precisions pop their values in the C library's order too.
  const std::string starred = "[%-*.*d|%0*.*x]";
  for (std::int32_t w : {0, 3, 9})
    for (std::int32_t p : {-1, 0, 2, 6})
      for (std::int32_t v : {0, 7, -7}) {
        char expected[64];
        std::snprintf(expected, sizeof expected, starred.c_str(), w, p, v, w, p, static_cast<unsigned>(v));
        ASSERT_EQ(format_with(starred, {I(w), I(p), I(v), I(w), I(p), I(v)}), expected);
        ++compared;
      }
  EXPECT_GT(compared, 10000);
}

TEST(FormatVmText, WidthsAndPrecisionsAreCapped) {
  EXPECT_EQ(format_with("%*d", {I(std::numeric_limits<std::int32_t>::max()), I(1)}).size(), kMaxFormatField);
  EXPECT_EQ(format_with("%99999999999999999999999d", {I(1)}).size(), kMaxFormatField);
  EXPECT_EQ(format_with("%.*x", {I(1 << 30), I(1)}).size(), kMaxFormatField);
  EXPECT_EQ(format_with("%*c", {I(1 << 30), I(0x41)}).size(), kMaxFormatField);
  EXPECT_EQ(format_with("%-*s|", {I(5000), S("ab")}).size(), kMaxFormatField + 1);
  // A text's precision only cuts; a long text is not cut at the cap.
  const std::string long_text(kMaxFormatField + 10, 'a');
  EXPECT_EQ(format_with("%.9999s", {S(long_text)}), long_text);
  EXPECT_EQ(format_with("%4096d", {I(-5)}).size(), 4096u);
}

class SprintfOpcode : public ::testing::Test {
protected:
  VmThread thread = construct_root_vm_thread();
  void put(std::uint32_t address, std::string_view bytes) {
    std::memcpy(thread.memory.data() + address, bytes.data(), bytes.size());
    thread.memory.data()[address + bytes.size()] = 0;
  }
  std::string c_string_at(std::uint32_t address) {
    return std::string(reinterpret_cast<const char*>(thread.memory.data() + address));
  }
  // Stack: the arguments (last conversion's deepest), then dst, then fmt on top.
  void run(std::vector<VmValue> args_last_first, std::uint32_t dst, VmValue format) {
    for (VmValue& v : args_last_first) push_value(thread, std::move(v));
    push_value(thread, VmValue::Int(static_cast<std::int32_t>(dst)));
    push_value(thread, std::move(format));
    auto done = exec_sprintf(thread);
    ASSERT_TRUE(done) << vm_error_display(done.error());
  }
};

TEST_F(SprintfOpcode, PopsInTemplateOrderAndWritesShiftJis) {
  put(0x100, "\x8A\xBF");  // a kanji in Shift_JIS, read through %s of its address
  run({S("end"), I(0x100), I(0x82), I(255), I(3)}, 0x400, S("[%*x|%c|%s|%s]"));
  EXPECT_EQ(c_string_at(0x400), "[ ff|\x82|\x8A\xBF|end]");
  EXPECT_TRUE(thread.value_stack.empty());
}

TEST_F(SprintfOpcode, WritesUtf8WhenStringsAreUtf8) {
  thread.system81->lock()->text_mode = 1;
  run({S("漢")}, 0x400, S("<%3s>"));
  EXPECT_EQ(c_string_at(0x400), "<  漢>");
}

TEST_F(SprintfOpcode, TemplateFromMemoryAndArgumentsFromTheRing) {
  put(0x100, "%d-%d");
  // The stack holds nothing below dst: the conversions read the ring's values (a fresh ring is zeros).
  run({}, 0x08000020, I(0x100));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(thread.memory.data() + kWindow2Base + 0x20)), "0-0");
}

TEST_F(SprintfOpcode, FailuresOfTemplateAndDestination) {
  push_value(thread, VmValue::Int(0x400));
  push_value(thread, VmValue::Int(0x00900000));  // the template's address does not translate
  EXPECT_FALSE(exec_sprintf(thread));

  push_value(thread, VmValue::Int(0x00900000));  // nor does the destination
  push_value(thread, S("x"));
  auto r = exec_sprintf(thread);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), write_c_string(thread, 0x00900000, "x").error());
}

// sprintf as the interpreter runs it: the template and one argument are texts of the program itself
// (pushed as code-space addresses), the others immediates.
TEST(SprintfProgram, RunsThroughTheInterpreter) {
  testing::FakeRuntime runtime;
  VmThread thread = testing::thread_running(R"(
    push_string "末尾"
    push_dword 0x82
    push_dword 255
    push_dword 3
    push_dword 0x3000
    push_string "漢[%*x|%c|%s]"
    sprintf
    ret
  )");
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, testing::steps_config(100));
  ASSERT_EQ(result.outcome, StepOutcome::Completed);
  EXPECT_TRUE(thread.value_stack.empty());
  auto written = read_c_string(thread, 0x3000);
  ASSERT_TRUE(written);
  EXPECT_EQ(std::string(written->begin(), written->end()), "\x8A\xBF[ ff|\x82|\x96\x96\x94\xF6]");
}

}  // namespace
}  // namespace quillmere::vm
