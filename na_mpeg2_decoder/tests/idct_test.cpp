// The inverse DCT against the transform's definition in double precision, and its clamping.

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/src/idct.hpp"

using namespace na_mpeg2;

namespace {

// The exact 8x8 inverse DCT of `block`, rounded.
void reference_idct(const std::int16_t* block, int* out) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      double sum = 0;
      for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
          const double cu = u == 0 ? std::sqrt(0.5) : 1.0, cv = v == 0 ? std::sqrt(0.5) : 1.0;
          sum += cu * cv * block[v * 8 + u] * std::cos((2 * x + 1) * u * std::numbers::pi / 16) *
                 std::cos((2 * y + 1) * v * std::numbers::pi / 16);
        }
      out[y * 8 + x] = static_cast<int>(std::lround(sum / 4));
    }
}

TEST(Mpeg2Idct, RandomBlocksStayWithinOneOfTheExactTransform) {
  std::mt19937 random(61);
  for (int trial = 0; trial < 2000; ++trial) {
    alignas(32) std::int16_t block[64] = {};
    // Sparse blocks of the sizes decoded streams carry, from DC-only to a dozen terms.
    const int terms = 1 + trial % 12;
    for (int t = 0; t < terms; ++t) block[random() % 64] = static_cast<std::int16_t>(static_cast<int>(random() % 601) - 300);
    block[0] = static_cast<std::int16_t>(block[0] + 1024);  // around mid-grey
    int exact[64];
    reference_idct(block, exact);
    std::uint8_t pixels[8 * 16];
    std::int16_t copy[64];
    std::memcpy(copy, block, sizeof copy);
    idct_put(copy, pixels, 16);
    for (int i = 0; i < 64; ++i) {
      const int expected = std::clamp(exact[i], 0, 255);
      ASSERT_NEAR(pixels[(i / 8) * 16 + i % 8], expected, 1) << "trial " << trial << " sample " << i;
    }
    for (const std::int16_t c : copy) ASSERT_EQ(c, 0);  // cleared for the next block
  }
}

TEST(Mpeg2Idct, AddClampsToTheByteRange) {
  struct Case {
    std::uint8_t before;
    std::int16_t dc;  // a DC term of 8 x d adds d to every sample
    std::uint8_t after;
  };
  const Case cases[] = {{100, 8 * 20, 120}, {250, 8 * 20, 255}, {10, -8 * 20, 0}, {128, 0, 128}};
  for (const Case& c : cases) {
    alignas(32) std::int16_t block[64] = {};
    block[0] = c.dc;
    std::uint8_t pixels[64];
    std::memset(pixels, c.before, sizeof pixels);
    idct_add(block, pixels, 8);
    for (const std::uint8_t p : pixels) ASSERT_EQ(p, c.after) << int{c.before} << " + " << c.dc;
  }
}

TEST(Mpeg2Idct, ADcOnlyBlockIsFlat) {
  for (const int dc : {-2048, -8, 0, 8, 1024, 2040, 2047}) {
    alignas(32) std::int16_t block[64] = {};
    block[0] = static_cast<std::int16_t>(dc);
    std::uint8_t pixels[64];
    idct_put(block, pixels, 8);
    for (const std::uint8_t p : pixels) ASSERT_EQ(p, pixels[0]) << dc;
    EXPECT_EQ(pixels[0], std::clamp(static_cast<int>(std::floor(dc / 8.0 + 0.5)), 0, 255)) << dc;
  }
}

// A transform of blocks stored in another order, given the block row by row: its coefficients are
// moved to their positions in place first (the transform clears the block as every path does).
template <std::uint8_t (*Position)(int), void (*Transform)(std::int16_t*, std::uint8_t*, std::ptrdiff_t, bool)>
void reordered_first(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add) {
  std::int16_t rows[64];
  std::memcpy(rows, block, sizeof rows);
  for (int i = 0; i < 64; ++i) block[Position(i)] = rows[i];
  Transform(block, destination, stride, add);
}

template <bool Mismatch>
void decoder_layout(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add) {
  const BlockLayout& layout = decoder_block_layout();
  std::int16_t rows[64];
  std::memcpy(rows, block, sizeof rows);
  for (int i = 0; i < 64; ++i) block[layout.positions[static_cast<std::size_t>(i)]] = rows[i];
  (Mismatch ? layout.mismatch_transform : layout.transform)(block, destination, stride, add);
}

