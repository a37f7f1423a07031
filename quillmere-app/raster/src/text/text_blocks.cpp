/*
 * Draws a styled text block and its ruby readings into a bitmap with the CPU font, or as plain
 * boxes when there is no such font. The entry point checks raster, position, size and length, then
 * builds a TextBlockDrawer, which settles scales, shadow and right edge once for the block. In a
 * left-to-right block, a line that needs complex shaping is first tried as one shaped image; other
 * lines, and those that cannot be shaped, go glyph by glyph with their style runs. The baseline is
 * shared state that moves down with each line and soft wrap, so lines must be drawn once and in
 * order.
 */
#include "quillmere-app/raster/src/text/text_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/text/utf8.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"
#include "quillmere-app/raster/src/text/glyph_images.hpp"
#include "quillmere-app/raster/src/text/text_runs.hpp"
#include "quillmere-render/src/shaping/text_shaping.hpp"

namespace quillmere::app {
namespace {

// The block is never drawn or measured below this size.
constexpr float kTextBlockMinDrawSize = 12.0f;

std::int32_t text_block_saturate(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// (size × percent) / 100 with the product saturating at the 32-bit limits, truncating toward zero.
std::int32_t text_block_percent_offset(std::int32_t size, std::int32_t percent) {
  // 24 at 30 percent gives 7, and at −30 percent −7, not −8.
  return text_block_saturate(std::int64_t{size} * percent) / 100;
}

// The characters of a text, up to `limit + 1` (enough to tell that it is over the limit).
std::size_t text_block_char_count(std::string_view text, std::size_t limit) {
  // Stopping just past the limit keeps the check cheap for a huge text.
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size() && count <= limit; ++count)
    pos += platform::text::next_utf8(text, pos).length;
  return count;
}

TextColor text_block_rgb(std::uint32_t rgb, float alpha) {
  // 0xFF8000 becomes red 1, green about 0.5 and blue 0; alpha is passed through.
  return {static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
          static_cast<float>(rgb & 0xFF) / 255.0f, alpha};
}

// What the style runs say about one character: the first run that holds it wins.
struct TextBlockStyle {
  TextColor colour;
  std::uint8_t bold = 0;
  bool italic = false;
};

// Runs are half-open: one from 2 to 5 covers characters 2, 3 and 4. The search ends at the first
// match even if that run sets no colour.
TextBlockStyle text_block_style(std::span<const StyleRun> runs, std::uint64_t index, const TextColor& block_colour) {
  for (const StyleRun& run : runs) {
    if (index < run.start || index >= run.end) continue;
    // A run's own colour still takes the block's alpha, so a fading block fades as a whole.
    return {run.colour ? text_block_rgb(*run.colour, block_colour.alpha) : block_colour, run.bold, run.italic};
  }
  return {block_colour, 0, false};
}

// Without a CPU font every character becomes a box of its advance, so the text's extent stays visible.
void draw_placeholder_boxes(image::RgbaImage& destination, const BitmapText& block, const TextColor& colour,
                            const ClipRect& clip) {
  const float size = block.font_size;
  const std::int64_t x0 = trunc_to_i32(block.x);
  // Size 20 gives an advance of 11, a box height of 17 and a pitch of 27; the minimums keep tiny
  // text visible.
  const std::int64_t advance = trunc_to_i32(std::max(size * 0.55f, 8.0f));
  const std::int32_t box_height = trunc_to_i32(std::max(size * 0.85f, 12.0f));
  const std::int64_t pitch = trunc_to_i32(std::max(size * 1.35f, 18.0f));
  // The cast makes the unsigned difference signed again: a raster 20 pixels wide gives −16 rather
  // than a huge limit.
  const std::int64_t right = static_cast<std::int32_t>(destination.width - 36);
  std::int64_t x = x0;
  std::int64_t y = trunc_to_i32(block.y);
  std::uint64_t index = 0;
  const std::string_view text = block.source_text;
  for (std::size_t pos = 0; pos < text.size(); ++index) {
    const platform::text::Utf8Char c = platform::text::next_utf8(text, pos);
    pos += c.length;
    if (c.code_point == U'\n') {
      y = text_block_saturate(y + pitch);
      x = x0;
      // The loop still raises the index, because the line feed counts as a character for the style
      // runs.
      continue;
    }
    // The new row is not tested again, so a box too wide for the raster is drawn all the same.
    if (x + advance >= right) {
      y = text_block_saturate(y + pitch);
      x = x0;
    }
    const TextBlockStyle style = text_block_style(block.style_runs, index, colour);
    // Two pixels of the advance stay free as a gap between boxes, less when the style is bold.
    fill_raster_rect(destination, text_block_saturate(x), text_block_saturate(y),
                     text_block_saturate(advance - 2 + style.bold), box_height, style.colour, clip);
    x = text_block_saturate(x + advance);
  }
}

// The font path of one block: the settings fixed for the whole block and the drawing of its lines.
class TextBlockDrawer {
public:
  TextBlockDrawer(image::RgbaImage& destination, BitmapFormat format, const GlyphFont& font, const BitmapText& block,
                  const TextBlockLayout& layout, const BlockShadow& shadow, const ClipRect& clip)
      : destination_(destination), format_(format), font_(font), block_(block), layout_(layout), clip_(clip) {
    const float size = block.font_size;
    // A block of size 8 is drawn at 12; the shadow offsets below still follow the block's own
    // size.
    draw_size_ = std::max(size, kTextBlockMinDrawSize);
    units_ = font.ascent_unscaled() - font.descent_unscaled();
    scale_ = draw_size_ / units_;
    baseline_offset_ = scale_ * font.ascent_unscaled();
    half_size_ = size * 0.5f;
    alpha_ = block.colour[3];
    colour_ = {block.colour[0], block.colour[1], block.colour[2], alpha_};

    // The shadow holds one kind at a time: percentages of the size, or a style with pixel offsets.
    // With neither, no shadow is drawn.
    if (const auto* percent = std::get_if<TextShadowSettings>(&shadow)) {
      // Bit 0 alone decides: 3 turns the shadow on and 2 does not.
      percent_enabled_ = (percent->enabled & 1) != 0;
      x_percent_ = percent->x_percent;
      y_percent_ = percent->y_percent;
      // Here a higher concentration means a fainter shadow: 64 gives 0.75, 0 or less gives 1, and
      // 256 or more gives 0. For the style shadow below it is the other way round.
      weight_ = static_cast<float>(std::max(256 - std::max(percent->concentration, 0), 0)) / 256.0f;
    } else if (const auto* style = std::get_if<TextShadow>(&shadow)) {
      style_shadow_ = *style;
    }
    const std::int32_t rounded_size = round_to_i32(std::max(size, 0.0f));
    percent_dx_ = text_block_percent_offset(rounded_size, x_percent_);
    percent_dy_ = text_block_percent_offset(rounded_size, y_percent_);
    percent_colour_ = {0, 0, 0, weight_ * alpha_};
    if (style_shadow_)
      style_colour_ = text_block_rgb(style_shadow_->rgb, static_cast<float>(style_shadow_->concentration) * alpha_ / 256.0f);

    const float x = block.x;
    const auto raster_width = static_cast<float>(destination.width);
    // A usable wrap width is cut to the space left in the raster. Without one the line ends 36
    // pixels before the raster's edge: 640 wide with x at 100 gives 504.
    float limit = layout.has_wrap_width && std::isfinite(layout.wrap_width) && layout.wrap_width > 0
                      ? std::min(layout.wrap_width, std::max(raster_width - x, 1.0f))
                      : std::max(raster_width - 36.0f - x, 64.0f);
    // The clip can just narrow the line, and one that ends left of the text is ignored here.
    if (clip.enabled && clip.x + clip.width > x) {
      const float to_clip = clip.x + clip.width - x;
      if (to_clip < limit) limit = to_clip;
    }
    // Applied last, so a narrow clip or wrap width still leaves 64 pixels for a line.
    limit = std::max(limit, 64.0f);
    right_edge_ = x + limit;
    // The margin applies to right alignment alone; right_edge_ keeps the full limit. Size 20 in
    // 400 gives 380, while size 60 in 400 keeps 400.
    rtl_width_ = limit - (8.0f * size < limit ? std::min(size, 0.06f * limit) : 0.0f);
    rtl_ = render::text_is_rtl(block.source_text);
    // The first baseline sits below the room kept for ruby, by the scaled ascent.
    baseline_ = block.y + layout.ruby_room + baseline_offset_;
  }

