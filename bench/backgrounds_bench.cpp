// A masked background (BackF, 1280 x 720, with a 1280 x 720 mask and a soft edge) faded by
// `set_object_alpha` once per simulated frame for 60 frames, as a fade-in script does: ms per step
// beside the 16 ms frame budget and beside one memcpy of the same picture (memcpy_ms), their ratio, and
// the heap allocations per step.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/allocation_count.hpp"
#include "bench/thread_clock.hpp"
#include "quillmere-app/graph/src/model/alpha.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"

namespace {

namespace app = quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::uint32_t kBackWidth = 1280;
constexpr std::uint32_t kBackHeight = 720;
constexpr int kBackFrames = 60;

// The colour bytes wrap every 256 pixels. A mask's fourth byte rises from left to right: column 0
// gives 0, column 640 gives 127 and the last column, 1279, gives 254. Without mask the picture is
// opaque throughout.
quillmere::image::RgbaImage gradient(std::uint32_t width, std::uint32_t height, bool mask) {
  quillmere::image::RgbaImage picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &picture.pixels[(std::size_t{y} * width + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(x);
      pixel[1] = static_cast<std::uint8_t>(y);
      pixel[2] = static_cast<std::uint8_t>(x ^ y);
      pixel[3] = mask ? static_cast<std::uint8_t>((x * 255) / width) : 255;
    }
  }
  return picture;
}

// The member order matters: neighbours is initialised from services, so services must be declared
// before it.
struct MaskedScene {
  app::RuntimeServices services = app::library_services();
  app::GraphNeighbours neighbours = app::graph_neighbours(services);
  app::RuntimeState runtime;
  app::ObjectHandle background = 0;

  MaskedScene() {
    runtime.display.logical_width = kBackWidth;
    runtime.display.logical_height = kBackHeight;
    app::register_runtime_bitmap(runtime.graph, 1, gradient(kBackWidth, kBackHeight, false), 1);
    app::register_runtime_bitmap(runtime.graph, 2, gradient(kBackWidth, kBackHeight, true), 3);
    background = app::set_current_object_class(runtime, app::GraphObjectKind::BackF);
    (void)app::configure_masked_background(runtime, neighbours, background, {{}, 1, {}, -1, 2, 3});
  }
  // One fade: a step per frame from opaque to transparent.
  void fade() {
    // Dividing by 59 instead of 60 makes the last frame land exactly on 256: frame 0 gives 0,
    // frame 30 gives 130 and frame 59 gives 256. Successive values differ by 4 or 5, so no step
    // within a fade repeats the alpha before it.
    for (int frame = 0; frame < kBackFrames; ++frame)
      app::set_object_alpha(runtime, neighbours, background, frame * 256 / (kBackFrames - 1));
  }
};

void BM_MaskedBackgroundFade(benchmark::State& state) {
  MaskedScene scene;
  for (auto _ : state) {
    // One iteration is a whole fade of 60 steps, so the framework's time is per fade while the
    // counters below are per step.
    scene.fade();
    benchmark::DoNotOptimize(scene.runtime.graph.images.next_revision);
  }

  // The counters come from a separate run of 5 fades, 300 steps, after the timed loop. Allocations
  // made only on first use have already happened by then and are not counted.
  constexpr int kFades = 5;
  const std::uint64_t allocations = quillmere::bench::allocation_count();
  auto start = Clock::now();
  for (int i = 0; i < kFades; ++i) scene.fade();
  const double fade_s = std::chrono::duration<double>(Clock::now() - start).count();
  // Read before the copy buffer below is allocated, so that buffer does not add to the fades'
  // count.
  const std::uint64_t fade_allocations = quillmere::bench::allocation_count() - allocations;

  const std::vector<std::uint8_t>& source = scene.runtime.graph.images.images.at("runtime:bitmap:1").pixels;
  // The constructor fills the buffer with zeros, so its pages are already written to before the
  // clock starts.
  std::vector<std::uint8_t> copy(source.size());
  start = Clock::now();
  // There are as many copies as fade steps, so both totals divide by the same 300.
  for (int i = 0; i < kFades * kBackFrames; ++i) {
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.data());
    // Makes the compiler assume that memory is read here, so it cannot drop the repeated identical
    // copies.
    benchmark::ClobberMemory();
  }
  const double copy_s = std::chrono::duration<double>(Clock::now() - start).count();

  const double steps = kFades * kBackFrames;
  state.counters["ms_per_step"] = fade_s * 1e3 / steps;
  state.counters["frame_budget_ms"] = 16;
  state.counters["memcpy_ms"] = copy_s * 1e3 / steps;
  // The step count cancels out, so the ratio of the totals is also the ratio per step.
  state.counters["time_vs_memcpy"] = copy_s > 0 ? fade_s / copy_s : 0;
  state.counters["allocs_per_step"] = static_cast<double>(fade_allocations) / steps;
}
BENCHMARK(BM_MaskedBackgroundFade)->Unit(benchmark::kMillisecond);

}  // namespace
