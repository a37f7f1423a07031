// Pointer targets, input regions and icon input: the list's order, the region hit test with masks and
// linked corners, the knob test and what covers a knob, processor release, the selections answer and the
// full-screen input window.
#include "quillmere-app/graph/src/model/pointer_targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

constexpr ObjectHandle kRegionWindow = static_cast<ObjectHandle>(0xB0000000u);
constexpr ObjectHandle kTestedKnob = static_cast<ObjectHandle>(0xF0000000u);
constexpr ObjectHandle kTestedKnobTarget = static_cast<ObjectHandle>(0x80000001u);
constexpr ObjectHandle kCoveringSprite = static_cast<ObjectHandle>(0x80000002u);
constexpr ObjectHandle kRegionItemObject = static_cast<ObjectHandle>(0x80000010u);

IconInputItem item_in_group(std::int32_t group) {
  IconInputItem item;
  item.group = group;
  return item;
}

class PointerTargets : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  testing::RecordingInput& input() { return static_cast<testing::RecordingInput&>(*neighbours.input); }
  // A display object whose order key is exactly `key`.
  void keyed(ObjectHandle handle, std::uint32_t key) {
    display_object_entry(g(), handle).order_bias = static_cast<std::int32_t>(key);
  }
  void SetUp() override {
    runtime->display.logical_width = 1280;
    runtime->display.logical_height = 720;
  }
  // A window at (100, 50) with order key 0x10 and a region of processor 1 whose areas are given.
  void window_region(std::vector<InputRegionArea> areas) {
    g().windows[kRegionWindow] = new_window_record(kRegionWindow, 400, 300, true);
    g().windows[kRegionWindow].x = 100;
    g().windows[kRegionWindow].y = 50;
    keyed(kRegionWindow, 0x10);
    InputRegion region;
    region.areas = std::move(areas);
    region.window = kRegionWindow;
    region.scope_key = 0x10;
    region.hit_key = 0x10 + kInputRegionKeyBias;
    g().input_regions[1] = std::move(region);
  }
  // A knob with key 0x100 over a target at (0, 0, 2000, 1000).
  void knob_over_everything() {
    g().knobs[kTestedKnob].target = kTestedKnobTarget;
    keyed(kTestedKnobTarget, 0x100);
    input().screen_rects[kTestedKnobTarget] = {0, 0, 2000, 1000};
  }
  std::optional<KnobHit> knob_at(float x, float y, bool enabled = true) {
    return object_under_pointer(*runtime, neighbours, x, y, kTestedKnob, kTestedKnobTarget, enabled);
  }
};

TEST_F(PointerTargets, ListOrderAndUnregisterOfTheUpperEntry) {
  const ObjectHandle a = 1, b = 2, c = 3, unkeyed = 4;
  keyed(a, 5);
  keyed(b, 9);
  keyed(c, 5);
  for (ObjectHandle h : {a, b, c, unkeyed}) register_pointer_target(g(), h);
  EXPECT_EQ(g().pointer_targets, (PointerTargetList{{9, b}, {5, c}, {5, a}, {0, unkeyed}}));

  register_pointer_target(g(), a);  // listed twice
  EXPECT_EQ(g().pointer_targets, (PointerTargetList{{9, b}, {5, a}, {5, c}, {5, a}, {0, unkeyed}}));
  unregister_pointer_target(g().pointer_targets, a);
  EXPECT_EQ(g().pointer_targets, (PointerTargetList{{9, b}, {5, c}, {5, a}, {0, unkeyed}}));
  unregister_pointer_target(g().pointer_targets, 77);
  EXPECT_EQ(g().pointer_targets.size(), 4u);
}

