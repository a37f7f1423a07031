// The strategy planning pass and its candidate evaluation, on small battles that assembled programs set
// up (grid, units, state, unit records, the pass itself): the value of moves, attacks and skills, ally
// follow-ups and enemy strikes over the coming turns, targeting, the ranking and the output, and random
// hostile unit blocks.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "quillmere-vm/src/logic/logic_state.hpp"
#include "quillmere-vm/src/logic/slg_plan.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/logic/logic_fixtures.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::kRecords;
using testing::put_words;
using testing::slot_entry;
using testing::word_at;
using testing::words_at;

constexpr std::uint32_t kCells = 0x8000;
constexpr std::uint32_t kCount = 0x1FFF0;
constexpr std::uint32_t kResults = 0x20000;
constexpr std::int32_t kNone = kUnscored;

// A unit record: side bits, 30 hit points, a kind-0 table whose element 0 attacks with `attack` and
// defends with divisor 1 (so an estimate is the attack times the affinity and facing factors), and the
// given entries.
std::vector<std::int32_t> unit(std::int32_t sides, std::int32_t attack,
                               std::initializer_list<std::pair<std::size_t, std::int32_t>> entries = {}) {
  std::vector<std::int32_t> r(kUnitRecordSize, 0);
  r[kUnitSides] = sides;
  r[kUnitTarget] = -1;
  r[kUnitHitPoints] = 30;
  r[kUnitHitPointMax] = 30;
  r[kUnitValueTable] = 1;
  r[kUnitValueTable + 1] = attack;
  r[kUnitValueTable + 2] = 1;
  r[kUnitHeightLimit] = 1;
  for (const auto& [at, value] : entries) r[at] = value;
  return r;
}

struct Placed {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t facing = 0;  // grid facing code, 0 for none
  std::vector<std::int32_t> record;
};

struct Battle {
  std::vector<std::string> rows;
  std::vector<Placed> units;
  std::int32_t cycle = 3;  // 0 leaves the state without a cycle
  std::int32_t acting = 0;
  std::int32_t max = -1;
};

// Grid 1 from the art, its units kFirstUnitId + i placed and faced, state 1 with the cycle and the
// records (entry 0 naming the grid unit), then the pass for the acting unit into kResults / kCount.
VmThread run_battle(const Battle& b) {
  std::string body = fmt::format("push_dword 0x1000\npush_byte 0\npush_byte 16\nlegacy_3d 0\n"
                                 "push_byte 1\npush_byte {}\npush_byte {}\npush_dword {}\nlegacy_3d 4\n",
                                 b.rows[0].size(), b.rows.size(), kCells);
  std::vector<std::int32_t> records;
  for (std::size_t i = 0; i < b.units.size(); ++i) {
    const Placed& u = b.units[i];
    const std::int32_t id = kFirstUnitId + static_cast<std::int32_t>(i);
    body += fmt::format("push_dword {}\npush_byte 1\nlegacy_3d 16\npush_byte 1\npush_dword {}\npush_byte {}\npush_byte {}\nlegacy_3d 20\n",
                        0x1010 + 4 * i, id, u.x, u.y);
    if (u.facing != 0) body += fmt::format("push_byte 1\npush_dword {}\npush_byte {}\nlegacy_3d 24\n", id, u.facing);
    std::vector<std::int32_t> r = u.record;
    r[kUnitGridId] = id;
    records.insert(records.end(), r.begin(), r.end());
  }
  body += "push_dword 0x1004\nlegacy_3d 128\n";
  if (b.cycle != 0) body += fmt::format("push_byte 1\npush_byte {}\nlegacy_3d 132\n", b.cycle);
  body += fmt::format("push_byte 1\npush_byte 1\npush_byte {}\npush_dword {}\npush_byte 0\nlegacy_3d 136\n", b.units.size(), kRecords);
  body += fmt::format("push_dword {}\npush_dword {}\npush_byte 1\npush_byte {}\npush_dword {}\nlegacy_3d 138\nret",
                      kResults, kCount, b.acting, b.max);
  VmThread thread = testing::thread_running(body);
  std::vector<std::int32_t> cells;
  for (const GridCell& c : testing::art_cells(b.rows)) cells.insert(cells.end(), {c.height, c.cost, c.flags, c.zones});
  put_words(thread, kCells, cells);
  put_words(thread, kRecords, records);
  FakeRuntime runtime;
  EXPECT_EQ(run_scheduler_pass(thread, runtime, testing::steps_config(kPassStepCap)).outcome, StepOutcome::Completed);
  EXPECT_EQ(testing::stack_ints(thread).back(), 0);  // the pass's result
  return thread;
}

const StrategyState& state_of(const VmThread& thread) { return thread.logic.strategies.at(0); }

// The candidate (x, y, action, slot, target x, target y); fails the test when there is none.
PlanCandidate candidate(const StrategyState& state, std::array<std::int32_t, 6> key) {
  for (const PlanCandidate& c : state.candidates)
    if (std::equal(key.begin(), key.end(), c.begin())) return c;
  ADD_FAILURE() << "no candidate " << fmt::format("{}", fmt::join(key, ","));
  return {};
}

std::array<std::int32_t, 4> facing_scores(const PlanCandidate& c) { return {c[13], c[14], c[15], c[16]}; }

std::vector<PlanResult> results_of(const VmThread& thread) {
  const std::int32_t count = word_at(thread, kCount);
  const std::vector<std::int32_t> words = words_at(thread, kResults, 7 * static_cast<std::size_t>(count));
  std::vector<PlanResult> out;
  for (std::size_t i = 0; i + 7 <= words.size(); i += 7)
    out.push_back({words[i], words[i + 1], words[i + 2], words[i + 3], words[i + 4], words[i + 5], words[i + 6]});
  return out;
}

