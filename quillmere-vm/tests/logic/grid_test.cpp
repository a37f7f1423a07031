// Tactical grids: creation, cell loading with its size checks, corners, layers, units and their edits,
// the direction angle and the clone.

#include <gtest/gtest.h>

#include "quillmere-vm/src/logic/grid.hpp"
#include "quillmere-vm/src/logic/logic_state.hpp"
#include "quillmere-vm/tests/logic/logic_fixtures.hpp"

namespace quillmere::vm {
namespace {

using testing::logic_int;
using testing::put_words;
using testing::run_logic;
using testing::word_at;

// Operations 0, 5 and 16 all write their new id to this one address, so each id is read back
// before the next of these calls overwrites it.
constexpr std::uint32_t kIdAddress = 0x1000;
constexpr std::uint32_t kCellsAddress = 0x10000;
// One degree in the angles' 16.16 fixed point: 90° is 90 · 0x10000 = 0x5A0000.
constexpr std::int32_t kDeg = 0x10000;

// Writes the cells' words into VM memory for grid_load_cells.
void put_cells(VmThread& thread, const std::vector<GridCell>& cells) {
  // A cell takes four words, 16 bytes, in the order height, cost, flags, zones. The loader reads
  // them back in this order, so the two must change together.
  std::vector<std::int32_t> words;
  for (const GridCell& c : cells) words.insert(words.end(), {c.height, c.cost, c.flags, c.zones});
  put_words(thread, kCellsAddress, words);
}

// A fresh thread holding one grid without cells. The helpers act on it through numbered
// operations, as a script would, while model() gives the tests the grid behind them to compare
// against.
struct GridScript {
  VmThread thread = construct_root_vm_thread();
  std::int32_t grid = 0;

  GridScript() {
    // Operation 0 pushes 1 when it succeeds, unlike the other operations used here, whose success
    // is 0.
    EXPECT_EQ(logic_int(thread, 0, {static_cast<std::int32_t>(kIdAddress), 0, 16}), 1);
    grid = word_at(thread, kIdAddress);
  }
  std::int32_t load(std::int32_t width, std::int32_t height) {
    // The casts turn a negative size into a huge count, so load() is for valid sizes; the refused
    // ones are passed to operation 4 directly.
    put_cells(thread, std::vector<GridCell>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)));
    return logic_int(thread, 4, {grid, width, height, static_cast<std::int32_t>(kCellsAddress)});
  }
  // A new unit's id, or the pushed status when there is none.
  std::int32_t add_unit() {
    // Id and status come back through the same integer, so the caller has to know which of the two
    // to expect.
    const std::int32_t status = logic_int(thread, 16, {static_cast<std::int32_t>(kIdAddress), grid});
    return status == 0 ? word_at(thread, kIdAddress) : status;
  }
  std::int32_t add_layer() {
    // A layer takes one word per cell, so 64 ones cover grids up to 8 × 8, the largest that load()
    // makes in these tests.
    put_words(thread, 0x20000, std::vector<std::int32_t>(64, 1));
    const std::int32_t status = logic_int(thread, 5, {static_cast<std::int32_t>(kIdAddress), grid, 0x20000});
    return status == 0 ? word_at(thread, kIdAddress) : status;
  }
  // The slot is looked up on every call and dereferenced unchecked, so the grid must still be in
  // the thread's list.
  TacticalGrid& model() { return find_grid_slot(thread.logic.grids, grid)->grid; }
};

