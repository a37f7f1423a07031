#pragma once
// Text whose layout is already done, drawn into a raster: positioned characters (from the message-text
// layout with its line breaking, kinsoku and ruby, and from the glow path of the text blocks) are
// grouped into runs that share a line; a run in a script that needs complex shaping is drawn as one
// shaped line image, every other character glyph by glyph from the session's glyph cache. A text shadow
// or glow applies to every glyph or shaped line.
//
// Failures are recorded in the raster session: a bad cell is skipped, a shadow stage that refuses its
// work stops the call (what was drawn stays). Without a CPU font each cell becomes a placeholder box.
// Engine thread only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"
#include "quillmere-app/state/src/text_records.hpp"

namespace quillmere::app {

// One positioned character.
struct TextRunCell {
  std::uint64_t key = 0;  // handed to the colour lookup (the message layout: the character's index)
  float x = 0;            // pen x in raster pixels
  float y = 0;            // top of the line box; the baseline is y + scale × ascent
  float x_scale = 1;      // a positive finite value is used, capped at 4; anything else counts as 1
  std::uint32_t ch = 0;   // Unicode scalar value
};
static_assert(sizeof(TextRunCell) == 24);

// The colour of a cell's key, or none for the default colour.
struct CellColorLookup {
  std::optional<TextColor> (*answer)(const void* context, std::uint64_t key) = nullptr;
  const void* context = nullptr;

  [[nodiscard]] std::optional<TextColor> operator()(std::uint64_t key) const {
    return answer ? answer(context, key) : std::nullopt;
  }
};

inline constexpr std::size_t kMaxTextRunCells = 65'536;
// Cells further out are drawn without the cache.
inline constexpr float kMaxCachedTextPosition = 900'000.0f;

// The horizontal scale rule of a cell: a positive finite value capped at 4, else 1.
[[nodiscard]] float text_run_x_scale(float x_scale);

// A complex-script line (UTF-8) at a pixel size and horizontal scale as coverage placed from the pen
// position and baseline; none when it cannot be drawn, and the run is then drawn cell by cell.
using ComplexLineRasterizer = std::optional<CoverageImage> (*)(std::string_view line, float size, float x_scale);

// The line shaper this build draws complex-script runs with: HarfBuzz over the fonts that cover the line.
// None (no font covers it, or nothing to draw) sends the run back to cell-by-cell drawing.
[[nodiscard]] std::optional<CoverageImage> shaped_line_coverage(std::string_view line, float size, float x_scale);

// Draws `cells` into `destination` (pixel format 1 or 2) at text size `size` with the default colour for
// the cells the lookup has no colour for, and the shadow when it is present with mode 1 or 2.
void draw_text_run_cpu(image::RgbaImage& destination, BitmapFormat destination_format,
                       std::span<const TextRunCell> cells, const TextColor& default_colour, CellColorLookup lookup,
                       float size, const std::optional<TextShadow>& shadow);
// The same with the complex-line rasteriser given.
void draw_text_run_cpu(image::RgbaImage& destination, BitmapFormat destination_format,
                       std::span<const TextRunCell> cells, const TextColor& default_colour, CellColorLookup lookup,
                       float size, const std::optional<TextShadow>& shadow, ComplexLineRasterizer complex_line);

}  // namespace quillmere::app