  void draw_lines() {
    const std::string_view text = block_.source_text;
    std::uint64_t char0 = 0;
    std::size_t start = 0;
    while (true) {
      // Without another line feed the search result is cut to the text's size, which marks the
      // last line. An empty line still takes one line height.
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string_view line = text.substr(start, end - start);
      // A right-to-left block skips the shaped image, and draw_line is also the fallback when
      // shaping fails.
      if (rtl_ || !render::needs_complex_shaping(line) || !draw_complex_line(line)) draw_line(line, char0);
      baseline_ += layout_.line_height;
      if (end == text.size()) break;
      // The limit is out of reach, so the whole line is counted, plus 1 for its line feed; style
      // runs index characters across the whole block.
      char0 += text_block_char_count(line, std::numeric_limits<std::size_t>::max()) + 1;
      start = end + 1;
    }
  }

  void draw_ruby(std::span<const SpanBox> boxes) {
    for (const SpanBox& box : boxes) {
      // Each reading is checked by itself: a bad one is recorded and skipped, and the others are
      // still drawn.
      if (!cpu_text_position_in_range(box.x) || !cpu_text_position_in_range(box.y)) {
        record_raster_error(kCpuTextPositionOutOfRange);
        continue;
      }
      if (!cpu_text_size_passes(box.size) || text_block_char_count(box.reading, kMaxTextBlockChars) > kMaxTextBlockChars) {
        record_raster_error(kCpuTextBudgetExceeded);
        continue;
      }
      // The block's own check covers just its source text, so characters that occur only in a
      // reading are noted here.
      note_missing_cpu_glyphs(font_, box.reading);
      const render::ShapedLine shaped = render::shape_text_clusters(box.reading, 0, render::text_is_rtl(box.reading));
      const float scale = box.size / units_;
      const float baseline = box.y + scale * font_.ascent_unscaled();
      const std::int32_t rounded = round_to_i32(std::max(box.size, 0.0f));
      // The offsets come from the reading's own size, so a small reading gets a proportionally
      // smaller shadow than the block's text.
      const std::int32_t dx = text_block_percent_offset(rounded, x_percent_);
      const std::int32_t dy = text_block_percent_offset(rounded, y_percent_);
      float pen = box.x;
      float base_x = pen;
      float base_advance = 0;
      for (const render::ShapedChar& cluster : shaped.chars) {
        const render::GlyphId glyph = font_.glyph_id(cluster.code_point);
        const float at = place(cluster, glyph, scale, box.size * 0.5f, pen, base_x, base_advance);
        const PositionedGlyph positioned{glyph, box.size, box.size, at, baseline};
        // The shadow goes down first, so that the glyph covers it.
        if (percent_enabled_)
          (void)draw_glyph_outline(destination_, font_, positioned, percent_colour_, dx, dy, 0, false, clip_, coverage_);
        (void)draw_glyph_outline(destination_, font_, positioned, colour_, 0, 0, 0, false, clip_, coverage_);
      }
    }
  }

private:
  // The advance of a base: the font's, or half the size for a missing glyph without one.
  static float base_advance_of(render::GlyphId glyph, float advance, float half_size) {
    // Just a missing glyph gets the substitute; a glyph the font has may keep an advance of 0. The
    // negated test also catches NaN.
    return glyph == 0 && !(advance > 0) ? half_size : advance;
  }

