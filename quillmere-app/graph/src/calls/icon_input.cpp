/*
 * Creates and releases icon input processors, reports their state and events, draws icon batches
 * into windows and fills key-assignment tables. The processors live in a map in the graph state,
 * and state and event requests look the handle up there first. A handle the map lacks goes to the
 * object-event poll of the input service instead, which can use up a waiting click. Popped events
 * are also recorded as the latest input route, and in scripted runs an activation decides the
 * title's departing flag.
 */
#include "quillmere-app/graph/src/calls/icon_input.hpp"

#include <algorithm>
#include <cmath>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/pointer_targets.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kIconInputTarget = "quillmere_app::graph::icon_input";
constexpr std::size_t kMaxIconBatch = 64;
// The title's departing flag by the index of the item an unattended run activated: the items 0, 5 and
// 8 of the title menu start or continue the game.
constexpr std::array<std::uint8_t, 9> kTitleFlagByItem = {1, 0, 0, 0, 0, 1, 0, 0, 1};

// Callers test debug_ring_enabled before they build the line, which spares the formatting while
// the ring is off.
void icon_debug_line(RuntimeState& runtime, std::string line) {
  push_debug_log_line(runtime.graph_calls, std::move(line));
}

IconInputProcessor* processor_record(GraphState& graph, std::int32_t processor) {
  const auto it = graph.icon_inputs.find(processor);
  return it == graph.icon_inputs.end() ? nullptr : &it->second;
}

// Returns the first match as a pointer into the layout's own item array, so a caller can work out
// the item's position in that array from it. The pointer holds only while that array is unchanged.
const IconInputItem* find_item(const IconInputProcessor& processor, std::int32_t group, std::int32_t index) {
  const auto& items = processor.layout.items;
  const auto it = std::ranges::find_if(items, [&](const IconInputItem& item) {
    return item.group == group && item.index == index;
  });
  return it == items.end() ? nullptr : &*it;
}

// The pointer inside the current item's rectangle on the screen (the window's corner plus the item's
// place), relative to the item's corner; (0, 0) outside it. Without a known pointer the place the input
// area recorded last stays.
std::pair<std::int32_t, std::int32_t> state_local_point(const RuntimeState& runtime, const IconInputProcessor& p) {
  const std::optional<FramePoint> pointer = runtime.input.pointer_position;
  if (!pointer) return {p.state_local_x, p.state_local_y};
  const IconInputItem* item = find_item(p, p.state_group, p.state_item);
  if (item == nullptr) return {0, 0};
  // Without a window record the item's own coordinates are taken as screen coordinates.
  float left = static_cast<float>(item->x), top = static_cast<float>(item->y);
  if (const auto window = runtime.graph.windows.find(p.window); window != runtime.graph.windows.end()) {
    left += window->second.x;
    top += window->second.y;
  }
  // Whole pixels are compared and the last one is inclusive. A window at (100, 50) with a 32 by 16
  // item at (10, 20) covers x 110..141 and y 70..85, so a pointer at (115.7, 72.2) gives (5, 2).
  const float x = std::floor(pointer->x), y = std::floor(pointer->y);
  const bool inside = x >= left && x <= left + static_cast<float>(item->width) - 1.0f && y >= top &&
                      y <= top + static_cast<float>(item->height) - 1.0f;
  if (!inside) return {0, 0};
  return {static_cast<std::int32_t>(x - left), static_cast<std::int32_t>(y - top)};
}

// Either kind of scripted click is enough to make the run count as unattended.
bool unattended_run(const RuntimeState& runtime) {
  return runtime.scripted_clicks.title_click || runtime.scripted_clicks.user_click;
}

}  // namespace

vm::NativeCallResult graph90_create_icon_input_processor(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t window = graph_call_results::pop_int(call);
  GraphState& graph = context.runtime.graph;
  const std::expected<std::int32_t, std::string> id = take_icon_input_id(graph);
  // Without an id nothing is stored and the change counter stays as it is.
  if (!id) return graph_call_results::fail(id.error());
  IconInputProcessor processor;
  processor.window = window;
  graph.icon_inputs.insert_or_assign(*id, std::move(processor));
  ++graph.graph_change_counter;
  if (context.runtime.graph_calls.debug_ring_enabled)
    icon_debug_line(context.runtime, fmt::format("create input object #{} for graph object #{}", *id, window));
  return graph_call_results::answer(*id);
}

