/*
 * Carries out the script calls that create, release, show, configure, fill and empty groups of
 * display objects. Each call pops its arguments, makes its checks and then brings the group
 * record, the object tree and the drawn positions into step. Members are stored with an offset
 * from the group: their tree node holds that offset, while their drawn position is the group's
 * position plus the offset. Configuring a group and adding a member share one placing helper, so
 * both keep this rule.
 */
#include "quillmere-app/graph/src/calls/group_calls.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/alpha.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/fixed_position.hpp"
#include "quillmere-app/graph/src/model/knobs_groups.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/placement.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

using graph_call_results::fail;
using graph_call_results::none;
using graph_call_results::pop_int;

constexpr std::string_view kGroupCallTarget = "quillmere_app::graph::group_calls";

// The lookup does not create a record; null stands for a handle the map lacks, which the callers
// turn into the invalid-group refusal.
GroupObject* group_record(GraphState& graph, ObjectHandle group) {
  const auto it = graph.groups.find(group);
  return it == graph.groups.end() ? nullptr : &it->second;
}

// Places a member at the group's position plus its offset in every record that holds where it is drawn
// (its display object and its own picture), keeping its node at the offset.
void place_group_member(GraphCallContext& context, ObjectHandle member, IntPoint group_at, IntPoint offset) {
  // With the group at (100, 50) and the offset (10, -5), the member is drawn at (110, 45) while
  // its node gets (10, -5).
  move_object_to(context.runtime, context.neighbours, member, saturating_add_i32(group_at.x, offset.x),
                 saturating_add_i32(group_at.y, offset.y));
  set_node_position(context.runtime.graph, member, static_cast<float>(offset.x), static_cast<float>(offset.y));
}

}  // namespace

vm::NativeCallResult graph90_create_group(GraphCallContext& context, vm::NativeCall&) {
  const std::optional<ObjectHandle> free = first_free_group_handle(context.runtime.graph.groups);
  // Handle 0 counts as no free handle. The creation below is dereferenced without a test and so
  // relies on this check.
  if (!free || *free == 0) return fail(std::string(kNoMoreGroupsMessage));
  const ObjectHandle group = *create_group_object(context.runtime, free);
  QM_DEBUG(kGroupCallTarget, "GraphCreateGroupObject group={}", group);
  return graph_call_results::answer(group);
}

vm::NativeCallResult graph90_release_group(GraphCallContext& context, vm::NativeCall& call) {
  // Arguments come off in reverse of the script's order, here and in the calls below: the last one
  // is popped first.
  const std::int32_t group = pop_int(call);
  GraphState& graph = context.runtime.graph;
  // The members are detached where they are; only the group's own records go.
  if (!release_group_object(graph, group)) return fail(std::string(kInvalidGroupMessage));
  // Runs only once the release has succeeded, so a refused handle does not lose its other records.
  forget_released_object(graph, group);
  QM_DEBUG(kGroupCallTarget, "GraphReleaseGroupObject group={}", group);
  return none();
}

vm::NativeCallResult graph90_set_group_enabled(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t enabled = pop_int(call);
  const std::int32_t group = pop_int(call);
  GroupObject* record = group_record(context.runtime.graph, group);
  if (record == nullptr) return fail(std::string(kInvalidGroupMessage));
  // Any non-zero value switches the group on. The record and the drawing state of the subtree are
  // set together so that they agree.
  record->enabled = enabled != 0;
  set_subtree_draw_enabled(context.runtime, group, enabled != 0 ? 1 : 0);
  QM_DEBUG(kGroupCallTarget, "GraphSetGroupEnabled group={} enabled={}", group, enabled != 0);
  return none();
}

vm::NativeCallResult graph90_configure_group(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t alpha = pop_int(call);
  const std::int32_t y = pop_int(call);
  const std::int32_t x = pop_int(call);
  const std::int32_t group = pop_int(call);
  // A bad transparency is reported even when the group is unknown too. Both checks come before the
  // first write, so a refusal leaves the group as it was.
  if (auto ok = validate_effect_level(alpha); !ok) return fail(std::move(ok.error()));
  GraphState& graph = context.runtime.graph;
  GroupObject* record = group_record(graph, group);
  if (record == nullptr) return fail(std::string(kInvalidGroupMessage));
  record->x = x;
  record->y = y;
  record->alpha = alpha;
  // The group's position is kept in its record, its display object and its node, and all must
  // agree before the members are placed from it. The member loop walks a copy of the member map,
  // so a change to the record's own map while placing cannot upset the iteration.
  set_object_position_by_class(context.runtime, context.neighbours, group, x, y);
  display_object_entry(graph, group).position = IntPoint{x, y};
  set_node_position(graph, group, static_cast<float>(x), static_cast<float>(y));
  // The members move with the group, each kept at its offset.
  for (const auto& [member, offset] : std::map<ObjectHandle, IntPoint>(record->members))
    place_group_member(context, member, IntPoint{x, y}, offset);
  set_object_alpha(context.runtime, context.neighbours, group, alpha);
  QM_DEBUG(kGroupCallTarget, "GraphConfigureGroupObject group={} x={} y={} alpha={}", group, x, y, alpha);
  return none();
}

vm::NativeCallResult graph90_add_object_to_group(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t y = pop_int(call);
  const std::int32_t x = pop_int(call);
  const std::int32_t object = pop_int(call);
  const std::int32_t group = pop_int(call);
  if (auto added = add_group_member(context.runtime, context.neighbours, group, object, x, y); !added)
    return fail(std::move(added.error()));
  // Read after the object has joined; a group without an effective position counts as standing at
  // (0, 0), so the offset alone places the object.
  const IntPoint group_at = object_effective_position(context.runtime.graph, group).value_or(IntPoint{});
  place_group_member(context, object, group_at, IntPoint{x, y});
  QM_DEBUG(kGroupCallTarget, "GraphAddObjectToGroup group={} object={} x={} y={}", group, object, x, y);
  return none();
}

vm::NativeCallResult graph90_remove_object_from_group(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t object = pop_int(call);
  const std::int32_t group = pop_int(call);
  GraphState& graph = context.runtime.graph;
  // The refusals go from group to object to membership, and the removal itself is the last test,
  // so owner and parent are touched only for a real member.
  if (group_record(graph, group) == nullptr) return fail(std::string(kInvalidGroupMessage));
  if (!is_known_handle(context.runtime, context.neighbours, object))
    return fail(std::string(kInvalidObjectHandleMessage));
  if (!remove_group_member(graph, group, object)) return fail(std::string(kNotGroupMemberMessage));
  // The owner entry is dropped only if it names this group; an entry for another owner stays.
  if (const auto owner = graph.owners.find(object); owner != graph.owners.end() && owner->second == group)
    graph.owners.erase(owner);
  // Under the root the node needs the full position instead of the offset. A member drawn at (110,
  // 45) with node (10, -5) gets node (110, 45); otherwise it would jump to its old offset. Without
  // a known position the node is left alone.
  set_object_parent(graph, object, kRootHandle);
  if (const std::optional<IntPoint> at = object_position(graph, object))
    set_node_position(graph, object, static_cast<float>(at->x), static_cast<float>(at->y));
  QM_DEBUG(kGroupCallTarget, "GraphRemoveObjectFromGroup group={} object={}", group, object);
  return none();
}

}  // namespace quillmere::app
