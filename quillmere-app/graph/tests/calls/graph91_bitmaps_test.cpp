// The Graph91 bitmap calls 10..1F: the checks in their order with their messages (one table), the short
// lists they refuse, the hand-over to the map generators, the composites through the raster kernels,
// the colour replacement, the kernels run on bitmaps (formats in and out, the picture's own size) and
// the clone.
#include "quillmere-app/graph/src/calls/graph91_bitmaps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::ints;
using vm::NativeCallResult;

// Pixel (x, y) = (x, y, 10 * x + y, alpha) in R, G, B, A.
RgbaImage graph91_picture(std::uint32_t width, std::uint32_t height, std::uint8_t alpha) {
  RgbaImage picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = picture.pixels.data() + (std::size_t{y} * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(10 * x + y);
      p[3] = alpha;
    }
  return picture;
}

class Graph91Bitmaps : public ::testing::Test, protected testing::GraphHandlerFixture {
protected:
  void SetUp() override {
    put(1, graph91_picture(4, 4, 200), 2);
    put(2, graph91_picture(2, 8, 77), 2);
    put(3, graph91_picture(8, 8, 0), 4);  // a displacement map
    put(5, graph91_picture(4, 4, 9), 1);
    put(6, graph91_picture(2, 2, 255), 1);
    put(7, graph91_picture(4, 4, 255), 3);
  }
  void fresh() {
    runtime = std::make_unique<RuntimeState>();
    SetUp();
  }
  void put(BitmapNumber number, RgbaImage picture, std::int32_t format) {
    register_runtime_bitmap(runtime->graph, number, std::move(picture), format);
  }
  NativeCallResult call(std::uint16_t number, const std::vector<std::int32_t>& args) {
    return handle(dispatch_graph91, 0x91, number, ints(args));
  }
  const RgbaImage& shown(BitmapNumber number) {
    const auto entry = bitmap_image_entry(runtime->graph, number);
    EXPECT_TRUE(entry) << number;
    return runtime->graph.images.images.at(entry->key);
  }
  std::int32_t format_of(BitmapNumber number) { return bitmap_format_code(runtime->graph, number); }
};

