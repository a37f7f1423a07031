// The scenario VM over scripts our writer builds: arithmetic, memory, symbols and jumps, waits, the step
// budget and script transfers.

#include "quillmere-app/scenario/src/scenario_vm.hpp"

#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/scenario/tests/scenario_test_support.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using namespace testing;
using V = ScenarioValue;
using vm::testing::LogCapture;

// Runs small scripts through the scenario VM and checks the actions, stack, memory and log events
// they leave. A ScenarioWriter emits the instructions, program_of parses them into a program, and
// each run_scenario_vm call goes on from the state the program kept until an action, a wait, the
// step budget or a halt ends it. That makes the program single-use: a test that wants another
// course of runs builds a new one. Tests of log events open the LogCapture before the first run,
// since it has to be there when the events are sent.
std::vector<std::optional<std::int32_t>> folded_stack(const ScenarioProgram& program) {
  std::vector<std::optional<std::int32_t>> out;
  for (const V& v : program.stack) out.push_back(expr_is_constant(v));
  return out;
}

TEST(ScenarioVm, NoProgramWithoutInstructions) {
  // A script with no code at all is refused the same way as one whose only word is out of range.
  EXPECT_FALSE(build_scenario_program(script::CompiledScript{}, {}));
  ScenarioWriter w;
  w.word(0x400);  // outside the scenario machine's range: the listing is empty
  EXPECT_FALSE(build_scenario_program(parse(w), {}));
}

// Each row pushes its numbers, runs one instruction and leaves the result alone on the stack.
TEST(ScenarioVm, ArithmeticRules) {
  // The pushes run from left to right, so the last number is the right-hand operand. A lone 5 is
  // therefore the right-hand side of the subtraction, and the missing left side counts as 0: 0 - 5
  // = -5. Angles and results are fixed point with 65536 as 1, so 102944 is about half of pi and
  // 65535 is a sine just short of 1, cut down instead of rounded.
  const struct {
    const char* what;
    std::vector<std::int32_t> pushes;
    std::uint32_t opcode;
    std::int32_t result;
  } cases[] = {
      {"add wraps", {INT_MAX, 1}, 0x20, INT_MIN},
      {"sub wraps", {INT_MIN, 1}, 0x21, INT_MAX},
      {"mul wraps", {0x10000, 0x10001}, 0x22, 0x10000},
      {"div by 0 gives 0", {7, 0}, 0x23, 0},
      {"div of the lowest by -1 stays", {INT_MIN, -1}, 0x23, INT_MIN},
      {"div truncates toward zero", {-7, 2}, 0x23, -3},
      {"mod by -1 gives 0", {7, -1}, 0x24, 0},
      {"mod by 0 gives 0", {7, 0}, 0x24, 0},
      {"mod keeps the sign of a", {-7, 3}, 0x24, -1},
      {"and", {0b1100, 0b1010}, 0x25, 0b1000},
      {"or", {0b1100, 0b1010}, 0x26, 0b1110},
      {"xor", {0b1100, 0b1010}, 0x27, 0b0110},
      {"not", {0}, 0x28, -1},
      {"shl by 33 shifts by 1", {1, 33}, 0x29, 2},
      {"shr is logical", {-1, 1}, 0x2A, INT_MAX},
      {"sar is arithmetic", {-8, 1}, 0x2B, -4},
      {"eq", {3, 3}, 0x30, 1},
      {"neq", {3, 3}, 0x31, 0},
      {"leq is signed", {-1, 1}, 0x32, 1},
      {"geq", {1, 1}, 0x33, 1},
      {"lt is signed", {1, -1}, 0x34, 0},
      {"gt", {2, 1}, 0x35, 1},
      {"bool_and", {2, 0}, 0x38, 0},
      {"bool_or", {0, 4}, 0x39, 1},
      {"bool_zero", {0}, 0x3A, 1},
      {"a missing operand counts as 0", {5}, 0x21, -5},
      {"sin of a quarter turn is truncated", {102944}, 0x48, 65535},
      {"sin on an empty stack", {}, 0x48, 0},
      {"cos on an empty stack", {}, 0x49, 65536},
      {"cos of a half turn", {205887}, 0x49, -65535},
  };
  for (const auto& c : cases) {
    ScenarioWriter w;
    for (const std::int32_t v : c.pushes) w.push_dword(v);
    w.op(c.opcode);
    // With no call to return from, ret ends the program.
    w.ret();
    ScenarioProgram program = program_of(w);
    EXPECT_FALSE(run_scenario_vm(program, false).action) << c.what;
    // A run without an action could also have met a wait or spent its steps; the halt shows that
    // it got to the ret.
    EXPECT_TRUE(program.halted) << c.what;
    // Comparing the whole stack also catches an operand left behind.
    EXPECT_EQ(folded_stack(program), (std::vector<std::optional<std::int32_t>>{c.result})) << c.what;
  }
}

