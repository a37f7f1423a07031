// The input chain: its action tables, grid moves that wrap or stop at the edge, the keyboard mask, group
// cycling, decisions at the pointer (at once or at the release), the window-relative point of a decide on
// nothing, and groups without items.

#include <gtest/gtest.h>

#include "quillmere-app/input/src/control_layers.hpp"
#include "quillmere-app/input/src/icon_pointer.hpp"
#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/src/input_chain.hpp"
#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/input/tests/icon_input_test_support.hpp"

namespace quillmere::app {
namespace {

using ChainEvents = std::vector<IconInputEvent>;
// These are codes for press_input_code, not bit numbers: shortcut_key_bit maps 1 to bit 0, 9 to
// bit 30, 38 to bit 12 and 40 to bit 13.
constexpr std::int32_t kChainLeft = 1, kChainRight = 2, kChainTab = 9, kChainShift = 16;
constexpr std::int32_t kChainKeyUp = 38, kChainKeyRight = 39, kChainKeyDown = 40;
// The index of the right-arrow bit (15) in the 24 action-carrying bits.
constexpr std::size_t kChainRightArrowPlace = 12;

// The key-input grid with an input chain entry that reads the processor's region with the keyboard.
struct ChainFixture : testing::IconGridFixture {
  // Hides the base grid() and forwards to it, then switches the input chain on. The returned
  // reference lets a test change the layout before the first frame.
  IconInputProcessor& grid(std::vector<std::int32_t> sizes, std::int32_t columns, std::int32_t selected,
                           std::int32_t slot, bool extended = true) {
    IconInputProcessor& p = IconGridFixture::grid(std::move(sizes), columns, selected, slot, extended);
    p.input_chain = 1;
    // The region's hit key: the class that owns the pointer over the processor's own items.
    const auto scope = static_cast<std::int32_t>(g().input_regions.at(1).hit_key);
    // The scope comes from region 1 through at(), which throws if that region does not exist, so
    // this has to follow the base grid() call. Tests that want other reading rules overwrite
    // fields of this entry afterwards.
    g().input_chain[1] = InputChainEntry{testing::kIconWindow, scope, 0, 1, 0};
    return p;
  }
  // Runs the chain once on the input as it stands. It does not start a new input tick; a test that
  // needs one calls begin_input_tick itself between frames.
  void frame() { run_input_chain({runtime, graph, hooks, DisplayOffsets{}}, input); }
  IconInputProcessor& p() { return g().icon_inputs.at(1); }
  // Slot 4 with action `action` on the right arrow.
  void right_arrow_action(std::uint8_t action) {
    // A table whose valid field is 0 reads as all zeros, so the flag has to be set along with the
    // action. Call this after grid(), because the mode set here must replace the slot that grid()
    // was given.
    InputSlotTable& table = g().input_slot_tables[4];
    table.valid = 1;
    table.actions[kChainRightArrowPlace] = action;
    p().layout.action_map_mode = 4;
  }
};

TEST(InputChain, ActionTablesAndShortcutBits) {
  RuntimeState runtime;
  runtime.graph.input_slot_tables[5] = InputSlotTable{1, {}};
  // Places in the table are not bit numbers: place 23 answers to bit 30 (0x40000000), just as
  // place 12 answers to bit 15. The stored 17 comes back as UpStop.
  runtime.graph.input_slot_tables[5].actions[23] = 17;  // the tab bit
  runtime.graph.input_slot_tables[6].actions[23] = 17;  // not valid: reads as all zeros
  struct Case {
    std::int32_t slot;
    std::uint32_t bits;
    IconKeyAction action;
  };
  // Slots 0 to 3 give actions without any table being set up, while 5 and 6 read the runtime
  // tables above. The same bit can differ by slot: 0x40000000 is CycleGroup in slot 0 and UpStop
  // in slot 5. Slot 8 gives None.
  const std::vector<Case> cases{
      {2, 0x8000, IconKeyAction::NextColumn},      {2, 0x2000, IconKeyAction::NextRow},
      {3, 0x1000, IconKeyAction::PreviousColumn},  {1, 0x4000, IconKeyAction::PreviousGroup},
      {0, 0x1, IconKeyAction::DecidePointer},      {0, 0x40000000, IconKeyAction::CycleGroup},
      {5, 0x40000000, IconKeyAction::UpStop},      {6, 0x40000000, IconKeyAction::None},
      {0, 0x8 | 0x400, IconKeyAction::None},       {8, 0x1, IconKeyAction::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(icon_slot_action(runtime, c.slot, c.bits), c.action) << "slot " << c.slot << " bits " << c.bits;
  // Two codes can share one bit, as 48 and 96 both give 25. A code without a shortcut bit gives
  // -1.
  const std::vector<std::pair<std::int32_t, std::int32_t>> keys{{1, 0},   {9, 30},  {38, 12}, {40, 13},
                                                                 {48, 25}, {96, 25}, {49, 16}, {105, 24},
                                                                 {193, 8}, {3, -1},  {65, -1}};
  for (const auto& [code, bit] : keys) EXPECT_EQ(shortcut_key_bit(code), bit) << "code " << code;
}

TEST(InputChain, GridMovesWrapOrStopAtTheEdge) {
  // Seven items in rows of three:  0 1 2 / 3 4 5 / 6.
  struct Case {
    const char* name;
    std::int32_t slot, from, key;
    std::int32_t to;
    ChainEvents events;
  };
  // An event holds its code, the item and the step. Grid steps pack the column into the low 16
  // bits and the row into the high 16: 0x10000 is one row down, 0xFFFF0000 one row up and 0xFFFF
  // one column left. Down from item 5 (row 1, column 2) finds no item in column 2 of the last row,
  // so it wraps to item 2 in row 0.
  const std::vector<Case> cases{
      {"slot 2 right wraps within the row", 2, 5, kChainKeyRight, 3, {{0x10000004, 3, 1}}},
      {"slot 2 down wraps past the short last row", 2, 5, kChainKeyDown, 2, {{0x10000004, 2, 0x10000}}},
      {"slot 2 up", 2, 5, kChainKeyUp, 2, {{0x10000004, 2, static_cast<std::int32_t>(0xFFFF0000u)}}},
      {"slot 3 up moves left in the row", 3, 5, kChainKeyUp, 4, {{0x10000004, 4, 0xFFFF}}},
      {"slot 0 right at the last item wraps", 0, 6, kChainKeyRight, 0, {{0x10000004, 0, 1}}},
  };
  for (const Case& c : cases) {
    ChainFixture f;
    f.grid({7}, 3, c.from, c.slot);
    f.key(c.key);
    f.frame();
    EXPECT_EQ(f.selected(), c.to) << c.name;
    EXPECT_EQ(f.events(), c.events) << c.name;
  }

  struct StopCase {
    const char* name;
    std::uint8_t action;
    std::int32_t from, to;
    ChainEvents events;
  };
  // Code 0x10000004 reports a move and 0x10000005 a move refused at the edge, which still names
  // the current item and the step tried. For 18 from item 4 the target would be 7, past the last
  // item 6, so the selection stays. Actions 13 and 14 step through the list order, so their step
  // is a plain -1 or 1 rather than a packed pair.
  const std::vector<StopCase> stops{
      {"16 at the last column reports the edge", 16, 5, 5, {{0x10000005, 5, 1}}},
      {"16 inside the row moves", 16, 4, 5, {{0x10000004, 5, 1}}},
      {"18 into the short last row stops", 18, 4, 4, {{0x10000005, 4, 0x10000}}},
      {"18 from the first row moves", 18, 0, 3, {{0x10000004, 3, 0x10000}}},
      {"13 at the first item reports the edge", 13, 0, 0, {{0x10000005, 0, -1}}},
      {"14 at the last item reports the edge", 14, 6, 6, {{0x10000005, 6, 1}}},
      {"17 in the first row stops", 17, 1, 1, {{0x10000005, 1, static_cast<std::int32_t>(0xFFFF0000u)}}},
      {"15 in the first column stops", 15, 3, 3, {{0x10000005, 3, 0xFFFF}}},
  };
  for (const StopCase& c : stops) {
    ChainFixture f;
    f.grid({7}, 3, c.from, 0);
    // Slot 4 takes over from the slot 0 given to grid(), so the right arrow runs whichever action
    // the row names, including those that go up or left.
    f.right_arrow_action(c.action);
    f.key(kChainKeyRight);
    f.frame();
    EXPECT_EQ(f.selected(), c.to) << c.name;
    EXPECT_EQ(f.events(), c.events) << c.name;
  }

  ChainFixture f;
  // From item 6 the next place is 0, which is refused, and the search goes on to 1. The event
  // still reports a step of 1, not the two places passed.
  f.grid({7}, 3, 6, 0).layout.items[0].enabled_depth = 0;  // an extended processor refuses it
  f.key(kChainKeyRight);
  f.frame();
  EXPECT_EQ(f.selected(), 1) << "action 6 wraps past the disabled item 0";
  EXPECT_EQ(f.events(), (ChainEvents{{0x10000004, 1, 1}}));
}

TEST(InputChain, WithoutTheKeyboardOnlyPointerBitsCount) {
  ChainFixture f;
  f.grid({3}, 3, 0, 0);
  f.g().input_chain[1].keyboard = 0;
  // The pointer bits are let through by first_class_enabled while keyboard is 0. The arrow is then
  // dropped before it reaches the action table, so neither the selection nor the events change.
  f.g().input_chain[1].first_class_enabled = 1;
  f.key(kChainKeyRight);
  f.frame();
  EXPECT_EQ(f.selected(), 0);
  EXPECT_EQ(f.events(), ChainEvents{});
  f.key(kChainRight);  // the right button still cancels
  f.frame();
  EXPECT_EQ(f.events(), (ChainEvents{{kIconEventState, -1, 1}}));

  // The chain entry still reads the keyboard here, so the processor's own flag is what blocks the
  // arrow. Slot 0 would otherwise move from item 0 to item 1.
  ChainFixture off;
  off.grid({3}, 3, 0, 0).input_chain = 0;  // the processor's input chain flag is off: no bits at all
  off.key(kChainKeyRight);
  off.frame();
  EXPECT_EQ(off.selected(), 0);
}

TEST(InputChain, ShiftTabGoesToThePreviousEnabledGroup) {
  ChainFixture f;
  IconInputProcessor& p = f.grid({2, 2, 2}, 2, 0, 0);
  p.layout.groups[2].selection_enabled = 0;
  // Shift counts as held, whereas Tab needs a fresh press. Going back from group 0 wraps to 2,
  // which is disabled, and then reaches 1; the event carries the new group and the step -1.
  f.hold(kChainShift);
  (void)press_input_code(f.runtime, kChainTab);
  f.frame();
  EXPECT_EQ(f.p().current_group, 1) << "group 2 is disabled and skipped";
  EXPECT_EQ(f.events(), (ChainEvents{{0x10000003, 1, -1}}));
}

TEST(InputChain, DecisionsAtThePointer) {
  const std::int32_t item1 = icon_item_payload(0, 1);
  // Item 1 lies at (20, 0) in the window at (0, 0).
  {
    ChainFixture f;
    // Flag 0x20 defers the decision to the release. Bit 0 of word_a remembers the press meanwhile.
    f.grid({3}, 3, 0, 0).layout.items[1].flags = 0x20;
    f.runtime.input.pointer_position = FramePoint{23, 2};
    f.runtime.input.left_button_down = 1;
    f.key(kChainLeft);
    f.frame();
    EXPECT_EQ(f.events(), ChainEvents{}) << "a deferred item only remembers the press";
    EXPECT_EQ(f.p().word_a & 1, 1);
    begin_input_tick(f.runtime.input);
    f.frame();
    EXPECT_EQ(f.events(), ChainEvents{}) << "still held";
    // The release is seen through left_button_down, not through the code, so the test sets it by
    // hand. The position event comes before the state event and is relative to the item: (23, 2)
    // minus (20, 0) gives (3, 2), packed with y high as 0x00020003.
    f.runtime.input.left_button_down = 0;
    f.frame();
    EXPECT_EQ(f.events(), (ChainEvents{{kIconEventActionPosition, item1, 0x00020003}, {kIconEventState, item1, 1}}));
    EXPECT_EQ(f.p().word_a & 1, 0);
  }
  {
    ChainFixture f;
    f.grid({3}, 3, 0, 0).layout.items[1].flags = 0x20;
    f.runtime.input.pointer_position = FramePoint{23, 2};
    f.runtime.input.left_button_down = 1;
    f.key(kChainLeft);
    f.frame();
    // The pointer leaves the item before the release. The remembered press must still be cleared,
    // or a later frame could decide an item the user had left.
    f.runtime.input.pointer_position = FramePoint{200, 200};
    f.runtime.input.left_button_down = 0;
    begin_input_tick(f.runtime.input);
    f.frame();
    EXPECT_EQ(f.events(), ChainEvents{}) << "released elsewhere: no decision";
    EXPECT_EQ(f.p().word_a & 1, 0);
    EXPECT_EQ(f.p().state, 0);
  }
  {
    ChainFixture f;
    f.grid({3}, 3, 0, 0);
    WindowObject& window = f.g().windows.at(testing::kIconWindow);
    window.x = 5;
    window.y = 7;
    f.g().input_chain[1].keyboard = 0;  // with the keyboard the point stays a screen point
    f.g().input_chain[1].first_class_enabled = 1;
    // The y is chosen to overflow 16 bits: 69993 - 65536 = 4457, so the high half holds 0x1169 and
    // the low half 0xFFFF for x = -1. No item lies there, so the event's item is -1 and no state
    // event follows.
    f.runtime.input.pointer_position = FramePoint{4.0f, 70000.0f};
    f.key(kChainLeft);
    f.frame();
    // (4 - 5, 70000 - 7) cut to 16 bits each.
    EXPECT_EQ(f.events(), (ChainEvents{{kIconEventActionPosition, -1, icon_item_payload(69993, -1)}}));
  }
  {
    ChainFixture f;
    f.grid({3}, 3, 0, 0, false);  // a base processor decides at once and then takes no input
    f.runtime.input.pointer_position = FramePoint{23, 2};
    f.key(kChainLeft);
    f.frame();
    EXPECT_EQ(f.p().state_item, 1);
    EXPECT_EQ(f.p().state, 1);
    EXPECT_EQ(f.p().running, 0);
    // The decision has set running to 0, so this press must not move the selection.
    f.key(kChainKeyRight);
    f.frame();
    EXPECT_EQ(f.selected(), 0);
  }
}

TEST(InputChain, GroupsWithoutItemsIgnoreMoves) {
  // Group 1 has no items, so a move has nothing to wrap to or stop at and must stay silent.
  // Actions 7 and 8 may switch to group 0 and report that; for them the test only requires that
  // the frame completes.
  for (std::uint8_t action = 5; action <= 18; ++action) {
    ChainFixture f;
    IconInputProcessor& p = f.grid({2, 0}, 3, 0, 0);
    p.current_group = 1;
    f.right_arrow_action(action);
    f.key(kChainKeyRight);
    f.frame();
    const bool switches_group = action == 7 || action == 8;
    if (!switches_group) {
      // The braces turn the uint8_t into an int, since a stream would print it as a character.
      EXPECT_EQ(f.events(), ChainEvents{}) << "action " << int{action};
    }
  }
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

TEST(InputChain, ShortcutKeysWhileTheSelectionWindowIsOpen) {
  for (const bool open : {false, true}) {
    ChainFixture f;
    IconInputProcessor& p = f.grid({3}, 3, 0, 0, false);
    p.layout.items[2].key = 49;  // the digit 1
    const auto id = static_cast<std::uint32_t>(f.g().input_chain.at(1).input_class);
    // The open flag is looked up by the chain entry's input_class, so this has to be the window of
    // the same class. With it closed, key 49 decides nothing and state_item stays -1; with it
    // open, item 2 is decided in the same frame.
    f.runtime.input.selections.windows[id].open = open ? 1 : 0;
    f.key(49);
    f.frame();
    EXPECT_EQ(f.p().state_item, open ? 2 : -1) << "open " << open;
    EXPECT_EQ(f.p().state, open ? 1 : 0) << "open " << open;
  }
}

}  // namespace
}  // namespace quillmere::app