// Every order puts each coefficient in a place of its own and leaves block[0] and block[63] (the
// terms of the short transform and of mismatch control) where they are.
TEST(Mpeg2Idct, BlockOrdersArePermutationsKeepingTheFirstAndLastTerms) {
  for (std::uint8_t (*position)(int) : {transposed_position, paired_position}) {
    std::vector<bool> taken(64, false);
    for (int i = 0; i < 64; ++i) {
      ASSERT_LT(position(i), 64);
      ASSERT_FALSE(taken[position(i)]) << i;
      taken[position(i)] = true;
    }
    EXPECT_EQ(position(0), 0);
    EXPECT_EQ(position(63), 63);
  }
}

// The transform the decoder runs (vector passes on x86) against the plain loops, bit for bit: sparse
// blocks as streams carry them, DC-only rows, saturated coefficients and any in their range, put and add;
// blocks stored row by row and in each order the vector paths read, with and without mismatch control.
TEST(Mpeg2Idct, TheDecodersTransformEqualsThePortableOne) {
  struct Path {
    const char* name;
    void (*transform)(std::int16_t*, std::uint8_t*, std::ptrdiff_t, bool);
  };
  std::vector<Path> paths = {{"idct_put/idct_add", [](std::int16_t* b, std::uint8_t* d, std::ptrdiff_t s, bool add) {
                                if (add) idct_add(b, d, s);
                                else idct_put(b, d, s);
                              }},
                             {"the decoder's order", decoder_layout<false>}};
#if defined(__SSE2__)
  paths.push_back({"sse2", idct_sse2});
  paths.push_back({"sse2 column by column", reordered_first<transposed_position, idct_sse2_transposed>});
  if (idct_avx2_available()) {
    paths.push_back({"avx2", idct_avx2});
    paths.push_back({"avx2 in pairs", reordered_first<paired_position, idct_avx2_paired>});
  }
#endif
  std::mt19937 random(154);
  for (int trial = 0; trial < 3000; ++trial) {
    alignas(32) std::int16_t block[64] = {};
    switch (trial % 4) {
      case 0:  // sparse, around mid-grey
        for (int t = 0; t < 1 + trial % 9; ++t) block[random() % 64] = static_cast<std::int16_t>(static_cast<int>(random() % 601) - 300);
        block[0] = static_cast<std::int16_t>(block[0] + 1024);
        break;
      case 1:  // some rows with only a DC term, large ones among them
        for (int r = 0; r < 8; ++r) block[8 * r] = static_cast<std::int16_t>(static_cast<int>(random() % 4096) - 2048);
        for (int t = 0; t < trial % 3; ++t) block[8 * (random() % 8) + 1 + random() % 7] = static_cast<std::int16_t>(random() % 64);
        break;
      case 2:  // saturated coefficients everywhere
        for (std::int16_t& c : block) c = static_cast<std::int16_t>(random() % 2 == 0 ? 2047 : -2048);
        break;
      default:  // any coefficient a stream can carry (dequantisation saturates to -2048..2047)
        for (std::int16_t& c : block) c = static_cast<std::int16_t>(static_cast<int>(random() % 4096) - 2048);
        break;
    }
    const bool add = trial % 2 == 1;
    std::uint8_t pixels[8 * 10], portable[8 * 10];
    for (std::size_t i = 0; i < sizeof pixels; ++i) pixels[i] = static_cast<std::uint8_t>(random());
    std::memcpy(portable, pixels, sizeof portable);
    std::int16_t copy[64];
    std::memcpy(copy, block, sizeof copy);
    idct_portable(copy, portable, 10, add);
    // The entry points (the widest path this processor has), then each vector path on its own.
    for (const Path& path : paths) {
      std::uint8_t decoded[8 * 10];
      std::memcpy(decoded, pixels, sizeof decoded);
      std::memcpy(copy, block, sizeof copy);
      path.transform(copy, decoded, 10, add);
      ASSERT_EQ(0, std::memcmp(decoded, portable, sizeof decoded)) << path.name << " trial " << trial;
      for (const std::int16_t c : copy) ASSERT_EQ(c, 0);
    }
    // Mismatch control before the transform, done by the decoder's transform on its own registers.
    std::memcpy(portable, pixels, sizeof portable);
    std::memcpy(copy, block, sizeof copy);
    mismatch_control_scalar(copy);
    idct_portable(copy, portable, 10, add);
    std::uint8_t decoded[8 * 10];
    std::memcpy(decoded, pixels, sizeof decoded);
    std::memcpy(copy, block, sizeof copy);
    decoder_layout<true>(copy, decoded, 10, add);
    ASSERT_EQ(0, std::memcmp(decoded, portable, sizeof decoded)) << "mismatch control, trial " << trial;
    for (const std::int16_t c : copy) ASSERT_EQ(c, 0);
  }
}

