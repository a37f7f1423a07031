// The user dialogs: requests and plans from the calls' arguments, the local answer without a host, the
// wait for a host's answer and its completion, and the writes that put an untrusted answer into the
// script's buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include <fmt/ranges.h>

#include <fmt/format.h>

#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/native/host_request.hpp"
#include "quillmere-vm/src/native/user_dialog.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::stack_ints;
using testing::steps_config;
using testing::thread_running;

StepOutcome run_dialog(VmThread& thread, FakeRuntime& runtime) { return run_scheduler_pass(thread, runtime, steps_config(200)).outcome; }

// A thread with "Title" at 0x1E00 and "init" at 0x1E10, running `body`.
VmThread dialog_thread(const std::string& body) {
  VmThread thread = thread_running(body);
  EXPECT_TRUE(write_c_string(thread, 0x1E00, "Title"));
  EXPECT_TRUE(write_c_string(thread, 0x1E10, "init"));
  return thread;
}

// The pushes of `values` (call order) followed by the dialog call and a marker push of 7.
std::string dialog_program(std::uint16_t number, const std::vector<std::uint32_t>& values) {
  std::string body;
  for (const std::uint32_t v : values) body += fmt::format("push_dword {:#x}\n", v);
  return body + fmt::format("usr1 {:#x}\npush_byte 7\nret", number);
}

// The request and plan that `values` (call order) make for dialog `number`.
std::pair<UserDialogRequest, DialogOutputPlan> prepared(std::uint16_t number, const std::vector<std::uint32_t>& values,
                                                        const char* options = nullptr) {
  VmThread thread = dialog_thread("ret");
  if (options != nullptr) {
    EXPECT_TRUE(write_c_string(thread, 0x1E20, options));
  }
  for (const std::uint32_t v : values) push_value(thread, VmValue::Int(static_cast<std::int32_t>(v)));
  auto result = prepare_user_dialog(thread, number);
  EXPECT_TRUE(result) << result.error();
  EXPECT_TRUE(thread.value_stack.empty());
  return std::move(*result);
}

TEST(UserDialog, LengthLimits) {
  struct Case {
    std::int32_t m;
    std::uint64_t cap, limit;
  };
  for (const Case& c : {Case{-5, 255, 5}, Case{0, 255, 255}, Case{300, 255, 255}, Case{INT32_MIN, 255, 255},
                        Case{254, 255, 254}, Case{-255, 255, 255}, Case{0, 32, 32}, Case{-4, 32, 4}, Case{31, 32, 31},
                        Case{32, 32, 32}})
    EXPECT_EQ(dialog_length_limit(c.m, c.cap), c.limit) << c.m << " cap " << c.cap;

  const auto as_uint = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  auto [input, input_plan] = prepared(0x84, {0x2000, 0x1E00, 0x1E10, as_uint(-5)});
  EXPECT_EQ(std::get<dialog_request::Input>(input), (dialog_request::Input{"Title", "init", 5, true}));
  EXPECT_EQ(input_plan.first_limit, 5u);
  auto [lowest, lowest_plan] = prepared(0x84, {0x2000, 0x1E00, 0x1E10, as_uint(INT32_MIN)});
  EXPECT_EQ(std::get<dialog_request::Input>(lowest).max_bytes, 255u);
  EXPECT_TRUE(std::get<dialog_request::Input>(lowest).numeric);

  struct SegmentCase {
    std::int32_t m;
    std::uint64_t segment, buffer;
    bool numeric;
  };
  for (const SegmentCase& c : {SegmentCase{0, 32, 131, false}, SegmentCase{-4, 4, 19, true}}) {
    auto [request, plan] = prepared(0x86, {0x2000, 0x1E00, 0x1E10, as_uint(c.m), 99});
    const auto& segmented = std::get<dialog_request::Segmented>(request);
    EXPECT_EQ(segmented.max_bytes, c.segment);
    EXPECT_EQ(segmented.segments, 4u);
    EXPECT_EQ(segmented.numeric, c.numeric);
    EXPECT_EQ(plan.first_limit, c.buffer);
  }

  // The multi-field dialog takes the magnitude and stays free text; the extended one reads its flags.
  auto [multi, multi_plan] = prepared(0x85, {0x2000, 0x2100, 0x1E00, 0x1E00, 0x1E10, as_uint(-7), 0x1E00, 0x1E10, 9});
  const auto& fields = std::get<dialog_request::MultiField>(multi);
  EXPECT_EQ(fields.first.max_bytes, 7u);
  EXPECT_FALSE(fields.first.numeric);
  EXPECT_EQ(multi_plan.kind, DialogOutputPlan::Kind::TwoTexts);
  EXPECT_EQ(multi_plan.second_address, 0x2100u);
  EXPECT_EQ(multi_plan.second_limit, 9u);
  auto [extended, extended_plan] =
      prepared(0x87, {55, 0x2000, 0x2100, 0x1E00, 0x1E00, 0x1E10, 12, 1, 0x1E00, 0x1E10, 0, 0});
  EXPECT_TRUE(std::get<dialog_request::MultiField>(extended).first.numeric);
  EXPECT_FALSE(std::get<dialog_request::MultiField>(extended).second.numeric);
  EXPECT_EQ(extended_plan.second_limit, 255u);
}

