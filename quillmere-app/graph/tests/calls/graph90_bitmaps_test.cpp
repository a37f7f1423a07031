// The Graph90 bitmap calls: their pops, checks, messages and statuses, over a game folder made by our
// archive writer and CBG encoder (and ImageMagick for a PNG).
#include "quillmere-app/graph/src/calls/graph90_bitmaps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/model/dc_cache.hpp"
#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/src/png.hpp"
#include "quillmere-vm/tests/fake_runtime.hpp"

namespace quillmere::app {
namespace {

using testing::graph_call;
using testing::make_cbg;
using vm::NativeCall;
using vm::NativeCallResult;
using vm::VmValue;
using Bytes = std::vector<std::uint8_t>;

// Runs Graph90 bitmap calls through the real dispatcher and checks what a script would see. A call
// is built from a number and an argument list, dispatched with a context that joins the runtime,
// the neighbours and a fake host, and then judged by its failure text or integer answer. Results
// also show up in the bitmap registry, the effects recorder, the host's saved files and the
// arguments left on the call, so tests inspect those afterwards. Bitmaps are registered first
// because the calls refer to them by number.
VmValue i(std::int32_t value) { return VmValue::Int(value); }
VmValue s(std::string text) { return VmValue::Str(std::move(text)); }

class Graph90Bitmaps : public ::testing::Test, protected testing::ImageGame {
protected:
  // The call is kept in the fixture because dispatch pops its arguments; what remains in last.args
  // shows how many were taken.
  NativeCallResult call(std::uint16_t number, std::vector<VmValue> args) {
    last = graph_call(0x90, number, std::move(args));
    GraphCallContext context{*runtime, neighbours, unhandled, &host, graph.get()};
    return dispatch_graph90(context, last);
  }
  // A call that did not fail gives a marker text, so a comparison with an expected message fails
  // readably and error() is not read from a successful result.
  static std::string failure(const NativeCallResult& result) {
    return result.is_failed() ? std::string(result.error()) : "<not failed>";
  }
  // -999 stands for a call that failed, did not finish or answered no integer. It is none of the
  // statuses expected below, so it cannot pass for one.
  static std::int32_t answer(const NativeCallResult& result) {
    return result.is_done() && result.value().is_int() ? result.value().as_int() : -999;
  }
  void put(BitmapNumber number, image::RgbaImage picture, std::int32_t format = 2) {
    register_runtime_bitmap(runtime->graph, number, std::move(picture), format);
  }
  // The bitmap must have a key, because the optional is dereferenced unchecked; at() throws if the
  // key has no image.
  const image::RgbaImage& shown(BitmapNumber number) {
    return runtime->graph.images.images.at(*bitmap_resource_key(runtime->graph, number));
  }

