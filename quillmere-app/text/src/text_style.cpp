/*
 * Resolves how message text and text records are styled: start position, box, font size, line
 * height, colour, ruby room and style runs. The inputs are the shared message state in
 * `runtime.messages` and the window geometry that the graph service gives.
 * `set_window_text_outline` closes a loop: it resolves the target's style to learn the font size,
 * turns the outline percents into pixels with it, and stores the result in the window's record,
 * where a later `resolve_message_text_style` finds the text colour.
 */
#include "quillmere-app/text/src/text_style.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/text/utf8.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {
namespace {

// `value` when it is above `floor`, else `floor` (NaN takes the floor).
float style_at_least(float value, float floor) { return value > floor ? value : floor; }

// Red is in bits 16 to 23, green in 8 to 15, blue in 0 to 7; higher bits are ignored and
// `colour[3]`, the alpha, is left alone. 0xFF8000 gives 1.0, about 0.502 and 0.
void apply_style_colour(std::array<float, 4>& colour, std::uint32_t rgb) {
  colour[0] = static_cast<float>((rgb >> 16) & 0xFF) / 255.0f;
  colour[1] = static_cast<float>((rgb >> 8) & 0xFF) / 255.0f;
  colour[2] = static_cast<float>(rgb & 0xFF) / 255.0f;
}

// The product of two 32-bit values fits in 64 bits, so it is exact before the clamp: 100000 *
// 100000 is held at 2147483647.
std::int32_t saturating_mul_i32(std::int32_t a, std::int32_t b) {
  const std::int64_t product = std::int64_t{a} * b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(product, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The window's text box, from its cursor and valid region.
void place_in_window(const RuntimeState& runtime, const TextWindowGeometry& window, TextState& style) {
  // These zeros stand when the window has no message record: the box then starts from 0, 0 and the
  // default font size is kept.
  std::int32_t cursor_x = 0;
  std::int32_t cursor_y = 0;
  std::int32_t font_size = 0;
  if (const auto it = runtime.messages.windows.find(window.handle); it != runtime.messages.windows.end()) {
    cursor_x = it->second.cursor_x;
    cursor_y = it->second.cursor_y;
    font_size = it->second.font_size;
  }
  const auto [left, top, right, bottom] = window.valid_region;
  const std::int32_t offset = runtime.messages.layout_globals.boundary_offset;
  // Only a cursor exactly on the edge is moved: with left 0 and offset 4, x 0 becomes 4 but x 30
  // stays. The change is to the local copy, so repeated calls do not add up in the record.
  if (window.message_variant == 1) {
    if (cursor_y == top) cursor_y = saturating_add_i32(cursor_y, offset);
  } else if (cursor_x == left) {
    cursor_x = saturating_add_i32(cursor_x, offset);
  }
  style.x = static_cast<float>(cursor_x);
  style.y = static_cast<float>(cursor_y);
  // The region's right and bottom are inclusive, hence the added 1: right 639 with x 40 gives a
  // width of 600. A cursor past the edge leaves a side of 1, not a negative one.
  style.width = std::max(static_cast<float>(right) + 1.0f - style.x, 1.0f);
  style.height = std::max(static_cast<float>(bottom) + 1.0f - style.y, 1.0f);
  if (font_size >= 1) style.font_size = static_cast<float>(font_size);
  const std::int32_t whole = saturating_i32(std::max(style.font_size, 1.0f));
  // 32-bit integer steps, held at the range rather than wrapped (a huge size from a script).
  const std::int32_t spacing = saturating_mul_i32(whole, window.line_spacing_percent) / 100;
  // The percent is extra space on top of the size: size 25 at 50 percent adds 12 (the division
  // drops the half) and gives 37.
  style.line_height = static_cast<float>(saturating_add_i32(whole, spacing));
}

// Run positions are compared with this count, so they are in characters and not in bytes.
std::uint64_t character_count(std::string_view text) {
  std::uint64_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += platform::text::next_utf8(text, pos).length;
  return count;
}

}  // namespace

TextState resolve_message_text_style(RuntimeState& runtime, GraphService& graph, std::int32_t kind,
                                     std::int32_t target) {
  TextState style = runtime.messages.default_style;
  if (kind != kWindowTargetKind) return style;
  if (const std::optional<TextWindowGeometry> window = graph.text_window(runtime, target))
    place_in_window(runtime, *window, style);
  if (const auto it = runtime.messages.windows.find(target); it != runtime.messages.windows.end()) {
    const MessageWindow& record = it->second;
    // Once an outline call has changed the state, its text colour wins over the override colour.
    if (record.outline_state != kOutlineNeverSet)
      apply_style_colour(style.color, record.outline_text_colour);
    else if (record.colour_override_set == 1)
      apply_style_colour(style.color, record.colour_override);
  }
  return style;
}

TextBoxMetrics text_box_metrics(RuntimeState& runtime, GraphService& graph, const BitmapText& record) {
  TextBoxMetrics metrics;
  std::optional<TextWindowGeometry> window;
  if (record.target) window = graph.text_window(runtime, *record.target);
  // A region without positive width gives no wrap width.
  if (window && window->valid_region[2] > window->valid_region[0]) {
    const float left = static_cast<float>(window->valid_region[0]);
    metrics.has_wrap_width = true;
    // For a region of 10 to 609 and a record at x 50 the width is 610 - 50 = 560. Near the right
    // edge it is held at 64 or the font size, whichever is larger.
    metrics.wrap_width = std::max((static_cast<float>(window->valid_region[2]) + 1.0f) - std::max(record.x, left),
                                  std::max(record.font_size, 64.0f));
  }
  const float larger = std::isnan(record.font_size) ? record.line_height : std::max(record.line_height, record.font_size);
  metrics.line_height = style_at_least(larger, 1.0f);
  if (record.ruby == 0) return metrics;

  const std::array<std::int32_t, 6>& values = runtime.messages.ruby_registry.persistent_style.values;
  std::int32_t size = values[0];
  // Without a fixed ruby size it is a percentage of the text size: 24 at 50 percent gives 12,
  // while 6 gives 3 and is raised to 4 below.
  if (size <= 0) {
    const std::int32_t whole = saturating_i32(style_at_least(record.font_size, 0.0f));
    size = saturating_mul_i32(whole, runtime.messages.layout_globals.font_percent) / 100;
  }
  metrics.ruby_size = static_cast<float>(std::max(size, 4));
  metrics.ruby_offset = {static_cast<float>(values[2]), static_cast<float>(values[3])};
  const auto& properties = runtime.messages.layout_globals.properties;
  const auto lift = properties.find(kRubyLiftProperty);
  // With the property set, a vertical offset of 3 takes 3 from the room and -3 adds 3; otherwise
  // the room is the full ruby size.
  const float lifted = lift != properties.end() && lift->second != 0 ? metrics.ruby_offset[1] : 0.0f;
  metrics.ruby_room = metrics.ruby_size - lifted;
  if (record.target && window)
    if (const auto it = runtime.messages.windows.find(*record.target);
        it != runtime.messages.windows.end() && it->second.ruby_enabled == 0)
      metrics.ruby_room = 0;
  return metrics;
}

std::vector<StyleRun> apply_window_font_settings(const std::map<std::int32_t, MessageWindow>& windows,
                                                 const BitmapText& record) {
  const MessageWindow* window = nullptr;
  if (record.target)
    if (const auto it = windows.find(*record.target); it != windows.end()) window = &it->second;
  if (window == nullptr || window->font_style == 0) return record.style_runs;

  std::vector<StyleRun> runs;
  // Each run adds at most one filler and itself, and one filler may follow the last.
  runs.reserve(record.style_runs.size() * 2 + 1);
  std::uint64_t covered = 0;
  for (const StyleRun& run : record.style_runs) {
    // For 10 characters and one run 3 to 5 the result is 0 to 3, 3 to 5 and 5 to 10. This expects
    // runs in order of start; an overlapping run gets no filler, and `covered` never moves back.
    if (run.start > covered) runs.push_back(StyleRun{covered, run.start, std::nullopt, true, false});
    runs.push_back(StyleRun{run.start, run.end, run.colour, true, run.italic});
    covered = std::max(covered, run.end);
  }
  const std::uint64_t length = character_count(record.source_text);
  if (length > covered) runs.push_back(StyleRun{covered, length, std::nullopt, true, false});
  return runs;
}

void set_window_text_outline(RuntimeState& runtime, GraphService& graph, std::int32_t target, std::uint64_t apply,
                             std::int32_t text_colour, const OutlineParameters& parameters) {
  runtime.messages.message_text_colour = text_colour;
  if (apply == 0) return;
  const TextState style = resolve_message_text_style(runtime, graph, kWindowTargetKind, target);
  const std::int32_t size = rounded_saturating_i32(style.font_size);
  // The cast turns a negative value into a huge one, so one comparison checks both bounds.
  const auto within = [](std::int32_t value, std::uint32_t high) { return static_cast<std::uint32_t>(value) <= high; };
  const bool valid = (parameters.mode == 1 || parameters.mode == 2) && within(parameters.x_percent, 100) &&
                     within(parameters.y_percent, 100) && within(parameters.concentration, 256);
  MessageWindow& record = runtime.messages.windows[target];
  if (valid) {
    // Both percents are at most 100, so the products stay within 64 bits and the quotients near the size.
    const auto shift = [size](std::int32_t percent) {
      // At size 24, 10 percent gives 2 pixels; 5 percent gives 1, and 0 percent is also raised to
      // 1.
      const auto value = static_cast<std::int32_t>(std::int64_t{percent} * size / 100);
      return value < 2 ? 1 : value;
    };
    record.outline_state = kOutlineEnabled;
    record.outline = TextShadow{parameters.mode, shift(parameters.x_percent), shift(parameters.y_percent),
                                static_cast<std::uint32_t>(parameters.rgb) & 0xFFFFFF, parameters.concentration};
  } else {
    // The offsets, colour and concentration of an earlier outline stay in the record.
    record.outline_state = kOutlineDisabled;
    record.outline.mode = parameters.mode;
  }
  // Stored for valid and invalid parameters alike, cut to 24 bits, whereas `message_text_colour`
  // keeps the value as given.
  record.outline_text_colour = static_cast<std::uint32_t>(text_colour) & 0xFFFFFF;
}

}  // namespace quillmere::app
