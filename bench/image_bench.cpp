// Picture decoding against libpng, in the same run: a photo-like 1920x1080 picture (made at start-up,
// see pictures.hpp; opaque alpha) decoded from 32-bit CBG version 1 and from CompressedBG_MT strips,
// beside libpng decoding the same pixels saved as an RGBA PNG at libpng's default compression. Each
// side's picture is freed before the other side runs. The paired benchmarks report both times and
// their ratio (cbg / png: below 1 means the CBG decoder is faster).

#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/pictures.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/src/png.hpp"
#include "quillmere-image/tests/fixtures/cbg_mt_writer.hpp"

namespace {

using namespace quillmere::image;
using quillmere::bench::seconds_to_decode;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;

struct ImageFiles {
  std::vector<std::uint8_t> cbg_v1;
  std::vector<std::uint8_t> cbg_mt;
  std::vector<std::uint8_t> png;
};

const ImageFiles& image_files() {
  static const ImageFiles made = [] {
    const std::vector<std::uint8_t> rgb = quillmere::bench::photo_like_rgb(kWidth, kHeight, 1);
    const RgbaImage rgba{kWidth, kHeight, quillmere::bench::reorder_pixels(rgb, {0, 1, 2}, true)};
    const std::vector<std::uint8_t> bgra = quillmere::bench::reorder_pixels(rgb, {2, 1, 0}, true);
    auto v1 = encode_cbg_v1(CbgImageRecord{kWidth, kHeight, 32}, bgra, 0x5EED);
    auto png = encode_rgba_png(rgba);
    if (!v1 || !png) throw std::runtime_error("benchmark pictures could not be made");
    return ImageFiles{std::move(*v1), ::quillmere::image::testing::write_cbg_mt({kWidth, kHeight, 64, 32}, bgra), std::move(*png)};
  }();
  return made;
}

void decode_or_fail(benchmark::State& state, const std::vector<std::uint8_t>& file) {
  auto image = decode_image(file);
  if (!image) state.SkipWithError(image.error().message.c_str());
  benchmark::DoNotOptimize(image);
}

void report_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

void BM_DecodeCbgV1(benchmark::State& state) {
  image_files();  // made before the timing starts
  for (auto _ : state) decode_or_fail(state, image_files().cbg_v1);
  report_bytes(state);
}

void BM_DecodeCbgMt(benchmark::State& state) {
  image_files();
  for (auto _ : state) decode_or_fail(state, image_files().cbg_mt);
  report_bytes(state);
}

void BM_DecodePngLibpng(benchmark::State& state) {
  image_files();
  for (auto _ : state) decode_or_fail(state, image_files().png);
  report_bytes(state);
}

// Both decoders in each iteration, so the ratio is measured under the same conditions.
void paired(benchmark::State& state, const std::vector<std::uint8_t>& cbg) {
  double cbg_seconds = 0, png_seconds = 0;
  for (auto _ : state) {
    cbg_seconds += seconds_to_decode(state, cbg);
    png_seconds += seconds_to_decode(state, image_files().png);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cbg_ms"] = cbg_seconds / n * 1e3;
  state.counters["png_ms"] = png_seconds / n * 1e3;
  state.counters["ratio"] = png_seconds > 0 ? cbg_seconds / png_seconds : 0;
  state.counters["cbg_bytes"] = static_cast<double>(cbg.size());
  state.counters["png_bytes"] = static_cast<double>(image_files().png.size());
}

void BM_CbgV1VersusPng(benchmark::State& state) { paired(state, image_files().cbg_v1); }
void BM_CbgMtVersusPng(benchmark::State& state) { paired(state, image_files().cbg_mt); }

}  // namespace

BENCHMARK(BM_DecodeCbgV1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCbgMt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePngLibpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CbgV1VersusPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CbgMtVersusPng)->Unit(benchmark::kMillisecond);
