// Sprite mode 2: the cached entry and origin offsets of a scaled, rotated sprite against reference
// geometry (double precision, within 1e-4), and the arguments that configure nothing.
#include "quillmere-app/graph/src/model/sprite_mode2.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

// Fixture with a mode 2 sprite and two bitmaps of 100 x 50 and 64 x 32. Their pixels are a
// constant filler, since the tests look at geometry, stored offsets and refusals and never at
// colours.
class SpriteMode2 : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  void SetUp() override {
    sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 2);
    register_runtime_bitmap(g(), 1, {100, 50, std::vector<std::uint8_t>(100 * 50 * 4, 9)}, 2);
    register_runtime_bitmap(g(), 2, {64, 32, std::vector<std::uint8_t>(64 * 32 * 4, 9)}, 2);
  }
  // Degrees and scales are given as plain numbers and turned into 16.16 fixed point, so 1.5
  // becomes 98304. lround takes the nearest value, where a cast would cut towards zero.
  std::array<std::int32_t, 13> args(std::int32_t bitmap, std::int32_t x, std::int32_t y, std::int32_t tx,
                                    std::int32_t ty, double degrees, double sx, double sy) const {
    // The order matters to the tests that overwrite single values: index 3 is the bitmap, 6 the
    // rotation, and 7 and 8 the two scales.
    return {sprite, x, y, bitmap, tx, ty, static_cast<std::int32_t>(std::lround(degrees * 65536)),
            static_cast<std::int32_t>(std::lround(sx * 65536)), static_cast<std::int32_t>(std::lround(sy * 65536)),
            0, 128, 0, 0};
  }
  ObjectHandle sprite = 0;
};

// The pivot is (x + tx, y + ty), and the bitmap's centre is scaled and turned about it. In the
// fourth row the pivot is (20, 60) and the centre lies (40, -15) from it, scaled to (60, -7.5) and
// turned by 30 degrees to about (55.71, 23.50). Taking off half the scaled size, (75, 12.5), gives
// the corner (0.71, 71.00).
TEST_F(SpriteMode2, GeometryMatchesTheReference) {
  struct Case {
    std::int32_t bitmap, x, y, tx, ty;
    double degrees, sx, sy;
    double left, top;                  // the entry's destination corner
    std::int32_t offset_x, offset_y;  // anchor minus drawn corner
  };
  // The last two rows are reference values of a double-precision rotation matrix (numpy).
  const Case cases[] = {
      {1, 10, 20, 50, 25, 0, 1.0, 1.0, 10, 20, 0, 0},     // centred, unscaled: where it was placed
      {1, 10, 20, 0, 0, 0, 2.0, 2.0, 10, 20, 0, 0},       // centre (110, 70), corner (10, 20)
      {1, 10, 20, 50, 25, 90, 1.0, 1.0, 10, 20, 0, 0},    // turning about the centre keeps it
      {1, 10, 20, 10, 40, 30, 1.5, 0.5, 0.7115242270663202, 71.00480947161671, 9, -51},
      {2, -5, 7, 0, 0, -45, 0.75, 2.0, 10.597979746446669, -19.343145750507617, -16, 26},
  };
  // All rows configure the same sprite, so each call must also fully replace the entry and offsets
  // of the row before.
  for (const Case& c : cases) {
    const auto a = args(c.bitmap, c.x, c.y, c.tx, c.ty, c.degrees, c.sx, c.sy);
    ASSERT_TRUE(configure_sprite_mode2(*runtime, a)) << c.degrees;
    const ObjectImageCacheEntry& entry = g().image_cache.at(sprite);
    EXPECT_NEAR(entry.x, c.left, 1e-4) << c.degrees;
    EXPECT_NEAR(entry.y, c.top, 1e-4) << c.degrees;
    EXPECT_EQ(entry.width, c.bitmap == 1 ? 100 : 64);  // the unscaled size; the frame build scales
    EXPECT_FLOAT_EQ(entry.scale_x, static_cast<float>(c.sx));
    EXPECT_FLOAT_EQ(entry.rotation, static_cast<float>(c.degrees));
    const DisplayObject& object = g().display_objects.at(sprite);
    // The offset is the requested position minus the drawn corner, rounded to a whole pixel: in
    // the fourth row 10 - 0.71 gives 9 and 20 - 71.00 gives -51.
    EXPECT_EQ(object.properties.at("mode2-origin-offset-x"), c.offset_x) << c.degrees;
    EXPECT_EQ(object.properties.at("mode2-origin-offset-y"), c.offset_y) << c.degrees;
    // The object keeps the position it was asked for; only the cache entry holds the computed
    // corner.
    EXPECT_EQ(object.position, (IntPoint{c.x, c.y}));
  }
}

