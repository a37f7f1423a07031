// Half-sample prediction against its definition, sample by sample.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/src/motion.hpp"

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

}  // namespace
