#pragma once
// One glyph rendered into an image of its own, and the text shadow or glow stage that puts such an image
// (or a whole shaped line) on a larger canvas, so that the text drawers can cache and composite it.
//
// The glyph's colour is opaque in these images: alpha carries coverage only. The shadow or glow layer is
// drawn first and the body last, on a canvas whose top-left stays where the plain image's was: an offset
// shadow grows the canvas to the right and downwards, a glow by its radius on every side (so a glowing
// body sits (ox, oy) further right and lower). Every image here is pixel format 2 (straight alpha).
//
// Failures are recorded in the raster session; the result says only whether the drawer may go on
// (nothing to draw) or must stop (`ShadowStageFailed`). Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"
#include "quillmere-app/state/src/text_records.hpp"

namespace quillmere::app {

inline constexpr std::int32_t kTextShadowOffset = 1;  // TextShadow::mode
inline constexpr std::int32_t kTextShadowGlow = 2;
inline constexpr std::int32_t kMaxTextShadowOffset = 1024;
// Reads of the glow's box sum as a direct sum would make them: (2·ox + 1) × (2·oy + 1) per canvas pixel.
inline constexpr std::uint64_t kMaxGlowWork = 50'000'000;

inline constexpr std::string_view kTextShadowBudgetExceeded = "text shadow raster budget exceeded";
inline constexpr std::string_view kTextGlowWorkExceeded = "text glow work budget exceeded";

// An image and the destination position of its top-left pixel.
struct PlacedImage {
  image::RgbaImage image;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The shadow stage refused its work (a text was recorded): the drawer stops.
struct ShadowStageFailed {
  friend bool operator==(const ShadowStageFailed&, const ShadowStageFailed&) = default;
};

// A placed image, or nothing to draw.
using GlyphImageResult = std::expected<std::optional<PlacedImage>, ShadowStageFailed>;

// `colour` packs red in bits 0-7, green 8-15, blue 16-23; `shadow.rgb` is 0xRRGGBB.
// Nothing to draw for a glyph without an outline (even with a shadow), for a bound or grid outside the
// budgets and for an image the raster refuses (each recorded but the last).
[[nodiscard]] GlyphImageResult rasterize_glyph_image(const render::GlyphFont& font, char32_t c, std::uint32_t colour,
                                                     const std::optional<TextShadow>& shadow, float x, float y,
                                                     float size, float x_scale, GlyphCoverage& coverage);
[[nodiscard]] GlyphImageResult rasterize_glyph_image(const render::GlyphFont& font, char32_t c, std::uint32_t colour,
                                                     const std::optional<TextShadow>& shadow, float x, float y,
                                                     float size, float x_scale);

// The image placed at (x, y) on its shadow (mode 1) or glow (mode 2) canvas; the image alone without a
// shadow. Negative offsets count as 0; offsets of 1025 or more, a glow work past 50,000,000 and a canvas
// the raster refuses fail. The layer's opacity is the concentration in 256ths: 256 opaque, 1..255
// weighed, 0 or less and anything above 256 not drawn. The drawers hand only modes 1 and 2.
[[nodiscard]] std::expected<PlacedImage, ShadowStageFailed> apply_text_shadow(image::RgbaImage image, std::int32_t x,
                                                                              std::int32_t y,
                                                                              const std::optional<TextShadow>& shadow);

// Writes the glow's alpha into byte 3 of every pixel of `layer` (the canvas' size): at (X, Y),
// min(255, the sum of the image's alpha over X − 2·ox ≤ u ≤ X, Y − 2·oy ≤ v ≤ Y). Two running sums (a
// column window, then a row window over it), so the cost does not grow with the radius.
void glow_alpha(const image::RgbaImage& image, std::uint32_t ox, std::uint32_t oy, image::RgbaImage& layer);

}  // namespace quillmere::app
