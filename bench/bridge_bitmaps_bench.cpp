// The native bytes a script copies out of a 1920 x 1080 bitmap (Graph90_15): `bitmap_native_bytes` to
// the 24-bit B, G, R layout and to RGB555, each beside a plain per-pixel loop that copies the same number
// of bytes a pixel into a fresh buffer without converting them. The counters give each side's
// milliseconds of processor time per bitmap and the ratio native / plain: what the lookup and the channel
// conversion cost over moving the bytes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/thread_clock.hpp"
#include "quillmere-app/graph/src/calls/bridge_bitmaps.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"

namespace {

using Clock = quillmere::bench::ThreadCpuClock;
using quillmere::app::RuntimeState;

constexpr std::uint32_t kNativeBenchWidth = 1920;
constexpr std::uint32_t kNativeBenchHeight = 1080;
constexpr std::int32_t kNativeBenchBitmap = 1;

// The first `N` bytes of every 4-byte pixel, unconverted.
template <std::uint32_t N>
void plain_pixel_copy(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, in += 4, out += N)
    for (std::uint32_t b = 0; b < N; ++b) out[b] = in[b];
}

// format 1 (B, G, R) or 0 (RGB555).
void BM_BitmapNativeBytes(benchmark::State& state) {
  const auto format = static_cast<std::int32_t>(state.range(0));
  auto runtime = std::make_unique<RuntimeState>();
  quillmere::image::RgbaImage picture{kNativeBenchWidth, kNativeBenchHeight, {}};
  picture.pixels.resize(std::size_t{kNativeBenchWidth} * kNativeBenchHeight * 4);
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  const quillmere::image::RgbaImage source = picture;
  quillmere::app::register_runtime_bitmap(runtime->graph, kNativeBenchBitmap, std::move(picture), format);
  quillmere::app::GraphNeighbours neighbours = quillmere::app::graph_neighbours(quillmere::app::library_services());
  const std::uint32_t per_pixel = quillmere::app::native_layout_bytes(format);
  const std::size_t pixels = std::size_t{kNativeBenchWidth} * kNativeBenchHeight;

  double native = 0.0;
  double plain = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto bytes = quillmere::app::bitmap_native_bytes(*runtime, neighbours, kNativeBenchBitmap, 0xFFFFFFFFu);
    benchmark::DoNotOptimize(bytes);
    const auto t1 = Clock::now();
    std::vector<std::uint8_t> copied(pixels * per_pixel);
    if (per_pixel == 3)
      plain_pixel_copy<3>(source.pixels.data(), copied.data(), pixels);
    else
      plain_pixel_copy<2>(source.pixels.data(), copied.data(), pixels);
    benchmark::DoNotOptimize(copied);
    const auto t2 = Clock::now();
    native += std::chrono::duration<double>(t1 - t0).count();
    plain += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["native_ms"] = native * 1e3 / n;
  state.counters["plain_ms"] = plain * 1e3 / n;
  state.counters["ratio"] = native / plain;
}
BENCHMARK(BM_BitmapNativeBytes)->ArgName("format")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
