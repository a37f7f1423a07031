/*
 * Does the step arithmetic of knobs and keeps the records of knobs and groups, including the links
 * between a group and its members. The axis functions turn a range, a size and a step count into a
 * limit, a 16.16 step width and a pixel offset, sharing one width calculation so that they agree.
 * Creation takes a free handle, stores the record, then adds node, flags, order key and display
 * object. Membership is held in the group's member list, the owner map and the node's parent,
 * which have to be kept in step.
 */
#include "quillmere-app/graph/src/model/knobs_groups.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/placement.hpp"
#include "quillmere-app/graph/src/model/pointer_targets.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

constexpr std::int64_t kKnobI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kKnobI32Min = std::numeric_limits<std::int32_t>::min();

// range - size, held at the i32 range as the record's fields are.
std::int64_t knob_travel(std::int32_t range, std::int32_t size) {
  // Subtracts in 64 bits, since a large range with a negative size would overflow 32.
  return std::clamp<std::int64_t>(std::int64_t{range} - size, kKnobI32Min, kKnobI32Max);
}

// The 16.16 width of one step: travel * 65536 / (steps - 1), at least 1. Only for steps >= 2 and a
// positive travel, where it stays below 2^47.
std::uint64_t knob_step_width(std::int64_t travel, std::int32_t steps) {
  // A travel of 100 with 5 steps gives 6553600 / 4 = 1638400, which is 25 pixels a step. The floor
  // of 1 keeps the width usable as a divisor when there are far more steps than pixels.
  const std::uint64_t scaled = static_cast<std::uint64_t>(travel) << 16;
  return std::max<std::uint64_t>(1, scaled / static_cast<std::uint64_t>(steps - 1));
}

// Returns the lowest free slot, so a released handle is the first to be given out again. The slot
// number is OR-ed in, so the base must have those low bits clear for every slot to get its own
// handle.
template <typename Map>
std::optional<ObjectHandle> first_free_family_handle(const Map& map, ObjectHandle first, std::int32_t slots) {
  for (std::int32_t slot = 0; slot < slots; ++slot) {
    const auto handle =
        static_cast<ObjectHandle>(static_cast<std::uint32_t>(first) | static_cast<std::uint32_t>(slot));
    if (!map.contains(handle)) return handle;
  }
  return std::nullopt;
}

}  // namespace

// NaN is caught first because it has no meaningful rounding; zero and negative sides become 1, so
// a knob's range is never empty.
std::int32_t knob_axis_size(float side) {
  if (std::isnan(side)) return 1;
  return std::max(1, rounded_saturating_i32(side));
}

// The highest logical value: a pixel travel without steps, otherwise a step index. Travel 100 with
// 5 steps gives 6553600 / 1638400 = 4, so the values run from 0 to 4.
std::int32_t knob_axis_limit(std::int32_t range, std::int32_t size, std::int32_t steps) {
  if (range <= size) return 0;
  const std::int64_t travel = knob_travel(range, size);
  if (steps <= 0) return static_cast<std::int32_t>(travel);
  if (steps == 1) return 0;
  const std::uint64_t scaled = static_cast<std::uint64_t>(travel) << 16;
  // The width was rounded down, so with very many steps the quotient can exceed steps - 1; the cap
  // keeps the cast in range.
  return static_cast<std::int32_t>(std::min<std::uint64_t>(scaled / knob_step_width(travel, steps), kKnobI32Max));
}

// 0 means there is no step to take: free movement, a single step, or a knob that fills its range.
std::uint64_t knob_axis_step(std::int32_t range, std::int32_t size, std::int32_t steps) {
  if (steps <= 1 || range <= size) return 0;
  return knob_step_width(knob_travel(range, size), steps);
}

// Without steps the logical value already is the pixel offset and comes back unchanged, even when
// the range is no larger than the size. The logical value is not checked against `knob_axis_limit`
// here.
std::int32_t knob_axis_offset(std::int32_t range, std::int32_t size, std::int32_t steps, std::int32_t logical) {
  if (steps <= 0) return logical;
  if (steps == 1 || range <= size) return 0;
  // The extra 1 makes up for the width being rounded down. Travel 100 with 4 steps has width
  // 2184533; three of them make 6553599, which shifts to 99, while 3 * 2184534 = 6553602 reaches
  // the full 100.
  const std::uint64_t step = knob_step_width(knob_travel(range, size), steps) + 1;
  // Up to 2^47 times 2^31: the product needs more than 64 bits before the shift brings it back.
  const __int128 offset = (static_cast<__int128>(step) * logical) >> 16;
  return static_cast<std::int32_t>(std::clamp<__int128>(offset, kKnobI32Min, kKnobI32Max));
}

