/*
 * Makes, checks, reconfigures and destroys graph objects, whose state is spread over many maps
 * keyed by one handle. Creation takes the first free handle of a family and fills in its node,
 * flags, layer set and display record; destruction walks the maps again and takes out what the
 * handle and its layers left there. Between the two, the current object can be rebuilt for another
 * background class, and call arguments are kept as named properties for later reading. A free
 * handle is one that the known-handle test finds nowhere, so records that destruction leaves
 * behind in the maps it consults would keep a handle from being reused.
 */
#include "quillmere-app/graph/src/model/display_object.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillmere-app/graph/src/model/background_state.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/pointer_targets.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

namespace {

// The kinds of derived pictures whose number is an object handle. Bitmap-number kinds ("bitmap",
// "movie", "priority-bitmap", "color-replace", "rgb") and the multi-layer background's layer index
// ("backml") are not objects.
constexpr std::array<std::string_view, 17> kObjectImageKinds = {
    "sprite",     "sprite-mode5", "sprite-mode5-raster", "sprite-mode6", "sprite-mask",      "sprite-filter",
    "transition", "masked-node",  "vm-effect",           "backf",        "background-effect", "filter",
    "effector",   "map",          "landscape",           "particle",     "surface"};

// Function 0x1A with index 2 gives "target-90-1A-arg-2". The writer and the reader of call
// arguments both build their keys here, so the two always agree.
std::string call_arg_key(std::uint8_t function, std::size_t index) {
  return fmt::format("target-90-{:02X}-arg-{}", function, index);
}

// Tells whether an entry was there. Callers gather the answers with `|=`, which does not
// short-circuit, so each erase runs even after an earlier one has succeeded.
template <typename Map>
bool erase_key(Map& map, ObjectHandle handle) {
  return map.erase(handle) > 0;
}

}  // namespace

// Creates a default record for a handle without one, which also makes that handle pass the test in
// `require_object_node`.
DisplayObject& display_object_entry(GraphState& graph, ObjectHandle handle) {
  return graph.display_objects[handle];
}

std::set<ObjectHandle>& attachment_list_entry(GraphState& graph, ObjectHandle handle) {
  return graph.layer_sets[handle];
}

std::vector<std::uint64_t>& vm_handle_list_entry(GraphState& graph, ObjectHandle handle) {
  return graph.vm_handle_lists[handle];
}

// The display record and the draw flag are not consulted, so a handle that has only those counts
// as free for `create_display_object`.
bool is_known_handle(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle) {
  const GraphState& g = runtime.graph;
  return g.objects.nodes.contains(handle) || g.bitmap_slots.contains(handle) || g.image_cache.contains(handle) ||
         g.layer_sets.contains(handle) || g.enabled_flags.contains(handle) || g.windows.contains(handle) ||
         neighbours.messages->has_bitmap_text_record(runtime, handle) || g.knobs.contains(handle) ||
         g.groups.contains(handle) || g.effectors.contains(handle) || g.landscapes.contains(handle) ||
         runtime.input.title_controls.contains(handle);
}

// Tries the slots in ascending order, so the lowest free handle is taken and a destroyed one can
// come back. Answers 0 when each slot of the family is in use.
ObjectHandle create_display_object(RuntimeState& runtime, GraphNeighbours& neighbours, DisplayFamily family,
                                   GraphObjectKind kind, std::int32_t mode) {
  for (std::int32_t slot = 0; slot < family.count; ++slot) {
    // The slot is or-ed into the base, which gives distinct handles only while the base has those
    // low bits clear: base 0x1000 and slot 3 give 0x1003.
    const auto handle = static_cast<ObjectHandle>(static_cast<std::uint32_t>(family.base) |
                                                  static_cast<std::uint32_t>(slot));
    if (is_known_handle(runtime, neighbours, handle)) continue;
    GraphState& graph = runtime.graph;
    ensure_object_node(graph, handle, kind);
    graph.enabled_flags.insert_or_assign(handle, 1);
    // A new object is enabled but not drawn; the flag maps and the display record below hold the
    // same pair of values and are set together.
    graph.draw_enabled_flags.insert_or_assign(handle, 0);
    // Called for its side effect: the empty layer set it creates is one of the records that mark
    // the handle as known.
    attachment_list_entry(graph, handle);
    DisplayObject& object = display_object_entry(graph, handle);
    object.properties.insert_or_assign("target-class", family.target_class);
    object.properties.insert_or_assign("target-object-mode", mode);
    object.enabled = 1;
    object.draw_enabled = 0;
    assign_kind_order(graph, handle, kind);
    return handle;
  }
  return 0;
}

