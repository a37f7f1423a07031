// Dispatch: the opcode table, the name rule, unknown and not-yet-built opcodes, the error report.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillmere-script/src/opcodes.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/diagnostics/thread_diagnostics.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::steps_config;
using testing::thread_running;

// A program's worth of one instruction with the given byte and name; [0] is the instruction.
script::TpInstructionStore hand_built(std::uint8_t code, std::string_view name) {
  script::TpInstructionData instruction;
  instruction.opcode = script::TpOpcode::make_known(code, name);
  return script::TpInstructionStore{instruction};
}

TEST(Dispatch, TheMnemonicChoosesTheGenericOperationWhateverTheByte) {
  FakeRuntime runtime;
  VmThread thread = thread_running("ret");
  struct Case {
    std::uint8_t code;
    std::string name;  // an owned copy: not the table's pointer
    std::int32_t expected;
  };
  const Case cases[] = {{0x20, "sub", 7 - 3}, {0x90, "add", 7 + 3}, {0x20, "add", 10}, {0x2C, "add", 3 + 0}};
  for (const Case& c : cases) {
    thread.value_stack.clear();
    push_value(thread, VmValue::Int(7));
    push_value(thread, VmValue::Int(3));
    thread.instruction_index = 0;
    // 0x2C is in the first table: add_imm (immediate 0) runs, the name does not take part.
    ASSERT_TRUE(execute_instruction(thread, 0, hand_built(c.code, c.name)[0], runtime, false, false));
    EXPECT_EQ(thread.value_stack.back().as_int(), c.expected) << c.name << " on 0x" << std::hex << int(c.code);
    EXPECT_EQ(thread.instruction_index, 1u);
  }
}

TEST(Dispatch, UnknownNamesAndOpcodes) {
  FakeRuntime runtime;
  VmThread thread = thread_running("ret");
  // An 11-letter name that is no script operation, on an opcode without an arm of its own.
  auto strict = execute_instruction(thread, 0, hand_built(0x3D, "hello_world")[0], runtime, true, false);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), VmError::unsupported_instruction(0x3D));
  EXPECT_TRUE(execute_instruction(thread, 0, hand_built(0x3D, "hello_world")[0], runtime, false, false));
  EXPECT_EQ(dispatch_counts(thread).at("opcode:0x3D:0x00"), 2u);
}

TEST(Dispatch, ScriptNamesComeBeforeTheNativeGroupsAndDebugInspect) {
  FakeRuntime runtime;
  // script_call of an empty slot (0: the hand-built encoding has no second byte) is the unknown
  // dispatch of group 0xFF, wherever the byte would have led.
  for (const std::uint8_t code : {0x90, 0x91, 0x92, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0}) {
    VmThread thread = thread_running("ret");
    const auto result = execute_instruction(thread, 0, hand_built(code, "script_call")[0], runtime, false, false);
    ASSERT_FALSE(result) << int(code);
    EXPECT_EQ(result.error(), VmError::unknown_dispatch(0xFF, 0)) << int(code);
  }
  // script_free pops its slot and succeeds; the sound arm would have collected the value as an argument.
  VmThread thread = thread_running("ret");
  push_value(thread, VmValue::Int(4));
  ASSERT_TRUE(execute_instruction(thread, 0, hand_built(0xA0, "script_free")[0], runtime, false, false));
  EXPECT_TRUE(thread.value_stack.empty());
  EXPECT_TRUE(runtime.calls.empty());
  // The second table still comes first: 0x80 named "script_ret" is a system call (Sys80 0x00, which
  // seeds the runtime's random numbers with what it pops).
  VmThread system = thread_running("ret");
  push_value(system, VmValue::Int(1234));
  runtime.runtime_state.random_state = 1;
  ASSERT_TRUE(execute_instruction(system, 0, hand_built(0x80, "script_ret")[0], runtime, false, false));
  EXPECT_EQ(runtime.runtime_state.random_state, 1234u);
}

