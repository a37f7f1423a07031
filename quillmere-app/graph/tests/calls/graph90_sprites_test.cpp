// The Graph90 sprite calls through the Graph90 handler: creation and release, the single-bitmap
// configuration with its checks and its slaves, the auxiliary bitmap, the rectangle refresh, the masked
// sprite, and the checks and configurations of the other modes.
#include "quillmere-app/graph/src/calls/graph90_sprites.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCall;
using vm::NativeCallResult;
using vm::VmValue;

constexpr ObjectHandle kFirstSprite = static_cast<ObjectHandle>(0x80000000u);

// Gives every byte the value 0x80, alpha included. The tests look only at size, format and key, so
// the content does not matter.
image::RgbaImage picture(std::uint32_t width, std::uint32_t height) {
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0x80)};
}

class SpriteCalls : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  // Sends one call of group 0x90 through the dispatcher. The arguments keep their order, and the
  // call object is dropped afterwards, so only the result and the runtime state can be checked.
  NativeCallResult call(std::uint16_t number, std::vector<std::int32_t> args = {}) {
    NativeCall c;
    c.group = 0x90;
    c.number = number;
    for (std::int32_t a : args) c.args.push_back(VmValue::Int(a));
    GraphCallContext context{*runtime, neighbours, unhandled};
    return dispatch_graph90(context, c);
  }
  // Uses EXPECT and not ASSERT because gtest's fatal checks work only in functions that return
  // void. After a failed creation, value() is still read.
  ObjectHandle create() {
    const NativeCallResult r = call(0x50);
    EXPECT_TRUE(r.is_done());
    return r.value().as_int();
  }
  static std::string error_of(const NativeCallResult& r) { return r.is_failed() ? r.error() : "(not failed)"; }
  // The three bitmaps are chosen to fall on different sides of the checks. 5 and 6 share the size
  // 30x20 but differ in format, and 7 is 10x20, so pairing it with 5 gives the size mismatch.
  // Number 9 stays unregistered as the missing bitmap.
  void SetUp() override {
    register_runtime_bitmap(g(), 5, picture(30, 20), 2);
    register_runtime_bitmap(g(), 6, picture(30, 20), 1);
    register_runtime_bitmap(g(), 7, picture(10, 20), 3);
  }

  bool unhandled = false;
};

TEST_F(SpriteCalls, CreateFillsTheSlotsAndReleaseFreesOne) {
  // Handles count up from 0x80000000 through 512 slots, and the 513th creation is refused. The sum
  // is done unsigned and then cast, since the handle type is signed and these values have the top
  // bit set.
  for (std::uint32_t i = 0; i < 512; ++i) ASSERT_EQ(create(), static_cast<ObjectHandle>(0x80000000u + i));
  EXPECT_EQ(error_of(call(0x50)), "これ以上、スプライトオブジェクトを生成する事は出来ません");
  const ObjectHandle freed = static_cast<ObjectHandle>(0x80000011u);
  EXPECT_TRUE(call(0x51, {freed}).is_done());
  EXPECT_EQ(error_of(call(0x51, {freed})), "無効なスプライトハンドルが指定されました");
  // A creation takes the freed slot, so a handle can come back for a new sprite. Code that keeps a
  // released handle may later reach another object.
  EXPECT_EQ(create(), freed);
  EXPECT_EQ(g().object_set_changes, 514u);  // 513 creations and one release
}

TEST_F(SpriteCalls, ReleaseDropsTheTargetRegistrationEvenWhenRefused) {
  const ObjectHandle sprite = create();
  const ObjectHandle master = create();
  // Registers the sprite once but gives it two pointer entries, so the test can tell whether a
  // release removes one entry or every match.
  g().sprite_targets.targets.push_front({0, sprite, 0});
  g().pointer_targets = {{9, master}, {5, sprite}, {5, sprite}};
  g().owners[sprite] = master;
  // The refusal comes after the registration is dropped. The sprite stays alive and owned, but it
  // is no longer a target.
  EXPECT_EQ(error_of(call(0x51, {sprite})), "指定されたスプライトにはオーナーが存在します");
  EXPECT_TRUE(g().sprite_targets.targets.empty());
  EXPECT_EQ(g().pointer_targets, (PointerTargetList{{9, master}, {5, sprite}}));  // one entry per registration

  g().owners.clear();
  // The cast is unchecked and relies on the fixture having put a RecordingInput behind the input
  // interface. The owner was cleared first so that this second refusal can be reached.
  static_cast<testing::RecordingInput&>(*neighbours.input).cooperating_objects.insert(sprite);
  EXPECT_EQ(error_of(call(0x51, {sprite})), "指定されたスプライトには協調しているプロシージャが存在します");
  EXPECT_EQ(g().pointer_targets.size(), 2u);  // not registered any more: no entry goes
  static_cast<testing::RecordingInput&>(*neighbours.input).cooperating_objects.clear();
  // With neither an owner nor a cooperating procedure left, the same call goes through and the
  // object itself disappears.
  EXPECT_TRUE(call(0x51, {sprite}).is_done());
  EXPECT_FALSE(g().display_objects.contains(sprite));
}

