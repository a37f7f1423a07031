// Bitmap operations between frames, each beside a memcpy of the same bytes in the same run: the mode-128
// blit of a 1280x720 bitmap into a 1920x1080 one (in place, on the portable copy and through the
// format-aware blit), and the halving of a 1920x1080 bitmap (its source read out of the registry, halved
// and registered). Counters: MB/s of the source's bytes for ours and for memcpy, and our time over memcpy's
// (how many times slower than a plain copy).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/thread_clock.hpp"
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"

namespace {

namespace app = quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

quillmere::image::RgbaImage noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  quillmere::image::RgbaImage picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (auto& byte : picture.pixels) byte = static_cast<std::uint8_t>(rng());
  return picture;
}

struct Bench {
  app::RuntimeServices services = app::library_services();
  app::GraphNeighbours neighbours = app::graph_neighbours(services);
  app::RuntimeState runtime;
};

constexpr int kRounds = 20;

// Times `ours` and a memcpy of `bytes` over kRounds each and reports both rates.
template <typename Ours>
void report(benchmark::State& state, std::size_t bytes, Ours ours) {
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) ours();
  const double ours_s = std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
  std::vector<std::uint8_t> from(bytes, 1);
  std::vector<std::uint8_t> to(bytes);
  start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    from[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
  const double copy_s = std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
  state.counters["ours_MBps"] = ours_s > 0 ? static_cast<double>(bytes) / ours_s / 1e6 : 0;
  state.counters["memcpy_MBps"] = copy_s > 0 ? static_cast<double>(bytes) / copy_s / 1e6 : 0;
  state.counters["time_vs_memcpy"] = copy_s > 0 ? ours_s / copy_s : 0;
}

void blit_1280x720_into_1920x1080(benchmark::State& state, bool tracked) {
  Bench bench;
  app::register_runtime_bitmap(bench.runtime.graph, 1, noise(1920, 1080, 1), 2);
  app::register_runtime_bitmap(bench.runtime.graph, 2, noise(1280, 720, 2), 2);
  if (!tracked) bench.runtime.graph.bitmap_formats.erase(2);
  const auto blit = [&] {
    const auto done = app::blit_bitmap(bench.runtime, bench.neighbours, 1, 2, 320, 180, app::kCopyWithAlphaMode, 256);
    benchmark::DoNotOptimize(done);
  };
  for (auto _ : state) blit();
  report(state, std::size_t{1280} * 720 * 4, blit);
}

void BM_BitmapBlitMode128Portable(benchmark::State& state) { blit_1280x720_into_1920x1080(state, false); }
BENCHMARK(BM_BitmapBlitMode128Portable)->Unit(benchmark::kMillisecond);

void BM_BitmapBlitMode128Formats(benchmark::State& state) { blit_1280x720_into_1920x1080(state, true); }
BENCHMARK(BM_BitmapBlitMode128Formats)->Unit(benchmark::kMillisecond);

void BM_BitmapDownsampleHalf1920x1080(benchmark::State& state) {
  Bench bench;
  app::register_runtime_bitmap(bench.runtime.graph, 1, noise(1920, 1080, 3), 2);
  const auto halve = [&] {
    const auto done = app::downsample_bitmap_half(bench.runtime, bench.neighbours, 2, 1);
    benchmark::DoNotOptimize(done);
  };
  for (auto _ : state) halve();
  report(state, std::size_t{1920} * 1080 * 4, halve);
}
BENCHMARK(BM_BitmapDownsampleHalf1920x1080)->Unit(benchmark::kMillisecond);

}  // namespace