TEST(Grid, LoadCellsChecksTheSizeBeforeReading) {
  struct Case {
    std::int32_t width, height, pushed;
  };
  // Each side is checked as well as the product: -2 × -3 gives a plausible 6 and is still refused.
  // 2048 × 2049 is one row more than the largest size that passes, 2048 × 2048.
  const Case cases[] = {
      {0, 5, 2}, {5, 0, 2}, {2048, 2049, 2}, {-2, -3, 2}, {-1, 4, 2}, {4, -1, 2}, {3, 2, 0}, {1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
    // Each case gets its own grid, so a refused load must leave the width at its initial 0.
    GridScript s;
    EXPECT_EQ(logic_int(s.thread, 4, {s.grid, c.width, c.height, static_cast<std::int32_t>(kCellsAddress)}), c.pushed);
    EXPECT_EQ(s.model().has_cells(), c.pushed == 0);
    EXPECT_EQ(s.model().width, c.pushed == 0 ? c.width : 0);
  }
  // 2048 × 2048 passes the check and reads 64 MiB, more than this thread's memory holds.
  GridScript s;
  // A failed memory read makes the operation itself fail, so there is no pushed status to compare,
  // just an absent result.
  EXPECT_FALSE(run_logic(s.thread, 4, {s.grid, 2048, 2048, static_cast<std::int32_t>(kCellsAddress)}).has_value());
  // No grid: 1.
  EXPECT_EQ(logic_int(s.thread, 4, {s.grid + 1, 2, 2, static_cast<std::int32_t>(kCellsAddress)}), 1);
}

TEST(Grid, CellsAreDecodedInOrder) {
  GridScript s;
  put_words(s.thread, kCellsAddress, {1, 2, 3, 4, -5, -6, -7, static_cast<std::int32_t>(0xF0000000)});
  EXPECT_EQ(logic_int(s.thread, 4, {s.grid, 2, 1, static_cast<std::int32_t>(kCellsAddress)}), 0);
  const std::vector<GridCell> expected = {{1, 2, 3, 4}, {-5, -6, -7, static_cast<std::int32_t>(0xF0000000)}};
  EXPECT_EQ(s.model().cells, expected);
  // The top four bits of the zones word are an obstacle height added to the cell's height. They
  // count as unsigned: 0xF adds 15, giving 10, where a sign-extending shift would add -1 and give
  // -6.
  EXPECT_EQ(effective_height(s.model().cells[1]), -5 + 15);
}

TEST(Grid, UnitsAndLayersNeedCellsAndReloadingRemovesThem) {
  GridScript s;
  // Status 3 means that the grid has no cells yet.
  EXPECT_EQ(s.add_unit(), 3);
  EXPECT_EQ(s.add_layer(), 3);
  ASSERT_EQ(s.load(2, 2), 0);
  EXPECT_EQ(s.add_unit(), kFirstUnitId);
  EXPECT_EQ(s.add_layer(), kFirstLayerId);
  EXPECT_EQ(s.model().layers[0].costs, std::vector<std::int32_t>(4, 1));
  ASSERT_EQ(s.load(2, 2), 0);
  EXPECT_TRUE(s.model().units.empty());
  EXPECT_TRUE(s.model().layers.empty());
  // The counters run on: no id comes back.
  EXPECT_EQ(s.add_unit(), kFirstUnitId + 1);
  EXPECT_EQ(s.add_layer(), kFirstLayerId + 1);
}

TEST(Grid, UnitEdits) {
  GridScript s;
  ASSERT_EQ(s.load(4, 3), 0);
  const std::int32_t unit = s.add_unit();
  const std::int32_t layer = s.add_layer();
  put_words(s.thread, 0x3000, {5, 0x13});
  struct Case {
    std::uint16_t id;
    std::vector<std::int32_t> args;  // after the grid and the unit
    std::int32_t pushed;
  };
  // The rows run in order on one unit of a 4 × 3 grid. Where an operation has refused rows, its
  // accepted row comes after them, so the fields checked below hold the accepted values.
  const std::vector<Case> cases = {
      {20, {4, 0}, 5},          // x = P
      {20, {0, 3}, 5},          // y = Q
      {20, {-1, 0}, 5},
      {20, {3, 2}, 0},
      {21, {-1, 5}, 10},        // height is tested first
      {21, {2, -1}, 11},
      {21, {-1, -1}, 10},
      {21, {0, 0}, 0},
      {23, {0}, 6},             // no layer has id 0
      {23, {layer + 1}, 6},
      {23, {layer}, 0},
      {24, {1}, 12},
      {24, {6}, 12},
      {24, {-1}, 12},
      {24, {4}, 0},
      {22, {0x3000}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "id " << c.id << " " << c.args[0]);
    if (c.args.size() == 1) EXPECT_EQ(logic_int(s.thread, c.id, {s.grid, unit, c.args[0]}), c.pushed);
    else EXPECT_EQ(logic_int(s.thread, c.id, {s.grid, unit, c.args[0], c.args[1]}), c.pushed);
  }
  const GridUnit& u = s.model().units.back();
  EXPECT_EQ(u.x, 3);
  EXPECT_EQ(u.y, 2);
  EXPECT_EQ(u.body_height, 0);
  EXPECT_EQ(u.body_radius, 0);
  EXPECT_EQ(u.layer_id, layer);
  EXPECT_EQ(u.facing, 4);
  EXPECT_EQ(u.movement, 5);
  EXPECT_EQ(u.zone_mask, 0x13);

  // Unknown grid, then unknown unit; removal takes the unit away.
  EXPECT_EQ(logic_int(s.thread, 20, {s.grid + 1, unit, 0, 0}), 1);
  EXPECT_EQ(logic_int(s.thread, 20, {s.grid, unit + 1, 0, 0}), 4);
  EXPECT_EQ(logic_int(s.thread, 22, {s.grid, unit + 1, 0x3000}), 4);
  // Operation 18 leaves the unit in place, since operation 17 still finds it afterwards. Operation
  // 17 removes it, after which both push 4.
  EXPECT_EQ(logic_int(s.thread, 18, {s.grid, unit}), 0);
  EXPECT_EQ(logic_int(s.thread, 17, {s.grid, unit}), 0);
  EXPECT_EQ(logic_int(s.thread, 17, {s.grid, unit}), 4);
  EXPECT_EQ(logic_int(s.thread, 18, {s.grid, unit}), 4);
}

TEST(Grid, UnitDefaultsAndLastUnitWins) {
  TacticalGrid grid = grid_new(8);
  ASSERT_EQ(grid_set_cells(grid, 1, 1, {GridCell{}}), kGridOk);
  GridUnit first;
  first.id = 7;
  GridUnit second = first;
  second.x = 0;
  grid.units = {first, second};
  EXPECT_EQ(find_grid_unit(grid.units, 7), &grid.units[1]);
  // The unit id is taken from index 1 of the arguments. The shorter list further down has its 7 at
  // index 0 and so finds no unit.
  const std::vector<VmValue> args = {VmValue::Int(0), VmValue::Int(7)};
  EXPECT_EQ(grid_set_unit_rule_words(args, 1, 2, grid.units), kGridOk);
  EXPECT_EQ(grid.units[0].movement, 0);
  EXPECT_EQ(grid.units[1].movement, 1);
  EXPECT_EQ(grid_set_unit_rule_words(std::vector<VmValue>{VmValue::Int(7)}, 1, 2, grid.units), kGridNoUnit);

  const GridUnit fresh;
  EXPECT_EQ(std::tuple(fresh.x, fresh.y, fresh.facing, fresh.body_height, fresh.body_radius, fresh.zone_height),
            std::tuple(-1, -1, 0, 3, 128, 1));
}

TEST(Grid, CornersWhereALowCellMeetsTwoHigherOnes) {
  // Top-left effective 5 (height 2, obstacle 3), bottom-left 0, bottom-right 3: the middle point is 3.
  const std::vector<GridCell> cells = {{2, 0, 0, 3 << 28}, {9, 0, 0, 0}, {0, 0, 0, 0}, {3, 0, 0, 0}};
  TacticalGrid grid = grid_new(16);
  ASSERT_EQ(grid_set_cells(grid, 2, 2, cells), kGridOk);
  // Each cell lists its corners as top-left, top-right, bottom-left, bottom-right. The shared
  // middle point is therefore the last corner of the top-left cell and the first of the
  // bottom-right one, and the 3 moves along the diagonal.
  const std::vector<CellCorners> expected = {{0, 0, 0, 3}, {0, 0, 3, 0}, {0, 3, 0, 0}, {3, 0, 0, 0}};
  EXPECT_EQ(grid.corners, expected);
  // The bottom-left cell compares its own height without the obstacle: equal to a neighbour, no corner.
  std::vector<GridCell> level = cells;
  level[2] = {3, 0, 0, 1 << 28};
  ASSERT_EQ(grid_set_cells(grid, 2, 2, level), kGridOk);
  // The 3s from the first load are gone as well: loading cells works the corners out anew.
  EXPECT_EQ(grid.corners, std::vector<CellCorners>(4, CellCorners{}));
}

TEST(Grid, SetCellsRefusesBadSizesAndKeepsTheGrid) {
  TacticalGrid grid = grid_new(16);
  ASSERT_EQ(grid_set_cells(grid, 2, 1, std::vector<GridCell>(2)), kGridOk);
  grid.units.push_back(GridUnit{});
  EXPECT_EQ(grid_set_cells(grid, 0, 3, {}), kGridSizeRefused);
  // Six cells match the product of -2 and -3, so the refusal here rests on the signs and not on
  // the count.
  EXPECT_EQ(grid_set_cells(grid, -2, -3, std::vector<GridCell>(6)), kGridSizeRefused);
  EXPECT_EQ(grid_set_cells(grid, 3, 3, std::vector<GridCell>(8)), kGridSizeRefused);
  // A refused load returns before touching anything, whereas an accepted one would have removed
  // the unit.
  EXPECT_EQ(grid.width, 2);
  EXPECT_EQ(grid.units.size(), 1u);
}

TEST(Grid, SubCellDistanceTable) {
  const TacticalGrid grid = grid_new(0);
  // Offsets are counted from the middle of a 16 × 16 cell: 8 at index 0, 1 at index 7, 1 again at
  // index 8 and 8 at index 15. No offset is 0, so the smallest entry is ⌊√2⌋ · 32 = 32. The root
  // is floored before the multiplication, which makes every entry checked here a multiple of 32.
  EXPECT_EQ(grid.sub_cell_distance[0][0], 352);  // ⌊√128⌋ · 32
  EXPECT_EQ(grid.sub_cell_distance[7][7], 32);
  EXPECT_EQ(grid.sub_cell_distance[8][8], 32);
  EXPECT_EQ(grid.sub_cell_distance[7][8], 32);
  EXPECT_EQ(grid.sub_cell_distance[0][7], 256);  // ⌊√65⌋ · 32
  EXPECT_EQ(grid.sub_cell_distance[15][3], 288); // dr 8, dc 5: ⌊√89⌋ · 32
}

TEST(Grid, DirectionAngle) {
  struct Case {
    GridPoint to;
    std::int32_t degrees;
  };
  // y grows downwards, so a target at y -2 lies above and is at 90°; angles run counter-clockwise
  // from the right.
  const Case cases[] = {
      {{0, 0}, 0},    {{3, 0}, 0},    {{0, -2}, 90},  {{0, 2}, 270},  {{-4, 0}, 180},
      {{1, -1}, 45},  {{-1, -1}, 135}, {{-1, 1}, 225}, {{1, 1}, 315},
      {{1, 0}, 0},    {{0, -1}, 90},  {{-1, 0}, 180}, {{0, 1}, 270},
  };
  // The angle is the same from any cell, the neighbours' included.
  for (const GridPoint from : {GridPoint{0, 0}, GridPoint{9, -5}, GridPoint{-3, 12}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << from.x << "," << from.y << " to " << c.to.x << "," << c.to.y);
      EXPECT_EQ(grid_direction_angle(from, {from.x + c.to.x, from.y + c.to.y}), c.degrees * kDeg);
    }
  }
  // Off the axes the angle keeps its fraction, truncated toward zero (atan(1/2) is 26.565°).
  EXPECT_EQ(grid_direction_angle({0, 0}, {2, -1}), 1740967);
  // Truncation comes before the subtraction: 23592960 - 1740967 is 21851993, while truncating the
  // angle below the axis itself would give 21851992.
  EXPECT_EQ(grid_direction_angle({0, 0}, {2, 1}), 360 * kDeg - 1740967);
}

