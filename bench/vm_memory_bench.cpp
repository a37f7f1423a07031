// VM memory hot paths: integer access with and without shadow values, value-stack traffic, heap churn.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "quillmere-vm/src/memory/target_heap.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"

namespace {

using namespace quillmere::vm;

// Fills `count` shadow values spread over the first 4 MiB of plain memory, away from the accessed words.
void add_shadow_values(VmThread& thread, int count) {
  for (int i = 0; i < count; ++i)
    (void)store_vm_value(thread, 0x100000 + static_cast<std::uint32_t>(i) * 64, 2, VmValue::Str("shadow"));
}

void BM_ReadVmInt(benchmark::State& state) {
  VmThread thread = construct_root_vm_thread();
  add_shadow_values(thread, static_cast<int>(state.range(0)));
  std::uint32_t address = 0x1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_vm_int(thread, address, 2));
    address = (address + 4) & 0xFFFFF;
  }
}
BENCHMARK(BM_ReadVmInt)->Arg(0)->Arg(10000);

void BM_WriteVmInt(benchmark::State& state) {
  VmThread thread = construct_root_vm_thread();
  add_shadow_values(thread, static_cast<int>(state.range(0)));
  std::uint32_t address = 0x1000;
  // Writes land among the shadow values (0x100000 + 64 * i) but between them, so every write searches
  // and none removes.
  std::uint32_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_vm_int(thread, 0x100000 + 16 + (address & 0x9FFC0), 2, ++value));
    address += 64;
  }
}
BENCHMARK(BM_WriteVmInt)->Arg(0)->Arg(10000);

void BM_PushPopInt(benchmark::State& state) {
  VmThread thread = construct_root_vm_thread();
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) push_value(thread, VmValue::Int(i));
    for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(pop_value(thread));
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_PushPopInt);

void BM_PushPopStr(benchmark::State& state) {
  VmThread thread = construct_root_vm_thread();
  const VmValue text = VmValue::Str("a string value held on the stack");
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) push_value(thread, text);
    for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(pop_value(thread));
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_PushPopStr);

// 50,000 live blocks of mixed small sizes, then random frees and re-allocations.
void BM_HeapChurn(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    VmThread thread = construct_root_vm_thread();
    std::mt19937 rng(7);
    std::vector<std::uint32_t> live;
    live.reserve(50000);
    state.ResumeTiming();
    for (int i = 0; i < 50000; ++i) live.push_back(heap_alloc(thread, 1 + rng() % 2000));
    for (int i = 0; i < 50000; ++i) {
      auto& slot = live[rng() % live.size()];
      heap_free(thread, slot);
      slot = heap_alloc(thread, 1 + rng() % 2000);
    }
    for (std::uint32_t h : live) heap_free(thread, h);
    state.PauseTiming();
    thread = construct_root_vm_thread();  // the old thread's memory is released untimed
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 200000);
}
BENCHMARK(BM_HeapChurn)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
