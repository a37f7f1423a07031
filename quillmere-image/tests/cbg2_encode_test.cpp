// The version-2 encoder: round trips through the decoder, the quality tables, the symbol coding rules,
// the alpha plane's LZ search and the files that used to come out undecodable.

#include "quillmere-image/src/cbg2_encode.hpp"

#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/cbg_v2.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/src/raw_image.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"

using namespace quillmere::image;
using quillmere::image::testing::make_pattern;
using quillmere::platform::load_le;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A smooth picture with an edge: what a lossy coder meets in practice (make_pattern's noise is not).
Bytes smooth_picture(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(std::size_t{width} * height * bytes_per_pixel);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (std::uint32_t c = 0; c < bytes_per_pixel; ++c) {
        int v = static_cast<int>(x * 5 + y * 3 + c * 60 + seed % 40) % 256;
        if (x > width / 2) v = 255 - v;
        if (c == 3) v = (x / 3 + y) % 7 == 0 ? 0 : 255;  // alpha: runs and cuts
        out[(std::size_t{y} * width + x) * bytes_per_pixel + c] = static_cast<std::uint8_t>(v + rng() % 3);
      }
  return out;
}

struct Strip {
  std::size_t offset;  // in the file
  std::size_t size;
};

// The strips of a file the encoder wrote (offsets table right after the 192 weights).
std::vector<Strip> strips_of(const Bytes& file, std::uint32_t nrows, bool alpha) {
  CbgCursor cursor{file, 180};
  EXPECT_TRUE(read_cbg_varints(cursor, 192));
  std::vector<std::size_t> offsets;
  for (std::uint32_t i = 0; i < nrows + (alpha ? 1 : 0); ++i) offsets.push_back(180 + *read_cbg_u32(cursor));
  std::vector<Strip> out;
  for (std::uint32_t i = 0; i < nrows; ++i)
    out.push_back({offsets[i], (i + 1 < offsets.size() ? offsets[i + 1] : file.size()) - offsets[i]});
  return out;
}

int max_colour_error(const RgbaImage& decoded, const Bytes& source, std::uint32_t bytes_per_pixel) {
  int worst = 0;
  for (std::size_t i = 0; i < std::size_t{decoded.width} * decoded.height; ++i) {
    const std::uint8_t* d = decoded.pixels.data() + 4 * i;
    const std::uint8_t* s = source.data() + bytes_per_pixel * i;
    if (bytes_per_pixel == 1) {
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(d[c] - s[0]));
    } else {
      worst = std::max({worst, std::abs(d[0] - s[2]), std::abs(d[1] - s[1]), std::abs(d[2] - s[0])});
    }
  }
  return worst;
}

}  // namespace

TEST(CbgEncodeV2, QualityHundredRoundTrip) {
  // Bound measured over smooth pictures and pure noise: at quality 100 every channel is within 5 of
  // the source in colour and within 2 in grey. Grey loses only the transform's rounding (the sample
  // stage truncates x / 8 instead of rounding it); colour adds the YCbCr round trip on top.
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{1, 1}, {8, 8}, {13, 11}, {40, 17}, {64, 24}, {3, 30}};
  std::uint32_t seed = 1;
  for (std::uint16_t depth : {8, 24, 32}) {
    for (auto [w, h] : sizes) {
      Bytes pixels = smooth_picture(w, h, depth / 8, ++seed);
      if (w == 40) pixels = make_pattern(w, h, depth / 8, seed);  // with noise
      auto file = encode_cbg_v2(CbgImageRecord{w, h, depth}, pixels, 100, seed * 7919);
      ASSERT_TRUE(file) << depth << " " << w << "x" << h << ": " << file.error().message;
      auto decoded = decode_image(*file);
      ASSERT_TRUE(decoded) << depth << " " << w << "x" << h << ": " << decoded.error().message;
      ASSERT_EQ(decoded->width, w);
      ASSERT_EQ(decoded->height, h);
      EXPECT_LE(max_colour_error(*decoded, pixels, depth / 8), depth == 8 ? 2 : 5) << depth << " " << w << "x" << h;
      for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        const std::uint8_t expected_alpha = depth == 32 ? pixels[4 * i + 3] : 255;
        ASSERT_EQ(decoded->pixels[4 * i + 3], expected_alpha) << depth << " " << w << "x" << h << " pixel " << i;
      }
    }
  }
}