std::optional<ObjectHandle> first_free_knob_handle(const std::map<ObjectHandle, KnobObject>& knobs) {
  return first_free_family_handle(knobs, kFirstKnobHandle, kKnobSlots);
}

std::optional<ObjectHandle> first_free_group_handle(const std::map<ObjectHandle, GroupObject>& groups) {
  return first_free_family_handle(groups, kFirstGroupHandle, kGroupSlots);
}

// An empty handle passes straight through, so the result of a free-slot search can be given
// directly. The target is not validated here; `create_knob_for_script` does that before calling.
std::optional<ObjectHandle> create_knob_object(RuntimeState& runtime, GraphNeighbours& neighbours,
                                               std::optional<ObjectHandle> handle, ObjectHandle target) {
  if (!handle) return std::nullopt;
  GraphState& graph = runtime.graph;
  std::pair<float, float> base;
  if (const std::optional<IntPoint> position = object_position(graph, target))
    base = {static_cast<float>(position->x), static_cast<float>(position->y)};
  else
    base = object_layer_origin(graph, target);
  const ObjectExtent size = neighbours.input->find_knob(runtime, target);

  KnobObject knob;
  knob.target = target;
  knob.base_x = base.first;
  knob.base_y = base.second;
  knob.range_x = knob_axis_size(size.width);
  knob.range_y = knob_axis_size(size.height);
  graph.knobs.insert_or_assign(*handle, knob);
  ++graph.object_set_changes;

  ensure_object_node(graph, *handle, GraphObjectKind::Knob);
  graph.enabled_flags.insert_or_assign(*handle, 1);
  // The knob is enabled for use but not drawn itself.
  graph.draw_enabled_flags.insert_or_assign(*handle, 0);
  assign_kind_order(graph, *handle, GraphObjectKind::Knob);
  DisplayObject& own = display_object_entry(graph, *handle);
  // Looked up without inserting, so a target without a display object does not gain one; the knob
  // then keeps its defaults here, while its node still gets the base position below.
  if (const auto target_object = graph.display_objects.find(target); target_object != graph.display_objects.end()) {
    own.priority = target_object->second.priority;
    own.blend_mode = target_object->second.blend_mode;
    own.transparency = target_object->second.transparency;
    own.position = {rounded_saturating_i32(knob.base_x), rounded_saturating_i32(knob.base_y)};
  }
  set_node_position(graph, *handle, knob.base_x, knob.base_y);
  // Comes last because it is handed only the handle and has to find the record, node and position
  // already stored.
  neighbours.input->knob_scroll_to(runtime, *handle);
  return handle;
}

// The order of the checks decides which message a script sees when several apply. The free handle
// is only looked up at first; it is not taken until `create_knob_object` stores the record, so a
// later refusal uses up no slot.
std::expected<ObjectHandle, std::string> create_knob_for_script(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                                ObjectHandle target) {
  GraphState& graph = runtime.graph;
  if (graph.owners.contains(target)) return std::unexpected(std::string(kTargetHasOwnerMessage));
  const std::optional<ObjectHandle> handle = first_free_knob_handle(graph.knobs);
  if (!handle) return std::unexpected(std::string(kNoMoreKnobsMessage));
  if (!is_known_handle(runtime, neighbours, target)) return std::unexpected(std::string(kInvalidTargetMessage));
  const std::uint8_t kind = node_kind(graph, target);
  if (kind == static_cast<std::uint8_t>(GraphObjectKind::Knob) || kind == static_cast<std::uint8_t>(GraphObjectKind::Group))
    return std::unexpected(std::string(kVirtualTargetMessage));
  create_knob_object(runtime, neighbours, handle, target);
  // Registering for the pointer happens only on this path; `create_knob_object` alone does not do
  // it.
  register_pointer_target(graph, *handle);
  return *handle;
}