TEST(ScenarioVm, ValuesThatDoNotFoldCountAsZero) {
  ScenarioWriter w;
  w.push_string("text");
  w.push_dword(5);
  // The text side counts as 0, so the sum is 0 + 5.
  w.op(0x20);  // "text" + 5
  // The ternary takes its condition from the bottom of the three values, with the then value and
  // the else value above it.
  w.push_string("x");
  w.push_string("then");
  w.push_string("else");
  w.op(0x40);  // ternary on a text condition takes the else value
  w.ret();
  ScenarioProgram program = program_of(w);
  (void)run_scenario_vm(program, false);
  ASSERT_EQ(program.stack.size(), 2u);
  EXPECT_EQ(program.stack[0], V::integer(5));
  EXPECT_EQ(program.stack[1], V::text("else"));
}

TEST(ScenarioVm, MemoryCellsAndTheFrameBase) {
  ScenarioWriter w;
  w.push_dword(100);
  w.op(op::kSetStackPointer);     // frame base 100
  // For this write the value goes on the stack first and the address on top.
  w.push_dword(42);
  w.op(op::kPushBaseOffset, {4});  // the cell 4 below the base: 96
  w.op(op::kWriteMem, {0});        // memory[96] = 42, nothing pushed
  w.push_dword(96);
  w.op(op::kReadMem, {0});         // 42
  w.push_dword(5);
  w.op(op::kReadMem, {0});         // never written: 0
  // The copying write takes its operands the other way round: address first, value on top.
  w.push_dword(7);
  w.push_string("kept");
  w.op(op::kWriteMemCopy, {0});    // memory[7] = "kept", pushed back
  w.op(op::kGetStackPointer);      // BaseAddress(100)
  w.ret();
  ScenarioProgram program = program_of(w);
  (void)run_scenario_vm(program, false);
  ASSERT_EQ(program.stack.size(), 4u);
  EXPECT_EQ(program.stack[0], V::integer(42));
  EXPECT_EQ(program.stack[1], V::integer(0));
  EXPECT_EQ(program.stack[2], V::text("kept"));
  EXPECT_EQ(program.stack[3], V{V::BaseAddress{100}});
  // The read of cell 5 gave 0 without creating the cell; just the two writes count.
  EXPECT_EQ(program.memory.size(), 2u);
  EXPECT_EQ(program.memory.at(96), V::integer(42));
  EXPECT_EQ(program.memory.at(7), V::text("kept"));
}

TEST(ScenarioVm, GlobalsByArgumentsOrByTheStack) {
  ScenarioWriter w;
  // Key first, then value, for both forms of the set. The counted form takes them from its
  // announced arguments, the bare form from the top of the stack.
  w.push_dword(3);
  w.push_string("three");
  call_with_args(w, op::kGlobalSet, 2);  // globals[3] = "three" from the arguments
  w.push_dword(4);
  w.push_dword(44);
  w.op(op::kGlobalSet);                  // no arguments: value 44, then key 4 from the stack
  w.push_dword(3);
  call_with_args(w, op::kGlobalGet, 1);  // "three"
  w.push_dword(4);
  w.op(op::kGlobalGet);                  // 44
  w.push_dword(9);
  w.op(op::kGlobalGet);                  // never set: 0
  w.ret();
  ScenarioProgram program = program_of(w);
  (void)run_scenario_vm(program, false);
  // The sets push nothing back, so what remains is the result of the three gets. Text stays text
  // in a global, and a key that was never set reads as 0.
  EXPECT_EQ(program.stack, (std::vector<V>{V::text("three"), V::integer(44), V::integer(0)}));
}

