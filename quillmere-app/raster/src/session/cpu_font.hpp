#pragma once
// The CPU font as the raster session carries it: the glyph lookup every text font answers (the text
// area builds the fonts: faces, chains and character maps), the cache of rasterised glyph images, and
// the pair of the two installed for one host call.
//
// Fonts are immutable once built and shared between threads (atomically reference-counted); a glyph
// cache belongs to the engine thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace quillmere::app {

class TextFont {
public:
  virtual ~TextFont() = default;
  // The glyph index of `c`; 0 when the font has none.
  [[nodiscard]] virtual std::uint32_t glyph_index(char32_t c) const = 0;
  [[nodiscard]] bool has_glyph(char32_t c) const { return glyph_index(c) != 0; }
};
using TextFontRef = std::shared_ptr<const TextFont>;

// The glyphs the CPU text raster has drawn, shared by the sessions of one font store; filled by the
// CPU raster as it draws.
class CpuGlyphCache {
public:
  [[nodiscard]] std::size_t size() const { return glyphs_.size(); }

private:
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> glyphs_;  // (size, glyph) -> coverage
};

// The font and glyph cache installed around a host call (see raster_session.hpp).
struct CpuFontSession {
  TextFontRef font;
  std::shared_ptr<CpuGlyphCache> glyph_cache;
};

}  // namespace quillmere::app
