// The Graph90 object and background calls: settings, the motion controls and their procedure request,
// single-object properties with their check order, the current background object in its classes with the
// messages and the side effects that survive a failure, and the object-control poll that ends a motion.
#include "quillmere-app/graph/src/calls/graph90_objects.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::graph_call;
using testing::ints;
using vm::NativeCall;
using vm::NativeCallResult;

// Held as a std::string so that it can stand in a Case table and be compared by content with what
// error_of returns.
const std::string kInvalidHandle(kInvalidObjectHandleMessage);
// Builds the expected text from the same number a row passes in, so a call that refuses the right
// value but quotes another argument still fails the comparison.
std::string level_text(std::int32_t v) {
  return fmt::format("無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ {} ] が指定されました", v);
}
std::string priority_text(std::int32_t v) { return fmt::format("無効なプライオリティ [ {} ] が指定されました", v); }

// Fills all four bytes of each pixel with 200, alpha included, so the picture is not at full
// alpha. The first factor is widened to size_t so that the byte count is not computed in 32 bits.
image::RgbaImage opaque(std::uint32_t width, std::uint32_t height) {
  image::RgbaImage picture{width, height, {}};
  picture.pixels.assign(std::size_t{width} * height * 4, 200);
  return picture;
}

// gtest builds a new fixture for each test, and the tests lean on that: the first motion started
// in a test gets id 1, and a new sprite starts at position (0,0).
class Graph90Objects : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  // Sends one call of group 0x90 through the real dispatcher. The handler takes arguments off the
  // call and writes its control request into it, so a test that needs either passes out and gets
  // the call as dispatch left it.
  NativeCallResult call(std::uint16_t number, std::initializer_list<std::int32_t> args, NativeCall* out = nullptr) {
    NativeCall c = graph_call(0x90, number, ints(args));
    GraphCallContext context{*runtime, neighbours, unhandled};
    NativeCallResult result = dispatch_graph90(context, c);
    if (out != nullptr) *out = c;
    return result;
  }
  // Gives a success a fixed text instead of reading an error that is not there. A table can then
  // expect success with "(not failed)", as the two-value 41 row does.
  static std::string error_of(const NativeCallResult& r) { return r.is_failed() ? r.error() : "(not failed)"; }
  // Creates the sprite through the model and not through call 50, so these tests do not depend on
  // the sprite calls.
  ObjectHandle sprite() {
    return create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  }
  const DisplayObject& root() { return g().display_objects.at(kRootHandle); }
  // Answers nullopt both when the root has no record and when the record lacks the property, so a
  // test can check for absence. root() uses at() instead and throws without a record.
  std::optional<std::int32_t> root_property(const std::string& name) {
    const auto record = g().display_objects.find(kRootHandle);
    if (record == g().display_objects.end()) return std::nullopt;
    const auto it = record->second.properties.find(name);
    return it == record->second.properties.end() ? std::nullopt : std::optional{it->second};
  }
  GraphObjectKind root_kind() { return g().objects.nodes.at(kRootHandle).kind; }
  bool unhandled = false;
};

TEST_F(Graph90Objects, Settings) {
  ASSERT_TRUE(call(0x0A, {1, 0}).is_done());
  EXPECT_TRUE(g().update_redraw_enabled);
  EXPECT_FALSE(g().update_full_redraw);
  // Any nonzero value counts as true: 7 turns the full redraw on, while the 0 before it turns the
  // redraw off.
  ASSERT_TRUE(call(0x0A, {0, 7}).is_done());
  EXPECT_FALSE(g().update_redraw_enabled);
  EXPECT_TRUE(g().update_full_redraw);
  ASSERT_TRUE(call(0x0B, {5}).is_done());
  EXPECT_EQ(g().current_bitmap, 5);
  ASSERT_TRUE(call(0x0F, {0x123456}).is_done());
  EXPECT_EQ(g().loaded_images.unblend_color, 0x123456u);
  ASSERT_TRUE(call(0x0F, {}).is_done()) << "a missing colour reads 0";
  EXPECT_EQ(g().loaded_images.unblend_color, 0u);
  EXPECT_FALSE(unhandled);
}