TEST_F(SpriteMode2, RefusalsConfigureNothing) {
  const auto good = args(1, 0, 0, 0, 0, 0, 1.0, 1.0);
  std::vector<std::array<std::int32_t, 13>> refused;
  // Indexes 7 and 8 are the horizontal and vertical scale. Zero and -1.0 are both refused, so a
  // scale has to be positive and mirroring by a negative one is not possible here.
  for (std::size_t scale : {7u, 8u})
    for (std::int32_t value : {0, -0x10000}) {
      // Each copy spoils one value of an otherwise good set, so a refusal can only come from that
      // value.
      auto a = good;
      a[scale] = value;
      refused.push_back(a);
    }
  auto missing = good;
  missing[3] = 77;  // no image
  refused.push_back(missing);
  for (const auto& a : refused) EXPECT_FALSE(configure_sprite_mode2(*runtime, a)) << a[3] << " " << a[7] << " " << a[8];
  // The twelve values are all good; the call fails because the thirteenth is absent.
  EXPECT_FALSE(configure_sprite_mode2(*runtime, std::span(good).first(12)));  // twelve stored arguments
  EXPECT_FALSE(g().image_cache.contains(sprite));
}

TEST_F(SpriteMode2, RoundingIsHalfAwayFromZeroAndSaturates) {
  // Halves move away from zero, so 2.5 gives 3 where rounding to even would give 2, and -2.5 gives
  // -3.
  EXPECT_EQ(round_offset_f32(2.5f), 3);
  EXPECT_EQ(round_offset_f32(-2.5f), -3);
  EXPECT_EQ(round_offset_f32(0.49f), 0);
  // NaN and values beyond the 32-bit range need defined results of their own, because a plain
  // float-to-int cast is undefined for them.
  EXPECT_EQ(round_offset_f32(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(round_offset_f32(1e20f), std::numeric_limits<std::int32_t>::max());
}

// sprite_rotation uses the sprite's current mode to choose which stored call to read: index 6 of
// call 0x59 in mode 2, index 12 of call 0x5D in mode 6, and no call at all in mode 0.
TEST_F(SpriteMode2, RotationOfTheConfiguringCall) {
  EXPECT_EQ(sprite_rotation(g(), sprite), 0);  // nothing stored
  std::vector<std::int32_t> stored(13, 0);
  stored[6] = 45 << 16;
  record_graph90_call_args(*runtime, sprite, 0x59, stored);
  EXPECT_EQ(sprite_rotation(g(), sprite), 45 << 16);
  set_display_object_mode(g(), sprite, 6);
  std::vector<std::int32_t> mode6(20, 0);
  mode6[12] = -7;  // bank
  record_graph90_call_args(*runtime, sprite, 0x5D, mode6);
  EXPECT_EQ(sprite_rotation(g(), sprite), -7);
  set_display_object_mode(g(), sprite, 0);
  // Both calls are still stored at this point, so the 0 comes from the mode and not from missing
  // arguments.
  EXPECT_EQ(sprite_rotation(g(), sprite), 0);
}

}  // namespace
}  // namespace quillmere::app
