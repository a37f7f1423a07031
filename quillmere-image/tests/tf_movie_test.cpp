// TF_Movie frames: movies from our writer decoded frame after frame (coded and kept blocks, both
// alpha codings, padded sizes), and hand-made frames for every error and edge the format defines.

#include "quillmere-image/src/cbg/tf_movie.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/tests/fixtures/tf_movie_writer.hpp"

using namespace quillmere::image;
using namespace quillmere::image::testing;
using quillmere::platform::store_le;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Decodes TF_Movie frames into a caller's picture and checks both the pixels and what a failure
// leaves behind. Movies from the writer are compared with generated source pictures, colour within
// a small error and alpha exactly. Hand-made frames use all-zero weights, so that strip and alpha
// bytes can be written out literally. The destination carries state from one frame to the next, so
// tests decode in frame order and copy the picture before a step whose effect they measure. The
// last test checks the colour conversion alone, without a movie.
Bytes rgba_picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = out.data() + (std::size_t{y} * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 7 + seed * 13);
      p[1] = static_cast<std::uint8_t>(y * 9 + seed * 5);
      // The noise of 0 to 3 comes from a generator seeded by the argument, so the same seed gives
      // the same picture in every run.
      p[2] = static_cast<std::uint8_t>((x + y) * 4 + rng() % 4);
      // Alpha takes the values 0, 120 and 240 in patches 4 wide and 3 high, which don't line up
      // with the 8x8 blocks. At x = 5, y = 4, seed 1 the sum is 1 + 1 + 1 = 3, so alpha is 0.
      p[3] = static_cast<std::uint8_t>((x / 4 + y / 3 + seed) % 3 * 120);
    }
  return out;
}

RgbaImage blank(std::uint32_t width, std::uint32_t height) {
  return RgbaImage{width, height, Bytes(std::size_t{width} * height * 4, 0)};
}

// Returns the largest difference over red, green and blue. Alpha is left out because it is coded
// without loss and compared for equality.
int colour_error(const RgbaImage& image, const Bytes& source, std::size_t pixel) {
  int worst = 0;
  for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(image.pixels[4 * pixel + c] - source[4 * pixel + c]));
  return worst;
}

const std::vector<std::uint32_t> kZeroDc(16, 0);
const std::vector<std::uint32_t> kZeroAc(176, 0);

// A movie of one hand-made frame whose trees are built from all-zero weights (every symbol 0, one bit).
Bytes one_frame_movie(const TfMovieOptions& options, std::vector<Bytes> strips, const Bytes* alpha,
                      const std::vector<std::uint32_t>& ac = kZeroAc) {
  // A null alpha pointer makes a frame without alpha data. The DC weights are fixed, while tests
  // that need other AC symbols pass their own 176 weights.
  const Bytes frame = assemble_tf_movie_frame(kZeroDc, ac, strips, alpha);
  return assemble_tf_movie(options, std::vector<Bytes>{frame});
}

// Folds both outcomes into one string, so a table can expect "ok" or an error text in the same
// column. The destination is changed as the decoder leaves it.
std::string decode_error(const Bytes& movie, RgbaImage& destination, std::uint32_t index = 0) {
  auto result = decode_tf_movie_frame(movie, index, destination);
  return result ? std::string("ok") : result.error().message;
}

}  // namespace

