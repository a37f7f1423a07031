#pragma once
// The Graph calls that put a formatted text into a window or text object at once, without a typewriter
// reveal or a wait. A message window that is free (no other window's message is being revealed) takes
// the text on the message road, shown complete; anything else gets it drawn straight into its own text
// record, leaving the running reveal alone. Engine thread only.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillmere-app/text/src/message_display.hpp"

namespace quillmere::app {

struct RuntimeState;

// The stored source text of an object that is not a window keeps at most this many bytes, the oldest
// going first: nothing else ever clears it.
inline constexpr std::size_t kMaxStoredSourceText = std::size_t{1} << 20;

// Displays `text` (engine text) in object `object`; an empty text displays nothing.
void display_message_text(RuntimeState& runtime, const MessageRoad& road, std::int32_t object, std::string_view text);

// Appends `text` to the object's stored source text; beyond kMaxStoredSourceText bytes the oldest bytes
// go, cut at a character boundary.
void append_stored_source_text(RuntimeState& runtime, std::int32_t object, std::string_view text);

}  // namespace quillmere::app
