// The Graph92 handler: its routing behind the Graph90 and Graph91 handlers, the wave tables and their
// refusals, a named font's character spacing, the vector-map checks, colour replacement and the alpha
// bitmaps, each over a runtime state with recording neighbours.
#include "quillmere-app/graph/src/calls/graph92_handler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::ints;
using vm::NativeCallResult;
using vm::VmValue;

// Sends Graph92 calls to dispatch_graph92 over the fixture's runtime and compares the pictures,
// wave tables and font records they leave behind. Pictures enter through put(), which registers
// pixels together with a format code, and that code largely decides what a call does with them.
// Results are read back by looking the bitmap's resource key up again, since several calls store a
// new picture under a new key. Work done by neighbouring services is seen in the log. Many tests
// are tables that run in order over the same runtime, so counters and replaced entries carry on
// from row to row.
class Graph92Calls : public ::testing::Test, protected testing::GraphHandlerFixture {
protected:
  NativeCallResult call(std::uint16_t number, std::vector<VmValue> args) {
    return handle(dispatch_graph92, 0x92, number, std::move(args));
  }
  void put(BitmapNumber number, image::RgbaImage picture, std::int32_t format) {
    register_runtime_bitmap(runtime->graph, number, std::move(picture), format);
  }
  // Looks up the key on every use, because a call may have moved the number to another picture.
  // The optional is dereferenced without a test, so the bitmap must have a picture.
  const image::RgbaImage& shown(BitmapNumber number) {
    return runtime->graph.images.images.at(*bitmap_resource_key(runtime->graph, number));
  }
  // Throws when the slot has no table, so reading a slot also proves that it was filled.
  const WaveTable& wave(std::int32_t slot) { return runtime->graph.vm_wave_slots.at(slot); }
  // Looks for the complete entry, arguments included, anywhere in the log.
  bool logged(const std::string& entry) const {
    return std::find(log->calls.begin(), log->calls.end(), entry) != log->calls.end();
  }
};

// A sample as its stored word: the low 16 bits in both halves.
std::uint32_t wave_word(std::int32_t sample) { return std::uint32_t{static_cast<std::uint16_t>(sample)} * 0x10001u; }
// Lets the cases list signed samples: -100 becomes 0xFF9C in 16 bits and is compared as
// 0xFF9CFF9C.
std::vector<std::uint32_t> wave_words(const std::vector<std::int32_t>& samples) {
  std::vector<std::uint32_t> out;
  for (std::int32_t s : samples) out.push_back(wave_word(s));
  return out;
}

TEST_F(Graph92Calls, OffersOnlyItsOwnNumbers) {
  // The numbers between the wave calls 0x00 and 0x01 and the font spacing call 0x0F are declined,
  // so that another handler can take them.
  for (std::uint16_t number = 0x02; number <= 0x0E; ++number)
    EXPECT_TRUE(call(number, ints({1, 2})).is_not_handled()) << number;
  for (std::uint16_t number : {0x12, 0x16, 0x17, 0x20, 0x97})
    EXPECT_TRUE(call(number, ints({1})).is_not_handled()) << number;
  // 0x19 is a number this handler does answer in group 0x92; sent in group 0x91 it has to be
  // declined.
  vm::NativeCall other = testing::graph_call(0x91, 0x19, ints({3}));
  GraphCallContext context{*runtime, neighbours, unhandled};
  EXPECT_TRUE(dispatch_graph92(context, other).is_not_handled()) << "another group";
  // Wave calls raise this counter even when they are refused, so a 0 shows that none of the
  // declined numbers ran into one.
  EXPECT_EQ(runtime->graph.effect_map_generation, 0u);
}

