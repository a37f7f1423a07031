#include "quillmere-app/graph/src/model/alpha.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kTarget = "quillmere_app::graph::alpha";

AlphaSnapshot snapshot_of(const DisplayObject& object, std::int32_t value) {
  return {value, effective_transparency(object), effective_object_opacity(object)};
}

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

// Sprites whose alpha routing belongs to a mode not built yet: modes 5 and 6, and sprites with a mode-1
// record.
std::optional<std::int32_t> unbuilt_alpha_mode(const GraphState& graph, ObjectHandle handle) {
  const SpriteModeAnswer mode = sprite_object_mode(graph, handle);
  if (mode.sprite && (mode.mode == 5 || mode.mode == 6)) return mode.mode;
  if (graph.mode1_records.contains(handle)) return 1;
  return std::nullopt;
}

void set_alpha(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle, std::int32_t value,
               bool tracked) {
  if (handle == kNoObject) return;
  GraphState& graph = runtime.graph;
  ensure_object_node(graph, handle, object_kind_of_handle(handle));
  const std::int32_t level = tracked ? std::clamp(value, 0, 256) : value;
  for (ObjectHandle target : object_alpha_targets(graph, handle)) {
    if (is_multi_layer_background(graph, target)) {
      BackMlState& backml = graph.backml;
      if (backml.selected_layer < backml.layers.size()) backml.layers[backml.selected_layer].blend_parameter = value;
      neighbours.effects->render_backml_layers(runtime);
      continue;
    }
    if (const std::optional<std::int32_t> mode = unbuilt_alpha_mode(graph, target)) {
      neighbours.notice->warn_once("sprite modes 1, 5 and 6",
                                   fmt::format("an alpha change of a mode-{} sprite set its transparency only", *mode));
      store_transparency(graph, target, level);
      continue;
    }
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

std::int32_t display_object_transparency(std::map<ObjectHandle, DisplayObject>& objects, ObjectHandle handle) {
  return objects[handle].transparency;
}

AlphaSnapshot object_alpha_snapshot(const std::map<ObjectHandle, DisplayObject>& objects, ObjectHandle handle) {
  const auto it = objects.find(handle);
  if (it == objects.end()) return {0, 0, 1.0f};
  return snapshot_of(it->second, it->second.transparency);
}

}  // namespace quillmere::app
