// The crossfade (at every block width the processor has) and the region scale, whole rows at a time,
// against the pixel-at-a-time loops they replaced, on random pictures wide enough for the vector blocks
// and their tails: every placement, format, mask shift and level of the crossfade (and every pair of
// alphas its format-2 mix can meet), and region scales up, down, past the source's edges and with steps
// that wrap.
#include "quillmere-app/effects/src/transform_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/effect_kernels.hpp"
#include "quillmere-app/effects/src/fixed_math.hpp"

namespace quillmere::app {
namespace {

// The same seed gives the same picture, so a failure can be repeated. Tests use different seeds to
// keep source, destination and mask unrelated.
image::RgbaImage random_picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  image::RgbaImage picture = image::make_rgba_image(width, height);
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    // Some alphas 0 and 255, so the alpha mix meets its ends.
    const auto byte = static_cast<std::uint8_t>(rng());
    // For alpha bytes, 0 to 19 become 0 and 20 to 39 become 255: 12 turns into 0, 33 into 255, and
    // 40 stays 40. Colour bytes are left alone.
    picture.pixels[i] = i % 4 == 3 && byte < 40 ? (byte < 20 ? 0 : 255) : byte;
  }
  return picture;
}

// Gives the address of a pixel's red byte. Nothing is checked: x and y must lie inside the
// picture, because a negative value would wrap in the cast to an unsigned size.
std::uint8_t* pixel(image::RgbaImage& picture, std::int64_t x, std::int64_t y) {
  return picture.pixels.data() + (static_cast<std::size_t>(y) * picture.width + static_cast<std::size_t>(x)) * 4;
}
const std::uint8_t* pixel(const image::RgbaImage& picture, std::int64_t x, std::int64_t y) {
  return picture.pixels.data() + (static_cast<std::size_t>(y) * picture.width + static_cast<std::size_t>(x)) * 4;
}

// The crossfade one pixel at a time, in the signed arithmetic of its definition.
void plain_crossfade(image::RgbaImage& destination, const image::RgbaImage& source, const image::RgbaImage* mask,
                     std::int32_t format, std::int32_t x, std::int32_t y, std::uint32_t mask_shift, std::int64_t t) {
  // Clips the placed source to the destination. With x = -7 and a source 29 wide, columns 0 to 21
  // are drawn, starting from source column 7. The sums are 64-bit, so an x of INT32_MAX does not
  // overflow, and a source wholly outside gives an empty range.
  const std::int64_t c0 = std::max<std::int64_t>(0, x);
  const std::int64_t c1 = std::min<std::int64_t>(destination.width, std::int64_t{x} + source.width);
  const std::int64_t r0 = std::max<std::int64_t>(0, y);
  const std::int64_t r1 = std::min<std::int64_t>(destination.height, std::int64_t{y} + source.height);
  for (std::int64_t row = r0; row < r1; ++row)
    for (std::int64_t column = c0; column < c1; ++column) {
      std::uint8_t* d = pixel(destination, column, row);
      const std::uint8_t* s = pixel(source, column - x, row - y);
      if (mask != nullptr) {
        // The mask is read at the source's coordinates, so it must cover the source, and only its
        // first channel counts. A mask takes precedence over the format.
        const std::int64_t w = mask_weight(pixel(*mask, column - x, row - y)[0], mask_shift, t);
        // The weight counts in 128ths and moves all four channels, alpha too. Shifting a negative
        // product rounds down: from 3 towards 0 at weight 64, -192 >> 7 is -2, which leaves 1.
        for (int c = 0; c < 4; ++c) d[c] = clamp_channel(d[c] + (((std::int64_t{s[c]} - d[c]) * w) >> 7));
      } else if (format == 1) {
        // The level counts in 256ths: 0 keeps the destination and 256 gives exactly the source.
        for (int c = 0; c < 4; ++c) d[c] = clamp_channel(d[c] + (((std::int64_t{s[c]} - d[c]) * t) >> 8));
      } else {
        // The mixed alpha, scaled by 256. For levels 0 to 256 both terms are non-negative, so it
        // is zero only when both are, as with two clear pixels or a clear source at level 256.
        // That case must leave before the division below.
        const std::int64_t a = std::int64_t{s[3]} * t + (256 - t) * d[3];
        if (a == 0) {
          std::memset(d, 0, 4);
          continue;
        }
        // The destination's share of the mixed alpha, in 128ths. Two opaque pixels at level 128
        // give a = 65280 and w = 128 * 255 * 128 / 65280 = 64, an even mix.
        const std::int64_t w = (256 - t) * d[3] * 128 / a;
        // This mix starts from the source and moves towards the destination, the reverse of the
        // branches above. Swapping the two could change the rounding.
        for (int c = 0; c < 3; ++c) d[c] = clamp_channel(s[c] + (((std::int64_t{d[c]} - s[c]) * w) >> 7));
        // Written last, since both a and w were worked out from the old destination alpha.
        d[3] = static_cast<std::uint8_t>(std::min<std::int64_t>(255, a >> 8));
      }
    }
}

