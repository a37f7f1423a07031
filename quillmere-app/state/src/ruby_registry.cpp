/*
 * Keeps ruby readings in one list whose order decides the winner: a lookup takes the first unused
 * entry that fits, so each insertion picks its position with care.
 */
#include "quillmere-app/state/src/ruby_registry.hpp"

#include <algorithm>
#include <string>

#include "platform/log/log.hpp"
#include "platform/text/charset.hpp"

namespace quillmere::app {

std::optional<RubyMatch> match_ruby_at(RubyRegistry& registry, std::string_view text) {
  for (RubyEntry& entry : registry.entries) {
    if (entry.used || !text.starts_with(entry.base)) continue;
    if (entry.once) entry.used = true;
    // The match holds copies, so it stays valid when a later insertion moves the entries.
    return RubyMatch{entry.base, entry.reading};
  }
  return std::nullopt;
}

void insert_ruby_entry(RubyRegistry& registry, std::string_view base, std::string_view reading, bool once) {
  auto& entries = registry.entries;
  if (!once) {
    const auto equal = std::find_if(entries.begin(), entries.end(), [&](const RubyEntry& e) { return e.base == base; });
    if (equal != entries.end()) {
      equal->reading = reading;
      return;
    }
  }
  // Tested only after the search for an equal base, so a full registry still takes a new reading
  // for a base it knows.
  if (entries.size() >= kMaxRubyEntries) {
    if (!registry.full_warned) {
      registry.full_warned = true;
      QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_app", ({"limit", std::to_string(kMaxRubyEntries)}),
                    "ruby registry is full; further ruby declarations are dropped");
    }
    return;
  }
  RubyEntry entry{std::string(base), std::string(reading),
                  platform::text::encode(platform::text::Charset::ShiftJis, base).bytes.size() + 1, false, once};
  // A once-entry lands ahead of every lasting one, so it wins over a lasting reading of the same
  // base until used. With lasting lengths 7, 5, 3, a new 5 goes right after the 7.
  const auto at = once ? std::find_if(entries.begin(), entries.end(), [](const RubyEntry& e) { return !e.once; })
                       : std::find_if(entries.begin(), entries.end(), [&](const RubyEntry& e) {
                           return e.base_sjis_length <= entry.base_sjis_length;
                         });
  entries.insert(at, std::move(entry));
}

}  // namespace quillmere::app
