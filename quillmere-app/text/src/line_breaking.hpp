#pragma once
// Line breaking of message text and the width estimates that need no font. Breaks are inserted for
// the two line-break styles (Standard: word-aware with Japanese line-start rules; Mvk100: by character,
// with kinsoku letting one closing character hang past the edge); a StyledText is carried through by
// re-indexing its lists; link positions and ruby boxes are estimated from a fixed width table.
// Pure functions; engine thread by their callers.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillmere-app/text/src/text_markup.hpp"
#include "quillmere-app/text/src/text_style.hpp"

namespace quillmere::app {

// A borrowed callable answering the advance in pixels of a character at a font size in pixels: the CPU
// font's advance in the engine. One indirect call per character and no allocation; the callable must
// outlive the call it is passed to.
class CharAdvanceFn {
public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CharAdvanceFn> &&
             std::is_invocable_r_v<float, std::remove_reference_t<F>&, char32_t, float>)
  CharAdvanceFn(F&& f) noexcept  // NOLINT: implicit, like std::function_ref
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, char32_t c, float size) -> float {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object), c, size);
        }) {}

  float operator()(char32_t c, float size) const { return call_(object_, c, size); }

private:
  void* object_;
  float (*call_)(void*, char32_t, float);
};

struct LineBreaks {
  std::string text;  // with the inserted U+000A
  // One entry per character of the unwrapped text plus one: the new index of each old character (the
  // new character count for characters dropped at the line limit); the last is the new count.
  std::vector<std::uint64_t> char_map;
};

// Breaks `text` (UTF-8; ill-formed bytes read as U+FFFD) for `style`; the `unbreakable` spans (ruby
// bases; a span counts when start < end <= the character count, the later of two with one start wins)
// are never split. Text past the style's line limit is dropped.
[[nodiscard]] LineBreaks insert_line_breaks(std::string_view text, std::span<const RubySpan> unbreakable,
                                            const TextState& style, CharAdvanceFn advance);

// The summed advances of the characters of one line (UTF-8; ill-formed bytes read as U+FFFD) at `size`.
[[nodiscard]] float measure_line_width(std::string_view line, float size, CharAdvanceFn advance);

struct WrappedText {
  StyledText styled;  // its text holds the breaks and its lists use the new positions
  std::vector<std::uint64_t> char_map;
};

// Wraps a StyledText with its ruby spans unbreakable and maps its lists through `char_map`.
[[nodiscard]] WrappedText wrap_styled_text(StyledText text, const TextState& style, CharAdvanceFn advance);

struct LinkPosition {
  std::string text;
  std::int32_t x = 0;  // pixels, the span's start
  std::int32_t y = 0;

  friend bool operator==(const LinkPosition&, const LinkPosition&) = default;
};

// Each link span's text and the estimated pixel position of its start.
[[nodiscard]] std::vector<LinkPosition> estimate_offset_positions(const WrappedText& wrapped, const TextState& style);

// What the ruby-box estimate reads of a text record.
struct RubyTextRecord {
  std::string_view text;  // plain UTF-8
  std::span<const RubySpan> rubies;
  float x = 0;
  float y = 0;
  float font_size = 0;
};

// The boxes of a record's readings from the width table and the record's layout metrics; none for a
// right-to-left text or when the ruby size is not above 0.
[[nodiscard]] std::vector<RubyBox> estimate_span_boxes(const RubyTextRecord& record, const TextBoxMetrics& metrics);

// False for white space, the invisible format characters, CJK ideographs and symbols and the
// full-width and half-width forms; true for everything else, ASCII punctuation included.
[[nodiscard]] bool is_word_char(char32_t c);

// An advance that needs no font: half the size for narrow scripts, the size for the rest, 0 for
// invisible format characters and combining marks; scaled by `pitch_percent` when it is above 0.
[[nodiscard]] float fallback_char_advance(char32_t c, float size, float pitch_percent);

// The estimate width of a character, in em.
[[nodiscard]] float estimate_char_width(char32_t c);

}  // namespace quillmere::app