TEST(CbgEncodeV2, LowerQualitiesDecodeWithGrowingError) {
  const Bytes pixels = smooth_picture(48, 32, 3, 5);
  int previous = 0;
  for (std::uint32_t quality : {100u, 75u, 30u}) {
    auto file = encode_cbg_v2(CbgImageRecord{48, 32, 24}, pixels, quality, 1);
    ASSERT_TRUE(file);
    auto decoded = decode_image(*file);
    ASSERT_TRUE(decoded);
    const int error = max_colour_error(*decoded, pixels, 3);
    EXPECT_GE(error, previous) << quality;
    previous = error;
  }
  EXPECT_GT(previous, 5);
}

TEST(CbgEncodeV2, QualityTables) {
  const std::array<std::uint8_t, 128> fifty = cbg_v2_quant_tables(50);
  const std::uint8_t luminance_k1[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                         14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                         18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                         49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  const std::uint8_t chrominance_k2_top[4][4] = {{17, 18, 24, 47}, {18, 21, 26, 66}, {24, 26, 56, 99}, {47, 66, 99, 99}};
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(fifty[i], luminance_k1[i]) << i;
    const std::size_t r = i / 8, c = i % 8;
    EXPECT_EQ(fifty[64 + i], r < 4 && c < 4 ? chrominance_k2_top[r][c] : 99) << i;
  }
  for (std::uint8_t q : cbg_v2_quant_tables(100)) EXPECT_EQ(q, 1);
  for (std::uint8_t q : cbg_v2_quant_tables(0)) EXPECT_EQ(q, 255);
  // 49 and 50 sit on either side of the formula switch: 255 - (255 - 16) * 0.98 = 20.78 -> 20.
  EXPECT_EQ(cbg_v2_quant_tables(49)[0], 20);
  EXPECT_EQ(cbg_v2_quant_tables(75)[0], 8);  // 16 * 0.5
  EXPECT_EQ(cbg_v2_quant_tables(90)[1], 2);  // trunc(11 * 0.2)
  EXPECT_EQ(cbg_v2_quant_tables(99)[2], 1);  // trunc(10 * 0.02) = 0, raised to 1
}

TEST(CbgEncodeV2, UniformGreyCostsTwoBitsPerBlock) {
  // R = G = B = 128 quantises every coefficient to 0: only DC symbol 0 and end-of-block occur, both
  // trees are a root with one child, and each block codes as two 0 bits.
  for (std::uint16_t depth : {24, 32}) {
    const std::uint16_t w = 64, h = 16;
    Bytes pixels(std::size_t{w} * h * depth / 8, 128);
    auto file = encode_cbg_v2(CbgImageRecord{w, h, depth}, pixels, 50, 3);
    ASSERT_TRUE(file);
    CbgCursor cursor{*file, 180};
    const auto weights = *read_cbg_varints(cursor, 192);
    for (std::size_t i = 0; i < weights.size(); ++i)
      EXPECT_EQ(weights[i], i == 0 ? 2u * 3 * 8 : i == 16 ? 2u * 3 * 8 : 0u) << i;
    for (const Strip& strip : strips_of(*file, 2, depth == 32)) {
      // mask (1 byte), count 1536 (2 varint bytes), 24 DC bits, 24 AC bits, all zero
      const std::size_t size = 1 + 2 + 3 + 3;
      ASSERT_GE(strip.size, size);
      EXPECT_EQ((*file)[strip.offset], 0xFF);
      for (std::size_t k = 3; k < size; ++k) EXPECT_EQ((*file)[strip.offset + k], 0) << k;
    }
    auto decoded = decode_image(*file);
    ASSERT_TRUE(decoded);
    for (std::size_t i = 0; i < decoded->pixels.size(); i += 4) {
      ASSERT_NEAR(decoded->pixels[i], 128, 1);
      ASSERT_NEAR(decoded->pixels[i + 1], 128, 1);
      ASSERT_NEAR(decoded->pixels[i + 2], 128, 1);
    }
  }
}

