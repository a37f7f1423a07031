// The bitmap lifecycle calls: creating (with the pixel-mode and size refusals), work bitmaps, filling,
// releasing and the format check, as the dispatcher's own tables serve them.
#include "quillmere-app/graph/src/calls/bitmap_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCall;
using vm::NativeCallResult;
using testing::graph_call;
using testing::ints;


// Calls go through the dispatcher rather than straight to the handlers, so a number missing from
// its tables would show up here. The runtime, the dispatcher and the log of neighbour calls last
// for one test, so a bitmap made by one call is there for the next.
class BitmapCalls : public ::testing::Test, protected testing::GraphFixture {
protected:
  NativeCallResult call(std::uint16_t number, std::initializer_list<std::int32_t> args) {
    NativeCall c = graph_call(0x90, number, ints(args));
    GraphCallContext context{*runtime, neighbours, unhandled};
    return dispatcher.dispatch_graph_call(context, c);
  }
  // ASSERT_TRUE leaves just this helper, not the test that called it. It keeps error() from being
  // read on an answer that did not fail, and the test then carries on with its next check.
  void expect_failure(const NativeCallResult& answer, const std::string& text) {
    ASSERT_TRUE(answer.is_failed());
    EXPECT_EQ(answer.error(), text);
  }
  // Two lookups lead to the pixels: number to slot, then the slot's key to the image store. Either
  // one can miss and gives null, so tests assert on the pointer before reading through it. It
  // points into the store and is not a copy.
  [[nodiscard]] const image::RgbaImage* picture(std::int32_t bitmap) const {
    const auto slot = runtime->graph.bitmap_slots.find(bitmap);
    if (slot == runtime->graph.bitmap_slots.end()) return nullptr;
    const auto it = runtime->graph.images.images.find(slot->second.key);
    return it == runtime->graph.images.images.end() ? nullptr : &it->second;
  }
  // Matches a whole entry anywhere in the log, whatever its position. Tests clear the log first
  // where an entry must come from the calls that follow.
  bool logged(const std::string& entry) const {
    return std::find(log->calls.begin(), log->calls.end(), entry) != log->calls.end();
  }
  GraphDispatcher dispatcher;
  bool unhandled = false;
};

TEST_F(BitmapCalls, CreateMakesAnEmptyBitmapAndFormatSevenIsOne) {
  // The ring has to be on before the call, because its last entry is checked below.
  runtime->graph_calls.debug_ring_enabled = true;
  ASSERT_TRUE(call(0x11, {5, 3, 2, 7}).is_done());
  const GraphState& g = runtime->graph;
  EXPECT_EQ(g.bitmap_formats.at(5), 1);
  EXPECT_EQ(g.bitmap_sizes.at(5), (BitmapSize{3, 2}));
  ASSERT_NE(picture(5), nullptr);
  EXPECT_EQ(picture(5)->pixels, std::vector<std::uint8_t>(3 * 2 * 4, 0));
  EXPECT_EQ(g.bitmap_slots.at(5).key, "runtime:bitmap:5");
  // The fields are valid, stride, width, height, format and bytes per pixel: 3 pixels of 4 bytes
  // give a stride of 12, and the format reads 1 although 7 was passed.
  EXPECT_EQ(query_bitmap_info(*runtime, 5), (BitmapInfo{true, 12, 3, 2, 1, 4}));
  EXPECT_EQ(runtime->graph_calls.debug_ring.back(), "create bitmap #5 3x2 format=7");  // as received
  EXPECT_FALSE(unhandled);

  // The effect-map formats get an empty map of the size; the reset drops any the number had.
  log->calls.clear();
  ASSERT_TRUE(call(0x11, {6, 4, 3, 4}).is_done());
  ASSERT_TRUE(call(0x11, {7, 5, 2, 6}).is_done());
  EXPECT_TRUE(logged("effects.forget_bitmap 6"));
  EXPECT_TRUE(logged("create_distance_map 6 4x3"));
  EXPECT_TRUE(logged("create_vector_map 7 5x2"));
  // Format 6 takes 6 bytes per pixel, so a row of 5 is 30 bytes long.
  EXPECT_EQ(query_bitmap_info(*runtime, 7).stride, 5u * 6);
}

