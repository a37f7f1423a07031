#pragma once
// Game and translation text markup: inline tags in angle brackets for bold, italic, colour, line
// breaks, ruby, links and inline events, turned into the plain characters that are drawn and the lists
// of spans over them, all indexed by character (Unicode scalar value) position in the plain text.
// Markup never fails: unknown and malformed tags are dropped or read as text. Engine thread only (the
// ruby registry is the runtime's); the functions themselves are pure apart from the registry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/state/src/ruby_registry.hpp"
#include "quillmere-app/state/src/text_records.hpp"

namespace quillmere::app {

// Counts come from script text: past these, further runs, spans and events are dropped as unknown tags
// are (the frame build takes no more).
inline constexpr std::size_t kMaxMarkupItems = 65536;
inline constexpr std::size_t kMaxLinks = 16;
inline constexpr std::uint64_t kLinkTextSjisBudget = 95;

// Parses `text` (UTF-8; ill-formed bytes read as U+FFFD), applying and filling `registry`. Links
// take `link_colour` (0xRRGGBB) when `link_colour_enabled`.
[[nodiscard]] StyledText parse_text_markup(std::string_view text, RubyRegistry& registry, bool link_colour_enabled,
                                           std::uint32_t link_colour);

// The plain text of `text`, parsed with a fresh registry and no link colour.
[[nodiscard]] std::string markup_plain_text(std::string_view text);

// Leading spaces skipped, then the longest run of ASCII digits as a decimal value saturated at
// 2147483647; nothing without a digit. Anything after the digits is ignored.
[[nodiscard]] std::optional<std::int32_t> parse_tag_number(std::string_view argument);

// The characters of `source` taken in order while their Shift_JIS encoding stays within 95 bytes.
[[nodiscard]] std::string clip_link_text(std::string_view source);

}  // namespace quillmere::app