constexpr const char* kOpen5[] = {"00000", "00000", "00000", "00000", "00000"};
std::vector<std::string> open5() { return {std::begin(kOpen5), std::end(kOpen5)}; }
std::vector<std::string> open8() { return std::vector<std::string>(8, "00000000"); }

TEST(StrategyPlan, MoveOutOfEveryEnemysReach) {
  // The acting unit (bottom-left, budget 1, ranged) scores a plain move 7 and each point of move cost
  // -1. The enemy in the far corner (range 1, budget 1, doubled 2) acts first but strikes nothing near
  // (0, 4): it is requeued once, comes up again with its doubled-budget maps and still strikes nothing;
  // the ally then waits past the acting unit's next turn (10).
  Battle b;
  b.rows = open5();
  b.units = {{0, 4, 0, unit(1, 10, {{kUnitInterval, 10}, {kUnitMoveBudget, 1}, {kUnitAttackRange, 2}, {kUnitPlainMoveScore, 7},
                                    {kUnitMoveCostWeight, -1}})},
             {0, 0, 0, unit(1, 10, {{kUnitWait, 1000}, {kUnitMoveBudget, 1}, {kUnitAttackRange, 1}})},
             {4, 0, 0, unit(2, 8, {{kUnitInterval, 5}, {kUnitMoveBudget, 1}, {kUnitAttackRange, 1}})}};
  const VmThread thread = run_battle(b);
  const StrategyState& state = state_of(thread);
  EXPECT_EQ(state.turn_order, (std::vector<std::int32_t>{2, 1, -1}));
  // Own cell: cost 0, total 7 for every facing; a neighbour costs 1: 6. No preferred facing.
  const struct {
    std::int32_t x, y, total;
  } cases[] = {{0, 4, 7}, {1, 4, 6}, {0, 3, 6}};
  for (const auto& c : cases) {
    const PlanCandidate found = candidate(state, {c.x, c.y, 0, -1, -1, -1});
    EXPECT_EQ(facing_scores(found), (std::array<std::int32_t, 4>{c.total, c.total, c.total, c.total})) << c.x << "," << c.y;
    EXPECT_EQ(found[kCandidatePreferred], -1);
    EXPECT_EQ(found[17], kNone);
  }
  EXPECT_EQ(state.units[0].block[kUnitTarget], 2);  // the only enemy
}

TEST(StrategyPlan, AttackOnATargetAboveAndTheTurnsBeforeTheNextAction) {
  // The acting unit at (2, 2) attacks the enemy straight above it from its own cell: the enemy faces
  // nothing (factor 1), the affinity of equal classes is 1, so 10 damage: score 100 + 10 · 2 = 120,
  // time 5, next action at 10 + 5 = 15. Only facing 0 (up) is scored.
  // An enemy that acts before 15 strikes back from above (approach up, the acting unit turned up:
  // factor 1): 8 damage, penalty -50 + 8 · -3 = -74. At 15 it acts after the acting unit (its index is
  // higher), later not at all. Without a cycle every figure is 0: 100, and the penalty -50.
  const struct {
    std::int32_t cycle, wait, expected;
  } cases[] = {{3, 100, 120}, {3, 15, 120}, {3, 14, 46}, {0, 14, 50}, {3, 5, 46}};
  for (const auto& c : cases) {
    Battle b;
    b.rows = open5();
    b.cycle = c.cycle;
    b.units = {{2, 2, 0, unit(1, 10, {{kUnitInterval, 10}, {kUnitMoveBudget, 1}, {kUnitAttackRange, 1}, {kUnitAttackTime, 5},
                                      {kUnitAttackScore, 100}, {kUnitAttackDamageScore, 2}, {kUnitAttackDownScore, 1000},
                                      {kUnitStrikePenalty, -50}, {kUnitStrikeDamagePenalty, -3}, {kUnitStrikeDownPenalty, -500}})},
               {2, 1, 0, unit(2, 8, {{kUnitWait, c.wait}, {kUnitAttackRange, 1}})},
               {0, 4, 0, unit(1, 10, {{kUnitWait, 1000}, {kUnitMoveBudget, 1}, {kUnitAttackRange, 1}})}};
    const VmThread thread = run_battle(b);
    const PlanCandidate attack = candidate(state_of(thread), {2, 2, 6, -1, 2, 1});
    EXPECT_EQ(facing_scores(attack), (std::array<std::int32_t, 4>{c.expected, kNone, kNone, kNone})) << c.cycle << " " << c.wait;
    // One result for the attack, with its score.
    const std::vector<PlanResult> results = results_of(thread);
    EXPECT_EQ(std::ranges::count_if(results, [](const PlanResult& r) { return r.action == kActionAttack; }), 1);
    if (c.wait != 5) continue;
    // Staying put (score 0, next action at 10): the enemy strikes from above whichever way the acting
    // unit ends up facing: up, the front (8 damage); down, the back (16); left or right, the side
    // ((2 - cos 45°) · 8 = 10). Penalties -74, -98, -80, -80. Its strikes all come from above: the
    // preferred facing is up (0), whose result gets 2 more.
    const PlanCandidate stay = candidate(state_of(thread), {2, 2, 0, -1, -1, -1});
    EXPECT_EQ(facing_scores(stay), (std::array<std::int32_t, 4>{-74, -98, -80, -80}));
    EXPECT_EQ(stay[kCandidatePreferred], 0);
    EXPECT_EQ(std::ranges::count_if(results, [](const PlanResult& r) { return r.x == 2 && r.y == 2 && r.action == 0 && r.score == -72; }), 1);
  }
}