TEST_F(PointerTargets, RegionHitTestAreasMasksAndLinkedCorners) {
  // A 2 x 2 mask: only the top-left pixel has colour, only the bottom-right one alpha.
  const std::vector<std::uint8_t> mask = {9, 0, 0, 0, /**/ 0, 0, 0, 0, /**/ 0, 0, 0, 0, /**/ 0, 0, 0, 7};
  auto area = [](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    InputRegionArea a;
    a.offset_x = x;
    a.offset_y = y;
    a.width = w;
    a.height = h;
    return a;
  };
  InputRegionArea plain = area(10, 10, 20, 20);
  InputRegionArea disabled = plain;
  disabled.disabled = true;
  InputRegionArea alpha = area(0, 0, 2, 2);
  alpha.hit_mask = mask;
  alpha.mask_width = alpha.mask_height = 2;
  alpha.mask_mode = 2;
  InputRegionArea colour = alpha;
  colour.mask_mode = 1;
  InputRegionArea never = alpha;
  never.mask_mode = 4;
  InputRegionArea short_mask = area(0, 0, 4, 4);  // states 4 x 4, holds one pixel
  short_mask.hit_mask = std::vector<std::uint8_t>{1, 1, 1, 1};
  short_mask.mask_width = short_mask.mask_height = 4;
  InputRegionArea linked = area(0, 0, 5, 5);
  linked.linked_object = kRegionItemObject;
  window_region({plain, disabled, alpha, colour, never, short_mask, linked});
  // The linked area's corner is its item object's drawn position (300, 300) once the processor's item
  // record owns that cached image.
  g().image_cache[kRegionItemObject].hit_handle = kRegionItemObject;
  g().image_cache[kRegionItemObject].x = 300;
  g().image_cache[kRegionItemObject].y = 300;
  g().icon_input_items[{1, 1}].owned_objects = {kRegionItemObject};

  const std::uint32_t k = 0x8010;
  const struct {
    float x, y;
    std::vector<bool> hits;  // plain, disabled, alpha, colour, never, short mask, linked
  } cases[] = {
      {100, 50, {false, false, false, true, false, true, false}},  // the window's corner: top-left mask pixel
      {101, 51, {false, false, true, false, false, false, false}}, // bottom-right pixel: alpha only
      {111, 51, {false, false, false, false, false, false, false}},
      {115.9f, 65, {true, false, false, false, false, false, false}},
      {129, 79, {true, false, false, false, false, false, false}},
      {130, 79, {false, false, false, false, false, false, false}},  // the width is exclusive
      {304, 300, {false, false, false, false, false, false, true}},
      {99, 50, {false, false, false, false, false, false, false}},   // left of every corner
  };
  for (const auto& c : cases) {
    const std::vector<KeyedHit> hits = hit_test_input_regions(*runtime, neighbours, {1, c.x, c.y});
    ASSERT_EQ(hits.size(), c.hits.size()) << c.x << "," << c.y;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].key, k);
      EXPECT_EQ(hits[i].hit, c.hits[i]) << c.x << "," << c.y << " area " << i;
    }
  }
  // Without the item record the linked area keeps the window-relative corner.
  g().icon_input_items.clear();
  EXPECT_TRUE(hit_test_input_regions(*runtime, neighbours, {1, 100, 50}).back().hit);

  // An invalid pointer, one off the screen and a window that takes no hits give nothing.
  EXPECT_TRUE(hit_test_input_regions(*runtime, neighbours, {0, 110, 50}).empty());
  EXPECT_TRUE(hit_test_input_regions(*runtime, neighbours, {1, 1280, 50}).empty());
  EXPECT_TRUE(hit_test_input_regions(*runtime, neighbours, {1, -1, 50}).empty());
  runtime->display.logical_width = 0;  // unset: 1280
  EXPECT_TRUE(hit_test_input_regions(*runtime, neighbours, {1, 1280, 50}).empty());
  EXPECT_EQ(hit_test_input_regions(*runtime, neighbours, {1, 1279, 50}).size(), 7u);
  g().enabled_flags[kRegionWindow] = 0;
  EXPECT_TRUE(hit_test_input_regions(*runtime, neighbours, {1, 110, 50}).empty());
}