TEST_F(SpriteCalls, SingleBitmapChecksChangeNothing) {
  const ObjectHandle sprite = create();
  struct Case {
    std::vector<std::int32_t> args;
    std::string error;
  };
  const std::string level = "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル";
  // The values are handle, x, y, bitmap, effect mode, level and priority, and each row breaks one
  // thing. 0x4000 is refused as a bitmap number, while 9 is a valid number without a picture;
  // sprite + 1 is the next slot, which was never created.
  const Case cases[] = {
      {{sprite, 0, 0, 5, 128, 0, 0x10000}, "無効なプライオリティ [ 65536 ] が指定されました"},
      {{sprite, 0, 0, 5, 128, 257, 0}, level + " [ 257 ] が指定されました"},
      {{sprite, 0, 0, 5, 10, 0, 0}, "無効なエフェクトモード [ 10 ] が指定されました"},
      {{sprite, 0, 0, 5, 31, 0, 0}, "無効なエフェクトモード [ 31 ] が指定されました"},
      {{sprite, 0, 0, 5, 40, 0, 0}, "無効なエフェクトモード [ 40 ] が指定されました"},
      {{sprite, 0, 0, 5, 66, 0, 0}, "無効なエフェクトモード [ 66 ] が指定されました"},
      {{sprite, 0, 0, 5, 129, 0, 0}, "無効なエフェクトモード [ 129 ] が指定されました"},
      {{sprite, 0, 0, 5, 194, 0, 0}, "無効なエフェクトモード [ 194 ] が指定されました"},
      {{sprite, 0, 0, 0x4000, 128, 0, 0}, "無効なビットマップ番号 [ 16384 ] が指定されました"},
      {{sprite + 1, 0, 0, 5, 128, 0, 0}, "無効なスプライトハンドルが指定されました"},
      {{sprite, 0, 0, 9, 128, 0, 0}, "指定されたビットマップ [ 9 ] は無効です"},
      {{sprite, 0, 0, 5, 128, 0}, "Graph90:56 expected seven arguments"},
  };
  // This must be a copy. A reference would follow the live object, and the comparisons below would
  // then compare it with itself.
  const DisplayObject before = g().display_objects.at(sprite);
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(call(0x56, c.args)), c.error);
    // All checks of 56 come before its first write, so one sprite can serve every row. The masked
    // sprite call 5A differs: it keeps some writes after a refusal.
    EXPECT_FALSE(g().image_cache.contains(sprite)) << c.error;
    EXPECT_EQ(g().display_objects.at(sprite).properties, before.properties) << c.error;
    EXPECT_EQ(g().display_objects.at(sprite).priority, before.priority) << c.error;
  }
}

