// The pass's in-place loop against the plain loop of execute_instruction (pass_differential.hpp): random
// programs weighted toward the in-place forms, then a few programs written out that put each risky
// stretch (a stack at its wrap, a branch into an instruction's middle, a call into another program, a
// budget that ends inside a stretch) in front of both loops.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillmere-vm/src/native/native_opcodes.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/pass_differential.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::GuardCase;
using namespace std::string_literals;

TEST(PassDifferential, RandomProgramsRunAlikeInBothLoops) {
  const testing::LogCapture quiet;  // the watchdog's and the stack wrap's warnings, by the hundred
  std::mt19937 rng(117);
  testing::SpareMemory spare;
  int drawn = 0;
  for (int seed = 0; seed < 600; ++seed) {
    std::vector<std::uint8_t> bytes(64);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
    testing::Choices choices(bytes);
    const auto c = testing::draw_case(choices);
    if (!c) continue;
    ++drawn;
    const auto difference = testing::run_guard_case(*c, spare);
    EXPECT_FALSE(difference.has_value()) << "seed " << seed << ": " << difference.value_or("");
  }
  EXPECT_GT(drawn, 500);  // the generator's programs assemble
}

// The fuzz target's committed findings, drawn as it draws them: each once made the loops part.
TEST(PassDifferential, FuzzFindingsRunAlikeInBothLoops) {
  const testing::LogCapture quiet;
  const std::filesystem::path folder = std::filesystem::path(QUILLMERE_SOURCE_DIR) / "fuzz/regressions/vm_fast_path";
  testing::SpareMemory spare;
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    testing::Choices choices(bytes);
    const auto c = testing::draw_case(choices);
    ASSERT_TRUE(c.has_value()) << "the input no longer draws a program";
    ++replayed;
    const auto difference = testing::run_guard_case(*c, spare);
    EXPECT_FALSE(difference.has_value()) << difference.value_or("");
  }
  EXPECT_GT(replayed, 0) << "no inputs in " << folder;
}

struct Written {
  const char* name;
  const char* main;
  std::vector<VmValue> stack;
  std::vector<std::uint64_t> budgets;
  const char* other = nullptr;
  std::string data = {};  // written at kDataBase
  bool calls_exact = false;
};

// `n` plain letters and a 0.
std::string letters(std::size_t n) { return std::string(n, 'q') + '\0'; }

TEST(PassDifferential, WrittenStretchesRunAlikeInBothLoops) {
  const testing::LogCapture quiet;
  const std::vector<VmValue> near_wrap(kStackSlots - 3, VmValue::Int(5));
  const std::vector<Written> cases = {
      {"pushes across the wrap", "loop:\npush_byte 1\npush_dword 2\nadd\npush_byte 3\njmp_rel loop", near_wrap, {7, 1, 40}},
      {"pops across the wrap", "loop:\ndrop\nadd_imm 1\njmp_rel loop", {VmValue::Int(1), VmValue::Int(2)}, {5, 5}},
      {"a branch into an instruction", "push_dword 0x00130017\ncmp_jmp_imm 0x80, @0x12, 0x00130017\nret", {}, {3, 9}},
      {"a compare loop cut by every budget", "loop:\npush_dword 7\ncmp_jmp_imm 0x80, next, 7\nret\nnext:\npush_dword 3\n"
       "push_dword 4\ncmp_jmp 0x82, loop\nret", {}, {1, 2, 3, 4, 5, 6, 7, 300}},
      {"memory through the stack", "loop:\npush_dword 0x1000\npush_dword 0x1000\nload 2\nop_store_imm 0x80, 1\n"
       "store_frame 4\nload_frame 4\ndrop\njmp_rel loop", {VmValue::Int(9)}, {13, 50}},
      // Plain memory up to the first window and across its start, whose mark the word written over
      // it raises.
      {"memory at the windows' edge", "push_dword 0x7FFFFC\npush_byte 9\nop_store_imm 0x80, 1\n"
       "push_dword 0x7FFFFD\npush_byte 9\nop_store_imm 0x80, 2\npush_dword 0x7FFFFE\nload 2\npush_dword 0x7FFFFF\n"
       "push_byte 3\nop_store_imm 0x40, 1\npush_dword 0x7FFFFF\nload 0\nret", {}, {300}},
      {"a call into another program and back", "push_byte 1\ncall_global 0x80003000\nadd_imm 2\njmp_rel @0x10", {},
       {2, 3, 4, 30}, "add_imm 5\nret"},
      {"texts from the code around a native call", "loop:\npush_dword 100\nsys1 0x02\ndrop\npush_dword 0x1000\n"
       "push_string \"ab\"\npush_string \"cd\"\nstrconcat\njmp_rel loop", near_wrap, {1, 2, 3, 5, 8, 13, 300}},
      // strconcat of texts in memory: a destination inside the first text, joined lengths on either
      // side of a step's work read and written (31 and 32 bytes), a byte past ASCII, and an address
      // outside memory.
      {"texts joined over one of them", "loop:\npush_dword 0x1002\npush_dword 0x1000\npush_dword 0x1004\n"
       "strconcat\njmp_rel loop", {}, {1, 4, 9, 40}, nullptr, "abc\0de\0"s},
      {"joined texts at one step's work", "push_dword 0x1100\npush_dword 0x1000\npush_dword 0x1020\nstrconcat\n"
       "push_dword 0x1100\npush_dword 0x1000\npush_dword 0x1021\nstrconcat\nret", {}, {3, 300}, nullptr,
       letters(30) + "xqq\0"s},
      {"a text past ASCII", "push_dword 0x1010\npush_dword 0x1000\npush_string \"x\"\nstrconcat\nret", {}, {300},
       nullptr, "a\x82z\0"s},
      {"texts that are no addresses", "push_dword 0x1010\npush_dword 0x7FFFFFF0\npush_string \"x\"\nstrconcat\n"
       "push_dword 0x1010\npush_dword 0x1000\npush_byte 0\nstrconcat\nret", {}, {300}, nullptr, "t\0"s},
      {"a yield asked by the runtime", "loop:\npush_byte 1\nusr1 0x10\ndrop\nusr1 0x10\nadd\njmp_rel loop", {}, {20, 20, 20}},
      // Built-ins run from the loop: one whose work over memory is charged in steps, and one that grows
      // memory for the stores after it.
      {"a built-in's work charged", "loop:\npush_dword 0x1100\npush_dword 0x1000\npush_dword 200\nsys2 0xE9\n"
       "push_dword 0x1104\nload 2\ndrop\njmp_rel loop", {}, {1, 2, 3, 5, 8, 13, 50, 300}, nullptr, {}, true},
      {"memory grown by a built-in", "loop:\npush_dword 0x40000\nsys1 0x20\npush_byte 5\nop_store_imm 0x80, 1\n"
       "push_dword 0x1000\nload 2\ndrop\njmp_rel loop", {}, {3, 10, 40, 300}, nullptr, {}, true},
  };
  testing::SpareMemory spare;
  for (const Written& w : cases) {
    SCOPED_TRACE(w.name);
    GuardCase c;
    c.main = testing::assemble_ref(w.main, "guard._tp");
    if (w.other) c.other = testing::assemble_ref(w.other, "other._tp");
    c.stack = w.stack;
    c.frame_base = 0x40;
    c.budgets = w.budgets;
    c.data.assign(w.data.begin(), w.data.end());
    c.calls_exact = w.calls_exact;
    const auto difference = testing::run_guard_case(c, spare);
    EXPECT_FALSE(difference.has_value()) << difference.value_or("");
  }
}