TEST_F(Graph92Calls, TheGraphServiceOffersGraph92AfterTheOtherHandlers) {
  GraphCalls graph(neighbours);
  // Bitmap 5 doesn't exist. The handler's own answer for that is 0, so the stub flag is needed to
  // tell who replied.
  vm::NativeCall invert = testing::graph_call(0x92, 0x19, ints({5}));
  bool stub = false;
  const NativeCallResult answer = graph.dispatch_graph_call(*runtime, invert, stub);
  EXPECT_EQ(int_answer(answer), 0) << "the handler answers, not the stub";
  EXPECT_FALSE(stub);

  // 0x05 belongs to none of the handlers, so the service reaches the stub and sets the flag, which
  // was still false until here.
  vm::NativeCall not_owned = testing::graph_call(0x92, 0x05, ints({5}));
  (void)graph.dispatch_graph_call(*runtime, not_owned, stub);
  EXPECT_TRUE(stub) << "a number the handler declines goes on to the stub";
}

TEST_F(Graph92Calls, WaveTablesHoldTheirCyclesInBothHalves) {
  struct Case {
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::vector<std::int32_t> samples;
    std::uint64_t block_length;
  };
  // The samples are numpy's trunc(sin(2 pi h / p) * A / 2^k) for the same arguments.
  const std::vector<std::int32_t> cycle100{0, 100, 0, -100};
  std::vector<std::int32_t> two_blocks;
  // Each block holds one cycle of four samples and then eight zeros, which are the two remaining
  // rows of a three-row block: 3 x 4 = 12 words.
  for (int b = 0; b < 2; ++b) {
    two_blocks.insert(two_blocks.end(), cycle100.begin(), cycle100.end());
    two_blocks.insert(two_blocks.end(), 8, 0);
  }
  // Call 0x00 takes slot, quarter period, amplitude, rows and blocks; call 0x01 has lead and tail
  // levels before rows and blocks. A quarter period of 0 still yields a cycle of four samples, and
  // zero rows or blocks count as one, as the first row shows.
  const Case cases[] = {
      // sin(pi) * 100 is a small positive fraction: it truncates to 0.
      {0x00, {3, 0, 100, 0, 0}, cycle100, 4},
      {0x00, {3, 0, 100, 3, 2}, two_blocks, 12},
      // Quarter period 2: eight samples of trunc(sin(2 pi h / 8) * -300).
      {0x00, {1, 2, -300, 1, 1}, {0, -212, -300, -212, 0, 212, 300, 212}, 8},
      // Amplitudes 64 / 4, 64 / 2, 64, 64 / 2: the quietest lead first.
      {0x01, {0, 1, 64, 2, 1, 1, 1}, {0, 16, 0, -16, 0, 32, 0, -32, 0, 64, 0, -64, 0, 32, 0, -32}, 16},
      // Negative levels count as none; block height 2 puts one zero row before each block's row.
      {0x01, {7, 1, 10, -5, -1, 2, 2}, {0, 0, 0, 0, 0, 10, 0, -10, 0, 0, 0, 0, 0, 10, 0, -10}, 8},
  };
  for (const Case& c : cases) {
    // Read again for every row, because each call raises the counter by one.
    const std::uint64_t before = runtime->graph.effect_map_generation;
    ASSERT_TRUE(call(c.number, ints(c.args)).is_done()) << c.number;
    EXPECT_EQ(runtime->graph.effect_map_generation, before + 1);
    const WaveTable& table = wave(c.args[0]);
    EXPECT_EQ(table.samples, wave_words(c.samples)) << c.number << " slot " << c.args[0];
    EXPECT_EQ(table.block_length, c.block_length);
  }
  // A later call replaces the slot's table.
  ASSERT_TRUE(call(0x00, ints({3, 0, 1, 0, 0})).is_done());
  // Slot 3 held 24 words from the second row. Four words now show that the table was replaced and
  // not overwritten in part.
  EXPECT_EQ(wave(3).samples, wave_words({0, 1, 0, -1}));
}

