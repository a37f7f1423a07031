#pragma once
// The game's own fonts: which files of a game folder may hold them (names compared with their ASCII
// letters lowered; other bytes as they are), and the character tables of translation patches. Pure;
// thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quillmere-render/src/font/char_substitution_font.hpp"

namespace quillmere::app {

// Ends in ".ttf", ".otf", ".ttc" or ".otc".
[[nodiscard]] bool is_font_file_name(std::string_view name);
// Ends in ".exe".
[[nodiscard]] bool is_exe_file_name(std::string_view name);
// Ends in ".exe", ".cpk" or ".evb": files that may carry a packed-file overlay of the game folder.
[[nodiscard]] bool is_game_package_file_name(std::string_view name);

// A map from character to character that the runtime applies to displayed text.
using render::CharSubstitution;

inline constexpr std::size_t kMaxUtf16TableBytes = 6844;

// The characters of UTF-16LE bytes: a high surrogate and a low one make one character, any other
// surrogate is U+FFFD (the unit after an unpaired high surrogate is read again). Empty unless the byte
// count is even and 2..6844.
[[nodiscard]] std::vector<char32_t> decode_utf16_text(std::span<const std::uint8_t> bytes);

// The pairs of "character_substitution" -> "source_characters" / "target_characters" (a missing or
// non-string value counts as empty), position by position up to the shorter string; a source character
// that repeats takes its last target. "enable" is not looked at.
[[nodiscard]] CharSubstitution parse_character_substitution(const nlohmann::json& document);

// `text` with every character that is a key of `table` replaced by its value.
[[nodiscard]] std::string apply_character_substitution(std::string_view text, const CharSubstitution& table);

// The characters of UTF-8 text (ill-formed sequences become U+FFFD).
[[nodiscard]] std::vector<char32_t> utf8_characters(std::string_view text);

}  // namespace quillmere::app
