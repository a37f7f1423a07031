// Sprites: the argument check, placement with the bitmap's image, the mode switch, primary-bitmap
// replacement and the refresh after a bitmap's picture changed.
#include "quillmere-app/graph/src/model/sprites.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

// All bytes are 0xFF because the tests below tell pictures apart by size and key, never by their
// pixels.
image::RgbaImage picture(std::uint32_t width, std::uint32_t height) {
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0xFF)};
}

// The checks run in the order priority, level, mode, bitmap, and the first failure decides the
// message: in the third row all four values are bad and only the priority is reported. The limits
// are inclusive, so priority 0xFFFF and level 256 pass while 0x10000 and 257 do not. Accepted
// modes form ranges with gaps, so 240 and 255 pass but 10 and 194 fail.
TEST(SpriteArgs, ChecksInOrderWithTheOffendingValue) {
  struct Case {
    std::int32_t priority, level, mode, bitmap;
    bool check_bitmap;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {0xFFFF, 256, 240, 0x3FFF, true, nullptr},
      {0x10000, 0, 0, 0, true, "無効なプライオリティ [ 65536 ] が指定されました"},
      {-1, 999, 999, -1, true, "無効なプライオリティ [ -1 ] が指定されました"},
      {0, 257, 999, 0, true, "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました"},
      {0, -1, 0, 0, true, "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ -1 ] が指定されました"},
      {0, 0, 10, 0, true, "無効なエフェクトモード [ 10 ] が指定されました"},
      {0, 0, 31, 0, true, "無効なエフェクトモード [ 31 ] が指定されました"},
      {0, 0, 40, 0, true, "無効なエフェクトモード [ 40 ] が指定されました"},
      {0, 0, 66, 0, true, "無効なエフェクトモード [ 66 ] が指定されました"},
      {0, 0, 129, 0, true, "無効なエフェクトモード [ 129 ] が指定されました"},
      {0, 0, 194, 0, true, "無効なエフェクトモード [ 194 ] が指定されました"},
      {0, 0, 255, 0x4000, true, "無効なビットマップ番号 [ 16384 ] が指定されました"},
      {0, 0, 255, 0x4000, false, nullptr},
  };
  for (const Case& c : cases) {
    // With check_bitmap false the bitmap number is not looked at, so 0x4000 passes in the last row
    // although the row before refuses it.
    const GraphCheck check = validate_sprite_args(c.priority, c.level, c.mode, c.bitmap, c.check_bitmap);
    if (c.error == nullptr) {
      EXPECT_TRUE(check.has_value()) << c.priority << " " << c.level << " " << c.mode;
    } else {
      // ASSERT ends the test here, so error() is never asked of a check that passed.
      ASSERT_FALSE(check.has_value()) << c.error;
      EXPECT_EQ(check.error(), c.error);
    }
  }
}

// Fixture with one sprite in mode 0 and bitmap 5 registered as a 30 x 20 picture. No other bitmap
// exists until a test registers it, so any other number can stand for a missing image.
class Sprites : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  void SetUp() override {
    sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
    register_runtime_bitmap(g(), 5, picture(30, 20), 2);
  }
  ObjectHandle sprite = 0;
};

