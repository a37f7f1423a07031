// Runtime layers: where a layer takes its position and priority from, what a second registration keeps,
// and that the frame's draw list shows it.
#include "quillmere-app/effects/src/runtime_layers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

class RuntimeLayers : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphState& g() { return runtime->graph; }
  // The two images differ in size, so a layer that kept the old image's size would be noticed.
  void SetUp() override {
    runtime->display.logical_width = 64;
    runtime->display.logical_height = 48;
    put_named_image(g().images, "runtime:effector:a", image::make_rgba_image(6, 4));
    put_named_image(g().images, "runtime:effector:b", image::make_rgba_image(8, 5));
  }
  // Position and priority are written straight into the record after creation, so registration has
  // to read them from there.
  ObjectHandle placed_sprite(std::int32_t x, std::int32_t y, std::int32_t priority) {
    const ObjectHandle sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 3);
    DisplayObject& record = display_object_entry(g(), sprite);
    record.position = {x, y};
    record.priority = priority;
    return sprite;
  }
};

TEST_F(RuntimeLayers, FirstRegistrationTakesTheObjectsPlaceElseTheOrigin) {
  const ObjectHandle sprite = placed_sprite(12, -7, 40);
  // The entry is erased to force a first registration; an existing one would keep its own place,
  // as the next test shows.
  g().image_cache.erase(sprite);  // no layer of its own yet
  register_runtime_layer(g(), sprite, "runtime:effector:a", 6, 4);
  const ObjectImageCacheEntry& entry = g().image_cache.at(sprite);
  EXPECT_EQ(entry.image_key, "runtime:effector:a");
  EXPECT_EQ(entry.owner, sprite);
  EXPECT_EQ(entry.hit_handle, sprite);
  // The place comes from the object's record, the size from the arguments.
  EXPECT_EQ(std::vector<float>({entry.x, entry.y, entry.width, entry.height}), std::vector<float>({12, -7, 6, 4}));
  EXPECT_EQ(entry.priority, 40);
  EXPECT_EQ(std::vector<float>({entry.opacity, entry.scale_x, entry.scale_y, entry.source_x, entry.source_y,
                                entry.draw_offset_x, entry.draw_offset_y, entry.rotation}),
            std::vector<float>({1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(entry.visible, 1);
  EXPECT_FALSE(entry.clip);

  // An unknown handle is not refused: it gets an entry at the origin with priority 0.
  register_runtime_layer(g(), 0x91000003, "runtime:effector:b", 8, 5);  // neither a layer nor an object
  const ObjectImageCacheEntry& bare = g().image_cache.at(0x91000003);
  EXPECT_EQ(std::vector<float>({bare.x, bare.y}), std::vector<float>({0, 0}));
  EXPECT_EQ(bare.priority, 0);
}

TEST_F(RuntimeLayers, RegisteredAgainItKeepsItsPlaceAndTakesTheNewImage) {
  const ObjectHandle before = placed_sprite(1, 1, 1);
  const ObjectHandle sprite = placed_sprite(20, 10, 300);
  const ObjectHandle after = placed_sprite(2, 2, 2);
  // All three are registered before the middle one is registered again, so a change in the order
  // of the entries can show.
  for (ObjectHandle h : {before, sprite, after}) register_runtime_layer(g(), h, "runtime:effector:a", 6, 4);
  DisplayObject& record = display_object_entry(g(), sprite);
  // The new values differ from the registered 20, 10 and 300, so it shows if the second
  // registration reads the object again.
  record.position = {33, 44};  // the object moves
  record.priority = 7;
  register_runtime_layer(g(), sprite, "runtime:effector:b", 8, 5);

  std::vector<ObjectHandle> order;
  for (const auto& [key, entry] : g().image_cache) order.push_back(key);
  // The second registration has to update the entry where it stands; erasing and adding it again
  // could move it behind `after`.
  EXPECT_EQ(order, (std::vector<ObjectHandle>{before, sprite, after}));
  const ObjectImageCacheEntry& entry = g().image_cache.at(sprite);
  EXPECT_EQ(entry.image_key, "runtime:effector:b");
  // The old place with the new size: 20, 10 from the first registration and 8 by 5 from the
  // second.
  EXPECT_EQ(std::vector<float>({entry.x, entry.y, entry.width, entry.height}), std::vector<float>({20, 10, 8, 5}));
  EXPECT_EQ(entry.priority, 300);

  const std::vector<DrawItem> items = build_draw_list(*runtime, neighbours);
  // Looked up by image name, because the other two layers are in the cache as well. Only the
  // middle one uses image b.
  const auto item = std::find_if(items.begin(), items.end(),
                                 [&](const DrawItem& i) { return i.source_name == "runtime:effector:b"; });
  // This must be an ASSERT, since the lines below dereference the iterator.
  ASSERT_NE(item, items.end());
  EXPECT_GT(item->opacity, 0.001f);
  // The rectangle equals the entry's place and size unscaled, and the object's move to 33, 44 does
  // not reach the draw list.
  EXPECT_EQ(std::vector<float>({item->dest_rect.x, item->dest_rect.y, item->dest_rect.width, item->dest_rect.height}),
            std::vector<float>({20, 10, 8, 5}));
}

}  // namespace
}  // namespace quillmere::app
