/*
 * Keeps the node map, the parent and child links and the draw list in step with each other. A node
 * enters the draw list when it is created and leaves it when it is removed; changes of priority or
 * order key take the handle out and insert it again at the place its new values give. Parent links
 * are stored on both sides, and handle 0 as a parent is stored as no parent at all. Queries up the
 * tree follow those links and stop at a repeated handle, so a broken chain cannot loop forever.
 */
#include "quillmere-app/graph/src/model/object_table.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "quillmere-app/graph/src/model/visited_handles.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

ObjectNode* find_node(GraphState& graph, ObjectHandle handle) {
  const auto it = graph.objects.nodes.find(handle);
  return it == graph.objects.nodes.end() ? nullptr : &it->second;
}

const ObjectNode* find_node(const GraphState& graph, ObjectHandle handle) {
  const auto it = graph.objects.nodes.find(handle);
  return it == graph.objects.nodes.end() ? nullptr : &it->second;
}

// Does nothing when the handle is not listed, so a first placement and a move can share the same
// path.
void take_out_of_draw_list(std::vector<ObjectHandle>& list, ObjectHandle handle) {
  std::erase(list, handle);
}

// Puts the handle before the first listed handle for which `stops` holds (handles without a node never
// stop the scan), or at the end.
template <typename Stops>
void place_in_draw_list(GraphState& graph, ObjectHandle handle, Stops stops) {
  auto& list = graph.objects.draw_order;
  // Taken out before the search, so the handle cannot stop its own scan and the erase cannot
  // invalidate the position found.
  take_out_of_draw_list(list, handle);
  const auto at = std::find_if(list.begin(), list.end(), [&](ObjectHandle listed) {
    const ObjectNode* node = find_node(std::as_const(graph), listed);
    return node != nullptr && stops(*node);
  });
  list.insert(at, handle);
  // Counts every placement, even one that puts the handle back where it was.
  ++graph.graph_change_counter;
}

}  // namespace

GraphObjectKind object_kind_of_handle(ObjectHandle handle) {
  if (handle == kRootHandle) return GraphObjectKind::Root;
  // The unsigned cast matters because these handles are negative as signed numbers, and a signed
  // shift would fill in ones. 0x91000005 gives 0x91, an effector. No top byte gives a background
  // class; such a kind has to be passed to ensure_object_node.
  switch (static_cast<std::uint32_t>(handle) >> 24) {
    case 0x80: return GraphObjectKind::Sprite;
    case 0x90: return GraphObjectKind::Filter;
    case 0x91: return GraphObjectKind::Effector;
    case 0xA0: return GraphObjectKind::Map;
    case 0xA1: return GraphObjectKind::Landscape;
    case 0xB0: return GraphObjectKind::Window;
    case 0xC0: return GraphObjectKind::ParticleScreen;
    case 0xC1: return GraphObjectKind::RainScreen;
    case 0xF0: return GraphObjectKind::Knob;
    case 0xF1: return GraphObjectKind::Group;
    default: return GraphObjectKind::Generic;
  }
}

std::string_view graph_object_kind_name(GraphObjectKind kind) {
  // Indexed by the numeric value of the kind, so the names must stay in the order of the
  // enumerators.
  static constexpr std::array<std::string_view, 24> kNames = {
      "Root",   "BackN",  "BackB",    "BackS",     "BackF",  "BackD",          "BackDst",    "BackGrd",
      "BackRpl", "BackStr", "BackRtt", "BackMsc",  "BackMl", "Sprite",         "Filter",     "Effector",
      "Map",    "Landscape", "Window", "ParticleScreen", "RainScreen", "Knob", "Group",      "Generic"};
  const auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : "Generic";
}

ObjectNode* ensure_object_node(GraphState& graph, ObjectHandle handle, GraphObjectKind kind) {
  if (handle == kNoObject) return nullptr;
  auto& table = graph.objects;
  if (ObjectNode* node = find_node(graph, handle)) {
    // A kind can be filled in later but not replaced: a node made as Generic takes the first
    // specific kind, and after that other kinds are ignored.
    if (node->kind == GraphObjectKind::Generic && kind != GraphObjectKind::Generic) node->kind = kind;
    return node;
  }
  ObjectNode fresh;
  fresh.kind = kind;
  fresh.serial = table.next_serial;
  // Stops at the largest number instead of wrapping round to serials that were given out before.
  if (table.next_serial != std::numeric_limits<std::uint64_t>::max()) ++table.next_serial;
  table.nodes.emplace(handle, std::move(fresh));
  // The node has to be in the table first, because reorder_draw_list looks it up to read its key
  // and store its priority.
  reorder_draw_list(graph, handle, 0);
  return find_node(graph, handle);
}

