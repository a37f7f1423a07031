/*
 * Remembers each glyph's outline by id alone, including the lack of one, so a memo should serve a
 * single font; entries store offsets, which stay right when the shared segment storage grows.
 */
#include "quillmere-render/src/font/outline_memo.hpp"

namespace quillmere::render {

std::optional<MemoOutline> OutlineMemo::outline(const GlyphFont& font, GlyphId id) {
  const auto [at, added] = entries_.try_emplace(id);
  Entry& entry = at->second;
  if (added && font.outline_into(id, scratch_)) {
    entry = {true, scratch_.bounds, segments_.size(), scratch_.segments.size()};
    segments_.insert(segments_.end(), scratch_.segments.begin(), scratch_.segments.end());
  }
  if (!entry.found) return std::nullopt;
  return MemoOutline{entry.bounds, std::span<const OutlineSegment>(segments_).subspan(entry.begin, entry.count)};
}

}  // namespace quillmere::render
