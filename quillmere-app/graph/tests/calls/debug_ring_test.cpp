// The debug ring's switches and capacity, and the small helpers of the graph calls.
#include "quillmere-app/graph/src/calls/debug_ring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app {
namespace {

// Checks the debug ring, which stores lines while its flag is set and drops the oldest once full,
// and then several small helpers that work on plain values. The flag is worked out from the
// environment switches and kept in the call state, where both push functions consult it. The
// helper tests share no state and concentrate on edges: missing keys, range ends, non-numeric
// arguments and floats that do not fit an integer.
TEST(DebugRing, SwitchesDecideWhetherLinesAreKept) {
  const struct {
    std::map<std::string, std::string> env;
    // Among the DEBUG values tried, just "1" counts; "true" and "01" leave the ring off.
    // TRACE_RENDER_TREE turns it on without DEBUG.
    bool kept;
  } cases[] = {
      {{}, false},
      {{{"DEBUG", "true"}}, false},
      {{{"DEBUG", "01"}}, false},
      {{{"DEBUG", "1"}}, true},
      {{{"TRACE_RENDER_TREE", ""}}, true},
  };
  for (const auto& c : cases) {
    GraphCallState calls;
    calls.debug_ring_enabled = debug_ring_switched_on(read_runtime_switches(testing::table_env(c.env)));
    push_debug_log_line(calls, "line");
    push_debug_log_str(calls, "borrowed");
    // Two lines are expected because each push function adds one. The label tests for an empty map
    // first, since begin() of an empty map must not be dereferenced.
    EXPECT_EQ(calls.debug_ring.size(), c.kept ? 2u : 0u) << (c.env.empty() ? "(none)" : c.env.begin()->first);
  }
}

TEST(DebugRing, KeepsTheNewestLinesOldestFirst) {
  GraphCallState calls;
  calls.debug_ring_enabled = true;
  for (int i = 0; i < 600; ++i) push_debug_log_line(calls, std::to_string(i));
  ASSERT_EQ(calls.debug_ring.size(), kDebugRingCapacity);
  // 600 lines go in and the front is "88", so 88 were dropped and 512 remain.
  EXPECT_EQ(calls.debug_ring.front(), "88");
  EXPECT_EQ(calls.debug_ring.back(), "599");
}

// Both copies of 5 go, and the remaining handles keep their order.
TEST(GraphHelpers, RemoveFromHandleQueue) {
  std::deque<ObjectHandle> queue{5, 3, 5, 7};
  remove_from_handle_queue(queue, 5);
  EXPECT_EQ(queue, (std::deque<ObjectHandle>{3, 7}));
}

TEST(GraphHelpers, CallArgIntAtReadsNumbersOnly) {
  vm::NativeCall call;
  call.args = {vm::VmValue::Int(-7), vm::VmValue::Ptr(0x1234), vm::VmValue::Func(2, 0x40), vm::VmValue::Str("9"),
               vm::VmValue::None()};
  // The function value yields its second part, 0x40, and the string "9" is not parsed. The sixth
  // entry asks for an index past the five arguments and gets nothing instead of reading out of
  // range.
  const std::optional<std::int32_t> expected[] = {-7, 0x1234, 0x40, std::nullopt, std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(call_arg_int_at(call, i), expected[i]) << i;
}

TEST(GraphHelpers, StyledRunColour) {
  // A run covers its start but not its end: position 4 is red, 5 falls in the second run, which
  // has no colour, and 9 lies past both.
  const StyleRun runs[] = {{0, 5, 0xFF0000}, {5, 9, std::nullopt}};
  EXPECT_EQ(styled_run_colour(runs, 4), (std::array<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(styled_run_colour(runs, 5), std::nullopt);
  EXPECT_EQ(styled_run_colour(runs, 9), std::nullopt);
  // The top byte 0xAB is ignored; the remaining 0x00FF00 gives green with alpha 1.
  const StyleRun top_byte[] = {{0, 1, 0xAB00FF00}};
  EXPECT_EQ(styled_run_colour(top_byte, 0), (std::array<float, 4>{0.0f, 1.0f, 0.0f, 1.0f}));
}

TEST(GraphHelpers, RemoveMovieRecordDropsOnlyItsKey) {
  MovieTable movies;
  movies[1].volume = 10;
  movies[2].volume = 20;
  EXPECT_EQ(remove_movie_record(movies, 2), 0);
  EXPECT_FALSE(movies.contains(2));
  EXPECT_EQ(movies.at(1).volume, 10);
  // A key that is already gone answers 3, while a removal answers 0.
  EXPECT_EQ(remove_movie_record(movies, 2), 3);
}

TEST(GraphHelpers, PositionOrObjectPosition) {
  GraphState graph;
  EXPECT_EQ(position_or_object_position(IntPoint{1, 2}, graph, 9), (IntPoint{1, 2}));
  EXPECT_EQ(position_or_object_position(std::nullopt, graph, 9), std::nullopt);
  graph.windows[9] = {2.5f, -2.5f};
  // Halves round away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
  EXPECT_EQ(position_or_object_position(std::nullopt, graph, 9), (IntPoint{3, -3}));
  graph.windows[9] = {std::nanf(""), 1e12f};
  // NaN becomes 0 and 1e12 is clamped to the largest 32-bit integer; a plain cast of either would
  // be undefined behaviour.
  EXPECT_EQ(position_or_object_position(std::nullopt, graph, 9), (IntPoint{0, INT32_MAX}));
  // The window entry is still in place, so this shows that a display object's position takes
  // precedence over it.
  graph.display_objects[9].position = {4, 5};
  EXPECT_EQ(position_or_object_position(std::nullopt, graph, 9), (IntPoint{4, 5}));
}

}  // namespace
}  // namespace quillmere::app
