// The draw items: draw-list positions and their fallbacks, the group helpers, the sort with its two tie
// rules and the pinned reordering, the finishing pass, and the whole collection.
#include "quillmere-app/graph/src/draw/draw_items.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/tests/draw/draw_fixture.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::sprite_handle;

// Checks how draw items get their place in the list, from single rules up to the whole collection.
// The sort tests hand items straight to sort_draw_items, so the outcome hangs on the keys given.
// The position, group and finishing tests prepare the graph state first and then call one helper
// on it. The last tests place sprites through the fixture and run collect(), where a runtime
// switch, the input filter and the message control skins also shape the result. State builds up
// within a test, so entries made earlier still count in its later checks.
class DrawItems : public ::testing::Test, protected testing::DrawFixture {};

// Sets the name and the three values the sort compares, in their order of weight: depth, order
// key, hit handle. The rest stays at its default, so two items with equal arguments after the name
// are a true tie.
DrawItem tie_item(std::string name, std::int32_t depth, std::uint64_t key, std::int32_t hit) {
  DrawItem item;
  item.source_name = std::move(name);
  item.depth = depth;
  item.order_key = key;
  item.hit_handle = hit;
  return item;
}

// The reverse switch flips the order key and the hit handle but not the depth, and a full tie
// keeps emission order either way. For keys 2, 3 and 0x8000000000000000 the plain order is low,
// mid, high; a signed comparison would wrongly put the last one first.
TEST(DrawOrder, TiesKeepEmissionOrderOrReverseUnderTheLegacySwitch) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const struct {
    const char* what;
    std::vector<DrawItem> items;  // in emission order
    // Expected names after sorting with the switch off and on.
    std::vector<std::string> plain, reversed;
  } cases[] = {
      {"equal in all three keeps emission order",
       {tie_item("a", 1, 5, 3), tie_item("b", 1, 5, 3), tie_item("c", 1, 5, 3)}, {"a", "b", "c"}, {"a", "b", "c"}},
      {"depth ascending under both rules",
       {tie_item("top", 9, 0, 0), tie_item("low", -4, 7, 7), tie_item("mid", 2, 1, 1)}, {"low", "mid", "top"},
       {"low", "mid", "top"}},
      {"order key breaks equal depth (unsigned)",
       {tie_item("high", 1, 0x8000000000000000ull, 0), tie_item("low", 1, 2, 0), tie_item("mid", 1, 3, 0)},
       {"low", "mid", "high"}, {"high", "mid", "low"}},
      {"hit handle breaks the remaining ties (signed)",
       {tie_item("h9", 1, 4, 9), tie_item("h5", 1, 4, 5), tie_item("hneg", 1, 4, -2)}, {"hneg", "h5", "h9"},
       {"h9", "h5", "hneg"}},
      // Reversed, a handle compares as 2147483647 minus it, saturating: every handle of 0 or below
      // compares as 2147483647, so those keep their emission order.
      {"reversed hit handles saturate at the i32 bounds",
       {tie_item("min", 1, 4, kMin), tie_item("zero", 1, 4, 0), tie_item("max", 1, 4, kMax),
        tie_item("neg1", 1, 4, -1)},
       {"min", "neg1", "zero", "max"}, {"max", "min", "zero", "neg1"}},
  };
  for (const auto& c : cases) {
    for (const bool reverse : {false, true}) {
      // The sort works in place, so each run needs its own copy in emission order.
      std::vector<DrawItem> items = c.items;
      sort_draw_items(items, {}, reverse);
      EXPECT_EQ(testing::DrawFixture::names(items), reverse ? c.reversed : c.plain) << c.what << " reverse=" << reverse;
    }
  }
}

TEST(DrawOrder, PinMovesItsItemToTheFrontOfItsObjectsEqualRun) {
  // Depth 3 and key 8 are the same for every item, which leaves the object and the hit handle to
  // decide who belongs to a run.
  auto pinned_item = [](std::string name, std::optional<ObjectHandle> object, std::int32_t hit) {
    DrawItem item = tie_item(std::move(name), 3, 8, hit);
    item.object = object;
    return item;
  };
  // With hit handle 1, "first", "other" and "pinned" tie and keep this order, while "later" sorts
  // behind them with handle 2. The pin then carries "pinned" past "other", which belongs to object
  // 9, to the place before "first".
  std::vector<DrawItem> items = {pinned_item("first", 7, 1), pinned_item("other", 9, 1), pinned_item("pinned", 7, 1),
                                 pinned_item("later", 7, 2)};
  // The second pin names no item, and the third names one that already leads its object's run, so
  // neither may disturb the order.
  const std::vector<DrawPin> pins = {{7, "pinned"}, {7, "nowhere"}, {9, "other"}};
  sort_draw_items(items, pins, false);
  EXPECT_EQ(testing::DrawFixture::names(items), (std::vector<std::string>{"pinned", "first", "other", "later"}))
      << "moved before the first item of its object with the same keys; pins matching nothing change nothing";
}