  // Where a cluster's glyph goes without wrapping: a base at the pen (the pen moves on), a mark at the
  // pen when it hangs to the left, else centred on the previous base. Returns the glyph's x.
  float place(const render::ShapedChar& cluster, render::GlyphId glyph, float scale, float half_size, float& pen,
              float& base_x, float& base_advance) const {
    const float advance = scale * font_.h_advance_unscaled(glyph);
    if (cluster.combining) {
      const float bearing = scale * font_.h_side_bearing_unscaled(glyph);
      // With a base at 50 of advance 12, a mark of advance 4 lands at 54. A negative bearing means
      // that the ink already reaches back over the base from the pen. The pen stays put either
      // way.
      return bearing < 0 ? pen : base_x + (base_advance - advance) / 2.0f;
    }
    base_x = pen;
    base_advance = base_advance_of(glyph, advance, half_size);
    pen += base_advance;
    return base_x;
  }

  void draw_line(std::string_view line, std::uint64_t char0) {
    const render::ShapedLine shaped = render::shape_text_clusters(line, char0, rtl_);
    // The width is needed before the first glyph is placed, since a right-to-left line starts
    // where its free space ends.
    float width = 0;
    for (const render::ShapedChar& cluster : shaped.chars) {
      if (cluster.combining) continue;
      const render::GlyphId glyph = font_.glyph_id(cluster.code_point);
      width += base_advance_of(glyph, scale_ * font_.h_advance_unscaled(glyph), half_size_);
    }
    float pen = block_.x;
    if (shaped.rtl && width < rtl_width_) pen += rtl_width_ - width;
    float base_x = pen;
    float base_advance = 0;
    for (const render::ShapedChar& cluster : shaped.chars) {
      const render::GlyphId glyph = font_.glyph_id(cluster.code_point);
      // Marks do not wrap, so they stay with their base. The test for a moved pen keeps a
      // character wider than the line from leaving an empty row before it. With the edge at 200, a
      // pen at 192 and an advance of 12 wrap.
      if (!cluster.combining && !rtl_ && pen > block_.x &&
          pen + base_advance_of(glyph, scale_ * font_.h_advance_unscaled(glyph), half_size_) > right_edge_) {
        // The shared baseline moves, so the lines that follow are pushed down as well.
        baseline_ += layout_.line_height;
        pen = block_.x;
      }
      const float at = place(cluster, glyph, scale_, half_size_, pen, base_x, base_advance);
      draw_glyph(cluster, glyph, at);
    }
  }

