// The Graph91 extended icon-input processors, the active knob, the bitmap movies and the Flash controls:
// processor ids and readiness, the knob event of a knob lost while active, the movie statuses and their
// order, and the Flash control's refusals, start and picture.
#include "quillmere-app/graph/src/calls/graph91_input_movies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::ints;
using vm::NativeCallResult;
using vm::VmValue;

class Graph91InputMovies : public ::testing::Test, protected testing::GraphHandlerFixture {
protected:
  GraphState& g() { return runtime->graph; }
  NativeCallResult call_values(std::uint16_t number, std::vector<VmValue> args) {
    return handle(dispatch_graph91_input_movies, 0x91, number, std::move(args));
  }
  NativeCallResult call(std::uint16_t number, const std::vector<std::int32_t>& args) {
    return call_values(number, ints(args));
  }
  void add_bitmap(std::int32_t number) { register_runtime_bitmap(g(), number, image::RgbaImage{2, 2, std::vector<std::uint8_t>(16)}, 2); }
  // A movie record of the bitmap, open (with a decoder) or closed.
  void add_movie(std::int32_t bitmap, bool open) {
    static std::byte decoder_marker;  // owned by nobody: only its presence counts
    BitmapMovieRecord& record = movies->records[bitmap];
    if (open)
      record.decoder = std::shared_ptr<EffectMovieDecoder>(std::shared_ptr<void>{},
                                                           reinterpret_cast<EffectMovieDecoder*>(&decoder_marker));
    runtime->sound.movie_bitmaps.insert(bitmap);
  }
  std::size_t log_count(std::string_view prefix) {
    return static_cast<std::size_t>(
        std::ranges::count_if(log->calls, [&](const std::string& c) { return c.starts_with(prefix); }));
  }
};

TEST_F(Graph91InputMovies, ExtendedProcessorsCountFromOne) {
  EXPECT_EQ(int_answer(call(0xB8, {static_cast<std::int32_t>(0xB0000001u)})), 1);
  EXPECT_EQ(int_answer(call(0xB8, {1234})), 2);  // no window check
  EXPECT_EQ(g().icon_inputs.at(2).window, 1234);
  EXPECT_EQ(g().icon_inputs.at(2).extended, 1);
  // Configuration readiness: 0 ready, 4 not, 1 no such processor; the descriptor is consumed.
  EXPECT_EQ(int_answer(call(0xBA, {1, 0x4000})), 0);
  EXPECT_EQ(left, 0u);
  g().icon_inputs.at(2).ready = false;
  EXPECT_EQ(int_answer(call(0xBA, {2, 0x4000})), 4);
  EXPECT_EQ(int_answer(call(0xBA, {7, 0x4000})), 1);
  EXPECT_TRUE(call(0xBF, {1, 2}).is_done());
  EXPECT_EQ(left, 0u);
  // The last id the script can hold ends the supply.
  g().last_icon_input_id = 2147483647;
  EXPECT_EQ(error_of(call(0xB8, {0})), "icon input processor ids exhausted");
}

TEST_F(Graph91InputMovies, ActiveKnobLostWhileActiveIsReportedOnce) {
  EXPECT_EQ(int_answer(call(0xDB, {})), 0);
  EXPECT_TRUE(runtime->input.graph_event_queue.empty());
  const ObjectHandle knob = static_cast<ObjectHandle>(0xC0000003u);
  g().knobs[knob].enabled = true;
  g().active_knob = knob;
  runtime->input.knob_change_pending = true;
  EXPECT_EQ(int_answer(call(0xDB, {})), knob);
  EXPECT_TRUE(runtime->input.knob_change_pending);
  g().knobs[knob].enabled = false;
  EXPECT_EQ(int_answer(call(0xDB, {})), 0);
  EXPECT_EQ(runtime->input.graph_event_queue, (std::deque<GraphEvent>{{0x1001, knob, 0}}));
  EXPECT_FALSE(runtime->input.knob_change_pending);
  EXPECT_EQ(g().active_knob, 0);
  EXPECT_EQ(int_answer(call(0xDB, {})), 0);
  EXPECT_EQ(runtime->input.graph_event_queue.size(), 1u);
}