// A resolver record naming `address` directly (its code-relative offset is the address less 28).
void resolver_record(ScenarioWriter& w, std::string_view name, std::uint32_t address) {
  w.op(0xF7);
  // A record for 0x200 stores 0x200 - 28 = 0x1E4.
  w.op(0x01, {address - 28});
  w.op(0x19, {1});
  w.push_string(name);
}

TEST(ScenarioVm, ResolvedSymbolsAdjustTheNextCodeOffset) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::uint32_t>> table;
    std::string symbol;
    std::optional<std::int32_t> first_offset;  // none: the symbol is missing
  } cases[] = {
      {"a __ name resolves", {{"__init", 0x200}, {"lbl", 0x300}}, "__init", 0x200},
      {"a plain name beside it resolves too", {{"__init", 0x200}, {"lbl", 0x300}}, "lbl", 0x300},
      {"a table of only plain names is found", {{"lbl", 0x240}}, "lbl", 0x240},
      {"of two equal names the first wins", {{"lbl", 0x280}, {"lbl", 0x2C0}}, "lbl", 0x280},
      {"a missing name leaves the offset alone", {{"lbl", 0x200}}, "other", std::nullopt},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    ScenarioWriter w;
    // The resolver takes the name from the stack and holds the address for one push_offset. For
    // "__init" the first push gives 0 + 0x200 and the second stays 0.
    w.push_string(c.symbol);
    w.op(op::kResolveSymbol);
    w.op(0x01, {0});  // push_offset CodeOffset(0): adjusted once
    w.op(0x01, {0});  // not adjusted
    w.ret();
    // The table follows the ret, so the run halts before reaching its records as instructions.
    for (const auto& [name, address] : c.table) resolver_record(w, name, address);
    w.resolver_end();
    ScenarioProgram program = program_of(w);
    (void)run_scenario_vm(program, false);
    ASSERT_EQ(program.stack.size(), 2u) << c.what;
    EXPECT_EQ(program.stack[0], V{V::CodeOffset{c.first_offset.value_or(0)}}) << c.what;
    EXPECT_EQ(program.stack[1], V{V::CodeOffset{0}}) << c.what;
    // A hit logs no such event; a miss logs exactly one and leaves the pushed offset at 0.
    EXPECT_EQ(logs.count("TCS local symbol missing from resolver table"), c.first_offset ? 0u : 1u) << c.what;
    if (!c.first_offset) {
      for (const auto& e : logs.events())
        if (e.message == "TCS local symbol missing from resolver table") {
          EXPECT_EQ(e.level, platform::log::Level::Warn);
          EXPECT_EQ(e.target, "quillmere_app::scenario");
          EXPECT_EQ(e.fields.at("symbol"), "other");
        }
    }
  }
}

TEST(ScenarioVm, JumpToAMissingAddressHaltsAfterOneWarning) {
  LogCapture logs;
  ScenarioWriter w;
  w.push_dword(0x999);
  w.op(op::kJmp);
  // If the failed jump fell through to the next instruction, this sound would come back as an
  // action.
  w.push_string("se_never");
  call_with_args(w, op::kSound, 1);
  w.ret();
  ScenarioProgram program = program_of(w);
  // The later runs show that a halted program stays halted: they return nothing and do not repeat
  // the warning.
  EXPECT_EQ(run_frames(program, 3, true), (std::vector<std::string>{"-", "-", "-"}));
  EXPECT_TRUE(program.halted);
  ASSERT_EQ(logs.count("TCS VM jump target missing"), 1u);
  for (const auto& e : logs.events()) {
    if (e.message == "TCS VM jump target missing") {
      EXPECT_EQ(e.fields.at("address"), "0x00000999");
    }
  }
}

TEST(ScenarioVm, CallsAndConditionalJumps) {
  ScenarioWriter w;
  auto sub = w.new_label();
  auto skip = w.new_label();
  auto end = w.new_label();
  // The call leaves its way back on the return stack, so the first ret met resumes here while the
  // last one, with that stack empty, halts.
  w.call(sub);           // pushes 1, returns
  w.push_dword(0);
  w.jc(skip);            // not taken
  w.push_dword(2);
  w.push_dword(1);
  w.jc(skip);            // taken: 3 is never pushed
  w.push_dword(3);
  w.bind(skip);
  // Without this jump the code would run on into the subroutine and push its 1 a second time.
  w.jmp(end);
  w.bind(sub);
  w.push_dword(1);
  w.ret();
  w.bind(end);
  w.push_dword(4);
  w.ret();
  ScenarioProgram program = program_of(w);
  (void)run_scenario_vm(program, false);
  EXPECT_TRUE(program.halted);
  // The 1 comes from the subroutine, 2 from the branch not taken, 4 from the end.
  EXPECT_EQ(folded_stack(program), (std::vector<std::optional<std::int32_t>>{1, 2, 4}));
  EXPECT_TRUE(program.return_stack.empty());
}

