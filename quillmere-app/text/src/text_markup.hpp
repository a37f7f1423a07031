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

namespace quillmere::app {

struct RubySpan {
  std::string reading;  // never empty
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive, greater than start

  friend bool operator==(const RubySpan&, const RubySpan&) = default;
};

struct StyleRun {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint32_t> colour;  // 0xRRGGBB
  bool bold = false;
  bool italic = false;

  friend bool operator==(const StyleRun&, const StyleRun&) = default;
};

struct LinkSpan {
  std::string text;  // the link's raw markup source, clipped to 95 Shift_JIS bytes
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // may equal start

  friend bool operator==(const LinkSpan&, const LinkSpan&) = default;
};

struct TextEvent {
  enum class Kind : std::uint8_t {
    Timed = 0,    // a tag beginning "t": value 0..2147483647
    Indexed = 1,  // a tag beginning "ev": value -1 (no number) or 0..2147483647, with its index
  };
  Kind kind = Kind::Timed;
  std::uint32_t index = 0;  // Indexed: the number of "ev" tags before it in the same input
  std::int64_t value = 0;
  std::uint64_t position = 0;

  friend bool operator==(const TextEvent&, const TextEvent&) = default;
};

struct StyledText {
  std::string text;                // plain UTF-8; control characters other than U+000A are dropped
  std::vector<RubySpan> rubies;    // in the order their ranges ended
  std::vector<StyleRun> styles;    // in text order; unstyled characters belong to none
  std::vector<LinkSpan> links;     // at most kMaxLinks, in the order they closed
  std::vector<TextEvent> events;   // in input order

  friend bool operator==(const StyledText&, const StyledText&) = default;
};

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
