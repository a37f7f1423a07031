// Event bits of input scopes, the scope tables' counts, the class press totals and the pointer-owner
// test over the registered scopes and the layers its sources add.

#include <limits>

#include <gtest/gtest.h>

#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/input/src/input_scopes.hpp"
#include "quillmere-app/input/src/input_service.hpp"
#include "quillmere-app/input/src/pointer_owner.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app {
namespace {

// Checks how pressed codes and held scopes become the answers callers poll for: event bits, press
// totals and pointer ownership. press_input_code counts a code in press_counts, and
// input_event_bits takes it out again when the asking scope may read it, so the order of reads
// matters in these tests. The scope tables decide who may read, and collect_live_input_items
// weighs the pointer scopes against the layers the hooks push. Class totals are summed from
// press_totals through the descriptor lists.
struct ScopesFixture {
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  testing::RecordingInput service{log};
  InputHooks hooks;
  RuntimeState runtime;
  std::uint32_t bits(std::uint32_t scope) { return input_event_bits(runtime, service, hooks, scope, scope); }
};

TEST(InputScopes, CountsSaturateAndTheLastReleaseRemoves) {
  InputScopeTable table;
  acquire_input_scope(table, 0x5FFFF);
  acquire_input_scope(table, 0x5FFFF);
  release_input_scope(table, 0x5FFFF);
  EXPECT_TRUE(table.contains(0x5FFFF)) << "acquired twice, released once";
  release_input_scope(table, 0x5FFFF);
  EXPECT_TRUE(table.empty());
  release_input_scope(table, 0x5FFFF);  // absent: nothing
  // One more acquire at the maximum must leave the count there; wrapping would turn a held scope
  // into a count of 0.
  table[7] = std::numeric_limits<std::uint32_t>::max();
  acquire_input_scope(table, 7);
  EXPECT_EQ(table.at(7), std::numeric_limits<std::uint32_t>::max());
}

// 0x6FFFF was never acquired, yet it reads the class: what counts is reaching the greatest
// registered key, 0x5FFFF, not being registered. 0x4FFFF lies above the other key but below that
// one and gets 0.
TEST(InputEventBits, TheGreatestKeyboardScopeOwnsTheClasses) {
  struct Case {
    std::uint32_t scope;
    std::uint32_t bits;
  };
  for (const Case c : {Case{0x4FFFF, 0}, Case{0x5FFFF, 0x100}, Case{0x6FFFF, 0x100}}) {
    ScopesFixture f;
    acquire_input_scope(f.runtime.input.keyboard_scopes, 0x3FFFF);
    acquire_input_scope(f.runtime.input.keyboard_scopes, 0x5FFFF);
    (void)press_input_code(f.runtime, 13);  // class 0x100 of the default descriptors
    EXPECT_EQ(f.bits(c.scope), c.bits) << std::hex << c.scope;
    EXPECT_EQ(f.runtime.input.press_counts.contains(13), c.bits == 0) << "a refused scope drains nothing";
  }
}

TEST(InputEventBits, ClassesDrainUpToTheFirstActiveCode) {
  ScopesFixture f;
  InputState& input = f.runtime.input;
  input.input_class_descriptors[0x10000] = {49, 97};
  input.extra_event_classes = {0x8};
  input.input_class_descriptors[0x8] = {27};
  (void)press_input_code(f.runtime, 49);
  (void)press_input_code(f.runtime, 97);
  (void)press_input_code(f.runtime, 27);
  // The first read takes 49 for 0x10000 and stops there, and takes 27 for 0x8. The second finds 97
  // still counted, so 0x10000 is answered once more while 0x8 is gone.
  EXPECT_EQ(f.bits(0xFFFF), 0x10000u | 0x8u);
  EXPECT_TRUE(input.press_counts.contains(97)) << "the rest of a class's list stays undrained";
  EXPECT_EQ(f.bits(0xFFFF), 0x10000u);

  f.runtime.system.input.latched_state = 1;  // opens the configured-input gate
  EXPECT_EQ(f.bits(0xFFFF), kConfiguredGateBit);
}

TEST(InputEventBits, PointerButtonsNeedTheScopeToOwnThePointer) {
  ScopesFixture f;
  InputState& input = f.runtime.input;
  acquire_input_scope(input.pointer_scopes, 0x5FFFF);
  for (const std::int32_t code : {1, 2, 4, 5, 6}) (void)press_input_code(f.runtime, code);
  // Reading as 0x4FFFF first matters: the next read still gets all five bits, 0x1 + 0x2 + 0x4 +
  // 0x10 + 0x20 = 0x37, so the refusal drained nothing.
  EXPECT_EQ(f.bits(0x4FFFF), 0u) << "a pointer scope above it catches the pointer";
  EXPECT_EQ(f.bits(0x5FFFF), 0x37u);
  EXPECT_TRUE(input.press_counts.empty()) << "all five are drained";
}

TEST(InputEventBits, InputOffAnswersZeroAndDrainsNothing) {
  ScopesFixture f;
  f.runtime.system.input.enabled = 0;
  // With input on, the latched state would open the gate and 0xFFFF would hold the pointer. The
  // enabled switch overrides both.
  f.runtime.system.input.latched_state = 1;
  acquire_input_scope(f.runtime.input.pointer_scopes, 0xFFFF);
  (void)press_input_code(f.runtime, 13);
  (void)press_input_code(f.runtime, 1);
  EXPECT_EQ(f.bits(0xFFFF), 0u);
  EXPECT_EQ(f.runtime.input.press_counts.size(), 2u);
  EXPECT_FALSE(collect_live_input_items(f.runtime, f.hooks, 0xFFFF, FramePoint{1, 1}));
}

TEST(InputClassPressTotal, SumsTheTotalsOfMatchingClassesButTheGateClass) {
  RuntimeState runtime;
  InputState& input = runtime.input;
  input.input_class_descriptors = {{0x100, {13, 32}}, {0x200, {32}}, {0x80000000, {17}}};
  // The mask 0x300 matches the first two classes: 2 + 5 from 0x100 and 5 again from 0x200 make 12.
  // Code 17 has a total of 9, but its class 0x80000000 is left out of the sum.
  input.press_totals = {{13, 2}, {32, 5}, {17, 9}};
  EXPECT_EQ(input_class_press_total(runtime, 0x100), 7u);
  EXPECT_EQ(input_class_press_total(runtime, 0x300), 12u) << "a code in two classes counts for each";
  EXPECT_EQ(input_class_press_total(runtime, 0x80000000), 0u);
  input.press_totals[13] = std::numeric_limits<std::int32_t>::max();
  // Listing 13 three times adds its total three times: 3 x 2147483647 = 6442450941, which no
  // 32-bit result could hold.
  input.input_class_descriptors[0x1000] = {13, 13, 13};
  EXPECT_EQ(input_class_press_total(runtime, 0x1000), 3ull * std::numeric_limits<std::int32_t>::max())
      << "the sum is wider than one total";
}

// The message classes are the runtime's own word: the service answers it as it stands, and a class
// press counts only through the classes the word names.
TEST(InputClassPressTotal, TheMessageClassesAreTheRuntimesWord) {
  RoutedInput input;
  RuntimeState runtime;
  EXPECT_EQ(input.message_input_classes(runtime), 0u) << "no call sets the word; it starts at 0";
  runtime.input.message_input_classes = 0x2;
  EXPECT_EQ(input.message_input_classes(runtime), 0x2u);
  // The mask asked for below is 0x2 | 0x180 = 0x182. It shares a bit with class 0x2 but none with
  // 0x40, so the total of 4 for code 66 adds nothing.
  runtime.input.input_class_descriptors = {{0x2, {65}}, {0x40, {66}}};
  runtime.input.press_totals = {{65, 1}, {66, 4}};
  EXPECT_EQ(input.input_class_triggered(runtime, input.message_input_classes(runtime) | 0x180), 1u)
      << "only the word's class counts";
}

TEST(PointerOwner, TheGreatestCaughtKeyOwnsThePointer) {
  struct Case {
    const char* name;
    FramePoint pointer;
    std::uint32_t scope;
    bool owns;
  };
  const Case cases[] = {
      {"registered scope above the region", {10, 10}, 0x5FFFF, true},
      {"the region below the scope", {10, 10}, 0x3FFFF, false},
      {"off screen the scope still owns", {-1, 10}, 0x5FFFF, true},
      {"an uncaught layer above is skipped", {10, 10}, 0x5FFFF, true},
      {"a scope nobody registered", {10, 10}, 0x4FFFF, false},
  };
  for (const Case& c : cases) {
    RuntimeState runtime;
    InputHooks hooks;
    std::vector<FramePoint> asked;
    acquire_input_scope(runtime.input.pointer_scopes, 0x5FFFF);
    // The candidates are 0x5FFFF from the scope table, 0x9FFFF uncaught from the selection layers
    // and, with the pointer on the screen, 0x3FFFF caught from the regions. The uncaught key drops
    // out despite being the greatest, which leaves 0x5FFFF as the owner, so 0x3FFFF and 0x4FFFF
    // are refused.
    hooks.input_region_layers = [&](RuntimeState&, FramePoint point, std::vector<KeyedHit>& layers) {
      asked.push_back(point);
      layers.push_back(KeyedHit{0x3FFFF, true});
    };
    hooks.selection_layers = [](RuntimeState&, std::optional<FramePoint>, std::vector<KeyedHit>& layers) {
      layers.push_back(KeyedHit{0x9FFFF, false});
    };
    EXPECT_EQ(collect_live_input_items(runtime, hooks, c.scope, c.pointer), c.owns) << c.name;
    EXPECT_EQ(asked.size(), c.pointer.x < 0 ? 0u : 1u) << c.name << ": regions need the pointer on the screen";
  }
  RuntimeState empty;
  EXPECT_FALSE(collect_live_input_items(empty, InputHooks{}, 0xFFFF, FramePoint{1, 1}));
}

TEST(PointerOwner, TheLogicalScreenDefaultsTo1280By720) {
  RuntimeState runtime;
  // Zero and negative sizes both fall back to the default. The right edge is exclusive: 1279.5
  // lies on the screen and 1280 does not. A pointer without a position counts as off the screen.
  runtime.display.logical_width = 0;
  runtime.display.logical_height = -5;
  EXPECT_TRUE(pointer_on_logical_screen(runtime, FramePoint{1279.5f, 719.5f}));
  EXPECT_FALSE(pointer_on_logical_screen(runtime, FramePoint{1280, 0}));
  EXPECT_FALSE(pointer_on_logical_screen(runtime, std::nullopt));
}

}  // namespace
}  // namespace quillmere::app
