// The title images: their preload and activation, the clean-up of their layers on departure, and the
// draw-item filter that hides title images, message skins, the caret and stale pictures.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-app/input/src/title_controls.hpp"
#include "quillmere-app/input/src/title_images.hpp"

namespace quillmere::app {
namespace {

constexpr ObjectHandle kTitleWindow = static_cast<ObjectHandle>(0xB0000001u);
// The keys "runtime:sprite-mask:40" and "runtime:background-effect:40" in the table below spell
// this number out, so changing the handle means changing those strings too.
constexpr ObjectHandle kSprite = 40;

struct TitleImageFixture : testing::GraphFixture {
  testing::RecordingMessages& message_ui() { return *messages; }
  // The downcast is unchecked. It holds as long as the fixture puts a RecordingScenario into
  // neighbours.scenario.
  testing::RecordingScenario& scenario() { return static_cast<testing::RecordingScenario&>(*neighbours.scenario); }
  InputState& input() { return runtime->input; }
  GraphState& g() { return runtime->graph; }
  bool visible(ObjectHandle handle, const ObjectImageCacheEntry& entry) {
    return draw_item_visible(*runtime, neighbours, handle, entry);
  }
  // Leaves `visible` at its default, which counts as visible: the "a plain picture" row passes
  // such an entry unchanged and expects true. Rows that need a hidden entry clear the field
  // themselves.
  static ObjectImageCacheEntry entry(std::string name, std::optional<ObjectHandle> owner = std::nullopt) {
    ObjectImageCacheEntry e;
    e.image_key = std::move(name);
    e.owner = owner;
    e.width = e.height = 10;
    return e;
  }
  // A drawn window on the whole 1280 x 720 screen whose enabled processor has an item with one layer:
  // a window that takes icon input.
  void full_screen_input_window() {
    constexpr ObjectHandle kInputWindow = static_cast<ObjectHandle>(0xB0000002u);
    g().windows.insert_or_assign(kInputWindow, new_window_record(kInputWindow, 1280, 720, true));
    IconInputProcessor processor;
    processor.window = kInputWindow;
    processor.layout.items.emplace_back();
    // The processor's key 3 is also the second half of the {1, 3} key under which its item is
    // stored. The two must agree for the item to belong to this processor.
    g().icon_inputs.insert_or_assign(3, processor);
    g().icon_input_items[{1, 3}].owned_objects = {900};
    g().icon_input_items[{1, 3}].bitmap = kInputWindow;
    // The logical screen gets the same 1280 x 720 as the window above, so the window covers all of
    // it. A larger screen here would leave part of it outside the window.
    runtime->display.logical_width = 1280;
    runtime->display.logical_height = 720;
  }
  // Registers the control but does not enable it. Enabling is a separate insert into the message
  // UI's enabled_controls, which lets the table test the same button both enabled and disabled.
  void message_button(std::int32_t id) {
    TitleControl control;
    control.id = id;
    control.owner = kMessageControlOwner;
    input().title_controls.insert_or_assign(id, control);
  }
};

// Each row names a handle, a cache entry, an optional change to the runtime state and the answer
// expected of the filter. Entries shared by several rows are built once above the table and copied
// into it.
TEST(TitleImageVisibility, Table) {
  struct Case {
    const char* what;
    ObjectHandle handle;
    ObjectImageCacheEntry entry;
    std::function<void(TitleImageFixture&)> setup;
    bool visible;
  };
  using F = TitleImageFixture;
  const auto title = F::entry("sysgrp.arc:SGTitle000000");
  auto anchored_title = title;
  // This binds the entry to the window without creating the window. The row that adds
  // `with_window` expects the image to survive the departure, while the row without it expects
  // false even on the title screen.
  anchored_title.window_binding = kTitleWindow;
  auto hidden = F::entry("a.arc:x");
  hidden.visible = 0;
  auto button = F::entry("sysgrp.arc:SGMsgWnd000000");
  // The 5001 matches the id given to message_button and to enabled_controls. With no control
  // registered under it, the same entry is expected to stay visible.
  button.hit_handle = 5001;
  const auto departed = [](F& f) { f.input().title_departed = 1; };
  const auto with_window = [](F& f) {
    f.g().windows.insert_or_assign(kTitleWindow, new_window_record(kTitleWindow, 100, 100, true));
  };
  // The slot of bitmap 7 stands at revision 11 while the sprite recorded 10 when it was drawn. The
  // picture is therefore out of date and must be hidden.
  const auto restamp = [](F& f) {
    f.g().bitmap_slots[7] = BitmapSlot{"runtime:bitmap:7", 11};
    f.g().object_source_revisions[kSprite] = {{7, 10}};
  };
  const Case cases[] = {
      {"an entry not marked visible", 1, hidden, {}, false},
      {"a plain picture", 1, F::entry("a.arc:x"), {}, true},
      {"a title image on the title screen", kSprite, title, {}, true},
      {"a title image after the departure", kSprite, title, departed, false},
      {"a title image anchored to a window after the departure", kSprite, anchored_title,
       [&](F& f) { departed(f), with_window(f); }, true},
      {"anchored to a window that does not exist", kSprite, anchored_title, {}, false},
      {"the skin with the message UI", -20010, F::entry("sysgrp.arc:SGMsgWnd800000"),
       [](F& f) { f.message_ui().ui_active = true; }, true},
      {"the skin without the message UI", -20010, F::entry("sysgrp.arc:SGMsgWnd800000"), {}, false},
      {"the skin while a window takes icon input", -20010, F::entry("sysgrp.arc:SGMsgWnd800000"),
       [](F& f) { f.message_ui().ui_active = true, f.full_screen_input_window(); }, false},
      {"the name plate follows the message UI", -20011, F::entry("sysgrp.arc:SGMsgWnd700000"), {}, false},
      {"the skin picture under another handle", 12, F::entry("sysgrp.arc:SGMsgWnd800000"), {}, true},
      {"an enabled message button", 5001, button,
       [](F& f) { f.message_button(5001), f.message_ui().enabled_controls.insert(5001); }, true},
      {"a disabled message button", 5001, button, [](F& f) { f.message_button(5001); }, false},
      {"a button skin of no message control", 5001, button, {}, true},
      {"the caret on the title screen", 3, F::entry("sysgrp.arc:caret"), [](F& f) { f.input().title_ui_active = 1; },
       true},
      {"the caret in game before the scenario plays", 3, F::entry("sysgrp.arc:caret"), departed, false},
      {"the caret once the scenario plays", 3, F::entry("sysgrp.arc:caret"),
       [&](F& f) { departed(f), f.scenario().playback = true; }, true},
      {"an owner drawn from the current revision", kSprite, F::entry("runtime:bitmap:7", kSprite),
       [](F& f) {
         // Slot and sprite both say revision 10 here, the matching counterpart of `restamp`, so
         // the picture still shows.
         f.g().bitmap_slots[7] = BitmapSlot{"runtime:bitmap:7", 10};
         f.g().object_source_revisions[kSprite] = {{7, 10}};
       },
       true},
      {"an owner whose source bitmap was redrawn", kSprite, F::entry("runtime:bitmap:7", kSprite), restamp, false},
      {"an owner whose source bitmap is gone", kSprite, F::entry("runtime:bitmap:7", kSprite),
       [](F& f) { f.g().object_source_revisions[kSprite] = {{7, 10}}; }, false},
      {"a sprite placed from a bitmap released since", kSprite, F::entry("runtime:bitmap:7", kSprite),
       [](F& f) { f.g().sprite_bitmap_bindings[kSprite] = {7, "runtime:bitmap:7"}; }, false},
      {"a stale mask picture", kSprite, F::entry("runtime:sprite-mask:40", kSprite),
       [](F& f) { f.g().sprite_mask_sources[kSprite] = {9, 1}; }, false},
      {"a background effect whose input bitmap is current", kSprite,
       F::entry("runtime:background-effect:40", kSprite),
       [](F& f) {
         f.g().bitmap_slots[7] = BitmapSlot{"runtime:bitmap:7", 10};
         f.g().background_effects[kSprite].inputs = {{7, 10}};
       },
       true},
      {"a background effect whose input bitmap was re-created", kSprite,
       F::entry("runtime:background-effect:40", kSprite),
       [](F& f) {
         // The effect was computed from revision 10 and the slot now holds 11. The row before it
         // has 10 on both sides and stays visible, so the revision alone decides between the two.
         f.g().bitmap_slots[7] = BitmapSlot{"runtime:bitmap:7", 11};
         f.g().background_effects[kSprite].inputs = {{7, 10}};
       },
       false},
      {"a background effect whose input bitmap is gone", kSprite, F::entry("runtime:background-effect:40", kSprite),
       [](F& f) { f.g().background_effects[kSprite].inputs = {{7, 10}}; }, false},
      {"a disabled owning node", kSprite, F::entry("a.arc:x"),
       [](F& f) { ensure_object_node(f.g(), kSprite, GraphObjectKind::Sprite)->enabled = 0; }, false},
  };
  for (const Case& c : cases) {
    // A new fixture for each row keeps windows, flags and revisions set by one case from reaching
    // the next.
    TitleImageFixture f;
    // Rows written with {} hold an empty std::function, and calling one throws
    // std::bad_function_call.
    if (c.setup) c.setup(f);
    EXPECT_EQ(f.visible(c.handle, c.entry), c.visible) << c.what;
  }
}

struct TitleImageGame : testing::ImageGame {
  // The archive has no SGTitle000002, yet the first test expects the preload to succeed with these
  // three pictures. is_title_image still accepts that name, so the preloaded set is narrower than
  // the set of recognised names.
  void write_title_archive() {
    write("sysgrp.arc", {{"SGTitle000000", testing::make_cbg(4, 4, 24)},
                         {"SGTitle000001", testing::make_cbg(4, 4, 24, 0, 0, 0, 0, 2)},
                         {"SGTitle000003", testing::make_cbg(4, 4, 24, 0, 0, 0, 0, 3)}});
    mount();
  }
};

TEST(TitleImages, TheFirstLoadPreloadsAndActivatesTheTitle) {
  TitleImageGame game;
  game.write_title_archive();
  // No preload call comes first: the activation has to load the three pictures itself, as the
  // stored keys checked next show.
  activate_title_images(*game.runtime, *game.graph);
  for (const char* key : {"sysgrp.arc:SGTitle000000", "sysgrp.arc:SGTitle000001", "sysgrp.arc:SGTitle000003"})
    EXPECT_NE(game.stored(key), nullptr) << key;
  EXPECT_EQ(game.runtime->input.title_images_seen, 1);
  EXPECT_EQ(game.runtime->input.title_ui_active, 1);
  // Taken after the first load, so an unchanged count after the second preload proves that the
  // pictures came from the store and were not decoded again.
  const std::uint64_t decodes = game.runtime->graph.loaded_images.decodes;
  EXPECT_TRUE(preload_title_images(*game.runtime, *game.graph));
  EXPECT_EQ(game.runtime->graph.loaded_images.decodes, decodes) << "a second load loads nothing new";

  // Cleared by hand, since the first activation set it to 1. Otherwise the last check could not
  // tell whether the second activation had set it again.
  game.runtime->input.title_ui_active = 0;
  game.runtime->input.title_departed = 1;
  activate_title_images(*game.runtime, *game.graph);
  EXPECT_EQ(game.runtime->input.title_ui_active, 0) << "departure is final";
}

TEST(TitleImages, AMissingPictureIsTriedAgainOnTheNextLoad) {
  TitleImageGame game;
  game.write("sysgrp.arc", {{"SGTitle000000", testing::make_cbg(4, 4, 24)}});
  game.mount();
  // False reports that the set is incomplete, but what could be loaded is kept: picture 000000 is
  // stored although 000001 is missing.
  EXPECT_FALSE(preload_title_images(*game.runtime, *game.graph));
  EXPECT_NE(game.stored("sysgrp.arc:SGTitle000000"), nullptr);
  EXPECT_EQ(game.stored("sysgrp.arc:SGTitle000001"), nullptr);
  // The archive name is matched without regard to case, the entry name exactly.
  EXPECT_TRUE(is_title_image("SysGrp.ARC", "SGTitle000002"));
  EXPECT_FALSE(is_title_image("sysgrp.arc", "sgtitle000002")) << "the entry's case as written";
  EXPECT_FALSE(is_title_image("other.arc", "SGTitle000002"));
}

TEST(TitleImages, ResetRemovesTheTitleLayersAsDestroyedObjects) {
  TitleImageFixture f;
  // Handles 77 and 79 carry title images in two different stores, the image cache and the graph
  // layers, and make up the count of 2 expected below. Handle 78 carries a message skin and must
  // survive.
  f.g().image_cache[77] = TitleImageFixture::entry("sysgrp.arc:SGTitle000001");
  f.g().image_cache[78] = TitleImageFixture::entry("sysgrp.arc:SGMsgWnd800000");
  f.g().graph_layer_images[79].image_key = "sysgrp.arc:SGTitle000003";
  ensure_object_node(f.g(), 77, GraphObjectKind::Sprite);
  // Needed for the last check, which reads the newest line of the ring; back() on an empty ring
  // would be undefined.
  f.runtime->graph_calls.debug_ring_enabled = true;
  EXPECT_EQ(reset_title_graph_layers(*f.runtime, f.neighbours), 2u);
  EXPECT_FALSE(f.g().image_cache.contains(77));
  EXPECT_FALSE(f.g().objects.nodes.contains(77));
  EXPECT_FALSE(f.g().graph_layer_images.contains(79));
  EXPECT_TRUE(f.g().image_cache.contains(78));
  EXPECT_EQ(f.runtime->graph_calls.debug_ring.back(), "cleared 2 title graph layers");
}

}  // namespace
}  // namespace quillmere::app
