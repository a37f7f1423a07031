// Picture decoding against libpng, in the same run: a 1920x1080 32-bit picture decoded from CBG
// version 1 and from CompressedBG_MT strips, beside libpng decoding the same pixels saved as PNG at
// libpng's default compression. The paired benchmarks report both times and their ratio
// (cbg / png: below 1 means the CBG decoder is faster).

#include <chrono>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/src/png.hpp"
#include "quillmere-image/tests/fixtures/cbg_mt_writer.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"

namespace {

using namespace quillmere::image;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;

struct Files {
  std::vector<std::uint8_t> cbg_v1;
  std::vector<std::uint8_t> cbg_mt;
  std::vector<std::uint8_t> png;
};

const Files& files() {
  static const Files made = [] {
    const std::vector<std::uint8_t> bgra = testing::make_pattern(kWidth, kHeight, 4, 42);
    RgbaImage rgba{kWidth, kHeight, std::vector<std::uint8_t>(bgra.size())};
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
      rgba.pixels[i] = bgra[i + 2], rgba.pixels[i + 1] = bgra[i + 1];
      rgba.pixels[i + 2] = bgra[i], rgba.pixels[i + 3] = bgra[i + 3];
    }
    auto v1 = encode_cbg_v1(CbgImageRecord{kWidth, kHeight, 32}, bgra, 0x5EED);
    auto png = encode_rgba_png(rgba);
    if (!v1 || !png) throw std::runtime_error("benchmark pictures could not be made");
    return Files{std::move(*v1), testing::write_cbg_mt({kWidth, kHeight, 64, 32}, bgra), std::move(*png)};
  }();
  return made;
}

void decode_or_fail(benchmark::State& state, const std::vector<std::uint8_t>& file) {
  auto image = decode_image(file);
  if (!image) state.SkipWithError(image.error().message.c_str());
  benchmark::DoNotOptimize(image);
}

double seconds_to_decode(benchmark::State& state, const std::vector<std::uint8_t>& file) {
  const auto start = std::chrono::steady_clock::now();
  decode_or_fail(state, file);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

void BM_DecodeCbgV1(benchmark::State& state) {
  files();  // made before the timing starts
  for (auto _ : state) decode_or_fail(state, files().cbg_v1);
  report_bytes(state);
}

void BM_DecodeCbgMt(benchmark::State& state) {
  files();
  for (auto _ : state) decode_or_fail(state, files().cbg_mt);
  report_bytes(state);
}

void BM_DecodePngLibpng(benchmark::State& state) {
  files();
  for (auto _ : state) decode_or_fail(state, files().png);
  report_bytes(state);
}

// Both decoders in each iteration, so the ratio is measured under the same conditions.
void paired(benchmark::State& state, const std::vector<std::uint8_t>& cbg) {
  double cbg_seconds = 0, png_seconds = 0;
  for (auto _ : state) {
    cbg_seconds += seconds_to_decode(state, cbg);
    png_seconds += seconds_to_decode(state, files().png);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cbg_ms"] = cbg_seconds / n * 1e3;
  state.counters["png_ms"] = png_seconds / n * 1e3;
  state.counters["ratio"] = png_seconds > 0 ? cbg_seconds / png_seconds : 0;
  state.counters["cbg_bytes"] = static_cast<double>(cbg.size());
  state.counters["png_bytes"] = static_cast<double>(files().png.size());
}

void BM_CbgV1VersusPng(benchmark::State& state) { paired(state, files().cbg_v1); }
void BM_CbgMtVersusPng(benchmark::State& state) { paired(state, files().cbg_mt); }

}  // namespace

BENCHMARK(BM_DecodeCbgV1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCbgMt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePngLibpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CbgV1VersusPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CbgMtVersusPng)->Unit(benchmark::kMillisecond);
