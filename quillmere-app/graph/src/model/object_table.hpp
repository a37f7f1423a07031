#pragma once
// The object table: one node per graph object, the object tree, and the draw-order list the frame build
// walks. The list is sorted by node priority (signed); among equal priorities, nodes with an order key
// keep ascending key order (unsigned) among themselves, and nodes without a key stay where their last
// placement put them. No operation fails: operations on a handle without a node do nothing unless they
// create one; handle -1 never gets a node; handle 0 is never removed.
//
// Every operation that changes the draw list raises `GraphState::graph_change_counter`.
// Engine thread only.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "quillmere-app/state/src/graph_records.hpp"

namespace quillmere::app {

// The kind a handle's family names: 0 is Root; an unknown top byte is Generic.
[[nodiscard]] GraphObjectKind object_kind_of_handle(ObjectHandle handle);
// The kind's name in diagnostics ("Sprite", "BackN", ...).
[[nodiscard]] std::string_view graph_object_kind_name(GraphObjectKind kind);

// The node of `handle`, created (and placed in the draw list) when absent; none for handle -1. A Generic
// node takes `kind` when that is not Generic; other fields of an existing node stay.
ObjectNode* ensure_object_node(GraphState& graph, ObjectHandle handle, GraphObjectKind kind);
ObjectNode* ensure_object_node_by_handle(GraphState& graph, ObjectHandle handle);
// Removes the node, its draw-list entry and its place among its parent's children; its children stay
// in the table without a parent. Handle 0 is refused.
void remove_object_node(GraphState& graph, ObjectHandle handle);
// What a released group or knob leaves behind in the shared maps: its enabled and draw-enabled flags, its
// display object and its node; counts one object-set change.
void forget_released_object(GraphState& graph, ObjectHandle handle);
// Makes `parent` the parent of `child` (0 detaches). Refused: child 0, child == parent, a missing node
// of either, no change, or a link that would close a cycle.
void set_object_parent(GraphState& graph, ObjectHandle child, ObjectHandle parent);
void set_node_enabled(GraphState& graph, ObjectHandle handle, std::uint8_t enabled);
// True when every node from `handle` up its parent chain is enabled; false on a cycle; true without a node.
[[nodiscard]] bool node_chain_enabled(const GraphState& graph, ObjectHandle handle);
void set_node_priority(GraphState& graph, ObjectHandle handle, std::int32_t priority);
void set_node_order_key(GraphState& graph, ObjectHandle handle, std::uint32_t key);
void set_node_position(GraphState& graph, ObjectHandle handle, float x, float y);
// The two placement steps: both take the handle out of the list and put it back once.
void reorder_draw_list(GraphState& graph, ObjectHandle handle, std::int32_t priority);
void insert_in_draw_list(GraphState& graph, ObjectHandle handle, std::int32_t priority, std::uint32_t key);
// The node's kind as its byte; kNoNodeKind without a node.
[[nodiscard]] std::uint8_t node_kind(const GraphState& graph, ObjectHandle handle);
[[nodiscard]] std::optional<ObjectHandle> node_parent(const GraphState& graph, ObjectHandle handle);
// The sum of the positions of the handle's ancestors (its own excluded); stops on a cycle.
[[nodiscard]] std::pair<float, float> object_composite_offset(const GraphState& graph, ObjectHandle handle);
// The sum of the depth offsets of the handle's ancestors (its own excluded), saturating; stops on a cycle.
[[nodiscard]] std::int32_t object_composite_depth(const GraphState& graph, ObjectHandle handle);
// Ensures the node (kind from the handle) and stores its depth offset.
void set_node_depth(GraphState& graph, ObjectHandle handle, std::int32_t z);

}  // namespace quillmere::app
