/*
 * Decides which cached pictures a frame may draw and looks after the title screen's images from
 * preload to clean-up. Activation fills the image store and marks the title UI active; once the
 * input state says the title has departed, it no longer does so, and the draw filter turns title
 * images away unless a window shows them. The layer reset finds its targets by image key in the
 * graph's two picture maps. The filter works through its rules in order, from the object's own
 * state to the message window and caret, so an earlier refusal spares the later lookups.
 */
#include "quillmere-app/input/src/title_images.hpp"

#include <vector>

#include <fmt/format.h>

#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-app/graph/src/draw/draw_items.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/images/image_loading.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/pointer_targets.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/src/model/vm_effects.hpp"
#include "quillmere-app/input/src/title_controls.hpp"

namespace quillmere::app {

namespace {

// Joined as archive:entry these two give kTitleImageKeyPrefix, the key text the reset and the draw
// filter look for; a change to one of them has to reach that constant too.
constexpr std::string_view kTitleArchiveName = "sysgrp.arc";
constexpr std::string_view kTitleEntryPrefix = "SGTitle";
// The pictures the title screen shows, preloaded together.
constexpr std::string_view kPreloadedTitleEntries[] = {"SGTitle000000", "SGTitle000001", "SGTitle000003"};

// The four runtime prefixes mark pictures made from other sources; each picks an extra test of the
// owner's sources in title_owner_sources_current.
constexpr std::string_view kMode6PicturePrefix = "runtime:sprite-mode6:";
constexpr std::string_view kSpriteMaskPicturePrefix = "runtime:sprite-mask:";
constexpr std::string_view kBackgroundEffectPrefix = "runtime:background-effect:";
constexpr std::string_view kVmEffectPrefix = "runtime:vm-effect:";
// Matched as a prefix, while the three names after it are compared whole. The name plate and
// window keys go on with 7 and 8 where this one has 0, so neither falls under the button rule.
constexpr std::string_view kMessageButtonSkinPrefix = "sysgrp.arc:SGMsgWnd000";
constexpr std::string_view kNamePlateSkin = "sysgrp.arc:SGMsgWnd700000";
constexpr std::string_view kMessageWindowSkin = "sysgrp.arc:SGMsgWnd800000";
constexpr std::string_view kCaretImage = "sysgrp.arc:caret";

// Whether every bitmap of an object's source list still has the revision it was drawn with; an object
// without a list has nothing to go stale.
bool title_sources_current(const GraphState& graph, const std::map<ObjectHandle, std::vector<BitmapReference>>& lists,
                           ObjectHandle owner) {
  const auto list = lists.find(owner);
  if (list == lists.end()) return true;
  for (const BitmapReference& source : list->second)
    if (!bitmap_reference_current(graph, source)) return false;
  return true;
}

// The rules of an entry with an owning object: what it was drawn from must still be what it was.
bool title_owner_sources_current(const GraphState& graph, ObjectHandle handle, ObjectHandle owner,
                                 std::string_view name) {
  // Checked for an owned picture whatever its name; the tests below add to it by the kind of
  // picture or by how the owner was placed.
  if (!title_sources_current(graph, graph.object_source_revisions, owner)) return false;
  if (name.starts_with(kMode6PicturePrefix) && !title_sources_current(graph, graph.mode6_source_revisions, owner))
    return false;
  if (name.starts_with(kSpriteMaskPicturePrefix))
    if (const auto mask = graph.sprite_mask_sources.find(owner);
        mask != graph.sprite_mask_sources.end() && !bitmap_reference_current(graph, mask->second))
      return false;
  // Applies just to the entry kept under the owner's own handle and still showing the picture
  // recorded with the binding. An entry that has since taken another picture does not depend on
  // that bitmap slot, so the slot's removal does not hide it here.
  if (handle == owner)
    if (const auto placed = graph.sprite_bitmap_bindings.find(owner);
        placed != graph.sprite_bitmap_bindings.end() && placed->second.second == name &&
        !graph.bitmap_slots.contains(placed->second.first))
      return false;
  if (name.starts_with(kBackgroundEffectPrefix) && !effect_inputs_present(graph, owner)) return false;
  if (name.starts_with(kVmEffectPrefix))
    if (const auto sources = graph.vm_effect_sources.find(owner);
        sources != graph.vm_effect_sources.end() && vm_effect_sources_changed(graph, sources->second))
      return false;
  return true;
}

}  // namespace

bool is_title_image(std::string_view archive, std::string_view entry) {
  return archive::equals_ignoring_ascii_case(archive, kTitleArchiveName) && entry.starts_with(kTitleEntryPrefix);
}

bool preload_title_images(RuntimeState& runtime, GraphService& graph) {
  bool loaded = true;
  for (const std::string_view entry : kPreloadedTitleEntries) {
    // Keys in the store have the form sysgrp.arc:SGTitle000000. Skipping those already there
    // avoids a second load and leaves `loaded` true when all three are present.
    if (runtime.graph.images.images.contains(fmt::format("{}:{}", kTitleArchiveName, entry))) continue;
    loaded = load_image_into_bitmap(runtime, graph, std::nullopt, kTitleArchiveName, entry);
  }
  return loaded;
}

void activate_title_images(RuntimeState& runtime, GraphService& graph) {
  // A failed preload leaves its key absent; the next title image load tries again.
  (void)preload_title_images(runtime, graph);
  InputState& input = runtime.input;
  // The seen mark is set even after the departure, but the active flag is not, so a late load
  // cannot reopen the title.
  input.title_images_seen = 1;
  if (input.title_departed == 0) input.title_ui_active = 1;
}

std::size_t reset_title_graph_layers(RuntimeState& runtime, const GraphNeighbours& neighbours) {
  GraphState& graph = runtime.graph;
  // Handles are collected before anything is removed, since erasing from the two maps while
  // walking them would invalidate the iterators. The set also folds a handle found in both maps
  // into one, so it is destroyed and counted once.
  std::set<ObjectHandle> layers;
  for (const auto& [handle, entry] : graph.image_cache)
    if (entry.image_key.starts_with(kTitleImageKeyPrefix)) layers.insert(handle);
  for (const auto& [handle, layer] : graph.graph_layer_images)
    if (layer.image_key.starts_with(kTitleImageKeyPrefix)) layers.insert(handle);
  GraphNeighbours reach = neighbours;
  for (const ObjectHandle handle : layers) {
    // The layer's own picture records go first; the rest of the object goes as any destroyed object's.
    graph.image_cache.erase(handle);
    graph.graph_layer_images.erase(handle);
    graph.graph_layer_marks.erase(handle);
    (void)destroy_object(runtime, reach, handle);
  }
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format("cleared {} title graph layers", layers.size()));
  return layers.size();
}