TEST(StrategyPlan, AllyFollowUpsOnTheTarget) {
  // The acting unit (2, 4) targets the enemy at (2, 2), which faces left with 10 hit points and acts
  // late. Its move on its own cell scores 0; then the allies act: the one on the left (attack 15)
  // strikes from the left, the enemy's front (factor 1): 15 ≥ 10, so 10 damage and the enemy is down:
  // 1000 + 100 + 10 · 2 = 1120. The one on the right finds it at 0: damage 0, only 100. Total 1220.
  Battle b;
  b.rows = open5();
  b.units = {{2, 4, 0, unit(1, 0, {{kUnitInterval, 10}, {kUnitMoveBudget, 1}, {kUnitAttackRange, 2}, {kUnitAttackScore, 100},
                                   {kUnitAttackDamageScore, 2}, {kUnitAttackDownScore, 1000}})},
             {2, 2, kDirectionLeft, unit(2, 8, {{kUnitHitPoints, 10}, {kUnitWait, 50}, {kUnitAttackRange, 1}})},
             {1, 2, 0, unit(1, 15, {{kUnitAttackRange, 1}})},
             {3, 2, 0, unit(1, 5, {{kUnitWait, 1}, {kUnitAttackRange, 1}})}};
  const VmThread thread = run_battle(b);
  const StrategyState& state = state_of(thread);
  EXPECT_EQ(state.units[0].block[kUnitTarget], 1);
  EXPECT_EQ(state.turn_order, (std::vector<std::int32_t>{2, 3, 1, -1}));
  const PlanCandidate stay = candidate(state, {2, 4, 0, -1, -1, -1});
  EXPECT_EQ(facing_scores(stay), (std::array<std::int32_t, 4>{1220, 1220, 1220, 1220}));
  EXPECT_EQ(state.units[1].block[kUnitHitPoints], 10);  // the state's own units are untouched
}

// The 8 × 8 battle of the splash skill: the acting unit at (3, 3) (attack 10 on itself too), slot 0 a
// damage skill of range 3 and splash 1 scoring -7 and -1 a point on allies, 5 and 1 on enemies; a lone
// enemy two cells to the right, an ally in a corner, both acting late.
Battle splash_battle() {
  Battle b;
  b.rows = open8();
  b.units = {{3, 3, 0, unit(1, 10, {{kUnitInterval, 10}, {kUnitMoveBudget, 1}, {kUnitAttackRange, 2},
                                   {slot_entry(0, kSlotPresent), 1}, {slot_entry(0, kSlotRange), 3}, {slot_entry(0, kSlotSplash), 1},
                                   {slot_entry(0, kSlotAllyScore), -7}, {slot_entry(0, kSlotAllyEffectScore), -1},
                                   {slot_entry(0, kSlotEnemyScore), 5}, {slot_entry(0, kSlotEnemyEffectScore), 1}})},
             {5, 3, 0, unit(2, 8, {{kUnitWait, 500}, {kUnitAttackRange, 1}})},
             {0, 7, 0, unit(1, 10, {{kUnitWait, 1000}, {kUnitAttackRange, 1}})}};
  return b;
}

TEST(StrategyPlan, SplashSkills) {
  VmThread thread = run_battle(splash_battle());
  StrategyState& state = thread.logic.strategies.at(0);
  // Aimed at the enemy's cell, the splash strikes the cells around it but not that cell: nobody is hit,
  // no flat score, 0 toward the right (3).
  EXPECT_EQ(facing_scores(candidate(state, {3, 3, 7, 0, 5, 3})), (std::array<std::int32_t, 4>{kNone, kNone, kNone, 0}));
  // Aimed at its own cell (no enemy around it, so never listed): the acting unit hits itself, an ally:
  // 10 damage, -7 + 10 · -1 = -17, toward the same cell (3).
  PlanCandidate own = candidate(state, {3, 3, 0, -1, -1, -1});
  own[kCandidateAction] = kActionSkill;
  own[kCandidateSlot] = 0;
  own[kCandidateTargetX] = 3;
  own[kCandidateTargetY] = 3;
  own[kCandidateTargetCost] = 0;
  std::ranges::fill(std::span(own).subspan(kCandidateScores), kNone);
  state.candidates = {own};
  std::optional<TacticalGrid> grid = grid_clone(*state.grid);
  ASSERT_TRUE(grid.has_value());
  EvaluationScratch scratch;
  PlanWork work;
  slg_evaluate(state, 0, *grid, scratch, work);
  EXPECT_EQ(facing_scores(state.candidates[0]), (std::array<std::int32_t, 4>{kNone, kNone, kNone, -17}));
}

