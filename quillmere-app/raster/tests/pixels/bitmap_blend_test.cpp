/*
 * Compares the bitmap blits, the one-pixel and two-pixel blends and the vector row routines with
 * scalar formulas, byte for byte. Random pictures, seeded and salted with the alphas where the
 * rules change, go through both sides from equal copies of the destination. Cases with hand-picked
 * pixels then fix what a comparison alone would not explain, such as strength scales, pairing and
 * clipping. Refused ops, formats and modes must leave the destination as it was, and buffers too
 * short for their stated size must throw.
 */
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "quillmere-app/raster/src/pixels/over_rows.hpp"
#include "quillmere-app/raster/tests/pixels/blend_reference.hpp"

namespace quillmere::app {
namespace {

constexpr std::array<BlitOp, 25> kAcceptedOps = {0,  1,  2,  3,  4,  5,  6,   7,   8,   9,   32,  33, 34,
                                                 35, 36, 37, 38, 39, 64, 65, 128, 192, 193, 240, 255};
// 255 and 256 are both listed because the top of a byte and the full weight of a division by 256
// are different strengths; 300 lies beyond both.
constexpr std::array<std::int32_t, 7> kOpacities = {0, 1, 100, 128, 255, 256, 300};

// Random bytes with a share of the alphas that the formulas treat apart (0, 1, 2, 253..255).
RgbaImage random_image(std::uint32_t width, std::uint32_t height, std::mt19937& rng) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::uniform_int_distribution<int> byte(0, 255);
  static constexpr std::uint8_t kEdgeAlphas[] = {0, 1, 2, 127, 128, 253, 254, 255};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(byte(rng));
  // 96 of 256 draws, or 37.5 percent of the alphas, are replaced, because plain random bytes would
  // seldom hit the edge values.
  for (std::size_t i = 3; i < image.pixels.size(); i += 4)
    if (byte(rng) < 96) image.pixels[i] = kEdgeAlphas[byte(rng) % 8];
  // Whole black pixels and pairs of equal alphas, which the pair and black-source rules look at.
  for (std::size_t i = 0; i + 8 <= image.pixels.size(); i += 32) {
    // A step of 32 bytes is eight pixels. The first pixel of each eight turns black and the second
    // takes over its alpha.
    image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = 0;
    image.pixels[i + 7] = image.pixels[i + 3];
  }
  // Runs of eight clear, barely visible or opaque pixels, which hold whole blocks of four wherever the
  // clipped rows start.
  static constexpr std::uint8_t kRunAlphas[] = {0, 1, 254, 255};
  const std::size_t count = std::size_t{width} * height;
  // In each stretch of 24 pixels, pixels 8 to 15 share one alpha, so run 1 gives pixels 32 to 39
  // the alpha 1. A run covers exactly one group of eight from the loop above, so the equal alphas
  // made there stay equal. Eight in a row contain a whole block of four at whatever offset the
  // blocks begin.
  for (std::size_t run = 0; run * 24 + 16 <= count; ++run)
    for (std::size_t p = run * 24 + 8; p < run * 24 + 16; ++p) image.pixels[4 * p + 3] = kRunAlphas[run % 4];
  return image;
}

RgbaImage filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> pixel) {
  RgbaImage image{width, height, {}};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) image.pixels.insert(image.pixels.end(), pixel.begin(), pixel.end());
  return image;
}

std::array<std::uint8_t, 4> pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Destination size, source size, and the position of the source's top-left corner in the
// destination. With {9, 4, 13, 6, -3, -2}, source columns 3 to 11 and rows 2 to 5 are visible, so
// the left, top and right sides are cut at once. An x of 9 on a width of 8 lies wholly outside,
// and -2147483647 tests the clipping arithmetic near the end of the 32-bit range.
struct Placement {
  std::uint32_t dw, dh, sw, sh;
  std::int32_t x, y;
};

