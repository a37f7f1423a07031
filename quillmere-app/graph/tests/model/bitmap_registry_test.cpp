// The bitmap registry over the image store: name and slot revisions, the picture of a number (stored,
// captured, blank), shared loaded keys, making numbers anew and the clean-up that goes with it.
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/pointer_targets.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::GraphFixture;
using Strings = std::vector<std::string>;

// A w x h picture whose pixel i holds bytes (i, i + 1, i + 2, 255).
image::RgbaImage numbered(std::uint32_t w, std::uint32_t h) {
  image::RgbaImage picture{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i)
    picture.pixels.insert(picture.pixels.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i + 1),
                                                 static_cast<std::uint8_t>(i + 2), 255});
  return picture;
}

class BitmapRegistry : public ::testing::Test, protected GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  // Counts entries equal to the whole text, so a call logged with other arguments is not included.
  std::size_t logged(std::string_view entry) const { return std::ranges::count(log->calls, entry); }
  // Loads a picture the way the image loader does: under its shared resource key.
  void load(BitmapNumber n, std::string key, image::RgbaImage picture) {
    // The size is read before the picture is moved into the store, since a moved-from picture need
    // not keep it. No format and no window record are set, so tests that depend on those add them
    // or rely on the defaults.
    const BitmapSize size{picture.width, picture.height};
    put_named_image(g().images, key, std::move(picture));
    g().bitmap_slots[n] = {key, next_slot_revision()};
    g().bitmap_sizes[n] = size;
  }
};