// Bitmap 5 exists beforehand, so a refusal that had already begun to replace it would show as a
// changed slot, size, format or picture revision. The copy of the state is taken after that
// creation for the same reason.
TEST_F(BitmapCalls, CreateRefusesBeforeChangingAnything) {
  ASSERT_TRUE(call(0x11, {5, 3, 2, 2}).is_done());
  const GraphState before = runtime->graph;
  log->calls.clear();
  struct Case {
    std::initializer_list<std::int32_t> args;
    std::string text;
  };
  // The two size refusals differ in cause: 20000x10 is just 200000 cells but has too long a side,
  // while 16384x16384 comes to 2^28 cells.
  const Case cases[] = {
      {{5, 3, 2, 8}, "無効なピクセルモード [ 8 ] が指定されています"},
      {{5, 3, 2, -1}, "無効なピクセルモード [ -1 ] が指定されています"},
      {{5, -3, 2, 2}, "無効なピクセルモード [ 2 ] が指定されています"},  // a negative side names the format
      {{-1, 3, 2, 2}, "無効なビットマップ番号 [ -1 ] が指定されました"},
      {{5, 20000, 10, 2}, "bitmap size 20000x10 exceeds the engine limit"},
      {{5, 16384, 16384, 4}, "bitmap size 16384x16384 exceeds the engine limit"},  // more than 2^26 cells
  };
  for (const Case& c : cases) {
    expect_failure(call(0x11, c.args), c.text);
    EXPECT_EQ(runtime->graph.bitmap_slots, before.bitmap_slots) << c.text;  // same slot, same revision
    EXPECT_EQ(runtime->graph.bitmap_sizes, before.bitmap_sizes) << c.text;
    EXPECT_EQ(runtime->graph.bitmap_formats, before.bitmap_formats) << c.text;
    EXPECT_EQ(runtime->graph.images.revisions, before.images.revisions) << c.text;
  }
  // A successful create logs its effects reset, so an empty log shows that each refusal came
  // before any such call to a neighbour.
  EXPECT_TRUE(log->calls.empty());
}

TEST_F(BitmapCalls, WorkBitmapsCaptureTheSceneAtTheScreenSize) {
  runtime->display.logical_width = 4;
  runtime->display.logical_height = 2;
  // A leftover format 3 on number 9 shows that the capture sets the format itself: the query below
  // must answer 1.
  runtime->graph.bitmap_formats[9] = 3;
  ASSERT_TRUE(call(0x04, {9}).is_done());
  // Call 0x05 takes a priority after the bitmap number and renders with it, while 0x04 renders
  // everything.
  ASSERT_TRUE(call(0x05, {10, 7}).is_done());
  EXPECT_TRUE(logged("raster.render_scene_cpu all"));
  EXPECT_TRUE(logged("raster.render_scene_cpu 7"));
  for (const std::int32_t bitmap : {9, 10}) {
    // The size comes from the logical screen, 4 x 2, so the stride is 4 * 4 = 16.
    EXPECT_EQ(query_bitmap_info(*runtime, bitmap), (BitmapInfo{true, 16, 4, 2, 1, 4})) << bitmap;
    ASSERT_NE(picture(bitmap), nullptr);
    EXPECT_EQ(picture(bitmap)->width, 4u);
    EXPECT_EQ((std::vector<std::uint8_t>(picture(bitmap)->pixels.begin(), picture(bitmap)->pixels.begin() + 4)),
              (std::vector<std::uint8_t>{10, 20, 30, 255}));
  }
  expect_failure(call(0x05, {11, 0x10000}), "無効なプライオリティ [ 65536 ] が指定されました");
  expect_failure(call(0x04, {0x4000}), "無効なビットマップ番号 [ 16384 ] が指定されました");
  // The bad priority is refused before anything is recorded for bitmap 11.
  EXPECT_FALSE(runtime->graph.bitmap_sizes.contains(11));
}

TEST_F(BitmapCalls, FillGivesTheFormatsPixel) {
  struct Case {
    std::int32_t format;
    std::uint32_t colour;
    std::array<std::uint8_t, 4> pixel;
  };
  // From 0x123456, format 0 keeps the top five bits of each channel (0x12 becomes 0x10, 0x34
  // becomes 0x30), and format 3 puts the low byte 0x56 into red and leaves green and blue 0.
  // Format 2 takes its alpha from the colour's top byte, whereas format 1 ignores that byte and
  // stays opaque.
  const Case cases[] = {
      {1, 0, {0, 0, 0, 255}},           {2, 0, {0, 0, 0, 0}},
      {0, 0x123456, {0x10, 0x30, 0x50, 255}}, {1, 0x80123456, {0x12, 0x34, 0x56, 255}},
      {2, 0x80123456, {0x12, 0x34, 0x56, 0x80}}, {3, 0x123456, {0x56, 0, 0, 255}},
  };
  // Each case checks the pixel function alone and then the fill call, which must write the same
  // four bytes over the whole 2 x 3 picture. The revision has to grow, since it tells that the
  // slot's pixels changed.
  for (const Case& c : cases) {
    EXPECT_EQ(fill_pixel(c.format, c.colour), c.pixel) << c.format << " " << c.colour;
    ASSERT_TRUE(call(0x11, {1, 2, 3, c.format}).is_done());
    const std::uint64_t revision = runtime->graph.bitmap_slots.at(1).revision;
    ASSERT_TRUE(call(0x13, {1, static_cast<std::int32_t>(c.colour)}).is_done());
    EXPECT_GT(runtime->graph.bitmap_slots.at(1).revision, revision);
    ASSERT_NE(picture(1), nullptr);
    for (std::size_t i = 0; i < picture(1)->pixels.size(); ++i)
      ASSERT_EQ(picture(1)->pixels[i], c.pixel[i % 4]) << c.format << " " << c.colour << " byte " << i;
  }
  // An effect-map bitmap keeps its pixels; colour 0 clears its map.
  ASSERT_TRUE(call(0x11, {2, 2, 2, 4}).is_done());
  const std::uint64_t revision = runtime->graph.bitmap_slots.at(2).revision;
  log->calls.clear();
  ASSERT_TRUE(call(0x13, {2, 0}).is_done());
  // An unchanged revision shows that no new picture was stored for this bitmap.
  EXPECT_EQ(runtime->graph.bitmap_slots.at(2).revision, revision);
  EXPECT_TRUE(logged("clear_vector_map 2"));
  expect_failure(call(0x13, {3, 0}), "指定されたビットマップエントリ [ 3 ] にはビットマップが登録されていません");
}