TEST_F(Graph90Objects, MotionControlsAskForTheirProcedure) {
  const ObjectHandle s = sprite();
  struct Case {
    std::uint16_t number;
    std::vector<std::int32_t> args;
  };
  // Each with one extra leading argument, which stays unread.
  const Case cases[] = {
      {0x21, {99, s, 100, 50, 0, 0, 1000, 60, 0, 0}},
      {0x24, {99, s, 40, -30, 100, 20, 0, 0, 1000, 30, 0, 0, 0}},
      {0x2C, {99, s, 4, 10, 10, 3, 20, 60, 0, 0}},
  };
  // The three motion kinds draw their ids from one counter, so the rows must get 1, 2 and 3 in
  // table order although each lands in a different table.
  std::uint64_t id = 0;
  for (const Case& c : cases) {
    // Built by hand because the rows hold vectors while call() takes an initializer list. The call
    // object is also needed after dispatch for its request and its leftover arguments.
    NativeCall in = graph_call(0x90, c.number, {});
    for (std::int32_t a : c.args) in.args.push_back(vm::VmValue::Int(a));
    GraphCallContext context{*runtime, neighbours, unhandled};
    const NativeCallResult result = dispatch_graph90(context, in);
    ASSERT_TRUE(result.is_done()) << std::hex << c.number << " " << error_of(result);
    EXPECT_EQ(in.control_request.tag, 2);
    EXPECT_EQ(in.control_request.payload, ++id);
    // The handle is signed. Casting it to 32 unsigned bits first keeps a negative handle from
    // being sign-extended if it is compared in a wider type.
    EXPECT_EQ(in.control_request.object, static_cast<std::uint32_t>(s));
    // Arguments are taken from the end: 21 and 2C read nine of ten and 24 reads twelve of
    // thirteen, so in each row only the leading 99 is left.
    EXPECT_EQ(in.args.size(), 1u);
  }
  const TweenMotion& tween = g().motion_tables.tween_motions.at(0);
  // The transparency is the fifth value counted from the handle. The fourth is 0 here as well; the
  // poll test below passes 0, 64 in these places and ends at 64.
  EXPECT_EQ((std::vector<std::int32_t>{tween.target_x, tween.target_y, tween.target_transparency}),
            (std::vector<std::int32_t>{100, 50, 0}));
  EXPECT_EQ(tween.sample_interval, 0u) << "90:21 never samples";
  EXPECT_EQ(g().motion_tables.curve_motions.size(), 1u);
  EXPECT_EQ(g().motion_tables.shake_motions.size(), 1u);

  // Short lists fail with the count message and start nothing; a refusal asks for no procedure.
  NativeCall out;
  EXPECT_EQ(error_of(call(0x21, {s, 100, 50, 0, 0, 1000, 60, 0}, &out)), "Graph90:21 expected nine arguments");
  EXPECT_EQ(error_of(call(0x24, {s, 40, -30, 100, 20, 0, 0, 1000, 30, 0, 0})), "Graph90:24 expected twelve arguments");
  EXPECT_EQ(error_of(call(0x2C, {s, 4, 10, 10, 3, 20, 60, 0})), "Graph90:2C expected nine arguments");
  // Nine values get past the count check, so it is the unknown handle that is refused. The tag
  // checked next belongs to this call, since out is overwritten each time.
  EXPECT_EQ(error_of(call(0x21, {0x12345, 100, 50, 0, 0, 1000, 60, 0, 0}, &out)), kInvalidHandle);
  EXPECT_EQ(out.control_request.tag, -1);
  // The counter goes up only when a motion starts. After three starts and four refusals it is
  // still 3, so the next motion would get id 4.
  EXPECT_EQ(g().motion_tables.motion_counter, 3u);
}

TEST_F(Graph90Objects, PropertyChecksInTheirOrder) {
  const ObjectHandle s = sprite();
  const ObjectHandle unknown = 0x12345;
  struct Case {
    std::uint16_t number;
    // The list only views an array that lives as long as the brace-initialised cases table. A Case
    // copied out of this scope would be left with dangling arguments.
    std::initializer_list<std::int32_t> args;
    std::string error;
  };
  // Pairing a bad value with an unknown handle shows which check runs first. For 34, level 257
  // gives the level message, but 256 passes that check and reaches the handle error, so 256 is
  // still a valid level. 3A behaves the same way with priorities 0x10000 and 5.
  const Case cases[] = {
      {0x33, {unknown, 1, 2}, kInvalidHandle},
      {0x34, {unknown, 257}, level_text(257)},  // the level before the object
      {0x34, {unknown, 256}, kInvalidHandle},
      {0x35, {s, -1}, level_text(-1)},
      {0x35, {unknown, 1}, kInvalidHandle},
      {0x36, {unknown, 1, 2}, kInvalidHandle},
      {0x37, {unknown, 1, 2}, kInvalidHandle},
      {0x39, {unknown, 300}, level_text(300)},
      {0x3A, {unknown, 0x10000}, priority_text(65536)},
      {0x3A, {unknown, 5}, kInvalidHandle},
      {0x3F, {s}, "指定されたディスプレイオブジェクトはイメージキャッシュをサポートしていません"},
      {0x3F, {unknown}, kInvalidHandle},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(call(c.number, c.args)), c.error) << std::hex << c.number;
}

