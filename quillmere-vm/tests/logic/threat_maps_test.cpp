// Threat maps: the cells a unit strikes from where it can move, the side of each strike, splash, the
// doubled budget of kind 0 profiles, one entry per profile, and the thread's cap on map memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quillmere-vm/src/logic/grid_reach.hpp"
#include "quillmere-vm/src/logic/logic_state.hpp"
#include "quillmere-vm/src/logic/threat_maps.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/logic/logic_fixtures.hpp"

namespace quillmere::vm {
namespace {

using testing::art_grid;
using Slots = std::array<std::int32_t, kThreatSlots>;

constexpr std::int32_t kThreatUnit = kFirstUnitId;

Slots slots_at(const StrikeMap& map, const TacticalGrid& grid, std::int32_t x, std::int32_t y) {
  Slots out{};
  const std::size_t at = kThreatSlots * static_cast<std::size_t>(x + grid.width * y);
  for (std::size_t s = 0; s < kThreatSlots; ++s) out[s] = (*map)[at + s];
  return out;
}

// The struck cells of a map as art: '*' struck, '.' not.
std::vector<std::string> threat_art(const StrikeMap& map, const TacticalGrid& grid) {
  std::vector<std::string> rows;
  for (std::int32_t y = 0; y < grid.height; ++y) {
    std::string row;
    for (std::int32_t x = 0; x < grid.width; ++x) row += slots_at(map, grid, x, y)[0] != 0 ? '*' : '.';
    rows.push_back(row);
  }
  return rows;
}

TEST(ThreatMaps, SidesOfStrikes) {
  // From its own cell (a budget of 0 leaves no other cell within it), range 2 along a row.
  TacticalGrid grid = art_grid({"00000"}, 0, 0);
  const AttackProfile profile{0, 2, 0, 0, 0};
  unit_threat_maps(grid, kThreatUnit, 9, 0, std::span(&profile, 1), false, false);
  ASSERT_EQ(grid.units[0].threat_maps.size(), 1u);
  const ThreatMap& entry = grid.units[0].threat_maps[0];
  EXPECT_EQ(entry.profile, profile);
  EXPECT_EQ(entry.far, nullptr);  // far was not asked for
  EXPECT_EQ(threat_art(entry.near, grid), std::vector<std::string>{".**.."});
  // Two cells right of the attacker: struck from the left.
  EXPECT_EQ(slots_at(entry.near, grid, 2, 0), (Slots{1, 0, 0, 1, 0, 0, 0}));

  // The side of a point seen from a cell, by the direction angle.
  const struct {
    GridPoint from, to;
    std::int32_t side;
  } sides[] = {{{2, 2}, {2, 0}, 1}, {{2, 2}, {3, 1}, 1}, {{2, 2}, {2, 4}, 2}, {{2, 2}, {0, 2}, 3},
               {{2, 2}, {1, 1}, 3}, {{2, 2}, {4, 2}, 4}, {{2, 2}, {3, 3}, 4}, {{2, 2}, {2, 2}, 4}};
  for (const auto& s : sides) EXPECT_EQ(threat_side(s.from.x, s.from.y, s.to.x, s.to.y), s.side) << s.to.x << "," << s.to.y;
  // The quarter the direction angle falls in, for pairs near and far apart wherever they lie.
  const auto side_of_angle = [](GridPoint from, GridPoint to) {
    const std::int32_t degrees = grid_direction_angle(from, to) >> 16;
    return degrees >= 45 && degrees < 135 ? 1 : degrees >= 225 && degrees < 315 ? 2 : degrees >= 135 && degrees < 225 ? 3 : 4;
  };
  std::mt19937 rng(45);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  for (int k = 0; k < 4000; ++k) {
    const std::int32_t reach = k % 2 == 0 ? 17 : 3000;
    const GridPoint from{pick(-5000, 5000), pick(-5000, 5000)};
    const GridPoint to{from.x + pick(-reach, reach), from.y + pick(-reach, reach)};
    EXPECT_EQ(threat_side(from.x, from.y, to.x, to.y), side_of_angle(from, to)) << from.x << "," << from.y << " to " << to.x << "," << to.y;
  }
}

TEST(ThreatMaps, SplashMarksTheNeighboursFromTheStruckCell) {
  // Range 1 from (0, 1) strikes only (1, 1): the cells above and below the attacker are too high to be
  // targets. Splash 1 around (1, 1) then reaches its four neighbours, the attacker's cell among them.
  TacticalGrid grid = art_grid({"000", "000", "000"}, 0, 1);
  grid.cells[0].height = 40;
  grid.cells[6].height = 40;
  const AttackProfile profile{0, 1, 0, 0, 1};
  unit_threat_maps(grid, kThreatUnit, 9, 0, std::span(&profile, 1), false, false);
  ASSERT_EQ(grid.units[0].threat_maps.size(), 1u);
  const StrikeMap& map = grid.units[0].threat_maps[0].near;
  EXPECT_EQ(threat_art(map, grid), (std::vector<std::string>{".*.", "***", ".*."}));
  EXPECT_EQ(slots_at(map, grid, 1, 1), (Slots{1, 0, 0, 1, 0, 0, 0}));  // from the attacker, on its left
  EXPECT_EQ(slots_at(map, grid, 1, 0), (Slots{1, 0, 1, 0, 0, 0, 0}));  // from the struck cell, below it
  EXPECT_EQ(slots_at(map, grid, 1, 2), (Slots{1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(slots_at(map, grid, 0, 1), (Slots{1, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(slots_at(map, grid, 2, 1), (Slots{1, 0, 0, 1, 0, 0, 0}));

  // A splash carries strikes past the range: from (0, 0), range 3 and splash 2 reach (5, 0) by way of
  // the struck cell (3, 0); the cells worked out alone, with a caller's scanner or without, agree.
  TacticalGrid row = art_grid({"0000000000"}, 0, 0);
  const AttackProfile far{0, 3, 0, 0, 2};
  unit_threat_maps(row, kThreatUnit, 9, 0, std::span(&far, 1), false, false);
  ASSERT_EQ(row.units[0].threat_maps.size(), 1u);
  const StrikeMap far_map = row.units[0].threat_maps[0].near;  // threat_at empties the unit's cache
  EXPECT_EQ(threat_art(far_map, row), std::vector<std::string>{"******...."});
  EXPECT_EQ(slots_at(far_map, row, 5, 0), (Slots{1, 0, 0, 1, 0, 0, 0}));
  FireScanner kept(row);
  kept.remember_strikes();
  for (std::int32_t x = 0; x < row.width; ++x) {
    const Slots whole = slots_at(far_map, row, x, 0);
    const ThreatCell expected{whole[0], whole[1], whole[2], whole[3], whole[4]};
    ThreatMapLimits limits;
    EXPECT_EQ(threat_at(row, kThreatUnit, 9, 0, far, false, {x, 0}, limits), expected) << x;
    EXPECT_EQ(threat_at(row, kThreatUnit, 9, 0, far, false, {x, 0}, limits, {&kept, true}), expected) << x;
  }

  // A negative splash marks nothing.
  const AttackProfile none{0, 1, 0, 0, -1};
  unit_threat_maps(grid, kThreatUnit, 9, 0, std::span(&none, 1), false, false);
  EXPECT_EQ(threat_art(grid.units[0].threat_maps[0].near, grid), (std::vector<std::string>{"...", "...", "..."}));
}

TEST(ThreatMaps, DoubledBudgetOnlyForKindZero) {
  // Budget 2 along a row: cells 0..2 are within it, 3 and 4 only within twice it.
  TacticalGrid grid = art_grid({"000000"}, 0, 0);
  const std::vector<AttackProfile> profiles = {{0, 1, 0, 0, 0}, {1, 1, 0, 0, 0}, {0, 1, 0, 0, 0}};
  unit_threat_maps(grid, kThreatUnit, 9, 2, profiles, false, true);
  const std::vector<ThreatMap>& cache = grid.units[0].threat_maps;
  ASSERT_EQ(cache.size(), 2u);  // the repeated profile is mapped once
  EXPECT_EQ(cache[0].profile, profiles[0]);
  EXPECT_EQ(cache[1].profile, profiles[1]);
  EXPECT_EQ(threat_art(cache[0].near, grid), std::vector<std::string>{"****.."});
  ASSERT_NE(cache[0].far, nullptr);
  EXPECT_EQ(threat_art(cache[0].far, grid), std::vector<std::string>{"..****"});
  EXPECT_EQ(threat_art(cache[1].near, grid), std::vector<std::string>{"****.."});
  EXPECT_EQ(cache[1].far, nullptr);
  // The next call replaces the cache; the flood it made stays in the unit.
  unit_threat_maps(grid, kThreatUnit, 9, 2, std::span(profiles).first(1), false, true);
  EXPECT_EQ(grid.units[0].threat_maps.size(), 1u);
  EXPECT_TRUE(grid.units[0].reach.has_value());
  // No such unit: nothing changes.
  unit_threat_maps(grid, kThreatUnit + 1, 9, 2, profiles, false, true);
  EXPECT_EQ(grid.units[0].threat_maps.size(), 1u);
}

TEST(ThreatMaps, ClonesShareTheMaps) {
  TacticalGrid grid = art_grid({"000"}, 0, 0);
  const AttackProfile profile{0, 1, 0, 0, 0};
  unit_threat_maps(grid, kThreatUnit, 9, 1, std::span(&profile, 1), false, true);
  const std::optional<TacticalGrid> copy = grid_clone(grid);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->units[0].threat_maps.size(), 1u);
  EXPECT_EQ(copy->units[0].threat_maps[0].near, grid.units[0].threat_maps[0].near);
  EXPECT_EQ(copy->units[0].threat_maps[0].far, grid.units[0].threat_maps[0].far);
}

TEST(ThreatMaps, MapsAreHeldWithinTheThreadsCap) {
  testing::LogCapture log;
  LogicState logic;
  logic.grids.push_back({1, art_grid({"000", "000", "000"}, 1, 1)});
  TacticalGrid& grid = logic.grids[0].grid;
  const std::size_t map_bytes = 9 * kThreatSlots * sizeof(std::int32_t);
  logic.map_byte_cap = 3 * map_bytes;
  // Kind 0 with far takes two maps, kind 1 one; the third profile would pass the cap, the fourth fits.
  const std::vector<AttackProfile> profiles = {{0, 1, 0, 0, 0}, {0, 2, 0, 0, 0}, {1, 2, 0, 0, 0}};
  ThreatMapLimits limits{&logic};
  unit_threat_maps(grid, kThreatUnit, 9, 1, profiles, false, true, limits);
  const std::vector<ThreatMap>& cache = grid.units[0].threat_maps;
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache[0].profile, profiles[0]);
  EXPECT_EQ(cache[1].profile, profiles[2]);
  EXPECT_EQ(logic_map_bytes(logic), 3 * map_bytes);
  EXPECT_EQ(log.count_containing("threat map not built"), 1u);
  // A rebuild frees the old maps before it measures; the refusal is said once per thread.
  unit_threat_maps(grid, kThreatUnit, 9, 1, profiles, false, true, limits);
  EXPECT_EQ(grid.units[0].threat_maps.size(), 2u);
  EXPECT_EQ(log.count_containing("threat map not built"), 1u);
  // A clone shares the lists, so it holds nothing more.
  logic.grids.push_back({2, *grid_clone(logic.grids[0].grid)});
  EXPECT_EQ(logic_map_bytes(logic), 3 * map_bytes);
}

TEST(ThreatMaps, OneAllowanceOfWorkForManyUnits) {
  testing::LogCapture log;
  TacticalGrid grid = art_grid({"0000000000"}, 0, 0);
  GridUnit other = grid.units[0];
  other.id = kThreatUnit + 1;
  other.x = 9;
  grid.units.push_back(other);
  const AttackProfile profile{0, 9, 0, 0, 0};
  ThreatMapLimits limits;
  limits.fire_work = 40;
  unit_threat_maps(grid, kThreatUnit, 9, 0, std::span(&profile, 1), false, false, limits);
  EXPECT_EQ(limits.fire_work, 0u);
  const std::vector<std::string> first = threat_art(grid.units[0].threat_maps[0].near, grid);
  EXPECT_NE(first, std::vector<std::string>{".........."});  // some cells before the work ran out
  EXPECT_NE(first, std::vector<std::string>{".*********"});
  // The next unit of the same instruction has nothing left: its map is empty, and nothing more is said.
  unit_threat_maps(grid, kThreatUnit + 1, 9, 0, std::span(&profile, 1), false, false, limits);
  EXPECT_EQ(threat_art(grid.units[1].threat_maps[0].near, grid), std::vector<std::string>{".........."});
  EXPECT_EQ(log.count_containing("line of fire stopped"), 1u);
}

// One random round of the threat tests: terrain drawn from the alphabet, the unit and other units
// (bodies, some with zones) at random cells, a random profile (range 0 to 3, arcs, height bonuses,
// splash -1 to 2), zones on or off and a budget.
struct ThreatRoundShape {
  std::int32_t most_rows = 0;
  std::int32_t most_columns = 0;
  std::string alphabet;
  std::int32_t units = 0;  // the unit and the others
  std::int32_t most_budget = 0;
  bool flat = false;  // no height scale
};
struct ThreatRound {
  TacticalGrid grid;
  AttackProfile profile;
  bool zones = false;
  std::int32_t budget = 0;
};
ThreatRound random_threat_round(std::mt19937& rng, const ThreatRoundShape& shape) {
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  const std::vector<std::string> rows = testing::random_art(rng, shape.most_rows, shape.most_columns, shape.alphabet);
  ThreatRound out;
  out.grid = art_grid(rows, pick(0, static_cast<std::int32_t>(rows[0].size()) - 1), pick(0, static_cast<std::int32_t>(rows.size()) - 1));
  out.grid.height_scale = shape.flat ? 0 : 16;
  for (std::int32_t u = 1; u < shape.units; ++u) {
    GridUnit other;
    other.id = kThreatUnit + u;
    other.x = pick(0, out.grid.width - 1);
    other.y = pick(0, out.grid.height - 1);
    other.zone_mask = pick(0, 3);
    out.grid.units.push_back(other);
  }
  out.profile = {0, pick(0, 3), pick(0, 2) * 64, pick(0, 1) * 64, pick(-1, 2)};
  out.zones = pick(0, 1) == 1;
  out.budget = pick(0, shape.most_budget);
  return out;
}

TEST(ThreatMaps, OneCellWorkedOutAloneEqualsTheMap) {
  // Random terrain (heights, walls, closed cells), other units as bodies and zones, and random profiles
  // (arcs, height bonuses, splash 0 to 2, negative splash), with zones on and off and height scales 0
  // and 16: the values worked out for one cell are the map's at that cell, everywhere.
  std::mt19937 rng(106);
  for (int round = 0; round < 60; ++round) {
    auto [grid, profile, zones, budget] = random_threat_round(rng, {6, 7, "00123#x", 3, 3, round % 5 == 0});
    unit_threat_maps(grid, kThreatUnit, 2, budget, std::span(&profile, 1), zones, false);
    ASSERT_EQ(grid.units[0].threat_maps.size(), 1u);
    const StrikeMap map = grid.units[0].threat_maps[0].near;
    // Also with a kept, remembering scanner and, after the first cell, the flood already in the unit,
    // and with the splash centres it found kept (each cell asked twice: found, then taken as kept).
    FireScanner kept(grid);
    kept.remember_strikes();
    ThreatSplashCentres centres;
    for (std::int32_t y = 0; y < grid.height; ++y) {
      for (std::int32_t x = 0; x < grid.width; ++x) {
        ThreatMapLimits limits;
        const auto alone = threat_at(grid, kThreatUnit, 2, budget, profile, zones, {x, y}, limits);
        ASSERT_TRUE(alone.has_value());
        const Slots whole = slots_at(map, grid, x, y);
        EXPECT_EQ(*alone, (ThreatCell{whole[0], whole[1], whole[2], whole[3], whole[4]})) << round << " at " << x << "," << y;
        EXPECT_EQ(threat_at(grid, kThreatUnit, 2, budget, profile, zones, {x, y}, limits, {&kept, true}), alone) << round;
        for (int twice = 0; twice < 2; ++twice)
          EXPECT_EQ(threat_at(grid, kThreatUnit, 2, budget, profile, zones, {x, y}, limits, {&kept, true, nullptr, false, &centres}), alone)
              << round << " centres kept " << twice;
      }
    }
  }
  TacticalGrid grid = art_grid({"000"}, 0, 0);
  ThreatMapLimits limits;
  EXPECT_FALSE(threat_at(grid, kThreatUnit + 7, 2, 1, {}, false, {1, 0}, limits).has_value());
}

TEST(ThreatMaps, PositionsNearestFirstComeRingByRing) {
  // The order sides alone take positions in, held to a sort: by the ring (the larger distance along an
  // axis), then a ring's rows before its columns, a row cell by its column and the top one first, a
  // column cell by its row and the left one first. Random floods, windows (some missing the reach or
  // the own cell) and cells inside and outside the grid, with the own cell listed or not.
  std::mt19937 rng(91);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  for (int round = 0; round < 150; ++round) {
    auto [grid, profile, zones, budget] = random_threat_round(rng, {9, 9, "000123#xz", 4, 5, false});
    ASSERT_EQ(grid_flood_fill(grid, kThreatUnit, 2, budget, -1, -1, zones), kGridOk);
    const GridUnit& unit = grid.units[0];
    const ReachResult& reach = *unit.reach;
    for (int k = 0; k < 8; ++k) {
      const GridBox window{pick(-2, grid.width), pick(-2, grid.height), pick(-1, grid.width + 1), pick(-1, grid.height + 1)};
      const GridPoint cell{pick(-3, grid.width + 2), pick(-3, grid.height + 2)};
      const auto inside = [&window](std::int32_t x, std::int32_t y) { return x >= window.x0 && x <= window.x1 && y >= window.y0 && y <= window.y1; };
      std::vector<GridPoint> expected;
      if (inside(unit.x, unit.y)) expected.push_back({unit.x, unit.y});
      const GridBox box = reach_box(reach);
      for (std::int32_t y = box.y0; y <= box.y1; ++y)
        for (std::int32_t x = box.x0; x <= box.x1; ++x)
          if (inside(x, y) && GridPoint{x, y} != GridPoint{unit.x, unit.y} &&
              reach_lists_cell(reach, static_cast<std::size_t>(x + reach.width * y)))
            expected.push_back({x, y});
      const auto key = [&cell](GridPoint at) {
        const std::int32_t dx = at.x - cell.x, dy = at.y - cell.y;
        const std::int32_t ring = std::max(std::abs(dx), std::abs(dy));
        if (std::abs(dy) == ring) return std::array{ring, 0, at.x, dy > 0 ? 1 : 0};
        return std::array{ring, 1, at.y, dx > 0 ? 1 : 0};
      };
      std::ranges::sort(expected, [&key](GridPoint a, GridPoint b) { return key(a) < key(b); });
      EXPECT_EQ(threat_positions_nearest_first(unit, window, cell), expected) << "round " << round << " try " << k;
    }
  }
}

// What sides alone with a caller's scanner ask of it, asked one line at a time of `scanner`: the
// positions nearest the cell first (row order without a height scale), each a line toward the cell and
// toward each splash centre of a side not yet struck and inside the position's box, the centres found
// at the first position that asks them, until all four sides are struck. With a height scale a line
// is asked only toward a target short of the reach's cells across (a target that far is known to be
// out of reach, and not even looked at), and a position farther from the cell than those cells and
// the splash radius together is not taken at all (nor does it find the centres). For a profile
// without a height bonus.
ThreatCell sides_asked_one_by_one(const TacticalGrid& grid, const AttackProfile& profile, bool zones, std::int32_t budget,
                                  GridPoint cell, FireScanner& scanner) {
  ThreatCell out{};
  if (profile.splash < 0) return out;
  const GridUnit& unit = grid.units[0];
  const ReachResult& reach = *unit.reach;
  const bool scaled = grid.height_scale != 0;
  const std::int64_t box = scaled ? (wrapping_add(wrapping_mul(profile.range, 0x10000), 0x4000)) / 0x10000 + 1 : -1;
  const std::int64_t radius = scaled && profile.splash < 0x4000 ? profile.splash : std::max(grid.width, grid.height);
  GridBox window{0, 0, grid.width - 1, grid.height - 1};
  std::vector<GridPoint> positions;
  if (box >= 0) {
    const std::int64_t across = box + (profile.splash > 0 ? radius : 0);
    window = {static_cast<std::int32_t>(std::max<std::int64_t>(0, cell.x - across)), static_cast<std::int32_t>(std::max<std::int64_t>(0, cell.y - across)),
              static_cast<std::int32_t>(std::min<std::int64_t>(grid.width - 1, cell.x + across)),
              static_cast<std::int32_t>(std::min<std::int64_t>(grid.height - 1, cell.y + across))};
    positions = threat_positions_nearest_first(unit, window, cell);
  } else {
    positions.push_back({unit.x, unit.y});
    for (const GridPoint& at : reachable_cells(reach)) positions.push_back(at);
  }
  const std::optional<FireScanner::UniformReach> uniform =
      scanner.uniform_reach({cell.x, cell.y, profile.range, profile.height_bonus, profile.arc, false, !zones, true});
  const auto inside = [box, &uniform](GridPoint from, GridPoint to) {
    const std::int64_t dx = std::int64_t{to.x} - from.x, dy = std::int64_t{to.y} - from.y;
    if (box < 0) return true;
    return std::abs(dx) <= box && std::abs(dy) <= box && (!uniform || static_cast<std::uint64_t>(dx * dx + dy * dy) < uniform->out_across);
  };
  const auto mark = [&out](std::int32_t side) { out[0] = out[static_cast<std::size_t>(side)] = 1; };
  std::optional<std::vector<std::pair<GridPoint, std::int32_t>>> centres;
  std::int64_t last_ring = std::numeric_limits<std::int64_t>::max();
  if (box >= 0 && uniform) {
    last_ring = profile.splash > 0 ? radius : 0;
    for (std::int64_t d = 0; static_cast<std::uint64_t>(d * d) < uniform->out_across; ++d) ++last_ring;
    --last_ring;
  }
  for (const GridPoint& at : positions) {
    if (std::max(std::abs(std::int64_t{at.x} - cell.x), std::abs(std::int64_t{at.y} - cell.y)) > last_ring) continue;
    const ReachRecord& record = reach.records[static_cast<std::size_t>(at.x + reach.width * at.y)];
    if (record.direction == 0 || record.cost > budget) continue;
    const FireQuery query{at.x, at.y, profile.range, profile.height_bonus, profile.arc, false, !zones, true};
    if (const std::int32_t side = threat_side(cell.x, cell.y, at.x, at.y); inside(at, cell) && out[static_cast<std::size_t>(side)] == 0 &&
                                                                       scanner.strikes(query, cell))
      mark(side);
    if (profile.splash > 0) {
      if (!centres) {
        centres.emplace();
        for (std::int64_t y = std::max<std::int64_t>(0, cell.y - radius); y <= std::min<std::int64_t>(grid.height - 1, cell.y + radius); ++y)
          for (std::int64_t x = std::max<std::int64_t>(0, cell.x - radius); x <= std::min<std::int64_t>(grid.width - 1, cell.x + radius); ++x) {
            const GridPoint hit{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
            if (hit != cell && scanner.strikes({hit.x, hit.y, profile.splash, 0, 0, false, false, false}, cell))
              centres->push_back({hit, threat_side(cell.x, cell.y, hit.x, hit.y)});
          }
      }
      for (const auto& [centre, side] : *centres)
        if (out[static_cast<std::size_t>(side)] == 0 && inside(at, centre) && scanner.strikes(query, centre)) mark(side);
    }
    if (out[1] != 0 && out[2] != 0 && out[3] != 0 && out[4] != 0) break;
  }
  return out;
}

TEST(ThreatMaps, SidesAloneSpendTheAllowanceOfTheLinesTheyAsk) {
  // Random terrain with walls, closed cells and zones, bodies of other units (one often on the cell
  // asked, as the planning pass asks it), height scales 0 and 16, profiles without a height bonus
  // (splash -1 to 2, arcs) and allowances ample, small and running out on the way: sides alone with
  // a caller's scanner answer and spend exactly what asking their lines one by one does.
  std::mt19937 rng(131);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  testing::LogCapture log;
  std::size_t spent_out = 0;
  for (int round = 0; round < 80; ++round) {
    auto [grid, profile, zones, budget] = random_threat_round(rng, {8, 9, "000123#xz", 5, 4, round % 4 == 0});
    profile.height_bonus = 0;
    ASSERT_EQ(grid_flood_fill(grid, kThreatUnit, 2, budget, -1, -1, zones), kGridOk);
    for (std::int32_t y = 0; y < grid.height; ++y) {
      for (std::int32_t x = 0; x < grid.width; ++x) {
        TacticalGrid asked = grid;  // a body on the cell asked, now and then
        if (asked.units.size() > 1 && pick(0, 1) == 0) {
          asked.units.back().x = x;
          asked.units.back().y = y;
        }
        // An allowance that lasts, and ones that run out within what the cell's lines take: somewhere,
        // or, for some cells, at every point of it.
        FireScanner ample(asked);
        ample.remember_strikes();
        ample.prove_clear_lines();
        (void)sides_asked_one_by_one(asked, profile, zones, budget, {x, y}, ample);
        const auto takes = static_cast<std::int32_t>(kFireWorkCap - ample.work_left());
        std::vector<std::uint64_t> caps{kFireWorkCap, static_cast<std::uint64_t>(pick(0, takes))};
        if (pick(0, 5) == 0)
          for (std::int32_t cap = 0; cap < takes; ++cap) caps.push_back(static_cast<std::uint64_t>(cap));
        for (const std::uint64_t cap : caps) {
          FireScanner fast(asked, cap), plain(asked, cap);
          for (FireScanner* s : {&fast, &plain}) {
            s->remember_strikes();
            s->prove_clear_lines();
          }
          ThreatSplashCentres centres;
          ThreatMapLimits limits;
          const auto got = threat_at(asked, kThreatUnit, 2, budget, profile, zones, {x, y}, limits, {&fast, true, nullptr, true, &centres});
          ASSERT_TRUE(got.has_value());
          ASSERT_EQ(*got, sides_asked_one_by_one(asked, profile, zones, budget, {x, y}, plain)) << round << " at " << x << "," << y << " cap " << cap;
          ASSERT_EQ(fast.work_left(), plain.work_left()) << round << " at " << x << "," << y << " cap " << cap;
          if (fast.exhausted()) ++spent_out;
        }
      }
    }
  }
  EXPECT_GT(spent_out, 0u);
}

TEST(ThreatMaps, SidesAloneAgreeWithTheCounts) {
  // Random terrain with walls, closed cells and zones, bodies of other units (some on zones), height
  // scales 0 and 16, and random profiles (splash -1 to 2, arcs, height bonuses): asked for sides alone,
  // every cell holds 1 exactly where its count is non-zero, with a caller's remembering scanner and
  // without one.
  std::mt19937 rng(80);
  std::size_t counted_more_than_once = 0;
  for (int round = 0; round < 80; ++round) {
    auto [grid, profile, zones, budget] = random_threat_round(rng, {8, 9, "000123#xz", 4, 4, round % 4 == 0});
    FireScanner counting(grid);
    counting.remember_strikes();
    FireScanner siding(grid);
    siding.remember_strikes();
    ThreatSplashCentres centres;
    for (std::int32_t y = 0; y < grid.height; ++y) {
      for (std::int32_t x = 0; x < grid.width; ++x) {
        ThreatMapLimits limits;
        const bool flooded = x + y > 0;
        const auto counts = threat_at(grid, kThreatUnit, 2, budget, profile, zones, {x, y}, limits, {&counting, flooded});
        ASSERT_TRUE(counts.has_value());
        ThreatCell expected{};
        for (std::size_t s = 0; s < expected.size(); ++s) {
          expected[s] = (*counts)[s] != 0 ? 1 : 0;
          if ((*counts)[s] > 1) ++counted_more_than_once;
        }
        for (int twice = 0; twice < 2; ++twice)
          EXPECT_EQ(threat_at(grid, kThreatUnit, 2, budget, profile, zones, {x, y}, limits, {&siding, true, nullptr, true, &centres}), expected)
              << round << " at " << x << "," << y << " centres kept " << twice;
        EXPECT_EQ(threat_at(grid, kThreatUnit, 2, budget, profile, zones, {x, y}, limits, {nullptr, true, nullptr, true}), expected)
            << round << " at " << x << "," << y << " without a scanner";
      }
    }
  }
  EXPECT_GT(counted_more_than_once, 0u);  // the rounds do strike cells more than once from a side
}

}  // namespace
}  // namespace quillmere::vm
