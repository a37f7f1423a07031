// The attack estimate's pieces: the four-term score, status modifiers, class affinity, the facing
// factor, and the side an attacker approaches from.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "quillmere-vm/src/logic/slg_score.hpp"

namespace quillmere::vm {
namespace {

using Table = std::array<std::int32_t, 32>;

// Entries not named stay 0, so a case lists just the words its terms need. Each index must be
// below 32, because t[at] is not range-checked.
Table table(std::initializer_list<std::pair<std::size_t, std::int32_t>> entries) {
  Table t{};
  for (const auto& [at, value] : entries) t[at] = value;
  return t;
}

TEST(SlgScore, Terms) {
  constexpr std::int32_t kOne = 0x10000;
  const std::array<std::int32_t, 4> none{};
  struct Case {
    const char* what;
    // A 16.16 factor like d: a of 0x18000 (1.5) and d of 0x20000 (2.0) turn a score of 100 into
    // 300.
    std::uint32_t a;
    Table attacker;
    std::int32_t bonus;
    std::int32_t kind;
    std::array<std::int32_t, 4> elements;
    Table target;
    std::int32_t guard;
    std::int32_t d;
    std::int32_t expected;
  };
  const Table hundred = table({{0, 1}, {1, 100}});
  // For kind 0 a term is multiplier * (attack + bonus + element bonus) / divisor, less subtrahend
  // and guard: 2 * (10 + 5 + 3) = 36, and 100 - 30 - 20 = 50. Terms are clamped before they are
  // added: 100 - 60 = 40, while 10 - 30 counts as 0, not -20. Kind 1 truncates 3 * 7 / 2 to 10.
  // Kind 2 has no clamp and ignores the guard of 999; its bonus enters once for each of the four
  // terms: -10 + 4 * 1 + 2 = -4.
  const Case cases[] = {
      {"a single term of 100", kOne, hundred, 0, 0, none, {}, 0, kOne, 100},
      {"scaled by 1.5 and 2", 0x18000, hundred, 0, 0, none, {}, 0, 0x20000, 300},
      {"kind 3 scores nothing", kOne, hundred, 0, 3, none, {}, 0, kOne, 0},
      {"divisor 0 divides by 1", kOne, hundred, 0, 0, none, table({{2, 0}}), 0, kOne, 100},
      {"divisor 1 divides by 1", kOne, hundred, 0, 0, none, table({{2, 1}}), 0, kOne, 100},
      {"divisor -5 divides by 1", kOne, hundred, 0, 0, none, table({{2, -5}}), 0, kOne, 100},
      {"divisor 3 truncates", kOne, hundred, 0, 0, none, table({{2, 3}}), 0, kOne, 33},
      {"subtrahend and guard", kOne, hundred, 0, 0, none, table({{3, 30}}), 20, kOne, 50},
      {"a negative term adds nothing", kOne, table({{0, 1}, {1, 100}, {4, 1}, {5, 10}}), 0, 0, none,
       table({{3, 60}, {7, 30}}), 0, kOne, 40},
      {"bonus and element bonus join the attack", kOne, table({{0, 2}, {1, 10}}), 5, 0, {3, 0, 0, 0}, {}, 0, kOne, 36},
      {"kind 1 reads the second half", kOne, table({{1, 100}, {16, 3}, {17, 7}}), 0, 1, none, table({{18, 2}}), 0, kOne,
       10},
      {"kind 2 sums attacks and bonuses, negative ones too", kOne, table({{17, -10}}), 1, 2, {0, 0, 0, 2}, {}, 999, kOne,
       -4},
      {"the factor d is signed", kOne, hundred, 0, 0, none, {}, 0, -kOne, -100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(slg_score(c.a, c.attacker, c.bonus, c.kind, c.elements, c.target, c.guard, c.d), c.expected);
  }
}

TEST(SlgScore, StatusModifiers) {
  UnitBlock attacker{};
  UnitBlock target{};
  // Statuses 0..9 with magnitude 10 + s, all lasting except status 1 on the attacker.
  for (std::size_t s = 0; s < 10; ++s) {
    // Duration 0 means the status has run out, so its magnitude must not count. The expected 10
    // for kind 0 is attacker status 0 with nothing taken off for status 1; were that still
    // lasting, 10 - 11 would give -1.
    attacker[kUnitStatusDuration + s] = s == 1 ? 0 : 3;
    attacker[kUnitStatusMagnitude + s] = 10 + static_cast<std::int32_t>(s);
    target[kUnitStatusDuration + s] = 1;
    // Magnitudes step by 100 here and by 1 on the attacker, so a difference of -100 or -1 tells
    // which unit's block was read.
    target[kUnitStatusMagnitude + s] = 100 * static_cast<std::int32_t>(s);
  }
  const struct {
    std::int32_t kind;
    std::array<std::int32_t, 2> expected;
  } cases[] = {
      {0, {10, -100}}, {1, {-1, -100}}, {2, {-1, 55}}, {256, {-1, 55}}, {3, {0, 0}},
  };
  for (const auto& c : cases) {
    // The presets show which outputs are written: kinds 2 and 256 leave the second at 55, while
    // kind 3 overwrites both with 0.
    std::array<std::int32_t, 2> out{77, 55};
    slg_status_modifiers(c.kind, attacker, target, out);
    EXPECT_EQ(out, c.expected) << c.kind;
  }
}

// The class after the attacker's, wrapping at the cycle length, gives 1.5: in a cycle of 3, class
// 2 beats class 0. The class before it gives 0xAB85, about 0.67, and unrelated or equal classes
// give 1.0. The successor is tested first, so in a cycle of 1 class 0 beats itself, and in a cycle
// of 2 each class beats the other. A class outside the cycle, or a cycle of 0, gives 0.
TEST(SlgScore, Affinity) {
  const struct {
    std::int32_t cycle, attacker, target;
    std::uint32_t expected;
  } cases[] = {
      {3, 0, 1, 0x18000}, {3, 0, 2, 0xAB85}, {3, 0, 0, 0x10000}, {3, 0, 3, 0}, {3, -1, 0, 0}, {3, 2, 0, 0x18000},
      {1, 0, 0, 0x18000}, {0, 0, 0, 0},       {4, 1, 3, 0x10000}, {2, 1, 0, 0x18000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(slg_affinity(c.cycle, c.attacker, c.target), c.expected) << c.cycle << " " << c.attacker << " " << c.target;
}

TEST(SlgScore, FacingFactorAndTheEstimate) {
  EXPECT_EQ(slg_facing_factor(0), 0x10000);
  EXPECT_EQ(slg_facing_factor(0xB40000), 0x20000);
  // Angles are degrees in 16.16 and the factor is 2 - cos(angle / 2): 1.0 for 0, 2.0 for 180, and
  // 1.2929 for 90, which truncates to 84731.
  const auto side = static_cast<std::int32_t>((2.0 - std::cos(std::numbers::pi / 4)) * 65536.0);
  EXPECT_EQ(side, 84731);
  EXPECT_EQ(slg_facing_factor(0x5A0000), side);

  // Target (unit 1) at (2, 2) facing right; the attacker's value table gives a plain 100.
  std::vector<StrategyUnit> units(2);
  units[0].block[kUnitValueTable] = 1;
  units[0].block[kUnitValueTable + 1] = 100;
  // This id links the strategy unit to the grid unit below, whose position and facing the estimate
  // uses.
  units[1].block[kUnitGridId] = kFirstUnitId;
  std::vector<GridUnit> grid_units(1);
  grid_units[0].id = kFirstUnitId;
  grid_units[0].x = 2;
  grid_units[0].y = 2;
  grid_units[0].facing = kDirectionRight;
  const std::array<std::int32_t, 4> none{};
  const struct {
    const char* what;
    std::int32_t approach;
    GridPoint origin;
    std::int32_t facing;
    // The angle goes in and comes out. The 7 is no expected result, so it shows that the angle was
    // replaced; only the facing 1 case expects its input back.
    std::int32_t angle_in;
    std::int32_t angle_out;
    std::int32_t estimate;
  } cases[] = {
      {"from its right", 3, {}, kDirectionRight, 7, 0, 100},
      {"from its left", 2, {}, kDirectionRight, 7, 0xB40000, 200},
      {"from above", 0, {}, kDirectionRight, 7, 0x5A0000, 129},
      {"the origin given when the approach is none", -1, {2, 1}, kDirectionRight, 7, 0x5A0000, 129},
      {"facing 1 keeps the angle given", 3, {}, 1, 0xB40000, 0xB40000, 200},
      {"facing 0 is struck from the front", 2, {}, 0, 0xB40000, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again for each case, since the grid unit is shared by all of them.
    grid_units[0].facing = c.facing;
    std::array<std::int32_t, 2> mods{};
    GridPoint origin = c.origin;
    std::int32_t angle = c.angle_in;
    const AttackSetting setting{3, 0, none, c.approach, true};
    EXPECT_EQ(slg_attack_estimate(units, 0, 1, setting, grid_units, mods, origin, angle), c.estimate);
    EXPECT_EQ(angle, c.angle_out);
  }
  // Without facing the factor is 1.0 and nothing moves; a cycle of 0 scores 0.
  std::array<std::int32_t, 2> mods{};
  // Neither value may be touched. Had the angle of 180 degrees been applied, the estimate would be
  // 200 instead of 100.
  GridPoint origin{9, 9};
  std::int32_t angle = 0xB40000;
  EXPECT_EQ(slg_attack_estimate(units, 0, 1, {3, 0, none, 2, false}, grid_units, mods, origin, angle), 100);
  EXPECT_EQ(origin, (GridPoint{9, 9}));
  EXPECT_EQ(angle, 0xB40000);
  // The class affinity is a factor of the score, and with a cycle of 0 it is 0, which wipes out
  // the 100.
  EXPECT_EQ(slg_attack_estimate(units, 0, 1, {0, 0, none, 2, false}, grid_units, mods, origin, angle), 0);
}

// An approach from beside a target facing a side takes its angle and factor from a table made once:
// for every such facing, approach and target cell (wrapping steps too), the estimate and the angle it
// leaves equal those of the same strike with its origin given, which works them out.
TEST(SlgScore, StrikesFromBesideMatchTheOriginGiven) {
  std::vector<StrategyUnit> units(2);
  // A base score of 3 * 1000 = 3000 shows smaller differences in the factor than 100 would.
  units[0].block[kUnitValueTable] = 3;
  units[0].block[kUnitValueTable + 1] = 1000;
  units[1].block[kUnitGridId] = kFirstUnitId;
  std::vector<GridUnit> grid_units(1);
  grid_units[0].id = kFirstUnitId;
  const std::array<std::int32_t, 4> none{};
  // Indexed by approach: 0 above, 1 below, 2 left, 3 right, with y growing downwards.
  constexpr GridPoint kSteps[] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // The extreme cells make the step overflow: approach 3 from x = kMax lands on kMin.
  for (const GridPoint cell : {GridPoint{5, 7}, GridPoint{0, 0}, GridPoint{kMax, kMin}, GridPoint{kMin, kMax}})
    for (std::int32_t facing = kDirectionUp; facing <= kDirectionRight; ++facing)
      for (std::int32_t approach = 0; approach < 4; ++approach) {
        SCOPED_TRACE(::testing::Message() << "cell " << cell.x << "," << cell.y << " facing " << facing << " approach " << approach);
        grid_units[0].x = cell.x;
        grid_units[0].y = cell.y;
        grid_units[0].facing = facing;
        const GridPoint step = kSteps[approach];
        std::array<std::int32_t, 2> mods{};
        GridPoint origin{};
        std::int32_t angle = 7;
        const std::int32_t from_beside = slg_attack_estimate(units, 0, 1, {3, 0, none, approach, true}, grid_units, mods, origin, angle);
        // Plain signed addition would be undefined at the extreme cells, so the expected origin
        // wraps explicitly.
        GridPoint given{wrapping_add(cell.x, step.x), wrapping_add(cell.y, step.y)};
        std::int32_t given_angle = 7;
        EXPECT_EQ(slg_attack_estimate(units, 0, 1, {3, 0, none, -1, true}, grid_units, mods, given, given_angle), from_beside);
        EXPECT_EQ(angle, given_angle);
        // The approach also writes the origin it worked out, which must be the neighbouring cell.
        EXPECT_EQ(origin, given);
      }
}

// flags[0] gates the whole call: at 0 it returns false and writes nothing. flags[1] to flags[4]
// open sides 0 to 3. Each entry prefers the opposite side, giving {1, 0, 3, 2} when all are open,
// and otherwise takes another open one: with just 2 and 3 open, entry 0 becomes 2. Facing -1 fills
// all four entries, facing 2 only entry 2, and facing 4 none. The result is true even when no side
// is open.
TEST(SlgScore, ApproachDirections) {
  const struct {
    std::array<std::int32_t, 5> flags;
    std::int32_t facing;
    bool struck;
    std::array<std::int32_t, 4> out;
  } cases[] = {
      {{1, 1, 1, 1, 1}, -1, true, {1, 0, 3, 2}},  {{1, 0, 0, 1, 1}, -1, true, {2, 3, 3, 2}},
      {{0, 1, 1, 1, 1}, -1, false, {9, 9, 9, 9}}, {{1, 1, 1, 1, 1}, 2, true, {9, 9, 3, 9}},
      {{1, 1, 1, 1, 1}, 4, true, {9, 9, 9, 9}},   {{1, 0, 0, 0, 0}, -1, true, {9, 9, 9, 9}},
      {{1, 1, 0, 0, 0}, -1, true, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // 9 is not a direction, so any entry still holding it was left unwritten.
    std::array<std::int32_t, 4> out{9, 9, 9, 9};
    EXPECT_EQ(slg_approach_directions(out, c.flags, c.facing), c.struck);
    EXPECT_EQ(out, c.out) << c.flags[1] << c.flags[2] << c.flags[3] << c.flags[4] << " facing " << c.facing;
  }
}

}  // namespace
}  // namespace quillmere::vm