TEST(StrategyPlan, OneUnitAloneAndTheOutput) {
  // Alone on a 5 × 5 grid with budget 1: five move candidates (four neighbours, then its own cell), each
  // scored for every facing, no attacks; the turn order is only the end mark.
  const std::vector<std::int32_t> record = unit(1, 10, {{kUnitMoveBudget, 1}, {kUnitAttackRange, 1}, {kUnitPlainMoveScore, 7},
                                                       {kUnitMoveCostWeight, -1}});
  for (const std::int32_t max : {-1, 0, 3}) {
    SCOPED_TRACE(max);
    Battle b;
    b.rows = open5();
    b.units = {{2, 2, 0, record}};
    b.max = max;
    const VmThread thread = run_battle(b);
    const StrategyState& state = state_of(thread);
    EXPECT_EQ(state.turn_order, std::vector<std::int32_t>{-1});
    ASSERT_EQ(state.candidates.size(), 5u);
    EXPECT_EQ(state.pending_status, 0);
    for (const PlanCandidate& c : state.candidates) EXPECT_TRUE(std::ranges::none_of(facing_scores(c), [](std::int32_t s) { return s == kNone; }));
    const PlanCandidate& own = state.candidates.back();
    EXPECT_EQ((std::array<std::int32_t, 2>{own[0], own[1]}), (std::array<std::int32_t, 2>{2, 2}));
    EXPECT_EQ(own[kCandidateArrival], -1);  // the start cell's direction 1: never the arrival bonus
    const std::vector<PlanResult> results = results_of(thread);
    const std::size_t expected = max == -1 ? 20 : static_cast<std::size_t>(max);
    ASSERT_EQ(results.size(), expected);
    EXPECT_EQ(word_at(thread, kResults + 28 * static_cast<std::uint32_t>(expected)), 0);  // nothing past them
    if (max != -1) continue;
    // Four results per move; each the facing's score plus 1 for the arrival facing (never on the own
    // cell) and, with no enemy, no preferred facing. Best first.
    for (const PlanCandidate& c : state.candidates) {
      for (std::int32_t k = 0; k < 4; ++k) {
        const std::int32_t bonus = c[kCandidateArrival] == k ? 1 : 0;
        EXPECT_EQ(std::ranges::count(results, c[13 + k] + bonus, &PlanResult::score) > 0, true);
        EXPECT_EQ(std::ranges::count_if(results, [&](const PlanResult& r) { return r.x == c[0] && r.y == c[1] && r.action == k; }), 1);
      }
    }
    EXPECT_TRUE(std::ranges::is_sorted(results, std::ranges::greater{}, &PlanResult::score));
    // Own cell: 7 everywhere; a neighbour 6, and 7 for the facing it arrives with.
    EXPECT_EQ(std::ranges::count(results, 7, &PlanResult::score), 4 + 4);
    EXPECT_EQ(std::ranges::count_if(results, [](const PlanResult& r) { return r.x == 2 && r.y == 2 && r.score != 7; }), 0);
  }
}

TEST(StrategyPlan, TiesInTheQsortOrder) {
  // Ten attack candidates A..J (target x 0..9) scored 0 1 1 2 1 0 2 1 2 1. By hand, in the runtime's
  // qsort with y.score - x.score: the median of three swaps A and J (0 1 1 2 1 0 2 1 2 → J B C D E F G H
  // I A); the partition around F (score 0) moves nothing and sets [0, 8] aside; its median swaps J and I,
  // the partition around E (1) swaps H and F, leaves [7, 8] = F J, which the short sort turns to J F,
  // and [0, 6] = I B C D E H G, which the short sort (the first lowest score to the end each round) turns
  // to G D I E H C B. So: G D I E H C B J F A.
  const std::int32_t scores[] = {0, 1, 1, 2, 1, 0, 2, 1, 2, 1};
  std::vector<PlanCandidate> candidates;
  for (std::int32_t i = 0; i < 10; ++i) {
    PlanCandidate c;
    c.fill(kNone);
    c[kCandidateAction] = kActionAttack;
    c[kCandidateTargetX] = i;
    c[13] = scores[i];
    candidates.push_back(c);
  }
  std::vector<std::int32_t> order;
  for (const PlanResult& r : slg_rank_results(candidates)) order.push_back(r.target_x);
  EXPECT_EQ(order, (std::vector<std::int32_t>{6, 3, 8, 4, 7, 2, 1, 9, 5, 0}));
}

TEST(StrategyPlan, TargetSwitchBetweenNeutralTargets) {
  // Without a cycle every unit is neutral. The melee unit at (0, 0) holds target 1 at (7, 0), reached
  // beside it at cost 6; a second enemy at (0, y) is reached at cost y - 1 and taken only when
  // 2 · (y - 1) ≤ 6. A kept target keeps the destination it had (none yet: (0, 0)), and a route there
  // has no step.
  for (const std::int32_t y : {4, 5}) {
    Battle b;
    b.rows = open8();
    b.cycle = 0;
    b.units = {{0, 0, 0, unit(1, 10, {{kUnitTarget, 1}, {kUnitMoveBudget, 2}, {kUnitAttackRange, 1}})},
               {7, 0, 0, unit(2, 8, {{kUnitWait, 100}, {kUnitAttackRange, 1}})},
               {0, y, 0, unit(2, 8, {{kUnitWait, 100}, {kUnitAttackRange, 1}})}};
    const VmThread thread = run_battle(b);
    const UnitBlock& x = state_of(thread).units[0].block;
    const bool switched = y == 4;
    EXPECT_EQ(x[kUnitTarget], switched ? 2 : 1) << y;
    EXPECT_EQ((GridPoint{x[kUnitDestinationX], x[kUnitDestinationY]}), switched ? (GridPoint{0, 3}) : (GridPoint{0, 0})) << y;
    // This turn's step: the last route cell within the budget of 2.
    EXPECT_EQ((GridPoint{x[kUnitStepX], x[kUnitStepY]}), switched ? (GridPoint{0, 2}) : (GridPoint{0, 0})) << y;
  }
}

TEST(StrategyPlan, NoEnemyInReachKeepsTargetsAndDestinations) {
  // A wall splits the grid; each side's units reach no enemy. Entry 3 (also one past the units) and the
  // destinations stay as they were.
  Battle b;
  b.rows = {"00#00", "00#00", "00#00", "00#00", "00#00"};
  b.units = {{0, 0, 0, unit(1, 10, {{kUnitMoveBudget, 1}, {kUnitAttackRange, 1}})},
             {4, 4, 0, unit(2, 8, {{kUnitMoveBudget, 1}, {kUnitAttackRange, 1}})}};
  VmThread thread = run_battle(b);
  StrategyState& state = thread.logic.strategies.at(0);
  for (const std::int32_t target : {1, 9}) {
    for (StrategyUnit& u : state.units) {
      u.block[kUnitTarget] = target;
      u.block[kUnitDestinationX] = 5;
      u.block[kUnitDestinationY] = 6;
    }
    PlanWork work;
    slg_target_units(state, work);
    for (const StrategyUnit& u : state.units)
      EXPECT_EQ((std::array<std::int32_t, 3>{u.block[kUnitTarget], u.block[kUnitDestinationX], u.block[kUnitDestinationY]}),
                (std::array<std::int32_t, 3>{target, 5, 6}));
  }
}

