#pragma once
// The outlines of one drawing call, each read from its font once: texts repeat glyphs, and reading an
// outline (a charstring program, a font-store lock, a fresh segment list) costs about as much as
// rasterising it. Every outline's segments live in one growing list, so the memo allocates only while it
// grows. It belongs to one call on one thread and serves one font.

#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "quillmere-render/src/font/glyph_font.hpp"

namespace quillmere::render {

// An outline held by the memo: valid until the memo's next lookup.
struct MemoOutline {
  OutlineBounds bounds;
  std::span<const OutlineSegment> segments;
};

class OutlineMemo {
public:
  // The glyph's outline, read from `font` on its first request; none when the font has none for it.
  [[nodiscard]] std::optional<MemoOutline> outline(const GlyphFont& font, GlyphId id);

private:
  struct Entry {
    bool found = false;
    OutlineBounds bounds;
    std::size_t begin = 0;
    std::size_t count = 0;
  };

  Outline scratch_;
  std::vector<OutlineSegment> segments_;
  std::unordered_map<GlyphId, Entry> entries_;
};

}  // namespace quillmere::render
