// The bitmap loading calls: the cache budget, the hold window, loads from an archive and the wait on
// CProcLoadBitmap when a load is not ready.
#include "quillmere-app/graph/src/calls/bitmap_loading.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::graph_call;
using testing::make_cbg;
using vm::NativeCall;
using vm::NativeCallResult;
using vm::VmValue;

// The job index found in a call's request when the call finished without asking the thread to wait
// on a job.
constexpr std::uint8_t kNoJob = 0xFF;

// Tests write archives and mount them before loading from them. A load reports in two places: the
// returned result says whether it was done or refused, and the job request inside the call says
// whether the thread must wait.
struct BitmapLoading : ::testing::Test, testing::ImageGame {
  // Taken by reference because the dispatcher changes the call itself: a load empties its
  // arguments and fills in its job request, and tests read both afterwards.
  NativeCallResult call(NativeCall& c) {
    GraphCallContext context{*runtime, neighbours, unhandled, nullptr, graph.get()};
    return dispatcher.dispatch_graph_call(context, c);
  }
  // For calls where the answer is enough, since the call object is gone on return.
  NativeCallResult call(std::uint16_t number, std::initializer_list<std::int32_t> args) {
    NativeCall c = graph_call(0x90, number, testing::ints(args));
    return call(c);
  }
  // Graph90_10 (bitmap, archive, resource); answers the call with its requests.
  NativeCall load_call(std::int32_t bitmap, std::string archive, std::string resource) {
    return graph_call(0x90, 0x10, {VmValue::Int(bitmap), VmValue::Str(std::move(archive)),
                                   VmValue::Str(std::move(resource))});
  }
  GraphDispatcher dispatcher;
  bool unhandled = false;
};

TEST_F(BitmapLoading, TheCacheBudgetIsCheckedAndCapped) {
  struct Case {
    std::int32_t limit;
    std::optional<std::uint32_t> capacity;  // none: no cache
    std::string failure;
  };
  // The largest accepted limit is 0x20000000, yet the cache made for it holds no more than
  // 0x2000000. A small limit such as 100 is used as it is, 0 turns the cache off, and one past the
  // maximum or a negative value is refused.
  const Case cases[] = {
      {0x20000000, 0x2000000, ""},
      {100, 100, ""},
      {0, std::nullopt, ""},
      {0x20000001, std::nullopt, "無効なキャッシュサイズ [ 536870913 ] が指定されました"},
      {-1, std::nullopt, "無効なキャッシュサイズ [ -1 ] が指定されました"},
  };
  for (const Case& c : cases) {
    // Every call starts from a used cache; a refused limit leaves it as it was.
    runtime->graph.dc_cache = DcCache{{DcEntry{{1, 2}, "a.arc", "b", 1}}, 64, 2};
    const NativeCallResult answer = call(0x03, {c.limit});
    if (!c.failure.empty()) {
      ASSERT_TRUE(answer.is_failed()) << c.limit;
      EXPECT_EQ(answer.error(), c.failure);
      EXPECT_EQ(runtime->graph.dc_cache->entries.size(), 1u);
      continue;
    }
    ASSERT_TRUE(answer.is_done()) << c.limit;
    // The limit is stored as it was passed; just the cache's capacity is capped.
    EXPECT_EQ(runtime->graph.dc_cache_limit, c.limit);
    EXPECT_EQ(runtime->graph.dc_cache.has_value(), c.capacity.has_value()) << c.limit;
    if (!c.capacity) continue;
    EXPECT_EQ(runtime->graph.dc_cache->capacity, *c.capacity);
    EXPECT_TRUE(runtime->graph.dc_cache->entries.empty());
    EXPECT_EQ(runtime->graph.dc_cache->used, 0u);
  }
}

