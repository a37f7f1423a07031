#include "quillmere-app/text/src/line_breaking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/text/utf8.hpp"
#include "quillmere-render/src/shaping/text_shaping.hpp"

namespace quillmere::app {
namespace {

namespace text = platform::text;

// Characters that never begin a line: measured with the unit before them.
constexpr std::u32string_view kLineStart =
    U"\u0022\u0027:;?!\uFF9E\uFF9F\uFF65\uFF0C\uFF0E\u3001\u3002\uFF1A\uFF1B\uFF1F\uFF01\u201D\u309B\u309C\u2010]})"
    U"\uFF09\u3015\uFF3D\uFF5D\u3009\u226B\u300B\u300D\u300F\u3011\u30FD\u30FE\u309D\u309E\u3005\u30FC\uFF5E\u3063"
    U"\u3083\u3085\u3087\u30C3\u30E3\u30E5\u30E7";
// A word ending in one of these needs no extra em of room.
constexpr std::u32string_view kWordEnd =
    U"?!\uFF9E\uFF9F\uFF0C\uFF0E\u3001\u3002\uFF1F\uFF01\u201D\u309B\u309C]})\uFF09\u3015\uFF3D\uFF5D\u3009\u226B"
    U"\u300B\u300D\u300F\u3011\u30FD\u30FE\u309D\u309E\u3005\u30FC\uFF5E\u3063\u3083\u3085\u3087\u30C3\u30E3\u30E5"
    U"\u30E7";
// Kept on one line with the character after them.
constexpr std::u32string_view kOpening = U"[{(\uFF08\u3014\uFF3B\uFF5B\u3008\u226A\u300A\u300C\u300E\u3010\u201C";
// May hang past the wrap width under kinsoku.
constexpr std::u32string_view kHanging =
    U",.\uFF64\uFF61:;?!\uFF9E\uFF9F\uFF65\u3001\u3002\uFF0C\uFF0E\uFF1A\uFF1B\uFF1F\uFF01\u309B\u309C\u2010]})"
    U"\uFF09\u3015\uFF3D\uFF5D\u3009\u300B\u300D\u300F\u3011\u2018\u201C";
static_assert(kLineStart.size() == 49 && kWordEnd.size() == 41 && kOpening.size() == 14 && kHanging.size() == 36);

bool in_set(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

// Never cause a break and never move to the next line for lack of room; their advance still counts.
bool is_break_neutral(char32_t c) { return c == ' ' || render::is_invisible_format_char(c); }

// `value` when it is above `floor`, else `floor` (a NaN takes the floor too).
double at_least(double value, double floor) { return value > floor ? value : floor; }

std::uint64_t to_count(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t line_limit(const TextState& style) {
  const double pitch = at_least(style.line_height, 1);
  std::uint64_t limit = 0;
  if (style.wrap_rule.kind == LineBreakStyle::Kind::Standard) {
    double height = style.height;
    if (!std::isnan(style.line_height) && style.line_height > height) height = style.line_height;
    const double size = at_least(style.font_size, 1);
    const double below_first = at_least(height - std::min(size, pitch), 0);
    limit = std::max(to_count(std::floor(below_first / pitch)) + 1, to_count(std::floor(height / pitch)));
    if (std::isnan(height)) limit = 0;
  } else {
    limit = to_count(std::floor(style.height / pitch));
  }
  return std::max<std::uint64_t>(limit, 1);
}

// The walk shared by both styles: the characters, their advances and what the rules ask of them.
class Breaker {
public:
  Breaker(std::string_view input, std::span<const RubySpan> unbreakable, const TextState& style, CharAdvanceFn advance)
      : chars_(text::decode_utf8(input)), n_(chars_.size()), style_(style), limit_(line_limit(style)) {
    const bool standard = style.wrap_rule.kind == LineBreakStyle::Kind::Standard;
    width_ = static_cast<float>(at_least(style.width, standard ? 120 : 1));
    font_size_ = static_cast<float>(at_least(style.font_size, 1));
    advance_.resize(n_);
    word_.resize(n_);
    for (std::size_t k = 0; k < n_; ++k) {
      advance_[k] = advance(chars_[k], font_size_);
      word_[k] = is_word_char(chars_[k]);
    }
    unit_end_.assign(n_, 0);
    for (const RubySpan& span : unbreakable)
      if (span.start < span.end && span.end <= n_) unit_end_[span.start] = span.end;
    // From each index: the width of the run of line-start characters, and the width and last index
    // of the run of word characters.
    line_start_run_.assign(n_ + 1, 0);
    word_width_.assign(n_ + 1, 0);
    word_last_.assign(n_, 0);
    for (std::size_t k = n_; k-- > 0;) {
      if (in_set(kLineStart, chars_[k])) line_start_run_[k] = advance_[k] + line_start_run_[k + 1];
      if (word_[k]) {
        word_width_[k] = advance_[k] + word_width_[k + 1];
        word_last_[k] = k + 1 < n_ && word_[k + 1] ? word_last_[k + 1] : k;
      }
    }
    out_.reserve(n_ + n_ / 8);
    map_.assign(n_ + 1, 0);
  }

  LineBreaks run() {
    std::size_t j = 0;
    walk(j);
    // Characters dropped at the limit, and the end, map to the new count.
    for (std::size_t k = j; k <= n_; ++k) map_[k] = out_.size();
    LineBreaks result;
    result.text.reserve(out_.size() * 3);
    for (const char32_t c : out_) text::append_utf8(result.text, c);
    result.char_map = std::move(map_);
    return result;
  }

private:
  std::size_t unit_end(std::size_t j) const { return unit_end_[j] > j ? unit_end_[j] : j + 1; }

  float sum(std::size_t from, std::size_t to) const {
    float total = 0;
    for (std::size_t k = from; k < to; ++k) total += advance_[k];
    return total;
  }

  bool begins_word(std::size_t j) const { return word_[j] && (j == 0 || !word_[j - 1]); }

  // A new line; false when the line limit stops the text.
  bool new_line() {
    if (lines_ >= limit_) return false;
    out_.push_back('\n');
    ++lines_;
    line_width_ = 0;
    overflow_ = false;
    return true;
  }

  void append(std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      map_[k] = out_.size();
      out_.push_back(chars_[k]);
      line_width_ += advance_[k];
    }
  }

  // Walks from `j`; a stop at the line limit leaves `j` at the first dropped character.
  void walk(std::size_t& j) {
    const bool standard = style_.wrap_rule.kind == LineBreakStyle::Kind::Standard;
    while (j < n_) {
      map_[j] = out_.size();
      if (chars_[j] == '\n') {
        if (!new_line()) return;
        ++j;
        continue;
      }
      const std::size_t end = unit_end(j);
      const float unit = sum(j, end);
      const bool neutral = end - j == 1 && is_break_neutral(chars_[j]);
      const bool breaks = standard ? standard_breaks_before(j, end, unit) : !neutral && mvk100_breaks_before(j, end, unit);
      if (breaks && !new_line()) return;
      // A character past the edge: under kinsoku no second one may hang on this line.
      if (!standard && !neutral && line_width_ + unit > width_) overflow_ = true;
      append(j, end);
      j = end;
    }
  }

  // The room the unit claims decides: a unit that does not fit after what the line holds starts a new one.
  bool standard_breaks_before(std::size_t j, std::size_t end, float unit) const {
    const char32_t c = chars_[j];
    // The unit with the run of line-start characters right after it, which never begin a line.
    const float with_followers = end >= n_ ? unit : unit + line_start_run_[end];
    float room = with_followers;  // a multi-character unit, and any character no rule below takes
    if (end - j == 1) {
      if (begins_word(j)) {
        room = word_width_[j] + (in_set(kWordEnd, chars_[word_last_[j]]) ? 0 : font_size_);
        if (room > width_) room = unit;  // broken by characters
      } else if (is_break_neutral(c)) {
        room = 0;
      } else if (in_set(kOpening, c)) {
        room = unit + (j + 1 < n_ && chars_[j + 1] != '\n' ? advance_[j + 1] : 0);
      }
    }
    return line_width_ > 0 && line_width_ + room > width_;
  }

  bool mvk100_breaks_before(std::size_t j, std::size_t end, float unit) const {
    const bool single = end - j == 1;
    const float claimed = single && begins_word(j) && word_width_[j] <= width_ ? word_width_[j] : unit;
    const bool fits = line_width_ == 0 || line_width_ + claimed <= width_;
    const bool hangs = style_.wrap_rule.kinsoku && !overflow_ && single && in_set(kHanging, chars_[j]);
    return !fits && !hangs;
  }

  std::u32string chars_;
  std::size_t n_;
  const TextState& style_;
  std::uint64_t limit_;
  float width_ = 0;
  float font_size_ = 0;
  std::vector<float> advance_;
  std::vector<bool> word_;
  std::vector<std::size_t> unit_end_;  // the unbreakable span's end at its start, else 0
  std::vector<float> line_start_run_;
  std::vector<float> word_width_;
  std::vector<std::size_t> word_last_;

  std::u32string out_;
  std::vector<std::uint64_t> map_;
  std::uint64_t lines_ = 1;
  float line_width_ = 0;
  bool overflow_ = false;  // a hanging character has gone past the edge on this line
};

// The estimate-width sum of the characters from the last line break before `position` up to it, and
// the number of line breaks before it.
struct LineOffset {
  std::uint64_t line = 0;
  float em = 0;
};
LineOffset line_offset(std::u32string_view chars, std::uint64_t position) {
  LineOffset offset;
  for (std::uint64_t k = 0; k < position && k < chars.size(); ++k) {
    if (chars[k] == '\n') {
      ++offset.line;
      offset.em = 0;
    } else {
      offset.em += estimate_char_width(chars[k]);
    }
  }
  return offset;
}

float em_sum(std::u32string_view chars) {
  float total = 0;
  for (const char32_t c : chars) total += estimate_char_width(c);
  return total;
}

std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (rounded <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

bool is_kana(char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0xFF65 && c <= 0xFF9F); }

bool is_kana_or_kanji(char32_t c) {
  return is_kana(c) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3005 && c <= 0x3007);
}

}  // namespace

LineBreaks insert_line_breaks(std::string_view text, std::span<const RubySpan> unbreakable, const TextState& style,
                              CharAdvanceFn advance) {
  return Breaker(text, unbreakable, style, advance).run();
}

float measure_line_width(std::string_view line, float size, CharAdvanceFn advance) {
  float width = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    const text::Utf8Char c = text::next_utf8(line, pos);
    width += advance(c.code_point, size);
    pos += c.length;
  }
  return width;
}