TEST_F(Graph92Calls, WaveSlotRefusalsStillAdvanceTheGeneration) {
  struct Case {
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::string message;
  };
  // Call 0x00 needs five arguments and 0x01 needs seven. With fewer the call is refused under the
  // slot message even when the slot is in range, as with 2 and 5 here; an empty list shows 0.
  const Case cases[] = {
      {0x00, {8, 1, 1, 1, 1}, "無効な波紋番号 [ 8 ] が指定されました"},
      {0x00, {-1, 1, 1, 1, 1}, "無効な波紋番号 [ -1 ] が指定されました"},
      {0x00, {2, 1, 1, 1}, "無効な波紋番号 [ 2 ] が指定されました"},  // four arguments: the earliest is shown
      {0x00, {}, "無効な波紋番号 [ 0 ] が指定されました"},
      {0x01, {8, 1, 1, 1, 1, 1, 1}, "無効な波紋番号 [ 8 ] が指定されました"},
      {0x01, {5, 1, 1, 1, 1, 1}, "無効な波紋番号 [ 5 ] が指定されました"},
  };
  std::uint64_t generation = runtime->graph.effect_map_generation;
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(call(c.number, ints(c.args))), c.message);
    // The increment comes first, so each refusal has to add exactly one to the count left by the
    // row before.
    EXPECT_EQ(runtime->graph.effect_map_generation, ++generation);
  }
  EXPECT_TRUE(runtime->graph.vm_wave_slots.empty());
}

TEST_F(Graph92Calls, OversizedWaveTablesAreRefusedBeforeAllocating) {
  // A quarter period of 0x40000000 makes 4 x 2^30 = 4294967296 samples per cycle. Multiplied by
  // the rows and blocks this is far beyond 64 bits, so the limit has to hold without a plain
  // product that could wrap to a small number.
  EXPECT_EQ(error_of(call(0x00, ints({0, 0x40000000, 1, 0x7FFFFFFF, 0x7FFFFFFF}))),
            "92:00: a wave table of 2147483647 blocks x 2147483647 rows x 4294967296 samples is larger than 16777216 "
            "words");
  // The levels are lead + 1 + tail, here 2 x 2147483647 + 1 = 4294967295, which no longer fits a
  // signed 32-bit sum. The cycle has 4 x 1024 = 4096 samples.
  EXPECT_EQ(error_of(call(0x01, ints({0, 1024, 1, 0x7FFFFFFF, 0x7FFFFFFF, 1, 1}))),
            "92:01: a wave table of 1 blocks x 1 rows x 4294967295 levels x 4096 samples is larger than 16777216 "
            "words");
  EXPECT_EQ(runtime->graph.effect_map_generation, 2u);
  EXPECT_TRUE(runtime->graph.vm_wave_slots.empty());
  // Exactly at the limit is built: 16 Mi words.
  ASSERT_TRUE(call(0x00, ints({1, 1024, 1, 1024, 4})).is_done());
  // 4096 samples x 1024 rows x 4 blocks = 16777216 words, so the limit itself is still allowed.
  EXPECT_EQ(wave(1).samples.size(), kMaxWaveTableWords);
}

TEST(WaveSampleWord, TruncatesAndRepeatsTheLow16Bits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Truncation goes towards zero, so -1.9 becomes -1 and is stored as 0xFFFF twice. 65537 keeps
  // its low 16 bits, which are 1. NaN, infinity and 3e9 don't fit a 32-bit integer and give 0. The
  // last value truncates to -2147483648, which fits, but its low 16 bits are 0.
  const struct {
    double sample;
    std::uint32_t wave_word;
  } cases[] = {{1.9, 0x00010001}, {-1.9, 0xFFFFFFFF}, {65537.0, 0x00010001}, {-32768.5, 0x80008000},
               {nan, 0},          {inf, 0},           {3e9, 0},             {-2147483648.9, 0}};
  for (const auto& c : cases) EXPECT_EQ(wave_sample_word(c.sample), c.wave_word) << c.sample;
}

