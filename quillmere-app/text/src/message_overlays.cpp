/*
 * Builds each panel as one white text record with fixed position, size and depth and stores it
 * under the reserved overlay key. The history panel first joins the tail of the reveal's backlog
 * and then takes the same path.
 */
#include "quillmere-app/text/src/message_overlays.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

constexpr float kOverlayX = 64;
constexpr float kOverlayY = 80;
constexpr float kOverlayFontSize = 24;
constexpr float kOverlayLineHeight = 32;
constexpr std::int32_t kOverlayDepth = 20000;

}  // namespace

void show_message_overlay(RuntimeState& runtime, std::string_view title, std::string_view body) {
  BitmapText overlay;
  overlay.source_text = fmt::format("{}\n{}", title, body);
  overlay.colour = {1.0f, 1.0f, 1.0f, 1.0f};
  overlay.x = kOverlayX;
  overlay.y = kOverlayY;
  overlay.font_size = kOverlayFontSize;
  overlay.line_height = kOverlayLineHeight;
  overlay.depth = kOverlayDepth;
  overlay.shown = 1;
  overlay.standalone = 1;
  overlay.ruby = 0;
  runtime.messages.text_records.insert_or_assign(kMessageOverlayKey, std::move(overlay));
}

void show_history_overlay(RuntimeState& runtime) {
  const auto& backlog = runtime.messages.reveal.backlog;
  const std::size_t shown = std::min(backlog.size(), kHistoryOverlayLines);
  // With 11 messages and a limit of 8, first is 3 and entries 3 to 10 are joined; an empty backlog
  // gives 0 and the loop is skipped.
  const std::size_t first = backlog.size() - shown;
  std::string history;
  for (std::size_t i = first; i < backlog.size(); ++i) {
    if (i != first) history += '\n';
    history += backlog[i];
  }
  // The view into the local string is enough, since the text is formatted into the record before
  // this returns.
  show_message_overlay(runtime, "LOG", shown == 0 ? std::string_view("(no history)") : std::string_view(history));
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, "message control history overlay");
}

void clear_message_overlay(RuntimeState& runtime) { runtime.messages.text_records.erase(kMessageOverlayKey); }

}  // namespace quillmere::app
