// PNG, JPEG and BMP against the standard tools: ImageMagick makes the files and says what their
// pixels are (`rgba:` output); JPEG is compared with libjpeg's own djpeg. Also PNG writing, and
// headers that claim more than the picture budget.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/src/png.hpp"
#include "quillmere-image/tests/fixtures/cbg_mt_writer.hpp"
#include "quillmere-image/tests/fixtures/seed_files.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"

using namespace quillmere::image;
using namespace quillmere::image::testing;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Checks the image decoders and the PNG writer against pixels that independent tools report for
// the same files. Tests on this fixture build an ImageMagick command, run it in a scratch folder
// named after the test, decode the resulting file, and compare the RGBA bytes exactly with a
// reference read back from disk. The JPEG test takes its reference from djpeg instead. The
// remaining tests need no outside tools: they build their inputs in memory to check round trips,
// write errors and the limits a caller can set on a decoder.
class WithImageMagick : public ::testing::Test {
protected:
  // A skip raised here returns before dir_ is set and keeps the test body from running, so the
  // helpers below may dereference convert_ without checking it.
  void SetUp() override {
    convert_ = find_convert();
    if (!convert_) GTEST_SKIP() << "ImageMagick's convert is not installed; codec fixtures are not made";
    dir_ = scratch_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Makes `name` with `arguments` (an ImageMagick command line without the program name, ending in
  // the output format's prefix such as "PNG24:", or in a space).
  std::filesystem::path make(const std::string& name, const std::string& arguments) {
    const auto path = dir_ / name;
    // The quoted path follows the arguments with no gap, so a prefix ending in "PNG24:" and the
    // path join into one shell word. Error output is thrown away, which is why a failure prints
    // the command itself.
    const std::string command = *convert_ + " " + arguments + "'" + path.string() + "' 2>/dev/null";
    EXPECT_TRUE(run_command(command)) << command;
    return path;
  }

  // What ImageMagick says the file's pixels are, as 8-bit RGBA.
  Bytes reference_rgba(const std::filesystem::path& file) {
    const auto out = dir_ / (file.filename().string() + ".rgba");
    // The `rgba:` output is bare samples with no header, so the file's bytes can be compared
    // directly with decoded pixels.
    const std::string command = *convert_ + " '" + file.string() + "' -depth 8 'rgba:" + out.string() + "' 2>/dev/null";
    EXPECT_TRUE(run_command(command)) << command;
    return read_file(out);
  }

  // The same from ImageMagick's 16-bit samples, rounded to 8 bits (ImageMagick's own 8-bit output
  // truncates, libpng rounds: round(v * 255 / 65535)).
  Bytes reference_rgba_rounded_from_16(const std::filesystem::path& file) {
    const auto out = dir_ / (file.filename().string() + ".rgba16");
    const std::string command =
        *convert_ + " '" + file.string() + "' -depth 16 -endian MSB 'rgba:" + out.string() + "' 2>/dev/null";
    EXPECT_TRUE(run_command(command)) << command;
    const Bytes wide = read_file(out);
    Bytes narrow;
    // Each big-endian pair becomes one byte. For 0x00FF the sum is 255 * 255 + 32767 = 97792,
    // which divided by 65535 gives 1, where keeping just the high byte would give 0. The largest
    // sum, 65535 * 255 + 32767, still fits in 32 unsigned bits.
    for (std::size_t i = 0; i + 1 < wide.size(); i += 2)
      narrow.push_back(static_cast<std::uint8_t>(((wide[i] << 8 | wide[i + 1]) * 255u + 32767u) / 65535u));
    return narrow;
  }

  std::optional<std::string> convert_;
  std::filesystem::path dir_;
};

// Both sides are odd on purpose of coverage: a 24-bit row is 111 bytes and needs padding in a BMP,
// and neither side is a multiple of the 8-pixel JPEG block. The fixed seed keeps the picture the
// same from case to case.
constexpr const char* kPicture = "-size 37x23 -seed 11 plasma:fractal";
// The gradient's brightness becomes the alpha channel, so alpha falls from opaque at the top to
// transparent at the bottom. The doubled backslashes leave `\(` for the shell, which would
// otherwise treat the parentheses as its own syntax.
constexpr const char* kWithAlpha =
    "-size 37x23 -seed 11 plasma:fractal \\( -size 37x23 gradient:white-black \\) -alpha off -compose CopyOpacity "
    "-composite";

TEST_F(WithImageMagick, LosslessFilesDecodeToImageMagicksPixels) {
  struct Case {
    const char* name;
    std::string arguments;
    // Selects the rounded 16-bit reference; cases that leave it out use the plain 8-bit one.
    bool sixteen_bits = false;
  };
  const Case cases[] = {
      {"rgb.png", std::string(kPicture) + " PNG24:"},
      {"rgba.png", std::string(kWithAlpha) + " PNG32:"},
      {"grey.png", std::string(kPicture) + " -colorspace Gray -depth 8 PNG:"},
      {"grey1.png", std::string(kPicture) + " -monochrome PNG:"},
      {"palette.png", std::string(kPicture) + " -colors 50 PNG8:"},
      {"interlaced.png", std::string(kWithAlpha) + " -interlace PNG PNG32:"},
      {"deep.png", std::string(kPicture) + " -depth 16 PNG48:", true},
      {"deep-alpha.png", std::string(kWithAlpha) + " -depth 16 PNG64:", true},
      {"rgb.bmp", std::string(kPicture) + " BMP3:"},
      {"palette8.bmp", std::string(kPicture) + " -colors 200 -type Palette BMP3:"},
      {"palette4.bmp", std::string(kPicture) + " -colors 12 -type Palette BMP3:"},
      {"mono.bmp", std::string(kPicture) + " -monochrome -type Bilevel BMP3:"},
      {"alpha.bmp", std::string(kWithAlpha) + " -type TrueColorAlpha BMP:"},
      {"topdown.bmp", std::string(kPicture) + " -define bmp:top-down=true BMP3:"},
  };
  for (const Case& c : cases) {
    const auto path = make(c.name, c.arguments);
    const Bytes file = read_file(path);
    auto decoded = decode_image(file);
    // This has to be an ASSERT, because the lines after it dereference the decoded picture.
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(decoded->width, 37u) << c.name;
    EXPECT_EQ(decoded->height, 23u) << c.name;
    const Bytes reference = c.sixteen_bits ? reference_rgba_rounded_from_16(path) : reference_rgba(path);
    EXPECT_TRUE(decoded->pixels == reference) << c.name;
  }
}

TEST_F(WithImageMagick, JpegMatchesLibjpegsOwnDecoder) {
  // The fixture has looked for convert alone, so the second tool needs its own check and skip.
  if (!run_command("command -v djpeg >/dev/null 2>&1")) GTEST_SKIP() << "djpeg is not installed";
  struct Case {
    const char* name;
    std::string arguments;
    // Samples per pixel in djpeg's output: it is both the step through that file and the expected
    // answer of the grayscale check.
    int components;
  };
  const Case cases[] = {
      {"colour.jpg", std::string(kPicture) + " -quality 85 JPEG:", 3},
      {"grey.jpg", std::string(kPicture) + " -colorspace Gray -quality 90 JPEG:", 1},
      {"progressive.jpg", std::string(kPicture) + " -interlace JPEG -quality 75 JPEG:", 3},
      {"subsampled.jpg", std::string(kPicture) + " -sampling-factor 2x2 -quality 60 JPEG:", 3},
  };
  for (const Case& c : cases) {
    const auto path = make(c.name, c.arguments);
    const auto pnm = dir_ / (std::string(c.name) + ".pnm");
    // With -pnm, djpeg writes one sample per pixel for a grey JPEG and three for a colour one.
    ASSERT_TRUE(run_command("djpeg -pnm -outfile '" + pnm.string() + "' '" + path.string() + "'"));
    const Bytes netpbm = read_file(pnm);
    // The binary netpbm header is three lines: magic, size, maximum value.
    std::size_t pos = 0;
    // The increment of pos also runs after the third newline is counted, so pos ends on the first
    // sample byte.
    for (int lines = 0; lines < 3; ++pos)
      if (netpbm[pos] == '\n') ++lines;
    Bytes expected;
    // For one component the offsets of g and b are 0, so a grey sample of 90 expands to 90, 90,
    // 90, 255.
    for (std::size_t i = pos; i < netpbm.size(); i += c.components) {
      const std::uint8_t r = netpbm[i], g = netpbm[i + (c.components == 3 ? 1 : 0)],
                         b = netpbm[i + (c.components == 3 ? 2 : 0)];
      expected.insert(expected.end(), {r, g, b, 255});
    }
    const Bytes file = read_file(path);
    auto decoded = decode_image(file);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(decoded->width, 37u);
    EXPECT_TRUE(decoded->pixels == expected) << c.name;
    // The question is put to the file's bytes, not to the decoded pixels, which are RGBA for grey
    // files too.
    EXPECT_EQ(image_is_grayscale(file), c.components == 1) << c.name;
  }
}

TEST_F(WithImageMagick, WrittenPngsReadBackInImageMagick) {
  RgbaImage image{5, 3, {}};
  // With i up to 14 no channel wraps: the highest values are 238, 200, 196 and 255. Alpha falls
  // from 255 to 129, so an error in any channel or in pixel order shows up.
  for (std::uint32_t i = 0; i < 15; ++i)
    image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(i * 17), static_cast<std::uint8_t>(200 - i),
                                             static_cast<std::uint8_t>(i * i), static_cast<std::uint8_t>(255 - i * 9)});
  // The test does not create the two inner folders, so the write succeeds only if missing parents
  // are made for it.
  const auto path = dir_ / "nested" / "deeper" / "out.png";
  ASSERT_TRUE(write_rgba_png(image, path));
  // ImageMagick reads the file first, because a mistake shared by this library's writer and reader
  // would cancel out in the round trip on the next line.
  EXPECT_EQ(reference_rgba(path), image.pixels);
  EXPECT_EQ(*decode_image(read_file(path)), image);
}