// A wait of n frames: the run that meets it and n - 1 more return nothing; the next one goes on.
TEST(ScenarioVm, FrameWaits) {
  // The wait opcode takes milliseconds and divides by 16, dropping the rest: 48 gives 3 frames, 16
  // gives 1 and 15 gives none. A wait that comes out as 0 frames through the other opcode still
  // costs one run.
  const struct {
    const char* what;
    std::uint32_t opcode;
    std::int32_t argument;
    int empty_runs;
  } cases[] = {
      {"WaitFrames(3)", op::kWait, 48, 3},
      {"WaitFrames(1)", op::kWait, 16, 1},
      {"WaitFrames(0) acts as 1", op::kCmd120, 1, 1},
      {"no wait below 16 ms", op::kWait, 15, 0},
  };
  for (const auto& c : cases) {
    ScenarioWriter w;
    w.push_dword(c.argument);
    call_with_args(w, c.opcode, 1);
    w.push_string("se_after");
    call_with_args(w, op::kSound, 1);
    w.ret();
    ScenarioProgram program = program_of(w);
    // One dash for each run spent waiting, then the sound, then a last dash for the run that
    // reaches the ret.
    std::vector<std::string> expected(static_cast<std::size_t>(c.empty_runs), "-");
    expected.push_back("Sound se_after");
    expected.push_back("-");
    EXPECT_EQ(run_frames(program, c.empty_runs + 2, false), expected) << c.what;
  }
}

TEST(ScenarioVm, InputWaits) {
  // A builder instead of a shared script, since each block below runs its own program from the
  // start.
  const auto script = [] {
    ScenarioWriter w;
    push_text(w, "こんにちは。");
    call_with_args(w, op::kSay, 1);  // Say, then WaitInput
    w.push_string("se_after");
    call_with_args(w, op::kSound, 1);
    w.op(op::kInputAnswered);        // 1: a wait was passed by the click
    w.op(op::kInputAnswered);        // 0: asked again
    w.ret();
    return w;
  };
  {
    ScenarioWriter w = script();
    ScenarioProgram program = program_of(w);
    // Latched: the wait passes in the same run that reports the click consumed.
    EXPECT_EQ(run_frames(program, 3, true),
              (std::vector<std::string>{"Say こんにちは。 speaker=-", "Sound se_after +input", "-"}));
    // Asking uses the answer up: the first query gives 1 and the second 0.
    EXPECT_EQ(folded_stack(program), (std::vector<std::optional<std::int32_t>>{1, 0}));
  }
  {
    ScenarioWriter w = script();
    ScenarioProgram program = program_of(w);
    // Without a click the run stops at the wait and so do the next ones; a latched run goes on.
    EXPECT_EQ(run_frames(program, 3, false), (std::vector<std::string>{"Say こんにちは。 speaker=-", "-", "-"}));
    // The wait is kept in the program between runs, so repeated runs without a click do not move
    // past it.
    EXPECT_TRUE(program.waiting_input);
    // The second run is latched too, but there is no wait left to take the click, so it reports
    // nothing consumed.
    EXPECT_EQ(run_frames(program, 2, true), (std::vector<std::string>{"Sound se_after +input", "-"}));
    EXPECT_FALSE(program.waiting_input);
    EXPECT_EQ(folded_stack(program), (std::vector<std::optional<std::int32_t>>{1, 0}));
  }
}

