// The input is one system program, run for a few scheduler passes against the tests' runtime whose
// answers are random (drawn from a generator seeded by the input, so a run repeats). The passes
// run under a small step budget, so a pass that does not end quickly is a real stall, and a thread
// starts with a few numbers, memory and frame addresses, the first grid and unit ids of the game-logic
// opcode 0xD0 and a text on its stack to work on. The input's bytes are also VM memory from 0x1000 on,
// where those addresses point, so that memory blocks read by the program (0xD0's cells, layers and
// rule words among them) are the fuzzer's. An engine panic is a finding, and so is anything thrown out
// of a pass.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/logic/grid.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"
#include "quillmere-vm/tests/chaotic_runtime.hpp"
#include "quillmere-vm/tests/spare_memory.hpp"

using namespace quillmere::vm;

namespace {

// A run's memory is the last run's, zeroed where it was touched (spare_memory.hpp).
testing::SpareMemory g_spare;

VmThread fresh_thread() {
  VmThread thread = g_spare.thread();
  // One memory or text instruction may touch all the memory there is; at the game's 512 MiB a few such
  // instructions take seconds under the sanitizers, so a run here grows to 32 MiB at most.
  thread.memory_growth_limit = 0x2000000;
  return thread;
}

// At most this many input bytes become memory (the rest of the 16 MiB stays zero).
constexpr std::size_t kInputMemorySpan = 0x100000;

std::uint32_t seed_of(std::span<const std::uint8_t> bytes) {
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  testing::ChaoticRuntime runtime(seed_of(bytes));
  VmThread thread = fresh_thread();
  try {
    load_root_program(thread, std::make_shared<const quillmere::script::TpProgram>(
                                  quillmere::script::load_tp_program("fuzz._tp", bytes)));
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), kInputMemorySpan), thread.memory.data() + 0x1000);
    for (std::int32_t k = 0; k < 12; ++k) {
      push_value(thread, VmValue::Int(k % 3 == 0 ? k : 0x1000 + 0x40 * k));
      if (k % 4 == 3) push_value(thread, VmValue::Int(static_cast<std::int32_t>(0x08000000 + 4 * k)));
    }
    push_value(thread, VmValue::Int(kFirstUnitId));
    push_value(thread, VmValue::Int(1));  // the first grid id
    push_value(thread, VmValue::Str(VmString("text")));
    PassConfig config;
    config.max_steps = 2000;
    for (int pass = 0; pass < 4; ++pass) {
      const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
      if (is_fatal_outcome(result.outcome) || result.outcome == StepOutcome::Completed) break;
      runtime.shuffle(thread);
    }
  } catch (const VmPanic& panic) {
    std::fprintf(stderr, "engine panic: %s\n", panic.what());
    std::abort();
  }
  g_spare.give_back(thread);
  return 0;
}
