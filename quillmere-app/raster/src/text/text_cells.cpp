/*
 * Turns the bytes of a game text into a run of small RGBA pictures, one per character cell, each
 * stored with its position; the destination is read only for its size. Both drawing routes split
 * off one or two bytes, decode them alone, rasterize the outlines into a grid of coverage changes
 * and move a 64-bit pen. The direct route switches pixels on in a reused mask, while the styled
 * one paints alpha on a fresh canvas and crops it. A spent budget drops the whole run, but a cell
 * outside the destination ends it and keeps the earlier cells.
 */
#include "quillmere-app/raster/src/text/text_cells.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"
#include "quillmere-image/src/image_ops.hpp"
#include "quillmere-render/src/font/outline_memo.hpp"

namespace quillmere::app {

std::string encode_game_text(std::string_view text, script::TextEncoding encoding) {
  if (text.empty()) return {};
  const std::vector<std::uint8_t> bytes =
      encoding == script::TextEncoding::ShiftJis
          ? script::utf8_to_sjis_preserving(text)
          : platform::text::encode(script::to_charset(encoding), text).bytes;
  return {bytes.begin(), bytes.end()};
}

bool is_text_cell_lead_byte(std::uint8_t b, script::TextEncoding encoding) {
  // The gap 0xA0..0xDF holds the single-byte half-width katakana of Shift_JIS, which therefore get
  // a half cell.
  if (encoding == script::TextEncoding::ShiftJis) return (b >= 0x80 && b <= 0x9F) || b >= 0xE0;
  return b >= 0x81 && b <= 0xFE;
}

namespace {

// Clamps instead of casting, so a pen far beyond the 32-bit range stays at that extreme and cannot
// wrap round to the opposite side.
std::int32_t text_cells_saturate(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// One character of the cell text: its bytes and whether it is a two-byte character.
struct TextCellUnit {
  std::span<const std::uint8_t> bytes;
  bool two_byte = false;
};

// Needs `at` inside the text. A lead byte that is the last byte becomes a single-byte unit, so the
// span never reaches past the end. The second byte is taken whatever its value, which means the
// callers' test for a 0 byte applies only where a unit begins.
TextCellUnit text_cell_unit(std::span<const std::uint8_t> bytes, std::size_t at, script::TextEncoding encoding) {
  const bool two = is_text_cell_lead_byte(bytes[at], encoding) && at + 1 < bytes.size();
  return {bytes.subspan(at, two ? 2 : 1), two};
}

// The cell's bytes decoded alone; malformed or unmapped bytes read as U+FFFD (never a byte-order mark).
std::u32string decode_text_cell(std::span<const std::uint8_t> bytes, script::TextEncoding encoding) {
  const platform::text::Charset charset = script::to_charset(encoding);
  if (std::optional<std::string> text = platform::text::decode_strict(charset, bytes))
    return platform::text::decode_utf8(*text);
  // FE is a lead byte in each encoding, so FE FF can arrive as a pair with all of them; FF FE can
  // do so only with Shift_JIS, where FF is a lead byte too.
  const bool looks_like_bom = bytes.size() == 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) ||
                                                    (bytes[0] == 0xFF && bytes[1] == 0xFE));
  if (looks_like_bom) return U"\uFFFD";
  return platform::text::decode_utf8(platform::text::decode(charset, bytes).text);
}

void note_text_cell_glyphs(std::u32string_view chars) {
  std::string text;
  for (const char32_t c : chars) platform::text::append_utf8(text, c);
  note_session_missing_glyphs(text);
}

// The font's full height in its own units. A pixel height divided by this gives the scale at which
// ascent plus descent exactly fill the cell.
float text_cell_units(const render::GlyphFont& font) { return font.ascent_unscaled() - font.descent_unscaled(); }

// --- Direct cells ---

// The on/off mask of one square cell, reused from cell to cell.
class DirectCellMask {
public:
  explicit DirectCellMask(std::uint32_t size) : size_(size), bits_(std::size_t{size} * size, 0) {}
  void clear() { std::fill(bits_.begin(), bits_.end(), std::uint8_t{0}); }

