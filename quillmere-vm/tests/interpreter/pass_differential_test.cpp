// The pass's in-place loop against the plain loop of execute_instruction (pass_differential.hpp): random
// programs weighted toward the in-place forms, then a few programs written out that put each risky
// stretch (a stack at its wrap, a branch into an instruction's middle, a call into another program, a
// budget that ends inside a stretch) in front of both loops.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

struct Written {
  const char* name;
  const char* main;
  std::vector<VmValue> stack;
  std::vector<std::uint64_t> budgets;
  const char* other = nullptr;
  std::string data = {};  // written at kDataBase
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
    const auto difference = testing::run_guard_case(c, spare);
    EXPECT_FALSE(difference.has_value()) << difference.value_or("");
  }
}

}  // namespace
}  // namespace quillmere::vm