// Widths that leave every tail length after four-pixel blocks, with placements that clip each side.
constexpr Placement kPlacements[] = {
    {23, 5, 17, 4, 3, 1}, {16, 3, 16, 3, 0, 0}, {9, 4, 13, 6, -3, -2}, {12, 3, 5, 2, 10, 2},
    {7, 2, 1, 2, 2, 0},   {30, 2, 11, 2, 19, 0}, {8, 2, 8, 2, 9, 0},    {8, 2, 8, 2, -2147483647, 0},
    {40, 3, 37, 3, -1, 0}, {40, 2, 50, 2, 3, 0},
};

// Ten placements, 25 format pairs, 25 ops and seven strengths make 43,750 comparisons. The
// assertion stops at the first difference, and its message names the op, strength, formats and
// placement needed to repeat it.
TEST(BlitBitmapBlended, EveryOpAndFormatPairMatchesTheScalarFormulas) {
  std::mt19937 rng(59);
  for (const Placement& at : kPlacements) {
    // Codes 0 and 4 lie outside the formats one to three, so combinations that are refused are
    // compared with the reference too.
    for (BitmapFormat sf = 0; sf <= 4; ++sf) {
      for (BitmapFormat df = 0; df <= 4; ++df) {
        const RgbaImage source = random_image(at.sw, at.sh, rng);
        const RgbaImage destination = random_image(at.dw, at.dh, rng);
        for (BlitOp op : kAcceptedOps) {
          for (std::int32_t opacity : kOpacities) {
            // The blit writes in place, so both sides need a new copy of the destination for each
            // combination.
            RgbaImage got = destination;
            RgbaImage want = destination;
            blit_bitmap_blended(got, df, source, sf, at.x, at.y, op, opacity);
            reference::blit(want, df, source, sf, at.x, at.y, op, opacity);
            ASSERT_EQ(got.pixels, want.pixels) << "op " << op << " opacity " << opacity << " formats (" << sf << ","
                                               << df << ") placement " << at.dw << "x" << at.dh << " at " << at.x;
          }
        }
      }
    }
  }
}

TEST(BlitBitmapBlended, UnknownOpsAndFormatsOutsideOneToThreeChangeNothing) {
  std::mt19937 rng(7);
  const RgbaImage source = random_image(6, 3, rng);
  const RgbaImage destination = random_image(6, 3, rng);
  // Most of these sit directly beside an accepted op, where a range check off by one would show.
  // 256 and 0xFFFFFFFF would pass as ops 0 and 255 if the code were cut down to a byte.
  for (BlitOp op : {10u, 31u, 40u, 63u, 66u, 127u, 129u, 191u, 194u, 239u, 241u, 254u, 256u, 0xFFFFFFFFu}) {
    RgbaImage got = destination;
    blit_bitmap_blended(got, 2, source, 2, 0, 0, op, 128);
    EXPECT_EQ(got, destination) << op;
  }
  // Every op whose table row names formats leaves a destination of another code as it was.
  for (BitmapFormat odd : {0u, 4u, 5u, 6u}) {
    for (BlitOp op : kAcceptedOps) {
      if (op == 64 || op == 65 || op == 240 || op == 255) continue;  // any destination / no format check
      for (const auto& [sf, df] : {std::pair{odd, 2u}, std::pair{2u, odd}, std::pair{odd, odd}}) {
        RgbaImage got = destination;
        blit_bitmap_blended(got, df, source, sf, 0, 0, op, 100);
        EXPECT_EQ(got, destination) << "op " << op << " formats (" << sf << "," << df << ")";
      }
    }
    // One copy serves all three calls, since each must return false without writing and any change
    // would show in the final comparison.
    RgbaImage got = destination;
    EXPECT_FALSE(copy_bitmap_region(got, odd, source, 2, 0, 0));
    EXPECT_FALSE(copy_bitmap_converting(got, 2, source, odd, 0, 0));
    EXPECT_FALSE(blit_with_opacity(got, odd, source, odd, 0, 0, 10));
    EXPECT_EQ(got, destination);
  }
}

