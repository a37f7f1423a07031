// The bitmap operations of the VM bridge: native layouts (with ImageMagick's RGB555 BMP as the oracle),
// single pixels, the CompressedBG encoder's error codes and round trip, resources handed over by the
// script and taken by the next load, decoding buffers into bitmaps, and reference points.
#include "quillmere-app/graph/src/calls/bridge_bitmaps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-image/src/image.hpp"

namespace quillmere::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Drives the bridge's bitmap functions against graph state held in memory. Pictures are registered
// under a bitmap number, a bridge function looks that number up in runtime->graph, and the test
// compares the bytes, the error code or the registry maps. The slot, format, size, image and
// preloaded-resource maps are the state these functions share, so order matters within a test: a
// resource is handed over before the load that takes it, and a bitmap must exist before its
// reference point can be set.
image::RgbaImage rgba_picture(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels) {
  return image::RgbaImage{width, height, std::move(pixels)};
}

// GoogleTest builds a new fixture object for each test, so numbers such as 3 or 7 are reused
// freely. Protected inheritance still lets the test bodies, which derive from this class, reach
// runtime and neighbours.
class BridgeBitmaps : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  void install(std::int32_t bitmap, image::RgbaImage picture, std::int32_t format) {
    register_runtime_bitmap(g(), bitmap, std::move(picture), format);
  }
  std::optional<Bytes> native(std::int32_t bitmap, std::uint32_t capacity) {
    return bitmap_native_bytes(*runtime, neighbours, bitmap, capacity);
  }
  // The value side holds the encoded file and the error side a signed status code. Selectors 0 and
  // 1 encode; parameter is checked for selector 1, where 100 is accepted and 101 refused.
  std::expected<Bytes, std::int32_t> encode(std::int32_t bitmap, std::int32_t selector, std::int32_t parameter) {
    return encode_bitmap_to_buffer(*runtime, neighbours, bitmap, selector, parameter);
  }
};

// Pure red, then pure blue, both opaque.
const image::RgbaImage kRedBlue = rgba_picture(2, 1, {0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0x80});

