// Frame rendering on the real GPU: blend equations against a CPU model, the letterbox, tiled quads,
// ordering, scissors, unchanged frames and the text-run texture cache.

#include "quillmere-render/src/render_frame.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "quillmere-render/tests/renderer_fixture.hpp"

namespace {

using namespace quillmere::render;
using namespace quillmere::render::testing;

using Rgba = std::array<std::uint8_t, 4>;

// The five blend equations on straight colour, as the pipelines define them, in 0..1 floats.
Rgba cpu_blend(std::int32_t blend, Rgba src, Rgba dst, float opacity) {
  std::array<float, 4> s{}, d{}, out{};
  for (int i = 0; i < 4; ++i) s[i] = src[i] / 255.0f, d[i] = dst[i] / 255.0f;
  const bool constant = blend == 240;
  // Opacity normally scales the source alpha: 128/255 at opacity 0.5 gives about 0.25. For blend
  // 240 it is kept out, because there it is the weight between source and target instead.
  const float sa = s[3] * (constant ? 1.0f : opacity);
  const float over_alpha = sa + d[3] * (1 - sa);
  for (int i = 0; i < 3; ++i) {
    switch (blend) {
      // The target is kept in full. Source red 200 at alpha 128 over 10 gives about 110.
      case 2: out[i] = s[i] * sa + d[i]; break;
      // The result may fall below zero, as with the same red over 10, and is left unclamped until
      // the conversion at the end.
      case 3: out[i] = d[i] - s[i] * sa; break;
      case 128: out[i] = s[i]; break;  // replace (the test's textures are opaque)
      // Source alpha plays no part in the colour here: 200 over 10 at opacity 0.5 gives 105 even
      // with a source alpha of 128.
      case 240: out[i] = s[i] * opacity + d[i] * (1 - opacity); break;
      default: out[i] = s[i] * sa + d[i] * (1 - sa); break;
    }
  }
  // Additive and subtractive blending change only how colour is combined; their alpha follows the
  // same formula as ordinary alpha blending. Blend 240 interpolates alpha with the same weight as
  // colour.
  out[3] = blend == 128 ? sa : constant ? sa * opacity + d[3] * (1 - opacity) : over_alpha;
  Rgba result{};
  // Clamping stands in for the saturation of an 8-bit target, so sums above 1 become 255 and
  // negative differences become 0.
  for (int i = 0; i < 4; ++i) result[i] = static_cast<std::uint8_t>(std::lround(std::clamp(out[i], 0.0f, 1.0f) * 255));
  return result;
}

TEST(RenderFrame, BlendPipelinesMatchTheCpuModelWithinOne) {
  auto renderer = make_renderer(4, 4);
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  const std::uint64_t texture = upload_texture(r, solid_image(1, 1, {0, 0, 0, 255}))->id;

  struct Colours {
    Rgba src, dst;
    float opacity;
  };
  const Colours colours[] = {
      {{200, 100, 50, 128}, {10, 20, 250, 255}, 1.0f},   {{200, 100, 50, 128}, {10, 20, 250, 255}, 0.5f},
      {{255, 255, 255, 255}, {0, 0, 0, 0}, 0.25f},        {{30, 60, 90, 200}, {100, 100, 100, 200}, 0.75f},
      {{250, 5, 128, 64}, {128, 240, 16, 128}, 1.0f},     {{90, 180, 45, 255}, {200, 200, 200, 255}, 0.6f},
  };
  for (const std::int32_t blend : {0, 2, 3, 128, 240}) {
    for (const Colours& c : colours) {
      Rgba src = c.src;
      if (blend == 128) src[3] = 255;  // replace needs an opaque texture and full opacity
      const float opacity = blend == 128 ? 1.0f : c.opacity;
      ASSERT_TRUE(update_texture(r, texture, solid_image(1, 1, src)).has_value());
      Quad q = plain_quad(texture, Rect{0, 0, 4, 4});
      q.blend = blend;
      q.opacity = opacity;
      // The clear item puts the wanted destination colour, alpha included, into the target before
      // the quad blends over it. Dividing by 255 makes the clear land on the same 8-bit value that
      // the model starts from.
      set_frame_items(r, {ClearColor{{c.dst[0] / 255.0f, c.dst[1] / 255.0f, c.dst[2] / 255.0f, c.dst[3] / 255.0f}}, q});
      ASSERT_TRUE(render_frame(r).has_value());
      const Rgba want = cpu_blend(blend, src, c.dst, opacity);
      const Rgba got = pixel_at(r, 2, 2);
      // The GPU may round to 8 bits differently from lround, so a difference of one step per
      // channel is accepted.
      for (int i = 0; i < 4; ++i)
        EXPECT_LE(std::abs(int(got[i]) - int(want[i])), 1)
            << "blend " << blend << " channel " << i << ": got " << int(got[i]) << ", want " << int(want[i]);
    }
  }
}

TEST(RenderFrame, BlendWordSelectsThePipelineAndVertexOpacity) {
  struct Case {
    std::int32_t blend;
    float opacity;
    std::uint8_t ignore;
    bool opaque;
    PipelineChoice choice;
  };
  // Blend 128 takes the replace pipeline only at opacity 1 and with an opaque texture or an ignore
  // value of 1; opacity 0.99 or ignore 2 falls back to pipeline 0. Blend 240 sends vertex opacity
  // 1, since its opacity is already the interpolation weight and would otherwise count twice.
  // Values such as -5, 127 and 241 use plain alpha blending.
  const Case cases[] = {
      {0, 0.5f, 0, false, {0, 0.5f}},   {2, 0.5f, 0, false, {2, 0.5f}},  {3, 0.7f, 0, false, {3, 0.7f}},
      {-5, 1.0f, 0, false, {0, 1.0f}},  {127, 1.0f, 0, true, {0, 1.0f}}, {128, 1.0f, 0, true, {1, 1.0f}},
      {128, 0.99f, 0, true, {0, 0.99f}}, {128, 1.0f, 1, false, {1, 1.0f}}, {128, 1.0f, 2, false, {0, 1.0f}},
      {240, 0.3f, 0, false, {4, 1.0f}}, {241, 0.3f, 0, false, {0, 0.3f}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_pipeline(c.blend, c.opacity, c.ignore, c.opaque), c.choice) << c.blend << " " << c.opacity;
}

TEST(RenderFrame, LetterboxScalesAndCentresTheLogicalFrame) {
  auto renderer = make_renderer(1920, 1200);
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  // The width allows a scale of 1.5 and the height 1.67, so the smaller one is used. The frame
  // becomes 1920x1080, and the 120 rows left over are split into bars of 60 above and below.
  r.logical_size = {1280, 720};
  const std::uint64_t red = upload_texture(r, solid_image(1, 1, {255, 0, 0, 255}))->id;
  Quad spill = plain_quad(red, Rect{-100, -100, 1480, 920});  // reaches into the bars; the scissor stops it
  set_frame_items(r, {ClearColor{{0, 0, 1, 1}}, spill});
  ASSERT_TRUE(render_frame(r).has_value());
  const Rgba blue{0, 0, 255, 255}, red_px{255, 0, 0, 255};
  struct Probe {
    std::uint32_t x, y;
    Rgba colour;
  };
  // The probes sit on both sides of each bar edge, rows 59 and 60 and rows 1139 and 1140, so an
  // error of one row shows. The red pixels at columns 0 and 1919 prove there are no side bars, and
  // the blue ones that the clear also reaches the bars.
  const Probe probes[] = {{960, 0, blue},      {960, 59, blue},   {0, 60, red_px},  {1919, 60, red_px},
                          {960, 1139, red_px}, {960, 1140, blue}, {960, 1199, blue}};
  for (const Probe& p : probes) EXPECT_EQ(pixel_at(r, p.x, p.y), p.colour) << p.x << "," << p.y;

  const LogicalFit fit = fit_logical_frame(1920, 1200, 1280, 720);
  EXPECT_FLOAT_EQ(fit.scale, 1.5f);
  EXPECT_FLOAT_EQ(fit.offset_x, 0.0f);
  EXPECT_FLOAT_EQ(fit.offset_y, 60.0f);
}

TEST(RenderFrame, ScissorsAreRoundedOutwardAndClippedToTheFrame) {
  const LogicalFit fit = fit_logical_frame(1920, 1200, 1280, 720);
  struct Case {
    std::optional<Rect> clip;
    // An absent scissor means there is nothing to draw, while an absent clip above means the whole
    // logical frame.
    std::optional<Scissor> scissor;
  };
  const Case cases[] = {
      {std::nullopt, Scissor{0, 60, 1920, 1080}},
      {Rect{10, 10, 0.1f, 0.1f}, Scissor{15, 75, 1, 1}},  // narrower than a pixel: still one pixel
      {Rect{-50, -50, 100, 100}, Scissor{0, 60, 75, 75}},
      {Rect{2000, 0, 10, 10}, std::nullopt},  // outside the logical frame
      {Rect{10, 10, -5, 5}, std::nullopt},
  };
  // With scale 1.5 and a vertical offset of 60, the clip at 10,10 starts at pixel 15,75. Its right
  // edge at 15.15 is rounded up to 16, which leaves one pixel. The clip from -50 to 50 is first
  // cut to 0 to 50 and then covers 75 pixels.
  for (const Case& c : cases) EXPECT_EQ(clip_scissor(c.clip, 1280, 720, fit, 1920, 1200), c.scissor);
}

TEST(RenderFrame, OrderKeysSortStablyAndClippedQuadsAddNothing) {
  auto renderer = make_renderer(4, 4);
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  const std::uint64_t red = upload_texture(r, solid_image(1, 1, {255, 0, 0, 255}))->id;
  const std::uint64_t green = upload_texture(r, solid_image(1, 1, {0, 255, 0, 255}))->id;
  const std::uint64_t blue = upload_texture(r, solid_image(1, 1, {0, 0, 255, 255}))->id;
  // With order 100 this quad is drawn last, so it would turn the whole target red if its clip were
  // not respected.
  Quad outside = plain_quad(red, Rect{0, 0, 4, 4}, 100);
  outside.clip = Rect{10, 10, 4, 4};
  // Same order: list order. Lower order later in the list: drawn first.
  set_frame_items(r, {plain_quad(green, Rect{0, 0, 4, 4}, 5), plain_quad(blue, Rect{0, 0, 2, 4}, 5),
                      plain_quad(red, Rect{0, 0, 4, 4}, -1), outside});
  // Red is drawn first because of order -1, then green over everything, then blue over the two
  // left columns.
  ASSERT_TRUE(render_frame(r).has_value());
  EXPECT_EQ(pixel_at(r, 0, 0), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(pixel_at(r, 3, 3), (Rgba{0, 255, 0, 255}));

  set_frame_items(r, {ClearColor{{0.5f, 0.5f, 0.5f, 1}}});  // only a clear item: still cleared and read back
  ASSERT_TRUE(render_frame(r).has_value());
  EXPECT_EQ(pixel_at(r, 1, 1), (Rgba{128, 128, 128, 255}));
  EXPECT_EQ(frame_readback(r)->serial, 2u);
}

TEST(RenderFrame, AnUnchangedListDoesNoWorkAndKeepsTheSerial) {
  auto renderer = make_renderer(8, 8);
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  const std::uint64_t texture = upload_texture(r, solid_image(1, 1, {1, 2, 3, 255}))->id;
  const std::vector<FrameItem> items{ClearColor{{0, 0, 0, 1}}, plain_quad(texture, Rect{1, 1, 4, 4})};
  set_frame_items(r, items);
  ASSERT_TRUE(render_frame(r).has_value());
  // The address is kept as well as the serial: if it is unchanged afterwards, the stored frame was
  // not replaced by an equal copy.
  const std::uint8_t* bytes = frame_readback(r)->rgba.data();
  for (int i = 0; i < 3; ++i) {
    set_frame_items(r, items);
    ASSERT_TRUE(render_frame(r).has_value());
  }
  EXPECT_EQ(frame_readback(r)->serial, 1u);
  EXPECT_EQ(frame_readback(r)->rgba.data(), bytes);
  EXPECT_FALSE(r.target->dirty);
}

TEST(RenderFrame, MirroredQuadOverTilesIsSeamless) {
  // Largest texture 16: tiles of 14 columns; a 32-column image has seams at 14 and 28.
  auto renderer = make_renderer(16, 4, with_max_texture_dimension(16));
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  const std::uint64_t image = upload_texture(r, column_ramp(32, 4))->id;
  // This makes sure that the image really was split, since the seam checks below would prove
  // nothing on a single texture.
  ASSERT_TRUE(r.tiled_textures.contains(image));
  Quad q = plain_quad(image, Rect{0, 0, 16, 4});
  // A negative width mirrors the quad: 0.75 of 32 columns is 24, and -0.5 is 16 columns leftwards.
  // Each column gets one pixel, so x 0 shows column 23 with red 184 and x 15 shows column 8 with
  // red 64. The seam falls between x 9 and x 10.
  q.source = Rect{0.75f, 0, -0.5f, 1};  // columns 24 down to 8, across the seam at 14
  set_frame_items(r, {ClearColor{{0, 1, 0, 1}}, q});
  ASSERT_TRUE(render_frame(r).has_value());
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 16; ++x)
      EXPECT_EQ(pixel_at(r, x, y), (Rgba{std::uint8_t((23 - x) * 8), 0, std::uint8_t(y * 60), 255})) << x << "," << y;

  q.source.width = 0;  // nothing to draw
  set_frame_items(r, {ClearColor{{0, 1, 0, 1}}, q});
  ASSERT_TRUE(render_frame(r).has_value());
  EXPECT_EQ(pixel_at(r, 3, 1), (Rgba{0, 255, 0, 255}));

  // Rotated by 180 degrees and linearly filtered: still no gap where the clear colour shows.
  q.source = Rect{0, 0, 1, 1};
  // The quad is 32 wide and centred on the target, so a half turn about its centre covers the same
  // area. The visible part is again columns 23 down to 8, with the seam inside it.
  q.dest = Rect{-8, 0, 32, 4};
  q.rotation = 180.0f;
  q.filter = 1;
  set_frame_items(r, {ClearColor{{0, 1, 0, 1}}, q});
  ASSERT_TRUE(render_frame(r).has_value());
  // The ramp has no green and the clear colour has full green, so any green at all means that the
  // background shows through.
  for (std::uint32_t x = 0; x < 16; ++x) EXPECT_EQ(pixel_at(r, x, 2)[1], 0) << x;
}

TEST(RenderFrame, TextRunsAreRasterisedOncePerKeyAndReleasedWhenUnused) {
  // The test keeps its own pointer to the rasteriser so that it can read the call counter while
  // the renderer uses it.
  auto font = std::make_shared<BlockRasterizer>();
  auto renderer = make_renderer(64, 32, {}, font);
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  const TextRun hello = make_run("hello", {1, 0, 0, 1}, 2, 3, 8);
  TextRun twice = hello;
  // Position is not part of the key, so both runs share one texture and one rasteriser call.
  twice.x = 30, twice.y = 20;
  set_frame_items(r, {hello, twice});
  ASSERT_TRUE(render_frame(r).has_value());
  EXPECT_EQ(font->calls.load(), 1);
  ASSERT_EQ(r.text_run_textures.size(), 1u);
  const std::uint64_t id = r.text_run_textures.begin()->second.texture_id;
  // The second copy starts at 30,20, so 39,27 is its last covered pixel. The pixel at 12,3 is the
  // first one right of the first copy and must keep the clear colour.
  EXPECT_EQ(pixel_at(r, 2, 3), (Rgba{255, 0, 0, 255}));    // drawn at both places, texture size 10 x 8
  EXPECT_EQ(pixel_at(r, 39, 27), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(pixel_at(r, 12, 3), (Rgba{0, 0, 0, 255}));

  TextRun moved = hello;
  moved.x = 10;
  set_frame_items(r, {moved});
  ASSERT_TRUE(render_frame(r).has_value());
  EXPECT_EQ(r.text_run_textures.begin()->second.texture_id, id);

  TextRun fainter = moved;
  // Alpha is part of the key, so this run gets a texture of its own, unlike the moved one before
  // it.
  fainter.color[3] = 0.5f;
  set_frame_items(r, {fainter});
  ASSERT_TRUE(render_frame(r).has_value());
  ASSERT_EQ(r.text_run_textures.size(), 1u);
  EXPECT_NE(r.text_run_textures.begin()->second.texture_id, id);
  EXPECT_FALSE(r.single_textures.contains(id));  // released at the end of that frame

  set_frame_items(r, {});
  ASSERT_TRUE(render_frame(r).has_value());
  EXPECT_TRUE(r.text_run_textures.empty());
  // The empty frame before this released the texture, so the same run has to be rasterised again.
  // The count of 3 comes from the first red run, the fainter one and its return.
  set_frame_items(r, {fainter});
  ASSERT_TRUE(render_frame(r).has_value());
  EXPECT_EQ(font->calls.load(), 3);  // came back: rasterised again

  // Dropping the textures also sets the change flag, so the next hand-over marks the target dirty
  // even if the item list is equal.
  drop_text_run_textures(r);
  EXPECT_TRUE(r.text_run_textures.empty());
  EXPECT_TRUE(r.textures_changed);
}

TEST(RenderFrame, TextRunsWithoutARasteriserFailLoudly) {
  auto renderer = make_renderer(8, 8);
  ASSERT_NE(renderer, nullptr);
  set_frame_items(*renderer, {make_run("x", {1, 1, 1, 1}, 0, 0, 4)});
  auto rendered = render_frame(*renderer);
  ASSERT_FALSE(rendered.has_value());
  EXPECT_NE(rendered.error().find("no text rasteriser"), std::string::npos);
  // The target stays dirty after the failure, so a later render_frame call tries again instead of
  // treating the frame as drawn.
  EXPECT_TRUE(renderer->target->dirty);
}

}  // namespace
