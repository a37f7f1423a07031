// A 720p movie played as the engine plays one: `effect_movie_frame` once per 33 ms frame of a program
// stream ffmpeg makes when the benchmark starts (GOP 12, two B pictures, MP2 sound), so each pass pays
// the demultiplexed packets' feeding, the decoding, the conversion to RGBA and the frame choice. The
// decoder-only figure of the same size is `BM_Mpeg2DecodeVsLibavcodec/1280` in mpeg2_bench.cpp; this
// reports milliseconds per shown frame.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-app/effects/src/movies/effect_movie.hpp"

namespace {

constexpr int kMovieMs = 2000;
constexpr int kFrameMs = 33;

// The movie's bytes, or nothing (with the reason) when ffmpeg could not make it.
const quillmere::app::MovieBytes& movie_720p(std::string& error) {
  static quillmere::app::MovieBytes bytes;
  static std::string why;
  if (!bytes && why.empty()) {
    const auto path = std::filesystem::temp_directory_path() / "quillmere_effect_movie_bench.mpg";
    const std::string command =
        "ffmpeg -v quiet -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440 -t 2 "
        "-c:v mpeg2video -g 12 -bf 2 -b:v 8M -c:a mp2 -threads 1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact -f mpeg '" + path.string() + "'";
    if (std::system(command.c_str()) != 0) {
      why = "ffmpeg could not make the movie (scripts/setup installs it)";
    } else {
      std::ifstream in(path, std::ios::binary);
      std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes = std::make_shared<const quillmere::app::MovieByteSource>(quillmere::app::MovieByteSource{std::move(data)});
    }
  }
  error = why;
  return bytes;
}

void BM_EffectMovieFrames720p(benchmark::State& state) {
  std::string error;
  const quillmere::app::MovieBytes& bytes = movie_720p(error);
  if (!bytes) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto loaded = quillmere::app::open_effect_movie(1, "", "bench.mpg", bytes, true);
  if (!loaded) {
    state.SkipWithError(loaded.error().reason.c_str());
    return;
  }
  quillmere::app::EffectMovieDecoder& movie = *loaded->movie;
  std::int64_t shown = 0;
  std::chrono::duration<double, std::milli> spent{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    quillmere::app::reset_effect_movie_decoder(movie);
    for (int time = 0; time < kMovieMs; time += kFrameMs)
      if (auto picture = quillmere::app::effect_movie_frame(movie, time)) {
        benchmark::DoNotOptimize(picture->pixels.data());
        ++shown;
      }
    spent += std::chrono::steady_clock::now() - start;
  }
  state.counters["ms_per_frame"] = shown > 0 ? spent.count() / static_cast<double>(shown) : 0.0;
  state.counters["frames_per_pass"] = static_cast<double>(shown) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EffectMovieFrames720p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