// Pins the byte layout of each format with one red and one blue pixel, so swapped channels show up
// at once. Format 0 packs five bits per channel with red on top: red is 31 << 10 = 0x7C00, stored
// low byte first as 00 7C, and blue is 0x001F. Formats 1 and 2 store blue, green, red, and format
// 2 adds alpha. Format 3 has one byte per pixel.
TEST_F(BridgeBitmaps, NativeLayoutsByFormat) {
  struct Case {
    std::int32_t format;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {0, {0x00, 0x7C, 0x1F, 0x00}},
      {1, {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
      {2, {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80}},
      {3, {0xFF, 0x00}},
  };
  for (const Case& c : cases) {
    install(20, kRedBlue, c.format);
    const auto size = static_cast<std::uint32_t>(c.want.size());
    EXPECT_EQ(native(20, size), c.want) << "format " << c.format;
    EXPECT_EQ(native(20, size + 100), c.want) << "a larger capacity reads the same bytes";
    // A buffer that is too small yields nothing at all, not a shortened copy.
    EXPECT_EQ(native(20, size - 1), std::nullopt) << "one byte short, format " << c.format;
  }
  install(21, kRedBlue, 4);
  EXPECT_EQ(native(21, 1000), std::nullopt) << "formats above 3 have no native bytes here";
  EXPECT_EQ(native(22, 1000), std::nullopt) << "no bitmap";
  put_named_image(g().images, "game.arc:shared", kRedBlue);
  // The slot and image are written by hand instead of through install, because registering would
  // also record a format and the fallback to format 2 would not be reached.
  g().bitmap_slots[23] = BitmapSlot{"game.arc:shared", 1};
  EXPECT_EQ(native(23, 8), (Bytes{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80})) << "no format entry reads as 2";
}

TEST_F(BridgeBitmaps, Rgb555MatchesImageMagick) {
  const auto convert = image::testing::find_convert();
  if (!convert) GTEST_SKIP() << "ImageMagick is not installed";
  // Channels 8k + 7: there the engine's top five bits and ImageMagick's 31/255 scaling agree.
  const std::uint32_t side = 4;
  std::vector<std::uint8_t> rgb;
  image::RgbaImage picture{side, side, {}};
  // The multipliers 5, 11 and 7 are odd, so over 16 pixels no channel repeats a five-bit value.
  // For i = 1 red is 8 * 5 + 7 = 47, whose top five bits are 5 again.
  for (std::uint32_t i = 0; i < side * side; ++i) {
    const std::array<std::uint8_t, 3> c = {static_cast<std::uint8_t>(8 * ((i * 5) % 32) + 7),
                                           static_cast<std::uint8_t>(8 * ((i * 11 + 3) % 32) + 7),
                                           static_cast<std::uint8_t>(8 * ((i * 7 + 9) % 32) + 7)};
    rgb.insert(rgb.end(), c.begin(), c.end());
    picture.pixels.insert(picture.pixels.end(), {c[0], c[1], c[2], 0xFF});
  }
  const auto folder = image::testing::scratch_folder("rgb555");
  const std::string header = fmt::format("P6\n{} {}\n255\n", side, side);
  Bytes ppm(header.begin(), header.end());
  ppm.insert(ppm.end(), rgb.begin(), rgb.end());
  image::testing::write_file(folder / "in.ppm", ppm);
  ASSERT_TRUE(image::testing::run_command(*convert + " " + (folder / "in.ppm").string() +
                                          " -define bmp:subtype=RGB555 bmp:" + (folder / "out.bmp").string()));
  const Bytes bmp = image::testing::read_file(folder / "out.bmp");
  // The height field read below occupies bytes 22 to 25, so 26 bytes are the least that can be
  // parsed.
  ASSERT_GE(bmp.size(), 26u);
  const std::uint32_t offset = platform::load_le<std::uint32_t>(bmp.data() + 10);
  const auto height = static_cast<std::int32_t>(platform::load_le<std::uint32_t>(bmp.data() + 22));
  // BMP rows are padded to a multiple of four bytes. Four pixels take 8 bytes and need no padding;
  // a side of 3 would take 6 and be stored as 8.
  const std::size_t row = (side * 2 + 3) / 4 * 4;
  // Checked before any iterator is formed, since the copy below would otherwise run past the end
  // of a short file.
  ASSERT_GE(bmp.size(), offset + row * side);
  Bytes oracle;  // top row first, as the native layout has it
  for (std::uint32_t y = 0; y < side; ++y) {
    const std::uint32_t stored = height > 0 ? side - 1 - y : y;  // a positive height stores rows bottom first
    const auto begin = bmp.begin() + static_cast<std::ptrdiff_t>(offset + stored * row);
    // Copies the pixel bytes of the row and leaves out any padding, which the native layout does
    // not have.
    oracle.insert(oracle.end(), begin, begin + side * 2);
  }
  install(30, picture, 0);
  EXPECT_EQ(native(30, side * side * 2), oracle);
}

TEST_F(BridgeBitmaps, SinglePixels) {
  install(5, kRedBlue, 2);
  // The value has alpha in the top byte, then blue, green and red, so opaque red reads 0xFF0000FF
  // and blue with alpha 0x80 reads 0x80FF0000.
  EXPECT_EQ(read_bitmap_pixel(*runtime, neighbours, 5, 0, 0), 0xFF0000FFu);
  EXPECT_EQ(read_bitmap_pixel(*runtime, neighbours, 5, 1, 0), 0x80FF0000u);
  // The picture is 2 x 1, so (2, 0) and (0, 1) are the first positions past each edge. Negative
  // coordinates are refused too, not wrapped.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{2, 0}, {0, 1}, {-1, 0}, {0, -1}})
    EXPECT_EQ(read_bitmap_pixel(*runtime, neighbours, 5, x, y), std::nullopt) << x << "," << y;
  EXPECT_EQ(read_bitmap_pixel(*runtime, neighbours, 6, 0, 0), std::nullopt);
}

// Fixes the order of the encoder's checks as well as their codes: existence, pixel count, grey
// format, selector, then parameter. Several rows break two rules at once, and the code returned
// tells which check ran first.
TEST_F(BridgeBitmaps, EncoderErrorCodesFollowTheirChecks) {
  install(1, rgba_picture(2049, 2048, Bytes(std::size_t{2049} * 2048 * 4, 0x40)), 2);
  install(2, rgba_picture(2048, 2048, Bytes(std::size_t{2048} * 2048 * 4, 0x40)), 2);
  install(3, kRedBlue, 3);
  install(4, kRedBlue, 2);
  struct Case {
    std::int32_t bitmap, selector, parameter;
    // Unsigned because 0x8000000A does not fit a signed 32-bit integer and brace initialisation
    // would reject it as narrowing. The encoder's signed error is cast to match.
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {9, 0, 0, 0x8000000Au},      // no bitmap
      {1, 5, 0, 0x80000006u},      // 0x400800 pixels, before the selector
      {2, 2, 0, 0x80000017u},      // exactly 0x400000 pixels go on to the selector
      {3, 2, 0, 0xFFFFFFFFu},      // grey bitmaps are refused before the selector
      {4, 2, 0, 0x80000017u},
      {4, 1, -1, 0x80000018u},     // compared unsigned
      {4, 1, 101, 0x80000018u},
  };
  for (const Case& c : cases) {
    const auto encoded = encode(c.bitmap, c.selector, c.parameter);
    ASSERT_FALSE(encoded.has_value()) << c.bitmap;
    EXPECT_EQ(static_cast<std::uint32_t>(encoded.error()), c.code) << fmt::format("#{} {} {}", c.bitmap, c.selector, c.parameter);
  }
}

TEST_F(BridgeBitmaps, EncodedBitmapsDecodeBack) {
  image::RgbaImage picture{5, 3, {}};
  // Alpha stays at 0xFF because format 1 is 24-bit and carries none; a decoded picture comes back
  // opaque, so another alpha would break the exact comparison.
  for (std::uint32_t i = 0; i < 15; ++i)
    picture.pixels.insert(picture.pixels.end(), {static_cast<std::uint8_t>(i * 17), static_cast<std::uint8_t>(255 - i),
                                                 static_cast<std::uint8_t>(i * 3), 0xFF});
  install(7, picture, 1);
  runtime->frame.engine_clock = 0x123456789ull;
  const auto v1 = encode(7, 0, 0);
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(image::sniff_image_kind(*v1), image::ImageKind::CompressedBg);
  auto decoded = image::decode_image(*v1);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(*decoded, picture) << "version 1 is lossless";

  // 100 is the highest parameter accepted. Just the size is compared afterwards, so this makes no
  // claim about the pixels surviving version 2.
  const auto v2 = encode(7, 1, 100);
  ASSERT_TRUE(v2.has_value());
  decoded = image::decode_image(*v2);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(decoded->width, 5u);
  EXPECT_EQ(decoded->height, 3u);
}

TEST_F(BridgeBitmaps, HandedOverResourcesServeTheNextLoad) {
  const Bytes cbg = testing::make_cbg(4, 2, 24);
  EXPECT_FALSE(register_bg_resource_data(*runtime, "Data.ARC", "Pic", Bytes{1, 2, 3})) << "bytes that do not decode";
  EXPECT_TRUE(g().preloaded_resources.empty());
  ASSERT_TRUE(register_bg_resource_data(*runtime, "Data.ARC", "Pic", cbg));
  // The entry is kept under lower-cased names, which is how the load below finds it although it
  // spells both names differently.
  EXPECT_TRUE(g().preloaded_resources.contains({"data.arc", "pic"}));

  GraphCalls service(neighbours);
  bool unhandled = false;
  vm::NativeCall load = testing::graph_call(0x90, 0x10, {vm::VmValue::Int(40), vm::VmValue::Str("DATA.arc"),
                                                         vm::VmValue::Str("PIC")});
  ASSERT_TRUE(service.dispatch_graph_call(*runtime, load, unhandled).is_done());
  EXPECT_EQ(load.job_request.job_index, 0xFF) << "a preloaded resource loads at once";
  EXPECT_TRUE(g().preloaded_resources.empty()) << "the load took the entry";
  const auto slot = g().bitmap_slots.find(40);
  ASSERT_NE(slot, g().bitmap_slots.end());
  // The slot key keeps the spelling of the load call; lower-casing applies to the preloaded lookup
  // alone.
  EXPECT_EQ(slot->second.key, "DATA.arc:PIC");
  EXPECT_EQ(g().bitmap_formats.at(40), 1);
  EXPECT_EQ(g().images.images.at("DATA.arc:PIC"), *image::decode_image(cbg));
}

TEST_F(BridgeBitmaps, DecodingBuffersIntoBitmaps) {
  const Bytes cbg = testing::make_cbg(4, 2, 24);
  // Half a CompressedBG file keeps its signature but lacks data, which separates status 1 (fails
  // to decode) from status 2 for the bare PNG header.
  Bytes damaged(cbg.begin(), cbg.begin() + static_cast<std::ptrdiff_t>(cbg.size() / 2));
  const Bytes png_header = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  struct Case {
    // Bitmap -1 means that nothing is installed and the bytes may at most be cached. That path
    // answers 0 even for damaged bytes, while bitmap 8 reports the failure.
    std::int32_t bitmap;
    Bytes bytes;
    bool cache;
    std::int32_t status;
    bool installed;
    bool preloaded;
  };
  const std::vector<Case> cases = {
      {8, {}, true, -1, false, false},
      {8, png_header, true, 2, false, false},
      {8, damaged, true, 1, false, false},
      {-1, damaged, true, 0, false, false},  // registering keeps only bytes that decode
      {-1, cbg, false, 0, false, false},
      {-1, cbg, true, 0, false, true},
      {8, cbg, false, 0, true, false},
      {8, cbg, true, 0, true, true},
  };
  for (const Case& c : cases) {
    // Both maps are emptied per row so that an earlier install or cache entry cannot satisfy a
    // later one. The last row must install bitmap 8, because the checks after the loop read it.
    g().bitmap_slots.clear();
    g().preloaded_resources.clear();
    const auto answer = decode_bitmap_buffer(*runtime, c.bitmap, "a.arc", "b", c.bytes, c.cache);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.status);
    EXPECT_EQ(g().bitmap_slots.contains(8), c.installed);
    EXPECT_EQ(g().preloaded_resources.contains({"a.arc", "b"}), c.preloaded);
  }
  // The bitmap is keyed by its number and not by "a.arc:b"; those names serve the cache entry.
  EXPECT_EQ(g().bitmap_slots.at(8).key, runtime_bitmap_key(8));
  EXPECT_EQ(g().bitmap_formats.at(8), 1) << "the format the bytes imply";
  EXPECT_EQ(g().bitmap_sizes.at(8), (BitmapSize{4, 2}));
  // A bad number is an error with a message, not a status. -1 is absent here because it has its
  // own meaning above.
  for (const std::int32_t refused : {0x4000, -2}) {
    const auto answer = decode_bitmap_buffer(*runtime, refused, "a.arc", "b", cbg, true);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), fmt::format("無効なビットマップ番号 [ {} ] が指定されました", refused));
  }
}

TEST_F(BridgeBitmaps, ReferencePoints) {
  EXPECT_FALSE(set_bitmap_aux_pair(*runtime, 3, 1, 2)) << "no bitmap, nothing stored";
  EXPECT_FALSE(g().bitmap_reference_points.contains(3));
  EXPECT_EQ(get_bitmap_aux_pair(*runtime, 3), std::nullopt);
  install(3, kRedBlue, 2);
  // A bitmap without a stored point answers (-1, -1), while a missing bitmap answers nothing.
  // Storing (-1, -1) would therefore read the same as never having set a point.
  EXPECT_EQ(get_bitmap_aux_pair(*runtime, 3), (std::pair{-1, -1}));
  EXPECT_TRUE(set_bitmap_aux_pair(*runtime, 3, 10, -20));
  EXPECT_EQ(get_bitmap_aux_pair(*runtime, 3), (std::pair{10, -20}));
}

}  // namespace
}  // namespace quillmere::app