std::optional<ObjectHandle> create_group_object(RuntimeState& runtime, std::optional<ObjectHandle> handle) {
  if (!handle) return std::nullopt;
  GraphState& graph = runtime.graph;
  graph.groups.insert_or_assign(*handle, GroupObject{});
  ensure_object_node(graph, *handle, GraphObjectKind::Group);
  graph.enabled_flags.insert_or_assign(*handle, 1);
  graph.draw_enabled_flags.insert_or_assign(*handle, 0);
  assign_kind_order(graph, *handle, GraphObjectKind::Group);
  // Called only for its side effect of inserting a default display object.
  display_object_entry(graph, *handle);
  ++graph.object_set_changes;
  return handle;
}

// An owner can be something other than a group, so the link alone is not enough: the owner must
// also have a group record.
std::optional<ObjectHandle> owner_group_of(const GraphState& graph, ObjectHandle object) {
  const auto owner = graph.owners.find(object);
  if (owner == graph.owners.end() || !graph.groups.contains(owner->second)) return std::nullopt;
  return owner->second;
}

std::expected<void, std::string> add_group_member(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                  ObjectHandle group, ObjectHandle member, std::int32_t x,
                                                  std::int32_t y) {
  GraphState& graph = runtime.graph;
  const auto record = graph.groups.find(group);
  if (record == graph.groups.end()) return std::unexpected(std::string(kInvalidGroupMessage));
  if (!is_known_handle(runtime, neighbours, member))
    return std::unexpected(std::string(kInvalidObjectHandleMessage));
  if (member == group) return std::unexpected(std::string(kGroupItselfMessage));
  // Also refuses a member that is already in this same group, so its offset cannot be changed by
  // adding it again.
  if (graph.owners.contains(member)) return std::unexpected(std::string(kTargetHasOwnerMessage));
  record->second.members.insert_or_assign(member, IntPoint{x, y});
  graph.owners.insert_or_assign(member, group);
  ensure_object_node_by_handle(graph, member);
  set_object_parent(graph, member, group);
  const IntPoint at = object_effective_position(graph, group).value_or(IntPoint{});
  // The class move takes absolute pixels and the node takes the offset from its parent: a group at
  // (100, 50) and an offset of (10, 5) give (110, 55) here and (10, 5) in the node. The node is
  // written last so that it ends up with the offset whatever the class move stored.
  set_object_position_by_class(runtime, neighbours, member, saturating_add_i32(at.x, x), saturating_add_i32(at.y, y));
  set_node_position(graph, member, static_cast<float>(x), static_cast<float>(y));
  return {};
}

// Drops only the entry in the member list and hands back its offset; the owner link and the node's
// parent are left for the caller.
std::optional<IntPoint> remove_group_member(GraphState& graph, ObjectHandle group, ObjectHandle member) {
  const auto record = graph.groups.find(group);
  if (record == graph.groups.end()) return std::nullopt;
  const auto entry = record->second.members.find(member);
  if (entry == record->second.members.end()) return std::nullopt;
  const IntPoint offset = entry->second;
  record->second.members.erase(entry);
  return offset;
}

bool release_group_object(GraphState& graph, ObjectHandle group) {
  const auto record = graph.groups.find(group);
  if (record == graph.groups.end()) return false;
  // Moved out first, because erasing the record would destroy the list the loop needs.
  const std::map<ObjectHandle, IntPoint> members = std::move(record->second.members);
  graph.groups.erase(record);
  for (const auto& [member, offset] : members) {
    // The owner link and the parent are tested separately, so a member that has since been
    // attached elsewhere keeps its new link. The group's own node, flags and display object are
    // not removed here.
    if (const auto owner = graph.owners.find(member); owner != graph.owners.end() && owner->second == group)
      graph.owners.erase(owner);
    if (node_parent(graph, member) == group) set_object_parent(graph, member, kRootHandle);
  }
  return true;
}

// Later entries move down by one: removing position 1 from A, B, C leaves C at position 1. A loop
// that removes several entries must allow for that shift.
bool remove_watched_knob_at(std::deque<ObjectHandle>& watch_list, std::size_t position) {
  if (position >= watch_list.size()) return false;
  watch_list.erase(watch_list.begin() + static_cast<std::ptrdiff_t>(position));
  return true;
}

}  // namespace quillmere::app