TEST_F(SpriteCalls, SingleBitmapPlacesTheSprite) {
  const ObjectHandle sprite = create();
  ASSERT_TRUE(call(0x56, {sprite, 40, -8, 5, 1, 64, 3}).is_done());
  const ObjectImageCacheEntry& entry = g().image_cache.at(sprite);
  EXPECT_EQ(entry.image_key, *bitmap_resource_key(g(), 5));
  // Position comes from the arguments, and the size from bitmap 5, which is 30x20.
  EXPECT_EQ((FloatRect{entry.x, entry.y, entry.width, entry.height}), (FloatRect{40, -8, 30, 20}));
  EXPECT_EQ(entry.priority, 3);
  const DisplayObject& object = g().display_objects.at(sprite);
  EXPECT_EQ(object.primary_bitmap, 5);
  EXPECT_EQ(object.blend_mode, 1);
  EXPECT_EQ(object.transparency, 64);
  // The priority sits above the low 16 bits, so it outranks everything below it when keys are
  // compared. Here the key is 3 * 65536 + 2 * 8192 = 212992. Priorities of 0x10000 and more are
  // refused earlier.
  EXPECT_EQ(g().objects.nodes.at(sprite).order_key, (3u << 16) | (2u << 13) | 0u);
  EXPECT_EQ(g().objects.nodes.at(sprite).priority, 3);
  EXPECT_EQ(collect_call_args(g().display_objects, sprite, 0x56, 7),
            (std::vector<std::int32_t>{sprite, 40, -8, 5, 1, 64, 3}));
  // Level 64 of 256 takes away a quarter: 1 - 64/256 = 0.75. Higher transparency therefore means
  // lower opacity.
  EXPECT_FLOAT_EQ(effective_object_opacity(object), 0.75f);

  // A new sprite is not drawn until it is draw-enabled.
  EXPECT_FALSE(object_drawn(g(), sprite));
  // Any nonzero value enables drawing, so 7 works like 1. It makes the sprite eligible for hits as
  // well.
  ASSERT_TRUE(call(0x54, {sprite, 7}).is_done());
  EXPECT_TRUE(object_drawn(g(), sprite));
  EXPECT_TRUE(object_hit_eligible(g(), sprite));
  EXPECT_TRUE(call(0x54, {sprite}).is_done());  // too short: nothing
  EXPECT_TRUE(object_drawn(g(), sprite));

  // With eight arguments the last seven count.
  ASSERT_TRUE(call(0x56, {99, sprite, 1, 2, 5, 128, 0, 0}).is_done());
  // The leading 99 is ignored and the handle is read from the second place, so x is 1.
  EXPECT_EQ(g().image_cache.at(sprite).x, 1);
}

TEST_F(SpriteCalls, SingleBitmapCarriesItsSlaves) {
  const ObjectHandle master = create();
  const ObjectHandle slave = create();
  // The owner map goes from slave to master. It is filled by hand here, together with the offset,
  // instead of through an attach call.
  g().owners.insert_or_assign(slave, master);
  g().object_vectors[slave].attachment_offset = {2, 3};
  // Emptied so that the line searched for below can only come from this one call.
  log->calls.clear();
  ASSERT_TRUE(call(0x56, {master, 40, -8, 5, 1, 64, 3}).is_done());
  EXPECT_EQ(g().display_objects.at(slave).transparency, 64);
  // The node keeps the offset relative to the master, (2,3). The input side is told the absolute
  // position instead: 40 + 2 = 42 and -8 + 3 = -5.
  EXPECT_EQ(g().objects.nodes.at(slave).x, 2);
  EXPECT_EQ(g().objects.nodes.at(slave).y, 3);
  EXPECT_NE(std::find(log->calls.begin(), log->calls.end(), fmt::format("knob_base_moved {} 42 -5", slave)),
            log->calls.end());
}

TEST_F(SpriteCalls, ReplacingThePrimaryBitmap) {
  const ObjectHandle sprite = create();
  ASSERT_TRUE(call(0x56, {sprite, 0, 0, 5, 128, 0, 0}).is_done());
  // Set to 1 beforehand because 57 writes 0; without this the check after the call could not tell
  // a write from no write.
  g().redraw_requested = 1;
  ASSERT_TRUE(call(0x57, {sprite, 7}).is_done());
  EXPECT_EQ(g().image_cache.at(sprite).image_key, *bitmap_resource_key(g(), 7));
  EXPECT_EQ(g().redraw_requested, 0);
  EXPECT_EQ(error_of(call(0x57, {sprite, 9})), "指定されたビットマップ [ 9 ] は無効です");
  EXPECT_EQ(error_of(call(0x57, {sprite, 0x4000})), "無効なビットマップ番号 [ 16384 ] が指定されました");
  // Bitmap 5 was accepted by 56 in mode 0. In mode 3 the same bitmap gets the invalid-bitmap
  // message, so the refusal depends on the sprite's mode as well as on the bitmap.
  set_display_object_mode(g(), sprite, 3);
  EXPECT_EQ(error_of(call(0x57, {sprite, 5})), "指定されたビットマップ [ 5 ] は無効です");
  // In mode 2 the replacement reuses the stored arguments of the last 59 call. Setting the mode
  // directly leaves none, so the call is refused until 59 has run.
  set_display_object_mode(g(), sprite, 2);
  EXPECT_EQ(error_of(call(0x57, {sprite, 5})), "指定されたビットマップ [ 5 ] は無効です");  // no stored arguments
  ASSERT_TRUE(call(0x59, {sprite, 10, 20, 5, 0, 0, 0, 0x20000, 0x10000, 0, 128, 0, 0}).is_done());
  ASSERT_TRUE(call(0x57, {sprite, 6}).is_done());
  // Only the fourth stored argument, the bitmap, changes to 6. The scale from the 59 call
  // survives: 0x20000 / 65536 = 2.0.
  EXPECT_EQ(collect_call_args(g().display_objects, sprite, 0x59, 13)->at(3), 6);
  EXPECT_EQ(g().image_cache.at(sprite).image_key, "runtime:bitmap:6");
  EXPECT_FLOAT_EQ(g().image_cache.at(sprite).scale_x, 2.0f);
}