TEST(Dispatch, UnknownOpcodeIsSkippedOrFatalWhenStrict) {
  FakeRuntime runtime;
  {
    VmThread thread = thread_running("push_byte 5\n.bytes FC\n.bytes 3D\npush_byte 6\nret");
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
    EXPECT_EQ(result.outcome, StepOutcome::Completed);
    EXPECT_EQ(result.steps, 5u);  // skipped instructions count as steps
    EXPECT_EQ(thread.value_stack.size(), 2u);
  }
  {
    VmThread thread = thread_running("push_byte 5\n.bytes FC\npush_byte 6\nret");
    PassConfig config = steps_config(100);
    config.strict_unknown_opcodes = true;
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
    EXPECT_EQ(result.outcome, StepOutcome::UnknownOpcode);
    EXPECT_EQ(result.steps, 2u);
    EXPECT_EQ(thread.halted, 1);
    EXPECT_EQ(thread.instruction_index, 1u);
    EXPECT_TRUE(runtime.files.empty());  // unknown opcodes are no error report
    // A halted thread runs nothing more.
    EXPECT_EQ(run_scheduler_pass(thread, runtime, config).steps, 0u);
  }
}

TEST(Dispatch, DebugInspectSelectors) {
  FakeRuntime runtime;
  VmThread ok = thread_running("debug_inspect 0x40\nret");
  EXPECT_EQ(run_scheduler_pass(ok, runtime, steps_config(100)).outcome, StepOutcome::Completed);
  VmThread bad = thread_running("debug_inspect 0x41\nret");
  EXPECT_EQ(run_scheduler_pass(bad, runtime, steps_config(100)).outcome, StepOutcome::UnknownDispatch);
  auto direct = execute_instruction(bad, 0, (*bad.programs[0]->instructions)[0], runtime, false, false);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), VmError::unknown_dispatch(0xE0, 0x41));
}

// Every named opcode either has an arm or fails loudly; none silently does nothing.
TEST(Dispatch, OpcodesNotBuiltYetStopTheThreadWithTheirName) {
  FakeRuntime runtime;
  int not_built = 0;
  for (const script::OpcodeInfo& row : script::opcode_table()) {
    VmThread thread = thread_running("ret");
    for (int i = 0; i < 16; ++i) push_value(thread, VmValue::Int(0x1000));
    const script::TpInstructionStore store = hand_built(row.code, row.mnemonic);
    script::TpInstruction instruction = store[0];
    instruction.opcode = script::TpOpcode::make_known(row.code, script::opcode_info(row.code)->mnemonic);
    auto result = execute_instruction(thread, 0, instruction, runtime, false, false);
    if (result || result.error().kind != VmError::Kind::Message) continue;
    if (result.error().message.find("is not implemented yet") == std::string::npos) continue;
    if (result.error().message.starts_with("built-in ")) continue;  // the opcode's arm exists; the call is not built
    ++not_built;
    EXPECT_EQ(result.error().message,
              fmt::format("opcode 0x{:02X} ({}) is not implemented yet", row.code, row.mnemonic));
  }
  EXPECT_EQ(not_built, 0);  // every named opcode has its arm
}

TEST(Dispatch, AFailedInstructionWritesTheErrorReportThroughTheRuntime) {
  FakeRuntime runtime;
  VmThread thread = thread_running("push_byte 0\njmp\nret", "title._tp");
  thread.frame_base = 0x100;
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::Error);
  EXPECT_EQ(thread.halted, 1);
  ASSERT_FALSE(thread.recent_lines.empty());
  EXPECT_EQ(thread.recent_lines.back(), "error: jmp to null target at 0x00000012 in title._tp");
  const auto report = runtime.file_text("C:/game/MVKError.txt");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report,
            "Thread [ 1 ] , Program [ title._tp ] , IP [ $00000002 ] , Instruction [ $14 ] , SP [ $08000100 ]\n\n\n"
            "jmp to null target at 0x00000012 in title._tp");
  ASSERT_EQ(runtime.message_boxes.size(), 1u);

  // A validated root takes the report; the first error is kept when the system state asks for it.
  VmThread second = thread_running("push_byte 0\njmp");
  second.validated_root = "D:\\save\\";
  second.system81->lock()->error_capture_mode = 1;
  run_scheduler_pass(second, runtime, steps_config(100));
  EXPECT_TRUE(runtime.files.contains("D:\\save\\MVKError.txt"));
  EXPECT_TRUE(second.system81->lock()->captured_error.has_value());
  run_scheduler_pass(second, runtime, steps_config(100));
  EXPECT_EQ(runtime.message_boxes.size(), 2u);
}