WrappedText wrap_styled_text(StyledText styled, const TextState& style, CharAdvanceFn advance) {
  LineBreaks breaks = insert_line_breaks(styled.text, styled.rubies, style, advance);
  const std::vector<std::uint64_t>& map = breaks.char_map;
  const std::uint64_t count = map.back();
  const auto maps = [&](std::uint64_t p) { return p < map.size(); };
  // The map never points past the new text; checked all the same before the positions are used.
  const auto mapped = [&](std::uint64_t p) { return std::min(map[p], count); };

  WrappedText wrapped;
  wrapped.styled.text = std::move(breaks.text);
  for (RubySpan& span : styled.rubies) {
    if (!maps(span.start) || !maps(span.end)) continue;
    wrapped.styled.rubies.push_back({std::move(span.reading), mapped(span.start), mapped(span.end)});
  }
  for (const StyleRun& run : styled.styles) {
    if (!maps(run.start) || !maps(run.end) || mapped(run.start) >= mapped(run.end)) continue;
    wrapped.styled.styles.push_back({mapped(run.start), mapped(run.end), run.colour, run.bold, run.italic});
  }
  for (LinkSpan& link : styled.links) {
    if (!maps(link.start) || !maps(link.end)) continue;
    wrapped.styled.links.push_back({std::move(link.text), mapped(link.start), mapped(link.end)});
  }
  for (TextEvent event : styled.events) {
    event.position = maps(event.position) ? mapped(event.position) : count;
    wrapped.styled.events.push_back(event);
  }
  wrapped.char_map = std::move(breaks.char_map);
  return wrapped;
}

