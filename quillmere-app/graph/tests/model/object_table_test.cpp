// The object table: node creation and kinds, the draw-order placement, parent links and the walks up
// the tree.
#include "quillmere-app/graph/src/model/object_table.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere::app {
namespace {

// Exercises the graph's node map together with its sorted draw_order list, each test on a fresh
// GraphState that already holds root node 0. Creating a node inserts its handle into draw_order,
// and a changed priority or order key moves it there: priority sorts first, the unsigned key
// second. Parent links are kept on both sides, as parent and children, and the offset and enabled
// walks follow them upwards.
constexpr ObjectHandle kA = static_cast<ObjectHandle>(0x80000000u);
constexpr ObjectHandle kB = static_cast<ObjectHandle>(0x80000001u);
constexpr ObjectHandle kC = static_cast<ObjectHandle>(0x80000002u);

using Handles = std::vector<ObjectHandle>;

// The top byte picks the kind and the low bits number the object. Zero needs its own case: handle
// 0 is Root, while 0x3FFF, whose top byte is also 0, is Generic.
TEST(ObjectTable, KindOfHandleByFamilyByte) {
  const struct {
    std::uint32_t handle;
    GraphObjectKind kind;
  } cases[] = {
      {0, GraphObjectKind::Root},           {0x80000005, GraphObjectKind::Sprite},
      {0x90000000, GraphObjectKind::Filter}, {0x91000007, GraphObjectKind::Effector},
      {0xA0000000, GraphObjectKind::Map},    {0xA1000003, GraphObjectKind::Landscape},
      {0xB000000F, GraphObjectKind::Window}, {0xC0000000, GraphObjectKind::ParticleScreen},
      {0xC1000000, GraphObjectKind::RainScreen}, {0xF000001F, GraphObjectKind::Knob},
      {0xF1000000, GraphObjectKind::Group},  {0x3FFF, GraphObjectKind::Generic},
      {0xFFFFFFFF, GraphObjectKind::Generic},
  };
  for (const auto& c : cases)
    EXPECT_EQ(object_kind_of_handle(static_cast<ObjectHandle>(c.handle)), c.kind) << std::hex << c.handle;
  // node_kind hands kinds out as bytes, so a new enumerator placed before these would shift the
  // values.
  EXPECT_EQ(static_cast<int>(GraphObjectKind::Sprite), 13);
  EXPECT_EQ(static_cast<int>(GraphObjectKind::Generic), 23);
  EXPECT_EQ(graph_object_kind_name(GraphObjectKind::ParticleScreen), "ParticleScreen");
}

TEST(ObjectTable, FreshTableAndNewNodes) {
  GraphState g;
  EXPECT_EQ(g.objects.draw_order, Handles{0});
  EXPECT_EQ(node_kind(g, 0), static_cast<std::uint8_t>(GraphObjectKind::Root));
  EXPECT_EQ(node_kind(g, kA), kNoNodeKind);

  // The no-object value gets a null result and leaves no entry behind, so a caller must check the
  // pointer.
  EXPECT_EQ(ensure_object_node(g, kNoObject, GraphObjectKind::Generic), nullptr);
  EXPECT_FALSE(g.objects.nodes.contains(kNoObject));

  const std::uint64_t before = g.graph_change_counter;
  ASSERT_NE(ensure_object_node_by_handle(g, kA), nullptr);
  EXPECT_EQ(g.objects.draw_order, (Handles{0, kA}));
  EXPECT_EQ(g.objects.nodes.at(kA).serial, 1u);
  EXPECT_EQ(g.objects.next_serial, 2u);
  EXPECT_GT(g.graph_change_counter, before);

  // Generic takes the first real kind; a real kind stays.
  ensure_object_node(g, 0x1234, GraphObjectKind::Generic);
  ensure_object_node(g, 0x1234, GraphObjectKind::Sprite);
  EXPECT_EQ(g.objects.nodes.at(0x1234).kind, GraphObjectKind::Sprite);
  ensure_object_node(g, 0x1234, GraphObjectKind::Generic);
  ensure_object_node(g, 0x1234, GraphObjectKind::Filter);
  EXPECT_EQ(g.objects.nodes.at(0x1234).kind, GraphObjectKind::Sprite);

  // At its maximum the serial counter stays put; wrapping would hand out 0 and then serials
  // already in use.
  g.objects.next_serial = UINT64_MAX;
  ensure_object_node_by_handle(g, kB);
  EXPECT_EQ(g.objects.next_serial, UINT64_MAX);
}

TEST(ObjectTable, DrawOrderPlacement) {
  GraphState g;
  for (ObjectHandle h : {kA, kB, kC}) ensure_object_node_by_handle(g, h);
  EXPECT_EQ(g.objects.draw_order, (Handles{0, kA, kB, kC}));
  // Key 5 sorts after the nodes that have no key yet, so kA goes from second place to last.
  set_node_order_key(g, kA, 5);
  EXPECT_EQ(g.objects.draw_order, (Handles{0, kB, kC, kA}));
  set_node_order_key(g, kB, 3);
  EXPECT_EQ(g.objects.draw_order, (Handles{0, kC, kB, kA}));

  // The same key or priority again changes nothing.
  const std::uint64_t counter = g.graph_change_counter;
  set_node_order_key(g, kB, 3);
  set_node_priority(g, kC, 0);
  EXPECT_EQ(g.objects.draw_order, (Handles{0, kC, kB, kA}));
  EXPECT_EQ(g.graph_change_counter, counter);

  // A new priority puts an unkeyed node behind every node of that priority; lower priorities go first.
  set_node_priority(g, kC, 2);
  // No node exists for 0x77, so setting its priority creates one, behind kC, which reached
  // priority 2 first.
  set_node_priority(g, 0x77, 2);
  EXPECT_EQ(g.objects.draw_order, (Handles{0, kB, kA, kC, 0x77}));
  // Priority outranks the key: -1 puts kA ahead of the root at 0 although kA still has key 5.
  set_node_priority(g, kA, -1);
  EXPECT_EQ(g.objects.draw_order, (Handles{kA, 0, kB, kC, 0x77}));
  // Keys compare unsigned: 0x80000000 sorts after 3.
  set_node_order_key(g, kB, 0x80000000u);
  set_node_order_key(g, 0x77, 3);
  // Within priority 2 the order is kC without a key, 0x77 with 3, then kB. A signed comparison
  // would read kB's key as negative and put it first.
  set_node_priority(g, kB, 2);
  EXPECT_EQ(g.objects.draw_order, (Handles{kA, 0, kC, 0x77, kB}));
}

TEST(ObjectTable, ParentLinksRefuseCyclesAndRemovalDetachesChildren) {
  GraphState g;
  for (ObjectHandle h : {kA, kB, kC}) ensure_object_node_by_handle(g, h);
  set_object_parent(g, kB, kA);
  set_object_parent(g, kC, kB);
  EXPECT_EQ(node_parent(g, kC), kB);

  set_object_parent(g, kA, kC);  // C is below A
  set_object_parent(g, kA, kA);
  set_object_parent(g, kA, 0x4444);  // no node
  EXPECT_EQ(node_parent(g, kA), std::nullopt);
  EXPECT_EQ(g.objects.nodes.at(kC).children, Handles{});

  set_node_position(g, kA, 10, 20);
  set_node_position(g, kB, 1, 2);
  set_node_position(g, kC, 100, 200);
  // The offset sums the ancestors only: A (10, 20) plus B (1, 2) gives (11, 22), without C's own
  // (100, 200).
  EXPECT_EQ(object_composite_offset(g, kC), std::make_pair(11.0f, 22.0f));
  EXPECT_EQ(object_composite_offset(g, kA), std::make_pair(0.0f, 0.0f));

  EXPECT_TRUE(node_chain_enabled(g, kC));
  set_node_enabled(g, kA, 0);
  EXPECT_FALSE(node_chain_enabled(g, kC));
  // A handle without a node counts as enabled.
  EXPECT_TRUE(node_chain_enabled(g, 0x5555));

  // A cycle planted behind the table's back ends both walks.
  g.objects.nodes.at(kA).enabled = 1;
  // kA is enabled again first, so the false below can come only from the cycle A, C, B, A.
  g.objects.nodes.at(kA).parent = kC;
  EXPECT_FALSE(node_chain_enabled(g, kC));
  (void)object_composite_offset(g, kC);
  g.objects.nodes.at(kA).parent.reset();

  // Removing the middle node clears the link on both sides. kC is not handed to kA and keeps its
  // own position.
  remove_object_node(g, kB);
  EXPECT_FALSE(g.objects.nodes.contains(kB));
  EXPECT_EQ(node_parent(g, kC), std::nullopt);
  EXPECT_EQ(g.objects.nodes.at(kC).x, 100.0f);
  EXPECT_EQ(g.objects.nodes.at(kA).children, Handles{});
  EXPECT_EQ(g.objects.draw_order, (Handles{0, kA, kC}));

  set_object_parent(g, kC, kA);
  // Naming the root as parent clears the link instead of storing 0.
  set_object_parent(g, kC, 0);
  EXPECT_EQ(node_parent(g, kC), std::nullopt);
  EXPECT_TRUE(g.objects.nodes.contains(kC));

  remove_object_node(g, 0);
  EXPECT_TRUE(g.objects.nodes.contains(0));
}

}  // namespace
}  // namespace quillmere::app
