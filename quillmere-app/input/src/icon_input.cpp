/*
 * Turns a script's input descriptor into a layout and applies it to one processor record, then
 * rebuilds what hangs off that record. Configuration fills missing base sizes, mirrors the title
 * controls, resets the record, builds the control surfaces, registers the input region and lastly
 * works out hover for a known pointer. The order matters: the later steps read the layout from the
 * record, and the record is looked up again by handle after calls that receive the mutable
 * runtime. The remaining functions are queries and trace texts over the same graph state, and they
 * share the rule that an item without a stored picture takes no part.
 */
#include "quillmere-app/input/src/icon_input.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/pointer_targets.hpp"
#include "quillmere-app/input/src/control_layers.hpp"
#include "quillmere-app/input/src/icon_selection.hpp"
#include "quillmere-app/input/src/icon_visuals.hpp"
#include "quillmere-app/input/src/input_scopes.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kIconInputTarget = "graph_input";

// The title controls of item indexes 0 to 7 (index 4 has none and falls back to the computed id).
constexpr std::array<std::int32_t, 8> kTitleControlIds{6154, 6159, 6169, 6174, -1, 6164, 6179, 6184};

// Works in 64 bits so that the computed ids saturate at the 32-bit limits instead of overflowing.
std::int32_t clamp_title_control_id(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Rebuilds the mirrored title controls from one processor's layout. While the title UI is
// inactive, or a child window is open over it, the existing entries stay exactly as they are.
void mirror_title_controls(RuntimeState& runtime, std::int32_t processor, const IconInputLayout& layout) {
  InputState& input = runtime.input;
  if (input.title_ui_active == 0 || input.title_child_window_open != 0) return;
  // Drops the mirrored entries of whichever processor was configured before, not just this one's.
  // It comes before the switch test so that old mirrors also go when the legacy controls are
  // suppressed.
  std::erase_if(input.title_controls, [](const auto& entry) { return entry.second.mirrored != 0; });
  const bool debug = runtime.graph_calls.debug_ring_enabled;
  if (!runtime.switches.legacy_title_controls) {
    if (debug)
      push_debug_log_line(runtime.graph_calls,
                          fmt::format("native title input object=#{} owns {} regions; legacy title controls suppressed",
                                      processor, layout.items.size()));
    return;
  }
  for (const IconInputItem& item : layout.items) {
    // Base layouts reach this point with their sizes already filled in, so a side still at 0 or
    // below means that no usable picture size was found.
    if (item.enabled_depth == 0 || item.width <= 0 || item.height <= 0) continue;
    const std::int32_t id = mirrored_title_control_id(processor, item.index);
    TitleControl control;
    control.id = id;
    control.owner = processor;
    // The payload keeps the low 16 bits of the index, the same cut that mirrored_title_control_id
    // makes for its table lookup.
    control.payload = static_cast<std::uint16_t>(item.index);
    control.x = static_cast<float>(item.x);
    control.y = static_cast<float>(item.y);
    control.width = static_cast<float>(item.width);
    control.height = static_cast<float>(item.height);
    control.normal_bitmap = item.normal_bitmap;
    // A negative hover bitmap means the item has none, so the selected picture stands in for it.
    control.hover_bitmap = item.hover_bitmap < 0 ? item.selected_bitmap : item.hover_bitmap;
    control.enabled = 1;
    control.title = 1;  // the title program's own control: only title mode hits it
    control.mirrored = 1;
    // Ids depend on the processor and the item index but not on the group, so of two items with
    // the same index the later one in layout order replaces the earlier.
    input.title_controls.insert_or_assign(id, control);
    if (debug)
      push_debug_log_line(runtime.graph_calls,
                          fmt::format("title input object=#{} control=#{} payload={} x={} y={} w={} h={} normal=#{} "
                                      "hover=#{} selected=#{}",
                                      processor, id, item.index, item.x, item.y, item.width, item.height,
                                      item.normal_bitmap, item.hover_bitmap, item.selected_bitmap));
  }
}

// Produces one text per item in layout order. The position in the vector therefore serves as the
// item's ordinal when the configuration trace prints the texts, after the layout itself has been
// moved away.
std::vector<std::string> item_debug_texts(const IconInputLayout& layout) {
  std::vector<std::string> texts;
  texts.reserve(layout.items.size());
  for (const IconInputItem& item : layout.items)
    texts.push_back(fmt::format("group={} index={} ordinal={} enabled_depth={} selected={} pos=({}, {}) "
                                "transform_fields=({}, {}) resources=(normal={},selected={},hover={},hover_selected={},"
                                "mask={}) current_hit_excluded={} flags=0x{:x}",
                                item.group, item.index, item.ordinal, item.enabled_depth, item.selected, item.x, item.y,
                                item.width, item.height, item.normal_bitmap, item.selected_bitmap, item.hover_bitmap,
                                item.hover_selected_bitmap, item.mask_bitmap, item.current_hit_excluded,
                                static_cast<std::uint32_t>(item.flags)));
  return texts;
}

// Replaces the layout and puts the selection, hover, state and queues back to their starting
// values. Fields not assigned here, such as window, enabled and extended, keep their values across
// a configuration.
void reset_icon_processor(IconInputProcessor& p, IconInputLayout layout) {
  p.hit_valid = 0;
  p.hover_valid = 0;
  const auto group_count = static_cast<std::int64_t>(layout.groups.size());
  // Without groups the initial group is taken unchecked. With groups it must lie within 0 to count
  // - 1, otherwise no group is current: with 3 groups, 2 stays 2 while 3 becomes -1.
  if (group_count == 0) p.current_group = layout.initial_group;
  else p.current_group = layout.initial_group >= 0 && layout.initial_group < group_count ? layout.initial_group : -1;
  p.selections.clear();
  if (!layout.groups.empty()) {
    for (const IconInputGroup& group : layout.groups) {
      const auto count = std::count_if(layout.items.begin(), layout.items.end(),
                                       [&](const IconInputItem& item) { return item.group == group.index; });
      // The group's current item must be below the number of items that name this group. For a
      // group of 4 items, 3 is stored but 4 or -1 leaves the group without a selection entry.
      if (group.current_item >= 0 && group.current_item < count) p.selections[group.index] = group.current_item;
    }
  } else {
    // With no group records the items' own selected marks decide. If several items of one group
    // are marked, the last in layout order wins.
    for (const IconInputItem& item : layout.items)
      if (item.selected != 0) p.selections[item.group] = item.index;
  }
  p.state_group = p.state_item = -1;
  p.state = p.state_local_x = p.state_local_y = p.word_a = 0;
  // The move has to come after the group and selection code above, which still reads the
  // parameter.
  p.layout = std::move(layout);
  p.hover_tracking = 1;
  p.running = 1;
  // Events not yet fetched and commands not yet run refer to the previous layout's groups and
  // items, so they are dropped with it.
  p.events.clear();
  p.pending.clear();
  p.item_states.clear();
  p.item_depths.clear();
}

}  // namespace

