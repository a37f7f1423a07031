// Textures (upload, in-place update, release, tiling) and the off-screen target (row padding, resizing,
// host points).

#include "quillmere-render/src/textures.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "quillmere-render/tests/renderer_fixture.hpp"

namespace {

using namespace quillmere::render;
using namespace quillmere::render::testing;
using quillmere::image::RgbaImage;

// A span holds its own pixels first, then the same range widened by one pixel toward each
// neighbour. With a limit of 8192, two pixels are kept for borders, so a tile owns at most 8190.
// The first span has no left neighbour and ends at 8191, and the second starts its border at 8189.
TEST(Textures, TileSpansCoverTheImageWithOnePixelBorders) {
  EXPECT_EQ(tile_spans(10000, 8192), (std::vector<TileSpan>{{0, 8190, 0, 8191}, {8190, 10000, 8189, 10000}}));
  EXPECT_EQ(tile_spans(300, 8192), (std::vector<TileSpan>{{0, 300, 0, 300}}));
  EXPECT_EQ(tile_spans(3, 2), (std::vector<TileSpan>{{0, 1, 0, 2}, {1, 2, 0, 3}, {2, 3, 1, 3}}));
  // The bordered range has to fit the limit, not just the owned pixels.
  for (const TileSpan& s : tile_spans(100, 16)) EXPECT_LE(s.bordered_end - s.bordered_start, 16u);
}

TEST(Textures, SizeCheckAndOpaqueFlag) {
  EXPECT_EQ(check_rgba_texture_size(RgbaImage{0, 5, {}}).error(), "zero-sized texture");
  EXPECT_EQ(check_rgba_texture_size(RgbaImage{2, 2, std::vector<std::uint8_t>(15)}).error(),
            "texture RGBA size mismatch");
  // 2^31 · 2^31 · 4 is 2^64, which wraps to 0 in 64 bits and would then match the empty pixel
  // vector, so the size check must not rely on a wrapping product.
  EXPECT_EQ(check_rgba_texture_size(RgbaImage{0x80000000u, 0x80000000u, {}}).error(), "texture RGBA size mismatch");
  EXPECT_TRUE(check_rgba_texture_size(RgbaImage{2, 2, std::vector<std::uint8_t>(16)}).has_value());
  EXPECT_TRUE(all_opaque(solid_image(2, 2, {1, 2, 3, 255}).pixels));
  RgbaImage one_short = solid_image(2, 2, {1, 2, 3, 255});
  // Byte 7 is the alpha of the second pixel; a single alpha of 254 is enough to clear the flag.
  one_short.pixels[7] = 254;
  EXPECT_FALSE(all_opaque(one_short.pixels));
  EXPECT_TRUE(all_opaque({}));
}

TEST(Textures, UploadUpdateInPlaceAndRelease) {
  auto renderer = make_renderer(8, 8);
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  RgbaImage translucent = solid_image(2, 2, {1, 2, 3, 255});
  translucent.pixels[3] = 254;
  auto first = upload_texture(r, translucent);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (TextureInfo{1, 2, 2}));
  EXPECT_FALSE(r.single_textures.at(1).all_opaque);
  EXPECT_EQ(r.device->object_label(r.single_textures.at(1).texture), "quillmere-rgba-texture");
  EXPECT_EQ(r.single_textures.at(1).linear_bind_group.label, "quillmere-texture-linear-bind-group");

  // The GL name is kept so that the same-size update below can be shown to reuse the texture
  // object rather than create another.
  const auto gl_name = r.single_textures.at(1).texture.name();
  ASSERT_TRUE(update_texture(r, 1, solid_image(2, 2, {1, 2, 3, 255})).has_value());
  EXPECT_TRUE(r.single_textures.at(1).all_opaque);
  EXPECT_EQ(r.single_textures.at(1).texture.name(), gl_name);  // written in place
  // A change of size keeps id 1 valid for its holder, while the recorded width follows the new
  // image.
  ASSERT_TRUE(update_texture(r, 1, solid_image(3, 2, {1, 2, 3, 255})).has_value());
  EXPECT_EQ(r.single_textures.at(1).width, 3u);

