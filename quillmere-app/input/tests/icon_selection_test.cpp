// Icon-input selections and state: validation, one selection per exclusion key, the state record and its
// events, the bounded event queue and the move-selection and refresh operations over them.

#include <gtest/gtest.h>

#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/tests/icon_input_test_support.hpp"

namespace quillmere::app {
namespace {

using testing::icon_group;
using testing::icon_item;
using testing::icon_layout;

// Groups 0 and 1 share exclusion key 7, group 2 has none; two items each.
IconInputProcessor exclusive_processor(bool extended) {
  IconInputProcessor p;
  p.extended = extended ? 1 : 0;
  // Item 1 of group 2 has no normal bitmap, for the rules that depend on one. The layout's base
  // flag is 1 for both kinds, so the extended field alone tells them apart.
  p.layout = icon_layout({icon_group(0, 7), icon_group(1, 7), icon_group(2, -1)},
                         {icon_item(0, 0, 0, 5), icon_item(0, 1, 1, 5), icon_item(1, 0, 2, 5), icon_item(1, 1, 3, 5),
                          icon_item(2, 0, 4, 5), icon_item(2, 1, 5, -1)});
  return p;
}

TEST(IconSelection, SelectionRules) {
  IconInputProcessor p = exclusive_processor(false);
  p.selections = {{0, 1}, {2, 0}};
  // Selecting in group 1 removes the selection of group 0, while group 2, outside the key, keeps
  // its own. The result reports a change, so repeating the call gives false.
  EXPECT_TRUE(icon_processor_select(p, 1, 0));
  EXPECT_EQ(p.selections, (std::map<std::int32_t, std::int32_t>{{1, 0}, {2, 0}})) << "group 0 shares key 7";
  EXPECT_FALSE(icon_processor_select(p, 1, 0)) << "already selected";
  EXPECT_EQ(p.selections.size(), 2u);

  struct Case {
    const char* name;
    std::int32_t group, item;
    bool changed;
  };
  const std::vector<Case> refused{
      {"negative group", -1, 0, false}, {"unknown group", 3, 0, false}, {"item past the group", 0, 2, false},
      {"negative item other than -1", 0, -2, false}, {"clearing a group without a selection", 0, -1, false},
  };
  // A refused call must leave no trace, so the map is checked as well as the result.
  for (const Case& c : refused) {
    IconInputProcessor q = exclusive_processor(false);
    EXPECT_EQ(icon_processor_select(q, c.group, c.item), c.changed) << c.name;
    EXPECT_TRUE(q.selections.empty()) << c.name;
  }
  EXPECT_TRUE(icon_processor_select(p, 2, -1)) << "clearing a selection";
  EXPECT_EQ(p.selections, (std::map<std::int32_t, std::int32_t>{{1, 0}}));

  // A base item without a normal bitmap: recorded, but no change reported and no exclusion applied.
  p.selections = {{0, 0}, {1, 1}};
  // False does not mean that nothing was stored here: the map gains item 1 for group 2.
  EXPECT_FALSE(icon_processor_select(p, 2, 1));
  EXPECT_EQ(p.selections, (std::map<std::int32_t, std::int32_t>{{0, 0}, {1, 1}, {2, 1}}));

  IconInputProcessor extended = exclusive_processor(true);
  EXPECT_TRUE(icon_processor_select(extended, 2, 1)) << "an extended processor needs no bitmap";
  // For an extended processor enabled_depth decides: 0 refuses the item although it has bitmap 5.
  extended.layout.items[0].enabled_depth = 0;
  EXPECT_FALSE(icon_processor_select(extended, 0, 0)) << "a disabled extended item is refused";

  IconInputProcessor loose;  // without groups an item's group names the group
  loose.layout = icon_layout({}, {icon_item(4, 0, 0, 5)});
  EXPECT_TRUE(icon_processor_select(loose, 4, 0));
  EXPECT_FALSE(icon_processor_select(loose, 3, 0));
}

TEST(IconSelection, StateRecordAndEvents) {
  struct Case {
    const char* name;
    bool extended;
    std::int32_t group, item, state;
    bool recorded;
    std::vector<IconInputEvent> events;
    IntPoint local;
  };
  const std::vector<Case> cases{
      {"group -1 with an item", true, -1, 3, 2, false, {}, {}},
      {"nothing on an extended processor", true, -1, -1, 2, true, {{kIconEventState, -1, 2}}, {}},
      {"nothing on a base processor", false, -1, -1, 2, true, {}, {}},
      {"an item with a state", true, 1, 1, 3, true,
       {{kIconEventActionPosition, 0x00010001, 0x00080007}, {kIconEventState, 0x00010001, 3}}, {7, 8}},
      {"an item with state 0", true, 1, 0, 0, true, {{kIconEventState, 0x00010000, 0}}, {}},
      {"a group without item", true, 2, -1, 4, true, {{kIconEventState, -1, 4}}, {}},
      {"an item past its group", true, 1, 2, 4, false, {}, {}},
      {"an unknown group", true, 5, -1, 4, false, {}, {}},
  };
  for (const Case& c : cases) {
    IconInputProcessor p = exclusive_processor(c.extended);
    p.running = 1;
    bool warned = false;
    // Gives the local point for an item with a state other than 0: (7, 8) is stored and packed as
    // 0x00080007, y in the high half. With state 0, or without an item, the point stays (0, 0) and
    // no position event is queued.
    set_icon_input_state(p, c.group, c.item, c.state, [](std::int32_t, std::int32_t, std::int32_t) {
      return IntPoint{7, 8};
    }, warned);
    if (!c.recorded) {
      // A refused call leaves the record at its defaults, and running keeps the 1 set above.
      EXPECT_EQ(std::tuple(p.state_group, p.state_item, p.state, p.running), std::tuple(-1, -1, 0, 1)) << c.name;
    } else {
      EXPECT_EQ(std::tuple(p.state_group, p.state_item, p.state), std::tuple(c.group, c.item, c.state)) << c.name;
      // An extended processor goes on running and marks an activation as queued, even for state 0
      // or no item. A base processor stops and marks none.
      EXPECT_EQ(p.running, c.extended ? 1 : 0) << c.name;
      EXPECT_EQ(p.activation_queued, c.extended ? 1 : 0) << c.name;
    }
    EXPECT_EQ(std::pair(p.state_local_x, p.state_local_y), std::pair(c.local.x, c.local.y)) << c.name;
    EXPECT_EQ(std::vector<IconInputEvent>(p.events.begin(), p.events.end()), c.events) << c.name;
  }
}

TEST(IconSelection, MoveSelectionRefreshAndQueries) {
  IconInputProcessor p = exclusive_processor(true);
  bool warned = false;
  EXPECT_FALSE(icon_processor_move_selection(p, 0, 5, 1, std::nullopt, {}, warned)) << "no such item";
  // Group -1 is accepted together with item -1, which cancels; with a real item index it is
  // refused.
  EXPECT_FALSE(icon_processor_move_selection(p, -1, 0, 1, std::nullopt, {}, warned));
  EXPECT_TRUE(icon_processor_move_selection(p, -1, -1, 1, std::nullopt, {}, warned)) << "a cancel";
  EXPECT_EQ(p.events.back(), (IconInputEvent{kIconEventState, -1, 1}));
  // The hit supplies the local point (3, 4), so the callback can stay empty.
  const IconItemHit hit{icon_item(0, 1, 1, 5), 3, 4};
  EXPECT_TRUE(icon_processor_move_selection(p, 0, 1, 1, hit, {}, warned));
  EXPECT_EQ(std::pair(p.state_local_x, p.state_local_y), std::pair(3, 4)) << "the hit's point";

  // Both groups hold a selection under key 7, which selecting one after the other would not leave.
  // Refreshing group 0 keeps its selection, drops that of group 1 and copies the outcome into the
  // items' selected fields.
  p.selections = {{0, 1}, {1, 0}};
  icon_processor_refresh_group(p, 0);
  EXPECT_EQ(p.selections, (std::map<std::int32_t, std::int32_t>{{0, 1}}));
  EXPECT_EQ(p.layout.items[0].selected, 0);
  EXPECT_EQ(p.layout.items[1].selected, 1);

  EXPECT_TRUE(icon_item_is_selected(p.selections, 0, 1));
  EXPECT_FALSE(icon_item_is_selected(p.selections, 1, 1));
  // A stored 0 disables the item and 5 enables it, so the test is for nonzero and not for 1.
  p.item_states = {{{0, 1}, 0}, {{0, 2}, 5}};
  EXPECT_FALSE(icon_item_enabled(p.item_states, 0, 1));
  EXPECT_TRUE(icon_item_enabled(p.item_states, 0, 2));
  EXPECT_TRUE(icon_item_enabled(p.item_states, 3, 3)) << "absent reads as enabled";
}

TEST(IconSelection, TheEventQueueKeepsTheNewest) {
  IconInputProcessor p;
  bool warned = false;
  // Three pushes more than the limit push out the oldest entries 0, 1 and 2, so 3 is at the front.
  // The overflow is reported through the caller's own warned flag.
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(kIconInputEventLimit) + 3; ++i)
    push_icon_event(p, {kIconEventState, i, 0}, warned);
  EXPECT_EQ(p.events.size(), kIconInputEventLimit);
  EXPECT_EQ(p.events.front()[1], 3);
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace quillmere::app