// Every block width this processor can take, up to the widest.
std::vector<CrossfadeBlocks> available_blocks() {
  std::vector<CrossfadeBlocks> blocks{CrossfadeBlocks::Plain};
  // The comparison relies on the enumerators being ordered from narrowest to widest.
  for (const CrossfadeBlocks wider : {CrossfadeBlocks::Sse2, CrossfadeBlocks::Avx2})
    if (wider <= widest_crossfade_blocks()) blocks.push_back(wider);
  return blocks;
}

TEST(TransformKernels, CrossfadeMatchesThePixelLoop) {
  // The widths 37 and 29 are odd, so a row cannot be split into whole blocks of an even number of
  // pixels and a tail is left over.
  const image::RgbaImage destination = random_picture(37, 13, 1);
  const image::RgbaImage source = random_picture(29, 11, 2);
  const image::RgbaImage mask = random_picture(29, 11, 3);
  struct Placement {
    std::int32_t x, y;
  };
  // The placements are two wholly inside, one cut at the left and top, one cut at the right and
  // bottom (20 + 29 > 37 and 6 + 11 > 13), and one beyond the right edge, which must change
  // nothing.
  for (const Placement at : {Placement{0, 0}, Placement{5, 1}, Placement{-7, -3}, Placement{20, 6}, Placement{40, 0}})
    for (const bool masked : {false, true})
      for (const std::int32_t format : {1, 2})
        for (const std::uint32_t shift : {0u, 2u, 7u, 8u, 11u, 15u})
          for (const std::int64_t t : {0, 1, 100, 129, 255, 256}) {
            // The shift matters only with a mask, so unmasked runs keep a single shift and skip
            // the repeats.
            if (!masked && shift != 0) continue;
            SCOPED_TRACE(fmt::format("at {},{} masked {} format {} shift {} level {}", at.x, at.y, masked, format,
                                     shift, t));
            image::RgbaImage plain = destination;
            const image::RgbaImage* grey = masked ? &mask : nullptr;
            plain_crossfade(plain, source, grey, format, at.x, at.y, shift, t);
            for (const CrossfadeBlocks blocks : available_blocks()) {
              // The crossfade writes in place, so each block width needs a fresh copy of the
              // destination.
              image::RgbaImage ours = destination;
              crossfade_pixels(ours, source, grey, format, at.x, at.y, shift, t, blocks);
              EXPECT_EQ(ours, plain) << static_cast<int>(blocks);
            }
          }
}

TEST(TransformKernels, AlphaCrossfadeMatchesThePixelLoopForEveryPairOfAlphas) {
  // Column x has source alpha x, row y destination alpha y: the weight's division meets every pair.
  image::RgbaImage destination = random_picture(256, 256, 4);
  image::RgbaImage source = random_picture(256, 256, 5);
  for (std::uint32_t y = 0; y < 256; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) {
      pixel(source, x, y)[3] = static_cast<std::uint8_t>(x);
      pixel(destination, x, y)[3] = static_cast<std::uint8_t>(y);
    }
  // Levels 0 and 256 give one side no weight, so a whole row or column of clear alphas reaches the
  // zero-sum case.
  for (const std::int64_t t : {0, 1, 77, 128, 200, 255, 256}) {
    image::RgbaImage plain = destination;
    plain_crossfade(plain, source, nullptr, 2, 0, 0, 0, t);
    for (const CrossfadeBlocks blocks : available_blocks()) {
      image::RgbaImage ours = destination;
      crossfade_pixels(ours, source, nullptr, 2, 0, 0, 0, t, blocks);
      EXPECT_EQ(ours, plain) << "level " << t << " blocks " << static_cast<int>(blocks);
    }
  }
}

