#pragma once
// Two small operations the graph calls and the text drawing share.
//
// The caption label: every text the text-drawing natives draw is offered to it, and it keeps a short
// single-line text only while every text drawn agrees on it (a speaker's name plate), so that the message
// road can pass it along with the next message to the translation. Drawing white space changes nothing.
//
// The bitmap-movie precheck: before a bitmap-movie call touches a movie, whether there is one to act on,
// and otherwise the status the call answers at once. Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// A label candidate has at most this many characters (Unicode scalar values) and no line feed.
inline constexpr std::size_t kCaptionLabelMaxChars = 24;

// Offers a drawn text (engine text with inline tags; none: nothing drawn but the call) to the runtime's
// label (`MessageTextState::caption_label`), stamped with the graph frame counter. The plain characters trimmed
// of white space: an empty text changes nothing; a label with nothing pending takes the text when it is a
// candidate and becomes ambiguous otherwise; a label stays only for a candidate equal to it and becomes
// ambiguous for anything else; an ambiguous label stays so.
void update_caption_label(RuntimeState& runtime, FontService& fonts, std::optional<std::string_view> text);

// Status 4 for a number above 0x3FFF or without a bitmap slot, 1 when the movie service keeps no movie
// record for it; none when the call may go on with the movie (a closed movie is the movie call's answer).
[[nodiscard]] std::optional<std::int32_t> movie_call_precheck(RuntimeState& runtime, MovieService& movies,
                                                              std::int32_t bitmap);

}  // namespace quillmere::app