  void draw_glyph(const render::ShapedChar& cluster, render::GlyphId glyph, float x) {
    // Positions were counted from char0 during shaping, which makes them comparable with the style
    // runs.
    const TextBlockStyle style = text_block_style(block_.style_runs, cluster.position, colour_);
    if (style_shadow_ && style_shadow_->mode == kTextShadowGlow) {
      // The glow is an image stage: the glyph goes through the cached glyph images.
      const TextRunCell cell{cluster.position, x, baseline_ - baseline_offset_, 1.0f, cluster.code_point};
      // The cell takes the line's top rather than its baseline. The function returns right after
      // this, so the call has to supply the body as well as the glow.
      draw_text_run_cpu(destination_, format_, std::span(&cell, 1), style.colour, {}, draw_size_, style_shadow_);
      return;
    }
    // Shadow and body share this placement and differ in colour and offset, so bold and italic
    // must be passed alike to both.
    const PositionedGlyph positioned{glyph, draw_size_, draw_size_, x, baseline_};
    if (style_shadow_) {
      (void)draw_glyph_outline(destination_, font_, positioned, style_colour_, style_shadow_->dx, style_shadow_->dy,
                               style.bold, style.italic, clip_, coverage_);
    } else if (percent_enabled_) {
      (void)draw_glyph_outline(destination_, font_, positioned, percent_colour_, percent_dx_, percent_dy_, style.bold,
                               style.italic, clip_, coverage_);
    }
    (void)draw_glyph_outline(destination_, font_, positioned, style.colour, 0, 0, style.bold, style.italic, clip_,
                             coverage_);
  }

