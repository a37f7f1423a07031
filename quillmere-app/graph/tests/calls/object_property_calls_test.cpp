// The object property calls: draw-enabled and enabled flags, the transparency taken by parameter name
// with its refusals in order, and the pointer hit mask with the hit test that honours it.
#include "quillmere-app/graph/src/calls/object_property_calls.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/pointer_hits.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCall;
using vm::NativeCallResult;
using testing::graph_call;

class ObjectPropertyCalls : public ::testing::Test, protected testing::GraphCallFixture {
protected:
  void SetUp() override {
    sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
    ASSERT_NE(sprite, 0);
  }
  std::int32_t transparency(ObjectHandle handle) { return runtime->graph.display_objects.at(handle).transparency; }
  // A 4 x 4 picture drawn at (10, 10) for the sprite.
  void show_sprite_at_ten() {
    register_runtime_bitmap(runtime->graph, 40, image::RgbaImage{4, 4, std::vector<std::uint8_t>(64, 255)}, 2);
    ObjectImageCacheEntry entry;
    entry.image_key = "runtime:bitmap:40";
    entry.x = 10;
    entry.y = 10;
    entry.width = 4;
    entry.height = 4;
    runtime->graph.image_cache.insert_or_assign(sprite, entry);
  }
  std::int32_t hit_at(float x, float y) {
    runtime->input.pointer_position = FramePoint{x, y};
    const NativeCallResult answer = call(0x3D, {sprite});
    EXPECT_TRUE(answer.is_done());
    return answer.is_done() ? answer.value().as_int() : -1;
  }
  ObjectHandle sprite = 0;
};

TEST_F(ObjectPropertyCalls, AlphaIsTakenByNameAndRefusedInOrder) {
  ASSERT_TRUE(call(0x32, {sprite, 100}).is_done());
  EXPECT_EQ(transparency(sprite), 100);

  expect_failure(call(0x32, {sprite, 200, 7}), "Graph90_32_SetObjectAlpha (0x90:0x32) left 1 unconsumed parameters");
  expect_failure(call(0x32, {200}), "Graph90_32_SetObjectAlpha (0x90:0x32) missing parameter `object`");
  // The effect level is checked before the object.
  expect_failure(call(0x32, {0x7000, 257}),
                 "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました");
  expect_failure(call(0x32, {0x7000, 256}), "無効なオブジェクトハンドルが指定されました");
  EXPECT_EQ(transparency(sprite), 100);  // every refusal left it

  // A handle some store knows gets a node of its family and the transparency.
  const ObjectHandle known = static_cast<ObjectHandle>(0x80000007u);
  runtime->graph.enabled_flags[known] = 1;
  ASSERT_FALSE(runtime->graph.objects.nodes.contains(known));
  ASSERT_TRUE(call(0x32, {known, 256}).is_done());
  EXPECT_TRUE(runtime->graph.objects.nodes.contains(known));
  EXPECT_EQ(transparency(known), 256);
}

TEST_F(ObjectPropertyCalls, DrawEnabledAndEnabledFlagsFollowTheirArguments) {
  GraphState& graph = runtime->graph;
  ASSERT_TRUE(call(0x30, {sprite, 1}).is_done());
  EXPECT_EQ(graph.draw_enabled_flags.at(sprite), 1);
  ASSERT_TRUE(call(0x30, {sprite, 0}).is_done());
  EXPECT_EQ(graph.draw_enabled_flags.at(sprite), 0);
  // Popped one by one: a lone argument is the flag, of object 0 (the root).
  ASSERT_TRUE(call(0x30, {5}).is_done());
  EXPECT_EQ(graph.draw_enabled_flags.at(kRootHandle), 1);

  ASSERT_TRUE(call(0x31, {sprite, 0}).is_done());
  EXPECT_EQ(graph.enabled_flags.at(sprite), 0);
  EXPECT_EQ(graph.objects.nodes.at(sprite).enabled, 0);
  ASSERT_TRUE(call(0x31, {sprite, 9}).is_done());
  EXPECT_EQ(graph.enabled_flags.at(sprite), 1);

  expect_failure(call(0x30, {0x7000, 1}), "無効なオブジェクトハンドルが指定されました");
  expect_failure(call(0x31, {0x7000, 1}), "無効なオブジェクトハンドルが指定されました");
  expect_failure(call(0x3D, {0x7000}), "無効なオブジェクトハンドルが指定されました");
}

