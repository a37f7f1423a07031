#pragma once
// Message composition: a message string with markup becomes the wrapped, styled text a window shows.
// Consecutive messages to one window continue its page (the window's `WindowStyledText`), so the reveal
// only shows the new part; a form feed starts a new page. Composition also moves the window's text
// cursor to where the text ends and replaces the runtime's link anchors. The advance measures a
// character at a pixel size (the CPU font's in the engine). Never fails. Engine thread only.

#include <cstdint>
#include <string_view>

#include "quillmere-app/state/src/text_records.hpp"
#include "quillmere-app/text/src/line_breaking.hpp"

namespace quillmere::app {

class GraphService;
struct RuntimeState;

struct ComposedMessage {
  StyledText text;   // wrapped: line feeds inserted, lists re-indexed
  TextState style;   // the window's resolved style
  std::uint64_t start = 0;  // the character index in `text` where the new message begins
};

// Composes `text` (UTF-8 with markup) for window `window`, continuing its page.
[[nodiscard]] ComposedMessage compose_message_text(RuntimeState& runtime, GraphService& graph, CharAdvanceFn advance,
                                                   std::int32_t window, std::string_view text);

// Composes `text` for the default message area in `style`: always a new text, no page, no cursor.
[[nodiscard]] StyledText compose_message_markup(RuntimeState& runtime, CharAdvanceFn advance, std::string_view text,
                                                const TextState& style);

}  // namespace quillmere::app
