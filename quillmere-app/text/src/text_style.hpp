#pragma once
// The text style of messages and text records: the `TextState` a message target resolves to (the
// runtime's default message style, or a window's box from its text cursor and valid region), a text
// record's layout box (`text_box_metrics`), the style runs a window draws its text with
// (`apply_window_font_settings`) and a window's outline settings (`set_window_text_outline`). The
// records are in quillmere-app/state/src/text_records.hpp; window geometry comes from the graph
// service. None of these fail: a missing window or record falls back to the defaults. Engine thread only.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "quillmere-app/state/src/text_records.hpp"

namespace quillmere::app {

class GraphService;
struct RuntimeState;

// Target kind 1: the target is a window handle.
inline constexpr std::int32_t kWindowTargetKind = 1;

// A copy of the default message style; for kind 1 with a window, its box starts at the window's text
// cursor (moved by the boundary offset at the region's left edge, or top edge for variant 1) and ends at
// the valid region's right and bottom edges, with the window's font size and line spacing; for kind 1
// the window's outline or override colour replaces the colour (alpha kept).
[[nodiscard]] TextState resolve_message_text_style(RuntimeState& runtime, GraphService& graph, std::int32_t kind,
                                                   std::int32_t target);

[[nodiscard]] TextBoxMetrics text_box_metrics(RuntimeState& runtime, GraphService& graph, const BitmapText& record);

// The record's style runs; for a record of a window whose font style is bold, every character is
// covered by a bold run (fillers without colour between and after the runs).
[[nodiscard]] std::vector<StyleRun> apply_window_font_settings(const std::map<std::int32_t, MessageWindow>& windows,
                                                               const BitmapText& record);

// The outline parameters of a styled message (mode, x percent, y percent, rgb, concentration).
struct OutlineParameters {
  std::int32_t mode = 0;
  std::int32_t x_percent = 0;
  std::int32_t y_percent = 0;
  std::int32_t rgb = 0;
  std::int32_t concentration = 0;
};

// Sets the current message text colour; with a text (`apply`, its byte length, not 0) stores the
// target's outline (disabled when a parameter is out of range) and outline text colour, creating the
// target's record.
void set_window_text_outline(RuntimeState& runtime, GraphService& graph, std::int32_t target, std::uint64_t apply,
                             std::int32_t text_colour, const OutlineParameters& parameters);

}  // namespace quillmere::app
