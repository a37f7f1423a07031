// The text halo of a 1280x720 picture at width 8: the running box sums the library uses, beside the
// square sum per pixel that defines the halo, each timed in thread CPU time (the counters give both in
// milliseconds). Then single transform calls at the largest size a bitmap may have (8192x8192, the sine
// map 16384x4096) as a script makes them, through the graph dispatcher: the crossfades, the wipe, the
// blurs, the region scale, the rotate-and-zoom, the general transform (also at the screen's 1280x720) and
// the sine displacement map, each beside a memcpy of the destination's bytes, the floor of any call that
// writes it (ours_ms, memcpy_ms, time_vs_memcpy).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/beside_plain.hpp"
#include "bench/pictures.hpp"
#include "quillmere-app/effects/src/bitmap_transforms.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace {

using quillmere::image::RgbaImage;

// The halo as defined: the (2r + 1)^2 alpha sum around each output pixel.
RgbaImage square_sum_halo(const RgbaImage& image, std::int32_t width) {
  RgbaImage out = quillmere::image::make_rgba_image(image.width + 16, image.height + 16);
  const std::int64_t r = std::min(width, 8);
  const auto alpha = [&](std::int64_t x, std::int64_t y) -> std::uint32_t {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) return 0;
    return image.pixels[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4 + 3];
  };
  for (std::int64_t y = 0; y < out.height; ++y)
    for (std::int64_t x = 0; x < out.width; ++x) {
      const std::uint32_t v = alpha(x - 8, y - 8);
      if (v == 255) continue;
      std::uint32_t sum = 0;
      for (std::int64_t dy = -r; dy <= r; ++dy)
        for (std::int64_t dx = -r; dx <= r; ++dx) sum += alpha(x - 8 + dx, y - 8 + dy);
      std::uint8_t* d = out.pixels.data() + (static_cast<std::size_t>(y) * out.width + static_cast<std::size_t>(x)) * 4;
      std::memset(d, 255, 3);
      d[3] = static_cast<std::uint8_t>((255 - v) * std::min<std::uint32_t>(sum, 255) / 255);
    }
  return out;
}

