/*
 * Applies transparency and multiplier changes to an object and what hangs below it, then has the
 * pictures that depend on them rebuilt. Both transparency setters run through set_alpha, which
 * gathers the targets first and sends each down one path: the selected layer of a multi-layer
 * background, a transform sprite, a mode-1 sprite, or the plain stored transparency. The
 * multiplier setter walks the subtree alone, without that routing. The writes made here are
 * bracketed by two snapshots, so that the event can report the values on both sides.
 */
#include "quillmere-app/graph/src/model/alpha.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/vm_effects.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/sprite_mode1.hpp"
#include "quillmere-app/graph/src/model/sprite_mode56.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kTarget = "quillmere_app::graph::alpha";

AlphaSnapshot snapshot_of(const DisplayObject& object, std::int32_t value) {
  return {value, effective_transparency(object), effective_object_opacity(object)};
}

// An object without a record reports the neutral multiplier 256 here, where object_alpha_snapshot
// reports transparency 0; both mean an unchanged picture.
AlphaSnapshot multiplier_snapshot(const std::map<ObjectHandle, DisplayObject>& objects, ObjectHandle handle) {
  const auto it = objects.find(handle);
  if (it == objects.end()) return {256, 0, 1.0f};
  return snapshot_of(it->second, it->second.alpha_multiplier);
}

std::string optional_handle(std::optional<ObjectHandle> handle) {
  return handle ? std::to_string(*handle) : std::string("none");
}

void emit_alpha_event(std::string_view event, const GraphState& graph, ObjectHandle object, std::int32_t requested,
                      const AlphaSnapshot& before, const AlphaSnapshot& after) {
  // Leaves before the owner and parent lookups and the string building, so a change costs none of
  // that while Info logging is off.
  if (!platform::log::enabled(platform::log::Level::Info)) return;
  const auto owner = graph.owners.find(object);
  QM_INFO(kTarget,
          "{} object={} requested_alpha={} before=({}, {}, {}) after=({}, {}, {}) native_owner={} display_parent={}",
          event, object, requested, before.value, before.effective, before.opacity, after.value, after.effective,
          after.opacity, optional_handle(owner == graph.owners.end() ? std::nullopt : std::optional(owner->second)),
          optional_handle(node_parent(graph, object)));
}

// The target's transparency becomes the value, with the event.
void store_transparency(GraphState& graph, ObjectHandle target, std::int32_t value) {
  // Held by value and taken ahead of the write; a reference to the record would show the new
  // transparency on both sides of the event.
  const AlphaSnapshot before = object_alpha_snapshot(graph.display_objects, target);
  display_object_entry(graph, target).transparency = value;
  emit_alpha_event("GraphObjectBaseAlphaChanged", graph, target, value,
                   before, object_alpha_snapshot(graph.display_objects, target));
}

bool is_multi_layer_background(const GraphState& graph, ObjectHandle handle) {
  const auto it = graph.display_objects.find(handle);
  return it != graph.display_objects.end() && it->second.background &&
         it->second.background->background_class == GraphObjectKind::BackMl;
}

// A mode-1 sprite takes the value by its transition selector: -1, 0 and 3 as its transparency, 1 as its
// transition (the mixed picture is rebuilt), 2 as both, any other selector not at all.
void set_mode1_alpha(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle target, std::int32_t value,
                     bool tracked) {
  GraphState& graph = runtime.graph;
  // The caller has checked that the record exists; at() would throw without it.
  SpriteMode1Record& record = graph.mode1_records.at(target);
  const std::int32_t selector = record.transition_selector;
  // Selector 2 passes this test and the rebuild test below, so its transparency is already stored
  // when the transition is rendered. Selector 1 skips this block and leaves transparency and
  // record.alpha as they were.
  if (selector >= -1 && selector <= 3 && selector != 1) {
    store_transparency(graph, target, value);
    record.alpha = value;
  }
  const bool rebuild = selector == 1 || selector == 2;
  std::optional<std::string> key;
  if (rebuild) {
    // Must be stored before the render call, which is not handed the value and can only find it in
    // the record.
    record.transition_value = value;
    key = render_sprite_transition(runtime, neighbours, target);
  }
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls,
                        fmt::format("sprite mode1 #{} {}SetAlpha={} selector={} rebuild={} key={}", target,
                                    tracked ? "" : "raw ", value, selector, rebuild,
                                    key ? fmt::format("Some(\"{}\")", *key) : std::string("None")));
}

