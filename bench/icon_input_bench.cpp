// Icon-input processors at menu scale: 8 processors of 64 items each on one window, over an image cache
// of 2,000 entries. Reports us per processor for a configuration that rebuilds every control layer and
// input region, and for one visual update in which the hover moves to the next item (two layers change);
// and us per pointer move (every move refreshes, hit-tests and updates every processor) over 1,000 moves,
// with the surface refresh, the hit test and the visual update of all processors timed apart.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "bench/thread_clock.hpp"
#include "quillmere-app/input/src/icon_hit_test.hpp"
#include "quillmere-app/input/src/icon_input.hpp"
#include "quillmere-app/input/src/icon_pointer.hpp"
#include "quillmere-app/input/src/icon_visuals.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/input/tests/icon_input_test_support.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace {

namespace app = quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::int32_t kProcessors = 8;
constexpr std::int32_t kItems = 64;
constexpr std::int32_t kCacheEntries = 2000;
constexpr app::ObjectHandle kBenchWindow = static_cast<app::ObjectHandle>(0xB0000001u);

struct IconInputBench {
  std::shared_ptr<app::testing::CallLog> log = std::make_shared<app::testing::CallLog>();
  app::testing::RecordingGraph graph{log};
  app::testing::RecordingInput service{log};
  app::InputHooks hooks;
  app::RuntimeState runtime;
  std::array<app::IconInputLayout, 2> layouts;  // alike but for their positions, so each configure rebuilds
  std::int32_t hover = 0;

  IconInputBench() {
    runtime.display.logical_width = 1280;
    runtime.display.logical_height = 720;
    app::GraphState& g = runtime.graph;
    g.windows.emplace(kBenchWindow, app::new_window_record(kBenchWindow, 1280, 720, true));
    for (std::int32_t b = 0; b < 4; ++b) {
      const std::string key = fmt::format("bench:icon:{}", b);
      g.bitmap_slots[b] = {key, 1};
      g.images.images[key] = quillmere::image::RgbaImage{48, 32, std::vector<std::uint8_t>(48 * 32 * 4, 0x80)};
    }
    for (std::int32_t k = 0; k < kCacheEntries - kProcessors * kItems; ++k)
      g.image_cache[100000 + k] = app::ObjectImageCacheEntry{};
    for (std::size_t v = 0; v < layouts.size(); ++v) {
      app::IconInputLayout& layout = layouts[v];
      layout.base_layout = 1;
      for (std::int32_t i = 0; i < kItems; ++i) {
        app::IconInputItem item;
        item.index = item.ordinal = i;
        item.enabled_depth = 1;
        item.x = (i % 8) * 50 + static_cast<std::int32_t>(v);
        item.y = (i / 8) * 40;
        item.normal_bitmap = 0;
        item.selected_bitmap = 1;
        item.hover_bitmap = 2;
        item.mask_bitmap = 3;
        layout.items.push_back(item);
      }
    }
    for (std::int32_t p = 1; p <= kProcessors; ++p) {
      g.icon_inputs[p].window = kBenchWindow;
      configure(p, 0);
    }
  }
  void configure(std::int32_t processor, std::size_t variant) {
    app::configure_icon_input_processor({runtime, graph, service, hooks}, processor, layouts[variant]);
  }
  void update_all() {
    hover = (hover + 1) % kItems;
    for (std::int32_t p = 1; p <= kProcessors; ++p) {
      app::IconInputProcessor& processor = runtime.graph.icon_inputs.at(p);
      processor.hover_valid = 1;
      processor.hover_item = hover;
      app::update_icon_input_visual_state(runtime, graph, hooks, p);
    }
  }
};

void BM_IconInputConfigureAndVisuals(benchmark::State& state) {
  IconInputBench bench;
  std::size_t variant = 0;
  for (auto _ : state) {
    variant ^= 1;
    for (std::int32_t p = 1; p <= kProcessors; ++p) bench.configure(p, variant);
    bench.update_all();
    bench.log->calls.clear();
  }

  constexpr int kRounds = 20;
  auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    variant ^= 1;
    for (std::int32_t p = 1; p <= kProcessors; ++p) bench.configure(p, variant);
    bench.log->calls.clear();
  }
  const double configure_s = std::chrono::duration<double>(Clock::now() - start).count();
  start = Clock::now();
  for (int r = 0; r < kRounds; ++r) bench.update_all();
  const double update_s = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["configure_us_per_processor"] = configure_s * 1e6 / (kRounds * kProcessors);
  state.counters["visual_update_us_per_processor"] = update_s * 1e6 / (kRounds * kProcessors);
}

// The pointer path over the grid of items: 1,000 points, most on an item, some between items.
std::vector<quillmere::app::FramePoint> bench_pointer_path() {
  std::vector<quillmere::app::FramePoint> points;
  for (int i = 0; i < 1000; ++i)
    points.push_back({static_cast<float>((i * 37) % 400) + 0.5f, static_cast<float>((i * 23) % 320) + 0.5f});
  return points;
}

void BM_IconPointerMoves(benchmark::State& state) {
  IconInputBench bench;
  // As the input service wires them: the refresh before each visual update, and the input regions
  // catching the pointer over their areas.
  bench.hooks.sync_processor_surfaces = [&bench](app::RuntimeState& runtime, std::int32_t processor) {
    app::sync_processor_surfaces(runtime, bench.graph, processor);
  };
  app::testing::catch_pointer_over_region_areas(bench.hooks);
  const app::IconHitContext context{bench.runtime, bench.graph, bench.hooks, app::DisplayOffsets{}};
  const std::vector<app::FramePoint> path = bench_pointer_path();
  const auto drain = [&bench] {
    for (auto& [handle, processor] : bench.runtime.graph.icon_inputs) processor.events.clear();
    bench.log->calls.clear();
  };
  for (auto _ : state) {
    for (const app::FramePoint& at : path) app::advance_icon_pointer_state(context, at.x, at.y);
    drain();
  }

  const auto per_move_us = [&](auto&& step) {
    const auto start = Clock::now();
    for (const app::FramePoint& at : path) step(at);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    drain();
    return seconds * 1e6 / static_cast<double>(path.size());
  };
  state.counters["move_us"] =
      per_move_us([&](app::FramePoint at) { app::advance_icon_pointer_state(context, at.x, at.y); });
  state.counters["sync_us"] = per_move_us([&](app::FramePoint) {
    for (std::int32_t p = 1; p <= kProcessors; ++p) app::sync_processor_surfaces(bench.runtime, bench.graph, p);
  });
  std::int32_t hits = 0;
  state.counters["hit_test_us"] = per_move_us([&](app::FramePoint at) {
    for (std::int32_t p = 1; p <= kProcessors; ++p) hits += app::hit_test_icon_input_items(context, p, at.x, at.y) ? 1 : 0;
  });
  benchmark::DoNotOptimize(hits);
  bench.hooks.sync_processor_surfaces = nullptr;  // the refresh is timed above
  state.counters["visual_update_us"] = per_move_us([&](app::FramePoint) {
    for (std::int32_t p = 1; p <= kProcessors; ++p)
      app::update_icon_input_visual_state(bench.runtime, bench.graph, bench.hooks, p);
  });
}

}  // namespace

BENCHMARK(BM_IconInputConfigureAndVisuals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IconPointerMoves)->Unit(benchmark::kMillisecond);
