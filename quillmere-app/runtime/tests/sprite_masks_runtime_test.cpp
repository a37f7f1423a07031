// Sprite masks (the rule-image wipe of mode-3 sprites): the coverage of a pixel by level, shift and mask
// value, and Graph90 0x5A over the library's services: the picture it publishes and where the sprite's
// layer points, the rebuild only on a change, the refusals, and the detached layer of a bitmap made anew.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/sprite_masks.hpp"
#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/runtime/tests/library_graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::LibraryGraph;

image::RgbaImage mask_test_pixel(std::uint8_t alpha) { return image::RgbaImage{1, 1, {10, 20, 30, alpha}}; }

// The expected values follow (level - mask) * 2^shift + level, held between 0 and full coverage.
// Level 100 and mask 50 at shift 0 give 50 + 100 = 150; at shift 2 mask 99 gives 4 + 100 = 104,
// mask 101 gives 96, and mask 126 falls below zero and gives 0.
TEST(SpriteMasks, CoverageFollowsLevelShiftAndMaskValue) {
  struct Case {
    const char* what;
    std::uint8_t mask;
    std::uint32_t fixed;  // 16.16 level
    std::uint32_t shift;
    // With this set the image's own alpha is ignored and the coverage takes its place; otherwise
    // the alpha is multiplied by the coverage and divided by 256. Full coverage therefore has to
    // count as 256 there: 255 would turn an alpha of 200 into 199.
    bool opaque;
    std::uint8_t alpha_in;
    std::uint8_t alpha_out;
  };
  const Case cases[] = {
      {"level 0 is transparent", 0, 0, 0, false, 200, 0},
      {"level 0 of an opaque bitmap is transparent", 0, 0, 3, true, 255, 0},
      {"level 256, shift 0 keeps the image's alpha", 255, 256 << 16, 0, false, 200, 200},
      {"level 256 makes an opaque bitmap opaque", 255, 256 << 16, 0, true, 0, 255},
      {"an opaque bitmap's alpha is the coverage", 50, 100 << 16, 0, true, 0, 150},
      {"an opaque bitmap's coverage stops at 255", 10, 200 << 16, 0, true, 0, 255},
      {"a partial coverage scales the alpha", 50, 100 << 16, 0, false, 200, 150 * 200 / 256},
      {"a full coverage keeps the alpha", 10, 200 << 16, 0, false, 200, 200},
      {"a value just below the level under shift 2", 99, 100 << 16, 2, true, 0, 104},
      {"a value just above the level under shift 2", 101, 100 << 16, 2, true, 0, 96},
      {"a value far above the level under shift 2", 126, 100 << 16, 2, true, 0, 0},
      {"the fraction of the level is ignored", 50, (100 << 16) | 0xFFFF, 0, true, 0, 150},
      {"shift 31 wraps the base negative", 0, 1 << 16, 31, true, 0, 0},
  };
  for (const Case& c : cases) {
    // The mask is applied in place, so each case needs a new pixel.
    image::RgbaImage picture = mask_test_pixel(c.alpha_in);
    apply_sprite_mask(picture, std::vector<std::uint8_t>{c.mask}, 1, 1, c.fixed, c.shift, c.opaque);
    EXPECT_EQ(picture.pixels[3], c.alpha_out) << c.what;
    EXPECT_EQ((std::vector<std::uint8_t>(picture.pixels.begin(), picture.pixels.begin() + 3)),
              (std::vector<std::uint8_t>{10, 20, 30}))
        << c.what << ": colours stay";
  }
}

TEST(SpriteMasks, PixelsPastTheMaskPlaneReadZero) {
  // A 2 x 1 picture over a 1 x 1 plane of 255: the first pixel stays hidden, the second shows at once.
  image::RgbaImage picture{2, 1, {0, 0, 0, 255, 0, 0, 0, 255}};
  apply_sprite_mask(picture, std::vector<std::uint8_t>{255}, 1, 1, 1 << 16, 0, true);
  EXPECT_EQ(picture.pixels[3], 0);
  // Level 1 over a mask value of 0 gives 1 + 1 = 2, while the plane's 255 puts the first pixel far
  // below zero.
  EXPECT_EQ(picture.pixels[7], 2);
}

