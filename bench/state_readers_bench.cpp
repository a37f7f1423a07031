// The memory summary of the diagnostics documents over a large VM: 100,000 typed values beside memory
// and 64 read-flag tables of 65,536 bits each. The documents are built on the engine thread between
// frames, so one summary should stay well under a frame (the aim is under 5 ms).

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "quillmere-vm/src/diagnostics/state_readers.hpp"

namespace {

using namespace quillmere::vm;

void BM_SummarizeVmMemory(benchmark::State& state) {
  VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(16), {});
  std::mt19937 rng(7);
  for (std::uint32_t i = 0; i < 100000; ++i) {
    const std::uint32_t kind = rng() % 4;
    const VmValue value = kind == 0 ? VmValue::Str("text") : kind == 1 ? VmValue::Ptr(rng()) : VmValue::Int(static_cast<std::int32_t>(rng()));
    thread.shadow_values.insert_or_assign(0x1000 + 4 * i, value);
  }
  for (int t = 0; t < 64; ++t) {
    ReadFlagTable table{65536, std::vector<std::uint8_t>(65536 / 8)};
    for (auto& b : table.bytes) b = static_cast<std::uint8_t>(rng());
    thread.read_flag_tables.emplace("table" + std::to_string(t), std::move(table));
  }
  for (auto _ : state) {
    VmMemorySummary summary = summarize_vm_memory(thread);
    benchmark::DoNotOptimize(summary.values_fnv1a);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_SummarizeVmMemory)->Unit(benchmark::kMillisecond);

}  // namespace
