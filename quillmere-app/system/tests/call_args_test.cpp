// Argument pops of the native-call handlers, their trace texts, and the stub answer.

#include "quillmere-app/system/src/call_args.hpp"

#include <gtest/gtest.h>

#include "quillmere-script/src/native_abi.hpp"
#include "quillmere-vm/tests/fake_runtime.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using vm::VmValue;
using Texts = std::vector<std::string>;

TEST(CallArgs, IntegerPopsTakeTheLastArgumentFirst) {
  CallArgs args{VmValue::Int(5), VmValue::Str("text")};
  EXPECT_EQ(pop_call_int_arg(args), 0);
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(pop_call_int_arg(args), 5);
  EXPECT_EQ(pop_call_int_arg(args), std::nullopt);

  struct Case {
    VmValue value;
    std::int32_t as_int;
  };
  const Case cases[] = {
      {VmValue::Int(-7), -7},
      {VmValue::Ptr(0x80000010), static_cast<std::int32_t>(0x80000010)},
      {VmValue::Func(3, 0x2A), 0x2A},
      {VmValue::Str("12"), 0},
      {VmValue::None(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(call_arg_as_int(c.value), c.as_int) << vm::vm_value_display(c.value);
}

TEST(CallArgs, StringViews) {
  struct Case {
    VmValue value;
    std::optional<std::string> to_string;  // call_arg_to_string
    std::string popped;                     // pop_call_string_arg
  };
  const Case cases[] = {
      {VmValue::Int(-1), "0xFFFFFFFF", "0xFFFFFFFF"},
      {VmValue::Ptr(0x1234), "0x00001234", "0x00001234"},
      {VmValue::Func(2, 0x10), "0x00000010", "0x00000010"},
      {VmValue::Str("save\\a.dat"), "save\\a.dat", "save\\a.dat"},
      {VmValue::None(), std::nullopt, ""},
      {VmValue::Program(nullptr), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vm::vm_value_display(c.value));
    EXPECT_EQ(call_arg_to_string(c.value), c.to_string);
    CallArgs args{c.value};
    EXPECT_EQ(pop_call_string_arg(args), c.popped);
    EXPECT_TRUE(args.empty());
  }
  CallArgs empty;
  EXPECT_EQ(pop_call_string_arg(empty), std::nullopt);
}

TEST(CallArgs, RunsPopInReverseAndStopAtTheEnd) {
  CallArgs args{VmValue::Int(1), VmValue::Int(2), VmValue::Int(3)};
  const CallArgs two = pop_call_args(args, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].as_int(), 3);
  EXPECT_EQ(two[1].as_int(), 2);
  EXPECT_EQ(pop_call_args(args, 5).size(), 1u);
  EXPECT_TRUE(args.empty());
}

TEST(CallArgs, TraceTexts) {
  const std::string forty(40, 'a');
  EXPECT_EQ(call_arg_trace_text(VmValue::Str(forty)), "Str(\"" + std::string(32, 'a') + "\")");
  // Characters, not bytes: 33 kana cut to 32; an ill-formed byte reads as U+FFFD.
  std::string kana;
  for (int i = 0; i < 33; ++i) kana += "あ";
  std::string cut;
  for (int i = 0; i < 32; ++i) cut += "あ";
  EXPECT_EQ(call_arg_trace_text(VmValue::Str(kana)), "Str(\"" + cut + "\")");
  EXPECT_EQ(call_arg_trace_text(VmValue::Str("a\xFF\"")), "Str(\"a\xEF\xBF\xBD\\\"\")");
  EXPECT_EQ(call_arg_trace_text(VmValue::Int(-1)), "Int(-1)");
  EXPECT_EQ(call_arg_trace_text(VmValue::Ptr(0x1234)), "Ptr(0x00001234)");
  EXPECT_EQ(call_arg_trace_text(VmValue::Func(3, 0x2A)), "Func(program=3, offset=0x0000002A)");
  EXPECT_EQ(call_arg_trace_text(VmValue::Program(nullptr)), "Program(<anonymous>)");
  EXPECT_EQ(call_arg_trace_text(VmValue::None()), "None");

  CallArgs ten;
  for (int i = 0; i < 10; ++i) ten.push_back(VmValue::Int(i));
  EXPECT_EQ(clone_call_args_for_trace(ten),
            (Texts{"Int(9)", "Int(8)", "Int(7)", "Int(6)", "Int(5)", "Int(4)", "Int(3)", "Int(2)"}));
  EXPECT_EQ(clone_call_args(std::span(ten).first(2)), (Texts{"Int(0)", "Int(1)"}));
}

TEST(StubDrain, ArgumentCounts) {
  struct Case {
    std::uint8_t group;
    std::uint16_t number;
    std::optional<std::uint32_t> count;
  };
  const Case cases[] = {
      {0x81, 0x8E, 2}, {0x81, 0x01, 0}, {0x81, 0xB9, 7}, {0x80, 0xEC, 2}, {0x91, 0x04, 6},
      {0x92, 0x0E, 3}, {0xB0, 0x60, 7}, {0xB0, 0xCF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.group) << ":" << c.number);
    // Where the compiled scripts' tables know the call they decide; the built-in table fills the rest.
    const auto abi = script::native_abi_outputs(c.group, c.number);
    EXPECT_EQ(stub_argument_count(c.group, c.number), abi ? abi : c.count);
  }
  // A call both tables know: the scripts' tables win.
  const AbiInputCount abi_knows_8e = [](std::uint8_t group, std::uint16_t number) -> std::optional<std::uint32_t> {
    if (group == 0x81 && number == 0x8E) return 5;
    return std::nullopt;
  };
  EXPECT_EQ(stub_argument_count(0x81, 0x8E, abi_knows_8e), 5u);
  EXPECT_EQ(stub_argument_count(0x81, 0x8F, abi_knows_8e), 2u);
  // A sound call neither table knows pops nothing.
  for (std::uint16_t number = 0; number <= 0xFF; ++number) {
    if (script::native_abi_outputs(0xA0, number)) continue;
    CallArgs args{VmValue::Int(1), VmValue::Int(2)};
    EXPECT_TRUE(drain_stub_call_args(0xA0, number, args).empty());
    EXPECT_EQ(args.size(), 2u);
    break;
  }
}

TEST(StubDrain, TheStubAnswerDrainsFlagsAndWarns) {
  bool stub = false;
  UnhandledCallRepeats repeats;
  vm::testing::LogCapture log;
  vm::NativeCall call;
  call.group = 0x81;
  call.number = 0x8E;
  ASSERT_EQ(stub_argument_count(0x81, 0x8E), 2u);
  call.args = {VmValue::Int(7), VmValue::Str("x"), VmValue::Int(-1)};
  const vm::NativeCallResult answer = answer_unhandled_native(stub, repeats, "runtime syscall stub", call);
  ASSERT_TRUE(answer.is_done());
  EXPECT_TRUE(answer.value().is_none());
  EXPECT_TRUE(stub);
  ASSERT_EQ(call.args.size(), 1u);
  EXPECT_EQ(call.args[0].as_int(), 7);

  ASSERT_EQ(log.count("runtime syscall stub"), 1u);
  for (const auto& event : log.events()) {
    if (event.message != "runtime syscall stub") continue;
    EXPECT_EQ(event.level, platform::log::Level::Warn);
    EXPECT_EQ(event.fields.at("group"), "0x81");
    EXPECT_EQ(event.fields.at("id"), "0x8E");
    EXPECT_EQ(event.fields.at("args"), "[Int(-1), Str(\"x\")]");
    EXPECT_EQ(event.fields.at("stack_len"), "1");
    EXPECT_EQ(event.fields.at("stack_top"), "[Int(7)]");
  }
  // A number above 0xFF shows all its digits.
  call.number = 0x1234;
  (void)answer_unhandled_native(stub, repeats, "runtime graphcall stub", call);
  for (const auto& event : log.events()) {
    if (event.message == "runtime graphcall stub") {
      EXPECT_EQ(event.fields.at("id"), "0x1234");
    }
  }
}

// A game looping on a call nothing answers: each call still drains and flags, but after the first
// warning only one summary line per 10,000 repeats reaches the log.
TEST(StubDrain, RepeatsAreSummedUpNotLoggedEachTime) {
  bool stub = false;
  UnhandledCallRepeats repeats;
  vm::testing::LogCapture log;
  vm::NativeCall call;
  call.group = 0x81;
  for (int i = 0; i < 25'001; ++i) {
    call.number = 0x8E;
    call.args = {VmValue::Int(1), VmValue::Int(2)};
    stub = false;
    (void)answer_unhandled_native(stub, repeats, "runtime syscall stub", call);
    EXPECT_TRUE(stub);
    EXPECT_TRUE(call.args.empty());
  }
  call.number = 0x8F;
  (void)answer_unhandled_native(stub, repeats, "runtime syscall stub", call);
  EXPECT_EQ(log.count("runtime syscall stub"), 2u) << "the first of each number";
  EXPECT_EQ(log.count("runtime syscall stub repeated 10000 times"), 1u);
  EXPECT_EQ(log.count("runtime syscall stub repeated 20000 times"), 1u);
  EXPECT_EQ(log.events().size(), 4u);
}

}  // namespace
}  // namespace quillmere::app
