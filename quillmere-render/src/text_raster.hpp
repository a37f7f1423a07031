#pragma once
// Text-run rasterisation: a run's text becomes one straight-alpha RGBA image on the CPU, which the
// renderer uploads once and draws as a quad while the run stays unchanged.
//
// The text is split into lines at U+000A; each line is shaped (clusters, Arabic forms, right-to-left
// order) and laid out with the text font's ascent, descent and line gap. Indic, Southeast-Asian and
// Khmer lines, and right-to-left lines the custom font can shape, are drawn from the complex-line shaper's
// coverage image; every other line glyph by glyph from the font's outlines through the coverage raster.
// Spans recolour characters and add faux bold (one more pixel to the right) and faux italic (a shear of
// a fifth of the glyph's height); right-to-left text is aligned to the right of its box; an optional
// outline surrounds the result.
//
// Choices of this module:
// - Where a glyph's contours overlap the running coverage reaches 2; it is clamped to 1 before it
//   becomes opacity, so translucent text shows no darker blotches.
// - A face whose ascent equals its descent gives no scale: its lines have no width and nothing is drawn
//   (the image is 1 pixel wide and a line high).
// - Glyph boxes and text lengths come from font data and the game: a glyph raster wider or higher than
//   kGlyphRasterMaxSide is skipped, and the image (with its outline) is cut to kTextRunMaxSide on each
//   side and kTextRunMaxBytes in all; rows past the cut are not drawn. An image is at least 1 × 1.
//
// Pure functions over an immutable font; any thread.

#include <cstdint>
#include <optional>

#include "quillmere-image/src/image_error.hpp"
#include "quillmere-render/src/font/coverage_raster.hpp"
#include "quillmere-render/src/font/glyph_font.hpp"
#include "quillmere-render/src/text_run_key.hpp"

namespace quillmere::render {

inline constexpr std::uint32_t kGlyphRasterMaxSide = 4096;
inline constexpr std::uint32_t kTextRunMaxSide = 16384;
inline constexpr std::uint64_t kTextRunMaxBytes = 256ull << 20;

// The run drawn with `font` (its ascent, descent, line gap, glyph ids, advances and outlines).
[[nodiscard]] image::RgbaImage rasterize_text_run(const TextRunKey& run, const GlyphFont& font);

// The renderer's text font: draws every run with one font object (the session's store font).
class TextRaster final : public TextRunRasterizer {
public:
  explicit TextRaster(GlyphFontRef font) : font_(std::move(font)) {}

  [[nodiscard]] image::RgbaImage rasterize_text_run(const TextRunKey& run) const override {
    return render::rasterize_text_run(run, *font_);
  }
  [[nodiscard]] const GlyphFontRef& font() const { return font_; }

private:
  GlyphFontRef font_;
};

// One glyph's coverage: the raster and the image pixel of its top-left cell.
struct GlyphCoverage {
  std::int32_t left = 0;
  std::int32_t top = 0;
  CoverageRaster raster;
};

// The outline (font units, y up) scaled by `scale` with its origin at (x, baseline_y) image pixels (y
// down): the raster spans the pixels the outline's bounds touch. None when the box is empty or a side
// passes kGlyphRasterMaxSide.
[[nodiscard]] std::optional<GlyphCoverage> rasterize_glyph_outline(const Outline& outline, float scale, float x,
                                                                   float baseline_y);

// The image surrounded by its outline: radius_x and radius_y more pixels on each side, each pixel the
// outline colour at the text alpha summed over the (2·rx + 1) × (2·ry + 1) window centred on it (capped
// at 255, times strength / 256), with the text composited over it.
[[nodiscard]] image::RgbaImage apply_text_outline(const image::RgbaImage& text, const TextRunKeyOutline& outline);

}  // namespace quillmere::render