std::string icon_missing_image_text(const GraphState& graph, const IconInputLayout& layout) {
  std::string text;
  for (std::size_t i = 0; i < layout.items.size(); ++i) {
    const IconInputItem& item = layout.items[i];
    const std::int32_t bitmap = icon_item_displayed_bitmap(item);
    if (item.enabled_depth == 0 || bitmap_image_entry(graph, bitmap)) continue;
    if (!text.empty()) text += "; ";
    // The "ord" printed here is the item's position in the layout, not its ordinal field.
    text += fmt::format("ord={}/g{}/i{} res={}", i, item.group, item.index, bitmap);
  }
  return text;
}

namespace {

std::string join_icon_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

// The stored picture of a bitmap number, when it has one.
const image::RgbaImage* stored_bitmap_picture(const GraphState& graph, std::int32_t bitmap) {
  // A bitmap number leads to a slot, and the slot's key leads to the picture; a miss at either
  // step gives null. The result points into the graph's image store, so it must not be kept past a
  // change to that store.
  const auto slot = graph.bitmap_slots.find(bitmap);
  if (slot == graph.bitmap_slots.end()) return nullptr;
  const auto picture = graph.images.images.find(slot->second.key);
  return picture == graph.images.images.end() ? nullptr : &picture->second;
}

}  // namespace