bool is_object_of_class(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                        DisplayFamily family) {
  // In unsigned arithmetic a handle below the base wraps to a large value, so one comparison
  // rejects both sides of the range: handle 0x0FFF with base 0x1000 gives 0xFFFFFFFF.
  const std::uint32_t slot = static_cast<std::uint32_t>(handle) - static_cast<std::uint32_t>(family.base);
  if (slot >= static_cast<std::uint32_t>(family.count)) return false;
  if (!is_known_handle(runtime, neighbours, handle)) return false;
  const auto it = runtime.graph.display_objects.find(handle);
  // An object without a display record or without a recorded class is accepted on its handle range
  // alone; only a recorded class that differs is refused.
  if (it == runtime.graph.display_objects.end()) return true;
  const auto property = it->second.properties.find("target-class");
  return property == it->second.properties.end() || property->second == family.target_class;
}

bool release_display_object(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                            DisplayFamily family) {
  if (!is_object_of_class(runtime, neighbours, handle, family)) return false;
  // The motion is erased only after the class check has passed, so a handle of another family
  // keeps its own.
  runtime.graph.motions.erase(handle);
  return destroy_object(runtime, neighbours, handle);
}

std::expected<void, std::string> require_object_node(RuntimeState& runtime, ObjectHandle handle) {
  GraphState& g = runtime.graph;
  if (g.objects.nodes.contains(handle)) return {};
  // A handle that has one of these records but no node gets its node made now. A bitmap slot, a
  // text record or a title control does not count here, although `is_known_handle` accepts them.
  const bool known = g.display_objects.contains(handle) || g.enabled_flags.contains(handle) ||
                     g.draw_enabled_flags.contains(handle) || g.layer_sets.contains(handle) ||
                     g.image_cache.contains(handle) || g.windows.contains(handle) || g.knobs.contains(handle) ||
                     g.groups.contains(handle) || g.effectors.contains(handle) || g.landscapes.contains(handle);
  if (known && ensure_object_node_by_handle(g, handle) != nullptr) return {};
  return std::unexpected(std::string(kInvalidObjectHandleMessage));
}

// Falls back to the root when no object is current, without making the root current. Existing
// flags keep their values; missing ones start at 1, unlike the draw flag of a newly created
// object.
ObjectHandle ensure_current_object(GraphState& graph) {
  const ObjectHandle handle = graph.current_object.value_or(kRootHandle);
  ensure_object_node_by_handle(graph, handle);
  graph.enabled_flags.try_emplace(handle, 1);
  graph.draw_enabled_flags.try_emplace(handle, 1);
  display_object_entry(graph, handle);
  return handle;
}

ObjectHandle set_current_object_class(RuntimeState& runtime, GraphObjectKind background_class) {
  GraphState& g = runtime.graph;
  const ObjectHandle handle = ensure_current_object(g);
  const DisplayObject& current = g.display_objects.at(handle);
  // The record is rebuilt only when the class changes. Selecting the same class again keeps the
  // record and its layers, and just the node's kind, priority and order key are renewed below.
  if (!current.background || current.background->background_class != background_class) {
    if (const auto layers = g.layer_sets.find(handle); layers != g.layer_sets.end()) {
      // The layers' cached images are found through the set, so they must go before the set itself
      // is erased.
      for (ObjectHandle layer : layers->second) g.image_cache.erase(layer);
      g.layer_sets.erase(layers);
    }
    g.image_cache.erase(handle);
    const auto [draw_flag, render_control] = g.current_render_controls;
    DisplayObject fresh;
    fresh.background = initial_background_state(background_class, render_control);
    if (background_class == GraphObjectKind::BackF) fresh.blend_mode = 1;
    // A negative default priority counts as 0.
    fresh.priority = std::max(g.default_priority, 0);
    const auto class_number = static_cast<std::int32_t>(background_class);
    fresh.properties.insert_or_assign("target-current-class", class_number);
    fresh.properties.insert_or_assign("target-object-mode", class_number);
    // The whole record is replaced, so properties and settings made for the previous class do not
    // carry over.
    g.display_objects.insert_or_assign(handle, std::move(fresh));
    set_subtree_draw_enabled(runtime, handle, draw_flag != 0 ? 1 : 0);
  }
  if (ObjectNode* node = ensure_object_node_by_handle(g, handle)) node->kind = background_class;
  // The priority is read back from the stored record, so a rebuilt object and a kept one take the
  // same path.
  set_node_priority(g, handle, g.display_objects.at(handle).priority);
  refresh_object_order_key(g, handle);
  return handle;
}

