// Lines of fire on grids drawn as ASCII art: the range that grows as targets lie lower, straight and
// arched trajectories over walls, heights and corners, bodies that stop them, and operation 40.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quillmere-vm/src/logic/line_of_fire.hpp"
#include "quillmere-vm/src/logic/logic_state.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/logic/logic_fixtures.hpp"

namespace quillmere::vm {
namespace {

using testing::art_cells;
using testing::logic_int;
using testing::words_at;

TacticalGrid plain_grid(const std::vector<std::string>& art, std::int32_t height_scale = 16) {
  TacticalGrid grid = grid_new(height_scale);
  EXPECT_EQ(grid_set_cells(grid, static_cast<std::int32_t>(art.at(0).size()), static_cast<std::int32_t>(art.size()),
                           art_cells(art)),
            kGridOk);
  return grid;
}

void place(TacticalGrid& grid, std::int32_t x, std::int32_t y, std::int32_t body_height = 3) {
  GridUnit unit;
  unit.id = kFirstUnitId + static_cast<std::int32_t>(grid.units.size());
  unit.x = x;
  unit.y = y;
  unit.body_height = body_height;
  grid.units.push_back(unit);
}

// The struck cells as art: '*' listed, '.' not.
std::vector<std::string> struck_art(const TacticalGrid& grid, const std::vector<FireCell>& cells) {
  std::vector<std::string> rows(static_cast<std::size_t>(grid.height), std::string(static_cast<std::size_t>(grid.width), '.'));
  for (const FireCell& c : cells) rows[static_cast<std::size_t>(c.y)][static_cast<std::size_t>(c.x)] = '*';
  return rows;
}

struct FireCase {
  const char* what;
  std::vector<std::string> art;
  std::vector<GridPoint> units;  // bodies of height 3 and radius 128
  FireQuery query;
  std::vector<std::string> expected;
};

TEST(LineOfFire, StruckCellsOnArtGrids) {
  const FireCase cases[] = {
      {"range 3: 3 across and 1 down (√10) is in, 3 across and 2 down (√13) is not",
       {"00000", "00000", "00000", "00000"}, {}, {0, 0, 3, 0, 0, false, false, false},
       {"****.", "****.", "***..", "**..."}},
      {"exclude origin", {"000", "000"}, {}, {0, 0, 1, 0, 0, false, false, true}, {".*.", "*.."}},
      {"from height 4 with bonus 64 the reach at height 0 is 10¼ cells", {"4000000000000"}, {},
       {0, 0, 5, 64, 0, false, false, true}, {".**********.."}},
      {"from 4 with bonus 64 the reach at height 7 is 1½ cells", {"4777"}, {}, {0, 0, 5, 64, 0, false, false, true},
       {".*.."}},
      {"heights 32 (A) and -1 (B) are never listed", {"000", "0AB"}, {}, {0, 0, 9, 0, 0, false, false, true},
       {".**", "*.."}},
      {"a wall under the straight line hides what lies behind it",
       {"00000", "00#00", "00000"}, {}, {2, 0, 4, 0, 0, false, false, true}, {"**.**", "**.**", "*...*"}},
      {"a rise of 3 hides the far side from a straight line", {"00300"}, {}, {0, 0, 4, 0, 0, false, false, true},
       {".**.."}},
      {"an arch over it reaches the far side", {"00300"}, {}, {0, 0, 4, 0, 512, false, false, true}, {".****"}},
      {"a cell barred as a target is never struck", {"0x000"}, {}, {0, 0, 4, 0, 0, false, false, true}, {"..***"}},
      {"a body on the target is struck, the cells behind it are hidden", {"00000"}, {{2, 0}},
       {0, 0, 4, 0, 0, false, false, true}, {".**.."}},
      {"ignoring units, everything is struck", {"00000"}, {{2, 0}}, {0, 0, 4, 0, 0, false, true, true}, {".****"}},
      {"units only", {"00000"}, {{2, 0}, {4, 0}}, {0, 0, 4, 0, 0, true, true, true}, {"..*.*"}},
      {"a body on a barred target does not make it struck", {"00x00"}, {{2, 0}}, {0, 0, 4, 0, 0, false, false, true},
       {".*..."}},
      {"the attacker's own body does not stop its shots", {"00000"}, {{0, 0}}, {0, 0, 4, 0, 0, false, false, true},
       {".****"}},
      {"an origin outside the grid strikes nothing", {"000"}, {}, {3, 0, 4, 0, 0, false, false, false}, {"..."}},
  };
  for (const FireCase& c : cases) {
    SCOPED_TRACE(c.what);
    TacticalGrid grid = plain_grid(c.art);
    std::size_t index = 0;
    for (const std::string& row : c.art)
      for (const char cell : row) {
        if (cell == 'A') grid.cells[index].height = 32;
        if (cell == 'B') grid.cells[index].height = -1;
        ++index;
      }
    for (const GridPoint& u : c.units) place(grid, u.x, u.y);
    const auto cells = grid_line_of_fire(grid, c.query);
    ASSERT_TRUE(cells.has_value());
    EXPECT_EQ(struck_art(grid, *cells), c.expected);
  }
}

TEST(LineOfFire, DistancesAndTheRangeTable) {
  const TacticalGrid grid = plain_grid({"0000", "0000"});
  const auto cells = grid_line_of_fire(grid, {0, 0, 3, 0, 0, false, false, false});
  ASSERT_TRUE(cells.has_value());
  // Row order, the origin at distance 0, √10 as 16.16 truncated.
  ASSERT_EQ(cells->size(), 8u);
  EXPECT_EQ(cells->front(), (FireCell{0, 0, 0}));
  EXPECT_EQ((*cells)[4], (FireCell{0, 1, 65536}));
  EXPECT_EQ(cells->back(), (FireCell{3, 1, 207243}));

  const FireRangeTable table = fire_range_table(4, 5, 64);
  EXPECT_EQ(table[0], 10 * 65536 + 0x4000);
  EXPECT_EQ(table[4], 5 * 65536 + 0x4000);
  EXPECT_EQ(table[8], 0x4000);
  EXPECT_EQ(table[9], 0);
  // The table's arithmetic wraps: a range of 32768 cells is -2^31 before the quarter is added.
  EXPECT_EQ(fire_range_table(0, 32768, 0)[0], 0);
  EXPECT_EQ(fire_range_table(0, 32767, 0)[31], 32767 * 65536 + 0x4000);

  // Level differences across scales that are and are not powers of two, origins at levels inside and
  // outside the table's 0 to 31: every distance is the truncated root of its squares, as the double
  // arithmetic gives it.
  for (const std::int32_t scale : {1, 3, 7, 16, 100}) {
    for (const std::int32_t origin_level : {-3, 0, 5, 31, 40}) {
      TacticalGrid levels = plain_grid({"0000", "0000", "0000"}, scale);
      for (std::size_t k = 0; k < levels.cells.size(); ++k) levels.cells[k].height = static_cast<std::int32_t>(k * 7 % 32);
      levels.cells[0].height = origin_level;
      FireScanner scanner(levels);
      std::vector<FireCell> found;
      ASSERT_EQ(scanner.in_reach({0, 0, 40, 0, 0, false, true, false}, found), kGridOk);  // every distance, lines not traced
      // Every cell but an origin at a level past the table, which is no target.
      EXPECT_EQ(found.size(), levels.cells.size() - (origin_level < 0 || origin_level > 31 ? 1 : 0)) << scale;
      for (const FireCell& c : found) {
        const double dz = (static_cast<double>(levels.cells[static_cast<std::size_t>(c.x + 4 * c.y)].height) - origin_level) / scale;
        const double dist = std::sqrt(dz * dz + static_cast<double>(c.x * c.x) + static_cast<double>(c.y * c.y));
        EXPECT_EQ(c.distance, static_cast<std::int32_t>(dist * 65536.0)) << scale << " from level " << origin_level << " at " << c.x << "," << c.y;
      }
    }
  }
}

TEST(LineOfFire, CornersHideTheDiagonalPastALowCell) {
  // The bottom-left cell is lower than its neighbours above and to the right, so the point where the
  // four cells meet stands at the lower of those two (3): a shot from bottom-left to top-right grazes it.
  const std::vector<std::string> cornered = {"50", "03"};
  TacticalGrid grid = plain_grid(cornered);
  EXPECT_EQ(grid.corners[2][1], 3);
  auto cells = grid_line_of_fire(grid, {0, 1, 3, 0, 0, false, false, true});
  ASSERT_TRUE(cells.has_value());
  EXPECT_EQ(struck_art(grid, *cells), (std::vector<std::string>{"..", ".*"}));
  // With the top-left cell no higher than the bottom-left one there is no corner, and the diagonal is clear.
  grid = plain_grid({"00", "03"});
  cells = grid_line_of_fire(grid, {0, 1, 3, 0, 0, false, false, true});
  ASSERT_TRUE(cells.has_value());
  EXPECT_EQ(struck_art(grid, *cells), (std::vector<std::string>{"**", ".*"}));
}

TEST(LineOfFire, WorkIsBounded) {
  testing::LogCapture log;
  const TacticalGrid grid = plain_grid({std::string(40, '0'), std::string(40, '0')});
  FireScanner scanner(grid, 100);
  std::vector<FireCell> cells;
  EXPECT_EQ(scanner.scan({0, 0, 40, 0, 0, false, false, true}, cells), kGridOk);
  EXPECT_TRUE(scanner.exhausted());
  EXPECT_FALSE(cells.empty());
  EXPECT_LT(cells.size(), 79u);
  EXPECT_EQ(log.count_containing("allowance of 100 cells"), 1u);
  // Once spent, later scans list nothing and say nothing more.
  EXPECT_EQ(scanner.scan({0, 0, 40, 0, 0, false, false, true}, cells), kGridOk);
  EXPECT_TRUE(cells.empty());
  EXPECT_EQ(log.count_containing("line of fire stopped"), 1u);
}

TEST(LineOfFire, AnAllowanceSpentToTheLastSampleAnswersAsAnAmpleOne) {
  // A trajectory is paid for sample by sample, and one cut short is no answer. A scanner given exactly
  // what an ample one spent on the first k questions (arched and straight, bodies or not, blocked early
  // or traced to the end) answers those k alike and has nothing left: it ran out on the last sample
  // paid for, not before and not after. Given one less, it answers the k-th no and has nothing left.
  std::mt19937 rng(81);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  for (int round = 0; round < 40; ++round) {
    TacticalGrid grid = plain_grid(testing::random_art(rng, 9, 9, "0001234#"), 16);
    for (int u = pick(0, 5); u > 0; --u) place(grid, pick(0, grid.width - 1), pick(0, grid.height - 1), pick(1, 4));
    std::vector<std::pair<FireQuery, GridPoint>> asked;
    for (int k = 0; k < 30; ++k)
      asked.push_back({{pick(0, grid.width - 1), pick(0, grid.height - 1), pick(1, 6), pick(0, 64), pick(0, 1) == 0 ? pick(1, 128) : 0,
                        false, pick(0, 1) == 0, true},
                       {pick(0, grid.width - 1), pick(0, grid.height - 1)}});
    FireScanner ample(grid);
    std::vector<bool> answers;
    std::vector<std::uint64_t> spent;
    for (const auto& [query, target] : asked) {
      answers.push_back(ample.strikes(query, target));
      spent.push_back(kFireWorkCap - ample.work_left());
    }
    for (std::size_t k = 0; k < asked.size(); ++k) {
      if (spent[k] == (k > 0 ? spent[k - 1] : 0)) continue;  // nothing paid for the k-th
      testing::LogCapture log;
      for (const std::uint64_t short_by : {0, 1}) {
        FireScanner exact(grid, spent[k] - short_by);
        for (std::size_t q = 0; q < k; ++q)
          EXPECT_EQ(exact.strikes(asked[q].first, asked[q].second), answers[q]) << "round " << round << " question " << q << " of " << k;
        EXPECT_EQ(exact.strikes(asked[k].first, asked[k].second), short_by == 0 && answers[k]) << "round " << round << " question " << k;
        EXPECT_EQ(exact.work_left(), 0u) << "round " << round << " after " << k << " short by " << short_by;
      }
    }
  }
}

TEST(LineOfFire, AScannerKeptAcrossUnitMovesAnswersAsANewOne) {
  // A remembering scanner told that the units moved forgets the trajectories it traced past the bodies'
  // old cells and takes the new ones, while its range tables stay: over many moves of random bodies,
  // its scans and strikes (each asked twice, the second from memory) and what it has left after each
  // agree with a new remembering scanner's, with allowances that last and ones that run out.
  std::mt19937 rng(82);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  testing::LogCapture log;
  for (int round = 0; round < 30; ++round) {
    TacticalGrid grid = plain_grid(testing::random_art(rng, 8, 8, "0001234#"), pick(0, 4) == 0 ? 0 : 16);
    for (int u = pick(1, 5); u > 0; --u) place(grid, pick(0, grid.width - 1), pick(0, grid.height - 1), pick(1, 4));
    FireScanner kept(grid);
    kept.remember_strikes();
    for (int moves = 0; moves < 12; ++moves) {
      GridUnit& moving = grid.units[static_cast<std::size_t>(pick(0, static_cast<std::int32_t>(grid.units.size()) - 1))];
      moving.x = pick(-1, grid.width - 1);
      moving.y = pick(0, grid.height - 1);
      const std::uint64_t cap = pick(0, 3) == 0 ? static_cast<std::uint64_t>(pick(0, 400)) : kFireWorkCap;
      kept.units_moved(cap);
      FireScanner fresh(grid, cap);
      fresh.remember_strikes();
      for (int k = 0; k < 6; ++k) {
        const FireQuery query{pick(0, grid.width - 1), pick(0, grid.height - 1), pick(1, 5), pick(0, 64), pick(0, 1) == 0 ? pick(1, 96) : 0,
                              pick(0, 3) == 0, pick(0, 2) == 0, pick(0, 1) == 0};
        for (int twice = 0; twice < 2; ++twice) {
          std::vector<FireCell> from_kept, from_fresh;
          ASSERT_EQ(kept.scan(query, from_kept), kGridOk);
          ASSERT_EQ(fresh.scan(query, from_fresh), kGridOk);
          EXPECT_EQ(from_kept, from_fresh) << "round " << round << " move " << moves;
          const GridPoint target{pick(0, grid.width - 1), pick(0, grid.height - 1)};
          EXPECT_EQ(kept.strikes(query, target), fresh.strikes(query, target)) << "round " << round << " move " << moves;
          EXPECT_EQ(kept.work_left(), fresh.work_left()) << "round " << round << " move " << moves;
        }
      }
    }
  }
}

TEST(LineOfFire, AKeptScannerFindsTheBodiesAPlainOneFinds) {
  // A remembering scanner looks bodies up by cell, a plain one searches its list: after every move of
  // random units, often onto another's cell (the last unit of a cell is the body there) or off the
  // grid, and back, the kept scanner's scans, unit cells alone or not, list what a new plain one lists.
  std::mt19937 rng(83);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  for (int round = 0; round < 100; ++round) {
    TacticalGrid grid = plain_grid(testing::random_art(rng, 9, 9, "00012"), 16);
    for (int u = pick(2, 10); u > 0; --u) place(grid, pick(0, grid.width - 1), pick(0, grid.height - 1), pick(1, 5));
    FireScanner kept(grid);
    kept.remember_strikes();
    for (int moves = 0; moves < 10; ++moves) {
      GridUnit& moving = grid.units[static_cast<std::size_t>(pick(0, static_cast<std::int32_t>(grid.units.size()) - 1))];
      const GridUnit& other = grid.units[static_cast<std::size_t>(pick(0, static_cast<std::int32_t>(grid.units.size()) - 1))];
      switch (pick(0, 3)) {
        case 0: moving.x = other.x, moving.y = other.y; break;
        case 1: moving.x = -1; break;
        default: moving.x = pick(0, grid.width - 1), moving.y = pick(0, grid.height - 1);
      }
      kept.units_moved(kFireWorkCap);
      FireScanner plain(grid);
      for (int k = 0; k < 8; ++k) {
        const FireQuery query{pick(0, grid.width - 1), pick(0, grid.height - 1), pick(2, 6), 0, pick(0, 1) == 0 ? pick(1, 96) : 0,
                              pick(0, 2) == 0, false, false};
        std::vector<FireCell> from_kept, from_plain;
        ASSERT_EQ(kept.scan(query, from_kept), kGridOk);
        ASSERT_EQ(plain.scan(query, from_plain), kGridOk);
        EXPECT_EQ(from_kept, from_plain) << "round " << round << " move " << moves;
      }
    }
  }
}

TEST(LineOfFire, UnitCellsAloneAndRememberedStrikesAgreeWithTheFullScan) {
  // A scan for unit cells looks only at the cells units stand on, strikes() tests one cell alone, a
  // remembering scanner traces a trajectory once for every query of its arc, and the cells in reach (in a
  // window or not) are those a scan would list were no trajectory stopped. On random grids (some wide
  // enough for targets far outside a query's reach) and bodies, several queries from each origin share
  // an arc (or are straight, arcs of 0 and below) but differ in range (0 and below among them), height
  // bonus and flags. Their scans and strikes, targets off the grid included, all agree with a scanner
  // that remembers nothing, and no struck cell lies beyond the reach radius.
  std::mt19937 rng(40);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  for (int round = 0; round < 200; ++round) {
    const std::int32_t most = round % 4 == 0 ? 24 : 9;
    TacticalGrid grid = plain_grid(testing::random_art(rng, most, most, "0001234#"), pick(0, 3) == 0 ? 0 : 16);
    for (int u = pick(0, 6); u > 0; --u) place(grid, pick(-1, grid.width), pick(0, grid.height - 1), pick(1, 4));
    FireScanner plain(grid);
    FireScanner remembering(grid);
    remembering.remember_strikes();
    for (int k = 0; k < 4; ++k) {
      const GridPoint origin{pick(0, grid.width - 1), pick(0, grid.height - 1)};
      const std::int32_t arched = pick(1, 128);
      for (int v = 0; v < 4; ++v) {
        const FireQuery query{origin.x, origin.y, pick(0, 4) == 0 ? pick(-2, 0) : pick(1, 5),
                              pick(0, 3) == 0 ? pick(-64, -1) : pick(0, 64), pick(0, 1) == 0 ? arched : pick(-3, 0),
                              pick(0, 3) == 0, pick(0, 1) == 0, pick(0, 1) == 0};
        std::vector<FireCell> all;
        ASSERT_EQ(plain.scan(query, all), kGridOk);
        std::vector<FireCell> remembered;
        ASSERT_EQ(remembering.scan(query, remembered), kGridOk);
        EXPECT_EQ(remembered, all) << "round " << round;
        // The cells in reach, kept where strikes() says so, are the scan's.
        std::vector<FireCell> reachable;
        ASSERT_EQ(remembering.in_reach(query, reachable), kGridOk);
        // Inside a window (reaching past the grid's edges too), the same cells less those outside it.
        const GridBox window{pick(-2, grid.width), pick(-2, grid.height), pick(-1, grid.width + 1), pick(-1, grid.height + 1)};
        std::vector<FireCell> windowed;
        ASSERT_EQ(remembering.in_reach(query, windowed, window), kGridOk);
        std::vector<FireCell> inside = reachable;
        std::erase_if(inside, [&window](const FireCell& c) { return c.x < window.x0 || c.x > window.x1 || c.y < window.y0 || c.y > window.y1; });
        EXPECT_EQ(windowed, inside) << "round " << round;
        std::erase_if(reachable, [&](const FireCell& c) { return !remembering.strikes(query, {c.x, c.y}); });
        EXPECT_EQ(reachable, all) << "round " << round;
        const std::int64_t radius = remembering.reach_radius(query);
        if (radius < 0) {
          EXPECT_TRUE(all.empty());
        }
        for (const FireCell& c : all) EXPECT_LE(std::max(std::abs(c.x - query.x), std::abs(c.y - query.y)), radius);
        const auto listed = [&all](GridPoint at) {
          return std::ranges::any_of(all, [at](const FireCell& c) { return c.x == at.x && c.y == at.y; });
        };
        for (int t = 0; t < 10; ++t) {
          const GridPoint target{pick(-2, grid.width + 1), pick(-1, grid.height)};
          const bool struck = plain.strikes(query, target);
          EXPECT_EQ(struck, listed(target));
          EXPECT_EQ(remembering.strikes(query, target), struck);
          EXPECT_EQ(remembering.strikes(query, target), struck);
        }
        std::erase_if(all, [&grid](const FireCell& c) {
          return std::ranges::none_of(grid.units, [&c](const GridUnit& u) { return u.x == c.x && u.y == c.y; });
        });
        FireQuery units_only = query;
        units_only.units_only = true;
        std::vector<FireCell> on_units;
        ASSERT_EQ(plain.scan(units_only, on_units), kGridOk);
        EXPECT_EQ(on_units, all) << "round " << round;
      }
    }
  }
  // One scanner remembering thousands of answers, its memory growing many times over: every origin,
  // range and target, asked once and then again.
  TacticalGrid grid = plain_grid(testing::random_art(rng, 9, 9, "0001234#"), 16);
  for (int u = 0; u < 5; ++u) place(grid, pick(0, grid.width - 1), pick(0, grid.height - 1), pick(1, 4));
  FireScanner plain(grid);
  FireScanner remembering(grid);
  remembering.remember_strikes();
  std::vector<std::pair<FireQuery, GridPoint>> asked;
  std::vector<bool> answers;
  for (std::int32_t range = 1; range <= 4; ++range)
    for (std::int32_t k = 0; k < grid.width * grid.height; ++k)
      for (std::int32_t t = 0; t < grid.width * grid.height; ++t) {
        asked.push_back({{k % grid.width, k / grid.width, range, 32, range == 4 ? 64 : 0, false, false, true},
                         {t % grid.width, t / grid.width}});
        answers.push_back(plain.strikes(asked.back().first, asked.back().second));
      }
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t q = 0; q < asked.size(); ++q)
      ASSERT_EQ(remembering.strikes(asked[q].first, asked[q].second), answers[q]) << "pass " << pass << " question " << q;
}

TEST(LineOfFire, LinesProvenClearAnswerAndSpendAsTracedOnes) {
  // A scanner that first looks over the cells a trajectory can cross answers without tracing when
  // nothing there can stop it, and traces only the samples near a target with a body. On random grids
  // (heights, obstacle heights and the corners they make, walls, cells barred as targets) with bodies
  // of several heights and radii, some sharing a cell, lines straight and arched (high and low), height
  // scales with and without levels, and allowances ample, small and spent on the way, its answers, its
  // scans and what it has left after each agree with a scanner that traces every sample; the same for a
  // remembering pair across unit moves.
  std::mt19937 rng(83);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  testing::LogCapture log;
  for (int round = 0; round < 400; ++round) {
    const bool long_grid = round % 5 == 0;
    const std::int32_t width = long_grid ? pick(1, 3) : pick(1, 12);
    const std::int32_t height = long_grid ? pick(15, 40) : pick(1, 12);
    const std::int32_t tallest = pick(0, 3) == 0 ? 0 : pick(1, 6);
    const bool rugged = pick(0, 1) == 0;  // many heights, so many corners
    std::vector<GridCell> cells(static_cast<std::size_t>(width * height));
    for (GridCell& cell : cells) {
      cell.height = rugged || pick(0, 2) == 0 ? pick(0, tallest) : 0;
      if (pick(0, 30) == 0) cell.flags |= kCellWall;
      if (pick(0, 10) == 0) cell.flags |= 4;
      if (pick(0, 12) == 0) cell.zones = static_cast<std::int32_t>(static_cast<std::uint32_t>(pick(1, 3)) << 28);
    }
    const std::int32_t scales[] = {0, 1, 4, 16, 16, 16, 64};
    TacticalGrid grid = grid_new(scales[pick(0, 6)]);
    ASSERT_EQ(grid_set_cells(grid, width, height, std::move(cells)), kGridOk);
    if (pick(0, 3) == 0)  // corners of the scanner's own, not only those the heights make
      for (CellCorners& corner : grid.corners)
        if (pick(0, 6) == 0) corner[static_cast<std::size_t>(pick(0, 3))] = pick(1, 8);
    for (int u = pick(0, 6); u > 0; --u) {
      place(grid, pick(-1, width - 1), pick(0, height - 1), pick(0, 5));
      const std::int32_t radii[] = {0, 32, 64, 128, 128, 256, 600};
      grid.units.back().body_radius = radii[pick(0, 6)];
    }
    if (!grid.units.empty() && pick(0, 3) == 0) {  // a second body on a unit's cell, the later one counting
      const GridUnit first = grid.units.front();
      place(grid, first.x, first.y, pick(0, 5));
    }
    const auto query = [&] {
      const std::int32_t arcs[] = {0, 0, -5, 1, 16, 64, 255, 1000};
      return FireQuery{pick(0, width - 1), pick(0, height - 1), pick(1, 12), pick(0, 3) == 0 ? pick(-64, 64) : 0, arcs[pick(0, 7)],
                       pick(0, 5) == 0, pick(0, 2) == 0, pick(0, 1) == 0};
    };
    const std::uint64_t cap = pick(0, 2) == 0 ? static_cast<std::uint64_t>(pick(0, 700)) : kFireWorkCap;
    FireScanner traced(grid, cap);
    FireScanner proving(grid, cap);
    proving.prove_clear_lines();
    for (int k = 0; k < 40; ++k) {
      const FireQuery q = query();
      const GridPoint target{pick(0, width - 1), pick(0, height - 1)};
      ASSERT_EQ(proving.strikes(q, target), traced.strikes(q, target)) << "round " << round << " question " << k;
      ASSERT_EQ(proving.work_left(), traced.work_left()) << "round " << round << " question " << k;
      if (k % 8 == 0) {
        std::vector<FireCell> from_traced, from_proving;
        ASSERT_EQ(proving.scan(q, from_proving), traced.scan(q, from_traced));
        ASSERT_EQ(from_proving, from_traced) << "round " << round << " question " << k;
        ASSERT_EQ(proving.work_left(), traced.work_left()) << "round " << round << " question " << k;
      }
    }
    FireScanner remembering(grid, cap);
    remembering.remember_strikes();
    std::optional<FireScanner> kept;
    (void)renew_remembering_scanner(kept, grid, cap);
    for (int moves = 0; moves < 4 && !grid.units.empty(); ++moves) {
      GridUnit& moving = grid.units[static_cast<std::size_t>(pick(0, static_cast<std::int32_t>(grid.units.size()) - 1))];
      moving.x = pick(0, width - 1);
      moving.y = pick(0, height - 1);
      remembering.units_moved(cap);
      FireScanner& renewed = renew_remembering_scanner(kept, grid, cap);
      for (int k = 0; k < 12; ++k) {
        const FireQuery q = query();
        const GridPoint target{pick(0, width - 1), pick(0, height - 1)};
        for (int twice = 0; twice < 2; ++twice) {
          ASSERT_EQ(renewed.strikes(q, target), remembering.strikes(q, target)) << "round " << round << " move " << moves;
          ASSERT_EQ(renewed.work_left(), remembering.work_left()) << "round " << round << " move " << moves;
        }
      }
    }
  }
}

TEST(LineOfFire, LinesPastBodiesBesideTheTargetAnswerAndSpendAsTracedOnes) {
  // The planning pass asks lines toward a cell a body stands on, from origins a few cells off, past
  // other bodies standing around it. On random grids (low heights and a wall in about every 40th cell,
  // or rugged ones, obstacle heights, corners of the scanner's own), bodies of several heights and radii
  // on the target, beside it and along the way, origins near (inside the reach of the lines whose cells
  // are listed once) and far (past it, up to 14 cells), straight and arched lines, height bonuses,
  // ranges and allowances ample, small and spent on the way, a proving scanner answers and spends as one
  // that traces every sample; so does a kept one across moves of the bodies, against a new remembering
  // one that traces.
  std::mt19937 rng(86);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  testing::LogCapture log;
  std::size_t struck = 0, stopped = 0;
  for (int round = 0; round < 300; ++round) {
    const std::int32_t width = pick(1, 24), height = pick(1, 24);
    const bool rugged = pick(0, 2) == 0;
    std::vector<GridCell> cells(static_cast<std::size_t>(width * height));
    for (GridCell& cell : cells) {
      cell.height = rugged ? pick(0, 4) : pick(0, 1);
      if (pick(0, 39) == 0) cell.flags |= kCellWall;
      if (pick(0, 15) == 0) cell.flags |= 4;
      if (pick(0, 20) == 0) cell.zones = static_cast<std::int32_t>(static_cast<std::uint32_t>(pick(1, 2)) << 28);
    }
    const std::int32_t scales[] = {0, 4, 16, 16, 16};
    TacticalGrid grid = grid_new(scales[pick(0, 4)]);
    ASSERT_EQ(grid_set_cells(grid, width, height, std::move(cells)), kGridOk);
    if (pick(0, 4) == 0)
      for (CellCorners& corner : grid.corners)
        if (pick(0, 8) == 0) corner[static_cast<std::size_t>(pick(0, 3))] = pick(1, 4);
    const GridPoint target{pick(0, width - 1), pick(0, height - 1)};
    const std::int32_t radii[] = {0, 64, 128, 128, 128, 256, 600};
    const auto body = [&](std::int32_t x, std::int32_t y) {
      place(grid, x, y, pick(0, 4));
      grid.units.back().body_radius = radii[pick(0, 6)];
    };
    body(target.x, target.y);
    for (int u = pick(0, 6); u > 0; --u)  // beside the target, or a few cells off
      body(std::clamp(target.x + pick(-2, 2), 0, width - 1), std::clamp(target.y + pick(-2, 2), 0, height - 1));
    for (int u = pick(0, 3); u > 0; --u) body(pick(0, width - 1), pick(0, height - 1));
    const std::uint64_t cap = pick(0, 2) == 0 ? static_cast<std::uint64_t>(pick(0, 900)) : kFireWorkCap;
    const auto query = [&] {
      const std::int32_t reach = pick(0, 3) == 0 ? 14 : 9;
      const std::int32_t arcs[] = {0, 0, 0, 16, 64, 255};
      return FireQuery{std::clamp(target.x + pick(-reach, reach), 0, width - 1), std::clamp(target.y + pick(-reach, reach), 0, height - 1),
                       pick(1, 14), pick(0, 3) == 0 ? pick(-64, 64) : 0, arcs[pick(0, 5)], false, pick(0, 5) == 0, true};
    };
    const auto aim = [&] {
      return pick(0, 3) == 0 ? GridPoint{std::clamp(target.x + pick(-1, 1), 0, width - 1), std::clamp(target.y + pick(-1, 1), 0, height - 1)}
                             : target;
    };
    FireScanner traced(grid, cap);
    FireScanner proving(grid, cap);
    proving.prove_clear_lines();
    for (int k = 0; k < 50; ++k) {
      const FireQuery q = query();
      const GridPoint at = aim();
      const bool answer = traced.strikes(q, at);
      ASSERT_EQ(proving.strikes(q, at), answer) << "round " << round << " question " << k;
      ASSERT_EQ(proving.work_left(), traced.work_left()) << "round " << round << " question " << k;
      if (answer) ++struck;
      else ++stopped;
    }
    std::optional<FireScanner> kept;
    for (int moves = 0; moves < 4; ++moves) {
      FireScanner& renewed = renew_remembering_scanner(kept, grid, cap);
      FireScanner fresh(grid, cap);  // remembering too (a line asked again is not paid again), but tracing
      fresh.remember_strikes();
      for (int k = 0; k < 12; ++k) {
        const FireQuery q = query();
        const GridPoint at = aim();
        for (int twice = 0; twice < 2; ++twice) {
          ASSERT_EQ(renewed.strikes(q, at), fresh.strikes(q, at)) << "round " << round << " move " << moves;
          ASSERT_EQ(renewed.work_left(), fresh.work_left()) << "round " << round << " move " << moves;
        }
      }
      GridUnit& moving = grid.units[static_cast<std::size_t>(pick(0, static_cast<std::int32_t>(grid.units.size()) - 1))];
      moving.x = std::clamp(target.x + pick(-2, 2), 0, width - 1);
      moving.y = std::clamp(target.y + pick(-2, 2), 0, height - 1);
    }
  }
  EXPECT_GT(struck, 1000u);
  EXPECT_GT(stopped, 1000u);
}

TEST(LineOfFire, AnUntracedListingPaysOneLookPerCellOfItsBox) {
  // The cells in reach of a query cost one look each for every cell of the box around its origin (the
  // grid's cells inside the window), paid at once when the allowance cannot run out within the box and
  // cell by cell when it can. Given any allowance, from none to more than the box, a scanner lists the
  // cells an ample one lists among the looks it could pay for, in the same order, and keeps what is
  // left past the box.
  std::mt19937 rng(87);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  testing::LogCapture log;
  for (int round = 0; round < 200; ++round) {
    TacticalGrid grid = plain_grid(testing::random_art(rng, 12, 12, "0001234#"), pick(0, 4) == 0 ? 0 : 16);
    for (int u = pick(0, 4); u > 0; --u) place(grid, pick(0, grid.width - 1), pick(0, grid.height - 1), pick(1, 4));
    const FireQuery q{pick(0, grid.width - 1), pick(0, grid.height - 1), pick(1, 5), pick(0, 2) == 0 ? pick(-64, 64) : 0, 0, false, false,
                      pick(0, 1) == 0};
    std::optional<GridBox> window;
    if (pick(0, 1) == 0) window = GridBox{pick(-2, grid.width), pick(-2, grid.height), pick(-1, grid.width + 1), pick(-1, grid.height + 1)};
    FireScanner ample(grid);
    std::vector<FireCell> all;
    ASSERT_EQ(ample.in_reach(q, all, window), kGridOk);
    const std::int64_t radius = ample.reach_radius(q);
    if (radius < 0) continue;
    std::int64_t x0 = std::max<std::int64_t>(0, q.x - radius), x1 = std::min<std::int64_t>(grid.width - 1, q.x + radius);
    std::int64_t y0 = std::max<std::int64_t>(0, q.y - radius), y1 = std::min<std::int64_t>(grid.height - 1, q.y + radius);
    if (window) {
      x0 = std::max<std::int64_t>(x0, window->x0), x1 = std::min<std::int64_t>(x1, window->x1);
      y0 = std::max<std::int64_t>(y0, window->y0), y1 = std::min<std::int64_t>(y1, window->y1);
    }
    const std::int64_t looks = std::max<std::int64_t>(x1 - x0 + 1, 0) * std::max<std::int64_t>(y1 - y0 + 1, 0);
    ASSERT_EQ(kFireWorkCap - ample.work_left(), static_cast<std::uint64_t>(looks)) << "round " << round;
    for (std::int64_t cap = 0; cap <= looks + 2; ++cap) {
      FireScanner scanner(grid, static_cast<std::uint64_t>(cap));
      std::vector<FireCell> listed;
      ASSERT_EQ(scanner.in_reach(q, listed, window), kGridOk);
      std::vector<FireCell> expected = all;
      std::erase_if(expected, [&](const FireCell& c) { return (c.y - y0) * (x1 - x0 + 1) + (c.x - x0) >= cap; });
      EXPECT_EQ(listed, expected) << "round " << round << " allowance " << cap;
      EXPECT_EQ(scanner.work_left(), static_cast<std::uint64_t>(std::max<std::int64_t>(cap - looks, 0))) << "round " << round << " allowance " << cap;
    }
  }
}

TEST(LineOfFire, OneReachForEveryOriginAnswersAndSpendsAsEachOrigin) {
  // A query whose reach is the same from every origin height (no height bonus, or one whose product
  // with the range wraps to 0), asked with that reach worked out once: on random grids (heights some
  // past the range table's 32 levels, walls, bodies), height scales with and without levels, origins
  // and targets inside and outside the grid, near and far, and allowances ample, small and spent on
  // the way, its answers and what is left after each agree with asking the query alone; a scanner
  // that traces, one that proves and one that remembers.
  std::mt19937 rng(97);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  testing::LogCapture log;
  std::size_t struck = 0, spent_on_far = 0;
  for (int round = 0; round < 300; ++round) {
    const std::int32_t width = pick(1, 14), height = pick(1, 14);
    std::vector<GridCell> cells(static_cast<std::size_t>(width * height));
    for (GridCell& cell : cells) {
      cell.height = pick(0, 9) == 0 ? pick(-2, 40) : pick(0, 3);
      if (pick(0, 25) == 0) cell.flags |= kCellWall;
    }
    const std::int32_t scales[] = {0, 1, 16, 16};
    TacticalGrid grid = grid_new(scales[pick(0, 3)]);
    ASSERT_EQ(grid_set_cells(grid, width, height, std::move(cells)), kGridOk);
    for (int u = pick(0, 5); u > 0; --u) place(grid, pick(0, width - 1), pick(0, height - 1), pick(0, 4));
    // Ranges 0 to 6, one whose cells wrap to a reach of a quarter cell, and one that wraps below 0.
    const std::int32_t ranges[] = {0, 1, 2, 3, 4, 6, 1 << 18, 40000};
    const std::int32_t range = ranges[pick(0, 7)];
    const std::int32_t bonus = range == 1 << 18 && pick(0, 1) == 0 ? 64 : 0;
    const std::uint64_t cap = pick(0, 2) == 0 ? static_cast<std::uint64_t>(pick(0, 300)) : kFireWorkCap;
    FireScanner alone(grid, cap), shared(grid, cap);
    const int kind = pick(0, 2);
    if (kind >= 1) {
      alone.prove_clear_lines();
      shared.prove_clear_lines();
    }
    if (kind == 2) {
      alone.remember_strikes();
      shared.remember_strikes();
    }
    const FireQuery model{0, 0, range, bonus, pick(0, 2) == 0 ? 64 : 0, false, pick(0, 3) == 0, true};
    const std::optional<FireScanner::UniformReach> reach = shared.uniform_reach(model);
    for (int k = 0; k < 60; ++k) {
      FireQuery q = model;
      q.x = pick(-1, width);
      q.y = pick(-1, height);
      const GridPoint target{pick(0, 3) == 0 ? pick(-1, width) : std::clamp(q.x + pick(-4, 4), -1, width),
                             pick(0, 3) == 0 ? pick(-1, height) : std::clamp(q.y + pick(-4, 4), -1, height)};
      const std::uint64_t before = alone.work_left();
      const bool answer = alone.strikes(q, target);
      if (!reach) {
        ASSERT_FALSE(answer) << "round " << round << " question " << k;  // no shared reach: nothing struck
        ASSERT_EQ(alone.work_left(), before) << "round " << round << " question " << k;
        continue;
      }
      ASSERT_EQ(shared.strikes(q, target, *reach), answer) << "round " << round << " question " << k;
      ASSERT_EQ(shared.work_left(), alone.work_left()) << "round " << round << " question " << k;
      if (answer) ++struck;
      if (before - alone.work_left() == 1 && !answer) ++spent_on_far;
    }
  }
  EXPECT_GT(struck, 0u);
  EXPECT_GT(spent_on_far, 0u);
}

TEST(LineOfFire, FireAreaOperation) {
  VmThread thread = construct_root_vm_thread();
  ASSERT_EQ(logic_int(thread, 0, {0x1000, 0, 16}), 1);
  const std::int32_t grid = testing::word_at(thread, 0x1000);
  // No grid, then no cells.
  EXPECT_EQ(logic_int(thread, 40, {0x2000, 0x3000, 0x4000, grid + 1, 0, 0, 3, 0, 0, 0, 0}), 1);
  EXPECT_EQ(logic_int(thread, 40, {0x2000, 0x3000, 0x4000, grid, 0, 0, 3, 0, 0, 0, 0}), 3);
  // A 3 × 2 flat grid, cells 16 bytes each.
  testing::put_words(thread, 0x5000, std::vector<std::int32_t>(24, 0));
  ASSERT_EQ(logic_int(thread, 4, {grid, 3, 2, 0x5000}), 0);
  EXPECT_EQ(logic_int(thread, 40, {0x2000, 0x3000, 0x4000, grid, 1, 0, 1, 0, 0, 0, 0}), 0);
  // The origin (1, 0) is never listed; the cells within 1¼ are.
  EXPECT_EQ(testing::word_at(thread, 0x4000), 3);
  EXPECT_EQ(words_at(thread, 0x2000, 6), (std::vector<std::int32_t>{0, 0, 2, 0, 1, 1}));
  EXPECT_EQ(words_at(thread, 0x3000, 3), (std::vector<std::int32_t>{65536, 65536, 65536}));
  // Address 0 stores nothing and still succeeds.
  EXPECT_EQ(logic_int(thread, 40, {0, 0, 0, grid, 1, 0, 1, 0, 0, 0, 0}), 0);
}

}  // namespace
}  // namespace quillmere::vm
