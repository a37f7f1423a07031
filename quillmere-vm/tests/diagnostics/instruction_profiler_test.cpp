/*
 * Tests a profiler that counts executed instructions by program and position and logs the most
 * frequent ones, along with the text rendering of an instruction history. A pass takes a profiler
 * from profiler_for_pass, feeds it through profile_instruction and hands it over to
 * report_profile. The report state outlives the passes: it counts the qualifying ones and, once a
 * report is out, makes later profilers start disabled. Most tests own their state and pass in a
 * made-up environment; those using the process-wide state run in child processes, because one
 * report there would silence every later one.
 */
#include "quillmere-vm/src/diagnostics/instruction_profiler.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/program_helpers.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/subprocess.hpp"

namespace quillmere::vm {
namespace {

using script::TpInstruction;
using script::TpOpcode;
using script::TpOperand;
using Env = std::map<std::string, std::string>;

// The closure holds its own copy of the map, so it stays valid when the argument is a temporary.
// An unset name gives nullopt, which differs from a name set to an empty string: PROFILE_VM=""
// switches profiling on.
EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A program named `name` with `count` nop-like instructions at offsets 0x10, 0x11, ...
ProgramRef program_named(std::optional<std::string> name, std::size_t count) {
  script::TpProgram program;
  program.script_name = std::move(name);
  std::vector<script::TpInstructionData> instructions(count);
  for (std::size_t i = 0; i < count; ++i) {
    instructions[i].offset = 0x10 + i;
    // Even positions get a known opcode and odd ones an unknown opcode, so a test can tell from
    // the position which name a report should show.
    instructions[i].opcode = i % 2 == 0 ? TpOpcode::make_known(0x01, "push_int") : TpOpcode::make_unknown(0xEE);
  }
  program.instructions = script::CopyOnWrite(script::TpInstructionStore(instructions));
  return std::make_shared<const script::TpProgram>(std::move(program));
}

VmThread thread_with(std::vector<ProgramRef> programs) {
  // Sixteen bytes of memory are enough, since these tests use the thread for its program list.
  // That list may contain null entries.
  VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(16), {});
  thread.programs = std::move(programs);
  return thread;
}

TEST(ProfilerForPass, Switches) {
  ProfileReportState state;
  const struct {
    const char* name;
    Env env;
    std::uint64_t vm;
    bool enabled;
  } cases[] = {
      {"off without PROFILE_VM", {{"PROFILE_VM_ID", "7"}}, 7, false},
      {"on for any value", {{"PROFILE_VM", ""}}, 3, true},
      {"id not a number profiles every VM", {{"PROFILE_VM", "1"}, {"PROFILE_VM_ID", "x7"}}, 3, true},
      {"id 7 profiles VM 7", {{"PROFILE_VM", "1"}, {"PROFILE_VM_ID", "+7"}}, 7, true},
      {"id 7 skips VM 3", {{"PROFILE_VM", "1"}, {"PROFILE_VM_ID", "7"}}, 3, false},
  };
  // The cases share one state, which works because none of them reports. An id that does not parse
  // is ignored instead of switching profiling off, and a leading plus sign is accepted.
  for (const auto& c : cases) EXPECT_EQ(profiler_for_pass(c.vm, lookup(c.env), state).enabled, c.enabled) << c.name;

  const InstructionProfiler p = profiler_for_pass(
      1, lookup({{"PROFILE_VM", ""}, {"PROFILE_VM_PROGRAM", ""}, {"PROFILE_VM_MIN_STEPS", "+50"},
                 {"PROFILE_VM_SKIP_MATCHES", "0x2"}}),
      state);
  EXPECT_EQ(p.program_filter, "");  // kept: it matches every program
  EXPECT_EQ(p.min_steps, 50u);
  EXPECT_EQ(p.skip_matches, 0u);  // not a number
  // The byte 0xFF cannot occur in UTF-8, so the value is dropped and no filter is set.
  EXPECT_FALSE(profiler_for_pass(1, lookup({{"PROFILE_VM_PROGRAM", "a\xFF"}}), state).program_filter);

  // A finished report outweighs the environment.
  state.reported = true;
  EXPECT_FALSE(profiler_for_pass(1, lookup({{"PROFILE_VM", ""}}), state).enabled);
}

TEST(ProfileInstruction, ProgramFilterMatchesTheBaseNameSuffix) {
  ProfileReportState state;
  // The text from the newline on is not part of the base name, so program 1 matches like program
  // 0. "sys/title._tp" matches by its ending, while the trailing ".bak" keeps program 2 out.
  const VmThread thread = thread_with({program_named("title._tp", 2), program_named("title._tp\n#instance=2", 2),
                                       program_named("subtitle._tp.bak", 2), nullptr, program_named("sys/title._tp", 2)});
  InstructionProfiler profiler =
      profiler_for_pass(1, lookup({{"PROFILE_VM", ""}, {"PROFILE_VM_PROGRAM", "title._tp"}}), state);
  // Index 3 is a null program and index 5 is past the five entries; neither may match a filter
  // that has text, nor crash.
  for (std::size_t p = 0; p < 6; ++p) profile_instruction(profiler, thread, p, 1);
  profile_instruction(profiler, thread, 0, 1);
  // The size is compared first because operator[] on a map inserts missing keys. Counts are kept
  // per program index, so programs 0 and 1 stay apart despite their equal base names.
  EXPECT_EQ(profiler.counts.size(), 3u);
  EXPECT_EQ((profiler.counts[{0, 1}]), 2u);
  EXPECT_EQ((profiler.counts[{1, 1}]), 1u);
  EXPECT_EQ((profiler.counts[{4, 1}]), 1u);
  EXPECT_FALSE(profiler.counts.contains({2, 1}));

  InstructionProfiler off = profiler_for_pass(1, lookup({}), state);
  profile_instruction(off, thread, 0, 0);
  EXPECT_TRUE(off.counts.empty());

  // An empty filter matches every program, the missing ones ("<anonymous>") included.
  InstructionProfiler all = profiler_for_pass(1, lookup({{"PROFILE_VM", ""}, {"PROFILE_VM_PROGRAM", ""}}), state);
  for (std::size_t p = 0; p < 6; ++p) profile_instruction(all, thread, p, 0);
  EXPECT_EQ(all.counts.size(), 6u);
}

std::size_t profile_events(const testing::LogCapture& log) { return log.count("VM instruction profile"); }

TEST(ReportProfile, ReportsTheTopFortyThatStillExist) {
  ProfileReportState state;
  const VmThread thread = thread_with({program_named("main._tp", 50), nullptr, program_named(std::nullopt, 3)});
  InstructionProfiler profiler = profiler_for_pass(9, lookup({{"PROFILE_VM", ""}}), state);
  // 45 instructions, instruction i counted i + 1 times; the hottest one no longer exists.
  for (std::size_t i = 0; i < 44; ++i)
    for (std::size_t n = 0; n <= i; ++n) profile_instruction(profiler, thread, 0, i);
  // Position 70 is outside the 50 instructions yet has the highest count, so it takes first place
  // among the forty.
  for (int n = 0; n < 100; ++n) profile_instruction(profiler, thread, 0, 70);
  testing::LogCapture log;
  report_profile(std::move(profiler), thread, 1234);
  const auto events = log.events();
  ASSERT_EQ(profile_events(log), 39u);  // 40 reported places, one of them skipped and not replaced
  const auto& top = events.front();
  EXPECT_EQ(top.target, "quillmere_vm::debug");
  EXPECT_EQ(top.level, platform::log::Level::Info);
  EXPECT_EQ(top.fields.at("vm"), "9");
  EXPECT_EQ(top.fields.at("program"), "main._tp");
  // Position 43 was counted 44 times and is the hottest that exists. Its offset is 0x10 + 43 =
  // 0x3B, and being odd it has an unknown opcode; the next event is position 42, a push_int.
  EXPECT_EQ(top.fields.at("pc"), "43");
  EXPECT_EQ(top.fields.at("offset"), "0x0000003B");
  EXPECT_EQ(top.fields.at("opcode"), "unknown");
  EXPECT_EQ(top.fields.at("count"), "44");
  EXPECT_EQ(top.fields.at("slice_steps"), "1234");
  EXPECT_EQ(events[1].fields.at("opcode"), "push_int");
  // The forty places are position 70 and then 43 down to 5, which makes 39 events ending at 5.
  EXPECT_EQ(events.back().fields.at("pc"), "5");
  EXPECT_TRUE(state.reported);

  // Nothing more is reported in this process, and new profilers start disabled.
  InstructionProfiler again = profiler_for_pass(9, lookup({{"PROFILE_VM", ""}}), state);
  EXPECT_FALSE(again.enabled);
}

TEST(ReportProfile, QualifyingPassesAndSkips) {
  ProfileReportState state;
  const VmThread thread = thread_with({program_named("p", 1)});
  const Env env{{"PROFILE_VM", ""}, {"PROFILE_VM_SKIP_MATCHES", "2"}, {"PROFILE_VM_MIN_STEPS", "10"}};
  testing::LogCapture log;
  std::vector<std::size_t> events_after;
  const std::uint64_t steps[] = {5, 10, 50, 9, 10, 10};
  // Every pass gets a new profiler, so the number of passes to skip can be tracked only in the
  // shared state. The minimum is inclusive: a pass of exactly 10 steps qualifies.
  for (std::uint64_t s : steps) {
    InstructionProfiler profiler = profiler_for_pass(1, lookup(env), state);
    profile_instruction(profiler, thread, 0, 0);
    report_profile(std::move(profiler), thread, s);
    events_after.push_back(profile_events(log));
  }
  // Passes of 5 and 9 steps do not qualify; the qualifying passes are the 2nd, 3rd and 5th: the 5th reports.
  EXPECT_EQ(events_after, (std::vector<std::size_t>{0, 0, 0, 0, 1, 1}));
  // The sixth pass is not counted, although it has enough steps, because its profiler started
  // disabled after the report.
  EXPECT_EQ(state.qualifying_passes, 3u);

  // A pass that counted nothing does not qualify.
  ProfileReportState fresh;
  InstructionProfiler empty = profiler_for_pass(1, lookup({{"PROFILE_VM", ""}}), fresh);
  report_profile(std::move(empty), thread, 100);
  EXPECT_EQ(fresh.qualifying_passes, 0u);
}

TEST(DescribeInstructionHistory, RendersOperandsByKind) {
  script::TpProgram program = make_empty_program("named._tp");
  script::TpInstructionData push;
  push.opcode = TpOpcode::make_known(0x05, "push_string");
  // Strings and raw bytes are rendered by length alone, here <str:5>, so their contents stay out
  // of the history.
  push.operands = {TpOperand::string("hello")};
  script::TpInstructionData mixed;
  mixed.opcode = TpOpcode::make_known(0x14, "jmp");
  const std::uint8_t raw[] = {1, 2, 3};
  mixed.operands = {TpOperand::u8(7),        TpOperand::u16(300),    TpOperand::i32(-5),
                    TpOperand::u32(0xBEEF),  TpOperand::offset(0x1A2B), TpOperand::raw(raw)};
  script::TpInstructionData unknown;
  unknown.opcode = TpOpcode::make_unknown(0xEE);
  unknown.operands = {TpOperand::u8(1)};
  // The instructions must be in place before the program is moved into a shared pointer to const.
  program.instructions.write() = {push, mixed, unknown};
  const VmThread thread = thread_with({std::make_shared<const script::TpProgram>(std::move(program)), nullptr});
  // Entries hold a program index, a position and an offset. The offset is passed through from the
  // entry, so it survives when the instruction cannot be found. Position 3 is past the three
  // instructions and gives "?" under the program's name, while a null program and index 5 give
  // "<anonymous>".
  const std::vector<HistoryEntry> entries{{0, 0, 0x10}, {0, 1, 0x20}, {0, 2, 0x30}, {0, 3, 0x40}, {1, 0, 0x50}, {5, 1, 0x60}};
  const std::vector<InstructionDescription> expected{
      {"named._tp", "push_string <str:5>", 0, 0x10},
      {"named._tp", "jmp 7 300 -5 0xBEEF 0x1A2B <raw:3>", 1, 0x20},
      {"named._tp", "unknown 1", 2, 0x30},
      {"named._tp", "?", 3, 0x40},
      {"<anonymous>", "?", 0, 0x50},
      {"<anonymous>", "?", 1, 0x60},
  };
  EXPECT_EQ(describe_instruction_history(entries, thread), expected);
}

// --- The process-wide state and environment, in child processes ---

constexpr std::string_view kProfileSwitches[] = {"PROFILE_VM", "PROFILE_VM_ID", "PROFILE_VM_PROGRAM",
                                                 "PROFILE_VM_MIN_STEPS", "PROFILE_VM_SKIP_MATCHES"};

// Runs five passes of VM 7 against the real environment and process-wide state, printing the events
// each pass emitted.
TEST(ProfilerChild, DISABLED_FivePasses) {
  // The DISABLED_ prefix keeps this out of normal runs; the tests below start it by name in a
  // child process.
  const VmThread thread = thread_with({program_named("title._tp", 50)});
  testing::LogCapture log;
  for (int pass = 1; pass <= 5; ++pass) {
    const std::size_t before = profile_events(log);
    InstructionProfiler profiler = profiler_for_pass(7);
    // Counting 45 positions of a 50-instruction program puts more than forty candidates in the
    // report, so the cap shows as exactly 40 events.
    for (std::size_t i = 0; i < 45; ++i) profile_instruction(profiler, thread, 0, i);
    report_profile(std::move(profiler), thread, 100);
    // The parent picks these lines out by their prefix. Printing the difference gives the events
    // of this pass and not the running total.
    std::printf("profile:pass%d=%zu\n", pass, profile_events(log) - before);
  }
}

std::vector<std::string> child_passes(std::initializer_list<std::string> set) {
  const testing::ChildResult child = testing::run_test_in_child("ProfilerChild.DISABLED_FivePasses", kProfileSwitches, set);
  EXPECT_EQ(child.exit_code, 0) << child.output;
  // The lines come back without the prefix, so expected values start at "pass".
  return testing::lines_with_prefix(child.output, "profile:");
}

TEST(ProfilerProcess, ReportsOncePerProcessAtMostFortyEvents) {
  EXPECT_EQ(child_passes({"PROFILE_VM=1"}),
            (std::vector<std::string>{"pass1=40", "pass2=0", "pass3=0", "pass4=0", "pass5=0"}));
  // An empty PROFILE_VM still enables profiling. Two qualifying passes are skipped, so the third
  // one reports and the last two stay silent.
  EXPECT_EQ(child_passes({"PROFILE_VM=", "PROFILE_VM_SKIP_MATCHES=2"}),
            (std::vector<std::string>{"pass1=0", "pass2=0", "pass3=40", "pass4=0", "pass5=0"}));
}

TEST(ProfilerProcess, SwitchesOffOrForAnotherVm) {
  const std::vector<std::string> none{"pass1=0", "pass2=0", "pass3=0", "pass4=0", "pass5=0"};
  EXPECT_EQ(child_passes({}), none);
  EXPECT_EQ(child_passes({"PROFILE_VM=1", "PROFILE_VM_ID=8"}), none);
  // The child's passes have 100 steps, one fewer than this minimum.
  EXPECT_EQ(child_passes({"PROFILE_VM=1", "PROFILE_VM_MIN_STEPS=101"}), none);
  EXPECT_EQ(child_passes({"PROFILE_VM=1", "PROFILE_VM_PROGRAM=other._tp"}), none);
  EXPECT_EQ(child_passes({"PROFILE_VM=1", "PROFILE_VM_ID=7", "PROFILE_VM_PROGRAM=title._tp"})[0], "pass1=40");
}

}  // namespace
}  // namespace quillmere::vm
