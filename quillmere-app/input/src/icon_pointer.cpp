/*
 * Turns a pointer position into raw-hit, hover and selection changes on icon-input processors, and
 * builds the diagnostic text about their items. For one processor the control surfaces are synced
 * first, then a single hit test feeds three steps in a fixed order: raw hit, hover, selection.
 * Their events enter the processor's queue in that same order. The shared state is the processor
 * record in runtime.graph.icon_inputs, which is looked up or checked again after calls that
 * receive the whole runtime.
 */
#include "quillmere-app/input/src/icon_pointer.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/input/src/control_layers.hpp"
#include "quillmere-app/input/src/icon_input.hpp"
#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/src/icon_visuals.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kPointerTraceTarget = "graph_input";

std::string pointer_pair_text(bool valid, std::int32_t group, std::int32_t item) {
  return valid ? fmt::format("({}, {})", group, item) : std::string("none");
}

// The stored pair counts only while valid is 1: with (2, 5) stored, a hit on (2, 5) is no change,
// while (2, 6) or no hit is one. With valid at 0 the pair is ignored and any hit is a change.
// Other values of valid never report one.
bool pointer_hit_differs(std::int32_t valid, std::int32_t group, std::int32_t item, const std::optional<IconItemHit>& hit) {
  if (valid == 1) return !hit || hit->item.group != group || hit->item.index != item;
  return valid == 0 && hit.has_value();
}

// Selection by the pointer: the hit item becomes its group's selection when the group allows it.
void select_by_pointer(const IconHitContext& context, std::int32_t handle, const IconItemHit& hit) {
  IconInputProcessor& p = context.runtime.graph.icon_inputs.at(handle);
  if (p.layout.pointer_enabled != 1) return;
  const std::int32_t group = hit.item.group, item = hit.item.index;
  const IconInputGroup* declared = nullptr;
  // A layout that declares no groups puts no limit on the group here. Once it declares some, the
  // hit group must be among them with both selection switches nonzero.
  if (!p.layout.groups.empty()) {
    const auto found = std::ranges::find(p.layout.groups, group, &IconInputGroup::index);
    if (found == p.layout.groups.end() || found->selection_enabled == 0 || found->pointer_selection_enabled == 0) return;
    declared = &*found;
  }
  // Moving about within the selected item ends here, so it queues no repeated navigation event and
  // causes no refresh.
  if (const auto selected = p.selections.find(group); selected != p.selections.end() && selected->second == item) return;
  // An exclusion_key of -1 ties a group to no other. With groups 1 and 2 both on key 7, picking an
  // item in group 1 drops the selection of group 2.
  if (declared != nullptr && declared->exclusion_key != -1) {
    for (const IconInputGroup& other : p.layout.groups)
      if (other.index != group && other.exclusion_key == declared->exclusion_key) p.selections.erase(other.index);
  }
  p.current_group = group;
  p.selections[group] = item;
  push_icon_event(p, {kIconEventPointerNavigation, icon_item_payload(group, item), 0},
                  context.runtime.graph.icon_event_overflow_warned);
  update_icon_input_visual_state(context.runtime, context.graph, context.hooks, handle);
}

void advance_one_processor(const IconHitContext& context, std::int32_t handle, float x, float y) {
  RuntimeState& runtime = context.runtime;
  // The sync comes before the hit test so that items new to the layout can already have their hit
  // entries. The record is fetched after both calls, since they work on the whole runtime and the
  // processor must still be there.
  sync_processor_surfaces(runtime, context.graph, handle);
  const std::optional<IconItemHit> hit = hit_test_icon_input_items(context, handle, x, y);
  const auto record = runtime.graph.icon_inputs.find(handle);
  if (record == runtime.graph.icon_inputs.end()) return;
  IconInputProcessor& p = record->second;
  bool& warned = runtime.graph.icon_event_overflow_warned;
  // Both texts are taken before the fields change, because the trace at the end shows the old
  // state beside the new hit.
  const std::string previous_raw = pointer_pair_text(p.hit_valid == 1, p.hit_group, p.hit_item);
  const std::string previous_hover = pointer_pair_text(p.hover_valid == 1, p.hover_group, p.hover_item);
  if (pointer_hit_differs(p.hit_valid, p.hit_group, p.hit_item, hit)) {
    // When the hit is lost only hit_valid changes; hit_group and hit_item keep their old numbers
    // and mean nothing until hit_valid is 1 again.
    p.hit_valid = hit ? 1 : 0;
    if (hit) {
      p.hit_group = hit->item.group;
      p.hit_item = hit->item.index;
    }
    push_icon_event(p, {kIconEventRawHit, hit ? hit->item.group : -1, hit ? hit->item.index : -1}, warned);
  }
  if (update_icon_hover(p, hit, warned)) update_icon_input_visual_state(runtime, context.graph, context.hooks, handle);
  // The handle is checked again because the refresh above gets the whole runtime, and
  // select_by_pointer reads the record with at(), which throws for a missing processor.
  if (hit && runtime.graph.icon_inputs.contains(handle)) select_by_pointer(context, handle, *hit);
  QM_LOG_FIELDS(platform::log::Level::Debug, kPointerTraceTarget,
                ({"object", fmt::format("{}", handle)}, {"previous_raw", previous_raw},
                 {"previous_hover", previous_hover},
                 {"current_hit", hit ? pointer_pair_text(true, hit->item.group, hit->item.index) : std::string("none")}),
                "advanced native icon pointer state");
}

}  // namespace