  bool unhandled = false;
  vm::testing::FakeRuntime host;  // its atomic save keeps what it was given
  NativeCall last;
};

// Four different pixels with alphas 255, 128, 0 and 255, so a moved row, a swapped column or a
// lost alpha is visible.
image::RgbaImage two_by_two() { return {2, 2, {1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 0, 10, 11, 12, 255}}; }

TEST_F(Graph90Bitmaps, SynthesisCallsHandTheirArgumentsToTheEffects) {
  struct Case {
    std::uint16_t number;
    std::size_t arity;
  };
  for (const Case c : {Case{0x19, 7}, Case{0x1A, 6}, Case{0x1B, 4}, Case{0x1C, 10}, Case{0x1D, 4}}) {
    log->calls.clear();
    // Arguments are taken from the end of the list, so the extra 99 in front must be the one left
    // over. For 0x1B the log then reads "bitmap_transform_call 144 27 0 1 2 3", where 144 is 0x90.
    std::vector<VmValue> args{i(99)};  // one more than the call takes: the first stays on the call
    std::string want = "bitmap_transform_call 144 " + std::to_string(c.number);
    for (std::size_t n = 0; n < c.arity; ++n) {
      args.push_back(i(static_cast<std::int32_t>(n)));
      want += " " + std::to_string(n);
    }
    EXPECT_TRUE(call(c.number, args).is_done());
    EXPECT_EQ(log->calls, std::vector<std::string>{want});
    EXPECT_EQ(last.args.size(), 1u);
  }
  effects->transform_error = "無効なビットマップ";
  // 0x1B normally takes four arguments; with two it still reaches the effects, which receive just
  // those two and supply the failure text.
  EXPECT_EQ(failure(call(0x1B, {i(1), i(2)})), "無効なビットマップ");  // a short list goes as it is
  EXPECT_EQ(log->calls.back(), "bitmap_transform_call 144 27 1 2");
}

TEST_F(Graph90Bitmaps, FlipAndHalvingMessages) {
  put(1, two_by_two());
  struct Case {
    std::uint16_t number;
    std::vector<VmValue> args;
    std::string message;
  };
  // Arguments are destination, source and, for 0xC2, direction. Naming the same bitmap as both is
  // reported as an invalid destination. Bitmap 2 is not registered beforehand, yet it is accepted
  // as a destination.
  const Case cases[] = {
      {0xC2, {i(1), i(1), i(0)}, "出力先に指定されたビットマップ [ 1 ] は無効です"},
      {0xC2, {i(2), i(7), i(0)}, "参照元に指定されたビットマップ [ 7 ] は無効です"},
      {0xC2, {i(2), i(1), i(2)}, "無効な方向 [ 2 ] が指定されました"},
      {0xC2, {i(0x4000), i(1), i(0)}, "無効なビットマップ番号 [ 16384 ] が指定されました"},
      {0xC2, {i(2), i(-1), i(0)}, "無効なビットマップ番号 [ -1 ] が指定されました"},
      {0xC3, {i(2), i(7)}, "参照元に指定されたビットマップ [ 7 ] は無効です"},
      {0xC3, {i(-3), i(1)}, "無効なビットマップ番号 [ -3 ] が指定されました"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(call(c.number, c.args)), c.message) << c.message;
  // The bad direction reset the destination first.
  EXPECT_EQ(shown(2).pixels, Bytes(16, 0));

  // One pixel wide: halving would leave a width of 0, so the source is refused even though its
  // height of 2 would do.
  put(3, image::RgbaImage{1, 2, Bytes(8, 1)});
  EXPECT_EQ(failure(call(0xC3, {i(2), i(3)})), "参照元に指定されたビットマップ [ 3 ] は小さすぎます");
  EXPECT_TRUE(call(0xC3, {i(2), i(1)}).is_done());
  EXPECT_EQ(shown(2).width, 1u);
  EXPECT_TRUE(call(0xC2, {i(4), i(1), i(1)}).is_done());
  // Direction 1 exchanges the rows and keeps the order of the pixels inside each row.
  EXPECT_EQ(shown(4).pixels, (Bytes{7, 8, 9, 0, 10, 11, 12, 255, 1, 2, 3, 255, 4, 5, 6, 128}));
}

TEST_F(Graph90Bitmaps, ImportStatuses) {
  const auto png = testing::make_png(game(), "-size 3x2 xc:red");
  if (!png) GTEST_SKIP() << "ImageMagick's convert is not installed";
  image::testing::write_file(game() / "pic.png", *png);
  image::testing::write_file(game() / "junk.png", Bytes{1, 2, 3});
  mount();
  struct Case {
    std::string file;
    std::int32_t mode;
    std::int32_t status;
  };
  // The first four rows use the same readable picture, so the mode alone decides their answer. The
  // others vary the file: a missing one, a path through "..", and an absolute path share status 1,
  // while a file that is found but does not decode gives 2.
  const Case cases[] = {
      {"pic.png", 0, -1},  {"pic.png", 4, -1},  {"pic.png", -1, 0},   {"pic.png", 3, 0},
      {"none.png", 1, 1},  {"../game/pic.png", 1, 1}, {"/etc/hostname", 1, 1}, {"junk.png", 2, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer(call(0xC4, {i(5), s(c.file), i(c.mode)})), c.status) << c.file << " " << c.mode;
  // Nothing is stored; under a policy a decoded file answers 2.
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(5));
  game_folder->policy_installed = true;
  EXPECT_EQ(answer(call(0xC4, {i(5), s("pic.png"), i(1)})), 2);
}

TEST_F(Graph90Bitmaps, SaveStatusesAndThePng) {
  put(1, two_by_two());
  struct Case {
    std::int32_t format;
    std::int32_t bitmap;
    std::int32_t status;
  };
  // A missing bitmap answers -1 even with format 0, which would otherwise give 5, so the bitmap is
  // looked up before the format is judged. Formats outside the known range give 4.
  for (const Case c : {Case{0, 1, 5}, Case{3, 1, 5}, Case{5, 1, 4}, Case{-1, 1, 4}, Case{4, 9, -1}, Case{0, 9, -1}})
    EXPECT_EQ(answer(call(0xC5, {s("out.png"), i(c.format), i(90), i(c.bitmap)})), c.status) << c.format;
  EXPECT_TRUE(host.files.empty());

  ASSERT_EQ(answer(call(0xC5, {s("shots/out.png"), i(4), i(90), i(1)})), 0);
  ASSERT_EQ(host.files.size(), 1u);
  const auto decoded = image::decode_image(host.files.at("shots/out.png"));
  ASSERT_TRUE(decoded);
  // The whole pixel array is compared, so the colour under alpha 0 has to survive the PNG as well.
  EXPECT_EQ(decoded->pixels, two_by_two().pixels);

  host.refuse_writes = "write refused";
  // A refused write shares status 5 with formats 0 and 3; the script cannot tell them apart by the
  // number.
  EXPECT_EQ(answer(call(0xC5, {s("../x.png"), i(4), i(90), i(1)})), 5);

  // Under a file policy the call fails before it pops anything.
  game_folder->policy_installed = true;
  EXPECT_EQ(failure(call(0xC5, {s("out.png"), i(4), i(90), i(1)})), "unsupported external bitmap export; atomic user-save API required");
  // The four arguments are still on the call, unlike after the calls above that popped theirs.
  EXPECT_EQ(last.args.size(), 4u);
}

TEST_F(Graph90Bitmaps, BgResourceDataAndCachedLoads) {
  EXPECT_EQ(answer(call(0xC6, {s("ns"), s("bg.cbg"), i(0x1000), i(64)})), 0);
  EXPECT_TRUE(last.args.empty());
  // Without a cache the load answers 0, the same as a miss, and not an error; a bitmap number out
  // of range does fail the call.
  EXPECT_EQ(answer(call(0xC7, {i(3), s("NS"), s("BG.cbg"), i(1)})), 0);  // no cache
  EXPECT_EQ(failure(call(0xC7, {i(0x4000), s("ns"), s("bg"), i(0)})), "無効なビットマップ番号 [ 16384 ] が指定されました");

  runtime->graph.dc_cache = DcCache{{}, 1 << 20, 0};
  // The entries are inserted with stamp 1, so finding 77 on one of them later proves that the hit
  // renewed it.
  runtime->frame.graph_clock = 77;
  const Bytes cbg = make_cbg(6, 4, 24);
  ASSERT_TRUE(dc_cache_insert(*runtime->graph.dc_cache, "ns", "bg.cbg", cbg, 1));
  ASSERT_TRUE(dc_cache_insert(*runtime->graph.dc_cache, "ns", "bad.cbg", Bytes{1, 2, 3}, 1));
  EXPECT_EQ(answer(call(0xC7, {i(3), s("NS"), s("BG.cbg"), i(1)})), 1);  // looked up lower-cased
  EXPECT_EQ(runtime->graph.dc_cache->entries.front().stamp, 77u);
  EXPECT_EQ(shown(3).width, 6u);
  EXPECT_EQ(bitmap_format_code(runtime->graph, 3), 1);  // 24-bit
  // The entry is found but its three bytes do not decode. The answer is 0 and no slot is made for
  // bitmap 4.
  EXPECT_EQ(answer(call(0xC7, {i(4), s("ns"), s("bad.cbg"), i(0)})), 0);
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(4));
}

TEST_F(Graph90Bitmaps, GeneralTransformReadsMissingArgumentsAsZero) {
  put(1, image::RgbaImage{4, 4, Bytes(64, 0)}, 1);
  put(2, two_by_two());
  std::vector<VmValue> args{i(1), i(101), i(102), i(2)};
  // Seventeen values in all: a0 is the destination, a3 the source, and the rest equal 100 plus
  // their index, which makes each one traceable in the recorded blit.
  for (std::int32_t n = 4; n < 17; ++n) args.push_back(i(100 + n));  // a0..a16: a17 is missing
  EXPECT_TRUE(call(0xC8, args).is_done());
  ASSERT_EQ(effects->perspective_blits.size(), 1u);
  const auto& blit = effects->perspective_blits[0];
  // a1 and a2 come first, then a4 to a16, then the missing a17 as 0: 2 + 13 + 1 = 16 parameters.
  // The last two double as the sampling values checked next.
  EXPECT_EQ(blit.parameters, (std::array<std::int32_t, 16>{101, 102, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
                                                           114, 115, 116, 0}));
  EXPECT_EQ(blit.first_sampling, 116);
  EXPECT_EQ(blit.second_sampling, 0);
  EXPECT_EQ(blit.destination_format, 1u);
  EXPECT_EQ(blit.source_format, 2u);
  EXPECT_EQ(blit.source.pixels, two_by_two().pixels);
  EXPECT_EQ(shown(1).pixels, Bytes(64, 0));  // unchanged: nothing registered

  // With a fill set, the fake blit returns a picture and the call stores it as the destination;
  // before, it returned none and the old pixels stayed.
  effects->perspective_fill = std::array<std::uint8_t, 4>{9, 9, 9, 9};
  EXPECT_TRUE(call(0xC8, args).is_done());
  EXPECT_EQ(shown(1).pixels, Bytes(64, 9));
  EXPECT_EQ(failure(call(0xC8, {i(7), i(0), i(0), i(2)})), "生成先に指定されたビットマップ [ 7 ] は無効です");
  EXPECT_EQ(failure(call(0xC8, {i(1), i(0), i(0), i(8)})), "参照元に指定されたビットマップ [ 8 ] は無効です");
}

TEST_F(Graph90Bitmaps, AspectFitAndEncoderFallback) {
  put(2, two_by_two());
  // Unlike the flip and halving calls, this one needs an existing destination, because its size
  // decides the scale.
  EXPECT_EQ(failure(call(0xCA, {i(1), i(2)})), "出力先に指定されたビットマップ [ 1 ] は無効です");
  put(1, image::RgbaImage{4, 6, Bytes(96, 0)});
  EXPECT_EQ(failure(call(0xCA, {i(1), i(3)})), "参照元に指定されたビットマップ [ 3 ] は無効です");
  EXPECT_TRUE(call(0xCA, {i(1), i(2)}).is_done());
  // 2 x 2 into 4 x 6: doubled, at (0, 1).
  const image::RgbaImage& fitted = shown(1);
  // The scale is the smaller of 4 / 2 and 6 / 2, so the picture becomes 4 x 4 and one blank row
  // remains above and below. Rows are 16 bytes long, so offset 16 is the start of row 1, where the
  // first source pixel appears twice.
  EXPECT_EQ(Bytes(fitted.pixels.begin() + 16, fitted.pixels.begin() + 24), (Bytes{1, 2, 3, 255, 1, 2, 3, 255}));

  EXPECT_TRUE(call(0xCE, {i(0x1000), i(0x2000), i(1), i(4), i(0)}).is_done());
  EXPECT_TRUE(last.args.empty());
}

TEST_F(Graph90Bitmaps, BgResourceLoadsAndClears) {
  const auto png = testing::make_png(game(), "-size 2x2 xc:blue");
  std::vector<std::pair<std::string, Bytes>> entries{{"bg24.cbg", make_cbg(5, 3, 24)}, {"bg32.cbg", make_cbg(4, 2, 32)}};
  // The PNG is optional, so the archive is built with or without it and the check that needs it is
  // guarded the same way.
  if (png) entries.emplace_back("pic.png", *png);
  write("data01.arc", entries);
  mount();
  ASSERT_TRUE(call(0xC0, {i(3), s("data01.arc"), s("bg24.cbg")}).is_done());
  // The 24-bit source is black and decodes with alpha 255, so each fourth byte from index 3 is
  // set. The 32-bit source below keeps its alpha of 0, giving 32 zero bytes.
  EXPECT_EQ(shown(3).pixels, image::RgbaImage(image::RgbaImage{5, 3, [] {
              Bytes b(60, 0);
              for (std::size_t n = 3; n < b.size(); n += 4) b[n] = 255;
              return b;
            }()}).pixels);
  // The loaded picture is filed under its bitmap number, not under the archive and file names.
  EXPECT_EQ(*bitmap_resource_key(runtime->graph, 3), "runtime:bitmap:3");
  EXPECT_EQ(bitmap_format_code(runtime->graph, 3), 1);
  ASSERT_TRUE(call(0xC0, {i(4), s("data01.arc"), s("bg32.cbg")}).is_done());
  EXPECT_EQ(shown(4).pixels, Bytes(32, 0));
  EXPECT_EQ(bitmap_size(runtime->graph, 4), (BitmapSize{4, 2}));

  EXPECT_EQ(failure(call(0xC0, {i(3), s("data01.arc"), s("none.cbg")})),
            "指定されたファイル [ data01.arc : none.cbg ] は存在しません");
  if (png) {
    // The file exists in the archive, so this failure is about its kind and has a different
    // message from the missing file.
    EXPECT_EQ(failure(call(0xC0, {i(3), s("data01.arc"), s("pic.png")})),
              "指定されたファイル [ data01.arc : pic.png ] はBG形式ではありません");
  }
  EXPECT_EQ(failure(call(0xC0, {i(0x4000), s("data01.arc"), s("bg24.cbg")})),
            "無効なビットマップ番号 [ 16384 ] が指定されました");
}

// Two bytes "BM" are enough to count as a background, and a failed read simply counts as none. The
// rows "B" and "BA" cover input that is too short and input that matches just the first letter.
TEST(Graph90BgProbe, ResourceBytesTable) {
  struct Case {
    const char* what;
    archive::ArchiveResult<Bytes> read;
    bool background;
  };
  const std::string cbg = "CompressedBG___";
  const Case cases[] = {
      {"a failed read", std::unexpected(archive::ArchiveError::io("gone")), false},
      {"one byte B", Bytes{'B'}, false},
      {"BM", Bytes{'B', 'M'}, true},
      {"BA", Bytes{'B', 'A'}, false},
      {"a CBG signature", Bytes(cbg.begin(), cbg.end()), true},
      {"empty", Bytes{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(resource_is_cbg_or_bmp(c.read), c.background) << c.what;
}

}  // namespace
}  // namespace quillmere::app
