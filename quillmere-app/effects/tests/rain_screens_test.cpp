// The rain screens' calls: creation with its limit and size checks and its graph object, the handle
// check and its place among each call's checks, the zero-value and texture messages, what each call
// stores, the drop counts a new screen draws, the rain timing, and the effects service serving the calls.

#include "quillmere-app/effects/src/rain/rain_screens.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/graph/src/draw/rain_items.hpp"
#include "quillmere-app/graph/tests/draw/draw_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCallResult;
using vm::VmValue;

// The cast turns the unsigned 0xC1000000 into a negative number, -1056964608, because call
// arguments and answers are signed 32-bit. Slot n has the handle kFirst + n.
constexpr std::int32_t kFirst = static_cast<std::int32_t>(0xC1000000u);
constexpr std::string_view kBadHandle = "無効なレインスクリーンハンドルが指定されました";

class RainScreens : public ::testing::Test, protected testing::DrawFixture {
protected:
  // Calls rain_screen_call directly, without the effects service, and notes in `left` how many
  // arguments remain, so a test can tell a call that popped its arguments from one that left them
  // alone.
  NativeCallResult call(std::uint16_t number, const std::vector<std::int32_t>& args) {
    vm::NativeCall c = testing::graph_call(0xC0, number, testing::ints(args));
    NativeCallResult answer = rain_screen_call(*runtime, neighbours, c);
    left = c.args.size();
    return answer;
  }
  // A failed creation is reported with its message but does not stop the test; 0 is returned then,
  // so that value() is not read from a failed answer.
  std::int32_t create(std::int32_t width = 640, std::int32_t height = 480) {
    const NativeCallResult made = call(0x40, {width, height});
    EXPECT_TRUE(made.is_done()) << (made.is_failed() ? made.error() : "");
    return made.is_done() ? made.value().as_int() : 0;
  }
  // An answer that did not fail becomes a placeholder text, so a comparison with an expected
  // message fails readably instead of reading an error that is not there.
  static std::string error_of(const NativeCallResult& r) { return r.is_failed() ? r.error() : "(not failed)"; }
  // A grey bitmap of the screen's size, the only kind a rain texture may be.
  void grey_texture(std::int32_t number) {
    // The size comes from the display and not from the width and height passed to create(); the
    // texture check compares against the same display size.
    const BitmapSize size = runtime->display.screen_size();
    bitmap(number, size.width, size.height, 3);
  }
  // A screen that draws: initialised, textured and enabled.
  std::int32_t drawing_screen(std::int32_t count) {
    // The bitmap has to be there before 0x43 names it, since a missing number is refused. Creation
    // leaves the screen uninitialised, untextured and disabled, so all three calls follow.
    grey_texture(7);
    const std::int32_t handle = create();
    EXPECT_TRUE(call(0x42, {handle, count}).is_done());
    EXPECT_TRUE(call(0x43, {handle, 7}).is_done());
    EXPECT_TRUE(call(0x44, {handle, 1}).is_done());
    return handle;
  }
  // Scripts hold the handle signed while the records are keyed by ObjectHandle, hence the cast.
  // The result is a reference, so a test can keep it across calls and watch the stored values
  // change.
  RainScreenRecord& record(std::int32_t handle) { return g().rain_screens.at(static_cast<ObjectHandle>(handle)); }
  std::size_t left = 0;
};