// A battle drawn at random, meant to exercise the whole evaluation: a grid of 3 to `side` cells a side
// with heights, costs, walls, closed cells, zones and sometimes no height scale; up to `most` units of
// two or three sides with bodies, facings and zones, some off the grid or on one cell together; blocks
// with random combat values, statuses, targets, ranges, arcs and skill slots of every mode and splash.
// Given a tallest height, most cells lie at height 0 and the others anywhere up to it instead, or, given
// a number of levels too, on one of that many levels evenly spaced up to it.
StrategyState random_battle(std::mt19937& rng, std::int32_t side, std::int32_t most, std::int32_t tallest = 0, std::int32_t levels = 0) {
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  const std::int32_t p = pick(3, side);
  const std::int32_t q = pick(3, side);
  std::vector<GridCell> cells(static_cast<std::size_t>(p * q));
  for (GridCell& c : cells) {
    const auto raised = [&] { return levels > 0 ? tallest * pick(1, levels) / levels : pick(0, tallest); };
    c.height = tallest > 0 ? (pick(0, 3) == 0 ? raised() : 0) : pick(0, 9) == 0 ? pick(0, 8) : pick(0, 2);
    c.cost = pick(0, 3) == 0 ? pick(0, 2) : 0;
    if (pick(0, 14) == 0) c.flags = kCellWall;
    else if (pick(0, 24) == 0) c.flags = 4;
    if (pick(0, 19) == 0) c.zones = pick(1, 3);
  }
  TacticalGrid grid = grid_new(pick(0, 5) == 0 ? 0 : 16);
  EXPECT_EQ(grid_set_cells(grid, p, q, std::move(cells)), kGridOk);
  const auto n = static_cast<std::size_t>(pick(1, most));
  std::vector<std::int32_t> values;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t side_bit = 1 << pick(0, 2);
    GridUnit placed;
    placed.id = kFirstUnitId + static_cast<std::int32_t>(i);
    placed.x = pick(0, 19) == 0 ? -1 : pick(0, p - 1);
    placed.y = pick(0, q - 1);
    placed.facing = pick(0, 9) == 0 ? pick(0, 7) : pick(2, 5);
    placed.zone_mask = side_bit;
    placed.body_height = pick(1, 4);
    placed.body_radius = pick(0, 3) == 0 ? 200 : 128;
    placed.zone_height = pick(-1, 2);
    if (pick(0, 9) == 0) placed.movement = pick(1, 7);
    if (grid.contains(placed.x, placed.y)) grid.cells[static_cast<std::size_t>(placed.x + p * placed.y)].flags = 0;
    grid.units.push_back(placed);

    std::vector<std::int32_t> r(kUnitRecordSize, 0);
    r[kUnitGridId] = pick(0, 14) == 0 ? 0 : placed.id;
    r[kUnitSides] = side_bit;
    r[kUnitClass] = pick(0, 3);
    r[kUnitTarget] = pick(0, 2) == 0 ? -1 : pick(-1, static_cast<std::int32_t>(n));
    r[kUnitRouteBonus] = pick(-5, 20);
    r[kUnitRouteCostFactor] = pick(-2, 2);
    r[kUnitHitPointMax] = pick(10, 60);
    r[kUnitHitPoints] = pick(1, r[kUnitHitPointMax]);
    for (std::size_t e = 0; e < 32; ++e) r[kUnitValueTable + e] = pick(0, 3) == 0 ? 0 : pick(1, 12);
    for (std::size_t s = 0; s < 32; ++s) {
      if (pick(0, 7) != 0) continue;
      r[kUnitStatusDuration + s] = pick(0, 3);
      r[kUnitStatusMagnitude + s] = pick(-5, 5);
    }
    r[kUnitWait] = pick(0, 12);
    r[kUnitInterval] = pick(5, 15);
    r[kUnitHeightLimit] = pick(0, 3);
    r[kUnitMoveBudget] = pick(0, 5);
    r[kUnitMoveTime] = pick(0, 4);
    r[kUnitMoveTimeFactor] = pick(0, 2);
    r[kUnitMoveCostWeight] = pick(-3, 1);
    r[kUnitPlainMoveTime] = pick(0, 3);
    r[kUnitPlainMoveScore] = pick(-2, 5);
    r[kUnitAttackRange] = pick(1, 4);
    r[kUnitAttackHeightBonus] = pick(0, 2) == 0 ? pick(0, 64) : 0;
    r[kUnitAttackArc] = pick(0, 2) == 0 ? pick(1, 128) : 0;
    r[kUnitAttackKind] = pick(0, 2);
    for (std::size_t e = 0; e < 4; ++e) r[kUnitAttackElements + e] = pick(0, 3);
    for (std::size_t k = kUnitAttackTime; k <= kUnitTargetDistanceWeight; ++k) r[k] = pick(-30, 30);
    r[kUnitAttackDownScore] = pick(0, 200);
    r[kUnitMovedThreatPercent] = pick(0, 2) == 0 ? 0 : pick(10, 100);
    for (std::size_t s = 0; s < kSkillSlotCount; ++s) {
      if (s > 3 && pick(0, 5) != 0) continue;
      if (pick(0, 2) == 0) continue;
      r[slot_entry(s, kSlotPresent)] = 1;
      r[slot_entry(s, kSlotEffect)] = pick(0, 5);
      r[slot_entry(s, kSlotStatus)] = pick(0, 9) == 0 ? pick(-100, 600) : pick(0, 31);
      r[slot_entry(s, kSlotDamageKind)] = pick(0, 2);
      for (std::size_t e = 0; e < 4; ++e) r[slot_entry(s, kSlotElements + e)] = pick(0, 3);
      r[slot_entry(s, kSlotDuration)] = pick(1, 4);
      r[slot_entry(s, kSlotRange)] = pick(0, 4);
      r[slot_entry(s, kSlotHeightBonus)] = pick(0, 3) == 0 ? pick(0, 64) : 0;
      r[slot_entry(s, kSlotArc)] = pick(0, 3) == 0 ? pick(1, 128) : 0;
      r[slot_entry(s, kSlotSplash)] = pick(-1, 2);
      for (std::size_t k = kSlotTime; k < kSkillSlotSize; ++k) r[slot_entry(s, k)] = pick(-20, 20);
    }
    values.insert(values.end(), r.begin(), r.end());
  }
  StrategyState state;
  state.cycle_length = pick(0, 4);
  ThreatMapLimits limits;
  EXPECT_EQ(slg_setup_units(state, grid, static_cast<std::int32_t>(n), values, limits), kGridOk);
  if (pick(0, 9) == 0) {
    // The units' strike maps were made for another grid.
    std::vector<GridCell> other(static_cast<std::size_t>((p + 1) * q));
    TacticalGrid replaced = grid_new(16);
    EXPECT_EQ(grid_set_cells(replaced, p + 1, q, std::move(other)), kGridOk);
    replaced.units = grid.units;
    state.grid = grid_clone(replaced);
  }
  state.acting_unit = static_cast<std::uint64_t>(pick(0, static_cast<std::int32_t>(n) - 1));
  return state;
}

