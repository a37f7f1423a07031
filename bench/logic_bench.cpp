// The game-logic library. On square tactical grids of 32 to 256 cells a side (random heights 0-3, move
// costs 0-2): a flood fill with an unlimited budget, the route to the far corner and the reachable
// cells in the qsort order by cost, beside a plain breadth-first search (std::deque, no costs) over the
// same cells and std::sort of the same triples, all in one run. Counters: flood_ms, route_ms, qsort_ms,
// bfs_ms, sort_ms, flood_ratio (flood / BFS) and sort_ratio (qsort order / std::sort); pass_ms is the
// time the interpreter takes for one full pass budget of plain instructions, flood_passes the flood's
// time in such passes, and charged_passes the pass budgets the flood's work is charged as (the bytes
// it touched, kWorkBytesPerStep to a step), which is what ends a pass of a script that floods in a loop.
//
// In the object space: space_move_blocked among 4,096 objects (a move nothing blocks, so every object
// is tested), and space_find_path in 16-direction mode with grid half-sizes 16, 64 and 256 around 200
// obstacles, in ms and bytes allocated, beside a plain breadth-first search over the same grid cells
// and steps without the swept test.
//
// Lines of fire on a 64 × 64 grid (random heights 0-3, a few walls): grid_line_of_fire from the middle
// with range 32 and arc 64, and unit_threat_maps with splash 1 for a unit that reaches about 200 cells,
// each beside a plain straight-line test over the same cells (eight samples per cell of distance,
// heights and walls only: no spline, corners or bodies). Counters: fire_ms, fire_plain_ms, fire_ratio,
// threat_ms, threat_plain_ms, threat_ratio, and the cells struck and attack positions.
//
// The strategy planning pass on a 32 × 32 grid with 16 units, two sides of 8 facing each other, each
// with its basic attack and three skills (one with splash): plan_ms for the whole pass, beside
// generation_ms for the same state's targeting, candidate generation and turn order alone (floods, the
// qsort order, lines of fire, no evaluation); evaluation_share is the rest's part of the pass,
// plan_passes the pass in VM passes of plain instructions and charged_passes the pass budgets its flood
// work is charged as; exhaustive_ms the same pass without reusing floods and lines of fire between
// candidates (the tests' reference).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "bench/allocation_count.hpp"
#include "bench/bench_runtime.hpp"
#include "bench/thread_clock.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/logic/grid_reach.hpp"
#include "quillmere-vm/src/logic/line_of_fire.hpp"
#include "quillmere-vm/src/logic/msvc_qsort.hpp"
#include "quillmere-vm/src/logic/slg_plan.hpp"
#include "quillmere-vm/src/logic/space_queries.hpp"
#include "quillmere-vm/src/logic/threat_maps.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

using namespace quillmere::vm;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::int32_t kHeightLimit = 3;

// A side × side grid of those cells with one unit (kFirstUnitId) standing at (x, y).
TacticalGrid grid_with_unit(std::int32_t side, std::vector<GridCell> cells, std::int32_t height_scale, std::int32_t x,
                            std::int32_t y) {
  TacticalGrid grid = grid_new(height_scale);
  (void)grid_set_cells(grid, side, side, std::move(cells));
  GridUnit unit;
  unit.id = kFirstUnitId;
  unit.x = x;
  unit.y = y;
  grid.units.push_back(unit);
  return grid;
}

TacticalGrid random_grid(std::int32_t side) {
  std::mt19937 rng(256);
  std::vector<GridCell> cells(static_cast<std::size_t>(side) * side);
  for (GridCell& c : cells) {
    c.height = static_cast<std::int32_t>(rng() % 4);
    c.cost = static_cast<std::int32_t>(rng() % 3);
  }
  return grid_with_unit(side, std::move(cells), 16, 0, 0);
}