TEST_F(RainScreens, CreationTakesTheLowestFreeSlotAndMakesAGraphObject) {
  // Width and height differ, so a swap of the two would show in the record.
  const std::int32_t first = create(200, 100);
  EXPECT_EQ(first, kFirst);
  const RainScreenRecord& made = record(first);
  EXPECT_EQ(made.width, 200);
  EXPECT_EQ(made.height, 100);
  EXPECT_EQ(made.handle, static_cast<ObjectHandle>(first));
  // The defaults of a new screen.
  EXPECT_EQ(made.texture, -1);
  // In 8.8 form, 15360 is 60 * 256 and the height below, 89600, is 350 * 256.
  EXPECT_EQ(made.drop_width, 15360);
  EXPECT_EQ(made.drop_height, 89600);
  EXPECT_EQ(made.density, 20);
  EXPECT_EQ(made.speed, 50);
  EXPECT_EQ(made.blend_mode, 128);
  EXPECT_EQ(made.length, 100);
  EXPECT_EQ(made.min_x, -6000);
  EXPECT_EQ(made.max_z, 2000);
  EXPECT_EQ(made.initialised, 0);
  EXPECT_EQ(made.enabled, 0);
  EXPECT_EQ(node_kind(g(), made.handle), static_cast<std::uint8_t>(GraphObjectKind::RainScreen));
  // The graph object starts enabled although the record's own flag is 0. The two are separate, and
  // 0x44 with 0 clears both.
  EXPECT_EQ(g().enabled_flags.at(made.handle), 1);
  EXPECT_TRUE(g().display_objects.contains(made.handle));

  // With the first screen these seven fill all eight slots, which the limit check below needs.
  for (int i = 1; i < 8; ++i) EXPECT_EQ(create(), kFirst + i);
  // A ninth fails with the limit, whatever its size; the size is checked only below the limit.
  EXPECT_EQ(error_of(call(0x40, {0, 0})), "これ以上、レインスクリーンオブジェクトを生成することはできません");
  // A released slot is taken again first, and the release removed its object.
  EXPECT_TRUE(call(0x41, {kFirst + 2}).is_done());
  EXPECT_FALSE(g().objects.nodes.contains(static_cast<ObjectHandle>(kFirst + 2)));
  EXPECT_FALSE(g().display_objects.contains(static_cast<ObjectHandle>(kFirst + 2)));
  // Slot 2 is the only free one here, so the new screen must get exactly its handle.
  EXPECT_EQ(create(), kFirst + 2);
  // The graph model destroying the object ends the screen too.
  EXPECT_TRUE(destroy_object(*runtime, neighbours, static_cast<ObjectHandle>(kFirst + 5)));
  // This path does not go through 0x41. If the record stayed behind, its slot would remain taken
  // and the creation below would meet the limit of eight.
  EXPECT_FALSE(g().rain_screens.contains(static_cast<ObjectHandle>(kFirst + 5)));
  EXPECT_EQ(create(), kFirst + 5);
}

TEST_F(RainScreens, CreationRefusesSizesOutsideTheArea) {
  struct Case {
    std::int32_t width, height;
    bool accepted;
  };
  // The limit is on the area: 4096 * 4096 = 16777216 passes and 4097 * 4096 = 16781312 does not.
  // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits and slip under the limit.
  for (const Case& c : std::vector<Case>{{0, 10, false},
                                         {10, -1, false},
                                         {4096, 4096, true},
                                         {4097, 4096, false},
                                         {65536, 65536, false},  // the product in 64 bits
                                         {1, 1, true}}) {
    const NativeCallResult made = call(0x40, {c.width, c.height});
    if (c.accepted) {
      EXPECT_TRUE(made.is_done()) << c.width;
    } else {
      EXPECT_EQ(error_of(made), "無効なスクリーンサイズ [ " + std::to_string(c.width) + " , " +
                                    std::to_string(c.height) + " ] が指定されました");
    }
  }
  // Two of the six cases are accepted and their screens stay, well short of the eight at which the
  // limit message would replace the size message.
  EXPECT_EQ(g().rain_screens.size(), 2u) << "a refused creation makes nothing";
}

TEST_F(RainScreens, EveryCallButCreationAndTheTimingChecksTheHandle) {
  // Handle 5 belongs to no screen. The zeros given to 0x47, 0x48, 0x4B and 0x4E would be refused
  // on a valid handle as well, so getting the handle message proves which check runs first.
  const std::vector<std::pair<std::uint16_t, std::vector<std::int32_t>>> calls{
      {0x41, {5}},          {0x42, {5, 1}},       {0x43, {5, -1}},      {0x44, {5, 1}},
      {0x45, {5, 0, 0, 0, 0, 0}}, {0x46, {5, 1, 2, 3, 4, 5, 6}}, {0x47, {5, 0}}, {0x48, {5, 0}},
      {0x49, {5, 1}},       {0x4A, {5, 1}},       {0x4B, {5, 0}},       {0x4C, {5, 1, 2, 3}},
      {0x4D, {5, 1, 2, 3}}, {0x4E, {5, 0}},
  };
  for (const auto& [number, args] : calls) {
    EXPECT_EQ(error_of(call(number, args)), kBadHandle) << std::hex << number << " (the handle comes first)";
    EXPECT_EQ(left, 0u) << "its arguments are popped";
  }
  // UserC0_45 checks its values before the handle.
  struct Case {
    std::vector<std::int32_t> args;  // handle, x, y, blend mode, transparency, priority
    std::string error;
  };
  // The handle is still the bad 5 and each row has one bad value, so the value's own message shows
  // that its check comes before the handle's.
  for (const Case& c : std::vector<Case>{
           {{5, 0, 0, 0, 0, 0x10000}, "無効なプライオリティ [ 65536 ] が指定されました"},
           {{5, 0, 0, 0, 0, -1}, "無効なプライオリティ [ -1 ] が指定されました"},
           {{5, 0, 0, 0, 257, 0},
            "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました"},
           {{5, 0, 0, 10, 0, 0}, "無効なエフェクトモード [ 10 ] が指定されました"},
       })
    EXPECT_EQ(error_of(call(0x45, c.args)), c.error);
}

