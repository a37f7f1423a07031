// Icon-input pointer routing and the press and release routes: the events queued by moves (raw hit,
// pointer-current item, selection by the pointer), the processors skipped, the route lines and their
// limit, the choice of one processor for a press, activation at the press or at the release, the window
// fallback, and the eligibility of suppressed and action-mapped processors.

#include <bit>

#include <gtest/gtest.h>

#include "quillmere-app/input/src/icon_pointer.hpp"
#include "quillmere-app/input/src/icon_routes.hpp"
#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/src/input_routing.hpp"
#include "quillmere-app/input/tests/icon_input_test_support.hpp"

namespace quillmere::app {
namespace {

using testing::IconFixture;
using testing::icon_group;
using testing::icon_item;
using testing::icon_layout;
using testing::kIconWindow;

using Events = std::vector<IconInputEvent>;

// Processors configured through the real configuration; their input regions catch the pointer over
// their areas' rectangles.
struct PointerFixture : IconFixture {
  PointerFixture() {
    window();
    picture(5, 10, 10);
    testing::catch_pointer_over_region_areas(hooks);
  }
  IconHitContext hit_context() { return {runtime, graph, hooks, DisplayOffsets{}}; }
  void move(float x, float y) { advance_icon_pointer_state(hit_context(), x, y); }
  void press(float x, float y) { route_icon_press(hit_context(), x, y); }
  bool release(float x, float y) { return route_icon_release(hit_context(), x, y); }
  // Configures processor `handle` with items of picture 5 at x = 0, 20, 40, ... (10 x 10 each), by
  // default in one group that the pointer does not select in.
  IconInputProcessor& row(std::int32_t handle, std::int32_t count, bool extended = false,
                          std::vector<IconInputGroup> groups = {icon_group(0)}, std::int32_t group = 0) {
    // The record with its window is set up before it is configured. Items are 10 pixels wide and
    // 20 apart, so x = 15 is a gap and x = 25 is item 1. Tests change the returned record
    // afterwards, and the routes follow those changes.
    processor(handle, extended);
    std::vector<IconInputItem> items;
    for (std::int32_t i = 0; i < count; ++i) items.push_back(icon_item(group, i, i, 5, 20 * i, 0));
    configure(handle, icon_layout(std::move(groups), std::move(items)));
    return g().icon_inputs.at(handle);
  }
  // Drains the queue, so each check sees just the events since the last one. This bypasses
  // pop_icon_input_event, so activation_queued stays set after an activation, and tests that go on
  // pressing clear it by hand.
  Events events(std::int32_t handle) {
    IconInputProcessor& p = g().icon_inputs.at(handle);
    Events out(p.events.begin(), p.events.end());
    p.events.clear();
    return out;
  }
};

TEST(IconPointer, MovesQueueRawHitAndHoverChanges) {
  PointerFixture f;
  f.row(1, 3);
  // x = 45 is item 2, which covers 40 to 49. A raw hit carries group and item apart. A hover event
  // packs them, group in the high 16 bits, followed by 1 if the item has a hover bitmap and 0 if
  // not.
  f.move(45, 5);
  EXPECT_EQ(f.events(1), (Events{{kIconEventRawHit, 0, 2}, {kIconEventHover, 2, 0}}));
  f.move(46, 6);
  EXPECT_EQ(f.events(1), Events{}) << "further moves inside the item";
  f.move(15, 5);
  EXPECT_EQ(f.events(1), (Events{{kIconEventRawHit, -1, -1}, {kIconEventHover, -1, 0}}));
  EXPECT_EQ(f.g().icon_inputs.at(1).hover_valid, 0);

  // Without hover tracking, entering an item still queues a hover event but records nothing. The
  // move off then finds no hovered item to leave and queues the raw hit alone.
  f.g().icon_inputs.at(1).hover_tracking = 0;
  f.move(5, 5);
  EXPECT_EQ(f.events(1), (Events{{kIconEventRawHit, 0, 0}, {kIconEventHover, 0, 0}}));
  EXPECT_EQ(f.g().icon_inputs.at(1).hover_valid, 0) << "hover fields kept without hover tracking";
  f.move(15, 5);
  EXPECT_EQ(f.events(1), (Events{{kIconEventRawHit, -1, -1}}));
}

TEST(IconPointer, HoverEventCarriesTheHoverBitmapAndExtendedItemsMaySuppressIt) {
  PointerFixture f;
  IconInputProcessor& p = f.row(1, 2, true);
  p.layout.items[0].hover_bitmap = 5;
  // Flag 0x04 silences the hover event of this extended item, and leaving item 0 for it queues
  // none either, yet hover_item still follows the pointer to 1.
  p.layout.items[1].flags = 0x04;
  f.move(5, 5);
  EXPECT_EQ(f.events(1), (Events{{kIconEventRawHit, 0, 0}, {kIconEventHover, 0, 1}}));
  f.move(25, 5);
  EXPECT_EQ(f.events(1), (Events{{kIconEventRawHit, 0, 1}}));
  EXPECT_EQ(f.g().icon_inputs.at(1).hover_item, 1);
}

TEST(IconPointer, PointerSelectableGroupSelectsOnce) {
  PointerFixture f;
  std::vector<IconInputGroup> groups{icon_group(0), icon_group(1)};
  // Group 1 lets the pointer select, and its item 3 packs to 0x00010003. The selection outlives
  // the move off at x = 15, so coming back queues the raw hit and hover again but no second
  // navigation event.
  groups[1].selection_enabled = groups[1].pointer_selection_enabled = 1;
  f.row(1, 4, false, groups, 1);
  f.move(65, 5);
  EXPECT_EQ(f.events(1),
            (Events{{kIconEventRawHit, 1, 3}, {kIconEventHover, 0x00010003, 0}, {kIconEventPointerNavigation, 0x00010003, 0}}));
  EXPECT_EQ(f.g().icon_inputs.at(1).current_group, 1);
  f.move(15, 5);
  f.move(65, 5);
  EXPECT_EQ(f.events(1), (Events{{kIconEventRawHit, -1, -1},
                                 {kIconEventHover, -1, 0},
                                 {kIconEventRawHit, 1, 3},
                                 {kIconEventHover, 0x00010003, 0}}));
}

TEST(IconPointer, SkippedProcessors) {
  struct Case {
    const char* name;
    std::function<void(IconInputProcessor&)> change;
  };
  const std::vector<Case> cases{
      {"no items", [](IconInputProcessor& p) { p.layout.items.clear(); }},
      {"disabled", [](IconInputProcessor& p) { p.enabled = 0; }},
      {"activation queued", [](IconInputProcessor& p) { p.activation_queued = 1; }},
  };
  for (const Case& c : cases) {
    PointerFixture f;
    // The change comes after configuration, so the move has to look at the record's present
    // values. hit_valid staying 0 shows that no hit is recorded at all, not just that the events
    // are held back.
    c.change(f.row(1, 1));
    f.move(5, 5);
    EXPECT_EQ(f.events(1), Events{}) << c.name;
    EXPECT_EQ(f.g().icon_inputs.at(1).hit_valid, 0) << c.name;
  }
}

TEST(IconPointer, RouteLinesAndTheirLimit) {
  PointerFixture f;
  f.row(1, 2);
  IconItemHit hit{f.g().icon_inputs.at(1).layout.items[1], 3, 4};
  hit.item.flags = 0x20;
  record_input_route(f.runtime, 1, hit, 1, 0, 0);
  EXPECT_TRUE(f.runtime.host_requests.events.empty()) << "route trace off";
  f.runtime.input.input_trace = true;
  f.runtime.game.hosted = true;
  f.g().icon_inputs.at(1).word_a = 1;
  f.g().icon_inputs.at(1).word_c = 1;
  f.g().icon_inputs.at(1).selections[0] = 1;
  record_input_route(f.runtime, 1, hit, 1, 0, 0);
  // Without a hit there is no group whose selection could be looked up, so group, item and current
  // read -1, while pending and pointer still come from the processor. Handle 9 names no processor
  // and adds no line, which leaves two.
  record_input_route(f.runtime, 1, std::nullopt, 0, 1, 1);
  record_input_route(f.runtime, 9, std::nullopt, 0, 1, 1);
  ASSERT_EQ(f.runtime.host_requests.events.size(), 2u);
  EXPECT_EQ(f.runtime.host_requests.events[0],
            (HostEvent{"input_route object=1 group=0 item=1 root=0 flags=32 current=1 pending=1 pointer=1 hit=1 "
                       "press=1 up=0 event6=0",
                       0, kHostEventNotice, 1001}));
  EXPECT_EQ(f.runtime.host_requests.events[1].text,
            "input_route object=1 group=-1 item=-1 root=0 flags=0 current=-1 pending=1 pointer=1 hit=0 press=0 up=1 "
            "event6=1");
  // Room for one more line: the first call takes it and the second is dropped, giving 2 + 1 = 3
  // events.
  f.runtime.input.input_route_lines = kInputRouteLineLimit - 1;
  record_input_route(f.runtime, 1, std::nullopt, 0, 0, 0);
  record_input_route(f.runtime, 1, std::nullopt, 0, 0, 0);
  EXPECT_EQ(f.runtime.host_requests.events.size(), 3u) << "the 4097th line is not written";
}

TEST(IconRoutes, TheGreaterHandleTakesThePress) {
  PointerFixture f;
  // Both processors have an item at (5, 5), yet a single one may react: the state of processor 1
  // stays 0.
  f.row(1, 1);
  f.row(2, 1);
  f.press(5, 5);
  EXPECT_EQ(f.g().icon_inputs.at(2).state, 1);
  EXPECT_EQ(f.g().icon_inputs.at(2).running, 0) << "a base processor stops on its activation";
  EXPECT_EQ(f.g().icon_inputs.at(1).state, 0);
  EXPECT_EQ(f.runtime.input.last_activated_item, (std::pair<std::int32_t, std::int32_t>{0, 0}));
}

TEST(IconRoutes, ActivationAtPressOrAtRelease) {
  PointerFixture f;
  IconInputProcessor& p = f.row(1, 2, true);
  f.press(5, 5);
  // The position is local to the item, with y in the high 16 bits, so (5, 5) becomes 0x00050005.
  // Item 0 has no waiting flag, so the press itself queues the activation.
  EXPECT_EQ(f.events(1), (Events{{kIconEventActionPosition, 0, 0x00050005}, {kIconEventState, 0, 1}}));
  EXPECT_EQ(p.activation_queued, 1);

  p.activation_queued = 0;
  p.layout.items[1].flags = 0x20;
  // Item 1 starts at x = 20. The event reports where the button came up, (26, 4) or local (6, 4),
  // packed as 0x00040006, and not the press at local (7, 3).
  f.press(27, 3);
  EXPECT_EQ(f.events(1), Events{}) << "flag 0x20 waits for the release";
  EXPECT_TRUE(f.release(26, 4));
  EXPECT_EQ(f.events(1), (Events{{kIconEventActionPosition, 1, 0x00040006}, {kIconEventState, 1, 1}}));
  EXPECT_EQ(f.runtime.input.last_activated_item, (std::pair<std::int32_t, std::int32_t>{1, 1}));

  p.activation_queued = 0;
  // The release lands on item 0 although item 1 was pressed, which ends the wait without an event.
  // word_a is 1 during a wait and returns to 0 here, so the next release is not taken.
  f.press(27, 3);
  EXPECT_TRUE(f.release(5, 5)) << "a cancelled wait still takes the release";
  EXPECT_EQ(f.events(1), Events{});
  EXPECT_EQ(p.word_a, 0);
  EXPECT_FALSE(f.release(5, 5)) << "nothing waits any more";
}

TEST(IconRoutes, TakingTheActivationLetsThePointerBackIn) {
  PointerFixture f;
  IconInputProcessor& p = f.row(1, 2, true);
  f.press(5, 5);
  f.move(25, 5);
  ASSERT_EQ(p.events.size(), 2u) << "the move is skipped while the activation waits";
  // An activation is two events. Taking the position leaves activation_queued set and taking the
  // state clears it, so no pointer event can come between the halves.
  EXPECT_EQ(pop_icon_input_event(p)[0], kIconEventActionPosition);
  EXPECT_EQ(p.activation_queued, 1);
  EXPECT_EQ(pop_icon_input_event(p)[0], kIconEventState);
  EXPECT_EQ(p.activation_queued, 0) << "the script took the activation";
  f.move(25, 5);
  EXPECT_EQ(f.events(1), (Events{{kIconEventRawHit, 0, 1}, {kIconEventHover, 1, 0}}));
}

TEST(IconRoutes, AReleaseTheRouteTakesLeavesNoClick) {
  struct Case {
    const char* name;
    float release_x;
    std::optional<FramePoint> click;
  };
  const std::vector<Case> cases{
      {"completed on the pressed item", 6, std::nullopt},
      {"cancelled one item over", 26, std::nullopt},
  };
  for (const Case& c : cases) {
    PointerFixture f;
    // route_runtime_input reaches the icon routes through these hooks. A release hook that returns
    // true leaves pending_click empty; one that returns false, as at the end of this test where no
    // processor exists, lets the click through.
    f.hooks.icon_press_route = [&f](RuntimeState&, float x, float y) { f.press(x, y); };
    f.hooks.icon_release_route = [&f](RuntimeState&, float x, float y) { return f.release(x, y); };
    f.row(1, 2, true).layout.items[0].flags = 0x20;
    const auto route = [&f](std::uint8_t kind, float x) {
      // Coordinates travel in 32-bit words as the bit patterns of floats. A plain conversion would
      // store the integer 5 for 5.0f, which reads back as a tiny fraction.
      route_runtime_input(f.runtime, f.graph, f.hooks,
                          {kind, {std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(5.0f), 0}});
    };
    route(kInputLeftPress, 5);
    route(kInputLeftRelease, c.release_x);
    EXPECT_EQ(f.runtime.input.pending_click, c.click) << c.name;
  }
  // Without a waiting press the release is a click.
  PointerFixture f;
  f.hooks.icon_release_route = [&f](RuntimeState&, float x, float y) { return f.release(x, y); };
  route_runtime_input(f.runtime, f.graph, f.hooks,
                      {kInputLeftRelease, {std::bit_cast<std::uint32_t>(5.0f), std::bit_cast<std::uint32_t>(5.0f), 0}});
  EXPECT_EQ(f.runtime.input.pending_click, (FramePoint{5, 5}));
}

TEST(IconRoutes, GroupFlagWaitsForTheRelease) {
  PointerFixture f;
  std::vector<IconInputGroup> groups{icon_group(0)};
  // The group flag works like item flag 0x20 for an item whose own flags are 0: the press sets
  // word_a and queues nothing.
  groups[0].flags = 0x02;
  f.row(1, 1, true, groups);
  f.press(5, 5);
  EXPECT_EQ(f.g().icon_inputs.at(1).word_a, 1);
  EXPECT_EQ(f.events(1), Events{});
}

TEST(IconRoutes, WindowFallbackBetweenItems) {
  PointerFixture f;
  f.processor(1, true);
  IconInputLayout layout = icon_layout({}, {icon_item(0, 0, 0, 5, 0, 0), icon_item(0, 1, 1, 5, 40, 0)});
  layout.root_word_3 = 1;
  f.configure(1, layout);
  f.g().windows.at(kIconWindow).x = 100;
  f.g().windows.at(kIconWindow).y = 50;
  // root_word_3 lets the window take a press that hits no item. With the window at (100, 50) the
  // press is at local (20.4, 3.6), between the items at 0 to 9 and 40 to 49. It is rounded to (20,
  // 4), packed as 0x00040014, and sent with -1 for the item.
  f.press(120.4f, 53.6f);
  EXPECT_EQ(f.events(1), (Events{{kIconEventActionPosition, -1, 0x00040014}}));

  f.g().icon_inputs.at(1).layout.root_word_3 = 0;
  f.press(120, 53);
  EXPECT_EQ(f.events(1), Events{}) << "a window without scopes or the pointer list takes no fallback";
}

TEST(IconRoutes, SuppressedAndActionMappedProcessors) {
  struct Case {
    const char* name;
    std::int32_t suppress, mode;
    std::optional<std::int32_t> state;  // action-map record of the mode
    bool takes;
  };
  // Bit 0 of the suppress value refuses the press; bit 1 alone does not. Mode 5 looks at
  // action-map record 1 and needs state 1 there, so a missing record refuses just as state 2 does.
  // Mode 13 is 5 with 0x08 added and uses the same record.
  const std::vector<Case> cases{
      {"suppressed", 1, 0, std::nullopt, false},
      {"suppress bit 1 only", 2, 0, std::nullopt, true},
      {"mode 5 without a state", 0, 5, std::nullopt, false},
      {"mode 5, state 2", 0, 5, 2, false},
      {"mode 5, state 1", 0, 5, 1, true},
      {"mode 13 reads as 5", 0, 13, 1, true},
  };
  for (const Case& c : cases) {
    PointerFixture f;
    IconInputProcessor& p = f.row(1, 1, true);
    p.layout.suppress_physical_actions = c.suppress;
    p.layout.action_map_mode = c.mode;
    if (c.state) f.runtime.input.action_map_states[1] = c.state;
    f.press(5, 5);
    EXPECT_EQ(!f.events(1).empty(), c.takes) << c.name;
  }
  // A wait begun before the suppression is still completed by the release.
  PointerFixture f;
  IconInputProcessor& p = f.row(1, 1, true);
  p.layout.items[0].flags = 0x20;
  f.press(5, 5);
  // Suppression stops new presses, not a wait already begun: the release still queues both events,
  // so a press that was accepted is not left without its outcome.
  p.layout.suppress_physical_actions = 1;
  EXPECT_TRUE(f.release(5, 5));
  EXPECT_EQ(f.events(1), (Events{{kIconEventActionPosition, 0, 0x00050005}, {kIconEventState, 0, 1}}));
}

}  // namespace
}  // namespace quillmere::app
