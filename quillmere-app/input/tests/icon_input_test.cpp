// Icon-input configuration: base sizes from pictures, the current group and selections, the reset of an
// identical reconfigure, the legacy title mirror, the input region and the hover after configuration.

#include <gtest/gtest.h>

#include "quillmere-app/input/src/icon_input.hpp"
#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/tests/icon_input_test_support.hpp"

namespace quillmere::app {
namespace {

using testing::IconFixture;
using testing::icon_group;
using testing::icon_item;
using testing::icon_layout;
using testing::kIconWindow;

TEST(IconInputConfiguration, BaseItemsTakeTheirPicturesSize) {
  IconInputLayout layout = icon_layout({}, {icon_item(0, 0, 0, 5), icon_item(0, 1, 1, 6)});
  layout.items[0].height = 7;  // a side already set stays
  // A width of 0 means not yet set, so this item starts with one side to fill and one to keep.
  layout.items[0].width = 0;
  // Sides are rounded to the nearest whole number: 31.5 becomes 32 and 20.49 becomes 20. Picture 6
  // has no size here, so item 1 stays at 0 x 0.
  const IconImageSize sizes = [](std::int32_t bitmap) -> std::optional<std::pair<float, float>> {
    if (bitmap == 5) return std::pair{31.5f, 20.49f};
    return std::nullopt;
  };
  // Copied before the first fill, so it has the same unset width and differs from `layout` in
  // base_layout alone.
  IconInputLayout extended = layout;
  extended.base_layout = 0;
  fill_base_item_sizes(layout, sizes);
  EXPECT_EQ(std::pair(layout.items[0].width, layout.items[0].height), std::pair(32, 7));
  layout.items[0].height = 0;
  fill_base_item_sizes(layout, sizes);
  EXPECT_EQ(std::pair(layout.items[0].width, layout.items[0].height), std::pair(32, 20));
  EXPECT_EQ(std::pair(layout.items[1].width, layout.items[1].height), std::pair(0, 0)) << "no picture";
  fill_base_item_sizes(extended, sizes);
  EXPECT_EQ(extended.items[0].width, 0) << "extended layouts give their own sizes";

  IconFixture f;
  f.picture(5, 4, 4);
  // Picture 5 is stored in this fixture and picture 6 is not, so the text lists the second item
  // alone: ordinal 1, group 0, index 1, resource 6.
  EXPECT_EQ(icon_missing_image_text(f.g(), layout), "ord=1/g0/i1 res=6");
}

// An initial group outside the layout's groups becomes -1, so 5 is lost with three groups; without
// groups it is kept as given. A group's current item must be below its item count: group 0 has two
// items, so 1 is recorded and 2 is not. A current item of -1 leaves the group without a selection.
TEST(IconInputConfiguration, CurrentGroupAndSelections) {
  struct Case {
    const char* name;
    std::vector<IconInputGroup> groups;
    std::int32_t initial_group;
    std::int32_t current_group;
    std::map<std::int32_t, std::int32_t> selections;
  };
  const std::vector<IconInputItem> items{icon_item(0, 0, 0, 1), icon_item(0, 1, 1, 1), icon_item(1, 0, 2, 1)};
  const std::vector<Case> cases{
      {"initial group past three groups", {icon_group(0), icon_group(1), icon_group(2)}, 5, -1, {}},
      {"no groups keeps the value", {}, 5, 5, {}},
      {"current item equal to the item count", {icon_group(0, -1, 2), icon_group(1, -1, 0)}, 1, 1, {{1, 0}}},
      {"current items inside their groups", {icon_group(0, -1, 1), icon_group(1, -1, -1)}, 0, 0, {{0, 1}}},
  };
  for (const Case& c : cases) {
    IconFixture f;
    f.processor(1);
    IconInputLayout layout = icon_layout(c.groups, items);
    layout.initial_group = c.initial_group;
    f.configure(1, layout);
    const IconInputProcessor& p = f.g().icon_inputs.at(1);
    EXPECT_EQ(p.current_group, c.current_group) << c.name;
    EXPECT_EQ(p.selections, c.selections) << c.name;
    // After configuring, -1 in state_group and state_item means no item, while running and hover
    // tracking are switched on.
    EXPECT_EQ((std::tuple(p.state_group, p.state_item, p.running, p.hover_tracking)), std::tuple(-1, -1, 1, 1)) << c.name;
  }
  IconFixture f;  // without groups the selected items are recorded
  IconInputLayout layout = icon_layout({}, items);
  // items[2] is item 0 of group 1, so its mark becomes the selection 0 under group 1.
  layout.items[2].selected = 1;
  f.configure(4, layout);
  EXPECT_EQ(f.g().icon_inputs.at(4).selections, (std::map<std::int32_t, std::int32_t>{{1, 0}}));
  EXPECT_EQ(f.g().icon_inputs.at(4).window, 0) << "an unknown handle gets a record without a window";
}

TEST(IconInputConfiguration, AnIdenticalReconfigureStillResets) {
  IconFixture f;
  // The region lines are counted in the debug ring, so it has to be enabled before the first
  // configure.
  f.runtime.graph_calls.debug_ring_enabled = true;
  f.window();
  f.picture(5, 8, 8);
  f.processor(1, true);
  const IconInputLayout layout = icon_layout({icon_group(0, -1, 0)}, {icon_item(0, 0, 0, 5), icon_item(0, 1, 1, 5)});
  const auto region_lines = [&] {
    return std::count_if(f.runtime.graph_calls.debug_ring.begin(), f.runtime.graph_calls.debug_ring.end(),
                         [](const std::string& line) { return line.starts_with("input object #1 region["); });
  };
  f.configure(1, layout);
  EXPECT_EQ(region_lines(), 2);
  IconInputProcessor& p = f.g().icon_inputs.at(1);
  // These fields are set to values the layout would not give, so that a reset can be seen; the
  // selection, for one, must go from 1 back to the group's current item 0. Erasing the region
  // shows in the same way that the second call builds it anew.
  p.events.push_back({kIconEventState, 1, 2});
  p.selections = {{0, 1}};
  p.item_states[{0, 1}] = 0;
  p.item_depths[{0, 1}] = 9;
  p.word_a = 1;
  f.g().input_regions.erase(1);
  f.configure(1, layout);
  // Looked up again rather than read through `p`, so the test does not depend on the record
  // staying in place across configure.
  const IconInputProcessor& again = f.g().icon_inputs.at(1);
  EXPECT_TRUE(again.events.empty());
  EXPECT_EQ(again.selections, (std::map<std::int32_t, std::int32_t>{{0, 0}}));
  EXPECT_TRUE(again.item_states.empty());
  EXPECT_TRUE(again.item_depths.empty());
  EXPECT_EQ(again.word_a, 0);
  EXPECT_TRUE(f.g().input_regions.contains(1));
  EXPECT_EQ(region_lines(), 2) << "the per-item lines are written for a changed layout only";
}

TEST(IconInputConfiguration, LegacyTitleControlsMirror) {
  struct Case {
    const char* name;
    std::uint8_t title_active;
    std::uint8_t child_open;
    bool legacy;
    std::vector<std::int32_t> controls;  // ids after configuring
  };
  const std::vector<Case> cases{
      {"variable 1 mirrors", 1, 0, true, {1, 704, 6154}},
      {"any other value removes the mirrors", 1, 0, false, {1}},
      {"departed title changes nothing", 0, 0, true, {1, 99}},
      {"open child window changes nothing", 1, 1, true, {1, 99}},
  };
  for (const Case& c : cases) {
    IconFixture f;
    f.runtime.input.title_ui_active = c.title_active;
    f.runtime.input.title_child_window_open = c.child_open;
    f.runtime.switches.legacy_title_controls = c.legacy;
    // Control 1 is the title's own and stays in each case. Control 99 is a leftover mirror: it
    // goes when mirrors are rebuilt or removed, and stays when the title has departed or a child
    // window is open.
    f.runtime.input.title_controls[1] = TitleControl{.id = 1, .title = 1};
    f.runtime.input.title_controls[99] = TitleControl{.id = 99, .mirrored = 1};
    IconInputLayout layout = icon_layout({}, {icon_item(0, 0, 0, 5, 10, 20), icon_item(0, 1, 1, 5),
                                              icon_item(0, 4, 2, 6, 30, 40)});
    for (IconInputItem& item : layout.items) item.width = item.height = 16;
    // Depth 0 disables this item, so three items give two mirrors: 704 for index 4 and 6154 for
    // index 0.
    layout.items[1].enabled_depth = 0;
    layout.items[2].hover_bitmap = -1;
    layout.items[2].selected_bitmap = 8;
    f.configure(7, layout);
    std::vector<std::int32_t> ids;
    for (const auto& [id, control] : f.runtime.input.title_controls) ids.push_back(id);
    EXPECT_EQ(ids, c.controls) << c.name;
    if (c.controls.size() == 3) {
      const TitleControl& second = f.runtime.input.title_controls.at(704);
      EXPECT_EQ(second, (TitleControl{704, 7, 4, 30, 40, 16, 16, 1, 1, 6, 8, 1})) << "hover falls back to selected";
    }
  }
  EXPECT_EQ(mirrored_title_control_id(7, 7), 6184);
  EXPECT_EQ(mirrored_title_control_id(30000000, 3), 6174);
  // 2147483647 is the largest signed 32-bit value: an id too large for it is capped instead of
  // wrapping round.
  EXPECT_EQ(mirrored_title_control_id(30000000, 8), 2147483647) << "saturating";
  // Cut to 16 bits, 0x10002 is 2, so this is the id of index 2.
  EXPECT_EQ(mirrored_title_control_id(7, 0x10002), 6169) << "the index as u16";
}

TEST(IconInputConfiguration, InputRegionEntriesAndClaims) {
  IconFixture f;
  f.window(100, 50);
  f.picture(5, 20, 10);
  f.picture(6, 4, 4);
  f.processor(1);
  // Item 1 names picture 77, which is not stored, so ordinals 0 and 2 remain in the region.
  IconInputLayout layout = icon_layout({}, {icon_item(0, 0, 0, 5, 10, 20), icon_item(0, 1, 1, 77),
                                            icon_item(0, 2, 2, 5, 1, 2)});
  layout.items[2].mask_bitmap = 6;
  layout.root_word_3 = 1;
  f.g().bitmap_mask_modes[6] = 3;
  f.configure(1, layout);
  const InputRegion& region = f.g().input_regions.at(1);
  ASSERT_EQ(region.areas.size(), 2u) << "an item without a picture takes no part";
  // Base entries are placed with the window's position added: 100 + 10 and 50 + 20 give (110, 70).
  // No mode is stored for picture 5, and the entry comes out with mode 2.
  EXPECT_EQ(std::tuple(region.areas[0].offset_x, region.areas[0].offset_y, region.areas[0].width,
                       region.areas[0].height, region.areas[0].ordinal, region.areas[0].mask_mode),
            std::tuple(110, 70, 20, 10, 0, 2u));
  // The mask width of 4 comes from picture 6, not from the 20 of the drawn picture, and mode 3 is
  // the one stored for that mask above.
  EXPECT_EQ(std::tuple(region.areas[1].ordinal, region.areas[1].mask_mode, region.areas[1].mask_width), std::tuple(2, 3u, 4u));
  EXPECT_TRUE(region.areas[1].hit_mask.has_value());
  EXPECT_TRUE(region.holds_scope);
  EXPECT_EQ(region.hit_key, 0x8000u);
  EXPECT_EQ(f.runtime.input.keyboard_scopes.at(0), 1u);

  // Extended: a disabled item takes part, inactive, as does one without a mask; the window joins the
  // pointer-region list instead of claiming scopes.
  f.processor(2, true);
  IconInputLayout extended = icon_layout({}, {icon_item(0, 0, 0, 5, 10, 20), icon_item(0, 1, 1, 5)}, false);
  extended.items[0].enabled_depth = 0;
  extended.items[1].mask_bitmap = -2;
  extended.root_word_4 = 1;
  f.configure(2, extended);
  const InputRegion& second = f.g().input_regions.at(2);
  ASSERT_EQ(second.areas.size(), 2u);
  // An extended entry keeps the item's own (10, 20), without the window's position that the base
  // processor's entry had added. Inactive entries stay in the list and are marked, so the count is
  // still two.
  EXPECT_EQ(std::tuple(second.areas[0].offset_x, second.areas[0].offset_y, second.areas[0].disabled,
                       second.areas[1].disabled),
            std::tuple(10, 20, true, true));
  EXPECT_TRUE(second.pointer_target);
  EXPECT_EQ(f.g().pointer_targets, (PointerTargetList{{0, kIconWindow}}));
  f.configure(2, extended);
  EXPECT_EQ(f.g().pointer_targets.size(), 1u) << "the old region left the list first";

  // The comparison is strict: a region with key 0x40 is above 0x3F but not above 0x40 itself.
  f.g().input_regions.at(2).scope_key = 0x40;
  EXPECT_TRUE(icon_input_region_above(f.g(), 0x3F));
  EXPECT_FALSE(icon_input_region_above(f.g(), 0x40));
  f.g().icon_inputs.at(2).enabled = 0;
  EXPECT_FALSE(icon_input_region_above(f.g(), 0x3F)) << "a disabled processor's region does not count";
}

TEST(IconInputConfiguration, HoverAfterConfiguration) {
  struct Case {
    const char* name;
    bool extended;
    std::int32_t flags;
    std::int32_t hover_bitmap;
    std::vector<IconInputEvent> events;
  };
  // 0x00010002 packs the hit item, with group 1 in the high half and index 2 in the low half. The
  // last word is 1 when the item has a hover bitmap and 0 when that is -1.
  const std::vector<Case> cases{
      {"base with a hover bitmap", false, 0, 9, {{kIconEventHover, 0x00010002, 1}}},
      {"no hover bitmap", false, 0, -1, {{kIconEventHover, 0x00010002, 0}}},
      {"extended item that asks for no event", true, 0x04, 9, {}},
  };
  for (const Case& c : cases) {
    IconFixture f;
    f.processor(1, c.extended);
    f.runtime.input.pointer_position = FramePoint{5, 5};
    IconInputItem hit = icon_item(1, 2, 0, 5);
    hit.flags = c.flags;
    hit.hover_bitmap = c.hover_bitmap;
    // The hook answers with the same hit at any position, so the case needs no window or pictures.
    // It has to be in place before configure, which works out the hover within that call.
    f.hooks.hit_test_icon_input_items = [&](RuntimeState&, std::int32_t, float, float) {
      return std::optional<IconItemHit>(IconItemHit{hit, 1, 1});
    };
    f.configure(1, icon_layout({}, {hit}, !c.extended));
    const IconInputProcessor& p = f.g().icon_inputs.at(1);
    EXPECT_EQ(std::vector<IconInputEvent>(p.events.begin(), p.events.end()), c.events) << c.name;
    // The hover fields are filled in for the case without an event too: the flag holds back the
    // event, not the tracking.
    EXPECT_EQ(std::tuple(p.hover_valid, p.hover_group, p.hover_item, p.hit_valid), std::tuple(1, 1, 2, 1)) << c.name;
  }
  IconFixture f;  // without a known pointer nothing is tested
  f.hooks.hit_test_icon_input_items = [](RuntimeState&, std::int32_t, float, float) -> std::optional<IconItemHit> {
    // The lambda returns a value, so a fatal assertion, which leaves with a plain return, would
    // not compile here; ADD_FAILURE records the failure and goes on.
    ADD_FAILURE() << "no pointer, no hit test";
    return std::nullopt;
  };
  f.configure(1, icon_layout({}, {icon_item(0, 0, 0, 5)}));
  EXPECT_EQ(f.g().icon_inputs.at(1).hover_valid, 0);
}

TEST(IconInputConfiguration, DescriptorsBecomeLayouts) {
  vm::GraphInputDescriptor descriptor;
  descriptor.groups = {vm::GraphInputGroup{3, 0, 1, 7, 2, true, false, true}};
  vm::GraphInputRegion region;
  region.serial = 4;
  region.enabled = 9;
  region.mask_resource = -2;
  region.hover_selected_resource = 12;
  region.current = true;
  region.current_selection_hit_excluded = true;
  descriptor.regions = {region};
  // Eight different numbers show that each word lands in its own field. The 7 goes to
  // pointer_disable_word, while pointer_enabled comes from pointer_input_enabled and not from that
  // word.
  descriptor.root_words = {1, 2, 3, 4, 5, 6, 7, 8};
  descriptor.compact = 0;
  descriptor.pointer_input_enabled = false;
  const IconInputLayout layout = icon_input_layout_of(descriptor);
  EXPECT_EQ(layout.groups[0], (IconInputGroup{3, 0, 1, 7, 2, 1, 0, 1}));
  // `enabled` is carried over as a depth, so 9 stays 9 rather than becoming 1, while the two bool
  // marks turn into 1.
  EXPECT_EQ(std::tuple(layout.items[0].ordinal, layout.items[0].enabled_depth, layout.items[0].mask_bitmap,
                       layout.items[0].hover_selected_bitmap, layout.items[0].selected,
                       layout.items[0].current_hit_excluded),
            std::tuple(4, 9, -2, 12, 1, 1));
  EXPECT_EQ(std::tuple(layout.initial_group, layout.root_word_3, layout.root_word_4, layout.suppress_physical_actions,
                       layout.action_map_mode, layout.root_word_7, layout.pointer_disable_word, layout.root_word_9),
            std::tuple(1, 2, 3, 4, 5, 6, 7, 8));
  EXPECT_EQ(layout.base_layout, 0);
  EXPECT_EQ(layout.pointer_enabled, 0);
  const IconInputLayout empty = icon_input_layout_of(vm::GraphInputDescriptor{});
  EXPECT_EQ(empty, IconInputLayout{}) << "the empty layout: no groups, not base, pointer on";
}

}  // namespace
}  // namespace quillmere::app
