/*
 * Turns one glyph outline into a small RGBA image and, when asked, sets that image on a larger
 * canvas over an offset shadow or a glow. The outline's bounds give a pixel grid, the coverage
 * buffer is filled for that grid, and a running sum over its cells becomes the alpha of the
 * picture. The picture then moves into the shadow stage, which checks the size and work limits
 * before it allocates, paints the layer first and copies the body on top. An empty optional means
 * that there is nothing to draw, while an unexpected value tells the caller to stop.
 */
#include "quillmere-app/raster/src/text/glyph_images.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"

namespace quillmere::app {

namespace {

// Alpha bytes are left as they are, so this may run before the alpha is written (glow) or after it
// (offset shadow).
void glyph_image_fill_rgb(image::RgbaImage& layer, std::uint32_t rgb) {
  const auto r = static_cast<std::uint8_t>((rgb >> 16) & 0xFF);
  const auto g = static_cast<std::uint8_t>((rgb >> 8) & 0xFF);
  const auto b = static_cast<std::uint8_t>(rgb & 0xFF);
  for (std::size_t i = 0; i + 3 < layer.pixels.size(); i += 4) {
    layer.pixels[i] = r;
    layer.pixels[i + 1] = g;
    layer.pixels[i + 2] = b;
  }
}

// Puts the shadow or glow layer on the canvas with transparency 256 − concentration: 0 copies it, 1..255
// weighs it, anything else (no concentration, or more than full) leaves it out.
void glyph_image_put_layer(image::RgbaImage& canvas, const image::RgbaImage& layer, std::int32_t x, std::int32_t y,
                           std::int32_t concentration) {
  // Concentration 256 gives transparency 0 and 192 gives 64. The 64-bit subtraction keeps an
  // extreme negative concentration from overflowing before the range test.
  const std::int64_t transparency = 256 - std::int64_t{concentration};
  if (transparency < 0 || transparency > 255) return;
  (void)blit_with_opacity(canvas, kFormatRgba, layer, kFormatRgba, x, y, static_cast<std::int32_t>(transparency));
}

}  // namespace

GlyphImageResult rasterize_glyph_image(const render::GlyphFont& font, char32_t c, std::uint32_t colour,
                                       const std::optional<TextShadow>& shadow, float x, float y, float size,
                                       float x_scale) {
  // A buffer for this one call; a caller that draws many glyphs passes its own to the other
  // overload.
  GlyphCoverage coverage;
  return rasterize_glyph_image(font, c, colour, shadow, x, y, size, x_scale, coverage);
}

GlyphImageResult rasterize_glyph_image(const render::GlyphFont& font, char32_t c, std::uint32_t colour,
                                       const std::optional<TextShadow>& shadow, float x, float y, float size,
                                       float x_scale, GlyphCoverage& coverage) {
  const std::optional<render::Outline> outline = font.outline(font.glyph_id(c));
  if (!outline) return std::nullopt;
  // The size spans ascent to descent: with 800 and −200 that is 1000 units, so size 20 gives a
  // vertical scale of 0.02, and x_scale 0.5 a horizontal one of 0.01.
  const float units = font.ascent_unscaled() - font.descent_unscaled();
  const float hs = x_scale * size / units;
  const float vs = size / units;
  const std::optional<GlyphGrid> grid = glyph_grid(outline->bounds, x, y, hs, vs);
  if (!grid) return std::nullopt;
  std::optional<image::RgbaImage> picture = new_rgba_raster(std::max(grid->width, 1u), std::max(grid->height, 1u));
  if (!picture) return std::nullopt;

  if (coverage.rasterize(*outline, *grid, hs, vs)) {
    // Red sits in the low byte here, the reverse of the shadow's rgb, which is unpacked from the
    // high byte down.
    const auto r = static_cast<std::uint8_t>(colour & 0xFF);
    const auto g = static_cast<std::uint8_t>((colour >> 8) & 0xFF);
    const auto b = static_cast<std::uint8_t>((colour >> 16) & 0xFF);
    const std::span<const float> cells = coverage.accumulation();
    std::uint8_t* pixel = picture->pixels.data();
    float sum = 0;
    // The grid and the image have the same size here (the image is only widened for an empty grid).
    for (const float cell : cells) {
      // Each cell holds a change in coverage, so the sum runs on through the whole grid and must
      // not be reset between rows.
      sum += cell;
      // The absolute value makes the outline's winding direction irrelevant: a sum of −0.5 gives
      // 128 just as 0.5 does.
      const auto k = static_cast<std::uint8_t>(std::round(std::min(std::fabs(sum), 1.0f) * 255.0f));
      if (k > pixel[3]) {
        pixel[0] = r;
        pixel[1] = g;
        pixel[2] = b;
        pixel[3] = k;
      }
      pixel += 4;
    }
  }
  std::expected<PlacedImage, ShadowStageFailed> placed = apply_text_shadow(std::move(*picture), grid->left, grid->top, shadow);
  if (!placed) return std::unexpected(placed.error());
  return std::optional<PlacedImage>(std::move(*placed));
}

void glow_alpha(const image::RgbaImage& image, std::uint32_t ox, std::uint32_t oy, image::RgbaImage& layer) {
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  // For ox = 2 the window is 5 columns wide: at output column 7, column 2 leaves and columns 3 to
  // 7 remain.
  const std::int64_t box_w = 2 * std::int64_t{ox} + 1;
  const std::int64_t box_h = 2 * std::int64_t{oy} + 1;
  // columns[u]: the alpha of column u summed over the rows of the current output row's window.
  std::vector<std::uint32_t> columns(w, 0);
  const auto alpha_at = [&](std::uint32_t u, std::int64_t v) {
    return image.pixels[(static_cast<std::size_t>(v) * w + u) * 4 + 3];
  };
  for (std::uint32_t row = 0; row < layer.height; ++row) {
    // Rows below the image add nothing, but the loop goes on so that the window can empty over the
    // extra canvas rows.
    if (row < h)
      for (std::uint32_t u = 0; u < w; ++u) columns[u] += alpha_at(u, row);
    // Signed, because the first box_h rows have nothing to drop yet. A row is added before another
    // is taken away, so the unsigned column sums stay at 0 or above.
    const std::int64_t leaving = std::int64_t{row} - box_h;
    if (leaving >= 0 && leaving < h)
      for (std::uint32_t u = 0; u < w; ++u) columns[u] -= alpha_at(u, leaving);
    std::uint64_t sum = 0;
    std::uint8_t* out = layer.pixels.data() + static_cast<std::size_t>(row) * layer.width * 4 + 3;
    for (std::uint32_t column = 0; column < layer.width; ++column, out += 4) {
      if (column < w) sum += columns[column];
      const std::int64_t gone = std::int64_t{column} - box_w;
      if (gone >= 0 && gone < w) sum -= columns[static_cast<std::size_t>(gone)];
      *out = static_cast<std::uint8_t>(std::min<std::uint64_t>(sum, 255));
    }
  }
}

std::expected<PlacedImage, ShadowStageFailed> apply_text_shadow(image::RgbaImage image, std::int32_t x,
                                                                std::int32_t y,
                                                                const std::optional<TextShadow>& shadow) {
  if (!shadow) return PlacedImage{std::move(image), x, y};
  // Checked before the clamp to 0 below, so that no later size is computed from an offset past the
  // limit.
  if (shadow->dx > kMaxTextShadowOffset || shadow->dy > kMaxTextShadowOffset) {
    record_raster_error(kTextShadowBudgetExceeded);
    return std::unexpected(ShadowStageFailed{});
  }
  const auto ox = static_cast<std::uint32_t>(std::max(shadow->dx, 0));
  const auto oy = static_cast<std::uint32_t>(std::max(shadow->dy, 0));
  const bool glow = shadow->mode == kTextShadowGlow;
  const std::uint64_t grow = glow ? 2 : 1;
  // The sum is made in 64 bits, so it cannot wrap before the raster sees it.
  const std::uint64_t canvas_width = image.width + grow * ox;
  const std::uint64_t canvas_height = image.height + grow * oy;
  // Radii of 20 on a 200 × 200 canvas make 41 × 41 × 40,000 = 67,240,000, which is refused; radii
  // of 10 on a 100 × 100 canvas make 4,410,000, which passes.
  if (glow && (2 * std::uint64_t{ox} + 1) * (2 * std::uint64_t{oy} + 1) * canvas_width * canvas_height > kMaxGlowWork) {
    record_raster_error(kTextGlowWorkExceeded);
    return std::unexpected(ShadowStageFailed{});
  }
  // Both sides are at most 16384 + 2048 here; the raster's own budget refuses what is too large.
  std::optional<image::RgbaImage> canvas =
      new_rgba_raster(static_cast<std::uint32_t>(canvas_width), static_cast<std::uint32_t>(canvas_height));
  if (!canvas) return std::unexpected(ShadowStageFailed{});

  if (glow) {
    image::RgbaImage layer;
    layer.width = canvas->width;
    layer.height = canvas->height;
    layer.pixels.resize(canvas->pixels.size());
    glyph_image_fill_rgb(layer, shadow->rgb);
    glow_alpha(image, ox, oy, layer);
    // The layer already has the canvas' size and the glow is spread inside it, so it goes to (0,
    // 0) and the body to (ox, oy), the middle of the spread.
    glyph_image_put_layer(*canvas, layer, 0, 0, shadow->concentration);
    (void)copy_bitmap_region(*canvas, kFormatRgba, image, kFormatRgba, static_cast<std::int32_t>(ox),
                             static_cast<std::int32_t>(oy));
  } else {
    // A copy keeps the body's alpha, so recolouring it gives a silhouette of the glyph.
    image::RgbaImage layer = image;
    glyph_image_fill_rgb(layer, shadow->rgb);
    glyph_image_put_layer(*canvas, layer, static_cast<std::int32_t>(ox), static_cast<std::int32_t>(oy),
                          shadow->concentration);
    (void)copy_bitmap_region(*canvas, kFormatRgba, image, kFormatRgba, 0, 0);
  }
  return PlacedImage{std::move(*canvas), x, y};
}

}  // namespace quillmere::app
