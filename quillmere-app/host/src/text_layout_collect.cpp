/*
 * Collects the visible, non-blank text records, orders them, and has one Collector turn each into
 * a block. For each record the Collector shapes and measures every line first, because a
 * right-to-left line can only be placed once the width of the whole layout is known. Glyphs are
 * then placed in visual order and sorted back by source index, and the text is rebuilt from them
 * together with the byte offsets of each box. The Collector's buffers carry over between records,
 * so each record must reset them before use.
 */
#include "quillmere-app/host/src/text_layout_collect.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace quillmere::app {
namespace {

constexpr std::int32_t kMaxCanvasSide = 16384;
constexpr float kMinOpacity = 0.01f;
constexpr float kMinFontSize = 12.0f;
constexpr float kBoxHeightFactor = 1.35f;
constexpr float kLineBreakDistance = 2.0f;  // pixels between two glyphs' tops that make a new line
constexpr std::size_t kSpeakerCharacters = 25;

// Clamping comes before the cast, so a negative side becomes 1 instead of a huge unsigned number;
// 20000 becomes 16384.
std::uint32_t clamp_canvas_side(std::int32_t side) {
  return static_cast<std::uint32_t>(std::clamp(side, 1, kMaxCanvasSide));
}

// Half away from zero, as the layout's line offsets are rounded.
float round_away(float value) { return std::round(value); }

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// An empty string also counts as blank, since all_of is true for an empty range.
bool blank(std::u32string_view chars) {
  return std::all_of(chars.begin(), chars.end(), platform::text::is_unicode_white_space);
}

// A box that only touches an edge of the clip counts as outside.
bool outside(const LayoutRect& clip, float x, float y, float w, float h) {
  return x + w <= clip.x || x >= clip.x + clip.width || y + h <= clip.y || y >= clip.y + clip.height;
}

// A placed glyph in canvas pixels; source_index is the key that restores reading order after
// visual placement.
struct GlyphRecord {
  std::uint64_t source_index = 0;
  char32_t character = 0;
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
};

struct TakenRecord {
  LayoutTextRecord record;
  std::u32string chars;
};

// The width available to right-to-left text, when there is one.
std::optional<float> available_width(TextLayoutSource& source, const LayoutTextRecord& record,
                                     const std::optional<LayoutWindow>& window, float x0) {
  if (!record.message_text) return std::nullopt;
  float available = 0;
  bool usable = false;
  if (window) {
    // With a text column from 20 to 620 and record.x at 50, the column is 600 wide and 30 of it is
    // used up, leaving 570. A record left of the column gains no extra width, and an empty or
    // inverted column falls back to the window's width.
    const float column = static_cast<float>(window->text_right) - static_cast<float>(window->text_left);
    const float width = column > 0 ? column : window->width;
    available = std::max(0.0f, width - std::max(0.0f, record.x - static_cast<float>(window->text_left)));
    usable = available > 0;
  } else {
    available = source.default_wrap_width();
    usable = available > 0 && record.standalone;
  }
  if (!usable) return std::nullopt;
  if (window && window->clip) {
    // A clip edge at or left of x0 is ignored here, so the width stays as it was; glyphs outside
    // the clip are dropped later, one by one.
    const float to_clip_edge = window->clip->x + window->clip->width - x0;
    if (to_clip_edge > 0) available = std::min(available, to_clip_edge);
  }
  return available;
}

// The order of the tests matters: message text is Dialogue even with line breaks, and length only
// decides for single-line text. 24 characters give Speaker, 25 give Ui.
TextRole role_of(const TakenRecord& taken) {
  if (taken.record.message_text) return TextRole::Dialogue;
  if (taken.chars.find(U'\n') != std::u32string::npos) return TextRole::Ui;
  return taken.chars.size() < kSpeakerCharacters ? TextRole::Speaker : TextRole::Ui;
}

class Collector {
public:
  explicit Collector(TextLayoutSource& source) : source_(source), font_(source.font_metrics()) {}

