// The concentration kernel: golden bytes on a 4 x 4 buffer, the identity and full-attenuation cases, the
// signed 16-bit row length of a destination wider than 8191 pixels, and a destination smaller than the
// source.
#include "quillmere-app/graph/src/kernels/concentrate.hpp"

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

TEST(Concentrate, GivesTheGoldenBytes) {
  struct Case {
    std::string name;
    std::uint32_t cy, cx, attenuation;
    std::span<const std::uint8_t> expected;
  };
  const Case cases[] = {
      {"rows half, columns a quarter, attenuation 64", 0x8000, 0x4000, 64, testing::kConcentrateHalfRowsQuarterColumns},
      // Every column lands on a fraction: each pixel adds its whole colour one pixel to the right.
      {"columns an eighth", 0, 0x2000, 0, testing::kConcentrateColumnFraction},
      {"everything onto the middle", 0x10000, 0x10000, 0, testing::kConcentrateFull},
  };
  const KernelBitmap source = kernel_buffer(4, 4, testing::kKernelSource);
  for (const Case& c : cases) {
    KernelBitmap destination = kernel_buffer(4, 4);
    concentrate(rows_of(destination), view_of(source), c.cy, c.cx, c.attenuation);
    EXPECT_EQ(destination.pixels, bytes_of(c.expected)) << c.name;
  }
}

TEST(Concentrate, WithoutConcentrationKeepsTheColoursAndFullAttenuationAddsNothing) {
  const KernelBitmap source = kernel_buffer(4, 4, testing::kKernelSource);
  KernelBitmap same = kernel_buffer(4, 4);
  concentrate(rows_of(same), view_of(source), 0, 0, 0);
  for (std::size_t i = 0; i < same.pixels.size(); ++i)
    EXPECT_EQ(same.pixels[i], i % 4 == 3 ? 0 : source.pixels[i]) << i;  // alpha is never written

  KernelBitmap dark = kernel_buffer(4, 4);
  concentrate(rows_of(dark), view_of(source), 0x8000, 0x8000, 256);
  EXPECT_EQ(dark.pixels, std::vector<std::uint8_t>(64, 0));
}

TEST(Concentrate, ReadsTheRowLengthOfAWideDestinationAsSigned16Bits) {
  // 8200 pixels make a row of 32800 bytes, -32736 as a signed 16-bit number: row 1 is placed 32736
  // bytes before the buffer's start, so its pixels 8184..8199 land on pixels 0..15 of row 0 (each
  // adding blue (8184 + x) & 0x7F, green 100 and red 250) and the rest before the buffer (skipped).
  constexpr std::uint32_t kWide = 8200;
  KernelBitmap source = kernel_buffer(kWide, 2);
  for (std::uint32_t x = 0; x < kWide; ++x) {
    const std::uint8_t top[4] = {10, 20, 30, 0};
    const std::uint8_t bottom[4] = {static_cast<std::uint8_t>(x & 0x7F), 100, 250, 0};
    std::copy(top, top + 4, source.pixels.begin() + x * 4);
    std::copy(bottom, bottom + 4, source.pixels.begin() + (kWide + x) * 4);
  }
  KernelBitmap destination = kernel_buffer(kWide, 2);
  concentrate(rows_of(destination), view_of(source), 0, 0, 0);

  const std::vector<std::uint8_t> golden_row{
      130, 120, 255, 0, 131, 120, 255, 0, 132, 120, 255, 0, 133, 120, 255, 0, 134, 120, 255, 0, 135, 120, 255, 0,
      136, 120, 255, 0, 137, 120, 255, 0, 10,  120, 255, 0, 11,  120, 255, 0, 12,  120, 255, 0, 13,  120, 255, 0,
      14,  120, 255, 0, 15,  120, 255, 0, 16,  120, 255, 0, 17,  120, 255, 0, 10,  20,  30,  0, 10,  20,  30,  0};
  EXPECT_EQ(std::vector<std::uint8_t>(destination.pixels.begin(), destination.pixels.begin() + 18 * 4), golden_row);
  // Nothing of row 1 stays in row 1.
  EXPECT_EQ(std::vector<std::uint8_t>(destination.pixels.begin() + kWide * 4, destination.pixels.end()),
            std::vector<std::uint8_t>(std::size_t{kWide} * 4, 0));
}

TEST(Concentrate, ADestinationSmallerThanTheSourceTakesOnlyWhatFits) {
  const KernelBitmap source = kernel_buffer(4, 4, testing::kKernelSource);
  KernelBitmap destination = kernel_buffer(2, 1);
  concentrate(rows_of(destination), view_of(source), 0, 0, 0);
  // Source pixels (0, 0) and (1, 0) land on the two pixels; (2, 0) onward lands past the end or, from
  // row 1 on, a whole 8-byte row further: all skipped.
  EXPECT_EQ(destination.pixels, std::vector<std::uint8_t>({0x11, 0x65, 0xC8, 0, 0x46, 0xC6, 0xE5, 0}));
}

}  // namespace
}  // namespace quillmere::app