TEST(UserDialog, PathOptionsAndDateFields) {
  auto [select, select_plan] = prepared(0x8C, {0x2000, 0x1E00, 0x1E10, 0x1E20}, "first\r\n\r\nsecond\n");
  EXPECT_EQ(std::get<dialog_request::Select>(select).options, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(select_plan.first_limit, 779u);

  // Fields at 0x1E00, 0x1E10, none, 0x1E00; the month pointer is 0, the day word at 0x1E30.
  VmThread thread = dialog_thread("ret");
  ASSERT_TRUE(write_vm_int(thread, 0x1E30, 2, 17));
  for (const std::uint32_t v : {0x1E00u, 0x1E10u, 0u, 0x1E00u, 0u, 0x1E30u}) push_value(thread, VmValue::Int(static_cast<std::int32_t>(v)));
  auto date = prepare_user_dialog(thread, 0x8F);
  ASSERT_TRUE(date);
  EXPECT_EQ(std::get<dialog_request::Date>(date->first), (dialog_request::Date{{"Title", "init", "", "Title"}, 0, 17}));
  const DialogOutputPlan& plan = date->second;
  EXPECT_EQ(plan.month_address, 0u);

  // An accepted answer meets the null third field: the build fails and gives no writes.
  const auto built = build_dialog_writes(thread, plan, dialog_answer::Date{{"a", "b", "c", "d"}, 3, 4});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "null writable Shift-JIS string pointer");
}

TEST(UserDialog, AnswerTextsAreCutOnCharacterBoundaries) {
  VmThread thread = thread_running("ret");
  struct Case {
    bool utf8;
    std::string text;
    std::uint64_t limit;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {false, "aあい", 4, {'a', 0x82, 0xA0, 0}},           // "い" would need a fifth byte
      {false, "abc", 3, {'a', 'b', 'c', 0}},
      {true, "あいうえ", 10, {0xE3, 0x81, 0x82, 0xE3, 0x81, 0x84, 0xE3, 0x81, 0x86, 0}},
      {true, "", 10, {0}},
  };
  for (const Case& c : cases) {
    thread.system81->lock()->text_mode = c.utf8 ? 1 : 0;
    const auto write = encode_dialog_text(thread, 0x2000, c.text, c.limit);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->bytes, c.bytes) << c.text;
    EXPECT_EQ(write->address, 0x2000u);
  }
  EXPECT_EQ(encode_dialog_text(thread, 0, "x", 5).error(), "null writable Shift-JIS string pointer");

  // Answers of another kind than the plan's, and no answer, are refusals without writes.
  DialogOutputPlan one;
  one.first_address = 0x2000;
  one.first_limit = 10;
  for (UserDialogAnswer answer : {UserDialogAnswer{}, UserDialogAnswer{dialog_answer::MultiField{"a", "b"}},
                                  UserDialogAnswer{dialog_answer::Date{{"a"}, 1, 1}}}) {
    const auto built = build_dialog_writes(thread, one, std::move(answer));
    ASSERT_TRUE(built);
    EXPECT_FALSE(built->accepted);
    EXPECT_TRUE(built->writes.empty());
  }
}