TEST(ImageStore, NameRevisionsAreNeverZeroAndWrapToOne) {
  ImageStore store;
  EXPECT_EQ(put_named_image(store, "a", {}), 1u);
  EXPECT_EQ(put_named_image(store, "b", {}), 2u);
  // One counter serves all names in a store: the second put of "a" gets 3, the next number, not 2.
  // A revision therefore also tells apart a name that was erased and put again.
  EXPECT_EQ(put_named_image(store, "a", {1, 1, {1, 2, 3, 4}}), 3u);
  EXPECT_EQ(store.revisions.at("a"), 3u);
  EXPECT_EQ(store.images.at("a").pixels.size(), 4u);

  // The largest value is still handed out. The counter then passes over 0 and goes on with 1,
  // which leaves 2 as the next.
  store.next_revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(bump_name_revision(store, "b"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(put_named_image(store, "c", {}), 1u);
  EXPECT_EQ(store.next_revision, 2u);

  EXPECT_TRUE(erase_named_image(store, "a"));
  EXPECT_FALSE(store.images.contains("a"));
  EXPECT_FALSE(store.revisions.contains("a"));
  // The picture and its revision were removed together, so a second erase finds nothing and says
  // so.
  EXPECT_FALSE(erase_named_image(store, "a"));
}

// Two runtimes on two threads draw slot revisions from the one process-wide counter.
TEST(BitmapSlots, RevisionsFromTwoRuntimesNeverRepeat) {
  constexpr BitmapNumber kSlots = 10000;
  // Each thread fills a graph of its own, so the slot counter is the one thing they share.
  GraphState first, second;
  const auto fill = [](GraphState& graph) {
    for (BitmapNumber n = 0; n < kSlots; ++n) register_runtime_bitmap(graph, n, {1, 1, {0, 0, 0, 0}}, 2);
  };
  // std::thread copies its arguments; std::ref makes it fill the graphs declared here. Both joins
  // must come before the slots are read.
  std::thread a(fill, std::ref(first));
  std::thread b(fill, std::ref(second));
  a.join();
  b.join();
  std::set<std::uint64_t> seen;
  for (const GraphState* graph : {&first, &second})
    for (const auto& [n, slot] : graph->bitmap_slots) {
      EXPECT_NE(slot.revision, 0u);
      seen.insert(slot.revision);
    }
  // A set drops duplicates, so it holds 20000 entries only if no revision was given out twice,
  // within one graph or across the two.
  EXPECT_EQ(seen.size(), 2u * kSlots);
}

TEST(BitmapSizes, LimitTable) {
  // Two limits apply: 16384 for a side and 16384 * 4096 = 67108864 for the area, which 8192 x 8192
  // meets exactly. 16384 x 4097 has allowed sides but too large an area. Zero passes, a negative
  // side does not.
  const struct {
    std::int64_t w, h;
    bool ok;
  } cases[] = {{0, 0, true},         {16384, 4096, true}, {16385, 1, false}, {1, 16385, false},
               {16384, 4097, false}, {-1, 4, false},      {8192, 8192, true}};
  for (const auto& c : cases) {
    const auto checked = check_bitmap_size(c.w, c.h);
    EXPECT_EQ(checked.has_value(), c.ok) << c.w << "x" << c.h;
    if (!c.ok) {
      EXPECT_EQ(checked.error(), fmt::format("bitmap size {}x{} exceeds the engine limit", c.w, c.h));
    }
  }
}

TEST_F(BitmapRegistry, PictureIsStoredThenCapturedThenBlank) {
  runtime->display.logical_width = 0;  // unset: the screen counts as 1280 x 720
  runtime->display.logical_height = -3;
  // Numbers 4 and 5 have a recorded size but no slot. Only number 4 matches the fallback screen
  // size, which is what makes it stand for the scene below.
  g().bitmap_sizes[4] = {1280, 720};
  g().bitmap_sizes[5] = {3, 2};
  load(6, "sysgrp.arc:bg", numbered(2, 2));
  g().bitmap_slots[7] = {"runtime:bitmap:7", next_slot_revision()};  // its picture is missing
  g().bitmap_sizes[7] = {1, 1};

  EXPECT_EQ(bitmap_image(*runtime, neighbours, 6), numbered(2, 2));
  EXPECT_EQ(bitmap_image(*runtime, neighbours, 5), (image::RgbaImage{3, 2, std::vector<std::uint8_t>(24, 0)}));
  // A slot whose key has no picture is treated like a number without one: the result is blank, in
  // the recorded size.
  EXPECT_EQ(bitmap_image(*runtime, neighbours, 7), (image::RgbaImage{1, 1, {0, 0, 0, 0}}));
  EXPECT_EQ(bitmap_image(*runtime, neighbours, 99), std::nullopt);
  // Rendering the scene is costly, so it must not happen for stored, blank or unknown numbers.
  EXPECT_EQ(logged("raster.render_scene_cpu all"), 0u);

  // No current bitmap: the number of the screen's size is the scene.
  const auto scene = bitmap_image(*runtime, neighbours, 4);
  ASSERT_TRUE(scene);
  EXPECT_EQ(std::pair(scene->width, scene->height), std::pair(1280u, 720u));
  EXPECT_EQ(std::vector(scene->pixels.begin(), scene->pixels.begin() + 4),
            (std::vector<std::uint8_t>{10, 20, 30, 255}));
  EXPECT_EQ(logged("raster.render_scene_cpu all"), 1u);

  // With a current bitmap only that number is the scene, whatever its size.
  g().current_bitmap = 5;
  // Number 4 still has the screen's size but now comes back blank, with alpha 0: once a current
  // bitmap is set, size no longer decides.
  EXPECT_EQ(bitmap_image(*runtime, neighbours, 4)->pixels[3], 0);
  EXPECT_EQ(bitmap_image(*runtime, neighbours, 5)->width, 1280u);
  EXPECT_EQ(logged("raster.render_scene_cpu all"), 2u);
}

TEST_F(BitmapRegistry, BlankFromTheWindowRecordRaisesEachSide) {
  // Number 11 has no slot and no recorded size, so the window record decides. Sides drop their
  // fraction and are then raised to at least 1: 0.4 gives 1, 2.9 gives 2, and NaN and negative
  // values give 1.
  const struct {
    float w, h;
    std::optional<BitmapSize> size;
  } cases[] = {
      {0.4f, 3.0f, BitmapSize{1, 3}},
      {std::nanf(""), -2.0f, BitmapSize{1, 1}},
      {2.9f, 1.0f, BitmapSize{2, 1}},
      {1e9f, 1.0f, std::nullopt},  // beyond the size limit: no picture is allocated
  };
  for (const auto& c : cases) {
    g().windows[11].width = c.w;
    g().windows[11].height = c.h;
    const auto picture = bitmap_image(*runtime, neighbours, 11);
    ASSERT_EQ(picture.has_value(), c.size.has_value()) << c.w;
    if (!c.size) continue;
    EXPECT_EQ((BitmapSize{picture->width, picture->height}), *c.size);
    EXPECT_EQ(picture->pixels, std::vector<std::uint8_t>(c.size->width * c.size->height * 4, 0));
  }
}

TEST_F(BitmapRegistry, NumbersLoadedFromOneResourceShareItsPicture) {
  // Both slots point to one key, so the second load replaces the picture that number 1 shows as
  // well.
  load(1, "sysgrp.arc:bg", numbered(2, 1));
  load(2, "sysgrp.arc:bg", numbered(2, 1));
  const std::uint64_t slot_revision = g().bitmap_slots.at(1).revision;

  // The new picture is written under the shared key, so number 2 shows it too. The slot's revision
  // stays, because the number still has the same key.
  EXPECT_TRUE(store_bitmap_image(g(), 1, numbered(3, 1)));
  EXPECT_EQ(bitmap_image(*runtime, neighbours, 2), numbered(3, 1));
  EXPECT_EQ(g().bitmap_slots.at(1).revision, slot_revision);
  EXPECT_EQ(g().bitmap_sizes.at(1), (BitmapSize{2, 1}));  // the size table keeps what the games read back

  // Making one of them anew gives it its own key; the other still shows the shared picture.
  ASSERT_EQ(create_bitmap_slot(*runtime, neighbours, 2, 1, 0, 0, 1, 1), kSlotCreated);
  EXPECT_EQ(g().bitmap_slots.at(2).key, "runtime:bitmap:2");
  // Number 2 moved to a key of its own, and the shared picture was neither changed nor erased,
  // since number 1 still depends on it.
  EXPECT_EQ(bitmap_image(*runtime, neighbours, 1), numbered(3, 1));
}

TEST_F(BitmapRegistry, StoreRegistersUnknownNumbersButNotNegativeOnes) {
  EXPECT_FALSE(store_bitmap_image(g(), -4, numbered(1, 1)));
  EXPECT_TRUE(g().bitmap_slots.empty());
  EXPECT_TRUE(g().images.images.empty());

  // A format recorded before the number has a picture is kept when the store registers it. Number
  // 9 has none and gets the default of 2.
  g().bitmap_formats[8] = 1;
  EXPECT_TRUE(store_bitmap_image(g(), 8, numbered(2, 3)));
  EXPECT_EQ(g().bitmap_slots.at(8).key, "runtime:bitmap:8");
  EXPECT_EQ(g().bitmap_sizes.at(8), (BitmapSize{2, 3}));
  EXPECT_EQ(g().bitmap_formats.at(8), 1);
  const WindowObject& record = g().windows.at(8);
  EXPECT_EQ(record.is_window, 0);
  EXPECT_EQ(record.bitmap_link, 8);
  // The region holds inclusive edges: a 2 x 3 picture ends at column 1 and row 2.
  EXPECT_EQ(record.valid_region, (std::array<std::int32_t, 4>{0, 0, 1, 2}));
  EXPECT_TRUE(store_bitmap_image(g(), 9, numbered(1, 1)));
  EXPECT_EQ(g().bitmap_formats.at(9), 2);
}

TEST_F(BitmapRegistry, MovieFramesKeepTheKeyOnlyAtTheRecordedSize) {
  load(3, "movie.arc:title", numbered(2, 2));
  g().windows[3] = new_window_record(3, 2, 2, false);
  // The frame has the recorded size, so it replaces the picture under the loaded key and the slot
  // keeps that key.
  register_bitmap_image(g(), numbered(2, 2), 3);
  EXPECT_EQ(g().bitmap_slots.at(3).key, "movie.arc:title");

  // Clearing the link first proves that the next call sets it again.
  g().windows[3].bitmap_link.reset();
  // 4 x 1 has as many pixels as 2 x 2, so comparing byte counts would miss the change. The sides
  // differ, and the frame moves to a key of its own with the size, format and record brought up to
  // date.
  register_bitmap_image(g(), numbered(4, 1), 3);
  EXPECT_EQ(g().bitmap_slots.at(3).key, "runtime:movie:3");
  EXPECT_EQ(g().images.images.at("runtime:movie:3"), numbered(4, 1));
  EXPECT_EQ(g().bitmap_sizes.at(3), (BitmapSize{4, 1}));
  EXPECT_EQ(g().bitmap_formats.at(3), 2);
  EXPECT_EQ(std::pair(g().windows.at(3).width, g().windows.at(3).view_width), std::pair(4.0f, 4.0f));
  EXPECT_EQ(g().windows.at(3).bitmap_link, 3);
  EXPECT_EQ(g().images.images.at("movie.arc:title"), numbered(2, 2));  // the loaded picture stays
}

TEST_F(BitmapRegistry, CreateSlotStatusesComeBeforeAnyChange) {
  g().bitmap_sizes[1] = {4, 4};
  // The cases also fix which check comes first. A missing source wins over a zero size (77 with 0
  // x 0), and a zero side wins over a negative one (0 x -5).
  const struct {
    BitmapNumber destination, source;
    std::int32_t w, h, status;
  } cases[] = {
      {2, 1, 0, -5, kSlotZeroSize},           {2, 1, -1, 4, kSlotInvalidDestination},
      {0x4000, 1, 1, 1, kSlotInvalidDestination}, {-1, 1, 1, 1, kSlotInvalidDestination},
      {2, 77, 0, 0, kSlotSourceMissing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(create_bitmap_slot(*runtime, neighbours, c.destination, c.source, 0, 0, c.w, c.h), c.status)
        << c.destination << " " << c.w << "x" << c.h;
  // A size past the limit comes back as an error text, not as one of the statuses, and like them
  // leaves no slot, picture or logged call behind.
  const auto refused = create_bitmap_slot(*runtime, neighbours, 2, 1, 0, 0, 16385, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bitmap size 16385x1 exceeds the engine limit");
  EXPECT_FALSE(g().bitmap_slots.contains(2));
  EXPECT_TRUE(g().images.images.empty());
  EXPECT_TRUE(log->calls.empty());
}

TEST_F(BitmapRegistry, CreateSlotCopiesTheClippedRectangleWithMapsAndText) {
  load(1, "sysgrp.arc:map", numbered(4, 4));
  // Format 6 brings a vector map with it, so the copy must also make a map of the new size and
  // copy the matching block.
  g().bitmap_formats[1] = 6;
  // Region (-1, 2) 3 x 3: source column -1 and row 4 lie outside and stay transparent.
  ASSERT_EQ(create_bitmap_slot(*runtime, neighbours, 2, 1, -1, 2, 3, 3), kSlotCreated);
  const image::RgbaImage& copy = g().images.images.at("runtime:bitmap:2");
  ASSERT_EQ(std::pair(copy.width, copy.height), std::pair(3u, 3u));
  // The first byte of a pixel made by numbered() is its index, so it names the source position: 8
  // is (0, 2) in a picture 4 wide, and 13 is (1, 3).
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) { return copy.pixels[(y * 3 + x) * 4]; };
  EXPECT_EQ(copy.pixels[3], 0);         // (0, 0) is outside the source
  EXPECT_EQ(pixel(1, 0), 8);            // source (0, 2)
  EXPECT_EQ(pixel(2, 1), 13);           // source (1, 3)
  EXPECT_EQ(copy.pixels[(2 * 3 + 1) * 4 + 3], 0);  // row 4 is outside
  EXPECT_EQ(g().bitmap_formats.at(2), 6);
  EXPECT_EQ(g().bitmap_sizes.at(2), (BitmapSize{3, 3}));
  EXPECT_EQ(g().windows.at(2).width, 3.0f);
  EXPECT_EQ(std::ranges::count(log->calls, "create_vector_map 2 3x3"), 1);
  // The map call takes the place where the source's origin lands in the copy, which is the
  // region's corner negated: (-1, 2) becomes (1, -2). The text transfer below gets the region
  // itself, unclipped.
  EXPECT_EQ(std::ranges::count(log->calls, "copy_vector_map_block 2 1 1 -2"), 1);
  EXPECT_EQ(log->calls.back(), "transfer_bitmap_text 1 2 -1 2 3 3");
}

TEST_F(BitmapRegistry, ResetEmptiesEveryTableAndAsksEachOwnerOnce) {
  constexpr BitmapNumber n = 5;
  constexpr ObjectHandle kItemObject = static_cast<ObjectHandle>(0x80000003u);
  constexpr ObjectHandle kOwnedLayer = static_cast<ObjectHandle>(0x80000004u);
  load(n, "sysgrp.arc:bg", numbered(2, 2));
  // An old picture already lies under the key that the reset will use. It must be replaced by the
  // blank one, while the loaded picture under the other key stays.
  put_named_image(g().images, "runtime:bitmap:5", numbered(1, 1));
  const std::uint64_t old_slot = g().bitmap_slots.at(n).revision;
  g().bitmap_formats[n] = 6;
  g().bitmap_reference_points[n] = {3, 4};
  g().windows[n] = new_window_record(n, 2, 2, false);
  g().windows[n].x = 100;
  g().windows[n].y = 50;
  WindowObject anchored = new_window_record(static_cast<std::int32_t>(0xB0000000u), 8, 8, true);
  anchored.anchor_kind = 1;
  anchored.anchor = n;
  anchored.anchor_offset_x = 10;
  anchored.anchor_offset_y = 5;
  g().windows[anchored.text_style_key] = anchored;
  // The first item is drawn onto number 5 and must go together with its object. The second belongs
  // to number 6 and must survive, although the layer it owns is tied to number 5.
  g().icon_input_items[{1, 1}].owned_objects = {kItemObject};
  g().icon_input_items[{1, 1}].bitmap = n;
  g().icon_input_items[{1, 2}].owned_objects = {kOwnedLayer};
  g().icon_input_items[{1, 2}].bitmap = n + 1;
  ensure_object_node(g(), kItemObject, GraphObjectKind::Sprite);
  g().image_cache[kItemObject] = {};
  ObjectImageCacheEntry& owned_by_bitmap = g().image_cache[kOwnedLayer];
  owned_by_bitmap.owner = n;
  owned_by_bitmap.x = 1;
  owned_by_bitmap.y = 2;

  ASSERT_TRUE(reset_bitmap_slot(*runtime, neighbours, n, 3, 1, 2));

  EXPECT_EQ(g().bitmap_slots.at(n).key, "runtime:bitmap:5");
  EXPECT_GT(g().bitmap_slots.at(n).revision, old_slot);
  EXPECT_EQ(g().images.images.at("runtime:bitmap:5"), (image::RgbaImage{3, 1, std::vector<std::uint8_t>(12, 0)}));
  EXPECT_EQ(g().images.images.at("sysgrp.arc:bg"), numbered(2, 2));
  EXPECT_EQ(g().bitmap_sizes.at(n), (BitmapSize{3, 1}));
  EXPECT_EQ(g().bitmap_formats.at(n), 2);
  EXPECT_FALSE(g().bitmap_reference_points.contains(n));
  EXPECT_EQ(g().windows.at(n).x, 0.0f);  // the default record of the new size
  EXPECT_EQ(g().windows.at(n).width, 3.0f);
  // The items drawn onto the number went with their objects; the anchors to it were freed in place.
  EXPECT_EQ(g().icon_input_items.size(), 1u);
  EXPECT_EQ(group_member_counter_sum(g().icon_input_items, n), 0u);
  EXPECT_EQ(group_member_counter_sum(g().icon_input_items, n + 1), 1u);
  EXPECT_FALSE(g().objects.nodes.contains(kItemObject));
  EXPECT_FALSE(g().image_cache.contains(kItemObject));
  // Freeing an anchor turns its offset into a position: 100 + 10 = 110 and 50 + 5 = 55. This needs
  // the bitmap's old place, so it must happen before the record is reset to 0.
  const WindowObject& freed = g().windows.at(anchored.text_style_key);
  EXPECT_EQ(std::tuple(freed.anchor_kind, freed.x, freed.y), std::tuple(0u, 110.0f, 55.0f));
  // The layer loses its owner in the same way and keeps its place on screen: 100 + 1 and 50 + 2.
  const ObjectImageCacheEntry& layer = g().image_cache.at(kOwnedLayer);
  EXPECT_EQ(std::tuple(layer.owner, layer.x, layer.y), std::tuple(std::optional<ObjectHandle>{}, 101.0f, 52.0f));
  // The first entry is the handle 0x80000003 printed as a signed number. The text is released with
  // the old position, 100 and 50, again because the record has not been reset yet.
  EXPECT_EQ(log->calls, (Strings{"remove_bitmap_text_record -2147483645", "messages.forget_bitmap 5",
                                 "unanchor_bitmap_text 5 100.000000 50.000000", "effects.forget_bitmap 5",
                                 "sound.forget_bitmap 5"}));

  // A refused size changes nothing.
  const auto before = g().bitmap_slots.at(n);
  const auto refused = reset_bitmap_slot(*runtime, neighbours, n, 1, 16385, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bitmap size 1x16385 exceeds the engine limit");
  EXPECT_EQ(g().bitmap_slots.at(n), before);
  // The size is checked before the clean-up starts, so the log still has the five entries of the
  // first reset.
  EXPECT_EQ(log->calls.size(), 5u);
}

TEST_F(BitmapRegistry, FormatCompatibility) {
  g().bitmap_sizes[1] = {1, 1};  // format 2 by default
  g().bitmap_sizes[2] = {1, 1};
  g().bitmap_formats[2] = 1;
  g().bitmap_sizes[3] = {1, 1};
  g().bitmap_formats[3] = 4;
  g().current_bitmap = 9;  // the current bitmap is known without any record
  // Status 1 means that the first number is unknown, 2 that the second is, and 3 that the formats
  // do not match. Formats 1 and 2 go together in either order; format 4 matches itself but not
  // format 2.
  const struct {
    BitmapNumber a, b;
    std::int32_t status;
  } cases[] = {{1, 2, 0}, {2, 1, 0}, {1, 9, 0}, {3, 3, 0}, {1, 3, 3}, {50, 1, 1}, {1, 50, 2}};
  for (const auto& c : cases) EXPECT_EQ(bitmap_formats_compatible(g(), c.a, c.b), c.status) << c.a << "," << c.b;
}

}  // namespace
}  // namespace quillmere::app
