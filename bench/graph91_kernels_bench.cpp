// The Graph91 bitmap kernels as a script drives them every frame, on a 1280x720 source: area scaling at
// 0.75, box scaling at 0.4, bilinear scaling at 1.5, processing types 1 and 2 and the concentration, each
// the whole kernel run of the call (pictures out of the image store, into working buffers, the kernel,
// packed and installed again). Beside each, in the same run, a memcpy of the destination's bytes: the
// floor any run that writes the destination pays. Counters: milliseconds per call of each side and our
// time over memcpy's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/thread_clock.hpp"
#include "quillmere-app/graph/src/calls/graph91_kernel_runs.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"

namespace {

namespace app = quillmere::app;
using KernelClock = quillmere::bench::ThreadCpuClock;

constexpr std::uint32_t kKernelWidth = 1280;
constexpr std::uint32_t kKernelHeight = 720;
constexpr int kKernelRounds = 10;

quillmere::image::RgbaImage kernel_noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  quillmere::image::RgbaImage picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    // Every fourth pixel transparent, so the alpha rules of the kernels take both paths.
    picture.pixels[i] = i % 4 == 3 && (i / 4) % 4 == 0 ? 0 : static_cast<std::uint8_t>(rng());
  }
  return picture;
}

struct KernelBench {
  app::RuntimeServices services = app::library_services();
  app::GraphNeighbours neighbours = app::graph_neighbours(services);
  app::RuntimeState runtime;

  explicit KernelBench(std::int32_t format) {
    app::register_runtime_bitmap(runtime.graph, 1, kernel_noise(kKernelWidth, kKernelHeight, 1), format);
    app::register_runtime_bitmap(runtime.graph, 2, kernel_noise(kKernelWidth, kKernelHeight, 2), format);
  }
};

// Times `run` and a memcpy of `bytes` over kKernelRounds each; reports both in ms per call.
template <typename Run>
void report_kernel(benchmark::State& state, std::size_t bytes, Run run) {
  auto start = KernelClock::now();
  for (int i = 0; i < kKernelRounds; ++i) run();
  const double ours_ms = std::chrono::duration<double, std::milli>(KernelClock::now() - start).count() / kKernelRounds;
  std::vector<std::uint8_t> from(bytes, 1);
  std::vector<std::uint8_t> to(bytes);
  start = KernelClock::now();
  for (int i = 0; i < kKernelRounds; ++i) {
    from[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
  const double copy_ms = std::chrono::duration<double, std::milli>(KernelClock::now() - start).count() / kKernelRounds;
  state.counters["ours_ms"] = ours_ms;
  state.counters["memcpy_ms"] = copy_ms;
  state.counters["time_vs_memcpy"] = copy_ms > 0 ? ours_ms / copy_ms : 0;
}

void scale_bench(benchmark::State& state, std::int32_t scale) {
  KernelBench bench(2);
  const auto run = [&] {
    const auto done = app::scale_true_color_bitmap(bench.runtime, bench.neighbours, 3, 1, scale, scale, 1);
    benchmark::DoNotOptimize(done);
  };
  for (auto _ : state) run();
  const std::uint64_t w = (std::uint64_t{kKernelWidth} * static_cast<std::uint32_t>(scale)) >> 16;
  const std::uint64_t h = (std::uint64_t{kKernelHeight} * static_cast<std::uint32_t>(scale)) >> 16;
  report_kernel(state, w * h * 4, run);
}

void BM_Graph91ScaleArea075(benchmark::State& state) { scale_bench(state, 0xC000); }
BENCHMARK(BM_Graph91ScaleArea075)->Unit(benchmark::kMillisecond);

void BM_Graph91ScaleBox04(benchmark::State& state) { scale_bench(state, 0x6666); }
BENCHMARK(BM_Graph91ScaleBox04)->Unit(benchmark::kMillisecond);

void BM_Graph91ScaleBilinear15(benchmark::State& state) { scale_bench(state, 0x18000); }
BENCHMARK(BM_Graph91ScaleBilinear15)->Unit(benchmark::kMillisecond);

void process_bench(benchmark::State& state, std::int32_t type) {
  KernelBench bench(2);
  const auto run = [&] { app::process_bitmap(bench.runtime, bench.neighbours, 1, 2, type, 0x3080C0, 160); };
  for (auto _ : state) run();
  report_kernel(state, std::size_t{kKernelWidth} * kKernelHeight * 4, run);
}

void BM_Graph91ProcessXorFade(benchmark::State& state) { process_bench(state, 1); }
BENCHMARK(BM_Graph91ProcessXorFade)->Unit(benchmark::kMillisecond);

void BM_Graph91ProcessTint(benchmark::State& state) { process_bench(state, 2); }
BENCHMARK(BM_Graph91ProcessTint)->Unit(benchmark::kMillisecond);

void BM_Graph91Concentrate(benchmark::State& state) {
  KernelBench bench(1);
  const auto run = [&] { app::concentrate_bitmap(bench.runtime, bench.neighbours, 1, 2, 0x2000, 0x3000, 16); };
  for (auto _ : state) run();
  report_kernel(state, std::size_t{kKernelWidth} * kKernelHeight * 4, run);
}
BENCHMARK(BM_Graph91Concentrate)->Unit(benchmark::kMillisecond);

}  // namespace
