#pragma once
// The road of one script message from the call that carries it to the screen: leading control
// characters are skipped, the translation service hears of the message and its pages, a translation
// replaces the text or, while dynamic translation awaits the host, defers it; the message's plain text is
// kept per window for the interpreter and the host, then the text is composed for its window, placed in
// the default message record and revealed. The interpreter's side: acknowledging a message finishes
// what is still to be shown, and the end of its wait captures it as the latest message. Nothing here
// fails: missing windows, records or text skip their step. Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/text_records.hpp"
#include "quillmere-app/text/src/line_breaking.hpp"
#include "quillmere-vm/src/threads/thread_state.hpp"

namespace quillmere::app {

class FontService;
class GraphService;
struct RuntimeState;
struct TranslationState;

// What the road uses besides the runtime: the graph's windows and nodes, the font service (the line
// breaks of a record without a window) and the CPU font's advance that composition measures with. The
// advance is borrowed: it must outlive the road.
struct MessageRoad {
  GraphService& graph;
  FontService& fonts;
  CharAdvanceFn advance;
};

// The message `text` for window `window` as the Graph message calls hand it over: shown at once, or
// deferred (message present, nothing shown) while a translation unit waits for the host.
void submit_message_text(RuntimeState& runtime, const MessageRoad& road, std::string text, std::int32_t window);

// Shows `text` in window `window` (kind 1) or the default message area (any other kind): keeps its plain
// text, composes it, places the default message record and starts the reveal. Returns the reveal's
// duration in milliseconds, 0..2147483647.
std::int32_t show_native_message(RuntimeState& runtime, const MessageRoad& road, std::string text, std::uint32_t kind,
                                 std::int32_t window);

// Appends the plain text of `text` to the entry of `window` (odd kinds) or of the default area; a
// reset, a form feed, the default area or an entry ending in a line feed starts a new page, which takes
// `speaker`; a page that has text keeps its speaker.
void update_message_text_state(MessageTextState& state, std::uint32_t kind, std::int32_t window, bool reset,
                               std::string_view text, std::optional<std::string> speaker);

// Keeps the translation state's current message and its pages (at most 32) as messages arrive.
void track_message_pages(TranslationState& translation, std::string text, std::int32_t window, bool new_window);

// The entry of the last shown message becomes the latest message when text was appended to it since the
// last capture: control characters dropped (line feeds kept), trimmed, an empty result changing nothing.
void capture_latest_message(RuntimeState& runtime);

// Shows the translation state's current message again, page by page, each translated where a
// translation exists; nothing while a translation unit waits for the host.
void replay_message_pages(RuntimeState& runtime, const MessageRoad& road);

// The first click on a message: shows a deferred message, or finishes a running reveal and fires its
// events. True when something was left to show.
bool acknowledge_message(RuntimeState& runtime, const MessageRoad& road);

// Whether a message is present and a step is left to reveal, an event has not fired, or a translation
// unit waits for the host.
[[nodiscard]] bool message_awaits_acknowledgement(const RuntimeState& runtime);

// The end of the interpreter's wait on a message: acknowledged, its translation unit dropped, captured
// as the latest message; the message-present flag is cleared and the caret removed.
void complete_message_display(RuntimeState& runtime, const MessageRoad& road);

// The display-message procedure's settings for a message of `window` from the runtime's message
// settings, `flag` being the call's. The interpreter adds the auxiliary input mask from its own state.
[[nodiscard]] vm::MessageProcedureParams message_procedure_params(const RuntimeState& runtime, std::uint8_t flag,
                                                                  std::int32_t window);

// The reveal's length in milliseconds: the larger of its summed step delays and its last event time + 1,
// times max(speed, 1), saturated at 2147483647.
[[nodiscard]] std::int32_t message_reveal_duration(const MessageReveal& reveal);

// The label's text while it names a speaker: a label (not ambiguous) stamped at most 1000 frames before
// `frame` (the graph's frame counter; a stamp after it counts as 0 frames).
[[nodiscard]] std::optional<std::string> recent_caption_label(const CaptionLabel& label, std::uint64_t frame);

}  // namespace quillmere::app