TEST(UserDialog, WithoutAHostEveryDialogYieldsZeroAndWritesNothing) {
  struct Case {
    std::uint16_t number;
    std::size_t arguments;
  };
  for (const Case& c : {Case{0x84, 4}, Case{0x85, 9}, Case{0x86, 5}, Case{0x87, 12}, Case{0x8C, 4}, Case{0x8F, 6}}) {
    SCOPED_TRACE(fmt::format("UserB0 {:#x}", c.number));
    FakeRuntime runtime;
    VmThread thread = dialog_thread(dialog_program(c.number, std::vector<std::uint32_t>(c.arguments, 0x1E00)));
    EXPECT_EQ(run_dialog(thread, runtime), StepOutcome::Completed);
    EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{0, 7}));
    EXPECT_EQ(read_vm_string_sjis(thread, 0x1E00).value(), "Title");
    EXPECT_TRUE(runtime.host_requests.empty());
  }
}

// A hosted input dialog of at most 5 bytes into 0x2000, waiting for the host.
struct WaitingInput {
  FakeRuntime runtime;
  VmThread thread = dialog_thread(dialog_program(0x84, {0x2000, 0x1E00, 0x1E10, 5}));
  std::uint64_t id = 0;
  WaitingInput() {
    runtime.hosted = true;
    EXPECT_EQ(run_dialog(thread, runtime), StepOutcome::WaitingForHost);
    EXPECT_EQ(thread.host_wait, 0);  // the plan code of one text
    EXPECT_TRUE(thread.value_stack.empty());
    EXPECT_EQ(runtime.host_requests.size(), 1u);
    id = runtime.host_requests.empty() ? 0 : runtime.host_requests[0].id;
  }
};

TEST(UserDialog, AHostAnswerIsWrittenWithinItsLimitAtTheNextPass) {
  WaitingInput w;
  EXPECT_EQ(std::get<dialog_request::Input>(std::get<UserDialogRequest>(w.runtime.host_requests[0].request)),
            (dialog_request::Input{"Title", "init", 5, false}));
  ASSERT_TRUE(complete_dialog_answer(w.thread, w.id, dialog_answer::Input{"abcdefgh"}));
  EXPECT_EQ(read_vm_string_sjis(w.thread, 0x2000).value(), "");  // published at the next pass only
  EXPECT_EQ(run_dialog(w.thread, w.runtime), StepOutcome::Completed);
  EXPECT_EQ(read_vm_string_sjis(w.thread, 0x2000).value(), "abcde");
  EXPECT_EQ(stack_ints(w.thread), (std::vector<std::int32_t>{1, 7}));
  // A second answer for the same id finds nobody waiting.
  EXPECT_EQ(complete_dialog_answer(w.thread, w.id, std::nullopt).error(), "unknown or cancelled host request");
}

TEST(UserDialog, RefusedAndMismatchedHostAnswers) {
  {
    WaitingInput w;
    ASSERT_TRUE(complete_dialog_answer(w.thread, w.id, std::nullopt));
    EXPECT_EQ(run_dialog(w.thread, w.runtime), StepOutcome::Completed);
    EXPECT_EQ(stack_ints(w.thread), (std::vector<std::int32_t>{0, 7}));
  }
  {
    WaitingInput w;
    ASSERT_TRUE(complete_dialog_answer(w.thread, w.id, dialog_answer::Select{"wrong kind"}));
    EXPECT_EQ(run_dialog(w.thread, w.runtime), StepOutcome::Completed);
    EXPECT_EQ(stack_ints(w.thread), (std::vector<std::int32_t>{1, 7}));  // Select fits a one-text plan
    EXPECT_EQ(read_vm_string_sjis(w.thread, 0x2000).value(), "wrong");
  }
  {
    WaitingInput w;
    ASSERT_TRUE(complete_dialog_answer(w.thread, w.id, dialog_answer::MultiField{"a", "b"}));
    EXPECT_EQ(run_dialog(w.thread, w.runtime), StepOutcome::Completed);
    EXPECT_EQ(stack_ints(w.thread), (std::vector<std::int32_t>{0, 7}));
    EXPECT_EQ(read_vm_string_sjis(w.thread, 0x2000).value(), "");
  }
  {
    WaitingInput w;
    EXPECT_EQ(complete_dialog_answer(w.thread, w.id + 100, std::nullopt).error(), "unknown or cancelled host request");
  }
}

