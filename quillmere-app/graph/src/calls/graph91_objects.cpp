/*
 * Suppresses graph objects, gives them positions and vectors, and ties slave objects to masters
 * for scripts. A handler pops its integers, tests their count, turns a bad handle into an error
 * text and only then calls the back end that changes `GraphState`. The back ends defined here test
 * their handles or links again and return without a change when a test fails. Attaching and
 * detaching must keep the owner map, the attachment parents, the node tree and the offset in
 * `object_vectors` in step, so a new step in one usually needs its counterpart in the other.
 */
#include "quillmere-app/graph/src/calls/graph91_objects.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/screen_calls.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/fixed_position.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/src/model/visited_handles.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

using graph_call_results::none;

constexpr std::string_view kInvalidMasterMessage = "無効なマスターオブジェクトハンドルが指定されました";
constexpr std::string_view kInvalidSlaveMessage = "無効なスレーブオブジェクトハンドルが指定されました";
constexpr std::string_view kSlaveIsMasterMessage = "指定されたスレーブオブジェクトはマスターオブジェクト自身です";
constexpr std::string_view kSlaveHasOwnerMessage = "指定されたスレーブオブジェクトにはオーナーが存在します";
// Answers both a slave without an owner and a slave owned by some other master.
constexpr std::string_view kSlaveNotOwnedMessage = "指定されたスレーブオブジェクトは従属していません";

bool graph91_known_object(GraphCallContext& context, ObjectHandle handle) {
  return is_known_handle(context.runtime, context.neighbours, handle);
}

// The (object, x, y, z) calls 33, 36 and 37: exactly four values and a known object, else nothing or the
// handle message.
template <typename Apply>
vm::NativeCallResult object_vector_call(GraphCallContext& context, vm::NativeCall& call, Apply apply) {
  // The count is tested before the values are indexed, so `apply` can rely on all four. The three
  // coordinates are passed on without a range check.
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 4);
  if (values.size() != 4) return none();
  if (!graph91_known_object(context, values[0])) return graph91_error_text(kInvalidObjectHandleMessage);
  apply(values[0], values[1], values[2], values[3]);
  return none();
}

// The master and slave checks both attachment calls make first.
std::optional<std::string_view> attachment_handle_refusal(GraphCallContext& context, ObjectHandle master,
                                                          ObjectHandle slave) {
  // The master is tested first, so when both handles are unknown the script sees the master
  // message.
  if (!graph91_known_object(context, master)) return kInvalidMasterMessage;
  if (!graph91_known_object(context, slave)) return kInvalidSlaveMessage;
  return std::nullopt;
}

// Looks only at the stored property: an object without a "target-object-mode" entry is not a
// transform sprite, and the lookup adds no entry.
bool attached_transform_sprite(const DisplayObject& object) {
  const auto mode = object.properties.find("target-object-mode");
  return mode != object.properties.end() && (mode->second == 5 || mode->second == 6);
}

// Where a master's slaves are measured from: its display object's position, else its window's, else where
// its layers start; whole pixels.
IntPoint master_base_point(const GraphState& graph, ObjectHandle master) {
  if (const std::optional<IntPoint> at = object_position(graph, master)) return *at;
  const auto [x, y] = object_layer_origin(graph, master);
  // The layer origin has to become whole pixels here; the saturating cast holds a value beyond the
  // 32-bit range at its limit instead of overflowing.
  return {rounded_saturating_i32(x), rounded_saturating_i32(y)};
}

// Places a newly attached slave; true when it took the fixed placement of transform sprites.
bool place_attached_slave(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle master,
                          ObjectHandle slave, std::int32_t x, std::int32_t y) {
  GraphState& graph = runtime.graph;
  // Plain lookups, so placing a slave creates no display object. If either object has none, the
  // placement falls through to the knob path below.
  const auto master_object = graph.display_objects.find(master);
  const auto slave_object = graph.display_objects.find(slave);
  // Both ends must be transform sprites. A transform sprite under a master of another kind, or the
  // reverse, is measured from the master's base point instead.
  if (master_object != graph.display_objects.end() && slave_object != graph.display_objects.end() &&
      attached_transform_sprite(master_object->second) && attached_transform_sprite(slave_object->second)) {
    // Copied out of the table entry, so the values stay put while `set_object_position` changes
    // the graph.
    const std::array<std::int32_t, 3> fixed = master_object->second.fixed_position;
    // Depth comes from the master unchanged, since an attachment offset has only x and y. A master
    // fixed at (100, 50, 7) with offset (10, -5) puts the slave at (110, 45, 7). The additions
    // wrap at 32 bits, so extreme script values do not cause signed overflow.
    set_object_position(runtime, neighbours, slave, wrapping_add_i32(fixed[0], x), wrapping_add_i32(fixed[1], y),
                        fixed[2]);
    return true;
  }
  const IntPoint base = master_base_point(graph, master);
  // The sum is formed in 64 bits because base and offset may each be near the 32-bit limit; only
  // the finished sum becomes a float.
  neighbours.input->knob_base_moved(runtime, slave, static_cast<float>(std::int64_t{base.x} + x),
                                    static_cast<float>(std::int64_t{base.y} + y));
  return false;
}

}  // namespace