TEST_F(Sprites, PlacementBindsTheBitmapsImage) {
  DisplayObject& object = g().display_objects.at(sprite);
  object.position = {7, 8};
  object.priority = 3;
  // The refusal must leave no entry behind; the next placement then starts from nothing and takes
  // its position from the object.
  EXPECT_FALSE(configure_sprite_base(*runtime, sprite, 6, std::nullopt));  // no image
  EXPECT_FALSE(g().image_cache.contains(sprite));

  ASSERT_TRUE(configure_sprite_base(*runtime, sprite, 5, std::nullopt));  // at the display object's position
  const ObjectImageCacheEntry& entry = g().image_cache.at(sprite);
  EXPECT_EQ(entry.image_key, "runtime:bitmap:5");
  EXPECT_EQ(entry.owner, sprite);
  EXPECT_EQ(entry.hit_handle, sprite);
  EXPECT_EQ((FloatRect{entry.x, entry.y, entry.width, entry.height}), (FloatRect{7, 8, 30, 20}));
  EXPECT_EQ(entry.priority, 3);
  EXPECT_EQ(entry.visible, 1);
  EXPECT_FLOAT_EQ(entry.opacity, 1.0f);
  // A placement is recorded in several maps at once, and the object node, the layer set and the
  // bitmap binding have to follow the cache entry.
  EXPECT_EQ(g().objects.nodes.at(sprite).x, 7);
  EXPECT_EQ(g().objects.nodes.at(sprite).priority, 3);
  EXPECT_TRUE(g().layer_sets.at(sprite).contains(sprite));
  EXPECT_EQ(g().sprite_bitmap_bindings.at(sprite), (std::pair<std::int32_t, std::string>{5, "runtime:bitmap:5"}));

  // Placed again without a position it stays where its entry is; scale and opacity are kept.
  g().image_cache.at(sprite).opacity = 0.5f;
  // The object moves but the entry does not follow: without an explicit position the entry's own
  // one wins, so x stays 7 and does not become 100.
  object.position = {100, 100};
  ASSERT_TRUE(configure_sprite_base(*runtime, sprite, 5, std::nullopt));
  EXPECT_EQ(g().image_cache.at(sprite).x, 7);
  EXPECT_FLOAT_EQ(g().image_cache.at(sprite).opacity, 0.5f);
  // An argument list always carries a position, in indexes 1 and 2, so it does move the existing
  // entry. Negative coordinates are allowed.
  ASSERT_TRUE(configure_sprite_base_from_args(*runtime, std::vector<std::int32_t>{sprite, -4, 9, 5, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(g().image_cache.at(sprite).x, -4);
  // The sprite, position and bitmap are all present here, but a list cut short after them is
  // refused.
  EXPECT_FALSE(configure_sprite_base_from_args(*runtime, std::vector<std::int32_t>{sprite, 1, 1, 5}));
}

TEST_F(Sprites, ModeSwitchDropsThePreviousModesRecords) {
  DisplayObject& object = g().display_objects.at(sprite);
  g().mode1_records[sprite];
  // The values probe the edges of the cleared range: 0x40 to 0x8F belong to the transform, and
  // 0x90 is the first one that must survive.
  for (std::uint32_t p : {0x40u, 0x43u, 0x80u, 0x8Fu, 0x90u}) object.parameters[p] = {1, 2};
  object.properties["mode6-transition-current"] = 9;

  reset_sprite_mode_state(*runtime, neighbours, sprite, 3);
  EXPECT_FALSE(g().mode1_records.contains(sprite));
  EXPECT_EQ(object.parameters.size(), 5u);  // only modes 5 and 6 clear the transform parameters
  EXPECT_EQ(sprite_object_mode(g(), sprite).mode, 3);

  reset_sprite_mode_state(*runtime, neighbours, sprite, 6);
  EXPECT_EQ(object.parameters.size(), 1u);
  EXPECT_TRUE(object.parameters.contains(0x90));
  EXPECT_FALSE(object.properties.contains("mode6-transition-current"));
  // The flag is cleared by the switch to mode 6.
  EXPECT_EQ(object.class_position_flag, 0);  // sorted by depth from now on
  // Each of the two resets tells the neighbour once, whichever mode is being entered.
  EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "forget_sprite_mode_records " + std::to_string(sprite)), 2);

  // Handle 5 is no sprite, and the answer says so in a flag, so check it before using the mode.
  EXPECT_FALSE(sprite_object_mode(g(), 5).sprite);
  // A sprite without the mode property counts as mode 0.
  object.properties.erase("target-object-mode");
  EXPECT_EQ(sprite_object_mode(g(), sprite).mode, 0);
}

TEST_F(Sprites, ReplacingThePrimaryBitmap) {
  register_runtime_bitmap(g(), 6, picture(4, 4), 2);
  display_object_entry(g(), sprite).position = {2, 3};
  // The sprite is placed at (50, 60) while its object stays at (2, 3), so the x read after the
  // replacement shows which of the two was used.
  ASSERT_TRUE(configure_sprite_base(*runtime, sprite, 5, std::pair{50.0f, 60.0f}));
  g().mode1_records[sprite];
  EXPECT_EQ(reapply_sprite_mode(*runtime, neighbours, sprite, 6), SpriteReapply::Applied);
  EXPECT_EQ(g().display_objects.at(sprite).primary_bitmap, 6);
  EXPECT_EQ(g().image_cache.at(sprite).image_key, "runtime:bitmap:6");
  EXPECT_EQ(g().image_cache.at(sprite).x, 2);  // back at the display object's position
  // Replacing the primary goes through a full mode reset, so records left by another mode are
  // dropped too.
  EXPECT_FALSE(g().mode1_records.contains(sprite));

  EXPECT_EQ(reapply_sprite_mode(*runtime, neighbours, sprite, 77), SpriteReapply::NotApplied);  // no such bitmap
  // Modes 1, 3 and 4 answer NotApplied even though bitmap 5 exists, so the caller has to handle
  // them itself.
  for (std::int32_t mode : {1, 3, 4}) {
    set_display_object_mode(g(), sprite, mode);
    EXPECT_EQ(reapply_sprite_mode(*runtime, neighbours, sprite, 5), SpriteReapply::NotApplied) << mode;
  }
  set_display_object_mode(g(), sprite, 2);
  // Mode 2 is replayed from its stored call, and without one there is no geometry to place the new
  // bitmap with.
  EXPECT_EQ(reapply_sprite_mode(*runtime, neighbours, sprite, 5), SpriteReapply::NotApplied);  // nothing stored
  // None of the failed attempts may change the primary bitmap; it is still the 6 from the one that
  // succeeded.
  EXPECT_EQ(g().display_objects.at(sprite).primary_bitmap, 6);
  EXPECT_EQ(reapply_sprite_mode(*runtime, neighbours, 12, 5), SpriteReapply::NotApplied);  // not a sprite
}

TEST_F(Sprites, RefreshAfterABitmapChangedReKeysOnlyStaleSprites) {
  const ObjectHandle current = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  const ObjectHandle other_mode = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  // All three sprites show bitmap 5 from the same state, so the later differences come only from
  // the key and the mode.
  for (ObjectHandle h : {sprite, current, other_mode}) {
    display_object_entry(g(), h).primary_bitmap = 5;
    ASSERT_TRUE(configure_sprite_base(*runtime, h, 5, std::pair{1.0f, 1.0f}));
  }
  // Bitmap 5 now shows another picture under another key; `current` was placed with it already.
  put_named_image(g().images, "pack.arc:new.png", picture(8, 8));
  // The slot is pointed at the new key directly, which leaves the sprites' entries stale until the
  // refresh is called.
  g().bitmap_slots.at(5).key = "pack.arc:new.png";
  // Only the key is updated, not the size. The entry stays 30 wide, so if the refresh placed this
  // sprite again its width would turn to 8 and give it away.
  g().image_cache.at(current).image_key = "pack.arc:new.png";
  set_display_object_mode(g(), other_mode, 3);
  // Taken as a copy, because a reference would show the state after the refresh and the comparison
  // would always hold.
  const ObjectImageCacheEntry current_before = g().image_cache.at(current);
  const auto revisions_before = g().images.revisions;

  refresh_sprites_using_bitmap(*runtime, 5);
  EXPECT_EQ(g().image_cache.at(sprite).image_key, "pack.arc:new.png");
  EXPECT_EQ(g().image_cache.at(sprite).width, 8);
  EXPECT_EQ(g().image_cache.at(current).width, current_before.width);  // untouched
  // The refresh only moves entries to a picture that is already stored, so no image may count as
  // changed.
  EXPECT_EQ(g().images.revisions, revisions_before);
  EXPECT_EQ(g().image_cache.at(other_mode).image_key, "runtime:bitmap:5");  // mode 3 is not re-placed

  refresh_sprites_using_bitmap(*runtime, 99);  // no slot: nothing
}

TEST_F(Sprites, RelationsAndTheAuxiliaryBitmap) {
  // The handle is just a number here; no second sprite is created for it.
  const ObjectHandle linked = sprite + 1;
  DisplayObject& object = g().display_objects.at(sprite);
  // 13 is the answer when there is no relation to clear, and 0 when one was cleared.
  EXPECT_EQ(clear_sprite_relation(g(), sprite), 13);
  object.secondary_bitmap = 4;
  EXPECT_EQ(clear_sprite_relation(g(), sprite), 13);  // showing a secondary, but no relation entry
  // A failed clear changes nothing: the secondary bitmap stays, because it was not shown through a
  // relation.
  EXPECT_EQ(object.secondary_bitmap, 4);
  // A relation consists of the map entry and the mark in linked_sprites. Both are set by hand, and
  // a successful clear must drop the mark and the secondary bitmap together.
  g().sprite_relations[sprite] = linked;
  g().linked_sprites.insert(sprite);
  EXPECT_EQ(clear_sprite_relation(g(), sprite), 0);
  EXPECT_FALSE(object.secondary_bitmap.has_value());
  EXPECT_FALSE(g().linked_sprites.contains(sprite));

  // The state is built again because the clear above took it apart, and the auxiliary clear has to
  // be seen working on a complete relation.
  g().sprite_relations[sprite] = linked;
  g().linked_sprites.insert(sprite);
  object.secondary_bitmap = 4;
  clear_sprite_aux_bitmap(g(), sprite);
  EXPECT_FALSE(object.secondary_bitmap.has_value());
  EXPECT_FALSE(g().linked_sprites.contains(sprite));
  EXPECT_TRUE(g().sprite_relations.contains(sprite));  // the relation map keeps its entry
}

TEST_F(Sprites, DestroyingASpriteDropsItsPlacementRecords) {
  ASSERT_TRUE(configure_sprite_base(*runtime, sprite, 5, std::nullopt));
  // The record is added by hand because a mode 0 placement makes none, and the release has to drop
  // it whatever mode the sprite is in.
  g().mode1_records[sprite];
  EXPECT_TRUE(release_display_object(*runtime, neighbours, sprite, kSpriteFamily));
  // These maps are keyed by handle apart from the display object, so erasing the object alone
  // would leave their entries behind.
  EXPECT_FALSE(g().sprite_bitmap_bindings.contains(sprite));
  EXPECT_FALSE(g().mode1_records.contains(sprite));
  EXPECT_FALSE(g().image_cache.contains(sprite));
}

}  // namespace
}  // namespace quillmere::app
