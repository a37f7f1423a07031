/*
 * Keeps the text layers that bitmaps carry, stored as records in the runtime's message maps, and
 * takes them along when bitmaps are copied, cut, duplicated or removed. A bitmap holds either a
 * list of layers or a single record, and one helper turns both into a copied list that the other
 * functions may change freely. Duplication instead gives each layer its own key and graph node and
 * notes those keys under the destination, so later retargeting and removal reach them all.
 * Copying, transferring and dropping text change the maps first and refresh the bitmap's graph
 * node last.
 */
#include "quillmere-app/text/src/bitmap_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kBitmapTextTarget = "bitmap_text";
constexpr float kUnplacedTextX = 36.0f;
constexpr float kUnplacedTextY = 520.0f;
constexpr float kSmallestMessageSize = 18.0f;

// The records a bitmap carries: its list when it has one (possibly empty), else its own record alone.
std::vector<BitmapText> carried_records(const MessageState& messages, std::int32_t bitmap) {
  // Both lookups return copies, so callers can shift the records or move from them without
  // touching what the source bitmap holds.
  if (const auto list = messages.text_lists.find(bitmap); list != messages.text_lists.end()) return list->second;
  if (const auto record = messages.text_records.find(bitmap); record != messages.text_records.end())
    return {record->second};
  return {};
}

// The estimated box of a record's text (left, top, right, bottom), from the fixed width table.
std::array<double, 4> estimated_text_box(const BitmapText& record) {
  // Worked example with font size 20 and line height 24: in "ab c" the letters take 11 each and
  // the space 7, so the line is 40 wide. A newline after it starts a second line, which makes the
  // box 48 high.
  double widest = 0;
  double line = 0;
  std::size_t lines = 1;
  const std::string_view text = record.source_text;
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::text::Utf8Char c = platform::text::next_utf8(text, pos);
    // The loop ends only if each decoded character has a length of at least 1.
    pos += c.length;
    if (c.code_point == U'\n') {
      widest = std::max(widest, line);
      line = 0;
      ++lines;
      continue;
    }
    const bool narrow_space = c.code_point == U'\t' || c.code_point == U'\f' || c.code_point == U'\r' ||
                              c.code_point == U' ';
    const double factor = narrow_space ? 0.35 : c.code_point < 0x80 ? 0.55 : 1.0;
    line += double{record.font_size} * factor;
  }
  // The last line has no newline to close it, so it is measured here.
  widest = std::max(widest, line);
  // Even empty or very narrow text gets a box one font size wide. An empty text also counts as one
  // line, so it can still be hit by a transfer.
  const double width = std::max(widest, double{record.font_size});
  const double pitch = std::max({double{record.line_height}, double{record.font_size}, 1.0});
  return {record.x, record.y, record.x + width, record.y + static_cast<double>(lines) * pitch};
}

}  // namespace

// Searches downwards from the counter for a key without a record. With the counter at -1000 and
// that key in use, it returns -1001 and leaves the counter at -1002. The key isn't reserved in the
// map: the caller has to insert the record. An empty result means that no key is left, and the
// counter then stays as it was.
std::optional<std::int32_t> take_fresh_text_key(MessageState& messages) {
  for (std::int32_t key = messages.next_text_key;; --key) {
    if (!messages.text_records.contains(key)) {
      // At the smallest value the counter stays put, because subtracting 1 would overflow a signed
      // integer.
      messages.next_text_key = key == std::numeric_limits<std::int32_t>::min() ? key : key - 1;
      return key;
    }
    if (key == std::numeric_limits<std::int32_t>::min()) return std::nullopt;
  }
}

namespace {

// The node is removed only if a record was there. The flag is only ever set, never cleared, so one
// flag can collect the outcome of several calls.
void remove_record_and_node(RuntimeState& runtime, GraphService& graph, std::int32_t key, bool& removed) {
  if (runtime.messages.text_records.erase(key) == 0) return;
  graph.remove_object_node(runtime, key);
  removed = true;
}

}  // namespace

