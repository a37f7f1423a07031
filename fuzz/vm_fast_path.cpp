// The pass's in-place loop against the plain loop of execute_instruction: the input's bytes choose a
// program weighted toward the in-place forms (branches into instructions, calls into another program,
// a stack near its wrap, budgets from 1 to a few hundred steps), which runs through both loops; any
// difference in the threads after a pass is a finding, and so is an engine panic.

#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"
#include "quillmere-vm/tests/pass_differential.hpp"

using namespace quillmere::vm;

namespace {
testing::SpareMemory g_spare;  // a run's memory is the last run's, zeroed where it was touched
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  testing::Choices choices(quillmere::fuzz::input(data, size));
  try {
    const auto c = testing::draw_case(choices);
    if (!c) return 0;
    if (const auto difference = testing::run_guard_case(*c, g_spare)) {
      std::fprintf(stderr, "fast path differs: %s\n", difference->c_str());
      std::abort();
    }
  } catch (const VmPanic& panic) {
    std::fprintf(stderr, "engine panic: %s\n", panic.what());
    std::abort();
  }
  return 0;
}