// Everything a pass leaves that a script can see, or that the next pass starts from.
struct PassOutcome {
  std::vector<std::array<std::int32_t, 7>> results;
  std::vector<PlanCandidate> candidates;
  std::vector<std::int32_t> turn_order;
  std::vector<UnitBlock> blocks;
  std::vector<std::array<std::int32_t, 3>> grid_units;  // x, y, facing
  friend bool operator==(const PassOutcome&, const PassOutcome&) = default;
};

PassOutcome plan_outcome(StrategyState state, bool exhaustive) {
  PlanWork work;
  work.exhaustive = exhaustive;
  PassOutcome out;
  for (const PlanResult& r : slg_plan(state, work))
    out.results.push_back({r.x, r.y, r.action, r.slot, r.target_x, r.target_y, r.score});
  out.candidates = state.candidates;
  out.turn_order = state.turn_order;
  for (const StrategyUnit& u : state.units) out.blocks.push_back(u.block);
  for (const GridUnit& u : state.grid->units) out.grid_units.push_back({u.x, u.y, u.facing});
  return out;
}

TEST(StrategyPlan, ReusingFloodsAndLinesOfFireChangesNoResult) {
  // The pass reuses floods and lines of fire between candidates while nothing on the grid clone moves;
  // the straightforward pass maps every strike value afresh. On random battles both leave the same
  // results, scores, candidates, turn order, units and grid, and the reuse leaves work undone.
  std::mt19937 rng(8080);
  std::size_t scored = 0;
  for (int round = 0; round < 400; ++round) {
    const bool large = round % 20 == 0;
    const StrategyState state = random_battle(rng, large ? 20 : 9, large ? 12 : 6);
    const PassOutcome reference = plan_outcome(state, true);
    const PassOutcome fast = plan_outcome(state, false);
    ASSERT_EQ(fast, reference) << "round " << round;
    scored += std::ranges::count_if(reference.results, [](const auto& r) { return r[6] != 0; });
  }
  EXPECT_GT(scored, 1000u);  // the battles do get valued
}

TEST(StrategyPlan, RangedTargetingFromCellsOfEveryHeightChangesNoResult) {
  // How far a ranged unit strikes from a cell grows with the cell's height and its height bonus, and
  // targeting passes over the enemies out of that reach without tracing a line. On battles of low
  // ground and towers that units climb, shoot far from and gain much from, the pass leaves what the
  // plain one does. Past the first rounds the towers stand on a few levels only, so that targeting
  // knows the widest reach from any of them.
  std::mt19937 rng(8086);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  for (int round = 0; round < 240; ++round) {
    StrategyState state = random_battle(rng, 16, 10, 31, round < 120 ? 0 : pick(1, 6));
    for (StrategyUnit& u : state.units) {
      UnitBlock& b = u.block;
      b[kUnitAttackRange] = pick(0, 4) == 0 ? 1 : pick(2, 6);
      b[kUnitAttackHeightBonus] = pick(0, 4) == 0 ? 0 : pick(16, 255);
      if (pick(0, 1) == 0) b[kUnitAttackArc] = 0;
      b[kUnitHeightLimit] = pick(0, 1) == 0 ? 31 : pick(0, 3);
    }
    const PassOutcome reference = plan_outcome(state, true);
    ASSERT_EQ(plan_outcome(state, false), reference) << "round " << round;
  }
}

