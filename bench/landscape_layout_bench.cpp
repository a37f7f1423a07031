// The landscape layout of a 100-line, 40-column board at 1280 x 720 (three pillar kinds, one cell in
// seven empty): ms per layout (thread CPU time) and the bytes the image store holds afterwards, beside
// the 256 MiB frame image budget. Every line has its own keys, so the layout makes a few hundred layers;
// each holds only a 1 x 1 placeholder until the composition pass draws it.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/thread_clock.hpp"
#include "quillmere-app/effects/src/landscapes/landscape_layout.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"

namespace {

namespace app = quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::int32_t kLines = 100;
constexpr std::int32_t kColumns = 40;
constexpr double kFrameImageBudget = 256.0 * 1024 * 1024;

std::array<std::int32_t, 34> pillar(std::vector<std::int32_t> levels, std::int32_t floor) {
  std::array<std::int32_t, 34> words{};
  words.fill(-1);
  words[0] = static_cast<std::int32_t>(levels.size());
  for (std::size_t k = 0; k < levels.size(); ++k) words[k + 1] = levels[k];
  words[33] = floor;
  return words;
}

struct Board {
  app::RuntimeServices services = app::library_services();
  app::RuntimeState runtime;
  app::ObjectHandle landscape = 0;

  Board() {
    runtime.display.logical_width = 1280;
    runtime.display.logical_height = 720;
    app::register_runtime_bitmap(runtime.graph, 10, quillmere::image::make_rgba_image(32, 48), 2);
    bool unhandled = false;
    quillmere::vm::NativeCall create;
    create.group = 0x91;
    create.number = 0x70;
    // Cell width 32, row step 6, column step 6, baseline 40, row factor 3, column factor 1.
    for (const std::int32_t v : {32, 6, 6, 40, 3, 1}) create.args.push_back(quillmere::vm::VmValue::Int(v));
    landscape = services.graph->dispatch_graph_call(runtime, create, unhandled).value().as_int();
    const std::vector<std::array<std::int32_t, 5>> parts{{0, 0, 32, 16, 0}, {0, 16, 32, 16, 0}, {0, 32, 32, 16, 1}};
    const std::vector<std::array<std::int32_t, 34>> pillars{pillar({0}, 1), pillar({0, 1, 2}, 1), pillar({1, 1}, 2)};
    (void)services.landscapes->configure_landscape_parts(runtime, landscape, 10, parts, 2, pillars);
    std::vector<std::int32_t> cells(std::size_t{kLines} * kColumns);
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = i % 7 == 3 ? -1 : static_cast<std::int32_t>(i * 5 / 3 % 3);
    (void)services.landscapes->configure_landscape_map(runtime, landscape, kColumns, kLines, cells);
  }
  [[nodiscard]] std::uint64_t store_bytes() const {
    std::uint64_t bytes = 0;
    for (const auto& [name, picture] : runtime.graph.images.images) bytes += picture.pixels.size();
    return bytes;
  }
};

void BM_LandscapeLayout100Lines(benchmark::State& state) {
  Board board;
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    app::layout_landscape_cells(board.runtime, board.landscape);
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    benchmark::DoNotOptimize(board.runtime.graph.images.next_revision);
  }
  const double n = static_cast<double>(state.iterations());
  const auto bytes = static_cast<double>(board.store_bytes());
  state.counters["ms_per_layout"] = total_ms / n;
  state.counters["layers"] =
      static_cast<double>(board.runtime.effect_layers.landscape_layouts.at(board.landscape).layer_handles.size());
  state.counters["image_store_bytes"] = bytes;
  state.counters["image_budget_ratio"] = bytes / kFrameImageBudget;
}

BENCHMARK(BM_LandscapeLayout100Lines)->Unit(benchmark::kMillisecond);

}  // namespace
