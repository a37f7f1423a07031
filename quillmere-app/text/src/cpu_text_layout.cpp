/*
 * Turns a run of characters into positioned glyphs for a picture of fixed width. One layout object
 * is built per call: its constructor measures every character by estimate, and its run then makes
 * the passes in a fixed order. The first pass alone decides the line breaks; the second replaces
 * positions with the font's real advances inside each line, and the third re-lays text that has
 * marks or right-to-left characters. The later passes recognise a line by its shared y and find a
 * character's estimate through the placement's key, so both must survive from the first pass.
 */
#include "quillmere-app/text/src/cpu_text_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/text/utf8.hpp"
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"
#include "quillmere-app/text/src/line_breaking.hpp"

namespace quillmere::app {

// The sizes are byte counts, not character counts: the openers are 4 characters of 3 bytes each,
// hence 12. A literal encoding other than UTF-8, or an edited set, stops the build here.
static_assert(KINSOKU_NO_LINE_START.size() == 129 && KINSOKU_HANGING.size() == 113 &&
              KINSOKU_NO_LINE_END.size() == 36 && KINSOKU_INDENT_OPENERS.size() == 12);

// A plain substring search is enough because UTF-8 is self-synchronising: the bytes of one whole
// character cannot match across the border of two others.
bool in_kinsoku_set(std::string_view set, char32_t c) {
  if (c < 0x80) return set.find(static_cast<char>(c)) != std::string_view::npos;
  char form[4];
  const std::size_t length = platform::text::write_utf8(c, form);
  return set.find(std::string_view(form, length)) != std::string_view::npos;
}

bool is_zero_width_char(char32_t c) { return render::is_invisible_format_char(c); }

std::optional<float> SessionTextMetrics::glyph_advance(char32_t c, float size) { return cpu_glyph_advance(c, size); }

render::ShapedLine SessionTextMetrics::shape_line(std::u32string_view line, bool rtl) {
  return render::shape_text_clusters(line, 0, rtl);
}

namespace {

// Membership of one character in the four sets, looked up once per character of a layout.
enum KinsokuFlag : std::uint8_t {
  // Each flag is its own bit because the sets overlap: U+300C is in both the no-line-end and the
  // indent-opener sets, so its entry holds 4 | 8 = 12.
  kKinsokuNoLineStart = 1,
  kKinsokuHanging = 2,
  kKinsokuNoLineEnd = 4,
  kKinsokuIndentOpener = 8,
};
struct KinsokuEntry {
  char32_t c;
  std::uint8_t flags;
};

// Every character of the sets with its flags, sorted; built once from the sets themselves.
const std::vector<KinsokuEntry>& kinsoku_table() {
  static const std::vector<KinsokuEntry> table = [] {
    std::vector<KinsokuEntry> entries;
    // The hanging set is not walked because each of its characters is also in the no-line-start
    // set. A character added to the hanging set alone would get no entry and so no flags.
    for (const std::string_view set : {KINSOKU_NO_LINE_START, KINSOKU_NO_LINE_END, KINSOKU_INDENT_OPENERS})
      for (std::size_t at = 0; at < set.size();) {
        const platform::text::Utf8Char next = platform::text::next_utf8(set, at);
        entries.push_back({next.code_point, 0});
        at += next.length;
      }
    // Unique drops only neighbouring duplicates, and the later lookup is a binary search, so both
    // depend on this sort. The flags are filled in afterwards by asking every set, so it does not
    // matter which duplicate survives.
    std::ranges::sort(entries, {}, &KinsokuEntry::c);
    const auto [first, last] = std::ranges::unique(entries, {}, &KinsokuEntry::c);
    entries.erase(first, last);
    for (KinsokuEntry& e : entries)
      e.flags = static_cast<std::uint8_t>((in_kinsoku_set(KINSOKU_NO_LINE_START, e.c) ? kKinsokuNoLineStart : 0) |
                                          (in_kinsoku_set(KINSOKU_HANGING, e.c) ? kKinsokuHanging : 0) |
                                          (in_kinsoku_set(KINSOKU_NO_LINE_END, e.c) ? kKinsokuNoLineEnd : 0) |
                                          (in_kinsoku_set(KINSOKU_INDENT_OPENERS, e.c) ? kKinsokuIndentOpener : 0));
    return entries;
  }();
  return table;
}

std::uint8_t kinsoku_flags(char32_t c) {
  const std::vector<KinsokuEntry>& table = kinsoku_table();
  const auto it = std::ranges::lower_bound(table, c, {}, &KinsokuEntry::c);
  return it != table.end() && it->c == c ? it->flags : 0;
}

// Outside the CJK, compatibility and full-width blocks: such characters join into words that move whole.
bool cpu_layout_latin_word_char(char32_t c) {
  if (!is_word_char(c)) return false;
  // U+FF61 to U+FF9F is not among these ranges, so there the answer is that of is_word_char alone.
  return !((c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFA0 && c <= 0xFFEF));
}

// The characters that send a line through the shaper: combining marks and the right-to-left blocks.
bool cpu_layout_needs_shaper(char32_t c) {
  return render::is_combining_mark(c) || (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF);
}

std::int32_t cpu_layout_saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The line pitch: the size truncated (at least 1) plus its pitch percent, products in 64 bits.
float cpu_layout_pitch(float size, std::int32_t pitch_percent) {
  // The percentage works on the truncated size, and the division truncates too: size 24.7 with 50
  // percent gives 24 + 12 = 36, and with -30 percent 24 - 7 = 17.
  const std::int64_t int_size = trunc_to_i32(size > 1 ? size : 1);
  return static_cast<float>(cpu_layout_saturate(int_size + (std::int64_t{pitch_percent} * int_size) / 100));
}

// The placements [first, end) sharing one line: consecutive ones with exactly equal y.
std::size_t cpu_layout_line_end(const std::vector<GlyphPlacement>& placements, std::size_t first) {
  // Exact float comparison works because the first pass copies one unchanged pen y into every
  // placement of a line. `first` must be a valid index.
  std::size_t end = first + 1;
  while (end < placements.size() && placements[end].y == placements[first].y) ++end;
  return end;
}

class Mvk100Layout {
public:
  Mvk100Layout(const CpuTextLayoutRequest& request, CpuTextMetrics& metrics)
      : r_(request), metrics_(metrics), chars_(request.chars), n_(request.chars.size()) {
    width_percent_ = r_.width_percent;
    spacing_ = static_cast<float>(r_.spacing);
    estimate_.resize(n_);
    kinsoku_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      estimate_[i] = fallback_char_advance(chars_[i], r_.size, width_percent_);
      kinsoku_[i] = kinsoku_flags(chars_[i]);
    }
    // From each index: the width of the run of line-start characters and its last index, and the width
    // of the run of Latin word characters.
    closing_width_.assign(n_ + 1, 0);
    closing_last_.assign(n_, 0);
    word_width_.assign(n_ + 1, 0);
    // Runs from the back so each entry extends the one after it: for two closing marks of 20 with
    // no spacing, the second holds 20 and the first 40, and both name the second as the last
    // index. The extra zero entry at n_ ends a run at the end of the text.
    for (std::size_t k = n_; k-- > 0;) {
      const char32_t c = chars_[k];
      if (in_set(k, kKinsokuNoLineStart)) {
        closing_width_[k] = estimate_[k] + spacing_ + closing_width_[k + 1];
        closing_last_[k] = k + 1 < n_ && in_set(k + 1, kKinsokuNoLineStart) ? closing_last_[k + 1] : k;
      }
      if (cpu_layout_latin_word_char(c))
        word_width_[k] = (render::is_combining_mark(c) ? 0 : estimate_[k] + spacing_) + word_width_[k + 1];
    }
  }