TEST(UserDialog, AFailedCompletionLeavesTheThreadWaiting) {
  // A waiting input dialog whose plan lost its buffer: an accepted answer fails, a refusal completes it.
  WaitingInput w;
  w.thread.host_dialog_plan.first_address = 0;
  EXPECT_EQ(complete_dialog_answer(w.thread, w.id, dialog_answer::Input{"abc"}).error(),
            "null writable Shift-JIS string pointer");
  EXPECT_EQ(run_dialog(w.thread, w.runtime), StepOutcome::WaitingForHost);
  ASSERT_TRUE(complete_dialog_answer(w.thread, w.id, std::nullopt));
  EXPECT_EQ(run_dialog(w.thread, w.runtime), StepOutcome::Completed);
  EXPECT_EQ(stack_ints(w.thread), (std::vector<std::int32_t>{0, 7}));
}

// A bad output buffer stops the calling thread when the call is made, with the message of any other
// bad pointer, before the host is asked: the answer could otherwise only fail the whole session later.
TEST(UserDialog, ABadOutputAddressStopsTheThreadAtTheCall) {
  constexpr std::uint32_t kUnmapped = 0x00F00000;  // past the low memory, outside both windows
  constexpr std::uint32_t kFreedHeap = 0x40000010;  // a heap handle never allocated
  struct Case {
    std::uint16_t number;
    std::vector<std::uint32_t> values;  // call order
    std::string message;
  };
  const std::string pointer = "無効なポインタ [ $";
  const std::vector<Case> cases = {
      {0x84, {kUnmapped, 0x1E00, 0x1E10, 5}, pointer + "00F00000 ]"},
      {0x84, {0, 0x1E00, 0x1E10, 5}, "null writable Shift-JIS string pointer"},
      {0x85, {0x2000, kFreedHeap, 0x1E00, 0x1E00, 0x1E10, 5, 0x1E00, 0x1E10, 5}, pointer + "40000010 ]"},
      {0x86, {kUnmapped, 0x1E00, 0x1E10, 4, 0}, pointer + "00F00000 ]"},
      {0x87, {0, kUnmapped, 0x2000, 0x1E00, 0x1E00, 0x1E10, 5, 0, 0x1E00, 0x1E10, 5, 0}, pointer + "00F00000 ]"},
      {0x8C, {kFreedHeap, 0x1E00, 0x1E10, 0x1E10}, pointer + "40000010 ]"},
      {0x8F, {0x2000, 0x2010, 0x2020, 0x2030, kUnmapped, 0x2040}, pointer + "00F00000 ]"},
      {0x8F, {0x2000, 0x2010, 0, 0x2030, 0, 0}, "null writable Shift-JIS string pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("UserB0 {:#x}: {}", c.number, c.message));
    FakeRuntime runtime;
    runtime.hosted = true;
    VmThread thread = dialog_thread(dialog_program(c.number, c.values));
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(200));
    EXPECT_TRUE(is_fatal_outcome(result.outcome)) << step_outcome_name(result.outcome);
    EXPECT_TRUE(runtime.host_requests.empty());
    const auto& lines = result.message_lines;
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.find(c.message) != std::string::npos; }))
        << fmt::format("{}", fmt::join(lines, "\n"));
  }
}

TEST(UserDialog, APlainHostRequestIsNotADialog) {
  FakeRuntime runtime;
  runtime.hosted = true;
  VmThread thread = thread_running("push_byte 5\npush_byte 6\nusr1 0x81\nret");
  ASSERT_EQ(run_dialog(thread, runtime), StepOutcome::WaitingForHost);
  EXPECT_EQ(complete_dialog_answer(thread, runtime.host_requests.at(0).id, std::nullopt).error(),
            "host request is not a user dialog");
  EXPECT_EQ(thread.host_wait, -1);
}

TEST(UserDialog, DateAnswersWriteFieldsAndWords) {
  VmThread thread = thread_running("ret");
  DialogOutputPlan plan;
  plan.kind = DialogOutputPlan::Kind::DateFields;
  plan.field_addresses = {0x2000, 0x2010, 0x2020, 0x2030};
  plan.month_address = 0x2040;
  plan.day_address = 0;
  auto built = build_dialog_writes(thread, plan, dialog_answer::Date{{"0123456789AB", "x", "", "y"}, 11, 30});
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->accepted);
  ASSERT_EQ(built->writes.size(), 5u);  // four fields and the month; no day address
  ASSERT_TRUE(write_dialog_outputs(thread, std::move(built->writes)));
  EXPECT_EQ(read_vm_string_sjis(thread, 0x2000).value(), "0123456789");
  EXPECT_EQ(read_vm_int(thread, 0x2040, 2).value(), 11u);
}

}  // namespace
}  // namespace quillmere::vm
