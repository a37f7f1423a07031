// `blend_image_at` of one 1280x720 picture onto another in each blend kind (source-over 128, additive 2,
// subtractive 3, weighted replace 240), beside ImageMagick's `-compose Over -composite` of the same
// two pictures, timed in the same run. Both sides are processor time: ours the benchmark thread's,
// ImageMagick's that of its process (one thread, MAGICK_THREAD_LIMIT=1), for one composite alone: the
// difference between a run that composes 21 times and one that composes once, over 20, so that start-up
// and file reading drop out. The counters give milliseconds per picture and imagemagick_over_ours
// (above 1 means ours is faster).

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/pictures.hpp"
#include "quillmere-image/src/image_ops.hpp"

namespace {

using quillmere::image::BlendKind;
using quillmere::image::RgbaImage;

constexpr std::uint32_t kOpsWidth = 1280;
constexpr std::uint32_t kOpsHeight = 720;

RgbaImage ops_picture(std::uint32_t seed) {
  return RgbaImage{kOpsWidth, kOpsHeight, quillmere::bench::sprite_like_rgba(kOpsWidth, kOpsHeight, seed)};
}

double ops_thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double children_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& v) { return static_cast<double>(v.tv_sec) * 1e3 + static_cast<double>(v.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Processor milliseconds of one `convert` run that composes the source over the destination `count`
// times; none when the run fails.
std::optional<double> convert_ms(const std::filesystem::path& destination, const std::filesystem::path& source,
                                 int count) {
  const std::string size = "-size " + std::to_string(kOpsWidth) + "x" + std::to_string(kOpsHeight) + " -depth 8 ";
  std::string command = "MAGICK_THREAD_LIMIT=1 convert " + size + "rgba:'" + source.string() +
                        "' -write mpr:source +delete " + size + "rgba:'" + destination.string() + "' -compose Over";
  for (int i = 0; i < count; ++i) command += " mpr:source -composite";
  command += " null: >/dev/null 2>&1";
  const double start = children_ms();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return children_ms() - start;
}

// ImageMagick's milliseconds for one composite, measured once per process; none without ImageMagick.
std::optional<double> imagemagick_over_ms(const RgbaImage& destination, const RgbaImage& source) {
  static const std::optional<double> measured = [&]() -> std::optional<double> {
    const auto folder = std::filesystem::temp_directory_path();
    const auto d = folder / ("quillmere_ops_bench_d_" + std::to_string(::getpid()) + ".rgba");
    const auto s = folder / ("quillmere_ops_bench_s_" + std::to_string(::getpid()) + ".rgba");
    std::ofstream(d, std::ios::binary).write(reinterpret_cast<const char*>(destination.pixels.data()),
                                             static_cast<std::streamsize>(destination.pixels.size()));
    std::ofstream(s, std::ios::binary).write(reinterpret_cast<const char*>(source.pixels.data()),
                                             static_cast<std::streamsize>(source.pixels.size()));
    std::optional<double> best;
    for (int round = 0; round < 3; ++round) {
      const std::optional<double> once = convert_ms(d, s, 1);
      const std::optional<double> many = convert_ms(d, s, 21);
      if (!once || !many) break;
      const double each = (*many - *once) / 20.0;
      if (!best || each < *best) best = each;
    }
    std::filesystem::remove(d);
    std::filesystem::remove(s);
    return best;
  }();
  return measured;
}

void blend_kind_benchmark(benchmark::State& state, BlendKind kind) {
  const RgbaImage source = ops_picture(1);
  const RgbaImage original = ops_picture(2);
  RgbaImage destination = original;
  double ours = 0;
  for (auto _ : state) {
    state.PauseTiming();
    destination.pixels = original.pixels;
    state.ResumeTiming();
    const double start = ops_thread_ms();
    quillmere::image::blend_image_at(destination, source, 0, 0, kind);
    ours += ops_thread_ms() - start;
    benchmark::DoNotOptimize(destination.pixels.data());
  }
  const double per_picture = ours / static_cast<double>(state.iterations());
  state.counters["ours_ms"] = per_picture;
  if (const std::optional<double> reference = imagemagick_over_ms(original, source)) {
    state.counters["imagemagick_over_ms"] = *reference;
    state.counters["imagemagick_over_ours"] = *reference / per_picture;
  } else {
    state.SetLabel("ImageMagick's convert did not run (scripts/setup installs it)");
  }
}

void BM_BlendImageAt_Over(benchmark::State& s) { blend_kind_benchmark(s, 128); }
void BM_BlendImageAt_Additive(benchmark::State& s) { blend_kind_benchmark(s, 2); }
void BM_BlendImageAt_Subtractive(benchmark::State& s) { blend_kind_benchmark(s, 3); }
void BM_BlendImageAt_WeightedReplace(benchmark::State& s) { blend_kind_benchmark(s, 240); }

}  // namespace

BENCHMARK(BM_BlendImageAt_Over)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlendImageAt_Additive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlendImageAt_Subtractive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlendImageAt_WeightedReplace)->Unit(benchmark::kMillisecond);