// The lookup tries the list index of the handle, then that of the fallback, and goes on to serials
// when neither is listed. A listed fallback therefore wins over the handle's own serial, as the
// third case shows.
TEST_F(DrawItems, PositionFallsBackToTheFallbackThenSerialsThenTheHandle) {
  const ObjectHandle listed = sprite_handle(1);
  const ObjectHandle unlisted = sprite_handle(2);
  ensure_object_node(g(), listed, GraphObjectKind::Sprite);
  ensure_object_node(g(), unlisted, GraphObjectKind::Sprite);
  // Taking the handle out of the list while its node stays is what makes the serial reachable; a
  // listed handle would answer with its index.
  std::erase(g().objects.draw_order, unlisted);
  g().objects.nodes.at(unlisted).serial = 40;
  // The expected index is looked up rather than written down, so the test does not depend on what
  // else the list holds.
  const auto index_of = [&](ObjectHandle h) {
    return static_cast<std::uint64_t>(std::find(g().objects.draw_order.begin(), g().objects.draw_order.end(), h) -
                                       g().objects.draw_order.begin());
  };
  // This handle gets neither a node nor a list place, so the last resort applies: its bits read as
  // unsigned, 0x80000003, without sign extension to 64 bits.
  const ObjectHandle nowhere = sprite_handle(3);
  const struct {
    const char* what;
    ObjectHandle handle;
    std::optional<ObjectHandle> fallback;
    std::uint64_t expected;
  } cases[] = {
      {"listed handle", listed, std::nullopt, index_of(listed)},
      {"listed handle before a listed fallback", listed, kRootHandle, index_of(listed)},
      {"unlisted handle, listed fallback", unlisted, listed, index_of(listed)},
      {"unlisted handle: its serial", unlisted, std::nullopt, 40},
      {"unknown handle, unlisted fallback: the fallback's serial", nowhere, unlisted, 40},
      {"nothing known: the handle as unsigned", nowhere, std::nullopt, 0x80000003u},
  };
  // Built after the list and the serial have been edited, so that the indexed lookup and the
  // direct one answer from the same state.
  const DrawListPositions positions(g());
  for (const auto& c : cases) {
    EXPECT_EQ(draw_list_position(g(), c.handle, c.fallback), c.expected) << c.what;
    EXPECT_EQ(positions.position(c.handle, c.fallback), c.expected) << c.what << " (indexed)";
  }
}

// The window owns two groups with two and one members, which gives 3. The third group has no owner
// entry, so its member must not be counted.
TEST_F(DrawItems, GroupMembershipAndMemberCountsByOwner) {
  const ObjectHandle window = testing::window_handle_at(0);
  g().groups[static_cast<ObjectHandle>(0xF1000000u)].members = {{sprite_handle(1), {}}, {sprite_handle(2), {}}};
  g().groups[static_cast<ObjectHandle>(0xF1000001u)].members = {{sprite_handle(3), {}}};
  g().groups[static_cast<ObjectHandle>(0xF1000002u)].members = {{sprite_handle(4), {}}};
  g().owners[static_cast<ObjectHandle>(0xF1000000u)] = window;
  g().owners[static_cast<ObjectHandle>(0xF1000001u)] = window;
  EXPECT_TRUE(is_group_member(g().groups, sprite_handle(3)));
  EXPECT_FALSE(is_group_member(g().groups, sprite_handle(5)));
  EXPECT_EQ(group_member_counter_sum(g(), window), 3u);
  EXPECT_EQ(group_member_counter_sum(g(), sprite_handle(9)), 0u);
  EXPECT_EQ(group_member_counter_sum(GraphState{}, window), 0u);
}

