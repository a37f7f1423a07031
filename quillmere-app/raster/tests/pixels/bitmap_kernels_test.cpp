#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bytes/checked.hpp"
#include "quillmere-app/raster/tests/pixels/kernel_reference.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"

namespace quillmere::app {
namespace {

// A bitmap with `pad` spare bytes after each row, so that strides other than width * 4 are exercised.
KernelBitmap random_bitmap(std::uint32_t width, std::uint32_t height, std::uint32_t pad, std::mt19937& rng) {
  KernelBitmap b{{}, width * 4 + pad, width, height};
  b.pixels.resize(std::size_t{b.stride} * height);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& v : b.pixels) v = static_cast<std::uint8_t>(byte(rng));
  for (std::size_t i = 3; i < b.pixels.size(); i += 4)
    if (byte(rng) < 80) b.pixels[i] = static_cast<std::uint8_t>(byte(rng) < 128 ? 0 : 255);
  return b;
}

constexpr std::int32_t kDegree = 0x10000;

TEST(RotateKernels, RotatedPathsMatchTheScalarFormulas) {
  std::mt19937 rng(1959);
  struct Walk {
    std::int32_t angle;
    std::uint32_t xs, ys;
    KernelAnchors anchors;
  };
  const Walk walks[] = {
      {30 * kDegree, 0x10000, 0x10000, {8 << 16, 6 << 16, 9 << 16, 7 << 16}},
      {-45 * kDegree + 1234, 0x18000, 0x0C000, {0x48000, 0x30000, 0x51234, 0x2ABCD}},
      {90 * kDegree, 0x10000, 0x10000, {0, 0, 11 << 16, 0}},
      {361 * kDegree, 0x20000, 0x08000, {-0x10000, 0x70000, 0x8000, -0x18000}},
      {0, 0x10000, 0x10000, {0x8000, 0, 0, 0}},  // a fractional anchor keeps it off the plain path
      {179 * kDegree, 0x7FFFFFFF, 1, {0, 0, 0, 0}},
  };
  for (const Walk& w : walks) {
    for (bool filter : {false, true}) {
      const KernelTransform t{w.anchors, w.angle, w.xs, w.ys, filter};
      for (std::uint32_t sf : {1u, 2u, 3u}) {
        for (std::uint32_t df : {1u, 2u}) {
          const KernelBitmap source = random_bitmap(13, 9, 8, rng);
          // Small, and larger than the walk's tiles of 64 x 16 pixels.
          const std::uint32_t wide = sf == 2 ? 70 : 15;
          const KernelBitmap destination = random_bitmap(wide, wide == 70 ? 19 : 11, 4, rng);
          for (std::int32_t f : {0, 1, 100, 255, 256}) {
            KernelBitmap got = destination, want = destination;
            rotate_blit(got, df, source, sf, t, f);
            reference::rotate_blit_rotated(want, df, source, sf, t, f);
            ASSERT_EQ(got, want) << "blit angle " << w.angle << " filter " << filter << " formats (" << sf << ","
                                 << df << ") f " << f;
            got = destination, want = destination;
            rotate_copy(got, df, source, sf, t, f);
            reference::rotate_copy_rotated(want, df, source, sf, t, f);
            ASSERT_EQ(got, want) << "copy angle " << w.angle << " filter " << filter << " formats (" << sf << ","
                                 << df << ") alpha " << f;
          }
        }
      }
    }
  }
}

TEST(RotateKernels, WholeTurnsWithUnitScalesTakeThePlainPath) {
  std::mt19937 rng(2);
  const KernelBitmap source = random_bitmap(6, 5, 0, rng);
  const KernelBitmap destination = random_bitmap(4, 3, 4, rng);
  for (std::int32_t angle : {0, 0x1680000, -0x1680000, 2 * 0x1680000}) {
    // Destination (0, 0) on source (2, 1): the source covers it.
    const KernelTransform fits{{1 << 16, 1 << 16, 3 << 16, 2 << 16}, angle, 0x10000, 0x10000, false};
    KernelBitmap got = destination, want = destination;
    rotate_blit(got, 2, source, 2, fits, 40);
    kernel_blit_with_opacity(want, 2, source, 2, 2, 1, 40);
    EXPECT_EQ(got, want) << angle;
    EXPECT_NE(got, destination) << angle;
    // One column further the source is one pixel too narrow: the rotated path, which refuses a
    // format-2 destination.
    KernelTransform narrow = fits;
    narrow.anchors.source_x = 4 << 16;
    got = destination;
    rotate_blit(got, 2, source, 2, narrow, 40);
    EXPECT_EQ(got, destination) << angle;
    got = destination, want = destination;
    rotate_blit(got, 1, source, 2, narrow, 40);
    reference::rotate_blit_rotated(want, 1, source, 2, narrow, 40);
    EXPECT_EQ(got, want) << angle;
  }
  // The plain copy with an alpha fades toward black and keeps the source alpha; 256 leaves black.
  const KernelTransform fits{{0, 0, 2 << 16, 1 << 16}, 0, 0x10000, 0x10000, false};
  KernelBitmap faded = destination;
  rotate_copy(faded, 2, source, 2, fits, 256);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      const std::uint8_t* d = faded.pixels.data() + y * faded.stride + x * 4;
      const std::uint8_t* s = source.pixels.data() + (y + 1) * source.stride + (x + 2) * 4;
      EXPECT_EQ((std::array<int, 4>{d[0], d[1], d[2], d[3]}), (std::array<int, 4>{0, 0, 0, s[3]}));
    }
  // Alpha 0: the rows copied as they are.
  KernelBitmap copied = destination;
  rotate_copy(copied, 1, source, 1, fits, 0);
  for (std::uint32_t y = 0; y < 3; ++y)
    EXPECT_EQ(std::vector<std::uint8_t>(copied.pixels.begin() + y * copied.stride, copied.pixels.begin() + y * copied.stride + 16),
              std::vector<std::uint8_t>(source.pixels.begin() + (y + 1) * source.stride + 8,
                                        source.pixels.begin() + (y + 1) * source.stride + 24));
  // A zero scale does nothing on either path.
  KernelBitmap untouched = destination;
  rotate_blit(untouched, 1, source, 1, {fits.anchors, 0, 0, 0x10000, false}, 0);
  rotate_copy(untouched, 1, source, 1, {fits.anchors, 30 * kDegree, 0x10000, 0, false}, 0);
  EXPECT_EQ(untouched, destination);
}