  // The line as one shaped image; false when it cannot be shaped (the caller draws it glyph by glyph).
  bool draw_complex_line(std::string_view line) {
    // The line becomes a single image in the block's colour, so style runs have no effect on it.
    const std::optional<CoverageImage> coverage = shaped_line_coverage(line, draw_size_, 1.0f);
    if (!coverage) return false;
    // Red goes into the low byte: red 255 with green 128 packs to 0x0080FF.
    const std::uint32_t packed = std::uint32_t{colour_channel_byte(colour_.red)} |
                                 std::uint32_t{colour_channel_byte(colour_.green)} << 8 |
                                 std::uint32_t{colour_channel_byte(colour_.blue)} << 16;
    std::optional<image::RgbaImage> image = coverage_to_rgba(*coverage, packed, alpha_);
    // True, although nothing was drawn, so the caller does not draw the line again glyph by glyph.
    if (!image) return true;
    std::optional<TextShadow> shadow;
    if (style_shadow_) {
      if (style_shadow_->mode == kTextShadowOffset || style_shadow_->mode == kTextShadowGlow) shadow = style_shadow_;
    } else if (percent_enabled_) {
      // Turns the weight back into the opacity scale of TextShadow: 0.75 becomes 192 of 256, in
      // black.
      shadow = TextShadow{kTextShadowOffset, percent_dx_, percent_dy_, 0,
                          std::min(round_to_i32(weight_ * 256.0f), 256)};
    }
    // The pen is rounded before the image's offset is added, and the 64-bit sum is clamped rather
    // than wrapped.
    const std::int32_t x = text_block_saturate(std::int64_t{round_to_i32(block_.x)} + coverage->x);
    const std::int32_t y = text_block_saturate(std::int64_t{round_to_i32(baseline_)} + coverage->y);
    std::expected<PlacedImage, ShadowStageFailed> placed = apply_text_shadow(std::move(*image), x, y, shadow);
    // If the shadow stage refuses its work, the line is left out but counts as handled, and the
    // next lines go on.
    if (placed) (void)copy_bitmap_region(destination_, format_, placed->image, kFormatRgba, placed->x, placed->y);
    return true;
  }

  // The references are borrowed, so the drawer must not outlive the call that built it.
  image::RgbaImage& destination_;
  BitmapFormat format_;
  const GlyphFont& font_;
  const BitmapText& block_;
  const TextBlockLayout& layout_;
  const ClipRect& clip_;
  // Scratch buffer reused for each outline, so the methods that draw cannot run at the same time
  // on one drawer.
  GlyphCoverage coverage_;

  float draw_size_ = 0;
  float units_ = 1;
  float scale_ = 0;
  float baseline_offset_ = 0;
  float half_size_ = 0;
  float alpha_ = 1;
  TextColor colour_;

  bool percent_enabled_ = false;
  std::int32_t x_percent_ = 0;
  std::int32_t y_percent_ = 0;
  float weight_ = 0;
  std::int32_t percent_dx_ = 0;
  std::int32_t percent_dy_ = 0;
  TextColor percent_colour_;
  std::optional<TextShadow> style_shadow_;
  TextColor style_colour_;

  float right_edge_ = 0;
  float rtl_width_ = 0;
  bool rtl_ = false;
  // Changes while drawing; the other layout values are fixed by the constructor.
  float baseline_ = 0;
};

}  // namespace

void draw_text_block_cpu(image::RgbaImage& destination, BitmapFormat destination_format, const BitmapText& block,
                         const TextBlockLayout& layout, const BlockShadow& shadow, const ClipRect& clip,
                         std::span<const SpanBox> ruby) {
  // The checks run before any pixel is touched, and each one that fails drops the whole block,
  // ruby included.
  if (!check_cpu_raster(destination)) return;
  if (!cpu_text_position_in_range(block.x) || !cpu_text_position_in_range(block.y)) {
    record_raster_error(kCpuTextPositionOutOfRange);
    return;
  }
  if (!cpu_text_size_passes(block.font_size) ||
      text_block_char_count(block.source_text, kMaxTextBlockChars) > kMaxTextBlockChars) {
    record_raster_error(kCpuTextBudgetExceeded);
    return;
  }
  note_session_missing_glyphs(block.source_text);
  const CpuFontHandle font = cpu_font_session();
  if (!font) {
    // The boxes stand for the source text alone; readings are not drawn on this path.
    draw_placeholder_boxes(destination, block, {block.colour[0], block.colour[1], block.colour[2], block.colour[3]},
                           clip);
    return;
  }
  TextBlockDrawer drawer(destination, destination_format, *font, block, layout, shadow, clip);
  drawer.draw_lines();
  drawer.draw_ruby(ruby);
}

}  // namespace quillmere::app
