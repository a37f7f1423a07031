/*
 * Measures characters and draws glyph outlines, coverage images and filled rectangles on the CPU
 * raster. A glyph goes from its font outline to glyph_grid, which fixes a whole-pixel rectangle,
 * then to GlyphCoverage, which accumulates signed area over it; draw_glyph_outline sums that area
 * into coverage and blends the colour pixel by pixel. The advance functions take the font from the
 * installed session, while draw_glyph_outline is handed its own. Size, position and grid failures
 * go to the session's error slot, and the caller gets only zero, false or nothing.
 */
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/text/utf8.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-render/src/shaping/text_shaping.hpp"

namespace quillmere::app {

namespace {

// The sum of pixel coordinates, saturating at the 32-bit limits.
std::int64_t cpu_glyph_saturate(std::int64_t v) {
  return std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
}

// Blends a colour of byte opacity `c` (1..254) over a destination pixel, straight alpha.
void cpu_glyph_blend(std::uint8_t* pixel, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t c) {
  // With c = 51 the source weighs 0.2, so a channel of 200 under a source of 0 becomes 160.
  const float a = static_cast<float>(c) / 255.0f;
  const float keep = 1.0f - a;
  const auto channel = [&](std::uint8_t d, std::uint8_t s) {
    return static_cast<std::uint8_t>(
        std::clamp(std::round(static_cast<float>(d) * keep + static_cast<float>(s) * a), 0.0f, 255.0f));
  };
  pixel[0] = channel(pixel[0], r);
  pixel[1] = channel(pixel[1], g);
  pixel[2] = channel(pixel[2], b);
  // An opaque destination stays opaque, because keep + a is 1.
  pixel[3] = static_cast<std::uint8_t>(
      std::clamp(std::round(255.0f * (static_cast<float>(pixel[3]) / 255.0f * keep + a)), 0.0f, 255.0f));
}

// Writes an opaque colour, blends a partial one, leaves the pixel for 0.
void cpu_glyph_put(std::uint8_t* pixel, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t c) {
  if (c == 255) {
    pixel[0] = r;
    pixel[1] = g;
    pixel[2] = b;
    pixel[3] = 255;
  } else if (c != 0) {
    cpu_glyph_blend(pixel, r, g, b, c);
  }
}

// One bound of the pixel rectangle: trunc(p) + floor-or-ceil(frac(p) + offset), none when out of range.
std::optional<std::int32_t> cpu_glyph_bound(float p, float offset, bool ceil) {
  const float whole = std::trunc(p);
  // Only the fraction meets the offset before rounding: p = 10.75 with offset 0.5 gives part 1.25,
  // so the bound is 11 for floor and 12 for ceil.
  const float part = (p - whole) + offset;
  const float bound = whole + (ceil ? std::ceil(part) : std::floor(part));
  // This has to precede the cast, since converting a NaN or an oversized float to an integer is
  // undefined.
  if (!cpu_text_position_in_range(bound)) return std::nullopt;
  return static_cast<std::int32_t>(bound);
}

}  // namespace

bool cpu_text_size_passes(float size) { return std::isfinite(size) && !(size < 0) && size <= kMaxCpuTextSize; }

bool cpu_text_position_in_range(float v) { return std::isfinite(v) && std::fabs(v) <= kMaxCpuTextPosition; }

std::uint8_t colour_channel_byte(float v) {
  if (!(v > 0)) return 0;  // NaN too
  // Halves round up here, so 0.5 gives 127.5 and then 128.
  return static_cast<std::uint8_t>(std::round(std::min(v, 1.0f) * 255.0f));
}

std::int32_t round_to_i32(float v) { return trunc_to_i32(std::round(v)); }

std::int32_t trunc_to_i32(float v) {
  if (std::isnan(v)) return 0;
  // The largest 32-bit integer has no exact float, so the test is against 2^31, which has one. The
  // lower limit is exact and may go through the cast.
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// --- Advances ---

float cpu_char_advance(char32_t c, float size) {
  if (!cpu_text_size_passes(size)) {
    record_raster_error(kCpuTextBudgetExceeded);
    return 0;
  }
  // Returning before the note below keeps zero-width characters out of the missing-glyph list.
  if (render::is_invisible_format_char(c) || render::is_combining_mark(c)) return 0;
  {
    char one[4];
    // Surrogates and values past U+10FFFF have no UTF-8 form, so U+FFFD is noted in their place;
    // the advance below is still looked up with c itself.
    const char32_t noted = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF) ? c : platform::text::kReplacementCharacter;
    note_session_missing_glyphs(std::string_view(one, platform::text::write_utf8(noted, one)));
  }
  const float s = std::max(size, 1.0f);
  // Without a font this call records the session error, yet the layout still gets a usable
  // estimate: at size 20, 10 pixels for an ASCII character and 20 for others.
  const CpuFontHandle font = cpu_font_session();
  if (!font) return c < 0x80 ? s * 0.5f : s;
  const render::GlyphId glyph = font->glyph_id(c);
  // With ascent 800, descent -200 and a glyph advance of 500 units, size 20 gives 20 / 1000 * 500
  // = 10 pixels.
  const float advance = s / (font->ascent_unscaled() - font->descent_unscaled()) * font->h_advance_unscaled(glyph);
  // Glyph 0 keeps its own advance when that is positive. The negated test also sends a NaN advance
  // to the fallback.
  if (glyph == 0 && !(advance > 0)) return s * 0.5f;
  return advance;
}

std::optional<float> cpu_glyph_advance(char32_t c, float size) {
  if (!cpu_text_size_passes(size)) {
    record_raster_error(kCpuTextBudgetExceeded);
    return std::nullopt;
  }
  const CpuFontHandle font = cpu_font_session();
  if (!font) return std::nullopt;
  // Unlike cpu_char_advance, this notes no missing glyph, and a character the font lacks gets
  // glyph 0's advance as it is.
  return std::max(size, 1.0f) / (font->ascent_unscaled() - font->descent_unscaled()) *
         font->h_advance_unscaled(font->glyph_id(c));
}

// --- Glyph geometry ---

std::optional<GlyphGrid> glyph_grid(const render::OutlineBounds& bounds, float x, float y, float hs, float vs) {
  const std::optional<std::int32_t> left = cpu_glyph_bound(x, bounds.min_x * hs, false);
  // Font y grows upwards, so max_y gives the top edge. With y = 100.5, vs = 0.02, max_y = 700 and
  // min_y = -200, the top is 100 + floor(-13.5) = 86 and the bottom is 100 + ceil(4.5) = 105.
  const std::optional<std::int32_t> top = cpu_glyph_bound(y, -(bounds.max_y * vs), false);
  const std::optional<std::int32_t> right = cpu_glyph_bound(x, bounds.max_x * hs, true);
  const std::optional<std::int32_t> bottom = cpu_glyph_bound(y, -(bounds.min_y * vs), true);
  if (!left || !top || !right || !bottom) {
    record_raster_error(kCpuTextPositionOutOfRange);
    return std::nullopt;
  }
  const std::int64_t width = std::int64_t{*right} - *left;
  const std::int64_t height = std::int64_t{*bottom} - *top;
  // Negative sides are refused before the unsigned casts below. The area is tested as well because
  // two allowed sides can exceed it: 4096 x 1024 is exactly the limit, 4096 x 1025 is past it.
  if (width < 0 || width > kMaxGlyphGridSide || height < 0 || height > kMaxGlyphGridSide ||
      width * height > kMaxGlyphGridArea) {
    record_raster_error(kGlyphGridBudgetExceeded);
    return std::nullopt;
  }
  // The whole-pixel part of the pen's distance from the grid corner is small and exact; adding the
  // fraction afterwards keeps it exact far from the origin as well.
  const float whole_x = std::trunc(x);
  const float whole_y = std::trunc(y);
  // Continuing the example above, origin_y is (100 - 86) + 0.5 = 14.5, so the outline's top lands
  // at 14.5 - 14 = 0.5 inside the first row.
  return GlyphGrid{*left,
                   *top,
                   static_cast<std::uint32_t>(width),
                   static_cast<std::uint32_t>(height),
                   (whole_x - static_cast<float>(*left)) + (x - whole_x),
                   (whole_y - static_cast<float>(*top)) + (y - whole_y)};
}

bool GlyphCoverage::rasterize(const render::Outline& outline, const GlyphGrid& grid, float hs, float vs) {
  return rasterize(outline.segments, grid, hs, vs);
}

bool GlyphCoverage::rasterize(std::span<const render::OutlineSegment> segments, const GlyphGrid& grid, float hs,
                              float vs) {
  const auto max_area = static_cast<std::uint64_t>(kMaxGlyphGridArea);
  // The first call creates the accumulator and later calls reset it, so one object can serve
  // glyphs of different sizes. The area limit equals glyph_grid's, so a grid from there cannot be
  // refused for its area.
  if (raster_) {
    if (!raster_->reset(grid.width, grid.height, max_area)) return false;
  } else {
    raster_ = render::CoverageRaster::create(grid.width, grid.height, max_area);
    if (!raster_) return false;
  }
  // Scales font units to pixels and subtracts y from the origin, which turns the upward font axis
  // into the downward raster axis.
  const auto at = [&](const render::OutlinePoint& p) {
    return render::RasterPoint{p.x * hs + grid.origin_x, grid.origin_y - p.y * vs};
  };
  for (const render::OutlineSegment& segment : segments) {
    const auto& p = segment.points;
    switch (segment.kind) {
      case render::OutlineSegment::Kind::Line: raster_->add_line(at(p[0]), at(p[1])); break;
      case render::OutlineSegment::Kind::Quadratic: raster_->add_quadratic(at(p[0]), at(p[1]), at(p[2])); break;
      case render::OutlineSegment::Kind::Cubic: raster_->add_cubic(at(p[0]), at(p[1]), at(p[2]), at(p[3])); break;
    }
  }
  return true;
}

std::span<const float> GlyphCoverage::accumulation() const {
  // Before the first rasterize call there is no raster to read.
  if (!raster_) return {};
  return raster_->accumulation();
}

// --- Drawing ---

bool draw_glyph_outline(image::RgbaImage& raster, const render::GlyphFont& font, const PositionedGlyph& glyph,
                        const TextColor& colour, std::int32_t dx, std::int32_t dy, std::uint8_t bold, bool italic,
                        const ClipRect& clip) {
  // The accumulator lives for this one glyph; a caller drawing a run passes its own to the
  // overload below and reuses it.
  GlyphCoverage coverage;
  return draw_glyph_outline(raster, font, glyph, colour, dx, dy, bold, italic, clip, coverage);
}

bool draw_glyph_outline(image::RgbaImage& raster, const render::GlyphFont& font, const PositionedGlyph& glyph,
                        const TextColor& colour, std::int32_t dx, std::int32_t dy, std::uint8_t bold, bool italic,
                        const ClipRect& clip, GlyphCoverage& coverage) {
  // The pen is tested before the outline is looked up, so a bad position fails even for a glyph
  // that draws nothing. glyph_grid tests the edges again, since the glyph's extent can carry them
  // past the limit.
  if (!cpu_text_position_in_range(glyph.x) || !cpu_text_position_in_range(glyph.y)) {
    record_raster_error(kCpuTextPositionOutOfRange);
    return false;
  }
  const std::optional<render::Outline> outline = font.outline(glyph.glyph);
  if (!outline) return true;
  const float units = font.ascent_unscaled() - font.descent_unscaled();
  const float hs = glyph.h_scale / units;
  const float vs = glyph.v_scale / units;
  const std::optional<GlyphGrid> grid = glyph_grid(outline->bounds, glyph.x, glyph.y, hs, vs);
  if (!grid) return false;
  if (!coverage.rasterize(*outline, *grid, hs, vs)) return true;  // an empty grid covers nothing

  const std::uint8_t r = colour_channel_byte(colour.red);
  const std::uint8_t g = colour_channel_byte(colour.green);
  const std::uint8_t b = colour_channel_byte(colour.blue);
  const float alpha = colour.alpha;
  const std::span<const float> cells = coverage.accumulation();
  const std::int64_t raster_width = raster.width;
  const std::int64_t raster_height = raster.height;
  // The sum runs through the whole grid and is not reset at row starts, as the accumulation is
  // defined from index 0.
  float sum = 0;
  std::size_t index = 0;
  for (std::uint32_t v = 0; v < grid->height; ++v) {
    const std::int64_t py = cpu_glyph_saturate(std::int64_t{grid->top} + v + dy);
    // Slants by shifting whole rows: in a grid 20 rows high the top row moves round(20 * 0.2) = 4
    // pixels and the last one round(0.2) = 0.
    const std::int64_t shift =
        italic ? static_cast<std::int64_t>(std::round(static_cast<float>(grid->height - v) * 0.2f)) : 0;
    for (std::uint32_t u = 0; u < grid->width; ++u, ++index) {
      // Every cell must be added before any of the skips below, otherwise rows above the raster
      // would leave the sum wrong for the visible ones.
      sum += cells[index];
      if (py >= raster_height || py < 0) continue;
      // The sign depends on the contour's direction, so the magnitude is taken; overlapping
      // contours can pass 1 and are capped.
      const float k = std::min(std::fabs(sum), 1.0f);
      const std::uint8_t c = colour_channel_byte(k * alpha);
      if (c == 0) continue;
      const std::int64_t px0 = cpu_glyph_saturate(std::int64_t{grid->left} + u + dx + shift);
      // A bold of 0 draws the pixel once, and 2 draws it at px0, px0 + 1 and px0 + 2. Each copy
      // blends separately, so partly covered neighbours build up opacity where they overlap.
      for (std::int64_t j = 0; j <= bold; ++j) {
        const std::int64_t px = cpu_glyph_saturate(px0 + j);
        // The row was checked above; with this column check the index below stays inside a raster
        // whose buffer matches its size.
        if (px < 0 || px >= raster_width || !clip.admits(px, py)) continue;
        cpu_glyph_put(raster.pixels.data() + (static_cast<std::size_t>(py) * raster.width + px) * 4, r, g, b, c);
      }
    }
  }
  return true;
}

std::optional<image::RgbaImage> coverage_to_rgba(const CoverageImage& coverage, std::uint32_t colour, float opacity) {
  std::optional<image::RgbaImage> image = new_rgba_raster(coverage.width, coverage.height);
  if (!image) return std::nullopt;
  // A coverage buffer shorter than width * height leaves the remaining pixels transparent, and
  // extra bytes are ignored.
  const std::size_t count = std::min<std::size_t>(coverage.coverage.size(), std::size_t{coverage.width} * coverage.height);
  // std::clamp passes NaN through, and casting that to a byte below would be undefined, so NaN
  // counts as fully transparent.
  const float weight = std::isnan(opacity) ? 0.0f : std::clamp(opacity, 0.0f, 1.0f);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t e = coverage.coverage[i];
    if (e == 0) continue;
    std::uint8_t* pixel = image->pixels.data() + i * 4;
    pixel[0] = static_cast<std::uint8_t>(colour & 0xFF);
    pixel[1] = static_cast<std::uint8_t>((colour >> 8) & 0xFF);
    pixel[2] = static_cast<std::uint8_t>((colour >> 16) & 0xFF);
    // Coverage 200 at opacity 0.5 gives alpha 100. The colour bytes are not scaled, as the image
    // is straight alpha.
    pixel[3] = static_cast<std::uint8_t>(std::min(std::round(static_cast<float>(e) * weight), 255.0f));
  }
  return image;
}

