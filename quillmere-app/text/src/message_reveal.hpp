#pragma once
// The message reveal: the runtime's one running message (`MessageReveal` in the message state) shown
// character by character at the message speed, with its inline events handed to the scripts'
// queued-event queue as (0x30000001, sequence, value) when the reveal reaches them, and a backlog of
// the messages begun. The visible part goes to the target text record: its text, the rubies whose base
// is wholly visible and the style runs clipped to the visible characters. Time is counted in units: each
// visible character advances the clock by one, a time tag sets it, an event tag fires at the clock its
// position has. Every counter saturates. Engine thread only.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillmere-app/state/src/text_records.hpp"

namespace quillmere::app {

class FontService;
struct RuntimeState;

// Characters of a UTF-8 text (ill-formed bytes count one each, as the markup reads them): the unit of
// every index of the reveal and the composition.
[[nodiscard]] std::uint64_t message_char_count(std::string_view text);
// The byte offset of character `index` of `text` (its size when the text is shorter).
[[nodiscard]] std::size_t message_char_offset(std::string_view text, std::uint64_t index);

// Installs a composed message whose new part begins at character `start` (what comes before it is
// visible at once, as are line feeds that open the new part). The speed is left as it is.
void begin_text_animation(MessageReveal& reveal, StyledText composed, std::int32_t target, std::uint64_t start);

// One frame of the reveal: `admitted_ms` (0 for a frame past the clock-jump threshold, a pause) moves
// the steps and fires the events due, the target record shows what became visible; then the fired
// events go to the queued-event queue.
void step_message_reveal(RuntimeState& runtime, FontService& fonts, std::uint64_t admitted_ms);

// Shows the whole message and fires every event left, then flushes the events.
void finish_message_reveal(RuntimeState& runtime, FontService& fonts);

// Whether a step is left to reveal or an event has not fired.
[[nodiscard]] bool message_reveal_pending(const MessageReveal& reveal);

// The target record's rubies become the reveal's whose base is wholly visible; nothing without the record.
void apply_visible_ruby(RuntimeState& runtime, std::int32_t target);
// The target record's style runs become the reveal's clipped to the visible characters.
void apply_visible_style_runs(RuntimeState& runtime, std::int32_t target);

// Moves the fired events to the back of the queued-event queue, oldest first; the queue's limit holds.
void flush_message_events(RuntimeState& runtime);

// Empties the reveal (its target stays), takes the speed from the glyph reveal delay and clears the
// default message record's text, rubies and style runs; the message caret is removed.
void reset_message_reveal(RuntimeState& runtime);

}  // namespace quillmere::app