// The region scale one pixel at a time: texels whose four neighbours lie inside mixed in place, the
// rest through the checked sampler.
void plain_scale(image::RgbaImage& target, const image::RgbaImage& from, std::int64_t c0, std::int64_t c1,
                 std::int64_t r0, std::int64_t r1, ScaleAxis across, ScaleAxis down) {
  const std::size_t row_bytes = std::size_t{from.width} * 4;
  // A texel needs a right and a lower neighbour to be mixed in place, so the last column and row
  // are not inside. A source one pixel wide has no inside texels at all.
  const std::int64_t inside_width = std::int64_t{from.width} - 1, inside_height = std::int64_t{from.height} - 1;
  std::uint32_t v = down.start;
  for (std::int64_t row = r0; row < r1; ++row, v += down.step) {
    // Positions hold 16 whole and 16 fraction bits and wrap as unsigned numbers. Read as signed,
    // 0xFFFF8000 is half a texel before the start: ty becomes -1.
    const std::int32_t ty = static_cast<std::int32_t>(v) >> 16;
    // Keeps the top 7 of the 16 fraction bits, so half a texel, 0x8000, becomes 64 out of 128.
    const std::uint32_t fy = (v >> 9) & 127;
    const bool row_inside = ty >= 0 && ty < inside_height;
    const std::uint8_t* texel_row = from.pixels.data() + (row_inside ? static_cast<std::size_t>(ty) * row_bytes : 0);
    std::uint8_t* d = pixel(target, c0, row);
    // The horizontal position starts afresh on each row, while v carries on from row to row.
    std::uint32_t u = across.start;
    for (std::int64_t column = c0; column < c1; ++column, u += across.step, d += 4) {
      const std::int32_t tx = static_cast<std::int32_t>(u) >> 16;
      const std::uint32_t fx = (u >> 9) & 127;
      const std::uint8_t* texel = texel_row + static_cast<std::size_t>(tx) * 4;
      // Both paths weigh in 128ths, one given as the shift 7 and the other as 128, so they agree
      // where they meet.
      const std::uint32_t packed = row_inside && tx >= 0 && tx < inside_width
                                       ? mix_inner_texels(texel, row_bytes, fx, fy, 7)
                                       : sample_bilinear(from, tx, ty, fx, fy, 128);
      std::memcpy(d, &packed, 4);
    }
  }
}

TEST(TransformKernels, RegionScaleMatchesThePixelLoop) {
  const image::RgbaImage source = random_picture(41, 23, 6);
  const image::RgbaImage destination = random_picture(50, 37, 7);
  struct Case {
    const char* name;
    std::int64_t c0, c1, r0, r1;
    ScaleAxis across, down;
  };
  // One texel in 16.16 fixed point. A step below it enlarges the source and a step above it
  // shrinks it.
  constexpr std::uint32_t kOne = 65536;
  // "One column and row" starts at 40 - 1/65536 and 22 - 1/65536: texel (39, 21), the last inside
  // a 41 x 23 source, with both fractions at 127. In "wrapping steps" the second column is at
  // 0xBFFF0000, so tx jumps from 32767 to -16385.
  const Case cases[] = {
      {"up", 0, 50, 0, 37, {kOne * 2, kOne / 3}, {kOne, kOne / 2 + 77}},
      {"down", 3, 47, 2, 35, {0, kOne * 5 / 4}, {kOne / 7, kOne * 3 / 5 + 1}},
      {"far down", 0, 50, 0, 37, {kOne * 3, kOne * 3 + 999}, {0, kOne * 2 + 5}},
      {"past the left and top", 0, 50, 0, 37, {static_cast<std::uint32_t>(-5 * std::int64_t{kOne}), kOne * 4 / 5},
       {static_cast<std::uint32_t>(-3 * std::int64_t{kOne} - 300), kOne * 2 / 3}},
      {"past the right and bottom", 1, 49, 1, 36, {kOne * 30, kOne * 2 / 3}, {kOne * 15 + 12345, kOne * 3 / 4}},
      {"one column and row", 10, 11, 20, 21, {kOne * 40 - 1, kOne}, {kOne * 22 - 1, kOne}},
      {"wrapping steps", 0, 50, 0, 37, {0x7FFF0000u, 0x40000000u}, {0xFFFF8000u, 0x3FFFFFFFu}},
  };
  for (const Case& c : cases) {
    image::RgbaImage ours = destination, plain = destination;
    // The column and row ranges leave out their ends. Comparing whole pictures also shows that
    // pixels outside the region keep their old values.
    scale_region_pixels(ours, source, c.c0, c.c1, c.r0, c.r1, c.across, c.down);
    plain_scale(plain, source, c.c0, c.c1, c.r0, c.r1, c.across, c.down);
    EXPECT_EQ(ours, plain) << c.name;
  }
}

