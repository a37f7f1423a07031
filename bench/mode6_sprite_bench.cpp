// The CPU sprite effects: a mode-6 sprite of a 512x512 source projected over a 1280x720 screen (tilted,
// turned and drawn at twice its size, so its box covers most of the screen), in ms per render, and the
// sprite-filter pass over 16 filtered sprites that did not change (the per-frame cost of the cache:
// collecting the draw list and comparing each entry), in µs per pass.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/pictures.hpp"
#include "bench/thread_clock.hpp"
#include "quillmere-app/effects/src/sprite_filters.hpp"
#include "quillmere-app/effects/src/mode6_sprites.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"

namespace {

namespace app = quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

// Arguments written as multiples of this are scaled by 65536, so -600 is passed as -39321600. In
// 32 bits the product fits only for whole values from -32768 to 32767.
constexpr std::int32_t kUnit = 0x10000;

// Every iteration repeats the same projection with unchanged arguments, so the mean describes one
// steady render. Setup stays outside the loop.
void BM_Mode6Render512Into1280x720(benchmark::State& state) {
  const app::RuntimeServices services = app::library_services();
  app::GraphNeighbours neighbours = app::graph_neighbours(services);
  auto runtime = std::make_unique<app::RuntimeState>();
  runtime->display.logical_width = 1280;
  runtime->display.logical_height = 720;
  // The bitmap number 5 is used again in args[4]; change both together.
  app::register_runtime_bitmap(runtime->graph, 5, {512, 512, quillmere::bench::sprite_like_rgba(512, 512, 3)}, 2);
  const auto sprite = static_cast<app::ObjectHandle>(0x80000001u);
  app::ensure_object_node(runtime->graph, sprite, app::GraphObjectKind::Sprite);
  app::display_object_entry(runtime->graph, sprite).projection_flag = 0;
  // Slots not assigned below are passed as 0.
  std::vector<std::int32_t> args(20, 0);
  args[0] = sprite;
  args[3] = -600 * kUnit;  // twice the size at distance 600
  args[4] = 5;
  args[5] = -1;
  args[7] = -1;
  args[8] = args[9] = 256;  // turned about the centre
  args[10] = 25 * kUnit;
  args[11] = 15 * kUnit;
  args[12] = 10 * kUnit;
  args[14] = 600;
  args[17] = 128;
  std::uint64_t pixels = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool drawn = app::update_sprite_perspective(*runtime, neighbours, args);
    // The clock is read before the layer lookup, so ms_per_render covers the projection call
    // alone.
    total_ms += quillmere::bench::ns_between(start, Clock::now()) / 1e6;
    benchmark::DoNotOptimize(drawn);
    const app::ObjectImageCacheEntry& layer = runtime->graph.image_cache.at(sprite);
    // The sides are widened before multiplying, so the product is formed in 64 bits. Each
    // iteration overwrites the value: box_pixels is the area of the last render, not a sum.
    pixels = static_cast<std::uint64_t>(layer.width) * static_cast<std::uint64_t>(layer.height);
  }
  state.counters["ms_per_render"] = total_ms / static_cast<double>(state.iterations());
  state.counters["box_pixels"] = static_cast<double>(pixels);
}
// The unit affects only the library's own time columns; ms_per_render is already converted by
// hand.
BENCHMARK(BM_Mode6Render512Into1280x720)->Unit(benchmark::kMillisecond);

void BM_SpriteFilterPass16UnchangedSprites(benchmark::State& state) {
  const app::RuntimeServices services = app::library_services();
  app::GraphNeighbours neighbours = app::graph_neighbours(services);
  auto runtime = std::make_unique<app::RuntimeState>();
  app::GraphState& g = runtime->graph;
  // Sixteen sprites share these four bitmaps through i % 4: sprites 1, 5, 9 and 13 all use bitmap
  // 1.
  for (std::int32_t n = 0; n < 4; ++n)
    app::register_runtime_bitmap(g, n, {96, 96, quillmere::bench::sprite_like_rgba(96, 96, static_cast<std::uint32_t>(n))}, 2);
  for (std::uint32_t i = 0; i < 16; ++i) {
    const auto sprite = static_cast<app::ObjectHandle>(0x80000000u | i);
    app::ensure_object_node(g, sprite, app::GraphObjectKind::Sprite);
    app::DisplayObject& object = app::display_object_entry(g, sprite);
    object.parameters[0x1100] = {static_cast<std::int32_t>(0x00800000u | 0x0300u), 0x3366CC};  // colour blend
    object.parameters[0x1101] = {static_cast<std::int32_t>(0x01000000u | 0x0401u), 0x101010};  // add
    // The cache entry is filled by hand because no draw call runs here to create it.
    app::ObjectImageCacheEntry& entry = g.image_cache[sprite];
    entry.image_key = app::runtime_bitmap_key(static_cast<std::int32_t>(i % 4));
    entry.owner = sprite;
    entry.hit_handle = sprite;
    // Sprite 5, for example, lands at x 350, y 150 with rotation 50.
    entry.x = static_cast<float>(i * 70);
    entry.y = static_cast<float>((i % 4) * 150);
    entry.width = entry.height = 96;
    entry.rotation = static_cast<float>(i * 10);
  }
  // This pass must stay ahead of the loop, or the first timed pass would add the rendering of the
  // sprites to the mean.
  app::apply_sprite_filter(*runtime, neighbours);  // renders them once
  double total_us = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Nothing changes between passes; altering a sprite inside the loop would measure rendering
    // instead of the comparison.
    app::apply_sprite_filter(*runtime, neighbours);
    total_us += quillmere::bench::ns_between(start, Clock::now()) / 1e3;
    benchmark::DoNotOptimize(g.sprite_filter_outputs.size());
  }
  state.counters["us_per_pass"] = total_us / static_cast<double>(state.iterations());
  // Read after the loop, this shows how many filter outputs the timed passes left in place.
  state.counters["filtered"] = static_cast<double>(g.sprite_filter_outputs.size());
}
BENCHMARK(BM_SpriteFilterPass16UnchangedSprites)->Unit(benchmark::kMicrosecond);

}  // namespace
