// The front end: kind sniffing, the CBG gate, raw images (both layouts), the own 32-bit BMP path,
// the greyscale question, bitmap format codes and the CBG-to-raw-image conversion.

#include "quillmere-image/src/image.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-image/src/bmp.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/src/raw_image.hpp"
#include "quillmere-image/tests/fixtures/cbg_mt_writer.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"

using namespace quillmere::image;
using quillmere::platform::store_le;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds small picture files byte by byte and compares what the decoders return with pixels,
// kinds, format codes and error texts worked out by hand. The helpers write the sizes and fields
// they are given without checking them, so the same helper makes good and damaged input. Many
// checks go through decode_image, which picks a decoder by kind; others call one decoder directly
// to see its own refusal. The tests share no state and need no order.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The header takes 16 bytes, of which 8 to 15 stay zero. The payload isn't compared with the
// header, so the caller decides whether it fits: 2x2 at 8 bits needs 2 * 2 * 8 / 8 = 4 bytes.
Bytes raw_image(std::uint16_t w, std::uint16_t h, std::uint16_t depth, std::uint16_t layout, const Bytes& payload) {
  Bytes b(16, 0);
  store_le<std::uint16_t>(b.data(), w);
  store_le<std::uint16_t>(b.data() + 2, h);
  store_le<std::uint16_t>(b.data() + 4, depth);
  store_le<std::uint16_t>(b.data() + 6, layout);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A CBG header with the given version and depth over a real version-1 body.
Bytes cbg_with(std::uint16_t version, std::uint32_t depth) {
  const Bytes pixels = quillmere::image::testing::make_pattern(3, 2, 4, 1);
  Bytes file = *encode_cbg_v1(CbgImageRecord{3, 2, 32}, pixels, 5);
  // The fields are overwritten after encoding, so the body still holds a 3x2 picture of 32 bits
  // whatever the header now says.
  store_le<std::uint32_t>(file.data() + 0x14, depth);
  store_le<std::uint16_t>(file.data() + 0x2E, version);
  return file;
}

// An uncompressed BMP with a 40-byte info header; `rows` in file order, each padded by the caller.
Bytes make_bmp(std::int32_t width, std::int32_t height, std::uint16_t bits, const Bytes& palette, const Bytes& rows,
               std::uint32_t compression = 0) {
  // 54 is the 14-byte file header plus the 40-byte info header. The palette follows, so two
  // entries of four bytes put the pixel data at 62.
  Bytes b(54, 0);
  b[0] = 'B', b[1] = 'M';
  store_le<std::uint32_t>(b.data() + 2, static_cast<std::uint32_t>(54 + palette.size() + rows.size()));
  store_le<std::uint32_t>(b.data() + 10, static_cast<std::uint32_t>(54 + palette.size()));
  store_le<std::uint32_t>(b.data() + 14, 40);
  store_le<std::int32_t>(b.data() + 18, width);
  store_le<std::int32_t>(b.data() + 22, height);
  store_le<std::uint16_t>(b.data() + 26, 1);
  store_le<std::uint16_t>(b.data() + 28, bits);
  store_le<std::uint32_t>(b.data() + 30, compression);
  store_le<std::uint32_t>(b.data() + 46, static_cast<std::uint32_t>(palette.size() / 4));
  b.insert(b.end(), palette.begin(), palette.end());
  b.insert(b.end(), rows.begin(), rows.end());
  return b;
}

Bytes png_chunk(std::string_view type, const Bytes& data) {
  Bytes c;
  c.reserve(12 + data.size());
  // PNG lengths are big-endian, unlike the BMP and raw fields, and count the data alone: six bytes
  // give 00 00 00 06.
  for (int shift = 24; shift >= 0; shift -= 8) c.push_back(static_cast<std::uint8_t>(data.size() >> shift));
  for (char ch : type) c.push_back(static_cast<std::uint8_t>(ch));
  for (std::uint8_t b : data) c.push_back(b);
  for (int i = 0; i < 4; ++i) c.push_back(0);  // checksum, not examined
  return c;
}

// Makes a 1x1 file of bit depth 8 with the given chunks between IHDR and IEND. There is no IDAT,
// so it serves questions answered from the chunks, not decoding to pixels.
Bytes png_with(std::uint8_t colour_type, std::initializer_list<Bytes> chunks) {
  Bytes b{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  const Bytes ihdr = png_chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, colour_type, 0, 0, 0});
  b.insert(b.end(), ihdr.begin(), ihdr.end());
  for (const Bytes& c : chunks) b.insert(b.end(), c.begin(), c.end());
  const Bytes end = png_chunk("IEND", {});
  b.insert(b.end(), end.begin(), end.end());
  return b;
}

}  // namespace

