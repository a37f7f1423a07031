// The qsort order: hand-traced short and partitioned sorts with ties, random arrays, the front of the
// sort taken alone (and on packed cells), the wrapping comparison, and the cost-ordered cells of a
// flooded unit.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quillmere-vm/src/logic/grid_reach.hpp"
#include "quillmere-vm/src/logic/msvc_qsort.hpp"
#include "quillmere-vm/tests/logic/logic_fixtures.hpp"

namespace quillmere::vm {
namespace {

// Costs sorted as cells labelled A, B, C, ... in order; gives the labels in sorted order.
std::string sorted_labels(const std::vector<std::int32_t>& costs) {
  std::vector<CellCost> cells;
  for (std::size_t i = 0; i < costs.size(); ++i) cells.push_back({static_cast<std::int32_t>(i), 0, costs[i]});
  msvc_qsort(std::span<CellCost>(cells), compare_cell_cost);
  std::string labels;
  for (const CellCost& c : cells) labels += static_cast<char>('A' + c.x);
  return labels;
}

TEST(MsvcQsort, HandTracedOrders) {
  // Short sort: A (the first of the two maxima) goes to the end: D B C A; then C stays; then D, the
  // first of two equal values, swaps with B.
  EXPECT_EQ(sorted_labels({5, 3, 5, 3}), "BDCA");
  EXPECT_EQ(sorted_labels({}), "");
  EXPECT_EQ(sorted_labels({4}), "A");
  EXPECT_EQ(sorted_labels({2, 2, 2}), "BCA");  // the first maximum goes to the end each time

  // Nine: the median of A, E, I puts E first and I (cost 2) in the middle: E B C D I F G H A. Swaps
  // at 2/7 (C, H) and 5/6 (F, G) give E B H D I G F C A; the parts are [0, 2] (the 1s, after skipping
  // the 2s below the middle) and [6, 8]; [6, 8] = F C A sorts to C A F, [0, 2] = E B H to B H E.
  EXPECT_EQ(sorted_labels({3, 1, 3, 2, 1, 3, 2, 1, 2}), "BHEDIGCAF");

  // Twelve: the median of A, G, L makes L A's first and A its last: L B C D E F G H I J K A, with
  // G (2) in the middle; nothing is above it, so the part [0, 9] goes on alone. Its median of L, F, J
  // is J (1) at 5 ... F, D swap to L B I F E D G H C J K A; the 0s are [0, 0] and the rest [4, 9]
  // sorts short: E D G H C J by max-to-end gives J C H E G D.
  EXPECT_EQ(sorted_labels({2, 0, 1, 2, 1, 0, 2, 1, 0, 1, 2, 0}), "LBIFJCHEGDKA");
}

TEST(MsvcQsort, RandomArraysComeOutSortedPermutations) {
  std::mt19937 rng(60);
  for (int round = 0; round < 10000; ++round) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 200)(rng);
    const std::int32_t spread = std::uniform_int_distribution<std::int32_t>(0, 6)(rng);  // many ties
    std::vector<CellCost> cells(n);
    for (std::size_t i = 0; i < n; ++i)
      cells[i] = {static_cast<std::int32_t>(i), 0, std::uniform_int_distribution<std::int32_t>(-spread, spread)(rng)};
    msvc_qsort(std::span<CellCost>(cells), compare_cell_cost);
    ASSERT_TRUE(std::ranges::is_sorted(cells, {}, &CellCost::cost)) << "round " << round;
    std::vector<bool> seen(n);
    for (const CellCost& c : cells) {
      ASSERT_FALSE(seen[static_cast<std::size_t>(c.x)]) << "round " << round;
      seen[static_cast<std::size_t>(c.x)] = true;
    }
  }
}

TEST(MsvcQsort, ReadingOnlyTheFrontGivesWhatTheWholeSortLeavesThere) {
  // A reader taking the sorted items front first, as far as it goes (or jumping to one first), gets
  // the whole sort's items there, ties in the same order.
  std::mt19937 rng(61);
  for (int round = 0; round < 5000; ++round) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 300)(rng);
    const std::int32_t spread = std::uniform_int_distribution<std::int32_t>(0, 6)(rng);
    std::vector<CellCost> cells(n);
    for (std::size_t i = 0; i < n; ++i)
      cells[i] = {static_cast<std::int32_t>(i), 0, std::uniform_int_distribution<std::int32_t>(-spread, spread)(rng)};
    std::vector<CellCost> whole = cells;
    msvc_qsort(std::span<CellCost>(whole), compare_cell_cost);
    const std::size_t read = std::uniform_int_distribution<std::size_t>(0, n)(rng);
    std::vector<CellCost> by_runs = cells;
    MsvcSortedFront front(std::span<CellCost>(cells), compare_cell_cost);
    ASSERT_EQ(front.size(), n);
    if (read > 0 && round % 2 == 0) {
      ASSERT_EQ(front[read - 1], whole[read - 1]) << "round " << round;
    }
    for (std::size_t k = 0; k < read; ++k) ASSERT_EQ(front[k], whole[k]) << "round " << round << " item " << k;
    // Read a run of items in place at a time, straight from the span.
    MsvcSortedFront runs(std::span<CellCost>(by_runs), compare_cell_cost);
    for (std::size_t k = 0; k < read;) {
      const std::size_t end = runs.in_place_from(k);
      ASSERT_GT(end, k) << "round " << round;
      ASSERT_LE(end, n) << "round " << round;
      for (; k < end; ++k) ASSERT_EQ(by_runs[k], whole[k]) << "round " << round << " item " << k;
    }
  }
}