bool draw_item_visible(RuntimeState& runtime, const GraphNeighbours& neighbours, ObjectHandle handle,
                       const ObjectImageCacheEntry& entry) {
  const GraphState& graph = runtime.graph;
  if (entry.visible != 1 || !object_drawn(graph, entry.owner)) return false;
  const std::string_view name = entry.image_key;
  if (entry.owner && !title_owner_sources_current(graph, handle, *entry.owner, name)) return false;
  if (entry.window_binding &&
      (!graph.windows.contains(*entry.window_binding) || !object_visibly_drawn(graph, *entry.window_binding)))
    return false;
  // A picture without an owner stands for itself, so its layer handle is the one looked up. An
  // object with an attachment parent skips the node chain test.
  const ObjectHandle owning = entry.owner.value_or(handle);
  if (!graph.attachment_parents.contains(owning) && !node_chain_enabled(graph, owning)) return false;

  const InputState& input = runtime.input;
  // Leaving the title is final: a script showing a title image again does not bring the title back, but
  // a window may still show one as its own picture.
  if (input.title_departed != 0 && !entry.window_binding && name.starts_with(kTitleImageKeyPrefix)) return false;
  // The skin name alone does not settle it: the entry's hit handle must lead to a control owned by
  // the message control. A group member, a handle with no control or a control of another owner
  // falls through and, as no later rule matches this name, is drawn.
  if (name.starts_with(kMessageButtonSkinPrefix) && !is_group_member(graph.groups, handle)) {
    const auto control = input.title_controls.find(entry.hit_handle);
    if (control != input.title_controls.end() && control->second.owner == kMessageControlOwner)
      return !window_input_active(runtime) && neighbours.messages->message_control_enabled(runtime, control->first);
  }
  // Layer and picture must both match; the same skin on another layer is an ordinary picture and
  // is drawn.
  if ((handle == kNamePlateLayer && name == kNamePlateSkin) || (handle == kMessageSkinLayer && name == kMessageWindowSkin))
    return !window_input_active(runtime) && neighbours.messages->message_ui_active(runtime);
  if (name == kCaretImage && !is_group_member(graph.groups, handle))
    return input.title_ui_active != 0 || neighbours.scenario->scenario_playback_active(runtime);
  return true;
}

}  // namespace quillmere::app
