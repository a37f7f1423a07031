// Bitmap operations: flips and halving against ImageMagick, aspect fitting, the blit's destination
// rules, hit masks against an XBM written by ImageMagick, the tone-curve kernel's bytes, work bitmaps and
// clones.
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"

namespace quillmere::app {
namespace {

namespace pictures = image::testing;
using Bytes = std::vector<std::uint8_t>;

// The seed fixes the bytes, so a failure repeats on each run. With opaque set, the alpha bytes are
// 255 and take no number from the generator, so the same seed gives different colours in the two
// modes after the first pixel.
image::RgbaImage random_picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed, bool opaque) {
  std::mt19937 rng(seed);
  image::RgbaImage picture{width, height, Bytes(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < picture.pixels.size(); ++i)
    picture.pixels[i] = static_cast<std::uint8_t>(opaque && i % 4 == 3 ? 255 : rng() & 0xFF);
  return picture;
}

image::RgbaImage filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> colour) {
  image::RgbaImage picture{width, height, Bytes(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = colour[i % 4];
  return picture;
}

// Reads red, green, blue and alpha at (y * width + x) * 4; (2, 1) in a picture 6 wide starts at
// byte 32. There is no range check, so an x past the width reads from the next row.
std::array<std::uint8_t, 4> pixel(const image::RgbaImage& picture, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * picture.width + x) * 4;
  return {picture.pixels[at], picture.pixels[at + 1], picture.pixels[at + 2], picture.pixels[at + 3]};
}

class BitmapOps : public ::testing::Test, protected testing::GraphFixture {
protected:
  // Format 2 is the default because most cases here need a tracked format that keeps alpha. Tests
  // of the untracked path erase the format entry afterwards.
  void put(BitmapNumber number, image::RgbaImage picture, std::int32_t format = 2) {
    register_runtime_bitmap(runtime->graph, number, std::move(picture), format);
  }
  // Follows the number to its slot's key and from there to the stored picture. The result refers
  // into the graph's own store, not to a copy, so use it before that number is made anew.
  const image::RgbaImage& shown(BitmapNumber number) {
    const auto entry = bitmap_image_entry(runtime->graph, number);
    EXPECT_TRUE(entry) << number;
    return runtime->graph.images.images.at(entry->key);
  }
};

// ImageMagick's convert, with a folder of its own for the test; skipped without it.
class WithImageMagick : public BitmapOps {
protected:
  void SetUp() override {
    const auto convert = pictures::find_convert();
    // Other programs are also called convert, so finding the name is not enough: the version text
    // must mention ImageMagick. A skip raised in SetUp also keeps the test body from running.
    if (!convert || !pictures::run_command(*convert + " -version 2>/dev/null | grep -q ImageMagick"))
      GTEST_SKIP() << "ImageMagick's convert is not installed";
    convert_ = *convert;
    // The folder carries the test's name because each conversion writes the same three file names;
    // tests running side by side would otherwise overwrite each other's input.
    folder_ = pictures::scratch_folder(std::string("bitmap_ops_") +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // `convert <picture as PNG> <operation> <output>`, the output's bytes.
  Bytes convert(const image::RgbaImage& picture, const std::string& operation, const std::string& output) {
    const auto raw = folder_ / "in.rgba";
    const auto png = folder_ / "in.png";
    const auto out = folder_ / "out";
    pictures::write_file(raw, picture.pixels);
    // Raw RGBA has no header, so the size and depth must come before the input name. PNG32 forces
    // an alpha channel into the file even when each pixel is opaque.
    EXPECT_TRUE(pictures::run_command(convert_ + " -size " + std::to_string(picture.width) + "x" +
                                      std::to_string(picture.height) + " -depth 8 rgba:" + raw.string() + " PNG32:" +
                                      png.string()));
    // The output text is joined to the path by a colon, so its last word is the format prefix.
    // "-depth 8 rgba" becomes "-depth 8 rgba:<folder>/out", which is needed because the file name
    // has no extension.
    EXPECT_TRUE(pictures::run_command(convert_ + " " + png.string() + " " + operation + " " + output + ":" + out.string()));
    return pictures::read_file(out);
  }
  std::string convert_;
  std::filesystem::path folder_;
};

// Odd, unequal sides give a middle column and a middle row that must stay in place, and would
// expose swapped width and height. Random alpha shows that all four bytes of a pixel move
// together.
TEST_F(WithImageMagick, FlipsEqualFlopAndFlip) {
  const image::RgbaImage source = random_picture(7, 5, 7, false);
  put(1, source);
  // Direction 0 mirrors left to right, direction 1 top to bottom. Both rounds write to number 2,
  // so the second also covers a destination that already holds a picture.
  for (const auto& [direction, operation] : {std::pair{0, "-flop"}, std::pair{1, "-flip"}}) {
    ASSERT_TRUE(flip_bitmap(*runtime, neighbours, 2, 1, direction)) << operation;
    EXPECT_EQ(shown(2).pixels, convert(source, operation, "-depth 8 rgba")) << operation;
    EXPECT_EQ(bitmap_format_code(runtime->graph, 2), 2);
  }
}

TEST_F(WithImageMagick, HalvingIsWithinOneOfScaleHalf) {
  // Even sides make each output pixel the mean of a full 2 x 2 block. Alpha is 255 throughout, so
  // weighting colours by alpha could not change the result.
  const image::RgbaImage source = random_picture(8, 6, 3, true);
  put(1, source, 1);
  ASSERT_TRUE(downsample_bitmap_half(*runtime, neighbours, 2, 1));
  const image::RgbaImage& half = shown(2);
  ASSERT_EQ(half.width, 4u);
  ASSERT_EQ(half.height, 3u);
  const Bytes want = convert(source, "-scale 50% -depth 8", "rgba");
  ASSERT_EQ(half.pixels.size(), want.size());
  // The two sides may round a mean differently, hence the tolerance of one. The bytes are promoted
  // to int before the subtraction, so a negative difference reaches abs intact.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_LE(std::abs(half.pixels[i] - want[i]), 1) << "byte " << i;
  EXPECT_EQ(bitmap_format_code(runtime->graph, 2), 1);  // the source's format
}

// The bits ImageMagick writes for the threshold of the alpha channel: set where alpha is 0.
Bytes xbm_bits(const Bytes& file) {
  const std::string text(file.begin(), file.end());
  Bytes bits;
  // Each search starts two characters on, past the prefix just read. "0x5A, 0x07" gives the bytes
  // 0x5A and 0x07; the header's sizes are decimal and so are not picked up.
  for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
    bits.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at + 2, 2), nullptr, 16)));
  return bits;
}