  EXPECT_EQ(upload_texture(r, RgbaImage{2, 2, std::vector<std::uint8_t>(3)}).error(), "texture RGBA size mismatch");
  EXPECT_EQ(upload_texture(r, solid_image(1, 1, {0, 0, 0, 0}))->id, 2u);  // the failed upload took no id

  // The flag is cleared by hand so that the releases must set it again. Releasing an id twice, or
  // one that was never given out, has to leave the other textures alone.
  r.textures_changed = false;
  release_texture(r, 1);
  release_texture(r, 1);
  release_texture(r, 999);
  EXPECT_TRUE(r.textures_changed);
  EXPECT_FALSE(r.single_textures.contains(1));
  EXPECT_TRUE(r.single_textures.contains(2));
  EXPECT_EQ(upload_texture(r, solid_image(1, 1, {0, 0, 0, 0}))->id, 3u);  // ids are never reused

  // At the top of the range an upload is refused instead of letting the counter wrap round to ids
  // already given out.
  r.next_texture_id = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(upload_texture(r, solid_image(1, 1, {0, 0, 0, 0})).error(), "texture ID space exhausted");
}

TEST(Textures, AnImageWiderThanTheDeviceBecomesBorderedTiles) {
  auto renderer = make_renderer(64, 64, with_max_texture_dimension(8192));
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  auto uploaded = upload_texture(r, solid_image(10000, 300, {10, 20, 30, 255}));
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
  EXPECT_EQ(*uploaded, (TextureInfo{1, 10000, 300}));
  const TiledTexture& tiled = r.tiled_textures.at(1);
  // The image keeps id 1, and its tiles take 2 and 3 from the same sequence. Each record gives the
  // tile's own rectangle, then the bordered one; 300 rows fit the limit, so only x is split.
  EXPECT_EQ(tiled.tiles, (std::vector<TileRecord>{{2, 0, 0, 8190, 300, 0, 0, 8191, 300},
                                                  {3, 8190, 0, 10000, 300, 8189, 0, 10000, 300}}));
  // Tile textures are as wide as the bordered range: 8191 − 0 and 10000 − 8189 = 1811.
  EXPECT_EQ(r.single_textures.at(2).width, 8191u);
  EXPECT_EQ(r.single_textures.at(3).width, 1811u);
  EXPECT_FALSE(r.single_textures.contains(1));

  // Once the image fits the device, id 1 moves from the tiled map to the single one, and the tile
  // textures must go with the old entry or nothing would refer to them.
  ASSERT_TRUE(update_texture(r, 1, solid_image(4, 4, {1, 1, 1, 255})).has_value());
  EXPECT_FALSE(r.tiled_textures.contains(1));
  EXPECT_FALSE(r.single_textures.contains(2));
  EXPECT_FALSE(r.single_textures.contains(3));
  EXPECT_EQ(r.single_textures.at(1).width, 4u);
}

TEST(OffscreenTarget, ReadBackRowsArePaddedTo256Bytes) {
  // Four bytes a pixel, rounded up to a multiple of 256: 1000 pixels are 4000 bytes and become
  // 4096, 64 pixels are exactly 256 and stay, 65 need 260 and become 512.
  EXPECT_EQ(padded_row_bytes(1000), 4096u);
  EXPECT_EQ(padded_row_bytes(64), 256u);
  EXPECT_EQ(padded_row_bytes(65), 512u);
  EXPECT_EQ(padded_row_bytes(1), 256u);

  // A 65-pixel target reads 512-byte rows back into 260-byte frame rows.
  auto renderer = make_renderer(65, 3);
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  EXPECT_EQ(r.target->padded_row_bytes, 512u);
  const std::uint64_t texture = upload_texture(r, column_ramp(65, 3))->id;
  set_frame_items(r, {plain_quad(texture, Rect{0, 0, 65, 3})});
  ASSERT_TRUE(render_frame(r).has_value());
  auto frame = frame_readback(r);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->rgba.size(), 65u * 4 * 3);
  // Rows after the first would be shifted if the padding leaked into the frame. The expected red
  // wraps in a byte: column 31 gives 248, column 64 gives 512, hence 0.
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x : {0u, 31u, 64u})
      EXPECT_EQ(pixel_at(r, x, y), (std::array<std::uint8_t, 4>{std::uint8_t(x * 8), 0, std::uint8_t(y * 60), 255}))
          << x << "," << y;
}

