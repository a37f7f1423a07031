// CompressedBG_MT strip images: round trips through our test writer and every refusal.

#include "quillmere-image/src/cbg_mt.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/tests/fixtures/cbg_mt_writer.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"

using namespace quillmere::image;
using namespace quillmere::image::testing;
using quillmere::platform::load_le;
using quillmere::platform::store_le;
using Bytes = std::vector<std::uint8_t>;

// Writes strip images with the fixture write_cbg_mt and decodes them twice: decode_cbg_mt returns
// the pixels in their stored depth, decode_image the same picture as RGBA. The other tests patch
// finished files, or build one by hand, at fixed offsets: dimensions from 16, the strip offset
// table at 48, then the strips, which start with their intermediate length. That way a refusal can
// be tied to one field and its exact message.
TEST(CbgMt, RoundTripsStripsOfEveryDepth) {
  struct Case {
    std::uint32_t width, height, strip_rows;
  };
  // Strip layouts: 10 rows in fours end in a strip of 2, 33 rows in eights in a strip of 1, 7 rows
  // fit inside one strip of 16, and strips of one row have no row above to predict from.
  const Case cases[] = {{1, 1, 1}, {5, 10, 4}, {13, 7, 16}, {31, 33, 8}, {3, 9, 1}};
  for (std::uint32_t depth : {8u, 16u, 24u, 32u})
    for (const Case& c : cases) {
      const Bytes pixels = make_pattern(c.width, c.height, depth / 8, depth + c.width);
      const Bytes file = write_cbg_mt({c.width, c.height, c.strip_rows, depth}, pixels);
      auto strips = decode_cbg_mt(file);
      ASSERT_TRUE(strips) << strips.error().message;
      EXPECT_EQ(strips->pixels, pixels) << depth << " " << c.width << "x" << c.height << "/" << c.strip_rows;
      auto rgba = decode_image(file);
      ASSERT_TRUE(rgba);
      EXPECT_EQ(*rgba, expected_rgba(c.width, c.height, depth, pixels));
    }
}

TEST(CbgMt, HeightTenInStripsOfFourHasThreeStrips) {
  const Bytes pixels = make_pattern(6, 10, 1, 3);
  const Bytes file = write_cbg_mt({6, 10, 4, 8}, pixels);
  // Three offsets at 48, the first strip right after them.
  EXPECT_EQ(load_le<std::uint32_t>(file.data() + 48), 60u);
  // Entries 1 and 2 of the table, at 52 and 56: the strips lie in ascending order.
  EXPECT_GT(load_le<std::uint32_t>(file.data() + 56), load_le<std::uint32_t>(file.data() + 52));
  // Each strip restarts the predictor: with strip 0 emptied (K = 0), rows 4..9 still decode.
  Bytes emptied = file;
  // Offset 60 holds strip 0's intermediate length. With 0 there, no symbols are decoded and the
  // strip's pixels keep their initial zeros.
  store_le<std::uint32_t>(emptied.data() + 60, 0);
  auto decoded = decode_cbg_mt(emptied);
  ASSERT_TRUE(decoded) << decoded.error().message;
  // Strip 0 covers 6 x 4 pixels of one byte, so 24 is where strip 1 begins.
  EXPECT_EQ(Bytes(decoded->pixels.begin(), decoded->pixels.begin() + 24), Bytes(24, 0));
  EXPECT_EQ(Bytes(decoded->pixels.begin() + 24, decoded->pixels.end()), Bytes(pixels.begin() + 24, pixels.end()));
}

