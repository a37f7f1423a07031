// Object-space queries: contact lists, direction-and-distance records, the swept move test and the
// path search.

#include <gtest/gtest.h>

#include <random>

#include "quillmere-vm/src/logic/space_queries.hpp"
#include "quillmere-vm/tests/logic/space_fixtures.hpp"

namespace quillmere::vm {
namespace {

using testing::kOne;
using testing::logic_int;
using testing::put_words;
using testing::SpaceScript;
using testing::word_at;
using testing::words_at;

// Marks words an operation must leave alone. Direction-and-distance records are eight words long,
// and words 1 to 3 are not written.
constexpr std::int32_t kFill = 0x55555555;

// Operation 122 measures to a point and puts -1 in word 0; operation 121 measures to an object and
// puts its index there. Words 4 to 6 hold the unit direction and word 7 the distance, in 16.16:
// from the origin to (3, 0, 0) they are 1.0, 0, 0 and 3.0.
TEST(SpaceQueries, VectorToAPointOrAnObject) {
  SpaceScript s;
  ASSERT_EQ(s.set(0, {0, 0, 0}, {kOne, 0, 0}), 0);
  ASSERT_EQ(s.set(2, {0, 2 * kOne, 0}, {kOne, 0, 0}), 0);
  put_words(s.thread, 0x2000, std::vector<std::int32_t>(8, kFill));
  ASSERT_EQ(logic_int(s.thread, 122, {0x2000, s.space, 0, 3 * kOne, 0, 0}), 0);
  EXPECT_EQ(words_at(s.thread, 0x2000, 8),
            std::vector<std::int32_t>({-1, kFill, kFill, kFill, 0x10000, 0, 0, 0x30000}));
  ASSERT_EQ(logic_int(s.thread, 121, {0x2000, s.space, 0, 2}), 0);
  EXPECT_EQ(words_at(s.thread, 0x2000, 8), std::vector<std::int32_t>({2, kFill, kFill, kFill, 0, 0x10000, 0, 0x20000}));
  // A zero distance has no direction to normalise, so the direction is zero as well. Address
  // 0x2010 is word 4 of the record.
  ASSERT_EQ(logic_int(s.thread, 122, {0x2000, s.space, 0, 0, 0, 0}), 0);  // on the object: all zero
  EXPECT_EQ(words_at(s.thread, 0x2010, 4), std::vector<std::int32_t>({0, 0, 0, 0}));
  // 19 reports a missing target and 18 a missing source. Index 1 below lies between two objects
  // but was never set, so it counts as missing too. An unknown space gives 1.
  EXPECT_EQ(logic_int(s.thread, 121, {0x2000, s.space, 0, 5}), 19);
  EXPECT_EQ(logic_int(s.thread, 121, {0x2000, s.space, 5, 0}), 18);
  EXPECT_EQ(logic_int(s.thread, 122, {0x2000, s.space, 1, 0, 0, 0}), 18);
  EXPECT_EQ(logic_int(s.thread, 122, {0x2000, s.space + 1, 0, 0, 0, 0}), 1);
}

TEST(SpaceQueries, ListByDistanceSortsStably) {
  SpaceScript s;
  ASSERT_EQ(s.set(0, {0, 0, 0}, {kOne, 0, 0}), 0);           // the reference
  ASSERT_EQ(s.set(1, {0, 2 * kOne, 0}, {kOne, 0, 0}), 0);
  ASSERT_EQ(s.set(2, {2 * kOne, 0, 0}, {kOne, 0, 0}), 0);    // as far as 1: after it
  ASSERT_EQ(s.set(3, {5 * kOne, 0, 0}, {kOne, 0, 0}), 0);
  ASSERT_EQ(s.set(4, {0, 0, 0}, {kOne, 0, 0}), 0);           // coincident: first
  ASSERT_EQ(s.set(5, {kOne, 0, 0}, {kOne, 0, 0}, kOne, 0, 0, 2), 0);  // another group
  put_words(s.thread, 0x3000, std::vector<std::int32_t>(40, kFill));
  // Arguments are the list address, the count address, the space, the reference object and the
  // group mask. The reference is left out of its own list, and mask 1 drops object 5, so four
  // records remain.
  ASSERT_EQ(logic_int(s.thread, 120, {0x3000, 0x2000, s.space, 0, 1}), 0);
  EXPECT_EQ(word_at(s.thread, 0x2000), 4);
  const std::vector<std::vector<std::int32_t>> records = {
      {4, kFill, kFill, kFill, 0, 0, 0, 0},
      {1, kFill, kFill, kFill, 0, 0x10000, 0, 0x20000},
      {2, kFill, kFill, kFill, 0x10000, 0, 0, 0x20000},
      {3, kFill, kFill, kFill, 0x10000, 0, 0, 0x50000},
  };
  // Records follow each other every 32 bytes. Objects 1 and 2 are both 2.0 away, so they keep
  // their index order.
  for (std::size_t j = 0; j < records.size(); ++j)
    EXPECT_EQ(words_at(s.thread, 0x3000 + 32 * static_cast<std::uint32_t>(j), 8), records[j]) << j;
  // The word after the fourth record is untouched: nothing is written past the count.
  EXPECT_EQ(word_at(s.thread, 0x3000 + 32 * 4), kFill);
  // Mask 0 stands for every group.
  ASSERT_EQ(logic_int(s.thread, 120, {0, 0x2000, s.space, 0, 0}), 0);
  // The four objects of group 1 plus object 5, still without the reference.
  EXPECT_EQ(word_at(s.thread, 0x2000), 5);
  EXPECT_EQ(logic_int(s.thread, 120, {0x3000, 0x2000, s.space, 6, 0}), 18);
}

// Operation 116 lists objects whose position is strictly closer to the moved centre than radius
// plus reach, here 1.5; their own radii do not count. Object 2 passes with 1.2² = 1.44 against
// 2.25, and object 3 fails at exactly 2.25. Operation 117 measures from a point and does use each
// object's radius, plus the extra: with extra 0, object 3 is 0.5 away and within its radius of 1.
TEST(SpaceQueries, ContactLists) {
  SpaceScript s;
  // Object 0 moves one unit along x a step (centre (1, 0, 0)) and reaches half a unit further.
  ASSERT_EQ(s.set(0, {0, 0, 0}, {kOne, 0, 0}, kOne, kOne, kOne / 2), 0);
  ASSERT_EQ(s.set(1, {3 * kOne, 0, 0}, {kOne, 0, 0}), 0);            // 2 away: 1.5² is not above 4
  ASSERT_EQ(s.set(2, {0x23333, 0, 0}, {kOne, 0, 0}), 0);             // 1.2 away
  ASSERT_EQ(s.set(3, {-kOne / 2, 0, 0}, {kOne, 0, 0}), 0);           // 1.5 away: not above
  ASSERT_EQ(s.set(4, {kOne, 0, 0}, {kOne, 0, 0}, kOne, 0, 0, 2), 0);  // on the centre, another group
  struct Case {
    std::vector<std::int32_t> args;
    std::vector<std::int32_t> found;
  };
  // Mask 0x103 contains the bits of both groups, 1 and 2, so it finds what mask 0 finds. For
  // operation 117, an excluded index of -1 lets object 0 appear too.
  const Case cases[] = {
      {{0x3000, 0x2000, s.space, 0, 1}, {2}},
      {{0x3000, 0x2000, s.space, 0, 0}, {2, 4}},
      {{0x3000, 0x2000, s.space, 0, 0x103}, {2, 4}},
      // space_list_near_point: the origin, extra radius 0, excluding 0 or nothing.
      {{0x3000, 0x2000, s.space, 0, 0, 0, 0, 0, 1}, {3}},
      {{0x3000, 0x2000, s.space, 0, 0, 0, 0, -1, 1}, {0, 3}},
      {{0x3000, 0x2000, s.space, 0, 0, 0, 3 * kOne, -1, 0}, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    // The argument count picks the operation: five for 116, nine for 117.
    const std::uint16_t id = c.args.size() == 5 ? 116 : 117;
    VmThread& t = s.thread;
    for (const std::int32_t a : c.args) push_value(t, VmValue::Int(a));
    const auto result = logic_opcode_d0(t, id);
    // The outer value says the instruction ran without a VM error, the inner one that it pushed a
    // result. Both must hold before the result is read.
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ((*result)->as_int(), 0);
    ASSERT_EQ(word_at(t, 0x2000), static_cast<std::int32_t>(c.found.size())) << id;
    // One word per object, holding just its index, in ascending order.
    EXPECT_EQ(words_at(t, 0x3000, c.found.size()), c.found) << id;
  }
  EXPECT_EQ(logic_int(s.thread, 116, {0x3000, 0x2000, s.space, 9, 0}), 18);
  EXPECT_EQ(logic_int(s.thread, 116, {0x3000, 0x2000, s.space + 1, 0, 0}), 1);
}

TEST(SpaceQueries, MoveTests) {
  // The mover (index 0, radius 1, priority 5) starts at the origin; object 1 (radius 1) is the other.
  struct Case {
    const char* what;
    std::array<std::int32_t, 3> other;
    std::int32_t other_priority;
    std::array<std::int32_t, 3> to;
    std::int32_t mask, corridor, pushed;
  };
  // 8 means blocked, 0 free. Two radii of 1 collide when the centres are less than 2 apart.
  // Staying in place is free even inside another object. A mover that already overlaps may end
  // inside the other only if the other's priority is below its own 5; coming from outside,
  // priority does not help. The corridor flag adds the path between to the test: an object 1.5
  // from the line then blocks, one 3 away does not.
  const Case cases[] = {
      {"to its own position inside another", {kOne, 0, 0}, 9, {0, 0, 0}, 1, 1, 0},
      {"overlapped, end inside, lower priority", {kOne, 0, 0}, 4, {kOne / 2, 0, 0}, 1, 0, 0},
      {"overlapped, end inside, equal priority", {kOne, 0, 0}, 5, {kOne / 2, 0, 0}, 1, 0, 8},
      {"overlapped, end inside, higher priority", {kOne, 0, 0}, 6, {kOne / 2, 0, 0}, 1, 0, 8},
      {"end inside from outside", {5 * kOne, 0, 0}, -100, {4 * kOne, 0, 0}, 1, 0, 8},
      {"end clear", {5 * kOne, 0, 0}, 9, {2 * kOne, 0, 0}, 1, 1, 0},
      {"across the path, corridor clear", {5 * kOne, 0x18000, 0}, 9, {10 * kOne, 0, 0}, 1, 0, 0},
      {"across the path, corridor set", {5 * kOne, 0x18000, 0}, 9, {10 * kOne, 0, 0}, 1, 1, 8},
      {"beside the path, corridor set", {5 * kOne, 3 * kOne, 0}, 9, {10 * kOne, 0, 0}, 1, 1, 0},
      {"another group", {5 * kOne, 0, 0}, 9, {4 * kOne, 0, 0}, 2, 0, 0},
      {"mask 0 is every group", {5 * kOne, 0, 0}, 9, {4 * kOne, 0, 0}, 0, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new space for each case, so no objects carry over.
    SpaceScript s;
    ASSERT_EQ(s.set(0, {0, 0, 0}, {kOne, 0, 0}, kOne, 0, 0, 1, 5), 0);
    ASSERT_EQ(s.set(1, c.other, {kOne, 0, 0}, kOne, 0, 0, 1, c.other_priority), 0);
    EXPECT_EQ(logic_int(s.thread, 112, {s.space, 0, c.to[0], c.to[1], c.to[2], c.mask, c.corridor}), c.pushed);
  }
  SpaceScript s;
  // The space is empty, so the mover itself is missing.
  EXPECT_EQ(logic_int(s.thread, 112, {s.space, 0, 0, 0, 0, 0, 0}), 18);
}

struct PathRun {
  std::int32_t pushed = 0;
  // Each point is x, y, z and the length of the step leading to it, in 16.16.
  std::vector<std::array<std::int32_t, 4>> points;
};
// space_find_path from object 0 to object 1 with range and step in 16.16.
PathRun find_path(SpaceScript& s, std::int32_t range, std::int32_t step, std::int32_t mode, std::int32_t corridor = 0) {
  PathRun run;
  put_words(s.thread, 0x2000, {-7});
  run.pushed = logic_int(s.thread, 114, {0x10000, 0x2000, s.space, 0, 1, range, step, 0, corridor, mode, 0});
  const std::int32_t count = word_at(s.thread, 0x2000);
  // This must come before the points are read: after a refusal the count may still be the preset
  // -7, which as a size_t would ask for an enormous read.
  if (run.pushed != 0) return run;
  const std::vector<std::int32_t> words = words_at(s.thread, 0x10000, 4 * static_cast<std::size_t>(count));
  for (std::size_t i = 0; i + 3 < words.size(); i += 4) run.points.push_back({words[i], words[i + 1], words[i + 2], words[i + 3]});
  return run;
}

TEST(SpacePath, EndsAndRefusals) {
  struct Case {
    const char* what;
    std::int32_t target_x, range, pushed;
    std::vector<std::array<std::int32_t, 4>> points;
  };
  // Radii 1 and step 1: a goal is 4 half-steps (2 units) from the target's cell.
  const Case cases[] = {
      {"already at a goal", 2 * kOne, 8 * kOne, 0, {}},
      {"one step from a goal", 3 * kOne, 8 * kOne, 0, {{kOne, 0, 0, kOne}}},
      {"two steps", 4 * kOne, 8 * kOne, 0, {{kOne, 0, 0, kOne}, {2 * kOne, 0, 0, kOne}}},
      {"beyond the grid", 5 * kOne, 2 * kOne, 22, {}},
      {"a grid larger than allowed", 3 * kOne, 300 * kOne, 22, {}},
      {"the largest grid", 3 * kOne, 256 * kOne, 0, {{kOne, 0, 0, kOne}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpaceScript s;
    ASSERT_EQ(s.set(0, {0, 0, 0}, {kOne, 0, 0}), 0);
    ASSERT_EQ(s.set(1, {c.target_x, 0, 0}, {kOne, 0, 0}), 0);
    // Cleared after the objects are set, so that only the search's own work is counted.
    s.thread.work_bytes = 0;
    const PathRun run = find_path(s, c.range, kOne, 0);
    EXPECT_EQ(run.pushed, c.pushed);
    EXPECT_EQ(run.points, c.points);
    // The refusals decide before a grid is made.
    if (c.pushed == 22) {
      EXPECT_EQ(s.thread.work_bytes, 0u);
    }
  }
  SpaceScript s;
  ASSERT_EQ(s.set(0, {0, 0, 0}, {kOne, 0, 0}), 0);
  // Missing target, missing mover and unknown space, in that order, give the same codes as the
  // other queries.
  EXPECT_EQ(logic_int(s.thread, 114, {0x10000, 0x2000, s.space, 0, 1, kOne, kOne, 0, 0, 0, 0}), 19);
  EXPECT_EQ(logic_int(s.thread, 114, {0x10000, 0x2000, s.space, 2, 0, kOne, kOne, 0, 0, 0, 0}), 18);
  EXPECT_EQ(logic_int(s.thread, 114, {0x10000, 0x2000, s.space + 1, 0, 0, kOne, kOne, 0, 0, 0, 0}), 1);
}

TEST(SpacePath, FourDirectionPathsNeverTurnBack) {
  // Random scenes: the mover at the origin, the target somewhere within the range, obstacles between.
  std::mt19937 rng(114);
  // Yields multiples of 0.25 in 16.16: quarter(1, 2) draws 4 to 8 and gives 1.0 to 2.0.
  const auto quarter = [&rng](int low, int high) {
    return static_cast<std::int32_t>(std::uniform_int_distribution<int>(4 * low, 4 * high)(rng)) * (kOne / 4);
  };
  std::size_t found = 0;
  for (int scene = 0; scene < 200; ++scene) {
    SCOPED_TRACE(scene);
    SpaceScript s;
    ASSERT_EQ(s.set(0, {0, 0, 0}, {kOne, 0, 0}), 0);
    ASSERT_EQ(s.set(1, {quarter(-10, 10), quarter(-10, 10), 0}, {kOne, 0, 0}), 0);
    const int obstacles = std::uniform_int_distribution<int>(0, 30)(rng);
    for (int k = 0; k < obstacles; ++k)
      ASSERT_EQ(s.set(2 + k, {quarter(-12, 12), quarter(-12, 12), 0}, {kOne, 0, 0}, quarter(1, 2)), 0);
    // Odd scenes also test the corridor of each step. The range of 12 covers every target, which
    // lies within 10 on each axis.
    const PathRun run = find_path(s, 12 * kOne, kOne, 0, scene % 2);
    // Obstacles may close off the target, so 22 is a valid outcome here, and such scenes are
    // skipped.
    ASSERT_TRUE(run.pushed == 0 || run.pushed == 22);
    if (run.pushed != 0) continue;
    ++found;
    std::array<std::int32_t, 2> at = {0, 0};
    // A zero previous step makes the first dot product 0, so the path may start in any direction.
    std::array<std::int32_t, 2> previous = {0, 0};
    for (const auto& p : run.points) {
      const std::array<std::int32_t, 2> step = {p[0] - at[0], p[1] - at[1]};
      // Whole steps along an axis, at most a quarter turn from the last one.
      EXPECT_TRUE((std::abs(step[0]) == kOne && step[1] == 0) || (step[0] == 0 && std::abs(step[1]) == kOne))
          << step[0] << " " << step[1];
      // Straight on gives 2^32, a quarter turn 0 and a reversal -2^32. These do not fit in 32
      // bits, hence the 64-bit products.
      EXPECT_GE(std::int64_t{step[0]} * previous[0] + std::int64_t{step[1]} * previous[1], 0);
      EXPECT_EQ(p[3], kOne);
      previous = step;
      at = {p[0], p[1]};
    }
  }
  // Guards against the loop passing merely because nearly every scene was refused.
  EXPECT_GT(found, 50u);
}

TEST(SpacePath, SixteenDirectionsGoAroundAWall) {
  // A wall of objects across the straight way: the path reaches the goal without ending inside any.
  SpaceScript s;
  ASSERT_EQ(s.set(0, {0, 0, 0}, {kOne, 0, 0}), 0);
  ASSERT_EQ(s.set(1, {12 * kOne, 0, 0}, {kOne, 0, 0}), 0);
  // Seven objects at x = 5, y from -3 to 3. With both radii 1, the straight way along y = 0 is
  // closed and the path has to pass around an end.
  for (std::int32_t k = 0; k < 7; ++k) ASSERT_EQ(s.set(2 + k, {5 * kOne, (k - 3) * kOne, 0}, {kOne, 0, 0}), 0);
  const PathRun run = find_path(s, 16 * kOne, kOne, 2, 1);
  ASSERT_EQ(run.pushed, 0);
  // Needed before back() below, which is undefined on an empty vector.
  ASSERT_FALSE(run.points.empty());
  for (const auto& p : run.points)
    for (std::int32_t k = 0; k < 7; ++k) {
      const double dx = (p[0] - 5.0 * kOne) / kOne, dy = (p[1] - (k - 3.0) * kOne) / kOne;
      // The squared sum of the two radii, (1 + 1)²: touching is allowed, overlapping is not.
      EXPECT_GE(dx * dx + dy * dy, 4.0);
    }
  const auto& last = run.points.back();
  const double gx = (last[0] - 12.0 * kOne) / kOne, gy = static_cast<double>(last[1]) / kOne;
  // 3 is the two radii plus one step, looser than the goal distance of 2.
  EXPECT_LE(gx * gx + gy * gy, 3.0 * 3.0);
}

}  // namespace
}  // namespace quillmere::vm
