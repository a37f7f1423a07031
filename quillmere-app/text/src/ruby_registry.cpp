/*
 * Scans texts against the registry passed in and edits its entries and its persistent style.
 * Matching and inserting go through match_ruby_at and insert_ruby_entry, and a scan can change the
 * registry because a match may use up an entry.
 */
#include "quillmere-app/text/src/ruby_registry.hpp"

#include <algorithm>
#include <limits>

#include "platform/text/utf8.hpp"

namespace quillmere::app {

RubyMatches collect_ruby_matches(RubyRegistry& registry, std::string_view text) {
  RubyMatches out;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t char_length = platform::text::next_utf8(text, position).length;
    const auto match = match_ruby_at(registry, text.substr(position));
    if (!match) {
      position += char_length;
      continue;
    }
    // The first entry of that base gives the reading: a lasting entry wins over the once-entry matched.
    const auto first = std::ranges::find(registry.entries, match->base, &RubyEntry::base);
    const std::string& reading = first != registry.entries.end() ? first->reading : match->reading;
    out.records.append(match->base).append(1, '\\').append(reading).append(1, '\n');
    if (out.count < std::numeric_limits<std::int32_t>::max()) ++out.count;
    // Moving by at least one character keeps the scan going forward whatever the length of the
    // base.
    position += std::max(match->base.size(), char_length);
  }
  return out;
}

bool register_ruby_records(RubyRegistry& registry, std::string_view text) {
  while (!text.empty()) {
    const std::size_t backslash = text.find('\\');
    if (backslash == std::string_view::npos || backslash == 0) return false;
    const std::string_view base = text.substr(0, backslash);
    const std::string_view rest = text.substr(backslash + 1);
    // The last record needs no line feed: find then gives npos, and the minimum turns it into the
    // length of the rest. The same limit below leaves the text empty and ends the loop.
    const std::size_t line_end = std::min(rest.find('\n'), rest.size());
    if (line_end == 0) {
      // No reading: the line feed that follows, if any, begins the next base.
      text = rest;
      continue;
    }
    insert_ruby_entry(registry, base, rest.substr(0, line_end), false);
    text = rest.substr(std::min(line_end + 1, rest.size()));
  }
  return true;
}

void set_ruby_entry(RubyRegistry& registry, std::optional<std::string_view> base,
                    std::optional<std::string_view> reading) {
  if (!base || base->empty()) {
    registry.entries.clear();
    return;
  }
  if (reading && !reading->empty()) {
    insert_ruby_entry(registry, *base, *reading, false);
    return;
  }
  // Only the first entry goes. If the base was registered twice, the later entry then supplies the
  // reading.
  const auto it = std::ranges::find(registry.entries, *base, &RubyEntry::base);
  if (it != registry.entries.end()) registry.entries.erase(it);
}

void set_ruby_options(RubyRegistry& registry, std::optional<std::string_view> font_name,
                      const std::array<std::int32_t, 6>& values) {
  PersistentTextStyle& style = registry.persistent_style;
  // A missing font name clears the one stored before.
  style.font_name = font_name && !font_name->empty() ? std::optional<std::string>(*font_name) : std::nullopt;
  style.values = values;
}

}  // namespace quillmere::app
