// The grey-scale mask kernel: golden bytes of its three format pairs at offsets, the offsets that leave
// nothing to mask, the 8-bit buffer conversions, and the format pairs it does not take.
#include "quillmere-app/graph/src/kernels/grayscale_mask.hpp"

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

// Grey pixels take one byte each, so the table must hold 16 bytes for the 4 x 4 size given here.
GreyBuffer grey_buffer(std::span<const std::uint8_t> bytes) { return {bytes_of(bytes), 4, 4}; }

TEST(GrayscaleMask, GivesTheGoldenBytesOfEachFormatPair) {
  const KernelBitmap source = kernel_buffer(4, 4, testing::kKernelSource);
  const GreyBuffer grey_source = grey_buffer(testing::kGreySource);

  KernelBitmap alpha_target = kernel_buffer(4, 4, testing::kKernelDestination);
  // The kernel masks the target in place, so each pair starts from a fresh one. Offsets 1 and -1
  // leave a 3 x 3 overlap of the two 4 x 4 buffers; the golden table also fixes what becomes of
  // the pixels outside it.
  grayscale_mask(rows_of(alpha_target), 2, view_of(source), 2, 1, -1);
  EXPECT_EQ(alpha_target.pixels, bytes_of(testing::kMaskAlphaByAlpha));

  GreyBuffer grey_target = grey_buffer(testing::kGreyTarget);
  grayscale_mask(rows_of(grey_target), 3, view_of(grey_source), 3, -1, 1);
  EXPECT_EQ(grey_target.pixels, bytes_of(testing::kMaskGreyByGrey));

  KernelBitmap masked = kernel_buffer(4, 4, testing::kKernelDestination);
  grayscale_mask(rows_of(masked), 2, view_of(grey_source), 3, 0, 2);
  EXPECT_EQ(masked.pixels, bytes_of(testing::kMaskAlphaByGrey));
}

// The ends of the range must be exact: 10 under a grey of 255 stays 10, where a plain 10 * 255 >>
// 8 would give 9. Under a grey of 0 even 255 becomes 0.
TEST(GrayscaleMask, GreyOf255KeepsAndGreyOf0Clears) {
  GreyBuffer target{{10, 200, 255, 1}, 4, 1};
  const GreyBuffer source{{255, 255, 0, 0}, 4, 1};
  grayscale_mask(rows_of(target), 3, view_of(source), 3, 0, 0);
  EXPECT_EQ(target.pixels, std::vector<std::uint8_t>({10, 200, 0, 0}));
}

TEST(GrayscaleMask, OffsetsBeyondTheSourceAndPairsItDoesNotTakeChangeNothing) {
  const KernelBitmap source = kernel_buffer(4, 4, testing::kKernelSource);
  const std::vector<std::uint8_t> untouched = bytes_of(testing::kKernelDestination);
  struct Case {
    std::string name;
    BitmapFormat tf, sf;
    std::int32_t ox, oy;
  };
  // In the first three cases a shift of 4 leaves two 4 x 4 buffers without a common pixel. The
  // last three have no shift and overlap fully, so only the format pair can hold the kernel back.
  const Case cases[] = {
      {"ox the source width", 2, 2, 4, 0},
      {"oy the source height", 2, 2, 0, 4},
      {"-ox the target width", 2, 2, -4, 0},
      {"format 1 target", 1, 2, 0, 0},
      {"format 1 source", 2, 1, 0, 0},
      {"grey target, format 2 source", 3, 2, 0, 0},
  };
  for (const Case& c : cases) {
    KernelBitmap target = kernel_buffer(4, 4, untouched);
    grayscale_mask(rows_of(target), c.tf, view_of(source), c.sf, c.ox, c.oy);
    EXPECT_EQ(target.pixels, untouched) << c.name;
  }
}

TEST(GrayscaleMask, GreyBuffersTakeTheFirstByteAndGiveItBackInAllFour) {
  const RgbaImage picture{2, 1, {7, 1, 2, 3, 9, 4, 5, 6}};
  const GreyBuffer grey = grey_buffer_of(picture);
  EXPECT_EQ(grey.pixels, std::vector<std::uint8_t>({7, 9}));
  // The way back does not restore the picture: bytes 1, 2 and 3 were dropped, and the grey 7 fills
  // all four bytes of its pixel, the last one included.
  EXPECT_EQ(grey_buffer_image(grey).pixels, std::vector<std::uint8_t>({7, 7, 7, 7, 9, 9, 9, 9}));
  // A picture whose bytes end early reads zero for the rest.
  EXPECT_EQ(grey_buffer_of(RgbaImage{2, 1, {5, 0, 0, 0}}).pixels, std::vector<std::uint8_t>({5, 0}));
}

}  // namespace
}  // namespace quillmere::app
