// The legacy title screen the runtime draws itself: nothing without the switch, the three title
// pictures and the controls (their bitmaps, else their area of the title picture) with it, and the
// cases that leave parts out.

#include "quillmere-app/graph/src/draw/title_items.hpp"

#include <gtest/gtest.h>

#include "quillmere-app/graph/tests/draw/draw_fixture.hpp"

namespace quillmere::app {
namespace {

struct TitleScreen : testing::DrawFixture {
  TitleScreen() {
    runtime->switches.legacy_title_render_fallback = true;
    runtime->input.title_ui_active = 1;
    runtime->input.title_images_seen = 1;
    picture(std::string(kTitleBaseImage), 64, 48);
    picture(std::string(kTitleSecondImage), 64, 48);
    picture(std::string(kTitleTopImage), 64, 48);
  }
  TitleControl& control(std::int32_t id, float x, float y, float width, float height) {
    TitleControl& c = runtime->input.title_controls[id];
    c.id = id;
    c.owner = 900 + id;
    c.x = x;
    c.y = y;
    c.width = width;
    c.height = height;
    c.title = 1;
    return c;
  }
  std::vector<DrawItem> emitted() {
    std::vector<DrawItem> items;
    emit_title_fallback_items(*runtime, items);
    return items;
  }
};

TEST(TitleFallback, NothingWithoutTheSwitchOrOnceTheTitleIsLeft) {
  for (int which = 0; which < 3; ++which) {
    TitleScreen f;
    f.control(1, 10, 10, 40, 20);
    if (which == 0) f.runtime->switches.legacy_title_render_fallback = false;
    if (which == 1) f.runtime->input.title_departed = 1;
    if (which == 2) f.runtime->input.title_images_seen = 0;
    EXPECT_TRUE(f.emitted().empty()) << which;
    EXPECT_TRUE(f.collect().empty()) << which;
  }
}

TEST(TitleFallback, PicturesAndControlsWithTheirInsetFallback) {
  TitleScreen f;
  f.bitmap(12, 30, 8);
  TitleControl& drawn = f.control(1, 5, 6, 40, 20);
  drawn.normal_bitmap = 12;
  f.control(2, 10, 30, 40, 20);  // no bitmap: its area of the title picture
  f.control(3, 0, 0, 16, 10);    // nothing left inside the inset
  f.control(4, 0, 0, 40, 40).title = 0;  // a child program's control is not the title's
  const std::vector<DrawItem> items = f.emitted();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(testing::DrawFixture::names(items),
            (std::vector<std::string>{std::string(kTitleBaseImage), std::string(kTitleSecondImage),
                                      std::string(kTitleTopImage), "runtime:bitmap:12",
                                      std::string(kTitleControlImage)}));
  EXPECT_EQ(items[0].depth, 0);
  EXPECT_EQ(items[1].depth, 1);
  EXPECT_EQ(items[2].depth, 3) << "no window shows title parts";
  EXPECT_EQ(items[0].dest_rect, (FloatRect{0, 0, 64, 48}));
  EXPECT_EQ(items[0].blend_mode, 128u);
  EXPECT_EQ(items[3].dest_rect, (FloatRect{5, 6, 30, 8}));
  EXPECT_EQ(items[3].hit_handle, 1);
  EXPECT_EQ(items[3].object, 901);
  EXPECT_EQ(items[3].blend_mode, 1u);
  EXPECT_EQ(items[3].depth, 4);
  EXPECT_EQ(items[4].dest_rect, (FloatRect{18, 36, 24, 10}));
  EXPECT_EQ(items[4].source_rect, items[4].dest_rect);

  const std::vector<DrawItem> listed = f.collect();
  EXPECT_EQ(listed.size(), 5u) << "the draw list carries them";
}

TEST(TitleFallback, HoverVisibleTitlePartsAndThePreload) {
  TitleScreen f;
  f.bitmap(12, 30, 8);
  TitleControl& c = f.control(1, 5, 6, 40, 20);
  c.normal_bitmap = 12;
  c.hover_bitmap = -1;
  f.control(2, 50, 0, 40, 20);
  f.runtime->input.pointer_position = FramePoint{10, 10};
  f.runtime->input.title_pointer_flags = kTitlePointerInside;
  std::vector<DrawItem> items = f.emitted();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[3].source_name, "runtime:bitmap:12") << "hovered without a hover bitmap keeps the normal one";
  EXPECT_EQ(items[4].source_name, std::string(kTitleControlImage));
  f.runtime->input.pointer_position = FramePoint{60, 5};
  items = f.emitted();
  EXPECT_EQ(items[4].source_name, std::string(kTitleHoverImage)) << "hovered without any bitmap";

  // The game shows the second picture itself, in a window of priority 7.
  const ObjectHandle window = testing::window_handle_at(1);
  f.runtime->graph.windows.insert_or_assign(window, new_window_record(window, 64, 48, true));
  f.runtime->graph.windows.at(window).priority = 7;
  ObjectImageCacheEntry& own = f.runtime->graph.image_cache[77];
  own.image_key = std::string(kTitleSecondImage);
  ObjectImageCacheEntry& part = f.runtime->graph.image_cache[78];
  part.image_key = "sysgrp.arc:SGTitle010000";
  part.window_binding = window;
  part.visible = 0;
  items = f.emitted();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].source_name, std::string(kTitleTopImage));
  EXPECT_EQ(items[1].depth, 8);

  f.runtime->input.title_program_preload = 1;
  EXPECT_EQ(f.emitted().size(), 2u) << "pictures only while the next program loads";
}

// The hovered control without a picture of its own shows the hover image, or the alternate one when
// that is chosen; a pointer outside the screen hovers nothing, wherever it was last seen.
TEST(TitleFallback, TheHoverImageFollowsThePointerBitAndTheAlternateFlag) {
  struct Case {
    const char* what;
    std::uint8_t pointer_flags;
    std::uint8_t alternate;
    std::string_view image;
  };
  const Case cases[] = {
      {"inside", kTitlePointerInside, 0, kTitleHoverImage},
      {"inside, alternate", kTitlePointerInside, 1, kTitleAlternateHoverImage},
      {"outside", 0, 0, kTitleControlImage},
      {"outside, alternate", 0, 1, kTitleControlImage},
  };
  for (const Case& c : cases) {
    TitleScreen f;
    f.control(2, 50, 0, 40, 20);
    f.runtime->input.pointer_position = FramePoint{60, 5};
    f.runtime->input.title_pointer_flags = c.pointer_flags;
    f.runtime->input.title_alternate_hover = c.alternate;
    const std::vector<DrawItem> items = f.emitted();
    ASSERT_EQ(items.size(), 4u) << c.what;
    EXPECT_EQ(items[3].source_name, c.image) << c.what;
  }
}

}  // namespace
}  // namespace quillmere::app