TEST_F(PointerTargets, KnobTestAndWhatCoversAKnob) {
  knob_over_everything();
  EXPECT_EQ(knob_at(500, 500), (KnobHit{0x100, kTestedKnob}));
  EXPECT_EQ(knob_at(500, 500, false), std::nullopt);
  EXPECT_EQ(knob_at(2000, 500), std::nullopt);  // outside the target's rectangle
  input().configuration_flag = 0;
  EXPECT_EQ(knob_at(500, 500), std::nullopt);
  input().configuration_flag = 1;

  // A pointer target above that reports a hit covers the knob; one that may not be hit, or below, does not.
  keyed(kCoveringSprite, 0x200);
  register_pointer_target(g(), kCoveringSprite);
  EXPECT_EQ(knob_at(500, 500), (KnobHit{0x100, kTestedKnob}));  // not under the pointer
  input().objects_under_pointer = {kCoveringSprite};
  EXPECT_EQ(knob_at(500, 500), std::nullopt);
  display_object_entry(g(), kCoveringSprite).alpha_multiplier = 0;
  EXPECT_EQ(knob_at(500, 500), (KnobHit{0x100, kTestedKnob}));
  display_object_entry(g(), kCoveringSprite).alpha_multiplier = 256;
  g().pointer_targets.front().order_key = 0x100;  // not above
  EXPECT_EQ(knob_at(500, 500), (KnobHit{0x100, kTestedKnob}));
  g().pointer_targets.front().order_key = 0x200;

  // With the width unset a pointer at x = 1280 skips the pointer targets but not the other checks.
  runtime->display.logical_width = 0;
  EXPECT_EQ(knob_at(1280, 500), (KnobHit{0x100, kTestedKnob}));
  acquire_input_scope(runtime->input.keyboard_scopes, 0x101);
  EXPECT_EQ(knob_at(1280, 500), std::nullopt);
  release_input_scope(runtime->input.keyboard_scopes, 0x101);
  g().pointer_targets.clear();
  runtime->display.logical_width = 1280;

  acquire_input_scope(runtime->input.keyboard_scopes, 0x100);  // equal keys do not cover
  EXPECT_EQ(knob_at(500, 500), (KnobHit{0x100, kTestedKnob}));
  acquire_input_scope(runtime->input.pointer_scopes, 0x900);  // only the first set counts
  EXPECT_EQ(knob_at(500, 500), (KnobHit{0x100, kTestedKnob}));

  input().selection_hits = {{0x300, false}, {0x50, true}};
  EXPECT_EQ(knob_at(500, 500), (KnobHit{0x100, kTestedKnob}));
  input().selection_hits = {{0x300, true}};
  EXPECT_EQ(knob_at(500, 500), std::nullopt);
  input().selection_hits.clear();

  // A region of a window with key 0x10 lies at 0x8010, above the knob's 0x100.
  InputRegionArea whole;
  whole.width = 400;
  whole.height = 300;
  window_region({whole});
  EXPECT_EQ(knob_at(500, 500), (KnobHit{0x100, kTestedKnob}));  // outside the area
  EXPECT_EQ(knob_at(150, 60), std::nullopt);
}

TEST_F(PointerTargets, ReleaseProcessorGivesBackScopeOrTargetAndItsObjects) {
  window_region({});
  InputRegion& region = g().input_regions.at(1);
  region.holds_scope = true;
  acquire_input_scopes(runtime->input, 0x10);
  acquire_input_scopes(runtime->input, 0x10);
  ensure_object_node(g(), kRegionItemObject, GraphObjectKind::Sprite);
  g().image_cache[kRegionItemObject];
  g().icon_input_items[{1, 1}].owned_objects = {kRegionItemObject};
  g().icon_input_items[{1, 1}].bitmap = kRegionWindow;
  g().icon_input_items[{1, 2}].owned_objects = {kCoveringSprite};
  g().icon_input_items[{1, 2}].bitmap = kRegionWindow;

  release_icon_input_processor(*runtime, neighbours, 1);
  EXPECT_FALSE(g().input_regions.contains(1));
  EXPECT_TRUE(runtime->input.keyboard_scopes.contains(0x10) && runtime->input.pointer_scopes.contains(0x10));  // one claim left
  EXPECT_FALSE(g().icon_input_items.contains({1, 1}));
  EXPECT_TRUE(g().icon_input_items.contains({1, 2}));
  EXPECT_FALSE(g().objects.nodes.contains(kRegionItemObject));
  EXPECT_FALSE(g().image_cache.contains(kRegionItemObject));
  EXPECT_EQ(std::ranges::count(log->calls, "remove_bitmap_text_record " + std::to_string(kRegionItemObject)), 1);

  // A region that registered its window as a pointer target takes back only its upper entry.
  window_region({});
  g().input_regions.at(1).pointer_target = true;
  g().pointer_targets = {{0x20, kRegionWindow}, {0x10, kCoveringSprite}, {0x5, kRegionWindow}};
  unregister_input_region(*runtime, 1);
  EXPECT_EQ(g().pointer_targets, (PointerTargetList{{0x10, kCoveringSprite}, {0x5, kRegionWindow}}));
  unregister_input_region(*runtime, 1);  // no region: nothing
  EXPECT_EQ(g().pointer_targets.size(), 2u);
}