  // Draws the characters squeezed into a cell `width` wide; false after a position or grid budget text.
  bool draw(const render::GlyphFont& font, std::u32string_view chars, std::int64_t width, std::uint8_t bold) {
    const float units = text_cell_units(font);
    const auto size = static_cast<float>(size_);
    float natural = 0;
    for (const char32_t c : chars) natural += font.h_advance_unscaled(font.glyph_id(c)) * size / units;
    // Faux bold lights one extra column to the right, so that column is taken off the room first.
    // The minimum of 1 keeps the scale above zero in a cell with no width left.
    const auto avail = static_cast<float>(std::max<std::int64_t>(width - bold, 1));
    // Only shrinks, never widens: 12 pixels of natural advance in a cell of 8 give 8 / 12 = 0.67,
    // while narrower text keeps 1. A natural width of zero also gives 1 and avoids the division.
    const float fit = natural > 0 && avail < natural ? avail / natural : 1.0f;
    // Squeezed strokes cover less of each pixel, so the bar for switching one on drops with the
    // fit: 0.5 unsqueezed, 0.33 at a fit of 0.67, and no lower than 0.2.
    const float threshold = std::max(fit, 0.4f) * 0.5f;
    // Centres narrow text on a whole pixel: 11 wide in a cell of 16 leaves 5, half of which floors
    // to 2. Squeezed text fills the room and starts at 0.
    float pen = std::floor(std::max((avail - fit * natural) * 0.5f, 0.0f));
    const float hs = fit * size / units;
    const float vs = size / units;
    const float baseline = vs * font.ascent_unscaled();
    for (const char32_t c : chars) {
      const render::GlyphId glyph = font.glyph_id(c);
      if (const std::optional<render::MemoOutline> outline = outlines_.outline(font, glyph)) {
        const std::optional<GlyphGrid> grid = glyph_grid(outline->bounds, pen, baseline, hs, vs);
        // Abandons the cell halfway through its characters; the caller then returns an empty run,
        // not the cells made so far.
        if (!grid) return false;
        if (coverage_.rasterize(outline->segments, *grid, hs, vs)) switch_on(*grid, threshold, bold);
      }
      pen += font.h_advance_unscaled(glyph) * hs;
    }
    return true;
  }

  // Only the column is tested here, so the row must be below the mask's size.
  [[nodiscard]] bool on(std::uint32_t column, std::uint32_t row) const {
    return column < size_ && bits_[std::size_t{row} * size_ + column] != 0;
  }

private:
  void switch_on(const GlyphGrid& grid, float threshold, std::uint8_t bold) {
    const std::span<const float> cells = coverage_.accumulation();
    float sum = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // The grid holds changes in coverage, and the running total is the coverage itself. Each
      // cell must be added before any skip below, or the rest of the glyph would be wrong. The
      // total may be negative, depending on the outline's direction, hence the absolute value.
      sum += cells[i];
      if (std::fabs(sum) < threshold) continue;
      const std::int64_t row = grid.top + static_cast<std::int64_t>(i / grid.width);
      if (row < 0 || row >= size_) continue;
      const std::int64_t column = grid.left + static_cast<std::int64_t>(i % grid.width);
      // Lights the pixel and, for bold, its right neighbour. Clipping comes after the widening, so
      // a bold pixel at column -1 still lights column 0.
      for (std::int64_t u = std::max<std::int64_t>(column, 0); u <= column + bold && u < size_; ++u)
        bits_[static_cast<std::size_t>(row) * size_ + static_cast<std::size_t>(u)] = 1;
    }
  }

  std::uint32_t size_;
  std::vector<std::uint8_t> bits_;
  render::OutlineMemo outlines_;
  GlyphCoverage coverage_;
};

}  // namespace