  CpuTextLayout run() {
    const float margin = static_cast<float>(r_.margin);
    continuation_x_ = margin;
    // Later lines start past the opening bracket: with a margin of 10, a bracket estimated at 20
    // and spacing 2, they start at 32.
    if (r_.kinsoku && n_ > 0 && r_.hanging_indent && in_set(0, kKinsokuIndentOpener))
      continuation_x_ = fallback_char_advance(chars_[0], r_.size, width_percent_) + spacing_ + margin;
    first_x_ = r_.x != 0 ? static_cast<float>(r_.x) : margin;
    right_edge_ = static_cast<float>(r_.image_width);
    pitch_ = cpu_layout_pitch(r_.size, r_.pitch_percent);

    CpuTextLayout layout;
    layout.placements.reserve(n_);
    estimate_lines(layout);
    // Must come before the shaping pass, which takes each line's scale from its first placement as
    // this step leaves it.
    apply_real_advances(layout.placements);
    if (std::ranges::any_of(layout.placements, [](const GlyphPlacement& p) { return cpu_layout_needs_shaper(p.ch); }))
      shape_lines(layout.placements);
    return layout;
  }

private:
  // The first pass: estimated advances, the kinsoku reserve and whole words.
  void estimate_lines(CpuTextLayout& layout) {
    float px = first_x_;
    float py = static_cast<float>(r_.y);
    std::int32_t lines = 1;
    bool at_line_start = true;
    std::size_t kept_end = 0;
    const auto new_line = [&] {
      py += pitch_;
      px = continuation_x_;
      lines = lines == std::numeric_limits<std::int32_t>::max() ? lines : lines + 1;
    };
    for (std::size_t i = 0; i < n_; ++i) {
      const char32_t c = chars_[i];
      // Control characters get no placement, and only the line feed has an effect. Placement
      // indexes can therefore fall behind text indexes, which is why each placement carries its
      // key.
      if (c < 0x20) {
        if (c == U'\n') {
          new_line();
          at_line_start = true;
        }
        continue;
      }
      if (is_zero_width_char(c)) continue;
      float need = estimate_[i] + spacing_;
      float reserve = 0;
      if (r_.kinsoku) {
        const bool kept = i < kept_end;
        // The character before closing marks must fit together with the whole run, or it wraps
        // along with them. With width 100, size 20 and estimates of 20, a character at 60 followed
        // by one U+3002 needs 40 and ends exactly at 100, so it stays.
        if (i + 1 < n_ && in_set(i + 1, kKinsokuNoLineStart)) {
          need += closing_width_[i + 1];
          const std::size_t last = closing_last_[i + 1];
          if (in_set(last, kKinsokuHanging)) {
            // Remembers that this run was already granted the reserved last font size. Without it,
            // the U+3002 at 80 in a 100 wide picture would meet a limit of 80 and wrap to a line
            // start.
            kept_end = last + 1;
          } else {
            reserve = r_.size;
          }
        } else {
          // An opening bracket also asks for room for the character after it, so both wrap
          // together instead of the bracket ending the line.
          if (in_set(i, kKinsokuNoLineEnd) && i + 1 < n_ && chars_[i + 1] >= 0x20)
            need += estimate_[i + 1] + spacing_;
          reserve = kept ? 0 : r_.size;
        }
      }
      const float limit = right_edge_ - reserve;
      // Only a word's first letter asks for the whole word's width. A word wider than a full
      // continuation line keeps its single-letter need and is broken between letters.
      if (cpu_layout_latin_word_char(c) && (i == 0 || !cpu_layout_latin_word_char(chars_[i - 1]))) {
        const float word = word_width_[i];
        if (limit - continuation_x_ >= word) need = std::max(need, word);
      }
      // Text that exactly reaches the limit stays, and a space may run past it. The line-start
      // test keeps a character too wide for the picture from leaving an empty line above itself.
      if (limit < px + need && c != U' ' && !at_line_start) new_line();
      layout.placements.push_back({i, px, py, 1.0f, static_cast<std::uint32_t>(c)});
      if (!render::is_combining_mark(c)) px += estimate_[i] + spacing_;
      at_line_start = false;
    }
    layout.lines = lines;
    layout.pen_x = px;
    layout.pen_y = py;
  }