TEST_F(Graph92Calls, FontCharSpacingUpdatesTheLowerCaseRecord) {
  // The records belong to the Graph91 settings: both call groups work on the same map, so the keys
  // must be folded in the same way.
  auto& transforms = runtime->graph_calls.graph91.named_font_transforms;
  transforms["ms gothic"] = NamedFontTransform{0x10000, 0x10000, 2, 3, 0};
  ASSERT_TRUE(call(0x0F, {VmValue::Str("MS Gothic"), VmValue::Int(65536)}).is_done());
  // The scales and offsets of the existing record are kept; the spacing alone changes.
  EXPECT_EQ(transforms.at("ms gothic"), (NamedFontTransform{0x10000, 0x10000, 2, 3, 65536}));
  ASSERT_TRUE(call(0x0F, {VmValue::Str("NewFace"), VmValue::Int(-65536)}).is_done());
  EXPECT_EQ(transforms.at("newface"), (NamedFontTransform{0, 0, 0, 0, -65536})) << "an unknown face is added";

  // The limits are -65536 and 65536, both accepted above. One step beyond prints as 1.000 or
  // -1.000, since 1 / 65536 vanishes in three decimals; 0x7FFFFFFF / 65536 = 32767.99998 is
  // rounded up to 32768.000.
  const struct {
    std::int32_t spacing;
    std::string message;
  } refusals[] = {{65537, "無効な文字間隔の調整値 [ 1.000 ] が指定されました"},
                  {-65537, "無効な文字間隔の調整値 [ -1.000 ] が指定されました"},
                  {0x7FFFFFFF, "無効な文字間隔の調整値 [ 32768.000 ] が指定されました"}};
  for (const auto& r : refusals)
    EXPECT_EQ(error_of(call(0x0F, {VmValue::Str("ms gothic"), VmValue::Int(r.spacing)})), r.message);
  EXPECT_EQ(transforms.at("ms gothic").spacing, 65536) << "a refusal changes nothing";
  // The known face and the one added: the refused calls created no further record.
  EXPECT_EQ(transforms.size(), 2u);
}

TEST_F(Graph92Calls, VectorMapCallsCheckTheirBitmapThenTheMode) {
  // Both pictures have the same size and differ in their format: 6 is accepted as a vector map, 2
  // is not.
  put(10, image::make_rgba_image(4, 2), 6);
  put(11, image::make_rgba_image(4, 2), 2);
  // Bitmap 12 has the right format but a width of 0, and no picture. A map without pixels is
  // refused with the same message as a wrong format.
  runtime->graph.bitmap_sizes[12] = BitmapSize{0, 3};
  runtime->graph.bitmap_formats[12] = 6;
  const std::string not_a_map =
      "指定された出力先ビットマップ [ {} ] はベクトル＆ディスタンスマップではない、\n\n"
      "若しくは無効なピクセル数のベクトル＆ディスタンスマップです";
  // Puts the bitmap number into the first pair of braces; find() must succeed, and the fixed
  // template above guarantees that.
  const auto not_map = [&](int n) {
    std::string text = not_a_map;
    text.replace(text.find("{}"), 2, std::to_string(n));
    return text;
  };
  // Call 0x10 accepts type 1 and refuses 2 and -1; call 0x11 accepts 3 and refuses 4. The two rows
  // with an empty message are the ones that reach the fill.
  const struct {
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::string message;  // empty: done
  } cases[] = {
      {0x10, {99, 0, 1, 2, 3}, "指定された出力先ビットマップ [ 99 ] は存在しません"},
      {0x10, {11, 0, 1, 2, 3}, not_map(11)},
      {0x10, {12, 0, 1, 2, 3}, not_map(12)},
      {0x10, {10, 2, 1, 2, 3}, "無効な波紋タイプ [ 2 ] が指定されました"},
      {0x10, {10, -1, 1, 2, 3}, "無効な波紋タイプ [ -1 ] が指定されました"},
      {0x10, {10, 1, 5, 6, 7}, ""},
      {0x11, {99, 0}, "指定された出力先ビットマップ [ 99 ] は存在しません"},
      {0x11, {11, 3}, not_map(11)},
      {0x11, {10, 4}, "無効な振動タイプ [ 4 ] が指定されました"},
      {0x11, {10, 3}, ""},
  };
  for (const auto& c : cases) {
    const NativeCallResult answer = call(c.number, ints(c.args));
    if (c.message.empty())
      EXPECT_TRUE(answer.is_done());
    else
      EXPECT_EQ(error_of(answer), c.message);
  }
  const std::vector<std::string> fills(log->calls.begin(), log->calls.end());
  EXPECT_TRUE(logged("fill_radial_vector_map 10 1 5 6 7"));
  EXPECT_TRUE(logged("fill_vector_map_coordinates 10 3"));
  // Two fills for the two accepted rows, whatever else was logged, so none of the refused rows got
  // as far as the effects.
  EXPECT_EQ(std::count_if(fills.begin(), fills.end(), [](const std::string& e) { return e.starts_with("fill_"); }), 2)
      << "a refused call fills nothing";
}

