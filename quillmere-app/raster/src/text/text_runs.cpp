/*
 * Draws positioned character cells into a raster, taking neighbouring cells with the same y as one
 * run. A run that needs complex shaping is drawn as a single line image placed by its first cell;
 * other runs, and those whose shaping yields no line, go cell by cell through the glyph cache. The
 * entry function checks the budgets, falls back to boxes without a font, and sets up the drawer
 * with the font, shadow and cache it borrows. Errors are recorded in the raster session, and a
 * false result ends the call while leaving earlier drawing in place.
 */
#include "quillmere-app/raster/src/text/text_runs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/text/utf8.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/raster/src/text/glyph_images.hpp"
#include "quillmere-render/src/shaping/complex_shaping.hpp"
#include "quillmere-render/src/shaping/text_shaping.hpp"

namespace quillmere::app {

namespace {

bool text_run_cell_in_range(const TextRunCell& cell) {
  return cpu_text_position_in_range(cell.x) && cpu_text_position_in_range(cell.y);
}

// Surrogates and values above 0x10FFFF become the replacement character. The missing-glyph note,
// the shaped text and the single glyphs all use this, so they agree on what a cell contains.
char32_t text_run_scalar(std::uint32_t ch) {
  return ch <= 0x10FFFF && (ch < 0xD800 || ch > 0xDFFF) ? static_cast<char32_t>(ch)
                                                          : platform::text::kReplacementCharacter;
}

// Red sits in the lowest byte: 0x11, 0x22, 0x33 pack to 0x332211. The cell texts take their colour
// the other way round, with red at bits 16 to 23.
std::uint32_t text_run_packed(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return std::uint32_t{r} | (std::uint32_t{g} << 8) | (std::uint32_t{b} << 16);
}

// Everything one call draws with.
class TextRunDrawer {
public:
  // The raster, font and shadow are kept as references and the cache as a plain pointer, so all of
  // them must outlive the drawer; the shadow in particular must not be a temporary.
  TextRunDrawer(image::RgbaImage& destination, BitmapFormat format, const render::GlyphFont& font,
                const TextColor& default_colour, CellColorLookup lookup, float size,
                const std::optional<TextShadow>& shadow, CpuGlyphCache* cache)
      : destination_(destination),
        format_(format),
        font_(font),
        default_colour_(default_colour),
        lookup_(lookup),
        shadow_(shadow),
        cache_(cache),
        size_(std::max(size, 1.0f)) {
    // Height reserved below the text for its shadow: dy for an offset and twice that for a glow,
    // so a glow with dy 3 reserves 6. An upward shadow reserves nothing.
    if (shadow_) extra_ = std::uint32_t{shadow_->mode == kTextShadowGlow ? 2u : 1u} *
                          static_cast<std::uint32_t>(std::max(shadow_->dy, 0));
    // The line box, rounded up: size 24 gives 27.6 and so 28. shrink_to_fit measures shaped lines
    // against it.
    line_height_ = static_cast<std::uint32_t>(std::ceil(size_ * 1.15f));
    const float scale = size_ / (font.ascent_unscaled() - font.descent_unscaled());
    // Cells give the top of the line, and adding this distance gives the baseline.
    ascent_ = scale * font.ascent_unscaled();
    ascent_rounded_ = round_to_i32(ascent_);
  }

  // False when the call must stop.
  bool draw_run(std::span<const TextRunCell> run, ComplexLineRasterizer complex_line) {
    line_.clear();
    for (const TextRunCell& cell : run) platform::text::append_utf8(line_, text_run_scalar(cell.ch));
    if (render::needs_complex_shaping(line_)) {
      const std::optional<bool> shaped = draw_shaped(run.front(), complex_line);
      if (shaped) return *shaped;
    }
    for (const TextRunCell& cell : run)
      if (!draw_cell(cell)) return false;
    return true;
  }

private:
  TextColor colour_of(std::uint64_t key) const { return lookup_(key).value_or(default_colour_); }