std::optional<RegionHitEntry> icon_region_hit_entry(const GraphState& graph, const IconInputProcessor& p,
                                                    const IconInputItem& item,
                                                    const std::optional<IntPoint>& valid_origin) {
  // Extended processors keep their disabled items as entries marked disabled further down; for
  // other processors such items produce no entry.
  if (item.enabled_depth == 0 && p.extended == 0) return std::nullopt;
  const std::optional<BitmapImageEntry> image = bitmap_image_entry(graph, icon_item_displayed_bitmap(item));
  if (!image) return std::nullopt;
  RegionHitEntry entry;
  const IntPoint origin = icon_item_origin(item, p.layout.base_layout != 0, valid_origin);
  entry.offset_x = origin.x;
  entry.offset_y = origin.y;
  // The area takes the size of the displayed picture, not the width and height fields of the
  // layout item.
  entry.width = saturating_i32(image->width);
  entry.height = saturating_i32(image->height);
  entry.ordinal = item.ordinal;
  entry.disabled = item.enabled_depth == 0 || item.mask_bitmap == -2;
  // A negative mask number, or one without a stored picture, leaves the entry's mask fields at
  // their defaults.
  if (const image::RgbaImage* mask = item.mask_bitmap >= 0 ? stored_bitmap_picture(graph, item.mask_bitmap) : nullptr) {
    entry.hit_mask = mask->pixels;
    entry.mask_width = mask->width;
    entry.mask_height = mask->height;
  }
  // A mask bitmap with no recorded mode gets mode 2, the alpha test in the numbering of
  // icon_mask_pixel_hit.
  const auto mode = graph.bitmap_mask_modes.find(item.mask_bitmap);
  entry.mask_mode = static_cast<std::uint32_t>(mode == graph.bitmap_mask_modes.end() ? 2 : mode->second);
  return entry;
}

std::vector<RegionHitEntry> icon_region_hit_entries(const GraphState& graph, const IconInputProcessor& p) {
  std::vector<RegionHitEntry> entries;
  // All items sit on the processor's one window, so the origin is looked up once for the whole
  // list.
  const std::optional<IntPoint> valid_origin = window_valid_origin(graph, p.window);
  for (const IconInputItem& item : p.layout.items)
    if (std::optional<RegionHitEntry> entry = icon_region_hit_entry(graph, p, item, valid_origin))
      entries.push_back(std::move(*entry));
  return entries;
}