void BM_OutlineHalo(benchmark::State& state) {
  const RgbaImage source{1280, 720, quillmere::bench::sprite_like_rgba(1280, 720, 5)};
  double running_ms = 0, square_ms = 0;
  for (auto _ : state) {
    running_ms += quillmere::bench::cpu_milliseconds([&] {
      RgbaImage out = quillmere::app::outline_alpha_mask(source, 8);
      benchmark::DoNotOptimize(out.pixels.data());
    });
    square_ms += quillmere::bench::cpu_milliseconds([&] {
      RgbaImage out = square_sum_halo(source, 8);
      benchmark::DoNotOptimize(out.pixels.data());
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["running_sums_ms"] = running_ms / n;
  state.counters["square_sums_ms"] = square_ms / n;
}

BENCHMARK(BM_OutlineHalo)->Unit(benchmark::kMillisecond);

namespace app = quillmere::app;

constexpr std::uint32_t kLargestSide = 8192;

// Noise with every fourth pixel transparent and every eighth opaque, so the alpha rules take each path.
RgbaImage transform_noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  RgbaImage picture = quillmere::image::make_rgba_image(width, height);
  std::mt19937 rng(seed);
  auto* words = picture.pixels.data();
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    const std::uint32_t r = static_cast<std::uint32_t>(rng());
    std::memcpy(words + i * 4, &r, 4);
    if (i % 4 == 0) words[i * 4 + 3] = 0;
    if (i % 8 == 1) words[i * 4 + 3] = 255;
  }
  return picture;
}

// A runtime with bitmaps 1 and 2 of `format` and the grey mask 3, all 8192x8192 unless sized, under a
// budget that holds them and any call's working pictures.
struct TransformRuntime {
  app::RuntimeServices services = app::library_services();
  std::unique_ptr<app::RuntimeState> runtime = std::make_unique<app::RuntimeState>();

  explicit TransformRuntime(std::int32_t format, std::uint32_t width = kLargestSide,
                            std::uint32_t height = kLargestSide) {
    runtime->graph.images.budget = quillmere::image::ImageBudget(std::uint64_t{8} << 30);
    app::register_runtime_bitmap(runtime->graph, 1, transform_noise(width, height, 1), format);
    app::register_runtime_bitmap(runtime->graph, 2, transform_noise(width, height, 2), format);
    app::register_runtime_bitmap(runtime->graph, 3, transform_noise(width, height, 3), 3);
  }
  void call(std::uint8_t group, std::uint16_t number, const std::vector<std::int32_t>& args) {
    quillmere::vm::NativeCall c;
    c.group = group;
    c.number = number;
    for (std::int32_t v : args) c.args.push_back(quillmere::vm::VmValue::Int(v));
    bool unhandled = false;
    const auto answer = services.graph->dispatch_graph_call(*runtime, c, unhandled);
    if (unhandled || answer.is_failed()) std::abort();
  }
};

// One call's time per iteration and a memcpy of `bytes` beside it, in thread CPU time.
void report_call(benchmark::State& state, std::size_t bytes, const std::function<void()>& run) {
  std::vector<std::uint8_t> from(bytes, 1);
  std::vector<std::uint8_t> to(bytes, 0);
  double ours_ms = 0, copy_ms = 0;
  for (auto _ : state) {
    ours_ms += quillmere::bench::cpu_milliseconds(run);
    copy_ms += quillmere::bench::cpu_milliseconds([&] {
      std::memcpy(to.data(), from.data(), bytes);
      benchmark::DoNotOptimize(to.data());
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["memcpy_ms"] = copy_ms / n;
  state.counters["time_vs_memcpy"] = copy_ms > 0 ? ours_ms / copy_ms : 0;
}

void graph90_call(benchmark::State& state, std::int32_t format, std::uint16_t number, std::vector<std::int32_t> args) {
  TransformRuntime bench(format);
  report_call(state, std::size_t{kLargestSide} * kLargestSide * 4, [&] { bench.call(0x90, number, args); });
}

void BM_Graph90_19_Crossfade(benchmark::State& s) { graph90_call(s, 1, 0x19, {1, 0, 0, 2, -1, 0, 100}); }
void BM_Graph90_19_AlphaCrossfade(benchmark::State& s) { graph90_call(s, 2, 0x19, {1, 0, 0, 2, -1, 0, 100}); }
void BM_Graph90_19_Wipe(benchmark::State& s) { graph90_call(s, 1, 0x19, {1, 0, 0, 2, 3, 2, 100}); }
void BM_Graph90_1B_BlurBoth(benchmark::State& s) { graph90_call(s, 2, 0x1B, {1, 2, 5, 64}); }
void BM_Graph90_1B_BlurRows(benchmark::State& s) { graph90_call(s, 2, 0x1B, {1, 2, 0, 16}); }
void BM_Graph90_1B_BlurColumns(benchmark::State& s) { graph90_call(s, 2, 0x1B, {1, 2, 3, 16}); }
void BM_Graph90_1C_ScaleRegion(benchmark::State& s) {
  graph90_call(s, 2, 0x1C, {1, -3, 5, 8200, 8180, 2, 1000, 700, 5000, 6100});
}
void BM_Graph90_1D_RotateZoom(benchmark::State& s) { graph90_call(s, 2, 0x1D, {1, 2, 0x10000, 30 << 16}); }

BENCHMARK(BM_Graph90_19_Crossfade)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Graph90_19_AlphaCrossfade)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Graph90_19_Wipe)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Graph90_1B_BlurBoth)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Graph90_1B_BlurRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Graph90_1B_BlurColumns)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Graph90_1C_ScaleRegion)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Graph90_1D_RotateZoom)->Unit(benchmark::kMillisecond)->Iterations(3);

// Bitmap 2 turned by 30 degrees about its centre and replaced into bitmap 1, at the largest size and at
// the screen's.
void graph90_general_transform(benchmark::State& state, std::uint32_t width, std::uint32_t height) {
  TransformRuntime bench(2, width, height);
  const std::int32_t x = static_cast<std::int32_t>(width / 2) << 16;
  const std::int32_t y = static_cast<std::int32_t>(height / 2) << 16;
  const std::vector<std::int32_t> args{1, x, y, 2, x, y, 0x10000, 0x10000, 0, 0, 0, 0, 0, 30, 0, 0, 0, 0};
  report_call(state, std::size_t{width} * height * 4, [&] { bench.call(0x90, 0xC8, args); });
}
void BM_Graph90_C8_GeneralTransform(benchmark::State& s) { graph90_general_transform(s, kLargestSide, kLargestSide); }
void BM_Graph90_C8_GeneralTransformScreen(benchmark::State& s) { graph90_general_transform(s, 1280, 720); }
BENCHMARK(BM_Graph90_C8_GeneralTransform)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Graph90_C8_GeneralTransformScreen)->Unit(benchmark::kMillisecond);

// The sine displacement map over the largest map a bitmap may carry.
void BM_Graph91_16_SineMap(benchmark::State& state) {
  constexpr std::int32_t kWidth = 16384, kHeight = 4096;
  TransformRuntime bench(2);
  bench.call(0x90, 0x11, {8, kWidth, kHeight, 4});
  report_call(state, std::size_t{kWidth} * kHeight * 4,
              [&] { bench.call(0x91, 0x16, {8, 640, 3, 40, 480, 7, 24}); });
}
BENCHMARK(BM_Graph91_16_SineMap)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