TEST_F(PointerTargets, SelectionsPerGroup) {
  IconInputProcessor processor;
  processor.layout.items = {item_in_group(0), item_in_group(3)};
  processor.selections = {{1, 5}, {7, 2}, {-1, 9}};
  EXPECT_EQ(icon_input_selections(processor), (std::vector<std::int32_t>{-1, 5, -1, -1}));
  processor.layout.groups.resize(2);
  EXPECT_EQ(icon_input_selections(processor), (std::vector<std::int32_t>{-1, 5}));
  processor.layout.groups.clear();
  processor.layout.items = {item_in_group(-4)};
  EXPECT_TRUE(icon_input_selections(processor).empty());
  processor.layout.items = {item_in_group(std::numeric_limits<std::int32_t>::max())};  // a script value, bounded
  EXPECT_EQ(icon_input_selections(processor).size(), static_cast<std::size_t>(kMaxIconInputSelections));
  EXPECT_TRUE(icon_input_selections(IconInputProcessor{}).empty());
}

// A drawn 1280 x 720 window on a 1280 x 720 screen with enabled processor 3 that has an item, and its item
// record owning one object.
void full_screen_input_window(RuntimeState& runtime) {
  GraphState& g = runtime.graph;
  g.windows = {{kRegionWindow, new_window_record(kRegionWindow, 1280, 720, true)}};
  IconInputProcessor processor;
  processor.window = kRegionWindow;
  processor.layout.items = {item_in_group(0)};
  g.icon_inputs = {{3, processor}};
  g.icon_input_items.clear();
  g.icon_input_items[{1, 3}].owned_objects = {kRegionItemObject};
  g.icon_input_items[{1, 3}].bitmap = kRegionWindow;
  g.enabled_flags.clear();
  runtime.messages.current_message_window.reset();
  runtime.display.logical_width = 1280;
  runtime.display.logical_height = 720;
}

TEST_F(PointerTargets, FullScreenInputWindow) {
  full_screen_input_window(*runtime);
  EXPECT_TRUE(window_input_active(*runtime));
  EXPECT_EQ(group_member_counter_sum(g().icon_input_items, kRegionWindow), 1u);

  const struct {
    const char* name;
    void (*change)(RuntimeState&);
  } cases[] = {
      {"1279 wide", [](RuntimeState& r) { r.graph.windows.at(kRegionWindow).view_width = 1279; }},
      {"message window", [](RuntimeState& r) { r.messages.current_message_window = kRegionWindow; }},
      {"processor disabled", [](RuntimeState& r) { r.graph.enabled_flags[3] = 0; }},
      {"no items", [](RuntimeState& r) { r.graph.icon_inputs.at(3).layout.items.clear(); }},
      {"other window", [](RuntimeState& r) { r.graph.icon_inputs.at(3).window = 5; }},
      {"no owned objects", [](RuntimeState& r) { r.graph.icon_input_items.at({1, 3}).owned_objects.clear(); }},
      {"items on another bitmap", [](RuntimeState& r) { r.graph.icon_input_items.at({1, 3}).bitmap = 9; }},
      {"hidden", [](RuntimeState& r) { r.graph.windows.at(kRegionWindow).shown = 0; }},
      {"taller screen", [](RuntimeState& r) { r.display.logical_height = 721; }},
  };
  for (const auto& c : cases) {
    full_screen_input_window(*runtime);
    c.change(*runtime);
    EXPECT_FALSE(window_input_active(*runtime)) << c.name;
  }
  // A view extent not above 0 shows the whole surface; an unset screen counts as 1 x 1 here; another
  // window being the message window does not matter.
  full_screen_input_window(*runtime);
  g().windows.at(kRegionWindow).view_width = 0;
  runtime->display.logical_width = 0;
  runtime->messages.current_message_window = kRegionWindow + 1;
  EXPECT_TRUE(window_input_active(*runtime));
}

}  // namespace
}  // namespace quillmere::app
