// The bitmap transforms as scripts reach them: the Graph90 0x19..0x1D and Graph92 0x1A/0x1B calls over the
// library's services, each picture compared with one computed in doubles from the formulas, and every
// refusal with its exact message leaving every bitmap as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/bitmap_transforms.hpp"
#include "quillmere-app/effects/src/effect_kernels.hpp"
#include "quillmere-app/effects/src/effect_maps.hpp"
#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/effects/src/quad_blit.hpp"
#include "quillmere-app/effects/src/transform_kernels.hpp"
#include "quillmere-app/effects/tests/effect_oracles.hpp"
#include "quillmere-app/runtime/tests/library_graph_fixture.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"

namespace quillmere::app {
namespace {

using testing::patterned_picture;
using testing::pixel_at;
using testing::set_pixel;

using Pixel = std::array<double, 4>;

// The remainder in 0..n, as a mask of the low bits takes it of a negative number.
double low_bits(double value, double n) { return value - n * std::floor(value / n); }

using TransformGraph = testing::LibraryGraph;

image::RgbaImage grey_picture(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> values) {
  image::RgbaImage picture = image::make_rgba_image(width, height);
  for (std::size_t i = 0; i < values.size() && i * 4 < picture.pixels.size(); ++i)
    std::fill_n(picture.pixels.begin() + static_cast<std::ptrdiff_t>(i * 4), 4, values[i]);
  return picture;
}

// --- Graph90 0x19 ---

// The mask weight over 0..128 as the wipe defines it, in doubles.
double wipe_weight(double m, std::uint32_t k, double t) {
  if (k < 8) {
    const double v = m * std::pow(2.0, k) - (t * std::pow(2.0, k) + t);
    if (v >= 0) return 128;
    if (v < -255) return 0;
    return std::floor((v + 256) / 2);
  }
  const double v = m - 2 * t;
  if (v >= 0) return 128;
  if (v < -255) return 0;
  const auto p = static_cast<std::int64_t>((v + 256) * (2 * (k % 8) + 1));
  const double low = static_cast<double>(p % 256);
  const double u = (p / 256) % 2 == 0 ? low : 256 - low;
  return u == 256 ? 128 : std::floor(u / 2);
}

// `mask` below 0: no mask.
Pixel synthesized(const Pixel& d, const Pixel& s, int format, double mask, std::uint32_t k, double t) {
  Pixel out{};
  if (mask >= 0) {
    const double w = wipe_weight(mask, k, t);
    for (int c = 0; c < 4; ++c) out[c] = std::clamp(d[c] + std::floor((s[c] - d[c]) * w / 128), 0.0, 255.0);
    return out;
  }
  if (format == 1) {
    for (int c = 0; c < 4; ++c) out[c] = std::clamp(d[c] + std::floor((s[c] - d[c]) * t / 256), 0.0, 255.0);
    return out;
  }
  const double a = s[3] * t + (256 - t) * d[3];
  if (a == 0) return out;
  const double w = std::floor((256 - t) * d[3] * 128 / a);
  for (int c = 0; c < 3; ++c) out[c] = std::clamp(s[c] + std::floor((d[c] - s[c]) * w / 128), 0.0, 255.0);
  out[3] = std::min(255.0, std::floor(a / 256));
  return out;
}

TEST(BitmapTransforms, SynthesisMatchesTheFormulas) {
  struct Case {
    const char* name;
    std::int32_t format;
    bool masked;
    std::int32_t shift, transition, x, y;
  };
  const Case cases[] = {
      {"crossfade level 0", 1, false, 0, 0, 0, 0},
      {"crossfade level 128", 1, false, 0, 128, 0, 0},
      {"crossfade level 256", 1, false, 0, 256, 0, 0},
      {"alpha crossfade level 77", 2, false, 0, 77, 1, -1},
      {"alpha crossfade level 256", 2, false, 0, 256, 0, 0},
      {"wipe shift 0", 1, true, 0, 100, 0, 0},
      {"wipe shift 3", 1, true, 3, 40, 0, 0},
      {"wipe shift 7", 1, true, 7, 2, 0, 0},
      {"ramps shift 8", 1, true, 8, 90, 0, 0},
      {"ramps shift 11", 1, true, 11, 120, 0, 0},
      {"wipe at level 256 keeps the destination", 1, true, 0, 256, 0, 0},
      {"source clipped at x -10", 1, false, 0, 200, -10, 1},
  };
  for (const Case& c : cases) {
    TransformGraph f;
    const std::uint32_t source_width = c.x < 0 ? 14 : 4;
    const image::RgbaImage destination = patterned_picture(4, 4, 1);
    image::RgbaImage source = patterned_picture(source_width, 4, 2);
    if (c.format == 2) {
      // Two fully transparent pixels meet at (1, 1): the result is all zero.
      source.pixels[(1 * source_width + 0) * 4 + 3] = 0;
    }
    image::RgbaImage target = destination;
    if (c.format == 2) target.pixels[(0 * 4 + 1) * 4 + 3] = 0;
    std::vector<std::uint8_t> mask_values(std::size_t{source_width} * 4);
    for (std::size_t i = 0; i < mask_values.size(); ++i) mask_values[i] = static_cast<std::uint8_t>(i * 37 % 256);
    f.put(1, target, c.format);
    f.put(2, source, c.format);
    f.put(3, grey_picture(source_width, 4, mask_values), 3);
    ASSERT_TRUE(f.call(0x90, 0x19, {1, c.x, c.y, 2, c.masked ? 3 : -1, c.shift, c.transition}).is_done()) << c.name;

    image::RgbaImage want = target;
    for (std::int64_t row = 0; row < 4; ++row)
      for (std::int64_t column = 0; column < 4; ++column) {
        const std::int64_t sx = column - c.x, sy = row - c.y;
        if (sx < 0 || sy < 0 || sx >= source_width || sy >= 4) continue;
        const double m = c.masked ? mask_values[static_cast<std::size_t>(sy * source_width + sx)] : -1.0;
        set_pixel(want, static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(row),
                  synthesized(pixel_at(target, column, row), pixel_at(source, sx, sy), c.format, m,
                              static_cast<std::uint32_t>(c.shift), c.transition));
      }
    EXPECT_EQ(f.picture(1), want) << c.name;
    if (c.format == 2 && c.x == 1) {
      EXPECT_EQ(pixel_at(want, 1, 0), (Pixel{0, 0, 0, 0})) << c.name;
    }
  }
}

TEST(BitmapTransforms, SynthesisEnds) {
  TransformGraph f;
  const image::RgbaImage destination = patterned_picture(4, 4, 1);
  const image::RgbaImage source = patterned_picture(4, 4, 2);
  f.put(1, destination, 1);
  f.put(2, source, 1);
  f.put(3, grey_picture(4, 4, std::vector<std::uint8_t>(16, 255)), 3);
  ASSERT_TRUE(f.call(0x90, 0x19, {1, 0, 0, 2, -1, 0, 256}).is_done());
  EXPECT_EQ(f.picture(1), source);  // level 256 without a mask copies
  f.put(1, destination, 1);
  ASSERT_TRUE(f.call(0x90, 0x19, {1, 0, 0, 2, 3, 0, 0}).is_done());
  EXPECT_EQ(f.picture(1), source);  // a mask at level 0 shows the source
  f.put(1, destination, 1);
  ASSERT_TRUE(f.call(0x90, 0x19, {1, 0, 0, 2, 77, 0, 0}).is_done());
  EXPECT_EQ(f.picture(1), destination);  // a mask number without a picture is no mask: level 0 keeps it
  // Colour with alpha and a mask: nothing drawn.
  f.put(4, destination, 2);
  f.put(5, source, 2);
  ASSERT_TRUE(f.call(0x90, 0x19, {4, 0, 0, 5, 3, 0, 128}).is_done());
  EXPECT_EQ(f.picture(4), destination);
}

// --- Refusals ---

struct Refusal {
  const char* name;
  std::uint8_t group;
  std::uint16_t number;
  std::vector<std::int32_t> args;
  std::string message;
};

// Bitmaps 1, 2: colour 4 x 4; 3: grey 4 x 4; 4: grey 3 x 3; 5: colour with alpha 4 x 4; 6: displacement
// map 4 x 4; 7: displacement map 3 x 4; 8: displacement map 5 x 4; 9: colour 3 x 3.
void put_refusal_bitmaps(TransformGraph& f) {
  f.put(1, patterned_picture(4, 4, 1), 1);
  f.put(2, patterned_picture(4, 4, 2), 1);
  f.put(3, grey_picture(4, 4, {1, 2, 3}), 3);
  f.put(4, grey_picture(3, 3, {1, 2, 3}), 3);
  f.put(5, patterned_picture(4, 4, 5), 2);
  ASSERT_TRUE(f.call(0x90, 0x11, {6, 4, 4, 4}).is_done());
  ASSERT_TRUE(f.call(0x90, 0x11, {7, 3, 4, 4}).is_done());
  ASSERT_TRUE(f.call(0x90, 0x11, {8, 5, 4, 4}).is_done());
  f.put(9, patterned_picture(3, 3, 9), 1);
}

TEST(BitmapTransforms, RefusalsComeInOrderAndChangeNoBitmap) {
  const std::string bad_number = "無効なビットマップ番号 [ {} ] が指定されました";
  const std::string bad_level = "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ {} ] が指定されました";
  const Refusal refusals[] = {
      {"19 destination number", 0x90, 0x19, {0x4000, 0, 0, -1, -1, 0, 999}, fmt::format(fmt::runtime(bad_number), 0x4000)},
      {"19 source number", 0x90, 0x19, {1, 0, 0, -1, -1, 0, 999}, fmt::format(fmt::runtime(bad_number), -1)},
      {"19 level", 0x90, 0x19, {1, 0, 0, 40, -1, 0, -1}, fmt::format(fmt::runtime(bad_level), -1)},
      {"19 destination absent", 0x90, 0x19, {40, 0, 0, 41, -1, 0, 0}, "指定された出力先ビットマップ [ 40 ] は存在しません"},
      {"19 source absent", 0x90, 0x19, {1, 0, 0, 41, -1, 0, 0}, "指定された出力元ビットマップ [ 41 ] は存在しません"},
      {"19 modes", 0x90, 0x19, {1, 0, 0, 5, -1, 0, 0},
       "出力先ビットマップ [ 1 ] と出力元ビットマップ [ 5 ] のピクセルモードには互換性がありません"},
      {"19 mask not grey", 0x90, 0x19, {1, 0, 0, 2, 9, 0, 0}, "指定されたビットマップ [ 9 ] はグレイスケールではありません"},
      {"19 mask size", 0x90, 0x19, {1, 0, 0, 2, 4, 0, 0}, "指定された参照元グレイスケール [ 4 ] はサイズが無効です"},
      {"1A destination", 0x90, 0x1A, {40, 41, 6, -1, 300, 0}, "格納先として指定されたビットマップ [ 40 ] は無効です"},
      {"1A source", 0x90, 0x1A, {1, 41, 42, -1, 300, 0}, "参照元として指定されたビットマップ [ 41 ] は無効です"},
      {"1A first map unknown", 0x90, 0x1A, {1, 2, 42, 43, 300, 0},
       "第一ベクトルマップとして指定されたビットマップ [ 42 ] は無効です"},
      {"1A second map unknown", 0x90, 0x1A, {1, 2, 6, 43, 300, 0},
       "第二ベクトルマップとして指定されたビットマップ [ 43 ] は無効です"},
      {"1A amount", 0x90, 0x1A, {1, 2, 7, 8, 257, 0}, "無効なエフェクトレベル [ 257 ] が指定されました"},
      {"1A first map one pixel narrower", 0x90, 0x1A, {1, 2, 7, 8, 0, 0},
       "第一ベクトルマップとして指定されたビットマップ [ 7 ] はベクトルマップではない、\n\n若しくは格納先ビットマップ [ 1 ] "
       "とサイズが一致していません"},
      {"1A first map not a map", 0x90, 0x1A, {1, 2, 9, -1, 0, 0},
       "第一ベクトルマップとして指定されたビットマップ [ 9 ] はベクトルマップではない、\n\n若しくは格納先ビットマップ [ 1 ] "
       "とサイズが一致していません"},
      {"1A second map of another size", 0x90, 0x1A, {1, 2, 6, 8, 0, 0},
       "第二ベクトルマップとして指定されたビットマップ [ 8 ] はベクトルマップではない、\n\n若しくは格納先ビットマップ [ 1 ] "
       "とサイズが一致していません"},
      {"1A modes", 0x90, 0x1A, {1, 5, 6, -1, 0, 0},
       "格納先ビットマップ [ 1 ] と参照元ビットマップ [ 5 ] のピクセルモードが一致していません"},
      {"1B source", 0x90, 0x1B, {1, 41, 6, 300}, "参照元として指定されたビットマップ [ 41 ] は無効です"},
      {"1B size", 0x90, 0x1B, {1, 9, 6, 300},
       "格納先ビットマップ [ 1 ] と参照元ビットマップ [ 9 ] のサイズ又はピクセルモードが一致していません"},
      {"1B edge mode 6", 0x90, 0x1B, {1, 2, 6, 300}, "無効なグラデーションタイプ [ 6 ] が指定されました"},
      {"1B radius", 0x90, 0x1B, {1, 2, 5, 257}, "無効なエフェクトレベル [ 257 ] が指定されました"},
      {"1C source", 0x90, 0x1C, {1, 0, 0, 1, 1, 41, 0, 0, 1, 1}, "参照元として指定されたビットマップ [ 41 ] は無効です"},
      {"1C destination width 1", 0x90, 0x1C, {1, 0, 0, 1, 4, 2, 0, 0, 1, 1}, "無効な出力範囲 [ 1, 4 ] が指定されました"},
      {"1C destination height 0", 0x90, 0x1C, {1, 0, 0, 4, 0, 2, 0, 0, 1, 1}, "無効な出力範囲 [ 4, 0 ] が指定されました"},
      {"1C source height 1", 0x90, 0x1C, {1, 0, 0, 4, 4, 5, 0, 0, 4, 1}, "無効な参照範囲 [ 4, 1 ] が指定されました"},
      {"1C modes", 0x90, 0x1C, {1, 0, 0, 4, 4, 5, 0, 0, 4, 4},
       "格納先ビットマップ [ 1 ] と参照元ビットマップ [ 5 ] のピクセルモードが一致していません"},
      {"1D source", 0x90, 0x1D, {1, 41, 0, 0}, "参照元として指定されたビットマップ [ 41 ] は無効です"},
      {"1D modes", 0x90, 0x1D, {1, 5, 0, 0}, "ビットマップ [ 1 ] とビットマップ [ 5 ] には互換性がありません"},
      {"1D scale 0", 0x90, 0x1D, {1, 2, 0, 0}, "無効な伸縮倍率 [ 0 ] が指定されました"},
      {"92:1A primary", 0x92, 0x1A, {0x4000, 0, 0, 41, 42, 0}, "参照元に指定されたビットマップ [ 41 ] は無効です"},
      {"92:1A other", 0x92, 0x1A, {0x4000, 0, 0, 5, 42, 0}, "参照元に指定されたビットマップ [ 42 ] は無効です"},
      {"92:1A destination", 0x92, 0x1A, {0x4000, 0, 0, 5, 1, 0}, "生成先に指定されたビットマップ [ 16384 ] は無効です"},
      {"92:1A modes", 0x92, 0x1A, {12, 0, 0, 5, 1, 0},
       "参照元に指定されたビットマップ [ 5 ] 及び [ 1 ] のピクセルモードが一致しません"},
  };
  for (const Refusal& r : refusals) {
    TransformGraph f;
    put_refusal_bitmaps(f);
    const auto before = f.graph().images.images;
    const auto formats = f.graph().bitmap_formats;
    EXPECT_EQ(f.error_of(r.group, r.number, r.args), r.message) << r.name;
    EXPECT_EQ(f.graph().images.images, before) << r.name;
    EXPECT_EQ(f.graph().bitmap_formats, formats) << r.name;
  }
}

TEST(BitmapTransforms, TheServiceRefusesWhatItDoesNotServe) {
  TransformGraph f;
  const std::int32_t args[] = {1, 2};
  auto short_call = f.services.effects->bitmap_transform_call(*f.runtime, 0x90, 0x1B, args);
  ASSERT_FALSE(short_call);
  EXPECT_EQ(short_call.error(), "90:1B: takes 4 arguments, 2 given");
  auto other = f.services.effects->bitmap_transform_call(*f.runtime, 0x91, 0x19, args);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "91:19: not a bitmap transform");
  // Without the graph's neighbours the service cannot read a bitmap and says so.
  EngineEffects bare;
  auto unattached = bare.bitmap_transform_call(*f.runtime, 0x90, 0x1B, args);
  ASSERT_FALSE(unattached);
  EXPECT_EQ(unattached.error(), "90:1B: the bitmap transforms have no graph neighbours attached");
}

// --- Graph90 0x1A..0x1D ---

TEST(BitmapTransforms, WarpBlurAndRotateZoomGoThroughTheirKernels) {
  TransformGraph f;
  put_refusal_bitmaps(f);
  const image::RgbaImage source = f.picture(2);
  DisplacementMap& map = f.graph().displacement_maps.at(6);
  for (std::size_t i = 0; i < map.cells.size(); ++i)
    map.cells[i] = {static_cast<std::int16_t>(i * 5 % 23 - 11), static_cast<std::int16_t>(i * 7 % 19 - 9)};
  for (bool bilinear : {false, true}) {
    ASSERT_TRUE(f.call(0x90, 0x1A, {1, 2, 6, -1, 200, bilinear ? 1 : 0}).is_done());
    EXPECT_EQ(f.picture(1),
              *warp_with_displacement_maps(f.graph().displacement_maps, source, {4, 4}, 6, std::nullopt, 200, bilinear));
  }
  EXPECT_NE(f.picture(1), source);

  // Radius 256 is the kernel's 255, for every edge mode.
  for (std::int32_t mode = 0; mode <= 5; ++mode) {
    ASSERT_TRUE(f.call(0x90, 0x1B, {1, 2, mode, 256}).is_done()) << mode;
    EXPECT_EQ(f.picture(1), blur_by_type(source, 255, static_cast<std::uint32_t>(mode))) << mode;
  }
  ASSERT_TRUE(f.call(0x90, 0x1B, {1, 2, 4, 1}).is_done());
  EXPECT_EQ(f.picture(1), blur_by_type(source, 1, 4));

  // Unit scale without a turn on equal sizes copies; a quarter turn at double size is the kernel's.
  ASSERT_TRUE(f.call(0x90, 0x1D, {1, 2, 65536, 0}).is_done());
  EXPECT_EQ(f.picture(1), source);
  ASSERT_TRUE(f.call(0x90, 0x1D, {1, 2, 131072, 0x5A0000}).is_done());
  EXPECT_EQ(f.picture(1), rotate_zoom_image(source, 4, 4, 131072, 0x5A0000));

  // A grey destination draws nothing but passes the checks.
  const image::RgbaImage grey = f.picture(3);
  f.put(10, grey_picture(4, 4, {9}), 3);
  ASSERT_TRUE(f.call(0x90, 0x1D, {3, 10, 65536, 0}).is_done());
  EXPECT_EQ(f.picture(3), grey);
}

// The scaled region in doubles: the start and step of each axis, then the 1/128-pixel bilinear sample.
image::RgbaImage scaled_region(const image::RgbaImage& destination, const image::RgbaImage& source,
                               const std::array<std::int64_t, 4>& to, const std::array<std::int64_t, 4>& from) {
  image::RgbaImage out = destination;
  const std::int64_t c0 = std::max<std::int64_t>(0, to[0]), c1 = std::min<std::int64_t>(destination.width, to[0] + to[2]);
  const std::int64_t r0 = std::max<std::int64_t>(0, to[1]), r1 = std::min<std::int64_t>(destination.height, to[1] + to[3]);
  const auto axis = [](double at, double size, double ratio, double n) {
    const double inv = 65536 / ratio;
    double start = at * 65536 + size * 32768 - n * 32768 * inv;
    if (ratio < 65536) start += (inv / 2 - 0.5) * 65536;
    return std::pair{std::trunc(start), std::trunc(inv * 65536)};
  };
  const double rx = std::trunc(to[2] * 65540.0 / from[2]), ry = std::trunc(to[3] * 65540.0 / from[3]);
  const auto [ux, sx] = axis(from[0], from[2], rx, c1 - c0);
  const auto [vy, sy] = axis(from[1], from[3], ry, r1 - r0);
  for (std::int64_t row = r0; row < r1; ++row)
    for (std::int64_t column = c0; column < c1; ++column) {
      const double u = ux + (column - c0) * sx, v = vy + (row - r0) * sy;
      const double tx = std::floor(u / 65536), ty = std::floor(v / 65536);
      const auto at = [&](double a, double b) {
        return pixel_at(source, static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
      };
      set_pixel(out, static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(row),
                testing::bilinear(at(tx, ty), at(tx + 1, ty), at(tx, ty + 1), at(tx + 1, ty + 1),
                                  low_bits(std::floor(u / 512), 128), low_bits(std::floor(v / 512), 128), 128));
    }
  return out;
}

TEST(BitmapTransforms, ScaledRegionMatchesTheFormulas) {
  struct Case {
    const char* name;
    std::array<std::int32_t, 4> to, from;
  };
  const Case cases[] = {
      {"same size", {0, 0, 4, 4}, {0, 0, 4, 4}},
      {"enlarged corner", {0, 0, 4, 4}, {1, 1, 2, 2}},
      {"reduced", {1, 0, 2, 3}, {0, 0, 6, 6}},
      {"half outside on the left and below", {-2, 2, 4, 4}, {0, 0, 6, 6}},
      {"wholly outside", {4, 0, 4, 4}, {0, 0, 6, 6}},
  };
  for (const Case& c : cases) {
    TransformGraph f;
    const image::RgbaImage destination = patterned_picture(4, 4, 1);
    const image::RgbaImage source = patterned_picture(6, 6, 3);
    f.put(1, destination, 2);
    f.put(2, source, 2);
    ASSERT_TRUE(f.call(0x90, 0x1C,
                       {1, c.to[0], c.to[1], c.to[2], c.to[3], 2, c.from[0], c.from[1], c.from[2], c.from[3]})
                    .is_done())
        << c.name;
    EXPECT_EQ(f.picture(1), scaled_region(destination, source, {c.to[0], c.to[1], c.to[2], c.to[3]},
                                          {c.from[0], c.from[1], c.from[2], c.from[3]}))
        << c.name;
  }
}

// --- Graph92 0x1A and 0x1B ---

TEST(BitmapTransforms, AlphaPlaneBecomesAScreenSizedGreyBitmap) {
  TransformGraph f;
  f.runtime->display.logical_width = 6;
  f.runtime->display.logical_height = 5;
  const image::RgbaImage primary = patterned_picture(4, 3, 1);
  const image::RgbaImage other = patterned_picture(3, 4, 2);
  f.put(1, primary, 2);
  f.put(2, other, 2);
  f.put(3, primary, 1);
  f.put(4, other, 1);
  for (const std::int32_t transition : {0, 100, 256, -30, 0x10040}) {
    ASSERT_TRUE(f.call(0x92, 0x1A, {20, 1, -1, 1, 2, transition}).is_done());
    image::RgbaImage want = image::make_rgba_image(6, 5);
    const double t = static_cast<std::int16_t>(transition & 0xFFFF);
    for (std::int64_t row = 0; row < 5; ++row)
      for (std::int64_t column = 0; column < 6; ++column) {
        const std::int64_t px = column - 1, py = row + 1;
        if (px < 0 || py < 0 || px >= 3 || py >= 3) continue;
        const double a = pixel_at(primary, px, py)[3], o = pixel_at(other, px, py)[3];
        const double mixed = low_bits(a + std::floor((o - a) * t / 256), 256);
        set_pixel(want, static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(row), {mixed, mixed, mixed, 255});
      }
    EXPECT_EQ(f.picture(20), want) << transition;
    EXPECT_EQ(f.graph().bitmap_formats.at(20), 3);
  }
  ASSERT_TRUE(f.call(0x92, 0x1A, {21, 0, 0, 1, -1, 0}).is_done());
  image::RgbaImage alone = image::make_rgba_image(6, 5);
  for (std::uint32_t row = 0; row < 3; ++row)
    for (std::uint32_t column = 0; column < 4; ++column) {
      const double a = pixel_at(primary, column, row)[3];
      set_pixel(alone, column, row, {a, a, a, 255});
    }
  EXPECT_EQ(f.picture(21), alone);
  // A format-1 primary gives an all-zero grey bitmap of the screen's size.
  ASSERT_TRUE(f.call(0x92, 0x1A, {22, 0, 0, 3, 4, 128}).is_done());
  EXPECT_EQ(f.picture(22), image::make_rgba_image(6, 5));
  EXPECT_EQ(f.graph().bitmap_formats.at(22), 3);
}

// The halo exactly as defined: a (2r + 1)^2 sum per pixel.
image::RgbaImage literal_halo(const image::RgbaImage& image, std::int32_t width) {
  image::RgbaImage out = image::make_rgba_image(image.width + 16, image.height + 16);
  if (width < 1) return out;
  const std::int64_t r = std::min(width, 8);
  for (std::int64_t y = 0; y < out.height; ++y)
    for (std::int64_t x = 0; x < out.width; ++x) {
      const double v = pixel_at(image, x - 8, y - 8)[3];
      if (v == 255) continue;
      double sum = 0;
      for (std::int64_t dy = -r; dy <= r; ++dy)
        for (std::int64_t dx = -r; dx <= r; ++dx) sum += pixel_at(image, x - 8 + dx, y - 8 + dy)[3];
      set_pixel(out, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                {255, 255, 255, std::floor((255 - v) * std::min(sum, 255.0) / 255)});
    }
  return out;
}

TEST(BitmapTransforms, HaloEqualsTheSquareSumsForEveryWidth) {
  image::RgbaImage text = patterned_picture(16, 16, 4);
  for (std::size_t i = 3; i < text.pixels.size(); i += 4)
    text.pixels[i] = (i / 4) % 5 == 0 ? 255 : (i / 4) % 7 == 0 ? 0 : static_cast<std::uint8_t>(i % 40);
  const image::RgbaImage narrow = patterned_picture(3, 16, 6);  // narrower than the widest square
  for (std::int32_t width = -1; width <= 9; ++width) {
    EXPECT_EQ(outline_alpha_mask(text, width), literal_halo(text, width)) << width;
    EXPECT_EQ(outline_alpha_mask(narrow, width), literal_halo(narrow, width)) << width;
  }
  EXPECT_EQ(outline_alpha_mask(text, 20), literal_halo(text, 8));
  EXPECT_EQ(outline_alpha_mask(image::make_rgba_image(0, 0), 4), literal_halo(image::make_rgba_image(0, 0), 4));

  // Through the call: installed as colour with alpha, 16 larger; width 0 all zero; no source, nothing.
  TransformGraph f;
  f.put(1, text, 2);
  ASSERT_TRUE(f.call(0x92, 0x1B, {2, 1, 3}).is_done());
  EXPECT_EQ(f.picture(2), literal_halo(text, 3));
  EXPECT_EQ(f.graph().bitmap_formats.at(2), 2);
  ASSERT_TRUE(f.call(0x92, 0x1B, {3, 1, 0}).is_done());
  EXPECT_EQ(f.picture(3), image::make_rgba_image(32, 32));
  const auto before = f.graph().images.images;
  ASSERT_TRUE(f.call(0x92, 0x1B, {4, 40, 3}).is_done());
  EXPECT_EQ(f.graph().images.images, before);
}

// --- Graph90 0xC8 ---

TEST(BitmapTransforms, GeneralTransformDrawsThroughThePerspectiveBlit) {
  TransformGraph f;
  const image::RgbaImage source = patterned_picture(8, 6, 2);
  f.put(1, image::RgbaImage{16, 12, std::vector<std::uint8_t>(16 * 12 * 4, 0x5A)}, 2);
  f.put(2, source, 2);
  // Destination, x, y (16.16), source, anchor, scale, pre-translation, z, pitch, heading, bank, order,
  // distance, mode 0 (replace), blend value.
  std::vector<std::int32_t> args{1, 3 << 16, 2 << 16, 2, 0, 0, 0x10000, 0x10000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(f.call(0x90, 0xC8, args).is_done());
  const image::RgbaImage drawn = f.picture(1);
  for (std::uint32_t y = 0; y < 12; ++y)
    for (std::uint32_t x = 0; x < 16; ++x)
      EXPECT_EQ(pixel_at(drawn, x, y), pixel_at(source, std::int64_t{x} - 3, std::int64_t{y} - 2)) << x << "," << y;

  // An opaque source into a bitmap with alpha cannot be replaced: the destination stays as it was.
  f.put(3, source, 1);
  const image::RgbaImage before = f.picture(1);
  args[3] = 3;
  ASSERT_TRUE(f.call(0x90, 0xC8, args).is_done());
  EXPECT_EQ(f.picture(1), before);
}

// The transforms work on private copies and make their results before storing them; those pixels ask
// the image budget as a new bitmap does. Bitmaps 1 and 2 (1024 x 1024, 4 MiB each) and 3 (a format-4
// map of that size, 8 MiB with its cells) hold 16 MiB of a 19 MiB budget, so one more picture of
// their size does not fit: every transform refuses with the budget's message and changes nothing.
TEST(BitmapTransforms, WorkingCopiesAskTheImageBudgetAndARefusalChangesNothing) {
  struct Case {
    const char* name;
    std::uint8_t group;
    std::uint16_t number;
    std::vector<std::int32_t> args;
  };
  std::vector<std::int32_t> general{1, 0, 0, 1, 0, 0, 0x10000, 0x10000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The Graph90 0x19..0x1D and 0xC8 calls that read their destination need a picture of their own to write.
  const Case cases[] = {
      {"90:19 synthesis", 0x90, 0x19, {1, 0, 0, 1, -1, 0, 128}},
      {"90:1A warp", 0x90, 0x1A, {1, 2, 3, -1, 200, 1}},
      {"90:1B blur", 0x90, 0x1B, {1, 1, 0, 4}},
      {"90:1C scaled region", 0x90, 0x1C, {1, 0, 0, 512, 512, 1, 0, 0, 1024, 1024}},
      {"90:1D rotate and zoom", 0x90, 0x1D, {1, 1, 65536, 0}},
      {"90:C8 general transform", 0x90, 0xC8, general},
      {"92:1A alpha plane", 0x92, 0x1A, {5, 0, 0, 1, -1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransformGraph f;
    f.graph().images.budget = image::ImageBudget(19u << 20);
    f.runtime->display.logical_width = 1024;
    f.runtime->display.logical_height = 1024;
    f.create_bitmap(1, 1024, 1024, 2);
    f.create_bitmap(2, 1024, 1024, 2);
    f.create_bitmap(3, 1024, 1024, 4);
    ASSERT_EQ(f.graph().images.budget.held(), 16u << 20);
    const std::uint64_t revision = f.graph().bitmap_slots.at(1).revision;
    EXPECT_NE(f.error_of(c.group, c.number, c.args).find("does not fit the image memory budget of 19922944 bytes"),
              std::string::npos);
    EXPECT_EQ(f.graph().bitmap_slots.at(1).revision, revision);
    EXPECT_FALSE(f.graph().bitmap_slots.contains(5));
    EXPECT_EQ(f.graph().images.budget.held(), 16u << 20) << "the refused copies hold nothing";
  }
}

// A transform writes its destination's stored picture in place, so it needs no picture beside it, unless
// it reads that picture too (its source is the destination, or shares its picture): then it reads the
// pixels as they were. Either way the picture's name revision moves on, so the frame takes the new pixels.
TEST(BitmapTransforms, TransformsWriteInPlaceUnlessTheyReadTheirDestination) {
  constexpr std::uint32_t kWidth = 37, kHeight = 40;
  const image::RgbaImage first = patterned_picture(kWidth, kHeight, 1);
  const image::RgbaImage second = patterned_picture(kWidth, kHeight, 2);
  image::RgbaImage crossfaded = first;
  crossfade_pixels(crossfaded, first, nullptr, 2, 3, 2, 0, 100);
  struct Case {
    const char* name;
    std::uint16_t number;
    std::vector<std::int32_t> args;  // the source is put at `source_at`
    std::size_t source_at;
    std::optional<image::RgbaImage> want;  // from the first picture; none: as from a copy of it
  };
  const Case cases[] = {
      {"19 crossfade", 0x19, {1, 3, 2, 0, -1, 0, 100}, 3, crossfaded},
      {"1B blur both ways", 0x1B, {1, 0, 5, 6}, 1, blur_by_type(first, 6, 5)},
      {"1B blur along rows", 0x1B, {1, 0, 0, 3}, 1, blur_by_type(first, 3, 0)},
      {"1C scaled region", 0x1C, {1, 0, 0, 37, 40, 0, 0, 0, 66, 7}, 5, std::nullopt},
      {"1D rotate and zoom", 0x1D, {1, 0, 80000, 30 << 16}, 1,
       rotate_zoom_image(first, kWidth, kHeight, 80000, 30 << 16)},
      {"C8 general transform",
       0xC8,
       {1, 18 << 16, 20 << 16, 0, 18 << 16, 20 << 16, 0x12000, 0x10000, 0, 0, 0, 0, 0, 25, 0, 0, 0, 0},
       3,
       std::nullopt},
  };
  const auto with_source = [](const Case& c, std::int32_t source) {
    std::vector<std::int32_t> args = c.args;
    args[c.source_at] = source;
    return args;
  };
  for (const Case& c : cases) {
    image::RgbaImage want = c.want.value_or(first);
    if (!c.want) {
      TransformGraph copy;
      copy.put(1, first, 2);
      copy.put(3, first, 2);
      ASSERT_TRUE(copy.call(0x90, c.number, with_source(c, 3)).is_done());
      want = copy.picture(1);
    }
    // The source is bitmap 1 itself, or bitmap 2 showing the picture of bitmap 1 under its key, as
    // numbers loaded from one resource do.
    for (const std::int32_t source : {1, 2}) {
      SCOPED_TRACE(fmt::format("{} from bitmap {}", c.name, source));
      TransformGraph f;
      f.put(1, first, 2);
      f.put(2, first, 2);
      const std::string key = f.graph().bitmap_slots.at(1).key;
      f.graph().bitmap_slots.at(2).key = key;
      const std::uint64_t revision = f.graph().images.revisions.at(key);
      ASSERT_TRUE(f.call(0x90, c.number, with_source(c, source)).is_done());
      EXPECT_EQ(f.picture(1), want);
      EXPECT_EQ(f.picture(2), want);
      EXPECT_NE(f.graph().images.revisions.at(key), revision);
    }
    // From another bitmap the destination is written where it is: a budget that holds the two pictures
    // and the blur's window rows (14 at radius 6), but not a third picture, is enough.
    TransformGraph f;
    f.graph().images.budget = image::ImageBudget((2 * kHeight + 14) * kWidth * 4 + 64);
    f.put(1, first, 2);
    f.put(2, second, 2);
    const std::uint64_t held = f.graph().images.budget.held();
    ASSERT_TRUE(f.call(0x90, c.number, with_source(c, 2)).is_done()) << c.name;
    EXPECT_EQ(f.graph().images.budget.held(), held) << c.name;
    EXPECT_NE(f.picture(1), first) << c.name;
  }
}

// The general transform as it was made with a private copy of its destination: the copy drawn, charged and
// registered as the number's own picture. False when nothing was drawn.
bool general_transform_on_a_copy(TransformGraph& g, std::int32_t destination, std::int32_t source,
                                 const std::array<std::int32_t, 16>& parameters) {
  image::RgbaImage copy = g.picture(destination);
  const image::RgbaImage from = g.picture(source);
  const std::int32_t format = bitmap_format_code(g.graph(), destination);
  if (!perspective_transform(copy, static_cast<std::uint32_t>(format), from,
                             static_cast<std::uint32_t>(bitmap_format_code(g.graph(), source)), parameters))
    return false;
  note_native_work(*g.runtime, std::uint64_t{copy.width} * copy.height, kPerspectiveWorkPerPixel);
  register_runtime_bitmap(g.graph(), destination, std::move(copy), format);
  return true;
}

// Whatever a game can see of bitmaps 1 to 3 after a call: the pictures, the keys shown and their name
// revisions, whether the slots were made anew, the size and format entries, the bitmap records, and the
// charges (the store's and the pass's work).
struct SeenBitmaps {
  std::vector<image::RgbaImage> pictures;
  std::vector<std::string> keys;
  std::vector<std::uint64_t> name_revisions;
  std::vector<bool> slots_made_anew;
  std::vector<std::optional<BitmapSize>> sizes;
  std::vector<std::int32_t> formats;
  std::vector<std::tuple<float, float, float, float, std::array<std::int32_t, 4>, std::int32_t, std::int32_t,
                         std::optional<std::int32_t>>>
      records;
  std::uint64_t held = 0, stored_work = 0, native_work = 0;
};

SeenBitmaps seen_bitmaps(TransformGraph& g, const std::vector<std::uint64_t>& slot_revisions_before) {
  SeenBitmaps seen;
  for (std::int32_t n = 1; n <= 3; ++n) {
    const BitmapSlot& slot = g.graph().bitmap_slots.at(n);
    seen.pictures.push_back(g.picture(n));
    seen.keys.push_back(slot.key);
    seen.name_revisions.push_back(g.graph().images.revisions.at(slot.key));
    seen.slots_made_anew.push_back(slot.revision != slot_revisions_before[static_cast<std::size_t>(n - 1)]);
    seen.sizes.push_back(bitmap_size(g.graph(), n));
    seen.formats.push_back(g.graph().bitmap_formats.at(n));
    const WindowObject& w = g.graph().windows.at(n);
    seen.records.emplace_back(w.x, w.width, w.view_width, w.opacity, w.valid_region, w.line_spacing_percent,
                              w.priority, w.bitmap_link);
  }
  seen.held = g.graph().images.budget.held();
  seen.stored_work = g.graph().images.work_bytes;
  seen.native_work = g.runtime->native_work_bytes;
  return seen;
}

// The general transform draws its destination's own picture in place, and the number is registered anew
// as when it drew a copy: a new slot, the picture's key and a fresh name revision, its size and format,
// and a fresh bitmap record (the text settings a game gave the record are gone), with the same charges.
// A destination that shows a picture under another key gets its own key and leaves the others' picture as
// it was; one that is its own source, or shows the source's picture, is drawn from the pixels as they were.
TEST(BitmapTransforms, GeneralTransformRegistersItsDestinationAnewAsWithACopy) {
  constexpr std::uint32_t kWidth = 29, kHeight = 23;
  // Turned by 25 degrees about the centre and widened, so rows read pixels of rows drawn before them.
  std::array<std::int32_t, 16> turned{14 << 16, 11 << 16, 14 << 16, 11 << 16, 0x14000, 0x10000,
                                      0,        0,        0,        0,        0,       25,
                                      0,        0,        0,        0};
  std::array<std::int32_t, 16> blended = turned;
  blended[14] = 1;  // mode 1: blend at 100 into a format-1 destination
  blended[15] = 100;
  struct Case {
    const char* name;
    std::int32_t source;
    std::array<std::int32_t, 16> parameters;
    std::int32_t destination_format;
    bool shared_loaded_key;  // bitmaps 1 and 3 show one loaded picture
    bool source_shows_destination;  // bitmap 2 shows bitmap 1's picture
  };
  const Case cases[] = {
      {"from another bitmap", 2, turned, 2, false, false},
      {"blended from another bitmap", 2, blended, 1, false, false},
      {"from itself", 1, turned, 2, false, false},
      {"blended from itself", 1, blended, 1, false, false},
      {"from a bitmap showing its picture", 2, turned, 2, false, true},
      {"into a loaded picture another bitmap shows", 2, turned, 2, true, false},
      {"nothing drawn: an opaque destination replaced", 2, turned, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto arrange = [&](TransformGraph& g) {
      g.put(1, patterned_picture(kWidth, kHeight, 1), c.destination_format);
      g.put(2, patterned_picture(kWidth, kHeight, 2), 2);
      g.put(3, patterned_picture(kWidth, kHeight, 3), 2);
      WindowObject& record = g.graph().windows.at(1);
      record.line_spacing_percent = 150;
      record.valid_region = {2, 3, 10, 12};
      record.x = 7;
      if (c.shared_loaded_key) {
        put_named_image(g.graph().images, "data01.arc:shared.bmp", patterned_picture(kWidth, kHeight, 4));
        g.graph().bitmap_slots.at(1).key = g.graph().bitmap_slots.at(3).key = "data01.arc:shared.bmp";
      }
      if (c.source_shows_destination) g.graph().bitmap_slots.at(2).key = g.graph().bitmap_slots.at(1).key;
      std::vector<std::uint64_t> revisions;
      for (std::int32_t n = 1; n <= 3; ++n) revisions.push_back(g.graph().bitmap_slots.at(n).revision);
      return revisions;
    };
    TransformGraph before;
    const std::vector<std::uint64_t> before_revisions = arrange(before);
    const bool drawn = general_transform_on_a_copy(before, 1, c.source, c.parameters);
    EXPECT_EQ(drawn, c.destination_format == 2 || c.parameters[14] == 1);
    const SeenBitmaps want = seen_bitmaps(before, before_revisions);

    TransformGraph f;
    const std::vector<std::uint64_t> revisions = arrange(f);
    std::vector<std::int32_t> args{1, c.parameters[0], c.parameters[1], c.source};
    args.insert(args.end(), c.parameters.begin() + 2, c.parameters.end());
    ASSERT_TRUE(f.call(0x90, 0xC8, args).is_done());
    const SeenBitmaps seen = seen_bitmaps(f, revisions);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(seen.pictures[i] == want.pictures[i]) << "bitmap " << i + 1;
    EXPECT_EQ(seen.keys, want.keys);
    EXPECT_EQ(seen.name_revisions, want.name_revisions);
    EXPECT_EQ(seen.slots_made_anew, want.slots_made_anew);
    EXPECT_TRUE(seen.sizes == want.sizes);
    EXPECT_EQ(seen.formats, want.formats);
    EXPECT_EQ(seen.records, want.records);
    EXPECT_EQ(seen.held, want.held);
    EXPECT_EQ(seen.stored_work, want.stored_work);
    EXPECT_EQ(seen.native_work, want.native_work);
  }
}

// The halo's destination is checked as every bitmap number is; a halo past the image budget leaves the
// destination as it was and the call answers as for a source without a picture.
TEST(BitmapTransforms, TheHaloChecksItsDestinationAndAsksTheImageBudget) {
  for (const std::int32_t destination : {-1, 0x4000, 0x7FFFFFFF}) {
    TransformGraph f;
    f.put(1, patterned_picture(4, 4, 1), 2);
    EXPECT_EQ(f.error_of(0x92, 0x1B, {destination, 1, 3}),
              fmt::format("無効なビットマップ番号 [ {} ] が指定されました", destination));
    EXPECT_FALSE(f.graph().bitmap_slots.contains(destination));
  }
  TransformGraph f;
  f.graph().images.budget = image::ImageBudget(8u << 20);
  f.create_bitmap(1, 1024, 1024, 2);
  // 1040 x 1040 of halo and as many words of sums: about 8.3 MiB beside the source's 4 MiB.
  const vm::NativeCallResult answer = f.call(0x92, 0x1B, {2, 1, 3});
  ASSERT_TRUE(answer.is_done() && answer.value().is_none());
  EXPECT_FALSE(f.graph().bitmap_slots.contains(2));
  EXPECT_EQ(f.graph().images.budget.held(), 4u << 20);
}

}  // namespace
}  // namespace quillmere::app