  void composite(const image::RgbaImage& image, std::int32_t x, std::int32_t y) {
    (void)copy_bitmap_region(destination_, format_, image, kFormatRgba, x, y);
  }

  // The run as one shaped line: whether to go on, or none to draw it cell by cell instead.
  std::optional<bool> draw_shaped(const TextRunCell& first, ComplexLineRasterizer complex_line) {
    if (!text_run_cell_in_range(first)) {
      // The fallback then checks each cell by itself, so those of the run that are in range are
      // still drawn.
      record_raster_error(kCpuTextPositionOutOfRange);
      return std::nullopt;
    }
    const float x_scale = text_run_x_scale(first.x_scale);
    std::optional<CoverageImage> line = complex_line(line_, size_, x_scale);
    if (!line) return std::nullopt;
    shrink_to_fit(*line, first, x_scale, complex_line);

    // The whole line takes the colour and horizontal scale of its first cell; those of the later
    // cells are not used.
    const TextColor colour = colour_of(first.key);
    const std::uint32_t packed = text_run_packed(colour_channel_byte(colour.red), colour_channel_byte(colour.green),
                                                 colour_channel_byte(colour.blue));
    std::optional<image::RgbaImage> image = coverage_to_rgba(*line, packed, 1.0f);
    if (!image) return true;  // the run is skipped
    const std::int64_t line_top = static_cast<std::int64_t>(std::floor(first.y));
    const std::int64_t x = std::int64_t{round_to_i32(first.x)} + line->x;
    // A line rising above its cell top or the raster is moved down, not cut. With y = 10, an
    // ascent of 16 and a line offset of -18, the top would be 26 - 18 = 8 and becomes 10.
    const std::int64_t y = std::max({std::int64_t{line->y} + round_to_i32(first.y + ascent_), line_top, std::int64_t{0}});
    std::expected<PlacedImage, ShadowStageFailed> placed =
        apply_text_shadow(std::move(*image), static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), shadow_);
    if (!placed) return false;
    composite(placed->image, placed->x,
              static_cast<std::int32_t>(std::max({std::int64_t{placed->y}, line_top, std::int64_t{0}})));
    return true;
  }

  // A shaped line taller than its line box, or rising more than a pixel above it, is drawn again up to
  // 32% smaller (never larger) when that is a quarter pixel or more.
  void shrink_to_fit(CoverageImage& line, const TextRunCell& first, float x_scale, ComplexLineRasterizer complex_line) {
    const std::uint32_t raster_height = destination_.height;
    // Only a line starting within the top 8 pixels is held to the raster's height, less the
    // shadow's room: 40 high with 6 reserved leaves 34. Otherwise the line box alone limits it.
    const std::uint32_t budget = first.y <= 8 && std::uint64_t{raster_height} > 8 + std::uint64_t{extra_}
                                     ? raster_height - extra_
                                     : std::numeric_limits<std::uint32_t>::max();
    const std::uint32_t limit = std::min(budget, line_height_);
    const std::uint32_t h = line.height;
    if (h == 0 || (h <= limit && std::int64_t{line.y} + ascent_rounded_ >= -1)) return;
    const float room = std::max(std::min(static_cast<float>(budget), size_ * 1.04f), 10.0f);
    const float smaller = std::clamp(size_ * room / static_cast<float>(h), size_ * 0.68f, size_);
    if (!(smaller < size_ - 0.25f)) return;
    // If the smaller line cannot be made, the first one is kept.
    if (std::optional<CoverageImage> again = complex_line(line_, smaller, x_scale)) line = std::move(*again);
  }