vm::NativeCallResult graph91_set_object_suppressed(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 2);
  if (values.size() != 2) return none();
  if (!graph91_known_object(context, values[0])) return graph91_error_text(kInvalidObjectHandleMessage);
  set_object_suppressed(context.runtime, context.neighbours, values[0], values[1] != 0);
  return none();
}

vm::NativeCallResult graph91_set_object_fixed_position(GraphCallContext& context, vm::NativeCall& call) {
  return object_vector_call(context, call, [&](ObjectHandle object, std::int32_t x, std::int32_t y, std::int32_t z) {
    set_object_position(context.runtime, context.neighbours, object, x, y, z);
  });
}

vm::NativeCallResult graph91_set_object_secondary_vector(GraphCallContext& context, vm::NativeCall& call) {
  return object_vector_call(context, call, [&](ObjectHandle object, std::int32_t x, std::int32_t y, std::int32_t z) {
    set_object_secondary_vector(context.runtime, context.neighbours, object, x, y, z);
  });
}

vm::NativeCallResult graph91_set_object_primary_vector(GraphCallContext& context, vm::NativeCall& call) {
  return object_vector_call(context, call, [&](ObjectHandle object, std::int32_t x, std::int32_t y, std::int32_t z) {
    set_object_primary_vector(context.runtime, context.neighbours, object, x, y, z);
  });
}

// Makes the same tests as the back end, but one at a time, so that each refusal gets its own
// message. The handle tests come before the comparison, so an unknown handle given twice is
// reported as an invalid master.
vm::NativeCallResult graph91_attach_child_object(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 4);
  if (values.size() != 4) return none();
  const ObjectHandle master = values[0];
  const ObjectHandle slave = values[1];
  if (const auto refusal = attachment_handle_refusal(context, master, slave)) return graph91_error_text(*refusal);
  if (master == slave) return graph91_error_text(kSlaveIsMasterMessage);
  // Group membership uses the owner map too, so a slave that already belongs to a group is turned
  // away here as well.
  if (context.runtime.graph.owners.contains(slave)) return graph91_error_text(kSlaveHasOwnerMessage);
  attach_child_object(context.runtime, context.neighbours, master, slave, values[2], values[3]);
  return none();
}

vm::NativeCallResult graph91_detach_child_object(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 2);
  if (values.size() != 2) return none();
  const ObjectHandle master = values[0];
  const ObjectHandle slave = values[1];
  if (const auto refusal = attachment_handle_refusal(context, master, slave)) return graph91_error_text(*refusal);
  // The owner must be this very master; naming another one is refused and leaves the existing link
  // alone.
  const auto owner = context.runtime.graph.owners.find(slave);
  if (owner == context.runtime.graph.owners.end() || owner->second != master)
    return graph91_error_text(kSlaveNotOwnedMessage);
  detach_child_object(context.runtime, master, slave);
  return none();
}

void set_object_suppressed(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                           bool suppressed) {
  if (!is_known_handle(runtime, neighbours, handle)) return;
  GraphState& graph = runtime.graph;
  // Both records carry the flag and must be written together, or readers of one would disagree
  // with readers of the other.
  display_object_entry(graph, handle).suppressed = suppressed ? 1 : 0;
  graph.object_vectors[handle].suppressed = suppressed ? 1 : 0;
  // This overwrites a request made earlier, so a caller that wants a redraw has to ask for it
  // after this call.
  graph.redraw_requested = kRedrawNone;
}

