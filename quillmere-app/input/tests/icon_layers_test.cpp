// Control layers and the visual state: layers made once per unchanged layout, rebuilt with new handles,
// their origins and depths, the layout-only set a processor replaces, item states, and each layer's
// chosen bitmap, depth scale and the rewrite of changed layers only.

#include <gtest/gtest.h>

#include "quillmere-app/input/src/control_layers.hpp"
#include "quillmere-app/input/src/icon_visuals.hpp"
#include "quillmere-app/input/tests/icon_input_test_support.hpp"

namespace quillmere::app {
namespace {

using testing::IconFixture;
using testing::icon_group;
using testing::icon_item;
using testing::icon_layout;
using testing::kIconWindow;

// Returns a copy, so handles taken before a rebuild can be compared with those after it. Throws
// when the processor has no layers recorded.
std::set<ObjectHandle> processor_layers(IconFixture& f, std::int32_t processor) {
  return f.g().icon_input_items.at({kProcessorOwner, processor}).owned_objects;
}

TEST(ControlLayers, BuiltOnceAndRebuiltWhole) {
  IconFixture f;
  f.window();
  f.picture(5, 8, 8);
  f.processor(1);
  // Bitmap 6 has no picture yet, so the middle item gets no layer: three items give a count of 2
  // and the handles 1 and 2.
  const IconInputLayout layout = icon_layout({}, {icon_item(0, 0, 0, 5), icon_item(0, 1, 1, 6), icon_item(0, 2, 2, 5)});
  EXPECT_EQ(configure_control_surfaces(f.runtime, f.graph, kProcessorOwner, 1, kIconWindow, layout), 2);
  const std::set<ObjectHandle> first = processor_layers(f, 1);
  EXPECT_EQ(first, (std::set<ObjectHandle>{1, 2}));
  // Layout and pictures are as before, so the call returns the count of the standing layers. The
  // handle counter still at 3 shows that none were made and dropped on the way.
  EXPECT_EQ(configure_control_surfaces(f.runtime, f.graph, kProcessorOwner, 1, kIconWindow, layout), 2);
  EXPECT_EQ(processor_layers(f, 1), first) << "an unchanged layout keeps its layers";
  EXPECT_EQ(f.g().next_generated_object, 3);

  // The new picture alone makes the middle item showable. The set is then replaced, not extended:
  // 3, 4 and 5 are new handles and 1 and 2 leave the cache, so a handle kept across a rebuild no
  // longer names a layer.
  f.picture(6, 8, 8);
  EXPECT_EQ(configure_control_surfaces(f.runtime, f.graph, kProcessorOwner, 1, kIconWindow, layout), 3);
  EXPECT_EQ(processor_layers(f, 1), (std::set<ObjectHandle>{3, 4, 5}));
  EXPECT_FALSE(f.g().image_cache.contains(1));
  EXPECT_FALSE(f.g().image_cache.contains(2));
  EXPECT_EQ(f.g().icon_input_items.at({kProcessorOwner, 1}).visible_items, (std::set<std::int32_t>{0, 1, 2}));
}

TEST(ControlLayers, OriginsDepthsAndStates) {
  struct Case {
    const char* name;
    bool base;
    std::int32_t flags;
    float x, y;
    std::int32_t depth;
  };
  // Each case puts the item at (10, 20) with ordinal 3 and enabled depth 9, in a window whose
  // valid region starts at (100, 50). A base layout adds that corner, giving (110, 70); the others
  // keep (10, 20). The depth is the ordinal without flags, y with 0x02, and the enabled depth when
  // 0x10 is set too.
  const std::vector<Case> cases{
      {"base item on the valid region", true, 0, 110, 70, 3},
      {"extended item stays", false, 0, 10, 20, 3},
      {"flag 0x02: y is the depth", false, 0x02, 10, 20, 20},
      {"flags 0x12: enabled depth", false, 0x12, 10, 20, 9},
  };
  for (const Case& c : cases) {
    IconFixture f;
    f.window(100, 50);
    f.picture(5, 8, 6);
    IconInputItem item = icon_item(0, 0, 3, 5, 10, 20);
    item.enabled_depth = 9;
    item.flags = c.flags;
    configure_control_surfaces(f.runtime, f.graph, kProcessorOwner, 1, kIconWindow, icon_layout({}, {item}, c.base));
    const ObjectImageCacheEntry& entry = f.g().image_cache.at(1);
    EXPECT_EQ(std::tuple(entry.x, entry.y, entry.priority, entry.width, entry.height),
              std::tuple(c.x, c.y, c.depth, 8.0f, 6.0f)) << c.name;
    EXPECT_EQ(std::tuple(entry.binding_kind, entry.window_binding, entry.item_position, entry.visible),
              std::tuple(1, std::optional<ObjectHandle>(kIconWindow), 0, std::uint8_t{1})) << c.name;
  }

  IconFixture f;  // a disabled item state, and the layers that show an item
  f.window();
  f.picture(5, 8, 8);
  IconInputProcessor& p = f.processor(1, true);
  p.layout = icon_layout({icon_group(0)}, {icon_item(0, 0, 0, 5), icon_item(0, 1, 1, 5)}, false);
  // The state is set before the layers are made. A state of 0 hides the item's layer but does not
  // drop it, so handle 2 exists and the lookup by group and item still finds it.
  p.item_states[{0, 1}] = 0;
  configure_control_surfaces(f.runtime, f.graph, kProcessorOwner, 1, kIconWindow, p.layout);
  EXPECT_EQ(f.g().image_cache.at(2).visible, 0);
  EXPECT_EQ(matching_icon_item(f.g(), 1, 0, 1), (std::vector<ObjectHandle>{2}));
  EXPECT_TRUE(matching_icon_item(f.g(), 1, 0, 2).empty()) << "no such item";
}

TEST(ControlLayers, AProcessorReplacesTheWindowsLayoutOnlyLayers) {
  IconFixture f;
  f.window();
  f.picture(5, 8, 8);
  const IconInputLayout layout = icon_layout({}, {icon_item(0, 0, 0, 5)});
  configure_surface_controls(f.runtime, f.graph, kIconWindow, layout);
  ASSERT_TRUE(f.g().icon_input_items.contains({kSurfaceOwner, kIconWindow}));
  EXPECT_TRUE(f.g().image_cache.contains(1));
  // Processor 4 uses the same window, so the window's own layers must go, or the item would have
  // two. Even with an equal layout the old layer is not taken over: handle 1 is removed once and
  // the new layer gets handle 2.
  configure_control_surfaces(f.runtime, f.graph, kProcessorOwner, 4, kIconWindow, layout);
  EXPECT_FALSE(f.g().icon_input_items.contains({kSurfaceOwner, kIconWindow}));
  EXPECT_FALSE(f.g().image_cache.contains(1));
  EXPECT_EQ(processor_layers(f, 4), (std::set<ObjectHandle>{2}));
  EXPECT_EQ(std::count(f.log->calls.begin(), f.log->calls.end(), "remove_object_node 1"), 1);
}

// The scale is cut to whole 1/65536 steps and uses half the screen width hw, here 640. A far item
// (d > 0) gets hw / (hw + d), so 640 gives 640 / 1280 = 0.5. A near one (d < 0) gets (hw - d) /
// hw, so -640 gives 1280 / 640 = 2.
TEST(IconVisuals, DepthScale) {
  EXPECT_EQ(icon_depth_scale(0, 1280, 720), 1.0f);
  EXPECT_EQ(icon_depth_scale(640, 1280, 720), 0.5f);
  EXPECT_EQ(icon_depth_scale(-640, 1280, 720), 2.0f);
  EXPECT_EQ(icon_depth_scale(640, 0, 720), 0.5f) << "an unset screen counts as 1280 x 720";
  EXPECT_EQ(icon_depth_scale(-5, 1, 1), 1.0f) << "half width 0 has no scale for a near item";
  // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int.
  // For the same reason hw - d has to be computed in 64 bits.
  EXPECT_EQ(icon_depth_scale(-2147483647 - 1, 1280, 720), static_cast<float>((640 + 2147483648LL) * 65536 / 640) / 65536.0f);
  EXPECT_EQ(icon_depth_scale(2147483647, 1280, 720), 0.0f) << "hw + d past the i32 range divides, not wraps";
  EXPECT_EQ(icon_depth_scale(65536 - 640, 1280, 720), 640.0f / 65536.0f);

  IconFixture f;
  f.runtime.display.logical_width = 1280;
  f.runtime.display.logical_height = 720;
  f.window();
  f.picture(5, 8, 8);
  IconInputProcessor& p = f.processor(1, true);
  p.layout = icon_layout({}, {icon_item(0, 0, 0, 5, 1000, 100), icon_item(0, 1, 1, 5, 1000, 100)}, false);
  configure_control_surfaces(f.runtime, f.graph, kProcessorOwner, 1, kIconWindow, p.layout);
  p.item_depths = {{{0, 0}, 640}, {{0, 1}, -640}};
  update_icon_input_visual_state(f.runtime, f.graph, f.hooks, 1);
  const ObjectImageCacheEntry& far = f.g().image_cache.at(1);
  const ObjectImageCacheEntry& near = f.g().image_cache.at(2);
  // Positions scale about the screen's middle (640, 360). Far: 640 + 360 * 0.5 = 820 and 360 - 260
  // * 0.5 = 230. Near: 640 + 360 * 2 = 1360 and 360 - 260 * 2 = -160.
  EXPECT_EQ(std::tuple(far.x, far.y, far.scale_x, far.scale_y), std::tuple(820.0f, 230.0f, 0.5f, 0.5f));
  EXPECT_EQ(std::tuple(near.x, near.y, near.scale_x), std::tuple(1360.0f, -160.0f, 2.0f));
}

TEST(IconVisuals, ChosenBitmaps) {
  struct Case {
    const char* name;
    bool extended;
    bool selected, hovered;
    std::int32_t hover_bitmap, hover_selected_bitmap;
    std::int32_t shown;
  };
  // Bitmaps: 5 normal, 6 selected, 7 hover, 8 hover-and-selected, 9 without a picture.
  const std::vector<Case> cases{
      {"base: hover on the selected item keeps it selected", false, true, true, 7, -1, 6},
      {"base: hover on another item", false, false, true, 7, -1, 7},
      {"hover bitmap -1 keeps the normal one", false, false, true, -1, -1, 5},
      {"extended: hover and selected", true, true, true, 7, 8, 8},
      {"extended: no hover-and-selected bitmap", true, true, true, 7, -1, 6},
      {"a chosen bitmap without a picture falls back", false, false, true, 9, -1, 5},
      {"nothing", true, false, false, 7, 8, 5},
  };
  for (const Case& c : cases) {
    IconFixture f;
    f.window();
    // Each picture is as wide as its bitmap number, so the layer's width tells below which bitmap
    // it shows. Bitmap 9 gets no picture, which the fallback case needs.
    for (std::int32_t b : {5, 6, 7, 8}) f.picture(b, static_cast<std::uint32_t>(b), 4);
    IconInputProcessor& p = f.processor(1, c.extended);
    IconInputItem item = icon_item(0, 0, 0, 5);
    item.selected_bitmap = 6;
    item.hover_bitmap = c.hover_bitmap;
    item.hover_selected_bitmap = c.hover_selected_bitmap;
    p.layout = icon_layout({icon_group(0)}, {item}, !c.extended);
    configure_control_surfaces(f.runtime, f.graph, kProcessorOwner, 1, kIconWindow, p.layout);
    // Selection and hover are set once the layer exists, so the update has to exchange its
    // picture. On a selected item a base processor ignores hover, while an extended one prefers
    // the hover-and-selected bitmap and takes the selected one when that is -1.
    if (c.selected) p.selections[0] = 0;
    if (c.hovered) std::tie(p.hover_valid, p.hover_group, p.hover_item) = std::tuple(1, 0, 0);
    const std::vector<IconItemVisual> visuals = icon_item_visuals(f.runtime, 1);
    ASSERT_EQ(visuals.size(), 1u) << c.name;
    EXPECT_EQ(visuals[0].bitmap, c.shown) << c.name;
    EXPECT_EQ(std::pair(visuals[0].selected, visuals[0].hovered), std::pair(c.selected, c.hovered)) << c.name;
    update_icon_input_visual_state(f.runtime, f.graph, f.hooks, 1);
    EXPECT_EQ(f.g().image_cache.at(1).width, static_cast<float>(c.shown)) << c.name;
  }
}

TEST(IconVisuals, ASecondUpdateRewritesNothing) {
  IconFixture f;
  f.window();
  f.picture(5, 8, 8);
  f.picture(7, 8, 8);
  f.runtime.messages.text_records[7] = BitmapText{};  // a rewrite duplicates this text onto the layer
  IconInputProcessor& p = f.processor(1);
  IconInputItem item = icon_item(0, 0, 0, 5);
  item.hover_bitmap = 7;
  p.layout = icon_layout({}, {item});
  configure_control_surfaces(f.runtime, f.graph, kProcessorOwner, 1, kIconWindow, p.layout);
  std::tie(p.hover_valid, p.hover_group, p.hover_item) = std::tuple(1, 0, 0);
  std::int32_t synced = 0;
  // The processor number is 1, so the sum equals the number of calls.
  f.hooks.sync_processor_surfaces = [&](RuntimeState&, std::int32_t processor) { synced += processor; };
  const auto duplications = [&] {
    return std::count(f.log->calls.begin(), f.log->calls.end(), "attach_sprite_node 1 0 0");
  };
  // Counted first because making the layer may log the same call; the checks use the difference.
  const auto before = duplications();
  update_icon_input_visual_state(f.runtime, f.graph, f.hooks, 1);
  EXPECT_EQ(duplications(), before + 1);
  EXPECT_EQ(f.runtime.messages.text_records.at(1).target, kIconWindow) << "the copied text follows the window";
  update_icon_input_visual_state(f.runtime, f.graph, f.hooks, 1);
  EXPECT_EQ(duplications(), before + 1) << "nothing changed, nothing rewritten";
  EXPECT_EQ(synced, 2) << "each update first lets the surfaces catch up";
}

}  // namespace
}  // namespace quillmere::app
