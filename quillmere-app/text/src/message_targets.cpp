/*
 * Prepares the record a message is revealed into and shows the screen's texts again once a
 * translation arrives. place_message_target parks the previous window's text before it prepares
 * the default record, because a rebuild of that record would wipe the text.
 * redisplay_translated_message takes the drawn text, the message and the selection items in that
 * order, each only when the request asks for it.
 */
#include "quillmere-app/text/src/message_targets.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"
#include "quillmere-app/text/src/item_grid.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kTargetsTarget = "message_targets";
// A translated drawn text is redrawn only this long after its first draw.
constexpr std::uint64_t kRedrawWindowMs = 10000;

void debug_line(RuntimeState& runtime, std::string line) {
  if (runtime.graph_calls.debug_ring_enabled) push_debug_log_line(runtime.graph_calls, std::move(line));
}

// The first of -21000, -21001, ... that holds no record; none once the parked keys reach the fresh keys.
std::optional<std::int32_t> free_parked_key(const MessageState& messages) {
  // The search covers all text records, so a key in use for anything else is passed over too: with
  // -21000 and -21001 taken, the answer is -21002.
  for (std::int32_t key = kFirstParkedMessageKey; key > kFirstFreshTextKey; --key)
    if (!messages.text_records.contains(key)) return key;
  return std::nullopt;
}

// Counts on from the largest serial instead of the number of entries, because entries are removed:
// serials 0 and 4 give 5, where the count would give 2. At the maximum the serial stays the same.
std::uint64_t next_parking_serial(const MessageState& messages) {
  if (messages.parked_messages.empty()) return 0;
  std::uint64_t largest = 0;
  for (const auto& [window, parked] : messages.parked_messages) largest = std::max(largest, parked.serial);
  return largest == std::numeric_limits<std::uint64_t>::max() ? largest : largest + 1;
}

// The text the old window shows in the default record moves to a parked record of its own.
void park_previous_window(RuntimeState& runtime, GraphService& graph, std::uint32_t kind, std::int32_t window) {
  MessageState& messages = runtime.messages;
  const auto current = messages.text_records.find(kDefaultMessageKey);
  // Only a record tied to a window is parked; a standalone message has no target and is simply
  // replaced.
  if (current == messages.text_records.end() || !current->second.target) return;
  const std::int32_t old_window = *current->second.target;
  // A new message for the same window takes over its text, so there is nothing to keep.
  if (kind == 1 && window == old_window) return;
  if (current->second.source_text.empty() || !graph.text_window(runtime, old_window)) return;
  // The record is copied before the maps change. An older parked message of this window is removed
  // before the search for a free key, since parked_messages holds one entry for a window.
  BitmapText copy = current->second;
  remove_parked_message(runtime, old_window);
  const std::optional<std::int32_t> key = free_parked_key(messages);
  if (!key) {
    QM_WARN(kTargetsTarget, "no parked message key is free; the text of window #{} is not kept", old_window);
    return;
  }
  messages.text_records.insert_or_assign(*key, std::move(copy));
  // The reveal is copied and not moved, because ensure_default_message_record still reads its
  // running flag and target after this.
  messages.parked_messages.insert_or_assign(old_window,
                                            ParkedMessage{messages.reveal, next_parking_serial(messages), *key});
  debug_line(runtime, fmt::format("message text of window #{} kept as node #{}", old_window, *key));
}

// Step 1 of the redisplay: the pending drawn text, redrawn with its translation while it is still what
// the bitmap shows.
void redraw_translated_text(RuntimeState& runtime, const MessageRedisplayHooks& hooks, const UnitDisplay& unit) {
  std::optional<LastBitmapText>& pending = runtime.translation.last_bitmap_text;
  if (!unit.speaker_translation || !pending) return;
  // The drawn text is taken for this unit's speaker only when the two strings are equal.
  if (!unit.speaker || *unit.speaker != pending->source_text) return;
  const std::uint64_t now = runtime.frame.engine_clock;
  // A clock behind the draw time counts as age 0. A text drawn at 2000 is still redrawn at 12000,
  // but not at 12001.
  if ((now > pending->drawn_at_ms ? now - pending->drawn_at_ms : 0) > kRedrawWindowMs) return;
  const auto slot = runtime.graph.bitmap_slots.find(pending->bitmap);
  if (slot == runtime.graph.bitmap_slots.end()) return;
  if (slot->second.revision != pending->slot_revision) {
    // Putting the saved picture back would wipe what was drawn into the bitmap since.
    debug_line(runtime, fmt::format("translated redraw of bitmap {} dropped: drawn into since", pending->bitmap));
    pending.reset();
    return;
  }
  if (!hooks.redraw_translated_text) {
    QM_WARN(kTargetsTarget, "the translated text drawn into bitmap {} is not redrawn: the redisplay has no redraw hook attached",
            pending->bitmap);
    return;
  }
  // A false answer leaves the pending text as it was. After a redraw the slot is looked up again,
  // as the hook may change the slots, and its new revision is stored; otherwise the next
  // translation would take this redraw for foreign drawing and drop the text.
  if (!hooks.redraw_translated_text(runtime, *pending, *unit.speaker_translation)) return;
  // The redraw is the bitmap's new content; a later translation may redraw it again.
  if (const auto redrawn = runtime.graph.bitmap_slots.find(pending->bitmap); redrawn != runtime.graph.bitmap_slots.end())
    pending->slot_revision = redrawn->second.revision;
}