GlyphRun draw_direct_text_cells(const DirectCellsText& t) {
  // A size below zero would become a huge number in this cast and fail the limit of 1024 that
  // follows.
  const auto size = static_cast<std::uint32_t>(t.size);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(t.text.data()), t.text.size());
  // Checked before the mask is built, which takes size × size bytes and so at most 1 MiB.
  if (size > 1024 || bytes.size() > 65536) {
    record_raster_error(kCpuTextBudgetExceeded);
    return {};
  }
  if (bytes.empty()) return {};
  const std::uint8_t bold = t.style ? 1 : 0;
  const auto red = static_cast<std::uint8_t>(t.colour >> 16);
  const auto green = static_cast<std::uint8_t>(t.colour >> 8);
  const auto blue = static_cast<std::uint8_t>(t.colour);
  const std::int64_t width_limit = t.destination.width;
  std::int64_t x = t.x, y = t.y, total = 0;
  std::int64_t pitch_percent = 100;
  bool wrap = false;
  std::uint64_t image_bytes = 0;
  DirectCellMask mask(size);
  GlyphRun run;
  const auto line_feed = [&] {
    // The pitch is a percentage of the cell size: size 16 at 150 moves down 24 pixels. The total
    // advance is not reset, so the measure adds up the cells of all lines.
    y += pitch_percent * size / 100;
    x = t.x;
  };
  // Moves the run out, so it may be called only once, as the return value.
  const auto finish = [&] {
    run.measure = text_cells_saturate(total);
    return std::move(run);
  };
  for (std::size_t at = 0; at < bytes.size() && bytes[at] != 0;) {
    const TextCellUnit unit = text_cell_unit(bytes, at, t.encoding);
    at += unit.bytes.size();
    const std::uint8_t b = unit.bytes[0];
    // Single bytes below 0x20 occupy no cell and add nothing to the measure; those without a
    // meaning here are dropped.
    if (!unit.two_byte && b < 0x20) {
      if (b == 0x03) {
        // The byte after 0x03 is consumed as a raw number, so a 0 there is a pitch of zero and not
        // the end of the text. If the text stops at 0x03, the pitch becomes zero as well.
        pitch_percent = at < bytes.size() ? bytes[at++] : 0;
      } else if (b == 0x04) {
        wrap = true;
      } else if (b == 0x0A) {
        line_feed();
      }
      continue;
    }
    // Integer halving: size 15 gives single-byte cells of 7, and size 1 gives them no width at
    // all.
    const std::int64_t cell = unit.two_byte ? size : size / 2;
    // With a width of 100 and size 16, a full cell at x = 88 would end at 104 and moves to the
    // next line. The test runs once per character, so a cell that does not fit even at the line's
    // start is placed there anyway.
    if (wrap && x + cell > width_limit) line_feed();
    // The first cell wholly outside the destination ends the text, not just its line: later line
    // feeds are not reached, and the measure stops at the cells before it.
    if (x >= width_limit || x + cell <= 0 || y >= t.destination.height || y <= -std::int64_t{size}) return finish();
    // Charged before the picture is created, at four bytes a pixel; a full cell of size 16 costs
    // 1024 bytes.
    image_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(cell, 1)) * size * 4;
    if (image_bytes > kMaxTextCellBytes) {
      record_raster_error(kDirectTextCellBudgetExceeded);
      return {};
    }

    std::u32string chars;
    const std::uint32_t code = unit.two_byte ? (std::uint32_t{b} << 8 | unit.bytes[1]) : b;
    if (!unit.two_byte && b == 0x7F) {
      // 0x7F stands for one em dash in a half cell, and 0xEF40 below for two of them in a full
      // cell.
      chars = U"\u2014";
    } else if (t.encoding == script::TextEncoding::ShiftJis && unit.two_byte && code >= 0xEF40) {
      if (code == 0xEF40) chars = U"\u2014\u2014";  // above it: an empty cell
    } else {
      chars = decode_text_cell(unit.bytes, t.encoding);
    }
    note_text_cell_glyphs(chars);
    // Without a font the cell stays blank but is still added and still advances, so the measure
    // does not depend on the font.
    const CpuFontHandle font = cpu_font_session();
    // Cleared even when nothing will be drawn, since an empty cell would otherwise show the
    // previous character.
    mask.clear();
    if (font && !chars.empty() && !mask.draw(*font, chars, cell, bold)) return {};

    const auto image_width = static_cast<std::uint32_t>(std::max<std::int64_t>(cell, 1));
    std::optional<image::RgbaImage> picture = new_rgba_raster(image_width, size);
    if (!picture) return {};
    std::uint8_t* pixel = picture->pixels.data();
    for (std::uint32_t row = 0; row < size; ++row)
      for (std::uint32_t column = 0; column < image_width; ++column, pixel += 4)
        if (mask.on(column, row)) {
          pixel[0] = red;
          pixel[1] = green;
          pixel[2] = blue;
          pixel[3] = 255;
        }
    // A single-byte cell of size 1 has no width; its picture was made one pixel wide to be valid,
    // but is not added to the run.
    if (cell > 0) run.glyphs.push_back({std::move(*picture), text_cells_saturate(x), text_cells_saturate(y)});
    // Spacing follows each cell, the last one included, and counts towards the measure.
    x += cell + t.spacing;
    total += cell + t.spacing;
  }
  return finish();
}