TEST_F(RainScreens, ZeroSizesAndTimesAreRefusedByName) {
  const std::int32_t handle = create();
  struct Case {
    std::uint16_t number;
    std::string name;
  };
  // The four messages share one frame and differ only in the name of the value, which the loop
  // puts in.
  for (const Case& c : std::vector<Case>{{0x47, "ステージ当たりの落下距離"},
                                         {0x48, "雨の長さ"},
                                         {0x4B, "ステージ当たりの時間"},
                                         {0x4E, "プロジェクション値"}})
    EXPECT_EQ(error_of(call(c.number, {handle, 0})), "無効な" + c.name + " [ 0 ] が指定されました");
  const RainScreenRecord& screen = record(handle);
  EXPECT_EQ(screen.drop_width, 15360) << "a refused call changes nothing";
  // Sizes are kept in 8.8; a negative one is drawn by its absolute value.
  ASSERT_TRUE(call(0x47, {handle, -2}).is_done());
  ASSERT_TRUE(call(0x48, {handle, 3}).is_done());
  // -2 * 256 = -512 keeps its sign in the record, and 3 * 256 = 768. The drop width below is 512 /
  // 256 = 2.0, so the sign goes only when the drop is worked out.
  EXPECT_EQ(screen.drop_width, -512);
  EXPECT_EQ(screen.drop_height, 768);
  EXPECT_EQ(rain_drop_at(screen, 0, 0).width, 2.0f);
}

TEST_F(RainScreens, TheTextureIsAGreyBitmapOfTheScreensSize) {
  const std::int32_t handle = create();
  const BitmapSize size = runtime->display.screen_size();
  // Bitmaps 4 and 5 each break one condition and keep the other, so each condition is tested
  // alone. Number 9 is never made.
  bitmap(4, size.width, size.height, 2);         // not grey
  bitmap(5, size.width + 1, size.height, 3);     // not the screen's size
  grey_texture(6);
  // The text starts at the closing bracket because the bitmap number goes in front of it; both
  // kinds of mismatch give the same message.
  const std::string mismatch = "] はグレイスケールではない、或いはレインスクリーンとサイズが一致しません";
  EXPECT_EQ(error_of(call(0x43, {handle, 9})), "指定されたマスキング用ビットマップ [ 9 ] は存在しません");
  EXPECT_EQ(error_of(call(0x43, {handle, 4})), "指定されたマスキング用ビットマップ [ 4 " + mismatch);
  EXPECT_EQ(error_of(call(0x43, {handle, 5})), "指定されたマスキング用ビットマップ [ 5 " + mismatch);
  EXPECT_EQ(record(handle).texture, -1);
  ASSERT_TRUE(call(0x43, {handle, 6}).is_done());
  EXPECT_EQ(record(handle).texture, 6);
  ASSERT_TRUE(call(0x43, {handle, -1}).is_done()) << "-1 takes the texture away unchecked";
  EXPECT_EQ(record(handle).texture, -1);
}