// Step 3 of the redisplay: the selection's items drawn with their translations, its hit rectangles
// following them.
void redraw_selection_items(RuntimeState& runtime, GraphService& graph, const TranslatedOptions& options) {
  std::map<std::uint64_t, SelectionWindow>& windows = runtime.input.selections.windows;
  // Without a key the selection with the highest key is taken. The empty check must come first,
  // since there is no element before the end of an empty map.
  const auto selection = options.selection_key ? windows.find(*options.selection_key)
                                               : (windows.empty() ? windows.end() : std::prev(windows.end()));
  if (selection == windows.end()) return;
  const vm::SelectionRequest& request = selection->second.request;
  const auto* items = std::get_if<vm::ItemSelection>(&request.form);
  // Only an item selection has a grid to draw; other forms are left alone.
  if (items == nullptr) return;
  if (!draw_item_selection_grid(runtime, graph, request.window, options.items, items->column_count,
                                items->layout_mode, items->text_style))
    return;
  std::vector<SelectionRect> rects = selection_item_rects(runtime, graph, request.window);
  // With no new rectangles the old ones stay, so the selection keeps its hit areas.
  if (!rects.empty()) selection->second.item_rects = std::move(rects);
}

}  // namespace

std::int32_t ensure_default_message_record(RuntimeState& runtime) {
  MessageState& messages = runtime.messages;
  // A record the reveal is already using is kept with its contents; otherwise it is replaced
  // whole.
  if (messages.reveal.running && messages.reveal.target == kDefaultMessageKey &&
      messages.text_records.contains(kDefaultMessageKey))
    return kDefaultMessageKey;
  messages.text_records.insert_or_assign(kDefaultMessageKey, standalone_text_record(messages.default_style));
  // The reveal has a target from here on, before the message is installed in it.
  messages.reveal.running = true;
  messages.reveal.target = kDefaultMessageKey;
  debug_line(runtime, fmt::format("create message text node #{}", kDefaultMessageKey));
  return kDefaultMessageKey;
}

std::int32_t place_message_target(RuntimeState& runtime, GraphService& graph, std::uint32_t kind, std::int32_t window,
                                  const TextState& style) {
  park_previous_window(runtime, graph, kind, window);
  const bool window_kind = kind == 1;
  // The window is about to show a new message, so its own parked text goes.
  if (window_kind) remove_parked_message(runtime, window);
  const std::int32_t key = ensure_default_message_record(runtime);
  BitmapText& record = runtime.messages.text_records.at(key);
  // The owner is stored as the target, which park_previous_window reads when the next message
  // comes. For other kinds it is cleared, so their text is not parked.
  const std::optional<std::int32_t> owner = window_kind ? std::optional<std::int32_t>(window) : std::nullopt;
  record.parent = owner;
  record.target = owner;
  record.standalone = window_kind ? 0 : 1;
  record.x = style.x;
  record.y = style.y;
  // The font size is at least 1 and the line at least as high as the font: size 30 with line
  // height 24 gives a line of 30.
  record.font_size = std::max(style.font_size, 1.0f);
  record.line_height = std::max(style.line_height, record.font_size);
  record.ruby = 1;
  record.colour = style.color;
  // This depth stays for a message without a window and for a window whose geometry is not
  // available.
  record.depth = kDefaultTextDepth;
  if (window_kind)
    if (const std::optional<TextWindowGeometry> geometry = graph.text_window(runtime, window))
      record.depth = geometry->depth;
  return key;
}

void redisplay_translated_message(RuntimeState& runtime, const MessageRoad& road, const MessageRedisplayHooks& hooks,
                                  const TranslationRedisplay& request) {
  if (request.unit) {
    redraw_translated_text(runtime, hooks, *request.unit);
    const UnitDisplay& unit = *request.unit;
    // A unit either replays the pages of the last message or shows its own text, and then the
    // request's reshow flag is not looked at.
    if (unit.replay_last_message)
      replay_message_pages(runtime, road);
    else
      (void)show_native_message(runtime, road, unit.text_to_show, static_cast<std::uint32_t>(unit.message_kind),
                                unit.window);
  } else if (request.reshow_last_message) {
    replay_message_pages(runtime, road);
  }
  // The selection is redrawn last and does not depend on a unit being present.
  if (request.options) redraw_selection_items(runtime, road.graph, *request.options);
}

}  // namespace quillmere::app
