// The linked object space: space ids, object slots and their checks, the input snap and the 16.16
// output, directions, and the two link directions with their holes, growth and removal.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillmere-vm/src/logic/logic_state.hpp"
#include "quillmere-vm/src/logic/space.hpp"
#include "quillmere-vm/tests/logic/logic_fixtures.hpp"
#include "quillmere-vm/tests/logic/space_fixtures.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::kOne;
using testing::logic_int;
using testing::SpaceScript;
using testing::stack_ints;
using testing::word_at;
using testing::words_at;

TEST(ObjectSpace, IdsThroughAProgram) {
  // Create twice, delete 1, create again, then delete 1 (gone) and 0 (never was).
  VmThread thread = testing::thread_running(
      "push_dword 0x1000\nlegacy_3d 64\npush_dword 0x1004\nlegacy_3d 64\npush_byte 1\nlegacy_3d 65\n"
      "push_dword 0x1008\nlegacy_3d 64\npush_byte 1\nlegacy_3d 65\npush_byte 0\nlegacy_3d 65\nret");
  testing::FakeRuntime runtime;
  EXPECT_EQ(run_scheduler_pass(thread, runtime, testing::steps_config(100)).outcome, StepOutcome::Completed);
  // The pushes in program order: two creates and the first delete of 1 answer 0, as does the third
  // create, then the deletes of 1 and 0 answer 1 because no such space exists.
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({0, 0, 0, 0, 1, 1}));
  // Each create writes its new id through the pushed address. The third gets 3 and not the freed
  // 1, so a stale id can't come to name a newer space.
  EXPECT_EQ(words_at(thread, 0x1000, 3), std::vector<std::int32_t>({1, 2, 3}));
  ASSERT_EQ(thread.logic.spaces.size(), 2u);
  // Deleting space 1 closes the gap in the list, so a space's place in it isn't its id.
  EXPECT_EQ(thread.logic.spaces[0].id, 2);
  EXPECT_EQ(thread.logic.spaces[0].objects.size(), 64u);
}

