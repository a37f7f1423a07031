// Record-store benchmarks: capturing and restoring a 290 KB block (a save image's size) beside memcpy of
// the same bytes (time_vs_memcpy); 10k keys inserted into a record table and fetched back by key
// (fetch_all_ms is the time of all 10k fetches); and parsing a 16 MiB sentence-table image.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/thread_clock.hpp"
#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/data/records.hpp"
#include "quillmere-vm/src/data/sentence_table.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Thread CPU time: the machine is shared, and the paired sides should not be charged for other work.
using Clock = quillmere::bench::ThreadCpuClock;
namespace vm = quillmere::vm;

constexpr std::uint32_t kBlockSize = 290 * 1024;
constexpr std::uint32_t kSource = 0x10000;
constexpr std::uint32_t kDestination = 0x100000;

// A save-like block: runs of zeros between stretches of varied bytes, and a few typed values.
void fill_block(vm::VmThread& thread) {
  std::mt19937 rng(3);
  std::uint8_t* p = thread.memory.data() + kSource;
  for (std::uint32_t i = 0; i < kBlockSize; ++i) p[i] = (i / 512) % 3 == 0 ? static_cast<std::uint8_t>(rng()) : 0;
  for (std::uint32_t at = 0; at < kBlockSize; at += 4096)
    (void)vm::store_vm_value(thread, kSource + at, 2, vm::VmValue::Str("text"));
}

void BM_StoredRecordRoundTrip(benchmark::State& state) {
  vm::VmThread thread = vm::construct_root_vm_thread();
  fill_block(thread);
  std::size_t packed = 0;
  for (auto _ : state) {
    auto record = vm::capture_stored_record(thread, kSource, kBlockSize);
    packed = record->packed.size();
    benchmark::DoNotOptimize(vm::restore_stored_record(thread, *record, kDestination, kBlockSize));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlockSize);
  constexpr int kRounds = 50;
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto record = vm::capture_stored_record(thread, kSource, kBlockSize);
    benchmark::DoNotOptimize(vm::restore_stored_record(thread, *record, kDestination, kBlockSize));
  }
  const double ours_s = std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
  start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // Both directions, as a capture and a restore each copy the block once.
    std::memcpy(thread.memory.data() + kDestination, thread.memory.data() + kSource, kBlockSize);
    benchmark::ClobberMemory();
    std::memcpy(thread.memory.data() + kSource, thread.memory.data() + kDestination, kBlockSize);
    benchmark::ClobberMemory();
  }
  const double memcpy_s = std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
  state.counters["memcpy_us"] = memcpy_s * 1e6;
  state.counters["time_vs_memcpy"] = memcpy_s > 0 ? ours_s / memcpy_s : 0;
  state.counters["packed_ratio"] = static_cast<double>(packed) / kBlockSize;
}
BENCHMARK(BM_StoredRecordRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_RecordTableTenThousandKeys(benchmark::State& state) {
  constexpr int kKeys = 10000;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("record key " + std::to_string(i * 7919));
  double fetch_ms = 0;
  for (auto _ : state) {
    vm::VmThread thread = vm::construct_root_vm_thread();
    (void)vm::Sys80_D0_RecordTableOpen(thread, 0x100, 64);
    const std::uint32_t handle = quillmere::platform::load_le<std::uint32_t>(thread.memory.data() + 0x100);
    for (int i = 0; i < kKeys; ++i) {
      quillmere::platform::store_le<std::uint32_t>(thread.memory.data() + 0x200, static_cast<std::uint32_t>(i));
      (void)vm::Sys80_D2_RecordTableInsert(thread, handle, vm::VmValue::Str(keys[static_cast<std::size_t>(i)]), 0x200);
    }
    const auto start = Clock::now();
    for (int i = kKeys; i-- > 0;)
      benchmark::DoNotOptimize(
          vm::Sys80_D4_RecordTableFetch(thread, 0x400, handle, vm::VmValue::Str(keys[static_cast<std::size_t>(i)]), 0));
    fetch_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  state.counters["fetch_all_ms"] = fetch_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecordTableTenThousandKeys)->Unit(benchmark::kMillisecond);

// 4096 sections holding 262144 entries in all, their texts filling the image to 16 MiB.
Bytes sentence_image() {
  Bytes out;
  const auto u32 = [&](std::uint32_t v) {
    out.resize(out.size() + 4);
    quillmere::platform::store_le<std::uint32_t>(out.data() + out.size() - 4, v);
  };
  const auto text = [&](std::string_view t) {
    out.insert(out.end(), t.begin(), t.end());
    out.push_back(0);
  };
  const std::string value(44, 'v');
  const std::string kana = "ことばのひょう";
  u32(4096);
  for (int s = 0; s < 4096; ++s) {
    text("section " + std::to_string(s));
    u32(64);
    for (int e = 0; e < 64; ++e) {
      text("key " + std::to_string(e));
      text(e % 2 == 0 ? value : kana + value);
    }
  }
  return out;
}

void BM_SentenceTableParse(benchmark::State& state) {
  const Bytes image = sentence_image();
  for (auto _ : state) {
    auto table = vm::parse_sentence_table(image);
    if (!table) state.SkipWithError(table.error().c_str());
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
  state.counters["image_mib"] = static_cast<double>(image.size()) / (1 << 20);
}
BENCHMARK(BM_SentenceTableParse)->Unit(benchmark::kMillisecond);

}  // namespace