TEST(ScenarioVm, StepBudgetSuspendsAndResumes) {
  // The VM logs an Info event for each instruction it executes; at Warn the capture leaves out
  // those thousands of events.
  LogCapture logs(platform::log::Level::Warn);
  ScenarioWriter w;
  auto loop = w.new_label();
  w.bind(loop);  // memory[16] += 1 while it stays below 1000: 11 instructions a round
  // Cell 16 is never set up: a cell without a value reads as 0, so the count starts there.
  w.push_dword(16);
  w.op(op::kReadMem, {0});
  w.push_dword(1);
  w.op(op::kAdd);
  w.push_dword(16);
  w.op(op::kWriteMem, {0});
  w.push_dword(16);
  w.op(op::kReadMem, {0});
  w.push_dword(1000);
  w.op(op::kLt);
  w.jc(loop);
  w.push_string("se_done");
  call_with_args(w, op::kSound, 1);
  w.ret();
  ScenarioProgram program = program_of(w);
  // 11000 steps of the loop: five whole runs, then the sixth reaches the sound.
  std::vector<std::size_t> stopped_at;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(run_scenario_vm(program, false).action);
    // Running out of steps leaves the program at the instruction it will go on with, which is the
    // place the warning has to name.
    stopped_at.push_back(program.pc);
  }
  const ScenarioRun last = run_scenario_vm(program, false);
  ASSERT_TRUE(last.action);
  EXPECT_EQ(describe(*last.action), "Sound se_done");
  // The exact 1000 shows that no round was lost or repeated where a run was cut off.
  EXPECT_EQ(program.memory.at(16), V::integer(1000));
  std::vector<std::size_t> warned_at;
  for (const auto& e : logs.events()) {
    if (e.message != "TCS VM instruction budget exhausted for one frame") continue;
    EXPECT_EQ(e.target, "quillmere_app::scenario");
    warned_at.push_back(std::stoul(e.fields.at("pc")));
  }
  // One warning for each run that was cut off, in order and at the same place; the sixth run ended
  // with its sound and adds none.
  EXPECT_EQ(warned_at, stopped_at);
}

// Endless loops that grow what the program holds are halted at their limit, once. Texts are copied whole
// by every push, load and store, so a loop over a long one is stopped by the bytes it holds, well before
// its count of values would stop it (65,536 copies of 64 KiB would be 4 GiB).
TEST(ScenarioVm, RunawayGrowthHalts) {
  // Big enough that the byte limit is met long before the limit on the number of values.
  const std::string long_text(64 * 1024, 'x');
  const auto no_setup = [](ScenarioWriter&) {};
  // Cell 1 holds the long text before the loop.
  const auto long_text_in_cell_1 = [&](ScenarioWriter& w) {
    w.push_string(long_text);
    w.push_dword(1);
    w.op(op::kWriteMem, {0});
  };
  // Cell 0 counts the rounds; the count is left on the stack as the next free key.
  const auto next_key = [](ScenarioWriter& w) {
    // This first 0 is the address for the copying write at the end; the second is the cell to
    // read. The write pushes the new count back, and that becomes the key: round one gives 0 + 1 =
    // 1, round two gives 2.
    w.push_dword(0);
    w.push_dword(0);
    w.op(op::kReadMem, {0});
    w.push_dword(1);
    w.op(op::kAdd);
    w.op(op::kWriteMemCopy, {0});
  };
  // setup runs once ahead of the loop label and body is the loop itself; limit is the name the
  // halting event has to carry. Each body grows one thing, so the row shows which limit stopped
  // it.
  const struct {
    const char* what;
    std::function<void(ScenarioWriter&)> setup;
    std::function<void(ScenarioWriter&)> body;
    std::string limit;
  } cases[] = {
      {"a push loop", no_setup, [](ScenarioWriter& w) { w.push_dword(1); }, "stack"},
      {"prepared sprites never committed", no_setup,
       [](ScenarioWriter& w) {
         // Prepares a sprite and never commits it. The call takes its name and argument off the
         // stack, so the list of prepared sprites is what grows.
         w.push_string("ev01");
         w.push_string("_SPR_P");
         w.op(op::kScriptCall);
       },
       "prepared"},
      {"a push loop of a long text", no_setup, [&](ScenarioWriter& w) { w.push_string(long_text); }, "bytes"},
      {"loads of a long text from its cell", long_text_in_cell_1,
       [](ScenarioWriter& w) {
         w.push_dword(1);
         w.op(op::kReadMem, {0});
       },
       "bytes"},
      {"copies of a long text into new cells", long_text_in_cell_1,
       [&](ScenarioWriter& w) {
         // The key goes under the text because the copying write wants the address first. In round
         // one the key is 1, so the text is written over its own cell; new cells start with round
         // two.
         next_key(w);
         w.push_dword(1);
         w.op(op::kReadMem, {0});
         w.op(op::kWriteMemCopy, {0});
         w.op(0x1E);  // reg_exception_handler drops the copy pushed back: the stack stays short
       },
       "bytes"},
  };
  for (const auto& c : cases) {
    LogCapture logs(platform::log::Level::Warn);
    ScenarioWriter w;
    c.setup(w);
    auto loop = w.new_label();
    w.bind(loop);
    c.body(w);
    w.jmp(loop);
    w.ret();
    ScenarioProgram program = program_of(w);
    int runs = 0;
    // The cap on runs lets a missing limit fail the check below instead of hanging the test.
    while (!program.halted && runs < 1000) {
      (void)run_scenario_vm(program, true);
      ++runs;
    }
    EXPECT_TRUE(program.halted) << c.what;
    // Exactly one event: the program halts on it and does not report it again.
    ASSERT_EQ(logs.count("TCS VM halted: script outgrew its limit"), 1u) << c.what;
    for (const auto& e : logs.events()) {
      if (e.message == "TCS VM halted: script outgrew its limit") {
        EXPECT_EQ(e.fields.at("limit"), c.limit) << c.what;
      }
    }
    // One over the limit is allowed, for the value that crosses it.
    EXPECT_LE(program.stack.size(), kMaxScenarioStack + 1) << c.what;
    EXPECT_LE(program.prepared.size(), kMaxScenarioPrepared + 1) << c.what;
    // The byte bound is looser than the counts: a quarter over the limit plus two long texts are
    // accepted, so the test does not depend on the exact byte at which the VM stops.
    EXPECT_LE(count_scenario_value_bytes(program), kMaxScenarioValueBytes / 4 * 5 + 2 * long_text.size()) << c.what;
  }
}

