// The diagnostic lines the interpreter writes when its switches are on, compared with their fixed
// forms. The switches are read once per process, so a child process runs the program with them set.

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/subprocess.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

// A value, a text (pushed as its code address), a taken conditional jump, an uncatalogued sound call,
// a catalogued and an uncatalogued system call that nothing answers (the window-minimise query should
// have returned a value).
constexpr std::string_view kTracedProgram = R"(
    push_byte 5
    push_string "ab"
    drop
    push_byte 0
    jc 9, next
next:
    snd1 0x01
    sys1 0x0E
    sys1 0x03
    ret
)";

constexpr std::string_view kSwitches[] = {
    "QUILLMERE_TRACE_PROGRAM", "TRACE_STACK",         "TRACE_STACK_VM",    "TRACE_STACK_PROGRAM",
    "TRACE_STACK_OFFSET_MIN",  "TRACE_STACK_OFFSET_MAX", "TRACE_VM_EVENTS", "DEBUG",
    "TRACE_VM_BRANCHES",       "TRACE_SOUND_CALLS",   "QUILLMERE_NATIVE_RETURN_AUDIT", "TRACE_CALL_FRAMES",
    "QUILLMERE_VM_MAX_STEPS",  "PROFILE_VM"};

// Runs the program once and prints what the traces left: standard error carries the trace lines, the
// log events and the thread's recent lines are printed with prefixes of their own.
TEST(TraceLinesChild, DISABLED_Run) {
  testing::LogCapture log;
  testing::FakeRuntime runtime;
  VmThread thread = testing::thread_running(kTracedProgram, "trace._tp");
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, testing::steps_config(100));
  std::fflush(stderr);
  std::printf("outcome:%s\n", step_outcome_name(result.outcome));
  std::printf("vm:%llu\n", static_cast<unsigned long long>(thread.construction_serial));
  for (const std::string& line : thread.recent_lines) std::printf("recent:%s\n", line.c_str());
  for (const testing::CapturedEvent& e : log.events()) {
    if (e.target != "quillmere_vm") continue;
    std::string fields;
    for (const auto& [name, value] : e.fields) fields += fmt::format(" {}={}", name, value);
    std::printf("event:%s|%s|%s\n", std::string(platform::log::level_name(e.level)).c_str(), e.message.c_str(),
                fields.c_str());
  }
}

struct TracedRun {
  std::vector<std::string> program_lines;  // QUILLMERE_TRACE_PROGRAM
  std::vector<std::string> stack_lines;    // TRACE_STACK
  std::vector<std::string> recent;
  std::vector<std::string> events;
  std::string vm;
  std::string outcome;
};

TracedRun run_traced() {
  const testing::ChildResult child = testing::run_test_in_child(
      "TraceLinesChild.DISABLED_Run", kSwitches,
      {"QUILLMERE_TRACE_PROGRAM=trace", "TRACE_STACK=", "TRACE_VM_EVENTS=1", "TRACE_VM_BRANCHES=1",
       "TRACE_SOUND_CALLS=1", "QUILLMERE_NATIVE_RETURN_AUDIT=1"});
  EXPECT_EQ(child.exit_code, 0) << child.output;
  TracedRun run;
  run.program_lines = testing::lines_with_prefix(child.output, "vm_pc ");
  run.stack_lines = testing::lines_with_prefix(child.output, "TRACE_STACK ");
  run.recent = testing::lines_with_prefix(child.output, "recent:");
  run.events = testing::lines_with_prefix(child.output, "event:");
  const auto vm = testing::lines_with_prefix(child.output, "vm:");
  const auto outcome = testing::lines_with_prefix(child.output, "outcome:");
  if (!vm.empty()) run.vm = vm[0];
  if (!outcome.empty()) run.outcome = outcome[0];
  return run;
}

// The code offsets and the first (at most 6) encoding bytes of the program's instructions.
struct Shape {
  std::vector<std::uint32_t> offsets;
  std::vector<std::vector<std::uint8_t>> bytes;
};
Shape shape() {
  Shape out;
  const ProgramRef program = testing::assemble_ref(kTracedProgram, "trace._tp");
  for (const auto& instruction : *program->instructions) {
    out.offsets.push_back(static_cast<std::uint32_t>(instruction.offset));
    const auto raw = instruction.raw.bytes();
    out.bytes.emplace_back(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(raw.size(), 6)));
  }
  return out;
}