TEST(RotateKernels, QuarterTurnOfASmallPicture) {
  // Source pixels A B C / D E F (their blue byte names them); a quarter turn with destination (0, 0) on
  // source (2, 0) reads source (2 - j, i) at destination (i, j).
  KernelBitmap source{{}, 12, 3, 2};
  for (std::uint8_t name : {'A', 'B', 'C', 'D', 'E', 'F'}) source.pixels.insert(source.pixels.end(), {name, 1, 2, 3});
  KernelBitmap destination{std::vector<std::uint8_t>(24, 0xEE), 8, 2, 3};
  rotate_blit(destination, 1, source, 1, {{0, 0, 2 << 16, 0}, 90 * kDegree, 0x10000, 0x10000, false}, 0);
  const std::string golden = "CFBEAD";
  for (std::size_t p = 0; p < 6; ++p) {
    EXPECT_EQ(destination.pixels[4 * p], golden[p]) << p;
    EXPECT_EQ(destination.pixels[4 * p + 3], 3) << p;  // the four sample bytes are written
  }
  // Outside the source a format-1 sample is black: a turn that leaves it entirely.
  rotate_blit(destination, 1, source, 1, {{0, 0, 50 << 16, 0}, 90 * kDegree, 0x10000, 0x10000, false}, 0);
  EXPECT_EQ(destination.pixels, std::vector<std::uint8_t>(24, 0));
}