// One pixel of each kind: opaque red, half-transparent red, opaque green, transparent red.
image::RgbaImage colour_replace_samples() {
  // Width, height, then four bytes per pixel in the order red, green, blue, alpha.
  return {4, 1, {255, 0, 0, 255, 255, 0, 0, 128, 0, 255, 0, 255, 255, 0, 0, 0}};
}

TEST_F(Graph92Calls, ColourReplacementFollowsTheNeedleRules) {
  // Needle and replacement are words with alpha in the top byte, then red, green and blue, unlike
  // the byte order of the pixels. Needle 0x80FF0000 therefore finds the second pixel, whose alpha
  // is 128, and 0xFF00FF00 turns it into opaque green. With 0x400000FF the replaced pixel takes
  // the new alpha, 0x40 = 64.
  const struct {
    std::int32_t format;
    std::uint32_t needle, replacement;
    std::vector<std::uint8_t> pixels;
  } cases[] = {
      // No alpha in the needle: every red is replaced, its alpha kept.
      {2, 0x00FF0000, 0x000000FF, {0, 0, 255, 255, 0, 0, 255, 128, 0, 255, 0, 255, 0, 0, 255, 0}},
      // An alpha in the needle: only the pixel that matches all four bytes, alpha included.
      {2, 0xFFFF0000, 0x400000FF, {0, 0, 255, 64, 255, 0, 0, 128, 0, 255, 0, 255, 255, 0, 0, 0}},
      {2, 0x80FF0000, 0xFF00FF00, {255, 0, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 255, 0, 0, 0}},
      // Format 1 compares the colour only and makes a replaced pixel opaque.
      {1, 0xFFFF0000, 0x000000FF, {0, 0, 255, 255, 0, 0, 255, 255, 0, 255, 0, 255, 0, 0, 255, 255}},
  };
  for (const auto& c : cases) {
    // Registers fresh samples for every row, since the call before replaced the picture of bitmap
    // 20.
    put(20, colour_replace_samples(), c.format);
    const NativeCallResult answer = call(0x13, ints({20, static_cast<std::int32_t>(c.needle),
                                                     static_cast<std::int32_t>(c.replacement)}));
    EXPECT_EQ(int_answer(answer), 0);
    EXPECT_EQ(shown(20).pixels, c.pixels) << std::hex << c.needle;
    // The result is stored under a key of its own, while the bitmap keeps its number and its
    // format.
    EXPECT_EQ(*bitmap_resource_key(runtime->graph, 20), "runtime:color-replace:20");
    EXPECT_EQ(bitmap_format_code(runtime->graph, 20), c.format);
  }
}