TEST_F(WithImageMagick, HitMaskOfAlphaIsTheInvertedXbmOfItsThreshold) {
  image::RgbaImage source = random_picture(11, 4, 5, false);
  // Starting at byte 3 and stepping by 8 clears the alpha of every second pixel: 0, 2, 4 and so
  // on. Random bytes alone would rarely be 0, and the mask would be almost solid.
  for (std::size_t i = 3; i < source.pixels.size(); i += 8) source.pixels[i] = 0;  // plenty of holes
  put(1, source);
  const ObjectHandle object = 0;  // the root is always known
  ASSERT_TRUE(set_object_hit_mask(*runtime, neighbours, object, 1));
  const DisplayObject& entry = runtime->graph.display_objects.at(object);
  ASSERT_TRUE(entry.hit_mask);
  EXPECT_EQ(entry.hit_mask_bitmap, 1);
  EXPECT_EQ(entry.hit_mask->width, 11u);
  EXPECT_EQ(entry.hit_mask->height, 4u);
  const Bytes xbm = xbm_bits(convert(source, "-alpha extract -threshold 0", "xbm"));
  // Both forms pad each row to whole bytes: 11 pixels take two bytes, so four rows take eight.
  // Equal lengths make the byte-by-byte comparison below valid.
  ASSERT_EQ(xbm.size(), entry.hit_mask->bits.size());
  for (std::size_t i = 0; i < xbm.size(); ++i) {
    // Both forms put the leftmost pixel in the lowest bit. Inverting the XBM also sets the five
    // padding bits of each second byte, and the mask's padding is 0, so 0x07 keeps just pixels 8
    // to 10.
    const std::uint8_t used = i % 2 == 0 ? 0xFF : 0x07;  // 11 pixels: a whole byte, then three bits
    EXPECT_EQ(entry.hit_mask->bits[i], static_cast<std::uint8_t>(~xbm[i] & used)) << "byte " << i;
  }
}