TEST(PngWriting, RoundTripsAndRefusesBadInput) {
  RgbaImage image{3, 2, Bytes(24)};
  // The last index is 23, and 23 * 11 = 253, so each of the 24 bytes gets a different value
  // without wrapping.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 11);
  auto png = encode_rgba_png(image);
  ASSERT_TRUE(png);
  EXPECT_EQ(*decode_image(*png), image);

  // One byte short of 3 * 2 * 4 = 24.
  RgbaImage wrong{3, 2, Bytes(23)};
  auto mismatch = write_rgba_png(wrong, scratch_folder("png-writing") / "x.png");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, ImageErrorKind::Invalid);
  EXPECT_EQ(mismatch.error().message, "RGBA buffer length mismatch: 23 != 3x2x4");

  const auto dir = scratch_folder("png-unwritable");
  auto into_folder = write_rgba_png(image, dir);  // a folder cannot be opened as a file
  ASSERT_FALSE(into_folder);
  EXPECT_EQ(into_folder.error().kind, ImageErrorKind::Write);
  EXPECT_TRUE(into_folder.error().message.starts_with("write PNG " + dir.string() + ": "));

  // Here the parent is a plain file, so the failure is expected as Io, unlike the Write kind for a
  // target that cannot be opened.
  write_file(dir / "plain-file", Bytes{1});
  auto under_file = write_rgba_png(image, dir / "plain-file" / "x.png");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind, ImageErrorKind::Io);
}

