/*
 * Builds the 32-bit key that sorts objects within one node priority, from the fields of the
 * display object, and hands it to the object table. From the top down it holds the priority, a
 * class of three bits and a depth of 13 bits, with a signed bias added at the end.
 * assign_kind_order fills in the class and sequence before it refreshes the key.
 */
#include "quillmere-app/graph/src/model/order_keys.hpp"

#include <algorithm>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

constexpr std::uint32_t kDepthMask = 0x1FFF;  // 13 bits

}  // namespace

// Kinds not listed, the backgrounds among them, get class 0 and sort first within a priority. 9
// and 10 exceed the key's three bits and are lowered to 7 there.
std::int32_t order_class_of_kind(GraphObjectKind kind) {
  switch (kind) {
    case GraphObjectKind::Map:
    case GraphObjectKind::Landscape: return 1;
    case GraphObjectKind::Sprite: return 2;
    case GraphObjectKind::Window: return 3;
    case GraphObjectKind::ParticleScreen: return 4;
    case GraphObjectKind::RainScreen: return 5;
    case GraphObjectKind::Effector: return 6;
    case GraphObjectKind::Filter: return 7;
    case GraphObjectKind::Group: return 9;
    case GraphObjectKind::Knob: return 10;
    default: return 0;
  }
}

std::optional<std::uint32_t> object_order_key(const GraphState& graph, ObjectHandle handle) {
  if (const auto knob = graph.knobs.find(handle); knob != graph.knobs.end()) {
    // A knob's target is never a knob, so this looks one step further at most.
    if (graph.knobs.contains(knob->second.target)) return std::nullopt;
    handle = knob->second.target;
  }
  const auto it = graph.display_objects.find(handle);
  if (it == graph.display_objects.end()) return std::nullopt;
  const DisplayObject& object = it->second;
  std::uint32_t depth = 0;
  if (object.class_position_flag != 0) {
    depth = static_cast<std::uint32_t>(object.kind_sequence);
  } else {
    std::int32_t z = object.fixed_position[2];
    if (const auto vectors = graph.object_vectors.find(handle); vectors != graph.object_vectors.end())
      z = wrapping_add_i32(wrapping_add_i32(z, vectors->second.primary[2]), vectors->second.secondary[2]);
    // A signed z shifted by 19 lies between -4096 and 4095, so the depth runs from 8191 down to 0
    // and fits 13 bits exactly. A larger z gives a smaller key and an earlier place: z 0 gives
    // 4095, z 1048576 gives 4093.
    depth = static_cast<std::uint32_t>(4095 - (z >> 19));
  }
  depth &= kDepthMask;
  const std::uint32_t order_class = std::min<std::uint32_t>(static_cast<std::uint32_t>(object.order_class), 7);
  const std::uint32_t key = (static_cast<std::uint32_t>(object.priority) << 16) | (order_class << 13) | depth;
  // Priority 1, class 2 and depth 4095 make 0x14FFF. The bias is added to the whole key, so a bias
  // of 1 gives 0x15000 and carries into the class bits.
  return key + static_cast<std::uint32_t>(object.order_bias);
}

void refresh_object_order_key(GraphState& graph, ObjectHandle handle) {
  if (const auto key = object_order_key(graph, handle)) set_node_order_key(graph, handle, *key);
}

void assign_kind_order(GraphState& graph, ObjectHandle handle, GraphObjectKind kind) {
  std::uint32_t& counter = graph.kind_counters[static_cast<std::uint8_t>(kind)];
  // Numbers start from the counter's old value and grow per kind; they reach the key only while
  // class_position_flag is set.
  const std::uint32_t sequence = counter++;
  DisplayObject& object = display_object_entry(graph, handle);
  object.order_class = order_class_of_kind(kind);
  object.kind_sequence = static_cast<std::int32_t>(sequence);
  refresh_object_order_key(graph, handle);
}

}  // namespace quillmere::app