std::vector<LinkPosition> estimate_offset_positions(const WrappedText& wrapped, const TextState& style) {
  const std::u32string chars = text::decode_utf8(wrapped.styled.text);
  std::vector<LinkPosition> positions;
  for (const LinkSpan& link : wrapped.styled.links) {
    const LineOffset offset = line_offset(chars, std::min<std::uint64_t>(link.start, chars.size()));
    positions.push_back({link.text,
                         round_to_i32(static_cast<double>(style.x) + double{offset.em} * style.font_size),
                         round_to_i32(static_cast<double>(offset.line) * style.line_height + style.y)});
  }
  return positions;
}

std::vector<RubyBox> estimate_span_boxes(const RubyTextRecord& record, const TextBoxMetrics& metrics) {
  std::vector<RubyBox> boxes;
  if (!(metrics.ruby_size > 0)) return boxes;
  const std::u32string chars = text::decode_utf8(record.text);
  if (render::text_is_rtl(chars)) return boxes;
  const std::u32string_view all = chars;
  for (const RubySpan& span : record.rubies) {
    if (!(span.start < span.end && span.end <= chars.size())) continue;
    const std::u32string_view base = all.substr(span.start, span.end - span.start);
    const std::u32string reading = text::decode_utf8(span.reading);
    if (std::any_of(reading.begin(), reading.end(), is_kana) &&
        std::none_of(base.begin(), base.end(), is_kana_or_kanji))
      continue;
    if (base.find(U'\n') != std::u32string_view::npos) continue;
    const LineOffset offset = line_offset(all, span.start);
    const float size = record.font_size;
    const float ruby = metrics.ruby_size;
    const float x = record.x + (offset.em + 0.125f) * size + (em_sum(base) * size - em_sum(reading) * ruby) / 2 +
                    metrics.ruby_offset[0];
    const float y = record.y + static_cast<float>(offset.line) * metrics.line_height + metrics.ruby_room +
                    metrics.ruby_offset[1] - ruby;
    boxes.push_back({span.reading, x, y, ruby});
  }
  return boxes;
}

bool is_word_char(char32_t c) {
  if (text::is_unicode_white_space(c) || render::is_invisible_format_char(c)) return false;
  return !((c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFFEF));
}

float fallback_char_advance(char32_t c, float size, float pitch_percent) {
  if (render::is_invisible_format_char(c) || render::is_combining_mark(c)) return 0;
  const float base = std::floor(static_cast<float>(at_least(size, 1)) * (pitch_percent > 0 ? pitch_percent / 100 : 1));
  const bool narrow = (c >= 0xFF61 && c <= 0xFF9F) || (c >= 0xFB1D && c <= 0xFEFF) || c < 0x0900 ||
                      (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1E00 && c <= 0x1FFF);
  return narrow ? std::floor(base * 0.5f) : base;
}

float estimate_char_width(char32_t c) {
  if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20) return 0.35f;
  return c < 0x80 ? 0.55f : 1.0f;
}

}  // namespace quillmere::app
