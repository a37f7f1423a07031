// Flood fills on grids drawn as ASCII art, the reach results they leave, routes, listed cells and
// neighbourhoods, directly and through operations 32 to 35.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quillmere-vm/src/logic/grid_reach.hpp"
#include "quillmere-vm/src/logic/logic_state.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/logic/logic_fixtures.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"
#include "quillmere-vm/src/interpreter/scheduler.hpp"

namespace quillmere::vm {
namespace {

using testing::art_grid;
using testing::logic_int;
using testing::word_at;
using testing::words_at;

constexpr std::int32_t kUnit = kFirstUnitId;

// The reach as art: each entered cell's cost (0-9, then a-z), '+' for a cell the flood came to but did
// not enter, '.' for one it never came to.
std::vector<std::string> cost_art(const ReachResult& reach) {
  std::vector<std::string> rows;
  for (std::int32_t y = 0; y < reach.height; ++y) {
    std::string row;
    for (std::int32_t x = 0; x < reach.width; ++x) {
      const ReachRecord& r = reach.records[static_cast<std::size_t>(x + reach.width * y)];
      if (r.direction != 0) row += r.cost < 10 ? static_cast<char>('0' + r.cost) : static_cast<char>('a' + r.cost - 10);
      else row += r.reached != 0 ? '+' : '.';
    }
    rows.push_back(row);
  }
  return rows;
}

struct FloodCase {
  const char* what;
  std::vector<std::string> art;
  GridPoint unit;
  std::int32_t movement;
  std::int32_t limit;
  std::int32_t budget;
  GridPoint target;
  std::vector<std::string> expected;
};

TEST(GridFlood, CostsOnArtGrids) {
  const std::vector<std::string> flat7(7, "0000000");
  const FloodCase cases[] = {
      {"budget 3 reaches distance 3 and stops there", flat7, {3, 3}, 0, 9, 3, {-1, -1},
       {"...3...", "..323..", ".32123.", "3210123", ".32123.", "..323..", "...3..."}},
      {"budget 0 is unlimited", {"00000"}, {0, 0}, 0, 9, 0, {-1, -1}, {"01234"}},
      {"a negative budget is unlimited", {"00000"}, {0, 0}, 0, 9, -5, {-1, -1}, {"01234"}},
      {"limit 1 refuses a step up 2", {"020"}, {0, 0}, 0, 1, 0, {-1, -1}, {"0.."}},
      {"limit 2 allows it at cost 2", {"020"}, {0, 0}, 0, 2, 0, {-1, -1}, {"024"}},
      {"a ground unit pays every height step", {"050"}, {0, 0}, 0, 9, 0, {-1, -1}, {"05a"}},
      {"a flying unit keeps its height", {"050"}, {0, 0}, kMoveFlying, 9, 0, {-1, -1}, {"034"}},
      {"flat cost ignores heights", {"050"}, {0, 0}, kMoveFlatCost, 9, 0, {-1, -1}, {"012"}},
      {"walls are come to, not entered", {"0#0"}, {0, 0}, 0, 9, 0, {-1, -1}, {"0+."}},
      {"closed cells stop ground units", {"0x0"}, {0, 0}, 0, 9, 0, {-1, -1}, {"0+."}},
      {"closed cells let flying units over", {"0x0"}, {0, 0}, kMoveFlying, 9, 0, {-1, -1}, {"012"}},
      {"walls stop flying units", {"0#0"}, {0, 0}, kMoveFlying, 9, 0, {-1, -1}, {"0+."}},
      {"an enemy zone is entered, not left", {"0z00"}, {0, 0}, 0, 9, 0, {-1, -1}, {"01.."}},
      {"ignoring zones passes through", {"0z00"}, {0, 0}, kMoveIgnoresZones, 9, 0, {-1, -1}, {"0123"}},
      {"a reachable target ends the flood once recorded", {"00000"}, {0, 0}, 0, 9, 0, {2, 0}, {"012.."}},
      {"an unreachable target covers everything", {"00#00"}, {0, 0}, 0, 9, 0, {4, 0}, {"01+.."}},
      {"a route around a wall", {"0#0", "000"}, {0, 0}, 0, 9, 0, {-1, -1}, {"0+4", "123"}},
      {"a unit on a wall goes nowhere", {"#00"}, {0, 0}, 0, 9, 0, {-1, -1}, {"+.."}},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.what);
    TacticalGrid grid = art_grid(c.art, c.unit.x, c.unit.y);
    grid.units[0].movement = c.movement;
    EXPECT_EQ(grid_flood_fill(grid, kUnit, c.limit, c.budget, c.target.x, c.target.y, true), kGridOk);
    ASSERT_TRUE(grid.units[0].reach.has_value());
    EXPECT_EQ(cost_art(*grid.units[0].reach), c.expected);
  }
}

TEST(GridFlood, StepCostsClimbAndTurns) {
  // The step up 2 costs the cell's word 1 plus 2.
  TacticalGrid steep = art_grid({"020"}, 0, 0);
  steep.cells[1].cost = 4;
  ASSERT_EQ(grid_flood_fill(steep, kUnit, 2, 0, -1, -1, true), kGridOk);
  EXPECT_EQ(steep.units[0].reach->records[1], (ReachRecord{1, kDirectionLeft, 1, 6, 2, 1}));

  // Flying over 0, 5, 0: the climb counts 5 once, and the third cell costs word 1 + 1.
  TacticalGrid hill = art_grid({"050"}, 0, 0);
  hill.units[0].movement = kMoveFlying;
  hill.cells[2].cost = 3;
  ASSERT_EQ(grid_flood_fill(hill, kUnit, 9, 0, -1, -1, true), kGridOk);
  EXPECT_EQ(hill.units[0].reach->records[1], (ReachRecord{1, kDirectionLeft, 1, 3, 5, 1}));
  EXPECT_EQ(hill.units[0].reach->records[2], (ReachRecord{1, kDirectionLeft, 2, 3 + 4, 5, 1}));

  // A straight run counts one turn, a bend two; the start records direction 1.
  TacticalGrid open = art_grid({"000", "000"}, 0, 0);
  ASSERT_EQ(grid_flood_fill(open, kUnit, 9, 0, -1, -1, true), kGridOk);
  const auto& records = open.units[0].reach->records;
  EXPECT_EQ(records[0], (ReachRecord{1, kDirectionStart, 0, 0, 0, 0}));
  EXPECT_EQ(records[2], (ReachRecord{1, kDirectionLeft, 2, 2, 0, 1}));
  EXPECT_EQ(records[4].turns, 2);
}

TEST(GridFlood, LayersOccupancyAndZonesOfOtherUnits) {
  // The unit's layer adds to the move costs it sees; another layer does not.
  TacticalGrid grid = art_grid({"000"}, 0, 0);
  const auto layer = grid_push_layer(grid, {0, 2, 0});
  ASSERT_TRUE(layer.has_value());
  ASSERT_TRUE(grid_push_layer(grid, {9, 9, 9}).has_value());
  grid.units[0].layer_id = *layer;
  ASSERT_EQ(grid_flood_fill(grid, kUnit, 9, 0, -1, -1, true), kGridOk);
  EXPECT_EQ(cost_art(*grid.units[0].reach), std::vector<std::string>({"034"}));
  EXPECT_EQ((*grid.units[0].reach->cells)[1].cost, 2);
  EXPECT_EQ(grid.cells[1].cost, 0);  // the grid itself is left alone

  struct Case {
    const char* what;
    const char* art;
    std::int32_t zone_height;
    std::int32_t movement;
    bool project;
    const char* expected;
  };
  const Case cases[] = {
      {"an enemy's zone stops the unit beside it", "00000", 1, 0, true, "012.."},
      {"an enemy without a zone only occupies its cell", "00000", -1, 0, true, "012+."},
      {"its zone does not climb past its zone height", "00200", 1, 0, true, "013+."},
      {"a flying unit enters occupied cells", "00000", -1, kMoveFlying, true, "01234"},
      {"without projection there are no units", "00000", 1, 0, false, "01234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TacticalGrid g = art_grid({c.art}, 0, 0);
    g.units[0].movement = c.movement;
    GridUnit enemy;
    enemy.id = kUnit + 1;
    enemy.x = 3;
    enemy.y = 0;
    enemy.zone_mask = testing::kEnemyZone;
    enemy.zone_height = c.zone_height;
    g.units.push_back(enemy);
    ASSERT_EQ(grid_flood_fill(g, kUnit, 9, 0, -1, -1, c.project), kGridOk);
    EXPECT_EQ(cost_art(*g.units[0].reach), std::vector<std::string>({c.expected}));
  }

  // The cells copy carries the marks: occupied cells and the zone bits around them.
  TacticalGrid marked = art_grid({"000", "000"}, 0, 0);
  marked.units[0].zone_mask = 0x101;  // only the low 8 bits spread
  ASSERT_EQ(grid_flood_fill(marked, kUnit, 9, 0, -1, -1, true), kGridOk);
  const auto& cells = *marked.units[0].reach->cells;
  EXPECT_EQ(cells[0].flags, kCellOccupied);
  EXPECT_EQ(std::vector<std::int32_t>({cells[0].zones, cells[1].zones, cells[3].zones, cells[4].zones}),
            std::vector<std::int32_t>({1, 1, 1, 0}));
}

TEST(GridFlood, StatusesAndEdgeResults) {
  TacticalGrid grid = art_grid({"00"}, 0, 0);
  EXPECT_EQ(grid_flood_fill(grid, kUnit + 1, 9, 0, -1, -1, true), kGridNoUnit);

  TacticalGrid bare = grid_new(16);
  bare.units.push_back(GridUnit{});
  EXPECT_EQ(grid_flood_fill(bare, 0, 9, 0, -1, -1, true), kGridEmpty);
  ASSERT_TRUE(bare.units[0].reach.has_value());
  EXPECT_TRUE(bare.units[0].reach->records.empty());

  // A unit never placed gets a result of zero records.
  TacticalGrid unplaced = art_grid({"00"}, -1, -1);
  EXPECT_EQ(grid_flood_fill(unplaced, kUnit, 9, 0, -1, -1, true), kGridOk);
  EXPECT_EQ(cost_art(*unplaced.units[0].reach), std::vector<std::string>({".."}));
  EXPECT_TRUE(reachable_cells(*unplaced.units[0].reach).empty());
}

TEST(GridFlood, LoopsOfNegativeCostEndAtTheWorkCap) {
  testing::LogCapture log;
  // Two neighbouring cells of cost -5: a round over both pays -4 twice and 1 twice, so every round is
  // cheaper. (One such cell alone does not loop: a neighbour is queued only when the cost so far plus
  // one beats it.)
  TacticalGrid grid = art_grid({"000", "000", "000"}, 0, 0);
  grid.cells[4].cost = -5;
  grid.cells[5].cost = -5;
  EXPECT_EQ(grid_flood_fill(grid, kUnit, 9, 100, -1, -1, true), kGridOk);
  EXPECT_EQ(log.count_containing("grid flood stopped after"), 1u);
  EXPECT_EQ(grid.units[0].reach->records[0].direction, kDirectionStart);
}

// A grid in the thread's list made from art, its unit placed and flooded through operation 32.
struct FloodedGrid {
  VmThread thread = construct_root_vm_thread();
  std::int32_t id = 0;

  FloodedGrid(const std::vector<std::string>& art, GridPoint unit) {
    id = 7;
    thread.logic.grids.push_back(GridSlot{id, art_grid(art, unit.x, unit.y)});
    EXPECT_EQ(logic_int(thread, 32, {id, kUnit, 9, 0, -1, -1}), 0);
  }
  GridUnit& unit() { return find_grid_slot(thread.logic.grids, id)->grid.units[0]; }
  // Operation 33: the count and the steps, or the pushed status alone.
  std::vector<std::int32_t> route(std::int32_t x, std::int32_t y, bool want_list = true) {
    testing::put_words(thread, 0x5000, std::vector<std::int32_t>(8, -7));
    const std::int32_t pushed = logic_int(thread, 33, {want_list ? 0x5000 : 0, 0x4000, id, kUnit, x, y});
    if (pushed != 0) return {pushed};
    const std::int32_t count = word_at(thread, 0x4000);
    std::vector<std::int32_t> out = {count};
    for (const std::int32_t w : words_at(thread, 0x5000, 8)) {
      if (w == -7) break;
      out.push_back(w);
    }
    return out;
  }
};

TEST(GridFlood, AScriptFloodingInALoopEndsItsPass) {
  // Each flood of a 128 × 128 map pushes its status, so the stack counts the floods of the pass.
  VmThread thread = testing::thread_running(
      "loop:\npush_byte 1\npush_dword 0x20000000\npush_byte 3\npush_byte 0\npush_dword 0xFFFFFFFF\n"
      "push_dword 0xFFFFFFFF\nlegacy_3d 32\njmp_rel loop");
  std::mt19937 rng(128);
  std::vector<GridCell> cells(128 * 128);
  for (GridCell& c : cells) {
    c.height = static_cast<std::int32_t>(rng() % 4);
    c.cost = static_cast<std::int32_t>(rng() % 3);
  }
  TacticalGrid grid = grid_new(16);
  ASSERT_EQ(grid_set_cells(grid, 128, 128, std::move(cells)), kGridOk);
  GridUnit unit;
  unit.id = kUnit;
  unit.x = 0;
  unit.y = 0;
  grid.units.push_back(unit);
  TacticalGrid copy = *grid_clone(grid);
  thread.logic.grids.push_back({1, std::move(grid)});

  testing::FakeRuntime runtime;
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, PassConfig{});
  EXPECT_EQ(result.outcome, StepOutcome::QuantumExhausted);
  const std::size_t floods = thread.value_stack.size();
  EXPECT_EQ(testing::stack_ints(thread), std::vector<std::int32_t>(floods, 0));
  // What one flood is charged: the bytes it touched, besides its seven instructions.
  std::uint64_t touched = 0;
  ASSERT_EQ(grid_flood_fill(copy, kUnit, 3, 0, -1, -1, true, &touched), kGridOk);
  const std::uint64_t steps = touched / kWorkBytesPerStep + 8;
  EXPECT_GT(touched, copy.cells.size() * (sizeof(GridCell) + sizeof(ReachRecord)));
  EXPECT_GE(floods, 1u);
  EXPECT_LE(floods, kPassStepCap / steps + 1);
  // Charged as instructions alone, the loop would flood about 130,000 times in one pass.
  EXPECT_LT(floods, 64u);
}

TEST(GridRoutes, StepsCellsAndStatuses) {
  FloodedGrid f({"0#0", "000"}, {0, 0});
  EXPECT_EQ(f.route(2, 0), std::vector<std::int32_t>({4, kDirectionDown, kDirectionRight, kDirectionRight, kDirectionUp}));
  EXPECT_EQ(f.route(2, 0, false), std::vector<std::int32_t>({4}));  // the count alone
  EXPECT_EQ(f.route(0, 0), std::vector<std::int32_t>({0}));         // the unit's own cell
  EXPECT_EQ(f.route(1, 0), std::vector<std::int32_t>({8}));         // a wall has no direction
  EXPECT_EQ(f.route(3, 0), std::vector<std::int32_t>({8}));         // outside
  EXPECT_EQ(logic_int(f.thread, 33, {0, 0x4000, f.id, kUnit + 1, 0, 0}), 4);
  EXPECT_EQ(logic_int(f.thread, 33, {0, 0x4000, f.id + 1, kUnit, 0, 0}), 1);

  const std::vector<GridUnit>& units = find_grid_slot(f.thread.logic.grids, f.id)->grid.units;
  EXPECT_EQ(route_cells_to_cell(units, kUnit, 2, 0).value(), std::vector<GridPoint>({{0, 1}, {1, 1}, {2, 1}, {2, 0}}));
  EXPECT_TRUE(route_cells_to_cell(units, kUnit, 0, 0).value().empty());
  EXPECT_EQ(route_cells_to_cell(units, kUnit, 1, 0).error(), kGridNotReached);
  // The cells start from where the unit stands now.
  f.unit().x = 1;
  EXPECT_EQ(route_cells_to_cell(units, kUnit, 0, 1).value(), std::vector<GridPoint>({{1, 1}}));

  // A walk back that meets a cell without a direction is broken; no reach result is status 7.
  f.unit().reach->records[4].direction = 0;
  EXPECT_EQ(f.route(2, 0), std::vector<std::int32_t>({-2}));
  f.unit().reach.reset();
  EXPECT_EQ(f.route(2, 0), std::vector<std::int32_t>({7}));
  f.unit().reach = ReachResult{};
  EXPECT_EQ(f.route(2, 0), std::vector<std::int32_t>({7}));
}

TEST(GridRoutes, ReachTableAndListedCellsThroughTheOperations) {
  FloodedGrid f({"000", "0#0"}, {1, 0});
  // Operation 34 writes the table, 24 bytes a cell, as the unit holds it.
  EXPECT_EQ(logic_int(f.thread, 34, {0x6000, f.id, kUnit}), 0);
  std::vector<std::int32_t> expected;
  for (const ReachRecord& r : f.unit().reach->records)
    expected.insert(expected.end(), {r.reached, r.direction, r.steps, r.cost, r.climb, r.turns});
  EXPECT_EQ(words_at(f.thread, 0x6000, expected.size()), expected);
  EXPECT_EQ(expected[6 * 4 + 0], 1);  // the wall: come to
  EXPECT_EQ(expected[6 * 4 + 1], 0);

  // Operation 35 lists the free cells at a cost above 0 in row order, then their number.
  EXPECT_EQ(logic_int(f.thread, 35, {0x7000, 0x7100, f.id, kUnit}), 0);
  EXPECT_EQ(word_at(f.thread, 0x7100), 4);
  EXPECT_EQ(words_at(f.thread, 0x7000, 8), std::vector<std::int32_t>({0, 0, 2, 0, 0, 1, 2, 1}));
  EXPECT_EQ(reachable_cells(*f.unit().reach), std::vector<GridPoint>({{0, 0}, {2, 0}, {0, 1}, {2, 1}}));

  // Statuses: no grid 1, no unit 4, no reach result 7; an empty table is 7 for the table, -1 for the list.
  EXPECT_EQ(logic_int(f.thread, 34, {0x6000, f.id + 1, kUnit}), 1);
  EXPECT_EQ(logic_int(f.thread, 34, {0x6000, f.id, kUnit + 1}), 4);
  EXPECT_EQ(logic_int(f.thread, 35, {0x7000, 0x7100, f.id, kUnit + 1}), 4);
  f.unit().reach = ReachResult{};
  EXPECT_EQ(logic_int(f.thread, 34, {0x6000, f.id, kUnit}), 7);
  EXPECT_EQ(logic_int(f.thread, 35, {0x7000, 0x7100, f.id, kUnit}), -1);
  f.unit().reach.reset();
  EXPECT_EQ(logic_int(f.thread, 34, {0x6000, f.id, kUnit}), 7);
  EXPECT_EQ(logic_int(f.thread, 35, {0x7000, 0x7100, f.id, kUnit}), 7);
  EXPECT_EQ(logic_int(f.thread, 32, {f.id + 1, kUnit, 9, 0, -1, -1}), 1);
  EXPECT_EQ(logic_int(f.thread, 32, {f.id, kUnit + 1, 9, 0, -1, -1}), 4);
}

TEST(GridRoutes, OnlyTheStartReachedListsNothing) {
  FloodedGrid f({"0#", "##"}, {0, 0});
  testing::put_words(f.thread, 0x7100, {99});
  EXPECT_EQ(logic_int(f.thread, 35, {0x7000, 0x7100, f.id, kUnit}), 0);
  EXPECT_EQ(word_at(f.thread, 0x7100), 0);
}

TEST(GridRoutes, Neighbours) {
  TacticalGrid grid = art_grid({"020", "000", "0x0"}, 1, 1);
  GridUnit other;
  other.id = kUnit + 1;
  other.x = 0;
  other.y = 1;
  other.zone_height = -1;
  grid.units.push_back(other);
  grid.units[0].movement = kMoveFlying;  // so that it enters the closed and occupied cells
  ASSERT_EQ(grid_flood_fill(grid, kUnit, 9, 0, -1, -1, true), kGridOk);
  // Up is 2 higher, down is closed, left is occupied: only the right neighbour qualifies.
  const ReachNeighbours n = reach_neighbours(grid.units, kUnit, 1, 1).value();
  EXPECT_EQ(n, (ReachNeighbours{0, -1, -1, -1, 1, -1, -1, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0}));
  const ReachNeighbours corner = reach_neighbours(grid.units, kUnit, 2, 0).value();
  EXPECT_EQ(corner, (ReachNeighbours{0, -1, 1, -1, -1, -1, -1, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  const ReachNeighbours outside = reach_neighbours(grid.units, kUnit, 3, 1).value();
  EXPECT_EQ(outside, (ReachNeighbours{0, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(reach_neighbours(grid.units, kUnit + 2, 1, 1).error(), kGridNoUnit);
  EXPECT_EQ(reach_neighbours(grid.units, kUnit + 1, 1, 1).error(), kGridNoReach);
}

}  // namespace
}  // namespace quillmere::vm