TEST(TfMovie, FramesPaintOverThePreviousOne) {
  constexpr std::uint32_t kW = 32, kH = 16;
  const TfMovieOptions options{kW, kH, 32, 0x10001, 100};
  std::vector<TfMovieFrame> frames(3);
  frames[0].rgba = rgba_picture(kW, kH, 1);
  frames[1].rgba = rgba_picture(kW, kH, 2);
  // 32 x 16 has 4 x 2 blocks, numbered row by row. This mask and the alpha mask below differ on
  // purpose: block 0 gets new colour over old alpha, block 1 old colour under new alpha, and block
  // 3 keeps both.
  frames[1].coded_blocks = {true, false, true, false, false, false, true, true};
  frames[1].alpha = TfAlphaCoding::Blocks;
  frames[1].alpha_blocks = {false, true, false, false, true, false, false, false};
  frames[2].rgba = rgba_picture(kW, kH, 3);
  frames[2].coded_blocks.assign(8, false);  // every strip has N = 0
  frames[2].alpha = TfAlphaCoding::Blocks;
  frames[2].alpha_blocks.assign(8, false);
  const Bytes movie = write_tf_movie(options, frames);

  RgbaImage image = blank(kW, kH);
  ASSERT_EQ(decode_error(movie, image, 0), "ok");
  for (std::size_t i = 0; i < kW * kH; ++i) {
    ASSERT_LE(colour_error(image, frames[0].rgba, i), 5) << i;
    ASSERT_EQ(image.pixels[4 * i + 3], frames[0].rgba[4 * i + 3]) << i;
  }
  // Kept blocks are compared with this decoded picture and not with the source, because they must
  // stay equal to the byte while the source is matched only within 5.
  const RgbaImage first = image;
  ASSERT_EQ(decode_error(movie, image, 1), "ok");
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      const std::size_t i = std::size_t{y} * kW + x;
      // Four blocks make a row: x = 17, y = 9 lies in block 1 * 4 + 2 = 6.
      const std::size_t block = (y / 8) * 4 + x / 8;
      if (frames[1].coded_blocks[block])
        ASSERT_LE(colour_error(image, frames[1].rgba, i), 5) << x << "," << y;
      else
        for (int c = 0; c < 3; ++c) ASSERT_EQ(image.pixels[4 * i + c], first.pixels[4 * i + c]) << x << "," << y;
      const std::uint8_t alpha = frames[1].alpha_blocks[block] ? frames[1].rgba[4 * i + 3] : first.pixels[4 * i + 3];
      ASSERT_EQ(image.pixels[4 * i + 3], alpha) << x << "," << y;
    }
  // All strips N = 0 and no alpha block: nothing changes, whatever the masks say.
  const RgbaImage second = image;
  ASSERT_EQ(decode_error(movie, image, 2), "ok");
  EXPECT_EQ(image, second);
  EXPECT_EQ(decode_error(movie, image, 3), "TF_Movie: frame out of range");
}

TEST(TfMovie, PaddedSizesAndTwentyFourBits) {
  // 20 x 12 decodes through a 24 x 16 buffer; 24 bits sets every alpha byte to 255; version 0x10000
  // at 32 bits reads LZ alpha without a mode word.
  for (auto [depth, version] : {std::pair<std::uint32_t, std::uint32_t>{24, 0x10000}, {32, 0x10000}, {32, 0x10001}}) {
    const TfMovieOptions options{20, 12, depth, version, 100};
    std::vector<TfMovieFrame> frames(2);
    frames[0].rgba = rgba_picture(20, 12, 4);
    frames[1].rgba = rgba_picture(20, 12, 5);
    // Six blocks, because 20 x 12 is padded to 24 x 16, which is 3 x 2 blocks.
    frames[1].coded_blocks.assign(6, false);
    const Bytes movie = write_tf_movie(options, frames);
    RgbaImage image = blank(20, 12);
    ASSERT_EQ(decode_error(movie, image, 0), "ok") << depth;
    for (std::size_t i = 0; i < 240; ++i) {
      ASSERT_LE(colour_error(image, frames[0].rgba, i), 5) << depth << " " << i;
      ASSERT_EQ(image.pixels[4 * i + 3], depth == 24 ? 255 : frames[0].rgba[4 * i + 3]) << depth << " " << i;
    }
    // Nothing coded, alpha coded again: the colour stays, the alpha follows the new frame.
    const RgbaImage before = image;
    ASSERT_EQ(decode_error(movie, image, 1), "ok");
    for (std::size_t i = 0; i < 240; ++i) {
      for (int c = 0; c < 3; ++c) ASSERT_EQ(image.pixels[4 * i + c], before.pixels[4 * i + c]);
      ASSERT_EQ(image.pixels[4 * i + 3], depth == 24 ? 255 : frames[1].rgba[4 * i + 3]);
    }
  }
}

