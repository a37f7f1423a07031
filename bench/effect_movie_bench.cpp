// A 720p movie played as the engine plays one: `advance_effect_movie` once per 33 ms frame of a program
// stream ffmpeg makes when the benchmark starts (GOP 12, two B pictures, MP2 sound), so each pass pays
// the demultiplexed packets' feeding, the decoding, the frame choice and the conversion to RGBA over the
// picture shown before, as the engine writes a playing movie's bitmap. The decoder-only figure of the
// same size is `BM_Mpeg2DecodeVsLibavcodec/1280` in mpeg2_bench.cpp; this reports milliseconds per
// shown frame.
//
// `BM_EffectMovieVsDecoder720p` pairs that playback with the decoder alone on the same video pieces, a
// pass of each in turn on the same thread (processor time, each from a fresh decoder as a movie's start
// has): `vs_decoder_alone` is the playback's time over the decoder's, so what the movie adds to the
// decoding (the feeding, the frame choice, the conversion to RGBA) is the part above 1.
//
// `BM_EffectMovieUpload720p` plays the same movie as the playback above and hands each picture shown to
// the renderer at once (`update_texture` on the machine's GLES, which reads the bitmap back), the
// uploads timed apart: what writing the pictures past the caches costs the reader that comes next.
//
// `BM_EffectMovieSeekLoop720p` seeks a minute of the same pictures as a seek call and the next frame's
// playback do, to frames spread over the film in a scrambled order, and reports the worst and the mean
// milliseconds of one seek: with the movie's intra entry points (/1) and without them (/0, where a
// seek decodes on from the frame shown, or from the start when it goes back).
//
// `BM_EffectMovieOpenGiB` opens a gibibyte film (a short noisy film written over and over into a temporary
// file) mapped read-only, as the engine maps loose films (/1), and read whole into memory (/0), and reports
// the milliseconds of the open and its first picture (the open's host step), then indexes the rest as the
// frames do, a pass's worth of work a frame, and reports the worst frame's indexing, the frames until the
// index is whole (when the film's sound starts), and the growth of the process's peak resident size over
// both.
//
// `BM_EffectMovieSeekToEndGiB` opens the same film mapped and seeks at once to its end, as a seek call
// does (the index barely begun), then plays on a frame at a time (the advance, then indexing within the
// pass's work it left) until the seek's picture is shown: the milliseconds of the seek's own call, the
// worst frame's and the frames until the picture, with the advance's index walk bounded as the engine
// bounds it (/1) and unbounded (/0, the walk of the whole rest of the index inside the seek).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/thread_clock.hpp"
#include "na_mpeg2_decoder/src/decoder.hpp"
#include "quillmere-app/effects/src/movies/effect_movie.hpp"
#include "quillmere-app/graph/src/images/movie_resources.hpp"
#include "quillmere-render/src/offscreen_renderer.hpp"
#include "quillmere-render/src/textures.hpp"
#include "quillmere-vm/src/interpreter/scheduler.hpp"