TEST_F(Graph90Objects, PropertiesReachTheObject) {
  const ObjectHandle s = sprite();
  // The cache entry is planted by hand because a sprite that was only created has none. With it in
  // place, the test can see each property reach both the object and its cached picture.
  g().image_cache[s] = ObjectImageCacheEntry{};
  ASSERT_TRUE(call(0x33, {s, 12, -3}).is_done());
  EXPECT_EQ(g().display_objects.at(s).position, (IntPoint{12, -3}));
  EXPECT_EQ((std::pair{g().image_cache.at(s).x, g().image_cache.at(s).y}), (std::pair{12.0f, -3.0f}));
  ASSERT_TRUE(call(0x34, {s, 40}).is_done());
  EXPECT_EQ(g().display_objects.at(s).mask_alpha, 40);
  ASSERT_TRUE(call(0x35, {s, 3}).is_done());
  // The value is kept as 16.16 fixed point, so 3 is stored as 3 * 65536 = 196608.
  EXPECT_EQ(g().display_objects.at(s).fixed_parameter, 3 << 16);
  ASSERT_TRUE(call(0x36, {s, 1, 2}).is_done());
  ASSERT_TRUE(call(0x37, {s, 10, 20}).is_done());
  EXPECT_EQ(g().display_objects.at(s).secondary_offset, (IntPoint{1, 2}));
  EXPECT_EQ(g().display_objects.at(s).primary_offset, (IntPoint{10, 20}));
  // The cached draw offset is the sum of both offsets: 1 from call 36 plus 10 from call 37 gives
  // 11. Changing either one has to recompute it.
  EXPECT_EQ(g().image_cache.at(s).draw_offset_x, 11.0f);
  ASSERT_TRUE(call(0x39, {s, 128}).is_done());
  EXPECT_EQ(g().display_objects.at(s).alpha_multiplier, 128);

  // 3A changes the cached entries among the object's layers that exist, and no other.
  const ObjectHandle layer = 0x4000;
  g().layer_sets[s].insert(layer);
  // This layer belongs to the set but has no cache entry. The last check makes sure the priority
  // change does not create one, as an operator[] lookup on the cache would.
  g().layer_sets[s].insert(0x4001);
  g().image_cache[layer] = ObjectImageCacheEntry{};
  ASSERT_TRUE(call(0x3A, {s, 77}).is_done());
  // The priority is held in the object, its node, its own cache entry and those of its layers.
  // They have to change together, so each copy is checked.
  EXPECT_EQ(g().display_objects.at(s).priority, 77);
  EXPECT_EQ(g().objects.nodes.at(s).priority, 77);
  EXPECT_EQ(g().image_cache.at(s).priority, 77);
  EXPECT_EQ(g().image_cache.at(layer).priority, 77);
  EXPECT_FALSE(g().image_cache.contains(0x4001));
}

TEST_F(Graph90Objects, SingleBitmapBackground) {
  register_runtime_bitmap(g(), 3, opaque(2, 2), 2);
  ASSERT_TRUE(call(0x40, {3}).is_done());
  EXPECT_EQ(root_kind(), GraphObjectKind::BackN);
  EXPECT_EQ(g().image_cache.at(kRootHandle).image_key, "runtime:bitmap:3");
  EXPECT_EQ(root().primary_bitmap, 3);
  EXPECT_EQ(root_property("target-primary-bitmap"), 3);
  EXPECT_EQ(root_property("target-90-40-arg-0"), 3);

  // A bitmap without a picture fails, keeping the primary bitmap and its property but recording nothing.
  EXPECT_EQ(error_of(call(0x40, {8})), "指定されたビットマップ [ 8 ] は存在しないか、背景には使用できません");
  EXPECT_EQ(root().primary_bitmap, 8);
  EXPECT_EQ(root_property("target-primary-bitmap"), 8);
  // Arguments are recorded only after success, so this still holds the 3 of the first call while
  // the primary bitmap has already moved to 8.
  EXPECT_EQ(root_property("target-90-40-arg-0"), 3);
}

