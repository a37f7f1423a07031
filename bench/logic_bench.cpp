// The game-logic library on a 256 × 256 tactical grid (random heights 0-3, move costs 0-2): a flood fill
// with an unlimited budget, the route to the far corner and the reachable cells in the qsort order by
// cost, beside a plain breadth-first search (std::deque, no costs) over the same cells and std::sort of
// the same triples, all in one run. Counters: flood_ms, route_ms, qsort_ms, bfs_ms, sort_ms,
// flood_ratio (flood / BFS) and sort_ratio (qsort order / std::sort); pass_ms is the time the
// interpreter takes for one full pass budget of plain instructions, and flood_share the flood's part
// of it (the flood is one instruction, so it must stay far below that).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "bench/bench_runtime.hpp"
#include "bench/thread_clock.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/logic/grid_reach.hpp"
#include "quillmere-vm/src/logic/msvc_qsort.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

using namespace quillmere::vm;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::int32_t kSide = 256;
constexpr std::int32_t kHeightLimit = 3;

TacticalGrid random_grid() {
  std::mt19937 rng(256);
  std::vector<GridCell> cells(static_cast<std::size_t>(kSide) * kSide);
  for (GridCell& c : cells) {
    c.height = static_cast<std::int32_t>(rng() % 4);
    c.cost = static_cast<std::int32_t>(rng() % 3);
  }
  TacticalGrid grid = grid_new(16);
  (void)grid_set_cells(grid, kSide, kSide, std::move(cells));
  GridUnit unit;
  unit.id = kFirstUnitId;
  unit.x = 0;
  unit.y = 0;
  grid.units.push_back(unit);
  return grid;
}

// Steps to every cell from (0, 0) under the same height limit, without costs.
std::size_t plain_bfs(const TacticalGrid& grid, std::vector<std::int32_t>& distance) {
  distance.assign(grid.cells.size(), -1);
  std::deque<std::int32_t> queue;
  distance[0] = 0;
  queue.push_back(0);
  std::size_t visited = 0;
  while (!queue.empty()) {
    const std::int32_t at = queue.front();
    queue.pop_front();
    ++visited;
    const std::int32_t x = at % kSide;
    const std::int32_t y = at / kSide;
    const std::int32_t neighbours[4][2] = {{x, y - 1}, {x, y + 1}, {x - 1, y}, {x + 1, y}};
    for (const auto& [nx, ny] : neighbours) {
      if (nx < 0 || ny < 0 || nx >= kSide || ny >= kSide) continue;
      const std::int32_t next = nx + kSide * ny;
      if (distance[static_cast<std::size_t>(next)] >= 0) continue;
      if (std::abs(grid.cells[static_cast<std::size_t>(next)].height - grid.cells[static_cast<std::size_t>(at)].height) >
          kHeightLimit)
        continue;
      distance[static_cast<std::size_t>(next)] = distance[static_cast<std::size_t>(at)] + 1;
      queue.push_back(next);
    }
  }
  return visited;
}

// Seconds of one scheduler pass that uses up its whole budget on a plain integer loop.
double pass_budget_seconds() {
  auto program = quillmere::assembler::assemble_program(
      ".header 16\npush_dword 0\nloop:\nadd_imm 3\nmul_imm 5\npush_dword 0xFFFF\nand\njmp_rel loop\n", "pass._tp");
  if (!program) return -1;
  VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
  load_root_program(thread, std::make_shared<const quillmere::script::TpProgram>(std::move(*program)));
  quillmere::bench::BenchRuntime runtime(quillmere::bench::BenchRuntime::Calls::Decline);
  const PassConfig config;
  (void)run_scheduler_pass(thread, runtime, config);  // warm
  const auto start = Clock::now();
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
  if (result.outcome != StepOutcome::QuantumExhausted) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_LogicFloodRouteOrder(benchmark::State& state) {
  TacticalGrid grid = random_grid();
  std::vector<std::int32_t> distance;
  double flood = 0, route = 0, order = 0, bfs = 0, sort = 0;
  std::size_t reachable = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (grid_flood_fill(grid, kFirstUnitId, kHeightLimit, 0, -1, -1, true) != kGridOk) {
      state.SkipWithError("flood failed");
      return;
    }
    auto t1 = Clock::now();
    const auto steps = route_steps_to_cell(grid.units, kFirstUnitId, kSide - 1, kSide - 1, true);
    auto t2 = Clock::now();
    const auto ordered = msvc_qsort_cells(grid.units, kFirstUnitId);
    auto t3 = Clock::now();
    if (!steps || !ordered) {
      state.SkipWithError("no route to the far corner");
      return;
    }
    benchmark::DoNotOptimize(steps->steps.data());
    reachable = ordered->size();
    flood += std::chrono::duration<double>(t1 - t0).count();
    route += std::chrono::duration<double>(t2 - t1).count();
    order += std::chrono::duration<double>(t3 - t2).count();

    // The references: a BFS over the same cells, and std::sort of the same triples.
    const ReachResult& reach = *grid.units[0].reach;
    std::vector<CellCost> triples;
    for (std::int32_t y = 0; y < kSide; ++y)
      for (std::int32_t x = 0; x < kSide; ++x)
        if (reach_lists_cell(reach, static_cast<std::size_t>(x + kSide * y)))
          triples.push_back({x, y, reach.records[static_cast<std::size_t>(x + kSide * y)].cost});
    auto t4 = Clock::now();
    benchmark::DoNotOptimize(plain_bfs(grid, distance));
    auto t5 = Clock::now();
    std::sort(triples.begin(), triples.end(), [](const CellCost& a, const CellCost& b) { return a.cost < b.cost; });
    auto t6 = Clock::now();
    benchmark::DoNotOptimize(triples.data());
    bfs += std::chrono::duration<double>(t5 - t4).count();
    sort += std::chrono::duration<double>(t6 - t5).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["flood_ms"] = flood * 1e3 / n;
  state.counters["route_ms"] = route * 1e3 / n;
  state.counters["qsort_ms"] = order * 1e3 / n;
  state.counters["bfs_ms"] = bfs * 1e3 / n;
  state.counters["sort_ms"] = sort * 1e3 / n;
  state.counters["flood_ratio"] = flood / bfs;
  state.counters["sort_ratio"] = order / sort;
  state.counters["cells"] = static_cast<double>(reachable);
  const double pass = pass_budget_seconds();
  state.counters["pass_ms"] = pass * 1e3;
  state.counters["flood_share"] = flood / n / pass;
}
BENCHMARK(BM_LogicFloodRouteOrder)->Unit(benchmark::kMillisecond);

}  // namespace