  // The second pass: each line drawn with the CPU font's advances, squeezed into the estimate's span
  // (never stretched). Without an advance this line and the rest keep the estimate.
  void apply_real_advances(std::vector<GlyphPlacement>& placements) {
    const float wscale = width_percent_ > 0 ? width_percent_ / 100 : 1;
    std::vector<float> step;
    for (std::size_t first = 0; first < placements.size();) {
      const std::size_t end = cpu_layout_line_end(placements, first);
      step.clear();
      for (std::size_t k = first; k < end; ++k) {
        const std::optional<float> real = metrics_.glyph_advance(placements[k].ch, r_.size);
        // Steps are gathered before any x of the line is changed, so leaving here keeps this
        // line's estimates whole, while lines already finished keep their real advances.
        if (!real) return;
        // What remains of the estimated distance after the character's own estimate is taken off,
        // normally the spacing, is carried over to the real advance. The last character has no
        // gap.
        const float gap =
            k + 1 < end ? placements[k + 1].x - placements[k].x - estimate_of(placements[k]) : 0.0f;
        step.push_back(gap + *real * wscale);
      }
      float sum = 0;
      for (const float d : step) sum += d;
      const float x_first = placements[first].x;
      const float span = placements[end - 1].x + estimate_of(placements[end - 1]) - x_first;
      // With an estimated span of 200 and real advances summing to 250 the ratio is 0.8, applied
      // to both offsets and glyph scale. A sum of 180 keeps ratio 1 and the line simply ends
      // earlier.
      const float ratio = span < sum && sum > 0 ? span / sum : 1.0f;
      float before = 0;
      for (std::size_t k = first; k < end; ++k) {
        placements[k].x = x_first + before * ratio;
        placements[k].x_scale = ratio * wscale;
        before += step[k - first];
      }
      first = end;
    }
  }