// The refusal test quotes slot 10 in an expected text and uses 12 and 13 as an unfit and a missing
// mask, so these numbers cannot be changed on their own.
constexpr std::int32_t kMaskedSource = 10, kMaskBitmap = 11;

// A sprite over a 3 x 1 format-2 bitmap whose alpha is 255 and a 2 x 1 grey mask (0, 200): the third
// pixel is outside the mask.
struct MaskedSprite : LibraryGraph {
  std::int32_t sprite = 0;
  MaskedSprite() {
    sprite = call(0x90, 0x50, {}).value().as_int();
    put(kMaskedSource, image::RgbaImage{3, 1, {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255}}, 2);
    // The mask value is the first byte of each four-byte pixel, here 0 and 200.
    put(kMaskBitmap, image::RgbaImage{2, 1, {0, 0, 0, 0, 200, 0, 0, 0}}, 3);
  }
  // The call takes exactly ten values; the mask is the fifth and the level the seventh.
  std::vector<std::int32_t> args(std::int32_t level, std::int32_t mask = kMaskBitmap) {
    return {sprite, 5, 6, kMaskedSource, mask, 0, level, 0, 0, 0};
  }
  // Has to equal the key under which the effects publish the picture, since the pixel and revision
  // checks look it up by this name.
  std::string name() const { return fmt::format("runtime:sprite-mask:{}", sprite); }
  std::vector<std::uint8_t> alphas() {
    const image::RgbaImage& picture = graph().images.images.at(name());
    return {picture.pixels[3], picture.pixels[7], picture.pixels[11]};
  }
  // Shows a rebuild even where the new pixels would equal the old ones, which comparing alphas
  // could not.
  std::uint64_t revision() { return graph().images.revisions.at(name()); }
};

TEST(SpriteMasks, TheCallPublishesTheMaskedPictureAndPointsTheLayerAtIt) {
  MaskedSprite f;
  ASSERT_TRUE(f.call(0x90, 0x5A, f.args(100)).is_done());
  // At level 100 the mask values 0 and 200 give coverages of 200 and 0. The third pixel lies
  // outside the mask, reads 0 and so matches the first; both end at alpha 199.
  EXPECT_EQ(f.alphas(), (std::vector<std::uint8_t>{200 * 255 / 256, 0, 200 * 255 / 256}));
  const ObjectImageCacheEntry& layer = f.graph().image_cache.at(f.sprite);
  EXPECT_EQ(layer.image_key, f.name());
  EXPECT_EQ(std::pair(layer.draw_offset_x, layer.draw_offset_y), std::pair(0.0f, 0.0f));
  EXPECT_EQ(f.graph().sprite_mask_sources.at(f.sprite).bitmap, kMaskedSource);
  // The slot's revision is kept beside its number, because the number alone could not tell a
  // bitmap made anew from the one that was masked.
  EXPECT_EQ(f.graph().sprite_mask_sources.at(f.sprite).revision, f.graph().bitmap_slots.at(kMaskedSource).revision);
  EXPECT_EQ(f.services.effects->frame_record_handles(*f.runtime, EffectsService::FrameRecords::SpriteMasks),
            (std::vector<std::int32_t>{f.sprite}));
}