// A fill replaces a bitmap's pixels: its cached text goes, and the text surface drawn into the number is
// based on the new picture, also when it named none before. An effect-map bitmap keeps its picture.
TEST_F(BitmapCalls, FillClearsAndReBasesTheBitmapsText) {
  ASSERT_TRUE(call(0x11, {1, 2, 3, 2}).is_done());
  // Creating the bitmap left a text surface under its number. Dropping the link here means that
  // the value checked below can come from nothing but the fill.
  runtime->graph.windows.at(1).bitmap_link.reset();
  messages->bitmap_text_handles.insert(1);
  log->calls.clear();
  vm::testing::LogCapture capture;
  ASSERT_TRUE(call(0x13, {1, 0x00FF0000}).is_done());
  EXPECT_TRUE(logged("clear_bitmap_text_caches 1"));
  EXPECT_EQ(runtime->graph.windows.at(1).bitmap_link, 1);
  EXPECT_EQ(capture.count_containing("not built yet"), 0u) << "nothing of the fill is left unbuilt";

  ASSERT_TRUE(call(0x11, {2, 2, 2, 4}).is_done());
  runtime->graph.windows.at(2).bitmap_link.reset();
  log->calls.clear();
  ASSERT_TRUE(call(0x13, {2, 0x00FF0000}).is_done());
  EXPECT_TRUE(logged("clear_bitmap_text_caches 2"));
  EXPECT_FALSE(runtime->graph.windows.at(2).bitmap_link) << "no new picture to base the text on";
}

// The reference point is added by hand so that the release has an entry to drop in that table too.
// The second release of the same number must answer 0, because the first left nothing behind.
TEST_F(BitmapCalls, ReleaseDropsTheNumberAndAnswersWhetherItWasThere) {
  ASSERT_TRUE(call(0x11, {4, 2, 2, 2}).is_done());
  runtime->graph.bitmap_reference_points[4] = {1, 1};
  WindowObject window;
  window.is_window = 1;
  runtime->graph.windows[0xB0000001] = window;
  EXPECT_EQ(call(0x12, {4}).value().as_int(), 1);
  const GraphState& g = runtime->graph;
  EXPECT_FALSE(g.bitmap_slots.contains(4) || g.bitmap_sizes.contains(4) || g.bitmap_formats.contains(4) ||
               g.bitmap_reference_points.contains(4) || g.windows.contains(4));
  EXPECT_FALSE(query_bitmap_info(*runtime, 4).valid);
  EXPECT_TRUE(logged("remove_bitmap_text_record 4"));
  EXPECT_TRUE(logged("effects.forget_bitmap 4"));
  EXPECT_EQ(call(0x12, {4}).value().as_int(), 0);
  // A text record alone counts; a window's record is never dropped by a bitmap release.
  messages->bitmap_text_handles.insert(8);
  EXPECT_EQ(call(0x12, {8}).value().as_int(), 1);
  // The number reaches the call as a negative integer but names the same window key. The record is
  // marked as a window, so the answer is 0 and the record stays.
  EXPECT_EQ(call(0x12, {static_cast<std::int32_t>(0xB0000001)}).value().as_int(), 0);
  EXPECT_TRUE(runtime->graph.windows.contains(0xB0000001));
}

TEST_F(BitmapCalls, ValidateFormatAnswersAndTurnsTwoIntoOne) {
  runtime->graph.bitmap_formats[3] = 2;
  runtime->graph.bitmap_formats[4] = 3;
  struct Step {
    std::int32_t bitmap, expected, answer;
  };
  // The steps share state, so their order matters. Bitmap 9 has no format and answers 1. Bitmap 3
  // matches as 2, then is asked for as 1, which is accepted and rewrites its format to 1, so
  // asking for 2 again now answers 2. Bitmap 4 has format 3, which does not pass as 1.
  const Step steps[] = {{9, 1, 1}, {3, 2, 0}, {3, 1, 0}, {3, 2, 2}, {4, 1, 2}, {4, 3, 0}};
  for (const Step& s : steps)
    EXPECT_EQ(call(0x17, {s.bitmap, s.expected}).value().as_int(), s.answer) << s.bitmap << " " << s.expected;
  EXPECT_EQ(runtime->graph.bitmap_formats.at(3), 1);
}

}  // namespace
}  // namespace quillmere::app
