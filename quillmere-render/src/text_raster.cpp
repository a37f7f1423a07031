/*
 * Draws a run of styled text into an RGBA image. rasterize_text_run derives the scale from the
 * font's metrics, splits and shapes the lines, measures them, sizes the image, and then draws each
 * line either from a ready coverage image or glyph by glyph. The RasterLine records are filled
 * step by step along that path, so measuring has to come before drawing, which reuses the glyphs
 * and advances found there. Glyph pixels come from the running sum over a coverage raster that
 * raster_glyph_cells fills for one glyph at a time. An outline, if asked for, is laid under the
 * finished image at the end.
 */
#include "quillmere-render/src/text_raster.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/text/utf8.hpp"
#include "quillmere-render/src/font/outline_memo.hpp"
#include "quillmere-render/src/shaping/complex_shaping.hpp"
#include "quillmere-render/src/shaping/text_shaping.hpp"

namespace quillmere::render {

namespace {

// Halves away from zero, as the truncation of x ± 0.49999997 (so 0.49999997 itself rounds to 0).
float raster_round(float x) { return std::trunc(x + std::copysign(0.49999997f, x)); }

// Float to integer conversions saturate: NaN gives 0, values past the range its nearest end.
std::uint32_t raster_u32(float x) {
  // Written as a negated test so that NaN, zero and negative values leave here together. The limit
  // below is 2^32, which a float holds exactly, whereas 2^32 - 1 is not a float value; converting
  // a value outside the range would be undefined.
  if (!(x > 0)) return 0;
  if (x >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

std::int32_t raster_i32(float x) {
  // NaN fails both comparisons below and would reach the cast, so it is caught first.
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (x <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

// The sum is formed in 64 bits and then capped, so 0xFFFFFFFF plus 6 stays 0xFFFFFFFF instead of
// wrapping to 5. b itself must be small enough for the 64-bit sum not to wrap.
std::uint32_t raster_saturating_add(std::uint32_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, 0xFFFFFFFFu));
}

// Truncates and does not round: a channel of 0.5 gives 127.5 and so 127. Values outside 0..1 are
// clamped first.
std::uint8_t raster_color_byte(float channel) { return static_cast<std::uint8_t>(raster_u32(std::clamp(channel, 0.0f, 1.0f) * 255.0f)); }

// A width × height image within the run caps: each side at most kTextRunMaxSide, the rows cut so the
// whole stays within kTextRunMaxBytes, and at least 1 × 1.
image::RgbaImage raster_blank_image(std::uint64_t width, std::uint64_t height) {
  // The width is settled first and the rows get what the byte budget leaves. The clamp of the
  // height needs an upper bound of at least 1, so kTextRunMaxBytes must have room for one row of
  // kTextRunMaxSide pixels. The pixels start as zero, that is fully transparent.
  const std::uint64_t w = std::clamp<std::uint64_t>(width, 1, kTextRunMaxSide);
  const std::uint64_t h = std::clamp<std::uint64_t>(height, 1, std::min<std::uint64_t>(kTextRunMaxSide, kTextRunMaxBytes / (4 * w)));
  return image::RgbaImage{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                          std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 4), 0)};
}

// A colour as a pixel's four bytes with alpha 0, so the pixel rule below is one 32-bit select.
std::uint32_t raster_pack(const std::array<std::uint8_t, 3>& color) {
  // The cast keeps the bytes in memory order, so the packed value matches a pixel's r, g, b, a on
  // any byte order.
  return std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{color[0], color[1], color[2], 0});
}

// The pixel rule: a stronger or equal alpha takes the pixel's colour; the alpha only grows.
inline void raster_put(std::uint8_t* pixel, std::uint8_t alpha, std::uint32_t packed_color) {
  std::uint32_t old = 0;
  std::memcpy(&old, pixel, 4);
  const std::uint32_t fresh = packed_color | std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{0, 0, 0, alpha});
  // Alpha 100 over a stored 80 replaces the pixel, and 60 over 80 leaves it alone. Since equal
  // counts as stronger, alpha 0 on an empty pixel still writes the colour, with alpha 0.
  // Overlapping glyphs therefore do not add up their alpha.
  const std::uint32_t value = alpha >= pixel[3] ? fresh : old;
  std::memcpy(pixel, &value, 4);
}

