// Half-sample prediction against its definition, sample by sample, and a macroblock's chroma blocks
// against the prediction of each plane on its own.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/src/motion.hpp"
#include "na_mpeg2_decoder/src/picture.hpp"

using namespace na_mpeg2;

namespace {

// Every width, half-sample case and averaging, inside the plane and across its edges, over samples
// that take every rounding (random bytes, and runs of 0 and 255 where the sums saturate a byte).
TEST(Mpeg2Motion, PredictionEqualsTheRoundedAveragesOfItsDefinition) {
  constexpr int kWidth = 48, kRows = 40;
  std::mt19937 random(162);
  std::vector<std::uint8_t> plane(kWidth * kRows);
  for (std::size_t i = 0; i < plane.size(); ++i)
    plane[i] = (i / 7) % 5 == 0 ? 255 : (i / 11) % 7 == 0 ? 0 : static_cast<std::uint8_t>(random());
  const auto sample = [&](int x, int y) {
    return static_cast<int>(plane[std::clamp(y, 0, kRows - 1) * kWidth + std::clamp(x, 0, kWidth - 1)]);
  };
  MotionScratch scratch;
  for (int trial = 0; trial < 4000; ++trial) {
    const int width = trial % 2 == 0 ? 16 : 8, height = trial % 3 == 0 ? 8 : 16;
    const int half_x = (trial >> 1) & 1, half_y = (trial >> 2) & 1;
    const bool average = ((trial >> 3) & 1) != 0;
    // Mostly inside the plane, some across its edges.
    const int x = static_cast<int>(random() % (kWidth + 8)) - 4, y = static_cast<int>(random() % (kRows + 8)) - 4;
    std::uint8_t destination[16 * 20];
    for (std::uint8_t& d : destination) d = static_cast<std::uint8_t>(random());
    std::uint8_t expected[16 * 20];
    std::copy(std::begin(destination), std::end(destination), expected);
    for (int row = 0; row < height; ++row)
      for (int i = 0; i < width; ++i) {
        const int a = sample(x + i, y + row), b = sample(x + i + half_x, y + row);
        const int c = sample(x + i, y + row + half_y), d = sample(x + i + half_x, y + row + half_y);
        int value = (a + b + c + d + 2) >> 2;
        if (!half_x && !half_y) value = a;
        else if (!half_y) value = (a + b + 1) >> 1;
        else if (!half_x) value = (a + c + 1) >> 1;
        std::uint8_t& out = expected[row * 20 + i];
        out = static_cast<std::uint8_t>(average ? (out + value + 1) >> 1 : value);
      }
    interpolate_block(plane.data(), kWidth, kWidth, kRows, x, y, half_x, half_y, width, height, destination, 20,
                      average, scratch);
    ASSERT_TRUE(std::equal(std::begin(destination), std::end(destination), std::begin(expected)))
        << "trial " << trial << " width " << width << " half " << half_x << half_y << " average " << average;
  }
}

// The Cb and Cr blocks of a 4:2:0 macroblock are predicted together: each must still equal
// interpolate_block over its own plane, for frame motion of a frame picture and field motion of a field
// picture, every half-sample case, with and without the backward average, inside the planes and
// across their edges (where each block reads its own plane's edge samples).
TEST(Mpeg2Motion, ChromaBlocksEqualEachPlanePredictedAlone) {
  constexpr int kWidth = 64, kHeight = 48;
  std::mt19937 random(420);
  const auto noise = [&](Mpeg2Frame& frame) {
    for (PlaneBytes* plane : {&frame.luma, &frame.cb, &frame.cr})
      for (std::uint8_t& b : plane->span()) b = static_cast<std::uint8_t>(random());
  };
  Mpeg2Frame forward = allocate_picture(kWidth, kHeight, ChromaFormat::k420);
  Mpeg2Frame backward = allocate_picture(kWidth, kHeight, ChromaFormat::k420);
  Mpeg2Frame current = allocate_picture(kWidth, kHeight, ChromaFormat::k420);
  noise(forward);
  noise(backward);
  MotionScratch scratch;
  for (int trial = 0; trial < 2000; ++trial) {
    const int structure = trial % 2 == 0 ? 3 : 1 + (trial >> 1) % 2;
    PredictionSources sources;
    sources.current = &current;
    sources.structure = structure;
    for (int parity = 0; parity < 2; ++parity) {
      sources.references[0][parity] = &forward;
      sources.references[1][parity] = &backward;
    }
    prepare_views(sources);
    MacroblockMotion motion;
    motion.forward = trial % 3 != 1;
    motion.backward = trial % 3 != 0;
    motion.type = structure == 3 ? MotionType::kFrame : MotionType::kField;
    for (int s = 0; s < 2; ++s) {
      motion.vectors[0][s] = {static_cast<int>(random() % 80) - 40, static_cast<int>(random() % 80) - 40};
      motion.field_select[0][s] = static_cast<std::uint8_t>(random() % 2);
    }
    const int rows = structure == 3 ? kHeight / 16 : kHeight / 32;
    const int mb_x = static_cast<int>(random() % (kWidth / 16)), mb_y = static_cast<int>(random() % rows);
    noise(current);
    Mpeg2Frame expected = allocate_picture(kWidth, kHeight, ChromaFormat::k420);
    for (int plane = 0; plane < 3; ++plane) {
      const auto from = plane == 0 ? current.luma.span() : plane == 1 ? current.cb.span() : current.cr.span();
      std::copy(from.begin(), from.end(), (plane == 0 ? expected.luma : plane == 1 ? expected.cb : expected.cr).data());
    }
    // Each chroma plane alone: the vector halved toward zero, at the macroblock's chroma place in the
    // view (the frame, or the field of the picture and of the selected reference).
    const PictureViews expected_views = views_of(expected);
    const int view = structure == 3 ? 0 : structure;
    for (int s = 0; s < 2; ++s) {
      if (!(s == 0 ? motion.forward : motion.backward)) continue;
      const PictureViews reference = views_of(s == 0 ? forward : backward);
      const int select = structure == 3 ? 0 : 1 + motion.field_select[0][s];
      const MotionVector v = motion.vectors[0][s];
      for (int plane = 1; plane < 3; ++plane) {
        const PlaneView& in = reference.planes[select][plane];
        const PlaneView& out = expected_views.planes[view][plane];
        const int x = mb_x * 8 + (v.x / 2 >> 1), y = mb_y * 8 + (v.y / 2 >> 1);
        interpolate_block(in.data, in.stride, in.width, in.rows, x, y, (v.x / 2) & 1, (v.y / 2) & 1, 8, 8,
                          out.data + static_cast<std::ptrdiff_t>(mb_y) * 8 * out.stride + mb_x * 8, out.stride,
                          s == 1 && motion.forward, scratch);
      }
    }
    form_macroblock_prediction(motion, sources, mb_x, mb_y, scratch);
    ASSERT_TRUE(std::ranges::equal(current.cb.span(), expected.cb.span()) &&
                std::ranges::equal(current.cr.span(), expected.cr.span()))
        << "trial " << trial << " structure " << structure << " vector " << motion.vectors[0][0].x << ","
        << motion.vectors[0][0].y;
  }
}

}  // namespace
