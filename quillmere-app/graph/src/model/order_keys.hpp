#pragma once
// Order keys: the secondary sort key of the draw list that display objects compute for themselves.
// Layout (u32): bits 16..31 the priority, bits 13..15 the kind's order class (at most 7), bits 0..12 a
// depth (the creation sequence within the kind, or for depth-sorted objects 4095 - (z >> 19), z signed
// 16.16); then the object's order bias is added with wrap-around. A knob takes its target's key.
// Engine thread only.

#include <cstdint>
#include <optional>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The order class of a display kind; 0 for kinds that have none.
[[nodiscard]] std::int32_t order_class_of_kind(GraphObjectKind kind);
// The key of the handle's display object (of its target for a knob); none without a display object.
[[nodiscard]] std::optional<std::uint32_t> object_order_key(const GraphState& graph, ObjectHandle handle);
// Writes the key into the node when there is one; otherwise the node keeps any earlier key.
void refresh_object_order_key(GraphState& graph, ObjectHandle handle);
// Gives a newly created object its kind's order class and next creation sequence, then its key.
void assign_kind_order(GraphState& graph, ObjectHandle handle, GraphObjectKind kind);

}  // namespace quillmere::app