// The byte alpha of a running coverage sum: |sum| capped at 1 (overlapping contours) times the run's
// alpha, rounded half up. The product lies in 0..255 (the sum is a finite total of bounded areas), so
// truncating the biased value is the rounding.
inline std::uint8_t raster_coverage_alpha(float sum, float alpha) {
  // The sign depends on the direction of the contour, hence the absolute value. A sum of -0.5 at
  // alpha 255 gives 127.5 and becomes 128.
  const float v = alpha * std::min(std::abs(sum), 1.0f);
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(v + 0.49999997f));
}

// One line's state while rasterize_text_run works. bytes is a view into the run's text, so the run
// must outlive the record. glyphs and advances run parallel to shaped.chars, and stay empty for a
// line with a complex image or a font without scale.
struct RasterLine {
  std::string_view bytes;
  ShapedLine shaped;
  bool qualifies = false;  // drawn by the complex-line shaper when it gives an image
  std::optional<ComplexLineImage> complex;
  // Per shaped character, looked up once for the width and the drawing: its glyph and scaled advance.
  std::vector<GlyphId> glyphs;
  // Combining marks have an entry of 0 here, which keeps the indices in step with the characters.
  std::vector<float> advances;
  float width = 0;
  std::int32_t complex_baseline = 0;  // b_i of a line with a complex image
};

bool raster_has_complex_script(std::u32string_view line) {
  return std::ranges::any_of(line, [](char32_t c) {
    return (c >= 0x0900 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF);
  });
}

// Spans are half-open ranges of character positions in the whole text, and where they overlap the
// first in the list wins. The pointer is into the caller's vector; null means the run's own style
// applies.
const TextRunKeySpan* raster_span_at(const std::vector<TextRunKeySpan>& spans, std::uint64_t position) {
  for (const TextRunKeySpan& span : spans)
    if (span.start <= position && position < span.end) return &span;
  return nullptr;
}

// The run-wide style. A span can replace the colour, but alpha and scale hold for each character
// of the run.
struct RasterStyle {
  std::array<std::uint8_t, 3> color{};  // the run's r, g, b
  std::uint8_t alpha = 0;
  float scale = 0;  // pixels per font unit
};

// Tints a one-byte-per-pixel coverage image with the run's colour. x0 and y0 are the line's origin
// on its baseline, and left and top place the image relative to it. Coordinates are 64-bit, so an
// image that starts above or left of the target gives negative values, which are clipped pixel by
// pixel.
void raster_draw_complex_line(image::RgbaImage& image, const ComplexLineImage& line, std::int64_t x0,
                              std::int64_t y0, const RasterStyle& style) {
  const std::uint32_t packed = raster_pack(style.color);
  for (std::uint32_t row = 0; row < line.height; ++row) {
    const std::int64_t y = y0 + line.top + row;
    if (y < 0 || y >= image.height) continue;
    std::uint8_t* out_row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
    const std::uint8_t* in_row = line.pixels.data() + std::size_t{row} * line.width;
    for (std::uint32_t col = 0; col < line.width; ++col) {
      const std::uint32_t c = in_row[col];
      // Without this skip, raster_put would write the colour into pixels that are still empty.
      if (c == 0) continue;
      const std::int64_t x = x0 + line.left + col;
      if (x < 0 || x >= image.width) continue;
      // Adding 127 before the division rounds to the nearest value: coverage 3 at alpha 128 is
      // 384, and (384 + 127) / 255 gives 2 where plain division gives 1.
      raster_put(out_row + x * 4, static_cast<std::uint8_t>((c * style.alpha + 127) / 255), packed);
    }
  }
}

// One raster serves every glyph of a run: its storage grows to the largest glyph and is reused, and each
// glyph's outline is read from the font once per run, so a run allocates nothing per glyph.
struct RasterScratch {
  OutlineMemo outlines;
  // Empty until the first glyph is drawn, then overwritten by each later one, so a glyph's cells
  // must be read before the next is rasterised.
  std::optional<CoverageRaster> raster;
};

// Where the top left cell of a glyph's raster falls in the image; negative when the glyph starts
// outside it.
struct RasterCell {
  std::int32_t left = 0;
  std::int32_t top = 0;
};