TEST(ScenarioVm, InstructionEventCarriesItsFields) {
  // The default level has to let Info through, since the execute events are sent at that level.
  LogCapture logs;
  ScenarioWriter w;
  w.push_dword(1);
  w.line("a", 3);  // a listed opcode the VM does not model
  w.ret();
  ScenarioProgram program = program_of(w);
  (void)run_scenario_vm(program, false);
  std::vector<std::map<std::string, std::string>> events;
  for (const auto& e : logs.events())
    if (e.message == "TCS VM execute") {
      EXPECT_EQ(e.level, platform::log::Level::Info);
      EXPECT_EQ(e.target, "tcs_vm");
      events.push_back(e.fields);
    }
  // One event each for the push, the line and the ret: an opcode that the VM does not model is
  // still logged and stepped over.
  ASSERT_EQ(events.size(), 3u);
  // pc counts instructions while addr counts bytes: the code begins at 28, the push before this
  // takes 8 bytes, and 28 + 8 = 36 is 0x24. The stack depth of 1 is the pushed 1.
  EXPECT_EQ(events[1], (std::map<std::string, std::string>{{"pc", "1"}, {"addr", "0x00000024"}, {"opcode", "0x07f"},
                                                          {"name", "line"}, {"stack_depth", "1"}, {"local_count", "0"},
                                                          {"call_depth", "0"}, {"external_call_depth", "0"}}));
  EXPECT_EQ(events[2].at("name"), "ret");
}

