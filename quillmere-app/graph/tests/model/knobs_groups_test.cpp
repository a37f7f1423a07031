// Knobs and groups: handle allocation, the axis limit and offset table (64-bit, clamped), knob creation
// with its base, range and borrowed order key, the script's refusals, groups with members and release.
#include "quillmere-app/graph/src/model/knobs_groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

// A handle is the family's base with the slot number in the low bits, so slot 3 of the knobs is
// 0xF0000003. The tests below show 32 slots for knobs and 8 for groups.
constexpr auto knob_handle(std::uint32_t slot) { return static_cast<ObjectHandle>(0xF0000000u | slot); }
constexpr auto group_handle(std::uint32_t slot) { return static_cast<ObjectHandle>(0xF1000000u | slot); }
constexpr ObjectHandle kKnobTargetSprite = static_cast<ObjectHandle>(0x80000005u);
constexpr ObjectHandle kOwnedSprite = static_cast<ObjectHandle>(0x80000006u);
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

// The error of a refused step; empty when it succeeded.
template <typename T>
std::string error_text(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

// The tests share a runtime with recording neighbours: object sizes are fed in through input(),
// and the resulting calls are read back from the log.
class KnobsGroups : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  // The cast is unchecked and relies on the fixture having installed a RecordingInput as the input
  // neighbour.
  testing::RecordingInput& input() { return static_cast<testing::RecordingInput&>(*neighbours.input); }
  // A sprite with a node, order key and display object at (x, y).
  void make_sprite(ObjectHandle sprite, std::int32_t x, std::int32_t y) {
    ensure_object_node(g(), sprite, GraphObjectKind::Sprite);
    DisplayObject& object = display_object_entry(g(), sprite);
    object.position = {x, y};
    // Priority, blend mode and transparency get distinct values so that a test can tell that a
    // knob has copied them from its target.
    object.priority = 7;
    object.blend_mode = 2;
    object.transparency = 40;
    assign_kind_order(g(), sprite, GraphObjectKind::Sprite);
  }
};

TEST(KnobAxes, LimitAndOffsetTable) {
  // The travel is range minus size. With steps the limit is steps - 1, without them it is the
  // travel itself. The tiny addition to the step width makes up for truncation: 200 steps over 100
  // pixels give 100 * 65536 / 199 = 32932 after truncation, and 199 of those end at pixel 99. With
  // 32933 the last step reaches 100.
  const struct {
    std::int32_t range, size, steps, logical;
    std::int32_t limit, offset;
  } cases[] = {
      {110, 10, 2, 1, 1, 100},     // two steps over 100 pixels: the second reaches the end
      {110, 10, 0, 100, 100, 100}, // no steps: pixels
      {110, 10, 0, 37, 100, 37},
      {110, 10, 1, 5, 0, 0},       // one step never moves
      {110, 10, 3, 2, 2, 100},     // step width 50 (+1/65536): the last step lands on the end
      {110, 10, 3, 1, 2, 50},
      {10, 10, 2, 1, 0, 0},        // no travel
      {5, 10, 0, 3, 0, 3},         // without steps the value is the offset even without travel
      {110, 10, 200, 199, 199, 100},  // more steps than pixels: the last one still lands on the end
      {kI32Max, 1, 2, 1, 1, kI32Max - 1},
      {kI32Max, 1, 2, kI32Max, 1, kI32Max},  // a product beyond 64 bits is clamped
      {kI32Max, 1, kI32Max, kI32Max, kI32Max - 1, kI32Max},
      {kI32Max, 1, 2, std::numeric_limits<std::int32_t>::min(), 1, std::numeric_limits<std::int32_t>::min()},
      {kI32Max, -10, 0, 0, kI32Max, 0},  // travel saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(knob_axis_limit(c.range, c.size, c.steps), c.limit) << c.range << " " << c.size << " " << c.steps;
    EXPECT_EQ(knob_axis_offset(c.range, c.size, c.steps, c.logical), c.offset)
        << c.range << " " << c.size << " " << c.steps << " " << c.logical;
  }
}