std::optional<RasterCell> raster_glyph_cells(std::optional<CoverageRaster>& raster, const OutlineBounds& bounds,
                                             std::span<const OutlineSegment> segments, float scale, float x,
                                             float baseline_y);

// Draws the characters in their shaped order, moving the pen by the advances measured earlier. It
// indexes glyphs and advances by character, so the line must have gone through the measuring step
// with a usable scale.
void raster_draw_glyph_line(image::RgbaImage& image, const GlyphFont& font, const RasterLine& line,
                            const std::vector<TextRunKeySpan>& spans, float pen, float base_y,
                            const RasterStyle& style, RasterScratch& scratch) {
  const float k = style.scale;
  const float alpha_f = style.alpha;
  // The fraction is split off so that floor and ceil below see the same values as in
  // raster_glyph_cells; the two must agree on the glyph's box.
  const float iy = std::trunc(base_y);
  const float fy = base_y - iy;
  float base_start = pen;
  for (std::size_t i = 0; i < line.shaped.chars.size(); ++i) {
    const ShapedChar& ch = line.shaped.chars[i];
    // The lookup goes by source position and so still finds the right span after reordering. A
    // lam-alef ligature takes the style at its lam.
    const TextRunKeySpan* span = raster_span_at(spans, ch.position);
    std::array<std::uint8_t, 3> color = style.color;
    if (span && span->color)
      color = {static_cast<std::uint8_t>(*span->color >> 16), static_cast<std::uint8_t>(*span->color >> 8),
               static_cast<std::uint8_t>(*span->color)};
    const std::uint32_t packed = raster_pack(color);
    const bool bold = span && (span->bold & 1);
    const bool italic = span && (span->italic & 1);
    const float x = pen;
    // A mark leaves the pen where the base's advance ended and is placed from there; base_start
    // remembers where that base began.
    if (!ch.combining) {
      base_start = pen;
      pen = pen + line.advances[i];
    }
    const std::optional<MemoOutline> outline = scratch.outlines.outline(font, line.glyphs[i]);
    // The pen has already moved, so a glyph without an outline leaves its gap in the line.
    if (!outline) continue;
    const std::optional<RasterCell> coverage =
        raster_glyph_cells(scratch.raster, outline->bounds, outline->segments, k, x, base_y);
    if (!coverage) continue;
    const float tx = std::trunc(x);
    const float px0 = tx + std::floor(x - tx + k * outline->bounds.min_x);
    const float px1 = tx + std::ceil(x - tx + k * outline->bounds.max_x);
    std::int64_t dx = 0;
    // A mark whose box starts at or past the end of its base would be drawn beside it, so it is
    // moved to the middle of the base's advance. With a base from 10 to 20 and a mark box from 20
    // to 24, the centres are 15 and 22, and the mark moves by -7. A mark that already reaches back
    // over its base stays where the font put it.
    if (ch.combining && pen > base_start && px0 >= pen - 1)
      dx = raster_i32(raster_round((base_start + pen) * 0.5f - (px0 + px1) * 0.5f));
    const float top_y = iy + std::floor(fy - k * outline->bounds.max_y);
    const float bottom_y = iy + std::ceil(fy - k * outline->bounds.min_y);
    const float gh = bottom_y - top_y;

    const CoverageRaster& raster = *scratch.raster;
    const std::uint32_t rw = raster.width();
    const float* cells = raster.accumulation().data();
    const std::int64_t left = std::int64_t{coverage->left} + dx;
    // Bold is a second copy one pixel to the right. Because raster_put keeps the stronger alpha,
    // the copies thicken the stem without darkening its edges twice.
    const std::uint32_t painted = bold ? 2 : 1;
    // Runs through the whole raster and is not set back at the start of a row, as the accumulation
    // cells form one continuous sequence of changes.
    float sum = 0;
    for (std::uint32_t row = 0; row < raster.height(); ++row, cells += rw) {
      const std::int64_t y = std::int64_t{coverage->top} + row;
      if (y < 0 || y >= image.height) {
        // Rows outside the image still add their cells; leaving them out would alter the coverage
        // of the rows after them.
        for (std::uint32_t col = 0; col < rw; ++col) sum += cells[col];
        continue;
      }
      // The slant is measured from the bottom of the glyph's box. With gh = 20, row 0 moves 4
      // pixels to the right, row 10 moves 2, and the last rows do not move. The pen is not
      // affected.
      const std::int64_t shear =
          italic ? raster_i32(raster_round(std::max(gh - static_cast<float>(row), 0.0f) * 0.2f)) : 0;
      std::uint8_t* out_row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
      const std::int64_t row_left = left + shear;
      // Columns whose pixels (and bold copies) all land inside the image need no checks; the sum runs on
      // across the others.
      const auto inside_from = static_cast<std::uint32_t>(std::clamp<std::int64_t>(-row_left, 0, rw));
      // One column less is unchecked when bold, as the copy needs room too. With row_left = -3, rw
      // = 10, an image 5 wide and painted = 2, the range is columns 3 to 6: column 6 lands on
      // pixels 3 and 4, while column 7 would put its copy on pixel 5. The lower bound inside_from
      // makes the range empty, not negative, for a row wholly outside.
      const auto inside_to = static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(std::int64_t{image.width} - row_left - (painted - 1), inside_from, rw));
      const auto paint_checked = [&](std::uint32_t col) {
        const std::uint8_t alpha = raster_coverage_alpha(sum, alpha_f);
        for (std::uint32_t t = 0; t < painted; ++t) {
          // Each copy is tested by itself, so a column just left of the image can still paint its
          // bold copy into pixel 0.
          const std::int64_t px = row_left + col + t;
          if (px >= 0 && px < image.width) raster_put(out_row + px * 4, alpha, packed);
        }
      };
      for (std::uint32_t col = 0; col < inside_from; ++col) {
        sum += cells[col];
        paint_checked(col);
      }
      for (std::uint32_t col = inside_from; col < inside_to; ++col) {
        sum += cells[col];
        std::uint8_t* out = out_row + (row_left + col) * 4;
        const std::uint8_t alpha = raster_coverage_alpha(sum, alpha_f);
        raster_put(out, alpha, packed);
        if (bold) raster_put(out + 4, alpha, packed);
      }
      for (std::uint32_t col = inside_to; col < rw; ++col) {
        sum += cells[col];
        paint_checked(col);
      }
    }
  }
}