void fill_raster_rect(image::RgbaImage& raster, std::int32_t x, std::int32_t y, std::int32_t width,
                      std::int32_t height, const TextColor& colour, const ClipRect& clip) {
  const std::int64_t row_begin = std::max<std::int64_t>(y, 0);
  const std::int64_t row_end = std::min<std::int64_t>(cpu_glyph_saturate(std::int64_t{y} + height), raster.height);
  const std::int64_t column_begin = std::max<std::int64_t>(x, 0);
  // The end comes from the unclipped x, so the part off the left edge is lost, not shifted: x = -5
  // with width 20 fills columns 0 to 14. A zero or negative width leaves an empty range, which
  // returns below.
  const std::int64_t column_end = std::min<std::int64_t>(cpu_glyph_saturate(std::int64_t{x} + width), raster.width);
  const std::uint8_t a = colour_channel_byte(colour.alpha);
  if (a == 0 || row_begin >= row_end || column_begin >= column_end) return;
  const std::uint8_t r = colour_channel_byte(colour.red);
  const std::uint8_t g = colour_channel_byte(colour.green);
  const std::uint8_t b = colour_channel_byte(colour.blue);
  for (std::int64_t py = row_begin; py < row_end; ++py) {
    std::uint8_t* row = raster.pixels.data() + static_cast<std::size_t>(py) * raster.width * 4;
    for (std::int64_t px = column_begin; px < column_end; ++px)
      if (clip.admits(px, py)) cpu_glyph_put(row + px * 4, r, g, b, a);
  }
}

}  // namespace quillmere::app