TEST(CbgEncodeV2, ZeroRunsSkipsAndEndOfBlock) {
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned, std::int16_t>> values;  // zig-zag position, value
    std::uint32_t skips;                                    // 0x0F symbols
    std::uint32_t end_of_block;                             // 0x00 symbols
  };
  const Case cases[] = {
      {"all zero", {}, 0, 1},
      {"last position set", {{63, 5}}, 3, 0},  // 62 zeros: three skips and a run of 14
      {"run of 16", {{17, 1}}, 1, 1},
      {"run of 32", {{33, -1}}, 2, 1},
      {"run of 48", {{49, 2}}, 3, 1},
      {"skips pending at the end", {{1, 3}}, 0, 1},
      {"run of 15", {{16, 1}}, 0, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::int16_t> block(64, 0);
    for (auto [position, value] : c.values) block[kCbgZigzag[position]] = value;
    CbgV2SymbolCounts counts;
    count_cbg_v2_symbols(block, counts);
    EXPECT_EQ(counts.ac[0x0F], c.skips) << c.name;
    EXPECT_EQ(counts.ac[0x00], c.end_of_block) << c.name;
    // The codes decode back to the same block.
    const CbgV2Codes codes = *cbg_v2_codes(counts);
    const Bytes bytes = *write_cbg_v2_strip_codes(block, codes);
    CbgV2Decoder decoder;
    decoder.dc_tree = CbgV2Tree(*build_cbg_huffman_tree(counts.dc, CbgTreeVariant::Version2), CbgV2Symbols::Dc);
    decoder.ac_tree = CbgV2Tree(*build_cbg_huffman_tree(counts.ac, CbgTreeVariant::Version2), CbgV2Symbols::Ac);
    std::vector<std::int16_t> back(64, 0);
    CbgStripBits bits(bytes);
    ASSERT_TRUE(decode_cbg_v2_coefficients(decoder, bits, 64, back, CbgAcRule::Strict)) << c.name;
    EXPECT_EQ(back, block) << c.name;
  }
}

TEST(CbgEncodeV2, AlphaNeverCopiesFromTheCurrentPixel) {
  // 16 x 8 at 32 bits. With alpha 255 everywhere: one literal, then one copy from the left neighbour.
  {
    Bytes pixels(16 * 8 * 4, 255);
    auto file = encode_cbg_v2(CbgImageRecord{16, 8, 32}, pixels, 90, 1);
    ASSERT_TRUE(file);
    const Bytes plane(16 * 8, 255);
    const Bytes lz = encode_cbg_v2_lz_alpha(plane, 16);
    // control 0b10, literal 255, copy of 127 pixels: (127 - 3) << 9 | dy 0 | dx -1
    EXPECT_EQ(lz, (Bytes{0x02, 0xFF, 0x3F, 0xF8}));
  }
  // First row 0..15, other rows 200: a copy from dy = -1, dx = pw would read the pixel being written.
  // Such a copy is never offered, so the picture encodes and its alpha comes back exactly; likewise
  // for every padded width up to 24 with random alpha.
  Bytes pixels(16 * 8 * 4, 200);
  for (std::uint8_t x = 0; x < 16; ++x) pixels[4 * x + 3] = x;
  std::vector<std::pair<std::uint16_t, Bytes>> pictures{{16, pixels}};
  std::mt19937 rng(77);
  for (std::uint16_t w : {1, 7, 8, 9, 20, 24}) {
    Bytes random(std::size_t{w} * 10 * 4);
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i % 4 == 3 ? rng() % 3 * 100 : rng());
    pictures.emplace_back(w, random);
  }
  for (const auto& [w, picture] : pictures) {
    const std::uint16_t h = static_cast<std::uint16_t>(picture.size() / 4 / w);
    auto file = encode_cbg_v2(CbgImageRecord{w, h, 32}, picture, 80, 5);
    ASSERT_TRUE(file) << w << ": " << file.error().message;
    auto decoded = decode_image(*file);
    ASSERT_TRUE(decoded);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
      ASSERT_EQ(decoded->pixels[4 * i + 3], picture[4 * i + 3]) << w << " pixel " << i;
  }
}

TEST(CbgEncodeV2, EveryFileDecodesTinyOnesIncluded) {
  // At 8 and 24 bits the file holds one strip offset per strip and nothing after; the decoder does
  // not ask for the entry past them, so a single-strip file ending right after its strip decodes.
  for (std::uint16_t depth : {8, 24, 32}) {
    for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{8, 8}, {1, 1}, {0, 0}, {0, 3}, {5, 0}}) {
      const Bytes pixels(std::size_t{w} * h * depth / 8, 90);
      auto file = encode_cbg_v2(CbgImageRecord{w, h, depth}, pixels, 100, 2);
      ASSERT_TRUE(file) << depth << " " << w << "x" << h;
      const auto strips = strips_of(*file, 1, depth == 32);
      if (depth != 32) {
        EXPECT_EQ(strips[0].offset + strips[0].size, file->size());
      }
      auto decoded = decode_image(*file);
      ASSERT_TRUE(decoded) << depth << " " << w << "x" << h << ": " << decoded.error().message;
      EXPECT_EQ(decoded->width, w);
      EXPECT_EQ(decoded->height, h);
    }
  }
}

