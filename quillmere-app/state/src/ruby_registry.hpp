#pragma once
// The runtime's ruby registry (kept in the message state): readings declared for base texts, applied
// by the markup parser to the next occurrence of the base. Message composition and the reveal own and
// complete it; the markup parser reads and fills it. Engine thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::app {

struct RubyEntry {
  std::string base;     // UTF-8 bytes, compared byte for byte with the text
  std::string reading;  // UTF-8
  std::uint64_t base_sjis_length = 1;  // the Shift_JIS length of the base plus one; orders the entries
  bool used = false;    // a once-entry that has matched
  bool once = false;    // used up by its first match
};

// Script text declares entries and a used once-entry stays in the list, so the list is bounded: a
// declaration past this count is dropped, and the first one dropped says so in one warning.
inline constexpr std::size_t kMaxRubyEntries = 65536;

// The ruby text style a script set for the text layout: the font name (none when absent or empty) and
// six values; an absent value is -1. Value 0 above 0 is an explicit ruby size, values 2 and 3 the ruby
// offsets (x, y).
struct PersistentTextStyle {
  std::optional<std::string> font_name;
  std::array<std::int32_t, 6> values{-1, -1, -1, -1, -1, -1};
};

struct RubyRegistry {
  std::vector<RubyEntry> entries;  // looked up in order
  PersistentTextStyle persistent_style;
  bool full_warned = false;  // the warning about a full registry was given
};

struct RubyMatch {
  std::string base;
  std::string reading;
};

// The first entry, in registry order, that is not used and whose base is a byte prefix of `text`; a
// once-entry is marked used by the match.
[[nodiscard]] std::optional<RubyMatch> match_ruby_at(RubyRegistry& registry, std::string_view text);

// Adds a reading for `base`. Without `once`, an entry with an equal base only takes the new reading.
// Otherwise a new entry goes in: a once-entry directly after the once-entries at the front, any other
// before the first entry whose stored base length is not greater than its own (longer bases first).
void insert_ruby_entry(RubyRegistry& registry, std::string_view base, std::string_view reading, bool once);

}  // namespace quillmere::app