TEST(ObjectSpace, SetObjectChecksItsArguments) {
  struct Case {
    std::int32_t index, radius, mask, pushed;
    std::size_t objects;  // the list's length afterwards
  };
  // An index past the end doubles the list until it fits: 64 gives 128 and 200 gives 256. Index
  // 4096 is refused before any growth. The answers are 18 for the index, 19 for a radius below one
  // and 20 for a mask outside 1 to 0xFF. A radius of kOne - 1 is refused although a coordinate
  // that close to 1.0 would snap to it, so the radius is checked unsnapped.
  const Case cases[] = {
      {5, kOne, 1, 0, 64},       {63, kOne, 0xFF, 0, 64},   {64, kOne, 1, 0, 128},
      {100, kOne, 1, 0, 128},    {4095, kOne, 1, 0, 4096},  {4096, kOne, 1, 18, 64},
      {-1, kOne, 1, 18, 64},     {5, kOne / 2, 1, 19, 64},  {200, kOne / 2, 1, 19, 256},  // grown before the check
      {5, kOne, 0x100, 20, 64},  {5, kOne, 0, 20, 64},      {5, kOne - 1, 1, 19, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Each case needs its own space, since growth from an earlier case would show in the expected
    // length.
    SpaceScript s;
    EXPECT_EQ(s.set(c.index, {0, 0, 0}, {kOne, 0, 0}, c.radius, 0, 0, c.mask, 0), c.pushed);
    EXPECT_EQ(s.objects().size(), c.objects);
    if (c.pushed == 0) {
      EXPECT_EQ(s.objects()[static_cast<std::size_t>(c.index)].active, 1);
    }
  }
  // The call below also carries index 4096 and a zero radius and mask, each refused in the cases
  // above, so the answer 1 shows that the space is looked up first.
  SpaceScript s;
  // An unknown space answers 1 whatever the rest.
  EXPECT_EQ(logic_int(s.thread, 96, {s.space + 1, 4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 1);
}

TEST(ObjectSpace, PositionsAreSnappedAndReadBackAs16Dot16) {
  struct Case {
    std::int32_t in;
    float stored;
    std::int32_t read;
  };
  // Only values very near a whole number snap: 0x20 units of 1/65536 away does, 0x41 units away
  // does not, and 1.5 is left alone.
  const Case cases[] = {
      {0x0000FFE0, 1.0f, 0x10000},           {0x00010020, 1.0f, 0x10000},     {0x00018000, 1.5f, 0x18000},
      {-0x0000FFE0, -1.0f, -0x10000},        {-0x00010020, -1.0f, -0x10000},  {0x00010041, 0x00010041 / 65536.0f, 0x10041},
      {0x0000FFBF, 0x0000FFBF / 65536.0f, 0xFFBF}, {0, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    SpaceScript s;
    ASSERT_EQ(s.set(3, {c.in, 0, 0}, {kOne, 0, 0}), 0);
    // Exact comparison works here because each unsnapped input has few enough bits for a float to
    // hold its quotient by 65536 without rounding.
    EXPECT_EQ(s.objects()[3].position[0], c.stored);
    ASSERT_EQ(logic_int(s.thread, 100, {s.space, 3, 0, c.in, 0}), 0);  // the same snap when moved
    EXPECT_EQ(s.objects()[3].position[1], c.stored);
    ASSERT_EQ(logic_int(s.thread, 101, {0x2000, s.space, 3}), 0);
    // The object was set with c.in as its x, so the leading 0 shows that a move replaces all three
    // coordinates.
    EXPECT_EQ(words_at(s.thread, 0x2000, 3), std::vector<std::int32_t>({0, c.read, 0}));
  }
  SpaceScript s;
  // Slot 3 lies within the list but was never set, and 64 lies past its end; both answer 18.
  EXPECT_EQ(logic_int(s.thread, 100, {s.space, 3, 0, 0, 0}), 18);
  EXPECT_EQ(logic_int(s.thread, 101, {0x2000, s.space, 64}), 18);
}

TEST(ObjectSpace, OutputConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The value times 65536 is rounded to the nearest integer, then its low 16 bits are tidied: a
  // fraction near either end goes to the whole number, others stay. For example 0.6 gives 39321.6,
  // so 39322, which is 0x999A.
  const std::pair<float, std::uint32_t> cases[] = {
      {1.0f, 0x10000},
      {0.6f, 0x999A},
      {65533 / 65536.0f, 0x10000},                    // fraction 0xFFFD rounds up
      {0xFFC0 / 65536.0f, 0xFFC0},
      {0x3F / 65536.0f, 0},                           // below 0x40 truncates
      {0x40 / 65536.0f, 0x40},
      {-1 / 65536.0f, 0},                             // 0xFFFFFFFF: fraction 0xFFFF rounds up to 0
      {-0.5f, 0xFFFF8000},
      {(0x1000 + 0.5f) / 65536.0f, 0x1000},           // ties to even
      {(0x1001 + 0.5f) / 65536.0f, 0x1002},
      {-32768.0f, 0x80000000},
      {32768.0f, 0x80000000},                         // past the i32 range
      {1e10f, 0x80000000},
      {nan, 0x80000000},
  };
  for (const auto& [value, word] : cases) EXPECT_EQ(static_cast<std::uint32_t>(space_to_fixed(value)), word) << value;
  const std::pair<float, float> snaps[] = {{2.9995f, 3.0f}, {2.999f, 2.999f}, {3.0009f, 3.0f}, {3.001f, 3.001f}, {-0.0005f, 0.0f}};
  for (const auto& [in, out] : snaps) EXPECT_EQ(space_snap(in), out) << in;
}

TEST(ObjectSpace, DirectionsAreNormalisedWithTheSpeed) {
  SpaceScript s;
  ASSERT_EQ(s.set(2, {0, 0, 0}, {0, 0, 0}, kOne, 2 * kOne), 0);  // a zero direction stays zero
  EXPECT_EQ(s.objects()[2].direction, (SpaceVec{0, 0, 0, 0}));
  // The vector (3, 4, 0) has length 5, so it is stored as (0.6, 0.8, 0).
  EXPECT_EQ(logic_int(s.thread, 102, {s.space, 2, 3 * kOne, 4 * kOne, 0}), 0);
  ASSERT_EQ(logic_int(s.thread, 103, {0x2000, s.space, 2}), 0);
  EXPECT_EQ(words_at(s.thread, 0x2000, 3), std::vector<std::int32_t>({0x999A, 0xCCCD, 0}));
  const SpaceObject& o = s.objects()[2];
  // This call passes no speed; the 2 given when the object was set still applies, so 2 * 0.6 = 1.2
  // and 2 * 0.8 = 1.6.
  EXPECT_FLOAT_EQ(o.velocity[0], 1.2f);
  EXPECT_FLOAT_EQ(o.velocity[1], 1.6f);
  EXPECT_EQ(o.velocity[0], o.speed * o.direction[0]);
  // The z of 0x20 is non-zero as passed, so the snap must come before the zero test. Setting an
  // object accepts a zero direction, but changing the direction to zero is refused.
  EXPECT_EQ(logic_int(s.thread, 102, {s.space, 2, 0, 0, 0x20}), 19);  // snapped to zero
  EXPECT_EQ(logic_int(s.thread, 102, {s.space, 9, kOne, 0, 0}), 18);
  EXPECT_EQ(logic_int(s.thread, 103, {0x2000, s.space, 9}), 18);
}

TEST(ObjectSpace, LinksKeepHolesAndTargets) {
  SpaceScript s;
  for (const std::int32_t i : {3, 4, 5, 6, 7}) ASSERT_EQ(s.set(i, {0, 0, 0}, {kOne, 0, 0}), 0);
  const auto link = [&](std::int32_t i, std::int32_t d, std::int32_t t) { return logic_int(s.thread, 104, {s.space, i, d, t}); };
  // The lambda returns a copy of the list, so each check sees the state at the moment of its call.
  const auto links = [&](std::size_t i, std::size_t d) { return s.objects()[i].links[d]; };
  ASSERT_EQ(link(3, 0, 5), 0);
  // An object has one target per direction, so linking 3 to 7 takes it out of 5's list and leaves
  // -1 in its slot.
  ASSERT_EQ(link(3, 0, 7), 0);
  EXPECT_EQ(links(5, 0).size(), 64u);
  EXPECT_EQ(links(5, 0)[0], -1);
  EXPECT_EQ(links(7, 0)[0], 3);
  ASSERT_EQ(link(4, 0, 5), 0);
  EXPECT_EQ(links(5, 0)[0], 4);  // the hole is reused
  ASSERT_EQ(link(6, 1, 5), 0);   // the other direction has its own list
  EXPECT_EQ(links(5, 1)[0], 6);
  EXPECT_EQ(links(5, 0)[1], -1);

  // Refusals, and an unlink of an object that has no link.
  const std::array<std::int32_t, 4> refusals[] = {
      {3, 0, 3, 19}, {3, 2, 5, 21}, {3, -1, 5, 21}, {3, 0, 9, 19}, {3, 0, 4096, 19}, {9, 0, 5, 18}, {64, 0, 5, 18},
      {6, 0, -1, 0},
  };
  // The answers tell which argument failed: 18 the linking object, 19 the target (itself, unset or
  // out of range), 21 the direction. A target of -1 means unlink, and 6 is linked only in
  // direction 1, so there is nothing to undo in direction 0.
  for (const auto& [i, d, t, pushed] : refusals) EXPECT_EQ(link(i, d, t), pushed) << i << " " << d << " " << t;

  // Reading a link and listing an object's linked objects.
  ASSERT_EQ(logic_int(s.thread, 105, {0x2000, s.space, 3, 0}), 0);
  // Object 3 still targets 7, so the refused calls above left its link alone.
  EXPECT_EQ(word_at(s.thread, 0x2000), 7);
  ASSERT_EQ(logic_int(s.thread, 105, {0x2000, s.space, 3, 1}), 0);
  EXPECT_EQ(word_at(s.thread, 0x2000), -1);
  EXPECT_EQ(logic_int(s.thread, 105, {0x2000, s.space, 3, 2}), 21);
  EXPECT_EQ(logic_int(s.thread, 105, {0x2000, s.space, 8, 0}), 18);
  ASSERT_EQ(link(7, 0, 5), 0);
  // The linked objects go to the first address and their number to the second.
  ASSERT_EQ(logic_int(s.thread, 106, {0x3000, 0x2000, s.space, 5, 0}), 0);
  EXPECT_EQ(word_at(s.thread, 0x2000), 2);
  EXPECT_EQ(words_at(s.thread, 0x3000, 2), std::vector<std::int32_t>({4, 7}));
  EXPECT_EQ(logic_int(s.thread, 106, {0x3000, 0x2000, s.space, 5, 2}), 21);

  // Removing 5 leaves everything that linked to it without a target, and 5's own place in 7's list a hole.
  ASSERT_EQ(link(5, 0, 7), 0);
  ASSERT_EQ(logic_int(s.thread, 97, {s.space, 5}), 0);
  EXPECT_EQ(s.objects()[5].active, 0);
  EXPECT_TRUE(s.objects()[5].links[0].empty());
  // Pairs of object and direction: 6 linked to 5 in direction 1, so removal has to go through both
  // of 5's lists.
  const std::pair<std::size_t, std::size_t> unlinked[] = {{4, 0}, {6, 1}, {7, 0}};
  for (const auto& [i, d] : unlinked) EXPECT_EQ(s.objects()[i].target[d], -1) << i;
  EXPECT_EQ(links(7, 0)[0], 3);
  // Object 5 held slot 1, behind 3. Its slot is blanked and not closed up, so 3 keeps its place.
  EXPECT_EQ(links(7, 0)[1], -1);
  EXPECT_EQ(logic_int(s.thread, 97, {s.space, 5}), 18);
  EXPECT_EQ(link(3, 0, 5), 19);  // inactive now
}

TEST(ObjectSpace, LinkListsDoubleWhenFull) {
  SpaceScript s;
  for (std::int32_t i = 0; i < 70; ++i) ASSERT_EQ(s.set(i, {0, 0, 0}, {kOne, 0, 0}), 0);
  // Object 0 is an ordinary target, as -1 is what marks a hole. Its 69 links overflow the first 64
  // slots, and with no holes object i lands in slot i - 1.
  for (std::int32_t i = 1; i < 70; ++i) ASSERT_EQ(logic_int(s.thread, 104, {s.space, i, 0, 0}), 0);
  const std::vector<std::int32_t>& list = s.objects()[0].links[0];
  ASSERT_EQ(list.size(), 128u);
  EXPECT_EQ(list[63], 64);
  EXPECT_EQ(list[64], 65);
  EXPECT_EQ(list[69], -1);
  ASSERT_EQ(logic_int(s.thread, 106, {0x3000, 0x2000, s.space, 0, 0}), 0);
  // The count is of linked objects, not of the 128 slots.
  EXPECT_EQ(word_at(s.thread, 0x2000), 69);
}

TEST(ObjectSpace, DeleteTakesTheSpaceAndItsObjects) {
  SpaceScript s;
  ASSERT_EQ(s.set(1, {0, 0, 0}, {kOne, 0, 0}), 0);
  ASSERT_EQ(s.set(2, {0, 0, 0}, {kOne, 0, 0}), 0);
  ASSERT_EQ(logic_int(s.thread, 104, {s.space, 1, 0, 2}), 0);
  EXPECT_EQ(logic_int(s.thread, 65, {s.space}), 0);
  EXPECT_TRUE(s.thread.logic.spaces.empty());
  // With the space gone the answer is 1, not the 18 of a missing object.
  EXPECT_EQ(logic_int(s.thread, 101, {0x2000, s.space, 1}), 1);
  EXPECT_EQ(logic_int(s.thread, 65, {s.space}), 1);
}

TEST(ObjectSpace, AFailedWriteKeepsTheSpace) {
  VmThread thread = construct_root_vm_thread();
  const auto created = testing::run_logic(thread, 64, {0x3F000000});
  EXPECT_FALSE(created.has_value());
  // The space is added before its id is written out, so it stays, and keeps id 1, even though the
  // program never receives that id.
  ASSERT_EQ(thread.logic.spaces.size(), 1u);
  EXPECT_EQ(thread.logic.spaces[0].id, 1);
}

}  // namespace
}  // namespace quillmere::vm