vm::NativeCallResult graph90_release_icon_input_processor(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t processor = graph_call_results::pop_int(call);
  GraphState& graph = context.runtime.graph;
  // The erase doubles as the test for an unknown id, which answers 0 and changes nothing. The
  // record is therefore already out of the map when the release below clears what was made for it.
  if (graph.icon_inputs.erase(processor) == 0) return graph_call_results::answer(0);
  release_icon_input_processor(context.runtime, context.neighbours, processor);
  ++graph.graph_change_counter;
  QM_DEBUG(kIconInputTarget, "GraphReleaseIconInputProcessor processor={}", processor);
  return graph_call_results::answer(1);
}

bool draw_icon_batch(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle window,
                     std::span<const std::array<std::int32_t, 4>> icons) {
  GraphState& graph = runtime.graph;
  const auto record = graph.windows.find(window);
  // All refusals, this one and the size check, come before the first change, so a refused batch
  // leaves the window's picture and text caches as they were.
  if (record == graph.windows.end() || !is_window_handle(window) || icons.empty() || icons.size() > kMaxIconBatch)
    return false;
  const std::uint32_t width = record_side(record->second.width);
  const std::uint32_t height = record_side(record->second.height);
  if (!check_bitmap_size(width, height)) return false;
  neighbours.messages->clear_bitmap_text_caches(runtime, window);

  // The batch starts from the backing picture, not from what the window shows now. A backing of
  // another size is ignored: 640x400 behind a 640x480 window gives a new picture of 640x480.
  image::RgbaImage start;
  const auto backing = graph.images.images.find(window_backing_key(window));
  if (backing != graph.images.images.end() && backing->second.width == width && backing->second.height == height)
    start = backing->second;
  else
    start = image::make_rgba_image(width, height);
  // The blits below name the window as their destination, so its picture, slot and link are set up
  // first. The key is moved into the slot only after the picture has been stored under it.
  std::string key = runtime_bitmap_key(window);
  put_named_image(graph.images, key, std::move(start));
  graph.bitmap_slots.insert_or_assign(window, BitmapSlot{std::move(key), next_slot_revision()});
  record->second.bitmap_link = window;

  // An icon whose blit fails or answers false is skipped and the others are still drawn. Five
  // icons with two failures log drawn=3 skipped=2, and the batch still answers true.
  std::size_t drawn = 0;
  for (const auto& [x, y, bitmap, reserved] : icons) {
    const std::expected<bool, BitmapOpCode> blitted =
        blit_bitmap(runtime, neighbours, window, bitmap, x, y, kCopyWithAlphaMode, 0);
    if (blitted && *blitted) ++drawn;
  }
  if (runtime.graph_calls.debug_ring_enabled)
    icon_debug_line(runtime, fmt::format("window #{} draw icon batch count={} drawn={} skipped={}", window,
                                         icons.size(), drawn, icons.size() - drawn));
  return true;
}

std::array<std::int32_t, 6> icon_input_state(RuntimeState& runtime, GraphNeighbours& neighbours,
                                             std::int32_t processor) {
  const IconInputProcessor* p = processor_record(runtime.graph, processor);
  if (p == nullptr) return {static_cast<std::int32_t>(poll_object_state(runtime, neighbours, processor)), 0, 0, 0, 0, 0};
  std::pair<std::int32_t, std::int32_t> local{0, 0};
  // The place is worked out only for a non-zero input state; an idle processor keeps (0, 0).
  if (p->state != 0) local = state_local_point(runtime, *p);
  return {p->running, p->state_group, p->state_item, p->state, local.first, local.second};
}

std::uint32_t poll_object_state(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t handle) {
  InputState& input = runtime.input;
  // Noted before the poll, which may take the click; it serves the log line only.
  const bool press_pending = input.object_click.has_value();
  const vm::ObjectEvent event = neighbours.input->poll_object_event(runtime, handle);
  const std::uint32_t answer = event.hit ? kObjectStatePressed : 0;
  // An injected title click whose release nobody took: with no click left the state poll lets it go.
  ScriptedClickState& automatic = runtime.scripted_click_state;
  // Tested after the poll, so a click the poll has just taken no longer counts. A click still
  // waiting, or a left button still down, keeps the release pending.
  if (automatic.release_pending != 0 && !input.object_click && input.left_button_down == 0) {
    automatic.release_pending = 0;
    if (runtime.graph_calls.debug_ring_enabled)
      icon_debug_line(runtime, "auto title click released after state poll");
  }
  if (runtime.graph_calls.debug_ring_enabled) {
    const std::optional<FramePoint> point = input.pointer_position;
    icon_debug_line(runtime, fmt::format("poll object state #{} point=({}, {}) pending={} hit=#{} payload=0x{:08X} -> "
                                         "0x{:08X}",
                                         handle, point ? point->x : -1.0f, point ? point->y : -1.0f,
                                         press_pending ? 1 : 0, event.hit ? input.title_last_control.id : 0,
                                         static_cast<std::uint32_t>(event.hit ? event.value : 0), answer));
  }
  return answer;
}