TEST(ImageKinds, SniffInOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    ImageKind kind;
  };
  // Width 0x4D42 is stored low byte first as 42 4D, the letters BM. With height 1 and depth 8 the
  // 19778 payload bytes fit exactly, so both kinds match and the expected Bmp shows which is asked
  // first.
  Bytes bm_and_raw = raw_image(0x4D42, 1, 8, 0, Bytes(0x4D42, 0));  // "BM" that is also an exact raw image
  // The raw kind has no magic and is known by its depth and exact length: 2x2 grey needs 4 bytes
  // and fails with 8, while depth 12 fails although its 6 bytes fit. The MT magic includes its
  // NUL, hence the explicit length 16; a string_view of the bare literal would stop before it.
  const Case cases[] = {
      {"empty", {}, ImageKind::Unknown},
      {"one byte", {0x42}, ImageKind::Unknown},
      {"CBG magic alone", text("CompressedBG___"), ImageKind::CompressedBg},
      {"MT magic with NUL", text(std::string_view("CompressedBG_MT\0", 16)), ImageKind::CompressedBg},
      {"MT magic without NUL", text("CompressedBG_MT"), ImageKind::Unknown},
      {"PNG", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, ImageKind::Png},
      {"JPEG", {0xFF, 0xD8, 0xFF}, ImageKind::Jpeg},
      {"BM", text("BM"), ImageKind::Bmp},
      {"BM that is also raw", bm_and_raw, ImageKind::Bmp},
      {"raw 2x2 grey", raw_image(2, 2, 8, 0, Bytes(4, 1)), ImageKind::RawMvkImage},
      {"raw with extra bytes", raw_image(2, 2, 8, 0, Bytes(8, 1)), ImageKind::Unknown},
      {"raw of depth 12", raw_image(2, 2, 12, 0, Bytes(6, 1)), ImageKind::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_image_kind(c.bytes), c.kind) << c.name;
  EXPECT_TRUE(is_cbg_image(text("CompressedBG___")));
  EXPECT_FALSE(is_cbg_image(text("CompressedBG__")));

  auto unknown = decode_image(Bytes{1});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ImageErrorKind::Unsupported);
  EXPECT_EQ(unknown.error().message, "image decode unsupported for Unknown");
  // The 15 magic characters are enough for sniffing, so the missing header is reported by the CBG
  // decoder and not as an unknown kind.
  EXPECT_EQ(decode_image(text("CompressedBG___")).error().message, "truncated CompressedBG header");
}

TEST(ImageKinds, CbgGateByVersionAndDepth) {
  struct Case {
    std::uint16_t version;
    std::uint32_t depth;
    std::string message;
  };
  const Case cases[] = {
      {0, 24, "CBG version/bpp (0, 24) is not supported"},
      {2, 16, "CBG version/bpp (2, 16) is not supported"},
      {1, 12, "CBG version/bpp (1, 12) is not supported"},
      {3, 24, "CBG version 3 decode is not implemented"},
      {3, 16, "CBG version 3 decode is not implemented"},
  };
  for (const Case& c : cases) {
    auto r = decode_cbg(cbg_with(c.version, c.depth));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImageErrorKind::Unsupported);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Version 2 admits 8, 24 and 32 bits: a version-1 body relabelled as version 2 passes the gate and
  // fails inside the version-2 body instead (its 256 weights are not the 128-byte table prefix).
  for (std::uint32_t depth : {8u, 24u, 32u}) {
    auto r = decode_cbg(cbg_with(2, depth));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImageErrorKind::Invalid) << depth << ": " << r.error().message;
  }
}

