// Windows: handle allocation and the script's size rule, the anchor chain and the visible rectangle with
// their cycle guard, the backing picture, and the composite check of the text-object calls.
#include "quillmere-app/graph/src/model/windows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

// Checks the rules around window objects: which handle a new one gets, which sizes a script may
// ask for, where an anchored window lies and how much of it shows, and which texts the refusals
// carry. Window handles come from sixteen slots counted up from 0xB0000000; the helper here turns
// a slot into its handle. The window map also holds records of bitmaps, so several tests mix both
// kinds to see that only real windows count. State is filled in by hand or through the creation
// calls, and messages are compared character by character.
constexpr auto window_handle(std::uint32_t slot) { return static_cast<ObjectHandle>(0xB0000000u + slot); }

class Windows : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
};

TEST_F(Windows, HandlesFillUpwardsAndAReleasedOneIsReused) {
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(create_window_object(*runtime, neighbours, 8, 8), window_handle(i));
  // The slot is free again once the handle is gone from these three stores. What is left in the
  // display records and draw flags does not keep it taken.
  g().windows.erase(window_handle(2));
  g().objects.nodes.erase(window_handle(2));
  g().enabled_flags.erase(window_handle(2));
  EXPECT_EQ(create_window_object(*runtime, neighbours, 8, 8), window_handle(2));

  const ObjectHandle made = window_handle(1);
  EXPECT_EQ(g().enabled_flags.at(made), 1);
  EXPECT_EQ(g().draw_enabled_flags.at(made), 1);
  EXPECT_EQ(g().display_objects.at(made).draw_enabled, 1);
  EXPECT_EQ(g().objects.nodes.at(made).kind, GraphObjectKind::Window);
  EXPECT_TRUE(object_order_key(g(), made).has_value());
  const WindowObject& record = g().windows.at(made);
  EXPECT_EQ(record.is_window, 1);
  EXPECT_FALSE(record.bitmap_link.has_value());
  EXPECT_EQ(record.text_style_key, made);
  // The corners are inclusive: a window 8 wide and 8 high runs from 0 to 7.
  EXPECT_EQ(record.valid_region, (std::array<std::int32_t, 4>{0, 0, 7, 7}));

  // A handle some other store knows is skipped; with all sixteen taken there is none.
  g().image_cache[window_handle(4)];
  EXPECT_EQ(create_window_object(*runtime, neighbours, 8, 8), window_handle(5));
  // Slot 4 is blocked by the cache entry and slot 5 was just used, so this loop takes the last
  // ten, 6 to 15, and the call after it finds none.
  for (std::uint32_t i = 6; i < 16; ++i) ASSERT_TRUE(create_window_object(*runtime, neighbours, 8, 8));
  EXPECT_EQ(create_window_object(*runtime, neighbours, 8, 8), std::nullopt);
}

TEST_F(Windows, ScriptSizeRuleAndRefusals) {
  // A width below 32 is multiplied by 32, a height only if it is below 20: 31 becomes 992 and 19
  // becomes 608, while a height of 20 stays. The largest accepted size is 1920 by 32768; one more
  // in either direction is refused.
  const struct {
    std::int32_t width, height;
    float made_width, made_height;  // 0: refused with the size message
  } cases[] = {
      {20, 19, 640, 608},   // both scaled by 32
      {20, 20, 640, 20},    // a height of 20 stays
      {32, 1, 32, 32},      // a width of 32 stays
      {61, 1, 61, 32},      // 32 and above stay
      {31, 1, 992, 32},
      {1921, 100, 0, 0},
      {0, 100, 0, 0},       // 0 scales to 0
      {100, 32769, 0, 0},
      {-5, 100, 0, 0},      // negative reads as a huge unsigned width
      {1920, 32768, 1920, 32768},
  };
  for (const auto& c : cases) {
    // A refusal must leave this counter as it was, and a success must raise it by exactly one.
    const std::uint64_t changes = g().object_set_changes;
    const auto made = create_window_for_script(*runtime, neighbours, c.width, c.height);
    if (c.made_width == 0) {
      ASSERT_FALSE(made) << c.width << "x" << c.height;
      EXPECT_EQ(made.error(), "無効なウィンドウ幅 [ " + std::to_string(c.width) + " , " + std::to_string(c.height) +
                                  " ] が指定されました");
      EXPECT_EQ(g().object_set_changes, changes);
      continue;
    }
    ASSERT_TRUE(made) << c.width << "x" << c.height;
    EXPECT_EQ(g().windows.at(*made).width, c.made_width);
    EXPECT_EQ(g().windows.at(*made).height, c.made_height);
    EXPECT_EQ(g().object_set_changes, changes + 1);
    // Frees the slot by hand, so the next size is tried with no window present.
    g().windows.erase(*made);
    g().objects.nodes.erase(*made);
    g().enabled_flags.erase(*made);
  }

  // Sixteen windows in the map (bitmap records do not count) refuse a seventeenth.
  g().windows[5] = new_window_record(5, 4, 4, false);
  for (std::uint32_t i = 0; i < 16; ++i) g().windows[window_handle(i)];
  // 100 by 100 is an allowed size, so this refusal comes from the number of windows.
  const auto refused = create_window_for_script(*runtime, neighbours, 100, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "これ以上、ウィンドウオブジェクトを生成することはできません");
}

