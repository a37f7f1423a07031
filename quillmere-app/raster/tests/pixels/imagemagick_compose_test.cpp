// The blend codes and the straight-alpha over against ImageMagick's compose operators on the same
// pictures: straight-alpha PNGs that convert makes from our pixels, composed by convert and read back.
// The integer weights here (x/128, x/256) and ImageMagick's (x/255 in floating point) differ by rounding
// only, so every channel must agree within 2; the one exception is hard light weighted by a source
// alpha, where the 7-bit alpha weight (sa >> 1) / 128 and the rounded-down screen half of the blend
// value can add up to 3.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"

namespace quillmere::app {
namespace {

namespace fixtures = image::testing;

constexpr std::uint32_t kWidth = 48;
constexpr std::uint32_t kHeight = 32;

class ComposeTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto convert = fixtures::find_convert();
    if (!convert || !fixtures::run_command(*convert + " -version 2>/dev/null | grep -q ImageMagick"))
      GTEST_SKIP() << "ImageMagick's convert is not installed";
    convert_ = *convert;
    // One folder per test: CTest runs the tests of this suite at once.
    folder_ = fixtures::scratch_folder(std::string("imagemagick_compose_") +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // A picture of random colours; `alpha` gives every alpha from 0 to 255, else all opaque.
  static RgbaImage picture(std::uint32_t seed, bool alpha) {
    std::mt19937 rng(seed);
    RgbaImage image{kWidth, kHeight, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
      image.pixels[i] = static_cast<std::uint8_t>(i % 4 == 3 && !alpha ? 255 : rng() & 0xFF);
    return image;
  }

  // Writes the picture as a PNG through convert and returns its path.
  std::filesystem::path png(const RgbaImage& image, const std::string& name) {
    const auto raw = folder_ / (name + ".rgba");
    const auto path = folder_ / (name + ".png");
    fixtures::write_file(raw, image.pixels);
    EXPECT_TRUE(fixtures::run_command(convert_ + " -size " + std::to_string(image.width) + "x" +
                                      std::to_string(image.height) + " -depth 8 rgba:" + raw.string() + " PNG32:" +
                                      path.string()));
    return path;
  }

  // ImageMagick's `destination source -compose <op> -composite`, read back as RGBA bytes.
  std::vector<std::uint8_t> compose(const std::filesystem::path& destination, const std::filesystem::path& source,
                                    const std::string& op) {
    const auto out = folder_ / ("out_" + op + ".rgba");
    EXPECT_TRUE(fixtures::run_command(convert_ + " " + destination.string() + " " + source.string() + " -compose " + op +
                                      " -composite -depth 8 rgba:" + out.string()));
    return fixtures::read_file(out);
  }

  static void expect_close(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                           int channels, const std::string& what, int tolerance = 2) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (static_cast<int>(i % 4) >= channels) continue;
      ASSERT_LE(std::abs(got[i] - want[i]), tolerance) << what << " byte " << i << " (pixel " << i / 4 << ")";
    }
  }

  std::string convert_;
  std::filesystem::path folder_;
};

TEST_F(ComposeTest, BlendCodesAtFullStrength) {
  const RgbaImage opaque_source = picture(1, false);
  const RgbaImage alpha_source = picture(2, true);
  const RgbaImage destination = picture(3, false);
  const auto destination_png = png(destination, "destination");
  struct Case {
    BlitOp op;
    const char* magick;
    int alpha_tolerance;
  };
  const Case cases[] = {{4, "multiply", 2}, {6, "screen", 2}, {8, "overlay", 2}, {9, "hardlight", 3}};
  for (const Case& c : cases) {
    // An opaque source, both sides format 1 at strength 256.
    RgbaImage ours = destination;
    blit_bitmap_blended(ours, 1, opaque_source, 1, 0, 0, c.op, 256);
    expect_close(ours.pixels, compose(destination_png, png(opaque_source, "opaque_source"), c.magick), 3,
                 std::string(c.magick) + " (1,1)");
    // A straight-alpha source on an opaque destination, weighted by its alpha.
    ours = destination;
    blit_bitmap_blended(ours, 1, alpha_source, 2, 0, 0, c.op, 256);
    expect_close(ours.pixels, compose(destination_png, png(alpha_source, "alpha_source"), c.magick), 3,
                 std::string(c.magick) + " (2,1)", c.alpha_tolerance);
  }
}

TEST_F(ComposeTest, AlphaOverIsComposeOver) {
  const RgbaImage source = picture(4, true);
  const RgbaImage destination = picture(5, true);
  RgbaImage ours = destination;
  alpha_over_rgba(ours.pixels, source.pixels);
  const std::vector<std::uint8_t> theirs = compose(png(destination, "over_destination"), png(source, "over_source"), "over");
  // Fully transparent results carry no colour to compare.
  std::vector<std::uint8_t> visible_ours = ours.pixels, visible_theirs = theirs;
  for (std::size_t i = 0; i < theirs.size(); i += 4)
    if (theirs[i + 3] == 0) std::fill_n(visible_ours.begin() + i, 3, 0), std::fill_n(visible_theirs.begin() + i, 3, 0);
  expect_close(visible_ours, visible_theirs, 4, "over");
}

}  // namespace
}  // namespace quillmere::app
