// The version-1 encoder: lossless round trips through decode_image, and the coding steps' examples.

#include "quillmere-image/src/cbg_encode.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"

using namespace quillmere::image;
using quillmere::image::testing::expected_rgba;
using quillmere::image::testing::make_pattern;
using Bytes = std::vector<std::uint8_t>;

// Sends pictures through encode_cbg_v1 and back through decode_image, then compares the RGBA
// result with expected_rgba for the same source pixels. Later tests pin down what a round trip
// alone would let drift: the header bytes, where runs are split, how Huffman ties break and which
// inputs are refused. The tests share no state, and the random generator has a fixed seed, so a
// failing case comes back on the next run.
TEST(CbgEncodeV1, RoundTripsLosslesslyAtEveryDepth) {
  std::mt19937 rng(20240611);
  // Edge shapes for prediction: 1x1 has no neighbours, 5x1 has no row above, and 1x40 has no pixel
  // to the left.
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{1, 1}, {3, 5}, {7, 2}, {13, 11}, {1, 40}, {64, 3}, {5, 1}};
  for (std::uint16_t depth : {8, 16, 24, 32}) {
    for (auto [w, h] : sizes) {
      const std::uint32_t key = rng();
      const Bytes pixels = make_pattern(w, h, depth / 8, rng());
      auto file = encode_cbg_v1(CbgImageRecord{w, h, depth, 2, 1, 0xDEADBEEF}, pixels, key);
      ASSERT_TRUE(file) << file.error().message;
      auto decoded = decode_image(*file);
      ASSERT_TRUE(decoded) << depth << " " << w << "x" << h << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, expected_rgba(w, h, depth, pixels)) << depth << " " << w << "x" << h << " key " << key;
    }
  }
  // A random size and content, including noise everywhere.
  for (int i = 0; i < 8; ++i) {
    const auto w = static_cast<std::uint16_t>(1 + rng() % 50);
    const auto h = static_cast<std::uint16_t>(1 + rng() % 50);
    // Four bytes per pixel for depth 32; widening to size_t first keeps the product out of int
    // arithmetic.
    Bytes pixels(std::size_t{w} * h * 4);
    for (auto& b : pixels) b = static_cast<std::uint8_t>(rng());
    auto decoded = decode_image(*encode_cbg_v1(CbgImageRecord{w, h, 32}, pixels, rng()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, expected_rgba(w, h, 32, pixels));
  }
}

TEST(CbgEncodeV1, WritesTheHeaderAndRecord) {
  const Bytes pixels = make_pattern(4, 2, 4, 1);
  const Bytes file = *encode_cbg_v1(CbgImageRecord{4, 2, 32, 7, 1, 0x01020304}, pixels, 0x55AA55AA);
  // The explicit length keeps the closing NUL, which a view built from the bare literal would
  // drop, leaving 15 bytes instead of 16.
  const std::string_view magic("CompressedBG___\0", 16);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 16), Bytes(magic.begin(), magic.end()));
  // Little-endian layout: width and height take two bytes, depth takes four, then come two 16-bit
  // fields and one of 32 bits, so 0x01020304 is stored as 4, 3, 2, 1.
  const Bytes record{4, 0, 2, 0, 32, 0, 0, 0, 7, 0, 1, 0, 4, 3, 2, 1};
  EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 32), record);
  EXPECT_EQ(quillmere::platform::load_le<std::uint32_t>(file.data() + 0x24), 0x55AA55AAu);
  EXPECT_EQ(quillmere::platform::load_le<std::uint16_t>(file.data() + 0x2E), 1u);
}

TEST(CbgEncodeV1, ZeroRunCodingExamples) {
  struct Case {
    Bytes residuals;
    Bytes stream;
  };
  // Streams begin with a copy run, so leading zeros need an empty one (00) first. A lone zero
  // between literals stays in the copy run: 03 07 00 09 is a byte shorter than 01 07 01 01 09. A
  // trailing zero does become a zero run. 200 is 0x48 + 128, hence the length bytes C8 01.
  const Case cases[] = {
      {{0x00, 0x00, 0x05}, {0x00, 0x02, 0x01, 0x05}},
      {{0x07, 0x00, 0x09}, {0x03, 0x07, 0x00, 0x09}},
      {{0x07, 0x00}, {0x01, 0x07, 0x01}},
      {{}, {}},
      {{0x00}, {0x00, 0x01}},
      {Bytes(200, 0), {0x00, 0xC8, 0x01}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_cbg_zero_runs(c.residuals), c.stream);
    Bytes back(c.residuals.size(), 0);
    expand_cbg_zero_runs(c.stream, back);
    EXPECT_EQ(back, c.residuals);
  }
}

TEST(CbgEncodeV1, EmptyPictureAndSingleSymbol) {
  // Width 0: the header, 256 zero weights (scrambled) and no code bytes.
  const Bytes empty = *encode_cbg_v1(CbgImageRecord{0, 5, 24}, Bytes{}, 99);
  EXPECT_EQ(empty.size(), 48u + 256u);
  EXPECT_EQ(quillmere::platform::load_le<std::uint32_t>(empty.data() + 0x20), 0u);
  auto decoded = decode_image(empty);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_TRUE(decoded->pixels.empty());

  // A 1x1 grey pixel of value 1 codes to the stream 01 01: one symbol value, code "0", one byte.
  const Bytes one = *encode_cbg_v1(CbgImageRecord{1, 1, 8}, Bytes{1}, 7);
  // Two symbols, the run length 01 and the literal 01, so a single symbol value has weight 2.
  EXPECT_EQ(quillmere::platform::load_le<std::uint32_t>(one.data() + 0x20), 2u);
  const std::size_t weights = quillmere::platform::load_le<std::uint32_t>(one.data() + 0x28);
  // The field at 0x28 holds the byte length of the weights, so the code bytes start at 48 +
  // weights.
  ASSERT_EQ(one.size(), 48 + weights + 1);
  // Two one-bit codes "0" padded with zero bits to a full byte.
  EXPECT_EQ(one.back(), 0x00);
  EXPECT_EQ(decode_image(one)->pixels, (Bytes{1, 1, 1, 255}));

  // Equal counts: the lower symbol is picked first and becomes child 0.
  std::array<std::uint32_t, 256> counts{};
  counts[5] = counts[9] = 1;
  auto codes = cbg_huffman_codes(counts);
  ASSERT_TRUE(codes);
  EXPECT_EQ((*codes)[5].length, 1u);
  EXPECT_EQ((*codes)[5].bits, 0u);
  EXPECT_EQ((*codes)[9].bits, 1u);
  // Length 0 marks a symbol that does not occur and has no code.
  EXPECT_EQ((*codes)[0].length, 0u);
}

TEST(CbgEncodeV1, RefusesShortBuffersAndOddDepths) {
  // 4 x 4 pixels of 3 bytes need 48, so 47 is one byte short.
  auto short_buffer = encode_cbg_v1(CbgImageRecord{4, 4, 24}, Bytes(47), 1);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error().kind, ImageErrorKind::Invalid);
  // Eight bytes are ample for one 12-bit pixel, so the refusal comes from the depth and not the
  // buffer size.
  auto odd = encode_cbg_v1(CbgImageRecord{1, 1, 12}, Bytes(8), 1);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "CBG bpp 12 is not supported");
  // The buffer fits 20000x1 exactly, which leaves the width as the reason for refusal.
  EXPECT_FALSE(encode_cbg_v1(CbgImageRecord{20000, 1, 8}, Bytes(20000), 1));
}