TEST(KnobAxes, SizeRoundsAndIsAtLeastOne) {
  // Sizes are rounded to whole pixels and kept between 1 and the largest 32-bit value. NaN and
  // 3e10 can't be cast to an integer directly, as C++ leaves that undefined, so they have to be
  // handled before the conversion.
  const struct {
    float side;
    std::int32_t size;
  } cases[] = {{0.4f, 1}, {0.5f, 1}, {1.5f, 2}, {-3.0f, 1}, {std::numeric_limits<float>::quiet_NaN(), 1},
               {3e10f, kI32Max}, {99.49f, 99}};
  for (const auto& c : cases) EXPECT_EQ(knob_axis_size(c.side), c.size) << c.side;
}

TEST(KnobHandles, FirstFreeSlots) {
  std::map<ObjectHandle, KnobObject> knobs;
  EXPECT_EQ(first_free_knob_handle(knobs), knob_handle(0));
  knobs[knob_handle(0)];
  knobs[knob_handle(2)];
  // Slots 0 and 2 are taken, so the gap at 1 is used before anything after the highest handle.
  EXPECT_EQ(first_free_knob_handle(knobs), knob_handle(1));
  for (std::uint32_t i = 0; i < 32; ++i) knobs[knob_handle(i)];
  EXPECT_EQ(first_free_knob_handle(knobs), std::nullopt);

  std::map<ObjectHandle, GroupObject> groups;
  for (std::uint32_t i = 0; i < 7; ++i) groups[group_handle(i)];
  EXPECT_EQ(first_free_group_handle(groups), group_handle(7));
  groups[group_handle(7)];
  EXPECT_EQ(first_free_group_handle(groups), std::nullopt);
}

TEST_F(KnobsGroups, KnobTakesItsTargetsPositionSizeAndKey) {
  make_sprite(kKnobTargetSprite, 30, 40);
  // A target smaller than half a pixel still gives the knob a range of 1 by 1, because sizes never
  // drop below one pixel.
  input().object_sizes[kKnobTargetSprite] = {0.4f, 0.4f};
  const auto knob = create_knob_object(*runtime, neighbours, knob_handle(0), kKnobTargetSprite);
  ASSERT_EQ(knob, knob_handle(0));
  const KnobObject& record = g().knobs.at(*knob);
  EXPECT_EQ(record.target, kKnobTargetSprite);
  EXPECT_EQ(std::pair(record.base_x, record.base_y), std::pair(30.0f, 40.0f));
  EXPECT_EQ(std::pair(record.range_x, record.range_y), std::pair(1, 1));
  // A new knob starts in relative mode and with its own enabled switch off. That switch is
  // separate from enabled_flags, where the knob is already entered with 1 like other live objects.
  EXPECT_EQ(record.relative_mode, 1);
  EXPECT_FALSE(record.enabled);
  EXPECT_EQ(g().enabled_flags.at(*knob), 1);
  EXPECT_EQ(g().draw_enabled_flags.at(*knob), 0);
  EXPECT_EQ(g().objects.nodes.at(*knob).kind, GraphObjectKind::Knob);
  EXPECT_EQ(std::pair(g().objects.nodes.at(*knob).x, g().objects.nodes.at(*knob).y), std::pair(30.0f, 40.0f));
  const DisplayObject& own = g().display_objects.at(*knob);
  EXPECT_EQ(own.priority, 7);
  EXPECT_EQ(own.blend_mode, 2);
  EXPECT_EQ(own.transparency, 40);
  EXPECT_EQ(own.position, (IntPoint{30, 40}));
  // The knob borrows the target's order key instead of getting one of its own, so the two sort at
  // the same place.
  EXPECT_EQ(object_order_key(g(), *knob), object_order_key(g(), kKnobTargetSprite));
  EXPECT_EQ(std::ranges::count(log->calls, "knob_scroll_to " + std::to_string(*knob)), 1);
  // A missing handle is passed through as a missing knob, so the result of first_free_knob_handle
  // can be handed over without a check when all slots are taken.
  EXPECT_EQ(create_knob_object(*runtime, neighbours, std::nullopt, kKnobTargetSprite), std::nullopt);
}