TEST_F(RainScreens, EachCallStoresItsValues) {
  const std::int32_t handle = create();
  const auto object = static_cast<ObjectHandle>(handle);
  ASSERT_TRUE(call(0x42, {handle, -5}).is_done());
  EXPECT_EQ(record(handle).initialised, 1);
  EXPECT_EQ(record(handle).drop_count, 0u) << "a negative count is kept as 0";
  ASSERT_TRUE(call(0x42, {handle, 1000}).is_done());
  EXPECT_EQ(record(handle).drop_count, 1000u);
  // The argument 5 is stored as 1: the record keeps a flag and not the number passed.
  ASSERT_TRUE(call(0x44, {handle, 5}).is_done());
  EXPECT_EQ(record(handle).enabled, 1);
  ASSERT_TRUE(call(0x44, {handle, 0}).is_done());
  EXPECT_EQ(record(handle).enabled, 0);
  EXPECT_EQ(g().enabled_flags.at(object), 0) << "the object is disabled with the screen";
  ASSERT_TRUE(call(0x45, {handle, 30, 40, 2, 64, 9}).is_done());
  // A reference, so the comparisons further down see what the later calls store without looking
  // the record up again.
  const RainScreenRecord& s = record(handle);
  EXPECT_EQ(std::vector<std::int32_t>({s.x, s.y, s.blend_mode, s.transparency, s.priority}),
            (std::vector<std::int32_t>{30, 40, 2, 64, 9}));
  EXPECT_EQ(g().display_objects.at(object).blend_mode, 2);
  EXPECT_EQ(g().display_objects.at(object).transparency, 64);
  EXPECT_EQ(g().display_objects.at(object).position, (IntPoint{0, 0})) << "the position goes to the record only";
  // The priority goes to the object's node, while blend mode and transparency go to its display
  // object.
  EXPECT_EQ(g().objects.nodes.at(object).priority, 9);
  ASSERT_TRUE(call(0x46, {handle, 1, 2, 3, 4, 5, 6}).is_done());
  EXPECT_EQ(std::vector<std::int32_t>({s.min_x, s.min_y, s.min_z, s.max_x, s.max_y, s.max_z}),
            (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(call(0x49, {handle, 0x123456}).is_done());
  ASSERT_TRUE(call(0x4A, {handle, -3}).is_done());
  ASSERT_TRUE(call(0x4B, {handle, 7}).is_done());
  ASSERT_TRUE(call(0x4C, {handle, 8, 9, 10}).is_done());
  ASSERT_TRUE(call(0x4D, {handle, 11, 12, 13}).is_done());
  ASSERT_TRUE(call(0x4E, {handle, 14}).is_done());
  // One comparison covers the six calls above. Their values all differ, so a value stored in the
  // wrong field would show; the density of -3 is kept as given.
  EXPECT_EQ(std::vector<std::int32_t>({s.colour, s.density, s.speed, s.origin_x, s.origin_y, s.origin_z,
                                       s.direction_x, s.direction_y, s.direction_z, s.length}),
            (std::vector<std::int32_t>{0x123456, -3, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST_F(RainScreens, ANewScreenDrawsTwentyDropsAndAtMost512) {
  // A count of 0 does not mean no rain: the number of drops then comes from the density, 20 on a
  // new screen.
  const std::int32_t handle = drawing_screen(0);
  EXPECT_EQ(collect().size(), 20u) << "the default density";
  ASSERT_TRUE(call(0x42, {handle, 1000}).is_done());
  const std::vector<DrawItem> drops = collect();
  // The record keeps the full 1000; the cap of 512 applies only when the drops are drawn.
  EXPECT_EQ(drops.size(), 512u);
  EXPECT_EQ(collect(), drops) << "the same rain steps, the same drops";
  g().rain_steps += 1;
  EXPECT_NE(collect(), drops);
  // Another screen seeds its drops with its own handle.
  const std::int32_t other = create();
  ASSERT_TRUE(call(0x42, {other, 1000}).is_done());
  EXPECT_NE(rain_drop_at(record(other), 3, 0).x, rain_drop_at(record(handle), 3, 0).x);
  // Disabled, it draws nothing.
  ASSERT_TRUE(call(0x44, {handle, 0}).is_done());
  // The list is empty only because the second screen draws nothing either: it was initialised but
  // never textured or enabled.
  EXPECT_TRUE(collect().empty());
}

TEST_F(RainScreens, TheRainStepSetsTheIntervalAndRestartsTheFraction) {
  struct Case {
    std::int32_t frequency;
    std::int32_t interval;
  };
  // The interval is 1000 / frequency in whole milliseconds: 60 gives 16 and 3 gives 333, the
  // remainder being dropped.
  for (const Case& c : std::vector<Case>{{60, 16}, {1000, 1}, {1, 1000}, {3, 333}}) {
    // A leftover that is not 0, so the reset to 0 can be seen.
    g().rain_accumulator_ms = 9;
    ASSERT_TRUE(call(0x4F, {77, c.frequency}).is_done()) << c.frequency;
    EXPECT_EQ(g().rain_interval_ms, c.interval);
    EXPECT_EQ(g().rain_step_value, 77);
    EXPECT_EQ(g().rain_accumulator_ms, 0);
  }
  // The accepted range is 1 to 1000. At 1001 the whole-number division would give an interval of
  // 0.
  for (std::int32_t bad : {0, 1001, -60})
    EXPECT_EQ(error_of(call(0x4F, {1, bad})), "無効なフレームレート [ " + std::to_string(bad) + " ] が指定されました");
  EXPECT_EQ(g().rain_interval_ms, 333) << "a refused step keeps the interval";
}

TEST(RainTiming, WholeIntervalsOfFrameTimeBecomeSteps) {
  struct Case {
    std::int32_t interval;
    std::int64_t frame_ms;
    int frames;
    std::int64_t steps, left;
  };
  // The remainder carries from frame to frame: with interval 16, three frames of 10 ms make 30 ms,
  // which is one step and 14 left. A negative frame time adds nothing.
  for (const Case& c : std::vector<Case>{{16, 16, 1, 1, 0},
                                         {16, 16, 10, 10, 0},
                                         {16, 10, 8, 5, 0},  // 80 ms: five steps per eight frames
                                         {16, 10, 3, 1, 14},
                                         {1, 5, 2, 10, 0},
                                         {0, 5, 2, 10, 0},   // below 2 counts as 1
                                         {16, -40, 3, 0, 0}}) {
    GraphState graph;
    graph.rain_interval_ms = c.interval;
    for (int i = 0; i < c.frames; ++i) advance_rain_timing(graph, c.frame_ms);
    EXPECT_EQ(graph.rain_steps, c.steps) << c.interval << " " << c.frame_ms;
    EXPECT_EQ(graph.rain_accumulator_ms, c.left);
  }
  GraphState graph;
  // Ten steps fall due but there is room for one, so the counter has to stop at the maximum
  // instead of overflowing.
  graph.rain_steps = std::numeric_limits<std::int64_t>::max() - 1;
  graph.rain_interval_ms = 1;
  advance_rain_timing(graph, 10);
  EXPECT_EQ(graph.rain_steps, std::numeric_limits<std::int64_t>::max()) << "saturating";
}

TEST_F(RainScreens, OtherNumbersAreNotHandledAndShortCallsAreRefused) {
  // The numbers just outside 0x40 to 0x4F. A call that is not handled keeps its arguments, so
  // another handler can still take it.
  for (std::uint16_t number : {0x3F, 0x50}) {
    EXPECT_TRUE(call(number, {1, 2}).is_not_handled());
    EXPECT_EQ(left, 2u);
  }
  // 0x40 is a valid number here, so only the group 0xB0 can be the reason for passing the call on.
  vm::NativeCall other = testing::graph_call(0xB0, 0x40, testing::ints({1, 2}));
  EXPECT_TRUE(rain_screen_call(*runtime, neighbours, other).is_not_handled());
  EXPECT_EQ(error_of(call(0x45, {1, 2})), "UserC0:45 expected 6 arguments, got 2");
}

TEST_F(RainScreens, TheEffectsServiceServesTheRainCallsAndPassesTheRest) {
  auto effects = std::make_shared<EngineEffects>();
  vm::NativeCall create_call = testing::graph_call(0xC0, 0x40, testing::ints({8, 8}));
  EXPECT_EQ(error_of(effects->user_c0_dispatch(*runtime, create_call)),
            "UserC0:40: the rain screens have no graph neighbours attached");
  effects->attach_graph_neighbours(neighbours);
  // Built afresh, so the second try does not depend on what the first left of its arguments.
  // Getting kFirst shows that the failed try took no slot.
  vm::NativeCall again = testing::graph_call(0xC0, 0x40, testing::ints({8, 8}));
  const NativeCallResult made = effects->user_c0_dispatch(*runtime, again);
  ASSERT_TRUE(made.is_done());
  EXPECT_EQ(made.value().as_int(), kFirst);
  vm::NativeCall other = testing::graph_call(0xC0, 0x50, testing::ints({1}));
  EXPECT_TRUE(effects->user_c0_dispatch(*runtime, other).is_not_handled()) << "a number nobody serves";
}

}  // namespace
}  // namespace quillmere::app