TEST(TfMovie, HeaderAndTableErrors) {
  const TfMovieOptions options{8, 8, 24, 0x10000, 50};
  // The strip is one mask byte and a count of 0. This movie must decode before it is damaged, so
  // that each failure below comes from the patch alone.
  const Bytes good = one_frame_movie(options, {{0x00, 0x00}}, nullptr);
  RgbaImage image = blank(8, 8);
  ASSERT_EQ(decode_error(good, image), "ok");

  // Each call patches a fresh copy of the good movie, so changes don't add up.
  auto patched = [&](std::size_t at, std::uint32_t value) {
    Bytes b = good;
    store_le<std::uint32_t>(b.data() + at, value);
    return b;
  };
  Bytes truncated_table = patched(40, 2);
  // Two frame offsets starting at 192 need 200 bytes. At 197 the first is whole and the second is
  // cut.
  truncated_table.resize(197);
  Bytes wrong_magic = good;
  wrong_magic[3] = 'x';
  struct Case {
    const char* name;
    Bytes movie;
    std::string message;
    ImageErrorKind kind = ImageErrorKind::Invalid;
  };
  // The header part ends at 192, so 191 bytes are one short. With the frame count raised to 2, the
  // second offset is read from the frame's own first bytes, zero weights, and the end 0 lies
  // before the start.
  const Case cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 191), "TF_Movie: missing header"},
      {"magic", wrong_magic, "TF_Movie: missing header"},
      {"version", patched(16, 0x10002), "TF_Movie version 0x10002 is not supported", ImageErrorKind::Unsupported},
      {"width 0", patched(20, 0), "TF_Movie: invalid size"},
      {"height 16385", patched(24, 16385), "TF_Movie: invalid size"},
      {"depth", patched(28, 16), "TF_Movie with 16 bpp is not supported", ImageErrorKind::Unsupported},
      {"destination", patched(20, 16), "TF_Movie: destination size differs from the movie's"},
      {"frame count 0", patched(40, 0), "TF_Movie: frame out of range"},
      {"second offset missing", truncated_table, "TF_Movie: truncated table"},
      {"offset past the end", patched(192, 5000), "TF_Movie: frame offsets out of range"},
      {"end before start", patched(40, 2), "TF_Movie: frame offsets out of range"},  // next entry reads frame bytes
  };
  for (const Case& c : cases) {
    RgbaImage target = blank(8, 8);
    auto result = decode_tf_movie_frame(c.movie, 0, target);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
  }
  RgbaImage wrong_length = blank(8, 8);
  // The width and height still match here; the pixel vector itself is one byte short and is
  // refused with the same text.
  wrong_length.pixels.pop_back();
  EXPECT_EQ(decode_error(good, wrong_length), "TF_Movie: destination size differs from the movie's");
}