namespace {

// The punctuation that may hang past the wrap edge instead of starting a line.
constexpr std::u32string_view kHangingPunctuation =
    U",.､｡:;?!ﾞﾟ･、。，．：；？！゛゜‐]})）〕］｝〉》」』】‘“";
// The margin on each side of a proportional cell by ink width in sixteenths of the height.
constexpr std::array<std::int64_t, 8> kProportionalMargins{4, 4, 4, 3, 3, 3, 3, 2};

// The columns touched by paint, both ends inclusive; they mean something only when `painted` is
// true.
struct StyledCellInk {
  bool painted = false;
  std::int64_t left = 0;
  std::int64_t right = 0;
};

// Paints the characters of one cell into its canvas with coverage alpha and faux bold columns.
class StyledCellPainter {
public:
  StyledCellPainter(std::uint32_t colour, std::uint8_t bold)
      : bold_(bold), red_(static_cast<std::uint8_t>(colour >> 16)), green_(static_cast<std::uint8_t>(colour >> 8)),
        blue_(static_cast<std::uint8_t>(colour)) {}

  // Horizontal and vertical scales are separate, so a wide character can be narrowed at full
  // height. The returned ink range later decides where a proportional cell is cut and how far it
  // advances.
  StyledCellInk paint(image::RgbaImage& canvas, const render::GlyphFont& font, std::u32string_view chars, float pen,
                      float hsize, float vsize) {
    StyledCellInk ink;
    const float units = text_cell_units(font);
    const float hs = hsize / units;
    const float vs = vsize / units;
    const float baseline = vs * font.ascent_unscaled();
    for (const char32_t c : chars) {
      const render::GlyphId glyph = font.glyph_id(c);
      const std::optional<render::MemoOutline> outline = outlines_.outline(font, glyph);
      // A glyph without an outline or a grid is passed over and the pen still moves, whereas the
      // direct cells drop the whole run when the grid is refused.
      const std::optional<GlyphGrid> grid =
          outline ? glyph_grid(outline->bounds, pen, baseline, hs, vs) : std::nullopt;
      if (grid && coverage_.rasterize(outline->segments, *grid, hs, vs)) paint_grid(canvas, *grid, ink);
      pen += font.h_advance_unscaled(glyph) * hs;
    }
    return ink;
  }

private:
  void paint_grid(image::RgbaImage& canvas, const GlyphGrid& grid, StyledCellInk& ink) {
    const std::span<const float> cells = coverage_.accumulation();
    const std::int64_t width = canvas.width;
    const std::int64_t height = canvas.height;
    float sum = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      sum += cells[i];
      const std::uint8_t c = coverage_sum_byte(sum);
      if (c == 0) continue;
      const std::int64_t row = grid.top + static_cast<std::int64_t>(i / grid.width);
      if (row < 0 || row >= height) continue;
      const std::int64_t column = grid.left + static_cast<std::int64_t>(i % grid.width);
      for (std::int64_t u = std::max<std::int64_t>(column, 0); u <= column + bold_ && u < width; ++u) {
        std::uint8_t* pixel = canvas.pixels.data() + static_cast<std::size_t>((row * width + u) * 4);
        // The stronger coverage wins instead of being summed: a bold copy of 90 cannot thin a
        // pixel already at 200. Skipped pixels were painted earlier in this cell, so the ink range
        // already includes them.
        if (pixel[3] >= c) continue;
        pixel[0] = red_;
        pixel[1] = green_;
        pixel[2] = blue_;
        pixel[3] = c;
        ink.left = ink.painted ? std::min(ink.left, u) : u;
        ink.right = ink.painted ? std::max(ink.right, u) : u;
        ink.painted = true;
      }
    }
  }

