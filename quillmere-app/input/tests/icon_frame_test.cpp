// The icon-input frame: the action tables of the four built-in slots, item moves in a grid (wrapping and
// stopping at the edge, skipping refused items), group switches, decide and cancel through keys, the
// repeat of held navigation keys, and the processors that read no keys.

#include <gtest/gtest.h>

#include "quillmere-app/input/src/control_layers.hpp"
#include "quillmere-app/input/src/icon_frame.hpp"
#include "quillmere-app/input/src/icon_pointer.hpp"
#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/input/tests/icon_input_test_support.hpp"

namespace quillmere::app {
namespace {

using Events = std::vector<IconInputEvent>;
using TestKey = IconKeyAction;
constexpr std::int32_t kFrameKeyEnter = 13, kFrameKeySpace = 32, kFrameKeyTab = 9, kFrameKeyShift = 16;
constexpr std::int32_t kFrameKeyLeft = 37, kFrameKeyUp = 38, kFrameKeyRight = 39, kFrameKeyDown = 40;

// Extended processors whose input region holds its scope, so they read the default key classes.
struct FrameFixture : testing::IconGridFixture {
  IconHitContext hit_context() { return {runtime, graph, hooks, DisplayOffsets{}}; }
  // One call is one frame: it reads the keys set with key or hold before it. Reading events()
  // afterwards empties the queue, so each check sees just what came since the last one.
  void frame() { update_icon_input_frame(hit_context(), input); }
};

// Read with the key tests below, the bits are 0x1000 up, 0x2000 down, 0x4000 left and 0x8000
// right. Slots 0 and 1 walk items and groups with the axes exchanged; slots 2 and 3 do the same
// with columns and rows. Several bits still give one action: 0x100 | 0x200 decides and does not
// cancel.
TEST(IconFrame, ActionTables) {
  struct Case {
    std::int32_t slot;
    std::uint32_t bits;
    IconKeyAction action;
  };
  const std::vector<Case> cases{
      {0, 0x1000, TestKey::PreviousGroup},
      {0, 0x2000, TestKey::NextGroup},
      {0, 0x4000, TestKey::PreviousItem},
      {0, 0x8000, TestKey::NextItem},
      {1, 0x1000, TestKey::PreviousItem},
      {1, 0x8000, TestKey::NextGroup},
      {2, 0x1000, TestKey::PreviousRow},
      {2, 0x4000, TestKey::PreviousColumn},
      {3, 0x1000, TestKey::PreviousColumn},
      {3, 0x8000, TestKey::NextRow},
      {0, 0x100, TestKey::Decide},
      {0, 0x200, TestKey::Cancel},
      {0, 0x2, TestKey::CancelFlagged},
      {0, 0x40000000, TestKey::CycleGroup},
      {0, 0x4 | 0x1000, TestKey::None},  // the middle button comes first and names nothing
      {0, 0x10000, TestKey::None},       // digits name nothing in the built-in slots
      {0, 0x80000000u, TestKey::None},
      {4, 0x1000, TestKey::None},
      {0, 0x100 | 0x200, TestKey::Decide},
  };
  for (const Case& c : cases)
    EXPECT_EQ(icon_key_action(c.slot, c.bits), c.action) << "slot " << c.slot << " bits 0x" << std::hex << c.bits;
}

TEST(IconFrame, GridMovesWrapOrStopAtTheEdge) {
  // Seven items in rows of three:  0 1 2 / 3 4 5 / 6.
  struct Case {
    const char* name;
    std::int32_t slot, from, key;
    std::int32_t to;  // -1: stays, with an edge event
    // For slots 0 and 1 this is a plain step, 1 or -1. For slots 2 and 3 it is two 16-bit halves,
    // rows high and columns low: 0x10000 is one row down, 0xFFFF0000 one row up and 0xFFFF one
    // column left.
    std::int32_t direction;
  };
  // Item 5 ends the middle row. Down from it would be place 8, but the group stops at 6, so the
  // column starts again at item 2. Right wraps to 3, and the direction stays the one pressed, 1,
  // not the distance moved.
  const std::vector<Case> cases{
      {"slot 2 right wraps within the row", 2, 5, kFrameKeyRight, 3, 1},
      {"slot 2 down wraps past the short last row", 2, 5, kFrameKeyDown, 2, 0x10000},
      {"slot 2 up", 2, 5, kFrameKeyUp, 2, static_cast<std::int32_t>(0xFFFF0000u)},
      {"slot 2 left from the first column", 2, 3, kFrameKeyLeft, 5, 0xFFFF},
      {"slot 3 up moves left in the row", 3, 5, kFrameKeyUp, 4, 0xFFFF},
      {"slot 0 right is the next item", 0, 5, kFrameKeyRight, 6, 1},
      {"slot 0 right at the last item wraps", 0, 6, kFrameKeyRight, 0, 1},
      {"slot 0 left at the first item wraps", 0, 0, kFrameKeyLeft, 6, -1},
      {"slot 1 down is the next item", 1, 2, kFrameKeyDown, 3, 1},
  };
  for (const Case& c : cases) {
    FrameFixture f;
    // One group of seven items in three columns, with the case's item selected and its slot in
    // force.
    f.grid({7}, 3, c.from, c.slot);
    f.key(c.key);
    f.frame();
    EXPECT_EQ(f.selected(), c.to) << c.name;
    EXPECT_EQ(f.events(), (Events{{kIconEventPointerNavigation, c.to, c.direction}})) << c.name;
  }
}

TEST(IconFrame, MovesStepOverRefusedItems) {
  FrameFixture f;
  IconInputProcessor& p = f.grid({7}, 3, 6, 0);
  p.layout.items[0].enabled_depth = 0;  // an extended processor refuses to select a disabled item
  // From the last item, 6, the step goes to 0, which is refused, and on to 1. One event comes, for
  // the item reached, with the direction still 1.
  f.key(kFrameKeyRight);
  f.frame();
  EXPECT_EQ(f.selected(), 1) << "wraps past the disabled item 0";
  EXPECT_EQ(f.events(), (Events{{kIconEventPointerNavigation, 1, 1}}));

  FrameFixture none;
  none.grid({3}, 3, -1, 0);
  none.key(kFrameKeyLeft);
  none.frame();
  EXPECT_EQ(none.selected(), 2) << "without a selection the previous item is the last";
}

TEST(IconFrame, GroupSwitches) {
  FrameFixture f;
  IconInputProcessor& p = f.grid({2, 2, 2}, 2, 0, 0);
  // The press goes from group 0 past this one to group 2, and the event reports the step as 1
  // although two groups were crossed.
  p.layout.groups[1].selection_enabled = 0;
  f.key(kFrameKeyDown);  // slot 0: next group
  f.frame();
  EXPECT_EQ(p.current_group, 2) << "group 1 takes no selection and is skipped";
  EXPECT_EQ(f.events(), (Events{{kIconEventGroupNavigation, 2, 1}}));
  f.key(kFrameKeyTab);
  f.frame();
  EXPECT_EQ(p.current_group, 0) << "tab wraps to the first group";
  EXPECT_EQ(f.events(), (Events{{kIconEventGroupNavigation, 0, 1}}));
  // Shift is held rather than tapped, so it is still down when tab is read and turns the cycle
  // round: from group 0 back over the start to group 2.
  f.hold(kFrameKeyShift);
  f.key(kFrameKeyTab);
  f.frame();
  EXPECT_EQ(p.current_group, 2) << "shift-tab goes back";
  EXPECT_EQ(f.events(), (Events{{kIconEventGroupNavigation, 2, -1}}));
}

TEST(IconFrame, DecideAndCancel) {
  struct Case {
    const char* name;
    std::int32_t code;
    std::optional<FramePoint> pointer;
    Events events;
  };
  // Deciding sends two events in order, the position and then the state with 1. Cancelling sends
  // the state alone with item -1, and its last number tells the right button (1) from the key (0).
  // The point is packed with y high and x low: (23.6, 4.2) lies 3 right and 4 down in item 1,
  // giving 0x00040003.
  const std::vector<Case> cases{
      {"enter decides the selected item", kFrameKeyEnter, std::nullopt,
       Events{{kIconEventActionPosition, 1, 0}, {kIconEventState, 1, 1}}},
      {"the pointer on the item gives the local point", kFrameKeyEnter, FramePoint{23.6f, 4.2f},
       Events{{kIconEventActionPosition, 1, 0x00040003}, {kIconEventState, 1, 1}}},
      {"the pointer elsewhere gives (0, 0)", kFrameKeyEnter, FramePoint{3, 4},
       Events{{kIconEventActionPosition, 1, 0}, {kIconEventState, 1, 1}}},
      {"space cancels", kFrameKeySpace, std::nullopt, Events{{kIconEventState, -1, 0}}},
      {"the right button cancels with its flag", 2, std::nullopt, Events{{kIconEventState, -1, 1}}},
  };
  for (const Case& c : cases) {
    FrameFixture f;
    f.grid({3}, 3, 1, 0);
    f.runtime.input.pointer_position = c.pointer;
    f.key(c.code);
    f.frame();
    EXPECT_EQ(f.events(), c.events) << c.name;
    // Cancelling queues an activation just as deciding does, which is why both kinds of case end
    // with the blocked arrow key.
    EXPECT_EQ(f.g().icon_inputs.at(1).activation_queued, 1) << c.name;
    f.key(kFrameKeyRight);
    f.frame();
    EXPECT_EQ(f.events(), Events{}) << c.name << ": an activation waiting for the script stops the keys";
  }
}

TEST(IconFrame, HeldNavigationKeysRepeatAfterTheirDeadline) {
  FrameFixture f;
  f.grid({7}, 3, 0, 0);
  // The first frame acts on the press at once; the repeat then waits until the engine clock has
  // advanced by 500.
  f.hold(kFrameKeyRight);
  f.frame();
  EXPECT_EQ(f.selected(), 1);
  f.runtime.frame.engine_clock += 499;
  f.frame();
  EXPECT_EQ(f.selected(), 1) << "before the deadline";
  // The clock reaches 500 exactly and then stands still over two frames, each of which moves one
  // item, 1 to 2 to 3: past the deadline there is no further wait between repeats.
  f.runtime.frame.engine_clock += 1;
  f.frame();
  f.frame();
  EXPECT_EQ(f.selected(), 3) << "every frame past the deadline";
  release_input_code(f.runtime.input, kFrameKeyRight);
  begin_input_tick(f.runtime.input);
  f.frame();
  EXPECT_EQ(f.selected(), 3) << "a released key stops repeating";

  // Keys that only decide or cancel never repeat.
  FrameFixture held;
  held.grid({3}, 3, 1, 0);
  held.hold(kFrameKeyEnter);
  held.frame();
  // Clears what the first decide left behind. With the activation still queued the next frame
  // would stay silent for that reason alone, and the check could not tell whether enter repeats.
  held.g().icon_inputs.at(1).activation_queued = 0;
  (void)held.events();
  // Twice the 500 after which a held arrow repeats.
  held.runtime.frame.engine_clock += 1000;
  held.frame();
  EXPECT_EQ(held.events(), Events{});
}

TEST(IconFrame, ProcessorsThatReadNoKeys) {
  struct Case {
    const char* name;
    std::function<void(FrameFixture&, IconInputProcessor&)> change;
  };
  const std::vector<Case> cases{
      {"no scope", [](FrameFixture& f, IconInputProcessor&) { f.g().input_regions.at(1).holds_scope = false; }},
      {"no input region", [](FrameFixture& f, IconInputProcessor&) { f.g().input_regions.erase(1); }},
      {"a higher input region", [](FrameFixture& f, IconInputProcessor&) {
         // Key 2 puts this region above the fixture's region 1, which then no longer gets the keys
         // although it still holds its scope.
         InputRegion above;
         above.scope_key = 9;
         above.areas.push_back(InputRegionArea{});
         f.g().input_regions[2] = above;
       }},
      {"action-map slot 5", [](FrameFixture&, IconInputProcessor& p) { p.layout.action_map_mode = 5; }},
      {"not running", [](FrameFixture&, IconInputProcessor& p) { p.running = 0; }},
      {"disabled", [](FrameFixture&, IconInputProcessor& p) { p.enabled = 0; }},
  };
  for (const Case& c : cases) {
    FrameFixture f;
    IconInputProcessor& p = f.grid({3}, 3, 0, 0);
    // Runs after grid has set up the processor and its input region, because the changes edit or
    // erase them.
    c.change(f, p);
    // Item 0 is selected, so an arrow that got through would show as item 1 and as an event.
    f.key(kFrameKeyRight);
    f.frame();
    EXPECT_EQ(f.selected(), 0) << c.name;
    EXPECT_EQ(f.events(), Events{}) << c.name;
  }
  // Suppressed physical actions drop the right button but keep the keys.
  FrameFixture f;
  IconInputProcessor& p = f.grid({3}, 3, 0, 0);
  // Code 2 is the right button, which would otherwise cancel and queue an activation. A queued
  // activation would block the arrow below, so the move to item 1 also shows that nothing was
  // queued.
  p.layout.suppress_physical_actions = 1;
  f.key(2);
  f.frame();
  EXPECT_EQ(f.events(), Events{});
  f.key(kFrameKeyRight);
  f.frame();
  EXPECT_EQ(f.selected(), 1);
}

// Slots 4 to 7 act through the table the script registered; before it registers one the processor takes
// no key and leaves the press for the script's own polls.
TEST(IconFrame, ScriptSlotsActOnlyThroughTheirRegisteredTable) {
  for (const bool registered : {true, false}) {
    FrameFixture f;
    // Slot 5 has no built-in actions, so the same press can be run with and without a table and
    // any move comes from the table alone.
    f.grid({3}, 3, 0, 5);
    if (registered) {
      InputSlotTable& table = f.g().input_slot_tables[5];
      table.valid = 1;
      table.actions[12] = 6;  // bit 15, the right arrow: the next item
    }
    f.key(kFrameKeyRight);
    f.frame();
    EXPECT_EQ(f.selected(), registered ? 1 : 0) << registered;
    EXPECT_EQ(f.events(), registered ? (Events{{0x10000004, 1, 1}}) : Events{}) << registered;
    EXPECT_EQ(f.runtime.input.press_counts.contains(kFrameKeyRight), !registered)
        << "only a processor that can act takes the press";
  }
}

TEST(IconFrame, EveryFrameBringsTheLayersUpToDate) {
  FrameFixture f;
  IconInputProcessor& p = f.grid({3}, 3, 0, 0);
  p.layout.items[2].normal_bitmap = 6;  // no picture yet: no layer
  f.frame();
  const auto& set = f.g().icon_input_items.at({kProcessorOwner, 1});
  // Copied as a number before the second frame, since `set` refers to live state whose size may
  // change with that frame.
  const std::size_t before = set.owned_objects.size();
  f.picture(6, 10, 10);
  f.frame();
  // The set is looked up again in case the frame replaced it. The one additional object is the
  // layer of item 2, whose bitmap 6 now has a picture.
  EXPECT_EQ(f.g().icon_input_items.at({kProcessorOwner, 1}).owned_objects.size(), before + 1)
      << "a picture loaded later gets its layer";
}

}  // namespace
}  // namespace quillmere::app