TEST_F(SpriteCalls, AuxiliaryBitmap) {
  const ObjectHandle sprite = create();
  g().sprite_relations[sprite] = sprite + 1;
  g().linked_sprites.insert(sprite);
  // Clearing with -1 removes the link mark but leaves the relation, even though the sprite was
  // linked. Only setting a real bitmap can drop the relation.
  EXPECT_TRUE(call(0x55, {sprite, -1}).is_done());  // -1 never fails on the bitmap
  EXPECT_FALSE(g().display_objects.at(sprite).secondary_bitmap.has_value());
  EXPECT_TRUE(g().sprite_relations.contains(sprite));
  EXPECT_FALSE(g().linked_sprites.contains(sprite));

  EXPECT_EQ(error_of(call(0x55, {sprite, 6})), "ビットマップ [ 6 ] はスクリーンサイズのグレイスケールではありません");
  EXPECT_EQ(error_of(call(0x55, {sprite, 9})), "無効なビットマップ [ 9 ] が指定されました");
  EXPECT_FALSE(g().display_objects.at(sprite).secondary_bitmap.has_value());
  ASSERT_TRUE(call(0x55, {sprite, 7}).is_done());
  EXPECT_EQ(g().display_objects.at(sprite).secondary_bitmap, 7);
  EXPECT_TRUE(g().sprite_relations.contains(sprite));  // neither linked nor showing one: the relation stays
  // By the next call the sprite shows bitmap 7 and is marked as linked. Neither was true when 7
  // was set, which is why the relation survived then and goes now.
  g().linked_sprites.insert(sprite);
  ASSERT_TRUE(call(0x55, {sprite, 5}).is_done());  // a bitmap clears the relation
  EXPECT_EQ(g().display_objects.at(sprite).secondary_bitmap, 5);
  EXPECT_FALSE(g().sprite_relations.contains(sprite));
  EXPECT_FALSE(g().linked_sprites.contains(sprite));
  EXPECT_EQ(collect_call_args(g().display_objects, sprite, 0x55, 2), (std::vector<std::int32_t>{sprite, 5}));
}

TEST_F(SpriteCalls, RectangleRefresh) {
  const ObjectHandle sprite = create();
  // A new sprite is in mode 0, where a rectangle ending in 0 is refused. The same kind of
  // rectangle passes in modes 2 and 6 below.
  EXPECT_EQ(error_of(call(0x53, {sprite, 0, 0, 4, 0})), "無効な更新領域情報が指定されました");
  EXPECT_EQ(error_of(call(0x53, {sprite, 0, 0, 4})), "Graph90:53 expected five arguments");
  g().redraw_requested = 1;
  ASSERT_TRUE(call(0x53, {sprite, 0, 0, 1, 1}).is_done());
  EXPECT_EQ(g().redraw_requested, 0);
  set_display_object_mode(g(), sprite, 2);
  EXPECT_TRUE(call(0x53, {sprite, 0, 0, 4, 0}).is_done());  // mode 2 has no region check
  // The mode is set through the model, without a 5D call. In mode 6 the rectangle goes on to the
  // effects unchanged, including its last value of 0.
  set_display_object_mode(g(), sprite, 6);
  ASSERT_TRUE(call(0x53, {sprite, 1, 2, 4, 0}).is_done());  // the projected source follows the rectangle
  EXPECT_NE(std::find(log->calls.begin(), log->calls.end(), fmt::format("projected_source_call {} 1 2 4 0", sprite)),
            log->calls.end());
}