TEST(MsvcQsort, PackedCellsReadFrontFirstComeInTheWholeSortsOrder) {
  // Cells packed with their costs, sorted only as far as read, against the whole sort of the cells
  // themselves: long lists (whose parts are partitioned a block at a time), many ties, and costs far
  // enough apart for the comparison to wrap.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  std::mt19937 rng(62);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, round % 3 == 0 ? 3000 : 400)(rng);
    // A few distinct costs, some of them near the ends of the range.
    std::vector<std::int32_t> values(std::uniform_int_distribution<std::size_t>(1, 12)(rng));
    const bool wrapping = round % 4 == 0;
    for (std::int32_t& v : values)
      v = wrapping && rng() % 2 == 0 ? (rng() % 2 == 0 ? kMax - static_cast<std::int32_t>(rng() % 3) : kMin + static_cast<std::int32_t>(rng() % 3))
                                      : std::uniform_int_distribution<std::int32_t>(-3, 40)(rng);
    std::vector<CellCost> cells(n);
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t cost = values[rng() % values.size()];
      cells[i] = {static_cast<std::int32_t>(i), 0, cost};
      keys[i] = cost_key(cost, {static_cast<std::int32_t>(i), 0});
    }
    msvc_qsort(std::span<CellCost>(cells), compare_cell_cost);
    // The order as a plain function and as CostKeyOrder, whose blocks are classified four at a time.
    std::vector<std::uint64_t> same_keys = keys;
    MsvcSortedFront front(std::span<std::uint64_t>(keys), compare_cost_key);
    MsvcSortedFront four_at_once(std::span<std::uint64_t>(same_keys), CostKeyOrder{});
    const std::size_t read = round % 5 == 0 ? n : std::uniform_int_distribution<std::size_t>(0, n)(rng);
    for (std::size_t k = 0; k < read; ++k) {
      const std::uint64_t key = front[k];
      ASSERT_EQ((CellCost{cell_of_key(key).x, cell_of_key(key).y, cost_of_key(key)}), cells[k])
          << "round " << round << " item " << k << " of " << n;
      ASSERT_EQ(four_at_once[k], key) << "round " << round << " item " << k << " of " << n;
    }
  }
}

TEST(MsvcQsort, ComparisonWraps) {
  // INT_MAX − INT_MIN wraps to −1: the largest cost orders before the smallest.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  EXPECT_LT(compare_cell_cost({0, 0, kMax}, {0, 0, kMin}), 0);
  EXPECT_GT(compare_cell_cost({0, 0, kMin}, {0, 0, kMax}), 0);
  EXPECT_GT(compare_cell_cost({0, 0, 3}, {0, 0, -4}), 0);
  EXPECT_EQ(sorted_labels({kMin, kMax}), "BA");
  EXPECT_EQ(sorted_labels({kMax, kMin}), "AB");
}

TEST(MsvcQsort, CellsOfAFloodedUnitByCost) {
  // Costs from (0, 0): 1 at (1, 0) and (0, 1), 6 up the height 5; of the two equal ones the first
  // found is the maximum that goes last.
  TacticalGrid grid = testing::art_grid({"00", "05"}, 0, 0);
  ASSERT_EQ(grid_flood_fill(grid, kFirstUnitId, 9, 0, -1, -1, true), kGridOk);
  EXPECT_EQ(msvc_qsort_cells(grid.units, kFirstUnitId).value(), std::vector<GridPoint>({{0, 1}, {1, 0}, {1, 1}}));

  TacticalGrid alone = testing::art_grid({"0#"}, 0, 0);
  ASSERT_EQ(grid_flood_fill(alone, kFirstUnitId, 9, 0, -1, -1, true), kGridOk);
  EXPECT_TRUE(msvc_qsort_cells(alone.units, kFirstUnitId).value().empty());
  TacticalGrid one = testing::art_grid({"00"}, 0, 0);
  ASSERT_EQ(grid_flood_fill(one, kFirstUnitId, 9, 0, -1, -1, true), kGridOk);
  EXPECT_EQ(msvc_qsort_cells(one.units, kFirstUnitId).value(), std::vector<GridPoint>({{1, 0}}));

  EXPECT_EQ(msvc_qsort_cells(one.units, kFirstUnitId + 1).error(), kGridNoUnit);
  one.units[0].reach = ReachResult{};
  EXPECT_EQ(msvc_qsort_cells(one.units, kFirstUnitId).error(), kGridEmpty);
  one.units[0].reach.reset();
  EXPECT_EQ(msvc_qsort_cells(one.units, kFirstUnitId).error(), kGridNoReach);

  // Costs that hold no flood list no packed cell.
  std::vector<std::uint64_t> keys{7};
  EXPECT_FALSE(listed_cost_keys(ReachCosts{}, keys));
  EXPECT_TRUE(keys.empty());
}

}  // namespace
}  // namespace quillmere::vm