TEST_F(Graph92Calls, ColourReplacementStatuses) {
  put(21, colour_replace_samples(), 3);
  put(22, colour_replace_samples(), 4);
  put(23, colour_replace_samples(), 7);
  runtime->graph.bitmap_formats[24] = 2;  // a format without any picture or size
  // Status 1 means there is no picture to work on, which includes bitmap 24 with its format alone.
  // Format 3 answers 2. Formats 4 and 7 answer 0, the same as a replacement that was done, yet
  // leave the picture as it is.
  const struct {
    std::int32_t bitmap;
    std::int32_t status;
  } cases[] = {{99, 1}, {21, 2}, {22, 0}, {23, 0}, {24, 1}};
  for (const auto& c : cases) {
    // Kept as an optional, so that bitmaps without any key can be compared before and after as
    // well.
    const std::optional<std::string> key = bitmap_resource_key(runtime->graph, c.bitmap);
    EXPECT_EQ(int_answer(call(0x13, ints({c.bitmap, 0xFF0000, 0xFF}))), c.status) << c.bitmap;
    EXPECT_EQ(bitmap_resource_key(runtime->graph, c.bitmap), key) << "nothing changed";
  }
  EXPECT_EQ(shown(22).pixels, colour_replace_samples().pixels);
}

TEST_F(Graph92Calls, AlphaDescriptorsFromEachFormat) {
  // White, then grey 0x80 with alpha 128, then black.
  const image::RgbaImage source{3, 1, {255, 255, 255, 128, 128, 128, 128, 128, 0, 0, 0, 255}};
  // The weights 77 + 151 + 28 add up to 256, so a grey keeps its value in format 1. In format 2
  // white gives 255 x 256 x 128 / 65536 = 127.5, rounded to 128, and the grey gives 128 x 256 x
  // 128 / 65536 = 64. A format 3 source yields zeros here.
  const struct {
    std::int32_t format;
    std::vector<std::uint8_t> values;
  } cases[] = {
      {1, {255, 128, 0}},  // (77 R + 151 G + 28 B) >> 8
      {2, {128, 64, 0}},   // (l x A) / 65536 rounded: white at alpha 128 is half coverage
      {3, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    put(30, source, c.format);
    // Drops what registering the source may have logged, so the exact comparison below sees the
    // call's own entries.
    log->calls.clear();
    const auto previous = runtime->graph.bitmap_slots.find(40);
    // Bitmap 40 doesn't exist in the first row, so its revision counts as 0. Later rows replace
    // the bitmap and must raise the number further.
    const std::uint64_t revision = previous != runtime->graph.bitmap_slots.end() ? previous->second.revision : 0;
    ASSERT_TRUE(call(0x18, ints({40, 30})).is_done());
    std::vector<std::uint8_t> want;
    // The mask stores the same value in all four bytes of a pixel.
    for (std::uint8_t v : c.values) want.insert(want.end(), 4, v);
    EXPECT_EQ(shown(40).pixels, want) << "format " << c.format;
    EXPECT_EQ(*bitmap_resource_key(runtime->graph, 40), "runtime:bitmap:40:alpha-mask");
    EXPECT_GT(runtime->graph.bitmap_slots.at(40).revision, revision);
    EXPECT_EQ(bitmap_format_code(runtime->graph, 40), 3);
    EXPECT_EQ(bitmap_size(runtime->graph, 40), (BitmapSize{3, 1}));
    EXPECT_EQ(runtime->graph.windows.at(40).width, 3.0f);
    // Both the drawn text and the effects kept for the old bitmap 40 have to go when it is
    // replaced; the list also fixes their order.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"clear_bitmap_text_caches 40", "effects.forget_bitmap 40"}));
  }
}

TEST_F(Graph92Calls, AlphaDescriptorChecksAndSourceSize) {
  EXPECT_EQ(error_of(call(0x18, ints({40, 99}))), "生成元に指定されたビットマップ [ 99 ] は無効です");
  // A valid source is needed from here on, so the next refusals can only concern the destination.
  put(30, image::RgbaImage{1, 1, {255, 255, 255, 255}}, 1);
  EXPECT_EQ(error_of(call(0x18, ints({0x4000, 30}))), "格納先に指定されたビットマップ [ 16384 ] は無効です");
  EXPECT_EQ(error_of(call(0x18, ints({-1, 30}))), "格納先に指定されたビットマップ [ -1 ] は無効です");
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(0x4000));

  // The size table's size wins over the picture's: the picture is put on a canvas of that size.
  runtime->graph.bitmap_sizes[30] = BitmapSize{2, 1};
  runtime->graph_calls.debug_ring_enabled = true;
  ASSERT_TRUE(call(0x18, ints({41, 30})).is_done());
  // The source is a single white pixel. On the 2 x 1 canvas the second pixel is empty and becomes
  // 0 in the mask.
  EXPECT_EQ(shown(41).pixels, (std::vector<std::uint8_t>{255, 255, 255, 255, 0, 0, 0, 0}));
  EXPECT_EQ(runtime->graph_calls.debug_ring.back(), "alpha mask source=#30 format=1 destination=#41 2x1");
}

