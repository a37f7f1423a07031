// Lossy picture decoding: a 1920x1080 CBG version-2 picture beside libjpeg-turbo decoding the same
// picture as a baseline JPEG of the same quality (75: both sides then use half the Annex K tables,
// 4:4:4, so both decode the same number of blocks), in the same run with the ratio reported
// (cbg / jpeg: below 1 means the CBG decoder is faster). And one 1280x720 TF_Movie frame decoded
// over the previous one, every block coded (a frame must fit well inside the engine's 16 ms step).

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-image/src/cbg/tf_movie.hpp"
#include "quillmere-image/src/cbg2_encode.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/tests/fixtures/seed_files.hpp"
#include "quillmere-image/tests/fixtures/tf_movie_writer.hpp"

namespace {

using namespace quillmere::image;

constexpr std::uint32_t kQuality = 75;

// Smooth shading with edges and a little grain: what screen pictures look like to a DCT coder.
std::vector<std::uint8_t> photo_like(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  std::uint32_t noise = seed;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const double fx = x / static_cast<double>(width), fy = y / static_cast<double>(height);
      const bool inside = (x / 160 + y / 120) % 2 == 0;
      std::uint8_t* p = rgba.data() + (std::size_t{y} * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(std::clamp(120 + 100 * std::sin(fx * 9 + seed) + (inside ? 20 : -20), 0.0, 255.0));
      p[1] = static_cast<std::uint8_t>(std::clamp(128 + 90 * std::cos(fy * 7) + (noise >> 29), 0.0, 255.0));
      p[2] = static_cast<std::uint8_t>(std::clamp(100 + 120 * fx * fy + (inside ? 30 : 0), 0.0, 255.0));
      p[3] = static_cast<std::uint8_t>((x / 64 + y / 48) % 5 == 0 ? 0 : 255);
    }
  return rgba;
}

struct Files {
  std::vector<std::uint8_t> cbg;
  std::vector<std::uint8_t> jpeg;
  std::vector<std::uint8_t> movie;
};

const Files& files() {
  static const Files made = [] {
    constexpr std::uint16_t kW = 1920, kH = 1080;
    const std::vector<std::uint8_t> rgba = photo_like(kW, kH, 1);
    std::vector<std::uint8_t> bgr(std::size_t{kW} * kH * 3);
    for (std::size_t i = 0, o = 0; i < rgba.size(); i += 4, o += 3) bgr[o] = rgba[i + 2], bgr[o + 1] = rgba[i + 1], bgr[o + 2] = rgba[i];
    auto cbg = encode_cbg_v2(CbgImageRecord{kW, kH, 24}, bgr, kQuality, 0x5EED);
    if (!cbg) throw std::runtime_error(cbg.error().message);
    std::vector<testing::TfMovieFrame> frames(2);
    frames[0].rgba = photo_like(1280, 720, 2);
    frames[1].rgba = photo_like(1280, 720, 3);
    std::vector<std::uint8_t> rgb(std::size_t{kW} * kH * 3);
    for (std::size_t i = 0, o = 0; i < rgba.size(); i += 4, o += 3) rgb[o] = rgba[i], rgb[o + 1] = rgba[i + 1], rgb[o + 2] = rgba[i + 2];
    return Files{std::move(*cbg), testing::write_test_jpeg(kW, kH, rgb, false, kQuality, true),
                 testing::write_tf_movie({1280, 720, 32, 0x10001, kQuality}, frames)};
  }();
  return made;
}

double seconds_to_decode(benchmark::State& state, const std::vector<std::uint8_t>& file) {
  const auto start = std::chrono::steady_clock::now();
  auto image = decode_image(file);
  if (!image) state.SkipWithError(image.error().message.c_str());
  benchmark::DoNotOptimize(image);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CbgV2VersusJpeg(benchmark::State& state) {
  files();  // made before the timing starts
  double cbg_seconds = 0, jpeg_seconds = 0;
  for (auto _ : state) {
    cbg_seconds += seconds_to_decode(state, files().cbg);
    jpeg_seconds += seconds_to_decode(state, files().jpeg);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cbg_ms"] = cbg_seconds / n * 1e3;
  state.counters["jpeg_ms"] = jpeg_seconds / n * 1e3;
  state.counters["ratio"] = jpeg_seconds > 0 ? cbg_seconds / jpeg_seconds : 0;
  state.counters["cbg_bytes"] = static_cast<double>(files().cbg.size());
  state.counters["jpeg_bytes"] = static_cast<double>(files().jpeg.size());
}

void BM_TfMovieFrame1280x720(benchmark::State& state) {
  files();
  RgbaImage image{1280, 720, std::vector<std::uint8_t>(1280 * 720 * 4, 0)};
  std::uint32_t frame = 0;
  for (auto _ : state) {
    auto result = decode_tf_movie_frame(files().movie, frame, image);
    if (!result) state.SkipWithError(result.error().message.c_str());
    frame ^= 1;
  }
  benchmark::DoNotOptimize(image.pixels.data());
}

}  // namespace

BENCHMARK(BM_CbgV2VersusJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TfMovieFrame1280x720)->Unit(benchmark::kMillisecond);