ObjectNode* ensure_object_node_by_handle(GraphState& graph, ObjectHandle handle) {
  return ensure_object_node(graph, handle, object_kind_of_handle(handle));
}

void remove_object_node(GraphState& graph, ObjectHandle handle) {
  if (handle == kRootHandle) return;
  auto& nodes = graph.objects.nodes;
  const auto it = nodes.find(handle);
  if (it == nodes.end()) return;
  // Moved out before the erase, because its parent and children are still needed for the unlinking
  // below.
  ObjectNode node = std::move(it->second);
  nodes.erase(it);
  take_out_of_draw_list(graph.objects.draw_order, handle);
  ++graph.graph_change_counter;
  if (node.parent)
    if (ObjectNode* parent = find_node(graph, *node.parent)) std::erase(parent->children, handle);
  for (ObjectHandle child : node.children)
    if (ObjectNode* c = find_node(graph, child); c != nullptr && c->parent == handle) c->parent.reset();
}

// The counter goes up even when the handle had no entries. Handle 0 loses its flags and display
// object here, but remove_object_node keeps its node.
void forget_released_object(GraphState& graph, ObjectHandle handle) {
  graph.enabled_flags.erase(handle);
  graph.draw_enabled_flags.erase(handle);
  graph.display_objects.erase(handle);
  remove_object_node(graph, handle);
  ++graph.object_set_changes;
}

void set_object_parent(GraphState& graph, ObjectHandle child, ObjectHandle parent) {
  if (child == kRootHandle || child == parent) return;
  ObjectNode* child_node = find_node(graph, child);
  if (child_node == nullptr) return;
  if (parent != kRootHandle && find_node(graph, parent) == nullptr) return;
  // A child of the root has an empty parent, so "no change" is tested differently for handle 0.
  if (parent == kRootHandle ? !child_node->parent.has_value() : child_node->parent == parent) return;
  if (parent != kRootHandle) {
    // Walking up from the new parent must not meet the child; a chain longer than the table is broken
    // and refused too.
    ObjectHandle at = parent;
    const std::size_t limit = graph.objects.nodes.size();
    for (std::size_t steps = 0;; ++steps) {
      // For example, if 5 has parent 4, making 5 the parent of 4 starts at 5, steps up to 4, meets
      // the child and is refused before any link has changed.
      if (at == child || steps > limit) return;
      const ObjectNode* node = find_node(std::as_const(graph), at);
      if (node == nullptr || !node->parent) break;
      at = *node->parent;
    }
  }
  // The old parent's list is cleaned first, so the child is never listed under two parents.
  if (child_node->parent)
    if (ObjectNode* old = find_node(graph, *child_node->parent)) std::erase(old->children, child);
  if (parent == kRootHandle) {
    child_node->parent.reset();
    return;
  }
  child_node->parent = parent;
  auto& children = find_node(graph, parent)->children;
  if (std::find(children.begin(), children.end(), child) == children.end()) children.push_back(child);
}

void set_node_enabled(GraphState& graph, ObjectHandle handle, std::uint8_t enabled) {
  if (ObjectNode* node = ensure_object_node_by_handle(graph, handle)) node->enabled = enabled;
}

bool node_chain_enabled(const GraphState& graph, ObjectHandle handle) {
  VisitedHandles visited;
  for (ObjectHandle at = handle;;) {
    if (!visited.insert(at)) return false;
    const ObjectNode* node = find_node(graph, at);
    if (node == nullptr) return true;
    // Only the value 1 counts as enabled; any other byte switches off the node and everything
    // below it.
    if (node->enabled != 1) return false;
    if (!node->parent) return true;
    at = *node->parent;
  }
}