TEST_F(BitmapOps, HitMaskFollowsTheFormat) {
  // Pixels: all zero; colour only; alpha only; byte 0 only.
  image::RgbaImage source{4, 1, {0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 7, 3, 0, 0, 0}};
  struct Case {
    std::int32_t format;
    std::uint8_t bits;
  };
  // Bit 0 is the first pixel. Formats 0 and 1 hit where a colour byte is set (pixels 1 and 3, so
  // 0b1010), format 2 where alpha is set (pixel 2), format 3 by byte 0 alone (pixel 3). Formats 5
  // and 6 hit nowhere.
  for (const Case c : {Case{0, 0b1010}, Case{1, 0b1010}, Case{2, 0b0100}, Case{3, 0b1000}, Case{5, 0}, Case{6, 0}})
    EXPECT_EQ(hit_mask_of(source, c.format).bits, Bytes{c.bits}) << "format " << c.format;
}

TEST_F(BitmapOps, HitMaskRequestsAndRefusals) {
  put(1, filled(2, 2, {1, 1, 1, 255}));
  EXPECT_EQ(set_object_hit_mask(*runtime, neighbours, 0x12345, 1).error(), "無効なオブジェクトハンドルが指定されました");
  // The handle is registered as a knob first, so the refusal below comes from the kind of object
  // and not from the handle being unknown.
  runtime->graph.knobs.emplace(static_cast<ObjectHandle>(0xF0000001u), KnobObject{});
  EXPECT_EQ(set_object_hit_mask(*runtime, neighbours, static_cast<ObjectHandle>(0xF0000001u), 1).error(),
            "指定されたディスプレイオブジェクトは仮想オブジェクトです");
  EXPECT_EQ(set_object_hit_mask(*runtime, neighbours, 0, 9).error(), "指定されたビットマップ [ 9 ] は無効です");
  EXPECT_FALSE(runtime->graph.display_objects.contains(0));  // refusals change nothing

  // The two negative requests differ: -2 stores a mask without bits and records the number, while
  // -1 removes both mask and number. Setting -2 first gives -1 something to remove.
  ASSERT_TRUE(set_object_hit_mask(*runtime, neighbours, 0, -2));
  EXPECT_EQ(runtime->graph.display_objects.at(0).hit_mask_bitmap, -2);
  EXPECT_TRUE(runtime->graph.display_objects.at(0).hit_mask->bits.empty());
  ASSERT_TRUE(set_object_hit_mask(*runtime, neighbours, 0, -1));
  EXPECT_FALSE(runtime->graph.display_objects.at(0).hit_mask);
  EXPECT_FALSE(runtime->graph.display_objects.at(0).hit_mask_bitmap);
}

TEST_F(BitmapOps, FlipRefusals) {
  put(1, filled(3, 2, {1, 2, 3, 4}), 1);
  EXPECT_EQ(flip_bitmap(*runtime, neighbours, 2, 9, 0).error(), BitmapOpCode::NoSourceImage);
  // A bitmap cannot be flipped onto itself. This refusal and the missing source above are found
  // before the destination is touched, which is why number 2 still has no slot below.
  EXPECT_EQ(flip_bitmap(*runtime, neighbours, 1, 1, 0).error(), BitmapOpCode::InvalidDestination);
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(2));
  // A bad direction still leaves the destination as an empty bitmap of the source's size and format.
  put(2, filled(5, 5, {9, 9, 9, 9}));
  // The destination is prepared before the direction is checked, so the old 5 x 5 picture is
  // already lost when the error returns: what remains is 3 x 2, 24 zero bytes, in format 1.
  EXPECT_EQ(flip_bitmap(*runtime, neighbours, 2, 1, 2).error(), BitmapOpCode::InvalidDirection);
  EXPECT_EQ(shown(2).pixels, Bytes(3 * 2 * 4, 0));
  EXPECT_EQ(shown(2).width, 3u);
  EXPECT_EQ(bitmap_format_code(runtime->graph, 2), 1);
}