TEST_F(Graph91Bitmaps, ChecksRunInOrderWithTheirMessages) {
  const std::string kNoMap =
      "指定された出力先ビットマップ [ 1 ] はベクトルマップではない、\n\n若しくは無効なピクセル数のベクトルマップです";
  const std::string kLevel257 = "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました";
  struct Case {
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::string error;  // empty: the call passes its checks
  };
  const Case cases[] = {
      // Map generators: the destination, then the call's own values.
      {0x10, {1, 0, 0, 1, 1}, kNoMap},
      {0x10, {99, 0, 0, 1, 1}, "指定された出力先ビットマップ [ 99 ] は存在しません"},
      {0x10, {3, 0, 0, 0, 5}, "無効な伸縮範囲 [ 0 , 5 ] が指定されました"},
      {0x10, {3, 0, 0, 4, 5}, ""},
      {0x11, {1, 7}, kNoMap},
      {0x12, {3, 1, 2, 0, 0, 0}, "無効な波紋の周期 [ 0 ] が指定されました"},
      {0x13, {3, 1, 2, 0, 0}, ""},
      {0x14, {3, 1, 2, 30, 0}, "無効な湾曲角度 [ 30 ] 、或いは半径 [ 0 ] が指定されました"},
      {0x15, {3, 1, 2, 0, 40}, "無効な湾曲度 [ 0 ] 、或いは半径 [ 40 ] が指定されました"},
      {0x16, {3, 0, 0, 0, 0, 0, 0}, ""},
      {0x17, {3, 0, 0, 0, 0, 0}, ""},
      // Composites: the level comes before the registry.
      {0x18, {90, 0, 0, 91, 0, 0, 0, 0x10000, 0x10000, 257, 0}, kLevel257},
      {0x18, {90, 0, 0, 91, 0, 0, 0, 0x10000, 0x10000, 256, 0}, "出力先として指定されたビットマップ [ 90 ] は無効です"},
      {0x19, {1, 0, 0, 91, 0, 0, 0, 0x10000, 0x10000, 0, 0}, "参照元として指定されたビットマップ [ 91 ] は無効です"},
      {0x19, {1, 0, 0, 2, 0, 0, 0, 0x10000, 0, 0, 0}, "無効な伸縮倍率 [ 65536 , 0 ] が指定されました"},
      {0x18, {1, 0, 0, 2, 0, 0, 0, 0x10000, 0x10000, 256, 0}, ""},
      {0x1A, {90, 91, 0}, "指定された出力先ビットマップ [ 90 ] は無効です"},
      {0x1A, {1, 91, 0}, "指定された参照元ビットマップ [ 91 ] は無効です"},
      // Concentration: the third value (concentration_x) shows first.
      {0x1B, {5, 6, 0x10000, 0x10000, 256}, ""},
      {0x1B, {5, 6, 0x10001, 0, 0}, "指定された集合度 [ 65537 ／ 0 ] は無効です"},
      {0x1B, {5, 6, 0, -1, 0}, "指定された集合度 [ 0 ／ -1 ] は無効です"},
      {0x1B, {5, 6, 0, 0, 257}, "指定された輝度減衰量 [ 257 ] は無効です"},
      {0x1B, {90, 6, 0x10001, 0, 0}, "指定された出力先ビットマップ [ 90 ] は無効です"},
      // Scaling: a 2-pixel-wide source needs at least half its size.
      {0x1C, {9, 6, 0x7FFF, 0x10000, 0}, "無効なストレッチレート [ 32767 , 65536 ] は無効です"},
      {0x1C, {9, 6, 0x8000, 0x10000, 0}, ""},
      {0x1C, {9, 90, 0x10000, 0x10000, 0}, "指定された参照元ビットマップ [ 90 ] は無効です"},
      {0x1C, {9, 7, 0x10000, 0x10000, 0}, "指定された参照元ビットマップ [ 7 ] はTRUECOLORではありません"},
      {0x1C, {0x4000, 6, 0x10000, 0x10000, 0}, "指定された格納先ビットマップ [ 16384 ] は無効です"},
      // Sizes past a bitmap's limit, or wrapping in 32 bits, are a stretch refusal, not an allocation.
      {0x1C, {9, 6, 0x7FFFFFFF, 0x10000, 0}, "無効なストレッチレート [ 2147483647 , 65536 ] は無効です"},
      {0x1C, {9, 6, std::numeric_limits<std::int32_t>::min(), 0x10000, 0}, "無効なストレッチレート [ -2147483648 , 65536 ] は無効です"},
      {0x1D, {1, 2, 5, 0, 0}, ""},
      {0x1D, {1, 2, 6, 0, 0}, "指定された処理タイプ [ 6 ] は無効です"},
      {0x1D, {1, 2, -1, 0, 0}, "指定された処理タイプ [ -1 ] は無効です"},
      {0x1D, {90, 2, 6, 0, 257}, kLevel257},
      {0x1E, {90, 2, 0, 0}, "指定された対象ビットマップ [ 90 ] は無効です"},
      {0x1E, {1, 91, 0, 0}, "指定された参照元ビットマップ [ 91 ] は無効です"},
      {0x1E, {1, 5, -3, 3}, "指定された参照元ビットマップ [ 5 ] はグレイスケールではありません"},
      {0x1E, {1, 5, 4, 0}, ""},   // the offset leaves nothing to mask
      {0x1E, {1, 5, -4, 0}, ""},
      {0x1E, {1, 2, 0, 0}, ""},   // a 32-bit source passes
      {0x1E, {1, 7, 0, 0}, ""},
      // Clone: the source first.
      {0x1F, {0x4000, 90}, "指定された複写元ビットマップ [ 90 ] は無効です"},
      {0x1F, {0x4000, 1}, "指定された出力先ビットマップ [ 16384 ] は無効です"},
      {0x1F, {-1, 1}, "指定された出力先ビットマップ [ -1 ] は無効です"},
  };
  for (const Case& c : cases) {
    fresh();
    const NativeCallResult answer = call(c.number, c.args);
    const std::string label = ::testing::PrintToString(c.number) + " " + ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.is_done()) << label << ": " << error_of(answer);
    } else {
      EXPECT_EQ(error_of(answer), c.error) << label;
    }
    EXPECT_EQ(left, 0u) << label;
  }
}

TEST_F(Graph91Bitmaps, ShortListsAreRefusedAndTheCloneIgnoresThem) {
  struct Case {
    std::uint16_t number;
    std::vector<vm::VmValue> args;
    std::string error;
  };
  std::vector<vm::VmValue> with_text = ints({5, 6, 0});
  with_text.insert(with_text.begin() + 1, vm::VmValue::Str("6"));
  const Case cases[] = {
      {0x10, ints({3, 1}), "Graph91_10_GenerateAffineDisplacementMap takes 5 integer arguments, 2 given"},
      {0x18, ints({1, 0, 0, 2}), "Graph91_18_CompositeBitmapRectAlpha takes 11 integer arguments, 4 given"},
      {0x1A, {}, "Graph91_1A_ReplaceBitmapRgbPreserveAlpha takes 3 integer arguments, 0 given"},
      // A text among the values does not count.
      {0x1B, with_text, "Graph91_1B_ConcentrateBitmap takes 5 integer arguments, 3 given"},
      {0x1E, ints({1, 2, 0}), "Graph91_1E_ApplyGrayscaleMask takes 4 integer arguments, 3 given"},
  };
  for (const Case& c : cases) {
    const NativeCallResult answer = handle(dispatch_graph91, 0x91, c.number, c.args);
    EXPECT_EQ(error_of(answer), c.error) << c.number;
  }
  EXPECT_TRUE(call(0x1F, {1}).is_done());
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(0));
  EXPECT_TRUE(log->calls.empty());
}