TEST(RawImage, DecodesBothLayouts) {
  // The second word is 0x8410, low byte first. Split 5-6-5 it gives 16, 32 and 16; scaled with the
  // fraction dropped, 16 * 255 / 31 = 131 and 32 * 255 / 63 = 129.
  auto words = decode_image(raw_image(2, 1, 16, 0, {0xFF, 0xFF, 0x10, 0x84}));
  ASSERT_TRUE(words);
  EXPECT_EQ(words->pixels, (Bytes{255, 255, 255, 255, 131, 129, 131, 255}));

  auto bgr = decode_image(raw_image(1, 1, 24, 0, {1, 2, 3}));
  EXPECT_EQ(bgr->pixels, (Bytes{3, 2, 1, 255}));
  auto bgra = decode_image(raw_image(1, 1, 32, 0, {1, 2, 3, 4}));
  EXPECT_EQ(bgra->pixels, (Bytes{3, 2, 1, 4}));

  // Serpentine delta planes: running sums 1..6; row 1 reads right to left.
  auto delta = decode_image(raw_image(3, 2, 8, 1, {1, 1, 1, 1, 1, 1}));
  ASSERT_TRUE(delta);
  std::vector<int> grey;
  for (std::size_t i = 0; i < delta->pixels.size(); i += 4) grey.push_back(delta->pixels[i]);
  // Row 1 gets sum 4 at its right end, then 5 and 6 moving left, so it reads 6, 5, 4.
  EXPECT_EQ(grey, (std::vector<int>{1, 2, 3, 6, 5, 4}));

  // Two planes for 16 bits: byte 0 of every pixel, then byte 1.
  auto planes = decode_raw_mvk_image(raw_image(2, 1, 16, 1, {0x10, 0x00, 0x84, 0x00}));
  // The running sum restarts for the second plane: low bytes 0x10, 0x10 and high bytes 0x84, 0x84
  // make both words 0x8410. A sum carried over would give 0x94 as the high byte.
  EXPECT_EQ(planes->pixels, (Bytes{131, 129, 131, 255, 131, 129, 131, 255}));

  EXPECT_EQ(decode_raw_mvk_image(raw_image(2, 2, 12, 0, Bytes(6))).error().message,
            "raw MVK image bpp 12 is not implemented");
  EXPECT_EQ(decode_raw_mvk_image(raw_image(2, 2, 8, 0, Bytes(8))).error().message,
            "raw MVK image size mismatch: got 8, expected 4");
  EXPECT_FALSE(decode_raw_mvk_image(Bytes(3)));

  EXPECT_EQ(raw_image_bitmap_format(raw_image(1, 1, 8, 0, {0})), 3u);
  EXPECT_EQ(raw_image_bitmap_format(raw_image(1, 1, 16, 0, {0, 0})), 0u);
  EXPECT_EQ(raw_image_bitmap_format(raw_image(1, 1, 24, 0, {0, 0, 0})), 1u);
  EXPECT_EQ(raw_image_bitmap_format(raw_image(1, 1, 32, 0, {0, 0, 0, 0})), 2u);
  // The format code also depends on the exact payload length; here one of four bytes is missing.
  EXPECT_FALSE(raw_image_bitmap_format(raw_image(1, 1, 32, 0, {0, 0, 0})));
}