TEST_F(KnobsGroups, KnobOfATargetWithoutDisplayObject) {
  // A window record gives the base; without one the layer origin does.
  const auto window = static_cast<ObjectHandle>(0xB0000000u);
  g().windows[window] = new_window_record(window, 50, 20, true);
  // Halves are rounded away from zero here: 12.5 becomes 13 and -3.5 becomes -4. This differs from
  // the pixel snap of fixed positions, where -1.5 goes up to -1.
  g().windows[window].x = 12.5f;
  g().windows[window].y = -3.5f;
  input().object_sizes[window] = {50, 20};
  ASSERT_TRUE(create_knob_object(*runtime, neighbours, knob_handle(0), window));
  const KnobObject& by_window = g().knobs.at(knob_handle(0));
  EXPECT_EQ(std::pair(by_window.base_x, by_window.base_y), std::pair(13.0f, -4.0f));
  EXPECT_EQ(std::pair(by_window.range_x, by_window.range_y), std::pair(50, 20));
  EXPECT_EQ(g().display_objects.at(knob_handle(0)).position, IntPoint{});  // keeps its defaults

  // This target has neither a display object nor a window record, so the origin of its cached
  // layer image becomes the knob's base.
  g().image_cache[kOwnedSprite].x = 8;
  g().image_cache[kOwnedSprite].y = 9;
  ASSERT_TRUE(create_knob_object(*runtime, neighbours, knob_handle(1), kOwnedSprite));
  EXPECT_EQ(std::pair(g().knobs.at(knob_handle(1)).base_x, g().knobs.at(knob_handle(1)).base_y),
            std::pair(8.0f, 9.0f));
}

TEST_F(KnobsGroups, ScriptCreationRefusalsInOrderAndRegistration) {
  make_sprite(kKnobTargetSprite, 0, 0);
  // The sprite has an owner entry but no node or display object. It would fail the unknown check
  // too, so the message shows which check runs first.
  g().owners[kOwnedSprite] = group_handle(0);
  const struct {
    ObjectHandle target;
    std::string_view error;
  } refusals[] = {
      {kOwnedSprite, "指定されたオブジェクトにはオーナーが存在します"},  // before the unknown check
      {static_cast<ObjectHandle>(0x80000100u), "無効なターゲットハンドルが指定されました"},
  };
  for (const auto& r : refusals) EXPECT_EQ(error_text(create_knob_for_script(*runtime, neighbours, r.target)), r.error);

  const auto knob = create_knob_for_script(*runtime, neighbours, kKnobTargetSprite);
  ASSERT_TRUE(knob);
  ASSERT_EQ(g().pointer_targets.size(), 1u);
  // Creation by the script also enters the knob as a pointer target, stored under the order key it
  // shares with its target.
  EXPECT_EQ(g().pointer_targets[0], (PointerTarget{*object_order_key(g(), kKnobTargetSprite), *knob}));
  EXPECT_EQ(error_text(create_knob_for_script(*runtime, neighbours, *knob)), "仮想オブジェクトはターゲットに指定できません");
  ASSERT_TRUE(create_group_object(*runtime, group_handle(0)));
  EXPECT_EQ(error_text(create_knob_for_script(*runtime, neighbours, group_handle(0))),
            "仮想オブジェクトはターゲットに指定できません");

  // Slot 0 is already held by the knob made above, so filling 1 to 31 uses up the table, and even
  // a valid target is now refused.
  for (std::uint32_t i = 1; i < 32; ++i) g().knobs[knob_handle(i)];
  EXPECT_EQ(error_text(create_knob_for_script(*runtime, neighbours, kKnobTargetSprite)),
            "これ以上、ノブオブジェクトを生成する事は出来ません");
  // The owner check still comes first.
  EXPECT_EQ(error_text(create_knob_for_script(*runtime, neighbours, kOwnedSprite)),
            "指定されたオブジェクトにはオーナーが存在します");
}

