/*
 * Moves objects and applies the settings that spread over a subtree. set_object_position_by_class
 * chooses one of three routes: a display record with a background class goes to move_background, a
 * landscape node to move_landscape, and the rest to move_with_slaves. The ordinary route works
 * with two kinds of point at once, absolute screen pixels for the input service and
 * master-relative offsets for the nodes, and it takes the offsets from wherever the owner relation
 * keeps them. The subtree setters write into the display records and then bring the cached images
 * into line with them.
 */
#include "quillmere-app/graph/src/model/placement.hpp"

#include <utility>
#include <vector>

#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/vm_effects.hpp"
#include "quillmere-app/graph/src/model/background_state.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/src/model/visited_handles.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

// Whole pixels as signed 16.16, wrapping as the 32-bit field does.
std::int32_t to_fixed(std::int32_t pixels) {
  // The shift is done on the unsigned value so that negative and large pixels simply wrap: -1
  // becomes 0xFFFF0000, which is -1.0 in 16.16, while 40000 no longer fits and reads back as
  // -25536.0.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(pixels) << 16);
}

// A background moves by its class; `record` has a background part.
void move_background(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle object, DisplayObject& record,
                     std::int32_t x, std::int32_t y) {
  // The caller has already checked that the background part exists; this dereference relies on it.
  BackgroundState& state = *record.background;
  const std::optional<BackgroundState::ClassPosition> position =
      class_position_rule(runtime.display, state.background_class, x, y);
  // A refused point leaves before the first write, so neither the stored position nor the picture
  // changes.
  if (!position) return;
  // Stored ahead of the switch so that the rebuild calls below run with the new point already in
  // the state.
  state.class_position = *position;
  GraphState& graph = runtime.graph;
  EffectsService& effects = *neighbours.effects;
  switch (state.background_class) {
    case GraphObjectKind::BackS: refresh_quad_background(runtime, object, x, y); break;
    case GraphObjectKind::BackF:
      // The primary is drawn at minus its source offset; the mask follows through the class position.
      if (const auto entry = graph.image_cache.find(object); entry != graph.image_cache.end()) {
        // Widened to 64 bits before the negation because the lowest 32-bit integer has no positive
        // counterpart.
        entry->second.x = static_cast<float>(-std::int64_t{x});
        entry->second.y = static_cast<float>(-std::int64_t{y});
      }
      (void)refresh_object_image(runtime, neighbours, object);
      break;
    case GraphObjectKind::BackRpl: (void)render_vm_effect_object(runtime, neighbours, object); break;
    case GraphObjectKind::BackMl: {
      // The 16.16 fields take the whole pixels unscaled, as the multi-layer calls read them.
      record.fixed_position[0] = x;
      record.fixed_position[1] = y;
      BackMlState& backml = graph.backml;
      backml.anchor = {x, y};
      // The shared anchor above is set in any case; a layer's own anchor moves only while the
      // selected index names an existing layer.
      if (backml.selected_layer < backml.layers.size()) backml.layers[backml.selected_layer].anchor = {x, y};
      effects.render_backml_layers(runtime);
      break;
    }
    // BackStr arrives here: its point is accepted and stored above, and only the effect call after
    // the switch acts on it.
    default: break;
  }
  effects.render_background_effect(runtime, object);
}

void move_landscape(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle object, std::int32_t x,
                    std::int32_t y) {
  GraphState& graph = runtime.graph;
  // The landscape record takes the point in whole pixels and the display record takes the same
  // point in 16.16, so x = 10 is stored as 10 here and as 655360 below.
  if (const auto landscape = graph.landscapes.find(object); landscape != graph.landscapes.end()) {
    landscape->second.x = x;
    landscape->second.y = y;
  }
  DisplayObject& record = display_object_entry(graph, object);
  record.fixed_position[0] = to_fixed(x);
  record.fixed_position[1] = to_fixed(y);
  neighbours.input->knob_base_moved(runtime, object, static_cast<float>(x), static_cast<float>(y));
}

