// The text halo of a 1280x720 picture at width 8: the running box sums the library uses, beside the
// square sum per pixel that defines the halo, each timed in thread CPU time (the counters give both in
// milliseconds).

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <benchmark/benchmark.h>

#include "bench/beside_plain.hpp"
#include "bench/pictures.hpp"
#include "quillmere-app/effects/src/bitmap_transforms.hpp"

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

}  // namespace
