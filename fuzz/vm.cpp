// The input is one system program, run for a few scheduler passes against the tests' runtime whose
// answers are random (drawn from a generator seeded by the input, so a run repeats). The passes
// run under a small step budget, so a pass that does not end quickly is a real stall, and a thread
// starts with a few numbers, memory and frame addresses, the first grid and unit ids of the game-logic
// opcode 0xD0 and a text on its stack to work on. The input's bytes are also VM memory from 0x1000 on,
// where those addresses point, so that memory blocks read by the program (0xD0's cells, layers and
// rule words among them) are the fuzzer's. An engine panic is a finding, and so is anything thrown out
// of a pass.

#include <sys/mman.h>
#include <unistd.h>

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

using namespace quillmere::vm;

namespace {

// Setting up a thread's memory dominates a short program's run: a fresh 16 MiB mapping faults in every
// page the run touches and is torn down after it. The memory and the 1 MiB global region of a run are
// kept for the next one instead, and only what the run may have written is zeroed again: the pages of
// the mapping that are resident, and the whole region. Memory that grew is dropped.
MemoryBuffer g_spare_memory;
std::vector<std::uint8_t> g_spare_global_region;

void zero_resident_pages(MemoryBuffer& memory) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((memory.capacity() + page - 1) / page);
  if (::mincore(memory.data(), memory.capacity(), resident.data()) != 0) {
    std::memset(memory.data(), 0, memory.size());
    return;
  }
  // memchr finds the resident pages (flag 1; the other bits are always 0) without a coverage callback
  // per page.
  const unsigned char* const first = resident.data();
  const unsigned char* const end = first + resident.size();
  for (const void* at = std::memchr(first, 1, resident.size()); at != nullptr;) {
    const auto* p = static_cast<const unsigned char*>(at);
    const std::size_t start = static_cast<std::size_t>(p - first) * page;
    if (start < memory.size()) std::memset(memory.data() + start, 0, std::min(page, memory.size() - start));
    at = p + 1 == end ? nullptr : std::memchr(p + 1, 1, static_cast<std::size_t>(end - p - 1));
  }
}

VmThread fresh_thread() {
  if (g_spare_memory.size() == kRootMemorySize) zero_resident_pages(g_spare_memory);
  else g_spare_memory = MemoryBuffer::zeroed(kRootMemorySize);
  if (g_spare_global_region.size() == kRootGlobalRegionSize) std::ranges::fill(g_spare_global_region, 0);
  else g_spare_global_region.assign(kRootGlobalRegionSize, 0);
  VmThread thread = construct_vm_thread(std::move(g_spare_memory), std::move(g_spare_global_region));
  // As init_vm_state sets them for the runtime.
  thread.cthread.code_area_size = 0x80000;
  thread.cthread.data_area_size = 0x40000;
  thread.stack_window = 4096;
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
  g_spare_global_region = std::move(thread.global_region);
  g_spare_memory = std::move(thread.memory);
  return 0;
}