  // False when the call must stop.
  bool draw_cell(const TextRunCell& cell) {
    const TextColor colour = colour_of(cell.key);
    const std::uint8_t r = colour_channel_byte(colour.red);
    const std::uint8_t g = colour_channel_byte(colour.green);
    const std::uint8_t b = colour_channel_byte(colour.blue);
    if (!text_run_cell_in_range(cell)) {
      record_raster_error(kCpuTextPositionOutOfRange);
      // Only this cell is skipped; the rest of the run goes on.
      return true;
    }
    const float x_scale = text_run_x_scale(cell.x_scale);
    const float baseline = cell.y + ascent_;
    const char32_t c = text_run_scalar(cell.ch);
    // Once an error is recorded, a new failure can no longer be told apart from the old one, so
    // the cache is bypassed to keep damaged glyphs out of it.
    const bool cached = cache_ != nullptr && std::fabs(cell.x) < kMaxCachedTextPosition &&
                        std::fabs(baseline) < kMaxCachedTextPosition && !cpu_raster_error_recorded();
    if (!cached) return draw_uncached(c, text_run_packed(r, g, b), cell.x, baseline, x_scale);

    // Only the fractions go into the key, so a glyph at x = 12.25 and again at 40.25 shares one
    // entry if the rest matches. Truncation goes towards zero: -3.25 splits into -3 and -0.25,
    // which is a different key from 0.25.
    const float whole_x = std::trunc(cell.x);
    const float whole_y = std::trunc(baseline);
    GlyphCacheKey key;
    if (shadow_) {
      key.shadowed = true;
      key.shadow = *shadow_;
    }
    key.character = c;
    key.size_bits = GlyphCacheKey::bits(size_);
    key.x_scale_bits = GlyphCacheKey::bits(x_scale);
    key.x_fraction_bits = GlyphCacheKey::bits(cell.x - whole_x);
    key.y_fraction_bits = GlyphCacheKey::bits(baseline - whole_y);
    key.red = r;
    key.green = g;
    key.blue = b;
    const auto pen_x = static_cast<std::int32_t>(whole_x);
    const auto pen_y = static_cast<std::int32_t>(whole_y);
    const GlyphCacheEntry* entry = cache_->find(key);
    if (entry == nullptr) {
      GlyphImageResult made =
          rasterize_glyph_image(font_, c, text_run_packed(r, g, b), shadow_, cell.x, baseline, size_, x_scale, coverage_);
      if (!made) return false;
      if (cpu_raster_error_recorded()) {
        // This glyph recorded a failure: draw what it made, but keep it out of the cache.
        if (*made) composite((*made)->image, (*made)->x, (*made)->y);
        return true;
      }
      GlyphCacheEntry fresh;
      // Offsets are stored relative to the whole pen position: a picture at 41 with the pen at 40
      // is kept as 1 and lands at 13 when the pen is at 12. A glyph that made no picture is stored
      // empty, so it is not rasterized again.
      if (*made) fresh = GlyphCacheEntry{std::move((*made)->image), (*made)->x - pen_x, (*made)->y - pen_y};
      entry = &cache_->insert(key, std::move(fresh));
    }
    if (entry->image) composite(*entry->image, pen_x + entry->x, pen_y + entry->y);
    return true;
  }

  // Works at the true position without splitting it, and stores nothing.
  bool draw_uncached(char32_t c, std::uint32_t colour, float x, float baseline, float x_scale) {
    GlyphImageResult made = rasterize_glyph_image(font_, c, colour, shadow_, x, baseline, size_, x_scale, coverage_);
    if (!made) return false;
    if (*made) composite((*made)->image, (*made)->x, (*made)->y);
    return true;
  }

