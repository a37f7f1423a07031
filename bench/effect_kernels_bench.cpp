// The effect image kernels on a 1280x720 picture. The box blur runs in time independent of its radius:
// one iteration blurs with radius 1 and with radius 255, each timed in thread CPU time, and the counters
// give both in milliseconds and their ratio (1 means the radius costs nothing). The rotate-and-zoom and
// the stretch to the screen are timed alone.

#include <cstdint>

#include <benchmark/benchmark.h>

#include "bench/beside_plain.hpp"
#include "bench/pictures.hpp"
#include "quillmere-app/effects/src/effect_kernels.hpp"

namespace {

using quillmere::image::RgbaImage;

RgbaImage screen_picture() { return RgbaImage{1280, 720, quillmere::bench::sprite_like_rgba(1280, 720, 11)}; }

void blur_radii(benchmark::State& state, std::uint32_t type) {
  const RgbaImage source = screen_picture();
  double narrow_ms = 0, wide_ms = 0;
  for (auto _ : state) {
    narrow_ms += quillmere::bench::cpu_milliseconds([&] {
      RgbaImage out = quillmere::app::blur_by_type(source, 1, type);
      benchmark::DoNotOptimize(out.pixels.data());
    });
    wide_ms += quillmere::bench::cpu_milliseconds([&] {
      RgbaImage out = quillmere::app::blur_by_type(source, 255, type);
      benchmark::DoNotOptimize(out.pixels.data());
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["radius1_ms"] = narrow_ms / n;
  state.counters["radius255_ms"] = wide_ms / n;
  state.counters["radius255_over_radius1"] = wide_ms / narrow_ms;
}

void BM_EffectBlur_Rows(benchmark::State& s) { blur_radii(s, 1); }
void BM_EffectBlur_Columns(benchmark::State& s) { blur_radii(s, 3); }
void BM_EffectBlur_Both(benchmark::State& s) { blur_radii(s, 5); }

void BM_EffectRotateZoom(benchmark::State& state) {
  const RgbaImage source = screen_picture();
  for (auto _ : state) {
    RgbaImage out = quillmere::app::rotate_zoom_image(source, 1280, 720, 80000, 30 * 65536);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}

void BM_EffectStretchRect(benchmark::State& state) {
  const RgbaImage source = screen_picture();
  for (auto _ : state) {
    RgbaImage out = quillmere::app::stretch_rect_to_screen(source, 1280, 720, 100.5, 50.25, 640, 360);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}

BENCHMARK(BM_EffectBlur_Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EffectBlur_Columns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EffectBlur_Both)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EffectRotateZoom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EffectStretchRect)->Unit(benchmark::kMillisecond);

}  // namespace
