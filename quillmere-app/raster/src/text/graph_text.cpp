/*
 * Decides whether a text needs shaped glyphs, and lays such a text out as a run of separately
 * placed glyph images. The drawing call checks the budgets, strips control characters, lets the
 * line breaker insert line feeds when wrapping, and splits the result into lines. Each line is
 * walked twice, first for its width, which right alignment and the measure need, then to place its
 * glyphs. One GlyphRunDrawer serves the whole run: it keeps the scales, colour, reusable buffers,
 * byte count and finished images, and gives the run away at the end, after which it must not draw
 * again.
 */
#include "quillmere-app/raster/src/text/graph_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"
#include "quillmere-render/src/font/outline_memo.hpp"
#include "quillmere-render/src/shaping/text_shaping.hpp"

namespace quillmere::app {

// The encoding attempt comes last, since a single mark or format character already settles the
// answer; its output is dropped and just the error flag is used.
bool needs_cpu_text_path(std::string_view text, script::TextEncoding encoding) {
  if (render::text_is_rtl(text)) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto next = platform::text::next_utf8(text, pos);
    if (render::is_combining_mark(next.code_point) || render::is_invisible_format_char(next.code_point))
      return true;
    pos += next.length;
  }
  // A character the game encoding cannot hold (an escaped undecodable byte included) keeps its UTF-8 form.
  return platform::text::encode(script::to_charset(encoding), text).had_errors;
}

namespace {

// Positions are summed in 64 bits and clamped here, so 2,147,483,647 + 10 stays at the limit
// instead of wrapping to a negative position.
std::int32_t graph_text_saturate(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Counts code points, not bytes, with line feeds and control characters included.
std::size_t graph_text_char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += platform::text::next_utf8(text, pos).length;
  return count;
}

// Drops U+0003 with the character after it and every other control character but LF.
std::string graph_text_clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto next = platform::text::next_utf8(text, pos);
    pos += next.length;
    if (next.code_point == 0x03) {
      // The next character goes whatever it is, so a line feed right after U+0003 breaks no line;
      // a U+0003 at the very end just disappears.
      if (pos < text.size()) pos += platform::text::next_utf8(text, pos).length;
      continue;
    }
    // Tabs and carriage returns go too. The line feed stays because the text is split at it later.
    if (next.code_point < 0x20 && next.code_point != U'\n') continue;
    platform::text::append_utf8(out, next.code_point);
  }
  return out;
}

// The views point into `text`, which must outlive them unchanged. The result has at least one
// line, and a text ending in LF gets an empty last one.
std::vector<std::string_view> graph_text_split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', start)) {
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

// One run's fixed settings and the pieces drawn so far.
class GlyphRunDrawer {
public:
  GlyphRunDrawer(const render::GlyphFont& font, std::uint32_t colour, std::uint8_t bold, float hk, float vk,
                 float baseline)
      : font_(font), bold_(bold), hk_(hk), vk_(vk), baseline_(baseline),
        red_(static_cast<std::uint8_t>(colour >> 16)), green_(static_cast<std::uint8_t>(colour >> 8)),
        blue_(static_cast<std::uint8_t>(colour)) {}

  // Draws glyph `glyph` with its pen at x on the line whose top is y; false once the image budget is spent.
  bool draw(render::GlyphId glyph, float x, std::int32_t y) {
    // A glyph without an outline, such as a space, is skipped with true, so the run goes on.
    const std::optional<render::MemoOutline> outline = outlines_.outline(font_, glyph);
    if (!outline) return true;
    // Laid out at pen 0: the real pen is rounded to a whole pixel below, so a glyph has the same
    // shape wherever it stands.
    const std::optional<GlyphGrid> grid = glyph_grid(outline->bounds, 0.0f, baseline_, hk_, vk_);
    if (!grid) return true;
    const std::uint32_t width = std::max<std::uint32_t>(1, grid->width + bold_);
    const std::uint32_t height = std::max<std::uint32_t>(1, grid->height);
    // Counted before the allocation. Images of 1024 × 1024 take 4 MiB each, so 32 of them just fit
    // and the 33rd ends the run.
    bytes_ += std::uint64_t{width} * height * 4;
    if (bytes_ > kMaxGlyphRunImageBytes) return false;
    std::optional<image::RgbaImage> picture = new_rgba_raster(width, height);
    if (!picture) return true;
    // The cells are laid out by the grid's width, while a bold picture is one column wider, so
    // both widths are needed.
    if (coverage_.rasterize(outline->segments, *grid, hk_, vk_)) paint(*picture, grid->width);
    const std::int64_t left = std::int64_t{round_to_i32(x)} + grid->left;
    const std::int64_t top = std::int64_t{y} + grid->top;
    run_.glyphs.push_back({std::move(*picture), graph_text_saturate(left), graph_text_saturate(top)});
    return true;
  }