TEST(Bmp, OwnPathTakesThirtyTwoBitsWithAlpha) {
  // 2x2, bottom-up: file row 0 is the bottom row.
  const Bytes rows{1, 2, 3, 0, 4, 5, 6, 0, /* top */ 7, 8, 9, 0, 10, 11, 12, 0};
  const Bytes no_alpha = make_bmp(2, 2, 32, {}, rows);
  // With every alpha byte zero the 32-bit path declines. decode_image still succeeds by another
  // route and returns the pixels as opaque.
  EXPECT_FALSE(decode_bmp32(no_alpha));
  auto opaque = decode_image(no_alpha);
  ASSERT_TRUE(opaque) << opaque.error().message;
  EXPECT_EQ(opaque->pixels, (Bytes{9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}));

  Bytes with_alpha_rows = rows;
  // Byte 7 is the alpha of the second pixel in the first file row. One nonzero alpha is enough for
  // the own path to accept the picture, and the other pixels then keep alpha 0 instead of turning
  // opaque.
  with_alpha_rows[7] = 1;
  auto own = decode_bmp32(make_bmp(2, 2, 32, {}, with_alpha_rows));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->pixels, (Bytes{9, 8, 7, 0, 12, 11, 10, 0, 3, 2, 1, 0, 6, 5, 4, 1}));
  auto top_down = decode_bmp32(make_bmp(2, -2, 32, {}, with_alpha_rows));
  EXPECT_EQ(top_down->pixels, (Bytes{3, 2, 1, 0, 6, 5, 4, 1, 9, 8, 7, 0, 12, 11, 10, 0}));
  // The code depends on the pixel data as well as the bit count: 32 bits give 2 with a nonzero
  // alpha and 1 without.
  EXPECT_EQ(*bmp_bitmap_format(make_bmp(2, 2, 32, {}, with_alpha_rows)), 2u);
  EXPECT_EQ(*bmp_bitmap_format(no_alpha), 1u);
}

