#pragma once
// Translation overlay files: JSON prepared in advance that maps the game's texts to translations.
// Loading one replaces the overlay maps whole. Engine thread only.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillmere-app/host/src/host_json.hpp"
#include "quillmere-app/state/src/translation_state.hpp"

namespace quillmere::app {

// Largest overlay file read, bytes.
inline constexpr std::uint64_t kMaxOverlayFileBytes = 64ull << 20;

// Reads the file the host named (a plain file-system read, not through the game's file policy) and
// loads it; the entry count, or the read or JSON error with the previous overlay left in force.
[[nodiscard]] std::expected<std::uint64_t, std::string> host_load_translation_overlay(TranslationState& state,
                                                                                      std::string_view path);

// Replaces the overlay maps from a file's text: the "dialogue", "strings" and "entries" objects of
// string members. Returns the count of string members read (switching translation on when it is not 0),
// or the parser's message with the previous overlay left in force.
[[nodiscard]] std::expected<std::uint64_t, std::string> load_translation_overlay_text(TranslationState& state,
                                                                                      std::string_view text);

}  // namespace quillmere::app
