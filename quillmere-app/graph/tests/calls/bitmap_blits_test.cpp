// The blit calls on 4 x 4 pictures: whole-bitmap blits by effect mode (offsets inside, negative and past
// the edge), the format-compatibility rule, region copies with a negative source origin and format
// conversion, and bitmaps made from a region, with their refusals in order.
#include "quillmere-app/graph/src/calls/bitmap_blits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCall;
using vm::NativeCallResult;
using testing::graph_call;
using testing::ints;
using Pixel = std::array<std::uint8_t, 4>;

constexpr Pixel kBlitBase{100, 50, 200, 255};

image::RgbaImage blit_picture(std::uint32_t width, std::uint32_t height, Pixel pixel) {
  image::RgbaImage image{width, height, {}};
  for (std::uint32_t i = 0; i < width * height; ++i) image.pixels.insert(image.pixels.end(), pixel.begin(), pixel.end());
  return image;
}

// A picture whose pixel (x, y) is (10 * y + x, 1, 2, 255).
image::RgbaImage numbered_picture(std::uint32_t width, std::uint32_t height) {
  image::RgbaImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(10 * y + x), 1, 2, 255});
  return image;
}

class BitmapBlits : public ::testing::Test, protected testing::GraphCallFixture {
protected:
  void make(std::int32_t bitmap, image::RgbaImage picture, std::int32_t format) {
    register_runtime_bitmap(runtime->graph, bitmap, std::move(picture), format);
  }
  [[nodiscard]] const image::RgbaImage& picture(std::int32_t bitmap) const {
    return runtime->graph.images.images.at(runtime->graph.bitmap_slots.at(bitmap).key);
  }
  [[nodiscard]] Pixel pixel(std::int32_t bitmap, std::uint32_t x, std::uint32_t y) const {
    const image::RgbaImage& p = picture(bitmap);
    const std::size_t at = (std::size_t{y} * p.width + x) * 4;
    return {p.pixels[at], p.pixels[at + 1], p.pixels[at + 2], p.pixels[at + 3]};
  }
};