TEST(RotateKernels, ConvertedCopyIsOpaqueInsideAndClearOutside) {
  KernelBitmap source{std::vector<std::uint8_t>(16, 9), 8, 2, 2};
  for (std::size_t i = 3; i < 16; i += 4) source.pixels[i] = 0;  // format 1: byte 3 means nothing
  KernelBitmap destination{std::vector<std::uint8_t>(4 * 16, 0x55), 16, 4, 4};
  // Scale 2 maps the 4 x 4 destination onto the 2 x 2 source from (0.5, 0.5): columns 0..3 read 0, 1, 1
  // and outside.
  rotate_copy(destination, 2, source, 1, {{0, 0, 0x8000, 0x8000}, 0, 0x20000, 0x20000, false}, 77);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      const std::uint8_t* d = destination.pixels.data() + y * 16 + x * 4;
      const bool inside = x < 3 && y < 3;  // 0.5 + x / 2 < 2
      EXPECT_EQ((std::array<int, 4>{d[0], d[1], d[2], d[3]}),
                inside ? (std::array<int, 4>{9, 9, 9, 255}) : (std::array<int, 4>{0, 0, 0, 0}))
          << x << "," << y;
    }
}

TEST(SampleBilinear16, EdgesAndFractions) {
  const KernelBitmap b{{10, 20, 30, 40, 110, 120, 130, 140, 50, 60, 70, 80, 150, 160, 170, 180}, 8, 2, 2};
  // fx = fy = 0 returns the top-left tap exactly.
  EXPECT_EQ(sample_bilinear16(b, 1, 0, 0, 0, false), (std::array<std::int32_t, 4>{110, 120, 130, 140}));
  EXPECT_EQ(sample_bilinear16(b, 0, 0, 0, 0, true), (std::array<std::int32_t, 4>{10, 20, 30, 255}));
  // At the last column the right taps are zero: half of 110 is 55, then halfway to the zero bottom row.
  EXPECT_EQ(sample_bilinear16(b, 1, 1, 8, 0, false), (std::array<std::int32_t, 4>{75, 80, 85, 90}));
  EXPECT_EQ(sample_bilinear16(b, 1, 0, 8, 8, false), (std::array<std::int32_t, 4>{65, 70, 75, 80}));
  // Halfway between the two columns of row 0: 10 + (110 - 10) / 2.
  EXPECT_EQ(sample_bilinear16(b, 0, 0, 8, 0, false)[0], 60);
  // A fraction of 15 leans 1/16 on the near tap.
  EXPECT_EQ(sample_bilinear16(b, 0, 0, 15, 0, false)[0], 110 + reference::fdiv((10 - 110) * 16 * 256, 65536));
  // Entirely outside, negative indices included.
  EXPECT_EQ(sample_bilinear16(b, 2, 2, 7, 7, false), (std::array<std::int32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(sample_bilinear16(b, -2, -2, 7, 7, true), (std::array<std::int32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(sample_bilinear16(b, -1, -1, 0, 0, false), (std::array<std::int32_t, 4>{0, 0, 0, 0}));
  EXPECT_NE(sample_bilinear16(b, -1, -1, 15, 15, false), (std::array<std::int32_t, 4>{0, 0, 0, 0}));
}

TEST(PixelLayouts, ConversionsRoundTrip) {
  std::mt19937 rng(4);
  RgbaImage image{5, 3, std::vector<std::uint8_t>(60)};
  for (auto& v : image.pixels) v = static_cast<std::uint8_t>(rng());
  const KernelBitmap kernel = bgra_to_rgba(image);
  EXPECT_EQ(kernel.stride, 20u);
  EXPECT_EQ(kernel.pixels[0], image.pixels[2]);  // blue first
  EXPECT_EQ(kernel.pixels[2], image.pixels[0]);
  EXPECT_EQ(pack_bitmap_rgba(kernel, false), image);
  const RgbaImage opaque = pack_bitmap_rgba(kernel, true);
  for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(opaque.pixels[i], i % 4 == 3 ? 255 : image.pixels[i]);
  // A byte count that is not a multiple of 4 is cut down.
  RgbaImage ragged = image;
  ragged.pixels.resize(58);
  EXPECT_EQ(bgra_to_rgba(ragged).pixels.size(), 56u);
  // Packing reads width * 4 bytes of each row of a padded bitmap.
  const KernelBitmap padded{{1, 2, 3, 4, 0xAA, 0xAA, 5, 6, 7, 8, 0xAA, 0xAA}, 6, 1, 2};
  EXPECT_EQ(pack_bitmap_rows(padded).pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(PixelLayouts, RowsOutsideTheBufferStopTheCall) {
  const KernelBitmap short_rows{std::vector<std::uint8_t>(4 * 4 * 3 - 1), 16, 4, 3};
  const KernelBitmap thin_stride{std::vector<std::uint8_t>(48), 12, 4, 3};
  KernelBitmap fine{std::vector<std::uint8_t>(48), 16, 4, 3};
  for (const KernelBitmap* bad : {&short_rows, &thin_stride}) {
    EXPECT_THROW((void)pack_bitmap_rows(*bad), std::logic_error);
    EXPECT_THROW((void)pack_bitmap_rgba(*bad, true), std::logic_error);
    EXPECT_THROW(rotate_blit(fine, 1, *bad, 1, {}, 0), std::logic_error);
    EXPECT_THROW(rotate_copy(fine, 1, *bad, 1, {}, 0), std::logic_error);
  }
  EXPECT_EQ(fine.pixels, std::vector<std::uint8_t>(48));
  // An empty bitmap has no rows to check.
  EXPECT_EQ(pack_bitmap_rows(KernelBitmap{{}, 0, 0, 7}).pixels.size(), 0u);
}

TEST(CopyBitmapRows, ByFormat) {
  const KernelBitmap source{{10, 20, 30, 200, 40, 50, 60, 0, 70, 80, 90, 255, 1, 2, 3, 4}, 8, 2, 2};
  // Equal formats: each source row lands at the start of the same destination row.
  KernelBitmap wide{std::vector<std::uint8_t>(24, 0xEE), 12, 3, 2};
  copy_bitmap_rows(wide, 2, view_of(source), 2);
  EXPECT_EQ(wide.pixels, (std::vector<std::uint8_t>{10, 20, 30, 200, 40, 50, 60, 0, 0xEE, 0xEE, 0xEE, 0xEE,
                                                    70, 80, 90, 255, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
  // Format 1 into format 2: opaque; reads past a short view give opaque black.
  KernelBitmap opaque{std::vector<std::uint8_t>(16, 0xEE), 8, 2, 2};
  const KernelView cut{std::span<const std::uint8_t>(source.pixels).first(12), 8, 2, 2};
  copy_bitmap_rows(opaque, 2, cut, 1);
  EXPECT_EQ(opaque.pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 0, 0, 0, 255}));
  // Format 2 into format 1: premultiplied, byte 3 = 0.
  KernelBitmap premultiplied{std::vector<std::uint8_t>(16, 0xEE), 8, 2, 2};
  copy_bitmap_rows(premultiplied, 1, view_of(source), 2);
  EXPECT_EQ(premultiplied.pixels, (std::vector<std::uint8_t>{7, 15, 23, 0, 0, 0, 0, 0, 69, 79, 89, 0, 0, 0, 0, 0}));
  // Writes past a short destination are dropped; other source formats write nothing.
  KernelBitmap small{std::vector<std::uint8_t>(6, 0xEE), 8, 1, 1};
  copy_bitmap_rows(small, 2, view_of(source), 1);
  EXPECT_EQ(small.pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 0xEE, 0xEE}));
  copy_bitmap_rows(small, 2, view_of(source), 3);
  EXPECT_EQ(small.pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 0xEE, 0xEE}));
}

TEST(AlphaOverRgba, OpaqueCopiesTransparentKeeps) {
  std::vector<std::uint8_t> destination{1, 2, 3, 4, 100, 100, 100, 255, 9, 9, 9, 0, 50, 50, 50, 0};
  const std::vector<std::uint8_t> source{10, 20, 30, 255, 200, 0, 0, 0, 100, 100, 100, 0, 200, 100, 0, 128};
  alpha_over_rgba(destination, std::span(source).first(16));
  EXPECT_EQ(destination, (std::vector<std::uint8_t>{10, 20, 30, 255, 100, 100, 100, 255, 9, 9, 9, 0, 200, 100, 0, 128}));
  // The count follows the shorter buffer.
  std::vector<std::uint8_t> one{0, 0, 0, 0};
  alpha_over_rgba(one, source);
  EXPECT_EQ(one, (std::vector<std::uint8_t>{10, 20, 30, 255}));
}

// A CompressedBG header of the given depth, with the format hint at offset 24.
std::vector<std::uint8_t> cbg_header(std::uint32_t bits, std::uint32_t hint, bool mt = false) {
  std::vector<std::uint8_t> bytes(48, 0);
  if (mt) {
    const char magic[] = "CompressedBG_MT";
    std::copy(magic, magic + 16, bytes.begin());
    platform::store_le<std::uint32_t>(bytes.data() + 0x10, 4);
    platform::store_le<std::uint32_t>(bytes.data() + 0x14, 4);
    platform::store_le<std::uint32_t>(bytes.data() + 0x18, 4);
    platform::store_le<std::uint32_t>(bytes.data() + 0x1C, bits);
    return bytes;
  }
  const char magic[] = "CompressedBG___";
  std::copy(magic, magic + 15, bytes.begin());
  platform::store_le<std::uint16_t>(bytes.data() + 0x10, 4);
  platform::store_le<std::uint16_t>(bytes.data() + 0x12, 4);
  platform::store_le<std::uint32_t>(bytes.data() + 0x14, bits);
  platform::store_le<std::uint32_t>(bytes.data() + 0x18, hint);
  return bytes;
}

std::vector<std::uint8_t> raw_header(std::uint16_t depth) {
  std::vector<std::uint8_t> bytes(16, 0);
  platform::store_le<std::uint16_t>(bytes.data() + 4, depth);
  return bytes;
}

TEST(ImageBitmapFormat, HeadersWithoutATool) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    BitmapFormat want;
  };
  const Case cases[] = {
      {cbg_header(8, 0), 3},     {cbg_header(16, 0), 0},   {cbg_header(24, 0), 1},   {cbg_header(48, 0), 6},
      {cbg_header(32, 4), 4},    {cbg_header(32, 5), 5},   {cbg_header(32, 6), 2},   {cbg_header(32, 7), 1},
      {cbg_header(32, 3), 2},    {cbg_header(32, 8), 2},   {cbg_header(12, 0), 2},   {cbg_header(32, 4, true), 2},
      {cbg_header(24, 0, true), 1}, {raw_header(8), 3},    {raw_header(16), 0},      {raw_header(24), 1},
      {raw_header(32), 2},       {raw_header(40), 2},      {raw_header(48), 6},      {raw_header(12), 2},
      {raw_header(0), 2},        {{'B', 'M'}, 2},          {{1, 2, 3, 4, 5}, 2},     {{}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(image_bitmap_format(c.bytes), c.want) << c.bytes.size();
}

TEST(ImageBitmapFormat, FilesMadeByImageMagick) {
  const auto convert = image::testing::find_convert();
  if (!convert || !image::testing::run_command(*convert + " -version 2>/dev/null | grep -q ImageMagick"))
    GTEST_SKIP() << "ImageMagick's convert is not installed";
  const auto folder = image::testing::scratch_folder("image_bitmap_format");
  struct Case {
    std::string arguments;
    std::string file;
    BitmapFormat want;
  };
  const Case cases[] = {
      // More than 16 colours, so that the palette takes 8 bits per pixel.
      {"-size 8x40 gradient:red-blue -type Palette", "BMP3:pal8.bmp", 3},
      {"-size 8x4 gradient:red-blue -type TrueColor", "BMP3:rgb24.bmp", 1},
      {"-size 8x4 gradient:red-blue -alpha set -channel A -evaluate set 50% +channel -define bmp3:alpha=true",
       "BMP3:rgba32.bmp", 2},
      {"-size 8x4 gradient:white-black -colorspace Gray -depth 8", "PNG8:grey_palette.png", 3},
      {"-size 8x4 gradient:white-black -colorspace Gray -depth 8", "PNG:grey.png", 3},
      {"-size 8x4 gradient:red-blue", "PNG24:colour.png", 2},
  };
  for (const Case& c : cases) {
    const auto path = folder / c.file.substr(c.file.find(':') + 1);
    ASSERT_TRUE(image::testing::run_command(*convert + " " + c.arguments + " " + c.file.substr(0, c.file.find(':') + 1) +
                                            path.string()))
        << c.file;
    EXPECT_EQ(image_bitmap_format(image::testing::read_file(path)), c.want) << c.file;
  }
}

}  // namespace
}  // namespace quillmere::app