TEST(BlitBitmapBlended, CasesOfTheEngineFamily) {
  std::mt19937 rng(3);
  const RgbaImage source = random_image(9, 3, rng);
  const RgbaImage destination = random_image(9, 3, rng);
  // Each call starts from a new copy of `destination`, so results can be compared with one another
  // and with the untouched picture. Unless told otherwise it blends a format 2 source onto a
  // format 1 destination.
  const auto blit = [&](BlitOp op, std::int32_t opacity, BitmapFormat sf = 2, BitmapFormat df = 1,
                        const RgbaImage* src = nullptr) {
    RgbaImage out = destination;
    blit_bitmap_blended(out, df, src ? *src : source, sf, 0, 0, op, opacity);
    return out;
  };
  // Codes of one row differ only by the strength rule.
  EXPECT_EQ(blit(2, 100), blit(33, 156));
  // The two ops count strength in opposite directions, 256 - 100 = 156, whereas ops 1 and 32 below
  // give the same result for the same number.
  EXPECT_EQ(blit(2, 100, 2, 2), blit(33, 156, 2, 2));
  EXPECT_EQ(blit(1, 77, 2, 2), blit(32, 77, 2, 2));
  // Subtract only on (2,1); multiply of grey only with grey on both sides.
  EXPECT_EQ(blit(3, 128, 2, 2), destination);
  EXPECT_EQ(blit(4, 128, 3, 1), destination);
  EXPECT_EQ(blit(4, 128, 1, 3), destination);
  // This shows that op 4 does act on (3, 3), so the two unchanged results above come from the
  // format pair and not from an op without effect.
  EXPECT_NE(blit(4, 128, 3, 3), destination);
  // Darken at 256 on (1,1) clears; at 0 it is a converting copy.
  EXPECT_EQ(blit(5, 256, 1, 1), filled(9, 3, {0, 0, 0, 0}));
  RgbaImage converted = destination;
  ASSERT_TRUE(copy_bitmap_converting(converted, 1, source, 2, 0, 0));
  EXPECT_EQ(blit(5, 0), converted);
  // Channel view 3 writes the alpha as grey; 4 is a plain copy.
  const RgbaImage view = blit(255, 3);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 9; ++x) {
      const std::uint8_t a = pixel_at(source, x, y)[3];
      EXPECT_EQ(pixel_at(view, x, y), (std::array<std::uint8_t, 4>{a, a, a, 255}));
    }
  // Both sides are plain copies from format 2 to format 1, reached through different ops.
  EXPECT_EQ(blit(255, 4), blit(0, 0));
  // Mask clear: opacity 0 clears under opaque source pixels only, 1 under every visible one.
  const RgbaImage mask = filled(4, 1, {9, 9, 9, 0});
  RgbaImage mask_source = mask;
  mask_source.pixels[3] = 255;  // pixel 0 opaque
  mask_source.pixels[7] = 1;    // pixel 1 barely visible
  const RgbaImage white = filled(4, 1, {200, 200, 200, 200});
  RgbaImage cleared = white;
  blit_bitmap_blended(cleared, 2, mask_source, 2, 0, 0, 64, 0);
  EXPECT_EQ(pixel_at(cleared, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel_at(cleared, 1, 0), (std::array<std::uint8_t, 4>{200, 200, 200, 200}));
  // The first call already cleared pixel 0, so the second starts again from the full picture.
  cleared = white;
  blit_bitmap_blended(cleared, 2, mask_source, 2, 0, 0, 64, 1);
  EXPECT_EQ(pixel_at(cleared, 1, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // Pixel 2 has a source alpha of 0 and stays even at opacity 1, the setting that cleared the
  // barely visible pixel 1.
  EXPECT_EQ(pixel_at(cleared, 2, 0), (std::array<std::uint8_t, 4>{200, 200, 200, 200}));
}

TEST(CopyBitmapRegion, PairsStartAtTheClippedLeftEdgeAndAnOddPixelUsesTheOnePixelRule) {
  // One opaque pixel beside a transparent one is blended by the pair formula, not copied.
  const RgbaImage pair_source{2, 1, {10, 20, 30, 255, 0, 0, 0, 0}};
  RgbaImage pair_destination = filled(2, 1, {200, 100, 50, 255});
  ASSERT_TRUE(copy_bitmap_region(pair_destination, 2, pair_source, 2, 0, 0));
  RgbaImage lone_destination = filled(1, 1, {200, 100, 50, 255});
  const RgbaImage lone_source{1, 1, {10, 20, 30, 255}};
  ASSERT_TRUE(copy_bitmap_region(lone_destination, 2, lone_source, 2, 0, 0));
  EXPECT_EQ(pixel_at(lone_destination, 0, 0), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));  // copied
  // The pair formula loses one level in each colour, 10 to 9, 20 to 19 and 30 to 29, although the
  // pixel is opaque. The same pixel on its own is copied exactly, so where pairs begin affects the
  // output.
  EXPECT_EQ(pixel_at(pair_destination, 0, 0), (std::array<std::uint8_t, 4>{9, 19, 29, 255}));  // one level darker
  // A placement at x = -1 starts the pairs at source column 1.
  const RgbaImage shifted_source{3, 1, {1, 1, 1, 0, 10, 20, 30, 255, 40, 50, 60, 255}};
  // Columns 1 and 2 are both opaque and are copied as they are. Pairs counted from source column 0
  // would put column 1 beside the clear column 0 and send it through the pair formula.
  RgbaImage shifted = filled(2, 1, {0, 0, 0, 0});
  ASSERT_TRUE(copy_bitmap_region(shifted, 2, shifted_source, 2, -1, 0));
  EXPECT_EQ(shifted.pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
  // Entirely outside: nothing changes and the pair is still handled.
  RgbaImage outside = filled(2, 1, {5, 5, 5, 5});
  // These are the nearest positions with nothing visible: x = 2 begins at the right edge of a
  // destination two wide, and x = -3 ends a source three wide at the left edge. The largest 32-bit
  // position follows, where adding the width in 32 bits would overflow. True means that the format
  // pair is supported, not that a pixel was written.
  EXPECT_TRUE(copy_bitmap_region(outside, 1, shifted_source, 2, 2, 0));
  EXPECT_TRUE(copy_bitmap_region(outside, 1, shifted_source, 2, -3, 0));
  EXPECT_TRUE(copy_bitmap_region(outside, 1, shifted_source, 2, 0x7FFFFFFF, 0x7FFFFFFF));
  EXPECT_EQ(outside, filled(2, 1, {5, 5, 5, 5}));
}

TEST(BlitWithOpacity, ZeroIsTheRegionCopyAndOutOfRangeDrawsNothing) {
  std::mt19937 rng(11);
  const RgbaImage source = random_image(7, 2, rng);
  const RgbaImage destination = random_image(7, 2, rng);
  for (BitmapFormat sf : {1u, 2u})
    for (BitmapFormat df : {1u, 2u}) {
      RgbaImage faded = destination;
      RgbaImage copied = destination;
      ASSERT_TRUE(blit_with_opacity(faded, df, source, sf, 1, 0, 0));
      ASSERT_TRUE(copy_bitmap_region(copied, df, source, sf, 1, 0));
      EXPECT_EQ(faded, copied);
      // These values lie one step past either end of a byte. The call must return false for them
      // and not clamp them into range.
      for (std::int32_t e : {256, -1}) {
        RgbaImage untouched = destination;
        EXPECT_FALSE(blit_with_opacity(untouched, df, source, sf, 0, 0, e));
        EXPECT_EQ(untouched, destination);
      }
    }
}

TEST(CombineBitmaps, SmallerSizeAndTheTwoModes) {
  std::mt19937 rng(5);
  const RgbaImage wide = random_image(4, 2, rng);
  const RgbaImage tall = random_image(2, 4, rng);
  // The result takes the smaller width and the smaller height: 4 x 2 with 2 x 4 gives 2 x 2.
  const std::optional<RgbaImage> mixed = combine_bitmaps(wide, tall, 1, 64);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->width, 2u);
  EXPECT_EQ(mixed->height, 2u);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x)
      for (int c = 0; c < 4; ++c) {
        const int a = pixel_at(wide, x, y)[c], b = pixel_at(tall, x, y)[c];
        // The quotient is rounded down, which matters when b is below a. For a = 10 and b = 7, -3
        // * 64 / 256 is -0.75 and becomes -1, giving 9, where truncation towards zero would leave
        // 10.
        EXPECT_EQ(pixel_at(*mixed, x, y)[c], a + reference::floor_div((b - a) * 64, 256));
      }
  EXPECT_FALSE(combine_bitmaps(wide, tall, 3, 64));
  EXPECT_FALSE(combine_bitmaps(wide, tall, 0, 64));
  // Mode 2 weighs by alpha: two transparent pixels give 0, an opaque second image at t = 256 wins.
  const RgbaImage clear = filled(1, 1, {50, 60, 70, 0});
  // The colours 50, 60, 70 must not survive: with both alphas at 0 there is no weight to average
  // them by.
  EXPECT_EQ(combine_bitmaps(clear, clear, 2, 128)->pixels, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  const RgbaImage red = filled(1, 1, {255, 0, 0, 255});
  const RgbaImage blue = filled(1, 1, {0, 0, 255, 255});
  EXPECT_EQ(combine_bitmaps(red, blue, 2, 256)->pixels, (std::vector<std::uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(combine_bitmaps(red, blue, 2, 0)->pixels, (std::vector<std::uint8_t>{255, 0, 0, 255}));
}

TEST(BlendPixel, KindsAndOpacities) {
  // `colour` is packed with red in the lowest byte and alpha in the highest, so 0xFF332211 stands
  // for the bytes {0x11, 0x22, 0x33, 0xFF}, while `pixel` and `want` are plain red, green, blue,
  // alpha bytes.
  struct Case {
    std::array<std::uint8_t, 4> pixel;
    std::uint32_t colour;
    BlendKind kind;
    float opacity;
    std::array<std::uint8_t, 4> want;
  };
  // In the first row 0x00C86400 is {0, 100, 200, 0}. Halfway from {200, 100, 0, 255} gives 100 in
  // each colour and 127 in alpha, so 127.5 is rounded down. Adding 0xFF332211 to {10, 20, 30, 40}
  // gives 10 + 17, 20 + 34 and 30 + 51. The last two rows show opacities outside 0 to 1: -3 draws
  // nothing and 7 acts as 1.
  const Case cases[] = {
      // Weighted replace moves all four bytes halfway at 0.5 (W = 128).
      {{200, 100, 0, 255}, 0x00C86400u, 240, 0.5f, {100, 100, 100, 127}},
      {{10, 20, 30, 40}, 0xFF000000u, 240, 1.0f, {0, 0, 0, 255}},
      {{10, 20, 30, 40}, 0xFF000000u, 240, 0.0f, {10, 20, 30, 40}},
      // An opaque colour at full opacity replaces the pixel, except for add and subtract.
      {{10, 20, 30, 40}, 0xFF332211u, 0, 1.0f, {0x11, 0x22, 0x33, 0xFF}},
      {{10, 20, 30, 40}, 0xFF332211u, 2, 1.0f, {27, 54, 81, 255}},
      {{100, 100, 100, 0}, 0xFF0A0A0Au, 3, 1.0f, {90, 90, 90, 255}},
      // Add keeps the normal alpha rule: ((1 - A) * p3 / 255 + A) * 255.
      {{0, 0, 0, 0}, 0x80FFFFFFu, 2, 1.0f, {128, 128, 128, 128}},
      // Half opacity of an opaque colour over grey; nothing for a transparent colour or opacity <= 0.
      {{100, 100, 100, 255}, 0xFF000000u, 0, 0.5f, {50, 50, 50, 255}},
      {{100, 100, 100, 255}, 0x00FFFFFFu, 0, 1.0f, {100, 100, 100, 255}},
      {{100, 100, 100, 255}, 0xFFFFFFFFu, 0, -3.0f, {100, 100, 100, 255}},
      {{100, 100, 100, 255}, 0xFFFFFFFFu, 0, 7.0f, {255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    // `blend_pixel` changes the pixel in place, so it works on a copy of the constant case.
    std::array<std::uint8_t, 4> pixel = c.pixel;
    blend_pixel(pixel, c.colour, c.kind, c.opacity);
    EXPECT_EQ(pixel, c.want) << "kind " << c.kind << " opacity " << c.opacity;
  }
}

TEST(BlendPixelPair, MatchesTheFormulaAndItsShortcuts) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 4000; ++round) {
    std::array<std::uint8_t, 8> source{}, destination{};
    for (auto& b : source) b = static_cast<std::uint8_t>(byte(rng));
    for (auto& b : destination) b = static_cast<std::uint8_t>(byte(rng));
    // Rounds divisible by 8 pair a clear pixel with an opaque one, the other multiples of 4 have
    // two clear pixels, and the next line makes both opaque one round later. The remaining half of
    // the rounds keep their random alphas.
    if (round % 4 == 0) source[3] = 0, source[7] = round % 8 ? 0 : 255;
    if (round % 4 == 1) source[3] = 255, source[7] = 255;
    // Every third round uses the opacity. As 3 shares no factor with the 4 and 8 above, each alpha
    // arrangement occurs both with and without it within 24 rounds.
    const bool use_opacity = round % 3 == 0;
    // Adding 1 moves the random byte to 1 to 256, so full strength is reached and 0 is left out.
    const std::uint32_t opacity = static_cast<std::uint32_t>(byte(rng)) + 1;
    std::array<std::uint8_t, 8> got = destination, want = destination;
    blend_pixel_pair(source, got, use_opacity, opacity);
    reference::pair(want.data(), source.data(), use_opacity, opacity);
    ASSERT_EQ(got, want) << round;
  }
}

TEST(BlendPixelPair, EveryVectorWidthOfTheOverRowGivesTheFormulasBytes) {
  using pixels::OverRowPath;
  std::mt19937 rng(23);
  for (OverRowPath path : {OverRowPath::Scalar, OverRowPath::Sse2, OverRowPath::Avx2}) {
    // Paths this machine cannot run are skipped, so a pass covers just the vector widths available
    // here.
    if (!pixels::over_row_path_available(path)) continue;
    // The widths lie around multiples of eight, and the odd ones leave a last pixel without a
    // partner.
    for (std::uint32_t width : {1u, 2u, 7u, 8u, 9u, 16u, 31u, 64u}) {
      const RgbaImage source = random_image(width, 1, rng);
      const RgbaImage destination = random_image(width, 1, rng);
      for (const auto& [use_opacity, opacity] : {std::pair{false, 256u}, std::pair{true, 1u}, std::pair{true, 200u}}) {
        RgbaImage got = destination, want = destination;
        pixels::over_row_22_by(path, got.pixels.data(), source.pixels.data(), width, use_opacity, opacity);
        // The expected row is built two pixels at a time. At width 7, pixels 0 to 5 form three
        // pairs and pixel 6 follows the one-pixel rule, which takes 256 as its strength when no
        // opacity is in use.
        for (std::uint32_t i = 0; i < width; i += 2) {
          if (i + 1 < width) reference::pair(want.pixels.data() + 4 * i, source.pixels.data() + 4 * i, use_opacity, opacity);
          else reference::odd_over(want.pixels.data() + 4 * i, source.pixels.data() + 4 * i, use_opacity ? opacity : 256);
        }
        ASSERT_EQ(got, want) << "path " << static_cast<int>(path) << " width " << width << " opacity " << opacity;
      }
    }
  }
}

// The add row by every vector width against the one-pixel formula: widths that leave every tail after
// blocks of four and eight, rows starting at each pixel offset within 32 bytes (so the aligned head runs
// 0..7 pixels), the source at another offset, the strengths where the weights reach their ends, and both
// destination formats.
TEST(AddRow, EveryVectorWidthAlignmentAndStrengthGivesTheFormulasBytes) {
  using pixels::OverRowPath;
  std::mt19937 rng(31);
  // Eighty pixels hold the longest row at the largest start, 7 + 63 = 70, and leave some beyond
  // its end.
  const RgbaImage source = random_image(80, 1, rng);
  const RgbaImage destination = random_image(80, 1, rng);
  for (OverRowPath path : {OverRowPath::Scalar, OverRowPath::Sse2, OverRowPath::Avx2}) {
    if (!pixels::over_row_path_available(path)) continue;
    for (std::size_t width : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 17u, 31u, 33u, 63u}) {
      for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::int64_t k : {1, 2, 127, 128, 200, 255, 256}) {
          for (bool alpha : {false, true}) {
            // Whole buffers are compared, not just the row, so a write before its start or past
            // its end also fails.
            std::vector<std::uint8_t> got = destination.pixels, want = destination.pixels;
            // Offsets 0, 1, 2 and 3 give source starts 1, 4, 7 and 2. The two starts differ for
            // all eight offsets, so the source never shares the destination's alignment within the
            // 32 bytes.
            const std::uint8_t* s = source.pixels.data() + 4 * ((offset * 3 + 1) % 8);
            pixels::add_row_2_by(path, got.data() + 4 * offset, s, width, k, alpha);
            for (std::size_t i = 0; i < width; ++i) {
              std::uint8_t* d = want.data() + 4 * (offset + i);
              const std::uint8_t* sp = s + 4 * i;
              // An alpha of 1 halves to a weight of 0, so the colours would stay the same anyway.
              // The skip matters for the alpha channel, where k = 256 would otherwise add 1 * 128
              // >> 7 = 1.
              if (sp[3] < 2) continue;
              // The weight tops out at 127, for alpha 255 at k = 256, and is then divided by 128.
              // A full white source therefore adds 255 * 127 >> 7 = 253 and not 255.
              const int w = ((sp[3] >> 1) * static_cast<int>(k)) >> 8;
              for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(std::min(255, d[c] + (sp[c] * w >> 7)));
              // Alpha uses the whole source alpha with half of k, so 255 at k = 256 adds the full
              // 255. At k = 1 the half is 0 and the destination alpha does not change.
              if (alpha) d[3] = static_cast<std::uint8_t>(std::min<std::int64_t>(255, d[3] + (sp[3] * (k >> 1) >> 7)));
            }
            ASSERT_EQ(got, want) << "path " << static_cast<int>(path) << " width " << width << " offset " << offset
                                 << " k " << k << " alpha " << alpha;
          }
        }
      }
    }
  }
}

TEST(BitmapBlend, ShortBuffersStopTheCallBeforeAnythingIsRead) {
  RgbaImage destination = filled(4, 4, {1, 2, 3, 4});
  // One byte less than the 4 * 4 * 4 = 64 that the size calls for. The calls below pass it as
  // source, as destination and as second picture, because each role has to be checked.
  RgbaImage short_source{4, 4, std::vector<std::uint8_t>(63)};
  EXPECT_THROW(blit_bitmap_blended(destination, 2, short_source, 2, 0, 0, 0, 0), std::logic_error);
  EXPECT_THROW(copy_bitmap_region(short_source, 1, destination, 1, 0, 0), std::logic_error);
  EXPECT_THROW((void)combine_bitmaps(destination, short_source, 1, 0), std::logic_error);
  // The calls that threw must not have written part of a result first.
  EXPECT_EQ(destination, filled(4, 4, {1, 2, 3, 4}));
}

}  // namespace
}  // namespace quillmere::app