void set_node_priority(GraphState& graph, ObjectHandle handle, std::int32_t priority) {
  const ObjectNode* node = ensure_object_node_by_handle(graph, handle);
  // A node just created already has priority 0, so asking for 0 does not place it a second time.
  // An unchanged priority keeps the node's place among its equals.
  if (node != nullptr && node->priority != priority) reorder_draw_list(graph, handle, priority);
}

void set_node_order_key(GraphState& graph, ObjectHandle handle, std::uint32_t key) {
  ObjectNode* node = ensure_object_node_by_handle(graph, handle);
  if (node == nullptr || node->order_key == key) return;
  // The key is stored as well as passed on, because later placements of other nodes compare
  // against the stored one.
  node->order_key = key;
  insert_in_draw_list(graph, handle, node->priority, key);
}

void set_node_position(GraphState& graph, ObjectHandle handle, float x, float y) {
  if (ObjectNode* node = ensure_object_node_by_handle(graph, handle)) {
    node->x = x;
    node->y = y;
  }
}

// Both comparisons are strict, so a handle goes after those with the same priority and key. Nodes
// without a key are passed over: with keys 10, none, 30 at one priority, key 20 lands between the
// node without a key and 30. The caller stores the priority and key itself.
void insert_in_draw_list(GraphState& graph, ObjectHandle handle, std::int32_t priority, std::uint32_t key) {
  place_in_draw_list(graph, handle, [&](const ObjectNode& listed) {
    return listed.priority > priority || (listed.priority == priority && listed.order_key && *listed.order_key > key);
  });
}

void reorder_draw_list(GraphState& graph, ObjectHandle handle, std::int32_t priority) {
  ObjectNode* node = find_node(graph, handle);
  if (node != nullptr && node->order_key) {
    insert_in_draw_list(graph, handle, priority, *node->order_key);
  } else {
    // Without a key the handle goes behind all others of its priority.
    place_in_draw_list(graph, handle, [&](const ObjectNode& listed) { return listed.priority > priority; });
  }
  if (node != nullptr) node->priority = priority;
}

std::uint8_t node_kind(const GraphState& graph, ObjectHandle handle) {
  const ObjectNode* node = find_node(graph, handle);
  return node == nullptr ? kNoNodeKind : static_cast<std::uint8_t>(node->kind);
}

// Empty both for a missing node and for one directly under the root, so it cannot tell the two
// apart.
std::optional<ObjectHandle> node_parent(const GraphState& graph, ObjectHandle handle) {
  const ObjectNode* node = find_node(graph, handle);
  return node == nullptr ? std::nullopt : node->parent;
}

namespace {

// Calls `visit` with every ancestor's node of the handle, nearest first; stops on a cycle or at a handle
// without a node.
template <typename Visit>
void walk_ancestors(const GraphState& graph, ObjectHandle handle, Visit visit) {
  const ObjectNode* node = find_node(graph, handle);
  if (node == nullptr || !node->parent) return;
  VisitedHandles visited;
  for (std::optional<ObjectHandle> at = node->parent; at;) {
    if (!visited.insert(*at)) break;
    const ObjectNode* ancestor = find_node(graph, *at);
    if (ancestor == nullptr) break;
    visit(*ancestor);
    at = ancestor->parent;
  }
}

}  // namespace

// With 5 inside 4 at x 10, and 4 inside 3 at x 100, the result for 5 is 110; its own x is for the
// caller to add.
std::pair<float, float> object_composite_offset(const GraphState& graph, ObjectHandle handle) {
  std::pair<float, float> sum{0.0f, 0.0f};
  walk_ancestors(graph, handle, [&](const ObjectNode& ancestor) {
    sum.first += ancestor.x;
    sum.second += ancestor.y;
  });
  return sum;
}

std::int32_t object_composite_depth(const GraphState& graph, ObjectHandle handle) {
  std::int32_t sum = 0;
  walk_ancestors(graph, handle, [&](const ObjectNode& ancestor) { sum = saturating_add_i32(sum, ancestor.z); });
  return sum;
}

// Changes only this field: neither the draw list nor the order key is updated, since
// object_order_key takes its depth from the display object.
void set_node_depth(GraphState& graph, ObjectHandle handle, std::int32_t z) {
  if (ObjectNode* node = ensure_object_node_by_handle(graph, handle)) node->z = z;
}

}  // namespace quillmere::app