TEST(TfMovie, StripErrors) {
  // 24 x 8 at 24 bits: three block columns, one mask byte, one strip. Zero weights make every DC
  // symbol a 0 bit and every AC symbol an end of block.
  const TfMovieOptions options{24, 8, 24, 0x10000, 50};
  std::vector<std::uint32_t> long_runs(176, 0);
  // A block has 63 AC places after the DC value. Steps of 15 from p = 1 reach 16, 31, 46 and 61,
  // and the fifth run passes 63.
  long_runs[0x0E] = 1;  // the only AC symbol: fourteen zeros and a zero value, p += 15
  std::vector<std::uint32_t> short_runs(176, 0);
  // 63 places in steps of 2 need 32 one-bit symbols, but the strip below carries only 16 bits.
  short_runs[0x01] = 1;  // p += 2: a block needs 32 symbols
  struct Case {
    const char* name;
    Bytes strip;
    std::vector<std::uint32_t> ac;
    std::string message;
  };
  // A strip is the block mask, a count as a varint with the low seven bits first, then the coded
  // bits. A block has three channels of 64 coefficients, so three blocks need 576: C0 04 is 64 + 4
  // * 128. BF 04 gives 575 and 80 06 gives 768, the count for four blocks. In the last case the
  // high bit of C0 promises a byte that isn't there.
  const Case cases[] = {
      {"three blocks, 576", {0x07, 0xC0, 0x04, 0x00, 0x00, 0x00, 0x00}, kZeroAc, "ok"},
      {"three blocks, 575", {0x07, 0xBF, 0x04, 0x00, 0x00, 0x00, 0x00}, kZeroAc,
       "TF_Movie: coefficient count differs from the block mask"},
      {"three blocks, 768", {0x07, 0x80, 0x06, 0x00, 0x00, 0x00, 0x00}, kZeroAc,
       "TF_Movie: coefficient count differs from the block mask"},
      {"count 2^31", {0x00, 0x80, 0x80, 0x80, 0x80, 0x08}, kZeroAc,
       "TF_Movie: coefficient count differs from the block mask"},
      {"count 0 ignores the mask", {0x07, 0x00}, kZeroAc, "ok"},
      {"truncated strip", {}, kZeroAc, "TF_Movie: truncated strip"},
      {"run past 63", {0x01, 0xC0, 0x01, 0x00, 0x00}, long_runs, "TF_Movie: AC run past the end of a block"},
      {"out of bits inside a block", {0x01, 0xC0, 0x01, 0x00, 0x00}, short_runs, "CBG stream exhausted"},
      {"count cut short", {0x01, 0xC0}, kZeroAc, "CBG stream exhausted"},
  };
  for (const Case& c : cases) {
    RgbaImage image = blank(24, 8);
    EXPECT_EQ(decode_error(one_frame_movie(options, {c.strip}, nullptr, c.ac), image), c.message) << c.name;
  }
  // An offset past the frame.
  Bytes frame = assemble_tf_movie_frame(kZeroDc, kZeroAc, std::vector<Bytes>{{0x00, 0x00}}, nullptr);
  // The 16 + 176 weights take one byte each here, so the strip offset sits at 192; 500 is past the
  // end of this short frame.
  store_le<std::uint32_t>(frame.data() + 192, 500);
  RgbaImage image = blank(24, 8);
  EXPECT_EQ(decode_error(assemble_tf_movie(options, std::vector<Bytes>{frame}), image),
            "TF_Movie: strip offsets out of range");
}

TEST(TfMovie, FailureLeavesAPaddedDestinationUnchanged) {
  // 20 x 12 (padded): the first strip decodes, the second is damaged; nothing reaches the destination.
  // 24 x 16 (whole blocks, decoded in place): the first strip stays decoded.
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{20, 12}, {24, 16}}) {
    const TfMovieOptions options{w, h, 24, 0x10000, 50};
    const Bytes good_strip{0x07, 0xC0, 0x04, 0x00, 0x00, 0x00, 0x00};
    const Bytes movie = one_frame_movie(options, {good_strip, {0x07, 0xBF, 0x04}}, nullptr);
    RgbaImage image = blank(w, h);
    // A varied pattern makes any write visible; over a zeroed picture a decoded zero would look
    // like no write.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7);
    const RgbaImage before = image;
    EXPECT_EQ(decode_error(movie, image), "TF_Movie: coefficient count differs from the block mask");
    // The width tells the two cases apart: 20 isn't a multiple of 8 and goes through the padded
    // buffer, 24 is decoded in place.
    if (w % 8 != 0)
      EXPECT_EQ(image, before);
    else
      EXPECT_NE(image, before);
  }
}

