// The commands queued on icon-input processors: draining while active and ready, stopping on command 0,
// the checks of every opcode, dropped commands of the wrong length, and the one visual refresh after a
// change.

#include <gtest/gtest.h>

#include "quillmere-app/input/src/control_layers.hpp"
#include "quillmere-app/input/src/icon_input_commands.hpp"
#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/tests/icon_input_test_support.hpp"

namespace quillmere::app {
namespace {

using Words = std::vector<std::int32_t>;

// Processor 1 (base or extended): group 0 with three items, group 1 (disabled) with one, group 2 with two.
struct CommandFixture : testing::IconFixture {
  explicit CommandFixture(bool extended = false) {
    window();
    picture(5, 10, 10);
    testing::catch_pointer_over_region_areas(hooks);
    // The hook counts refreshes of processor 1 and still passes the call on, so the real surfaces
    // are kept up to date. It holds `this`, which is why the fixture cannot be copied: a copy's
    // hook would count on the original.
    hooks.sync_processor_surfaces = [this](RuntimeState& state, std::int32_t processor) {
      if (processor == 1) ++refreshes;
      sync_processor_surfaces(state, graph, processor);
    };
    processor(1, extended);
    std::vector<IconInputGroup> groups{testing::icon_group(0), testing::icon_group(1), testing::icon_group(2)};
    groups[0].selection_enabled = 1;
    groups[2].selection_enabled = 1;
    configure(1, testing::icon_layout(std::move(groups),
                                      {testing::icon_item(0, 0, 0, 5, 0, 0), testing::icon_item(0, 1, 1, 5, 20, 0),
                                       testing::icon_item(0, 2, 2, 5, 40, 0), testing::icon_item(1, 0, 3, 5, 0, 40),
                                       testing::icon_item(2, 0, 4, 5, 0, 80), testing::icon_item(2, 1, 5, 5, 20, 80)},
                                      !extended));
    // Configuring may itself have refreshed the processor, so counting starts from zero here and
    // later numbers belong to the queued commands.
    refreshes = 0;
  }
  CommandFixture(const CommandFixture&) = delete;
  CommandFixture& operator=(const CommandFixture&) = delete;
  IconInputProcessor& p() { return g().icon_inputs.at(1); }
  void queue(std::initializer_list<Words> commands) {
    for (const Words& words : commands) p().pending.push_back(words);
  }
  void run() { run_icon_input_commands({runtime, graph, hooks, DisplayOffsets{}}); }
  std::int32_t selected(std::int32_t group) {
    const auto found = p().selections.find(group);
    return found == p().selections.end() ? -1 : found->second;
  }
  int refreshes = 0;
};

// The first select takes effect, then kIconCommandActive with 0 switches the processor off and
// leaves the third command in the queue. The change made before the stop still gets its refresh.
TEST(IconInputCommands, CommandZeroStopsTheDrainingAndTheRestWaits) {
  CommandFixture f;
  f.queue({{kIconCommandSelect, 0, 2}, {kIconCommandActive, 0}, {kIconCommandSelect, 2, 1}});
  f.run();
  EXPECT_EQ(f.selected(0), 2);
  EXPECT_EQ(f.selected(2), -1) << "queued after the stop";
  EXPECT_EQ(f.p().enabled, 0);
  ASSERT_EQ(f.p().pending.size(), 1u);
  EXPECT_EQ(f.refreshes, 1);

  f.run();
  EXPECT_EQ(f.p().pending.size(), 1u) << "an inactive processor keeps its commands";
  f.p().enabled = 1;
  // The two conditions are tested apart: here the processor is active again but not ready, and
  // still nothing is taken from the queue.
  f.p().ready = false;
  f.run();
  EXPECT_EQ(f.p().pending.size(), 1u) << "so does one that is not ready";
  f.p().ready = true;
  f.run();
  EXPECT_EQ(f.selected(2), 1);
  EXPECT_TRUE(f.p().pending.empty());
}

// `refreshed` tells whether the command changed something that has to be drawn. Group 0 has items
// 0 to 2, so index 3 is just past the end. Length is checked exactly: select takes three words, so
// both two and four are dropped.
TEST(IconInputCommands, EachOpcodeAndItsChecks) {
  struct Case {
    const char* name;
    bool extended;
    Words words;
    bool refreshed;
  };
  const std::vector<Case> cases{
      {"select", false, {kIconCommandSelect, 0, 1}, true},
      {"select, already selected", false, {kIconCommandSelect, 0, 0}, false},
      {"select, two words only", false, {kIconCommandSelect, 0}, false},
      {"select, four words", false, {kIconCommandSelect, 0, 1, 0}, false},
      {"current group", false, {kIconCommandCurrentGroup, 2}, true},
      {"current group, disabled", false, {kIconCommandCurrentGroup, 1}, false},
      {"current group, unknown", false, {kIconCommandCurrentGroup, 7}, false},
      {"item value code 0", false, {kIconCommandItemValue, 0, 2, 0, 11}, true},
      {"item value code 3, base processor", false, {kIconCommandItemValue, 0, 2, 3, 11}, false},
      {"item value code 3, extended", true, {kIconCommandItemValue, 0, 2, 3, 11}, true},
      {"item value code 5", true, {kIconCommandItemValue, 0, 2, 5, 11}, false},
      {"item value, index = item count", false, {kIconCommandItemValue, 0, 3, 0, 11}, false},
      {"item value, negative group", false, {kIconCommandItemValue, -1, 0, 0, 11}, false},
      {"item state", true, {kIconCommandItemState, 0, 1, 0}, true},
      {"item state, index = item count", true, {kIconCommandItemState, 0, 3, 0}, false},
      {"item state, base processor", false, {kIconCommandItemState, 0, 1, 0}, false},
      {"item pair", true, {kIconCommandItemPair, 2, 1, 4, 5, 0}, true},
      {"item pair, base processor", false, {kIconCommandItemPair, 2, 1, 4, 5, 0}, false},
      {"input chain on", false, {kIconCommandInputChain, 3}, false},
      {"nothing, any length", false, {kIconCommandNothing, 1, 2, 3, 4, 5, 6, 7}, false},
      {"unknown opcode", false, {0x10000009, 1}, false},
      {"empty command", false, {}, false},
  };
  for (const Case& c : cases) {
    CommandFixture f(c.extended);
    // Item 0 is selected beforehand, so the trailing select of item 0 normally changes nothing. In
    // the first case it moves the selection back from 1 to 0, and the two changes still share a
    // single refresh.
    f.p().selections[0] = 0;
    const IconInputProcessor before = f.p();
    f.queue({c.words, {kIconCommandSelect, 0, 0}});  // the queue goes on after a dropped command
    f.run();
    EXPECT_TRUE(f.p().pending.empty()) << c.name;
    EXPECT_EQ(f.refreshes, c.refreshed ? 1 : 0) << c.name;
    // Switching the input chain on is a valid command that needs no refresh, so it is set apart
    // from the commands that must leave the layout, the states and the current group alone.
    if (!c.refreshed && c.words != Words{kIconCommandInputChain, 3}) {
      EXPECT_EQ(f.p().layout, before.layout) << c.name;
      EXPECT_EQ(f.p().item_states, before.item_states) << c.name;
      EXPECT_EQ(f.p().current_group, before.current_group) << c.name;
    }
  }
}

TEST(IconInputCommands, WhatTheCommandsWrite) {
  CommandFixture f(true);
  f.queue({{kIconCommandItemValue, 0, 2, 0, 10},
           {kIconCommandItemValue, 0, 2, 1, 11},
           {kIconCommandItemValue, 0, 2, 2, 12},
           {kIconCommandItemValue, 0, 2, 3, 13},
           {kIconCommandItemValue, 0, 2, 4, 14},
           {kIconCommandItemState, 0, 1, 0},
           {kIconCommandItemPair, 2, 1, 4, 5, 6},
           {kIconCommandCurrentGroup, 2},
           {kIconCommandInputChain, 3}});
  f.run();
  const IconInputLayout& layout = f.p().layout;
  // Code 1 carries 11 and lands in values[2]; code 2 carries 12 and lands in values[1]. Codes 0, 3
  // and 4 are stored at their own number.
  EXPECT_EQ(layout.items[2].values, (std::array<std::int32_t, 5>{10, 12, 11, 13, 14})) << "codes 1 and 2 swap places";
  // items[5] is item 1 of group 2, since three items of group 0, one of group 1 and item 0 of
  // group 2 come before it. The pair command stores 4 and 5 here, and its last word, 6, becomes
  // the item's state.
  EXPECT_EQ(layout.items[5].pair, (std::array<std::int32_t, 2>{4, 5}));
  EXPECT_EQ(f.p().item_states, (std::map<IconItemRef, std::int32_t>{{{0, 1}, 0}, {{2, 1}, 6}}));
  EXPECT_EQ(f.p().current_group, 2);
  // The 3 is stored as 1, so the field is a flag and not the number that was sent.
  EXPECT_EQ(f.p().input_chain, 1);
  EXPECT_EQ(f.refreshes, 1) << "one refresh after the queue";
  f.queue({{kIconCommandInputChain, 0}});
  f.run();
  EXPECT_EQ(f.p().input_chain, 0);
}

TEST(IconInputCommands, MoveSelectionTakesThePointerHit) {
  // Item (0, 1) lies at (20, 0), 10 x 10; the command packs group << 16 | index.
  for (const bool with_pointer : {false, true}) {
    CommandFixture f;
    // The pointer is set after the fixture has configured, so it plays no part in that step. The
    // item starts at (20, 0), so (23, 4) gives the local point (3, 4); without a pointer the local
    // point is (0, 0).
    if (with_pointer) f.runtime.input.pointer_position = FramePoint{23.0f, 4.0f};
    f.queue({{kIconCommandMoveSelection, (0 << 16) | 1, 1}});
    f.run();
    EXPECT_EQ(f.p().state_group, 0);
    EXPECT_EQ(f.p().state_item, 1);
    EXPECT_EQ(f.p().state, 1);
    EXPECT_EQ(f.p().state_local_x, with_pointer ? 3 : 0) << "with pointer " << with_pointer;
    EXPECT_EQ(f.p().state_local_y, with_pointer ? 4 : 0) << "with pointer " << with_pointer;
  }
  CommandFixture f;
  // All bits set give 0xFFFF in both halves, and each is read as a signed 16-bit number, so group
  // and index are both -1.
  f.queue({{kIconCommandMoveSelection, static_cast<std::int32_t>(0xFFFFFFFFu), 0}});  // (-1, -1): a cancel
  f.run();
  EXPECT_EQ(f.p().state_group, -1);
  EXPECT_EQ(f.p().state_item, -1);
}

}  // namespace
}  // namespace quillmere::app