TEST(Grid, FacingAngleAndDirectionBetween) {
  GridScript s;
  ASSERT_EQ(s.load(8, 8), 0);
  const std::int32_t unit = s.add_unit();
  ASSERT_EQ(logic_int(s.thread, 20, {s.grid, unit, 3, 3}), 0);
  const auto angle = [&](std::int32_t facing, std::int32_t x, std::int32_t y) {
    // The facing is set directly in the model because operation 24 refuses values such as 1, which
    // the last cases need.
    s.model().units.back().facing = facing;
    const std::int32_t pushed = logic_int(s.thread, 44, {0x4000, x, y, s.grid, unit});
    // A refused call comes back as its negated status, so -12 below is status 12 and cannot be
    // mistaken for an angle.
    return pushed == 0 ? word_at(s.thread, 0x4000) : -pushed;
  };
  // Facings are 2 up, 3 down, 4 left and 5 right. The result is the smaller turn between facing
  // and target, from 0° to 180°, so its side is lost. Facing 0 gives 0 whatever the target.
  EXPECT_EQ(angle(5, 3, 1), 0x5A0000);  // above, facing right: 90°
  EXPECT_EQ(angle(5, 1, 3), 0xB40000);  // to the left: straight behind
  EXPECT_EQ(angle(5, 6, 3), 0);
  EXPECT_EQ(angle(5, 4, 2), 45 * kDeg);
  EXPECT_EQ(angle(5, 4, 4), 45 * kDeg);  // 315° the other way round
  EXPECT_EQ(angle(2, 3, 0), 0);
  EXPECT_EQ(angle(2, 3, 5), 180 * kDeg);
  EXPECT_EQ(angle(3, 3, 5), 0);
  EXPECT_EQ(angle(4, 0, 3), 0);
  EXPECT_EQ(angle(4, 3, 0), 90 * kDeg);
  EXPECT_EQ(angle(0, 7, 7), 0);
  EXPECT_EQ(angle(1, 7, 7), -12);
  EXPECT_EQ(logic_int(s.thread, 44, {0x4000, 0, 0, s.grid, unit + 1}), 4);

  const auto direction = [&](std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
    EXPECT_EQ(logic_int(s.thread, 45, {0x4000, s.grid, x1, y1, x2, y2}), 0);
    return word_at(s.thread, 0x4000);
  };
  // The direction is that of the first point seen from the second: (3, 2) lies above (3, 5), hence
  // 2. Equal points have angle 0, which counts as right, 5.
  EXPECT_EQ(direction(3, 2, 3, 5), 2);
  EXPECT_EQ(direction(3, 5, 3, 2), 3);
  EXPECT_EQ(direction(3, 5, 3, 5), 5);
  EXPECT_EQ(direction(1, 2, 3, 2), 4);
  EXPECT_EQ(direction(5, 2, 3, 2), 5);
  EXPECT_EQ(direction(5, 0, 3, 2), 2);  // exactly 45°: up
  EXPECT_EQ(logic_int(s.thread, 45, {0x4000, s.grid + 1, 0, 0, 1, 1}), 1);
}

