// Lossy picture decoding: a photo-like 1920x1080 picture (made at start-up, see pictures.hpp) as a
// 24-bit CBG version-2 file at quality 90, beside libjpeg-turbo decoding the same picture as a
// baseline 4:4:4 JPEG of the same quality (both sides then decode the same number of blocks with
// tables of the same scale), in the same run. Each side's picture is freed before the other side
// runs. Reported: both times and ratio = cbg / jpeg (below 1 means the CBG decoder is faster).
// And one 1280x720 TF_Movie frame decoded over the previous one, every block coded (a frame must fit
// well inside the engine's 16 ms step).

#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/pictures.hpp"
#include "quillmere-image/src/cbg/tf_movie.hpp"
#include "quillmere-image/src/cbg2_encode.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/tests/fixtures/seed_files.hpp"
#include "quillmere-image/tests/fixtures/tf_movie_writer.hpp"

namespace {

using namespace quillmere::image;
using quillmere::bench::photo_like_rgb;
using quillmere::bench::reorder_pixels;
using quillmere::bench::seconds_to_decode;

constexpr std::uint32_t kQuality = 90;
constexpr std::uint16_t kCbg2Width = 1920, kCbg2Height = 1080;
constexpr std::uint16_t kMovieWidth = 1280, kMovieHeight = 720;

struct Cbg2Files {
  std::vector<std::uint8_t> cbg;
  std::vector<std::uint8_t> jpeg;
  std::vector<std::uint8_t> movie;
};

const Cbg2Files& files() {
  static const Cbg2Files made = [] {
    const std::vector<std::uint8_t> rgb = photo_like_rgb(kCbg2Width, kCbg2Height, 1);
    const std::vector<std::uint8_t> bgr = reorder_pixels(rgb, {2, 1, 0}, false);
    auto cbg = encode_cbg_v2(CbgImageRecord{kCbg2Width, kCbg2Height, 24}, bgr, kQuality, 0x5EED);
    if (!cbg) throw std::runtime_error(cbg.error().message);
    std::vector<testing::TfMovieFrame> frames(2);
    frames[0].rgba = reorder_pixels(photo_like_rgb(kMovieWidth, kMovieHeight, 2), {0, 1, 2}, true);
    frames[1].rgba = reorder_pixels(photo_like_rgb(kMovieWidth, kMovieHeight, 3), {0, 1, 2}, true);
    return Cbg2Files{std::move(*cbg), testing::write_test_jpeg(kCbg2Width, kCbg2Height, rgb, false, kQuality, true),
                 testing::write_tf_movie({kMovieWidth, kMovieHeight, 32, 0x10001, kQuality}, frames)};
  }();
  return made;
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
  RgbaImage image{kMovieWidth, kMovieHeight, std::vector<std::uint8_t>(std::size_t{kMovieWidth} * kMovieHeight * 4, 0)};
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