TEST_F(Graph90Objects, BackgroundRefusalsKeepTheClassSwitch) {
  register_runtime_bitmap(g(), 1, opaque(4, 2), 2);
  // Bitmap 5 has to exist, so that the 43 row naming it as mask fails on its format and not
  // because it is missing.
  register_runtime_bitmap(g(), 5, opaque(4, 2), 2);  // format 2: not a grey-scale mask
  struct Case {
    std::uint16_t number;
    std::initializer_list<std::int32_t> args;
    std::string error;
    GraphObjectKind kind;  // the class the root has afterwards
  };
  // The rows share one root and depend on their order. Where the level is refused, the class is
  // the one the previous row left: 43 with 257 still shows BackS from 42, and the next 43 row,
  // with a valid level, switches to BackF before its bitmap is refused. In the 43 rows, -1 means
  // no bitmap.
  const Case cases[] = {
      {0x41, {1, 2, 300}, level_text(300), GraphObjectKind::Root},
      {0x41, {1, 9}, "(not failed)", GraphObjectKind::BackB},
      {0x41, {8, 9, 0}, "指定されたビットマップ [ 8 , 9 ] のいずれかは存在しないか、背景には使用できません",
       GraphObjectKind::BackB},
      {0x42, {1, 1, 1, 1, 801, 0}, "背景（Sモード）に対して無効な表示座標 [ 801 , 0 ] が指定されました",
       GraphObjectKind::BackS},
      {0x42, {1, 2, 3, 4, 0, 0},
       "指定されたビットマップ [ 1 , 2 , 3 , 4 ] のいずれかは存在しないか、背景には使用できません", GraphObjectKind::BackS},
      {0x43, {0, 0, 1, 0, 0, -1, 5, 0, 257}, level_text(257), GraphObjectKind::BackS},
      {0x43, {0, 0, 1, 0, 0, -1, 5, 0, 0}, "指定されたビットマップ [ 5 ] はグレイスケールではありません",
       GraphObjectKind::BackF},
      {0x43, {0, 0, 99, 0, 0, -1, -1, 0, 0}, "指定されたビットマップ [ 99 ] は存在しません", GraphObjectKind::BackF},
      {0x43, {0, 0, 1, 0, 0, 98, -1, 0, 0}, "指定されたビットマップ [ 98 ] は存在しません", GraphObjectKind::BackF},
      {0x43, {0, 0, 1, 0, 0, -1, 97, 0, 0}, "指定されたビットマップ [ 97 ] は存在しません", GraphObjectKind::BackF},
      {0x47, {1, 2, 3, 4, 300}, level_text(300), GraphObjectKind::BackF},
      {0x47, {1, 2, 3, 4, 0}, "指定されたベクトル＆ディスタンスマップ [ 2 ] は存在しません", GraphObjectKind::BackRpl},
      {0x47, {1}, "Graph90:47 expected at least two arguments", GraphObjectKind::BackRpl},
  };
  // Fixes the starting class, because the first row expects its refused level to leave Root
  // untouched. Nothing is reset between the rows after this.
  g().objects.nodes.at(kRootHandle).kind = GraphObjectKind::Root;
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(call(c.number, c.args)), c.error) << std::hex << c.number;
    EXPECT_EQ(root_kind(), c.kind) << std::hex << c.number << " " << c.error;
  }
  // 41 with two values switched the class and recorded them without configuring bitmaps; 47 kept what it
  // wrote before its picture failed.
  EXPECT_EQ(root_property("target-record-pointer"), 4);
  EXPECT_EQ(root().primary_bitmap, 1);
}

TEST_F(Graph90Objects, DualBackgroundWithTwoValuesOnlySwitchesAndRecords) {
  // This test registers neither 1 nor 9, yet the call succeeds: with two values no bitmap is
  // looked up.
  ASSERT_TRUE(call(0x41, {1, 9}).is_done());
  EXPECT_EQ(root_kind(), GraphObjectKind::BackB);
  EXPECT_EQ(root_property("target-90-41-arg-0"), 1);
  EXPECT_EQ(root_property("target-90-41-arg-1"), 9);
  // One property is recorded for each value given. A missing third value is left out and not
  // stored as 0.
  EXPECT_FALSE(root_property("target-90-41-arg-2"));
  EXPECT_FALSE(g().image_cache.contains(kRootHandle));
}