TEST_F(BitmapOps, HalvingOddSizesAndRefusals) {
  // Pixel i holds 10 * i + c in channel c, so the largest byte is 83 and nothing wraps. The offset
  // c shows that each channel is averaged on its own.
  image::RgbaImage source{3, 3, {}};
  for (std::uint8_t i = 0; i < 9; ++i)
    for (std::uint8_t c = 0; c < 4; ++c) source.pixels.push_back(static_cast<std::uint8_t>(10 * i + c));
  put(1, source);
  ASSERT_TRUE(downsample_bitmap_half(*runtime, neighbours, 2, 1));
  const image::RgbaImage& half = shown(2);
  // Odd sides round up: 3 becomes 2. A cell at the edge averages just the pixels that exist;
  // padding with zeros would turn the 35 below into 70 / 4 = 17.
  ASSERT_EQ(half.width, 2u);
  ASSERT_EQ(half.height, 2u);
  EXPECT_EQ(pixel(half, 1, 1), pixel(source, 2, 2));                                      // the corner alone
  EXPECT_EQ(pixel(half, 1, 0), (std::array<std::uint8_t, 4>{35, 36, 37, 38}));            // (20 + 50) / 2
  EXPECT_EQ(pixel(half, 0, 1), (std::array<std::uint8_t, 4>{65, 66, 67, 68}));            // (60 + 70) / 2
  EXPECT_EQ(pixel(half, 0, 0), (std::array<std::uint8_t, 4>{20, 21, 22, 23}));            // (0 + 10 + 30 + 40) / 4

  // One side below 2 is enough for the refusal: the height of 4 could be halved, the width of 1
  // could not.
  put(3, filled(1, 4, {1, 1, 1, 1}));
  EXPECT_EQ(downsample_bitmap_half(*runtime, neighbours, 2, 3).error(), BitmapOpCode::SourceTooSmall);
  EXPECT_EQ(downsample_bitmap_half(*runtime, neighbours, 2, 9).error(), BitmapOpCode::NoSourceImage);
}

TEST_F(BitmapOps, AspectFitScalesNearestAndCentres) {
  // Each pixel stores its own position: x in the first two bytes, low byte first, because x runs
  // to 399, and y in the third. A fitted pixel thus tells which source pixel it was taken from.
  image::RgbaImage source{400, 100, {}};
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 400; ++x)
      for (std::uint8_t b : {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(y),
                             std::uint8_t{255}})
        source.pixels.push_back(b);
  put(1, source);
  EXPECT_FALSE(scale_bitmap_aspect_fit(*runtime, neighbours, 2, 1));  // no recorded destination size
  // The fit takes its target size and format from what number 2 already has. The old bytes of 7
  // must vanish, also from the bars above and below the picture.
  put(2, filled(300, 300, {7, 7, 7, 7}), 1);
  ASSERT_TRUE(scale_bitmap_aspect_fit(*runtime, neighbours, 2, 1));
  const image::RgbaImage& fitted = shown(2);
  ASSERT_EQ(fitted.width, 300u);
  ASSERT_EQ(fitted.height, 300u);
  EXPECT_EQ(bitmap_format_code(runtime->graph, 2), 1);
  // 300 x 75 at (0, 112): k = 0.75, so output (i, j) shows source (i * 4 / 3, j * 4 / 3).
  EXPECT_EQ(pixel(fitted, 0, 111), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(fitted, 0, 112), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  // Column 299 maps to 299 * 4 / 3 = 398, which is 256 + 142, so the high byte is 1. Row 186 is
  // picture row 74 and maps to 98. Fractions are dropped, not rounded.
  EXPECT_EQ(pixel(fitted, 299, 186), (std::array<std::uint8_t, 4>{398 & 0xFF, 1, 98, 255}));
  EXPECT_EQ(pixel(fitted, 150, 130), (std::array<std::uint8_t, 4>{200, 0, 24, 255}));
  EXPECT_EQ(pixel(fitted, 0, 187), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST_F(BitmapOps, BlitDestinations) {
  put(1, filled(4, 3, {1, 2, 3, 255}));
  runtime->graph.bitmap_formats.erase(1);
  // An empty number: wide enough for a positive offset, no size or format entries.
  ASSERT_EQ(blit_bitmap(*runtime, neighbours, 5, 1, 10, -5, kCopyWithAlphaMode, 0), true);
  // The width is the offset plus the source, 10 + 4 = 14. A negative offset adds nothing, so the
  // height stays 3, and the source rows land at -5 to -3, outside the new picture.
  EXPECT_EQ(shown(5).width, 14u);
  EXPECT_EQ(shown(5).height, 3u);
  EXPECT_EQ(shown(5).pixels, Bytes(14 * 3 * 4, 0));  // every row lies above the picture
  EXPECT_EQ(*bitmap_resource_key(runtime->graph, 5), "runtime:bitmap:5");
  EXPECT_FALSE(runtime->graph.bitmap_sizes.contains(5));
  EXPECT_FALSE(runtime->graph.bitmap_formats.contains(5));

  // Past the size limit: refused, nothing made.
  EXPECT_EQ(blit_bitmap(*runtime, neighbours, 6, 1, 16381, 0, kCopyWithAlphaMode, 0).error(),
            BitmapOpCode::InvalidDestination);
  // The offset of 16381 plus the source width of 4 asks for 16385 columns, one more than a side
  // may have. The size is checked before a slot is made.
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(6));
  // No source picture: nothing.
  EXPECT_EQ(blit_bitmap(*runtime, neighbours, 6, 9, 0, 0, kCopyWithAlphaMode, 0), false);
  // A missing source is reported as a plain false, not as an error, so callers must tell the two
  // outcomes apart.
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(6));

  // A window record gives the size.
  runtime->graph.windows.insert_or_assign(7, new_window_record(7, 2, 2, false));
  ASSERT_TRUE(blit_bitmap(*runtime, neighbours, 7, 1, 0, 0, kCopyWithAlphaMode, 0));
  EXPECT_EQ(shown(7).pixels, filled(2, 2, {1, 2, 3, 255}).pixels);
  EXPECT_EQ(runtime->graph.windows.at(7).bitmap_link, 7);
}