TEST_F(KnobsGroups, GroupsMembersAndRelease) {
  for (std::uint32_t i = 0; i < 8; ++i) ASSERT_EQ(create_group_object(*runtime, first_free_group_handle(g().groups)), group_handle(i));
  // The counter is saved after the eighth group. The refused ninth one must not raise it, since
  // the set of objects hasn't changed.
  const std::uint64_t changes = g().object_set_changes;
  EXPECT_EQ(create_group_object(*runtime, first_free_group_handle(g().groups)), std::nullopt);
  EXPECT_EQ(g().groups.size(), 8u);
  EXPECT_EQ(g().object_set_changes, changes);

  const ObjectHandle group = group_handle(3);
  EXPECT_EQ(g().objects.nodes.at(group).kind, GraphObjectKind::Group);
  EXPECT_EQ(g().draw_enabled_flags.at(group), 0);
  display_object_entry(g(), group).position = {100, 200};
  make_sprite(kKnobTargetSprite, 0, 0);
  make_sprite(kOwnedSprite, 0, 0);

  EXPECT_EQ(error_text(add_group_member(*runtime, neighbours, group, group, 0, 0)),
            "自分自身をグループに登録することはできません");
  // Group 9 lies beyond the eight slots and was never created, so it is refused even though the
  // sprite itself would be acceptable.
  EXPECT_EQ(error_text(add_group_member(*runtime, neighbours, group_handle(9), kKnobTargetSprite, 0, 0)),
            "無効なグループハンドルが指定されました");
  ASSERT_TRUE(add_group_member(*runtime, neighbours, group, kKnobTargetSprite, 5, 6));
  ASSERT_TRUE(add_group_member(*runtime, neighbours, group, kOwnedSprite, 1, 1));
  // The first successful add made group 3 the owner, so the sprite can't join group 4 as well.
  EXPECT_EQ(error_text(add_group_member(*runtime, neighbours, group_handle(4), kKnobTargetSprite, 0, 0)),
            "指定されたオブジェクトにはオーナーが存在します");
  // Moved to the group's position plus its offset, which its node keeps.
  EXPECT_EQ(std::ranges::count(log->calls, "knob_base_moved " + std::to_string(kKnobTargetSprite) + " 105 206"), 1);
  EXPECT_EQ(std::pair(g().objects.nodes.at(kKnobTargetSprite).x, g().objects.nodes.at(kKnobTargetSprite).y), std::pair(5.0f, 6.0f));
  EXPECT_EQ(g().groups.at(group).members.at(kKnobTargetSprite), (IntPoint{5, 6}));
  EXPECT_EQ(node_parent(g(), kKnobTargetSprite), group);
  EXPECT_EQ(owner_group_of(g(), kKnobTargetSprite), group);
  EXPECT_EQ(owner_group_of(g(), group), std::nullopt);

  // Removal returns the offset the member had. The second call finds no such member and returns
  // nullopt.
  EXPECT_EQ(remove_group_member(g(), group, kOwnedSprite), (IntPoint{1, 1}));
  EXPECT_EQ(remove_group_member(g(), group, kOwnedSprite), std::nullopt);
  // The test drops the owner entry itself, so kKnobTargetSprite is the one member left for the
  // release below. Releasing must undo its owner and parent links while the sprite lives on.
  g().owners.erase(kOwnedSprite);

  EXPECT_TRUE(release_group_object(g(), group));
  EXPECT_FALSE(g().groups.contains(group));
  EXPECT_FALSE(g().owners.contains(kKnobTargetSprite));
  EXPECT_EQ(node_parent(g(), kKnobTargetSprite), std::nullopt);
  EXPECT_TRUE(g().objects.nodes.contains(kKnobTargetSprite));  // members survive
  EXPECT_FALSE(release_group_object(g(), group));
}

TEST(KnobWatchList, RemoveAtPositionKeepsOrder) {
  std::deque<ObjectHandle> list{knob_handle(3), knob_handle(1), knob_handle(2)};
  EXPECT_TRUE(remove_watched_knob_at(list, 1));
  EXPECT_EQ(list, (std::deque<ObjectHandle>{knob_handle(3), knob_handle(2)}));
  // After the first removal two entries are left, so position 2 is one past the end. It is refused
  // and the list stays as it is.
  EXPECT_FALSE(remove_watched_knob_at(list, 2));
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace quillmere::app