  void lay_out(const TakenRecord& taken, std::vector<TextLayoutBlock>& blocks) {
    const LayoutTextRecord& record = taken.record;
    std::optional<LayoutWindow> window;
    if (record.bound_to_window) window = source_.window(record.window);
    const float ox = window ? window->origin_x : 0.0f;
    const float oy = window ? window->origin_y : 0.0f;
    const float window_opacity = window ? window->opacity : 1.0f;
    // Written as a negated comparison so that a NaN opacity is rejected too.
    if (!(window_opacity * record.opacity > kMinOpacity)) return;

    const LayoutBoxMetrics metrics = source_.text_box_metrics(record);
    const float x0 = ox + record.x;
    const float y0 = oy + record.y;
    const float size = record.font_size >= kMinFontSize ? record.font_size : kMinFontSize;
    // Copied out of the optional: the clip is tested once per glyph.
    const bool clipped = window && window->clip;
    const LayoutRect clip = clipped ? *window->clip : LayoutRect{};
    const std::optional<float> available = available_width(source_, record, window, x0);

    const float units = font_.ascent - font_.descent;
    const float scale = size / units;
    if (!(units > 0) || !std::isfinite(scale)) return;  // no usable font: nothing can be placed
    const float natural = std::max(std::ceil(scale * font_.line_gap + scale * font_.ascent - scale * font_.descent),
                                   std::ceil(size));
    const float pitch =
        record.message_text && std::isfinite(metrics.line_pitch) && metrics.line_pitch > 0 ? metrics.line_pitch : natural;
    // Box height follows the natural line height but stays between the font size and 1.35 times
    // it. With size 16, ascent 768, descent -256 and line gap 128, scale is 1/64 and natural is
    // 18, so the box is 18 high; a line gap of 640 makes natural 26 and the box is capped at 21.6.
    const float box_height = std::max(1.0f, std::max(size, std::min(natural, kBoxHeightFactor * size)));
    float mx = 0;
    float my = 0;
    if (window && window->text_margins) {
      mx = static_cast<float>(std::max(0, window->text_margins->first));
      my = static_cast<float>(std::max(0, window->text_margins->second));
    }
    const bool rtl = source_.text_is_rtl(taken.chars);

    // Shape every line and measure it.
    // Line records (and their entry lists) are kept from record to record.
    std::size_t line_count = 0;
    std::uint64_t line_start = 0;
    std::u32string_view rest(taken.chars);
    while (true) {
      const std::size_t end = rest.find(U'\n');
      const std::u32string_view line = rest.substr(0, end);
      if (line_count == lines_.size()) lines_.emplace_back();
      Line& shaped = lines_[line_count++];
      shaped.entries.clear();
      shaped.rtl = source_.shape_text_clusters(line, line_start, rtl, shaped.entries);
      float width = 0;
      for (const ShapedCluster& entry : shaped.entries)
        if (!entry.zero_advance) width += scale * source_.advance(entry.character);
      shaped.width = shaped.entries.empty() || !(width > 1) ? 1.0f : width;
      if (end == std::u32string_view::npos) break;
      // The line break counts as one character, so in "ab\ncd" the second line starts at index 3.
      // This keeps source indices in step with the whole text, which the later sort relies on.
      line_start += line.size() + 1;
      rest.remove_prefix(end + 1);
    }
    // lines_ never shrinks and may still hold lines of a longer earlier record, so only the first
    // line_count entries are read.
    const std::span<const Line> lines(lines_.data(), line_count);
    float layout_width = 1;
    for (const Line& line : lines) layout_width = std::max(layout_width, line.width);
    layout_width = std::ceil(layout_width);
    if (rtl && available && std::isfinite(*available)) {
      // For size 20 and 400 available, the margin is the smaller of 30 and 32, so the layout is at
      // least 370 wide. At 160 or less there is no margin.
      const float margin = *available > 8 * size ? std::min(1.5f * size, 0.08f * *available) : 0.0f;
      layout_width = std::max(layout_width, std::ceil(std::max(1.0f, *available - margin)));
    }
    layout_width = std::max(layout_width, 1.0f);

    // Place the glyphs, then put them back in reading order.
    glyphs_.clear();
    const CharSubstitution& substitution = source_.character_substitution();
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const Line& line = lines[k];
      const float line_y = round_away(static_cast<float>(k) * pitch) + y0 + metrics.top + my;
      float pen = line.rtl ? std::max(0.0f, layout_width - line.width) : 0.0f;
      for (const ShapedCluster& entry : line.entries) {
        if (entry.zero_advance) continue;
        // The advance is taken before substitution, so a replaced character keeps the width of the
        // original.
        const float advance = scale * source_.advance(entry.character);
        char32_t character = entry.character;
        if (!substitution.empty())
          if (const auto it = substitution.find(character); it != substitution.end()) character = it->second;
        glyphs_.push_back(GlyphRecord{entry.source_index, character, x0 + mx + pen, line_y, std::max(advance, 1.0f),
                                      box_height});
        pen += advance;
      }
    }
    const auto by_source = [](const GlyphRecord& a, const GlyphRecord& b) { return a.source_index < b.source_index; };
    if (!std::is_sorted(glyphs_.begin(), glyphs_.end(), by_source))  // left-to-right text already is
      std::stable_sort(glyphs_.begin(), glyphs_.end(), by_source);

