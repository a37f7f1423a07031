// The group calls through the dispatcher: eight groups and the reused slot, members placed at the group's
// position plus their offset and moved with it, ownership refusals, removal and release leaving the
// members where they are, and the transparency checked before the group.
#include "quillmere-app/graph/src/calls/group_calls.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCallResult;

// Dispatches the group calls by number and then reads the graph state they leave in the groups,
// owners, display objects and node tree. 0xE0 creates a group, 0xE5 sets its position and
// transparency, 0xE4 enables it, 0xE8 and 0xE9 add and remove a member, and 0xE1 releases it. A
// group must exist before the other calls accept it, and an object must be unowned before it can
// join. Expected handles carry the slot in the low bits, so slot 3 is 0xF1000003.
constexpr std::int32_t group_at(std::uint32_t slot) { return static_cast<std::int32_t>(0xF1000000u | slot); }
constexpr std::string_view kBadGroupText = "無効なグループハンドルが指定されました";

// A new fixture object is built for each test, so the group slots start out free every time.
class GroupCalls : public ::testing::Test, protected testing::GraphCallFixture {
protected:
  GraphState& g() { return runtime->graph; }
  // Writes the position straight into the display object, so no dispatched call has touched the
  // sprite before it joins a group.
  ObjectHandle sprite_at(std::int32_t x, std::int32_t y) {
    const ObjectHandle sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
    display_object_entry(g(), sprite).position = {x, y};
    return sprite;
  }
  // ASSERT macros cannot be used in a function that returns a value, so a refusal is recorded and
  // 0 is returned. No group handle is 0, so later comparisons fail too.
  std::int32_t create() {
    const NativeCallResult answer = call(0xE0, {});
    EXPECT_TRUE(answer.is_done()) << (answer.is_failed() ? answer.error() : "");
    return answer.is_done() ? answer.value().as_int() : 0;
  }
  // An empty result compares unequal to a point, so an object without a position fails the
  // expectation.
  std::optional<IntPoint> at(ObjectHandle object) { return object_position(g(), object); }
};

TEST_F(GroupCalls, EightGroupsThenTheSlotOfAReleasedOne) {
  for (std::uint32_t slot = 0; slot < 8; ++slot) EXPECT_EQ(create(), group_at(slot));
  expect_failure(call(0xE0, {}), "これ以上、グループオブジェクトを生成する事は出来ません");
  // With all eight slots taken, releasing slot 3 leaves just one free, so the next creation must
  // return that same handle.
  ASSERT_TRUE(call(0xE1, {group_at(3)}).is_done());
  EXPECT_FALSE(g().objects.nodes.contains(group_at(3)));
  EXPECT_EQ(create(), group_at(3));
}

TEST_F(GroupCalls, MembersSitAtTheGroupsPositionPlusTheirOffsetAndMoveWithIt) {
  const std::int32_t group = create();
  ASSERT_TRUE(call(0xE5, {group, 100, 50, 0}).is_done());
  const ObjectHandle first = sprite_at(0, 0);
  // Starts away from the origin to show that the old position is dropped on joining: the expected
  // x is 100 - 5 = 95, not 98.
  const ObjectHandle second = sprite_at(3, 3);
  ASSERT_TRUE(call(0xE8, {group, first, 10, 20}).is_done());
  ASSERT_TRUE(call(0xE8, {group, second, -5, 0}).is_done());
  EXPECT_EQ(at(first), (IntPoint{110, 70}));
  EXPECT_EQ(at(second), (IntPoint{95, 50}));
  EXPECT_EQ(node_parent(g(), first), group);
  EXPECT_EQ(g().owners.at(first), group);

  // The members are not added again; their stored offsets give the new places, such as 200 + 10 =
  // 210 for the first.
  ASSERT_TRUE(call(0xE5, {group, 200, 100, 128}).is_done());
  EXPECT_EQ(at(first), (IntPoint{210, 120}));
  EXPECT_EQ(at(second), (IntPoint{195, 100}));
  EXPECT_EQ(g().display_objects.at(first).transparency, 128) << "the members fade with the group";

  ASSERT_TRUE(call(0xE4, {group, 1}).is_done());
  EXPECT_TRUE(g().groups.at(group).enabled);
  EXPECT_EQ(g().draw_enabled_flags.at(second), 1);
}