namespace {

// Replaces the processor's registered input region with one built from its current layout. The
// processor must already have a record, since at() throws otherwise, and the layout must already
// be the new one.
void build_icon_input_region(const IconInputContext& context, std::int32_t processor) {
  RuntimeState& runtime = context.runtime;
  GraphState& graph = runtime.graph;
  // The old region is unregistered before the new one takes its scope or pointer target, so the
  // two registrations do not overlap.
  unregister_input_region(runtime, processor);
  const IconInputProcessor& p = graph.icon_inputs.at(processor);
  InputRegion region;
  region.window = p.window;
  // A window without an order key counts as key 0. The hit key lies 0x8000 above the scope key: a
  // scope key of 0x30000 gives a hit key of 0x38000.
  region.scope_key = object_order_key(graph, p.window).value_or(0);
  region.hit_key = region.scope_key + 0x8000u;
  region.areas = icon_region_hit_entries(graph, p);
  // The two words exclude each other, with root_word_3 taking precedence: when both are non-zero,
  // the region acquires the scope and adds no pointer target.
  if (p.layout.root_word_3 != 0) {
    acquire_input_scopes(runtime.input, region.scope_key);
    region.holds_scope = true;
  } else if (p.layout.root_word_4 != 0) {
    // Inserting before the first entry whose key is not greater keeps the list in descending key
    // order, with the newcomer ahead of its equals. In 90, 50, 10 a new 50 lands between 90 and
    // the old 50.
    graph.pointer_targets.insert(
        std::find_if(graph.pointer_targets.begin(), graph.pointer_targets.end(),
                     [&](const PointerTarget& entry) { return entry.order_key <= region.scope_key; }),
        PointerTarget{region.scope_key, p.window});
    region.pointer_target = true;
  }
  // The keys are copied because the region is moved into the map next. The two event-bit calls
  // after that drain the new region's keys, and their results are deliberately discarded.
  const std::uint32_t scope_key = region.scope_key;
  const std::uint32_t hit_key = region.hit_key;
  graph.input_regions.insert_or_assign(processor, std::move(region));
  (void)input_event_bits(runtime, context.input, context.hooks, scope_key, scope_key);
  (void)input_event_bits(runtime, context.input, context.hooks, hit_key, hit_key);
}

// Hover after configuration: the item under a known pointer becomes the pointer-current one.
bool refresh_configured_hover(const IconInputContext& context, std::int32_t processor) {
  RuntimeState& runtime = context.runtime;
  // Without a known pointer or a hit-test hook, hit and hover stay cleared as reset_icon_processor
  // left them.
  if (!runtime.input.pointer_position || !context.hooks.hit_test_icon_input_items) return false;
  const FramePoint at = *runtime.input.pointer_position;
  const std::optional<IconItemHit> hit = context.hooks.hit_test_icon_input_items(runtime, processor, at.x, at.y);
  // The record is looked up after the hook has run, because the hook receives the mutable runtime
  // and a reference taken earlier might no longer hold.
  const auto record = runtime.graph.icon_inputs.find(processor);
  if (record == runtime.graph.icon_inputs.end()) return false;
  IconInputProcessor& p = record->second;
  bool& warned = runtime.graph.icon_event_overflow_warned;
  p.hit_valid = hit ? 1 : 0;
  if (hit) {
    p.hit_group = hit->item.group;
    p.hit_item = hit->item.index;
  }
  // The result tells the caller whether the item visuals need an update.
  return update_icon_hover(p, hit, warned);
}

}  // namespace

void fill_base_item_sizes(IconInputLayout& layout, const IconImageSize& image_size) {
  if (layout.base_layout == 0) return;
  for (IconInputItem& item : layout.items) {
    // The two sides are filled independently. A 0 x 24 item showing a 63.5 x 20 picture becomes 64
    // x 24, while an item without a picture keeps its sides as they are.
    if (item.width >= 1 && item.height >= 1) continue;
    const std::optional<std::pair<float, float>> size = image_size(icon_item_displayed_bitmap(item));
    if (!size) continue;
    if (item.width < 1) item.width = rounded_saturating_i32(size->first);
    if (item.height < 1) item.height = rounded_saturating_i32(size->second);
  }
}