void set_display_object_mode(GraphState& graph, ObjectHandle handle, std::int32_t mode) {
  // Leaving mode 5 drops its record; entering mode 5 keeps an existing one and creates none.
  if (mode != 5) graph.mode5_records.erase(handle);
  DisplayObject& object = display_object_entry(graph, handle);
  object.properties.insert_or_assign("target-object-mode", mode);
  if (mode == 5 || mode == 6) object.class_position_flag = 0;
}

void record_graph90_call_args(RuntimeState& runtime, ObjectHandle handle, std::uint8_t function,
                              std::span<const std::int32_t> arguments) {
  DisplayObject& object = display_object_entry(runtime.graph, handle);
  object.properties.insert_or_assign("target-last-selector", function);
  // Only the indexes passed are overwritten: after a call with three arguments, a call of the same
  // function with two leaves the third value in place.
  for (std::size_t i = 0; i < arguments.size(); ++i)
    object.properties.insert_or_assign(call_arg_key(function, i), arguments[i]);
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format("target graph 90:{:02X} object=#{} args=[{}]", function,
                                                         handle, fmt::join(arguments, ", ")));
}

// All or nothing: one missing argument gives none, not a shortened list. A count of 0 gives an
// empty list when the object has a record.
std::optional<std::vector<std::int32_t>> collect_call_args(const std::map<ObjectHandle, DisplayObject>& objects,
                                                           ObjectHandle handle, std::uint8_t function,
                                                           std::size_t count) {
  const auto it = objects.find(handle);
  if (it == objects.end()) return std::nullopt;
  std::vector<std::int32_t> values;
  for (std::size_t i = 0; i < count; ++i) {
    const auto property = it->second.properties.find(call_arg_key(function, i));
    if (property == it->second.properties.end()) return std::nullopt;
    values.push_back(property->second);
  }
  return values;
}

std::vector<ObjectHandle> object_layers(const GraphState& graph, ObjectHandle handle) {
  // Collecting in a set keeps the result ascending and lists the handle once, even when it is also
  // among its own layers.
  std::set<ObjectHandle> layers;
  if (const auto it = graph.layer_sets.find(handle); it != graph.layer_sets.end()) layers = it->second;
  if (graph.image_cache.contains(handle)) layers.insert(handle);
  return {layers.begin(), layers.end()};
}

// For handle 12, "runtime:sprite:12" and "runtime:sprite:12:3" match, while "runtime:sprite:123"
// does not, since the number must end the key or be followed by a colon. "runtime:bitmap:12" does
// not match either, as its number names a bitmap.
bool is_image_key_of_object(std::string_view key, ObjectHandle handle) {
  constexpr std::string_view kPrefix = "runtime:";
  if (!key.starts_with(kPrefix)) return false;
  key.remove_prefix(kPrefix.size());
  const std::string number = std::to_string(handle);
  for (std::string_view kind : kObjectImageKinds) {
    // The colon right after the kind keeps "sprite" from claiming a "sprite-mask" key, which is
    // left for its own entry in the list.
    if (!key.starts_with(kind) || key.size() <= kind.size() || key[kind.size()] != ':') continue;
    const std::string_view rest = key.substr(kind.size() + 1);
    if (rest.starts_with(number) && (rest.size() == number.size() || rest[number.size()] == ':')) return true;
  }
  return false;
}

