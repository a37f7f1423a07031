// Save-data benchmarks: SDC encode and decode of 1 MiB of zeros, random bytes, a two-symbol alphabet
// and text, each beside zlib level 6 on the same data (sdc_ratio and zlib_ratio are packed / plain;
// time_vs_zlib is SDC time / zlib time for the same direction); and a fresh MVK.gdb save split into
// building the image, packing it and writing it atomically.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <unistd.h>
#include <random>

#include "bench/licence_text.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/data/user_data.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using WallClock = std::chrono::steady_clock;
// Plain size of the generated samples: 1,048,576 bytes.
constexpr std::size_t kSize = 1 << 20;

// The fixed seed gives the same bytes on every call, so the encode and decode benchmarks work on
// identical data for a given kind.
Bytes sample(int kind) {
  Bytes out(kSize);
  std::mt19937 rng(7);
  switch (kind) {
    case 0: return Bytes(kSize, 0);
    case 1: for (auto& b : out) b = static_cast<std::uint8_t>(rng()); return out;
    // Each byte is 'a' or 'b' at random, which is one bit of information in eight, so a packed
    // ratio near 0.125 is about the best a coder can reach.
    case 2: for (auto& b : out) b = static_cast<std::uint8_t>('a' + rng() % 2); return out;
    default: {
      Bytes text = quillmere::bench::licence_text(kSize);
      // Text shorter than kSize is padded with spaces, which pack very well and so lower the ratio
      // a little.
      if (text.size() < kSize) text.resize(kSize, ' ');
      return text;
    }
  }
}

// The order must match the cases in sample, and kind must be 0 to 3 because it indexes the array
// directly.
const char* sample_name(int kind) {
  static const char* const kNames[] = {"zeros", "random", "two_symbols", "text"};
  return kNames[kind];
}

// Returns the mean wall time of one call. The result of f is dropped, so callers wrap their work
// in DoNotOptimize to keep it from being removed.
template <typename F>
double seconds_of(F&& f, int rounds) {
  const auto start = WallClock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double>(WallClock::now() - start).count() / rounds;
}

void BM_SdcEncode(benchmark::State& state) {
  const Bytes data = sample(static_cast<int>(state.range(0)));
  // Declared outside the loop so that the last container is still there for sdc_ratio.
  Bytes container;
  for (auto _ : state) {
    container = quillmere::vm::encode_sdc_container(data, 1);
    benchmark::DoNotOptimize(container.data());
  }
  state.SetLabel(sample_name(static_cast<int>(state.range(0))));
  // Throughput counts plain bytes, not packed ones, so the samples compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  const Bytes zlib = quillmere::bench::zlib_compress(data);
  // Both codecs are timed again here, after the main loop, with the same clock and number of
  // rounds. If SDC takes 30 ms and zlib 20 ms, time_vs_zlib is 1.5; above 1 means SDC is slower.
  const double sdc_s = seconds_of([&] { benchmark::DoNotOptimize(quillmere::vm::encode_sdc_container(data, 1)); }, 2);
  const double zlib_s = seconds_of([&] { benchmark::DoNotOptimize(quillmere::bench::zlib_compress(data)); }, 2);
  state.counters["sdc_ratio"] = static_cast<double>(container.size()) / static_cast<double>(data.size());
  state.counters["zlib_ratio"] = static_cast<double>(zlib.size()) / static_cast<double>(data.size());
  state.counters["time_vs_zlib"] = zlib_s > 0 ? sdc_s / zlib_s : 0;
}
// Both ends are included, so this registers four runs, one per sample kind.
BENCHMARK(BM_SdcEncode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_SdcDecode(benchmark::State& state) {
  const Bytes data = sample(static_cast<int>(state.range(0)));
  // Packed once before the loop, so only decoding is timed.
  const Bytes container = quillmere::vm::encode_sdc_container(data, 1);
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::vm::decode_sdc_container(container));
  state.SetLabel(sample_name(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  const Bytes zlib = quillmere::bench::zlib_compress(data);
  const double sdc_s = seconds_of([&] { benchmark::DoNotOptimize(quillmere::vm::decode_sdc_container(container)); }, 4);
  const double zlib_s = seconds_of([&] { benchmark::DoNotOptimize(quillmere::bench::zlib_inflate(zlib, data.size())); }, 4);
  state.counters["time_vs_zlib"] = zlib_s > 0 ? sdc_s / zlib_s : 0;
}
BENCHMARK(BM_SdcDecode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// A fresh VM's MVK.gdb save: serialise_ms, encode_ms and write_ms per save (the atomic write into a
// temporary folder, synced to disk).
void BM_GlobalDataSave(benchmark::State& state) {
  quillmere::vm::VmThread thread = quillmere::vm::construct_root_vm_thread();
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("quillmere-gdb-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  // Totals in milliseconds over all iterations, divided by the iteration count at the end.
  double serialise = 0, encode = 0, write = 0;
  for (auto _ : state) {
    const auto t0 = WallClock::now();
    const Bytes image = quillmere::vm::serialize_global_data_image(thread);
    // Each reading ends one stage and starts the next, so no time falls between the three totals.
    const auto t1 = WallClock::now();
    const Bytes packed = quillmere::vm::encode_sdc_container(image, 1);
    const auto t2 = WallClock::now();
    // Every pass writes the same name, so after the first one the save replaces an existing file.
    if (!quillmere::app::write_user_file_atomic(root, "MVK.gdb", packed)) state.SkipWithError("the save failed");
    const auto t3 = WallClock::now();
    serialise += std::chrono::duration<double, std::milli>(t1 - t0).count();
    encode += std::chrono::duration<double, std::milli>(t2 - t1).count();
    write += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["serialise_ms"] = serialise / n;
  state.counters["encode_ms"] = encode / n;
  state.counters["write_ms"] = write / n;
  // Cleanup waits until the loop is over, so it isn't part of any measured stage.
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_GlobalDataSave)->Unit(benchmark::kMillisecond);

}  // namespace