TEST(TraceLines, InstructionTracesHaveTheirFixedForms) {
  const TracedRun run = run_traced();
  EXPECT_EQ(run.outcome, "Completed");
  const Shape program = shape();
  const std::vector<std::uint32_t>& off = program.offsets;
  ASSERT_EQ(off.size(), 9u);

  // "vm_pc {program} 0x{offset:08X} [{byte:02X}, ...] stack=[{quoted display text}, ...]" before each
  // instruction, the stack topmost first.
  const char* stacks[] = {
      "",
      R"x("Int(5)")x",
      R"x("Ptr(0x04000013)", "Int(5)")x",
      R"x("Int(5)")x",
      R"x("Int(0)", "Int(5)")x",
      R"x("Int(5)")x",
      R"x("Int(5)")x",
      R"x("Int(5)")x",
  };
  ASSERT_EQ(run.program_lines.size(), 9u);
  for (std::size_t i = 0; i < std::size(stacks); ++i)
    EXPECT_EQ(run.program_lines[i], fmt::format("trace._tp 0x{:08X} [{:02X}] stack=[{}]", off[i],
                                                fmt::join(program.bytes[i], ", "), stacks[i]));
  EXPECT_EQ(run.program_lines[0], fmt::format("trace._tp 0x{:08X} [00, 05] stack=[]", off[0]));

  // "TRACE_STACK vm= program= pc= off= op={name} {operands} stack {before} -> {after} ({change:+})
  // next_pc= top={display, ...}", only when the depth changed or for a system call.
  EXPECT_EQ(run.stack_lines.front(),
            fmt::format("vm={} program=trace._tp pc=0 off=0x{:08X} op=push_byte 5 stack 0 -> 1 (+1) next_pc=1 top=Int(5)",
                        run.vm, off[0]));
  EXPECT_EQ(run.stack_lines[1],
            fmt::format("vm={} program=trace._tp pc=1 off=0x{:08X} op=push_string <str:2> stack 1 -> 2 (+1) next_pc=2 "
                        "top=Ptr(0x04000013), Int(5)",
                        run.vm, off[1]));
  EXPECT_EQ(run.stack_lines[2],
            fmt::format("vm={} program=trace._tp pc=2 off=0x{:08X} op=drop  stack 2 -> 1 (-1) next_pc=3 top=Int(5)",
                        run.vm, off[2]));

  // The event lines of TRACE_VM_EVENTS are the thread's recent lines.
  ASSERT_GE(run.recent.size(), 4u);
  EXPECT_EQ(run.recent[0], fmt::format("program=trace._tp pc=0 off=0x{:08X} push_byte 5", off[0]));
  EXPECT_EQ(run.recent[3], fmt::format("program=trace._tp pc=3 off=0x{:08X} push_byte 0", off[3]));
}

TEST(TraceLines, CallSiteAndBranchEvents) {
  const TracedRun run = run_traced();
  const std::vector<std::uint32_t> off = shape().offsets;
  ASSERT_EQ(off.size(), 9u);
  const auto has = [&](const std::string& event) {
    return std::find(run.events.begin(), run.events.end(), event) != run.events.end();
  };
  const std::string expected[] = {
      // The interpreter writes the values of these two into the message.
      fmt::format("DEBUG|VM jc program=trace._tp offset=0x{:08X} selector=0x09 condition=0 taken=true|", off[4]),
      fmt::format("WARN|native ABI return value omitted program=trace._tp pc=6 group=0x80 number=0x0E label=sys call={}|",
                  script::catalogue_call_name(0x80, 0x0E)),
      // Forwarded system calls: debug when catalogued, a warning when not.
      "DEBUG|VM runtime sys fallback| group=0x80 instruction=6 number=0x0E program=trace._tp stack_top=[Int(5)]",
      "WARN|VM runtime sys fallback| group=0x80 instruction=7 number=0x03 program=trace._tp stack_top=[Int(5)]",
      fmt::format("DEBUG|VM sound callsite| group=0xA0 id=0x01 offset=0x{:08X} program=trace._tp stack_top=[Int(5)] vm={}",
                  off[5], run.vm),
  };
  for (const std::string& event : expected) EXPECT_TRUE(has(event)) << event << "\nin:\n" << fmt::format("{}", fmt::join(run.events, "\n"));
}

}  // namespace
}  // namespace quillmere::vm