TEST(Grid, CloneCopiesDeeplyAndRestartsUnitIds) {
  TacticalGrid grid = testing::art_grid({"01", "23"}, 1, 1);
  EXPECT_FALSE(grid_clone(grid_new(4)).has_value());

  auto bare = grid_clone(grid);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->next_layer_id, 1);  // no layers

  ASSERT_TRUE(grid_push_layer(grid, {1, 2}).has_value());
  // As a signed number this id is negative, so a signed maximum would pick the layer pushed before
  // it; the clone must continue at 0xF0000001.
  grid.layers.push_back(GridLayer{{}, static_cast<std::int32_t>(0xF0000000)});  // largest when unsigned
  grid.units[0].reach = ReachResult{std::make_shared<std::vector<GridCell>>(grid.cells), std::vector<ReachRecord>(4), 2, 2, std::nullopt};
  // The source's counter is moved ahead so that a clone copying it would show. The clone starts
  // again at the first id, while its copied units keep theirs.
  grid.next_unit_id = kFirstUnitId + 5;
  auto copy = grid_clone(grid);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->cells, grid.cells);
  EXPECT_EQ(copy->corners, grid.corners);
  EXPECT_EQ(copy->layers.size(), 2u);
  EXPECT_EQ(copy->next_layer_id, static_cast<std::int32_t>(0xF0000001));
  EXPECT_EQ(copy->next_unit_id, kFirstUnitId);
  ASSERT_EQ(copy->units.size(), 1u);
  EXPECT_EQ(copy->units[0].id, kFirstUnitId);
  ASSERT_TRUE(copy->units[0].reach.has_value());
  EXPECT_EQ(copy->units[0].reach->width, 2);
  // The source is changed after cloning: had the two shared their records, the copy would now show
  // 9.
  grid.units[0].reach->records[0].cost = 9;
  EXPECT_EQ(copy->units[0].reach->records[0].cost, 0);
}

}  // namespace
}  // namespace quillmere::vm