BitmapText standalone_text_record(const TextState& style) {
  BitmapText record;
  record.colour = style.color;
  record.x = style.x;
  record.y = style.y;
  record.font_size = style.font_size;
  record.line_height = style.line_height;
  record.depth = kDefaultTextDepth;
  record.shown = 1;
  record.standalone = 1;
  return record;
}

// The new records go to the end and the surplus is erased from the front: with three records over
// the cap, the first three go. The warning is logged once per message state, not for every
// overflow.
void append_to_text_list(MessageState& messages, std::vector<BitmapText>& list, std::vector<BitmapText> records) {
  list.insert(list.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  if (list.size() <= kMaxBitmapTextList) return;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxBitmapTextList));
  if (messages.text_list_cap_warned) return;
  messages.text_list_cap_warned = true;
  QM_WARN(kBitmapTextTarget, "a bitmap's text list passed {} records; the oldest are dropped", kMaxBitmapTextList);
}

void wrap_message_text(RuntimeState& runtime, FontService& fonts, std::int32_t key, std::string text) {
  MessageState& messages = runtime.messages;
  const TextState& style = messages.default_style;
  // The style's record is used only when the key is new; an existing record keeps its fields,
  // including its target.
  BitmapText& record = messages.text_records.try_emplace(key, standalone_text_record(style)).first->second;
  // A record tied to a target keeps its position, size and colour and takes the text as given,
  // without inserted line breaks.
  if (record.target) {
    record.source_text = std::move(text);
    record.shown = 1;
    return;
  }
  // The record is a reference into text_records held across this call, so the font service must
  // leave that entry in place.
  record.source_text = fonts.insert_standard_line_breaks(runtime, text, {}, style);
  record.shown = 1;
  // Zero and negative coordinates count as not placed and fall back to the default, for each axis
  // on its own.
  record.x = style.x > 0 ? style.x : kUnplacedTextX;
  record.y = style.y > 0 ? style.y : kUnplacedTextY;
  record.font_size = style.font_size > kSmallestMessageSize ? style.font_size : kSmallestMessageSize;
  // Compared with the font size just set, so the order of these two lines matters. A style of size
  // 12 and line height 15 ends up as 18 and 18.
  record.line_height = style.line_height > record.font_size ? style.line_height : record.font_size;
  record.colour = style.color;
  record.depth = kDefaultTextDepth;
}

void copy_bitmap_text(RuntimeState& runtime, GraphService& graph, std::int32_t destination, std::int32_t source,
                      std::int32_t dx, std::int32_t dy, std::int32_t opacity) {
  // Only positive keys take part, so the message and fresh text keys, which count downwards, are
  // refused.
  if (destination == source || destination < 1 || source < 1) return;
  MessageState& messages = runtime.messages;
  std::vector<BitmapText> records = carried_records(messages, source);
  if (records.empty()) return;
  // An opacity of 1 means unchanged and not 1/128. Other values scale by 128: 64 gives 0.5, and
  // 200 is clamped to 1.
  const float factor = opacity == 1 ? 1.0f : std::clamp(static_cast<float>(opacity) / 128.0f, 0.0f, 1.0f);
  for (BitmapText& record : records) {
    record.colour[3] *= factor;
    record.x += static_cast<float>(dx);
    record.y += static_cast<float>(dy);
    record.target.reset();
    record.standalone = 0;
  }
  // The last record is copied here before the next line moves the whole list away. The list at the
  // destination is added to, not replaced.
  messages.text_records.insert_or_assign(destination, records.back());
  append_to_text_list(messages, messages.text_lists[destination], std::move(records));
  graph.refresh_bitmap_node(runtime, destination);
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format("bitmap text apply source=#{} destination=#{} x={} y={} alpha={}",
                                                         source, destination, dx, dy, opacity));
}

