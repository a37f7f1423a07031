// The graph model's draw-order placement: 512 sprites re-prioritised one by one (each placement a pass
// over the list), beside one std::sort of the same 512 order keys (sort_us) and their ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/thread_clock.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"

namespace {

namespace app = quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::uint32_t kSprites = 512;

app::ObjectHandle sprite(std::uint32_t slot) { return static_cast<app::ObjectHandle>(0x80000000u | slot); }

// 512 keyed sprites at priority 0, as the sprite creation leaves them.
app::GraphState sprites_at_priority_zero() {
  app::GraphState graph;
  for (std::uint32_t slot = 0; slot < kSprites; ++slot) {
    app::ensure_object_node_by_handle(graph, sprite(slot));
    app::assign_kind_order(graph, sprite(slot), app::GraphObjectKind::Sprite);
  }
  return graph;
}

// Gives every sprite a new priority (reversing their order) and its new key, one sprite at a time.
void reprioritise_all(app::GraphState& graph, std::int32_t round) {
  for (std::uint32_t slot = 0; slot < kSprites; ++slot) {
    app::DisplayObject& object = graph.display_objects[sprite(slot)];
    object.priority = static_cast<std::int32_t>((kSprites - slot) + round) & 0xFFFF;
    app::set_node_priority(graph, sprite(slot), object.priority);
    app::refresh_object_order_key(graph, sprite(slot));
  }
}

void BM_GraphReprioritise512Sprites(benchmark::State& state) {
  app::GraphState graph = sprites_at_priority_zero();
  std::int32_t round = 0;
  for (auto _ : state) {
    reprioritise_all(graph, ++round);
    benchmark::DoNotOptimize(graph.objects.draw_order.data());
  }
  constexpr int kRounds = 20;
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) reprioritise_all(graph, ++round);
  const double ours_s = std::chrono::duration<double>(Clock::now() - start).count() / kRounds;

  std::vector<std::uint32_t> keys;
  for (std::uint32_t slot = 0; slot < kSprites; ++slot) keys.push_back(*graph.objects.nodes.at(sprite(slot)).order_key);
  std::vector<std::uint32_t> scratch;
  start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    scratch = keys;
    std::sort(scratch.begin(), scratch.end());
    benchmark::DoNotOptimize(scratch.data());
  }
  const double sort_s = std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
  state.counters["placement_us"] = ours_s * 1e6;
  state.counters["sort_us"] = sort_s * 1e6;
  state.counters["time_vs_sort"] = sort_s > 0 ? ours_s / sort_s : 0;
}
BENCHMARK(BM_GraphReprioritise512Sprites)->Unit(benchmark::kMicrosecond);

}  // namespace