TEST_F(BitmapOps, BlitOntoItselfWorksOnACopyAndKeepsTheSlotRevision) {
  image::RgbaImage stripes{3, 1, {10, 10, 10, 255, 20, 20, 20, 128, 30, 30, 30, 0}};
  put(1, stripes);
  runtime->graph.bitmap_formats.erase(1);
  const std::uint64_t revision = runtime->graph.bitmap_slots.at(1).revision;
  // Moving by one pixel makes source and destination overlap. Written in place from left to right,
  // the first pixel would spread over the whole row; reading from a copy gives the third pixel the
  // old second one.
  ASSERT_TRUE(blit_bitmap(*runtime, neighbours, 1, 1, 1, 0, kCopyWithAlphaMode, 0));
  // Mode 128 copies alpha too, from the old picture.
  EXPECT_EQ(shown(1).pixels, (Bytes{10, 10, 10, 255, 10, 10, 10, 255, 20, 20, 20, 128}));
  // Drawing into an existing picture keeps its slot. A new slot revision is for a number that is
  // made anew, not for changed pixels.
  EXPECT_EQ(runtime->graph.bitmap_slots.at(1).revision, revision);
}

TEST_F(BitmapOps, BlitComposesByFormats) {
  const image::RgbaImage below = random_picture(6, 4, 11, true);
  const image::RgbaImage above = random_picture(3, 3, 12, false);
  put(1, below);
  put(2, above);
  // Both tracked: the format-aware blit.
  image::RgbaImage want = below;
  // The expected picture comes from the blend function itself, called with both formats, the
  // offset (2, 1), mode 5 and level 100. This checks that the blit passes its arguments on
  // correctly, not the blend arithmetic.
  blit_bitmap_blended(want, 2, above, 2, 2, 1, 5, 100);
  ASSERT_TRUE(blit_bitmap(*runtime, neighbours, 1, 2, 2, 1, 5, 100));
  EXPECT_EQ(shown(1).pixels, want.pixels);

  // Untracked: level 0 blends at full strength, another level at level / 256.
  runtime->graph.bitmap_formats.erase(2);
  // Number 3 is put back with a format in each round and only the source is untracked, so one side
  // without a format is enough to leave the format-aware path. Restoring it also keeps the first
  // level's result out of the second.
  for (const std::int32_t level : {0, 64}) {
    put(3, below);
    image::RgbaImage expected = below;
    for (std::uint32_t y = 0; y < 3; ++y)
      for (std::uint32_t x = 0; x < 3; ++x) {
        const auto s = pixel(above, x, y);
        // The colour is packed with red in the lowest byte and alpha in the highest, the order in
        // which the bytes lie in memory.
        const std::uint32_t colour = s[0] | s[1] << 8 | s[2] << 16 | std::uint32_t{s[3]} << 24;
        // The target is offset by (2, 1) in a picture 6 wide: source pixel (0, 0) goes to byte (1
        // * 6 + 2) * 4 = 32. Level 64 becomes 64 / 256 = 0.25.
        blend_pixel(std::span<std::uint8_t, 4>(expected.pixels.data() + ((y + 1) * 6 + x + 2) * 4, 4), colour, 0,
                    level == 0 ? 1.0f : 0.25f);
      }
    ASSERT_TRUE(blit_bitmap(*runtime, neighbours, 3, 2, 2, 1, 0, level));
    EXPECT_EQ(shown(3).pixels, expected.pixels) << "level " << level;
  }
}