TEST(Dispatch, ErrorReportIsWrittenInTheGameEncoding) {
  FakeRuntime runtime;
  VmThread thread = thread_running("push_byte 0\njmp", "タイトル._tp");
  run_scheduler_pass(thread, runtime, steps_config(100));
  const auto report = runtime.file_text("C:/game/MVKError.txt");
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->find("\x83\x5E\x83\x43\x83\x67\x83\x8B._tp"), std::string::npos);  // cp932
}

TEST(Dispatch, ScriptLoadAndFree) {
  FakeRuntime runtime;
  runtime.programs["sysprg.arc/menu._tp"] = *testing::assemble_ref("ret", "menu._tp");
  const auto load = [](int slot) {
    return "push_dword " + std::to_string(slot) + "\npush_string \"sysprg.arc\"\npush_string \"menu._tp\"\nscript_load\n";
  };
  VmThread thread = thread_running(load(239) + load(3) + "push_byte 3\nscript_free\npush_byte 9\nscript_free\nret");
  PassConfig config = steps_config(100);
  config.capture_details = true;
  EXPECT_EQ(run_scheduler_pass(thread, runtime, config).outcome, StepOutcome::Completed);
  ASSERT_EQ(thread.script_slots.size(), 1u);
  const ScriptSlot& kept = thread.script_slots.at(239);
  ASSERT_TRUE(kept.program);
  EXPECT_EQ(kept.name, "menu._tp#instance=1");
  EXPECT_EQ(runtime.freed, (std::vector<std::string>{"menu._tp#instance=2"}));
  EXPECT_EQ(named_dispatch_counts(thread).at("script:0xFF:0xEF:UnknownNativeCall"), 1u);

  VmThread too_high = thread_running(load(240) + "ret");
  EXPECT_EQ(run_scheduler_pass(too_high, runtime, config).outcome, StepOutcome::UnknownDispatch);
  VmThread missing = thread_running("push_dword 1\npush_string \"no\"\npush_string \"such\"\nscript_load\nret");
  EXPECT_EQ(run_scheduler_pass(missing, runtime, config).outcome, StepOutcome::Completed);
  EXPECT_FALSE(missing.script_slots.at(1).program);
  EXPECT_EQ(missing.script_slots.at(1).error, "program no:such could not be loaded");

  VmThread call_empty = thread_running("script_call 7\nret");
  EXPECT_EQ(run_scheduler_pass(call_empty, runtime, config).outcome, StepOutcome::UnknownDispatch);
  EXPECT_EQ(dispatch_counts(call_empty).at("script:0xFF:0x07"), 1u);
}

TEST(Dispatch, PushStringInsideTheCodeIsACodeSpacePointer) {
  FakeRuntime runtime;
  VmThread thread = thread_running("push_string \"hi\"\nret");
  run_scheduler_pass(thread, runtime, steps_config(100));
  ASSERT_EQ(thread.value_stack.size(), 1u);
  ASSERT_TRUE(thread.value_stack[0].is_ptr());
  const std::uint32_t address = thread.value_stack[0].as_ptr();
  EXPECT_EQ(address & 0xFC000000u, 0x04000000u);
  EXPECT_EQ(read_vm_string_sjis(thread, address).value_or("?"), "hi");
}

}  // namespace
}  // namespace quillmere::vm