// Asking is not a pure query: the first ask opens the window and stores its end, so each answer
// depends on the asks before it.
TEST_F(BitmapLoading, TheHoldWindowOpensClosesOnceAndReopens) {
  ASSERT_TRUE(call(0x07, {500}).is_done());
  struct Ask {
    std::uint64_t clock;
    bool open;
  };
  // With a length of 500, the ask at 1000 opens a window that ends at 1500, and the end itself is
  // outside. The ask at 1500 answers false and drops the window, so the one at 1600 opens a new
  // one up to 2100.
  const Ask asks[] = {{1000, true}, {1499, true}, {1500, false}, {1600, true}, {2099, true}, {2100, false}};
  for (const Ask& a : asks) {
    runtime->frame.graph_clock = a.clock;
    EXPECT_EQ(pending_hold_deadline(*runtime, *neighbours.input), a.open) << a.clock;
  }
  // Setting the hold again drops the window; the input gate keeps a window open past its end.
  runtime->frame.graph_clock = 3000;
  EXPECT_TRUE(pending_hold_deadline(*runtime, *neighbours.input));
  ASSERT_TRUE(call(0x07, {500}).is_done());
  EXPECT_FALSE(runtime->graph.load_hold_deadline.has_value());
  // With the gate latched, the ask at 9000 opens a window that would end at 9500, yet the one at
  // 99000 is still answered true.
  runtime->system.input.latched_state = 1;
  runtime->frame.graph_clock = 9000;
  EXPECT_TRUE(pending_hold_deadline(*runtime, *neighbours.input));
  runtime->frame.graph_clock = 99000;
  EXPECT_TRUE(pending_hold_deadline(*runtime, *neighbours.input));
  // Without a length only the gate opens it.
  ASSERT_TRUE(call(0x07, {0}).is_done());
  EXPECT_TRUE(pending_hold_deadline(*runtime, *neighbours.input));
  runtime->system.input.latched_state = 0;
  // Neither a length nor the gate is left to hold a window open, so the answer is false.
  EXPECT_FALSE(pending_hold_deadline(*runtime, *neighbours.input));
}

TEST_F(BitmapLoading, ALoadPutsTheArchivePictureIntoTheBitmap) {
  // The encoded bytes are kept so that they can be decoded separately below and compared with the
  // stored pixels.
  const auto cbg = make_cbg(8, 6, 32);
  write("data01.arc", {{"bg.cbg", cbg}, {"face.cbg", make_cbg(2, 2, 32, 0, 0, 0, 0, 2)}});
  mount();
  ASSERT_TRUE(call(0x07, {1000}).is_done());

  NativeCall first = load_call(5, "data01.arc", "bg.cbg");
  ASSERT_TRUE(call(first).is_done());
  // The call has taken its three arguments off.
  EXPECT_TRUE(first.args.empty());
  EXPECT_EQ(first.job_request.job_index, kNoJob);  // the hold window just opened
  const BitmapSlot& slot = runtime->graph.bitmap_slots.at(5);
  const image::RgbaImage* picture = stored(slot.key);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->width, 8u);
  EXPECT_EQ(picture->height, 6u);
  const auto decoded = image::decode_image(cbg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(picture->pixels, decoded->pixels);

  // A composite name is never ready through the window, even while it is open.
  NativeCall composite = load_call(6, "data01.arc", "bg.cbg/face.cbg,1,1");
  ASSERT_TRUE(call(composite).is_done());
  EXPECT_EQ(composite.job_request.job_index, kLoadBitmapJob);
  EXPECT_EQ(composite.job_request.output_count, 0);

  // Past the window the load still decodes, and the thread waits on CProcLoadBitmap.
  runtime->frame.graph_clock = 5000;
  NativeCall late = load_call(7, "data01.arc", "bg.cbg");
  ASSERT_TRUE(call(late).is_done());
  EXPECT_EQ(late.job_request.job_index, kLoadBitmapJob);
  // The wait does not put off the picture: the slot is filled by the time the call returns.
  EXPECT_TRUE(runtime->graph.bitmap_slots.contains(7));
}

TEST_F(BitmapLoading, RefusedLoadsNameWhatIsMissing) {
  write("data01.arc", {{"bg.cbg", make_cbg(4, 4, 24)}});
  mount();
  NativeCall missing = load_call(5, "data01.arc", "none.cbg");
  NativeCallResult answer = call(missing);
  ASSERT_TRUE(answer.is_failed());
  EXPECT_EQ(answer.error(), "指定されたファイル [ data01.arc : none.cbg ] は存在しません");
  // A refused load must not leave a slot that names a picture which was never stored.
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(5));

  NativeCall bad_number = load_call(-1, "data01.arc", "bg.cbg");
  answer = call(bad_number);
  ASSERT_TRUE(answer.is_failed());
  EXPECT_EQ(answer.error(), "無効なビットマップ番号 [ -1 ] が指定されました");
  // The archive and entry are valid here, so the bad number alone stops the load, and no picture
  // is stored under any key.
  EXPECT_TRUE(runtime->graph.images.images.empty());

  // Missing arguments read as bitmap 0 and empty names.
  NativeCall bare = graph_call(0x90, 0x10);
  answer = call(bare);
  ASSERT_TRUE(answer.is_failed());
  EXPECT_EQ(answer.error(), "指定されたファイル [  :  ] は存在しません");
}

