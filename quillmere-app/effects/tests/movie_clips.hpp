#pragma once
// Movies made by ffmpeg at test time, and ffmpeg's own decoding of their video (the oracle the pictures
// must equal). Everything answers "none" when ffmpeg is not installed.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/src/picture.hpp"
#include "na_mpeg2_decoder/src/yuv_rgba.hpp"
#include "na_mpeg2_decoder/tests/fixtures/ffmpeg_clips.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app::testing {

inline constexpr int kMovieWidth = 96, kMovieHeight = 64;

struct MovieClip {
  na_mpeg2::testing::Bytes file;
  na_mpeg2::testing::Bytes reference;  // ffmpeg's decoding, every frame's planes one after the other
};

// A film of `seconds` (one by default) at 96 x 64 and 25 frames per second with B pictures and MP2 sound,
// muxed as ffmpeg's `format` ("mpeg", "vob", "mpegts").
inline std::optional<MovieClip> make_movie(const std::string& name, const std::string& format, int seconds = 1) {
  if (na_mpeg2::testing::ffmpeg_unavailable()) return std::nullopt;
  // A folder of the running test's own: the tests of one program run side by side in their own processes.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto folder = na_mpeg2::testing::scratch_folder(name + "_" + (test ? test->name() : "outside_a_test"));
  const auto file = folder / "movie.bin";
  const auto reference = folder / "reference.yuv";
  if (!na_mpeg2::testing::run_command(
          "ffmpeg -v quiet -y -f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
          "-t " + std::to_string(seconds) + " -c:v mpeg2video -bf 2 -g 12 -c:a mp2 " +
          na_mpeg2::testing::kExactEncoding + " -f " + format + " '" + file.string() + "'") ||
      !na_mpeg2::testing::run_command("ffmpeg -v quiet -y -idct simple -flags +bitexact -i '" + file.string() +
                                      "' -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" +
                                      reference.string() + "'"))
    return std::nullopt;
  return MovieClip{na_mpeg2::testing::read_file(file), na_mpeg2::testing::read_file(reference)};
}

// ffmpeg's frame `index` in RGBA through the engine's conversion.
inline image::RgbaImage reference_frame(const na_mpeg2::testing::Bytes& reference, int index) {
  const std::size_t luma = kMovieWidth * kMovieHeight, chroma = luma / 4;
  const std::size_t at = static_cast<std::size_t>(index) * (luma + 2 * chroma);
  na_mpeg2::Mpeg2Frame frame = na_mpeg2::allocate_picture(kMovieWidth, kMovieHeight, na_mpeg2::ChromaFormat::k420);
  frame.width = kMovieWidth;
  frame.height = kMovieHeight;
  std::copy_n(reference.begin() + static_cast<std::ptrdiff_t>(at), luma, frame.luma.span().begin());
  std::copy_n(reference.begin() + static_cast<std::ptrdiff_t>(at + luma), chroma, frame.cb.span().begin());
  std::copy_n(reference.begin() + static_cast<std::ptrdiff_t>(at + luma + chroma), chroma, frame.cr.span().begin());
  image::RgbaImage image{kMovieWidth, kMovieHeight, std::vector<std::uint8_t>(luma * 4)};
  EXPECT_TRUE(na_mpeg2::ycbcr_to_rgba8(frame, image.pixels));
  return image;
}

}  // namespace quillmere::app::testing
