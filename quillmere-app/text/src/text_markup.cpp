/*
 * Turns marked-up text into plain characters plus lists of style runs, ruby spans, links and
 * events. The input is decoded once into characters, byte offsets and bracket positions, then
 * walked: tags change the current style, link or ruby registry, and push_char stamps the current
 * style on what it appends. Two counts must not be mixed: indexes into the source characters,
 * which include the tags, and length_, the position in the plain text that the spans use.
 */
#include "quillmere-app/text/src/text_markup.hpp"

#include <limits>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/host/src/sjis_fit.hpp"

namespace quillmere::app {
namespace {

namespace text = platform::text;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

std::string_view skip_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Reads six hex digits after any spaces and ignores what follows, so " ff8000" gives 0xFF8000.
// Only lower-case letters are accepted, because take_tag lower-cases the tag first.
std::optional<std::uint32_t> hex_colour(std::string_view argument) {
  argument = skip_spaces(argument);
  if (argument.size() < 6) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : argument.substr(0, 6)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

std::uint64_t count_chars(std::string_view s) {
  std::uint64_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++count) pos += text::next_utf8(s, pos).length;
  return count;
}

class MarkupParser {
public:
  MarkupParser(std::string_view input, RubyRegistry& registry, bool link_colour_enabled, std::uint32_t link_colour)
      : input_(input), registry_(registry), link_colour_enabled_(link_colour_enabled), link_colour_(link_colour) {
    for (std::size_t pos = 0; pos < input.size();) {
      const text::Utf8Char c = text::next_utf8(input, pos);
      chars_.push_back(c.code_point);
      offsets_.push_back(pos);
      pos += c.length;
    }
    offsets_.push_back(input.size());
    // The next '>' and '<' at or after each index, so tags are found in one pass.
    next_close_.assign(chars_.size() + 1, kNone);
    // The entry after the last character stays kNone, so run can look at i + 1 even when '<' is
    // the final character.
    next_open_.assign(chars_.size() + 1, kNone);
    for (std::size_t i = chars_.size(); i-- > 0;) {
      next_close_[i] = chars_[i] == '>' ? i : next_close_[i + 1];
      next_open_[i] = chars_[i] == '<' ? i : next_open_[i + 1];
    }
  }

  // Can be called once per parser, since the result is moved out at the end. A link still open
  // when the input ends is not recorded.
  StyledText run() {
    const std::size_t n = chars_.size();
    std::size_t i = 0;
    while (i < n) {
      close_pending_ruby(i);
      const char32_t c = chars_[i];
      if (c < 0x20) {
        if (c == '\n') push_char(c);
        ++i;
        continue;
      }
      if (c == '<') {
        const std::size_t close = next_close_[i + 1];
        if (close != kNone && close > i + 1) {
          // After "</>" the next '<' that would open a tag is read as text instead: "</><b>" comes
          // out as "<b>" with no bold.
          if (escape_) {
            escape_ = false;
          } else {
            take_tag(i, close);
            i = close + 1;
            continue;
          }
        }
      }
      ordinary(i);
      ++i;
    }
    // Whatever base is still pending ends with the input.
    close_pending_ruby(kNone);
    return std::move(out_);
  }

private:
  struct PendingRuby {
    std::string reading;
    std::uint64_t start;
    std::size_t end_index;
  };
  struct OpenLink {
    std::uint64_t start;
    std::size_t source_offset;  // byte just after the opening tag
  };

  std::string_view bytes(std::size_t from, std::size_t to) const {
    return input_.substr(offsets_[from], offsets_[to] - offsets_[from]);
  }

  // Ends the pending span once the walk has reached the end of its base in the source. The span is
  // kept only if the base added characters to the plain text.
  void close_pending_ruby(std::size_t index) {
    if (!pending_ || index < pending_->end_index) return;
    if (length_ > pending_->start && !pending_->reading.empty() && out_.rubies.size() < kMaxMarkupItems)
      out_.rubies.push_back({std::move(pending_->reading), pending_->start, length_});
    pending_.reset();
  }

  void ordinary(std::size_t i) {
    // No lookup is made inside a base already matched, so spans cannot overlap. For "<b>ab", if
    // the lookup at 'a' returns the base "ab", the match is at source index 3, the pending end is
    // 5 and the span covers plain positions 0 to 2.
    if (!pending_ && i >= last_match_end_) {
      if (auto match = match_ruby_at(registry_, input_.substr(offsets_[i]))) {
        const std::uint64_t base_chars = count_chars(match->base);
        last_match_end_ = i + base_chars;
        if (base_chars > 0) pending_ = PendingRuby{std::move(match->reading), length_, i + base_chars};
      }
    }
    push_char(chars_[i]);
  }

  void push_char(char32_t c) {
    text::append_utf8(out_.text, c);
    const std::uint64_t at = length_++;
    if (!bold_ && !italic_ && !colour_) return;
    auto& styles = out_.styles;
    if (!styles.empty()) {
      StyleRun& last = styles.back();
      // Extends the last run when it ends right here with the same style: "<b>ab</b>c" gives one
      // bold run from 0 to 2 and none for 'c'.
      if (last.end == at && last.bold == bold_ && last.italic == italic_ && last.colour == colour_) {
        last.end = at + 1;
        return;
      }
    }
    if (styles.size() < kMaxMarkupItems) styles.push_back({at, at + 1, colour_, bold_, italic_});
  }