IconInputEvent pop_icon_input_event(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t processor) {
  IconInputProcessor* p = processor_record(runtime.graph, processor);
  if (p == nullptr) {
    // This path returns early, so it neither records an input route here nor touches the title
    // flag.
    const vm::ObjectEvent event = neighbours.input->poll_object_event(runtime, processor);
    if (!event.hit) return {0, 0, 0};
    return {kObjectEventKind, event.value, 0};
  }
  // The overload taking just the record removes the event. Three zeros mean there was none, and
  // the last recorded route then stays.
  const IconInputEvent event = pop_icon_input_event(*p);
  if (event == IconInputEvent{0, 0, 0}) return event;
  // The payload packs the group in the high 16 bits and the item index in the low 16: 0x00020005
  // is group 2, item 5. It is made unsigned first so that the shift brings in zeros.
  const auto payload = static_cast<std::uint32_t>(event[1]);
  const auto group = static_cast<std::int32_t>(payload >> 16);
  const auto index = static_cast<std::int32_t>(payload & 0xFFFF);
  std::optional<IconItemHit> hit;
  // If the layout has no such item, the hit stays empty, but the route is still recorded and the
  // event still returned.
  if (const IconInputItem* item = find_item(*p, group, index)) hit = IconItemHit{*item, 0, 0};
  const bool activation = event[0] == kIconActivationEvent;
  neighbours.input->record_input_route(runtime, processor, hit, 0, 0, activation ? 1 : 0);
  // Once the title has departed, activations no longer change the flag.
  if (activation && unattended_run(runtime) && runtime.input.title_departed == 0) {
    const std::int32_t item = hit ? hit->item.index : index;
    runtime.input.last_activated_item = {event[1], item};
    // Indexes beyond the table read as 0. The flag is written in either case, so item 5 sets it to
    // 1 and a later item 2 puts it back to 0.
    const std::uint8_t flag =
        item >= 0 && static_cast<std::size_t>(item) < kTitleFlagByItem.size() ? kTitleFlagByItem[item] : 0;
    runtime.input.title_depart_on_main = flag;
    if (runtime.graph_calls.debug_ring_enabled)
      icon_debug_line(runtime, fmt::format("title graph release payload={} scenario={}", event[1], flag));
  }
  return event;
}

std::int32_t set_extended_icon_item_state(RuntimeState& runtime, std::int32_t processor, std::int32_t group,
                                          std::int32_t item, std::int32_t state) {
  GraphState& graph = runtime.graph;
  IconInputProcessor* p = processor_record(graph, processor);
  if (p == nullptr) return 1;
  // Tested before group and item, so a processor that is not extended answers 4 even when the
  // group is wrong as well.
  if (p->extended == 0) return 4;
  if (group < 0 || static_cast<std::size_t>(group) >= p->layout.groups.size()) return 2;
  const IconInputItem* found = find_item(*p, group, item);
  if (found == nullptr) return 3;
  // The state is stored as given, while the layers below only learn whether it is zero.
  p->item_states[{group, item}] = state;
  // Layers refer to their item by its place in the layout array, not by group and index: the third
  // item has position 2. Only layers with binding kind 1 and this position change, and owned
  // objects without a cache entry are passed over.
  const auto position = static_cast<std::int32_t>(found - p->layout.items.data());
  if (const auto set = graph.icon_input_items.find({1, processor}); set != graph.icon_input_items.end()) {
    for (const ObjectHandle layer : set->second.owned_objects) {
      const auto entry = graph.image_cache.find(layer);
      if (entry != graph.image_cache.end() && entry->second.binding_kind == 1 &&
          entry->second.item_position == position)
        entry->second.visible = state != 0 ? 1 : 0;
    }
  }
  QM_DEBUG(kIconInputTarget, "GraphSetExtendedIconInputItemStateApplied processor={} group={} item={} state={}",
           processor, group, item, state);
  return 0;
}

void register_key_assignment_slot(GraphState& graph, std::int32_t slot, std::span<const std::int32_t, 24> words) {
  if (slot < 0 || slot > 3) return;
  // Slots 0..3 land in tables 4..7, leaving the first four tables alone.
  InputSlotTable& table = graph.input_slot_tables[static_cast<std::size_t>(slot) + 4];
  table.valid = 1;
  // All 24 entries are overwritten, so no earlier assignment survives among them. A word of 0x141
  // is stored as 0, not as 0x41.
  std::ranges::transform(words, table.actions.begin(), [](std::int32_t word) {
    return word >= 0 && word <= 0xFF ? static_cast<std::uint8_t>(word) : std::uint8_t{0};
  });
}

}  // namespace quillmere::app
