// The screen calls: the redraw request, the presentation gate, the frame rate, the centre, display
// options and anti-aliasing level, and font registration with its checks in order and its upsert.
#include "quillmere-app/graph/src/calls/screen_calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCall;
using vm::NativeCallResult;
using testing::graph_call;

// Sends the calls 0x00 to 0x0E by number through the fixture and compares the answers with the
// fields they leave in `runtime->graph`. State carries over from call to call within a test, so a
// test seeds a field just before the call whose effect on it matters. Refusals are checked twice:
// by their exact text, and by the stored values staying as they were. The last test calls the font
// list's upsert directly, without a runtime.
class ScreenCalls : public ::testing::Test, protected testing::GraphCallFixture {
protected:
  ScreenSettings& screen() { return runtime->graph.screen; }
};

TEST_F(ScreenCalls, FrameRateSetsTheIntervalAndMakesTheNextFrameDue) {
  struct Case {
    std::vector<std::int32_t> args;
    std::int32_t interval;
    std::int32_t deadline;
    const char* failure;  // empty: done
  };
  // The interval is 1000 divided by the rate in whole milliseconds: 3 gives 333 and 1000 gives 1.
  // A deadline of 0 makes the next frame due at once.
  const Case cases[] = {
      {{3}, 333, 0, ""},
      {{0}, 40, 77, ""},   // nothing changes
      {{}, 40, 77, ""},    // missing: nothing changes
      {{1000}, 1, 0, ""},
      {{1}, 1000, 0, ""},
      {{1001}, 40, 77, "無効なフレームレート [ 1001 ] が指定されました"},
      {{-5}, 40, 77, "無効なフレームレート [ -5 ] が指定されました"},
  };
  for (const Case& c : cases) {
    // Both fields are seeded again for each case. The marks 40 and 77 show whether a call left
    // them alone, which values kept from the previous case could not.
    screen().frame_interval_ms = 40;
    screen().next_frame_deadline_ms = 77;
    const NativeCallResult answer = call(0x02, c.args);
    if (std::string(c.failure).empty()) {
      EXPECT_TRUE(answer.is_done());
    } else {
      // Stops the test here, so that the error text is not read from an answer that is done.
      ASSERT_TRUE(answer.is_failed());
      EXPECT_EQ(answer.error(), c.failure);
    }
    EXPECT_EQ(screen().frame_interval_ms, c.interval);
    EXPECT_EQ(screen().next_frame_deadline_ms, c.deadline);
  }
}

TEST_F(ScreenCalls, RedrawGateAndDisplayFieldsReadBackAsSet) {
  // A reference, so each check below reads the live value after the latest call.
  std::uint8_t& request = runtime->graph.redraw_requested;
  request = 2;  // a frame became due
  ASSERT_TRUE(call(0x00, {0}).is_done());
  EXPECT_EQ(request, 0);
  // Any nonzero argument counts as a request: 5 is stored as 1.
  ASSERT_TRUE(call(0x00, {5}).is_done());
  EXPECT_EQ(request, 1);
  ASSERT_TRUE(call(0x00, {0}).is_done());
  EXPECT_EQ(request, 1);  // a full redraw stays requested

  // The debug ring must be on before the calls whose line is read with `back()`.
  runtime->graph_calls.debug_ring_enabled = true;
  ASSERT_TRUE(call(0x01, {1}).is_done());
  EXPECT_TRUE(screen().presentation_gate);
  EXPECT_EQ(runtime->graph_calls.debug_ring.back(), "graph scheduler enabled=true");
  ASSERT_TRUE(call(0x01, {}).is_done());
  EXPECT_FALSE(screen().presentation_gate);

  ASSERT_TRUE(call(0x06, {320, 240}).is_done());
  EXPECT_EQ(screen().centre, (IntPoint{320, 240}));

  // Reset so that the 1 read below can come from call 0x08 alone. The display value itself is kept
  // as given, 7 and not 1.
  request = 0;
  ASSERT_TRUE(call(0x08, {7}).is_done());
  EXPECT_EQ(screen().display_enabled, 7);
  EXPECT_EQ(request, 1);

  ASSERT_TRUE(call(0x09, {0x1234}).is_done());
  EXPECT_EQ(runtime->graph.default_priority, 0x1234);
  EXPECT_EQ(runtime->graph_calls.debug_ring.back(), "default priority=4660");
  // 0x10000 is one past the largest 16-bit value, and the refusal keeps the earlier priority.
  const NativeCallResult priority = call(0x09, {0x10000});
  ASSERT_TRUE(priority.is_failed());
  EXPECT_EQ(priority.error(), "無効なプライオリティ [ 65536 ] が指定されました");
  EXPECT_EQ(runtime->graph.default_priority, 0x1234);

  request = 0;
  ASSERT_TRUE(call(0x0C, {0, 128}).is_done());
  EXPECT_EQ(screen().windows_shown, 0);
  EXPECT_EQ(screen().window_transparency, 128);
  EXPECT_EQ(request, 1);
  // The level 257 is refused before the first argument is stored, so `windows_shown` stays 0
  // although 1 was passed.
  const NativeCallResult options = call(0x0C, {1, 257});
  ASSERT_TRUE(options.is_failed());
  EXPECT_EQ(options.error(),
            "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました");
  EXPECT_EQ(screen().windows_shown, 0);

  // A negative level is accepted and kept unchanged, while 4 is refused and leaves -5 in place.
  ASSERT_TRUE(call(0x0D, {-5}).is_done());
  EXPECT_EQ(screen().antialias_level, -5);
  const NativeCallResult level = call(0x0D, {4});
  ASSERT_TRUE(level.is_failed());
  EXPECT_EQ(level.error(), "無効なアンチエイリアスレベル [ 4 ] が指定されました");
  EXPECT_EQ(screen().antialias_level, -5);
  EXPECT_FALSE(unhandled);
}

