// Interpreter helpers on hot paths: counting a dispatch (every native call), compared with building the
// text key per call as a map keyed by text would; and the LZ window update of the record compressor.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quillmere-vm/src/data/lz_window.hpp"
#include "quillmere-vm/src/diagnostics/thread_diagnostics.hpp"

namespace {

using namespace quillmere::vm;

// A call mix over 64 distinct calls of two groups.
std::vector<std::uint16_t> call_mix() {
  std::mt19937 rng(3);
  std::vector<std::uint16_t> calls(4096);
  for (auto& c : calls) c = static_cast<std::uint16_t>(rng() % 64);
  return calls;
}

void BM_CountDispatch(benchmark::State& state) {
  VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(16), {});
  const auto calls = call_mix();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint16_t c = calls[i++ & 4095];
    count_dispatch(thread, DispatchSource::Sys, static_cast<std::uint8_t>(0x80 + (c & 1)), c);
  }
  benchmark::DoNotOptimize(thread.dispatch_counter.size());
}
BENCHMARK(BM_CountDispatch);

// The reference: the text key and an ordered map per call.
void BM_CountDispatchTextKeys(benchmark::State& state) {
  std::map<std::string, std::uint64_t> counts;
  const auto calls = call_mix();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint16_t c = calls[i++ & 4095];
    ++counts[fmt::format("{}:0x{:02X}:0x{:02X}", "sys", 0x80 + (c & 1), c)];
  }
  benchmark::DoNotOptimize(counts.size());
}
BENCHMARK(BM_CountDispatchTextKeys);

void BM_LzWindowUpdate(benchmark::State& state) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> input(1 << 20);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng() % 32);
  for (auto _ : state) {
    LzWindowIndex index = make_lz_window_index();
    for (std::uint64_t p = 0; p < input.size(); ++p) lz_window_update(input, p, index);
    benchmark::DoNotOptimize(index.prev.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_LzWindowUpdate);

}  // namespace