void transfer_bitmap_text(RuntimeState& runtime, GraphService& graph, std::int32_t source, std::int32_t destination,
                          std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  if (source == destination || source <= 0 || destination <= 0) return;
  MessageState& messages = runtime.messages;
  std::vector<BitmapText> kept;
  const double left = x;
  const double top = y;
  // Added as doubles so that a large x plus width can't overflow an integer.
  const double right = static_cast<double>(x) + width;
  const double bottom = static_cast<double>(y) + height;
  for (BitmapText& record : carried_records(messages, source)) {
    const auto [box_left, box_top, box_right, box_bottom] = estimated_text_box(record);
    // The comparisons are strict, so boxes that only touch don't count: text ending at 140 is left
    // out of an area starting at 140.
    if (!(right > box_left && left < box_right && bottom > box_top && top < box_bottom)) continue;
    // Positions become relative to the area's corner: text at 120 in an area starting at 100 lands
    // at 20.
    record.x -= static_cast<float>(x);
    record.y -= static_cast<float>(y);
    record.parent.reset();
    record.target.reset();
    record.standalone = 0;
    kept.push_back(std::move(record));
  }
  // The destination is replaced as a whole: when no text lies in the area, whatever text it had is
  // removed.
  if (kept.empty()) {
    messages.text_lists.erase(destination);
    messages.text_records.erase(destination);
  } else {
    messages.text_records.insert_or_assign(destination, kept.back());
    messages.text_lists.insert_or_assign(destination, std::move(kept));
  }
  graph.refresh_bitmap_node(runtime, destination);
}

bool duplicate_bitmap_text(RuntimeState& runtime, GraphService& graph, std::int32_t destination, std::int32_t source,
                           std::int32_t depth, std::int32_t parent_tag, std::int32_t parent, float dx, float dy) {
  // The destination's old text goes first, with its dependents, even if the source then turns out
  // to have none and the answer is false.
  remove_bitmap_text_record(runtime, graph, destination);
  MessageState& messages = runtime.messages;
  std::vector<BitmapText> records = carried_records(messages, source);
  if (records.empty()) return false;
  std::vector<std::int32_t> keys;
  keys.reserve(records.size());
  for (BitmapText& record : records) {
    // The first layer takes the destination's own key and each further one a fresh key. If the
    // keys run out, the layers placed so far stay and the answer is still true.
    std::optional<std::int32_t> key = keys.empty() ? std::optional<std::int32_t>(destination) : take_fresh_text_key(messages);
    if (!key) {
      QM_WARN(kBitmapTextTarget, "no text record key is left below the counter; {} text layers of bitmap {} dropped",
              records.size() - keys.size(), source);
      break;
    }
    record.standalone = 1;
    record.parent = parent_tag == 1 ? std::optional<std::int32_t>(parent) : std::nullopt;
    record.target.reset();
    record.x += dx;
    record.y += dy;
    record.depth = depth;
    graph.attach_sprite_node(runtime, *key, parent_tag, parent);
    messages.text_records.insert_or_assign(*key, std::move(record));
    keys.push_back(*key);
  }
  // The list also contains the destination itself as its first key. Removal and retargeting may
  // therefore meet it twice, which does no harm.
  messages.dependent_text_keys.insert_or_assign(destination, std::move(keys));
  return true;
}

void set_bitmap_text_target(RuntimeState& runtime, std::int32_t bitmap, std::int32_t window) {
  MessageState& messages = runtime.messages;
  const auto retarget = [&](std::int32_t key) {
    if (const auto it = messages.text_records.find(key); it != messages.text_records.end()) it->second.target = window;
  };
  retarget(bitmap);
  if (const auto dependents = messages.dependent_text_keys.find(bitmap); dependents != messages.dependent_text_keys.end())
    for (std::int32_t key : dependents->second) retarget(key);
}

bool remove_bitmap_text_record(RuntimeState& runtime, GraphService& graph, std::int32_t key) {
  bool removed = false;
  remove_record_and_node(runtime, graph, key, removed);
  // The key list is taken out of the map before it is walked, so the graph calls can't disturb it.
  // Only one level is followed: dependents of a dependent stay.
  const auto dependents = runtime.messages.dependent_text_keys.extract(key);
  if (!dependents.empty())
    for (std::int32_t dependent : dependents.mapped()) remove_record_and_node(runtime, graph, dependent, removed);
  return removed;
}

void remove_parked_message(RuntimeState& runtime, std::int32_t window) {
  const auto parked = runtime.messages.parked_messages.extract(window);
  if (!parked.empty()) runtime.messages.text_records.erase(parked.mapped().text_key);
}