TEST_F(BitmapBlits, BlitBlendsTheSourceByEffectModeOnlyWhereItLands) {
  struct Case {
    const char* name;
    std::int32_t mode, level, x, y;
    Pixel covered;
  };
  const Case cases[] = {
      {"copy", 0, 0, 1, 1, {10, 20, 30, 255}},
      {"converting copy", 128, 0, 1, 1, {10, 20, 30, 255}},
      {"negative origin", 128, 0, -1, -1, {10, 20, 30, 255}},
      {"past the edge", 128, 0, 3, 3, {10, 20, 30, 255}},
      {"far outside", 128, 0, 2147483647, 0, kBlitBase},
      {"clear", 65, 0, 2, 0, {0, 0, 0, 0}},
      // The raster's additive kernel weighs the source by its alpha (255 of 256).
      {"additive at full strength", 2, 256, 0, 2, {109, 69, 229, 255}},
      {"additive at zero strength", 2, 0, 0, 0, kBlitBase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(1, blit_picture(4, 4, kBlitBase), 2);
    make(2, blit_picture(2, 2, {10, 20, 30, 255}), 2);
    ASSERT_TRUE(call(0x18, {1, c.x, c.y, 2, c.mode, c.level}).is_done());
    EXPECT_EQ(picture(1).width, 4u);
    for (std::int32_t py = 0; py < 4; ++py)
      for (std::int32_t px = 0; px < 4; ++px) {
        const bool inside = std::int64_t{px} >= c.x && std::int64_t{px} < std::int64_t{c.x} + 2 && py >= c.y &&
                            py < c.y + 2;
        EXPECT_EQ(pixel(1, px, py), inside ? c.covered : kBlitBase) << px << "," << py;
      }
  }
  EXPECT_FALSE(unhandled);
  // The source's text goes onto the destination with the blit's place and level.
  EXPECT_NE(std::find(log->calls.begin(), log->calls.end(), "copy_bitmap_text 1 2 0 2 256"), log->calls.end());
}

TEST_F(BitmapBlits, BlitRefusesInOrderAndSkipsAnIncompatiblePairPlacedOff) {
  // Validators come before any lookup: neither bitmap exists here.
  expect_failure(call(0x18, {1, 0, 0, 2, 0, 257}),
                 "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました");
  expect_failure(call(0x18, {1, 0, 0, 2, 10, 0}), "無効なエフェクトモード [ 10 ] が指定されました");
  expect_failure(call(0x18, {0x4000, 0, 0, 2, 0, 0}), "無効なビットマップ番号 [ 16384 ] が指定されました");
  expect_failure(call(0x18, {1, 0, 0, 2, 0, 0}), "指定された出力先ビットマップ [ 1 ] は存在しません");
  make(1, blit_picture(4, 4, kBlitBase), 3);
  expect_failure(call(0x18, {1, 0, 0, 2, 0, 0}), "指定された出力元ビットマップ [ 2 ] は存在しません");

  make(2, blit_picture(2, 2, {10, 20, 30, 255}), 1);
  const std::vector<std::uint8_t> before = picture(1).pixels;
  expect_failure(call(0x18, {1, 3, 3, 2, 0, 0}),
                 "出力先ビットマップ [ 1 ] と出力元ビットマップ [ 2 ] のピクセルモードには互換性がありません");
  for (auto [x, y] : {std::pair{4, 0}, {0, 4}, {-2, 0}, {0, -2}}) {
    EXPECT_TRUE(call(0x18, {1, x, y, 2, 0, 0}).is_done()) << x << "," << y;
  }
  EXPECT_EQ(picture(1).pixels, before);

  // Formats 1 and 2 blend together.
  make(3, blit_picture(4, 4, kBlitBase), 2);
  ASSERT_TRUE(call(0x18, {3, 0, 0, 2, 0, 0}).is_done());
  EXPECT_EQ(pixel(3, 1, 1), (Pixel{10, 20, 30, 255}));

  // Fewer than six arguments: done, nothing changes.
  ASSERT_TRUE(call(0x18, {3, 0, 0, 2, 65}).is_done());
  EXPECT_EQ(pixel(3, 1, 1), (Pixel{10, 20, 30, 255}));
  EXPECT_EQ(left, 0u);
}

TEST_F(BitmapBlits, RegionCopyTakesThePartInsideTheSourceToTheGivenPosition) {
  struct Case {
    const char* name;
    std::int32_t x, y, source_x, source_y, width, height;
    std::vector<std::array<std::int32_t, 3>> expected;  // destination x, y, red byte (from the source)
  };
  const Case cases[] = {
      {"inside", 1, 1, 1, 2, 2, 1, {{1, 1, 21}, {2, 1, 22}}},
      // Source rows and columns below 0 do not exist; the rest lands at (x, y) itself.
      {"negative source origin", 0, 0, -1, -1, 3, 3, {{0, 0, 0}, {1, 0, 1}, {0, 1, 10}, {1, 1, 11}}},
      {"past the destination edge", 3, 3, 0, 0, 4, 4, {{3, 3, 0}}},
      {"past the source edge", 0, 0, 3, 3, 100, 100, {{0, 0, 33}}},
      {"huge sizes stay in 64 bits", 0, 0, 3, 0, 2147483647, 1, {{0, 0, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(1, blit_picture(4, 4, {0, 0, 0, 0}), 2);
    make(2, numbered_picture(4, 4), 2);
    ASSERT_TRUE(call(0x1E, {1, c.x, c.y, 2, c.source_x, c.source_y, c.width, c.height}).is_done());
    std::size_t written = 0;
    for (std::uint32_t py = 0; py < 4; ++py)
      for (std::uint32_t px = 0; px < 4; ++px)
        if (pixel(1, px, py)[3] != 0) ++written;
    EXPECT_EQ(written, c.expected.size());
    for (const auto& [x, y, red] : c.expected)
      EXPECT_EQ(pixel(1, x, y), (Pixel{static_cast<std::uint8_t>(red), 1, 2, 255})) << x << "," << y;
  }
  // The destination's cached text layout no longer matches its pixels.
  EXPECT_NE(std::find(log->calls.begin(), log->calls.end(), "clear_bitmap_text_caches 1"), log->calls.end());
}

TEST_F(BitmapBlits, RegionCopyConvertsFormatsAndRefusesMissingPictures) {
  make(1, blit_picture(2, 2, {0, 0, 0, 0}), 2);
  make(2, blit_picture(2, 2, {40, 50, 60, 0}), 1);  // format 1: byte 3 means nothing
  ASSERT_TRUE(call(0x1E, {1, 0, 0, 2, 0, 0, 2, 2}).is_done());
  EXPECT_EQ(pixel(1, 1, 1), (Pixel{40, 50, 60, 255}));  // made opaque

  ASSERT_TRUE(call(0x1E, {1, 0, 0, 2, 0, 0, 0, 2}).is_done());  // an empty rectangle
  expect_failure(call(0x1E, {7, 0, 0, 2, 0, 0, 2, 2}), "指定された転送先ビットマップ [ 7 ] は無効です");
  expect_failure(call(0x1E, {1, 0, 0, 8, 0, 0, 2, 2}), "指定された転送元ビットマップ [ 8 ] は無効です");
  // Fewer than eight arguments read as all 0: bitmap 0 does not exist.
  expect_failure(call(0x1E, {1, 0, 0, 2, 0, 0, 2}), "指定された転送先ビットマップ [ 0 ] は無効です");
  EXPECT_EQ(left, 0u);
}

// A sprite shows a loaded bitmap's picture under the picture's own key; writing pixels into the bitmap
// gives it a picture of its own, and the sprite must follow or it keeps drawing the old one.
TEST_F(BitmapBlits, SpritesShowingTheDestinationFollowItsNewPixels) {
  struct Case {
    const char* name;
    std::uint16_t number;
    std::vector<std::int32_t> args;
    bool refresh_on;
    Pixel expected;  // pixel (1, 1) of the picture the sprite's entry names afterwards
  };
  constexpr Pixel kRed{255, 0, 0, 255};
  const Case cases[] = {
      {"blit", 0x18, {5, 0, 0, 2, 128, 0}, true, kRed},
      {"region copy", 0x1E, {5, 0, 0, 2, 0, 0, 4, 4}, true, kRed},
      {"fill", 0x13, {5, static_cast<std::int32_t>(0xFF00FF00u)}, true, Pixel{0, 255, 0, 255}},
      {"blit without the refresh", 0x18, {5, 0, 0, 2, 128, 0}, false, kBlitBase},
  };
  for (const Case& c : cases) {
    runtime = std::make_unique<RuntimeState>();
    GraphState& graph = runtime->graph;
    graph.refresh_sprites_after_blit = c.refresh_on;
    // Bitmap 5 as a load leaves it: the picture under its archive key, with its size and format.
    put_named_image(graph.images, "pack.arc:a.png", blit_picture(4, 4, kBlitBase));
    graph.bitmap_slots.insert_or_assign(5, BitmapSlot{"pack.arc:a.png", next_slot_revision()});
    graph.bitmap_sizes.insert_or_assign(5, BitmapSize{4, 4});
    graph.bitmap_formats.insert_or_assign(5, 2);
    make(2, blit_picture(4, 4, kRed), 2);
    const ObjectHandle sprite =
        create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
    display_object_entry(graph, sprite).primary_bitmap = 5;
    ASSERT_TRUE(configure_sprite_base(*runtime, sprite, 5, std::pair{0.0f, 0.0f})) << c.name;

    ASSERT_TRUE(call(c.number, c.args).is_done()) << c.name;
    const std::string& shown = graph.image_cache.at(sprite).image_key;
    EXPECT_EQ(shown == graph.bitmap_slots.at(5).key, c.refresh_on) << c.name;
    const image::RgbaImage& drawn = graph.images.images.at(shown);
    const std::size_t at = (std::size_t{1} * drawn.width + 1) * 4;
    EXPECT_EQ((Pixel{drawn.pixels[at], drawn.pixels[at + 1], drawn.pixels[at + 2], drawn.pixels[at + 3]}), c.expected)
        << c.name;
  }
}

TEST_F(BitmapBlits, CreateRegionMakesADetachedBitmapAndRefusesInOrder) {
  make(2, numbered_picture(4, 4), 2);
  ASSERT_TRUE(call(0x1F, {5, 2, 2, 3, 3, 2}).is_done());
  EXPECT_EQ(picture(5).width, 3u);
  EXPECT_EQ(picture(5).height, 2u);
  EXPECT_EQ(pixel(5, 0, 0), (Pixel{32, 1, 2, 255}));
  EXPECT_EQ(pixel(5, 1, 0), (Pixel{33, 1, 2, 255}));
  EXPECT_EQ(pixel(5, 2, 0), (Pixel{0, 0, 0, 0}));  // outside the source
  EXPECT_EQ(pixel(5, 0, 1), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(runtime->graph.bitmap_formats.at(5), 2);

  struct Refusal {
    std::vector<std::int32_t> args;
    const char* text;
  };
  const Refusal refusals[] = {
      {{5, 9, 0, 0, 1, 1}, "指定された複写元ビットマップ [ 9 ] は無効です"},
      {{0x4000, 2, 0, 0, 0, 1}, "無効な複写範囲 [ 0 , 1 ] が指定されました"},  // before the destination
      {{5, 2, 0, 0, -1, 1}, "指定された出力先ビットマップ [ 5 ] は無効です"},
      {{0x4000, 2, 0, 0, 1, 1}, "指定された出力先ビットマップ [ 16384 ] は無効です"},
      {{5, 2, 0, 0, 20000, 1}, "bitmap size 20000x1 exceeds the engine limit"},
  };
  for (const Refusal& r : refusals) expect_failure(call(0x1F, r.args), r.text);
  EXPECT_EQ(picture(5).width, 3u);  // the refusals changed nothing
  EXPECT_TRUE(call(0x1F, {5, 9, 0, 0, 1}).is_done());  // fewer than six: done
}

}  // namespace
}  // namespace quillmere::app
