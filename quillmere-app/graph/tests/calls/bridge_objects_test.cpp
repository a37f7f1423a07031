// The object operations of the VM bridge: the property table with its three statuses, map tile uploads,
// the caret frames and the bitmap movie position.
#include "quillmere-app/graph/src/calls/bridge_objects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using PropertyAnswer = std::expected<std::vector<std::int32_t>, std::int32_t>;

// Checks the bridge's object functions by planting records, sizes, slots and movie entries
// directly in the runtime and comparing what comes back. Property reads go through one helper and
// answer either a list of integers or a status: 5 for a property the object does not offer, 254
// for a bad word index, 255 for an unknown object. The uploading and caret tests also look at what
// a refused or half-finished call leaves behind, since later drawing state is kept in the same
// graph.
class BridgeObjects : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  PropertyAnswer property(ObjectHandle object, std::int32_t number, std::int32_t index = 0) {
    return get_object_property(*runtime, neighbours, object, number, index);
  }
  ObjectHandle make_map() {
    return create_display_object(*runtime, neighbours, kMapFamily, GraphObjectKind::Map, 0);
  }
};

TEST_F(BridgeObjects, PropertyTable) {
  const ObjectHandle s = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  DisplayObject& record = g().display_objects.at(s);
  record.position = {3, 4};
  record.blend_mode = 5;
  record.transparency = 77;
  record.mask_alpha = 9;
  record.primary_bitmap = 12;
  record.fixed_position = {1, 2, 3};
  record.priority = 40;
  // Words 0 and 15 are the two ends of the accepted index range; the rows below also try 16 and
  // -1, which answer 254.
  record.property_words[15] = 99;
  record.property_words[0] = 11;
  // A size entry is enough for property 0x10000100; bitmap 12 has neither a slot nor an image in
  // this test.
  g().bitmap_sizes[12] = BitmapSize{20, 30};
  // The order key is assigned when the object is created, so it is read back here and not written
  // as a fixed number.
  const auto key = static_cast<std::int32_t>(g().objects.nodes.at(s).order_key.value());
  const ObjectHandle bare = 7;  // known through its bitmap slot only: the default record answers
  g().bitmap_slots[bare] = BitmapSlot{"runtime:bitmap:7", 1};

  struct Case {
    ObjectHandle object;
    std::int32_t number;
    // Matters for property 0x7FFFFFFF, which picks one of the property words. The remaining rows
    // pass 0.
    std::int32_t index;
    PropertyAnswer want;
  };
  // The last three rows show that the object is looked up before anything else: index 99 and
  // number 12345 would be refused on a known object, yet the answer is 255. The rows for the bare
  // object give the defaults, such as 128 for property 1 and -1 for the bitmap, and with no bitmap
  // the sizes are 0.
  const std::vector<Case> cases = {
      {s, 0, 0, std::vector{3, 4}},
      {s, 1, 0, std::vector{5}},
      {s, 2, 0, std::vector{77}},
      {s, 3, 0, std::vector{9}},
      {s, 16, 0, std::vector{12}},
      {s, 32, 0, std::vector{1, 2, 3}},
      {s, -1, 0, std::vector{40}},
      {s, -2, 0, std::vector{key}},
      {s, 0x10000100, 0, std::vector{20, 30, 20, 30}},
      {s, 0x7FFFFFFF, 0, std::vector{11}},
      {s, 0x7FFFFFFF, 15, std::vector{99}},
      {s, 0x7FFFFFFF, 16, std::unexpected(254)},
      {s, 0x7FFFFFFF, -1, std::unexpected(254)},
      {s, 65, 0, std::unexpected(5)},  // a mode-0 sprite has no rotation
      {s, 0x10000000, 0, std::unexpected(5)},
      {s, 4, 0, std::unexpected(5)},
      {s, 0x7FFF0000, 0, std::unexpected(5)},
      {bare, 0, 0, std::vector{0, 0}},
      {bare, 1, 0, std::vector{128}},
      {bare, 16, 0, std::vector{-1}},
      {bare, -2, 0, std::vector{0}},
      {bare, 0x10000100, 0, std::vector{0, 0, 0, 0}},
      {static_cast<ObjectHandle>(0x80000123u), 0, 0, std::unexpected(255)},
      {static_cast<ObjectHandle>(0x80000123u), 0x7FFFFFFF, 99, std::unexpected(255)},
      {static_cast<ObjectHandle>(0x80000123u), 12345, 0, std::unexpected(255)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(property(c.object, c.number, c.index), c.want) << fmt::format("#{} property 0x{:X} index {}", c.object, c.number, c.index);
  EXPECT_FALSE(g().display_objects.contains(bare)) << "reading never creates a record";

  // A mode-2 sprite answers its stored parameter 65; a multi-layer background its current layer.
  record.properties["target-object-mode"] = 2;
  // The first of the two stored values is the one answered, here 45.
  record.parameters[65] = {45, 0};
  EXPECT_EQ(property(s, 65), (PropertyAnswer{std::vector{45}}));
  // Property 2 depends on the kind of object: the sprite above answered its transparency 77, while
  // a BackMl root answers the selected layer.
  g().objects.nodes.at(kRootHandle).kind = GraphObjectKind::BackMl;
  g().backml.selected_layer = 3;
  EXPECT_EQ(property(kRootHandle, 2), (PropertyAnswer{std::vector{3}}));
}

// Covers properties 65, 0x10000000 and 0x10000100 for sprites of modes 2, 5 and 6. Each sprite is
// built from a recorded call argument list, and stored parameters or projected sizes are then
// added to show which source wins.
TEST_F(BridgeObjects, TransformSpritesAnswerTheirRotationQuadAndProjectedSize) {
  register_runtime_bitmap(g(), 12, image::make_rgba_image(20, 30), 2);
  // Takes args by value, so the same mode 5 or mode 6 list can build two sprites, each with its
  // own handle written into element 0.
  const auto make = [&](std::int32_t mode, std::uint8_t function, std::vector<std::int32_t> args) {
    const ObjectHandle s = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
    reset_sprite_mode_state(*runtime, neighbours, s, mode);
    DisplayObject& record = g().display_objects.at(s);
    record.primary_bitmap = 12;
    args[0] = s;
    record_graph90_call_args(*runtime, s, function, args);
    return s;
  };
  std::vector<std::int32_t> mode2(13, 0);
  mode2[3] = 12;
  // Angles and scales are 16.16 fixed point: 30 << 16 is 30.0, and 0x10000 in the next line is a
  // scale of 1.0.
  mode2[6] = 30 << 16;  // rotation
  mode2[7] = mode2[8] = 0x10000;
  const ObjectHandle scaled = make(2, 0x59, mode2);
  std::vector<std::int32_t> mode5(17, 0);
  mode5[4] = 12;
  mode5[5] = -1;
  mode5[8] = 4;  // origin (4, 5)
  mode5[9] = 5;
  mode5[10] = 20 << 16;
  const ObjectHandle five = make(5, 0x5C, mode5);
  // Built from the same arguments as the sprite before it but given no parameters, so it shows the
  // configured values: rotation 20 << 16 and scale 0x10000.
  const ObjectHandle flat_five = make(5, 0x5C, mode5);
  g().display_objects.at(five).parameters[0x41] = {0, 0};  // turned back to 0 by its parameter ...
  g().display_objects.at(five).parameters[0x42] = {0x20000, 0};  // ... and drawn at twice the size
  std::vector<std::int32_t> mode6(20, 0);
  mode6[4] = 12;
  mode6[5] = -1;
  mode6[12] = 50 << 16;  // bank
  const ObjectHandle six = make(6, 0x5D, mode6);
  // Planted by hand on this sprite alone; the next one has no such properties and falls back to
  // the bitmap's own 20 x 30.
  g().display_objects.at(six).properties["mode6-projected-width"] = 9;
  g().display_objects.at(six).properties["mode6-projected-height"] = 11;
  const ObjectHandle unrendered = make(6, 0x5D, mode6);
  // The mode 6 quad takes 7, 8, the bank and the two scales from here; 100 and 200 do not appear
  // in the answer.
  effects->perspective = {1, 7, 8, 100, 200, 50 << 16, 0x18000, 0x8000};

  struct Case {
    ObjectHandle object;
    std::int32_t number;
    PropertyAnswer want;
  };
  // The size property answers the bitmap's size followed by the drawn size. For mode 5 the drawn
  // size is measured between edge pixels: at scale 2.0, (20 - 1) * 2 + 1 = 39 and (30 - 1) * 2 + 1
  // = 59. The mode 2 sprite has a rotation but no quad, hence status 5 for 0x10000000.
  const std::vector<Case> cases{
      {scaled, 65, std::vector{30 << 16}},  // the configured rotation without parameter 65
      {scaled, 0x10000000, std::unexpected(5)},
      {scaled, 0x10000100, std::vector{20, 30, 20, 30}},
      {five, 65, std::vector{0}},  // parameter 65 is the rotation parameter 0x41
      {flat_five, 65, std::vector{20 << 16}},
      {five, 0x10000000, std::vector{4 << 16, 5 << 16, 0, 0x20000, 0x20000}},
      {five, 0x10000100, std::vector{20, 30, 39, 59}},  // edge pixels at twice the size
      {flat_five, 0x10000000, std::vector{4 << 16, 5 << 16, 20 << 16, 0x10000, 0x10000}},
      {six, 65, std::vector{50 << 16}},
      {six, 0x10000000, std::vector{7, 8, 50 << 16, 0x18000, 0x8000}},  // anchor, bank, scale
      {six, 0x10000100, std::vector{20, 30, 9, 11}},
      {unrendered, 0x10000100, std::vector{20, 30, 20, 30}},  // no projected size yet
  };
  for (const Case& c : cases) {
    const PropertyAnswer got = property(c.object, c.number);
    // A status has no list to print, so an empty one stands in and the message can be built for
    // either outcome.
    EXPECT_EQ(got, c.want) << fmt::format("#{} 0x{:X}: [{}]", c.object, c.number,
                                          fmt::join(got.value_or(std::vector<std::int32_t>{}), ", "));
  }
  effects->perspective = {};  // no perspective: no quad
  EXPECT_EQ(property(six, 0x10000000), PropertyAnswer{std::unexpected(5)});
}

TEST_F(BridgeObjects, MapTilesNeedAMapAndAMatchingCount) {
  const ObjectHandle map = make_map();
  const std::vector<std::uint16_t> six = {1, 2, 3, 4, 5, 6};
  // Five tiles for a 3 x 2 table, one short of the six required.
  const std::span<const std::uint16_t> five = std::span(six).first(5);
  EXPECT_FALSE(upload_map_tiles(*runtime, map, 3, 2, five));
  EXPECT_FALSE(upload_map_tiles(*runtime, map, 0, 2, six));
  // -3 * -2 is 6 and matches the tile count, so comparing the product alone would let this
  // through; the signs have to be checked separately.
  EXPECT_FALSE(upload_map_tiles(*runtime, map, -3, -2, six)) << "negative sides are refused";
  // The product is 2^32, which becomes 0 in 32-bit arithmetic.
  EXPECT_FALSE(upload_map_tiles(*runtime, map, 1 << 16, 1 << 16, six)) << "beyond the bitmap limit";
  const ObjectHandle sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  EXPECT_FALSE(upload_map_tiles(*runtime, sprite, 3, 2, six));
  // Either no map record exists yet or it exists without a table; both count as nothing stored.
  EXPECT_FALSE(g().filter_map_objects.contains(map) && g().filter_map_objects.at(map).grid.tile_table)
      << "a refusal stores nothing";

  // The same object and tiles as in the refusals above, so the earlier failures do not block a
  // later valid upload.
  ASSERT_TRUE(upload_map_tiles(*runtime, map, 3, 2, six));
  const MapGrid& grid = g().filter_map_objects.at(map).grid;
  EXPECT_EQ(grid.table_width, 3u);
  EXPECT_EQ(grid.table_height, 2u);
  ASSERT_TRUE(grid.tile_table);
  EXPECT_EQ(*grid.tile_table, six);
  EXPECT_TRUE(grid.dirty) << "every cell is drawn again";
}

// Bitmaps 3, 4 and 5 are made known in three different ways: a size entry, a slot, and an image
// under the runtime key. Each is sufficient for a frame, and -1 is accepted without any bitmap.
TEST_F(BridgeObjects, CaretFramesStopAtTheFirstMissingBitmap) {
  g().bitmap_sizes[3] = BitmapSize{8, 8};
  g().bitmap_slots[4] = BitmapSlot{"runtime:bitmap:4", 1};
  put_named_image(g().images, runtime_bitmap_key(5), image::RgbaImage{1, 1, {0, 0, 0, 0}});
  const std::vector<std::int32_t> table = {3, -1, 4, 5, 9, 3};
  // The answer is the number of the missing bitmap, 9, and the frame after it is not read. Count
  // and value are stored even though the call stopped early.
  EXPECT_EQ(configure_caret_frames(*runtime, neighbours, 0x1000, 6, table), 9);
  EXPECT_EQ(g().caret.frames, (std::vector<std::int32_t>{3, -1, 4, 5})) << "frames before the failure stay";
  EXPECT_EQ(g().caret.count, 6);
  EXPECT_EQ(g().caret.value, 0x1000);

  // With a count of 2 the loop ends before it reaches 9, so there is no failure. The new frames
  // replace the earlier four and are not appended.
  EXPECT_EQ(configure_caret_frames(*runtime, neighbours, 7, 2, table), std::nullopt) << "only the count is read";
  EXPECT_EQ(g().caret.frames, (std::vector<std::int32_t>{3, -1}));
  EXPECT_EQ(configure_caret_frames(*runtime, neighbours, 7, 1, table), std::nullopt);
  EXPECT_TRUE(g().caret.frames.empty()) << "fewer than two frames is no animation";
}

TEST_F(BridgeObjects, BitmapMoviePosition) {
  g().bitmap_slots[10] = BitmapSlot{"runtime:movie:10", 1};
  g().bitmap_slots[11] = BitmapSlot{"runtime:movie:11", 1};
  g().bitmap_slots[12] = BitmapSlot{"runtime:movie:12", 1};
  // A default record exists but is not playing, and it answers the same failure 1 as bitmap 10,
  // which has no record.
  movies->records[11] = BitmapMovieRecord{};
  BitmapMovieRecord playing;
  playing.playing = 1;
  playing.position_ms = 1234;
  movies->records[12] = playing;
  struct Case {
    std::int32_t bitmap;
    // When failed is true, value is an error code: 4 for a number out of range or without a
    // bitmap, 1 for a bitmap with no playing movie. Otherwise it is the position in milliseconds.
    vm::BitmapMoviePosition want;
  };
  const std::vector<Case> cases = {
      {0x4000, {true, 4}}, {-1, {true, 4}}, {20, {true, 4}}, {10, {true, 1}}, {11, {true, 1}}, {12, {false, 1234}},
  };
  for (const Case& c : cases) {
    const vm::BitmapMoviePosition got = bitmap_movie_position(*runtime, neighbours, c.bitmap);
    EXPECT_EQ(got.failed, c.want.failed) << c.bitmap;
    EXPECT_EQ(got.value, c.want.value) << c.bitmap;
  }
}

}  // namespace
}  // namespace quillmere::app
