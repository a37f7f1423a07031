// The true-colour scaling kernel: golden bytes of every mode on a 4 x 4 buffer, the nearest columns of a
// 3-pixel row at 1.5, the identity of nearest sampling at 1:1 against the (w - 1) / w step of the
// bilinear mode, the factors below 256 that draw nothing, and the destination side in 64 bits.
#include "quillmere-app/graph/src/kernels/scale_true_color.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "quillmere-app/graph/tests/kernels/kernel_buffers.hpp"
#include "quillmere-app/graph/tests/kernels/kernel_goldens.hpp"

namespace quillmere::app {
namespace {

using testing::bytes_of;
using testing::kernel_buffer;

KernelBitmap scaled(const KernelBitmap& source, BitmapFormat format, std::uint32_t sx, std::uint32_t sy,
                    std::int32_t interpolation) {
  KernelBitmap destination = kernel_buffer(static_cast<std::uint32_t>(scaled_true_color_side(source.width, sx)),
                                           static_cast<std::uint32_t>(scaled_true_color_side(source.height, sy)));
  scale_true_color(rows_of(destination), view_of(source), format, sx, sy, interpolation);
  return destination;
}

TEST(ScaleTrueColor, GivesTheGoldenBytesOfEveryMode) {
  struct Case {
    std::string name;
    BitmapFormat format;
    std::uint32_t sx, sy;
    std::int32_t interpolation;
    std::uint32_t width, height;
    std::span<const std::uint8_t> expected;
  };
  const Case cases[] = {
      {"nearest 1.5 x 0.75", 2, 0x18000, 0xC000, 0, 6, 3, testing::kScaleNearest},
      {"bilinear 1:1", 2, 0x10000, 0x10000, 1, 4, 4, testing::kScaleBilinearOne},
      {"bilinear 1.5", 2, 0x18000, 0x18000, 7, 6, 6, testing::kScaleBilinear},
      {"area 0.75", 2, 0xC000, 0xC000, 1, 3, 3, testing::kScaleArea},
      // A factor below 0.5 on one axis and none in 0.5..1 chooses the box.
      {"box 1.25 x 0.4375, alpha-weighted colour", 2, 0x14000, 0x7000, 1, 5, 1, testing::kScaleBoxRgba},
      {"box 1.25 x 0.4375, every pixel counts", 1, 0x14000, 0x7000, 1, 5, 1, testing::kScaleBoxRgb},
      {"box 0.25", 2, 0x4000, 0x4000, 1, 1, 1, testing::kScaleBoxQuarterRgba},
  };
  const KernelBitmap source = kernel_buffer(4, 4, testing::kKernelSource);
  for (const Case& c : cases) {
    const KernelBitmap destination = scaled(source, c.format, c.sx, c.sy, c.interpolation);
    EXPECT_EQ(destination.width, c.width) << c.name;
    EXPECT_EQ(destination.height, c.height) << c.name;
    EXPECT_EQ(destination.pixels, bytes_of(c.expected)) << c.name;
  }
}

// A 37 x 23 buffer of pseudo-random bytes (the C library's classic generator, top byte of each step).
KernelBitmap scale_noise_buffer() {
  KernelBitmap buffer = kernel_buffer(37, 23);
  std::uint32_t x = 7;
  for (std::uint8_t& byte : buffer.pixels) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  return buffer;
}

std::uint64_t scale_fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3u;
  return h;
}

TEST(ScaleTrueColor, LargerPicturesMatchTheSeparateTranscription) {
  // FNV-1a hashes of the bytes the separate transcription of the formulas gives, for boxes and steps
  // that cut source pixels at every fraction.
  struct Case {
    BitmapFormat format;
    std::uint32_t sx, sy;
    std::int32_t interpolation;
    std::uint32_t width, height;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {2, 0xB000, 0xE000, 1, 25, 20, 0x591E826A0E8D01DFu},  // area
      {1, 0x9000, 0x30000, 1, 20, 69, 0xDF9CD0EEF3F8DB66u},  // area, one axis enlarged
      {2, 0x5000, 0x6000, 1, 11, 8, 0x36190344DB3723E4u},  // box
      {1, 0x5000, 0x18000, 1, 11, 34, 0xC4AC9A67EF550CFDu},  // box
      {2, 0x1C000, 0x14000, 1, 64, 28, 0x5EBDF4AF7D21F920u},  // bilinear
      {2, 0x13000, 0x9800, 0, 43, 13, 0xAEB54B7DA8DE77FAu},  // nearest
  };
  const KernelBitmap source = scale_noise_buffer();
  for (const Case& c : cases) {
    const KernelBitmap destination = scaled(source, c.format, c.sx, c.sy, c.interpolation);
    EXPECT_EQ(destination.width, c.width) << c.sx;
    EXPECT_EQ(destination.height, c.height) << c.sx;
    EXPECT_EQ(scale_fnv1a(destination.pixels), c.hash) << std::hex << c.sx << " " << c.sy;
  }
}

TEST(ScaleTrueColor, NearestAtOneAndAHalfRepeatsColumnsZeroAndOne) {
  KernelBitmap row = kernel_buffer(3, 1);
  for (std::uint8_t x = 0; x < 3; ++x)
    for (std::uint8_t c = 0; c < 4; ++c) row.pixels[x * 4u + c] = static_cast<std::uint8_t>(10 * (x + 1) + c);
  const KernelBitmap wide = scaled(row, 2, 0x18000, 0x10000, 0);
  ASSERT_EQ(wide.width, 4u);
  EXPECT_EQ(wide.pixels, std::vector<std::uint8_t>({10, 11, 12, 13, 10, 11, 12, 13, 20, 21, 22, 23, 20, 21, 22, 23}));
}

TEST(ScaleTrueColor, OneToOneIsTheSourceOnlyWithNearestSampling) {
  const KernelBitmap source = kernel_buffer(4, 4, testing::kKernelSource);
  EXPECT_EQ(scaled(source, 2, 0x10000, 0x10000, 0).pixels, source.pixels);
  // The bilinear step (w - 1) / w drifts: the filtered 1:1 scale is not the source.
  EXPECT_NE(scaled(source, 2, 0x10000, 0x10000, 1).pixels, source.pixels);
}

TEST(ScaleTrueColor, FilteringWithAFactorBelow256DrawsNothing) {
  KernelBitmap source = kernel_buffer(40000, 1);
  std::fill(source.pixels.begin(), source.pixels.end(), std::uint8_t{0x7F});
  // 40000 x 0xFF >> 16 = 155 columns: the buffer is made, but a filter cannot step by so little.
  const KernelBitmap destination = scaled(source, 2, 0xFF, 0x10000, 1);
  ASSERT_EQ(destination.width, 155u);
  EXPECT_EQ(destination.pixels, std::vector<std::uint8_t>(155 * 4, 0));
  // Nearest sampling draws at the same factor.
  EXPECT_NE(scaled(source, 2, 0xFF, 0x10000, 0).pixels, std::vector<std::uint8_t>(155 * 4, 0));
}

TEST(ScaleTrueColor, TheDestinationSideDoesNotWrap) {
  EXPECT_EQ(scaled_true_color_side(0x10000, 0x10000), 0x10000u);
  EXPECT_EQ(scaled_true_color_side(2, 0x80000000u), 0x10000u);  // 2^32 in 32 bits would be 0
  EXPECT_EQ(scaled_true_color_side(3, 0x5555), 0u);
}

TEST(ScaleTrueColor, ASourceShorterThanItsRowsReadsZeroPixels) {
  const KernelBitmap source = kernel_buffer(4, 4, testing::kKernelSource);
  // Only the first row's bytes are there; the rest of the picture reads as zero pixels.
  const KernelView cut{std::span<const std::uint8_t>(source.pixels).first(16), 16, 4, 4};
  struct Case {
    std::int32_t interpolation;
    std::uint32_t scale, side;
  };
  for (const Case& c : {Case{0, 0x18000, 6}, Case{1, 0x18000, 6}, Case{1, 0xC000, 3}}) {
    KernelBitmap destination = kernel_buffer(c.side, c.side);
    scale_true_color(rows_of(destination), cut, 2, c.scale, c.scale, c.interpolation);
    const std::vector<std::uint8_t> last_row(destination.pixels.end() - c.side * 4, destination.pixels.end());
    EXPECT_EQ(last_row, std::vector<std::uint8_t>(c.side * 4, 0)) << c.interpolation << " " << c.scale;
    EXPECT_NE(destination.pixels, std::vector<std::uint8_t>(destination.pixels.size(), 0));
  }
}

}  // namespace
}  // namespace quillmere::app
