// The graph calls of menus and in-engine animations at their usual scale: an icon batch of 64 icons (32 x
// 32) drawn into a 640 x 480 window, and a TF_Movie frame (1280 x 720, every block coded) decoded into a
// bitmap through the runtime's movie table, each in us per call. The frame decode is set beside the bare
// decoder on a plain picture (decode_us) and their ratio, the runtime's share being the table lookup, the
// checks and the picture's revision.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/pictures.hpp"
#include "bench/thread_clock.hpp"
#include "quillmere-app/graph/src/calls/icon_input.hpp"
#include "quillmere-app/graph/src/calls/movie_calls.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-image/src/cbg/tf_movie.hpp"
#include "quillmere-image/tests/fixtures/tf_movie_writer.hpp"

namespace {

namespace app = quillmere::app;
namespace image = quillmere::image;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr auto kWindow = static_cast<app::ObjectHandle>(0xB0000001u);
constexpr std::uint32_t kMovieWidth = 1280, kMovieHeight = 720;
constexpr std::int32_t kMovieBitmap = 40;

// Both benchmarks build this whole fixture before their loops, so the cost of making the icons and
// encoding the movie stays out of the timings. Each benchmark has its own copy and shares no state
// with the other.
struct IconMovieBench {
  std::shared_ptr<app::testing::CallLog> log = std::make_shared<app::testing::CallLog>();
  // The lambda runs during member initialisation and reads log, so log must stay declared above
  // this member. The recorders given log all share it, which lets one clear empty it for all of
  // them.
  app::GraphNeighbours neighbours = app::graph_neighbours([this] {
    app::RuntimeServices services;
    services.messages = std::make_shared<app::testing::RecordingMessages>(log);
    services.input = std::make_shared<app::testing::RecordingInput>(log);
    services.sound = std::make_shared<app::testing::RecordingSound>(log);
    services.effects = std::make_shared<app::testing::RecordingEffects>(log);
    services.raster = std::make_shared<app::testing::RecordingRaster>();
    services.scenario = std::make_shared<app::testing::RecordingScenario>(log);
    services.movies = std::make_shared<app::testing::RecordingMovies>(log);
    services.game_folder = std::make_shared<app::testing::CountingGameFolder>();
    services.fonts = std::make_shared<app::testing::RecordingFonts>(log);
    return services;
  }());
  app::RuntimeState runtime;
  std::vector<std::array<std::int32_t, 4>> icons;
  std::vector<std::uint8_t> movie;

  IconMovieBench() {
    app::GraphState& g = runtime.graph;
    g.windows.insert_or_assign(kWindow, app::new_window_record(kWindow, 640, 480, true));
    for (std::int32_t i = 0; i < 64; ++i) {
      const std::int32_t bitmap = 100 + i;
      app::register_runtime_bitmap(g, bitmap, image::make_rgba_image(32, 32), 2);
      // Eight icons a row, 80 apart across and 60 down: icon 10 goes to (160, 60), and icon 63 to
      // (560, 420), ending at (592, 452), so all 64 lie inside the 640 x 480 window without
      // overlapping.
      icons.push_back({(i % 8) * 80, (i / 8) * 60, bitmap, 0});
    }
    // Two frames with different pictures, so that alternating between them changes the bitmap's
    // content on each decode.
    std::vector<image::testing::TfMovieFrame> frames(2);
    frames[0].rgba = quillmere::bench::reorder_pixels(quillmere::bench::photo_like_rgb(kMovieWidth, kMovieHeight, 2),
                                                      {0, 1, 2}, true);
    frames[1].rgba = quillmere::bench::reorder_pixels(quillmere::bench::photo_like_rgb(kMovieWidth, kMovieHeight, 3),
                                                      {0, 1, 2}, true);
    movie = image::testing::write_tf_movie({kMovieWidth, kMovieHeight, 32, 0x10001, 90}, frames);
    app::TfMovieResource resource;
    resource.bytes = std::make_shared<const app::MovieByteSource>(app::MovieByteSource{movie});
    resource.header = {static_cast<std::int32_t>(kMovieWidth), static_cast<std::int32_t>(kMovieHeight), 0, 0, 2};
    // The key 1 is the movie number that the frame benchmark passes to the decode call.
    g.movie_resources.insert_or_assign(1, std::move(resource));
    // The target has the same size as the movie's frames, as does the plain picture given to the
    // bare decoder.
    app::register_runtime_bitmap(g, kMovieBitmap, image::make_rgba_image(kMovieWidth, kMovieHeight), 2);
  }
};

void BM_IconBatch64(benchmark::State& state) {
  IconMovieBench bench;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool drawn = app::draw_icon_batch(bench.runtime, bench.neighbours, kWindow, bench.icons);
    // Only the draw call lies between the two clock readings. Clearing the log is left out of
    // us_per_call, though the library's own time for the iteration includes it.
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!drawn) state.SkipWithError("the icon batch was refused");
    // Emptied each pass so that recorded calls do not pile up over the iterations.
    bench.log->calls.clear();
  }
  state.counters["us_per_call"] = seconds / static_cast<double>(state.iterations()) * 1e6;
}

void BM_TfMovieFrameIntoBitmap1280x720(benchmark::State& state) {
  IconMovieBench bench;
  // Allocated once and reused, so decode_us holds no allocation of the target picture.
  image::RgbaImage plain = image::make_rgba_image(kMovieWidth, kMovieHeight);
  double runtime_seconds = 0, decoder_seconds = 0;
  std::int32_t frame = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::int32_t status = app::decode_movie_frame_to_bitmap(bench.runtime, kMovieBitmap, 1, frame);
    runtime_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 0) state.SkipWithError("the frame did not decode");
    start = Clock::now();
    // The same frame number as the runtime call just before, so both sums cover the same work and
    // their ratio compares like with like.
    const auto decoded = image::decode_tf_movie_frame(bench.movie, static_cast<std::uint32_t>(frame), plain);
    decoder_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!decoded) state.SkipWithError("the bare decoder failed");
    // Flips between 0 and 1, the only two frames the movie has.
    frame ^= 1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["us_per_call"] = runtime_seconds / n * 1e6;
  state.counters["decode_us"] = decoder_seconds / n * 1e6;
  // Runtime time over bare decoder time: 6 ms against 5 ms gives 1.2, a fifth on top of the
  // decode. Zero is reported when the clock measured no decoder time.
  state.counters["ratio"] = decoder_seconds > 0 ? runtime_seconds / decoder_seconds : 0;
}

}  // namespace

BENCHMARK(BM_IconBatch64)->Unit(benchmark::kMicrosecond);
// The unit applies to the library's own time column, which here spans both decodes of an
// iteration; the counters us_per_call and decode_us stay in microseconds.
BENCHMARK(BM_TfMovieFrameIntoBitmap1280x720)->Unit(benchmark::kMillisecond);