TEST_F(SpriteCalls, MaskedSprite) {
  const ObjectHandle sprite = create();
  const std::vector<std::int32_t> args{sprite, 3, 4, 5, 600, 2, 128, 1, 10, 2};
  ASSERT_TRUE(call(0x5A, args).is_done());
  // A reference, not a copy, so the later checks read the state left by the refused calls.
  const DisplayObject& object = g().display_objects.at(sprite);
  EXPECT_EQ(sprite_object_mode(g(), sprite).mode, 3);
  // The seventh value is kept as 16.16 fixed point, 128 * 65536 = 8388608, while the property
  // below keeps the plain 128.
  EXPECT_EQ(object.fixed_parameter, 128 * 65536);
  EXPECT_EQ(object.properties.at("mode3-mask-resource"), 600);
  EXPECT_EQ(object.properties.at("mode3-fixed-parameter"), 128);
  EXPECT_EQ(g().image_cache.at(sprite).x, 3);
  // Builds the expected log line from the same vector that was sent, so the effects must have
  // received all ten values unchanged and in order.
  std::string mask_line = "sprite_mask_call";
  for (std::int32_t a : args) mask_line += " " + std::to_string(a);
  EXPECT_NE(std::find(log->calls.begin(), log->calls.end(), mask_line), log->calls.end());
  EXPECT_EQ(collect_call_args(g().display_objects, sprite, 0x5A, 10), args);

  // The error stays set for the rest of the test. The 257 row further down still gets the level
  // message, which shows that the level is checked before the mask is asked for.
  effects->sprite_mask_error = "mask resource 600 is missing";
  EXPECT_EQ(error_of(call(0x5A, {sprite, 9, 9, 5, 601, 2, 0, 1, 10, 2})), "mask resource 600 is missing");
  EXPECT_EQ(object.properties.at("mode3-mask-resource"), 601);  // set before the mask was refused
  // The recorded arguments still describe the last call that succeeded, while the properties
  // already show resource 601. After a refusal the two can disagree.
  EXPECT_EQ(collect_call_args(g().display_objects, sprite, 0x5A, 10), args);  // not recorded
  EXPECT_EQ(error_of(call(0x5A, {sprite, 9, 9, 5, 601, 2, 257, 1, 10, 2})),
            "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました");
  EXPECT_TRUE(call(0x5A, {sprite, 9}).is_done());  // too short: nothing
}

TEST_F(SpriteCalls, ModeConfigurationsRunTheirChecksFirst) {
  const ObjectHandle sprite = create();
  struct Case {
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::string answer;  // empty: done
  };
  // Both vectors start at full length. The table drops their first element, giving 16 and 19
  // values, one short of what 5C and 5D need.
  std::vector<std::int32_t> mode5(17, 0);
  mode5[0] = sprite;
  mode5[4] = 5;
  mode5[5] = -1;
  std::vector<std::int32_t> mode6(20, 0);
  mode6[0] = sprite;
  mode6[4] = 5;
  // Messages must match exactly; the count message of 5D starts with "90:5D", without the word
  // Graph. An empty answer marks a call that succeeds without doing anything, such as 58 with
  // bitmaps of different sizes or 59 with twelve values.
  const Case cases[] = {
      {0x58, {sprite, 0, 0, 5, 7, 0, 0, 0, 0}, ""},  // sizes differ: nothing
      {0x58, {sprite, 0, 0, 5, 9, 0, 0, 0, 0}, "指定されたビットマップ [ 5 , 9 ] のいずれかが無効です"},
      {0x58, {sprite, 0, 0, 5, 6, 257, 0, 0, 0}, "無効な混合比 [ 257 ] が指定されました"},
      {0x58, {sprite, 0, 0, 5, 6, 0, 300, 0, 0}, "無効な透明度 [ 300 ] が指定されました"},
      {0x58, {sprite, 0, 0, 5, 6, 0, 0, 0}, "Graph90:58 expected nine arguments"},
      {0x59, {sprite, 0, 0, 7, 0, 0, 0, 0x3333, 0x10000, 0, 128, 0, 0}, "無効な伸縮倍率 [ 13107 , 65536 ] が指定されました"},
      {0x59, {sprite, 0, 0, 7, 0, 0, 0, 0x3334, 0x10000, 0, 128, 0}, ""},  // twelve arguments: nothing
      {0x5B, {sprite, 0, 0, 5, 6, 0, 0, 0, 257, 0}, "無効な透明度 [ 257 ] が指定されました"},
      {0x5C, std::vector<std::int32_t>(mode5.begin() + 1, mode5.end()), "Graph90:5C expected seventeen arguments"},
      {0x5D, std::vector<std::int32_t>(mode6.begin() + 1, mode6.end()), "90:5D expected twenty arguments"},
  };
  for (const Case& c : cases) {
    const NativeCallResult r = call(c.number, c.args);
    if (c.answer.empty()) {
      EXPECT_TRUE(r.is_done()) << std::hex << c.number << " " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.answer);
    }
    // Holds for the rows that report success as well. All rows share one sprite, so a row that did
    // configure it would also break the checks of those after it.
    EXPECT_EQ(sprite_object_mode(g(), sprite).mode, 0) << c.answer;
    EXPECT_FALSE(g().image_cache.contains(sprite)) << c.answer;
  }
}