TEST_F(Graph91InputMovies, OpenChecksComeFirst) {
  add_bitmap(3);
  add_movie(3, true);
  // A bitmap number past the range answers 4 before the volume is looked at.
  EXPECT_EQ(int_answer(call_values(0xF0, {VmValue::Int(0x4000), VmValue::Str("m.mpg"), VmValue::Int(0), VmValue::Int(129)})), 4);
  EXPECT_EQ(int_answer(call_values(0xF0, {VmValue::Int(3), VmValue::Str("m.mpg"), VmValue::Int(0), VmValue::Int(129)})), 3);
  EXPECT_TRUE(movies->records.contains(3));  // the open movie is left alone
  EXPECT_EQ(log_count("release_bitmap_movie"), 0u);
  // With volume 128 it goes on: the open movie is released, then the resource is found nowhere.
  EXPECT_EQ(int_answer(call_values(0xF0, {VmValue::Int(3), VmValue::Str("m.mpg"), VmValue::Int(1), VmValue::Int(128)})), 2);
  EXPECT_FALSE(movies->records.contains(3));
  EXPECT_FALSE(runtime->sound.movie_bitmaps.contains(3));
}

TEST_F(Graph91InputMovies, CloseAndPauseStatuses) {
  add_bitmap(5);
  add_bitmap(6);
  add_bitmap(7);
  add_movie(6, false);
  add_movie(7, true);
  for (const auto& [bitmap, status] :
       std::vector<std::pair<std::int32_t, std::int32_t>>{{0x4000, 4}, {9, 4}, {5, 1}, {6, 1}}) {
    EXPECT_EQ(int_answer(call(0xF2, {bitmap})), status) << bitmap;
    EXPECT_EQ(int_answer(call(0xF3, {bitmap, 1})), status) << bitmap;
  }
  EXPECT_EQ(int_answer(call(0xF3, {7, 5})), 0);
  EXPECT_EQ(movies->records.at(7).paused, 1);
  EXPECT_EQ(int_answer(call(0xF2, {7})), 0);
  EXPECT_FALSE(movies->records.contains(7));
  EXPECT_FALSE(runtime->sound.movie_bitmaps.contains(7));
  EXPECT_EQ(int_answer(call(0xF2, {7})), 1);
}

TEST_F(Graph91InputMovies, FlashControlRefusals) {
  auto create = [&](std::int32_t bitmap, std::int32_t width, std::int32_t height, std::string path) {
    return call_values(0xF4, {VmValue::Int(bitmap), VmValue::Int(width), VmValue::Int(height), VmValue::Str(std::move(path)),
                       VmValue::Str("p")});
  };
  game_folder->policy_installed = true;
  EXPECT_EQ(error_of(create(1, 10, 10, "a.swf")),
            "unsupported Android SWF control: upstream is capture-only without host audio; excluded from v1");
  game_folder->policy_installed = false;
  // Nothing found: 4 for an unusable bitmap or size, else 2 for a named file and 1 for a blank path.
  struct Case {
    std::int32_t bitmap, width, height;
    std::string path;
    std::int32_t status;
  };
  for (const Case& c : std::vector<Case>{{0x4000, 10, 10, "a.swf", 4},
                                         {1, 0, 10, "a.swf", 4},
                                         {1, 10, -1, "a.swf", 4},
                                         {1, 10, 10, "a.swf", 2},
                                         {1, 10, 10, "../outside.swf", 2},
                                         {1, 10, 10, " \t", 1},
                                         {1, 10, 10, "", 1}})
    EXPECT_EQ(int_answer(create(c.bitmap, c.width, c.height, c.path)), c.status) << c.path;
  EXPECT_EQ(log_count("create_flash_control"), 0u);
}

TEST_F(Graph91InputMovies, FlashStartAndCapture) {
  EXPECT_EQ(int_answer(call(0xF5, {0x4000})), 4);
  EXPECT_EQ(log_count("start_flash_control"), 0u);
  effects->flash_start_status = 2;
  EXPECT_EQ(int_answer(call(0xF5, {3})), 2);
  effects->flash_capture = FlashCapture{0, image::RgbaImage{1, 1, {1, 2, 3, 4}}};
  EXPECT_EQ(int_answer(call(0xF6, {3})), 0);
  EXPECT_EQ(g().bitmap_formats.at(3), 1);
  EXPECT_TRUE(g().bitmap_slots.contains(3));
}

TEST_F(Graph91InputMovies, OtherNumbersAreNotHandled) {
  for (std::uint16_t n : {0xB9, 0xBC, 0xBE, 0xDA, 0xDC, 0xF8, 0x55})
    EXPECT_TRUE(call(n, std::vector<std::int32_t>{}).is_not_handled()) << std::hex << n;
  vm::NativeCall other = testing::graph_call(0x90, 0xF0, ints({1}));
  GraphCallContext context{*runtime, neighbours, unhandled};
  EXPECT_TRUE(dispatch_graph91_input_movies(context, other).is_not_handled());
}

}  // namespace
}  // namespace quillmere::app