TEST(CbgMt, RefusalsNameWhatWasWrong) {
  const Bytes pixels = make_pattern(4, 6, 4, 9);
  const Bytes good = write_cbg_mt({4, 6, 4, 32}, pixels);  // two strips, table ends at 56
  struct Case {
    const char* name;
    Bytes bytes;
    ImageErrorKind kind;
    std::string message;
  };
  // Changes a fresh copy of the good file, so a case carries one kind of damage and cannot affect
  // the next.
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  // Strip 0 runs from its own offset (at 48) to that of strip 1 (at 52), so patching 52 moves its
  // end. 16 is refused because strips may not start before the table ends at 56, and 56..59 cannot
  // hold the 4-byte length. Strip 0 has 4 x 4 x 4 = 64 pixel bytes, and the bound is 4 * 64 + 4096
  // = 4352: 4353 is refused by the length check, while 4352 passes it and fails later, when the
  // code bits run out.
  const Case cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 47), ImageErrorKind::Unsupported,
       "missing CompressedBG_MT header"},
      {"width 0", with([](Bytes& b) { store_le<std::uint32_t>(b.data() + 16, 0); }), ImageErrorKind::Invalid,
       "invalid CompressedBG_MT dimensions: 0x6 strip=4"},
      {"width over budget", with([](Bytes& b) { store_le<std::uint32_t>(b.data() + 16, 16385); }),
       ImageErrorKind::Invalid, "invalid CompressedBG_MT dimensions: 16385x6 strip=4"},
      {"depth 12", with([](Bytes& b) { store_le<std::uint32_t>(b.data() + 28, 12); }), ImageErrorKind::Unsupported,
       "CompressedBG_MT bpp 12 is not supported"},
      {"table cut", Bytes(good.begin(), good.begin() + 55), ImageErrorKind::Invalid,
       "truncated CompressedBG_MT strip offset table"},
      {"strip in header", with([](Bytes& b) { store_le<std::uint32_t>(b.data() + 48, 16); }), ImageErrorKind::Invalid,
       fmt::format("invalid CompressedBG_MT strip 0 range 16..{} (len={})", load_le<std::uint32_t>(good.data() + 52),
                   good.size())},
      {"strip past end", with([](Bytes& b) { store_le<std::uint32_t>(b.data() + 52, 0x7FFFFFFF); }),
       ImageErrorKind::Invalid,
       fmt::format("invalid CompressedBG_MT strip 0 range 56..{} (len={})", 0x7FFFFFFF, good.size())},
      {"strip of 3 bytes", with([](Bytes& b) { store_le<std::uint32_t>(b.data() + 52, 59); }),
       ImageErrorKind::Invalid, fmt::format("invalid CompressedBG_MT strip 0 range 56..59 (len={})", good.size())},
      {"intermediate too long", with([](Bytes& b) { store_le<std::uint32_t>(b.data() + 56, 4 * 64 + 4097); }),
       ImageErrorKind::Invalid, "CompressedBG_MT strip 0 intermediate length 4353 out of bounds"},
      {"intermediate at bound", with([](Bytes& b) { store_le<std::uint32_t>(b.data() + 56, 4 * 64 + 4096); }),
       ImageErrorKind::Invalid, "CBG stream exhausted"},
  };
  for (const Case& c : cases) {
    auto r = decode_cbg_mt(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // Comparing the full text shows which check fired, since several cases share the kind Invalid.
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST(CbgMt, ZeroWeightsDecodeZerosOneBitEach) {
  // One 3x1 grey strip: K = 3, all-zero weights, one code byte. Every symbol is 0, so the run
  // stream is "empty copy run, empty zero run, empty copy run": the strip stays zero.
  Bytes file(48 + 4, 0);
  std::memcpy(file.data(), kCbgMtMagic.data(), 16);
  store_le<std::uint32_t>(file.data() + 16, 3);
  store_le<std::uint32_t>(file.data() + 20, 1);
  store_le<std::uint32_t>(file.data() + 24, 1);
  store_le<std::uint32_t>(file.data() + 28, 8);
  // The table has one entry, 48..52, so the strip starts right behind it and runs to the end of
  // the file.
  store_le<std::uint32_t>(file.data() + 48, 52);
  // Four length bytes, 256 weights of one byte (0x00 is a complete variable-length zero) and one
  // code byte.
  Bytes strip(4 + 256 + 1, 0);
  store_le<std::uint32_t>(strip.data(), 3);
  file.insert(file.end(), strip.begin(), strip.end());
  auto decoded = decode_cbg_mt(file);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->pixels, (Bytes{0, 0, 0}));
  // Nine symbols need a second code byte.
  store_le<std::uint32_t>(file.data() + 52, 9);
  // Offset 52 is the strip's intermediate length. 9 is far below its bound of 4 * 3 + 4096, so the
  // length check lets it through and decoding stops at the ninth bit, one past the single code
  // byte.
  EXPECT_EQ(decode_cbg_mt(file).error().message, "CBG stream exhausted");
}
