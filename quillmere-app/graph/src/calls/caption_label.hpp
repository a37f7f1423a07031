#pragma once
// Two small operations the graph calls and the text drawing share.
//
// The caption label: every text the text-drawing natives draw is offered to it, and it keeps a short
// single-line text only while every text drawn agrees on it (a speaker's name plate), so that the message
// code can pass it along with the next message to the translation. Drawing white space changes nothing.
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
// A label is passed with a message only while fewer frames than this have passed since it was set.
inline constexpr std::uint64_t kCaptionLabelMaxAge = 1001;

// Offers a drawn text (engine text with inline tags; none: nothing drawn but the call) to the runtime's
// label, stamped with the graph frame counter. The plain characters trimmed of white space: an empty text
// changes nothing; an unset label takes the text when it is a candidate and is cleared otherwise; a label
// stays only for a candidate equal to it and is cleared by anything else; a cleared label stays cleared.
void update_caption_label(RuntimeState& runtime, FontService& fonts, std::optional<std::string_view> text);
// The label while it holds a text set fewer than kCaptionLabelMaxAge frames ago (a counter behind the
// stamp counts as no time passed); none otherwise.
[[nodiscard]] std::optional<std::string> recent_caption_label(const RuntimeState& runtime);

// Status 4 for a number above 0x3FFF or without a bitmap slot, 1 without a movie record or for a closed
// movie; none when the call may go on with the movie.
[[nodiscard]] std::optional<std::int32_t> movie_call_precheck(const RuntimeState& runtime, std::int32_t bitmap);

}  // namespace quillmere::app