TEST(StrategyPlan, HostileUnitBlocks) {
  // Random unit blocks (targets, statuses, skill slots, ranges and budgets anywhere near and past their
  // limits) on random grids, some passes after the state's grid was replaced by one of another size, so
  // that the units' strike maps no longer fit it. Under AddressSanitizer nothing may read outside a
  // block, a map or the grid; every pass ends with status 0 and at most the maximum of results.
  std::mt19937 rng(80);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  std::size_t blocks = 0;
  for (int round = 0; blocks < 2000; ++round) {
    VmThread thread = construct_root_vm_thread();
    std::vector<TacticalGrid> grids;
    for (int g = 0; g < 2; ++g) {
      std::vector<std::string> rows(static_cast<std::size_t>(pick(1, 6)), std::string(static_cast<std::size_t>(pick(1, 6)), '0'));
      for (std::string& row : rows)
        for (char& c : row) c = "0123#x."[pick(0, 6)];
      grids.push_back(testing::art_grid(rows, pick(-1, 6), pick(-1, 6)));
    }
    const auto n = static_cast<std::size_t>(pick(1, 6));
    for (std::size_t i = 1; i < n; ++i) {
      GridUnit other;
      other.id = kFirstUnitId + static_cast<std::int32_t>(i);
      other.x = pick(-1, 6);
      other.y = pick(-1, 6);
      other.facing = pick(-1, 7);
      other.zone_mask = pick(0, 3);
      grids[0].units.push_back(other);
    }
    thread.logic.grids.push_back({1, grids[0]});
    thread.logic.grids.push_back({2, grids[1]});
    thread.logic.next_grid_id = 3;
    ASSERT_TRUE(testing::run_logic(thread, 128, {0x1000}).has_value());
    std::vector<std::int32_t> words;
    for (std::size_t i = 0; i < n; ++i, ++blocks) {
      std::vector<std::int32_t> r(kUnitRecordSize);
      for (std::int32_t& v : r) v = pick(-3, 40);
      r[kUnitGridId] = pick(0, 4) == 0 ? 0 : kFirstUnitId + pick(0, 7);
      r[kUnitSides] = pick(0, 3);
      r[kUnitTarget] = pick(-2, 9);
      r[kUnitMoveBudget] = pick(-1, 4);
      r[kUnitAttackRange] = pick(0, 4);
      r[kUnitAttackKind] = pick(-1, 3) == 3 ? 256 : pick(-1, 3);
      for (std::size_t s = 0; s < kSkillSlotCount; ++s) {
        r[slot_entry(s, kSlotPresent)] = pick(0, 3) == 0;
        r[slot_entry(s, kSlotEffect)] = pick(-1, 6);
        r[slot_entry(s, kSlotStatus)] = pick(0, 3) == 0 ? pick(-200, 700) : pick(0, 40);
        r[slot_entry(s, kSlotDamageKind)] = pick(-1, 3);
        r[slot_entry(s, kSlotRange)] = pick(0, 4);
        r[slot_entry(s, kSlotSplash)] = pick(-1, 3);
      }
      words.insert(words.end(), r.begin(), r.end());
    }
    put_words(thread, kRecords, words);
    ASSERT_EQ(testing::logic_int(thread, 132, {1, pick(1, 4)}), 0);
    ASSERT_EQ(testing::logic_int(thread, 136, {1, 1, static_cast<std::int32_t>(n), kRecords, 0}), 0);
    if (pick(0, 2) == 0) {
      ASSERT_EQ(testing::logic_int(thread, 140, {1, 2}), 0);  // maps of another size
    }
    for (int pass = 0; pass < 2; ++pass) {
      const std::int32_t max = pick(-1, 12);
      put_words(thread, kCount, {-7});
      ASSERT_EQ(testing::logic_int(thread, 138, {kResults, kCount, 1, pick(0, static_cast<std::int32_t>(n)), max}), 0);
      const StrategyState& state = thread.logic.strategies.at(0);
      if (state.pending_status == 17 || !state.grid) continue;
      EXPECT_EQ(state.pending_status, 0);
      EXPECT_LE(static_cast<std::uint32_t>(word_at(thread, kCount)), static_cast<std::uint32_t>(max));
    }
  }
}

TEST(StrategyPlan, PassWithoutAGridOrWithABadIndex) {
  VmThread thread = construct_root_vm_thread();
  ASSERT_EQ(testing::logic_int(thread, 0, {0x1000, 0, 16}), 1);  // grid 1, never given cells
  (void)testing::run_logic(thread, 128, {0x1004});
  put_words(thread, kRecords, unit(1, 10));
  ASSERT_EQ(testing::logic_int(thread, 136, {1, 1, 1, kRecords, 0}), 0);
  EXPECT_EQ(testing::logic_int(thread, 138, {kResults, kCount, 9, 0, 8}), 1);  // no state 9
  EXPECT_EQ(testing::logic_int(thread, 138, {kResults, kCount, 1, 1, 8}), 0);
  EXPECT_EQ(thread.logic.strategies[0].pending_status, 17);
  EXPECT_EQ(testing::logic_int(thread, 138, {kResults, kCount, 1, 0, 8}), 0);
  EXPECT_EQ(thread.logic.strategies[0].pending_status, -1);  // no grid: nothing planned
  EXPECT_EQ(word_at(thread, kCount), 0);
}

TEST(StrategyPlan, FarDestinationsAndSharedGridUnitsChangeNoResult) {
  // Targeting reads each unit's records only as far as its destination's cost. On larger battles whose
  // blocks keep targets with old destinations anywhere on the grid (often where every unit is on one
  // side, so that nothing replaces them), and where some blocks share a grid unit (one unit's records
  // read again past an earlier destination), the pass leaves what the plain one does.
  std::mt19937 rng(8083);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  std::size_t far_steps = 0;
  for (int round = 0; round < 80; ++round) {
    StrategyState state = random_battle(rng, 24, 10);
    const std::int32_t p = state.grid->width, q = state.grid->height;
    const auto n = static_cast<std::int32_t>(state.units.size());
    const bool one_side = pick(0, 1) == 0;
    for (StrategyUnit& u : state.units) {
      UnitBlock& b = u.block;
      if (one_side) b[kUnitSides] = 1;
      b[kUnitTarget] = pick(0, 3) == 0 ? -1 : pick(0, n - 1);
      b[kUnitDestinationX] = pick(-1, p);
      b[kUnitDestinationY] = pick(-1, q);
      b[kUnitMoveBudget] = pick(0, 12);
      b[kUnitStepX] = b[kUnitCellX];
      b[kUnitStepY] = b[kUnitCellY];
      if (pick(0, 3) == 0) b[kUnitGridId] = state.units[static_cast<std::size_t>(pick(0, n - 1))].block[kUnitGridId];
    }
    const PassOutcome reference = plan_outcome(state, true);
    ASSERT_EQ(plan_outcome(state, false), reference) << "round " << round;
    for (const UnitBlock& b : reference.blocks) {
      const std::int32_t moved = std::abs(b[kUnitStepX] - b[kUnitCellX]) + std::abs(b[kUnitStepY] - b[kUnitCellY]);
      if (b[kUnitGridId] != 0 && moved >= 6) ++far_steps;
    }
  }
  EXPECT_GT(far_steps, 20u);  // long routes were read
}