  GlyphRun take(std::int32_t measure) {
    run_.measure = measure;
    return std::move(run_);
  }

private:
  void paint(image::RgbaImage& picture, std::uint32_t grid_width) {
    const std::span<const float> cells = coverage_.accumulation();
    const std::uint32_t width = picture.width;
    float sum = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      sum += cells[i];
      const std::uint8_t c = coverage_sum_byte(sum);
      if (c == 0) continue;
      const std::size_t v = i / grid_width;
      const std::size_t u = i % grid_width;
      // Bold paints each covered pixel into the next column too.
      for (std::uint32_t j = 0; j <= bold_ && u + j < width; ++j) {
        std::uint8_t* pixel = picture.pixels.data() + (v * width + u + j) * 4;
        // The stronger coverage stays: when 200 has been carried over from the left, a pixel's own
        // 80 does not lower it.
        if (pixel[3] >= c) continue;
        pixel[0] = red_;
        pixel[1] = green_;
        pixel[2] = blue_;
        pixel[3] = c;
      }
    }
  }

  const render::GlyphFont& font_;
  std::uint8_t bold_;
  float hk_, vk_, baseline_;
  std::uint8_t red_, green_, blue_;
  render::OutlineMemo outlines_;
  GlyphCoverage coverage_;
  std::uint64_t bytes_ = 0;
  GlyphRun run_;
};

}  // namespace

GlyphRun draw_glyph_run_cpu(const GlyphRunText& t, const GlyphRunLineBreaker& line_breaker) {
  // A negative height becomes a huge unsigned value, so the size limit refuses it as well.
  const auto size = static_cast<std::uint32_t>(t.height);
  if (size > kMaxGlyphRunSize || graph_text_char_count(t.text) > kMaxGlyphRunChars) {
    record_raster_error(kCpuTextBudgetExceeded);
    return {};
  }
  if (t.destination.width == 0 || t.destination.height == 0) return {};
  const CpuFontHandle font = cpu_font_session();
  if (!font) return {};

  const auto s = static_cast<float>(std::max<std::uint32_t>(size, 1));
  const float h = t.width_percent > 0 ? static_cast<float>(t.width_percent) / 100.0f : 1.0f;
  // The step is at least 1 pixel, even for size 0 without extra pitch, so lines keep moving down.
  const std::int32_t pitch =
      std::max(1, graph_text_saturate(std::int64_t{size} + std::max(t.line_pitch, 0)));
  // At least one character size wide, even when x lies past the right edge of the destination.
  float wrap_width = std::max(
      static_cast<float>(std::int64_t{t.destination.width} - std::max(t.x, 0)), s);
  const bool rtl = render::text_is_rtl(t.text);

  std::string cleaned = graph_text_clean(t.text);
  if (t.wrap && line_breaker) {
    TextState box;
    box.x = static_cast<float>(t.x);
    box.y = static_cast<float>(t.y);
    box.width = wrap_width;
    box.height = std::max(static_cast<float>(std::int64_t{t.destination.height} - std::max(t.y, 0)),
                          static_cast<float>(pitch));
    box.font_size = s;
    box.line_height = static_cast<float>(pitch);
    cleaned = line_breaker(cleaned, box);
  }
  const std::vector<std::string_view> lines = graph_text_split_lines(cleaned);

  const float units = font->ascent_unscaled() - font->descent_unscaled();
  const float hk = h * s / units;
  const float vk = s / units;
  const float q = 0.5f * s;
  // Done after line breaking, so it affects right alignment alone: size 20 in 400 gives 380, and
  // in 200 it takes 6 percent, giving 188.
  if (8.0f * s < wrap_width) wrap_width -= std::min(s, 0.06f * wrap_width);
  GlyphRunDrawer drawer(*font, t.colour, t.bold ? 1 : 0, hk, vk, vk * font->ascent_unscaled());
  const auto spacing = static_cast<float>(t.spacing);
  const auto line_count = static_cast<std::int32_t>(std::min<std::size_t>(lines.size(), INT32_MAX));

  std::int32_t widest = 0;
  std::int32_t y_line = t.y;
  std::uint64_t first_index = 0;
  for (const std::string_view line : lines) {
    const render::ShapedLine shaped = render::shape_text_clusters(line, first_index, rtl);
    // The extra 1 stands for the line feed: after "abc" the next line starts at index 4.
    first_index += graph_text_char_count(line) + 1;
    float w = 0;
    for (const render::ShapedChar& cluster : shaped.chars) {
      if (cluster.combining) continue;
      const float a = hk * font->h_advance_unscaled(font->glyph_id(cluster.code_point));
      // Spacing follows the last character too: three advances of 10 with spacing 2 measure 36.
      w += (a > 0 ? a : q) + spacing;
    }
    float pen = static_cast<float>(t.x);
    // A right-to-left line is pushed against the right edge; one that is too wide starts at x and
    // runs over.
    if (shaped.rtl && w < wrap_width) pen += wrap_width - w;
    float base_x = pen;
    float base_advance = 0;
    for (const render::ShapedChar& cluster : shaped.chars) {
      const render::GlyphId glyph = font->glyph_id(cluster.code_point);
      float a = hk * font->h_advance_unscaled(glyph);
      float at = pen;
      if (cluster.combining) {
        // Centres the mark on its base: a base at 30 with advance 12 and a mark of advance 4 give
        // 34. A mark with a negative advance stays at the pen.
        if (a >= 0) at = base_x + (base_advance - a) * 0.5f;
      } else {
        if (glyph == 0 && a <= 0) a = q;
        base_x = pen;
        base_advance = a;
      }
      // The images finished so far are kept. Without wrap the measure then covers just the lines
      // completed before this one.
      if (!drawer.draw(glyph, at, y_line)) return drawer.take(t.wrap ? std::max(line_count, 1) : widest);
      if (!cluster.combining) pen += a + spacing;
    }
    widest = std::max(widest, graph_text_saturate(static_cast<std::int64_t>(std::ceil(w))));
    y_line = graph_text_saturate(std::int64_t{y_line} + pitch);
  }
  return drawer.take(t.wrap ? std::max(line_count, 1) : widest);
}

}  // namespace quillmere::app