TEST(OffscreenTarget, ResizeFollowsTheLogicalSizeAndKeepsTheLastFrame) {
  auto renderer = make_renderer(16, 8);
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  set_frame_items(r, {ClearColor{{0, 0, 1, 1}}});
  ASSERT_TRUE(render_frame(r).has_value());

  struct Case {
    float w, h;
    std::uint32_t target_w, target_h;
  };
  // Sizes round to the nearest pixel with halves going up (2.5 to 3), and zero or NaN becomes 1,
  // so a target never has an empty side.
  const Case cases[] = {{639.5f, 479.4f, 640, 479},
                        {0, 0, 1, 1},
                        {std::numeric_limits<float>::quiet_NaN(), 2.5f, 1, 3},
                        {16, 8, 16, 8}};
  for (const Case& c : cases) {
    resize_offscreen_target(r, c.w, c.h);
    EXPECT_EQ(r.target->width, c.target_w) << c.w;
    EXPECT_EQ(r.target->height, c.target_h) << c.h;
    // Nothing is rendered inside the loop, so the target stays dirty and the readback keeps
    // serving the 16 × 8 frame.
    EXPECT_TRUE(r.target->dirty);
    auto frame = frame_readback(r);  // the host still sees the first frame
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->serial, 1u);
    EXPECT_EQ(frame->width, 16u);
    EXPECT_EQ(frame->height, 8u);
  }
  // The serial counts rendered frames, not resizes: after four resizes it is only 2.
  ASSERT_TRUE(render_frame(r).has_value());
  EXPECT_EQ(frame_readback(r)->serial, 2u);
}

TEST(OffscreenTarget, ARefusedResizeKeepsTheOldTarget) {
  auto renderer = make_renderer(16, 8, with_max_texture_dimension(32));
  ASSERT_NE(renderer, nullptr);
  // A width of 40 exceeds the limit of 32. The logical size still takes the request although the
  // target does not; the error itself is read from set_target_size.
  resize_offscreen_target(*renderer, 40, 8);
  EXPECT_EQ(renderer->target->width, 16u);
  EXPECT_EQ(renderer->logical_size, (std::array<float, 2>{40, 8}));
  EXPECT_EQ(set_target_size(*renderer, 40, 8).error(), "invalid GPU dimensions 40x8 (limit 32)");
}

TEST(OffscreenTarget, HostPointsMapIntoTheCentredLogicalFrame) {
  auto renderer = make_renderer(1920, 1200);
  ASSERT_NE(renderer, nullptr);
  // Set directly, so the target stays 1920 × 1200. The scale is min(1920 / 1280, 1200 / 720) =
  // 1.5, the frame covers 1920 × 1080, and bars of 60 rows remain above and below. Host (960, 600)
  // thus maps to (960 / 1.5, (600 − 60) / 1.5) = (640, 360).
  renderer->logical_size = {1280, 720};
  struct Case {
    float x, y;
    std::optional<Point> logical;
  };
  const Case cases[] = {
      {0, 60, Point{0, 0}},
      {1920, 1140, Point{1280, 720}},  // the right and bottom edges are inside
      {960, 600, Point{640, 360}},
      {10, 30, std::nullopt},    // top bar
      {10, 1150, std::nullopt},  // bottom bar
  };
  for (const Case& c : cases) EXPECT_EQ(map_host_point(*renderer, c.x, c.y), c.logical) << c.x << "," << c.y;
}

}  // namespace
