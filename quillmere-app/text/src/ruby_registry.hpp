#pragma once
// What scripts do with the runtime's ruby registry (quillmere-app/state/src/ruby_registry.hpp) beyond
// the markup: scan a text for registered bases, register "base\reading" records, set or remove one
// entry, and keep the persistent ruby text style. Texts are UTF-8 (the callers decode the game's
// encoding). Engine thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/ruby_registry.hpp"

namespace quillmere::app {

struct RubyMatches {
  std::string records;  // "base\reading\n" for each match, in text order
  std::int32_t count = 0;  // saturating
};

// Scans `text` from its start: at each position the first registered base that matches (as the markup
// applies them; once-entries are used up) gives a record and the scan moves past the base; elsewhere
// it moves by one character.
[[nodiscard]] RubyMatches collect_ruby_matches(RubyRegistry& registry, std::string_view text);

// Registers each line-feed separated "base\reading" record as a lasting entry. False at the first
// record without a backslash or with an empty base; the records before it stay registered. A record
// with an empty reading registers nothing, and the line feed after it starts the next base.
[[nodiscard]] bool register_ruby_records(RubyRegistry& registry, std::string_view text);

// No base (or an empty one): every entry goes. A base with a reading: a lasting entry. A base without
// a reading: the first entry of that base goes.
void set_ruby_entry(RubyRegistry& registry, std::optional<std::string_view> base,
                    std::optional<std::string_view> reading);

// Replaces the persistent ruby text style; an empty font name counts as none.
void set_ruby_options(RubyRegistry& registry, std::optional<std::string_view> font_name,
                      const std::array<std::int32_t, 6>& values);

}  // namespace quillmere::app