TEST_F(BitmapOps, ToneCurveBytesOverARamp) {
  image::RgbaImage ramp{256, 1, {}};
  for (int p = 0; p < 256; ++p)
    for (int c = 0; c < 4; ++c) ramp.pixels.push_back(static_cast<std::uint8_t>(c == 3 ? 255 : p));
  std::array<std::uint8_t, kToneCurveBytes> identity{};
  std::array<std::uint8_t, kToneCurveBytes> inverse{};
  // The pattern repeats every 256 bytes, so each table of 256 entries inside the curve is the same
  // and all channels are mapped alike.
  for (std::size_t i = 0; i < kToneCurveBytes; ++i) {
    identity[i] = static_cast<std::uint8_t>(i % 256);
    inverse[i] = static_cast<std::uint8_t>(255 - i % 256);
  }
  // The curve is held by reference, so the two arrays above must outlive the cases. In each case
  // c1 and a1 give the tint and its strength, c2 and a2 the film and its strength; 256 is full
  // strength.
  struct Case {
    const char* name;
    const std::array<std::uint8_t, kToneCurveBytes>& curve;
    std::uint32_t c1;
    std::int32_t a1;
    std::uint32_t c2;
    std::int32_t a2;
    std::vector<std::pair<int, std::array<std::uint8_t, 3>>> want;  // ramp value -> red, green, blue
  };
  // The film values follow from division by 256. White over 100 gives 2 * 100 * 255 / 256 = 199.
  // Black over 200 gives 255 - 2 * 55 * 255 / 256 = 146. At strength 128 the white film moves 100
  // halfway to 199, which is 149 after dropping the fraction.
  const Case cases[] = {
      {"identity", identity, 0, 0, 0, 0, {{0, {0, 0, 0}}, {77, {77, 77, 77}}, {255, {255, 255, 255}}}},
      {"inverse curve", inverse, 0, 0, 0, 0, {{0, {255, 255, 255}}, {200, {55, 55, 55}}}},
      // Full tint toward white: the luminance of a grey lands one below it.
      {"white tint", identity, 0xFFFFFF, 256, 0, 0, {{0, {0, 0, 0}}, {1, {0, 0, 0}}, {100, {99, 99, 99}}, {255, {254, 254, 254}}}},
      // Full black film: multiply below 128 gives 0, screen from 128.
      {"black film", identity, 0, 0, 0x000000, 256, {{100, {0, 0, 0}}, {128, {2, 2, 2}}, {200, {146, 146, 146}}, {255, {255, 255, 255}}}},
      {"white film", identity, 0, 0, 0xFFFFFF, 256, {{0, {0, 0, 0}}, {100, {199, 199, 199}}, {127, {253, 253, 253}}, {128, {255, 255, 255}}}},
      // The colour's low byte pairs with blue.
      {"blue film", identity, 0, 0, 0x0000FF, 256, {{100, {0, 0, 199}}}},
      {"half film", identity, 0, 0, 0xFFFFFF, 128, {{100, {149, 149, 149}}}},
  };
  for (const Case& c : cases) {
    const image::RgbaImage out = apply_tone_curve_pixels(ramp, c.curve, 2, c.c1, c.a1, c.c2, c.a2);
    for (const auto& [p, rgb] : c.want)
      EXPECT_EQ(pixel(out, static_cast<std::uint32_t>(p), 0), (std::array<std::uint8_t, 4>{rgb[0], rgb[1], rgb[2], 255}))
          << c.name << " at " << p;
  }
  // Alpha by format: format 2 keeps it and clears transparent pixels, format 1 is opaque, others 0.
  const image::RgbaImage two{2, 1, {50, 60, 70, 0, 50, 60, 70, 9}};
  // The identity curve and zero strengths leave the colours alone, so the three results differ
  // only in how the format treats alpha and transparent pixels.
  EXPECT_EQ(apply_tone_curve_pixels(two, identity, 2, 0, 0, 0, 0).pixels, (Bytes{0, 0, 0, 0, 50, 60, 70, 9}));
  EXPECT_EQ(apply_tone_curve_pixels(two, identity, 1, 0, 0, 0, 0).pixels, (Bytes{50, 60, 70, 255, 50, 60, 70, 255}));
  EXPECT_EQ(apply_tone_curve_pixels(two, identity, 3, 0, 0, 0, 0).pixels, (Bytes{50, 60, 70, 0, 50, 60, 70, 0}));
}

