// The resolved draw list of one frame (`build_draw_list`) for 500 sprites, 16 windows with background
// pictures and 8 rain screens of 512 drops each (4,612 items), in µs per frame, beside a plain
// std::stable_sort by the same three keys of a shuffled copy of the same items (copy included), and
// their ratio: what collecting, placing and resolving the items costs over ordering them alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "bench/thread_clock.hpp"
#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"

namespace {

namespace app = quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::uint32_t kSprites = 500;
constexpr std::uint32_t kWindows = 16;
constexpr std::uint32_t kRainScreens = 8;

// The pixel vector must hold exactly width × height × 4 bytes, 4,096 for a 32 × 32 picture. Every
// byte is 200, alpha included, so the pictures are not fully opaque.
quillmere::image::RgbaImage blank_picture(std::uint32_t width, std::uint32_t height) {
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 200)};
}

// Fills an empty runtime. The bitmaps come first because the sprites, windows and rain screens
// below name them by number.
void build_scene(app::RuntimeState& runtime, app::GraphNeighbours& neighbours) {
  app::GraphState& g = runtime.graph;
  // The count matches the `i % 8` used below; with fewer bitmaps, some objects would name a number
  // never registered.
  for (std::int32_t n = 0; n < 8; ++n) app::register_runtime_bitmap(g, n, blank_picture(32, 32), 2);
  for (std::uint32_t i = 0; i < kSprites; ++i) {
    // The high bits keep sprite handles (0x80000000 to 0x800001F3) apart from the rain screens'
    // 0x30000000 range.
    const auto sprite = static_cast<app::ObjectHandle>(0x80000000u | i);
    app::ensure_object_node(g, sprite, app::GraphObjectKind::Sprite);
    app::DisplayObject& object = app::display_object_entry(g, sprite);
    // 500 sprites over 40 priorities put 12 or 13 on each, so the ordering has many ties to
    // settle.
    object.priority = static_cast<std::int32_t>(i % 40);
    object.transparency = static_cast<std::int32_t>(i % 100);
    app::ObjectImageCacheEntry& entry = g.image_cache[sprite];
    entry.image_key = app::runtime_bitmap_key(static_cast<std::int32_t>(i % 8));
    entry.owner = sprite;
    entry.hit_handle = sprite;
    // With 500 sprites neither remainder wraps, so sprite i sits at (i, i), on a diagonal.
    entry.x = static_cast<float>(i % 700);
    entry.y = static_cast<float>(i % 500);
    entry.width = entry.height = 32;
    entry.priority = object.priority;
  }
  for (std::uint32_t i = 0; i < kWindows; ++i) {
    const app::ObjectHandle window = *app::create_window_object(runtime, neighbours, 200, 100);
    app::WindowObject& record = g.windows.at(window);
    record.bitmap_link = static_cast<std::int32_t>(i % 8);
    record.x = static_cast<float>(i * 30);
    // Windows take priorities 100 to 115, clear of the sprites' 0 to 39 and the rain screens' 0 to
    // 35.
    record.priority = 100 + static_cast<std::int32_t>(i);
  }
  for (std::uint32_t i = 0; i < kRainScreens; ++i) {
    app::RainScreenRecord& rain = g.rain_screens[static_cast<app::ObjectHandle>(0x30000000u | i)];
    rain.width = 800;
    rain.height = 600;
    // The drops make up most of the list: 8 × 512 = 4,096 of the 4,612 items.
    rain.drop_count = 512;
    rain.handle = static_cast<app::ObjectHandle>(0x30000000u | i);
    rain.texture = static_cast<std::int32_t>(i % 8);
    rain.priority = static_cast<std::int32_t>(i * 5);
    rain.drop_width = 2 * 256;
    rain.drop_height = 12 * 256;
    rain.speed = 4;
    rain.initialised = 1;
    rain.enabled = 1;
  }
}

void BM_BuildDrawList500Sprites16Windows8Rains(benchmark::State& state) {
  const app::RuntimeServices services = app::library_services();
  app::GraphNeighbours neighbours = app::graph_neighbours(services);
  auto runtime = std::make_unique<app::RuntimeState>();
  build_scene(*runtime, neighbours);
  std::vector<app::DrawItem> shuffled = app::build_draw_list(*runtime, neighbours);
  // The fixed seed gives the sort the same starting order on each run.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(75));
  // Tuples compare left to right, so a later key counts only when the earlier ones are equal.
  const auto keys = [](const app::DrawItem& item) { return std::tuple(item.depth, item.order_key, item.hit_handle); };

  std::size_t items = 0;
  for (auto _ : state) {
    ++runtime->graph.rain_steps;
    const std::vector<app::DrawItem> list = app::build_draw_list(*runtime, neighbours);
    items = list.size();
    benchmark::DoNotOptimize(list.data());
  }

  // The two sides of the ratio are timed by hand after the framework's loop, over the same number
  // of frames and on the same thread clock.
  constexpr int kFrames = 200;
  auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    // Steps the rain as the loop above does, so no two timed builds see the same step.
    ++runtime->graph.rain_steps;
    benchmark::DoNotOptimize(app::build_draw_list(*runtime, neighbours).size());
  }
  const double build_s = std::chrono::duration<double>(Clock::now() - start).count();
  start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    // The sort works in place, so each frame needs a fresh shuffled copy; reusing one would time
    // the sorting of an already sorted list.
    std::vector<app::DrawItem> copy = shuffled;
    std::stable_sort(copy.begin(), copy.end(),
                     [&](const app::DrawItem& a, const app::DrawItem& b) { return keys(a) < keys(b); });
    benchmark::DoNotOptimize(copy.data());
  }
  const double sort_s = std::chrono::duration<double>(Clock::now() - start).count();

  state.counters["items"] = static_cast<double>(items);
  // Seconds for all the frames become microseconds for one: 0.1 s over 200 frames is 500 µs.
  state.counters["build_us_per_frame"] = build_s * 1e6 / kFrames;
  state.counters["stable_sort_us_per_frame"] = sort_s * 1e6 / kFrames;
  state.counters["build_vs_sort"] = sort_s > 0 ? build_s / sort_s : 0;
}
BENCHMARK(BM_BuildDrawList500Sprites16Windows8Rains)->Unit(benchmark::kMicrosecond);

}  // namespace