// Where a slave sits relative to `master`: its member offset when the master is a group listing it, its
// attachment offset when it is attached to the master, its anchor offset when it is a window anchored to
// the master, else its node's position; (0, 0) without any of these.
IntPoint slave_local_offset(const GraphState& graph, ObjectHandle master, ObjectHandle slave) {
  // The first source that matches wins. A group that does not list the slave falls through to the
  // later sources instead of ending the search.
  if (const auto group = graph.groups.find(master); group != graph.groups.end())
    if (const auto member = group->second.members.find(slave); member != group->second.members.end())
      return member->second;
  if (const auto owner = graph.owners.find(slave); owner != graph.owners.end() && owner->second == master)
    if (const auto vectors = graph.object_vectors.find(slave); vectors != graph.object_vectors.end())
      return {vectors->second.attachment_offset[0], vectors->second.attachment_offset[1]};
  if (const auto window = graph.windows.find(slave);
      window != graph.windows.end() && window->second.anchor_kind == 1 && window->second.anchor == master)
    return {rounded_saturating_i32(window->second.anchor_offset_x),
            rounded_saturating_i32(window->second.anchor_offset_y)};
  if (const auto node = graph.objects.nodes.find(slave); node != graph.objects.nodes.end())
    return {rounded_saturating_i32(node->second.x), rounded_saturating_i32(node->second.y)};
  return {};
}

// The moved object's offset to its owner, stored where its owner keeps it; none without an owner whose
// position is known.
std::optional<IntPoint> record_owner_offset(GraphState& graph, ObjectHandle object, std::int32_t x, std::int32_t y) {
  const auto owner = graph.owners.find(object);
  if (owner == graph.owners.end()) return std::nullopt;
  const std::optional<IntPoint> master = object_position(graph, owner->second);
  if (!master) return std::nullopt;
  // With the owner at (100, 50), moving the object to (130, 40) gives the offset (30, -10). The
  // subtraction wraps, as the addition in move_with_slaves does, so the two cancel out even at the
  // ends of the range.
  const IntPoint offset{wrapping_sub_i32(x, master->x), wrapping_sub_i32(y, master->y)};
  const auto group = graph.groups.find(owner->second);
  // Group membership is tried before the attachment, the same order slave_local_offset reads in,
  // so the owner's next move finds the offset written here. With neither record the offset is
  // still returned, and the caller puts it into the node.
  if (group != graph.groups.end() && group->second.members.contains(object)) {
    group->second.members[object] = offset;
  } else if (const auto vectors = graph.object_vectors.find(object); vectors != graph.object_vectors.end()) {
    vectors->second.attachment_offset = {offset.x, offset.y};
  }
  return offset;
}

// Walks the slaves with an explicit stack, a master before its slaves. Moving the object to (100,
// 50) sends a slave with offset (30, -10) to (130, 40), and that slave's own slave with offset (5,
// 5) to (135, 45).
void move_with_slaves(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle object, std::int32_t x,
                      std::int32_t y) {
  GraphState& graph = runtime.graph;
  struct Item {
    ObjectHandle object;
    std::int32_t x, y;
    std::optional<IntPoint> local;  // the node position a slave takes
  };
  // The moved object's new offset is recorded before the walk starts, and it becomes the local
  // position of the first item.
  std::vector<Item> stack{{object, x, y, record_owner_offset(graph, object, x, y)}};
  VisitedHandles visited;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    // The check is made when an item is taken off the stack, not when it is pushed, so an object
    // reached by two paths may wait there twice but is moved once. This is also what ends a
    // looping owner map.
    if (!visited.insert(item.object)) continue;
    const std::vector<ObjectHandle> slaves = slave_objects(graph, item.object);
    std::vector<IntPoint> locals;
    locals.reserve(slaves.size());
    // All offsets are collected before this item is announced or its node written, so they are the
    // ones that held before the move.
    for (ObjectHandle slave : slaves) locals.push_back(slave_local_offset(graph, item.object, slave));
    neighbours.input->knob_base_moved(runtime, item.object, static_cast<float>(item.x), static_cast<float>(item.y));
    // The node takes the master-relative point, while the input service was given the absolute
    // one; swapping them would add the master's position twice.
    if (item.local)
      set_node_position(graph, item.object, static_cast<float>(item.local->x), static_cast<float>(item.local->y));
    for (std::size_t i = 0; i < slaves.size(); ++i)
      stack.push_back({slaves[i], wrapping_add_i32(item.x, locals[i].x), wrapping_add_i32(item.y, locals[i].y), locals[i]});
  }
}

}  // namespace

