// Preloading compound images (Graph92 14, 15), the cached background load that reads the preloads
// (Graph90 C7), loading an image file into a bitmap (Graph92 1F) and colour replacement against
// ImageMagick, over a game folder made by our archive writer and CBG encoder.
#include "quillmere-app/graph/src/calls/graph92_preload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/calls/graph92_handler.hpp"
#include "quillmere-app/graph/src/model/dc_cache.hpp"
#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-image/src/image.hpp"

namespace quillmere::app {
namespace {

using testing::graph_call;
using testing::make_cbg;
using vm::NativeCall;
using vm::NativeCallResult;
using vm::VmValue;
using Bytes = std::vector<std::uint8_t>;

// Fixture around one game folder: a test preloads through call(), then looks at the returned
// result, at the request kept in last and at the preload map inside the runtime. State builds up
// across calls within a test, so the entry counts checked later depend on the calls made earlier.
class Graph92Preload : public ::testing::Test, protected testing::ImageGame {
protected:
  // The pictures differ in depth (32, 24 and 8 bits) so that the tests can see the blob format
  // follow the source. The archive has to be written before mount() is called.
  Graph92Preload() {
    write("data.arc", {{"pic", make_cbg(3, 2, 32)},
                       {"rgb", make_cbg(2, 1, 24)},
                       {"grey", make_cbg(2, 2, 8)},
                       {"top", make_cbg(3, 2, 32, 0, 0, 0, 0, 7)}});
    mount();
  }
  // The request is kept in last because the handlers write their control request into it, and the
  // tests read that after the call returns. A group other than 0x92 goes to the Graph90
  // dispatcher, so pass just 0x90 or 0x92.
  NativeCallResult call(std::uint8_t group, std::uint16_t number, std::vector<VmValue> args) {
    last = graph_call(group, number, std::move(args));
    GraphCallContext context{*runtime, neighbours, unhandled, nullptr, graph.get()};
    return group == 0x92 ? dispatch_graph92(context, last) : dispatch_graph90(context, last);
  }
  NativeCallResult preload(std::string archive, std::string composite_name) {
    return call(0x92, 0x14, {VmValue::Str(std::move(archive)), VmValue::Str(std::move(composite_name))});
  }
  // A result that did not fail gives a marker text, so comparing it with an expected message fails
  // the test instead of reading an error that is not there.
  static std::string failure(const NativeCallResult& result) {
    return result.is_failed() ? std::string(result.error()) : "<not failed>";
  }
  // -999 stands for a call that is not done or has no integer value; it differs from the 1, 0 and
  // -1 that the tests expect as real answers.
  static std::int32_t answer(const NativeCallResult& result) {
    return result.is_done() && result.value().is_int() ? result.value().as_int() : -999;
  }
  std::map<PreloadedBitmap, Bytes>& preloads() { return runtime->graph.bitmap_preloads; }
  // An absent archive and an empty archive text are two different keys. The names are taken as
  // given, so callers pass them already in lower case.
  static PreloadedBitmap key(std::optional<std::string> archive, std::string composite_name) {
    return PreloadedBitmap{std::move(archive), std::move(composite_name)};
  }

