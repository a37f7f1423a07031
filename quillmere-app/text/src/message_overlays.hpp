#pragma once
// The panels the message control buttons open over the scenario message window: the history of recent
// messages, the save and load panels and the system panel. All of them are one reserved text record
// (kMessageOverlayKey) with a title line and a body, replaced whole by the next panel and removed by the
// return button. While it shows text over the window's skin the message UI counts as active, so the
// buttons stay enabled. Engine thread only.

#include <cstddef>
#include <string_view>

namespace quillmere::app {

struct RuntimeState;

// The history panel shows at most this many of the newest messages.
inline constexpr std::size_t kHistoryOverlayLines = 8;

// Shows the panel: `title`, a line feed, `body`; any panel shown before is replaced.
void show_message_overlay(RuntimeState& runtime, std::string_view title, std::string_view body);

// Shows the newest messages of the reveal's backlog, oldest first, under "LOG" ("(no history)" without
// any).
void show_history_overlay(RuntimeState& runtime);

// Removes the panel; nothing when none is shown.
void clear_message_overlay(RuntimeState& runtime);

}  // namespace quillmere::app