TEST(TfMovie, LzAlpha) {
  // 8 x 8 at 32 bits, version 0x10000, nothing coded; the alpha data alone changes the picture.
  const TfMovieOptions options{8, 8, 32, 0x10000, 50};
  // A control byte comes first, its low bit used first: 0 takes a literal, 1 a 16-bit copy word,
  // low byte first. The word's low six bits are a signed dx and its top seven bits the length less
  // 3. 0x0001 copies 3 pixels from one ahead, 0x003F copies 3 from one behind, and 0xFE1F has dx
  // 31 and length 127 + 3 = 130.
  struct Case {
    const char* name;
    Bytes alpha;
    std::vector<std::uint8_t> expected;  // alpha of the first pixels; the rest keep theirs
    std::string message;
  };
  // Previous alpha: pixel i holds 100 + i.
  const Case cases[] = {
      {"copy from ahead reads the previous frame", {0x01, 0x01, 0x00}, {101, 102, 103, 103}, "ok"},
      {"literal then copy from the left", {0x02, 9, 0x3F, 0x00}, {9, 9, 9, 9, 104}, "ok"},
      {"copy before byte 0", {0x01, 0x3F, 0x00}, {}, "TF_Movie: alpha copy out of range"},
      // dx = +31, 130 pixels: the source passes the last pixel after 33 of them.
      {"copy past the end", {0x01, 0x1F, 0xFE}, {131, 132}, "TF_Movie: alpha copy out of range"},
      {"copy word cut short", {0x01, 0x05}, {}, "TF_Movie: truncated alpha"},
      {"one byte is no data", {0x00}, {100, 101}, "ok"},
  };
  for (const Case& c : cases) {
    RgbaImage image = blank(8, 8);
    for (std::size_t i = 0; i < 64; ++i) image.pixels[4 * i + 3] = static_cast<std::uint8_t>(100 + i);
    const Bytes movie = one_frame_movie(options, {{0x00, 0x00}}, &c.alpha);
    ASSERT_EQ(decode_error(movie, image), c.message) << c.name;
    // Failed cases are checked as well: pixels copied before the error stay in this picture, which
    // is decoded in place.
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(image.pixels[4 * i + 3], c.expected[i]) << c.name << " " << i;
  }
}

TEST(TfMovie, AlphaModesAndBlockAlpha) {
  // 8 x 16 at 32 bits, version 0x10001: two 8x8 blocks, a one-byte mask.
  const TfMovieOptions options{8, 16, 32, 0x10001, 50};
  // Writes the counts and then the plain bytes in the codes of the tree built from them, so the
  // decoder can rebuild the same tree. The declared length is separate from the real one, so a
  // case can make them disagree.
  auto block_alpha = [](Bytes plain, std::uint32_t declared) {
    std::array<std::uint32_t, 256> counts{};
    for (std::uint8_t b : plain) ++counts[b];
    const auto codes = *cbg_tree_codes(*build_cbg_huffman_tree(counts, CbgTreeVariant::Version2), 256);
    Bytes out{2, 0, 0, 0, 0, 0, 0, 0};  // mode 2, then D
    store_le<std::uint32_t>(out.data() + 4, declared);
    for (std::uint32_t c : counts) append_cbg_varint(out, c);
    CbgMsbBitWriter bits(out);
    for (std::uint8_t b : plain) bits.put(codes[b]);
    bits.finish();
    return out;
  };
  // The first byte is the mask that selects both blocks. They need 128 values and only 100 follow.
  Bytes values{0x03};
  for (int i = 0; i < 100; ++i) values.push_back(static_cast<std::uint8_t>(i));
  const std::vector<Bytes> no_strips{{0x00, 0x00}, {0x00, 0x00}};
  struct Case {
    const char* name;
    Bytes alpha;
    std::string message;
  };
  // The declared length counts the mask byte, so it must lie between 1 and 1 + 128 = 129 here: 0
  // and 130 are refused, while 101 passes this check and fails later for lack of values.
  const Case cases[] = {
      {"values missing", block_alpha(values, 101), "TF_Movie: alpha block values missing"},
      {"length below the mask", block_alpha({}, 0), "TF_Movie: invalid alpha block length"},
      {"length past every block", block_alpha(values, 1 + 128 + 1), "TF_Movie: invalid alpha block length"},
      {"mode 3", {3, 0, 0, 0}, "TF_Movie alpha mode 3 is not supported"},
      {"mode word cut short", {1, 0}, "TF_Movie: truncated table"},
      {"mode 1 reads LZ", {1, 0, 0, 0, 0x00, 42}, "ok"},
  };
  for (const Case& c : cases) {
    RgbaImage image = blank(8, 16);
    const Bytes movie = one_frame_movie(options, no_strips, &c.alpha);
    ASSERT_EQ(decode_error(movie, image), c.message) << c.name;
  }
  // Values missing: the first block and four rows of the second were written before the error.
  RgbaImage image = blank(8, 16);
  // 250 marks untouched alpha, since the supplied values stop at 99.
  for (std::size_t i = 0; i < 128; ++i) image.pixels[4 * i + 3] = 250;
  ASSERT_FALSE(decode_tf_movie_frame(one_frame_movie(options, no_strips, &cases[0].alpha), 0, image));
  // The first block takes 64 values and four rows of the second take 32, which makes 96. The last
  // 4 values don't fill a row of 8 and aren't written.
  for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(image.pixels[4 * i + 3], i < 96 ? i : 250) << i;
  // An alpha offset past the frame also ends the last strip there, which is reported first.
  Bytes frame = assemble_tf_movie_frame(kZeroDc, kZeroAc, no_strips, &cases[3].alpha);
  // The strip offsets fill 192 and 196, so the alpha offset follows at 200.
  store_le<std::uint32_t>(frame.data() + 192 + 8, 9999);
  EXPECT_EQ(decode_error(assemble_tf_movie(options, std::vector<Bytes>{frame}), image),
            "TF_Movie: strip offsets out of range");
}