namespace {

constexpr int kMovieMs = 2000;
constexpr int kFrameMs = 33;

// The bytes of the movie ffmpeg makes into a temporary file from `arguments` (the inputs and the coding),
// or nothing with the reason in `why`.
quillmere::app::MovieBytes ffmpeg_movie(const std::string& file_name, const std::string& arguments, std::string& why) {
  const auto path = std::filesystem::temp_directory_path() / file_name;
  // One encoder thread and the bit-exact flags, so the movie's bytes do not depend on the machine.
  const std::string command = "ffmpeg -v quiet -y " + arguments +
                              " -threads 1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact -f mpeg '" + path.string() + "'";
  if (std::system(command.c_str()) != 0) {
    why = "ffmpeg could not make the movie (scripts/setup installs it)";
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return std::make_shared<const quillmere::app::MovieByteSource>(quillmere::app::MovieByteSource{std::move(data)});
}

// The movie's bytes, or nothing (with the reason) when ffmpeg could not make it.
const quillmere::app::MovieBytes& movie_720p(std::string& error) {
  static std::string why;
  static const quillmere::app::MovieBytes bytes = ffmpeg_movie(
      "quillmere_effect_movie_bench.mpg",
      "-f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440 -t 2 -c:v mpeg2video -g 12 -bf 2 "
      "-b:v 8M -c:a mp2",
      why);
  error = why;
  return bytes;
}

// The movie opened for a benchmark, or nothing with the benchmark skipped and told why.
std::optional<quillmere::app::LoadedEffectMovie> open_or_skip(benchmark::State& state,
                                                              const quillmere::app::MovieBytes& bytes,
                                                              const std::string& error) {
  if (!bytes) {
    state.SkipWithError(error.c_str());
    return std::nullopt;
  }
  auto loaded = quillmere::app::open_effect_movie(1, "", "bench.mpg", bytes, true);
  if (!loaded) {
    state.SkipWithError(loaded.error().reason.c_str());
    return std::nullopt;
  }
  return std::move(*loaded);
}

// The 720p movie opened, or nothing with the benchmark skipped and told why.
std::optional<quillmere::app::LoadedEffectMovie> open_720p(benchmark::State& state) {
  std::string error;
  const quillmere::app::MovieBytes& bytes = movie_720p(error);
  return open_or_skip(state, bytes, error);
}

// The picture of the frame reached written over the one shown when that has its size, as the engine
// writes a playing movie's bitmap; a new picture otherwise (the first frame).
void show_picture(quillmere::app::EffectMovieDecoder& movie, quillmere::app::MoviePictureSize due,
                  quillmere::image::RgbaImage& shown) {
  if (shown.width == due.width && shown.height == due.height)
    (void)quillmere::app::write_effect_movie_picture(movie, shown.pixels);
  else
    shown = quillmere::app::effect_movie_picture(movie, due);
}

// One pass of playback at the program's frame step, as the engine plays a movie into its bitmap: each
// new picture written over the one shown (a new picture only for the first); the pictures shown.
std::int64_t play_movie(quillmere::app::EffectMovieDecoder& movie, quillmere::image::RgbaImage& shown) {
  std::int64_t pictures = 0;
  quillmere::app::reset_effect_movie_decoder(movie);
  for (int time = 0; time < kMovieMs; time += kFrameMs) {
    const auto due = quillmere::app::advance_effect_movie(movie, time);
    if (!due) continue;
    show_picture(movie, *due, shown);
    benchmark::DoNotOptimize(shown.pixels.data());
    ++pictures;
  }
  return pictures;
}

void BM_EffectMovieFrames720p(benchmark::State& state) {
  const auto loaded = open_720p(state);
  if (!loaded) return;
  quillmere::app::EffectMovieDecoder& movie = *loaded->movie;
  quillmere::image::RgbaImage picture;
  std::int64_t shown = 0;
  std::chrono::duration<double, std::milli> spent{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    shown += play_movie(movie, picture);
    spent += std::chrono::steady_clock::now() - start;
  }
  state.counters["ms_per_frame"] = shown > 0 ? spent.count() / static_cast<double>(shown) : 0.0;
  state.counters["frames_per_pass"] = static_cast<double>(shown) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EffectMovieFrames720p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The movie's video pieces through a fresh decoder alone, flushed at the end; the pictures it returned.
std::int64_t decode_movie(const quillmere::app::EffectMovieDecoder& movie) {
  na_mpeg2::Mpeg2Decoder decoder = na_mpeg2::mpeg2_decoder_new();
  const std::span<const std::uint8_t> bytes = movie.source->bytes();
  std::int64_t pictures = 0;
  for (const quillmere::app::MoviePiece& piece : movie.packets) {
    const auto result = na_mpeg2::mpeg2_decode(
        decoder, bytes.subspan(static_cast<std::size_t>(piece.start), static_cast<std::size_t>(piece.end - piece.start)),
        piece.pts);
    if (result) pictures += static_cast<std::int64_t>(result->size());
  }
  const auto flushed = na_mpeg2::mpeg2_flush(decoder);
  if (flushed) pictures += static_cast<std::int64_t>(flushed->size());
  return pictures;
}

void BM_EffectMovieVsDecoder720p(benchmark::State& state) {
  const auto loaded = open_720p(state);
  if (!loaded) return;
  quillmere::app::EffectMovieDecoder& movie = *loaded->movie;
  quillmere::image::RgbaImage picture;
  double movie_ns = 0, decoder_ns = 0;
  std::int64_t shown = 0, decoded = 0;
  for (auto _ : state) {
    const auto start = quillmere::bench::ThreadCpuClock::now();
    shown += play_movie(movie, picture);
    const auto played = quillmere::bench::ThreadCpuClock::now();
    decoded += decode_movie(movie);
    const auto done = quillmere::bench::ThreadCpuClock::now();
    movie_ns += quillmere::bench::ns_between(start, played);
    decoder_ns += quillmere::bench::ns_between(played, done);
  }
  if (shown != decoded) {
    state.SkipWithError("the playback did not show every picture the decoder returned");
    return;
  }
  const double frames = static_cast<double>(shown);
  state.counters["movie_ms_per_frame"] = movie_ns / frames * 1e-6;
  state.counters["decoder_ms_per_frame"] = decoder_ns / frames * 1e-6;
  state.counters["vs_decoder_alone"] = movie_ns / decoder_ns;
}
BENCHMARK(BM_EffectMovieVsDecoder720p)->Unit(benchmark::kMillisecond);

void BM_EffectMovieUpload720p(benchmark::State& state) {
  const auto loaded = open_720p(state);
  if (!loaded) return;
  auto renderer = quillmere::render::create_offscreen_renderer(nullptr, 1280, 720);
  if (!renderer) {
    state.SkipWithError(renderer.error().c_str());
    return;
  }
  quillmere::app::EffectMovieDecoder& movie = *loaded->movie;
  quillmere::image::RgbaImage picture;
  std::optional<std::uint64_t> texture;
  double played_ns = 0, upload_ns = 0;
  std::int64_t shown = 0;
  for (auto _ : state) {
    quillmere::app::reset_effect_movie_decoder(movie);
    auto start = quillmere::bench::ThreadCpuClock::now();
    for (int time = 0; time < kMovieMs; time += kFrameMs) {
      const auto due = quillmere::app::advance_effect_movie(movie, time);
      if (!due) continue;
      show_picture(movie, *due, picture);
      const auto written = quillmere::bench::ThreadCpuClock::now();
      const auto uploaded = texture ? quillmere::render::update_texture(**renderer, *texture, picture)
                                    : quillmere::render::upload_texture(**renderer, picture);
      if (!uploaded) {
        state.SkipWithError(uploaded.error().c_str());
        return;
      }
      texture = uploaded->id;
      const auto done = quillmere::bench::ThreadCpuClock::now();
      played_ns += quillmere::bench::ns_between(start, written);
      upload_ns += quillmere::bench::ns_between(written, done);
      start = done;
      ++shown;
    }
  }
  const double frames = static_cast<double>(std::max<std::int64_t>(shown, 1));
  state.counters["playback_ms_per_frame"] = played_ns / frames * 1e-6;
  state.counters["upload_ms_per_frame"] = upload_ns / frames * 1e-6;
}
BENCHMARK(BM_EffectMovieUpload720p)->Unit(benchmark::kMillisecond);

const quillmere::app::MovieBytes& minute_720p(std::string& error) {
  static std::string why;
  static const quillmere::app::MovieBytes bytes = ffmpeg_movie(
      "quillmere_effect_movie_seek_bench.mpg",
      "-f lavfi -i testsrc2=size=1280x720:rate=30 -t 60 -threads 1 -c:v mpeg2video -g 12 -bf 2 -b:v 8M -flags +bitexact "
      "-fflags +bitexact",
      why);
  error = why;
  return bytes;
}

void BM_EffectMovieSeekLoop720p(benchmark::State& state) {
  std::string error;
  const quillmere::app::MovieBytes& bytes = minute_720p(error);
  const auto loaded = open_or_skip(state, bytes, error);
  if (!loaded) return;
  quillmere::app::EffectMovieDecoder& movie = *loaded->movie;
  if (state.range(0) == 0) movie.entry_points.clear();
  constexpr int kSeeks = 16;
  double worst = 0, total = 0;
  std::int64_t seeks = 0;
  std::uint32_t scramble = 12345;
  for (auto _ : state) {
    for (int i = 0; i < kSeeks; ++i) {
      scramble = scramble * 1'103'515'245u + 12'345u;
      const auto time = static_cast<std::int32_t>((scramble >> 8) % static_cast<std::uint32_t>(loaded->duration_ms));
      const auto start = std::chrono::steady_clock::now();
      if (auto picture = quillmere::app::effect_movie_frame(movie, time)) benchmark::DoNotOptimize(picture->pixels.data());
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      worst = std::max(worst, ms);
      total += ms;
      ++seeks;
    }
  }
  state.counters["worst_seek_ms"] = worst;
  state.counters["mean_seek_ms"] = seeks > 0 ? total / static_cast<double>(seeks) : 0.0;
}
BENCHMARK(BM_EffectMovieSeekLoop720p)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The process's resident kilobytes at their peak since the last reset_peak_resident().
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The film's path, removed when the benchmarks end.
struct TemporaryFilm {
  std::filesystem::path path;
  TemporaryFilm() = default;
  TemporaryFilm(const TemporaryFilm&) = delete;
  TemporaryFilm& operator=(const TemporaryFilm&) = delete;
  ~TemporaryFilm() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove(path, ignored);
  }
};

const std::filesystem::path& gibibyte_film(std::string& error) {
  static TemporaryFilm made;
  std::filesystem::path& path = made.path;
  static std::string why;
  if (path.empty() && why.empty()) {
    const quillmere::app::MovieBytes piece = ffmpeg_movie(
        "quillmere_effect_movie_piece.mpg",
        "-f lavfi -i 'testsrc2=size=320x240:rate=25,noise=alls=100:allf=t' -f lavfi -i sine=frequency=440 -t 4 "
        "-threads 1 -c:v mpeg2video -q:v 1 -g 12 -bf 2 -c:a mp2 -flags +bitexact -fflags +bitexact",
        why);
    if (piece) {
      const std::span<const std::uint8_t> bytes = piece->bytes();
      const auto film = std::filesystem::temp_directory_path() / "quillmere_effect_movie_gib.mpg";
      std::ofstream out(film, std::ios::binary);
      for (std::uint64_t written = 0; written < (std::uint64_t{1} << 30); written += bytes.size())
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (out.good() && !bytes.empty()) path = film;
      else why = "the film could not be written";
    }
  }
  error = why;
  return path;
}

// The gibibyte film, or none with the benchmark skipped and told why.
const std::filesystem::path* gibibyte_film_or_skip(benchmark::State& state) {
  std::string error;
  const std::filesystem::path& film = gibibyte_film(error);
  if (!film.empty()) return &film;
  state.SkipWithError(error.c_str());
  return nullptr;
}

// The film mapped read-only, as the engine maps loose films; none when it cannot be mapped.
quillmere::app::MovieBytes mapped_film(const std::filesystem::path& film) {
  const int fd = ::open(film.c_str(), O_RDONLY);
  auto region = quillmere::app::map_file_region(fd, 0, std::filesystem::file_size(film));
  ::close(fd);
  if (!region) return nullptr;
  return std::make_shared<const quillmere::app::MovieByteSource>(quillmere::app::MovieByteSource{std::move(*region)});
}

// What one frame may index: a pass's worth of work, a byte a byte read.
constexpr std::uint64_t kPassWorkBytes = quillmere::vm::kPassStepCap * quillmere::vm::kWorkBytesPerStep;

void BM_EffectMovieOpenGiB(benchmark::State& state) {
  const std::filesystem::path* made = gibibyte_film_or_skip(state);
  if (made == nullptr) return;
  const std::filesystem::path& film = *made;
  double open_ms = 0;
  double worst_frame_ms = 0;
  std::size_t frames = 0;
  long growth_kib = 0;
  for (auto _ : state) {
    reset_peak_resident();
    const long before = peak_resident_kib();
    const auto start = std::chrono::steady_clock::now();
    quillmere::app::MovieBytes bytes;
    if (state.range(0) == 1) {
      bytes = mapped_film(film);
    } else {
      std::ifstream in(film, std::ios::binary);
      std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes = std::make_shared<const quillmere::app::MovieByteSource>(quillmere::app::MovieByteSource{std::move(data)});
    }
    auto loaded = quillmere::app::open_effect_movie(1, "", "gib.mpg", bytes, true);
    if (!loaded) {
      state.SkipWithError(loaded.error().reason.c_str());
      return;
    }
    if (auto picture = quillmere::app::effect_movie_frame(*loaded->movie, 0)) benchmark::DoNotOptimize(picture->pixels.data());
    open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    while (loaded->movie->indexer) {
      const auto frame_start = std::chrono::steady_clock::now();
      (void)quillmere::app::index_effect_movie_within(*loaded->movie, kPassWorkBytes);
      worst_frame_ms = std::max(
          worst_frame_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - frame_start).count());
      ++frames;
    }
    growth_kib = peak_resident_kib() - before;
  }
  state.counters["open_and_first_picture_ms"] = open_ms;
  state.counters["worst_index_frame_ms"] = worst_frame_ms;
  state.counters["frames_to_whole_index"] = static_cast<double>(frames);
  state.counters["peak_growth_mib"] = static_cast<double>(growth_kib) / 1024.0;
}
BENCHMARK(BM_EffectMovieOpenGiB)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EffectMovieSeekToEndGiB(benchmark::State& state) {
  const std::filesystem::path* made = gibibyte_film_or_skip(state);
  if (made == nullptr) return;
  const std::filesystem::path& film = *made;
  const std::uint64_t bound = state.range(0) == 1 ? quillmere::app::kMovieAdvanceIndexBytes : UINT64_MAX;
  double seek_ms = 0, worst_frame_ms = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    const quillmere::app::MovieBytes bytes = mapped_film(film);
    if (!bytes) {
      state.SkipWithError("the film could not be mapped");
      return;
    }
    auto loaded = quillmere::app::open_effect_movie(1, "", "gib.mpg", bytes, true);
    if (!loaded) {
      state.SkipWithError(loaded.error().reason.c_str());
      return;
    }
    quillmere::app::EffectMovieDecoder& movie = *loaded->movie;
    // The film's timestamps start again with each of its copies, so its own length is a copy's: a time
    // past every picture stands for the end of a film that long.
    const std::int32_t target = std::numeric_limits<std::int32_t>::max();
    const auto start = std::chrono::steady_clock::now();
    std::optional<quillmere::app::MoviePictureSize> due = quillmere::app::advance_effect_movie(movie, target, bound);
    seek_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    frames = 0;
    worst_frame_ms = 0;
    while (!due && frames < 10'000) {
      // As a frame plays a movie: its advance first, then as much indexing as the frame's work leaves.
      const auto frame_start = std::chrono::steady_clock::now();
      (void)quillmere::app::take_effect_movie_index_work(movie);
      due = quillmere::app::advance_effect_movie(movie, target, bound);
      const std::uint64_t spent = quillmere::app::take_effect_movie_index_work(movie);
      if (!due) (void)quillmere::app::index_effect_movie_within(movie, kPassWorkBytes - std::min(spent, kPassWorkBytes));
      worst_frame_ms = std::max(
          worst_frame_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - frame_start).count());
      ++frames;
    }
    if (due) benchmark::DoNotOptimize(quillmere::app::effect_movie_picture(movie, *due).pixels.data());
  }
  state.counters["seek_call_ms"] = seek_ms;
  state.counters["worst_frame_ms"] = worst_frame_ms;
  state.counters["frames_to_picture"] = static_cast<double>(frames);
}
BENCHMARK(BM_EffectMovieSeekToEndGiB)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
