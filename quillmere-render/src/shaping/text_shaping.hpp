#pragma once
// Text shaping of one line: clusters (a base character with its combining marks), Arabic joining forms
// and lam-alef ligatures, invisible format characters dropped, and right-to-left stretches put into
// drawing order with mirrored brackets. No font is needed: the result is characters, each tagged with
// its position in the source text, for the text-run rasteriser, the CPU text renderer and the host's
// text layout. The direction rules are this engine's own (they order numbers and neutrals differently
// from the Unicode bidirectional algorithm), so no bidi library is used.
//
// Pure functions; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::render {

struct ShapedChar {
  std::uint64_t position = 0;   // the caller's base index plus the character's index in the line
  std::uint32_t code_point = 0;  // after joining, ligature and mirroring
  bool combining = false;        // a combining mark of the cluster before it

  friend bool operator==(const ShapedChar&, const ShapedChar&) = default;
};

struct ShapedLine {
  std::vector<ShapedChar> chars;  // drawing order
  bool rtl = false;               // the paragraph direction the caller asked for
};

// Shapes one line (UTF-8; ill-formed bytes read as U+FFFD) whose first character has index
// `base_index` in the whole text, in a right-to-left paragraph when `rtl` is set.
[[nodiscard]] ShapedLine shape_text_clusters(std::string_view line, std::uint64_t base_index, bool rtl);
[[nodiscard]] ShapedLine shape_text_clusters(std::u32string_view line, std::uint64_t base_index, bool rtl);

// Whether a text reads right to left: it holds a right-to-left character, and the first strong
// character that decides is right-to-left (kana, Han ideographs and digits do not decide).
[[nodiscard]] bool text_is_rtl(std::string_view text);
[[nodiscard]] bool text_is_rtl(std::u32string_view text);

// Whether a text needs the complex-script (HarfBuzz) path: Indic, Myanmar or Khmer characters.
[[nodiscard]] bool needs_complex_shaping(std::string_view text);

// The text without the invisible format characters that never reach a font (the joiners, U+00AD,
// U+061C and U+2061-2064 stay).
[[nodiscard]] std::string strip_invisible_format_chars(std::string_view text);

[[nodiscard]] bool is_combining_mark(char32_t c);
[[nodiscard]] bool is_rtl_char(char32_t c);
[[nodiscard]] bool is_ltr_strong(char32_t c);
// The wide set dropped from shaped lines and given no advance: U+00AD, U+061C, U+200B-200F,
// U+202A-202E, U+2060-2064, U+2066-2069, U+FEFF.
[[nodiscard]] bool is_invisible_format_char(char32_t c);

// The tables, for the checks against the Unicode data files.
struct CodeRange {
  char32_t first;
  char32_t last;  // inclusive
};
[[nodiscard]] std::span<const CodeRange> combining_mark_ranges();

// An Arabic letter with its presentation forms; 0 where it has none.
struct ArabicJoiningForms {
  char32_t letter;
  char32_t isolated;
  char32_t final;
  char32_t initial;
  char32_t medial;
};
[[nodiscard]] std::span<const ArabicJoiningForms> arabic_joining_table();

struct MirroredPair {
  char32_t open;
  char32_t close;
};
[[nodiscard]] std::span<const MirroredPair> mirrored_pairs();
// The mirror image of `c`, or `c` itself.
[[nodiscard]] char32_t mirrored_char(char32_t c);

}  // namespace quillmere::render