void advance_icon_pointer_state(const IconHitContext& context, float x, float y) {
  // Handles are copied out first, so the work on one processor may change the map without
  // upsetting an iteration over it. A processor with activation_queued set is passed over, so its
  // hit and hover stay as they are until that field is 0 again.
  std::vector<std::int32_t> handles;
  for (const auto& [handle, p] : context.runtime.graph.icon_inputs)
    if (p.enabled != 0 && !p.layout.items.empty() && p.activation_queued == 0) handles.push_back(handle);
  for (const std::int32_t handle : handles)
    if (context.runtime.graph.icon_inputs.contains(handle)) advance_one_processor(context, handle, x, y);
}

void sync_processor_surfaces(RuntimeState& runtime, GraphService& graph, std::int32_t processor) {
  GraphState& g = runtime.graph;
  const auto record = g.icon_inputs.find(processor);
  if (record == g.icon_inputs.end() || !g.windows.contains(record->second.window)) return;
  // The window handle is copied out and the layout is passed as a copy, so the call does not
  // depend on a record it might alter. The processor is looked up anew afterwards.
  const ObjectHandle window = record->second.window;
  (void)configure_control_surfaces(runtime, graph, kProcessorOwner, processor, window,
                                   IconInputLayout(record->second.layout));
  const auto p = g.icon_inputs.find(processor);
  const auto region = g.input_regions.find(processor);
  if (p == g.icon_inputs.end() || region == g.input_regions.end()) return;
  // Only the items without an entry are looked at: building an entry copies its mask picture.
  std::vector<InputRegionArea>& areas = region->second.areas;
  // The search covers the entries that were there at the start, not those appended below. Two
  // items that share ordinal 4 and both lack an entry are therefore both offered one, instead of
  // the first hiding the second.
  const std::size_t known = areas.size();
  const auto present = [&](std::int32_t ordinal) {
    return std::any_of(areas.begin(), areas.begin() + static_cast<std::ptrdiff_t>(known),
                       [&](const RegionHitEntry& entry) { return entry.ordinal == ordinal; });
  };
  // The outer optional is empty until the origin has been asked for; an empty inner one is an
  // answer of none. The lookup so runs at most once per call, and not at all when no item lacks an
  // entry.
  std::optional<std::optional<IntPoint>> valid_origin;
  for (const IconInputItem& item : p->second.layout.items) {
    if (present(item.ordinal)) continue;
    if (!valid_origin) valid_origin = window_valid_origin(g, window);
    if (std::optional<RegionHitEntry> entry = icon_region_hit_entry(g, p->second, item, *valid_origin))
      areas.push_back(std::move(*entry));
  }
}

void record_input_route(RuntimeState& runtime, std::int32_t processor, const std::optional<IconItemHit>& hit,
                        std::uint8_t press, std::uint8_t up, std::uint8_t event6) {
  // The host's input-trace option turns the route lines on; only a hosted session has a host to read them.
  if (!runtime.input.input_trace || !runtime.game.hosted) return;
  const auto record = runtime.graph.icon_inputs.find(processor);
  if (record == runtime.graph.icon_inputs.end() || runtime.input.input_route_lines >= kInputRouteLineLimit) return;
  const IconInputProcessor& p = record->second;
  std::int32_t current = -1;
  if (hit)
    if (const auto selected = p.selections.find(hit->item.group); selected != p.selections.end()) current = selected->second;
  // Bit 0 of word_a marks a press that waits for its release, with the group in word_b and the
  // item in word_c. Group 2 and item 5 are written as 0x00020005, which is 131077; -1 means
  // nothing waits.
  const std::int32_t pending = (p.word_a & 1) != 0 ? icon_item_payload(p.word_b, p.word_c) : -1;
  std::string line = fmt::format(
      "input_route object={} group={} item={} root={} flags={} current={} pending={} pointer={} hit={} press={} up={} "
      "event6={}",
      processor, hit ? hit->item.group : -1, hit ? hit->item.index : -1, p.layout.root_word_7, hit ? hit->item.flags : 0,
      current, pending, p.layout.pointer_enabled, hit ? 1 : 0, press, up, event6);
  ++runtime.input.input_route_lines;
  push_host_event(runtime.host_requests.events, HostEvent{std::move(line), 0, kHostEventNotice, kInputRouteEventValue});
}

std::optional<std::string> describe_icon_item(const GraphState& graph, const DisplayOffsets& offsets,
                                              ObjectHandle window, std::int32_t processor, ObjectHandle layer,
                                              const ObjectImageCacheEntry& entry) {
  if (entry.binding_kind != 1 || entry.window_binding != window) return std::nullopt;
  const auto set = graph.icon_input_items.find({kProcessorOwner, processor});
  const auto p = graph.icon_inputs.find(processor);
  if (set == graph.icon_input_items.end() || !set->second.owned_objects.contains(layer) || p == graph.icon_inputs.end())
    return std::nullopt;
  const std::vector<IconInputItem>& items = p->second.layout.items;
  // item_position is an index into layout.items, so a negative or too large value gives no text
  // instead of a read out of range. It is also the number printed after "ord=".
  if (entry.item_position < 0 || static_cast<std::size_t>(entry.item_position) >= items.size()) return std::nullopt;
  const IconInputItem& item = items[static_cast<std::size_t>(entry.item_position)];
  const std::int32_t bitmap = icon_item_displayed_bitmap(item);
  const ScreenPosition at = object_screen_position(graph, offsets, layer, entry);
  // The size of the displayed bitmap takes precedence; the cached size stays when there is no
  // image entry for that bitmap.
  float width = entry.width, height = entry.height;
  if (const std::optional<BitmapImageEntry> image = bitmap_image_entry(graph, bitmap)) {
    width = image->width;
    height = image->height;
  }
  return fmt::format("ord={}/g{}/i{} res={} rect=({:.1f},{:.1f} {:.1f}x{:.1f})", entry.item_position, item.group,
                     item.index, bitmap, at.x, at.y, width, height);
}

}  // namespace quillmere::app