TEST_F(Graph92Calls, InvertingAnAlphaBitmap) {
  // The second pixel has different bytes to show which one counts: the first, 255, is inverted to
  // 0 and written to all four, and the 1, 2, 3 are ignored.
  put(50, image::RgbaImage{2, 1, {10, 0, 0, 0, 255, 1, 2, 3}}, 3);
  EXPECT_EQ(int_answer(call(0x19, ints({50}))), 1);
  EXPECT_EQ(shown(50).pixels, (std::vector<std::uint8_t>{245, 245, 245, 245, 0, 0, 0, 0}));
  EXPECT_EQ(*bitmap_resource_key(runtime->graph, 50), "runtime:bitmap:50:alpha-invert");

  put(51, image::RgbaImage{1, 1, {10, 20, 30, 40}}, 2);
  // Format 2 is not an alpha bitmap, so the answer is 0, and the pixels and the key from
  // registration stay as they were.
  EXPECT_EQ(int_answer(call(0x19, ints({51}))), 0);
  EXPECT_EQ(shown(51).pixels, (std::vector<std::uint8_t>{10, 20, 30, 40}));
  EXPECT_EQ(*bitmap_resource_key(runtime->graph, 51), "runtime:bitmap:51");
  EXPECT_EQ(int_answer(call(0x19, ints({52}))), 0) << "no format entry";
}

TEST_F(Graph92Calls, ComposeAndHaloGoThroughTheEffects) {
  // Passes seven values although the call takes six. Arguments are taken from the end, so the
  // leading 9 is the one left over.
  ASSERT_TRUE(call(0x1A, {VmValue::Int(9), VmValue::Int(1), VmValue::Int(2), VmValue::Str("x"), VmValue::Int(4),
                          VmValue::Int(5), VmValue::Int(6)})
                  .is_done());
  EXPECT_EQ(left, 1u) << "six values are popped";
  // The entry begins with the group and the call number in decimal: 146 is 0x92 and 26 is 0x1A.
  EXPECT_TRUE(logged("bitmap_transform_call 146 26 1 2 0 4 5 6")) << "a text reads 0, the order is kept";
  // An error set in the recording effects comes back as the error of the call, with its text
  // unchanged.
  effects->transform_error = "92:1A: the primary bitmap is missing";
  EXPECT_EQ(error_of(call(0x1A, ints({1, 2, 3, 4, 5, 6}))), "92:1A: the primary bitmap is missing");

  // The destination comes first, then the source. A missing source 99 ends the call as done and
  // without an error, unlike 0x18, which refuses it.
  ASSERT_TRUE(call(0x1B, ints({60, 99, 4})).is_done());
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(60)) << "no source: nothing happens";
  put(61, image::RgbaImage{1, 1, {0, 0, 0, 255}}, 1);
  ASSERT_TRUE(call(0x1B, ints({60, 61, 4})).is_done());
  EXPECT_TRUE(logged("outline_alpha_mask 1x1 4"));
  EXPECT_EQ(shown(60).pixels, (std::vector<std::uint8_t>{255, 255, 255, 0}));
  // The halo is stored as format 2, with colour and alpha, and not as a format 3 mask like the
  // result of 0x18.
  EXPECT_EQ(bitmap_format_code(runtime->graph, 60), 2);
}

}  // namespace
}  // namespace quillmere::app
