#pragma once
// The graph calls that draw a plain text straight into a bitmap choose between two drawers: texts that
// need shaping (right-to-left, combining marks, invisible format characters, or characters the game
// encoding cannot hold) are drawn from their UTF-8 form as anti-aliased glyphs; every other text goes
// back to the game's bytes and is drawn in character cells (text_cells.hpp). Engine thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/text_records.hpp"
#include "quillmere-script/src/game_text.hpp"

namespace quillmere::app {

// Whether `text` (UTF-8) must be drawn as shaped glyphs rather than in the game encoding's cells.
[[nodiscard]] bool needs_cpu_text_path(std::string_view text, script::TextEncoding encoding);

inline constexpr std::uint32_t kMaxGlyphRunSize = 1024;
inline constexpr std::size_t kMaxGlyphRunChars = 65536;
inline constexpr std::uint64_t kMaxGlyphRunImageBytes = 134'217'728;

// The text drawn with the session's CPU font as one image per glyph (its ink box, the colour with alpha
// = coverage, `bold` extra columns keeping the stronger coverage), shaped line by line. The extra line
// pitch is in pixels here. Measure: the line count (at least 1) with wrap, else the widest line's
// advance. A size past 1024 or more than 65,536 characters record "CPU text raster budget exceeded"
// and draw nothing; so does a missing font (its own text) or an empty destination (no text). A glyph
// past the position or grid budgets is skipped; 128 MiB of glyph images ends the drawing silently.
// Wrapping inserts line feeds with `line_breaker` (the Standard line breaker of the message text, given
// the layout box: left x, top y, wrap width, available height, size and line pitch); without one the text
// breaks only at its own line feeds.
using GlyphRunLineBreaker = std::function<std::string(std::string_view text, const TextState& box)>;
[[nodiscard]] GlyphRun draw_glyph_run_cpu(const GlyphRunText& text, const GlyphRunLineBreaker& line_breaker);

}  // namespace quillmere::app
