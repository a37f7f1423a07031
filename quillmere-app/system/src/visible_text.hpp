#pragma once
// The small tests of a text that decide whether it is words a person reads: trimming, a visible letter,
// a name of a game file. Used where texts are gathered for translation (the host files' text capture and
// the translation lookups). Pure; thread-safe.

#include <string_view>

namespace quillmere::app {

// `text` without leading and trailing Unicode White_Space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
// Whether a letter would be seen: an ASCII letter, or an Alphabetic character from U+00AA on, outside
// "<...>" markup (an unclosed "<" hides the rest).
[[nodiscard]] bool has_visible_letter(std::string_view text);
// Whether the text looks like a game file or symbol name rather than words to translate.
[[nodiscard]] bool looks_like_game_file_name(std::string_view text);

}  // namespace quillmere::app