// The table of summed text alpha, (w + 1) × (h + 1) entries with a zero first row and column. Unsigned
// wrap-around keeps window differences exact while no window holds 2^bits or more.
template <typename Sum>
std::vector<Sum> outline_summed_alpha(const image::RgbaImage& text) {
  // The extra zero row and column let a window that touches the top or left edge be read without a
  // special case.
  const std::size_t stride = std::size_t{text.width} + 1;
  std::vector<Sum> table(stride * (std::size_t{text.height} + 1), 0);
  for (std::uint32_t y = 0; y < text.height; ++y) {
    Sum row_sum = 0;
    const std::uint8_t* in = text.pixels.data() + std::size_t{y} * text.width * 4;
    Sum* above = table.data() + std::size_t{y} * stride;
    Sum* out = above + stride;
    for (std::uint32_t x = 0; x < text.width; ++x) {
      row_sum += in[x * 4 + 3];
      // Each entry holds the alpha of all pixels above and to the left of it. Alphas 1 2 over 3 4
      // give the rows 0 0 0, 0 1 3 and 0 4 10.
      out[x + 1] = above[x + 1] + row_sum;
    }
  }
  return table;
}

// Sets each output pixel from the summed text alpha in a window around it, using four table reads
// whatever the radius. The output is larger than the text by one radius on each side, so output
// column ox lies over text column ox - radius_x, and the window from ox - 2 * radius_x to ox is
// centred on it: with radius 2, output column 4 looks at text columns 0 to 4.
template <typename Sum>
void outline_fill(image::RgbaImage& out, const image::RgbaImage& text, const TextRunKeyOutline& outline) {
  const std::vector<Sum> table = outline_summed_alpha<Sum>(text);
  const std::size_t stride = std::size_t{text.width} + 1;
  // The cap keeps the shifted product below in a byte: 255 * 256 >> 8 is 255, and a strength of
  // 128 gives 127.
  const std::uint32_t strength = std::min<std::uint32_t>(outline.strength, 256);
  const std::int64_t reach_x = 2 * std::int64_t{outline.radius_x};
  const std::int64_t reach_y = 2 * std::int64_t{outline.radius_y};
  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    const auto y_lo = static_cast<std::size_t>(std::max<std::int64_t>(0, oy - reach_y));
    const auto y_hi = static_cast<std::size_t>(std::min<std::int64_t>(text.height, std::int64_t{oy} + 1));
    std::uint8_t* row = out.pixels.data() + std::size_t{oy} * out.width * 4;
    // With no text row in the window just the colour is written, and alpha stays at the 0 of the
    // blank image.
    if (y_lo >= y_hi) {
      for (std::uint32_t ox = 0; ox < out.width; ++ox) {
        row[ox * 4 + 0] = outline.color[0];
        row[ox * 4 + 1] = outline.color[1];
        row[ox * 4 + 2] = outline.color[2];
      }
      continue;
    }
    const Sum* lo = table.data() + y_lo * stride;
    const Sum* hi = table.data() + y_hi * stride;
    for (std::uint32_t ox = 0; ox < out.width; ++ox) {
      const auto x_lo = static_cast<std::size_t>(std::max<std::int64_t>(0, ox - reach_x));
      const auto x_hi = static_cast<std::size_t>(std::min<std::int64_t>(text.width, std::int64_t{ox} + 1));
      std::uint32_t s = 0;
      if (x_lo < x_hi) {
        // The two corners on the diagonal minus the other two. In the table for alphas 1 2 over 3
        // 4, the window of the last pixel alone is 10 + 1 - 4 - 3 = 4. An intermediate wrap
        // cancels out because Sum is unsigned.
        const Sum window = static_cast<Sum>(hi[x_hi] + lo[x_lo] - hi[x_lo] - lo[x_hi]);
        // The sum is capped, not averaged, so one opaque pixel anywhere in the window gives the
        // outline its full strength.
        s = static_cast<std::uint32_t>(std::min<Sum>(window, 255));
      }
      row[ox * 4 + 0] = outline.color[0];
      row[ox * 4 + 1] = outline.color[1];
      row[ox * 4 + 2] = outline.color[2];
      row[ox * 4 + 3] = static_cast<std::uint8_t>((s * strength) >> 8);
    }
  }
}

}  // namespace