  // Where a right-to-left line ends.
  float box_edge() const {
    const bool has_line_feed = std::ranges::find(chars_, U'\n') != chars_.end();
    // For short text in a low picture the edge equals the start, which leaves no room to align to
    // the right: size 20 gives 70, so a height of 60 qualifies.
    if (!has_line_feed && 3.5f * r_.size >= static_cast<float>(r_.image_height) && n_ <= 32) return first_x_;
    const float avail = std::max(right_edge_ - first_x_, 0.0f);
    float m = 0;
    if (r_.kinsoku) {
      // The inset is one font size, capped by a share of the room: at size 20, 400 available gives
      // 20 and 100 gives 15.
      m = std::min(r_.size, avail * 0.15f);
    } else if (avail > 8 * r_.size) {
      m = std::min(r_.size, avail * 0.06f);
    }
    if (std::isnan(first_x_)) return right_edge_ - m;
    return std::max(right_edge_ - m, first_x_);
  }

  // The third pass: lines with marks or right-to-left characters re-laid from the shaper's clusters.
  void shape_lines(std::vector<GlyphPlacement>& placements) {
    // Direction is judged once from the whole text, so every line is shaped in the same paragraph
    // direction.
    const bool rtl = render::text_is_rtl(chars_);
    const float available = std::max(box_edge() - first_x_, 0.0f);
    std::vector<GlyphPlacement> out;
    out.reserve(placements.size());
    std::u32string line;
    std::string line_utf8;
    std::vector<float> advances;
    for (std::size_t first = 0; first < placements.size();) {
      const std::size_t end = cpu_layout_line_end(placements, first);
      const GlyphPlacement& head = placements[first];
      line.clear();
      for (std::size_t k = first; k < end; ++k) line.push_back(static_cast<char32_t>(placements[k].ch));
      if (!rtl && render::needs_complex_shaping(utf8_of(line, line_utf8))) {
        // A complex-script line is drawn as one shaped image from the line's start.
        for (std::size_t k = first; k < end; ++k) {
          if (placements[k].ch == 0x200B) continue;
          GlyphPlacement p = placements[k];
          p.x = head.x;
          p.x_scale = head.x_scale;
          out.push_back(p);
        }
        first = end;
        continue;
      }
      const render::ShapedLine shaped = metrics_.shape_line(line, rtl);
      advances.clear();
      float width = 0;
      for (const render::ShapedChar& cluster : shaped.chars) {
        float advance = 0;
        if (!cluster.combining) {
          const auto c = static_cast<char32_t>(cluster.code_point);
          const std::optional<float> real = metrics_.glyph_advance(c, r_.size);
          // The line's scale already includes the width percentage, whereas the fallback applies
          // the percentage itself.
          advance = real ? *real * head.x_scale : fallback_char_advance(c, r_.size, width_percent_);
        }
        advances.push_back(advance);
        width += advance;
      }
      // A right-to-left line is pushed to end at the box edge: with 300 available, width 120 and
      // first x 10 it starts at 190 and ends at 310. Lines that fill the room or are not
      // right-to-left keep their start.
      float pen = width < available && shaped.rtl ? available - width + first_x_ : head.x;
      float base_x = pen;
      float base_advance = 0;
      for (std::size_t k = 0; k < shaped.chars.size(); ++k) {
        const render::ShapedChar& cluster = shaped.chars[k];
        // The shaper's position is an index within the line, so adding `first` leads back to the
        // source placement and its text key.
        const std::size_t source = first + static_cast<std::size_t>(cluster.position);
        GlyphPlacement p{cluster.position < end - first ? placements[source].key : 0, 0, head.y, head.x_scale,
                         cluster.code_point};
        if (cluster.combining) {
          // A mark's own advance is 0, so it lands at the middle of its base: a base at 100 with
          // advance 20 puts it at 110. The pen does not move.
          p.x = base_x + (base_advance - advances[k]) * 0.5f;
        } else {
          p.x = pen;
          base_x = pen;
          base_advance = advances[k];
          pen += advances[k];
        }
        out.push_back(p);
      }
      first = end;
    }
    placements = std::move(out);
  }

