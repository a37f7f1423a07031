#pragma once
// The layout of a text drawn straight into a bitmap on the CPU: characters wrapped one by one at the
// picture's right edge (the Mvk100 line-break style), with the kinsoku rules when asked for (closing
// punctuation never starts a line and may hang into the last font size of the line, opening brackets
// never end one, a text that opens with a bracket indents its later lines), Latin words kept whole when
// they fit on a line, then each line drawn with the real advances of the CPU font, squeezed to the
// width its estimate took, and right-to-left and combining-mark lines re-ordered by the shaper.
//
// The layout is a pure function of its inputs and the metrics it is given (the CPU font's advances
// and the line shaper); drawing the placements is the caller's. Engine thread only (the metrics read
// the thread's CPU font).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quillmere-app/raster/src/text/text_runs.hpp"
#include "quillmere-render/src/shaping/text_shaping.hpp"

namespace quillmere::app {

// The kinsoku character sets, each the UTF-8 of its characters in order. A character above U+007F is
// found by its UTF-8 form in the string, an ASCII character by its byte.
// Never at the start of a line.
inline constexpr std::string_view KINSOKU_NO_LINE_START =
    "\"':;?!\uFF9E\uFF9F\uFF65\uFF0C\uFF0E\u3001\u3002\uFF1A\uFF1B\uFF1F\uFF01\u201D\u309B\u309C\u2010]})"
    "\uFF09\u3015\uFF3D\uFF5D\u3009\u226B\u300B\u300D\u300F\u3011\u30FD\u30FE\u309D\u309E\u3005\u30FC\uFF5E"
    "\u3063\u3083\u3085\u3087\u30C3\u30E3\u30E5\u30E7";
// May run into the last font size of a line after the character before it.
inline constexpr std::string_view KINSOKU_HANGING =
    "?!\uFF9E\uFF9F\uFF0C\uFF0E\u3001\u3002\uFF1F\uFF01\u201D\u309B\u309C]})"
    "\uFF09\u3015\uFF3D\uFF5D\u3009\u226B\u300B\u300D\u300F\u3011\u30FD\u30FE\u309D\u309E\u3005\u30FC\uFF5E"
    "\u3063\u3083\u3085\u3087\u30C3\u30E3\u30E5\u30E7";
// Never at the end of a line.
inline constexpr std::string_view KINSOKU_NO_LINE_END =
    "[{(\uFF08\u3014\uFF3B\uFF5B\u3008\u226A\u300A\u300C\u300E\u3010\u201C";
// A text opening with one of these starts its later lines one such character further in.
inline constexpr std::string_view KINSOKU_INDENT_OPENERS = "\u300C\u3000\uFF08\u300E";

// Whether `c` is one of the characters of a kinsoku set.
[[nodiscard]] bool in_kinsoku_set(std::string_view set, char32_t c);

// The characters that take no place and no advance: U+00AD, U+061C, U+200B-200F, U+202A-202E,
// U+2060-2064, U+2066-2069, U+FEFF.
[[nodiscard]] bool is_zero_width_char(char32_t c);

// One laid-out character: `key` is its index in the plain text, `x` the pen x of its left edge, `y` the
// top of its line, `x_scale` its horizontal scale and `ch` the character.
using GlyphPlacement = TextRunCell;

// What the layout measures with. The engine's answers come from the thread's CPU font
// (`SessionTextMetrics`); tests give fixed advances.
class CpuTextMetrics {
public:
  virtual ~CpuTextMetrics() = default;
  // The advance in pixels of `c` in the CPU font at `size`; none when the size is past the budget or no
  // font is installed (the reason is recorded in the raster-error slot).
  [[nodiscard]] virtual std::optional<float> glyph_advance(char32_t c, float size) = 0;
  // One line in drawing order (positions are indexes in the line), in a right-to-left paragraph when
  // `rtl` is set.
  [[nodiscard]] virtual render::ShapedLine shape_line(std::u32string_view line, bool rtl) = 0;
};

// The CPU font of the current host call and the engine's shaper.
class SessionTextMetrics final : public CpuTextMetrics {
public:
  std::optional<float> glyph_advance(char32_t c, float size) override;
  render::ShapedLine shape_line(std::u32string_view line, bool rtl) override;
};

struct CpuTextLayoutRequest {
  std::u32string_view chars;  // the plain characters
  float size = 0;             // pixels
  float width_percent = 100;  // horizontal scale; 0 or less means 100
  std::int32_t x = 0;         // start of the first line; 0: the line start (the margin)
  std::int32_t y = 0;         // top of the first line
  std::int32_t pitch_percent = 0;  // extra line advance in percent of the size
  bool kinsoku = false;
  std::int32_t spacing = 0;   // added to every advance
  std::int32_t margin = 0;    // where lines start
  bool hanging_indent = false;  // with kinsoku, a text opening with a bracket indents its later lines
  std::uint32_t image_width = 0;  // the right edge
  std::uint32_t image_height = 0;
};

struct CpuTextLayout {
  std::vector<GlyphPlacement> placements;
  std::int32_t lines = 1;
  float pen_x = 0;  // after the last character, as the estimate placed it
  float pen_y = 0;
};

// Lays the characters out (see the file comment). Never fails: without real advances the estimates
// stay.
[[nodiscard]] CpuTextLayout layout_cpu_text(const CpuTextLayoutRequest& request, CpuTextMetrics& metrics);

}  // namespace quillmere::app