void set_object_secondary_vector(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                                 std::int32_t x, std::int32_t y, std::int32_t z) {
  if (!is_known_handle(runtime, neighbours, handle)) return;
  GraphState& graph = runtime.graph;
  // Slaves through the owner map, depth first; the visited set ends an owner loop after each object of it
  // took the vector once, and an unknown slave stops the walk below it.
  std::vector<ObjectHandle> pending{handle};
  VisitedHandles visited;
  // The stack holds objects still to be handled. An object can be pushed more than once, and the
  // visited set is consulted when it is popped, not when it is pushed.
  while (!pending.empty()) {
    const ObjectHandle at = pending.back();
    pending.pop_back();
    if (!visited.insert(at) || !is_known_handle(runtime, neighbours, at)) continue;
    graph.object_vectors[at].secondary = {x, y, z};
    // The slaves are pushed in reverse so that they are popped in list order: with slaves A and B,
    // B goes in first, then A, and A's whole subtree is done before B.
    const std::vector<ObjectHandle> slaves = slave_objects(graph, at);
    pending.insert(pending.end(), slaves.rbegin(), slaves.rend());
  }
  // A copy, because the next call is given this same object and may rewrite the entry the values
  // come from. The entry exists by now, as the walk wrote the secondary vector of `handle` first.
  const std::array<std::int32_t, 3> primary = graph.object_vectors[handle].primary;
  set_object_primary_vector(runtime, neighbours, handle, primary[0], primary[1], primary[2]);
}

void attach_child_object(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle master,
                         ObjectHandle slave, std::int32_t x, std::int32_t y) {
  GraphState& graph = runtime.graph;
  GraphCallState& calls = runtime.graph_calls;
  // Everything is tested before the first write, so a rejected attachment leaves no partial link.
  // The self test matters because an object owning itself would be a loop of one.
  if (master == slave || !is_known_handle(runtime, neighbours, master) ||
      !is_known_handle(runtime, neighbours, slave) || graph.owners.contains(slave)) {
    if (calls.debug_ring_enabled)
      push_debug_log_line(calls, fmt::format("graph91 attach rejected master=#{} slave=#{} offset=({},{})", master,
                                             slave, x, y));
    return;
  }
  graph.owners.insert_or_assign(slave, master);
  // Kept apart from the position, so the slave's distance from its master is still known after
  // placement; detaching sets it back to (0, 0).
  graph.object_vectors[slave].attachment_offset = {x, y};
  // Refused (nothing written) when the master already hangs below the slave.
  link_object_reference(graph.attachment_parents, slave, master);
  // Both nodes are ensured before the parent is set, since the tree link joins two nodes.
  ensure_object_node_by_handle(graph, master);
  ensure_object_node_by_handle(graph, slave);
  set_object_parent(graph, slave, master);
  // Runs before the node position is written, so the slave's node ends up holding the offset (x,
  // y) whatever the placement did. The result is needed only for the debug line.
  const bool fixed = place_attached_slave(runtime, neighbours, master, slave, x, y);
  // Attached nodes sit relative to their parent.
  set_node_position(graph, slave, static_cast<float>(x), static_cast<float>(y));
  if (calls.debug_ring_enabled) {
    // For the debug line only; a slave without a position is shown at (0,0), which is not stored
    // anywhere.
    const IntPoint base = object_position(graph, slave).value_or(IntPoint{});
    push_debug_log_line(calls, fmt::format("graph91 attach master=#{} slave=#{} offset=({},{}) fixed={} "
                                           "native_base=({},{})",
                                           master, slave, x, y, fixed, base.x, base.y));
  }
}

// The two maps must agree before anything is removed. An owner entry without a matching attachment
// parent, as plain group membership may leave, is not an attachment and stays.
void detach_child_object(RuntimeState& runtime, ObjectHandle master, ObjectHandle slave) {
  GraphState& graph = runtime.graph;
  const auto owner = graph.owners.find(slave);
  const auto parent = graph.attachment_parents.find(slave);
  if (owner == graph.owners.end() || owner->second != master || parent == graph.attachment_parents.end() ||
      parent->second != master)
    return;
  // Erased through the iterator found above, which must not be used afterwards; `parent` stays
  // valid because it points into the other map.
  graph.owners.erase(owner);
  // The root handle keeps its parent entry even when it was attached as a slave; for other slaves
  // the entry goes.
  if (slave != kRootHandle) graph.attachment_parents.erase(parent);
  set_object_parent(graph, slave, kRootHandle);
  graph.object_vectors[slave].attachment_offset = {0, 0};
  if (runtime.graph_calls.debug_ring_enabled) {
    // Read after the slave has moved under the root and its offset is cleared, so the line shows
    // where the object stands once free. Detaching itself assigns no new position.
    const IntPoint retained = object_effective_position(graph, slave).value_or(IntPoint{});
    push_debug_log_line(runtime.graph_calls, fmt::format("graph91 detach master=#{} slave=#{} native_retained=({},{})",
                                                         master, slave, retained.x, retained.y));
  }
}

}  // namespace quillmere::app