TEST(CodecBudget, HeadersBeyondTheBudgetAreRefusedBeforeDecoding) {
  RgbaImage tiny{1, 1, {1, 2, 3, 4}};
  Bytes png = *encode_rgba_png(tiny);
  // IHDR width at 16: claim 16385 x 1 (the checksum no longer matches either; both refuse).
  png[16] = 0, png[17] = 0, png[18] = 0x40, png[19] = 0x01;
  // Since the size and the checksum are both wrong, the test pins the error kind and the common
  // prefix, not which of the two was noticed.
  auto wide = decode_image(png);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind, ImageErrorKind::Unsupported);
  EXPECT_TRUE(wide.error().message.starts_with("standard image decode: ")) << wide.error().message;

  // A baseline JPEG frame header claiming 60000 x 60000 with nothing after it.
  const Bytes jpeg{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 8, 0xEA, 0x60, 0xEA, 0x60, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11,
                   0, 0xFF, 0xD9};
  // 0xEA60 is 60000, given once for height and once for width. At four bytes a pixel that would be
  // 14.4 billion bytes from a 23-byte file.
  auto huge = decode_image(jpeg);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message.starts_with("standard image decode: ")) << huge.error().message;

  // Thirty bytes hold the 8-byte signature, the chunk's length and type, its 13 data bytes and one
  // byte of checksum, so the file ends inside its first chunk.
  auto truncated = decode_image(Bytes(png.begin(), png.begin() + 30));
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().message.starts_with("standard image decode: "));
}

TEST(CodecBudget, EveryKindHonoursTheCallersLimits) {
  // A 37x23 picture of every kind, decoded under a budget of 32 pixels a side: each decoder reads
  // the size from the header and refuses before decoding; a budget that fits lets it through.
  const Bytes rgb = make_pattern(37, 23, 3, 1);
  const Bytes bgra = make_pattern(37, 23, 4, 2);
  // The raw file is put together by hand: a 16-byte header with the width at byte 0 and the height
  // at byte 2, followed by the three-channel pattern.
  Bytes raw(16, 0);
  raw[0] = 37, raw[2] = 23, raw[4] = 24;
  raw.insert(raw.end(), rgb.begin(), rgb.end());
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"CBG v1", *encode_cbg_v1(CbgImageRecord{37, 23, 32}, bgra, 1)},
      {"CompressedBG_MT", write_cbg_mt({37, 23, 8, 32}, bgra)},
      {"raw", raw},
      {"PNG", *encode_rgba_png(RgbaImage{37, 23, bgra})},
      {"JPEG", write_test_jpeg(37, 23, rgb, true)},
      {"BMP", write_test_bmp(37, 23, 24, rgb)},
      {"BMP with alpha", write_test_bmp(37, 23, 32, bgra)},
  };
  for (const Case& c : cases) {
    // Only the side limit can refuse here, as 37 * 23 * 4 = 3404 bytes is far below 1 << 20. The
    // message must name the offending width.
    auto refused = decode_image(c.file, ImageLimits{32, 1 << 20});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().message.find("37"), std::string::npos) << c.name << ": " << refused.error().message;
    // Now the sides fit within 64 and the byte limit is one short, at 3403.
    auto small_bytes = decode_image(c.file, ImageLimits{64, 37 * 23 * 4 - 1});
    EXPECT_FALSE(small_bytes) << c.name;
    // Both limits are met exactly, so they must be inclusive.
    auto fits = decode_image(c.file, ImageLimits{37, 37 * 23 * 4});
    ASSERT_TRUE(fits) << c.name << ": " << fits.error().message;
    EXPECT_EQ(fits->width, 37u);
  }
}

}  // namespace