// Destinations of 1 to 65 columns and 1 to 3 rows, so every row is all tail or a block and its tail:
// the crossfade at every block width from sources of one pixel up, placed at the picture's edges and at
// the 32-bit limits, and region scales with starts and steps at the ends of their ranges, against the
// pixel loops.
TEST(TransformKernels, SmallPicturesAndExtremePlacementsMatchThePixelLoops) {
  std::mt19937 rng(9);
  for (std::uint32_t w = 1; w <= 65; ++w)
    for (std::uint32_t h = 1; h <= 3; ++h) {
      const image::RgbaImage destination = random_picture(w, h, w * 3 + h);
      // The sources are a single pixel, one matching the destination, one wider with a single row,
      // and a fixed 17 x 4 that can be smaller or larger than the destination.
      for (const auto& [sw, sh] : {std::pair{1u, 1u}, std::pair{w, h}, std::pair{w + 3, 1u}, std::pair{17u, 4u}}) {
        const image::RgbaImage source = random_picture(sw, sh, sw + 11);
        const image::RgbaImage mask = random_picture(sw, sh, sh + 13);
        // The last two placements overlap by one column: 1 - sw puts the source's last column on
        // column 0, and w - 1 puts its first column on the destination's last. The 32-bit limits
        // lie wholly outside and test the clipping sums.
        for (const std::int32_t x :
             {0, 1, -1, 3, INT32_MAX, INT32_MIN, 1 - static_cast<std::int32_t>(sw), static_cast<std::int32_t>(w) - 1})
          for (const std::int32_t y : {0, 1, -1, INT32_MAX, INT32_MIN})
            for (const bool masked : {false, true})
              for (const std::int32_t format : {1, 2}) {
                // The remainder of 257 lets both end levels, 0 and 256, come up.
                const std::int64_t t = static_cast<std::int64_t>(rng() % 257);
                const std::uint32_t shift = rng() % 16;
                image::RgbaImage plain = destination;
                const image::RgbaImage* grey = masked ? &mask : nullptr;
                plain_crossfade(plain, source, grey, format, x, y, shift, t);
                for (const CrossfadeBlocks blocks : available_blocks()) {
                  image::RgbaImage ours = destination;
                  crossfade_pixels(ours, source, grey, format, x, y, shift, t, blocks);
                  // An ASSERT ends the test at the first mismatch, so one fault does not flood the
                  // log across these nested loops.
                  ASSERT_EQ(ours, plain) << fmt::format("crossfade into {}x{} of {}x{} at {},{}, blocks {}", w, h, sw,
                                                        sh, x, y, static_cast<int>(blocks));
                }
              }
        for (int k = 0; k < 40; ++k) {
          // The fixed picks sit around zero, one texel and the change of sign; 0xFFFFFFFF is the
          // smallest step backwards. The last pick is drawn anew on each turn.
          const std::uint32_t picks[] = {0u,          1u,          65535u,      65536u,
                                         0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, static_cast<std::uint32_t>(rng())};
          const ScaleAxis across{picks[rng() % 8], picks[rng() % 8]}, down{picks[rng() % 8], picks[rng() % 8]};
          // c0 falls in 0 to w - 1 and c1 in c0 + 1 to w, so the region is never empty and stays
          // inside. With w = 1 this can only give 0 and 1.
          const std::int64_t c0 = rng() % w, c1 = c0 + 1 + rng() % (w - c0);
          const std::int64_t r0 = rng() % h, r1 = r0 + 1 + rng() % (h - r0);
          image::RgbaImage ours = destination, plain = destination;
          scale_region_pixels(ours, source, c0, c1, r0, r1, across, down);
          plain_scale(plain, source, c0, c1, r0, r1, across, down);
          ASSERT_EQ(ours, plain) << fmt::format("scale into {}x{} of {}x{}, across {}+{}, down {}+{}", w, h, sw, sh,
                                                across.start, across.step, down.start, down.step);
        }
      }
    }
}

}  // namespace
}  // namespace quillmere::app