IconInputLayout icon_input_layout_of(const vm::GraphInputDescriptor& descriptor) {
  IconInputLayout layout;
  layout.groups.reserve(descriptor.groups.size());
  // Groups and items are both initialised by position, so the argument order must follow the field
  // order of IconInputGroup and IconInputItem. Swapping two fields of the same type would still
  // compile.
  for (const vm::GraphInputGroup& g : descriptor.groups)
    layout.groups.push_back({g.group_code, g.index, g.current_item, g.exclusion_key, g.flags,
                             static_cast<std::uint8_t>(g.selection_enabled),
                             static_cast<std::uint8_t>(g.pointer_selection_enabled),
                             static_cast<std::uint8_t>(g.held_action_reinjection)});
  layout.items.reserve(descriptor.regions.size());
  for (const vm::GraphInputRegion& r : descriptor.regions)
    layout.items.push_back({r.group, r.index, r.serial, r.enabled, r.x, r.y, r.width, r.height, r.normal_resource,
                            r.selected_resource, r.hover_resource, r.hover_selected_resource, r.mask_resource, r.flags,
                            static_cast<std::uint8_t>(r.current),
                            static_cast<std::uint8_t>(r.current_selection_hit_excluded)});
  // The root words are also assigned by position, and the array index differs from the number in
  // the field name: w[1] is root_word_3 and w[5] is root_word_7.
  const std::array<std::int32_t, 8>& w = descriptor.root_words;
  layout.initial_group = w[0];
  layout.root_word_3 = w[1];
  layout.root_word_4 = w[2];
  layout.suppress_physical_actions = w[3];
  layout.action_map_mode = w[4];
  layout.root_word_7 = w[5];
  layout.pointer_disable_word = w[6];
  layout.root_word_9 = w[7];
  layout.base_layout = descriptor.compact;
  layout.pointer_enabled = descriptor.pointer_input_enabled ? 1 : 0;
  return layout;
}

std::vector<std::string> icon_item_summaries(const GraphState& graph, const IconInputProcessor& p) {
  std::vector<std::string> lines;
  for (const IconInputItem& item : p.layout.items) {
    // The same two filters as in icon_region_hit_entry, so the trace lists the items that become
    // hit areas.
    if (item.enabled_depth == 0 && p.extended == 0) continue;
    const std::optional<BitmapImageEntry> image = bitmap_image_entry(graph, icon_item_displayed_bitmap(item));
    if (!image) continue;
    const auto mode = graph.bitmap_mask_modes.find(item.mask_bitmap);
    // Prints "none" where the hit entry would fall back to mode 2, which keeps a missing mode
    // visible in the trace.
    const std::string mask_mode = mode == graph.bitmap_mask_modes.end() ? "none" : fmt::format("{}", mode->second);
    lines.push_back(fmt::format("g{}/i{} pos=({}, {}) raster={}x{} tf=({}, {}) mask={} mask_fmt={} depth={} current={} "
                                "exclude={} state={}",
                                item.group, item.index, item.x, item.y, saturating_i32(image->width),
                                saturating_i32(image->height), item.width, item.height, item.mask_bitmap, mask_mode,
                                icon_item_depth(item), icon_item_is_selected(p.selections, item.group, item.index),
                                item.current_hit_excluded, icon_item_enabled(p.item_states, item.group, item.index)));
  }
  return lines;
}

// Indexes with a table entry get a fixed id whatever the processor: index 2 gives 6169. Others get
// processor * 100 + index, so processor 7 yields 704 for index 4 and 709 for index 9. Product and
// sum are clamped separately, so a huge handle saturates.
std::int32_t mirrored_title_control_id(std::int32_t processor, std::int32_t index) {
  const auto slot = static_cast<std::uint16_t>(index);
  if (slot < kTitleControlIds.size() && kTitleControlIds[slot] != -1) return kTitleControlIds[slot];
  return clamp_title_control_id(std::int64_t{clamp_title_control_id(std::int64_t{processor} * 100)} + index);
}