  std::uint8_t bold_;
  std::uint8_t red_, green_, blue_;
  render::OutlineMemo outlines_;
  GlyphCoverage coverage_;
};

}  // namespace

GlyphRun draw_styled_text_cells(const StyledCellsText& t) {
  const CpuFontHandle font = cpu_font_session();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(t.text.data()), t.text.size());
  if (bytes.empty()) return {};
  // The script chooses e, d and l: 64-bit products saturated to 32 bits, never an overflow.
  const std::int64_t d = static_cast<std::uint32_t>(t.height);
  const std::int64_t e = t.width_percent;
  const std::int64_t full = text_cells_saturate(e * d / 100);
  const std::int64_t half = text_cells_saturate(e * d / 200);
  const std::int64_t pitch = text_cells_saturate(d + std::int64_t{t.line_pitch} * d / 100);
  // Wrapping keeps one full cell free at the right: width 200 with cells of 18 wraps beyond 182,
  // so a full cell hung from there still ends at 200.
  const std::int64_t edge = std::int64_t{t.destination.width} - full;
  const float glyph_size = static_cast<float>(e * d) / 100.0f;
  // Twice the full cell leaves room for ink that runs past it, and the minimum of 1 covers a zero
  // or negative width percentage.
  const auto canvas_width = static_cast<std::uint32_t>(std::clamp<std::int64_t>(2 * full, 1, UINT32_MAX));
  const auto canvas_height = static_cast<std::uint32_t>(d);
  const std::uint64_t canvas_bytes = std::uint64_t{canvas_width} * canvas_height * 4;
  const std::uint8_t bold = t.bold ? 1 : 0;

  std::int64_t x = t.x, y = t.y, line = 1, width = 0, widest = 0, measure = 0;
  bool hanging = false;
  std::uint64_t image_bytes = 0;
  StyledCellPainter painter(t.colour, bold);
  GlyphRun run;
  const auto finish = [&] {
    // Without wrap the line still in progress has not been folded into `widest`, so it is compared
    // here.
    run.measure = text_cells_saturate(t.wrap ? measure : std::max(widest, width));
    return std::move(run);
  };
  for (std::size_t at = 0; at < bytes.size() && bytes[at] != 0;) {
    const TextCellUnit unit = text_cell_unit(bytes, at, t.encoding);
    at += unit.bytes.size();
    const std::u32string chars = decode_text_cell(unit.bytes, t.encoding);
    // Tested on the decoded character, and it is the only control handled here: 0x03 and 0x04 go
    // on as ordinary cells.
    if (chars == U"\n") {
      y += pitch;
      ++line;
      if (!t.wrap) {
        widest = std::max(widest, width);
        width = 0;
      }
      x = t.x;
      hanging = false;
      continue;
    }
    note_text_cell_glyphs(chars);
    // Charges the whole canvas, although only the cropped piece is kept.
    image_bytes += canvas_bytes;
    if (image_bytes > kMaxTextCellBytes) {
      record_raster_error(kStyledTextCellBudgetExceeded);
      return {};
    }
    std::optional<image::RgbaImage> canvas = new_rgba_raster(canvas_width, canvas_height);
    if (!canvas) return {};

    const std::int64_t cell = unit.two_byte ? full : half;
    StyledCellInk ink;
    if (font && !chars.empty()) {
      float hsize = glyph_size;
      float pen = 0;
      // Only fixed single-byte cells are fitted. With a cell of 9 and a glyph size of 18, a
      // natural width of 12 narrows the size to 13.5, while a width of 6 starts at pixel 1.
      // Two-byte characters start at the cell's left, and proportional ones are placed by their
      // ink.
      if (!t.proportional && !unit.two_byte) {
        float natural = 0;
        for (const char32_t c : chars)
          natural += glyph_size / text_cell_units(*font) * font->h_advance_unscaled(font->glyph_id(c));
        const auto avail = static_cast<float>(std::max<std::int64_t>(cell - bold, 1));
        if (natural > avail)
          hsize = glyph_size * avail / natural;
        else
          pen = std::floor((avail - natural) * 0.5f);
      }
      ink = painter.paint(*canvas, *font, chars, pen, hsize, static_cast<float>(d));
    }

    std::int64_t ink_width = cell;
    std::int64_t margin = 0;
    std::int64_t cut = 0;
    if (t.proportional) {
      // A character that left no ink, such as a space, keeps its nominal cell width.
      ink_width = ink.painted ? ink.right - ink.left + 1 : std::max<std::int64_t>(cell, 0);
      // Ink 10 wide at height 24 gives 160 / 24 = 6, so the margin is 3 and the advance 16. Ink of
      // half the height or more gets a margin of 1.
      const std::int64_t k = ink_width * 16 / std::max<std::int64_t>(d, 1);
      margin = k > 7 ? 1 : kProportionalMargins[static_cast<std::size_t>(std::max<std::int64_t>(k, 0))];
      cut = ink.painted ? ink.left : 0;
    }
    const std::int64_t advance = t.proportional ? ink_width + 2 * margin : cell;

    // Tested after painting because a proportional advance depends on the ink. One mark may stay
    // past the edge; the next character that overflows wraps, even if it is punctuation too.
    if (t.wrap && x + advance > edge) {
      const bool may_hang = chars.size() == 1 && kHangingPunctuation.find(chars[0]) != std::u32string_view::npos;
      if (!hanging && may_hang) {
        hanging = true;
      } else {
        y += pitch;
        ++line;
        x = t.x;
        hanging = false;
      }
    }
    const std::int64_t left = x + margin;
    // As with direct cells, the first one outside ends the text. The last test means the cell's
    // bottom is at or above the top edge: at height 24, y = -24 stops and y = -23 still draws.
    if (left >= t.destination.width || y >= t.destination.height || left + ink_width <= 0 || y < 1 - d)
      return finish();
    // Proportional cells lose the blank columns before their ink; fixed cells start at column 0
    // and lose whatever lies beyond the cell width.
    image::RgbaImage piece = image::crop_image(
        *canvas, {static_cast<float>(cut), 0.0f, static_cast<float>(std::max<std::int64_t>(ink_width, 1)),
                  static_cast<float>(d)});
    run.glyphs.push_back({std::move(piece), text_cells_saturate(left), text_cells_saturate(y)});
    x += advance;
    if (t.wrap)
      measure = line;
    else
      width += advance;
  }
  return finish();
}

}  // namespace quillmere::app