TEST_F(Windows, FindSlotAndReleaseErrorTexts) {
  g().windows[window_handle(3)];
  g().windows[7] = new_window_record(7, 4, 4, false);
  EXPECT_TRUE(find_window_slot(g(), window_handle(3)));
  // Three ways to miss: a slot without a record, the record of a bitmap, and a handle past the
  // sixteen slots. They share one text.
  for (ObjectHandle h : {window_handle(4), ObjectHandle{7}, window_handle(16)}) {
    const auto missing = find_window_slot(g(), h);
    ASSERT_FALSE(missing) << h;
    EXPECT_EQ(missing.error(), "無効なウィンドウハンドルが指定されました");
  }
  const struct {
    std::string_view reason, text;
  } releases[] = {
      {"is still used by an input processor", "指定されたウィンドウには協調しているプロシージャが存在します"},
      {"is still attached to a parent object", "指定されたウィンドウにはオーナーが存在します"},
      {"anything else", "無効なウィンドウハンドルが指定されました"},
  };
  // The reason is told by its wording, so one that is phrased differently falls back to the
  // general text for an invalid handle.
  for (const auto& r : releases) EXPECT_EQ(window_release_error(r.reason), r.text);
}

TEST_F(Windows, AnchorChainAndVisibleRectangle) {
  const ObjectHandle free_window = window_handle(0);
  const ObjectHandle anchored = window_handle(1);
  g().windows[free_window] = new_window_record(free_window, 200, 100, true);
  g().windows[free_window].x = 100;
  g().windows[free_window].y = 50;
  WindowObject child = new_window_record(anchored, 300, 30, true);
  child.anchor_kind = 1;
  child.anchor = free_window;
  child.anchor_offset_x = 10;
  child.anchor_offset_y = 5;
  g().windows[anchored] = child;

  EXPECT_EQ(window_anchor_chain(g().windows, anchored), std::pair(110.0f, 55.0f));
  EXPECT_EQ(window_anchor_chain(g().windows, window_handle(9)), std::pair(0.0f, 0.0f));
  // The child's own rectangle (110, 55, 300, 30) cut by its anchor's (100, 50, 200, 100).
  EXPECT_EQ(window_clip_rect(g(), anchored), (FloatRect{110, 55, 190, 30}));
  // A view extent not above 0 shows the full size.
  g().windows[free_window].view_width = 0;
  g().windows[free_window].view_height = 0;
  EXPECT_EQ(window_clip_rect(g(), free_window), (FloatRect{100, 50, 200, 100}));
  // The width alone gets a view extent; the height's is still 0 and shows in full. The anchor now
  // ends at 100 + 20 = 120, so the child, which starts at 110, keeps 10.
  g().windows[free_window].view_width = 20;
  EXPECT_EQ(window_clip_rect(g(), free_window), (FloatRect{100, 50, 20, 100}));
  EXPECT_EQ(window_clip_rect(g(), anchored), (FloatRect{110, 55, 10, 30}));
  // An unknown window gives no value at all, which differs from the empty rectangle of the ring
  // below.
  EXPECT_EQ(window_clip_rect(g(), window_handle(9)), std::nullopt);

  // A -> B -> A: the positions sum the two offsets; the rectangle is empty.
  WindowObject& back = g().windows[free_window];
  back.anchor_kind = 1;
  back.anchor = anchored;
  back.anchor_offset_x = 1;
  back.anchor_offset_y = 2;
  EXPECT_EQ(window_anchor_chain(g().windows, anchored), std::pair(11.0f, 7.0f));
  EXPECT_EQ(window_clip_rect(g(), anchored), FloatRect{});
}