TEST_F(ScreenCalls, RegisterFontChecksInOrderThenUpserts) {
  // Arguments: face, height, weight, italic, font id. The fixture's font service registers slot 2 only.
  struct Refusal {
    std::vector<std::int32_t> args;
    const char* text;
  };
  // Rows fail several checks where possible, so the text shows which comes first: face, then
  // height, weight and font id. The second row has a bad height, weight and font id, and reports
  // the height.
  const Refusal refusals[] = {
      {{5, 3, 10, 0, 0}, "無効なフォント番号 [ 5 ] が指定されました"},
      {{2, 3, 10, 0, 0}, "無効なフォントサイズ [ 3 ] が指定されました"},  // before the weight
      {{2, 201, 100, 0, 2}, "無効なフォントサイズ [ 201 ] が指定されました"},
      {{2, 20, 24, 0, 2}, "無効なフォント幅 [ 24 ] が指定されました"},
      {{2, 20, 201, 0, 2}, "無効なフォント幅 [ 201 ] が指定されました"},
      {{2, 20, 100, 0, 1}, "無効なキャッシュ量 [ 1 ] が指定されました"},
  };
  for (const Refusal& r : refusals) {
    const NativeCallResult answer = call(0x0E, r.args);
    ASSERT_TRUE(answer.is_failed());
    EXPECT_EQ(answer.error(), r.text);
  }
  EXPECT_TRUE(runtime->graph.font_registrations.empty());

  ASSERT_TRUE(call(0x0E, {2, 20, 100, 0, 8}).is_done());
  ASSERT_TRUE(call(0x0E, {2, 20, 100, 0, 9}).is_done());  // same key: the font id is replaced
  ASSERT_TRUE(call(0x0E, {2, 20, 100, 3, 9}).is_done());  // italic is another key
  ASSERT_TRUE(call(0x0E, {2, 24, 100, 0, 4}).is_done());
  // The record lists the font id before the italic flag, unlike the call's arguments, and the
  // italic argument 3 is stored as true.
  EXPECT_EQ(runtime->graph.font_registrations,
            (std::vector<FontRegistration>{{2, 20, 100, 9, false}, {2, 20, 100, 9, true}, {2, 24, 100, 4, false}}));
  // The height comes from the latest registration, 24.
  EXPECT_EQ(runtime->graph.registered_font_height, 24.0f);
}

TEST(FontRegistrations, UpsertChecksTheRangesForFacesOtherThanZero) {
  std::vector<FontRegistration> list;
  upsert_font_registration(list, {3, 2, 100, 5, false});   // height out of range
  upsert_font_registration(list, {3, 20, 300, 5, false});  // weight out of range
  upsert_font_registration(list, {3, 20, 100, 1, false});  // font id out of range
  EXPECT_TRUE(list.empty());
  // The same height, weight and font id that were refused for face 3 are stored here. The second
  // call has the same key, so it replaces font id 1 with 6 and the list keeps one entry.
  upsert_font_registration(list, {0, 2, 300, 1, false});  // face 0 is taken as given
  upsert_font_registration(list, {0, 2, 300, 6, false});
  EXPECT_EQ(list, (std::vector<FontRegistration>{{0, 2, 300, 6, false}}));
}

}  // namespace
}  // namespace quillmere::app