  // The returned view points into `buffer`, so it holds only until the buffer is next changed.
  static std::string_view utf8_of(std::u32string_view line, std::string& buffer) {
    buffer.clear();
    for (const char32_t c : line) platform::text::append_utf8(buffer, c);
    return buffer;
  }

  bool in_set(std::size_t index, KinsokuFlag flag) const { return (kinsoku_[index] & flag) != 0; }

  // The first pass's estimate of a placement's character.
  float estimate_of(const GlyphPlacement& p) const { return estimate_[p.key]; }

  // Held by reference, as is the view of the characters, so the request and metrics must outlive
  // the layout object.
  const CpuTextLayoutRequest& r_;
  CpuTextMetrics& metrics_;
  std::u32string_view chars_;
  std::size_t n_;
  float width_percent_ = 100;
  float spacing_ = 0;
  float continuation_x_ = 0;
  float first_x_ = 0;
  float right_edge_ = 0;
  float pitch_ = 0;
  std::vector<float> estimate_;
  std::vector<std::uint8_t> kinsoku_;
  std::vector<float> closing_width_;
  std::vector<std::size_t> closing_last_;
  std::vector<float> word_width_;
};

}  // namespace

// Empty text gives no placements, one line and the pen at the start position.
CpuTextLayout layout_cpu_text(const CpuTextLayoutRequest& request, CpuTextMetrics& metrics) {
  return Mvk100Layout(request, metrics).run();
}

}  // namespace quillmere::app