// Answers whether a record was found and removed. It can be called for a handle with only some of
// the records, because a missing one is simply passed over.
bool destroy_object(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle) {
  GraphState& g = runtime.graph;
  bool removed = false;
  // Animation controls first, so nothing moves the object while it goes.
  neighbours.raster->forget_object(runtime, handle);

  // The unlink reports nothing itself, so the change in the map's size tells whether a link went.
  const std::size_t links_before = g.attachment_parents.size();
  unlink_object_references(g.attachment_parents, handle);
  removed |= g.attachment_parents.size() != links_before;

  // The root keeps its node, though its other records are cleared like those of any object.
  if (handle != kRootHandle && g.objects.nodes.contains(handle)) {
    remove_object_node(g, handle);
    removed = true;
  }
  removed |= erase_key(g.enabled_flags, handle);
  removed |= erase_key(g.draw_enabled_flags, handle);

  removed |= erase_key(g.object_vectors, handle);
  removed |= erase_key(g.effectors, handle);
  removed |= erase_key(g.landscapes, handle);
  removed |= erase_key(g.filter_map_objects, handle);
  removed |= erase_key(g.rain_screens, handle);  // a destroyed rain screen draws no drops

  // A relation is a pair of handles and goes when either end is the destroyed one.
  removed |= std::erase_if(g.sprite_relations,
                           [&](const auto& entry) { return entry.first == handle || entry.second == handle; }) > 0;
  removed |= erase_key(g.linked_sprites, handle);

  // Its processor (with the region and item objects made for it), and its knob, group, window and
  // pointer-target records.
  removed |= forget_pointer_input_records(runtime, neighbours, handle);

  removed |= erase_key(g.display_objects, handle);
  removed |= erase_key(g.mode1_records, handle);
  removed |= erase_key(g.mode5_records, handle);
  removed |= erase_key(g.vm_effect_sources, handle);
  removed |= erase_key(g.layer_masks, handle);
  removed |= erase_key(g.sprite_bitmap_bindings, handle);
  removed |= erase_key(g.object_source_revisions, handle);
  removed |= erase_key(g.mode6_source_revisions, handle);
  removed |= erase_key(g.sprite_mask_sources, handle);
  removed |= erase_key(g.sprite_masks, handle);
  removed |= erase_key(g.background_effects, handle);
  // The effect records (projected source, perspective, filters, effector render, landscape cells); the
  // landscape cells' derived handles lose their pictures and records with them.
  for (ObjectHandle cell : neighbours.effects->forget_object(runtime, handle)) {
    removed |= erase_key(g.image_cache, cell);
    removed |= erase_key(g.display_objects, cell);
  }

  removed |= std::erase_if(runtime.input.title_controls, [&](const auto& entry) {
    return entry.first == handle || entry.second.owner == handle;
  }) > 0;

  // With this cleared, `ensure_current_object` falls back to the root instead of making the
  // destroyed handle anew.
  if (g.current_object == handle) {
    g.current_object.reset();
    removed = true;
  }

  if (const auto layers = g.layer_sets.find(handle); layers != g.layer_sets.end()) {
    // The set is moved out before its map entry is erased, so the loop below walks a set that no
    // longer depends on the map.
    const std::set<ObjectHandle> set = std::move(layers->second);
    g.layer_sets.erase(layers);
    removed = true;
    for (ObjectHandle layer : set) {
      // The handle's own controls went first.
      if (layer != handle) neighbours.raster->forget_object(runtime, layer);
      remove_object_node(g, layer);
      g.graph_layer_images.erase(layer);
      g.graph_layer_marks.erase(layer);
      // A layer's cached image goes only when this object owns it; one owned by another object
      // stays.
      if (const auto entry = g.image_cache.find(layer); entry != g.image_cache.end() && entry->second.owner == handle)
        g.image_cache.erase(entry);
    }
    if (runtime.graph_calls.debug_ring_enabled)
      push_debug_log_line(runtime.graph_calls, fmt::format("finalize object #{}", handle));
  }

  // Catches images the object owns under handles that were not in its layer set.
  removed |= std::erase_if(g.image_cache, [&](const auto& entry) { return entry.second.owner == handle; }) > 0;

  // Records keyed by the destroyed handle that nothing else clears.
  removed |= erase_key(g.owners, handle);
  removed |= erase_key(g.vm_handle_lists, handle);
  // Pictures derived from the handle would otherwise stay in the store for the runtime's life.
  if (handle != kRootHandle) {
    for (auto it = g.images.images.begin(); it != g.images.images.end();) {
      if (is_image_key_of_object(it->first, handle)) {
        // The revision must go first, because the key it is looked up by belongs to the image
        // entry erased on the next line.
        g.images.revisions.erase(it->first);
        it = erase_image_at(g.images, it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  return removed;
}

// Each handle has at most one link, and having none stands for the root, so linking to the root
// erases the entry. A link to itself or one that would close a cycle is ignored, leaving the old
// link as it was.
void link_object_reference(std::map<ObjectHandle, ObjectHandle>& links, ObjectHandle from, ObjectHandle to) {
  if (from == to) return;
  if (to == kRootHandle) {
    links.erase(from);
    return;
  }
  std::set<ObjectHandle> visited;
  // Follows the links upward from `to`. With 2 linked to 3 and 3 to 4, linking 4 to 2 visits 2, 3
  // and then 4, which is `from`, so nothing is stored. The visited set ends the walk if the map
  // already holds a loop that does not pass through `from`.
  for (ObjectHandle at = to;;) {
    if (at == from || !visited.insert(at).second) return;  // a cycle would form (or one exists already)
    const auto next = links.find(at);
    if (next == links.end()) break;
    at = next->second;
  }
  links.insert_or_assign(from, to);
}

void unlink_object_references(std::map<ObjectHandle, ObjectHandle>& links, ObjectHandle handle) {
  links.erase(handle);
  // Handles that were linked to this one are left without a link, the same state as being linked
  // to the root.
  std::erase_if(links, [&](const auto& entry) { return entry.second == handle; });
}

}  // namespace quillmere::app