namespace {

// The glyph rasterised into `raster` (made on first use, then reset to the glyph's box).
std::optional<RasterCell> raster_glyph_cells(std::optional<CoverageRaster>& raster, const OutlineBounds& bounds,
                                             std::span<const OutlineSegment> segments, float scale, float x,
                                             float baseline_y) {
  const float k = scale;
  const float tx = std::trunc(x);
  const float fx = x - tx;
  const float iy = std::trunc(baseline_y);
  const float fy = baseline_y - iy;
  // The box is widened to whole pixels. With x = 10.25 and scaled bounds from 0.5 to 6.1, it runs
  // from 10 + floor(0.75) = 10 to 10 + ceil(6.35) = 17, a width of 7.
  const float px0 = tx + std::floor(fx + k * bounds.min_x);
  const float px1 = tx + std::ceil(fx + k * bounds.max_x);
  const float top_y = iy + std::floor(fy - k * bounds.max_y);
  const float bottom_y = iy + std::ceil(fy - k * bounds.min_y);
  // The saturating conversion turns a NaN or negative extent into 0 and a huge one into a value
  // that the next test refuses.
  const std::uint32_t width = raster_u32(px1 - px0);
  const std::uint32_t height = raster_u32(bottom_y - top_y);
  if (width > kGlyphRasterMaxSide || height > kGlyphRasterMaxSide) return std::nullopt;
  constexpr std::uint64_t max_pixels = std::uint64_t{kGlyphRasterMaxSide} * kGlyphRasterMaxSide;
  if (raster) {
    // Reuses the storage of the glyph before. When the reset is refused the caller gets no cell
    // and must not read the raster.
    if (!raster->reset(width, height, max_pixels)) return std::nullopt;
  } else {
    raster = CoverageRaster::create(width, height, max_pixels);
    if (!raster) return std::nullopt;
  }
  // Moves the glyph from pen and baseline coordinates into the raster's own, and keeps the
  // fraction of the position so that edges fall at the right subpixel.
  const float shift_x = x - px0;
  const float shift_y = baseline_y - top_y;
  // Font coordinates grow upwards and raster rows downwards, hence the subtraction. With a
  // baseline 12 rows below the top of the box, a point scaled to height 10 lands on row 2.
  const auto map = [&](OutlinePoint p) { return RasterPoint{p.x * k + shift_x, shift_y - p.y * k}; };
  for (const OutlineSegment& segment : segments) {
    const auto& p = segment.points;
    switch (segment.kind) {
      case OutlineSegment::Kind::Line: raster->add_line(map(p[0]), map(p[1])); break;
      case OutlineSegment::Kind::Quadratic: raster->add_quadratic(map(p[0]), map(p[1]), map(p[2])); break;
      case OutlineSegment::Kind::Cubic: raster->add_cubic(map(p[0]), map(p[1]), map(p[2]), map(p[3])); break;
    }
  }
  return RasterCell{raster_i32(px0), raster_i32(top_y)};
}

}  // namespace