TEST_F(Graph90Objects, EffectBackgroundsGoToTheEffects) {
  ASSERT_TRUE(call(0x46, {4, 3, 20}).is_done());
  EXPECT_EQ(root_kind(), GraphObjectKind::BackGrd);
  EXPECT_EQ(root().primary_bitmap, 4);
  EXPECT_EQ(root().transparency, 20);
  EXPECT_EQ(root_property("target-90-46-arg-1"), 3);
  ASSERT_TRUE(call(0x4D, {}).is_done());
  // The mode is 3 after a 46 call, against 0 before any background call. The 4D call above only
  // proves success before value() is read here; asking does not change the mode.
  EXPECT_EQ(call(0x4D, {}).value().as_int(), 3);
  ASSERT_TRUE(call(0x49, {4, 0x10000, 0x5A0000}).is_done());
  EXPECT_EQ(root_property("target-width"), 0x10000);
  EXPECT_EQ(root_property("target-height"), 0x5A0000);
  ASSERT_TRUE(call(0x48, {4, 3}).is_done()) << "a short list skips the settings";
  EXPECT_EQ(root_kind(), GraphObjectKind::BackStr);
  // The effects still receive the short list once, exactly as given. Only the settings on the root
  // are skipped.
  EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "background_effect_call 0x48 [4,3]"), 1);

  // Makes the fake effects refuse the next call. By then 45 has switched the class and stored its
  // last value, 5, and both stay.
  effects->background_effect_error = "無効なグラデーションタイプ";
  EXPECT_EQ(error_of(call(0x45, {1, 2, 3, 0, 5})), "無効なグラデーションタイプ");
  EXPECT_EQ(root_kind(), GraphObjectKind::BackDst);
  EXPECT_EQ(root_property("target-extension-0x154"), 5);
  EXPECT_FALSE(root_property("target-90-45-arg-0")) << "a failed call records nothing";
}

TEST_F(Graph90Objects, RenderControlsAndMode) {
  EXPECT_EQ(call(0x4D, {}).value().as_int(), 0) << "before any background call";
  // The call fails because bitmap 3 has no picture here, but a failed 40 still writes the root's
  // primary bitmap, so 4C then works on a root that has seen a background call.
  ASSERT_TRUE(call(0x40, {3}).is_failed());
  ASSERT_TRUE(call(0x4C, {0, 6}).is_done());
  EXPECT_EQ(g().current_render_controls, (std::pair{0, 6}));
  EXPECT_EQ(root().background->render_control, 6);
  EXPECT_EQ(g().draw_enabled_flags.at(kRootHandle), 0);
  EXPECT_EQ(g().redraw_requested, 1);
  EXPECT_EQ(root_property("target-90-4C-arg-1"), 6);
  // Cleared by hand, so that a redraw requested by the one-value call would show up.
  g().redraw_requested = 0;
  ASSERT_TRUE(call(0x4C, {1}).is_done()) << "one value is recorded, nothing else";
  EXPECT_EQ(g().redraw_requested, 0);
  EXPECT_EQ(root_property("target-90-4C-arg-0"), 1);
}