void clear_window_styled_text(RuntimeState& runtime, GraphService& graph, std::int32_t window) {
  runtime.messages.styled_texts.erase(window);
  const std::optional<TextWindowGeometry> geometry = graph.text_window(runtime, window);
  // The styled text is already gone at this point; without a window geometry only the cursor is
  // left alone, and no window record is created.
  if (!geometry) return;
  const auto [left, top, right, bottom] = geometry->valid_region;
  MessageWindow& record = runtime.messages.windows[window];
  // Variant 1 starts writing at the right edge of the valid region, the others at the left.
  record.cursor_x = geometry->message_variant == 1 ? right : left;
  record.cursor_y = top;
}

void drop_bitmap_text(RuntimeState& runtime, GraphService& graph, std::int32_t key) {
  runtime.messages.text_lists.erase(key);
  runtime.messages.text_records.erase(key);
  graph.refresh_bitmap_node(runtime, key);
}

void reset_bitmap_text(RuntimeState& runtime, GraphService& graph, std::int32_t window) {
  remove_parked_message(runtime, window);
  clear_window_styled_text(runtime, graph, window);
  drop_bitmap_text(runtime, graph, window);
  // An empty entry is stored rather than erased, so a lookup for this window still finds one.
  runtime.messages.source_texts.insert_or_assign(window, std::string());
}

void unanchor_bitmap_text(RuntimeState& runtime, std::int32_t bitmap, FramePoint offset) {
  for (auto& [key, record] : runtime.messages.text_records) {
    // Records without a target never match. Since the target is cleared below, a second call can't
    // add the offset again.
    if (record.target != bitmap) continue;
    record.target.reset();
    record.x += offset.x;
    record.y += offset.y;
  }
}

void copy_bitmap_text_records(RuntimeState& runtime, std::int32_t source, std::int32_t destination) {
  MessageState& messages = runtime.messages;
  // An entry missing at the source is erased at the destination, so both end up alike. Unlike the
  // copy above, nothing is shifted and no node is refreshed.
  const auto copy_entry = [source, destination](auto& map) {
    if (const auto it = map.find(source); it != map.end())
      map.insert_or_assign(destination, it->second);
    else
      map.erase(destination);
  };
  copy_entry(messages.text_lists);
  copy_entry(messages.text_records);
}

// Clears the window record and source text only; the bitmap's text records and lists stay.
void forget_bitmap_text(RuntimeState& runtime, std::int32_t bitmap) {
  runtime.messages.windows.erase(bitmap);
  runtime.messages.source_texts.erase(bitmap);
}

std::vector<BitmapText> bitmap_text_layers(const MessageState& messages, std::int32_t bitmap) {
  return carried_records(messages, bitmap);
}

void add_text_child(MessageState& messages, std::int32_t parent, std::int32_t child, BitmapText layer) {
  layer.parent = parent;
  layer.target.reset();
  layer.standalone = 1;
  layer.with_parent = 1;
  messages.text_records.insert_or_assign(child, std::move(layer));
  // Listing the child here lets removal and retargeting of the parent reach it. Adding the same
  // child again replaces its record but doesn't list it twice.
  std::vector<std::int32_t>& children = messages.dependent_text_keys[parent];
  if (std::find(children.begin(), children.end(), child) == children.end()) children.push_back(child);
}

bool is_message_text_key(std::int32_t key) {
  // Keys count downwards, so the parked range runs from its first key down to just above the first
  // fresh key, which is itself excluded.
  return key == kDefaultMessageKey || (key <= kFirstParkedMessageKey && key > kFirstFreshTextKey);
}

TextLayerRecord text_layer_of(const BitmapText& record) {
  TextLayerRecord layer;
  layer.shown = record.shown;
  layer.owner = record.parent;
  // A target takes precedence over the owner. The window is 0 when there is no target, so readers
  // should go by the placement.
  layer.placement = record.target ? 1 : record.with_parent == 1 ? kTextPlacedOnOwner : 0;
  layer.keep_unplaced = record.standalone == 1;
  layer.has_text = !record.source_text.empty();
  layer.window = record.target.value_or(0);
  layer.layer_id = record.depth;
  return layer;
}

}  // namespace quillmere::app