// The number is the text after the last colon, so "runtime:landscape:7" yields 7 and
// "runtime:landscape:7:70000" yields 70000. A leading plus is accepted; a minus, trailing letters,
// an empty number or another prefix gives nothing. 4294967295 is the largest value that fits, and
// one more is refused instead of wrapping.
TEST(DrawOrder, LandscapePriorityKeyParsesOnlyPlainNumbers) {
  const struct {
    const char* name;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"runtime:landscape:7:70000", 70000},     {"runtime:landscape:7:+12", 12},
      {"runtime:landscape:7", 7},               {"runtime:landscape:7:12x", std::nullopt},
      {"runtime:landscape:7:", std::nullopt},   {"runtime:landscape:7:4294967296", std::nullopt},
      {"runtime:landscape:7:4294967295", 4294967295u}, {"runtime:landscape:7:-3", std::nullopt},
      {"runtime:landscape:", std::nullopt},     {"runtime:sprite:7:12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(landscape_priority_key(c.name), c.expected) << c.name;
}

TEST_F(DrawItems, FinishingPassWritesTheHighWordAndTheFilterOutput) {
  const ObjectHandle sprite = sprite_handle(1);
  // The priority goes in before the key is read, because the sprite needs a display object for
  // object_order_key to return a value that can be dereferenced.
  display_object_entry(g(), sprite).priority = 0x1234;
  const std::uint32_t key = *object_order_key(g(), sprite);
  const auto item_named = [&](std::string name) {
    DrawItem item;
    item.source_name = std::move(name);
    item.object = sprite;
    // High word 0xABCD, low word 5: the pass may replace the high word, while the 5 must survive
    // in every case.
    item.order_key = 0xABCD00000005ull;
    return item;
  };
  // A landscape number is cut to 16 bits before it becomes the high word: 70000 - 65536 = 4464. A
  // landscape name whose number does not parse keeps the old key and does not fall back to the
  // object's key, which is used for the bitmap name.
  const struct {
    const char* name;
    std::uint64_t expected_key;
  } cases[] = {
      {"runtime:landscape:7:70000", (4464ull << 32) | 5},
      {"runtime:landscape:7:+12", (12ull << 32) | 5},
      {"runtime:landscape:7:12x", 0xABCD00000005ull},
      {"runtime:landscape:7:", 0xABCD00000005ull},
      {"runtime:landscape:7:4294967296", 0xABCD00000005ull},
      {"runtime:bitmap:3", (std::uint64_t{key & 0xFFFFu} << 32) | 5},
  };
  for (const auto& c : cases) {
    std::vector<DrawItem> items = {item_named(c.name)};
    finish_object_items(g(), items);
    EXPECT_EQ(items[0].order_key, c.expected_key) << c.name;
  }
  // Without an order key of its object, and without an object, the key stays.
  std::vector<DrawItem> items = {item_named("runtime:bitmap:3"), item_named("runtime:bitmap:3")};
  items[0].object = sprite_handle(2);
  items[1].object.reset();
  finish_object_items(g(), items);
  EXPECT_EQ(items[0].order_key, 0xABCD00000005ull);
  EXPECT_EQ(items[1].order_key, 0xABCD00000005ull);

  // A sprite filter's output replaces picture, rectangles, corners, rotation and filter; opacity and depth stay.
  g().sprite_filter_outputs[sprite] = SpriteFilterOutput{"runtime:sprite-filter:1", 10, 20, 30, 40};
  DrawItem shaped = item_named("runtime:bitmap:3");
  // Corners, rotation and the two filter flags get values unlike the expected ones, so that a
  // missed reset shows. Opacity, depth and blend mode are set to prove that they pass through.
  shaped.corners = std::array<DrawPoint, 4>{};
  shaped.rotation = 45;
  shaped.linear_filter = 1;
  shaped.ignore_source_alpha = 1;
  shaped.opacity = 0.25f;
  shaped.depth = 17;
  shaped.blend_mode = 1;
  items = {shaped};
  finish_object_items(g(), items);
  // Starting from a copy and comparing whole items also catches a change to a field that is not
  // listed below.
  DrawItem expected = shaped;
  expected.source_name = "runtime:sprite-filter:1";
  expected.dest_rect = {10, 20, 30, 40};
  // The filter output is a picture of its own, so the source starts at (0, 0) with the output's
  // size, whatever the destination's corner is.
  expected.source_rect = {0, 0, 30, 40};
  expected.corners.reset();
  expected.rotation = 0;
  expected.linear_filter = 0;
  expected.ignore_source_alpha = 0;
  expected.order_key = (std::uint64_t{key & 0xFFFFu} << 32) | 5;
  EXPECT_EQ(items[0], expected);
}

TEST_F(DrawItems, EqualDepthObjectsDrawInDrawOrderListOrder) {
  EXPECT_TRUE(collect().empty()) << "an empty graph state draws nothing";
  picture("pic", 4, 4);
  // The slots run against the order of placement: the sprite placed first has the larger handle.
  // Ordering by handle would swap the two and fail the test.
  const ObjectHandle first = sprite_handle(5);
  const ObjectHandle second = sprite_handle(2);
  sprite(first, "pic", 0, 0, 3);
  sprite(second, "pic", 1, 1, 3);
  const std::vector<DrawItem> plain = collect();
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].object, first) << "placed first in the draw-order list";
  EXPECT_EQ(plain[1].object, second);
  EXPECT_EQ(plain[0].order_key >> 32, plain[1].order_key >> 32) << "equal high words";

  // The switch reverses the order key among items of equal depth, so the same state now yields the
  // later sprite first.
  runtime->switches.legacy_reverse_equal_depth = true;
  const std::vector<DrawItem> reversed = collect();
  ASSERT_EQ(reversed.size(), 2u);
  EXPECT_EQ(reversed[0].object, second);
  EXPECT_EQ(reversed[1].object, first);
}