// The short transform of blocks holding only block[0] and block[63] against the plain loops on the
// same blocks, bit for bit: every DC term a stream can carry (the extremes wrap when scaled by 8), the
// last coefficient as mismatch control leaves it (0 or 1) and any in its range, put and add over
// pixels near both ends of the byte range.
TEST(Mpeg2Idct, TheDcAndLastTransformEqualsThePortableOne) {
  std::mt19937 random(63);
  std::vector<int> lasts = {0, 1, -1, 2047, -2048};
  for (int i = 0; i < 12; ++i) lasts.push_back(static_cast<int>(random() % 4096) - 2048);
  for (int dc = -2048; dc <= 2047; dc += 1 + static_cast<int>(random() % 9)) {
    for (const int last : lasts) {
      for (const bool add : {false, true}) {
        alignas(32) std::int16_t block[64] = {};
        block[0] = static_cast<std::int16_t>(dc);
        block[63] = static_cast<std::int16_t>(last);
        std::int16_t copy[64];
        std::memcpy(copy, block, sizeof copy);
        std::uint8_t shortened[8 * 9], portable[8 * 9];
        for (std::size_t k = 0; k < sizeof shortened; ++k)
          shortened[k] = portable[k] = static_cast<std::uint8_t>(random() % 2 == 0 ? random() % 16 : 240 + random() % 16);
        idct_dc_last(block, shortened, 9, add);
        idct_portable(copy, portable, 9, add);
        ASSERT_EQ(0, std::memcmp(shortened, portable, sizeof shortened)) << "dc " << dc << " last " << last << " add " << add;
        for (const std::int16_t c : block) ASSERT_EQ(c, 0);
      }
    }
  }
}

// Mismatch control toggles block[63]'s lowest bit exactly when the coefficients' sum is even, and
// the vector fold agrees with the plain loop: sparse and dense blocks, negative and saturated terms,
// odd and even sums, a lone DC term, an empty block.
TEST(Mpeg2Idct, MismatchControlTogglesTheLastCoefficientOnAnEvenSum) {
  std::mt19937 random(64);
  for (int trial = 0; trial < 2000; ++trial) {
    alignas(32) std::int16_t block[64] = {};
    const int terms = trial % 5 == 0 ? 64 : trial % 13;
    for (int t = 0; t < terms; ++t)
      block[trial % 5 == 0 ? t : random() % 64] =
          static_cast<std::int16_t>(trial % 7 == 0 ? (random() % 2 == 0 ? 2047 : -2048) : static_cast<int>(random() % 4096) - 2048);
    int sum = 0;
    for (const std::int16_t c : block) sum += c;
    std::int16_t expected[64], scalar[64];
    std::memcpy(expected, block, sizeof expected);
    if (sum % 2 == 0) expected[63] ^= 1;
    std::memcpy(scalar, block, sizeof scalar);
    mismatch_control_scalar(scalar);
    mismatch_control(block);
    ASSERT_EQ(0, std::memcmp(block, expected, sizeof block)) << "trial " << trial << " sum " << sum;
    ASSERT_EQ(0, std::memcmp(scalar, expected, sizeof scalar)) << "trial " << trial << " sum " << sum;
  }
}

#if defined(__SSE2__)
TEST(Mpeg2Idct, TheSse2StoreEqualsThePortableOne) {
  std::mt19937 random(115);
  for (int trial = 0; trial < 500; ++trial) {
    int values[64];
    // Mostly near the pixel range, some far outside it in both directions (saturated coefficients).
    for (int& v : values) v = trial % 5 == 0 ? static_cast<int>(random()) : static_cast<int>(random() % 700) - 220;
    std::uint8_t scalar[8 * 12], vector[8 * 12];
    for (std::size_t i = 0; i < sizeof scalar; ++i) scalar[i] = vector[i] = static_cast<std::uint8_t>(random());
    const bool add = trial % 2 == 1;
    store_clamped_scalar(values, scalar, 12, add);
    store_clamped_sse2(values, vector, 12, add);
    ASSERT_EQ(0, std::memcmp(scalar, vector, sizeof scalar)) << "trial " << trial;
  }
}
#endif

}  // namespace