TEST_F(BitmapOps, WorkBitmapCapturesTheScene) {
  runtime->display.logical_width = 8;
  runtime->display.logical_height = 4;
  // The first call has a value one past 16 bits, the second a bitmap number just past the last
  // valid one. Both are refused before the scene is rendered, as the empty log shows.
  EXPECT_FALSE(create_work_bitmap(*runtime, neighbours, 3, true, 0x10000));
  EXPECT_FALSE(create_work_bitmap(*runtime, neighbours, 0x4000, false, 0));
  EXPECT_TRUE(log->calls.empty());

  // Number 3 starts with another size, format 2 and a reference point, so the checks below prove
  // that the capture replaces all of them.
  put(3, filled(2, 2, {1, 1, 1, 1}));
  runtime->graph.bitmap_reference_points.insert_or_assign(3, IntPoint{1, 1});
  ASSERT_TRUE(create_work_bitmap(*runtime, neighbours, 3, true, 40));
  EXPECT_EQ(*bitmap_resource_key(runtime->graph, 3), "runtime:priority-bitmap:3");
  EXPECT_EQ(shown(3).pixels, filled(8, 4, raster->scene_colour).pixels);
  EXPECT_EQ(bitmap_size(runtime->graph, 3), (BitmapSize{8, 4}));
  EXPECT_EQ(bitmap_format_code(runtime->graph, 3), 1);
  EXPECT_FALSE(runtime->graph.bitmap_reference_points.contains(3));
  EXPECT_EQ(runtime->graph.windows.at(3).bitmap_link, 3);
  // The order matters: the sprite and map filters must run before the scene is rendered, or the
  // capture would miss them. The text caches and effects of the old bitmap are dropped afterwards.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"apply_sprite_filter", "render_map_filters",
                                                     "raster.render_scene_cpu 40", "clear_bitmap_text_caches 3",
                                                     "effects.forget_bitmap 3"}));
}

TEST_F(BitmapOps, CloneCopiesPictureFormatPointPlacementAndText) {
  put(1, filled(2, 1, {5, 6, 7, 255}), 1);
  runtime->graph.bitmap_sizes.insert_or_assign(1, BitmapSize{3, 2});  // the recorded size wins
  runtime->graph.bitmap_reference_points.insert_or_assign(1, IntPoint{4, 5});
  runtime->graph.windows.at(1).x = 30;
  runtime->graph.windows.at(1).opacity = 0.5f;
  // The source comes first here and the destination second, the reverse of the flip, halving and
  // blit calls.
  ASSERT_TRUE(clone_bitmap(*runtime, neighbours, 1, 2));
  const image::RgbaImage& copy = shown(2);
  EXPECT_EQ(copy.width, 3u);
  EXPECT_EQ(pixel(copy, 1, 0), (std::array<std::uint8_t, 4>{5, 6, 7, 255}));
  // The recorded 3 x 2 is larger than the stored 2 x 1 picture. The copy takes the recorded size,
  // and pixels without a source, such as (2, 1), stay transparent.
  EXPECT_EQ(pixel(copy, 2, 1), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(bitmap_format_code(runtime->graph, 2), 1);
  EXPECT_EQ(runtime->graph.bitmap_reference_points.at(2), (IntPoint{4, 5}));
  EXPECT_EQ(runtime->graph.windows.at(2).x, 30.0f);
  EXPECT_EQ(runtime->graph.windows.at(2).opacity, 0.5f);
  EXPECT_EQ(runtime->graph.windows.at(2).width, 3.0f);
  EXPECT_EQ(log->calls, std::vector<std::string>{"copy_bitmap_text_records 1 2"});

  // The slots hold revisions too, so equality shows that nothing was registered again. Cloning a
  // number onto itself succeeds without doing anything; a missing source fails without making
  // number 4.
  const auto slots = runtime->graph.bitmap_slots;
  EXPECT_TRUE(clone_bitmap(*runtime, neighbours, 1, 1));
  EXPECT_FALSE(clone_bitmap(*runtime, neighbours, 9, 4));
  EXPECT_EQ(runtime->graph.bitmap_slots, slots);
}

}  // namespace
}  // namespace quillmere::app