TEST(CbgEncodeV2, HeaderLayoutAndOffsets) {
  const Bytes pixels = make_pattern(20, 20, 4, 1);
  const Bytes file = *encode_cbg_v2(CbgImageRecord{20, 20, 32, 2, 1, 0x0A0B0C0D}, pixels, 60, 0xCAFEF00D);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(file.data()), 16), std::string_view("CompressedBG___\0", 16));
  EXPECT_EQ(load_le<std::uint16_t>(file.data() + 0x10), 20);
  EXPECT_EQ(load_le<std::uint16_t>(file.data() + 0x14), 32);
  EXPECT_EQ(load_le<std::uint16_t>(file.data() + 0x18), 2);
  EXPECT_EQ(load_le<std::uint32_t>(file.data() + 0x1C), 0x0A0B0C0Du);
  EXPECT_EQ(load_le<std::uint32_t>(file.data() + 0x20), 0u);
  EXPECT_EQ(load_le<std::uint32_t>(file.data() + 0x24), 0xCAFEF00Du);
  EXPECT_EQ(load_le<std::uint32_t>(file.data() + 0x28), 132u);
  EXPECT_EQ(load_le<std::uint16_t>(file.data() + 0x2E), 2);
  CbgBodyReader reader = *open_cbg_body(file);
  const Bytes prefix = *unscramble_cbg_weights(reader);
  const auto quant = cbg_v2_quant_tables(60);
  EXPECT_EQ(Bytes(prefix.begin(), prefix.begin() + 128), Bytes(quant.begin(), quant.end()));
  EXPECT_EQ(load_le<std::uint32_t>(prefix.data() + 128), 180u);
  // 32 bits: three strips and the alpha offset, which points at the u32 1 of the alpha section.
  CbgCursor cursor{file, 180};
  ASSERT_TRUE(read_cbg_varints(cursor, 192));
  std::uint32_t offsets[4];
  for (auto& o : offsets) o = *read_cbg_u32(cursor);
  EXPECT_EQ(180 + offsets[0], cursor.pos);
  EXPECT_EQ(load_le<std::uint32_t>(file.data() + 180 + offsets[3]), 1u);
}

TEST(CbgEncodeV2, RefusesBadInput) {
  EXPECT_EQ(encode_cbg_v2(CbgImageRecord{4, 4, 16}, Bytes(32), 50, 0).error().message, "CBG v2 bpp 16 is not supported");
  EXPECT_FALSE(encode_cbg_v2(CbgImageRecord{4, 4, 24}, Bytes(48), 101, 0));
  EXPECT_FALSE(encode_cbg_v2(CbgImageRecord{4, 4, 24}, Bytes(47), 50, 0));
  EXPECT_FALSE(encode_cbg_v2(CbgImageRecord{20000, 1, 8}, Bytes(20000), 50, 0));
}

TEST(CbgEncodeV2, RawImageOfVersionTwo) {
  // 24 bits: widened to 32 (fourth byte 0, header depth 32 and format hint 7), like the other paths.
  const Bytes rgb = smooth_picture(9, 5, 3, 3);
  const Bytes file24 = *encode_cbg_v2(CbgImageRecord{9, 5, 24, 1}, rgb, 100, 9);
  const Bytes raw24 = *decode_cbg_to_raw_image(file24);
  ASSERT_EQ(raw24.size(), 16u + 9 * 5 * 4);
  EXPECT_EQ(load_le<std::uint16_t>(raw24.data() + 4), 32);
  EXPECT_EQ(load_le<std::uint16_t>(raw24.data() + 8), 7);
  const RgbaImage picture = *decode_image(file24);
  for (std::size_t i = 0; i < 45; ++i) {
    EXPECT_EQ(raw24[16 + 4 * i], picture.pixels[4 * i + 2]);
    EXPECT_EQ(raw24[16 + 4 * i + 2], picture.pixels[4 * i]);
    EXPECT_EQ(raw24[16 + 4 * i + 3], 0);
  }
  // 8 bits: one grey byte per pixel.
  const Bytes grey = smooth_picture(9, 5, 1, 4);
  const Bytes raw8 = *decode_cbg_to_raw_image(*encode_cbg_v2(CbgImageRecord{9, 5, 8}, grey, 100, 9));
  ASSERT_EQ(raw8.size(), 16u + 45);
  EXPECT_EQ(load_le<std::uint16_t>(raw8.data() + 4), 8);
}