TEST(ScenarioVm, ScriptTransfers) {
  // The target is the announced argument if there is one, otherwise the nearest usable name among
  // the top four values. A hit removes the name and what lies above it; a miss leaves the stack as
  // it was.
  const struct {
    const char* what;
    std::function<void(ScenarioWriter&)> code;
    std::string action;  // "-" when the target is missing
    std::size_t stack_left;
  } cases[] = {
      {"a resolved script name and entry symbol",
       [](ScenarioWriter& w) {
         // Resolving takes "start" off the stack, so the script name is on top again when the
         // transfer looks for it.
         w.push_string("scene02");
         w.push_string("start");
         w.op(op::kResolveSymbol);
         w.op(op::kExecScript);
       },
       "Transfer scene02 symbol=start transfer=false", 0},
      {"the announced arguments",
       [](ScenarioWriter& w) {
         // Lies under the announced argument, so the transfer leaves it on the stack.
         w.push_dword(1);
         w.push_string("_GM");
         call_with_args(w, op::kExecScript, 1);
       },
       "Transfer _GM symbol=- transfer=false", 1},
      {"a name within four values of the top",
       [](ScenarioWriter& w) {
         // From the top the stack reads 2, 1, 0, "scene03", 9. The name is the fourth value and is
         // found; the 9 below it is what stays.
         w.push_dword(9);
         w.push_string("scene03");
         for (int i = 0; i < 3; ++i) w.push_dword(i);
         w.op(0xF3);
       },
       "Transfer scene03 symbol=- transfer=false", 1},
      {"a name deeper than four values is missing",
       [](ScenarioWriter& w) {
         // One more number than in the row above puts the name fifth from the top, out of reach,
         // and the five values stay.
         w.push_string("scene03");
         for (int i = 0; i < 4; ++i) w.push_dword(i);
         w.op(op::kExecScript);
       },
       "-", 5},
      {"no name at all", [](ScenarioWriter& w) { w.op(op::kExecScript); }, "-", 0},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    ScenarioWriter w;
    c.code(w);
    w.ret();
    ScenarioProgram program = program_of(w);
    EXPECT_EQ(run_frames(program, 1, false), std::vector<std::string>{c.action}) << c.what;
    EXPECT_EQ(program.stack.size(), c.stack_left) << c.what;
    // The symbol record is pending after any of the successful transfers, also when they carry no
    // symbol.
    EXPECT_EQ(program.transfer_symbol.pending, c.action != "-") << c.what;
    if (c.action == "-") {
      ASSERT_EQ(logs.count("TCS script transfer target missing"), 1u) << c.what;
      for (const auto& e : logs.events()) {
        if (e.message == "TCS script transfer target missing") {
          EXPECT_EQ(e.fields.at("opcode"), "0x0f0") << c.what;
        }
      }
    }
  }
}

TEST(ScenarioVm, SystemFunctionArgumentsStartAfterTheScriptFileName) {
  ScenarioWriter w;
  // Lies below the file name, where the search for arguments has to stop.
  w.push_string("junk");
  w.push_string("scene.txt");
  w.push_dword(7);  // the file's own argument, never the call's
  w.push_string("bg01");
  w.push_dword(3);
  // The name of the function goes on last, on top of its arguments.
  w.push_string("_SPR");
  w.op(op::kScriptCall);
  w.ret();
  ScenarioProgram program = program_of(w);
  EXPECT_EQ(run_frames(program, 1, false),
            std::vector<std::string>{"Sprite bg01 slot=3 x=- z=- opacity=- layer=- frames=1"});
  // Only the function name and its two arguments are taken; the file name and the values up to the
  // 7 stay for later use.
  EXPECT_EQ(program.stack, (std::vector<V>{V::text("junk"), V::text("scene.txt"), V::integer(7)}));
}

TEST(ScenarioVm, ReturnRestoresTheCallingScript) {
  ScenarioWriter caller;
  caller.push_dword(9);
  caller.push_string("se_back");
  call_with_args(caller, op::kSound, 1);
  caller.ret();
  const script::CompiledScript caller_script = parse(caller);

  ScenarioWriter called;
  // This value belongs to the called script and is gone after the return, because the caller's
  // saved stack takes its place.
  called.push_dword(1);
  called.ret();
  ScenarioProgram program = program_of(called);
  ScenarioFrame frame;
  frame.source = make_scenario_script(caller_script);
  // Counts instructions, not bytes. The 9 at index 0 is therefore not pushed again, and a 9 on the
  // final stack would mean that the caller had been restarted.
  frame.pc = 1;  // after the caller's push_dword 9
  frame.stack = {V::integer(5)};
  // A base other than the called script's own, so the check at the end can tell that it was put
  // back.
  frame.frame_base = 64;
  program.frames.push_back(std::move(frame));

  // The called script's ret goes back to the caller within the same run, which carries on to the
  // sound. The second run meets the caller's own ret with no frame left and halts.
  EXPECT_EQ(run_frames(program, 2, false), (std::vector<std::string>{"Sound se_back", "-"}));
  EXPECT_TRUE(program.frames.empty());
  EXPECT_EQ(program.stack, std::vector<V>{V::integer(5)});
  EXPECT_EQ(program.frame_base, 64);
  EXPECT_TRUE(program.halted);
}

}  // namespace
}  // namespace quillmere::app
