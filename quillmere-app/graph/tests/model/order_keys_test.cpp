// Order keys: the layout of priority, class and depth, the creation counters and the knob's borrowed key.
#include "quillmere-app/graph/src/model/order_keys.hpp"

#include <gtest/gtest.h>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"

namespace quillmere::app {
namespace {

// Checks how an object's draw-order key is packed: depth in the low 13 bits, class from bit 13 and
// priority from bit 16. assign_kind_order sets class and depth from a per-kind counter and places
// the node, while object_order_key computes the key from the display object, or from a knob's
// target. The table node must exist before its place in draw_order can be compared.
constexpr ObjectHandle kOrderSprite0 = static_cast<ObjectHandle>(0x80000000u);
constexpr ObjectHandle kSprite1 = static_cast<ObjectHandle>(0x80000001u);
constexpr ObjectHandle kFilter = static_cast<ObjectHandle>(0x90000000u);
constexpr ObjectHandle kOrderKnob = static_cast<ObjectHandle>(0xF0000000u);

TEST(OrderKeys, CreationSequenceAndClassOrder) {
  GraphState g;
  // The filter is created first, so its last place in draw_order comes from class 7 sorting after
  // the sprites' class 2.
  for (ObjectHandle h : {kFilter}) {
    ensure_object_node_by_handle(g, h);
    assign_kind_order(g, h, GraphObjectKind::Filter);
  }
  for (ObjectHandle h : {kOrderSprite0, kSprite1}) {
    ensure_object_node_by_handle(g, h);
    assign_kind_order(g, h, GraphObjectKind::Sprite);
  }
  EXPECT_EQ(object_order_key(g, kOrderSprite0), (2u << 13) | 0u);
  EXPECT_EQ(object_order_key(g, kSprite1), (2u << 13) | 1u);
  EXPECT_EQ(object_order_key(g, kFilter), 7u << 13);
  EXPECT_EQ(g.objects.draw_order, (std::vector<ObjectHandle>{0, kOrderSprite0, kSprite1, kFilter}));

  // The 8193rd object of a kind wraps to depth 0.
  g.kind_counters[static_cast<std::uint8_t>(GraphObjectKind::Sprite)] = 8192;
  // 8192 is 0x2000, whose low 13 bits are 0, so this key equals the first sprite's.
  assign_kind_order(g, 0x80000002, GraphObjectKind::Sprite);
  EXPECT_EQ(object_order_key(g, 0x80000002), 2u << 13);
}

TEST(OrderKeys, DepthFromZ) {
  const struct {
    std::int32_t z;
    std::uint32_t depth;
  } cases[] = {{0, 4095}, {0x80000, 4094}, {-0x80000, 4096}, {0x7FFFFFFF, 4095 - 4095}};
  for (const auto& c : cases) {
    GraphState g;
    DisplayObject& o = display_object_entry(g, kOrderSprite0);
    // With the flag at 0 the depth comes from z: 4095 minus one for each 0x80000, so 0x7FFFFFFF,
    // just under 4096 steps, ends at 0.
    o.class_position_flag = 0;
    o.fixed_position[2] = c.z;
    EXPECT_EQ(object_order_key(g, kOrderSprite0), c.depth & 0x1FFF) << c.z;
  }
  // The object's vectors add their z.
  GraphState g;
  display_object_entry(g, kOrderSprite0).class_position_flag = 0;
  g.object_vectors[kOrderSprite0].primary[2] = 0x80000;
  g.object_vectors[kOrderSprite0].secondary[2] = 0x80000;
  EXPECT_EQ(object_order_key(g, kOrderSprite0), 4093u);
}

TEST(OrderKeys, BiasPriorityKnobsAndMissingRecords) {
  GraphState g;
  DisplayObject& biased = display_object_entry(g, kOrderSprite0);
  // A bias of 0x10000 weighs exactly as much as one priority step.
  biased.order_bias = 0x10000;
  DisplayObject& higher = display_object_entry(g, kSprite1);
  higher.priority = 1;
  EXPECT_EQ(object_order_key(g, kOrderSprite0), object_order_key(g, kSprite1));

  // kFilter has no display object, so the knob has no key to borrow.
  g.knobs[kOrderKnob].target = kFilter;
  EXPECT_EQ(object_order_key(g, kOrderKnob), std::nullopt);
  g.knobs[kOrderKnob].target = kSprite1;
  EXPECT_EQ(object_order_key(g, kOrderKnob), object_order_key(g, kSprite1));

  // Without a display object the node keeps its earlier key.
  set_node_order_key(g, kFilter, 77);
  refresh_object_order_key(g, kFilter);
  EXPECT_EQ(g.objects.nodes.at(kFilter).order_key, 77u);
}

}  // namespace
}  // namespace quillmere::app