TEST_F(DrawItems, NonFiniteItemsDropOutBeforeTheSort) {
  picture("pic", 4, 4);
  sprite(sprite_handle(1), "pic", 0, 0);
  sprite(sprite_handle(2), "pic", std::nanf(""), 0);
  // sprite() returns a reference to the cached entry, so a single field can be spoiled after an
  // otherwise valid setup.
  sprite(sprite_handle(3), "pic", 0, 0).scale_x = std::numeric_limits<float>::infinity();
  sprite(sprite_handle(4), "pic", 0, 0).rotation = std::nanf("");
  const std::vector<DrawItem> items = collect();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].object, sprite_handle(1));
  // Asks the finite check directly about fields the sprites above leave valid.
  for (const float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    DrawItem item;
    item.opacity = bad;
    EXPECT_FALSE(draw_item_finite(item));
    // Opacity has to be valid again, or the next check would fail on it and prove nothing about
    // the corners. One bad coordinate in one corner is enough.
    item.opacity = 1;
    item.corners = std::array<DrawPoint, 4>{DrawPoint{0, bad}};
    EXPECT_FALSE(draw_item_finite(item));
  }
}

TEST_F(DrawItems, TheInputAreasFilterDecides) {
  picture("sysgrp.arc:SGTitle990000", 2, 2);
  sprite(sprite_handle(1), "sysgrp.arc:SGTitle990000", 0, 0);
  // The sprite is drawn before it is hidden, so the empty result below can be put down to the
  // filter.
  EXPECT_EQ(collect().size(), 1u);
  // The cast is unchecked and relies on the fixture's input neighbour being a RecordingInput.
  static_cast<testing::RecordingInput&>(*neighbours.input).hidden_entries.insert(sprite_handle(1));
  EXPECT_TRUE(collect().empty()) << "the visibility filter hid the entry";
}

TEST_F(DrawItems, AMessageControlButtonShowsThePictureOfItsState) {
  picture("sysgrp.arc:SGMsgWnd000000", 40, 40);
  picture("sysgrp.arc:SGMsgWnd000002", 40, 40);
  // Starting 5 pixels into a picture 40 wide leaves 40 - 5 = 35, which is the source width
  // expected below.
  sprite(1052, "sysgrp.arc:SGMsgWnd000000", 10, 10).source_x = 5;
  // The skin is found by the object's handle, so this key must match the sprite's 1052.
  messages->control_skins[1052] = "sysgrp.arc:SGMsgWnd000002";
  std::vector<DrawItem> items = collect();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].source_name, "sysgrp.arc:SGMsgWnd000002");
  EXPECT_EQ(items[0].source_rect, (FloatRect{5, 0, 35, 40})) << "its own piece of the state's picture";

  // This picture is never stored. A skin that is set but missing hides the button and does not
  // fall back to the entry's own picture.
  messages->control_skins[1052] = "sysgrp.arc:SGMsgWnd000003";
  EXPECT_TRUE(collect().empty()) << "a state picture the store lacks draws nothing";
  messages->control_skins.clear();
  items = collect();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].source_name, "sysgrp.arc:SGMsgWnd000000") << "no button: the entry's own picture";
}

}  // namespace
}  // namespace quillmere::app
