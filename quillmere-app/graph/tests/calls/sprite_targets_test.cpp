// Sprite targets through the Graph90 handler: numbering, the pointer-target entries that go with each
// registration, the hit test (newest registration first), the state query, and the registry operations.
#include "quillmere-app/graph/src/calls/sprite_targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCallResult;
using TargetList = std::vector<std::pair<std::int32_t, ObjectHandle>>;

// Follows two lists that must stay in step: the numbered sprite registrations and the
// pointer-target entries. Call 0xFA adds to both, 0xFB takes one from each, and 0xF8 empties the
// registrations together with their entries. Call 0xFC then answers the number of the newest
// registration under the pointer, and 0xFD the state kept for a number. The last test works on a
// bare registry to reach the end of the number range.
class SpriteTargetCalls : public ::testing::Test, protected testing::Graph90Fixture {
protected:
  GraphState& g() { return runtime->graph; }
  // The cast is unchecked and holds as long as the fixture's input is a `RecordingInput`.
  testing::RecordingInput& input() { return static_cast<testing::RecordingInput&>(*neighbours.input); }
  std::int32_t int_of(std::uint16_t number, std::vector<std::int32_t> args = {}) {
    const NativeCallResult r = call(number, std::move(args));
    EXPECT_TRUE(r.is_done());
    // A failed call gives -99, because -1 is a real answer of 0xFC.
    return r.is_done() ? r.value().as_int() : -99;
  }
  std::size_t pointer_entries(ObjectHandle handle) {
    return static_cast<std::size_t>(std::count_if(g().pointer_targets.begin(), g().pointer_targets.end(),
                                                  [&](const PointerTarget& t) { return t.handle == handle; }));
  }
};

TEST_F(SpriteTargetCalls, RegistrationsAreNumberedAndTestedNewestFirst) {
  const ObjectHandle sprite = int_of(0x50);
  const ObjectHandle other = int_of(0x50);
  ASSERT_TRUE(call(0xFA, {sprite}).is_done());
  ASSERT_TRUE(call(0xFA, {sprite}).is_done());
  ASSERT_TRUE(call(0xFA, {other}).is_done());
  // Numbers follow the order of registration while the list runs newest first. One sprite may hold
  // several registrations, here 0 and 1.
  EXPECT_EQ(sprite_target_list(g().sprite_targets), (TargetList{{2, other}, {1, sprite}, {0, sprite}}));
  EXPECT_EQ(pointer_entries(sprite), 2u);

  EXPECT_EQ(int_of(0xFC), -1);  // nothing under the pointer
  input().objects_under_pointer = {sprite};
  EXPECT_EQ(int_of(0xFC), 1);
  // The sprite is named first under the pointer, yet the answer is 2: the age of the registration
  // decides, not the order of this list.
  input().objects_under_pointer = {sprite, other};
  EXPECT_EQ(int_of(0xFC), 2);

  // FB removes the newest registration of the sprite and one of its pointer-target entries.
  ASSERT_TRUE(call(0xFB, {sprite}).is_done());
  EXPECT_EQ(sprite_target_list(g().sprite_targets), (TargetList{{2, other}, {0, sprite}}));
  EXPECT_EQ(pointer_entries(sprite), 1u);
  input().objects_under_pointer = {sprite};
  EXPECT_EQ(int_of(0xFC), 0);
  // This removes the sprite's last registration, number 0, so the next 0xFB has nothing left to
  // remove.
  ASSERT_TRUE(call(0xFB, {sprite}).is_done());
  EXPECT_EQ(error_of(call(0xFB, {sprite})), "指定されたハンドルが示すオブジェクトは登録されていません");
  EXPECT_EQ(pointer_entries(sprite), 0u);
}

TEST_F(SpriteTargetCalls, OnlySpritesAreRegistered) {
  const std::string refused = "指定されたハンドルは無効、若しくはスプライトハンドルではありません";
  for (const ObjectHandle handle : {0, -1, static_cast<ObjectHandle>(0x80000005u), static_cast<ObjectHandle>(0x90000000u)})
    EXPECT_EQ(error_of(call(0xFA, {handle})), refused) << handle;
  EXPECT_TRUE(g().sprite_targets.targets.empty());
  // A refused handle uses up no number.
  EXPECT_EQ(g().sprite_targets.next_number, 0);
  EXPECT_TRUE(g().pointer_targets.empty());
}

TEST_F(SpriteTargetCalls, StatesAreReadByNumberAndClearingStartsAgainAtZero) {
  const ObjectHandle sprite = int_of(0x50);
  ASSERT_TRUE(call(0xFA, {sprite}).is_done());
  ASSERT_TRUE(call(0xFA, {sprite}).is_done());
  // The front entry is the newest, so the state 7 belongs to number 1 and number 0 keeps its
  // initial 0.
  g().sprite_targets.targets.front().state = 7;  // as the frame update keeps it
  EXPECT_EQ(int_of(0xFD, {1}), 7);
  EXPECT_EQ(int_of(0xFD, {0}), 0);
  EXPECT_EQ(error_of(call(0xFD, {2})), "無効なターゲット番号が指定されました");
  EXPECT_EQ(error_of(call(0xFD, {-1})), "無効なターゲット番号が指定されました");

  const ObjectHandle other = int_of(0x50);
  // This entry has no registration behind it, so clearing must leave it while the two entries of
  // `sprite` go.
  g().pointer_targets.insert(g().pointer_targets.begin(), PointerTarget{1, other});
  ASSERT_TRUE(call(0xF8).is_done());
  EXPECT_TRUE(g().sprite_targets.targets.empty());
  EXPECT_EQ(g().pointer_targets, (PointerTargetList{{1, other}}));  // one entry per registration went
  EXPECT_EQ(int_of(0xFC), -1);
  ASSERT_TRUE(call(0xFA, {sprite}).is_done());
  EXPECT_EQ(sprite_target_list(g().sprite_targets), (TargetList{{0, sprite}}));
}

TEST_F(SpriteTargetCalls, TheNextNumberStopsAtTheLargest) {
  SpriteTargetRegistry registry;
  // One below the largest value: the first add takes 0x7FFFFFFE, and the next two both get
  // 0x7FFFFFFF because the counter stays there instead of overflowing. The handles 4, 5 and 6 are
  // stored without the sprite check that 0xFA makes.
  registry.next_number = std::numeric_limits<std::int32_t>::max() - 1;
  EXPECT_EQ(add_sprite_target(registry, 4), 0x7FFFFFFE);
  EXPECT_EQ(add_sprite_target(registry, 5), 0x7FFFFFFF);
  EXPECT_EQ(add_sprite_target(registry, 6), 0x7FFFFFFF);
  EXPECT_EQ(registry.next_number, 0x7FFFFFFF);
  EXPECT_EQ(sprite_target_list(registry), (TargetList{{0x7FFFFFFF, 6}, {0x7FFFFFFF, 5}, {0x7FFFFFFE, 4}}));
  EXPECT_EQ(sprite_target_state(registry, 0x7FFFFFFF), 0);
}

}  // namespace
}  // namespace quillmere::app