// Every system call that goes straight to its built-in from the pass's loop, under every engine
// variant, against the whole system arm of execute_instruction: a few argument sets each (numbers,
// addresses of texts and of plain memory, a text value and nothing), one pass of one step and one of
// the rest. Left out: the saves whose containers are seeded by the wall clock's milliseconds, and the
// child thread, which only the pass runs in its slices.
TEST(PassDifferential, DirectSystemCallsRunAsTheSystemArm) {
  const testing::LogCapture quiet;
  const std::vector<std::vector<VmValue>> argument_sets = {
      {VmValue::Int(3), VmValue::Int(1), VmValue::Int(0), VmValue::Int(2), VmValue::Int(5), VmValue::Int(4)},
      {VmValue::Int(testing::kDataBase), VmValue::Int(testing::kDataBase + 0x10), VmValue::Int(7),
       VmValue::Ptr(testing::kDataBase + 0x40), VmValue::Int(testing::kDataBase + 0x20), VmValue::Int(1)},
      {VmValue::Str(VmString("name")), VmValue::None(), VmValue::Int(-1), VmValue::Int(testing::kDataBase + 0x80),
       VmValue::Str(VmString("b")), VmValue::Int(0x7FFFFFFF)},
  };
  const std::string data = "abc\0"s + std::string(12, '\0') + "save.dat\0"s + std::string(7, '\0') + "x\\y.txt\0"s;
  testing::SpareMemory spare;
  int direct = 0;
  for (std::uint8_t variant = 0; variant <= 8; ++variant) {
    for (const std::uint8_t opcode : {std::uint8_t{0x80}, std::uint8_t{0x81}}) {
      for (int byte = 0; byte < 256; ++byte) {
        if (!system_call_goes_direct(variant, opcode, static_cast<std::uint8_t>(byte))) continue;
        ++direct;
        const bool seeded_by_the_clock = opcode == 0x80 && (byte == 0x78 || byte == 0x81 || byte == 0xC0 || byte == 0xC4);
        if (seeded_by_the_clock || (opcode == 0x81 && byte == 0x44)) continue;
        for (std::size_t set = 0; set < argument_sets.size(); ++set) {
          SCOPED_TRACE(fmt::format("variant {} opcode 0x{:02X} call 0x{:02X} arguments {}", variant, opcode, byte, set));
          GuardCase c;
          c.main = testing::assemble_ref(fmt::format("{} 0x{:02X}\nret", opcode == 0x80 ? "sys1" : "sys2", byte), "guard._tp");
          c.stack = argument_sets[set];
          c.frame_base = 0x40;
          c.budgets = {1, 300};
          c.engine_variant = variant;
          c.calls_exact = true;
          c.data.assign(data.begin(), data.end());
          const auto difference = testing::run_guard_case(c, spare);
          EXPECT_FALSE(difference.has_value()) << difference.value_or("");
        }
      }
    }
  }
  EXPECT_GT(direct, 9 * 100);  // most built-ins take the direct road
}

}  // namespace
}  // namespace quillmere::vm