TEST_F(SpriteCalls, DualBitmapSpriteShowsTheMixedPicture) {
  const ObjectHandle sprite = create();
  const std::vector<std::int32_t> args{sprite, 3, 4, 5, 6, 128, 10, 7, 1};
  ASSERT_TRUE(call(0x58, args).is_done());
  EXPECT_EQ(sprite_object_mode(g(), sprite).mode, 1);
  const DisplayObject& object = g().display_objects.at(sprite);
  EXPECT_EQ(object.blend_mode, 1);  // always 1 for a dual-bitmap sprite
  EXPECT_EQ(object.transparency, 10);
  const SpriteMode1Record& record = g().mode1_records.at(sprite);
  // The sixth value is the mixing ratio and the last one the selector. The seventh, 10, went to
  // the transparency above.
  EXPECT_EQ(record.transition_value, 128);
  EXPECT_EQ(record.transition_selector, 1);
  const ObjectImageCacheEntry& entry = g().image_cache.at(sprite);
  // The sprite shows a mixed picture of its own, so the key is made from its handle and not from
  // bitmap 5 or 6. Its size is the 30x20 that both share.
  EXPECT_EQ(entry.image_key, fmt::format("runtime:transition:{}", sprite));
  EXPECT_EQ((FloatRect{entry.x, entry.y, entry.width, entry.height}), (FloatRect{3, 4, 30, 20}));
  EXPECT_EQ(collect_call_args(g().display_objects, sprite, 0x58, 9), args);
}

TEST_F(SpriteCalls, ScaledSpriteKeepsItsTransformProperties) {
  const ObjectHandle sprite = create();
  ASSERT_TRUE(call(0x59, {sprite, 10, 20, 5, 15, 10, 0, 0x20000, 0x10000, 1, 128, 0, 3}).is_done());
  const DisplayObject& object = g().display_objects.at(sprite);
  EXPECT_EQ(sprite_object_mode(g(), sprite).mode, 2);
  EXPECT_EQ(object.properties.at("mode2-scale-x-16-16"), 0x20000);
  EXPECT_EQ(object.properties.at("mode2-raster-mode-flag"), 1);
  const ObjectImageCacheEntry& entry = g().image_cache.at(sprite);
  EXPECT_FLOAT_EQ(entry.scale_x, 2.0f);
  // The origin offset is subtracted from the position: 10 - 15 = -5. The width stays 30 although
  // the scale is 2, because the entry holds the scale separately.
  EXPECT_EQ((FloatRect{entry.x, entry.y, entry.width, entry.height}), (FloatRect{-5, 20, 30, 20}));
  EXPECT_EQ(object.properties.at("mode2-origin-offset-x"), 15);
}

