/*
 * Applies 16.16 positions, a shared vector and a fixed parameter to an object and the slaves below
 * it, storing the values before geometry or pictures are refreshed from them. A position spreads
 * as a displacement worked out master by master on an explicit stack, while the other two write
 * one value over the whole subtree. The whole-pixel move instead updates one object's own records.
 * The load hold is separate: its deadline lives in the graph state between asks, so asking changes
 * state.
 */
#include "quillmere-app/graph/src/model/fixed_position.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/background_state.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/placement.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/src/model/visited_handles.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-app/system/src/native_input.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kFixedPositionTarget = "quillmere_app::graph::fixed_position";
constexpr std::uint32_t kFixedParameterEntry = 0x35;

using FixedPoint = std::array<std::int32_t, 3>;

// Adds half a pixel and clears the fraction, unsigned so that the sum wraps instead of overflowing
// a signed integer. 0x00018000 (1.5) gives 0x00020000 and 0x00017FFF gives 0x00010000; -0x8000
// (-0.5) gives 0.
std::int32_t snap_to_pixel(std::int32_t value) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(value) + 0x8000u) & 0xFFFF0000u);
}


// One object of a fixed-position move: steps 2..6 for `handle`; answers the slaves with their new positions.
struct FixedMove {
  ObjectHandle handle;
  FixedPoint at;
};
// The slaves' moves are returned, not carried out, so the caller controls the order. They use the
// snapped position: a master going from 1.0 to 2.5 with snap on lands on 3.0, so a slave at 0.5 is
// sent to 2.5.
std::vector<FixedMove> place_fixed(RuntimeState& runtime, GraphNeighbours& neighbours, const FixedMove& move) {
  GraphState& graph = runtime.graph;
  auto [x, y, z] = move.at;
  std::int32_t class_flag = 0;
  FixedPoint old{};
  // Without a record there is no snap and the old position counts as zero, so the slaves shift by
  // the full new position.
  if (const auto record = graph.display_objects.find(move.handle); record != graph.display_objects.end()) {
    const auto [snap, snap_mode] = record->second.pixel_snap;
    if (snap != 0 && (z == 0 || snap_mode == 1)) {
      x = snap_to_pixel(x);
      y = snap_to_pixel(y);
    }
    class_flag = record->second.class_position_flag;
    old = record->second.fixed_position;
  }
  // Has to come before the new position is stored below: a slave that is also its own master in a
  // loop would otherwise start from the value just written.
  const std::vector<ObjectHandle> slaves = slave_objects(graph, move.handle);
  std::vector<FixedMove> moved;
  moved.reserve(slaves.size());
  for (ObjectHandle slave : slaves) {
    const auto record = graph.display_objects.find(slave);
    const FixedPoint from = record != graph.display_objects.end() ? record->second.fixed_position : FixedPoint{};
    moved.push_back({slave,
                     {wrapping_add_i32(from[0], wrapping_sub_i32(x, old[0])),
                      wrapping_add_i32(from[1], wrapping_sub_i32(y, old[1])),
                      wrapping_add_i32(from[2], wrapping_sub_i32(z, old[2]))}});
  }
  graph.object_vectors[move.handle].fixed_position = {x, y, z};
  // Creates the record when absent, which gives the next move an old position to measure its
  // displacement from.
  display_object_entry(graph, move.handle).fixed_position = {x, y, z};
  // The shift drops the fraction towards minus infinity: 2.5 becomes 2, and an unsnapped -0.5
  // becomes -1.
  if (class_flag != 0) set_object_position_by_class(runtime, neighbours, move.handle, x >> 16, y >> 16);
  refresh_sprite_geometry(runtime, neighbours, move.handle);
  return moved;
}

}  // namespace

void set_object_position(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle, std::int32_t x,
                         std::int32_t y, std::int32_t z) {
  // Depth first, each slave's subtree before the next slave, as a recursion would; the visited set ends a
  // loop of owners after every object of it moved once.
  std::vector<FixedMove> stack{{handle, {x, y, z}}};
  VisitedHandles visited;
  while (!stack.empty()) {
    // A copy, because the pop and the later insert would leave a reference into the stack
    // dangling.
    const FixedMove move = stack.back();
    stack.pop_back();
    if (!visited.insert(move.handle)) continue;
    // Slaves pass this check too; an unknown one is skipped and its own slaves are not reached
    // through it.
    if (!is_known_handle(runtime, neighbours, move.handle)) continue;
    std::vector<FixedMove> slaves = place_fixed(runtime, neighbours, move);
    // Pushed in reverse so that the first slave ends on top: for slaves A and B the stack receives
    // B, then A, and A's subtree is done before B is popped.
    stack.insert(stack.end(), slaves.rbegin(), slaves.rend());
  }
}