TEST_F(ObjectPropertyCalls, AHitMaskMakesTheHitTestMissAtAMaskedPixel) {
  show_sprite_at_ten();
  EXPECT_EQ(hit_at(11.5f, 11.5f), 1);
  EXPECT_EQ(hit_at(9.5f, 11.5f), 0);  // outside the picture
  EXPECT_EQ(hit_at(14.0f, 11.0f), 0);

  // The mask: solid except the pixel (1, 1), which is transparent.
  image::RgbaImage mask{4, 4, std::vector<std::uint8_t>(64, 255)};
  mask.pixels[(1 * 4 + 1) * 4 + 3] = 0;
  register_runtime_bitmap(runtime->graph, 41, mask, 2);
  runtime->graph_calls.debug_ring_enabled = true;
  ASSERT_TRUE(call(0x3C, {sprite, 41}).is_done());
  EXPECT_EQ(runtime->graph_calls.debug_ring.back(), fmt::format("object #{} hit-mask bitmap=41", sprite));
  EXPECT_EQ(hit_at(11.5f, 11.5f), 0);
  EXPECT_EQ(hit_at(12.5f, 11.5f), 1);

  ASSERT_TRUE(call(0x3C, {sprite, -1}).is_done());  // cleared
  EXPECT_EQ(hit_at(11.5f, 11.5f), 1);

  // The object's own picture: its alpha decides.
  runtime->graph.images.images.at("runtime:bitmap:40").pixels[(2 * 4 + 3) * 4 + 3] = 0;
  ASSERT_TRUE(call(0x3C, {sprite, -2}).is_done());
  EXPECT_EQ(hit_at(13.5f, 12.5f), 0);
  EXPECT_EQ(hit_at(12.5f, 12.5f), 1);

  // Without a pointer position nothing is hit.
  runtime->input.pointer_position.reset();
  const NativeCallResult none = call(0x3D, {sprite});
  ASSERT_TRUE(none.is_done());
  EXPECT_EQ(none.value().as_int(), 0);
}

TEST_F(ObjectPropertyCalls, HitMaskRefusesVirtualObjectsAndUnknownBitmaps) {
  const ObjectHandle knob = static_cast<ObjectHandle>(0xF0000000u);
  runtime->graph.knobs[knob] = KnobObject{sprite, 1};
  expect_failure(call(0x3C, {knob, 41}), "指定されたディスプレイオブジェクトは仮想オブジェクトです");
  expect_failure(call(0x3C, {sprite, 41}), "指定されたビットマップ [ 41 ] は無効です");
  // One argument is the bitmap of object 0 (the root); none clears the root's mask.
  EXPECT_TRUE(call(0x3C, {-1}).is_done());
  EXPECT_TRUE(call(0x3C, {}).is_done());
}

TEST(PointerHits, KnobsLeadToTheirTargetAndALoopIsNoHit) {
  testing::GraphFixture f;
  GraphState& graph = f.runtime->graph;
  const ObjectHandle sprite = create_display_object(*f.runtime, f.neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  ObjectImageCacheEntry entry;
  entry.width = 2;
  entry.height = 2;
  graph.image_cache[sprite] = entry;
  const ObjectHandle knob = static_cast<ObjectHandle>(0xF0000001u);
  const ObjectHandle loop = static_cast<ObjectHandle>(0xF0000002u);
  graph.knobs[knob] = KnobObject{sprite, 1};
  graph.knobs[loop] = KnobObject{loop, 1};
  EXPECT_TRUE(pointer_over_object(*f.runtime, f.neighbours, knob, FramePoint{1, 1}));
  EXPECT_FALSE(pointer_over_object(*f.runtime, f.neighbours, loop, FramePoint{1, 1}));
  EXPECT_FALSE(pointer_over_object(*f.runtime, f.neighbours, knob, std::nullopt));

  // The 1-bit mask: rows of (width + 7) / 8 bytes, least significant bit first.
  DisplayObject& record = display_object_entry(graph, sprite);
  record.hit_mask = HitMask{{0x02, 0x00, 0x01, 0x00}, 9, 2};
  EXPECT_FALSE(object_hit_mask_bit(graph.display_objects, sprite, 0, 0));
  EXPECT_TRUE(object_hit_mask_bit(graph.display_objects, sprite, 1, 0));
  EXPECT_TRUE(object_hit_mask_bit(graph.display_objects, sprite, 0, 1));
  EXPECT_FALSE(object_hit_mask_bit(graph.display_objects, sprite, 9, 0));  // the mask's width
  EXPECT_FALSE(object_hit_mask_bit(graph.display_objects, sprite, -1, 0));
  EXPECT_TRUE(object_hit_mask_bit(graph.display_objects, 12345, 0, 0));  // no record: hit
}

}  // namespace
}  // namespace quillmere::app