TEST_F(SpriteCalls, VmEffectSpriteMapsItsRenderErrors) {
  const ObjectHandle sprite = create();
  // Bitmap 8 matches bitmap 5 in size and has format 6, which 5B accepts as its map. Bitmap 6 has
  // the right size but format 1, so the table below uses it for the refusal.
  register_runtime_bitmap(g(), 8, picture(30, 20), 6);
  ASSERT_TRUE(call(0x5B, {sprite, 1, 2, 5, 8, 3, 0x4000, 20, 30, 4}).is_done());
  EXPECT_EQ(sprite_object_mode(g(), sprite).mode, 4);
  EXPECT_EQ(g().display_objects.at(sprite).mask_alpha, 30);
  EXPECT_EQ(g().image_cache.at(sprite).image_key, fmt::format("runtime:vm-effect:{}", sprite));
  EXPECT_EQ(g().vm_effect_sources.at(sprite).auxiliary, 8);

  struct Case {
    std::int32_t bitmap, resource;
    bool waves;
    std::string error;
  };
  const Case cases[] = {
      {5, 9, true, "ベクトル＆ディスタンスマップとして指定されたビットマップ [ 9 ] は無効です"},
      {5, 6, true, "指定されたビットマップ [ 6 ] はベクトル＆ディスタンスマップではない、\n\n或いはビットマップ [ 5 ] とサイズが一致していません"},
      {9, 8, true, "無効なビットマップ [ 9 ] が指定されました"},
      {5, 8, false, "指定された波紋 [ 16384 ] は登録されていません"},
  };
  for (const Case& c : cases) {
    // Only the last row runs without wave cells. The others keep them, so their errors come from
    // the bitmaps; in the last row both bitmaps are good and the missing wave 0x4000, shown as
    // 16384, is what fails.
    effects->wave_cells = c.waves ? std::optional(std::vector<std::uint16_t>{1}) : std::nullopt;
    EXPECT_EQ(error_of(call(0x5B, {sprite, 1, 2, c.bitmap, c.resource, 3, 0x4000, 20, 30, 4})), c.error);
  }
}

TEST_F(SpriteCalls, TransformSpritesCheckTheirProjectedSize) {
  const ObjectHandle sprite = create();
  std::vector<std::int32_t> mode5(17, 0);
  mode5[0] = sprite;
  mode5[1] = 0x10000;
  mode5[4] = 5;
  mode5[5] = -1;
  mode5[11] = 100;  // distance
  mode5[14] = 128;
  ASSERT_TRUE(call(0x5C, mode5).is_done());
  EXPECT_EQ(sprite_object_mode(g(), sprite).mode, 5);
  EXPECT_TRUE(g().mode5_records.contains(sprite));
  // The position is stored as passed, without shifting, unlike the whole pixels that 56 takes.
  EXPECT_EQ(g().display_objects.at(sprite).fixed_position[0], 0x10000);
  EXPECT_EQ(collect_call_args(g().display_objects, sprite, 0x5C, 17), mode5);

  // Pushing the sprite far back with a distance of 1 shrinks the projected picture to one pixel.
  // The message quotes that distance, so the size is judged after projection and not from the
  // arguments alone.
  mode5[3] = 0x7FFFFFFF;  // far behind the screen: a one-pixel picture
  mode5[11] = 1;
  EXPECT_EQ(error_of(call(0x5C, mode5)), "無効な投射スケール [ 1 ] が指定されました");
  EXPECT_EQ(collect_call_args(g().display_objects, sprite, 0x5C, 17), mode5);  // configured and recorded

  std::vector<std::int32_t> mode6(20, 0);
  mode6[0] = sprite;
  mode6[4] = 5;
  mode6[5] = -1;
  mode6[14] = 7;
  mode6[17] = 128;
  effects->perspective_drawn = true;
  // The size check of 5D reads these properties, and the test plants them. A width of 1 is refused
  // although the height is 9; with a width of 9 the same arguments pass.
  display_object_entry(g(), sprite).properties.insert_or_assign("mode6-projected-width", 1);
  display_object_entry(g(), sprite).properties.insert_or_assign("mode6-projected-height", 9);
  EXPECT_EQ(error_of(call(0x5D, mode6)), "無効な投射スケール [ 7 ] が指定されました");
  // The mode switch outlives the refusal. Unlike 5C, which records its arguments even when the
  // projected size is refused, 5D records them only on success.
  EXPECT_EQ(sprite_object_mode(g(), sprite).mode, 6);
  EXPECT_FALSE(collect_call_args(g().display_objects, sprite, 0x5D, 20).has_value());  // not recorded
  display_object_entry(g(), sprite).properties.insert_or_assign("mode6-projected-width", 9);
  ASSERT_TRUE(call(0x5D, mode6).is_done());
  EXPECT_EQ(collect_call_args(g().display_objects, sprite, 0x5D, 20), mode6);
  EXPECT_NE(std::find(log->calls.begin(), log->calls.end(), fmt::format("forget_sprite_perspective {}", sprite)),
            log->calls.end());
}

}  // namespace
}  // namespace quillmere::app