  image::RgbaImage& destination_;
  BitmapFormat format_;
  const render::GlyphFont& font_;
  TextColor default_colour_;
  CellColorLookup lookup_;
  const std::optional<TextShadow>& shadow_;
  CpuGlyphCache* cache_;
  float size_;
  std::uint32_t extra_ = 0;
  std::uint32_t line_height_ = 0;
  float ascent_ = 0;
  std::int32_t ascent_rounded_ = 0;
  GlyphCoverage coverage_;  // one accumulator for every glyph of the call
  std::string line_;        // the current run's text
};

void draw_text_run_placeholders(image::RgbaImage& destination, std::span<const TextRunCell> cells,
                                const TextColor& default_colour, CellColorLookup lookup, float size) {
  const float s = std::max(size, 1.0f);
  // Boxes are half the size wide and 0.85 of it high, cut to whole pixels: size 10 gives 5 by 8.
  // They start at the cell's top, not at the baseline.
  const std::int32_t width = trunc_to_i32(std::max(s * 0.5f, 1.0f));
  const std::int32_t height = trunc_to_i32(std::max(s * 0.85f, 1.0f));
  for (const TextRunCell& cell : cells) {
    if (!text_run_cell_in_range(cell)) {
      record_raster_error(kCpuTextPositionOutOfRange);
      // Unlike the glyph path, which skips the one cell, this ends the remaining boxes too.
      return;
    }
    fill_raster_rect(destination, round_to_i32(cell.x), round_to_i32(cell.y), width, height,
                     lookup(cell.key).value_or(default_colour), ClipRect{});
  }
}

}  // namespace

// Zero, negative, infinite and NaN scales all become 1, and anything above 4 becomes 4; a scale of
// 0.5 passes unchanged.
float text_run_x_scale(float x_scale) {
  return std::isfinite(x_scale) && x_scale > 0 ? std::min(x_scale, 4.0f) : 1.0f;
}

std::optional<CoverageImage> shaped_line_coverage(std::string_view line, float size, float x_scale) {
  std::optional<render::ComplexLineImage> image = render::rasterize_complex_line(line, size, x_scale);
  if (!image) return std::nullopt;
  return CoverageImage{std::move(image->pixels), image->width, image->height, image->left, image->top};
}

void draw_text_run_cpu(image::RgbaImage& destination, BitmapFormat destination_format,
                       std::span<const TextRunCell> cells, const TextColor& default_colour, CellColorLookup lookup,
                       float size, const std::optional<TextShadow>& shadow) {
  draw_text_run_cpu(destination, destination_format, cells, default_colour, lookup, size, shadow,
                    shaped_line_coverage);
}

void draw_text_run_cpu(image::RgbaImage& destination, BitmapFormat destination_format,
                       std::span<const TextRunCell> cells, const TextColor& default_colour, CellColorLookup lookup,
                       float size, const std::optional<TextShadow>& shadow, ComplexLineRasterizer complex_line) {
  if (!check_cpu_raster(destination)) return;
  if (!cpu_text_size_passes(size) || cells.size() > kMaxTextRunCells) {
    record_raster_error(kCpuTextBudgetExceeded);
    return;
  }
  const CpuFontHandle font = cpu_font_session();
  if (!font) {
    draw_text_run_placeholders(destination, cells, default_colour, lookup, size);
    return;
  }
  {
    std::string text;
    text.reserve(cells.size());
    for (const TextRunCell& cell : cells) platform::text::append_utf8(text, text_run_scalar(cell.ch));
    note_missing_cpu_glyphs(*font, text);
  }
  std::optional<TextShadow> used;
  // Any other mode counts as no shadow, so it neither reserves height nor splits the cache into
  // separate entries.
  if (shadow && (shadow->mode == kTextShadowOffset || shadow->mode == kTextShadowGlow)) used = shadow;

  const CpuGlyphCacheHandle cache = cpu_glyph_cache_session();
  // The borrow lasts for the whole loop, during which the drawer uses entries inside the cache.
  // Being declared after the handle, it ends before the handle is released.
  std::optional<CpuGlyphCache::Borrow> borrow;
  if (cache) borrow.emplace(*cache);
  TextRunDrawer drawer(destination, destination_format, *font, default_colour, lookup, size, used, cache.get());
  // Runs need exactly equal y in adjacent cells: 10, 10, 26, 10 makes three runs, and the last
  // cell does not rejoin the first two.
  for (std::size_t first = 0; first < cells.size();) {
    std::size_t end = first + 1;
    while (end < cells.size() && cells[end].y == cells[first].y) ++end;
    if (!drawer.draw_run(cells.subspan(first, end - first), complex_line)) return;
    first = end;
  }
}

}  // namespace quillmere::app