TEST_F(Graph91Bitmaps, MapGeneratorsHandTheirValuesOverLastFirst) {
  ASSERT_TRUE(call(0x16, {3, 10, 11, 12, 13, 14, 15}).is_done());
  ASSERT_TRUE(call(0x11, {3, -5}).is_done());
  EXPECT_EQ(log->calls, (std::vector<std::string>{"generate_vector_map_pattern 0x16 [15,14,13,12,11,10,3]",
                                                  "generate_vector_map_pattern 0x11 [-5,3]"}));
  // A refused call hands nothing over.
  EXPECT_TRUE(call(0x12, {3, 0, 0, 0, 0, 0}).is_failed());
  EXPECT_EQ(log->calls.size(), 2u);
}

TEST_F(Graph91Bitmaps, CompositesRunTheRasterKernelOnConvertedCopies) {
  // The expected picture: the same kernel on the converted copies, packed back by the destination's
  // format (format 1 comes back opaque).
  // The alpha composite rotates only into a format-1 destination; the converted one fades equal formats.
  struct Case {
    std::uint16_t number;
    BitmapNumber destination;
  };
  for (const Case& c : {Case{0x18, 5}, Case{0x19, 1}}) {
    fresh();
    const std::vector<std::int32_t> args{c.destination, 0x8000, 0x10000, 2, 0, 0x20000, 0x5A0000, 0x10000, 0x10000, 64, 0};
    const RgbaImage before = shown(c.destination);
    KernelBitmap expected = bgra_to_rgba(before);
    const auto df = static_cast<BitmapFormat>(format_of(c.destination));
    const auto composite = c.number == 0x18 ? composite_rect_alpha : composite_rect_converted;
    composite(expected, df, bgra_to_rgba(shown(2)), 2, args[1], args[2], args[4], args[5], args[6], 0x10000, 0x10000,
              64, false);
    ASSERT_TRUE(call(c.number, args).is_done());
    EXPECT_EQ(shown(c.destination).pixels, pack_bitmap_rgba(expected, df == kFormatRgb).pixels) << c.number;
    EXPECT_EQ(format_of(c.destination), static_cast<std::int32_t>(df));
    EXPECT_NE(pack_bitmap_rgba(expected, false).pixels, pack_bitmap_rgba(bgra_to_rgba(before), false).pixels)
        << "the composite drew something";
  }
}

TEST_F(Graph91Bitmaps, ColourReplacementKeepsTheSourceAlphaOverTheCommonArea) {
  ASSERT_TRUE(call(0x1A, {1, 2, 0x112233}).is_done());
  const RgbaImage& out = shown(1);
  const RgbaImage before = graph91_picture(4, 4, 200);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      const std::size_t at = (std::size_t{y} * 4 + x) * 4;
      const std::vector<std::uint8_t> got(out.pixels.begin() + at, out.pixels.begin() + at + 4);
      const std::vector<std::uint8_t> want = x < 2 ? std::vector<std::uint8_t>{0x11, 0x22, 0x33, 77}
                                                   : std::vector<std::uint8_t>(before.pixels.begin() + at,
                                                                               before.pixels.begin() + at + 4);
      EXPECT_EQ(got, want) << x << "," << y;
    }
  // A format-1 side, or one without a format entry, does nothing.
  runtime->graph.bitmap_formats.erase(2);
  const RgbaImage kept = shown(1);
  ASSERT_TRUE(call(0x1A, {1, 2, 0}).is_done());
  ASSERT_TRUE(call(0x1A, {5, 1, 0}).is_done());
  EXPECT_EQ(shown(1).pixels, kept.pixels);
  EXPECT_EQ(shown(5).pixels, graph91_picture(4, 4, 9).pixels);
}