TEST_F(GroupCalls, AddAndRemoveRefuseInOrder) {
  const std::int32_t group = create();
  const std::int32_t other = create();
  const ObjectHandle member = sprite_at(0, 0);
  // Gives the member an owner first, which the ownership refusals below depend on.
  ASSERT_TRUE(call(0xE8, {other, member, 0, 0}).is_done());
  const ObjectHandle loose = sprite_at(0, 0);
  struct Case {
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::string text;
  };
  // The two 0xE5 rows name the same missing group: 257 is refused for its level and 256 for the
  // group, which fixes the order of the checks.
  const Case cases[] = {
      {0xE8, {group_at(6), loose, 0, 0}, std::string(kBadGroupText)},
      {0xE8, {group, 0x7000, 0, 0}, "無効なオブジェクトハンドルが指定されました"},
      {0xE8, {group, group, 0, 0}, "自分自身をグループに登録することはできません"},
      {0xE8, {group, member, 0, 0}, "指定されたオブジェクトにはオーナーが存在します"},
      {0xE9, {group_at(6), member}, std::string(kBadGroupText)},
      {0xE9, {group, 0x7000}, "無効なオブジェクトハンドルが指定されました"},
      {0xE9, {group, member}, "指定されたオブジェクトはグループに登録されていません"},
      {0xE5, {group_at(6), 0, 0, 257},
       "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました"},
      {0xE5, {group_at(6), 0, 0, 256}, std::string(kBadGroupText)},
      {0xE4, {group_at(6), 1}, std::string(kBadGroupText)},
      {0xE1, {group_at(6)}, std::string(kBadGroupText)},
  };
  for (const Case& c : cases) expect_failure(call(c.number, c.args), c.text);
  EXPECT_EQ(g().owners.at(member), other) << "every refusal left the owner as it was";
  EXPECT_TRUE(g().groups.at(group).members.empty());

  // Moves the group away from 0, so that the node position checked after the removal can only come
  // from where the member was last placed.
  ASSERT_TRUE(call(0xE5, {other, 40, 0, 0}).is_done());
  ASSERT_TRUE(call(0xE9, {other, member}).is_done());
  EXPECT_FALSE(g().owners.contains(member));
  // A node with no parent and a node under the root both count as detached.
  EXPECT_EQ(node_parent(g(), member).value_or(kRootHandle), kRootHandle);
  // Back at the root, its node sits where the object is.
  EXPECT_EQ(g().objects.nodes.at(member).x, 40.0f);
  ASSERT_TRUE(call(0xE8, {group, member, 0, 0}).is_done()) << "no longer owned, it may join another group";
}

TEST_F(GroupCalls, ReleaseLeavesTheMembersWhereTheyAre) {
  const std::int32_t group = create();
  ASSERT_TRUE(call(0xE5, {group, 100, 50, 0}).is_done());
  std::vector<ObjectHandle> members;
  for (std::int32_t i = 0; i < 3; ++i) {
    members.push_back(sprite_at(0, 0));
    ASSERT_TRUE(call(0xE8, {group, members.back(), i * 10, 0}).is_done());
  }
  // Three members are detached by the release, but the counter may rise by one only.
  const std::uint64_t changes = g().object_set_changes;
  ASSERT_TRUE(call(0xE1, {group}).is_done());
  EXPECT_EQ(g().object_set_changes, changes + 1);
  EXPECT_FALSE(g().groups.contains(group));
  EXPECT_FALSE(g().display_objects.contains(group));
  for (std::int32_t i = 0; i < 3; ++i) {
    const ObjectHandle member = members[static_cast<std::size_t>(i)];
    EXPECT_FALSE(g().owners.contains(member));
    EXPECT_EQ(node_parent(g(), member).value_or(kRootHandle), kRootHandle);
    // The group's position stays folded into each member: x is 100, 110 and 120.
    EXPECT_EQ(at(member), (IntPoint{100 + i * 10, 50}));
  }
}

}  // namespace
}  // namespace quillmere::app