std::optional<BackgroundState::ClassPosition> class_position_rule(const DisplayState& display,
                                                                 GraphObjectKind background_class, std::int32_t x,
                                                                 std::int32_t y) {
  // Tag 0 marks a class that keeps no position.
  const std::int32_t tag = class_position_tag(background_class);
  if (tag == 0) return std::nullopt;
  // Both far edges are included: with a logical width of 1280, x = 1280 is accepted and 1281 is
  // refused.
  if (background_class == GraphObjectKind::BackS &&
      (x < 0 || x > display.logical_width || y < 0 || y > display.logical_height))
    return std::nullopt;
  return BackgroundState::ClassPosition{tag, {x, y}};
}

void set_object_position_by_class(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle object,
                                  std::int32_t x, std::int32_t y) {
  GraphState& graph = runtime.graph;
  // The background test comes before the node kind, so an object with a current background class
  // takes the background route whatever its node says.
  if (const auto record = graph.display_objects.find(object);
      record != graph.display_objects.end() && record->second.background &&
      is_background_class(record->second.background->background_class)) {
    move_background(runtime, neighbours, object, record->second, x, y);
    return;
  }
  if (node_kind(graph, object) == static_cast<std::uint8_t>(GraphObjectKind::Landscape)) {
    move_landscape(runtime, neighbours, object, x, y);
    return;
  }
  move_with_slaves(runtime, neighbours, object, x, y);
}

void set_object_offsets(RuntimeState& runtime, ObjectHandle object, std::uint8_t call_number, std::int32_t x,
                        std::int32_t y) {
  // Checked before the loop, so an unknown number leaves no entry in the parameter maps.
  if (call_number != kSecondaryOffsetCall && call_number != kPrimaryOffsetCall) return;
  GraphState& graph = runtime.graph;
  for (ObjectHandle at : object_subtree(graph, object)) {
    DisplayObject& record = display_object_entry(graph, at);
    record.parameters.insert_or_assign(call_number, std::pair{x, y});
    (call_number == kSecondaryOffsetCall ? record.secondary_offset : record.primary_offset) = {x, y};
    // Setting one offset keeps the other: a primary of (10, 0) and a secondary of (5, 3) draw at
    // (15, 3). The sum is taken again on each call, so repeating a call does not accumulate.
    const auto total_x = static_cast<float>(saturating_add_i32(record.primary_offset.x, record.secondary_offset.x));
    const auto total_y = static_cast<float>(saturating_add_i32(record.primary_offset.y, record.secondary_offset.y));
    for (ObjectHandle layer : object_layers(graph, at)) {
      if (const auto entry = graph.image_cache.find(layer); entry != graph.image_cache.end()) {
        entry->second.draw_offset_x = total_x;
        entry->second.draw_offset_y = total_y;
      }
    }
  }
}

void set_object_mask_alpha(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle object,
                           std::int32_t value) {
  GraphState& graph = runtime.graph;
  // The whole subtree receives its alpha before the first rebuild, so no picture is rebuilt while
  // another object of the subtree still holds the old value.
  const std::vector<ObjectHandle> subtree = object_subtree(graph, object);
  for (ObjectHandle at : subtree) {
    DisplayObject& record = display_object_entry(graph, at);
    record.mask_alpha = value;
    record.mask_alpha_copy = value;
  }
  for (ObjectHandle at : subtree) (void)refresh_object_image(runtime, neighbours, at);
}

}  // namespace quillmere::app