TEST_F(BitmapLoading, ATitleImageRaisesTheTitle) {
  write("SYSGRP.ARC", {{"SGTitle00.cbg", make_cbg(2, 2, 32)}, {"sgtitle01.cbg", make_cbg(2, 2, 32)}});
  mount();
  vm::testing::LogCapture logs;
  // Counts over the whole test, as the log is not cleared in between, so the expected values are
  // running totals: 0, 1, 2.
  const auto title_loads = [&] { return std::ranges::count(log->calls, std::string("title_image_loaded")); };
  NativeCall lower = load_call(1, "SYSGRP.ARC", "sgtitle01.cbg");
  ASSERT_TRUE(call(lower).is_done());
  EXPECT_EQ(title_loads(), 0) << "the entry prefix is case-sensitive";
  NativeCall title = load_call(2, "SYSGRP.ARC", "SGTitle00.cbg");
  ASSERT_TRUE(call(title).is_done());
  EXPECT_EQ(title_loads(), 1) << "the archive name is not";
  // Setting the budget leaves an empty cache, so the next load finds no entry there. The title
  // must still be raised again with the cache switched on.
  ASSERT_TRUE(call(0x03, {1000}).is_done());
  NativeCall cached = load_call(3, "SYSGRP.ARC", "SGTitle00.cbg");
  ASSERT_TRUE(call(cached).is_done());
  EXPECT_EQ(title_loads(), 2);
  EXPECT_EQ(logs.count_containing("not built yet"), 0u) << "the cache is looked in and filled";
}

// A file read within the hold window is kept in the drawing-surface cache, so loading it again answers
// at once after the window has closed; another file then waits as before.
TEST_F(BitmapLoading, TheSurfaceCacheAnswersASecondLoadAtOnce) {
  write("data01.arc", {{"bg.cbg", make_cbg(8, 6, 32)}, {"face.cbg", make_cbg(2, 2, 32)}});
  mount();
  ASSERT_TRUE(call(0x03, {0x100000}).is_done());
  ASSERT_TRUE(call(0x07, {1000}).is_done());
  // Fixing the clock makes the window run from 1000 to 2000 and gives the cache entry a known
  // stamp.
  runtime->frame.graph_clock = 1000;
  NativeCall first = load_call(5, "data01.arc", "bg.cbg");
  ASSERT_TRUE(call(first).is_done());
  EXPECT_EQ(first.job_request.job_index, kNoJob) << "the hold window just opened";
  ASSERT_TRUE(runtime->graph.dc_cache.has_value());
  ASSERT_EQ(runtime->graph.dc_cache->entries.size(), 1u);
  EXPECT_EQ(runtime->graph.dc_cache->entries[0].archive, "data01.arc");
  EXPECT_EQ(runtime->graph.dc_cache->entries[0].resource, "bg.cbg");
  EXPECT_EQ(runtime->graph.dc_cache->entries[0].stamp, 1000u);

  // Well past the window's end at 2000, so a load that needs no wait now must have been answered
  // by the cache.
  runtime->frame.graph_clock = 5000;
  NativeCall again = load_call(6, "data01.arc", "bg.cbg");
  ASSERT_TRUE(call(again).is_done());
  EXPECT_EQ(again.job_request.job_index, kNoJob) << "answered from the cache";
  EXPECT_TRUE(runtime->graph.bitmap_slots.contains(6));
  EXPECT_EQ(runtime->graph.dc_cache->entries[0].stamp, 5000u) << "the hit renews the stamp";

  NativeCall other = load_call(7, "data01.arc", "face.cbg");
  ASSERT_TRUE(call(other).is_done());
  EXPECT_EQ(other.job_request.job_index, kLoadBitmapJob) << "not cached, and the window is closed";
  // A load made after the window has closed adds no entry of its own at this point, so the first
  // file's entry is still the single one.
  EXPECT_EQ(runtime->graph.dc_cache->entries.size(), 1u);
}

}  // namespace
}  // namespace quillmere::app
