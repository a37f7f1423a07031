/*
 * Lays item texts out as a grid of text records over a window, and later turns those records back
 * into rectangles. Drawing first removes the window's earlier item records, then stores one record
 * per item in the runtime's message state and keeps their keys per window in item order. The
 * rectangle query reads positions and texts back through those keys, so it yields nothing before a
 * grid has been drawn. Drawing and the shown-text query derive their character limit from the same
 * geometry and font size helpers, so both cut an item at the same place.
 */
#include "quillmere-app/text/src/item_grid.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/host/src/sjis_fit.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"
#include "quillmere-app/text/src/text_style.hpp"

namespace quillmere::app {
namespace {

constexpr const char* kItemGridTarget = "quillmere_app";

// The low four bits are ignored, so 0xB0000000 to 0xB000000F pass. The cast matters because these
// handles are negative as signed values.
bool is_item_grid_window(std::int32_t handle) { return (static_cast<std::uint32_t>(handle) & ~0xFu) == 0xB0000000u; }

// The characters an item can show at all: its window's valid region filled with the narrowest cells
// (half the font size) on lines a pitch apart, twice over for fonts narrower than the cells. Text past it
// is dropped, as a message drops its text past the line limit: every frame lays each item out again, so
// an item of 100,000 characters would cost every frame as much as its whole text while it shows.
std::uint64_t item_character_limit(std::int64_t width, std::int64_t height, std::int64_t size, std::int64_t pitch) {
  // The lower bounds keep the divisors above 0, since a negative line spacing can bring the pitch
  // to 0 or below. Width 600, height 100, size 24 and pitch 30 give 51 per line, 4 lines and a
  // limit of 408.
  const std::int64_t per_line = std::max<std::int64_t>(width, 1) / std::max<std::int64_t>(size / 2, 1) + 1;
  const std::int64_t lines = std::max<std::int64_t>(height, 1) / std::max<std::int64_t>(pitch, 1) + 1;
  constexpr std::int64_t kMostCharacters = std::int64_t{1} << 20;
  return static_cast<std::uint64_t>(std::min(2 * per_line * lines, kMostCharacters));
}

// The same for the window's geometry at font size `size`.
std::uint64_t window_character_limit(const TextWindowGeometry& geometry, std::int32_t size) {
  // The region's edges are inclusive, hence the + 1 below: left 10 and right 609 are 600 pixels.
  const auto [left, top, right, bottom] = geometry.valid_region;
  const std::int64_t pitch = std::int64_t{size} + std::int64_t{size} * geometry.line_spacing_percent / 100;
  return item_character_limit(std::int64_t{right} - left + 1, std::int64_t{bottom} - top + 1, size, pitch);
}

std::int32_t window_font_size(RuntimeState& runtime, GraphService& graph, std::int32_t window) {
  const TextState style = resolve_message_text_style(runtime, graph, kWindowTargetKind, window);
  return std::max(rounded_saturating_i32(style.font_size), 1);
}

// The first `limit` characters of UTF-8 text.
std::string_view first_characters(std::string_view text, std::uint64_t limit) {
  // Steps by whole characters, so the cut never splits a multi-byte one, and stops at the limit
  // however long the text is.
  std::size_t pos = 0;
  for (std::uint64_t n = 0; n < limit && pos < text.size(); ++n) pos += platform::text::next_utf8(text, pos).length;
  return text.substr(0, pos);
}

// Bits above the low 24 are ignored and alpha is fixed at 1: 0xFF8000 gives about 1, 0.5, 0, 1.
std::array<float, 4> item_grid_colour(std::uint32_t rgb) {
  return {static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
          static_cast<float>(rgb & 0xFF) / 255.0f, 1.0f};
}

}  // namespace

bool draw_item_selection_grid(RuntimeState& runtime, GraphService& graph, std::int32_t window,
                              std::span<const std::string> texts, std::int32_t columns, bool centred,
                              std::int32_t colour) {
  // The column count divides below, so 0 has to be refused here, before any record is touched.
  if (!is_item_grid_window(window) || columns <= 0) return false;
  const std::optional<TextWindowGeometry> geometry = graph.text_window(runtime, window);
  if (!geometry) return false;
  const auto [left, top, right, bottom] = geometry->valid_region;
  const std::int32_t size = window_font_size(runtime, graph, window);

  MessageState& messages = runtime.messages;
  // New items take fresh keys and would not overwrite the old ones, so the old records must go
  // first. The key list is erased last because the loop reads it.
  if (const auto old = messages.item_record_keys.find(window); old != messages.item_record_keys.end()) {
    for (const std::int32_t key : old->second) messages.text_records.erase(key);
    messages.item_record_keys.erase(old);
  }
  drop_bitmap_text(runtime, graph, window);

  // 64-bit arithmetic: a script's line spacing and region cannot overflow it.
  const std::int64_t pitch = std::int64_t{size} + std::int64_t{size} * geometry->line_spacing_percent / 100;
  const std::int64_t width = std::int64_t{right} - left + 1;
  const auto table = messages.item_colour_tables.find(window);
  const std::uint64_t limit = window_character_limit(*geometry, size);
  std::vector<std::int32_t> keys;
  keys.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view text = first_characters(texts[i], limit);
    if (text.size() < texts[i].size())
      QM_LOG_FIELDS(platform::log::Level::Debug, kItemGridTarget,
                    ({"window", std::to_string(window)}, {"item", std::to_string(i)},
                     {"bytes", std::to_string(texts[i].size())}, {"kept", std::to_string(text.size())}),
                    "item text past what the window can show dropped");
    // A colour table shorter than the item list covers only its first items; the rest take the
    // common colour.
    const std::uint32_t rgb = table != messages.item_colour_tables.end() && i < table->second.size()
                                  ? table->second[i]
                                  : static_cast<std::uint32_t>(colour);
    // Items fill row by row: with 3 columns, item 4 lands in row 1, column 1.
    const auto item = static_cast<std::int64_t>(i);
    const std::int64_t row = item / columns;
    const std::int64_t column = item % columns;
    // Multiplying before dividing spreads the remainder over the columns: width 101 in 3 columns
    // starts them at 0, 33 and 67.
    std::int64_t x = left + column * width / columns;
    if (centred) {
      // Held as a signed value so that a text wider than its cell starts left of it instead of
      // wrapping round. A cell of 200 and a text of 48 shift x by 100 - 24 = 76.
      const std::int64_t half_width = legacy_text_width(text, static_cast<std::uint32_t>(size)) / 2;
      x += width / columns / 2 - half_width;
    }
    // Rows are not checked against the region's bottom; those past it still get records.
    const std::int64_t y = top + row * pitch;
    const std::optional<std::int32_t> key = take_fresh_text_key(messages);
    if (!key) break;  // the key space is used up; the items drawn so far stay
    BitmapText record;
    record.source_text = std::string(text);
    record.target = window;
    record.colour = item_grid_colour(rgb);
    record.x = static_cast<float>(x);
    record.y = static_cast<float>(y);
    record.font_size = static_cast<float>(size);
    record.line_height = static_cast<float>(pitch);
    record.depth = geometry->depth;
    record.shown = 1;
    messages.text_records.insert_or_assign(*key, std::move(record));
    keys.push_back(*key);
  }
  QM_LOG_FIELDS(platform::log::Level::Debug, kItemGridTarget,
                ({"window", std::to_string(window)}, {"items", std::to_string(texts.size())},
                 {"columns", std::to_string(columns)}, {"centred", centred ? "1" : "0"}),
                "GraphDrawItemSelectionGrid");
  // Stored even when empty, so drawing no items just clears the previous grid. Entry i belongs to
  // item i, because the loop runs in order and stops at the first item without a key.
  messages.item_record_keys.insert_or_assign(window, std::move(keys));
  return true;
}

