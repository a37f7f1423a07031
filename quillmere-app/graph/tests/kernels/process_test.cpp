// The processing kernel: golden bytes of every type on 4 x 4 buffers, the inversion and the grey of a
// full-strength colour, type 3 without colour as a copy, the alpha-0 pair rule, the format pairs that do
// nothing, and the run-on of a wide source row into the next destination row.
#include "quillmere-app/graph/src/kernels/process.hpp"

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

KernelBitmap processed(BitmapFormat destination_format, const KernelBitmap& source, BitmapFormat source_format,
                       std::int32_t type, std::uint32_t parameter, std::int32_t alpha,
                       KernelBitmap destination = kernel_buffer(4, 4, testing::kKernelDestination)) {
  process(rows_of(destination), destination_format, view_of(source), source_format, type, parameter, alpha);
  return destination;
}

TEST(Process, GivesTheGoldenBytesOfEveryType) {
  struct Case {
    std::string name;
    BitmapFormat destination_format, source_format;
    std::int32_t type;
    std::uint32_t parameter;
    std::int32_t alpha;
    std::span<const std::uint8_t> expected;
  };
  const Case cases[] = {
      {"1 exclusive-or fade", 2, 2, 1, 0x3080C0, 160, testing::kProcessXorFade},
      {"1 exclusive-or fade, format 1: no alpha-0 pairs", 1, 1, 1, 0x3080C0, 160, testing::kProcessXorFadeRgb},
      {"2 monochrome tint", 2, 2, 2, 0x3080C0, 160, testing::kProcessTint},
      {"3 fade to colour", 2, 2, 3, 0x3080C0, 160, testing::kProcessFadeToColour},
      {"4 add", 2, 2, 4, 0x3080C0, 160, testing::kProcessAdd},
      {"5 subtract", 2, 2, 5, 0x3080C0, 160, testing::kProcessSubtract},
      {"3 without colour, format 2 over format 1", 1, 2, 3, 0, 100, testing::kProcessFadeOverRgb},
      {"3 without colour, two format-2 buffers", 2, 2, 3, 0, 100, testing::kProcessFadeComposite},
      {"3 without colour, two format-1 buffers", 1, 1, 3, 0, 100, testing::kProcessFadeRgb},
      {"0 copy, format 2 into format 1", 1, 2, 0, 0, 0, testing::kProcessCopyToRgb},
  };
  const KernelBitmap source = kernel_buffer(4, 4, testing::kKernelSource);
  for (const Case& c : cases)
    EXPECT_EQ(processed(c.destination_format, source, c.source_format, c.type, c.parameter, c.alpha).pixels,
              bytes_of(c.expected))
        << c.name;
}

TEST(Process, AFullColourInvertsAndTints) {
  KernelBitmap source = kernel_buffer(2, 1);
  source.pixels = {10, 100, 250, 255, 0, 128, 255, 7};
  EXPECT_EQ(processed(2, source, 2, 1, 0xFFFFFF, 256, kernel_buffer(2, 1)).pixels,
            std::vector<std::uint8_t>({245, 155, 5, 255, 255, 127, 0, 7}));
  // The grey (77 R + 150 G + 29 B) x 255 >> 16 in every colour byte.
  const std::uint8_t grey0 = static_cast<std::uint8_t>(((77 * 250 + 150 * 100 + 29 * 10) * 255) >> 16);
  const std::uint8_t grey1 = static_cast<std::uint8_t>(((77 * 255 + 150 * 128 + 29 * 0) * 255) >> 16);
  EXPECT_EQ(processed(2, source, 2, 2, 0xFFFFFF, 256, kernel_buffer(2, 1)).pixels,
            std::vector<std::uint8_t>({grey0, grey0, grey0, 255, grey1, grey1, grey1, 7}));
}

TEST(Process, TypeThreeWithoutColourOrAlphaCopiesLikeTypeZero) {
  const KernelBitmap source = kernel_buffer(4, 4, testing::kKernelSource);
  for (BitmapFormat df : {1u, 2u})
    EXPECT_EQ(processed(df, source, 2, 3, 0, 0).pixels, processed(df, source, 2, 0, 0x123456, 77).pixels) << df;
  EXPECT_EQ(processed(2, source, 2, 0, 0, 0).pixels, source.pixels);
}

TEST(Process, APairWithoutAlphaWritesZeroPixels) {
  // Row 0 of the source: alpha 0, 255 (the pair runs the formula on both), then 0, 0 (both become 0).
  const KernelBitmap source = kernel_buffer(4, 4, testing::kKernelSource);
  for (std::int32_t type : {1, 2}) {
    const KernelBitmap out = processed(2, source, 2, type, 0x3080C0, 160);
    EXPECT_NE(std::vector<std::uint8_t>(out.pixels.begin(), out.pixels.begin() + 3), std::vector<std::uint8_t>(3, 0));
    EXPECT_EQ(out.pixels[3], 0) << "the source's alpha";
    EXPECT_EQ(std::vector<std::uint8_t>(out.pixels.begin() + 8, out.pixels.begin() + 16),
              std::vector<std::uint8_t>(8, 0))
        << type;
  }
  // A last lone pixel with alpha 0 becomes 0; with alpha it runs the formula.
  KernelBitmap three = kernel_buffer(3, 1);
  three.pixels = {1, 2, 3, 9, 4, 5, 6, 9, 7, 8, 9, 0};
  EXPECT_EQ(processed(2, three, 2, 1, 0, 256, kernel_buffer(3, 1, three.pixels)).pixels,
            std::vector<std::uint8_t>({1, 2, 3, 9, 4, 5, 6, 9, 0, 0, 0, 0}));
}

TEST(Process, FormatPairsItDoesNotTakeChangeNothing) {
  const KernelBitmap source = kernel_buffer(4, 4, testing::kKernelSource);
  const std::vector<std::uint8_t> untouched = bytes_of(testing::kKernelDestination);
  struct Case {
    BitmapFormat df, sf;
    std::int32_t type;
    std::uint32_t parameter;
  };
  for (const Case& c : {Case{1, 2, 1, 0x10}, Case{2, 1, 4, 0x10}, Case{3, 3, 5, 0x10}, Case{2, 1, 3, 0}, Case{3, 3, 3, 0}})
    EXPECT_EQ(processed(c.df, source, c.sf, c.type, c.parameter, 100).pixels, untouched)
        << c.df << " " << c.sf << " " << c.type;
  EXPECT_EQ(processed(2, source, 2, 6, 0x10, 100).pixels, untouched);
}

TEST(Process, TypeThreeWithoutColourRunsAWideSourceRowOnIntoTheNextRow) {
  // A 3 x 1 format-1 source over a 2 x 2 format-1 destination: the third pixel of the source row lands
  // on the first pixel of destination row 1; alpha 256 clears the whole destination instead.
  KernelBitmap source = kernel_buffer(3, 1);
  source.pixels = {200, 100, 50, 0, 20, 40, 60, 0, 128, 64, 32, 0};
  const std::vector<std::uint8_t> before(16, 0xEE);
  const KernelBitmap faded = processed(1, source, 1, 3, 0, 128, kernel_buffer(2, 2, before));
  EXPECT_EQ(faded.pixels, std::vector<std::uint8_t>({100, 50, 25, 0, 10, 20, 30, 0, 64, 32, 16, 0, 0xEE, 0xEE, 0xEE,
                                                     0xEE}));
  EXPECT_EQ(processed(1, source, 1, 3, 0, 256, kernel_buffer(2, 2, before)).pixels, std::vector<std::uint8_t>(16, 0));
}

}  // namespace
}  // namespace quillmere::app
