#pragma once
// The leaves of text drawn on the CPU raster: the advance of one character that the layouts measure
// with, one glyph outline drawn straight into a raster, a coverage image turned into a coloured image,
// and the rectangle fill of placeholder boxes. The glyph geometry (pixel bounds, grid, coverage) is
// shared with the glyph images (glyph_images.hpp).
//
// Every operation draws with the CPU font of the current host call (the raster session) and reports a
// failure only by recording its text in the session (the first text of a host call wins) and giving
// no result. Engine thread only.
//
// Conventions: a text size is the pixel height from the descender to the ascender, so the pixel scale
// is size / (ascent − descent); font y grows upwards, raster y downwards. round() is half away from
// zero; a colour channel v becomes the byte round(clamp(v, 0, 1) × 255).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillmere-app/state/src/text_records.hpp"
#include "quillmere-image/src/image_error.hpp"
#include "quillmere-render/src/font/coverage_raster.hpp"
#include "quillmere-render/src/font/glyph_font.hpp"

namespace quillmere::app {

// Straight-alpha colour, each channel 0..1.
struct TextColor {
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 1;

  friend bool operator==(const TextColor&, const TextColor&) = default;
};

// A glyph at a pen position (y is the baseline) with its pixel text size on each axis.
struct PositionedGlyph {
  render::GlyphId glyph = 0;
  float h_scale = 0;  // pixel text sizes: the axis' pixel scale is the size / (ascent − descent)
  float v_scale = 0;
  float x = 0;
  float y = 0;
};

// One coverage byte per pixel (0 empty, 255 full), placed by the offset of its top-left pixel from the
// pen position and baseline.
struct CoverageImage {
  std::vector<std::uint8_t> coverage;  // width × height, row-major
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// --- Budgets shared by every CPU text drawer ---

inline constexpr float kMaxCpuTextSize = 1024.0f;
inline constexpr float kMaxCpuTextPosition = 1'000'000.0f;
inline constexpr std::int64_t kMaxGlyphGridSide = 4096;
inline constexpr std::int64_t kMaxGlyphGridArea = 4'194'304;

inline constexpr std::string_view kCpuTextBudgetExceeded = "CPU text raster budget exceeded";
inline constexpr std::string_view kCpuTextPositionOutOfRange = "CPU text position out of range";
inline constexpr std::string_view kGlyphGridBudgetExceeded = "glyph outline raster budget exceeded";

// A finite size that is not negative (−0 passes) and at most 1024.
[[nodiscard]] bool cpu_text_size_passes(float size);
// A finite coordinate of absolute value at most 1,000,000.
[[nodiscard]] bool cpu_text_position_in_range(float v);
// round(clamp(v, 0, 1) × 255).
[[nodiscard]] std::uint8_t colour_channel_byte(float v);
// round(v) half away from zero, saturating at the 32-bit limits; NaN gives 0.
[[nodiscard]] std::int32_t round_to_i32(float v);
// The integer part, saturating the same way.
[[nodiscard]] std::int32_t trunc_to_i32(float v);

// --- Advances ---

// The advance in pixels the layouts measure with: 0 for the invisible format characters and combining
// marks; otherwise the font's advance at max(size, 1) (half the size for a character the font lacks and
// that has no positive advance), or without a font half the size below U+0080 and the size above.
// Notes the character as missing when the font lacks it. Never fails: 0 after recording the size budget.
[[nodiscard]] float cpu_char_advance(char32_t c, float size);
// The plain font advance at max(size, 1), with no zero-width list and no fallback; none when the size is
// outside the budget (recorded) or no font is installed.
[[nodiscard]] std::optional<float> cpu_glyph_advance(char32_t c, float size);

// --- Glyph geometry ---

// A glyph's pixel rectangle on the destination and where its outline lands in its grid.
struct GlyphGrid {
  std::int32_t left = 0;  // destination pixel of grid pixel (0, 0)
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float origin_x = 0;  // the pen position inside the grid
  float origin_y = 0;
};

// The grid of an outline at pen (x, y) with pixel scales hs and vs: left = floor(x + x_min·hs),
// right = ceil(x + x_max·hs), top = floor(y − y_max·vs), bottom = ceil(y − y_min·vs), each summed from
// the integer part of the coordinate so large positions keep their fraction. None after recording
// "CPU text position out of range" (a bound not finite or past ±1,000,000) or "glyph outline raster
// budget exceeded" (a side past 4096 or the area past 4,194,304).
[[nodiscard]] std::optional<GlyphGrid> glyph_grid(const render::OutlineBounds& bounds, float x, float y, float hs,
                                                  float vs);

// The coverage accumulator kept for one call and reused across its glyphs.
class GlyphCoverage {
public:
  // Draws `outline` (font units) into a zeroed grid of `grid`'s size; false for an empty grid.
  bool rasterize(const render::Outline& outline, const GlyphGrid& grid, float hs, float vs);
  // The accumulated signed area, row-major; the running sum from index 0 is the signed coverage.
  [[nodiscard]] std::span<const float> accumulation() const;

private:
  std::optional<render::CoverageRaster> raster_;
};

// --- Drawing ---

// Draws a glyph into `raster` moved by (dx, dy), with faux bold (the glyph again 1..bold pixels to the
// right) and a faux italic shear (the top row a fifth of the glyph height to the right). The raster and
// the size are the caller's to validate. False after recording a position or grid budget text; a glyph
// without an outline draws nothing and succeeds.
bool draw_glyph_outline(image::RgbaImage& raster, const render::GlyphFont& font, const PositionedGlyph& glyph,
                        const TextColor& colour, std::int32_t dx, std::int32_t dy, std::uint8_t bold, bool italic,
                        const ClipRect& clip, GlyphCoverage& coverage);
bool draw_glyph_outline(image::RgbaImage& raster, const render::GlyphFont& font, const PositionedGlyph& glyph,
                        const TextColor& colour, std::int32_t dx, std::int32_t dy, std::uint8_t bold, bool italic,
                        const ClipRect& clip);

// A new image of the coverage's size: every covered pixel the packed colour (red in bits 0-7, green
// 8-15, blue 16-23) with alpha round(coverage × clamp(opacity, 0, 1)); none when the raster is refused.
[[nodiscard]] std::optional<image::RgbaImage> coverage_to_rgba(const CoverageImage& coverage, std::uint32_t colour,
                                                               float opacity);

// Fills the rectangle clipped to the raster (sums saturate): opaque writes, transparent does nothing,
// anything between blends. Never fails.
void fill_raster_rect(image::RgbaImage& raster, std::int32_t x, std::int32_t y, std::int32_t width,
                      std::int32_t height, const TextColor& colour, const ClipRect& clip);

}  // namespace quillmere::app