// Steps to every cell from (0, 0) under the same height limit, without costs.
std::size_t plain_bfs(const TacticalGrid& grid, std::vector<std::int32_t>& distance) {
  const std::int32_t side = grid.width;
  distance.assign(grid.cells.size(), -1);
  std::deque<std::int32_t> queue;
  distance[0] = 0;
  queue.push_back(0);
  std::size_t visited = 0;
  while (!queue.empty()) {
    const std::int32_t at = queue.front();
    queue.pop_front();
    ++visited;
    const std::int32_t x = at % side;
    const std::int32_t y = at / side;
    const std::int32_t neighbours[4][2] = {{x, y - 1}, {x, y + 1}, {x - 1, y}, {x + 1, y}};
    for (const auto& [nx, ny] : neighbours) {
      if (nx < 0 || ny < 0 || nx >= side || ny >= side) continue;
      const std::int32_t next = nx + side * ny;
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

// Scheduler passes that use up their whole budget on a plain integer loop, one VM thread for all of
// them. A benchmark times one beside each of its iterations, so that the pass and what it is compared
// with run under the same conditions: this machine's speed changes by half from one minute to the next.
class PassTimer {
public:
  PassTimer() : thread_(init_vm_state(0x80000, 0x40000, 4096)), runtime_(quillmere::bench::BenchRuntime::Calls::Decline) {
    auto program = quillmere::assembler::assemble_program(
        ".header 16\npush_dword 0\nloop:\nadd_imm 3\nmul_imm 5\npush_dword 0xFFFF\nand\njmp_rel loop\n", "pass._tp");
    if (!program) return;
    load_root_program(thread_, std::make_shared<const quillmere::script::TpProgram>(std::move(*program)));
    ready_ = run_scheduler_pass(thread_, runtime_, config_).outcome == StepOutcome::QuantumExhausted;  // warm
  }
  // Seconds of one more pass, or -1 when the loop does not run.
  double time_one() {
    if (!ready_) return -1;
    const auto start = Clock::now();
    const SchedulerPassResult result = run_scheduler_pass(thread_, runtime_, config_);
    if (result.outcome != StepOutcome::QuantumExhausted) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

private:
  VmThread thread_;
  quillmere::bench::BenchRuntime runtime_;
  PassConfig config_;
  bool ready_ = false;
};

// Seconds of one such pass.
double pass_budget_seconds() { return PassTimer().time_one(); }

void BM_LogicFloodRouteOrder(benchmark::State& state) {
  const auto side = static_cast<std::int32_t>(state.range(0));
  TacticalGrid grid = random_grid(side);
  std::vector<std::int32_t> distance;
  double flood = 0, route = 0, order = 0, bfs = 0, sort = 0;
  std::size_t reachable = 0;
  std::uint64_t work = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (grid_flood_fill(grid, kFirstUnitId, kHeightLimit, 0, -1, -1, true, &work) != kGridOk) {
      state.SkipWithError("flood failed");
      return;
    }
    auto t1 = Clock::now();
    const auto steps = route_steps_to_cell(grid.units, kFirstUnitId, side - 1, side - 1, true);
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
    for (std::int32_t y = 0; y < side; ++y)
      for (std::int32_t x = 0; x < side; ++x)
        if (reach_lists_cell(reach, static_cast<std::size_t>(x + side * y)))
          triples.push_back({x, y, reach.records[static_cast<std::size_t>(x + side * y)].cost});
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
  state.counters["flood_passes"] = flood / n / pass;
  state.counters["charged_passes"] =
      static_cast<double>(work / kWorkBytesPerStep) / static_cast<double>(PassConfig{}.max_steps);
}
BENCHMARK(BM_LogicFloodRouteOrder)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

// --- Object space ---

// 1.0 in 16.16.
constexpr float kUnit = 1.0f;

// Objects 0 (the mover, radius 1) and 1 (the path target) plus `others` of radius 1 to 2 scattered in
// a square of half-width `spread`, all in group 1.
std::vector<SpaceObject> scatter(std::size_t others, float spread, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> where(-spread, spread), size(1.0f, 2.0f);
  std::vector<SpaceObject> objects(2 + others);
  for (SpaceObject& o : objects) {
    o.active = 1;
    o.mask = 1;
    o.radius = size(rng);
    o.target = {-1, -1};
    o.position = {std::round(where(rng)), std::round(where(rng)), 0.0f, 0.0f};
  }
  objects[0].radius = kUnit;
  objects[0].position = {0, 0, 0, 0};
  return objects;
}

void BM_SpaceTestMove(benchmark::State& state) {
  // Every other object sits far above the move, so none blocks it and each is looked at.
  std::vector<SpaceObject> objects = scatter(4094, 500.0f, 4096);
  for (std::size_t k = 1; k < objects.size(); ++k) objects[k].position[2] = 100.0f;
  const SpaceVec end = {10.0f, 3.0f, 0.0f, 0.0f};
  for (auto _ : state) {
    const SpaceStatus blocked = space_move_blocked(objects, objects[0].position, end, 0, 0, kUnit, 0xFF, true);
    if (blocked != kSpaceOk) {
      state.SkipWithError("the move was blocked");
      return;
    }
    benchmark::DoNotOptimize(blocked);
  }
  state.counters["objects"] = static_cast<double>(objects.size());
}
BENCHMARK(BM_SpaceTestMove)->Unit(benchmark::kMicrosecond);

// Breadth-first over the search's grid of side S from its centre with the same 16 steps, no swept test.
std::size_t plain_grid_bfs(std::int32_t side, std::vector<std::uint8_t>& seen) {
  static constexpr std::int32_t kOffsets[16][2] = {{2, 0},  {2, 1},   {2, 2},   {1, 2},   {0, 2},  {-1, 2},
                                                   {-2, 2}, {-2, 1},  {-2, 0},  {-2, -1}, {-2, -2}, {-1, -2},
                                                   {0, -2}, {1, -2},  {2, -2},  {2, -1}};
  seen.assign(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 0);
  std::vector<std::int32_t> queue;
  std::size_t read = 0;
  const std::int32_t centre = side / 2;
  queue.push_back(centre + side * centre);
  seen[static_cast<std::size_t>(queue[0])] = 1;
  while (read < queue.size()) {
    const std::int32_t at = queue[read++];
    const std::int32_t x = at % side, y = at / side;
    for (const auto& [dx, dy] : kOffsets) {
      const std::int32_t nx = x + dx, ny = y + dy;
      if (nx < 0 || ny < 0 || nx >= side || ny >= side) continue;
      const std::int32_t next = nx + side * ny;
      if (seen[static_cast<std::size_t>(next)] != 0) continue;
      seen[static_cast<std::size_t>(next)] = 1;
      queue.push_back(next);
    }
  }
  return read;
}

void BM_SpaceFindPath(benchmark::State& state) {
  // Half-size a: range a with step 1; the target half the range out along each axis, 200 obstacles
  // scattered over the range (at least ±48 units, so that the small grid is not walled in).
  const auto a = static_cast<std::int32_t>(state.range(0));
  const float range = static_cast<float>(a);
  std::vector<SpaceObject> objects = scatter(200, std::max(range * 0.8f, 48.0f), static_cast<std::uint32_t>(a));
  objects[1].position = {range * 0.5f, range * 0.5f, 0.0f, 0.0f};
  // None of them on the mover or the target: those lift out of the plane.
  for (std::size_t k = 2; k < objects.size(); ++k)
    for (const std::size_t end : {std::size_t{0}, std::size_t{1}})
      if (space_distance_squared(objects[k].position, objects[end].position) < 36.0f) objects[k].position[2] = 100.0f;
  SpacePathRequest request;
  request.mover = 0;
  request.target = 1;
  request.range = range;
  request.step = 1.0f;
  request.mode = 2;
  request.corridor = true;
  std::vector<std::uint8_t> seen;
  double search = 0, bfs = 0;
  std::uint64_t bytes = 0, points = 0;
  for (auto _ : state) {
    const std::uint64_t before = quillmere::bench::allocated_bytes();
    auto t0 = Clock::now();
    const SpacePath path = space_find_path_points(objects, request);
    auto t1 = Clock::now();
    bytes += quillmere::bench::allocated_bytes() - before;
    if (path.status != kSpaceOk) {
      state.SkipWithError("no path");
      return;
    }
    points = path.points.size();
    benchmark::DoNotOptimize(plain_grid_bfs(4 * a + 1, seen));
    auto t2 = Clock::now();
    search += std::chrono::duration<double>(t1 - t0).count();
    bfs += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["path_ms"] = search * 1e3 / n;
  state.counters["bfs_ms"] = bfs * 1e3 / n;
  state.counters["path_ratio"] = search / bfs;
  state.counters["mib_allocated"] = static_cast<double>(bytes) / n / (1024.0 * 1024.0);
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_SpaceFindPath)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

constexpr std::int32_t kFireSide = 64;

// side × side cells of random heights below `heights`, a wall in about every `wall_every`th.
std::vector<GridCell> walled_cells(std::int32_t side, unsigned seed, unsigned heights, unsigned wall_every) {
  std::mt19937 rng(seed);
  std::vector<GridCell> cells(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
  for (GridCell& c : cells) {
    c.height = static_cast<std::int32_t>(rng() % heights);
    if (rng() % wall_every == 0) c.flags = kCellWall;
  }
  return cells;
}

// Random heights 0-3 and a wall in about every 50th cell, the unit in the middle on open ground.
TacticalGrid fire_grid() {
  std::vector<GridCell> cells = walled_cells(kFireSide, 64, 4, 50);
  const std::int32_t middle = kFireSide / 2;
  cells[static_cast<std::size_t>(middle + kFireSide * middle)].flags = 0;
  return grid_with_unit(kFireSide, std::move(cells), 4, middle, middle);
}

// The reference: cells within range whose straight line between the cell middles, 1.5 levels above
// each end, passes over no wall and no higher cell.
std::size_t plain_fire(const TacticalGrid& grid, std::int32_t x, std::int32_t y, double range, std::vector<GridPoint>& out) {
  out.clear();
  const double h0 = grid.cells[static_cast<std::size_t>(x + grid.width * y)].height + 1.5;
  const auto r = static_cast<std::int32_t>(std::ceil(range));
  for (std::int32_t j = std::max(0, y - r); j < std::min(grid.height, y + r + 1); ++j) {
    for (std::int32_t i = std::max(0, x - r); i < std::min(grid.width, x + r + 1); ++i) {
      const double dx = i - x, dy = j - y;
      const double dist = std::sqrt(dx * dx + dy * dy);
      if (dist >= range || (i == x && j == y)) continue;
      const double h1 = grid.cells[static_cast<std::size_t>(i + grid.width * j)].height + 1.5;
      const auto samples = static_cast<std::int32_t>(dist * 8);
      bool clear = true;
      for (std::int32_t k = 0; k <= samples && clear; ++k) {
        const double t = samples == 0 ? 1.0 : static_cast<double>(k) / samples;
        const auto cx = static_cast<std::int32_t>(x + 0.5 + dx * t);
        const auto cy = static_cast<std::int32_t>(y + 0.5 + dy * t);
        const GridCell& cell = grid.cells[static_cast<std::size_t>(cx + grid.width * cy)];
        clear = (cell.flags & kCellWall) == 0 && h0 + (h1 - h0) * t >= cell.height;
      }
      if (clear) out.push_back({i, j});
    }
  }
  return out.size();
}

void BM_LogicLineOfFireAndThreatMaps(benchmark::State& state) {
  TacticalGrid grid = fire_grid();
  const std::int32_t middle = kFireSide / 2;
  const AttackProfile profile{0, 4, 0, 64, 1};
  constexpr std::int32_t kBudget = 12;
  double fire = 0, fire_plain = 0, threat = 0, threat_plain = 0;
  std::size_t struck = 0, positions = 0;
  std::vector<GridPoint> plain, area;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const auto cells = grid_line_of_fire(grid, {middle, middle, 32, 0, 64, false, false, true});
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(plain_fire(grid, middle, middle, 32.25, plain));
    auto t2 = Clock::now();
    unit_threat_maps(grid, kFirstUnitId, 3, kBudget, std::span(&profile, 1), false, false);
    auto t3 = Clock::now();
    if (!cells || grid.units[0].threat_maps.empty()) {
      state.SkipWithError("no line of fire");
      return;
    }
    struck = cells->size();
    // The reference for the threat maps: the same attack positions, each with its straight-line cells
    // and their splash.
    const ReachResult& reach = *grid.units[0].reach;
    std::vector<GridPoint> from{{middle, middle}};
    for (const GridPoint& c : reachable_cells(reach))
      if (reach.records[static_cast<std::size_t>(c.x + kFireSide * c.y)].cost <= kBudget) from.push_back(c);
    positions = from.size();
    auto t4 = Clock::now();
    std::size_t marks = 0;
    for (const GridPoint& p : from) {
      plain_fire(grid, p.x, p.y, 4.25, plain);
      for (const GridPoint& hit : plain) marks += plain_fire(grid, hit.x, hit.y, 1.25, area);
    }
    auto t5 = Clock::now();
    benchmark::DoNotOptimize(marks);
    fire += std::chrono::duration<double>(t1 - t0).count();
    fire_plain += std::chrono::duration<double>(t2 - t1).count();
    threat += std::chrono::duration<double>(t3 - t2).count();
    threat_plain += std::chrono::duration<double>(t5 - t4).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fire_ms"] = fire * 1e3 / n;
  state.counters["fire_plain_ms"] = fire_plain * 1e3 / n;
  state.counters["fire_ratio"] = fire / fire_plain;
  state.counters["threat_ms"] = threat * 1e3 / n;
  state.counters["threat_plain_ms"] = threat_plain * 1e3 / n;
  state.counters["threat_ratio"] = threat / threat_plain;
  state.counters["struck"] = static_cast<double>(struck);
  state.counters["positions"] = static_cast<double>(positions);
}
BENCHMARK(BM_LogicLineOfFireAndThreatMaps)->Unit(benchmark::kMillisecond);

// --- Strategy planning ---

constexpr std::int32_t kPlanSide = 32;
constexpr std::int32_t kPlanUnits = 16;

// A unit block of side 1 or 2: 50 hit points, a kind-0 attack, the weights of a cautious planner, and
// skills in slots 0 to 2: a strike of range 2, a splash of range 3 and radius 1, a heal of range 2.
std::vector<std::int32_t> plan_unit(std::int32_t i) {
  std::vector<std::int32_t> r(kUnitRecordSize, 0);
  const auto set_slot = [&r](std::size_t s, std::initializer_list<std::pair<std::size_t, std::int32_t>> entries) {
    r[kUnitSkillSlots + kSkillSlotSize * s + kSlotPresent] = 1;
    for (const auto& [at, value] : entries) r[kUnitSkillSlots + kSkillSlotSize * s + at] = value;
  };
  const std::pair<std::size_t, std::int32_t> entries[] = {
      {kUnitGridId, kFirstUnitId + i}, {kUnitSides, i < kPlanUnits / 2 ? 1 : 2}, {kUnitClass, i % 3}, {kUnitTarget, -1},
      {kUnitHitPoints, 50}, {kUnitHitPointMax, 50}, {kUnitValueTable, 1}, {kUnitValueTable + 1, 10 + i % 5},
      {kUnitValueTable + 2, 1}, {kUnitWait, i}, {kUnitInterval, 10 + i % 4}, {kUnitHeightLimit, 1}, {kUnitMoveBudget, 4},
      {kUnitMoveTime, 2}, {kUnitMoveTimeFactor, 1}, {kUnitMoveCostWeight, -1}, {kUnitPlainMoveScore, 1},
      {kUnitAttackRange, 1 + i % 3}, {kUnitAttackTime, 3}, {kUnitAttackScore, 20}, {kUnitAttackDamageScore, 2},
      {kUnitAttackDownScore, 100}, {kUnitStrikePenalty, -10}, {kUnitStrikeDamagePenalty, -2}, {kUnitStrikeDownPenalty, -200},
      {kUnitSkillPenalty, -10}, {kUnitSkillDamagePenalty, -2}, {kUnitSkillDownPenalty, -200}, {kUnitTargetDistanceWeight, -1}};
  for (const auto& [at, value] : entries) r[at] = value;
  set_slot(0, {{kSlotRange, 2}, {kSlotTime, 4}, {kSlotEnemyScore, 10}, {kSlotEnemyEffectScore, 2}, {kSlotEnemyDownScore, 100}});
  set_slot(1, {{kSlotRange, 3}, {kSlotSplash, 1}, {kSlotTime, 6}, {kSlotAllyEffectScore, -3}, {kSlotEnemyEffectScore, 2}});
  set_slot(2, {{kSlotEffect, 1}, {kSlotRange, 2}, {kSlotTime, 4}, {kSlotAllyEffectScore, 1}});
  return r;
}

// Random heights 0-1 and a wall in about every 40th cell; side 1 in columns 10 to 13, side 2 in 18 to
// 21, rows 12 to 19.
StrategyState plan_state() {
  std::vector<GridCell> cells = walled_cells(kPlanSide, 32, 2, 40);
  TacticalGrid grid = grid_new(16);
  (void)grid_set_cells(grid, kPlanSide, kPlanSide, std::move(cells));
  std::vector<std::int32_t> values;
  for (std::int32_t i = 0; i < kPlanUnits; ++i) {
    GridUnit unit;
    unit.id = kFirstUnitId + i;
    unit.x = (i < kPlanUnits / 2 ? 10 : 18) + i % 4;
    unit.y = 12 + (i % 8) / 2 * 2;
    unit.facing = i < kPlanUnits / 2 ? kDirectionRight : kDirectionLeft;
    unit.zone_mask = i < kPlanUnits / 2 ? 1 : 2;
    grid.cells[static_cast<std::size_t>(unit.x + kPlanSide * unit.y)].flags = 0;
    grid.units.push_back(unit);
    const std::vector<std::int32_t> r = plan_unit(i);
    values.insert(values.end(), r.begin(), r.end());
  }
  StrategyState state;
  state.cycle_length = 3;
  ThreatMapLimits limits;
  (void)slg_setup_units(state, grid, kPlanUnits, values, limits);
  return state;
}

void BM_StrategyPlan(benchmark::State& state) {
  StrategyState base = plan_state();
  base.acting_unit = 2;
  double plan = 0, generation = 0, exhaustive = 0;
  std::size_t candidates = 0, results = 0;
  std::uint64_t work = 0;
  PassTimer passes;
  double pass = 0;
  for (auto _ : state) {
    pass += passes.time_one();
    StrategyState s = base;
    auto t0 = Clock::now();
    PlanWork generate_work;
    slg_target_units(s, generate_work);
    std::vector<StrategyUnit> units;
    const std::vector<PlanCandidate> listed = slg_generate_candidates(s, units, generate_work);
    benchmark::DoNotOptimize(slg_turn_order(units, 2).data());
    auto t1 = Clock::now();
    StrategyState full = base;
    PlanWork plan_work;
    auto t2 = Clock::now();
    const std::vector<PlanResult> ranked = slg_plan(full, plan_work);
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(ranked.data());
    StrategyState slow = base;
    PlanWork slow_work;
    slow_work.exhaustive = true;
    auto t4 = Clock::now();
    benchmark::DoNotOptimize(slg_plan(slow, slow_work).data());
    auto t5 = Clock::now();
    generation += std::chrono::duration<double>(t1 - t0).count();
    plan += std::chrono::duration<double>(t3 - t2).count();
    exhaustive += std::chrono::duration<double>(t5 - t4).count();
    candidates = listed.size();
    results = ranked.size();
    work = plan_work.flood_bytes;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plan_ms"] = plan * 1e3 / n;
  state.counters["generation_ms"] = generation * 1e3 / n;
  state.counters["exhaustive_ms"] = exhaustive * 1e3 / n;
  state.counters["evaluation_share"] = (plan - generation) / plan;
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["results"] = static_cast<double>(results);
  state.counters["pass_ms"] = pass * 1e3 / n;
  state.counters["plan_passes"] = plan / pass;
  state.counters["charged_passes"] =
      static_cast<double>(work / kWorkBytesPerStep) / static_cast<double>(PassConfig{}.max_steps);
}
BENCHMARK(BM_StrategyPlan)->Unit(benchmark::kMillisecond);

}  // namespace