TEST_F(Graph91Bitmaps, ConcentrationTakesOnlyFormatOneBitmapsAndInstallsThemOpaque) {
  put(8, graph91_picture(4, 4, 3), 1);
  ASSERT_TRUE(call(0x1B, {8, 5, 0, 0, 0}).is_done());
  EXPECT_EQ(shown(8).pixels, graph91_picture(4, 4, 255).pixels);
  EXPECT_EQ(format_of(8), 1);
  ASSERT_TRUE(call(0x1B, {8, 5, 0, 0, 256}).is_done());
  std::vector<std::uint8_t> opaque_black(64, 0);
  for (std::size_t i = 3; i < opaque_black.size(); i += 4) opaque_black[i] = 255;
  EXPECT_EQ(shown(8).pixels, opaque_black);
  // A format-2 source, or a format-1 one without a format entry, leaves the destination as it was.
  const RgbaImage black = shown(8);
  ASSERT_TRUE(call(0x1B, {8, 1, 0, 0, 0}).is_done());
  runtime->graph.bitmap_formats.erase(5);
  ASSERT_TRUE(call(0x1B, {8, 5, 0, 0, 0}).is_done());
  EXPECT_EQ(shown(8).pixels, black.pixels);
}

TEST_F(Graph91Bitmaps, ScalingInstallsTheSourceFormatAtTheScaledSize) {
  ASSERT_TRUE(call(0x1C, {9, 1, 0x18000, 0x8000, 0}).is_done());
  EXPECT_EQ(shown(9).width, 6u);
  EXPECT_EQ(shown(9).height, 2u);
  EXPECT_EQ(format_of(9), 2);
  EXPECT_EQ(runtime->graph.bitmap_sizes.at(9), (BitmapSize{6, 2}));
  // Filtering with a factor below 256 draws nothing: a zero picture, opaque black for format 1.
  put(10, graph91_picture(300, 1, 9), 1);
  ASSERT_TRUE(call(0x1C, {11, 10, 0xFF, 0x10000, 1}).is_done());
  EXPECT_EQ(shown(11).pixels, std::vector<std::uint8_t>({0, 0, 0, 255}));
  EXPECT_EQ(format_of(11), 1);
}

TEST_F(Graph91Bitmaps, ScalingRefusesAPictureLargerThanItsSizeRecordSays) {
  put(12, graph91_picture(9000, 1, 255), 2);
  runtime->graph.bitmap_sizes.insert_or_assign(12, BitmapSize{2, 1});
  EXPECT_EQ(error_of(call(0x1C, {13, 12, 0x20000, 0x10000, 0})), "無効なストレッチレート [ 131072 , 65536 ] は無効です");
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(13));
}

TEST_F(Graph91Bitmaps, ProcessingAndMaskingRewriteTheDestinationInItsFormat) {
  // Type 1 on a format-1 destination from a format-2 source is a pair it does not take; the destination
  // still comes back through the buffer, opaque.
  ASSERT_TRUE(call(0x1D, {5, 1, 1, 0xFFFFFF, 256}).is_done());
  EXPECT_EQ(shown(5).pixels, graph91_picture(4, 4, 255).pixels);
  // Type 0 copies format 2 onto format 2.
  ASSERT_TRUE(call(0x1D, {2, 1, 0, 0, 0}).is_done());
  // Each 4-pixel source row runs on into the next 2-pixel destination row; the last one is not
  // overwritten by a following row, and rows past the source's stay.
  const RgbaImage& copied = shown(2);
  EXPECT_EQ(std::vector<std::uint8_t>(copied.pixels.begin() + 8 * 4, copied.pixels.begin() + 9 * 4),
            (std::vector<std::uint8_t>{2, 3, 23, 200}));
  EXPECT_EQ(std::vector<std::uint8_t>(copied.pixels.begin() + 10 * 4, copied.pixels.begin() + 11 * 4),
            (std::vector<std::uint8_t>{0, 5, 5, 77}));
  // A format-3 target comes back with its grey byte in all four bytes.
  ASSERT_TRUE(call(0x1E, {7, 1, 0, 0}).is_done());
  const RgbaImage& grey = shown(7);
  for (std::size_t i = 0; i < grey.pixels.size(); ++i) EXPECT_EQ(grey.pixels[i], grey.pixels[i - i % 4]) << i;
  EXPECT_EQ(format_of(7), 3);
}

TEST_F(Graph91Bitmaps, CloneCopiesThePictureAndItsMaps) {
  vm::testing::LogCapture capture;
  ASSERT_TRUE(call(0x1F, {20, 2}).is_done());
  EXPECT_EQ(shown(20).pixels, shown(2).pixels);
  EXPECT_EQ(format_of(20), 2);
  EXPECT_NE(std::find(log->calls.begin(), log->calls.end(), "clone_bitmap_maps 20 2"), log->calls.end());
  ASSERT_EQ(capture.count("GraphCloneBitmap"), 1u);
  for (const auto& event : capture.events())
    if (event.message == "GraphCloneBitmap") {
      EXPECT_EQ(event.fields.at("cloned"), "true");
      EXPECT_EQ(event.fields.at("destination_size"), "2x8");
    }
}

}  // namespace
}  // namespace quillmere::app