TEST_F(Graph90Objects, TheObjectControlPollFollowsTheGraphClock) {
  const ObjectHandle s = sprite();
  g().image_cache[s] = ObjectImageCacheEntry{};
  GraphCalls service(neighbours);
  NativeCall started;
  ASSERT_TRUE(call(0x21, {s, 100, 50, 0, 64, 1000, 60, 1, 2}, &started).is_done());
  // Narrowing the id is harmless here because the first motion of a test gets id 1. The last test
  // keeps the full 64 bits.
  const auto control = static_cast<std::int32_t>(started.control_request.payload);
  const std::uint64_t object = started.control_request.object;
  // Sets the graph clock and then polls, so the test alone decides how much time has passed. A
  // true answer means the motion is still running.
  const auto poll_at = [&](std::uint16_t number, std::int32_t id, std::uint64_t ms) {
    runtime->frame.graph_clock = ms;
    return service.poll_native_object_control(*runtime, number, 0x90, id, object);
  };
  EXPECT_TRUE(poll_at(0x21, control, 0));
  EXPECT_EQ(g().display_objects.at(s).position, (IntPoint{0, 0}));
  EXPECT_TRUE(poll_at(0x21, control, 500));
  // Halfway through the 1000 ms the values are halfway too: x is 50 of 100, y is 25 of 50 and the
  // transparency is 32 of 64.
  EXPECT_EQ(g().display_objects.at(s).position, (IntPoint{50, 25}));
  EXPECT_EQ(g().display_objects.at(s).transparency, 32);
  // The poll that reports the end also applies the final values, so the object lands exactly on
  // its target without another poll.
  EXPECT_FALSE(poll_at(0x21, control, 1000));
  EXPECT_EQ(g().display_objects.at(s).position, (IntPoint{100, 50}));
  EXPECT_EQ(g().image_cache.at(s).x, 100.0f);
  EXPECT_EQ(g().display_objects.at(s).transparency, 64);
  EXPECT_EQ(service.native_object_control_results(*runtime, 0x21, 0x90, control, object), (std::pair{2, 0}));
  EXPECT_TRUE(g().motion_tables.tween_motions.empty());
  EXPECT_TRUE(g().motion_start_times.empty());
  EXPECT_TRUE(g().motion_interrupts.empty());

  // A shake ends at its rest position; a cancel removes the record without moving anything.
  ASSERT_TRUE(call(0x2C, {s, 4, 10, 10, 3, 20, 60, 0, 0}, &started).is_done());
  const auto shake = static_cast<std::int32_t>(started.control_request.payload);
  // The curve runs on the same sprite as the shake but is not polled before it is cancelled, so it
  // never moves the sprite. Position (100,50), where the tween ended, is therefore the shake's
  // rest position.
  ASSERT_TRUE(call(0x24, {s, 140, 0, 200, 50, 0, 0, 1000, 30, 0, 0, 0}, &started).is_done());
  const auto curve = static_cast<std::int32_t>(started.control_request.payload);
  EXPECT_FALSE(poll_at(0x2C, shake, 5000));
  EXPECT_EQ(g().display_objects.at(s).position, (IntPoint{100, 50}));
  service.cancel_native_graph_control(*runtime, 0x24, 0x90, curve, object);
  EXPECT_TRUE(g().motion_tables.curve_motions.empty());
  EXPECT_EQ(g().display_objects.at(s).position, (IntPoint{100, 50}));
  EXPECT_FALSE(poll_at(0x24, curve, 5000)) << "a cancelled control has ended";
  // A cancelled control leaves no results of its own, and asking for them gives 0 and -1.
  EXPECT_EQ(service.native_object_control_results(*runtime, 0x24, 0x90, curve, object), (std::pair{0, -1}));
  // The shake's one sample covered its 18 steps (6 a cycle, 3 cycles).
  EXPECT_EQ(service.native_object_control_results(*runtime, 0x2C, 0x90, shake, object), (std::pair{55, 0}));
  // Results stay behind after a motion ends and are dropped once read. All three controls have
  // been asked by now, so the table must be empty.
  EXPECT_TRUE(g().motion_tables.control_results.empty());
}

// Control ids run past 32 bits; the waiting procedure hands back the whole id, and the poll, the state
// and the results find the control by it.
TEST_F(Graph90Objects, AControlIdPastThirtyTwoBitsIsPolledWhole) {
  const ObjectHandle s = sprite();
  g().image_cache[s] = ObjectImageCacheEntry{};
  // The counter is raised before it is used, so the next id is 0x100000000. Its low 32 bits are 0,
  // and a path that cut the id short would look for control 0.
  g().motion_tables.motion_counter = 0xFFFFFFFFull;
  GraphCalls service(neighbours);
  NativeCall started;
  ASSERT_TRUE(call(0x21, {s, 100, 50, 0, 64, 1000, 60, 1, 2}, &started).is_done());
  const std::uint64_t control = started.control_request.payload;
  ASSERT_EQ(control, 0x100000000ull);
  const std::uint64_t object = started.control_request.object;
  runtime->frame.graph_clock = 0;
  EXPECT_TRUE(service.poll_native_object_control(*runtime, 0x21, 0x90, control, object));
  EXPECT_TRUE(service.graph_control_state(*runtime, 0x21, 0x90, control).running);
  EXPECT_FALSE(service.graph_control_state(*runtime, 0x21, 0x90, control & 0xFFFFFFFFu).running)
      << "the low 32 bits name no control";
  runtime->frame.graph_clock = 500;
  EXPECT_TRUE(service.poll_native_object_control(*runtime, 0x21, 0x90, control, object));
  runtime->frame.graph_clock = 1000;
  EXPECT_FALSE(service.poll_native_object_control(*runtime, 0x21, 0x90, control, object));
  // Same motion and same poll times as in the test above, so the results must be the same; only
  // the size of the id differs.
  EXPECT_EQ(service.native_object_control_results(*runtime, 0x21, 0x90, control, object), (std::pair{2, 0}));
}

}  // namespace
}  // namespace quillmere::app