TEST(TfMovie, ColourEqualsTheTableFormulaForEveryTriple) {
  // The literal rule: four single-precision tables computed in double, each channel
  // trunc(terms + Y + 256) - 256 in double, clamped to 0..255.
  std::array<float, 256> cr_r{}, cb_g{}, cr_g{}, cb_b{};
  for (int i = 0; i < 256; ++i) {
    const double c = i - 128;
    // The float cast is part of the rule: the term is rounded to single precision here, before the
    // sums are done in double.
    cr_r[i] = static_cast<float>(c * 1.402 + 0.5);
    cb_g[i] = static_cast<float>(c * -0.34414);
    cr_g[i] = static_cast<float>(c * -0.71414 + 0.5);
    cb_b[i] = static_cast<float>(c * 1.772 + 0.5);
  }
  auto channel = [](double v) {
    // Adding 256 first keeps the sum positive, so trunc rounds down even where the colour is below
    // zero. For y = 200 and cr = 255 red is trunc(178.554 + 200 + 256) - 256 = 378, clamped to
    // 255.
    return static_cast<std::uint8_t>(std::clamp(static_cast<long>(std::trunc(v)) - 256, 0L, 255L));
  };
  for (int y = 0; y < 256; ++y)
    for (int cb = 0; cb < 256; ++cb)
      for (int cr = 0; cr < 256; ++cr) {
        // Green adds two table terms but only one holds the 0.5, so it is rounded once. With cb =
        // cr = 128 each channel comes out as y.
        const std::array<std::uint8_t, 3> expected{channel((double{cr_r[cr]} + y) + 256),
                                                   channel((double{cr_g[cr]} + (double{cb_g[cb]} + y)) + 256),
                                                   channel((y + double{cb_b[cb]}) + 256)};
        const auto got = tf_movie_colour(static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(cb),
                                         static_cast<std::uint8_t>(cr));
        // Stops at the first mismatch and names the triple, instead of running an assertion for
        // each of the 16,777,216 combinations.
        if (got != expected) FAIL() << y << " " << cb << " " << cr;
      }
}