// The single-glyph entry to the same rasterising step. It uses a raster of its own, which moves
// into the result; a returned cell implies that the raster was made, so the dereference holds.
std::optional<GlyphCoverage> rasterize_glyph_outline(const Outline& outline, float scale, float x,
                                                     float baseline_y) {
  std::optional<CoverageRaster> raster;
  const std::optional<RasterCell> cell = raster_glyph_cells(raster, outline.bounds, outline.segments, scale, x, baseline_y);
  if (!cell) return std::nullopt;
  return GlyphCoverage{cell->left, cell->top, std::move(*raster)};
}

// Builds the outline layer first and then composites the text over it, shifted by the two radii.
// The input is left untouched, and the result can be smaller than text plus radii when the run
// caps cut it, which the bounds tests in the loop allow for.
image::RgbaImage apply_text_outline(const image::RgbaImage& text, const TextRunKeyOutline& outline) {
  image::RgbaImage out = raster_blank_image(std::uint64_t{text.width} + 2 * std::uint64_t{outline.radius_x},
                                            std::uint64_t{text.height} + 2 * std::uint64_t{outline.radius_y});
  // A window never holds more than the whole image's alpha.
  if (std::uint64_t{text.width} * text.height * 255 < (std::uint64_t{1} << 32))
    outline_fill<std::uint32_t>(out, text, outline);
  else
    outline_fill<std::uint64_t>(out, text, outline);

  for (std::uint32_t y = 0; y < text.height; ++y) {
    const std::uint64_t oy = std::uint64_t{y} + outline.radius_y;
    if (oy >= out.height) break;
    const std::uint8_t* in = text.pixels.data() + std::size_t{y} * text.width * 4;
    std::uint8_t* row = out.pixels.data() + static_cast<std::size_t>(oy) * out.width * 4;
    for (std::uint32_t x = 0; x < text.width; ++x) {
      const std::uint32_t sa = in[x * 4 + 3];
      // Fully transparent text leaves the outline as it is, and skipping it keeps total above zero
      // for the division below.
      if (sa == 0) continue;
      const std::uint64_t ox = std::uint64_t{x} + outline.radius_x;
      if (ox >= out.width) break;
      std::uint8_t* pixel = row + ox * 4;
      const std::uint32_t da = pixel[3];
      // Multiplying by 32897 and shifting by 23 divides by 255 with truncation, and the largest
      // product still fits 32 bits. For sa = 100 and da = 200, 31000 / 255 gives t = 121 and a
      // total alpha of 221. The colours are not premultiplied, so each is weighted by its share:
      // white text over a black outline gives 25500 / 221 = 115.
      const std::uint32_t t = ((255 - sa) * da * 32897) >> 23;
      const std::uint32_t total = sa + t;
      for (std::size_t c = 0; c < 3; ++c)
        pixel[c] = static_cast<std::uint8_t>((sa * in[x * 4 + c] + t * pixel[c]) / total);
      pixel[3] = static_cast<std::uint8_t>(total);
    }
  }
  return out;
}