TEST(StrategyPlan, StatusesOverSkillSlotsChangeNoResult) {
  // A status number may name an entry of the skill slots: a skill that applies (or wears down) such a
  // status on an enemy switches one of the enemy's slots on or off for its later turns in the same
  // evaluation. Here some slots are switched off after their strike maps were made, and the units'
  // skills name their flags; the pass, which keeps which slots each unit has between evaluations,
  // leaves what the plain one does. The battles fill the first four slots most; they are worked on
  // where they are, and moved to the last four (maps and all), which lie furthest into the block.
  std::mt19937 rng(8084);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  // The status whose duration (or magnitude) entry is slot t's flag.
  const auto over_flag = [](std::size_t t, bool magnitude) {
    const auto flag = static_cast<std::int32_t>(kUnitSkillSlots + kSkillSlotSize * t + kSlotPresent);
    return flag - static_cast<std::int32_t>(magnitude ? kUnitStatusMagnitude : kUnitStatusDuration);
  };
  for (const std::size_t first : {std::size_t{0}, kSkillSlotCount - 4}) {
    SCOPED_TRACE(first);
    for (int round = 0; round < 300; ++round) {
      StrategyState state = random_battle(rng, 9, 6);
      for (StrategyUnit& u : state.units) {
        UnitBlock& b = u.block;
        for (std::size_t t = 0; t < 4 && first != 0; ++t) {
          std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(kUnitSkillSlots + kSkillSlotSize * t),
                           b.begin() + static_cast<std::ptrdiff_t>(kUnitSkillSlots + kSkillSlotSize * (t + 1)),
                           b.begin() + static_cast<std::ptrdiff_t>(kUnitSkillSlots + kSkillSlotSize * (first + t)));
          std::swap(u.maps[2 + 2 * t], u.maps[2 + 2 * (first + t)]);
          std::swap(u.maps[3 + 2 * t], u.maps[3 + 2 * (first + t)]);
        }
        for (std::size_t t = first; t < first + 4; ++t) {
          std::int32_t* slot = b.data() + kUnitSkillSlots + kSkillSlotSize * t;
          if (slot[kSlotPresent] == 0) continue;
          if (pick(0, 2) == 0) slot[kSlotPresent] = 0;  // its maps stay
          else slot[kSlotStatus] = over_flag(first + static_cast<std::size_t>(pick(0, 3)), slot[kSlotEffect] != 2 && pick(0, 1) == 0);
        }
      }
      const PassOutcome reference = plan_outcome(state, true);
      ASSERT_EQ(plan_outcome(state, false), reference) << "round " << round;
    }
  }
}

TEST(StrategyPlan, CandidatesOfOneCellSharingTheirTurnsChangeNoResult) {
  // The candidates of one cell whose actions leave the units alike (a heal of a unit at full health, a
  // skill that affects nobody) take the turns after the action as the first of them found them, and a
  // candidate facing one side takes them from turns worked out for all four sides at once. On random
  // battles with every unit at full health, many heals, targets held, grid units mostly facing a side
  // and statuses applied in only some of them, the pass leaves what the plain one does.
  std::mt19937 rng(8085);
  const auto pick = [&rng](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
  for (int round = 0; round < 300; ++round) {
    StrategyState state = random_battle(rng, 9, 7);
    const auto n = static_cast<std::int32_t>(state.units.size());
    const bool statuses = pick(0, 3) == 0;
    for (StrategyUnit& u : state.units) {
      UnitBlock& b = u.block;
      b[kUnitHitPoints] = pick(0, 5) == 0 ? pick(1, b[kUnitHitPointMax]) : b[kUnitHitPointMax];
      if (pick(0, 3) != 0) b[kUnitTarget] = pick(0, n - 1);
      if (pick(0, 2) == 0) b[kUnitFacing] = pick(-1, 5);  // an approach row's side, or none
      for (std::size_t s = 0; s < kSkillSlotCount; ++s) {
        std::int32_t* slot = b.data() + kUnitSkillSlots + kSkillSlotSize * s;
        if (slot[kSlotPresent] == 0) continue;
        if (slot[kSlotEffect] >= 2 && !(statuses && slot[kSlotEffect] == 4)) slot[kSlotEffect] = pick(0, 1);
        if (slot[kSlotEffect] == 1 && pick(0, 1) == 0) slot[kSlotSplash] = 0;
      }
    }
    // A grid facing of none, 1 or past the sides leaves a strike's angle as the one before left it.
    for (GridUnit& placed : state.grid->units)
      if (pick(0, 2) == 0) placed.facing = pick(0, 7);
    const PassOutcome reference = plan_outcome(state, true);
    ASSERT_EQ(plan_outcome(state, false), reference) << "round " << round;
  }
}

}  // namespace
}  // namespace quillmere::vm
