// One frame of animation arithmetic: 256 tween samples (position and alpha through two easing curves)
// and 256 spline samples (three axes), beside a plain loop that interpolates the same values
// linearly. The counters give each side's microseconds of processor time per frame and the ratio
// ours / plain (the cost of the curves over a straight line).

#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/thread_clock.hpp"
#include "quillmere-app/raster/src/animation/easing.hpp"

namespace {

using Clock = quillmere::bench::ThreadCpuClock;
using quillmere::app::ease_progress;
using quillmere::app::IntSpline;
using quillmere::app::natural_spline_coefficients;
using quillmere::app::sample_spline;

constexpr int kAnimationBenchControls = 256;

struct BenchTween {
  std::int32_t start_x, target_x, start_alpha, target_alpha;
  std::uint32_t position_curve, alpha_curve;
};

void BM_AnimationCurvesFrame(benchmark::State& state) {
  std::vector<BenchTween> tweens;
  std::vector<IntSpline> splines;
  for (int i = 0; i < kAnimationBenchControls; ++i) {
    tweens.push_back({i, 1280 - i, 0, 256, static_cast<std::uint32_t>(i % 16), static_cast<std::uint32_t>((i + 5) % 16)});
    splines.push_back(natural_spline_coefficients({i << 16, (i + 300) << 16, (i * 3) << 16, (640 - i) << 16}));
  }
  double ours = 0.0;
  double plain = 0.0;
  std::int64_t sink = 0;
  std::int32_t progress = 0;
  for (auto _ : state) {
    progress = (progress + 279'620) & ((1 << 24) - 1);  // about 1/60 of the way each frame
    const auto t0 = Clock::now();
    for (const BenchTween& t : tweens) {
      const std::int64_t ep = ease_progress(t.position_curve, progress);
      const std::int64_t ea = ease_progress(t.alpha_curve, progress);
      sink += t.start_x + (((std::int64_t{t.target_x} - t.start_x) * ep) >> 16);
      sink += t.start_alpha + (((std::int64_t{t.target_alpha} - t.start_alpha) * ea) >> 16);
    }
    const double at = ease_progress(1, progress) * (1.0 / 65536.0);
    for (const IntSpline& s : splines) {
      sink += sample_spline(s, at) + sample_spline(s, at * 0.5) + sample_spline(s, at * 0.25);
    }
    const auto t1 = Clock::now();
    for (const BenchTween& t : tweens) {
      sink += t.start_x + (((std::int64_t{t.target_x} - t.start_x) * (progress >> 8)) >> 16);
      sink += t.start_alpha + (((std::int64_t{t.target_alpha} - t.start_alpha) * (progress >> 8)) >> 16);
    }
    for (const IntSpline& s : splines) {
      const std::int64_t from = s.keys.front();
      const std::int64_t to = s.keys.back();
      sink += from + (((to - from) * (progress >> 8)) >> 16) * 3;
    }
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(sink);
    ours += std::chrono::duration<double>(t1 - t0).count();
    plain += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["curves_us"] = ours * 1e6 / n;
  state.counters["plain_us"] = plain * 1e6 / n;
  state.counters["ratio"] = ours / plain;
}
BENCHMARK(BM_AnimationCurvesFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
