// Effectors as scripts reach them through the Graph91 calls over the library's services: the configuration
// checks in order with their messages, the records a configuration leaves and the pictures its composition
// pass draws, the rotate-and-scale values at the ends of the strength, and the rotate-and-scale kernel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/effectors.hpp"
#include "quillmere-app/effects/tests/effect_oracles.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/runtime/tests/library_graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::LibraryGraph;
using testing::patterned_picture;
using testing::pixel_at;

constexpr std::int32_t kFirst = static_cast<std::int32_t>(0x91000000u);

image::RgbaImage opaque_black(std::uint32_t width, std::uint32_t height) {
  image::RgbaImage picture = image::make_rgba_image(width, height);
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = 255;
  return picture;
}

// One effector created (kFirst), the screen 1280 x 720; bitmaps 20: a 1281 x 720 vector map, 21: a
// 1280 x 720 vector map, 22: a 1281 x 720 displacement map, 23: a 1280 x 719 displacement map; wave slot 2
// holds 12 samples.
struct EffectorGraph : LibraryGraph {
  EffectorGraph() {
    runtime->display.logical_width = 1280;
    runtime->display.logical_height = 720;
    EXPECT_EQ(call(0x91, 0x60, {}).value().as_int(), kFirst);
    create_bitmap(20, 1281, 720, 6);
    create_bitmap(21, 1280, 720, 6);
    create_bitmap(22, 1281, 720, 4);
    create_bitmap(23, 1280, 719, 4);
    WaveTable table;
    for (std::uint32_t i = 0; i < 12; ++i) table.samples.push_back(i * 1000);
    table.block_length = 12;
    graph().vm_wave_slots[2] = table;
  }
};

TEST(Effectors, ConfigurationChecksComeInOrderAndChangeNothing) {
  const std::string level = "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ {} ] が指定されました";
  const std::string handle = "無効なエフェクターハンドルが指定されました";
  struct Case {
    const char* name;
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::string message;
  };
  const std::int32_t h = kFirst;
  const Case cases[] = {
      {"priority before the handle", 0x66, {5, 0, 0, 0x10000}, "無効なプライオリティ [ 65536 ] が指定されました"},
      {"negative priority", 0x69, {h, 0, -1}, "無効なプライオリティ [ -1 ] が指定されました"},
      {"level", 0x69, {5, 257, 0}, fmt::format(fmt::runtime(level), 257)},
      {"handle", 0x69, {5, 256, 0}, handle},
      {"released slot", 0x69, {h + 1, 256, 0}, handle},
      {"gradient type 6", 0x66, {h, 6, 0, 0}, "指定されたグラデーションタイプ [ 6 ] は無効です"},
      {"scale x 0", 0x68, {h, 0, 0, 0, 0, 5, 0, 0, 0}, "無効な伸縮倍率 [ 0 , 5 ] が指定されました"},
      {"scale y 0", 0x68, {h, 0, 0, 0, 5, 0, 0, 0, 0}, "無効な伸縮倍率 [ 5 , 0 ] が指定されました"},
      {"ripple map unknown", 0x67, {h, 40, 3, 2, 0, 0}, "ベクトル＆ディスタンスマップとして指定されたビットマップ [ 40 ] は無効です"},
      {"ripple map 1281 wide", 0x67, {h, 20, 3, 2, 0, 0},
       "指定されたビットマップ [ 20 ] はベクトル＆ディスタンスマップではない、\n\n或いはスクリーンサイズと一致していません"},
      {"ripple map of displacements", 0x67, {h, 22, 3, 2, 0, 0},
       "指定されたビットマップ [ 22 ] はベクトル＆ディスタンスマップではない、\n\n或いはスクリーンサイズと一致していません"},
      {"ripple distance 0", 0x67, {h, 21, 0, 2, 0, 0}, "無効なディスタンスの最大値 [ 0 ] が指定されました"},
      {"wave slot shorter than 4 x distance", 0x67, {h, 21, 4, 2, 0, 0}, "指定された波紋 [ 2 ] は登録されていません"},
      {"empty wave slot", 0x67, {h, 21, 1, 5, 0, 0}, "指定された波紋 [ 5 ] は登録されていません"},
      {"dual first map unknown", 0x65, {h, -1, -1, 0, 0, 0}, "第一ベクトルマップとして指定されたビットマップ [ -1 ] は無効です"},
      {"dual second map unknown", 0x65, {h, 22, 41, 0, 0, 0}, "第二ベクトルマップとして指定されたビットマップ [ 41 ] は無効です"},
      {"dual map one row short", 0x65, {h, 23, -1, 0, 0, 0},
       "第一ベクトルマップとして指定されたビットマップ [ 23 ] はベクトルマップではない、\n\n若しくはスクリーンサイズとピクセル数が一致していません"},
      {"dual second map a vector map", 0x65, {h, 22, 21, 0, 0, 0},
       "第二ベクトルマップとして指定されたビットマップ [ 21 ] はベクトルマップではない、\n\n若しくはスクリーンサイズとピクセル数が一致していません"},
  };
  for (const Case& c : cases) {
    EffectorGraph f;
    const auto effectors = f.graph().effectors;
    const auto images = f.graph().images.images.size();
    EXPECT_EQ(f.error_of(0x91, c.number, c.args), c.message) << c.name;
    EXPECT_EQ(f.graph().effectors, effectors) << c.name;
    EXPECT_TRUE(f.graph().effector_states.empty()) << c.name;
    EXPECT_EQ(f.graph().images.images.size(), images) << c.name;
  }
}

