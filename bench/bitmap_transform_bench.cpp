// The CPU raster's scaled blit on a 1280x720 raster, beside the plain per-pixel transcription of its rules
// in the same iteration: the direct unscaled copy of a screen-sized sprite-like picture, and a 640x360
// picture scaled up to the whole screen. The counters give each side's milliseconds of processor time and
// the ratio plain / ours (above 1 means ours is faster).

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/pictures.hpp"
#include "bench/beside_plain.hpp"
#include "quillmere-app/raster/src/capture/bitmap_transform.hpp"
#include "quillmere-app/raster/tests/capture/transform_reference.hpp"

namespace {

using quillmere::app::BlitClip;
using quillmere::app::FloatRect;
using quillmere::image::RgbaImage;

RgbaImage transform_sprite(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  return RgbaImage{width, height, quillmere::bench::sprite_like_rgba(width, height, seed)};
}

void transform_benchmark(benchmark::State& state, std::uint32_t source_width, std::uint32_t source_height) {
  const RgbaImage source = transform_sprite(source_width, source_height, 7);
  const RgbaImage background = transform_sprite(1280, 720, 8);
  RgbaImage ours = background;
  RgbaImage plain = background;
  const FloatRect dest{0, 0, 1280, 720};
  const FloatRect src{0, 0, static_cast<float>(source_width), static_cast<float>(source_height)};
  quillmere::bench::run_beside_plain(
      state,
      [&] {
        quillmere::app::transform_blit_kernel(ours, source, 128, BlitClip{}, false, dest, src, 1.0f);
        benchmark::DoNotOptimize(ours.pixels.data());
      },
      [&] {
        quillmere::app::reference_transform_blit(plain, source, 128, BlitClip{}, false, dest, src, 1.0f);
        benchmark::DoNotOptimize(plain.pixels.data());
      });
}

void BM_TransformBlit_Direct(benchmark::State& s) { transform_benchmark(s, 1280, 720); }
void BM_TransformBlit_Scaled(benchmark::State& s) { transform_benchmark(s, 640, 360); }

BENCHMARK(BM_TransformBlit_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransformBlit_Scaled)->Unit(benchmark::kMillisecond);

}  // namespace