image::RgbaImage rasterize_text_run(const TextRunKey& run, const GlyphFont& font) {
  const float size = run.size_value();
  const std::array<float, 4> color = run.color_value();

  // Metrics. A face whose ascent equals its descent has no scale: its lines draw nothing.
  const float s = std::isnan(size) ? 1.0f : std::max(size, 1.0f);
  const float ascent = font.ascent_unscaled();
  const float descent = font.descent_unscaled();
  const float gap = font.line_gap_unscaled();
  // Makes the distance from ascent to descent exactly s pixels. With ascent 800, descent -200 and
  // size 20, k is 0.02 and the baseline lies 16 pixels below the top of the line.
  const float k = s / (ascent - descent);
  const bool scaled = std::isfinite(k);
  const float font_line = scaled ? std::ceil(k * ascent - k * descent + k * gap) : std::nanf("");
  // fmax ignores a NaN operand, so a font without scale falls back to the rounded-up size.
  const std::uint32_t h_line = raster_u32(std::fmax(font_line, std::ceil(size)));
  const std::optional<float> line_height =
      run.line_height ? std::optional<float>(std::bit_cast<float>(*run.line_height)) : std::nullopt;
  // The run's own line height sets the distance between lines when it is finite and positive; the
  // height reserved for a single line stays h_line.
  const float adv = line_height && std::isfinite(*line_height) && *line_height > 0 ? *line_height
                                                                                   : static_cast<float>(h_line);
  const float ascent_px = scaled ? ascent * k : 0.0f;

  // Lines, shaped in the direction of the whole text.
  const bool rtl = text_is_rtl(run.text);
  std::vector<RasterLine> lines;
  std::uint64_t base = 0;
  for (std::size_t start = 0;;) {
    // Without a further newline, find gives npos and the minimum turns it into the end of the
    // text. An empty text still gives one line, and a trailing newline adds an empty last one, so
    // lines is not empty from here on.
    const std::size_t end = std::min(run.text.find('\n', start), run.text.size());
    const std::string_view bytes = std::string_view(run.text).substr(start, end - start);
    const std::u32string chars = platform::text::decode_utf8(bytes);
    RasterLine& line = lines.emplace_back();
    line.bytes = bytes;
    line.shaped = shape_text_clusters(chars, base, rtl);
    line.qualifies =
        scaled && (line.shaped.rtl ? custom_font_shapes_arabic(bytes) : raster_has_complex_script(chars));
    // The added 1 stands for the newline, so positions match character indices in the whole text:
    // in "ab\ncd" the second line starts at 3.
    base += chars.size() + 1;
    if (end == run.text.size()) break;
    start = end + 1;
  }

  // Widths. Each distinct glyph's advance is read from the font once per run.
  std::unordered_map<GlyphId, float> advances;
  float widest = 1.0f;
  for (RasterLine& line : lines) {
    // When no image comes back, the line is drawn glyph by glyph below, but its width is still
    // asked of the complex shaper first.
    if (line.qualifies) line.complex = rasterize_complex_line(line.bytes, size, 1.0f);
    std::optional<float> width;
    if (line.complex) {
      // Ink can reach past the advance, so the wider of the two counts; otherwise the image's
      // right edge could be cut off.
      const auto right = static_cast<float>(std::max<std::int64_t>(0, std::int64_t{line.complex->left} + line.complex->width));
      width = std::fmax(right, line.complex->advance);
    } else if (line.qualifies) {
      width = complex_line_advance(line.bytes, size, 1.0f);
    }
    // Filled even when the width is already known, because raster_draw_glyph_line needs both
    // arrays.
    if (!line.complex && scaled) {
      line.glyphs.reserve(line.shaped.chars.size());
      line.advances.reserve(line.shaped.chars.size());
      for (const ShapedChar& ch : line.shaped.chars) {
        const GlyphId glyph = font.glyph_id(ch.code_point);
        line.glyphs.push_back(glyph);
        if (ch.combining) {
          line.advances.push_back(0.0f);
          continue;
        }
        const auto [at, added] = advances.try_emplace(glyph);
        if (added) at->second = font.h_advance_unscaled(glyph);
        line.advances.push_back(at->second * k);
      }
    }
    if (!width) {
      float sum = -0.0f;
      for (std::size_t i = 0; i < line.advances.size(); ++i)
        if (!line.shaped.chars[i].combining) sum += line.advances[i];
      // A line that can be drawn counts as at least one pixel wide, an empty one included.
      width = scaled ? std::fmax(sum, 1.0f) : 0.0f;
    }
    line.width = *width;
    widest = std::fmax(widest, line.width);
  }

  const bool styled = std::ranges::any_of(run.spans, [](const TextRunKeySpan& span) {
    return span.bold != 0 || (span.italic & 1) != 0;
  });
  // Room on the right for the bold copy and the italic lean: at size 20 this is 5 + 1 = 6 pixels.
  const std::uint32_t pad = styled ? raster_saturating_add(raster_u32(std::ceil(size * 0.25f)), 1) : 0;
  std::uint32_t w0 = raster_u32(std::ceil(widest));
  std::optional<float> align_box;
  if (const std::optional<float> bw =
          run.box_width ? std::optional<float>(std::bit_cast<float>(*run.box_width)) : std::nullopt;
      rtl && bw && std::isfinite(*bw) && *bw > 0) {
    // A box much wider than the text size gives up a margin. At size 20 a box of 400 exceeds 160,
    // so the margin is the smaller of 30 and 32 and the box becomes 370; a box of 100 is used
    // whole.
    const float margin = *bw > 8.0f * size ? std::fmin(1.5f * size, 0.08f * *bw) : 0.0f;
    const std::uint32_t box = raster_u32(std::ceil(std::fmax(*bw - margin, 1.0f)));
    // The image may be wider than the box when a line is, but alignment still goes by the box;
    // such a line then starts at 0.
    w0 = std::max(w0, box);
    align_box = static_cast<float>(box);
  }
  std::uint32_t width = raster_saturating_add(w0, pad);
  if (width == 0) width = 1;
  const float align_width = align_box.value_or(static_cast<float>(width));

  // Baselines: a complex image reaching above the first line moves every line down.
  std::int64_t shift = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].complex) continue;
    const float line_top = raster_round(static_cast<float>(i) * adv);
    lines[i].complex_baseline = raster_i32(raster_round(line_top + ascent_px));
    // A baseline of 16 with an image top of -20 puts the ink at -4, so all lines move down by 4.
    // Starting from 0 means that lines are not moved up.
    shift = std::max(shift, -(std::int64_t{lines[i].complex_baseline} + lines[i].complex->top));
  }
  // One full line plus the spacing of the others: three lines at a spacing of 22 and an h_line of
  // 22 give 66.
  std::uint32_t height = raster_saturating_add(h_line, raster_u32(std::ceil(static_cast<float>(lines.size() - 1) * adv)));
  height = raster_saturating_add(height, static_cast<std::uint64_t>(shift));
  for (const RasterLine& line : lines) {
    if (!line.complex) continue;
    // A complex image can also reach below its line, and the height grows to hold it.
    const std::int64_t bottom = std::int64_t{line.complex_baseline} + shift + line.complex->top + line.complex->height;
    height = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::max<std::int64_t>(height, bottom), 0, 0xFFFFFFFFll));
  }

  // The caps may make the image smaller than the width and height computed here; the drawing
  // functions clip against the image's real size.
  image::RgbaImage image = raster_blank_image(width, height);
  const RasterStyle style{{raster_color_byte(color[0]), raster_color_byte(color[1]), raster_color_byte(color[2])},
                          raster_color_byte(color[3]), k};
  if (scaled) {
    RasterScratch scratch;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const RasterLine& line = lines[i];
      // The line's offset is rounded but ascent_px is not, so glyphs keep a fractional baseline,
      // the same one for each line apart from float precision. Complex images are placed on whole
      // pixels and round it below.
      const float base_y = raster_round(static_cast<float>(i) * adv) + ascent_px + static_cast<float>(shift);
      // Right-to-left lines are pushed against the right edge of the alignment width; the others
      // start at 0.
      const float pen = line.shaped.rtl ? std::fmax(align_width - line.width, 0.0f) : 0.0f;
      if (line.complex)
        raster_draw_complex_line(image, *line.complex, line.shaped.rtl ? raster_i32(raster_round(pen)) : 0,
                                 raster_i32(raster_round(base_y)), style);
      else
        raster_draw_glyph_line(image, font, line, run.spans, pen, base_y, style, scratch);
    }
  }
  // Comes last because the outline is computed from the alpha of the finished text, and it returns
  // an image enlarged by the radii.
  if (run.outline) return apply_text_outline(image, *run.outline);
  return image;
}

}  // namespace quillmere::render