TEST(SpriteMasks, RebuildsOnlyWhenTheLevelOrTheSourcePictureChanged) {
  MaskedSprite f;
  ASSERT_TRUE(f.call(0x90, 0x5A, f.args(100)).is_done());
  const std::uint64_t first = f.revision();
  // Asks for a build directly, with neither level nor source touched, so the published picture
  // must be left as it is.
  f.services.effects->build_sprite_mask(*f.runtime, f.sprite);
  EXPECT_EQ(f.revision(), first) << "nothing changed";
  ASSERT_TRUE(f.call(0x90, 0x35, {f.sprite, 100}).is_done());
  EXPECT_EQ(f.revision(), first) << "the same level again";
  ASSERT_TRUE(f.call(0x90, 0x35, {f.sprite, 201}).is_done());
  const std::uint64_t second = f.revision();
  EXPECT_NE(second, first);
  // At level 201 the mask value 0 gives 402, held at full coverage, so alpha 255 stays. The mask
  // value 200 gives 1 + 201 = 202, which makes 201 of it.
  EXPECT_EQ(f.alphas(), (std::vector<std::uint8_t>{255, 202 * 255 / 256, 255}));
  // New pixels under the same slot: a new name revision of the source.
  ASSERT_TRUE(store_bitmap_image(f.graph(), kMaskedSource, image::RgbaImage{3, 1, std::vector<std::uint8_t>(12, 128)}));
  f.services.effects->build_sprite_mask(*f.runtime, f.sprite);
  EXPECT_NE(f.revision(), second);
  // The level is still 201, so only the source differs: 128 stays at full coverage and becomes 101
  // under 202.
  EXPECT_EQ(f.alphas(), (std::vector<std::uint8_t>{128, 202 * 128 / 256, 128}));
}

TEST(SpriteMasks, ABitmapMadeAnewTakesTheLayerAwayAndTheRecordStays) {
  MaskedSprite f;
  ASSERT_TRUE(f.call(0x90, 0x5A, f.args(100)).is_done());
  // Unlike store_bitmap_image in the test before, which changes the pixels under the same slot,
  // this makes bitmap 10 anew. The sprite then loses its layer, but its mask record has to
  // survive.
  f.put(kMaskedSource, image::RgbaImage{3, 1, std::vector<std::uint8_t>(12, 9)}, 2);
  f.services.effects->build_sprite_mask(*f.runtime, f.sprite);
  EXPECT_FALSE(f.graph().image_cache.contains(f.sprite));
  EXPECT_TRUE(f.graph().sprite_masks.contains(f.sprite));
}

TEST(SpriteMasks, RefusalsNameTheBitmaps) {
  MaskedSprite f;
  // Bitmap 12 exists, but in format 2, where the fixture's accepted mask has format 3. Bitmap 13
  // is never made, which gives the other message.
  f.put(12, image::RgbaImage{1, 1, {0, 0, 0, 0}}, 2);
  EXPECT_EQ(f.error_of(0x90, 0x5A, f.args(100, 12)), "指定されたフィルタリング用ビットマップ [ 12  ] は不適切です");
  EXPECT_EQ(f.error_of(0x90, 0x5A, f.args(100, 13)), "指定されたビットマップ [ 10 , 13 ] のいずれかが無効です");
  EXPECT_FALSE(f.graph().sprite_masks.contains(f.sprite));
  // The effects check the values again for any caller.
  std::vector<std::int32_t> bad = f.args(257);
  // Calls the effects directly instead of through the graph call; 257 is one above the full level
  // of 256.
  EXPECT_EQ(f.services.effects->sprite_mask_call(*f.runtime, bad).error(),
            "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました");
  EXPECT_EQ(f.services.effects->sprite_mask_call(*f.runtime, std::vector<std::int32_t>{1, 2}).error(),
            "Graph90:5A: takes 10 arguments, 2 given");
}

TEST(SpriteMasks, ConfiguringTheSpriteInAnotherModeOrDestroyingItDropsTheRecord) {
  MaskedSprite f;
  ASSERT_TRUE(f.call(0x90, 0x5A, f.args(100)).is_done());
  f.services.effects->forget_sprite_mode_records(*f.runtime, f.sprite);
  EXPECT_FALSE(f.graph().sprite_masks.contains(f.sprite));
  // The record was just dropped, so the call is made again to give the destruction something to
  // remove.
  ASSERT_TRUE(f.call(0x90, 0x5A, f.args(100)).is_done());
  GraphNeighbours neighbours = graph_neighbours(f.services);
  (void)destroy_object(*f.runtime, neighbours, f.sprite);
  EXPECT_FALSE(f.graph().sprite_masks.contains(f.sprite));
  EXPECT_FALSE(f.graph().sprite_mask_sources.contains(f.sprite));
}

}  // namespace
}  // namespace quillmere::app