  bool unhandled = false;
  NativeCall last;
};

TEST(KanjiNumeral, WritesTheNumbersOfTheSpecMessage) {
  const struct {
    std::uint32_t n;
    std::string text;
  } cases[] = {{0, "零"},           {1, "一"},          {7, "七"},          {10, "十"},
               {12, "十二"},        {20, "二十"},       {105, "百五"},      {110, "百十"},
               {1234, "千二百三十四"}, {10000, "一万"},    {100000, "十万"},   {23456, "二万三千四百五十六"},
               // The group marker follows any digit at the group's lowest position, a 0 included.
               {100000000, "一億万"}, {4294967295, "四十二億九千四百九十六万七千二百九十五"}};
  // A one is left out before ten, hundred and thousand but written before the larger group
  // markers: 1234 starts with a bare thousand, while 10000 starts with a one. 4294967295 splits
  // into the groups 42, 9496 and 7295.
  for (const auto& c : cases) EXPECT_EQ(kanji_numeral(c.n), c.text) << c.n;
}

// Checks the bytes of a blob by format: 1 gives blue, green, red; 3 gives the red byte alone; 2
// and 6 both give blue, green, red, alpha.
TEST(PreloadBlob, PacksEachFormatAndRefusesWhatItCannotHold) {
  const image::RgbaImage two{2, 1, {10, 20, 30, 255, 40, 50, 60, 128}};
  const struct {
    std::int32_t format;
    Bytes pixels;
    std::uint8_t bits;
  } cases[] = {
      {1, {30, 20, 10, 60, 50, 40}, 24},
      {3, {10, 40}, 8},
      {2, {30, 20, 10, 255, 60, 50, 40, 128}, 32},
      {6, {30, 20, 10, 255, 60, 50, 40, 128}, 32},
  };
  for (const auto& c : cases) {
    const auto blob = encode_preload_blob(two, c.format);
    ASSERT_TRUE(blob) << c.format;
    // The header is 16 bytes: width and height as little-endian 16-bit values, then the bit depth
    // at offset 4, then zeros. For this 2x1 picture it starts 2, 0, 1, 0.
    Bytes want{2, 0, 1, 0, c.bits, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    want.insert(want.end(), c.pixels.begin(), c.pixels.end());
    EXPECT_EQ(*blob, want) << "format " << c.format;
  }
  // 16 header bytes plus 2 pixels of 3 bytes; the rows are not padded.
  EXPECT_EQ(encode_preload_blob(two, 1)->size(), 22u);

  // The blob is a raw image the decoder reads back.
  const auto decoded = image::decode_image(*encode_preload_blob(two, 2));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels, two.pixels);

  // One pixel over the side limit, with a pixel buffer of the right length, so the size check
  // alone can refuse it.
  image::RgbaImage wide{16385, 1, Bytes(16385 * 4, 0)};
  EXPECT_EQ(encode_preload_blob(wide, 2).error(), "a preloaded picture of 16385x1 is larger than 16384 a side");
  // 2x2 pixels need 16 bytes and 12 are given.
  const image::RgbaImage short_pixels{2, 2, Bytes(12, 0)};
  EXPECT_EQ(encode_preload_blob(short_pixels, 2).error(), "a preloaded picture of 2x2 holds 12 bytes, not 16");
}

// Slashes separate the parts and a comma ends the name within a part. Doubled, trailing or leading
// separators therefore leave a part with an empty name, and the message gives that part's
// position.
TEST_F(Graph92Preload, TheSpecCheckNamesTheFirstPartWithoutAName) {
  const struct {
    std::string composite_name;
    std::string message;  // empty: passes
  } cases[] = {
      {"pic,1/rgb", ""},
      {"pic//rgb", "指定された合成ファイル名 [ pic//rgb ] の第二パートにファイル名が記述されていません"},
      {"", "指定された合成ファイル名 [  ] の第一パートにファイル名が記述されていません"},
      {"pic/", "指定された合成ファイル名 [ pic/ ] の第二パートにファイル名が記述されていません"},
      {",2/pic", "指定された合成ファイル名 [ ,2/pic ] の第一パートにファイル名が記述されていません"},
  };
  for (const auto& c : cases) {
    const NativeCallResult result = preload("data.arc", c.composite_name);
    if (c.message.empty()) {
      EXPECT_TRUE(result.is_done()) << c.composite_name;
    } else {
      EXPECT_EQ(failure(result), c.message);
      EXPECT_EQ(last.control_request.tag, -1) << "a refused composite name asks for no procedure";
      EXPECT_EQ(last.control_request.trailing, 0);
    }
  }
  // Just the first case passed, so the refused names left no entry behind.
  EXPECT_EQ(preloads().size(), 1u);
}

// Counts entries to show which spellings share a key. The archive text matters too: "0" becomes an
// absent archive, while an empty text stays an empty one.
TEST_F(Graph92Preload, EntriesAreKeyedByLowerCaseNames) {
  ASSERT_TRUE(preload("0", "pic").is_done());
  ASSERT_TRUE(preload("", "rgb").is_done());
  ASSERT_TRUE(preload("Data.ARC", "Grey").is_done());
  EXPECT_TRUE(preloads().contains(key(std::nullopt, "pic"))) << "an archive text beginning with 0: any archive";
  EXPECT_TRUE(preloads().contains(key("", "rgb")));
  EXPECT_TRUE(preloads().contains(key("data.arc", "grey")));
  EXPECT_EQ(preloads().size(), 3u);

  // Two composite names differing only in A..Z case keep one entry, the later one.
  ASSERT_TRUE(preload("data.arc", "PIC").is_done());
  ASSERT_TRUE(preload("data.arc", "pic").is_done());
  ASSERT_TRUE(preload("data.arc", "pic").is_done());
  // The three spellings add one entry to the earlier three. The "pic" stored without an archive is
  // a separate key and is not replaced.
  EXPECT_EQ(preloads().size(), 4u);
  ASSERT_TRUE(preload("data.arc", "TOP").is_done());
  ASSERT_TRUE(preload("data.arc", "top").is_done());
  const Bytes& top = preloads().at(key("data.arc", "top"));
  EXPECT_EQ(top.size(), 16u + 3 * 2 * 4);

  ASSERT_TRUE(call(0x92, 0x15, {}).is_done());
  EXPECT_TRUE(preloads().empty());
}

TEST_F(Graph92Preload, BlobsFollowTheLoadedFormat) {
  ASSERT_TRUE(preload("data.arc", "rgb").is_done());
  ASSERT_TRUE(preload("data.arc", "grey").is_done());
  const Bytes& rgb = preloads().at(key("data.arc", "rgb"));
  EXPECT_EQ(rgb.size(), 22u);
  EXPECT_EQ((Bytes(rgb.begin(), rgb.begin() + 6)), (Bytes{2, 0, 1, 0, 24, 0}));
  const Bytes& grey = preloads().at(key("data.arc", "grey"));
  // 2x2 pixels at one byte each after the 16-byte header.
  EXPECT_EQ(grey.size(), 16u + 4);
  EXPECT_EQ(grey[4], 8);
  // One byte a pixel: the stored picture's R byte.
  const image::RgbaImage& picture = *stored("data.arc:grey");
  // The stored picture has four bytes a pixel and the blob one, hence the different steps: pixel 3
  // is byte 12 of the picture and byte 19 of the blob.
  for (std::size_t p = 0; p < 4; ++p) EXPECT_EQ(grey[16 + p], picture.pixels[4 * p]) << p;
}

TEST_F(Graph92Preload, ALoadedPreloadAsksForProcedureKind1) {
  ASSERT_TRUE(preload("data.arc", "pic").is_done());
  EXPECT_EQ(last.control_request.tag, 1);
  EXPECT_EQ(last.control_request.payload, 0u);
  EXPECT_EQ(last.control_request.trailing, kPreloadRequestTrailing);

  // A missing picture is not a failure: the call is done, but it asks for no procedure and adds no
  // entry. The trailing value is set all the same, so it can't be used to tell whether something
  // loaded.
  ASSERT_TRUE(preload("data.arc", "missing").is_done());
  EXPECT_EQ(last.control_request.tag, -1) << "nothing loaded";
  EXPECT_EQ(last.control_request.trailing, kPreloadRequestTrailing);
  EXPECT_EQ(preloads().size(), 1u);
}

TEST_F(Graph92Preload, WarmsTheDrawingSurfaceCacheWithEveryPart) {
  // The cache is set up before the preload, since the preload is what fills it and the test reads
  // it afterwards.
  ASSERT_TRUE(initialize_dc_cache(runtime->graph, 1 << 20));
  // The missing part stands in the middle, so finding "rgb" shows that loading goes on past it.
  ASSERT_TRUE(preload("data.arc", " pic ,1/missing/rgb").is_done());
  DcCache& cache = *runtime->graph.dc_cache;
  EXPECT_TRUE(dc_cache_get(cache, "data.arc", "pic", 0)) << "the part's name is trimmed";
  EXPECT_TRUE(dc_cache_get(cache, "data.arc", "rgb", 0));
  EXPECT_FALSE(dc_cache_get(cache, "data.arc", "missing", 0)) << "a missing part is skipped";
}

// The last argument of C7 decides whether the entry is consumed. The calls build on each other:
// the first keeps the entry, the second takes it, and the third then finds nothing and answers 0.
TEST_F(Graph92Preload, TheCachedBackgroundLoadReadsThePreloads) {
  ASSERT_TRUE(preload("Data.arc", "Top").is_done());
  const image::RgbaImage loaded = *stored("Data.arc:Top");
  // Kept when not consumed, taken out when consumed.
  EXPECT_EQ(answer(call(0x90, 0xC7, {VmValue::Int(5), VmValue::Str("DATA.ARC"), VmValue::Str("TOP"), VmValue::Int(0)})),
            1);
  EXPECT_EQ(preloads().size(), 1u);
  EXPECT_EQ(runtime->graph.images.images.at(*bitmap_resource_key(runtime->graph, 5)).pixels, loaded.pixels);
  EXPECT_EQ(bitmap_format_code(runtime->graph, 5), 2);
  EXPECT_EQ(answer(call(0x90, 0xC7, {VmValue::Int(6), VmValue::Str("data.arc"), VmValue::Str("top"), VmValue::Int(1)})),
            1);
  EXPECT_TRUE(preloads().empty());
  EXPECT_EQ(answer(call(0x90, 0xC7, {VmValue::Int(7), VmValue::Str("data.arc"), VmValue::Str("top"), VmValue::Int(1)})),
            0);

  // An entry without an archive is found by an archive text beginning with 0.
  ASSERT_TRUE(preload("0", "rgb").is_done());
  EXPECT_EQ(answer(call(0x90, 0xC7, {VmValue::Int(8), VmValue::Str("0"), VmValue::Str("rgb"), VmValue::Int(1)})), 1);
  // "rgb" is a 24-bit picture and gives format 1, where the 32-bit "top" gave 2: the bitmap takes
  // its format from the blob.
  EXPECT_EQ(bitmap_format_code(runtime->graph, 8), 1);
}

TEST_F(Graph92Preload, LoadingAnImageFileIntoABitmap) {
  EXPECT_EQ(answer(call(0x92, 0x1F, {VmValue::Int(9), VmValue::Str("pic")})), 0);
  EXPECT_EQ(bitmap_size(runtime->graph, 9), (BitmapSize{3, 2}));
  // A file that can't be found answers -1 and leaves the bitmap number without a slot.
  EXPECT_EQ(answer(call(0x92, 0x1F, {VmValue::Int(10), VmValue::Str("nothing.bmp")})), -1);
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(10));
}

// Colour replacement of an opaque picture agrees with ImageMagick's `-fill … -opaque` at fuzz 0.
TEST_F(Graph92Preload, OpaqueColourReplacementMatchesImageMagick) {
  const auto convert = image::testing::find_convert();
  if (!convert || !image::testing::run_command(*convert + " -version 2>/dev/null | grep -q ImageMagick"))
    GTEST_SKIP() << "ImageMagick's convert is not installed";
  const std::uint32_t width = 8, height = 4;
  image::RgbaImage picture{width, height, Bytes(width * height * 4)};
  for (std::size_t p = 0; p < width * height; ++p) {
    // Every third pixel is pure red. The others have a blue byte of 9, so none of them can match
    // red by chance: pixel 1 is (7, 248, 9). The largest shade is 31 * 7 = 217, which fits a byte.
    const bool red = p % 3 == 0;
    const std::uint8_t shade = static_cast<std::uint8_t>(p * 7);
    const Bytes pixel = red ? Bytes{255, 0, 0, 255} : Bytes{shade, static_cast<std::uint8_t>(255 - shade), 9, 255};
    std::copy(pixel.begin(), pixel.end(), picture.pixels.begin() + 4 * p);
  }
  const auto raw = scratch / "colours.rgba";
  const auto out = scratch / "replaced.rgba";
  image::testing::write_file(raw, picture.pixels);
  ASSERT_TRUE(image::testing::run_command(*convert + " -size 8x4 -depth 8 rgba:" + raw.string() +
                                          " -fuzz 0 -fill 'rgb(0,0,255)' -opaque 'rgb(255,0,0)' -depth 8 rgba:" +
                                          out.string()));
  register_runtime_bitmap(runtime->graph, 11, picture, 2);
  // Colours are passed as alpha, red, green, blue from the high byte down, so this turns opaque
  // red into opaque blue. The casts are needed because both values exceed the positive range of a
  // signed 32-bit integer.
  EXPECT_EQ(answer(call(0x92, 0x13, {VmValue::Int(11), VmValue::Int(static_cast<std::int32_t>(0xFFFF0000)),
                                     VmValue::Int(static_cast<std::int32_t>(0xFF0000FF))})),
            0);
  // The result is looked up under a key made from the bitmap number. All four channels are
  // compared, so a changed alpha byte would fail as well.
  EXPECT_EQ(runtime->graph.images.images.at("runtime:color-replace:11").pixels, image::testing::read_file(out));
}

}  // namespace
}  // namespace quillmere::app