TEST_F(Windows, BackgroundBitmapBecomesTheBackingSlot) {
  const ObjectHandle window = window_handle(0);
  ASSERT_TRUE(reset_bitmap_slot(*runtime, neighbours, 4, 2, 2, 2));
  EXPECT_FALSE(set_window_background_bitmap(*runtime, neighbours, window, 4));  // no record yet
  g().windows[window] = new_window_record(window, 3, 5, true);
  EXPECT_FALSE(set_window_background_bitmap(*runtime, neighbours, window, 99));  // no picture
  // Neither refusal may leave a slot behind for the window.
  EXPECT_FALSE(g().bitmap_slots.contains(window));

  runtime->graph_calls.debug_ring_enabled = true;
  ASSERT_TRUE(set_window_background_bitmap(*runtime, neighbours, window, 4));
  const std::string key = "runtime:surface:" + std::to_string(window) + ":backing";
  EXPECT_EQ(g().bitmap_slots.at(window).key, key);
  // The backing takes the window's size, 3 by 5, and not that of the bitmap it was made from.
  EXPECT_EQ(g().images.images.at(key).width, 3u);
  EXPECT_EQ(g().images.images.at(key).height, 5u);
  // The link names the window's own handle, because the backing is filed among the bitmap slots
  // under that handle and not under number 4.
  EXPECT_EQ(g().windows.at(window).bitmap_link, window);
  EXPECT_EQ(runtime->graph_calls.debug_ring.back(),
            "surface #" + std::to_string(window) + " retained bitmap #4 as 3x5 backing");
}

TEST_F(Windows, TextObjectCompositeChecks) {
  const ObjectHandle window = window_handle(0);
  g().windows[window] = new_window_record(window, 40, 30, true);
  // Sizes and formats are entered without any pictures, which is enough for the check. Bitmap 3
  // has a format that may not overlap the window, bitmap 4 one that may.
  g().bitmap_sizes[3] = {10, 10};
  g().bitmap_formats[3] = 3;
  g().bitmap_sizes[4] = {10, 10};
  g().bitmap_formats[4] = 1;
  // Object 6 gets a registry slot but no window record; object 7 in the cases has neither and is
  // refused.
  g().bitmap_slots[6] = {"runtime:bitmap:6", 1};
  const std::string pixel_mode = "指定されたビットマップ [ 3 ] とスクリーンのピクセルモードが一致しません";
  // Bitmap 3 is 10 wide: at x = -10 it ends at 0 and covers nothing, at -9 one column lies inside
  // and its format matters. On the far side 39 is the last column of the 40 wide window. Mode 255
  // is accepted, so in that case the level 257 is what gets refused.
  const struct {
    ObjectHandle object;
    std::int32_t bitmap, x, y, mode, level;
    std::string error;  // empty: ok
  } cases[] = {
      {window, 3, -10, 0, 0, 0, ""},  // ends left of the window
      {window, 3, -9, 0, 0, 0, pixel_mode},
      {window, 3, 0, -10, 0, 0, ""},
      {window, 3, 40, 0, 0, 0, ""},  // starts at its right edge
      {window, 3, 0, 30, 0, 0, ""},
      {window, 3, 39, 29, 0, 0, pixel_mode},
      {window, 3, INT32_MIN, 0, 0, 0, ""},  // the sum does not wrap
      {window, 4, 0, 0, 0, 0, ""},           // a screen format may overlap
      {window, 5, 0, 0, 0, 0, "指定されたビットマップ [ 5 ] は存在しません"},
      {window, 0x4000, 0, 0, 0, 0, "無効なビットマップ番号 [ 16384 ] が指定されました"},
      {window, 3, 0, 0, 10, 0, "無効なエフェクトモード [ 10 ] が指定されました"},
      {window, 3, 0, 0, 255, 257,
       "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました"},
      {window_handle(1), 3, 0, 0, 0, 0, "無効なウィンドウハンドルが指定されました"},
      {6, 3, 0, 0, 0, 0, ""},  // not a window: a registry slot suffices
      {7, 3, 0, 0, 0, 0, "無効なウィンドウハンドルが指定されました"},
  };
  for (const auto& c : cases) {
    const auto checked = check_text_object_composite(*runtime, c.object, c.bitmap, c.x, c.y, c.mode, c.level);
    // gtest evaluates the streamed message only when the expectation fails, so error() is not read
    // from a result that holds no error.
    if (c.error.empty())
      EXPECT_TRUE(checked) << c.object << " " << c.bitmap << " " << c.x << "," << c.y << ": " << checked.error();
    else
      EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.object << " " << c.bitmap << " " << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace quillmere::app