TEST(Effectors, EachConfigurationSetsItsRecordAndBlankPictures) {
  struct Case {
    const char* name;
    std::uint16_t number;
    std::vector<std::int32_t> args;
    EffectorObject record;
    std::size_t watched;
  };
  const std::int32_t h = kFirst;
  const Case cases[] = {
      {"dual map 1281 wide accepted", 0x65, {h, 22, -1, 7, 200, 30}, {0, 22, -1, 7, 200, 0, 0, 0, 0, 0, 30, true}, 1},
      {"dual maps", 0x65, {h, 22, 22, 7, 200, 30}, {0, 22, 22, 7, 200, 0, 0, 0, 0, 0, 30, true}, 2},
      {"gradient type 5", 0x66, {h, 5, 100, 9}, {1, -1, -1, 5, 100, 0, 0, 0, 0, 0, 9, true}, 0},
      {"gradient type 0", 0x66, {h, 0, 100, 9}, {1, -1, -1, 0, 100, 0, 0, 0, 0, 0, 9, true}, 0},
      {"ripple", 0x67, {h, 21, 3, 2, 128, 4}, {2, 21, -1, 3, 2, 128, 0, 0, 0, 0, 4, true}, 1},
      {"transform", 0x68, {h, 1, 2, 3, 4, 5, 1, 256, 6}, {3, -1, -1, 1, 2, 3, 4, 5, 1, 256, 6, true}, 0},
      {"surface", 0x69, {h, 64, 0xFFFF}, {4, -1, -1, 64, 0, 0, 0, 0, 0, 0, 0xFFFF, true}, 0},
  };
  for (const Case& c : cases) {
    EffectorGraph f;
    EXPECT_EQ(f.graph().effectors.at(h).kind, kUnconfiguredEffector);
    ASSERT_TRUE(f.call(0x91, c.number, c.args).is_done()) << c.name;
    EXPECT_EQ(f.graph().effectors.at(h), c.record) << c.name;
    const EffectorState& state = f.graph().effector_states.at(h);
    EXPECT_EQ(state.watched_bitmaps.size(), c.watched) << c.name;
    // The configuration ends with the composition pass, which draws the effector over the empty scene
    // (opaque black, which every kind keeps). Only the surface kind keeps its output, the scene blended
    // over the blank previous output at its level (64); the others keep the blank one the configuration made.
    const image::RgbaImage black = opaque_black(1280, 720);
    image::RgbaImage previous = image::make_rgba_image(1280, 720);
    if (c.number == 0x69) {
      previous = black;
      ASSERT_TRUE(blit_with_opacity(previous, kFormatRgb, image::make_rgba_image(1280, 720), kFormatRgb, 0, 0, 192));
    }
    EXPECT_EQ(state.previous_output, previous) << c.name;
    EXPECT_EQ(state.ripple_samples.has_value(), c.number == 0x67) << c.name;
    const std::string name = fmt::format("runtime:effector:{}", h);
    ASSERT_TRUE(f.graph().images.images.contains(name)) << c.name;
    EXPECT_EQ(f.graph().images.images.at(name), black) << c.name;
    ASSERT_TRUE(f.graph().image_cache.contains(h)) << c.name;
    const DisplayObject& object = f.graph().display_objects.at(h);
    EXPECT_EQ(object.transparency, c.args[c.args.size() - 2]) << c.name;
    EXPECT_EQ(object.priority, c.args.back()) << c.name;
  }
  // The ripple's weights are the wave slot's first 4 x 3 samples at its level.
  EffectorGraph f;
  ASSERT_TRUE(f.call(0x91, 0x67, {kFirst, 21, 3, 2, 128, 4}).is_done());
  const std::vector<std::int16_t>& weights = *f.graph().effector_states.at(kFirst).ripple_samples;
  ASSERT_EQ(weights.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(weights[i], static_cast<std::int16_t>(i * 1000 * 128 / 256)) << i;
  // Releasing the effector drops its state with its record.
  ASSERT_TRUE(f.call(0x91, 0x61, {kFirst}).is_done());
  EXPECT_FALSE(f.graph().effector_states.contains(kFirst));
}

TEST(Effectors, TransformValuesFollowStrengthProgressAndDeltas) {
  EffectorGraph f;
  const std::int32_t h = kFirst;
  const auto values = [&] {
    const EffectorState& s = f.graph().effector_states.at(h);
    return std::vector<std::int32_t>{s.source_x, s.source_y, s.angle, s.scale_x, s.scale_y};
  };
  ASSERT_TRUE(f.call(0x91, 0x68, {h, 100 << 16, 50 << 16, 30 << 16, 131072, 32768, 0, 256, 0}).is_done());
  EXPECT_EQ(values(), (std::vector<std::int32_t>{100 << 16, 50 << 16, 30 << 16, 131072, 32768}));
  ASSERT_TRUE(f.call(0x91, 0x68, {h, 100 << 16, 50 << 16, 30 << 16, 131072, 32768, 0, 0, 0}).is_done());
  EXPECT_EQ(values(), (std::vector<std::int32_t>{100 << 16, 50 << 16, 0, 65536, 65536}));
  ASSERT_TRUE(f.call(0x91, 0x68, {h, 100 << 16, 50 << 16, 30 << 16, 131072, 32768, 0, 128, 0}).is_done());
  EXPECT_EQ(values(), (std::vector<std::int32_t>{100 << 16, 50 << 16, 15 << 16, 98304, 49152}));

  // Half way (8.24) with deltas, linear easing, at strength 128.
  DisplayObject& object = f.graph().display_objects.at(h);
  object.fixed_parameter = 0x800000;
  object.parameters[0x80] = {1000, -2000};
  object.parameters[0x81] = {10 << 16, 0};
  object.parameters[0x82] = {65536, -16384};
  f.services.effects->update_effector(*f.runtime, h);
  const std::int32_t angle = (128 * ((30 << 16) + ((32768ll * (10 << 16)) >> 16))) >> 8;
  EXPECT_EQ(values(), (std::vector<std::int32_t>{(100 << 16) + 500, (50 << 16) - 1000, angle,
                                                 65536 + (((131072 - 65536 + 32768) * 128) >> 8),
                                                 65536 + (((32768 - 65536 - 8192) * 128) >> 8)}));
  // A new configuration starts from progress 0 without the deltas.
  ASSERT_TRUE(f.call(0x91, 0x68, {h, 0, 0, 0, 65536, 65536, 0, 256, 0}).is_done());
  EXPECT_EQ(f.graph().display_objects.at(h).fixed_parameter, 0);
  EXPECT_FALSE(f.graph().display_objects.at(h).parameters.contains(0x80));
  EXPECT_EQ(values(), (std::vector<std::int32_t>{0, 0, 0, 65536, 65536}));
}

TEST(Effectors, RotateAndScaleKernel) {
  const image::RgbaImage canvas = patterned_picture(9, 7, 3);
  const std::int32_t cx = 9 << 15, cy = 7 << 15;
  for (bool bilinear : {false, true}) {
    // Unit scale, no turn, the source at the centre: the canvas byte for byte.
    EXPECT_EQ(render_effector(canvas, 9, 7, cx, cy, {cx, cy, 0, 65536, 65536}, bilinear), canvas) << bilinear;
    // A zero scale: transparent.
    EXPECT_EQ(render_effector(canvas, 9, 7, cx, cy, {cx, cy, 0, 0, 65536}, bilinear), image::make_rgba_image(9, 7));
    // The source a pixel to the right: the canvas moved left, the last column from outside it.
    const image::RgbaImage moved = render_effector(canvas, 9, 7, cx, cy, {cx + 65536, cy, 0, 65536, 65536}, bilinear);
    for (std::int64_t y = 0; y < 7; ++y)
      for (std::int64_t x = 0; x < 9; ++x) EXPECT_EQ(pixel_at(moved, x, y), pixel_at(canvas, x + 1, y)) << x << "," << y;
  }
  // Double scale about the centre: output x reads canvas cx + (x - cx) / 2; half pixels mix at 8/16.
  const image::RgbaImage zoomed = render_effector(canvas, 9, 7, 4 << 16, 3 << 16, {4 << 16, 3 << 16, 0, 131072, 131072}, true);
  for (std::int64_t y = 0; y < 7; ++y)
    for (std::int64_t x = 0; x < 9; ++x) {
      const double u = 4 + (x - 4) / 2.0, v = 3 + (y - 3) / 2.0;
      const double tx = std::floor(u), ty = std::floor(v);
      const auto at = [&](double a, double b) {
        return pixel_at(canvas, static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
      };
      EXPECT_EQ(pixel_at(zoomed, x, y), testing::bilinear(at(tx, ty), at(tx + 1, ty), at(tx, ty + 1), at(tx + 1, ty + 1),
                                                          (u - tx) * 16, (v - ty) * 16, 16))
          << x << "," << y;
    }
}

// The span-split, vectorised loops (the widest the processor runs, and the four-pixel one) against the
// per-pixel one, byte for byte, over canvases smaller and larger than the picture, turns at and a hair
// off 0, 90, 180 and 270 degrees, scales near 0 (steps so long they wrap in 32 bits within a row), scales
// read unsigned past 2^31, sources far off the canvas or near the wrap, and pictures of widths that leave
// tails after the four- and eight-pixel rounds; nearest and bilinear. Each row drawn alone into a dirty buffer must give the same bytes too.
TEST(Effectors, RotateAndScaleFastPathMatchesPlain) {
  struct Canvas {
    std::uint32_t width, height;
  };
  const Canvas canvases[] = {{1, 1}, {2, 2}, {1, 9}, {9, 7}, {33, 21}, {80, 60}};
  struct Picture {
    std::uint32_t width, height;
  };
  const Picture pictures[] = {{1, 1}, {3, 2}, {17, 5}, {64, 48}, {71, 3}, {131, 2}};
  constexpr std::int32_t kDegree = 65536;
  const std::int32_t angles[] = {0,           1,           -1,          45 * kDegree, 90 * kDegree - 1, 90 * kDegree,
                                 90 * kDegree + 1, 180 * kDegree - 1, 180 * kDegree, 180 * kDegree + 1,
                                 -90 * kDegree, 270 * kDegree + 3, 359 * kDegree + 65535, 7 * kDegree + 12345};
  const std::int32_t scales[] = {65536, 1, 7, 0x100, 0x3000, 65535, 65537, 131072, 0x7FFFFFFF,
                                 static_cast<std::int32_t>(0xFFFF0000u)};
  struct Place {
    std::int32_t centre_x, centre_y, source_x, source_y;
  };
  const Place places[] = {{32 << 16, 24 << 16, 4 << 16, 3 << 16},
                          {0, 0, 0, 0},
                          {(32 << 16) + 0x8000, (24 << 16) + 0x1234, (-3 << 16) + 0x0FFF, (40 << 16) - 1},
                          {32 << 16, 24 << 16, 0x7FFF0000, -0x7FFF0000},
                          {-(500 << 16), 900 << 16, 70 << 16, -(20 << 16)}};
  for (const Canvas& c : canvases) {
    const image::RgbaImage canvas = patterned_picture(c.width, c.height, c.width * 7 + c.height);
    for (const Picture& picture : pictures)
      for (const std::int32_t angle : angles)
        for (std::size_t k = 0; k < std::size(scales); ++k)
          for (const Place& place : places)
            for (const bool bilinear : {false, true}) {
              // Scales in pairs, so each axis meets every scale with a different partner.
              const EffectorTransform values{place.source_x, place.source_y, angle, scales[k],
                                             scales[(k * 3 + 1) % std::size(scales)]};
              const image::RgbaImage plain = render_effector(canvas, picture.width, picture.height, place.centre_x,
                                                             place.centre_y, values, bilinear, EffectorPath::Plain);
              const image::RgbaImage fast = render_effector(canvas, picture.width, picture.height, place.centre_x,
                                                            place.centre_y, values, bilinear, EffectorPath::Fast);
              const std::string where =
                  fmt::format("canvas {}x{}, picture {}x{}, angle {:#x}, scales {:#x} {:#x}, centre {:#x},{:#x}, "
                              "source {:#x},{:#x}, bilinear {}",
                              c.width, c.height, picture.width, picture.height, angle, values.scale_x, values.scale_y,
                              place.centre_x, place.centre_y, place.source_x, place.source_y, bilinear);
              ASSERT_EQ(fast, plain) << where;
              const image::RgbaImage four_wide =
                  render_effector(canvas, picture.width, picture.height, place.centre_x, place.centre_y, values,
                                  bilinear, EffectorPath::FastFourWide);
              ASSERT_EQ(four_wide, plain) << where << ", four pixels at a time";
              const EffectorRows rows = effector_rows(place.centre_x, place.centre_y, values, bilinear);
              std::vector<std::uint8_t> row(std::size_t{picture.width} * 4);
              for (std::uint32_t y = 0; y < picture.height; ++y) {
                std::fill(row.begin(), row.end(), std::uint8_t{0xAB});
                render_effector_row(canvas, picture.width, y, rows, row.data());
                const auto at = plain.pixels.begin() + static_cast<std::ptrdiff_t>(row.size() * y);
                ASSERT_TRUE(std::equal(row.begin(), row.end(), at)) << where << ", row " << y;
              }
            }
  }
}

// Steps of at most a texel across and under a seventh of one down let eight pixels share two loads of
// each texel row they read: held to the per-pixel loop with the turns on both sides of that limit (just
// under and over 1/7 down per pixel, the rows of eight that change texel row and those that do not),
// going back across (near 180 degrees) and up, scales just either side of 1 across, and pictures that
// reach the bitmap's last rows and columns, where the shared loads would run past its end.
TEST(Effectors, RotateAndScaleNearUnitStepsMatchPlain) {
  constexpr std::int32_t kDegree = 65536;
  struct Size {
    std::uint32_t width, height;
  };
  const Size bitmaps[] = {{9, 3}, {40, 40}, {97, 23}};
  const std::int32_t angles[] = {0,
                                 kDegree / 2,
                                 -kDegree / 2,
                                 3 * kDegree,
                                 -3 * kDegree,
                                 8 * kDegree + 13000,  // just under a seventh of a texel down a pixel
                                 8 * kDegree + 20000,  // just over it
                                 -(8 * kDegree + 13000),
                                 177 * kDegree,
                                 183 * kDegree};
  const std::int32_t scales[] = {65536, 65537, 65535, 80000};
  for (const Size& b : bitmaps) {
    const image::RgbaImage canvas = patterned_picture(b.width, b.height, b.width + 3 * b.height);
    for (const Size picture : {b, Size{b.width + 21, b.height + 5}})
      for (const std::int32_t angle : angles)
        for (const std::int32_t scale : scales)
          for (const std::int32_t shift : {0, 0x8000, 0x10000 * 3 + 0x1234}) {
            // The picture's centre shows the bitmap's centre, moved so the picture runs off its far edges.
            const std::int32_t cx = static_cast<std::int32_t>(picture.width) << 15;
            const std::int32_t cy = static_cast<std::int32_t>(picture.height) << 15;
            const EffectorTransform values{(static_cast<std::int32_t>(b.width) << 15) + shift,
                                           (static_cast<std::int32_t>(b.height) << 15) + shift / 2, angle, scale,
                                           scale};
            const image::RgbaImage plain =
                render_effector(canvas, picture.width, picture.height, cx, cy, values, true, EffectorPath::Plain);
            const image::RgbaImage fast =
                render_effector(canvas, picture.width, picture.height, cx, cy, values, true, EffectorPath::Fast);
            ASSERT_EQ(fast, plain) << fmt::format("bitmap {}x{}, picture {}x{}, angle {:#x}, scale {:#x}, shift {:#x}",
                                                  b.width, b.height, picture.width, picture.height, angle, scale,
                                                  shift);
          }
  }
}

}  // namespace
}  // namespace quillmere::app