void configure_icon_input_processor(const IconInputContext& context, std::int32_t processor, IconInputLayout layout) {
  RuntimeState& runtime = context.runtime;
  GraphState& graph = runtime.graph;
  // The sizes must be filled first: the title mirror, the comparison with the stored layout and
  // the reset all use the completed layout.
  fill_base_item_sizes(layout, [&](std::int32_t bitmap) -> std::optional<std::pair<float, float>> {
    const std::optional<BitmapImageEntry> image = bitmap_image_entry(graph, bitmap);
    if (!image) return std::nullopt;
    return std::pair{image->width, image->height};
  });
  mirror_title_controls(runtime, processor, layout);

  const bool debug = runtime.graph_calls.debug_ring_enabled;
  auto record = graph.icon_inputs.find(processor);
  std::vector<std::string> item_texts;
  // This compares against the stored layout before the reset overwrites it. Configuring an
  // unchanged layout again leaves the texts empty, and the per-item trace at the end then prints
  // nothing.
  if (debug && (record == graph.icon_inputs.end() || !(record->second.layout == layout)))
    item_texts = item_debug_texts(layout);
  if (record == graph.icon_inputs.end()) record = graph.icon_inputs.emplace(processor, IconInputProcessor{}).first;

  reset_icon_processor(record->second, std::move(layout));
  const IconInputProcessor& p = record->second;
  const ObjectHandle window = p.window;
  // Control surfaces are made only for a window the graph knows; otherwise the count is 0. The
  // call receives its own copy of the layout, not a reference into the record.
  const std::int32_t materialized =
      graph.windows.contains(window)
          ? configure_control_surfaces(runtime, context.graph, kProcessorOwner, processor, window, IconInputLayout(p.layout))
          : 0;

  // Fetched afresh because configure_control_surfaces was given the mutable runtime.
  const IconInputProcessor& configured = graph.icon_inputs.at(processor);
  if (platform::log::enabled(platform::log::Level::Debug))
    QM_LOG_FIELDS(platform::log::Level::Debug, kIconInputTarget,
                  ({"object", fmt::format("{}", processor)}, {"surface", fmt::format("{}", window)},
                   {"extended", fmt::format("{}", configured.extended)},
                   {"logical_regions", fmt::format("{}", configured.layout.items.size())},
                   {"materialized_controls", fmt::format("{}", materialized)},
                   {"unresolved_controls", icon_missing_image_text(graph, configured.layout)},
                   {"materialized_layout", join_icon_texts(icon_item_summaries(graph, configured))}),
                  "GraphConfigureIconInputProcessor");

  build_icon_input_region(context, processor);
  // Hover comes after the reset that cleared it and after the region is registered. The visuals
  // are redrawn here only if the hover step reports a change.
  if (refresh_configured_hover(context, processor))
    update_icon_input_visual_state(runtime, context.graph, context.hooks, processor);

  if (!debug) return;
  // The parameter was moved into the record, so the count has to be read from there.
  const std::size_t item_count = graph.icon_inputs.at(processor).layout.items.size();
  push_debug_log_line(runtime.graph_calls,
                      fmt::format("configure input object #{} layer=#{} regions={}", processor, window, item_count));
  for (std::size_t i = 0; i < item_texts.size(); ++i) {
    QM_LOG_FIELDS(platform::log::Level::Debug, kIconInputTarget,
                  ({"object", fmt::format("{}", processor)}, {"layer", fmt::format("{}", window)},
                   {"ordinal", fmt::format("{}", i)}, {"region", item_texts[i]}),
                  "configure input region");
    push_debug_log_line(runtime.graph_calls, fmt::format("input object #{} region[{}] {}", processor, i, item_texts[i]));
  }
}

bool icon_input_region_above(const GraphState& graph, std::uint32_t order_key) {
  return std::any_of(graph.input_regions.begin(), graph.input_regions.end(), [&](const auto& entry) {
    const auto processor = graph.icon_inputs.find(entry.first);
    // The comparison is strict, so a region at exactly order_key is not above it, and a region
    // whose processor has no record is ignored.
    return processor != graph.icon_inputs.end() && processor->second.enabled != 0 && entry.second.scope_key > order_key;
  });
}

std::array<std::int32_t, 6> icon_input_state_words(const IconInputProcessor& p) {
  // The order is fixed because callers read the words by position. Straight after
  // reset_icon_processor they are 1, -1, -1, 0, 0, 0.
  return {p.running, p.state_group, p.state_item, p.state, p.state_local_x, p.state_local_y};
}

}  // namespace quillmere::app
