// YCbCr to RGBA: the fixed points of the limited range, subsampled chroma at odd sizes, and solid
// colours against ffmpeg's own conversion (swscale with accurate rounding through its full-chroma
// path: its table-driven same-size path answers 253 for white and 126 for mid-grey).

#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/src/yuv_rgba.hpp"
#include "na_mpeg2_decoder/tests/fixtures/ffmpeg_clips.hpp"

using namespace na_mpeg2;
using namespace na_mpeg2::testing;

namespace {

Mpeg2Frame solid(int width, int height, ChromaFormat format, std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  Mpeg2Frame frame = allocate_picture(static_cast<std::uint32_t>((width + 15) / 16 * 16),
                                      static_cast<std::uint32_t>((height + 15) / 16 * 16), format);
  frame.width = static_cast<std::uint64_t>(width);
  frame.height = static_cast<std::uint64_t>(height);
  std::fill(frame.luma.span().begin(), frame.luma.span().end(), y);
  std::fill(frame.cb.span().begin(), frame.cb.span().end(), cb);
  std::fill(frame.cr.span().begin(), frame.cr.span().end(), cr);
  return frame;
}

TEST(Mpeg2Rgba, LimitedRangeFixedPoints) {
  struct Case {
    std::uint8_t y, cb, cr;
    std::array<std::uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0, 255}},     {235, 128, 128, {255, 255, 255, 255}}, {0, 128, 128, {0, 0, 0, 255}},
      {255, 128, 128, {255, 255, 255, 255}}, {126, 128, 128, {128, 128, 128, 255}}, {81, 90, 240, {255, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    const Mpeg2Frame frame = solid(3, 2, ChromaFormat::k420, c.y, c.cb, c.cr);
    std::vector<std::uint8_t> rgba(3 * 2 * 4);
    ASSERT_TRUE(ycbcr_to_rgba8(frame, rgba));
    for (std::size_t i = 0; i < rgba.size(); i += 4)
      for (std::size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(rgba[i + k], c.rgba[k], k == 3 ? 0 : 1) << int{c.y} << "," << int{c.cb} << "," << int{c.cr};
  }
}

TEST(Mpeg2Rgba, OddSizesTakeTheLastChromaSampleOfTheirPair) {
  for (const ChromaFormat format : {ChromaFormat::k420, ChromaFormat::k422, ChromaFormat::k444}) {
    Mpeg2Frame frame = solid(5, 3, format, 128, 128, 128);
    // Chroma column (5 - 1) >> shift and row (3 - 1) >> shift hold a strong red.
    const std::size_t cx = 4 >> chroma_shift_x(format), cy = 2 >> chroma_shift_y(format);
    frame.cr.data()[cy * frame.cr_stride + cx] = 240;
    std::vector<std::uint8_t> rgba(5 * 3 * 4);
    ASSERT_TRUE(ycbcr_to_rgba8(frame, rgba));
    const std::size_t last = (2 * 5 + 4) * 4;
    EXPECT_GT(rgba[last], 200) << static_cast<int>(format);
    EXPECT_LT(rgba[last + 1], 100) << static_cast<int>(format);
    EXPECT_NEAR(rgba[0], 130, 2) << static_cast<int>(format);  // an untouched corner stays grey
  }
  // A destination too small for the picture is refused without a write; an empty picture writes nothing.
  const Mpeg2Frame frame = solid(5, 3, ChromaFormat::k420, 16, 128, 128);
  std::vector<std::uint8_t> small(5 * 3 * 4 - 1, 7);
  EXPECT_FALSE(ycbcr_to_rgba8(frame, small));
  EXPECT_EQ(small[0], 7);
  Mpeg2Frame empty = solid(16, 16, ChromaFormat::k420, 16, 128, 128);
  empty.height = 0;
  EXPECT_TRUE(ycbcr_to_rgba8(empty, {}));
}

// The conversion the decoder's callers get (vector rows on x86) and each path this processor runs
// against the plain loops, byte for byte: every chroma format, widths with and without tails of fewer
// than sixteen and eight pixels, and samples across the whole byte range (below 16, above 235, chroma
// at both ends) so every clamp is reached.
TEST(Mpeg2Rgba, TheConversionEqualsThePortableOne) {
  std::mt19937 random(601);
  for (const ChromaFormat format : {ChromaFormat::k420, ChromaFormat::k422, ChromaFormat::k444}) {
    for (const int width : {1, 7, 8, 15, 16, 24, 33, 47, 64, 70}) {
      const int height = 1 + width % 5 + 2;
      Mpeg2Frame frame = solid(width, height, format, 0, 0, 0);
      for (PlaneBytes* plane : {&frame.luma, &frame.cb, &frame.cr})
        for (std::uint8_t& sample : plane->span()) sample = static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> converted(static_cast<std::size_t>(width * height) * 4, 1);
      std::vector<std::uint8_t> portable(converted.size(), 2);
      ASSERT_TRUE(ycbcr_to_rgba8(frame, converted));
      ASSERT_TRUE(ycbcr_to_rgba8_portable(frame, portable));
      ASSERT_EQ(converted, portable) << "format " << static_cast<int>(format) << " width " << width;
      for (const RgbaPath path : rgba_paths()) {
        std::vector<std::uint8_t> by_path(converted.size(), 3);
        ASSERT_TRUE(ycbcr_to_rgba8_by(frame, by_path, path));
        ASSERT_EQ(by_path, portable) << "path " << static_cast<int>(path) << " format " << static_cast<int>(format)
                                     << " width " << width;
      }
    }
  }
}

// The vector rows compute the sums in a different but equal form; every sample triple goes through
// each path and must give the loops' bytes: 4:4:4 pictures with Y along a row, Cr down the rows and
// one Cb each.
TEST(Mpeg2Rgba, EverySampleTripleConvertsAsThePortableOne) {
  Mpeg2Frame frame = solid(256, 256, ChromaFormat::k444, 0, 0, 0);
  for (std::size_t row = 0; row < 256; ++row)
    for (std::size_t x = 0; x < 256; ++x) {
      frame.luma.data()[row * frame.luma_stride + x] = static_cast<std::uint8_t>(x);
      frame.cr.data()[row * frame.cr_stride + x] = static_cast<std::uint8_t>(row);
    }
  std::vector<std::uint8_t> portable(256 * 256 * 4), by_path(portable.size());
  for (int cb = 0; cb < 256; ++cb) {
    std::fill(frame.cb.span().begin(), frame.cb.span().end(), static_cast<std::uint8_t>(cb));
    ASSERT_TRUE(ycbcr_to_rgba8_portable(frame, portable));
    for (const RgbaPath path : rgba_paths()) {
      std::fill(by_path.begin(), by_path.end(), 0);
      ASSERT_TRUE(ycbcr_to_rgba8_by(frame, by_path, path));
      ASSERT_EQ(by_path, portable) << "path " << static_cast<int>(path) << " Cb " << cb;
    }
  }
}

TEST(Mpeg2Rgba, SolidColoursMatchFfmpegWithinOne) {
  if (auto why = ffmpeg_unavailable()) GTEST_SKIP() << *why;
  const std::array<std::array<std::uint8_t, 3>, 8> colours{{
      {16, 128, 128}, {235, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}, {100, 200, 60}, {180, 30, 220},
  }};
  const auto folder = scratch_folder("rgba");
  constexpr int kSize = 16;
  Bytes raw;
  for (const auto& colour : colours) {
    raw.insert(raw.end(), kSize * kSize, colour[0]);
    raw.insert(raw.end(), kSize * kSize / 4, colour[1]);
    raw.insert(raw.end(), kSize * kSize / 4, colour[2]);
  }
  ASSERT_TRUE(write_file(folder / "in.yuv", raw));
  const std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 16x16 -i '" + (folder / "in.yuv").string() +
                              "' -sws_flags +accurate_rnd+bitexact+full_chroma_int -pix_fmt rgba -f rawvideo '" +
                              (folder / "out.rgba").string() + "'";
  ASSERT_TRUE(run_command(command)) << command;
  const Bytes reference = read_file(folder / "out.rgba");
  ASSERT_EQ(reference.size(), colours.size() * kSize * kSize * 4);
  for (std::size_t c = 0; c < colours.size(); ++c) {
    const Mpeg2Frame frame = solid(kSize, kSize, ChromaFormat::k420, colours[c][0], colours[c][1], colours[c][2]);
    std::vector<std::uint8_t> rgba(kSize * kSize * 4);
    ASSERT_TRUE(ycbcr_to_rgba8(frame, rgba));
    for (std::size_t i = 0; i < rgba.size(); ++i)
      ASSERT_NEAR(rgba[i], reference[c * rgba.size() + i], 1) << "colour " << c << " byte " << i;
  }
}

// Pictures of 1 to 65 columns and 1 to 3 rows in planes padded to whole macroblocks (so a row's samples
// end well before its stride), by every path against the plain loops; a destination one byte short is
// refused by each.
TEST(Mpeg2Rgba, SmallPicturesInPaddedPlanesConvertAsThePortableOne) {
  std::mt19937 random(3);
  for (const ChromaFormat format : {ChromaFormat::k420, ChromaFormat::k422, ChromaFormat::k444})
    for (int width = 1; width <= 65; ++width)
      for (int height = 1; height <= 3; ++height) {
        Mpeg2Frame frame = solid(width, height, format, 0, 0, 0);
        for (PlaneBytes* plane : {&frame.luma, &frame.cb, &frame.cr})
          for (std::uint8_t& sample : plane->span()) sample = static_cast<std::uint8_t>(random());
        std::vector<std::uint8_t> portable(static_cast<std::size_t>(width * height) * 4, 2);
        ASSERT_TRUE(ycbcr_to_rgba8_portable(frame, portable));
        for (const RgbaPath path : rgba_paths()) {
          std::vector<std::uint8_t> by_path(portable.size(), 3);
          ASSERT_TRUE(ycbcr_to_rgba8_by(frame, by_path, path));
          ASSERT_EQ(by_path, portable) << width << "x" << height;
          std::vector<std::uint8_t> small(portable.size() - 1, 3);
          EXPECT_FALSE(ycbcr_to_rgba8_by(frame, small, path)) << width << "x" << height;
        }
      }
}

}  // namespace