void set_object_primary_vector(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                               std::int32_t x, std::int32_t y, std::int32_t z) {
  if (!is_known_handle(runtime, neighbours, handle)) return;
  GraphState& graph = runtime.graph;
  const std::vector<ObjectHandle> subtree = object_subtree(graph, handle);
  // The whole subtree gets the vector before the first refresh, so no refresh meets a relative
  // that still has the old one.
  for (ObjectHandle at : subtree) graph.object_vectors[at].primary = {x, y, z};
  // Slaves before their masters, as the recursion finishes them.
  for (auto at = subtree.rbegin(); at != subtree.rend(); ++at) refresh_sprite_geometry(runtime, neighbours, *at);
}

// Works in passes: the values are stored for the whole subtree, then pictures are rebuilt, then
// the transform sprites' geometry is refreshed. There is no known-handle check here, and a target
// without a display object gets one.
void set_object_fixed_parameter(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                                std::int32_t value) {
  GraphState& graph = runtime.graph;
  const std::vector<ObjectHandle> targets = object_subtree(graph, handle);
  std::vector<ObjectHandle> transform_sprites;
  for (ObjectHandle at : targets) {
    DisplayObject& record = display_object_entry(graph, at);
    record.parameters.insert_or_assign(kFixedParameterEntry, std::pair{value, 0});
    record.fixed_parameter = value;
    const SpriteModeAnswer mode = sprite_object_mode(graph, at);
    if (!mode.sprite || (mode.mode != 5 && mode.mode != 6)) continue;
    transform_sprites.push_back(at);
    const std::string prefix = mode.mode == 5 ? "mode5" : "mode6";
    // A sprite that lacks the property keeps its transition value. The whole part is taken by
    // shifting, so 0x00028000 stores 2 and -0x8000 stores -1.
    if (const auto selector = record.properties.find(prefix + "-secondary-parameter");
        selector != record.properties.end() && selector->second == 3) {
      record.properties.insert_or_assign(prefix + "-transition-current", value >> 16);
      QM_INFO(kFixedPositionTarget, "GraphUpdateSpriteTransitionFromFixedParameter sprite={} value={}", at,
              value >> 16);
    }
  }
  EffectsService& effects = *neighbours.effects;
  for (ObjectHandle at : targets) {
    (void)refresh_object_image(runtime, neighbours, at);
    effects.build_sprite_mask(runtime, at);
    effects.update_effector(runtime, at);
    if (node_kind(graph, at) == static_cast<std::uint8_t>(GraphObjectKind::BackMl)) effects.render_backml_layers(runtime);
  }
  for (ObjectHandle sprite : transform_sprites) refresh_sprite_geometry(runtime, neighbours, sprite);
}

void move_object_to(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle, std::int32_t x,
                    std::int32_t y) {
  set_object_position_by_class(runtime, neighbours, handle, x, y);
  GraphState& graph = runtime.graph;
  // Looked up after the class move, so a record that move may have added or changed is the one
  // seen here.
  const auto record = graph.display_objects.find(handle);
  if (record != graph.display_objects.end() && record->second.background &&
      is_background_class(record->second.background->background_class))
    return;
  const std::uint8_t kind = node_kind(graph, handle);
  if (kind == static_cast<std::uint8_t>(GraphObjectKind::Landscape)) return;
  if (record != graph.display_objects.end()) record->second.position = {x, y};
  if (kind != static_cast<std::uint8_t>(GraphObjectKind::Sprite)) return;
  // An owned sprite's node is left alone: for a group member, `add_group_member` stores the offset
  // inside the group there, which absolute pixels would overwrite.
  if (!graph.owners.contains(handle)) set_node_position(graph, handle, static_cast<float>(x), static_cast<float>(y));
  if (const auto entry = graph.image_cache.find(handle); entry != graph.image_cache.end()) {
    entry->second.x = static_cast<float>(x);
    entry->second.y = static_cast<float>(y);
  }
}

bool pending_hold_deadline(RuntimeState& runtime, InputService& input) {
  // The gate is sampled on every ask, whatever the window says.
  const bool gate = host_query_configured_input_gate(runtime, input);
  GraphState& graph = runtime.graph;
  const std::uint64_t now = runtime.frame.graph_clock;
  if (graph.load_hold_ms != 0) {
    if (!graph.load_hold_deadline) {
      // A negative length counts as 0: the first ask still answers open, and the next one is
      // already past the deadline.
      const auto length = static_cast<std::uint64_t>(std::max(graph.load_hold_ms, 0));
      // The sum is held at the largest clock value instead of wrapping to a deadline in the past.
      // With the clock at 1000 and a length of 500 the deadline is 1500: an ask at 1499 is inside,
      // one at 1500 is not.
      graph.load_hold_deadline =
          now > std::numeric_limits<std::uint64_t>::max() - length ? std::numeric_limits<std::uint64_t>::max() : now + length;
      return true;
    }
    if (now < *graph.load_hold_deadline) return true;
  }
  // Past the deadline an open gate keeps the answer open and leaves the old deadline in place, so
  // no new window starts until an ask has answered closed.
  if (gate) return true;
  graph.load_hold_deadline.reset();
  return false;
}

}  // namespace quillmere::app