  // The tag between the '<' at `open` and the '>' at `close`.
  void take_tag(std::size_t open, std::size_t close) {
    const std::string tag = text::ascii_lower(text::utf8_lossy(bytes(open + 1, close)));
    const std::string_view t = tag;
    const std::string_view argument = t.substr(1);
    // The tests look at prefixes, so their order matters: "ruby" must come before 'r' and "cr"
    // before 'c', or the shorter test would take them. The tag is not empty, because run checked
    // that.
    if (t == "/") {
      escape_ = true;
    } else if (t[0] == 'b') {
      bold_ = true;
    } else if (t.starts_with("/b")) {
      bold_ = false;
    } else if (t[0] == 'i') {
      italic_ = true;
    } else if (t.starts_with("/i")) {
      italic_ = false;
    } else if (t.size() >= 4 && t.starts_with("ruby")) {
      // Splits at the first comma, so the reading may hold more commas. Without a comma the tag
      // does nothing.
      const std::string_view declaration = skip_spaces(t.substr(4));
      const std::size_t comma = declaration.find(',');
      if (comma != std::string_view::npos)
        insert_ruby_entry(registry_, declaration.substr(0, comma), declaration.substr(comma + 1), true);
    } else if (t[0] == 'r') {
      reading_form(skip_spaces(argument), close);
    } else if (t.starts_with("/r")) {
      // closes a reading form; the registry has already placed the reading
    } else if (t.starts_with("cr")) {
      push_char('\n');
    } else if (t[0] == 'c') {
      if (const auto value = hex_colour(argument)) {
        // The previous colour is stacked even when there was none, so the closing tag can restore
        // it: in "<c ff0000>a<c 00ff00>b</c>c" the last letter is red again.
        colour_stack_.push_back(colour_);
        colour_ = *value;
      }
    } else if (t.starts_with("/c")) {
      pop_colour();
    } else if (t[0] == 'l') {
      if (!link_) {
        link_ = OpenLink{length_, offsets_[close + 1]};
        // Pushed even when link colours are off, because close_link pops one entry either way.
        colour_stack_.push_back(colour_);
        if (link_colour_enabled_) colour_ = link_colour_ & 0xFFFFFF;
      }
    } else if (t.starts_with("/l")) {
      close_link(open);
    } else if (t[0] == 't') {
      const auto number = parse_tag_number(argument);
      // A missing number becomes 0 here, but -1 for the indexed event below.
      add_event({TextEvent::Kind::Timed, 0, number && *number > 0 ? *number : 0, length_});
    } else if (t.starts_with("ev")) {
      const auto number = parse_tag_number(t.substr(2));
      add_event({TextEvent::Kind::Indexed, indexed_events_++, number ? *number : -1, length_});
    }
  }

  // The reading applies to the text after the tag up to the next '<', through the registry.
  void reading_form(std::string_view reading, std::size_t close) {
    const std::size_t base_start = close + 1;
    if (base_start >= chars_.size() || reading.empty()) return;
    // The base must be followed by a '<', else nothing is registered. In "<r yomi>ab</r>" the base
    // is "ab"; the walk then reaches it as ordinary text, where the registry is asked for it.
    const std::size_t base_end = next_open_[base_start];
    if (base_end == kNone || base_end == base_start) return;
    insert_ruby_entry(registry_, bytes(base_start, base_end), reading, true);
  }

  void close_link(std::size_t open) {
    if (!link_) return;
    // The link text is the raw source between the tags, inner markup included, while the span is
    // counted in plain characters.
    const std::string_view source = input_.substr(link_->source_offset, offsets_[open] - link_->source_offset);
    if (!source.empty() && out_.links.size() < kMaxLinks) out_.links.push_back({clip_link_text(source), link_->start, length_});
    link_.reset();
    pop_colour();
  }

  void pop_colour() {
    if (colour_stack_.empty()) return;
    colour_ = colour_stack_.back();
    colour_stack_.pop_back();
  }

  void add_event(TextEvent event) {
    if (out_.events.size() < kMaxMarkupItems) out_.events.push_back(event);
  }

  std::string_view input_;
  RubyRegistry& registry_;
  bool link_colour_enabled_;
  std::uint32_t link_colour_;
  std::vector<char32_t> chars_;
  std::vector<std::size_t> offsets_;  // byte offset of each character, and the input size
  std::vector<std::size_t> next_close_;
  std::vector<std::size_t> next_open_;

  StyledText out_;
  std::uint64_t length_ = 0;  // characters in out_.text
  bool bold_ = false;
  bool italic_ = false;
  std::optional<std::uint32_t> colour_;
  std::vector<std::optional<std::uint32_t>> colour_stack_;
  std::optional<OpenLink> link_;
  bool escape_ = false;
  std::optional<PendingRuby> pending_;
  std::size_t last_match_end_ = 0;
  std::uint32_t indexed_events_ = 0;
};

}  // namespace

StyledText parse_text_markup(std::string_view text, RubyRegistry& registry, bool link_colour_enabled,
                             std::uint32_t link_colour) {
  return MarkupParser(text, registry, link_colour_enabled, link_colour).run();
}

std::string markup_plain_text(std::string_view text) {
  // A local registry keeps this text's ruby tags out of the runtime's registry.
  RubyRegistry registry;
  return parse_text_markup(text, registry, false, 0).text;
}

std::optional<std::int32_t> parse_tag_number(std::string_view argument) {
  argument = skip_spaces(argument);
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  bool any = false;
  for (const char c : argument) {
    if (c < '0' || c > '9') break;
    any = true;
    value = std::min<std::int64_t>(value * 10 + (c - '0'), kMax);  // saturated, never past 64 bits
  }
  if (!any) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string clip_link_text(std::string_view source) {
  return encode_sjis_with_mode(source, kLinkTextSjisBudget, FitMode::All);
}

}  // namespace quillmere::app
