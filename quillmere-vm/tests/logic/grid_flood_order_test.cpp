// The flood against a plain first-in first-out flood written straight from its rules: on thousands of
// random grids (negative and large costs, walls, closed and occupied cells, other units' zones, cost
// layers, flying, budgets, height limits, targets) every reach record must be the same, byte for byte,
// whichever way the flood takes its items.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "quillmere-vm/src/logic/grid_reach.hpp"
#include "quillmere-vm/src/logic/msvc_qsort.hpp"
#include "quillmere-vm/tests/logic/logic_fixtures.hpp"

namespace quillmere::vm {
namespace {

std::int32_t wrap(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

// The rules as written: one item after the other, every item queued, 32-bit sums that wrap. `cells`
// is the flood's own copy (layer costs added, units' marks projected). Nothing when more than
// `item_limit` items were taken (a flood the engine cuts short).
std::optional<std::vector<ReachRecord>> reference_flood(const std::vector<GridCell>& cells, std::int32_t width,
                                                        std::int32_t height, const GridUnit& unit,
                                                        std::int32_t height_limit, std::int32_t budget,
                                                        std::int32_t target_x, std::int32_t target_y,
                                                        std::size_t item_limit) {
  struct Item {
    std::int32_t x, y, direction, from_height, steps, cost, climb, turns, budget;
  };
  std::vector<ReachRecord> records(cells.size());
  if (unit.x < 0 || unit.y < 0 || unit.x >= width || unit.y >= height) return records;
  const std::int32_t foreign = (unit.movement & 2) != 0 ? 0 : (~unit.zone_mask & 0xFF);
  const bool flying = (unit.movement & 1) != 0;
  std::deque<Item> queue{{unit.x, unit.y, 1, 0, 0, 0, 0, 0, budget > 0 ? budget : 2147483647}};
  std::size_t taken = 0;
  auto less3 = [](std::int32_t a0, std::int32_t a1, std::int32_t a2, const ReachRecord& r) {
    return a0 != r.cost ? a0 < r.cost : a1 != r.climb ? a1 < r.climb : a2 < r.turns;
  };
  while (!queue.empty()) {
    if (++taken > item_limit) return std::nullopt;
    const Item it = queue.front();
    queue.pop_front();
    ReachRecord& r = records[static_cast<std::size_t>(it.x + width * it.y)];
    if (r.reached != 0 && !less3(wrap(std::int64_t{it.cost} + 1), it.climb, it.turns, r)) continue;
    const GridCell& c = cells[static_cast<std::size_t>(it.x + width * it.y)];
    const std::int32_t e = wrap(std::int64_t{c.height} + (static_cast<std::uint32_t>(c.zones) >> 28));
    if ((c.flags & 2) != 0) {
      r.reached = 1;
      continue;
    }
    const bool start = it.direction == 1;
    if (!flying && ((c.flags & 0xC) != 0 || (!start && (c.flags & 1) != 0))) {
      r.reached = 1;
      continue;
    }
    const std::int32_t from = start ? e : it.from_height;
    const std::int32_t now = flying && from > e ? from : e;
    const std::int32_t diff = wrap(std::int64_t{now} - from);
    const std::int32_t d = diff < 0 ? wrap(-std::int64_t{diff}) : diff;
    if (!start && d > height_limit) continue;
    std::int32_t s = 0;
    if (!start) {
      if ((unit.movement & 4) != 0) s = wrap(std::int64_t{c.cost} + 1);
      else if (flying) s = d < 4 ? wrap(std::int64_t{c.cost} + 1) : wrap(std::int64_t{c.cost} + d - 2);
      else s = d < 2 ? wrap(std::int64_t{c.cost} + 1) : wrap(std::int64_t{c.cost} + d);
    }
    const std::int32_t cost = wrap(std::int64_t{it.cost} + s);
    const std::int32_t climb = wrap(std::int64_t{it.climb} + d);
    if (r.reached != 0 && !less3(cost, climb, it.turns, r)) continue;
    const std::int32_t left = wrap(std::int64_t{it.budget} - s);
    if (left < 0) continue;
    r = {1, it.direction, it.steps, cost, climb, it.turns};
    if (start || (left != 0 && (c.zones & foreign) == 0)) {
      // Up, down, left, right; the direction an item carries points back at the cell it left.
      const std::int32_t moves[4][4] = {{0, -1, 3, 2}, {0, 1, 2, 3}, {-1, 0, 5, 4}, {1, 0, 4, 5}};
      for (const auto& m : moves) {
        if (it.direction == m[3]) continue;
        const std::int32_t nx = it.x + m[0], ny = it.y + m[1];
        if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
        const ReachRecord& n = records[static_cast<std::size_t>(nx + width * ny)];
        const std::int32_t bound = wrap(std::int64_t{cost} + 1);
        if (n.reached != 0 && !(bound != n.cost ? bound < n.cost : climb < n.climb)) continue;
        queue.push_back({nx, ny, m[2], now, it.steps + 1, cost, climb,
                         m[2] != it.direction ? wrap(std::int64_t{it.turns} + 1) : it.turns, left});
      }
    }
    if (it.x == target_x && it.y == target_y) break;
  }
  return records;
}

struct RandomFlood {
  TacticalGrid grid;
  std::int32_t height_limit = 0;
  std::int32_t budget = 0;
  GridPoint target{-1, -1};
};

// Grids of 1 to 14 cells a side with a kind of terrain drawn per grid, so that some are all plain
// ground and others mix in every rule.
RandomFlood random_flood(std::mt19937& rng) {
  auto pick = [&rng](std::int32_t low, std::int32_t high) {
    return static_cast<std::int32_t>(low + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(high - low + 1)));
  };
  RandomFlood f;
  const std::int32_t w = pick(1, 14), h = pick(1, 14);
  const bool plain = pick(0, 2) != 0;  // non-negative costs and small heights: the usual maps
  const std::int32_t max_height = pick(0, 3) == 0 ? 40 : pick(0, 4);
  const std::int32_t low_cost = plain ? 0 : pick(-3, 0);
  const std::int32_t high_cost = pick(0, 1) == 0 ? pick(0, 3) : pick(0, 12);
  const std::int32_t walls = pick(0, 3), closed = pick(0, 2), zones = pick(0, 2);
  std::vector<GridCell> cells(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (GridCell& c : cells) {
    c.height = pick(0, max_height);
    c.cost = pick(low_cost, high_cost);
    if (pick(0, 19) < walls) c.flags |= kCellWall;
    if (pick(0, 19) < closed) c.flags |= pick(0, 1) == 0 ? 4 : 8;
    if (pick(0, 19) < zones) c.zones |= 1 << pick(0, 3);
    if (pick(0, 29) == 0) c.zones |= pick(1, 3) << 28;
  }
  if (pick(0, 40) == 0) cells[0].cost = 2000000000;  // sums that wrap
  f.grid = grid_new(16);
  EXPECT_EQ(grid_set_cells(f.grid, w, h, std::move(cells)), kGridOk);
  GridUnit unit;
  unit.id = kFirstUnitId;
  unit.x = pick(0, 9) == 0 ? -1 : pick(0, w - 1);
  unit.y = pick(0, h - 1);
  unit.zone_mask = pick(0, 3);
  unit.movement = pick(0, 3) == 0 ? pick(0, 7) : (pick(0, 2) == 0 ? kMoveIgnoresZones : 0);
  unit.zone_height = pick(-1, 2);
  f.grid.units.push_back(unit);
  for (std::int32_t i = pick(0, 3); i > 0; --i) {
    GridUnit other;
    other.id = kFirstUnitId + i;
    other.x = pick(0, w - 1);
    other.y = pick(0, h - 1);
    other.zone_mask = pick(0, 15);
    other.zone_height = pick(-1, 3);
    f.grid.units.push_back(other);
  }
  if (pick(0, 4) == 0) {
    std::vector<std::int32_t> costs(static_cast<std::size_t>(pick(0, w * h)));
    for (std::int32_t& cost : costs) cost = pick(plain ? 0 : -2, 3);
    const auto layer = grid_push_layer(f.grid, costs);
    EXPECT_TRUE(layer.has_value());
    f.grid.units[0].layer_id = *layer;
  }
  f.height_limit = pick(0, 9) == 0 ? pick(-1, 0) : pick(1, 5);
  f.budget = pick(0, 2) == 0 ? pick(-2, 0) : pick(1, 3 * (w + h));
  if (pick(0, 2) == 0) f.target = {pick(-1, w), pick(-1, h)};
  return f;
}

// Two reach results alike in every table and bound (cells compared by their contents: results may
// share them).
bool same_reach(const ReachResult& got, const ReachResult& expected) {
  const auto box = [](const std::optional<GridBox>& b) {
    return b ? std::optional(std::array{b->x0, b->y0, b->x1, b->y1}) : std::nullopt;
  };
  const bool same_cells = got.cells == nullptr ? expected.cells == nullptr : expected.cells != nullptr && *got.cells == *expected.cells;
  return same_cells && got.records == expected.records && got.width == expected.width && got.height == expected.height &&
         box(got.came_to) == box(expected.came_to) && got.exact_to_cost == expected.exact_to_cost &&
         got.route_only_to == expected.route_only_to;
}

TEST(GridFloodOrder, EveryRecordMatchesTheFloodThatQueuesEveryItem) {
  std::mt19937 rng(20261217);
  std::size_t compared = 0, monotone = 0;
  for (int round = 0; round < 6000; ++round) {
    RandomFlood f = random_flood(rng);
    const bool project = rng() % 4 != 0;
    const std::int32_t id = f.grid.units[0].id;
    ASSERT_EQ(grid_flood_fill(f.grid, id, f.height_limit, f.budget, f.target.x, f.target.y, project), kGridOk);
    const ReachResult& reach = *f.grid.units[0].reach;
    const auto expected = reference_flood(*reach.cells, reach.width, reach.height, f.grid.units[0], f.height_limit,
                                          f.budget, f.target.x, f.target.y, 200000);
    if (!expected) continue;  // a loop of negative costs: both are cut short, at their own bounds
    ++compared;
    if (flood_costs_are_monotone(*reach.cells, f.grid.units[0].movement, f.height_limit)) ++monotone;
    ASSERT_EQ(reach.records.size(), expected->size());
    for (std::size_t i = 0; i < expected->size(); ++i)
      ASSERT_EQ(reach.records[i], (*expected)[i])
          << "round " << round << " cell " << i % static_cast<std::size_t>(reach.width) << ","
          << i / static_cast<std::size_t>(reach.width) << " of " << reach.width << "x" << reach.height;
  }
  // Both ways of taking the items were held to the reference many times over.
  EXPECT_GT(monotone, compared / 4);
  EXPECT_GT(compared - monotone, compared / 8);
}

// The cost pass and the queue pass stopped at a cost against the whole flood, on the same random grids
// with no target and zones on or off: every cell's reached, entered, cost, climb and listing agree, so
// do the neighbours a unit strikes from and the cells in cost order; records stopped at a cost (none
// past the start, one of the flood's own costs, past the dearest) equal the whole flood's up to it, with
// the same routes there and none given past it. A flood whose moves may cost below 1 is made whole. A
// pass stopped once some cells are settled holds the same up to the cost it reached.
TEST(GridFloodOrder, CostsAndBoundedRecordsMatchTheFullFlood) {
  std::mt19937 rng(8082);
  std::size_t bounded = 0, whole = 0, stopped_early = 0;
  for (int round = 0; round < 6000; ++round) {
    RandomFlood f = random_flood(rng);
    const bool project = rng() % 4 != 0;
    const std::int32_t id = f.grid.units[0].id;
    TacticalGrid full = f.grid;
    ASSERT_EQ(grid_flood_fill(full, id, f.height_limit, f.budget, -1, -1, project), kGridOk);
    const ReachResult& expected = *full.units[0].reach;
    ReachCosts costs;
    ASSERT_EQ(grid_flood_costs(f.grid, id, f.height_limit, f.budget, project, costs), kGridOk);
    ASSERT_TRUE(*costs.cells == *expected.cells) << "round " << round;
    const auto w = static_cast<std::size_t>(expected.width);
    std::int32_t dearest = 0;
    std::vector<std::int32_t> entered_costs;
    std::vector<std::size_t> entered_cells;
    for (std::size_t i = 0; i < expected.records.size(); ++i) {
      const ReachRecord& r = expected.records[i];
      const auto x = static_cast<std::int32_t>(i % w), y = static_cast<std::int32_t>(i / w);
      ASSERT_EQ((std::array{costs.reached(i), costs.entered(i), costs.lists(i)}),
                (std::array{r.reached != 0, r.direction != 0, reach_lists_cell(expected, i)}))
          << "round " << round << " cell " << x << "," << y;
      ASSERT_EQ((std::array{costs.cost(i), costs.climb(i)}), (std::array{r.cost, r.climb})) << "round " << round << " cell " << x << "," << y;
      if (r.direction != 0) {
        dearest = std::max(dearest, r.cost);
        entered_costs.push_back(r.cost);
        entered_cells.push_back(i);
      }
      const auto plain = reach_neighbours(full.units, id, x, y);
      const auto beside = strike_neighbours(costs, x, y);
      ASSERT_TRUE(plain && beside);
      for (std::size_t k = 0; k < 4; ++k) {
        const std::optional<GridPoint> from_records =
            (*plain)[1 + k] < 0 ? std::nullopt : std::optional(GridPoint{(*plain)[7 + 2 * k], (*plain)[8 + 2 * k]});
        ASSERT_EQ((*beside)[k], from_records) << "round " << round << " cell " << x << "," << y << " side " << k;
      }
    }
    ASSERT_EQ(msvc_qsort_cell_costs(costs).value(), msvc_qsort_cell_costs(full.units, id).value()) << "round " << round;
    // The same cells packed with their costs, in the same order.
    // Not empty, and longer than the listing: every entry it keeps is written over.
    std::vector<std::uint64_t> keys(2 * expected.records.size() + 1, ~std::uint64_t{0});
    ASSERT_TRUE(listed_cost_keys(costs, keys));
    std::vector<CellCost> unpacked;
    for (const std::uint64_t key : keys)
      unpacked.push_back({cell_of_key(key).x, cell_of_key(key).y, cost_of_key(key)});
    ASSERT_EQ(unpacked, listed_cell_costs(costs).value()) << "round " << round;

    if (costs.whole_records) {
      ++whole;
      ASSERT_FALSE(flood_costs_are_monotone(*costs.cells, f.grid.units[0].movement, f.height_limit));
      ASSERT_EQ(grid_flood_records(f.grid, costs, 0), kGridOk);
      ASSERT_TRUE(f.grid.units[0].reach->records == expected.records) << "round " << round;
      continue;
    }
    ++bounded;
    const std::int32_t some = entered_costs.empty() ? 0 : entered_costs[rng() % entered_costs.size()];
    // Rising bounds on one unit, as a held flood asked for a further route takes its records again.
    for (const std::int32_t bound : {0, some, dearest + 1}) {
      ASSERT_EQ(grid_flood_records(f.grid, costs, bound), kGridOk);
      const ReachResult& got = *f.grid.units[0].reach;
      ASSERT_EQ(got.exact_to_cost, bound);
      ASSERT_TRUE(*got.cells == *expected.cells);
      for (std::size_t i = 0; i < expected.records.size(); ++i) {
        const ReachRecord& r = expected.records[i];
        if (r.direction == 0) continue;
        const auto x = static_cast<std::int32_t>(i % w), y = static_cast<std::int32_t>(i / w);
        const auto route = route_steps_to_cell(f.grid.units, id, x, y, true);
        if (r.cost > bound) {
          ASSERT_FALSE(route.has_value()) << "round " << round << " bound " << bound << " cell " << x << "," << y;
          continue;
        }
        ASSERT_EQ(got.records[i], r) << "round " << round << " bound " << bound << " cell " << x << "," << y;
        const auto plain = route_steps_to_cell(full.units, id, x, y, true);
        ASSERT_TRUE(route && plain);
        ASSERT_EQ(route->steps, plain->steps) << "round " << round << " bound " << bound << " cell " << x << "," << y;
      }
    }

    // The records of one route alone (a random cell the flood enters, its dearest and its start): the
    // whole flood's records along the route, the same route, and no route to any other cell; none to a
    // cell it does not enter or outside the grid.
    const auto same_route = [&](const ReachCosts& from, std::size_t i) {
      const auto x = static_cast<std::int32_t>(i % w), y = static_cast<std::int32_t>(i / w);
      ASSERT_EQ(grid_route_records(f.grid, from, {x, y}), kGridOk) << "round " << round << " cell " << x << "," << y;
      const ReachResult& got = *f.grid.units[0].reach;
      const auto route = route_cells_to_cell(f.grid.units, id, x, y);
      const auto plain = route_cells_to_cell(full.units, id, x, y);
      ASSERT_TRUE(route && plain) << "round " << round << " cell " << x << "," << y;
      ASSERT_EQ(*route, *plain) << "round " << round << " cell " << x << "," << y;
      // The cells the route walks back through, each record's direction pointing at the next (a record
      // may be one a later item left, so these need not be the cells the route lists).
      std::size_t at = i;
      for (std::int32_t step = 0; step <= expected.records[i].steps; ++step) {
        ASSERT_EQ(got.records[at], expected.records[at]) << "round " << round << " cell " << x << "," << y << " step " << step;
        const std::int32_t direction = expected.records[at].direction;
        if (direction < kDirectionUp || direction > kDirectionRight) break;
        const std::int32_t ax = static_cast<std::int32_t>(at % w) + (direction == kDirectionLeft ? -1 : direction == kDirectionRight ? 1 : 0);
        const std::int32_t ay = static_cast<std::int32_t>(at / w) + (direction == kDirectionUp ? -1 : direction == kDirectionDown ? 1 : 0);
        if (ax < 0 || ay < 0 || ax >= expected.width || ay >= expected.height) break;
        at = static_cast<std::size_t>(ax) + w * static_cast<std::size_t>(ay);
      }
      for (const std::size_t other : {entered_cells.front(), entered_cells.back()}) {
        if (other == i) continue;
        ASSERT_FALSE(route_steps_to_cell(f.grid.units, id, static_cast<std::int32_t>(other % w), static_cast<std::int32_t>(other / w), false));
      }
    };
    if (!entered_cells.empty()) {
      std::size_t dearest_at = entered_cells.front();
      for (const std::size_t i : entered_cells)
        if (expected.records[i].cost > expected.records[dearest_at].cost) dearest_at = i;
      for (const std::size_t i : {entered_cells[rng() % entered_cells.size()], dearest_at, entered_cells.front()}) same_route(costs, i);
    }
    for (std::size_t i = 0; i < expected.records.size(); ++i) {
      if (expected.records[i].direction != 0) continue;
      ASSERT_EQ(grid_route_records(f.grid, costs, {static_cast<std::int32_t>(i % w), static_cast<std::int32_t>(i / w)}), kGridNotReached);
      break;
    }
    ASSERT_EQ(grid_route_records(f.grid, costs, {expected.width, 0}), kGridNotReached);

    // A pass that stops once some cells are settled knows every cell up to the cost it reached, as the
    // whole pass does, and its records up to any cost within that are the whole flood's.
    std::vector<GridPoint> wait_for(rng() % 4);
    for (GridPoint& at : wait_for) at = {static_cast<std::int32_t>(rng() % w), static_cast<std::int32_t>(rng() % (expected.records.size() / w))};
    ReachCosts stopped;
    ASSERT_EQ(grid_flood_costs(f.grid, id, f.height_limit, f.budget, project, stopped, nullptr, nullptr, wait_for), kGridOk);
    const std::int32_t settled = stopped.settled_to.value_or(dearest);
    if (stopped.settled_to) ++stopped_early;
    for (const GridPoint& at : wait_for) {
      const std::size_t i = static_cast<std::size_t>(at.x) + w * static_cast<std::size_t>(at.y);
      ASSERT_EQ(stopped.entered(i), costs.entered(i)) << "round " << round;
    }
    for (std::size_t i = 0; i < expected.records.size(); ++i) {
      const bool known = costs.entered(i) && costs.cost(i) <= settled;
      ASSERT_EQ(stopped.entered(i), known) << "round " << round << " cell " << i;
      if (known) {
        ASSERT_EQ(stopped.keys[i], costs.keys[i]) << "round " << round << " cell " << i;
      }
    }
    for (const std::int32_t bound : {0, std::min(some, settled), settled}) {
      ASSERT_EQ(grid_flood_records(f.grid, stopped, bound), kGridOk);
      const ReachResult& got = *f.grid.units[0].reach;
      for (std::size_t i = 0; i < expected.records.size(); ++i) {
        if (expected.records[i].direction == 0 || expected.records[i].cost > bound) continue;
        ASSERT_EQ(got.records[i], expected.records[i]) << "round " << round << " bound " << bound << " cell " << i;
      }
    }
    if (stopped.settled_to) {
      ASSERT_EQ(grid_flood_records(f.grid, stopped, settled + 1), kGridNotReached);
    }
    // Its routes, to the cells it settled; none to those it did not.
    for (const std::size_t i : entered_cells) {
      if (stopped.entered(i)) {
        if (rng() % 8 == 0) same_route(stopped, i);
      } else {
        ASSERT_EQ(grid_route_records(f.grid, stopped, {static_cast<std::int32_t>(i % w), static_cast<std::int32_t>(i / w)}),
                  kGridNotReached);
      }
    }
  }
  // Both kinds of flood were held to the whole one many times over.
  EXPECT_GT(bounded, 1000u);
  EXPECT_GT(whole, 1000u);
  EXPECT_GT(stopped_early, 500u);
}

// Long detours on open ground: the case where cheaper routes of more steps keep arriving.
TEST(GridFloodOrder, OpenMapsOfMixedCostsMatchTheReference) {
  std::mt19937 rng(7);
  for (const std::int32_t side : {24, 40, 64}) {
    std::vector<GridCell> cells(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
    for (GridCell& c : cells) {
      c.height = static_cast<std::int32_t>(rng() % 4);
      c.cost = static_cast<std::int32_t>(rng() % 3);
    }
    TacticalGrid grid = grid_new(16);
    ASSERT_EQ(grid_set_cells(grid, side, side, std::move(cells)), kGridOk);
    GridUnit unit;
    unit.id = kFirstUnitId;
    unit.x = side / 3;
    unit.y = side / 2;
    grid.units.push_back(unit);
    ASSERT_EQ(grid_flood_fill(grid, unit.id, 3, 0, -1, -1, true), kGridOk);
    const ReachResult& reach = *grid.units[0].reach;
    const auto expected = reference_flood(*reach.cells, side, side, grid.units[0], 3, 0, -1, -1, std::size_t{1} << 28);
    ASSERT_TRUE(expected.has_value());
    EXPECT_TRUE(reach.records == *expected) << side << "x" << side;
  }
}

// A flood kept after units moved must be the flood made afresh: on random grids, with the flooded units
// or others moved anywhere (off the grid too), every kept reach equals a new flood's, cells and
// records alike. Two units are flooded (on a layer of costs or not), and on every other round they are
// checked against the moves with the marks around them shared. A copy of the grid made before the
// moves shares the reach tables: its tables stay those of its own units' places.
TEST(GridFloodOrder, AFloodKeptAfterMovesEqualsANewOne) {
  std::mt19937 rng(8081);
  std::size_t kept = 0, dropped = 0;
  for (int round = 0; round < 6000; ++round) {
    RandomFlood f = random_flood(rng);
    const std::size_t flooded = std::min<std::size_t>(2, f.grid.units.size());
    for (std::size_t u = 0; u < flooded; ++u)
      ASSERT_EQ(grid_flood_fill(f.grid, f.grid.units[u].id, f.height_limit, f.budget, -1, -1, true), kGridOk);
    const TacticalGrid before = f.grid;
    std::vector<GridPoint> moved;
    for (std::size_t moves = 1 + rng() % 2; moves > 0; --moves) {
      GridUnit& mover = f.grid.units[rng() % 4 == 0 ? 0 : rng() % f.grid.units.size()];
      moved.push_back({mover.x, mover.y});
      mover.x = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(f.grid.width + 1)) - (rng() % 8 == 0 ? f.grid.width + 1 : 0);
      mover.y = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(f.grid.height));
      moved.push_back({mover.x, mover.y});
    }
    MovedCellMarks marks;
    for (std::size_t u = 0; u < flooded; ++u) {
      const std::int32_t id = f.grid.units[u].id;
      if (!grid_reach_outlasts_moves(f.grid, id, moved, round % 2 == 0 ? &marks : nullptr)) {
        ++dropped;
        continue;
      }
      ++kept;
      TacticalGrid fresh = f.grid;
      ASSERT_EQ(grid_flood_fill(fresh, id, f.height_limit, f.budget, -1, -1, true), kGridOk);
      const ReachResult& reach = *f.grid.units[u].reach;
      const ReachResult& expected = *fresh.units[u].reach;
      ASSERT_TRUE(*reach.cells == *expected.cells) << "round " << round << " unit " << u;
      ASSERT_TRUE(reach.records == expected.records) << "round " << round << " unit " << u;
      TacticalGrid earlier = before;
      ASSERT_EQ(grid_flood_fill(earlier, id, f.height_limit, f.budget, -1, -1, true), kGridOk);
      ASSERT_TRUE(*before.units[u].reach->cells == *earlier.units[u].reach->cells) << "round " << round << " unit " << u;
    }
  }
  EXPECT_GT(kept, 300u);
  EXPECT_GT(dropped, 3000u);
}

// Floods with kept work (FloodReuse) over one grid whose units keep changing, as an evaluation's are:
// on random grids, units move (off the grid too) or change their zone bits and heights where they
// stand; every held flood is told and flooded again when it does not hold (a kept one takes the new
// marks into its own cells, or a copy of them); then a unit is flooded. Each flood, with zones or not,
// leaves the cells, records and work of the same flood made alone on a copy, and so does every flood
// found to hold after the moves.
TEST(GridFloodOrder, FloodsOfAGridWhoseUnitsChangeEqualFreshOnes) {
  std::mt19937 rng(4242);
  const auto pick = [&rng](std::int32_t low, std::int32_t high) {
    return static_cast<std::int32_t>(low + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(high - low + 1)));
  };
  for (int round = 0; round < 300; ++round) {
    RandomFlood f = random_flood(rng);
    TacticalGrid& grid = f.grid;
    const auto any_unit = [&]() -> GridUnit& {
      return grid.units[static_cast<std::size_t>(pick(0, static_cast<std::int32_t>(grid.units.size()) - 1))];
    };
    FloodReuse kept;
    MovedCellMarks marks;
    // The flood each unit's reach holds (height limit, budget, zones), by the unit's place.
    std::vector<std::tuple<std::int32_t, std::int32_t, bool>> made(grid.units.size());
    const auto place_of = [&grid](std::int32_t id) {
      return static_cast<std::size_t>(find_grid_unit(grid.units, id) - grid.units.data());
    };
    const auto flood = [&](std::int32_t id, std::int32_t height_limit, std::int32_t budget, bool zones, const std::string& where) {
      made[place_of(id)] = {height_limit, budget, zones};
      TacticalGrid fresh = grid;
      for (GridUnit& u : fresh.units) u.reach.reset();
      std::array<std::uint64_t, 2> bytes{};
      ASSERT_EQ(grid_flood_fill(grid, id, height_limit, budget, -1, -1, zones, &bytes[0], &kept), kGridOk);
      ASSERT_EQ(grid_flood_fill(fresh, id, height_limit, budget, -1, -1, zones, &bytes[1]), kGridOk);
      ASSERT_EQ(bytes[0], bytes[1]) << where;
      const ReachResult& got = *find_grid_unit(grid.units, id)->reach;
      const ReachResult& expected = *find_grid_unit(fresh.units, id)->reach;
      ASSERT_TRUE(*got.cells == *expected.cells) << where;
      ASSERT_TRUE(got.records == expected.records) << where;
    };
    for (int step = 0; step < 10; ++step) {
      const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
      std::vector<GridPoint> moved;
      if (pick(0, 2) != 0) {
        for (std::int32_t moves = pick(1, 2); moves > 0; --moves) {
          GridUnit& mover = any_unit();
          moved.push_back({mover.x, mover.y});
          mover.x = pick(-1, grid.width - 1);
          mover.y = pick(0, grid.height - 1);
          moved.push_back({mover.x, mover.y});
        }
      } else {
        GridUnit& changed = any_unit();
        changed.zone_mask = pick(0, 15);
        changed.zone_height = pick(-1, 3);
        moved.push_back({changed.x, changed.y});
      }
      marks.clear();
      for (GridUnit& unit : grid.units) {
        // Only floods with zones are held across moves (their reach says by what rules they moved).
        if (!unit.reach || !unit.reach->run) continue;
        if (grid_reach_outlasts_moves(grid, unit.id, moved, pick(0, 1) == 0 ? &marks : nullptr)) {
          const auto [height_limit, budget, zones] = made[place_of(unit.id)];
          TacticalGrid fresh = grid;
          for (GridUnit& u : fresh.units) u.reach.reset();
          ASSERT_EQ(grid_flood_fill(fresh, unit.id, height_limit, budget, -1, -1, zones), kGridOk);
          const ReachResult& expected = *find_grid_unit(fresh.units, unit.id)->reach;
          ASSERT_TRUE(*unit.reach->cells == *expected.cells) << where << " held";
          ASSERT_TRUE(unit.reach->records == expected.records) << where << " held";
          continue;
        }
        flood(unit.id, f.height_limit, f.budget, true, where + " again");
        if (::testing::Test::HasFatalFailure()) return;
      }
      flood(any_unit().id, pick(0, 9) == 0 ? pick(-1, 0) : pick(1, 5), pick(0, 2) == 0 ? pick(-2, 0) : pick(1, 3 * (grid.width + grid.height)),
            pick(0, 4) != 0, where);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Floods that share what a caller keeps (FloodReuse) must leave what floods made alone leave: chains of
// random floods of any unit on two grids (of their own sizes, or of one size with other heights and
// costs) and on a copy of the first, the three alive at once and sharing one FloodReuse, with units
// moved and reach tables handed between the grids' units in between (as the planning pass lends its
// grid's tables to its copy). Each flood is a whole one, or costs (some stopped early) and records to a
// bound or of one route, with budgets, height limits, targets and zones drawn per flood. Every result and
// the work it counts equal those of the same calls made on a copy of the grid with fresh buffers, and a
// whole flood's records the reference's.
TEST(GridFloodOrder, FloodsSharingScratchEqualFreshOnes) {
  std::mt19937 rng(5150);
  const auto pick = [&rng](std::int32_t low, std::int32_t high) {
    return static_cast<std::int32_t>(low + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(high - low + 1)));
  };
  std::size_t compared = 0, monotone = 0, bounded = 0;
  for (int round = 0; round < 1500; ++round) {
    RandomFlood first = random_flood(rng);
    RandomFlood second = random_flood(rng);
    if (pick(0, 1) == 0) {  // the same size and units, other heights and costs
      second.grid = first.grid;
      for (GridCell& cell : second.grid.cells) {
        cell.height = pick(0, 6);
        cell.cost = pick(-1, 5);
      }
    }
    TacticalGrid copy = first.grid;
    std::array<TacticalGrid*, 3> grids{&first.grid, &second.grid, &copy};
    FloodReuse kept;
    for (int step = 0; step < 8; ++step) {
      TacticalGrid& grid = *grids[static_cast<std::size_t>(pick(0, 2))];
      switch (pick(0, 3)) {
        case 0: {  // a unit moves, possibly off the grid
          GridUnit& mover = grid.units[static_cast<std::size_t>(pick(0, static_cast<std::int32_t>(grid.units.size()) - 1))];
          mover.x = pick(-1, grid.width - 1);
          mover.y = pick(0, grid.height - 1);
          break;
        }
        case 1: {  // reach tables change hands between two grids' units at the same place
          TacticalGrid& other = *grids[static_cast<std::size_t>(pick(0, 2))];
          if (&other == &grid) break;
          for (std::size_t u = 0; u < std::min(grid.units.size(), other.units.size()); ++u)
            std::swap(grid.units[u].reach, other.units[u].reach);
          break;
        }
        default: break;
      }
      const GridUnit& unit = grid.units[static_cast<std::size_t>(pick(0, static_cast<std::int32_t>(grid.units.size()) - 1))];
      const std::int32_t height_limit = pick(0, 9) == 0 ? pick(-1, 0) : pick(1, 5);
      const std::int32_t budget = pick(0, 2) == 0 ? pick(-2, 0) : pick(1, 3 * (grid.width + grid.height));
      const bool zones = pick(0, 3) != 0;
      TacticalGrid fresh = grid;
      for (GridUnit& u : fresh.units) u.reach.reset();
      const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
      std::array<std::uint64_t, 2> bytes{};  // the work each flood counts, which the pass's budget adds up
      if (pick(0, 2) == 0) {
        std::vector<GridPoint> wait_for(static_cast<std::size_t>(pick(0, 3)));
        for (GridPoint& at : wait_for) at = {pick(0, grid.width - 1), pick(0, grid.height - 1)};
        const auto waited = pick(0, 1) == 0 ? std::optional(std::span<const GridPoint>(wait_for)) : std::nullopt;
        ReachCosts shared, alone;
        ASSERT_EQ(grid_flood_costs(grid, unit.id, height_limit, budget, zones, shared, &bytes[0], &kept, waited),
                  grid_flood_costs(fresh, unit.id, height_limit, budget, zones, alone, &bytes[1], nullptr, waited));
        ASSERT_EQ(bytes[0], bytes[1]) << where;
        ASSERT_TRUE(*shared.cells == *alone.cells && shared.keys == alone.keys && shared.marks == alone.marks) << where;
        ASSERT_EQ(shared.settled_to, alone.settled_to) << where;
        // Records to a bound, or those of one route (to a cell that may lie outside the grid or the flood).
        const std::int32_t bound = pick(-1, 2 * (grid.width + grid.height));
        const bool one_route = pick(0, 1) == 0;
        const GridPoint to{pick(-1, grid.width), pick(-1, grid.height)};
        const GridStatus status = one_route ? grid_route_records(grid, shared, to, &bytes[0], &kept)
                                            : grid_flood_records(grid, shared, bound, &bytes[0], &kept);
        ASSERT_EQ(status, one_route ? grid_route_records(fresh, alone, to, &bytes[1]) : grid_flood_records(fresh, alone, bound, &bytes[1]))
            << where;
        ASSERT_EQ(bytes[0], bytes[1]) << where;
        if (status == kGridNotReached) continue;  // past a stopped pass: each reach is left as it was
        const GridUnit& flooded = *find_grid_unit(grid.units, unit.id);
        const GridUnit& expected = *find_grid_unit(fresh.units, unit.id);
        ASSERT_EQ(flooded.reach.has_value(), expected.reach.has_value()) << where;
        if (flooded.reach) {
          ASSERT_TRUE(same_reach(*flooded.reach, *expected.reach)) << where;
        }
        ++bounded;
        continue;
      }
      const GridPoint target = pick(0, 3) == 0 ? GridPoint{pick(-1, grid.width), pick(-1, grid.height)} : GridPoint{-1, -1};
      ASSERT_EQ(grid_flood_fill(fresh, unit.id, height_limit, budget, target.x, target.y, zones, &bytes[1]), kGridOk);
      ASSERT_EQ(grid_flood_fill(grid, unit.id, height_limit, budget, target.x, target.y, zones, &bytes[0], &kept), kGridOk);
      ASSERT_EQ(bytes[0], bytes[1]) << where;
      const ReachResult& reach = *find_grid_unit(grid.units, unit.id)->reach;
      ASSERT_TRUE(same_reach(reach, *find_grid_unit(fresh.units, unit.id)->reach)) << where;
      const GridUnit& flooded = *find_grid_unit(grid.units, unit.id);
      const auto reference = reference_flood(*reach.cells, reach.width, reach.height, flooded, height_limit, budget, target.x,
                                             target.y, 200000);
      if (!reference) continue;
      ++compared;
      if (flood_costs_are_monotone(*reach.cells, flooded.movement, height_limit)) ++monotone;
      ASSERT_TRUE(reach.records == *reference) << where;
    }
  }
  // Most shared floods took the cheapest-first pass and its kept arrays, and many took costs and
  // bounded records.
  EXPECT_GT(monotone, compared / 4);
  EXPECT_GT(bounded, 1000u);
}

// Grids on which the moves mostly cost alike: one cost for every cell (a layer may add one cost to all),
// heights within one level or, for a flat-cost unit, any heights. Some get one cell of another cost, one
// cell two or more levels up, an obstacle height or a layer over part of the grid, so that the moves
// differ again, or one cell far up with a height limit that lets a flat-cost unit climb to it at the
// same cost; walls, closed cells, other units' zones, budgets, height limits (0 with a level between
// neighbours forbids some moves), walled starts and starts off the grid are drawn too.
RandomFlood alike_flood(std::mt19937& rng) {
  auto pick = [&rng](std::int32_t low, std::int32_t high) {
    return static_cast<std::int32_t>(low + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(high - low + 1)));
  };
  RandomFlood f;
  const std::int32_t w = pick(3, 20), h = pick(3, 20);
  const bool flat = pick(0, 3) == 0;
  const std::int32_t cost = pick(0, 3), base = pick(0, 5), span = flat ? pick(0, 6) : pick(0, 1);
  const std::int32_t walls = pick(0, 4), closed = pick(0, 1), zones = pick(0, 2);
  std::vector<GridCell> cells(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (GridCell& c : cells) {
    c.height = base + pick(0, span);
    c.cost = cost;
    if (pick(0, 29) < walls) c.flags |= kCellWall;
    if (pick(0, 29) < closed) c.flags |= pick(0, 1) == 0 ? 4 : 8;
    if (pick(0, 29) < zones) c.zones |= 1 << pick(0, 3);
  }
  GridCell& odd = cells[static_cast<std::size_t>(pick(0, w * h - 1))];
  const std::int32_t unlike = pick(0, 7);
  if (unlike == 0) odd.cost = cost + pick(1, 3);
  if (unlike == 1 && cost > 0) odd.cost = cost - 1;
  if (unlike == 2) odd.height += pick(2, 4);
  if (unlike == 3) odd.zones |= pick(1, 3) << 28;
  if (unlike == 6) odd.height += pick(100, 300);
  f.grid = grid_new(16);
  EXPECT_EQ(grid_set_cells(f.grid, w, h, std::move(cells)), kGridOk);
  GridUnit unit;
  unit.id = kFirstUnitId;
  unit.x = pick(0, 19) == 0 ? -1 : pick(0, w - 1);
  unit.y = pick(0, h - 1);
  if (unit.x >= 0 && pick(0, 14) == 0) f.grid.cells[static_cast<std::size_t>(unit.x + w * unit.y)].flags |= pick(0, 1) == 0 ? kCellWall : 4;
  unit.zone_mask = pick(0, 3);
  unit.movement = (flat ? kMoveFlatCost : 0) | (pick(0, 2) == 0 ? kMoveIgnoresZones : 0) | (pick(0, 29) == 0 ? kMoveFlying : 0);
  unit.zone_height = pick(-1, 2);
  f.grid.units.push_back(unit);
  for (std::int32_t i = pick(0, 4); i > 0; --i) {
    GridUnit other;
    other.id = kFirstUnitId + i;
    other.x = pick(0, w - 1);
    other.y = pick(0, h - 1);
    other.zone_mask = pick(0, 15);
    other.zone_height = pick(-1, 3);
    f.grid.units.push_back(other);
  }
  if (unlike == 4 || unlike == 5) {  // over the whole grid, or over part of it
    std::vector<std::int32_t> costs(static_cast<std::size_t>(unlike == 4 ? w * h : pick(1, w * h - 1)), pick(1, 2));
    const auto layer = grid_push_layer(f.grid, costs);
    EXPECT_TRUE(layer.has_value());
    f.grid.units[0].layer_id = *layer;
  }
  f.height_limit = unlike == 6 ? pick(100, 400) : pick(0, 9) == 0 ? pick(-1, 0) : pick(1, 4);
  f.budget = pick(0, 1) == 0 ? 0 : pick(1, 2 * (w + h));
  return f;
}

// The moves that enter cell `i` of a whole flood at its least (cost, climb), from its records and cells
// by the rules: bit k where the neighbour a move in direction k comes from was entered and moved on
// from, the move's height difference is within the limit, and that neighbour's cost and climb plus the
// move's make the cell's.
std::uint8_t least_moves_in(const ReachResult& reach, const GridUnit& unit, std::int32_t height_limit, std::int32_t budget,
                            std::size_t i) {
  const auto w = static_cast<std::size_t>(reach.width);
  const auto x = static_cast<std::int32_t>(i % w), y = static_cast<std::int32_t>(i / w);
  const std::int32_t foreign = (unit.movement & kMoveIgnoresZones) != 0 ? 0 : (~unit.zone_mask & 0xFF);
  const std::int32_t left_at_start = budget > 0 ? budget : 2147483647;
  const std::int32_t to_height = effective_height((*reach.cells)[i]);
  const ReachRecord& here = reach.records[i];
  const std::int32_t dx[4] = {0, 0, -1, 1}, dy[4] = {-1, 1, 0, 0};
  std::uint8_t moves = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::int32_t fx = x - dx[k], fy = y - dy[k];
    if (fx < 0 || fy < 0 || fx >= reach.width || fy >= reach.height) continue;
    const std::size_t j = static_cast<std::size_t>(fx) + w * static_cast<std::size_t>(fy);
    const ReachRecord& from = reach.records[j];
    if (from.direction == 0) continue;
    const bool start = fx == unit.x && fy == unit.y;
    if (!start && (left_at_start - from.cost == 0 || ((*reach.cells)[j].zones & foreign) != 0)) continue;
    const std::int32_t d = std::abs(to_height - effective_height((*reach.cells)[j]));
    if (d > height_limit) continue;
    const std::int32_t step = (*reach.cells)[i].cost + ((unit.movement & kMoveFlatCost) != 0 ? 1 : std::max(d, 1));
    if (from.cost + step == here.cost && from.climb + d == here.climb) moves |= static_cast<std::uint8_t>(1u << k);
  }
  return moves;
}

// The cost pass where its moves mostly cost alike, against the whole flood: every cell's reached,
// entered, cost and climb and the moves entering it at its least key agree, and so do the records taken
// to the dearest cost; made alone, with what a caller keeps and again with that kept. A pass stopped once
// some cells are settled knows the cells up to the least cost by which all of them are, with the whole
// pass's keys and moves, and stops there unless nothing dearer is left.
TEST(GridFloodOrder, CostsOfMovesAlikeMatchTheFullFlood) {
  std::mt19937 rng(4242);
  std::size_t compared = 0, stopped_early = 0;
  for (int round = 0; round < 5000; ++round) {
    RandomFlood f = alike_flood(rng);
    const bool project = rng() % 3 != 0;
    const GridUnit& unit = f.grid.units[0];
    TacticalGrid full = f.grid;
    ASSERT_EQ(grid_flood_fill(full, unit.id, f.height_limit, f.budget, -1, -1, project), kGridOk);
    const ReachResult& expected = *full.units[0].reach;
    const auto w = static_cast<std::size_t>(expected.width);
    std::vector<GridPoint> wait_for(rng() % 4);
    for (GridPoint& at : wait_for) at = {static_cast<std::int32_t>(rng() % w), static_cast<std::int32_t>(rng() % (expected.records.size() / w))};
    // The least cost by which every waited cell a ground unit may enter is settled; none if one is never.
    std::optional<std::int32_t> all_settled = 0;
    for (const GridPoint& at : wait_for) {
      const std::size_t i = static_cast<std::size_t>(at.x) + w * static_cast<std::size_t>(at.y);
      if (((*expected.cells)[i].flags & (kCellWall | kCellClosed | kCellOccupied)) != 0) continue;
      if (expected.records[i].direction == 0) all_settled.reset();
      if (all_settled) all_settled = std::max(*all_settled, expected.records[i].cost);
    }
    FloodReuse kept;
    for (FloodReuse* const reuse : {static_cast<FloodReuse*>(nullptr), &kept, &kept}) {
      ReachCosts costs;
      ASSERT_EQ(grid_flood_costs(f.grid, unit.id, f.height_limit, f.budget, project, costs, nullptr, reuse), kGridOk);
      if (costs.whole_records || !costs.holds_flood()) break;
      ++compared;
      ASSERT_TRUE(*costs.cells == *expected.cells) << "round " << round;
      std::int32_t dearest = 0;
      for (std::size_t i = 0; i < expected.records.size(); ++i) {
        const ReachRecord& r = expected.records[i];
        const std::string where = "round " + std::to_string(round) + " cell " + std::to_string(i % w) + "," + std::to_string(i / w);
        ASSERT_EQ((std::array{costs.reached(i), costs.entered(i)}), (std::array{r.reached != 0, r.direction != 0})) << where;
        ASSERT_EQ((std::array{costs.cost(i), costs.climb(i)}), (std::array{r.cost, r.climb})) << where;
        if (r.direction == 0) continue;
        dearest = std::max(dearest, r.cost);
        const bool start = static_cast<std::int32_t>(i % w) == unit.x && static_cast<std::int32_t>(i / w) == unit.y;
        if (!start) {
          ASSERT_EQ(costs.marks[i] & kReachCameTo, least_moves_in(expected, unit, f.height_limit, f.budget, i)) << where;
        }
      }
      ASSERT_EQ(grid_flood_records(f.grid, costs, dearest), kGridOk);
      for (std::size_t i = 0; i < expected.records.size(); ++i) {
        if (expected.records[i].direction == 0) continue;
        ASSERT_EQ(f.grid.units[0].reach->records[i], expected.records[i]) << "round " << round << " cell " << i;
      }

      ReachCosts stopped;
      ASSERT_EQ(grid_flood_costs(f.grid, unit.id, f.height_limit, f.budget, project, stopped, nullptr, reuse, wait_for), kGridOk);
      if (stopped.settled_to) {
        ++stopped_early;
        ASSERT_EQ(stopped.settled_to, all_settled) << "round " << round;
      } else if (all_settled) {
        ASSERT_TRUE(std::ranges::none_of(expected.records, [&](const ReachRecord& r) { return r.direction != 0 && r.cost > *all_settled; }))
            << "round " << round;
      }
      const std::int32_t settled = stopped.settled_to.value_or(dearest);
      for (std::size_t i = 0; i < expected.records.size(); ++i) {
        if (!costs.entered(i) || costs.cost(i) > settled) {
          ASSERT_FALSE(stopped.entered(i)) << "round " << round << " cell " << i;
          continue;
        }
        // A start no ground move enters is marked came to by its neighbours' moves, which a stopped pass
        // may not have made yet.
        const bool start = static_cast<std::int32_t>(i % w) == unit.x && static_cast<std::int32_t>(i / w) == unit.y;
        const std::uint8_t read = start ? kReachEntered : 0xFF;
        ASSERT_EQ((std::array{stopped.keys[i], static_cast<std::uint64_t>(stopped.marks[i] & read)}),
                  (std::array{costs.keys[i], static_cast<std::uint64_t>(costs.marks[i] & read)}))
            << "round " << round << " cell " << i;
      }
    }
  }
  EXPECT_GT(compared, 6000u);
  EXPECT_GT(stopped_early, 1000u);
}

// Costs alone against the pass with climbs, where the moves mostly cost alike: asked for costs only, a
// pass (whole, or stopped once some cells are settled; alone or with what a caller keeps) knows the same
// cells as the pass with climbs, with the same costs, listing, neighbours struck from, settled cost and
// work, and the route to any cell it settled takes the same records, work and route. When it leaves out
// the moves, records up to a cost are not taken from it.
TEST(GridFloodOrder, CostsAloneAnswerAsThePassWithClimbs) {
  std::mt19937 rng(7171);
  std::size_t alone = 0, stopped = 0, routes = 0;
  for (int round = 0; round < 5000; ++round) {
    RandomFlood f = alike_flood(rng);
    // Mostly the free pass the planner asks for: no budget, no zones.
    const bool project = rng() % 4 == 0;
    const std::int32_t budget = rng() % 4 == 0 ? f.budget : 0;
    const GridUnit& unit = f.grid.units[0];
    const auto w = static_cast<std::size_t>(f.grid.width);
    // A start marked occupied, which its neighbours' moves come to.
    if (unit.x >= 0 && rng() % 8 == 0) f.grid.cells[static_cast<std::size_t>(unit.x) + w * static_cast<std::size_t>(unit.y)].flags |= kCellOccupied;
    std::vector<GridPoint> wait_for(rng() % 4);
    for (GridPoint& at : wait_for) at = {static_cast<std::int32_t>(rng() % w), static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(f.grid.height))};
    const auto waited = rng() % 2 == 0 ? std::optional(std::span<const GridPoint>(wait_for)) : std::nullopt;
    FloodReuse kept;
    for (FloodReuse* const reuse : {static_cast<FloodReuse*>(nullptr), &kept}) {
      const std::string where = "round " + std::to_string(round) + (reuse != nullptr ? " kept" : "");
      ReachCosts costs, keys;
      std::array<std::uint64_t, 2> bytes{};
      ASSERT_EQ(grid_flood_costs(f.grid, unit.id, f.height_limit, budget, project, costs, &bytes[0], reuse, waited, true),
                grid_flood_costs(f.grid, unit.id, f.height_limit, budget, project, keys, &bytes[1], reuse, waited))
          << where;
      ASSERT_EQ(bytes[0], bytes[1]) << where;
      ASSERT_EQ(costs.settled_to, keys.settled_to) << where;
      ASSERT_EQ(costs.whole_records, keys.whole_records) << where;
      ASSERT_TRUE(keys.moves_known) << where;
      if (!costs.holds_flood()) break;
      if (!costs.moves_known) ++alone;
      if (!costs.moves_known && costs.settled_to) ++stopped;
      ASSERT_TRUE(*costs.cells == *keys.cells) << where;
      for (std::size_t i = 0; i < costs.marks.size(); ++i) {
        const auto x = static_cast<std::int32_t>(i % w), y = static_cast<std::int32_t>(i / w);
        const std::string cell = where + " cell " + std::to_string(x) + "," + std::to_string(y);
        ASSERT_EQ((std::array{costs.entered(i), costs.lists(i)}), (std::array{keys.entered(i), keys.lists(i)})) << cell;
        ASSERT_EQ(costs.cost(i), keys.cost(i)) << cell;
        // A stopped pass says of the cells it did not settle only that they are not among those.
        if (!keys.settled_to) {
          ASSERT_EQ(costs.reached(i), keys.reached(i)) << cell;
        }
        const auto beside = strike_neighbours(costs, x, y);
        ASSERT_TRUE(beside);
        ASSERT_EQ(*beside, strike_neighbours(keys, x, y).value()) << cell;
      }
      std::vector<std::uint64_t> listed[2];
      ASSERT_EQ(listed_cost_keys(costs, listed[0]), listed_cost_keys(keys, listed[1])) << where;
      ASSERT_EQ(listed[0], listed[1]) << where;
      if (!costs.moves_known) {
        ASSERT_EQ(grid_flood_records(f.grid, costs, 0), kGridNoReach) << where;
      }
      // Routes to a few cells it settled (its start, a random one, the dearest), and to one it did not
      // enter, each on its own copy of the grid.
      std::vector<std::size_t> entered;
      for (std::size_t i = 0; i < costs.marks.size(); ++i)
        if (costs.entered(i)) entered.push_back(i);
      std::vector<std::size_t> to;
      if (!entered.empty()) {
        to.push_back(entered[rng() % entered.size()]);
        to.push_back(*std::ranges::max_element(entered, {}, [&](std::size_t i) { return costs.cost(i); }));
        to.push_back(entered.front());
      }
      if (entered.size() < costs.marks.size()) to.push_back(rng() % costs.marks.size());
      for (const std::size_t i : to) {
        const GridPoint at{static_cast<std::int32_t>(i % w), static_cast<std::int32_t>(i / w)};
        TacticalGrid mine = f.grid, theirs = f.grid;
        const GridStatus status = grid_route_records(mine, costs, at, &bytes[0], reuse);
        ASSERT_EQ(status, grid_route_records(theirs, keys, at, &bytes[1], reuse)) << where << " to " << i;
        ASSERT_EQ(bytes[0], bytes[1]) << where << " to " << i;
        if (status != kGridOk) continue;
        ++routes;
        const GridUnit& got = *find_grid_unit(mine.units, unit.id);
        const GridUnit& expected = *find_grid_unit(theirs.units, unit.id);
        ASSERT_EQ(got.reach.has_value(), expected.reach.has_value()) << where << " to " << i;
        if (!got.reach) continue;
        ASSERT_TRUE(same_reach(*got.reach, *expected.reach)) << where << " to " << i;
        ASSERT_EQ(route_cells_to_cell(mine.units, unit.id, at.x, at.y), route_cells_to_cell(theirs.units, unit.id, at.x, at.y))
            << where << " to " << i;
      }
    }
  }
  // The costs alone were held to the other pass many times over, stopped too, and so were their routes.
  EXPECT_GT(alone, 1000u);
  EXPECT_GT(stopped, 300u);
  EXPECT_GT(routes, 10000u);
}

}  // namespace
}  // namespace quillmere::vm
