// The input is one system program, run for a few scheduler passes against the tests' runtime whose
// answers are random (drawn from a generator seeded by the input, so a run repeats). The passes
// run under a small step budget, so a pass that does not end quickly is a real stall, and a thread
// starts with a few numbers, memory and frame addresses and a text on its stack to work on. An engine
// panic is a finding, and so is anything thrown out of a pass.

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"
#include "quillmere-vm/tests/chaotic_runtime.hpp"

using namespace quillmere::vm;

namespace {

// A fresh thread's 1 MiB global region costs a page fault per page each time it is allocated, which
// dwarfs a short program's run; one region is kept across runs and zeroed in place instead.
std::vector<std::uint8_t> g_spare_global_region;

VmThread fresh_thread() {
  if (g_spare_global_region.size() == kRootGlobalRegionSize) std::ranges::fill(g_spare_global_region, 0);
  else g_spare_global_region.assign(kRootGlobalRegionSize, 0);
  VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(kRootMemorySize), std::move(g_spare_global_region));
  // As init_vm_state sets them for the runtime.
  thread.cthread.code_area_size = 0x80000;
  thread.cthread.data_area_size = 0x40000;
  thread.stack_window = 4096;
  return thread;
}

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
    for (std::int32_t k = 0; k < 12; ++k) {
      push_value(thread, VmValue::Int(k % 3 == 0 ? k : 0x1000 + 0x40 * k));
      if (k % 4 == 3) push_value(thread, VmValue::Int(static_cast<std::int32_t>(0x08000000 + 4 * k)));
    }
    push_value(thread, VmValue::Str(VmString("text")));
    PassConfig config;
    config.max_steps = 20000;
    for (int pass = 0; pass < 6; ++pass) {
      const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
      if (is_fatal_outcome(result.outcome) || result.outcome == StepOutcome::Completed) break;
      runtime.shuffle(thread);
    }
  } catch (const VmPanic& panic) {
    std::fprintf(stderr, "engine panic: %s\n", panic.what());
    std::abort();
  }
  g_spare_global_region = std::move(thread.global_region);
  return 0;
}