    text_.clear();
    clusters_.clear();
    clusters_.reserve(std::min(glyphs_.size(), kLayoutClusters));  // moved into the block: one allocation
    char32_t last = 0;
    // Stops once the text has passed the byte limit, since push_text_layout_block cuts it there
    // and drops clusters beyond the cut.
    for (std::size_t i = 0; i < glyphs_.size() && text_.size() <= kLayoutTextBytes; ++i) {
      const GlyphRecord& glyph = glyphs_[i];
      // Line breaks produce no glyph, so "hello\nworld" would otherwise read "helloworld". Only
      // ASCII letters and digits on both sides get the space, and it has no cluster of its own.
      if (i > 0 && std::fabs(glyph.y - glyphs_[i - 1].y) > kLineBreakDistance && is_ascii_alnum(last) &&
          is_ascii_alnum(glyph.character)) {
        text_.push_back(' ');
      }
      const auto s = static_cast<std::uint32_t>(text_.size());
      platform::text::append_utf8(text_, glyph.character);
      last = glyph.character;
      const auto e = static_cast<std::uint32_t>(text_.size());
      // Skipped characters stay in the text, so the offsets of later clusters still count their
      // bytes.
      if (platform::text::is_unicode_white_space(glyph.character) || is_control(glyph.character)) continue;
      if (clipped && outside(clip, glyph.x, glyph.y, glyph.w, glyph.h)) continue;
      clusters_.push_back(TextLayoutCluster{s, e, glyph.x, glyph.y, glyph.w, glyph.h});
    }
    if (clusters_.empty()) return;
    push_text_layout_block(blocks, fmt::format("text-{}", record.bitmap), role_of(taken),
                           rtl ? WritingMode::Rtl : WritingMode::Ltr, text_, std::move(clusters_));
    clusters_.clear();
  }

private:
  struct Line {
    std::vector<ShapedCluster> entries;
    float width = 1;
    bool rtl = false;
  };

  TextLayoutSource& source_;
  LayoutFontMetrics font_;
  // Working storage reused from record to record.
  std::vector<Line> lines_;
  std::vector<GlyphRecord> glyphs_;
  std::string text_;
  std::vector<TextLayoutCluster> clusters_;
};

}  // namespace

TextLayout collect_text_layout(TextLayoutSource& source) {
  TextLayout layout;
  const auto [width, height] = source.logical_frame_size();
  layout.canvas_width = clamp_canvas_side(width);
  layout.canvas_height = clamp_canvas_side(height);

  std::vector<TakenRecord> taken;
  source.visit_text_records([&](const LayoutTextRecord& record, bool visible) {
    if (!visible) return;
    std::u32string chars = platform::text::decode_utf8(record.text);
    if (blank(chars)) return;
    taken.push_back(TakenRecord{record, std::move(chars)});
  });
  // This order becomes the block order, so when there are more than 64 blocks, those with the
  // greatest depth are lost first.
  std::stable_sort(taken.begin(), taken.end(), [](const TakenRecord& a, const TakenRecord& b) {
    if (a.record.depth != b.record.depth) return a.record.depth < b.record.depth;
    return a.record.bitmap < b.record.bitmap;
  });

  Collector collector(source);
  for (const TakenRecord& record : taken) collector.lay_out(record, layout.blocks);
  return layout;
}

}  // namespace quillmere::app