// Positions come from the stored records but the font size is resolved anew, so a style change
// after drawing alters the rectangles' size and not their origin.
std::vector<SelectionRect> selection_item_rects(RuntimeState& runtime, GraphService& graph, std::int32_t window) {
  const TextState style = resolve_message_text_style(runtime, graph, kWindowTargetKind, window);
  const std::int32_t line_height = std::max(rounded_saturating_i32(style.font_size), 1);
  const auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
  };
  std::vector<SelectionRect> rects;
  const auto keys = runtime.messages.item_record_keys.find(window);
  if (keys == runtime.messages.item_record_keys.end()) return rects;
  for (const std::int32_t key : keys->second) {
    const auto text = runtime.messages.text_records.find(key);
    if (text == runtime.messages.text_records.end()) continue;
    const std::int64_t x = saturating_i32(text->second.x);
    const std::int64_t y = saturating_i32(text->second.y);
    const std::uint32_t width = legacy_text_width(text->second.source_text, static_cast<std::uint32_t>(line_height));
    // Right and bottom are inclusive: x 40 with width 48 ends at 87. The sums are made in 64 bits
    // and clamped, so a position near the integer limit cannot wrap.
    rects.push_back({clamp(x), clamp(y), clamp(x + width - 1), clamp(y + line_height - 1)});
  }
  return rects;
}

// Works the limit out again instead of reading the stored record, so it matches the grid's cut
// while the window's geometry and font size are as they were at drawing.
std::string item_text_window_shows(RuntimeState& runtime, GraphService& graph, std::int32_t window,
                                   std::string_view text) {
  const std::optional<TextWindowGeometry> geometry = graph.text_window(runtime, window);
  if (!geometry) return std::string(text);
  return std::string(first_characters(text, window_character_limit(*geometry, window_font_size(runtime, graph, window))));
}

}  // namespace quillmere::app