// Shared body of the plain and the tracked setter. The handle gets its node before the targets are
// gathered, and a target is handled by the first path that accepts it, so the generic rebuilds at
// the end run only for objects that no special path took.
void set_alpha(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle, std::int32_t value,
               bool tracked) {
  if (handle == kNoObject) return;
  GraphState& graph = runtime.graph;
  ensure_object_node(graph, handle, object_kind_of_handle(handle));
  // Tracked values may overshoot at the ends of an interpolation: -20 becomes 0 and 300 becomes
  // 256. Untracked values pass unchanged.
  const std::int32_t level = tracked ? std::clamp(value, 0, 256) : value;
  for (ObjectHandle target : object_alpha_targets(graph, handle)) {
    if (is_multi_layer_background(graph, target)) {
      BackMlState& backml = graph.backml;
      // Takes the raw value, not the clamped level. A selected index past the last layer stores
      // nothing, but the layers are still rendered.
      if (backml.selected_layer < backml.layers.size()) backml.layers[backml.selected_layer].blend_level = value;
      neighbours.effects->render_backml_layers(runtime);
      continue;
    }
    // A true answer means that the value was taken there, so neither the mode-1 path nor the plain
    // store may apply it again.
    if (set_transform_sprite_alpha(runtime, neighbours, target, level)) continue;
    if (graph.mode1_records.contains(target)) {
      set_mode1_alpha(runtime, neighbours, target, level, tracked);
      continue;
    }
    // Stored before the rebuilds, because refresh_object_image derives its level from the object's
    // record.
    store_transparency(graph, target, level);
    // Each rebuild acts on objects of its own kind only; their failures leave the last picture.
    (void)refresh_object_image(runtime, neighbours, target);
    (void)render_vm_effect_object(runtime, neighbours, target);
    neighbours.effects->render_background_effect(runtime, target);
    neighbours.effects->update_effector(runtime, target);
  }
}

}  // namespace

std::vector<ObjectHandle> object_alpha_targets(const GraphState& graph, ObjectHandle handle) {
  return object_subtree_and_knob_targets(graph, handle);
}

void set_object_alpha(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle, std::int32_t value) {
  set_alpha(runtime, neighbours, handle, value, false);
}

void set_object_alpha_tracked(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                              std::int32_t value) {
  set_alpha(runtime, neighbours, handle, value, true);
}

void set_object_alpha_multiplier(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                                 std::int32_t value) {
  if (handle == kNoObject) return;
  GraphState& graph = runtime.graph;
  // The list is fixed once and used by both loops: every multiplier in the subtree is written
  // before the first picture is rebuilt. Knob targets are not asked for here, unlike in set_alpha.
  const std::vector<ObjectHandle> targets = object_subtree(graph, handle);
  for (ObjectHandle target : targets) {
    const AlphaSnapshot before = multiplier_snapshot(graph.display_objects, target);
    display_object_entry(graph, target).alpha_multiplier = value;
    emit_alpha_event("GraphObjectAlphaMultiplierChanged", graph, target, value, before,
                     multiplier_snapshot(graph.display_objects, target));
  }
  // The multiplier changes the level every background picture is drawn with.
  for (ObjectHandle target : targets) {
    (void)refresh_object_image(runtime, neighbours, target);
    neighbours.effects->render_background_effect(runtime, target);
  }
}

// The lookup inserts a missing record, which is why the map is not const; object_alpha_snapshot
// reads without adding anything.
std::int32_t display_object_transparency(std::map<ObjectHandle, DisplayObject>& objects, ObjectHandle handle) {
  return objects[handle].transparency;
}

AlphaSnapshot object_alpha_snapshot(const std::map<ObjectHandle, DisplayObject>& objects, ObjectHandle handle) {
  const auto it = objects.find(handle);
  if (it == objects.end()) return {0, 0, 1.0f};
  return snapshot_of(it->second, it->second.transparency);
}

}  // namespace quillmere::app