TEST(Bmp, PaletteAndHostileHeaders) {
  // 3x2 at 4 bits: palette of two entries (blue-green-red-reserved), rows padded to 4 bytes.
  const Bytes palette{0, 0, 255, 0, 255, 0, 0, 0};
  // The high nibble is the left pixel. The top row 0x10 0x10 gives 1, 0, 1 and a spare nibble, so
  // blue, red, blue; the bottom row gives red, blue, red.
  const Bytes rows{0x01, 0x00, 0, 0, /* top */ 0x10, 0x10, 0, 0};
  const Bytes four_bit = make_bmp(3, 2, 4, palette, rows);
  auto decoded = decode_image(four_bit);
  ASSERT_TRUE(decoded) << decoded.error().message;
  const Bytes red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  Bytes expected;
  for (const Bytes* p : {&blue, &red, &blue, &red, &blue, &red}) expected.insert(expected.end(), p->begin(), p->end());
  EXPECT_EQ(decoded->pixels, expected);
  EXPECT_EQ(*bmp_bitmap_format(four_bit), 1u);
  EXPECT_EQ(*bmp_bitmap_format(make_bmp(1, 1, 8, palette, {1, 0, 0, 0})), 3u);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes huge_offset = make_bmp(2, 2, 24, {}, Bytes(16, 0));
  // 0xFFFFFFF0 plus 16 bytes of rows is 2^32, which wraps to 0 in 32 bits, so a range check done
  // in that width would let it through.
  store_le<std::uint32_t>(huge_offset.data() + 10, 0xFFFFFFF0);
  // INT32_MIN has no positive counterpart in 32 bits, so plain negation can't turn the height
  // around. Its 32-bit case fills the pixels with 1 to keep alpha nonzero. The 100x100 picture
  // needs 100 * 300 = 30000 bytes and has 16.
  const Case hostile[] = {
      {"height INT32_MIN", make_bmp(2, INT32_MIN, 24, {}, Bytes(16, 0))},
      {"height INT32_MIN at 32 bits", make_bmp(2, INT32_MIN, 32, {}, Bytes(16, 1))},
      {"width over budget", make_bmp(20000, 1, 24, {}, Bytes(16, 0))},
      {"negative width", make_bmp(-2, 2, 24, {}, Bytes(16, 0))},
      {"pixel offset past the end", huge_offset},
      {"rows missing", make_bmp(100, 100, 24, {}, Bytes(16, 0))},
      {"run-length at 24 bits", make_bmp(2, 2, 24, {}, Bytes(16, 0), 1)},
      {"bit count 7", make_bmp(2, 2, 7, {}, Bytes(16, 0))},
      {"header only", Bytes{'B', 'M', 0, 0}},
  };
  for (const Case& c : hostile) {
    auto r = decode_image(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ImageErrorKind::Unsupported) << c.name;
    EXPECT_TRUE(r.error().message.starts_with("standard image decode: ")) << c.name << ": " << r.error().message;
  }
  auto refused = bmp_bitmap_format(make_bmp(2, INT32_MIN, 24, {}, Bytes(16, 0)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("BMP header: ")) << refused.error().message;
}

TEST(Bmp, RunLengthCodedPalettes) {
  const Bytes palette{0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 0};  // black, white, red
  const Bytes black{0, 0, 0, 255}, white{255, 255, 255, 255}, red{255, 0, 0, 255};
  auto row = [](std::initializer_list<const Bytes*> pixels) {
    Bytes out;
    for (const Bytes* p : pixels) out.insert(out.end(), p->begin(), p->end());
    return out;
  };
  // 4x3 at 8 bits, bottom row first: an absolute run of 3 reds (padded to 16 bits), a run of 1
  // white; end of line; a delta that skips one row; end of bitmap.
  const Bytes rle8{0, 3, 2, 2, 2, 0, 1, 1, 0, 0, 0, 2, 0, 1, 0, 1};
  auto eight = decode_image(make_bmp(4, 3, 8, palette, rle8, 1));
  ASSERT_TRUE(eight) << eight.error().message;
  // The delta jumps over the middle row and the end marker comes before the top row is written, so
  // both show palette entry 0.
  EXPECT_EQ(eight->pixels, row({&black, &black, &black, &black, &black, &black, &black, &black,  //
                                &red, &red, &red, &white}));
  // 5x1 at 4 bits: an absolute run of 3 (red, white, red; two bytes), then a run of 2 alternating
  // nibbles (white, red).
  const Bytes rle4{0, 3, 0x21, 0x20, 2, 0x12, 0, 1};
  auto four = decode_image(make_bmp(5, 1, 4, palette, rle4, 2));
  ASSERT_TRUE(four) << four.error().message;
  EXPECT_EQ(four->pixels, row({&red, &white, &red, &white, &red}));
  // Data that ends early leaves the rest at palette entry 0.
  auto cut = decode_image(make_bmp(4, 1, 8, palette, {2, 1}, 1));
  EXPECT_EQ(cut->pixels, row({&white, &white, &black, &black}));
}

TEST(ImageKinds, GreyscaleQuestion) {
  const Bytes grey_plte = png_chunk("PLTE", {1, 1, 1, 9, 9, 9});
  struct Case {
    const char* name;
    Bytes bytes;
    bool grey;
  };
  // True means neither colour nor transparency: a grey palette passes with tRNS values of 0xFF and
  // fails with 0x80. For JPEG the component count in the frame header decides, after earlier
  // segments are skipped by length. FF C4 lies among the frame marker numbers but holds Huffman
  // tables, so it must be skipped too.
  const Case cases[] = {
      {"grey PNG", png_with(0, {}), true},
      {"grey-alpha PNG", png_with(4, {}), false},
      {"RGB PNG", png_with(2, {}), false},
      {"grey palette", png_with(3, {grey_plte}), true},
      {"grey palette, opaque tRNS", png_with(3, {grey_plte, png_chunk("tRNS", {0xFF, 0xFF})}), true},
      {"grey palette, translucent tRNS", png_with(3, {grey_plte, png_chunk("tRNS", {0xFF, 0x80})}), false},
      {"coloured palette", png_with(3, {png_chunk("PLTE", {1, 2, 1})}), false},
      {"palette of 4 bytes", png_with(3, {png_chunk("PLTE", {1, 1, 1, 1})}), false},
      {"palette without PLTE", png_with(3, {}), false},
      {"JPEG SOF2 one component",
       {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xC2, 0x00, 0x0B, 8, 0, 1, 0, 1, 1, 1, 0x11, 0},
       true},
      {"JPEG SOF0 three components",
       {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0, 1, 0, 1, 3, 1, 0x11, 0, 0, 0, 0, 0, 0},
       false},
      {"JPEG scan before frame", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0, 0, 0, 0, 0, 0}, false},
      {"JPEG DHT skipped, then SOF1 grey",
       {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x03, 0x00, 0xFF, 0xC1, 0x00, 0x08, 8, 0, 1, 0, 1, 1, 0, 0},
       true},
      {"BMP", text("BM"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(image_is_grayscale(c.bytes), c.grey) << c.name;
}

TEST(RawFromCbg, WidensTwentyFourBitsAndKeepsTheRest) {
  // Pixels 01 02 03 / 04 05 06 in CBG layout.
  const Bytes v1 = *encode_cbg_v1(CbgImageRecord{2, 1, 24, 3, 1, 0x0A0B0C0D}, Bytes{1, 2, 3, 4, 5, 6}, 77);
  auto raw = decode_cbg_to_raw_image(v1);
  ASSERT_TRUE(raw) << raw.error().message;
  // Each 24-bit pixel gains a fourth byte of 0, the depth becomes 32 and the record's 3 comes out
  // as 7. The values behind it are copied, and the pixel bytes keep their stored order with no
  // swap of red and blue.
  EXPECT_EQ(*raw, (Bytes{2, 0, 1, 0, 32, 0, 0, 0, 7, 0, 1, 0, 0x0D, 0x0C, 0x0B, 0x0A,  //
                         1, 2, 3, 0, 4, 5, 6, 0}));

  const Bytes bgra{1, 2, 3, 4, 5, 6, 7, 8};
  auto kept = decode_cbg_to_raw_image(*encode_cbg_v1(CbgImageRecord{2, 1, 32, 5, 0, 9}, bgra, 1));
  EXPECT_EQ(*kept, (Bytes{2, 0, 1, 0, 32, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

  // Version 0 takes the version-1 body here, unlike decode_cbg.
  Bytes v0 = *encode_cbg_v1(CbgImageRecord{1, 1, 8}, Bytes{42}, 3);
  store_le<std::uint16_t>(v0.data() + 0x2E, 0);
  EXPECT_EQ(*decode_cbg_to_raw_image(v0), (Bytes{1, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 42}));

  EXPECT_EQ(decode_cbg_to_raw_image(text("not a picture at all, not at all")).error().message,
            "missing CompressedBG___ header");
  Bytes damaged = v1;
  // The version field at 0x2E ends at 0x30, so this flips a bit just behind it, which the checksum
  // has to catch.
  damaged[0x30] ^= 1;
  EXPECT_TRUE(decode_cbg_to_raw_image(damaged).error().message.starts_with("CBG checksum mismatch"));

  // Strip images: a fresh header, widened at 24 bits, the depth as a u32 otherwise.
  using quillmere::image::testing::write_cbg_mt;
  auto mt24 = decode_cbg_to_raw_image(write_cbg_mt({2, 1, 1, 24}, Bytes{1, 2, 3, 4, 5, 6}));
  // The strip file supplies nothing for the later header fields: widening sets the 7 and the
  // others are zero.
  EXPECT_EQ(*mt24, (Bytes{2, 0, 1, 0, 32, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 4, 5, 6, 0}));
  auto mt8 = decode_cbg_to_raw_image(write_cbg_mt({2, 1, 1, 8}, Bytes{9, 8}));
  EXPECT_EQ(*mt8, (Bytes{2, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 8}));
}
