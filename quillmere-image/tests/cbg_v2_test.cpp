// The version-2 body decoder: hand-made files for its edge cases (skipped strips, missing blocks,
// alpha outcomes, errors), the coefficient passes and the strip converters against their reference
// paths, the sample stage of the inverse transform, the IEEE 1180-1990 accuracy procedure on the
// transform, and our quantised coefficients against libjpeg-turbo's float DCT.

#include "quillmere-image/src/cbg_v2.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "quillmere-image/src/cbg2_encode.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"

using namespace quillmere::image;
using quillmere::platform::store_le;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::array<std::uint8_t, 128> ones() {
  std::array<std::uint8_t, 128> q{};
  q.fill(1);
  return q;
}

// A version-2 file with all-zero weights: both trees are a root over symbol 0, so every DC and AC
// symbol is one 0 bit (a DC difference of 0, an end of block) and each block costs two bits.
// `offsets` are relative to the first weight byte; strip data starts at 192 + 4 * offsets.size().
Bytes zero_weight_file(std::uint16_t width, std::uint16_t height, std::uint16_t depth,
                       const std::vector<std::uint32_t>& offsets, const Bytes& after_table) {
  Bytes file = write_cbg_v2_header(CbgImageRecord{width, height, depth}, ones(), 0x1234);
  file.resize(file.size() + 192, 0);
  for (std::uint32_t o : offsets) {
    file.resize(file.size() + 4);
    store_le<std::uint32_t>(file.data() + file.size() - 4, o);
  }
  file.insert(file.end(), after_table.begin(), after_table.end());
  return file;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One 8-wide colour strip of three blocks: mask, count 192, DC and AC bytes.
const Bytes kColourStrip{0x01, 0xC0, 0x01, 0x00, 0x00};

std::array<std::uint8_t, 4> pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(CbgV2Decode, StripsSkippedMissingOrShort) {
  // 8 x 16 at 24 bits: two strips of one block column. Strip 0 always decodes; strip 1 varies.
  const RgbaImage plain = *decode_cbg(zero_weight_file(8, 16, 24, {200, 205}, cat({kColourStrip, kColourStrip})));
  const auto grey = pixel(plain, 0, 0);  // every coefficient 0: mid grey
  EXPECT_NEAR(grey[0], 128, 1);
  EXPECT_EQ(pixel(plain, 7, 15), grey);

  struct Case {
    const char* name;
    std::vector<std::uint32_t> offsets;
    Bytes strips;
    std::array<std::uint8_t, 4> row0;  // rows 0..7
    std::array<std::uint8_t, 4> row8;  // rows 8..15
  };
  const Case cases[] = {
      {"count 0xFFFFFFFF skips the strip", {200, 205}, cat({kColourStrip, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}), grey,
       {0, 0, 0, 255}},
      // Nothing transformed: Y = Cb = Cr = 0 gives R 0, G 135, B 0.
      {"count 0 converts zero samples", {200, 205}, cat({kColourStrip, {0x01, 0x00}}), grey, {0, 135, 0, 255}},
      // Only the Y block lies below the count: Cb = Cr = 0 with Y = 128.
      {"blocks past the count stay 0", {200, 205}, cat({kColourStrip, {0x01, 0x40, 0x00, 0x00}}), grey,
       {0, 255, 0, 255}},
      // A negative offset skips its own strip and ends the one before it before its start.
      {"negative offset", {200, 0x80000000}, cat({kColourStrip, kColourStrip}), {0, 0, 0, 255}, {0, 0, 0, 255}},
      {"reversed offsets", {205, 200}, cat({kColourStrip, kColourStrip}), {0, 0, 0, 255}, grey},
      {"offset past the body", {200, 999}, cat({kColourStrip, kColourStrip}), {0, 0, 0, 255}, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    auto image = decode_cbg(zero_weight_file(8, 16, 24, c.offsets, c.strips));
    ASSERT_TRUE(image) << c.name << ": " << image.error().message;
    for (std::uint32_t y = 0; y < 16; ++y)
      for (std::uint32_t x = 0; x < 8; ++x) ASSERT_EQ(pixel(*image, x, y), y < 8 ? c.row0 : c.row8) << c.name;
  }
}

TEST(CbgV2Decode, OneStripGreyFileEndingInsideTheOffsetEntryAfterIt) {
  // 8 x 8 grey whose only strip is two bytes (mask, count 0): the file ends before a second offset
  // entry could be read. At 8 and 24 bits no entry past the strips is needed, so it decodes.
  const Bytes file = zero_weight_file(8, 8, 8, {196}, {0x01, 0x00});
  auto image = decode_cbg(file);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(pixel(*image, 3, 3), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  // Width 1, height 1: one block, only pixel (0, 0) reaches the output.
  auto one = decode_cbg(zero_weight_file(1, 1, 8, {196}, {0x01, 0x40, 0x00, 0x00}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->pixels, (Bytes{128, 128, 128, 255}));
}

TEST(CbgV2Decode, ZeroSideGivesAnEmptyPicture) {
  // A side of 0 still pads to one block; the picture has no pixels, and the alpha plane (decoded, at
  // 32 bits) has nowhere to go.
  const Bytes alpha{1, 0, 0, 0, 0x02, 77, 0x00, 0x00};
  for (const auto& [width, height] : {std::pair{0, 8}, std::pair{8, 0}, std::pair{0, 0}}) {
    auto image = decode_cbg(zero_weight_file(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 32,
                                             {200, 205}, cat({kColourStrip, alpha})));
    ASSERT_TRUE(image) << width << "x" << height << ": " << image.error().message;
    EXPECT_EQ(image->width, static_cast<std::uint32_t>(width));
    EXPECT_EQ(image->height, static_cast<std::uint32_t>(height));
    EXPECT_TRUE(image->pixels.empty());
  }
}

TEST(CbgV2Decode, AlphaOutcomes) {
  // 8 x 8 at 32 bits: one strip, then the alpha section at offset 205.
  struct Case {
    const char* name;
    std::uint32_t alpha_offset;
    Bytes alpha;
    std::vector<std::uint8_t> expected;  // alpha of pixels 0, 1, 2, ...; the rest as the last one
    const char* error;
  };
  const Case cases[] = {
      {"literal then a copy from the current pixel stops", 205, {1, 0, 0, 0, 0x02, 77, 0x00, 0x00}, {77, 0}, nullptr},
      {"literal then a copy from the left, then data ends", 205, {1, 0, 0, 0, 0x02, 77, 0x3F, 0x00}, {}, "CBG stream exhausted"},
      {"flag other than 1 is opaque", 205, {2, 0, 0, 0}, {255}, nullptr},
      {"offset outside the body is opaque", 4000, {}, {255}, nullptr},
      {"negative offset is opaque", 0xFFFFFFF0, {}, {255}, nullptr},
      {"flag cut short", 205, {1, 0}, {}, "CBG stream exhausted"},
  };
  for (const Case& c : cases) {
    auto image = decode_cbg(zero_weight_file(8, 8, 32, {200, c.alpha_offset}, cat({kColourStrip, c.alpha})));
    if (c.error) {
      ASSERT_FALSE(image) << c.name;
      EXPECT_EQ(image.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(image) << c.name << ": " << image.error().message;
    for (std::size_t i = 0; i < 64; ++i)
      ASSERT_EQ(image->pixels[4 * i + 3], c.expected[std::min(i, c.expected.size() - 1)]) << c.name << " " << i;
    EXPECT_NEAR(image->pixels[0], 128, 1) << c.name;  // colour decodes normally
  }
  // A copy from the left covers pixels 1..3 when data follows.
  auto copied = decode_cbg(zero_weight_file(8, 8, 32, {200, 205}, cat({kColourStrip, {1, 0, 0, 0, 0x02, 77, 0x3F, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00}})));
  ASSERT_FALSE(copied);  // 64 pixels need more items than given
  EXPECT_EQ(copied.error().message, "CBG stream exhausted");
}

TEST(CbgV2Decode, Errors) {
  Bytes short_prefix = zero_weight_file(8, 8, 24, {196}, kColourStrip);
  store_le<std::uint32_t>(short_prefix.data() + 0x28, 100);
  EXPECT_EQ(decode_cbg(short_prefix).error().message, "invalid CBG v2 encoded length: 100");

  auto huge = decode_cbg(zero_weight_file(8, 8, 24, {196}, {0x01, 0x81, 0x80, 0x80, 0x40}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "invalid CBG block size: 134217729");

  Bytes no_table = zero_weight_file(8, 16, 24, {}, {0x00, 0x00});
  EXPECT_EQ(decode_cbg(no_table).error().message, "CBG stream exhausted");

  Bytes checksum = zero_weight_file(8, 8, 24, {196}, kColourStrip);
  checksum[60] ^= 1;
  EXPECT_TRUE(decode_cbg(checksum).error().message.starts_with("CBG checksum mismatch"));

  // Value bits past the end of the strip: DC weights that make symbol 15 the only one.
  Bytes value_bits = zero_weight_file(8, 8, 8, {196}, {0x01, 0x40, 0x00});
  value_bits[180 + 15] = 1;
  EXPECT_EQ(decode_cbg(value_bits).error().message, "CBG stream exhausted");

  // The picture budget and the padded buffer are checked before any allocation.
  const ImageLimits small{16, 16 * 16 * 4};
  EXPECT_FALSE(decode_cbg(zero_weight_file(17, 8, 24, {196}, kColourStrip), small));
  auto padded = decode_cbg(zero_weight_file(16, 13, 24, {196, 201}, cat({kColourStrip, kColourStrip})), {16, 16 * 13 * 4});
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message, "CBG padded image of 16x16 exceeds the 832 byte picture limit");
}

namespace {

// The coefficient passes one symbol at a time through the careful reader calls: what the table fast
// path must reproduce, coefficients, errors and bits consumed alike.
ImageResult<void> reference_coefficients(const CbgV2Decoder& decoder, CbgStripBits& bits, std::uint64_t count,
                                         std::span<std::int16_t> coefficients, CbgAcRule rule) {
  std::uint32_t predictor = 0;
  for (std::uint64_t k = 0; k < count && bits.bits_left() > 0; k += 64) {
    const std::uint32_t n = QM_TRY(bits.decode_symbol(decoder.dc_tree));
    predictor += static_cast<std::uint32_t>(QM_TRY(read_cbg_signed_bits(bits, n)));
    if (k < coefficients.size()) coefficients[k] = static_cast<std::int16_t>(predictor & 0xFFFF);
  }
  bits.align_to_byte();
  for (std::uint64_t base = 0; base < count && bits.bits_left() > 0; base += 64) {
    for (unsigned p = 1; p < 64;) {
      if (rule == CbgAcRule::Lenient && bits.bits_left() == 0) break;
      const std::uint32_t s = QM_TRY(bits.decode_symbol(decoder.ac_tree));
      if (s == 0x0F) {
        p += 16;
        continue;
      }
      if (s == 0) break;
      if (p + (s & 15) > 63) {
        if (rule == CbgAcRule::Strict) return invalid("TF_Movie: AC run past the end of a block");
        break;
      }
      const std::int32_t value = QM_TRY(read_cbg_signed_bits(bits, s >> 4));
      const std::uint64_t index = base + kCbgZigzag[p + (s & 15)];
      if (index < coefficients.size()) coefficients[index] = static_cast<std::int16_t>(value);
      p += (s & 15) + 1;
    }
  }
  return {};
}

}  // namespace

TEST(CbgV2Decode, CoefficientPassesMatchTheCarefulReader) {
  // Random trees (skewed, with deep codes that need the node walk) over random bit streams of every
  // length, with counts that run past the data and past the stored coefficients, under both rules.
  std::mt19937 rng(23);
  for (int round = 0; round < 3000; ++round) {
    const auto weights = [&](std::size_t n) {
      std::vector<std::uint32_t> w(n, 0);
      const std::size_t used = 1 + rng() % n;
      for (std::size_t i = 0; i < used; ++i) w[rng() % n] = 1 + (rng() % 3 == 0 ? rng() % 100000 : rng() % 9);
      return w;
    };
    CbgV2Decoder decoder;
    decoder.dc_tree = CbgV2Tree(*build_cbg_huffman_tree(weights(16), CbgTreeVariant::Version2), CbgV2Symbols::Dc);
    decoder.ac_tree = CbgV2Tree(*build_cbg_huffman_tree(weights(176), CbgTreeVariant::Version2), CbgV2Symbols::Ac);
    Bytes data(rng() % 3 == 0 ? rng() % 16 : rng() % 2000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
    const std::uint64_t count = 64 * (rng() % 40);
    const std::size_t stored = std::min<std::size_t>(count, 64 * (rng() % 40));
    for (const CbgAcRule rule : {CbgAcRule::Lenient, CbgAcRule::Strict}) {
      std::vector<std::int16_t> fast(stored, 0), reference(stored, 0);
      CbgStripBits fast_bits(data), reference_bits(data);
      const auto got = decode_cbg_v2_coefficients(decoder, fast_bits, count, fast, rule);
      const auto want = reference_coefficients(decoder, reference_bits, count, reference, rule);
      ASSERT_EQ(got.has_value(), want.has_value()) << round;
      if (!want) {
        EXPECT_EQ(got.error().message, want.error().message) << round;
        continue;
      }
      EXPECT_EQ(fast, reference) << round;
      EXPECT_EQ(fast_bits.bits_left(), reference_bits.bits_left()) << round;
    }
  }
}

namespace {

// A strip decoder with random dequantisation tables (factors up to 20 when `fine`, else up to 255) and
// a random width of 1..most pixels, returned in `width`.
CbgV2Decoder random_strip_decoder(std::mt19937& rng, bool fine, std::size_t most, std::size_t& width) {
  CbgV2Decoder decoder;
  std::array<std::uint8_t, 128> quant{};
  for (auto& q : quant) q = static_cast<std::uint8_t>(1 + rng() % (fine ? 20 : 255));
  decoder.dequant = make_cbg_dequant_tables(quant);
  width = 1 + rng() % most;
  decoder.padded_width = static_cast<std::uint32_t>((width + 7) / 8 * 8);
  return decoder;
}

// Runs every converter this CPU has on one strip: 0 when all give the portable one's bytes, else the
// index of the first that does not. Each writes over bytes that start out as 0x5A.
std::size_t converter_disagreeing(const CbgV2Decoder& decoder, std::span<const std::int16_t> coefficients,
                                  bool colour, std::size_t rows, std::size_t width) {
  const auto converters = cbg_v2_strip_converters();
  std::vector<std::uint8_t> reference(rows * width * 4, 0x5A);
  converters[0](decoder, coefficients, colour, rows, width, reference.data());
  for (std::size_t k = 1; k < converters.size(); ++k) {
    std::vector<std::uint8_t> pixels(rows * width * 4, 0x5A);
    converters[k](decoder, coefficients, colour, rows, width, pixels.data());
    if (pixels != reference) return k;
  }
  return 0;
}

}  // namespace

TEST(CbgV2Decode, StripConvertersGiveTheSameBytes) {
  // Every converter this CPU runs against the portable one: grey and colour strips, widths that end
  // inside a block, short last strips, blocks past the stored coefficients, lone DC blocks, and
  // coefficients up to the int16 extremes so that every branch of the sample and colour stages runs.
  const auto converters = cbg_v2_strip_converters();
  ASSERT_FALSE(converters.empty());
  std::mt19937 rng(29);
  for (int round = 0; round < 400; ++round) {
    std::size_t width = 0;
    const CbgV2Decoder decoder = random_strip_decoder(rng, round % 2 == 0, 70, width);
    const bool colour = round % 5 != 0;
    const std::size_t blocks = (colour ? 3 : 1) * (decoder.padded_width / 8);
    std::vector<std::int16_t> coefficients(64 * blocks - (round % 7 == 0 ? 64 * (rng() % blocks) : 0), 0);
    const int density = round % 4;
    for (std::size_t i = 0; i < coefficients.size(); ++i) {
      if (i % 64 != 0 && (density == 0 || rng() % (density == 3 ? 1 : 4 * density) != 0)) continue;
      coefficients[i] = static_cast<std::int16_t>(rng() % 8 == 0 ? rng() : static_cast<int>(rng() % 400) - 200);
    }
    const std::size_t rows = 1 + rng() % 8;
    ASSERT_EQ(converter_disagreeing(decoder, coefficients, colour, rows, width), 0u) << "round " << round;
  }
}

TEST(CbgV2Decode, StripConvertersAgreeOnBlocksWithFewFrequencies) {
  // Blocks whose coefficients lie within a top-left corner of the given size (a wide converter may take
  // a shorter transform for them), the corners just past four rows or columns, and a lone coefficient
  // at a far edge, each against the portable converter; values up to the int16 extremes.
  struct Corner {
    int rows, columns;
  };
  const Corner corners[] = {{1, 2}, {2, 1}, {2, 2}, {3, 3}, {4, 4}, {4, 1}, {1, 4}, {4, 5}, {5, 4}, {8, 1}, {1, 8}, {8, 8}};
  std::mt19937 rng(31);
  for (const Corner corner : corners) {
    for (int round = 0; round < 60; ++round) {
      std::size_t width = 0;
      const CbgV2Decoder decoder = random_strip_decoder(rng, round % 2 == 0, 40, width);
      const bool colour = round % 3 != 0;
      std::vector<std::int16_t> coefficients(64 * (colour ? 3 : 1) * (decoder.padded_width / 8), 0);
      for (std::size_t block = 0; block < coefficients.size() / 64; ++block) {
        std::int16_t* c = coefficients.data() + 64 * block;
        for (int r = 0; r < corner.rows; ++r) {
          for (int k = 0; k < corner.columns; ++k) {
            if (rng() % 3 == 0) continue;
            c[8 * r + k] = static_cast<std::int16_t>(rng() % 16 == 0 ? rng() : static_cast<int>(rng() % 300) - 150);
          }
        }
        // The corner's far coefficient is set, so that a block just past four rows or columns is one.
        if (rng() % 2 == 0) c[8 * (corner.rows - 1) + corner.columns - 1] = static_cast<std::int16_t>(1 + rng() % 9);
      }
      const std::size_t rows = 1 + rng() % 8;
      ASSERT_EQ(converter_disagreeing(decoder, coefficients, colour, rows, width), 0u)
          << "corner " << corner.rows << "x" << corner.columns << ", round " << round;
    }
  }
}

TEST(CbgV2Decode, PortableConverterGivesTheWidestConvertersPixels) {
  // Whole pictures made by our encoder, decoded once with the portable converter forced and once with
  // the widest this CPU runs (what decode_image uses): grey, colour and alpha, widths that end inside a
  // block or leave a lone block after pairs of them, flat areas and noise, coarse to fine quantisation.
  // On a CPU without wider vectors both decodes take the portable path and the test holds trivially.
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{1, 1}, {13, 11}, {24, 9}, {61, 19}, {200, 40}};
  std::uint32_t seed = 40;
  for (const std::uint16_t depth : {8, 24, 32}) {
    for (const auto& [w, h] : sizes) {
      for (const std::uint32_t quality : {30u, 90u, 100u}) {
        const Bytes pixels = quillmere::image::testing::make_pattern(w, h, depth / 8u, ++seed);
        const auto file = encode_cbg_v2(CbgImageRecord{w, h, depth}, pixels, quality, seed);
        ASSERT_TRUE(file) << file.error().message;
        const auto reader = open_cbg_body(*file);
        ASSERT_TRUE(reader) << reader.error().message;
        const auto portable = decode_cbg_v2_body(*reader, {}, CbgV2Converter::Portable);
        const auto widest = decode_cbg_v2_body(*reader, {}, CbgV2Converter::Widest);
        ASSERT_TRUE(portable && widest);
        ASSERT_EQ(portable->pixels, widest->pixels) << depth << " " << w << "x" << h << " q" << quality;
        const auto decoded = decode_image(*file);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, *widest);
      }
    }
  }
}

TEST(CbgV2Transform, SampleStage) {
  struct Case {
    float x;
    std::uint8_t sample;
  };
  const Case cases[] = {
      {0.0f, 128},      {7.9f, 128},      {-7.9f, 127},     {-8.0f, 127},    {8.0f * 127, 255},
      {1023.9f, 255},   {1024.0f, 255},   {2047.0f, 255},   {2048.0f, 0},    {-1016.0f, 1},
      {-1017.0f, 0},    {-1e9f, 0},       {1e10f, 0},       {std::numeric_limits<float>::quiet_NaN(), 128},
      {std::numeric_limits<float>::infinity(), 0},          {-std::numeric_limits<float>::infinity(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(cbg_idct_sample(c.x), c.sample) << c.x;
  // The whole-block stage agrees with the one-value rule everywhere, edges included.
  std::mt19937 rng(9);
  for (int round = 0; round < 2000; ++round) {
    float x[64];
    std::uint8_t block[64];
    for (int i = 0; i < 64; ++i) {
      const float scale = round % 3 == 0 ? 3000.0f : round % 3 == 1 ? 5e9f : 2100.0f;
      x[i] = (static_cast<float>(rng()) / 4294967296.0f * 2 - 1) * scale;
    }
    for (int i = 0; i < 16 && round < static_cast<int>(std::size(cases)); ++i) x[i] = cases[round].x;
    cbg_idct_samples(x, block);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], cbg_idct_sample(x[i])) << x[i];
  }
  // The decoder's last scale factor is one unit in the last place above the encoder's.
  std::uint32_t f63 = 0, g63 = 0;
  std::memcpy(&f63, &cbg_idct_scale_factors()[63], 4);
  std::memcpy(&g63, &cbg_fdct_scale_factors()[63], 4);
  EXPECT_EQ(f63, 0x3D9BE50Du);
  EXPECT_EQ(g63, 0x3D9BE50Cu);
}

namespace {

// The transform written out one column and one row at a time, with the shortcut for columns whose
// AC inputs are zero: what the lane-parallel transform must reproduce bit for bit.
void scalar_pass(const float* in, std::size_t in_step, float* out, std::size_t out_step) {
  const float c0 = in[0], c1 = in[in_step], c2 = in[2 * in_step], c3 = in[3 * in_step];
  const float c4 = in[4 * in_step], c5 = in[5 * in_step], c6 = in[6 * in_step], c7 = in[7 * in_step];
  const float t10 = c0 + c4, t11 = c0 - c4, t13 = c2 + c6;
  const float t12 = (c2 - c6) * 1.414213562f - t13;
  const float e0 = t10 + t13, e3 = t10 - t13, e1 = t11 + t12, e2 = t11 - t12;
  const float z13 = c5 + c3, z10 = c5 - c3, z11 = c1 + c7, z12 = c1 - c7;
  const float o7 = z11 + z13;
  const float z5 = (z10 + z12) * 1.847759065f;
  const float o6 = (z10 * -2.613125930f + z5) - o7;
  const float o5 = (z11 - z13) * 1.414213562f - o6;
  const float o4 = (z12 * 1.082392200f - z5) + o5;
  const float outputs[8] = {e0 + o7, e1 + o6, e2 + o5, e3 - o4, e3 + o4, e2 - o5, e1 - o6, e0 - o7};
  for (std::size_t k = 0; k < 8; ++k) out[k * out_step] = outputs[k];
}

void scalar_idct(const float* in, float* out) {
  float workspace[64];
  for (std::size_t column = 0; column < 8; ++column) {
    const float* c = in + column;
    if (c[8] == 0 && c[16] == 0 && c[24] == 0 && c[32] == 0 && c[40] == 0 && c[48] == 0 && c[56] == 0) {
      for (std::size_t r = 0; r < 8; ++r) workspace[r * 8 + column] = c[0];
      continue;
    }
    scalar_pass(c, 8, workspace + column, 8);
  }
  for (std::size_t r = 0; r < 8; ++r) scalar_pass(workspace + r * 8, 1, out + r * 8, 1);
}

}  // namespace

TEST(CbgV2Transform, LaneParallelTransformIsBitExact) {
  std::mt19937 rng(5);
  const std::array<float, 64>& scale = cbg_idct_scale_factors();
  for (int b = 0; b < 20000; ++b) {
    float in[64];
    const int density = b % 4;  // from a lone DC to every coefficient set
    for (int i = 0; i < 64; ++i) {
      const bool set = i == 0 || density == 3 || (density > 0 && rng() % (density == 1 ? 16 : 3) == 0);
      const int q = 1 + static_cast<int>(rng() % 60);
      in[i] = set ? static_cast<float>(static_cast<int>(rng() % 2047) - 1023) * (static_cast<float>(q) * scale[i]) : 0.0f;
    }
    float ours[64], reference[64];
    cbg_idct_8x8_float(in, ours);
    scalar_idct(in, reference);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(std::bit_cast<std::uint32_t>(ours[i] + 0.0f), std::bit_cast<std::uint32_t>(reference[i] + 0.0f)) << b << " " << i;
    // A lone DC coefficient comes out unchanged everywhere (the decoder's flat-block path relies on it).
    if (density == 0) {
      for (int i = 0; i < 64; ++i) ASSERT_EQ(ours[i], in[0]) << b << " " << i;
    }
  }
}

namespace {

// The random generator of the IEEE 1180-1990 procedure, with its 32-bit arithmetic.
class Ieee1180Random {
public:
  long next(long low, long high) {
    state_ = state_ * 1103515245u + 12345u;
    const std::uint32_t i = state_ & 0x7FFFFFFEu;
    double x = static_cast<double>(i) / static_cast<double>(0x7FFFFFFF);
    x *= static_cast<double>(low + high + 1);
    return static_cast<long>(x) - low;
  }

private:
  std::uint32_t state_ = 1;
};

// basis[f][p] = C(f) cos((2p + 1) f pi / 16), C(0) = sqrt(1/2).
const std::array<std::array<double, 8>, 8>& basis() {
  static const auto table = [] {
    std::array<std::array<double, 8>, 8> t{};
    for (int f = 0; f < 8; ++f)
      for (int p = 0; p < 8; ++p)
        t[f][p] = (f == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * p + 1) * f * std::numbers::pi / 16.0);
    return t;
  }();
  return table;
}

// Separable double-precision transforms, index row * 8 + column (row = vertical frequency).
// forward: out[v][u] = 1/4 sum in[y][x] b[u][x] b[v][y]; inverse: out[y][x] = 1/4 sum in[v][u] b[u][x] b[v][y].
void reference_transform(const double* in, double* out, bool forward) {
  const auto& b = basis();
  double rows[64];
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) {
      double sum = 0;
      for (int j = 0; j < 8; ++j) sum += in[r * 8 + j] * (forward ? b[k][j] : b[j][k]);
      rows[r * 8 + k] = sum;
    }
  for (int k = 0; k < 8; ++k)
    for (int c = 0; c < 8; ++c) {
      double sum = 0;
      for (int j = 0; j < 8; ++j) sum += rows[j * 8 + c] * (forward ? b[k][j] : b[j][k]);
      out[k * 8 + c] = sum / 4;
    }
}

long round_clip(double v, long low, long high) { return std::clamp<long>(std::lround(v), low, high); }

}  // namespace

TEST(CbgV2Transform, PassesIeee1180Accuracy) {
  // The procedure: random pixel blocks in -L..H, reference forward DCT rounded to integers in
  // -2048..2047, then the reference and the tested inverse transform, both rounded to integers in
  // -256..255, over 10,000 blocks for each range and for the negated data. The tested transform is
  // ours with the unit quantiser: coefficient * F[i], then our result / 8 rounded to nearest. (The
  // format's sample stage truncates instead of rounding; that stage is the format's, not the
  // transform's, and SampleStage above pins it.)
  const std::array<float, 64>& scale = cbg_idct_scale_factors();
  struct Range {
    long low, high;
  };
  for (Range range : {Range{256, 255}, Range{5, 5}, Range{300, 300}}) {
    for (int sign : {1, -1}) {
      Ieee1180Random rng;
      std::array<double, 64> sum{}, sum_squares{};
      long peak = 0;
      constexpr int kBlocks = 10000;
      for (int b = 0; b < kBlocks; ++b) {
        double block[64], coefficients[64], reference[64];
        for (double& v : block) v = static_cast<double>(rng.next(range.low, range.high) * sign);
        reference_transform(block, coefficients, true);
        for (double& c : coefficients) c = static_cast<double>(round_clip(c, -2048, 2047));
        reference_transform(coefficients, reference, false);
        float dequantised[64], ours[64];
        for (int i = 0; i < 64; ++i) dequantised[i] = static_cast<float>(coefficients[i]) * scale[i];
        cbg_idct_8x8_float(dequantised, ours);
        for (int i = 0; i < 64; ++i) {
          const long error = round_clip(ours[i] / 8.0, -256, 255) - round_clip(reference[i], -256, 255);
          peak = std::max(peak, std::labs(error));
          sum[i] += static_cast<double>(error);
          sum_squares[i] += static_cast<double>(error * error);
        }
      }
      const std::string label = "range -" + std::to_string(range.low) + ".." + std::to_string(range.high) +
                                (sign < 0 ? " negated" : "");
      EXPECT_LE(peak, 1) << label;
      double total = 0, total_squares = 0;
      for (int i = 0; i < 64; ++i) {
        EXPECT_LE(sum_squares[i] / kBlocks, 0.06) << label << " pixel " << i;
        EXPECT_LE(std::fabs(sum[i] / kBlocks), 0.015) << label << " pixel " << i;
        total += sum[i];
        total_squares += sum_squares[i];
      }
      EXPECT_LE(total_squares / (64.0 * kBlocks), 0.02) << label;
      EXPECT_LE(std::fabs(total / (64.0 * kBlocks)), 0.0015) << label;
    }
  }
  // All-zero input gives all-zero output.
  float zero[64] = {}, out[64];
  cbg_idct_8x8_float(zero, out);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

namespace {

struct JpegCoefficients {
  std::vector<std::int16_t> blocks;  // block after block, row-major, natural order inside
  std::array<std::uint16_t, 64> quant{};
};

// The quantised coefficients of a one-component JPEG, read back without decoding pixels.
std::optional<JpegCoefficients> read_jpeg_coefficients(const Bytes& file) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr error{};
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  JpegCoefficients out;
  const jpeg_component_info& component = cinfo.comp_info[0];
  for (int i = 0; i < 64; ++i) out.quant[i] = component.quant_table->quantval[i];
  for (JDIMENSION row = 0; row < component.height_in_blocks; ++row) {
    JBLOCKARRAY blocks = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[0], row, 1, FALSE);
    for (JDIMENSION column = 0; column < component.width_in_blocks; ++column)
      for (int i = 0; i < 64; ++i) out.blocks.push_back(blocks[0][column][i]);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

}  // namespace

TEST(CbgV2Transform, GreyCoefficientsMatchLibjpegTurboFloatDct) {
  // libjpeg-turbo's float DCT is the same AAN arrangement, so our grey coefficients equal its
  // coefficients for the same table except at rounding boundaries. libjpeg-turbo quantises in single
  // precision: it adds 16384.5 to the scaled value as a float, whose unit at 16384 is 1/512, so a
  // scaled value within about 1e-3 below x.5 rounds up there while the format (which quantises in
  // double) rounds it down. Its constants are also single-precision and its divisors come from
  // 9-digit scale factors, which moves values by a few units in the last place. Measured on this
  // picture: 15 of 18,432 coefficients differ, each by one step, each within 4e-4 of x.5. The test
  // checks exactly that: every difference is one step and sits within 1e-3 of a boundary.
  if (!quillmere::image::testing::run_command("command -v cjpeg >/dev/null 2>&1")) GTEST_SKIP() << "cjpeg is not installed";
  const std::filesystem::path dir = quillmere::image::testing::scratch_folder("cjpeg-float");
  constexpr std::uint32_t kWidth = 64, kHeight = 48;  // whole blocks: libjpeg pads by edge copies, we by black
  Bytes grey(kWidth * kHeight);
  std::mt19937 rng(11);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x)
      grey[y * kWidth + x] = static_cast<std::uint8_t>(std::clamp<int>(
          static_cast<int>(128 + 90 * std::sin(x * 0.3) * std::cos(y * 0.2) + (x > 30 ? 40 : 0)) + static_cast<int>(rng() % 21) - 10, 0, 255));
  std::string pgm = "P5\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
  Bytes pgm_bytes(pgm.begin(), pgm.end());
  pgm_bytes.insert(pgm_bytes.end(), grey.begin(), grey.end());
  quillmere::image::testing::write_file(dir / "in.pgm", pgm_bytes);

  CbgV2Picture picture{kWidth, kHeight, 1, grey};
  std::vector<std::uint32_t> columns(kWidth / 8);
  for (std::uint32_t j = 0; j < columns.size(); ++j) columns[j] = j;
  std::size_t compared = 0, differing = 0;
  for (std::uint32_t quality : {5u, 30u, 50u, 75u, 90u, 100u}) {
    const auto quant = cbg_v2_quant_tables(quality);
    const auto reciprocals = cbg_v2_reciprocals(quant);
    {
      std::ofstream table(dir / "table.txt");
      for (int i = 0; i < 64; ++i) table << int{quant[i]} << (i % 8 == 7 ? "\n" : " ");
    }
    // Quality 50 leaves the given table unscaled.
    const std::string command = "cd '" + dir.string() + "' && cjpeg -grayscale -dct float -quality 50 -qtables table.txt"
                                " -outfile out.jpg in.pgm";
    ASSERT_TRUE(quillmere::image::testing::run_command(command)) << command;
    auto theirs = read_jpeg_coefficients(quillmere::image::testing::read_file(dir / "out.jpg"));
    ASSERT_TRUE(theirs);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(theirs->quant[i], quant[i]) << quality;
    ASSERT_EQ(theirs->blocks.size(), std::size_t{kWidth} * kHeight);
    for (std::uint32_t strip = 0; strip < kHeight / 8; ++strip) {
      const std::vector<std::int16_t> ours = cbg_v2_strip_coefficients(picture, strip, columns, reciprocals);
      for (std::uint32_t j = 0; j < columns.size(); ++j) {
        float unquantised[64];
        cbg_fdct_8x8_float(grey.data() + strip * 8 * kWidth + j * 8, kWidth, unquantised);
        for (int i = 0; i < 64; ++i) {
          const int a = ours[j * 64 + i];
          const int b = theirs->blocks[(strip * columns.size() + j) * 64 + i];
          ++compared;
          if (a == b) continue;
          ++differing;
          const double scaled = static_cast<double>(unquantised[i]) * reciprocals[i];
          const double from_boundary = std::fabs(scaled - std::floor(scaled) - 0.5);
          EXPECT_EQ(std::abs(a - b), 1) << "quality " << quality << " strip " << strip << " block " << j << " index " << i;
          EXPECT_LT(from_boundary, 1e-3) << "quality " << quality << " index " << i << ": " << scaled << " ours " << a
                                         << " theirs " << b;
        }
      }
    }
  }
  std::printf("coefficients compared %zu, differing %zu\n", compared, differing);
  EXPECT_LE(differing * 500, compared);  // rare: at most one in five hundred
}
