#pragma once
// The CPU font as the raster session carries it: the font the text is drawn with (the text area builds
// it: the session's store font over faces, chains and character maps), the cache of rasterised glyph
// images, and the pair of the two installed for one host call.
//
// Fonts are immutable once built and shared between threads (atomically reference-counted); a glyph
// cache belongs to the engine thread.

#include <memory>

#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-render/src/font/glyph_font.hpp"

namespace quillmere::app {

// Every text font is a `GlyphFont` of the font layer: a face, a chain of faces or the session's store
// font.
using render::GlyphFont;
using render::GlyphFontRef;

// The font and glyph cache installed around a host call (see raster_session.hpp).
struct CpuFontSession {
  GlyphFontRef font;
  std::shared_ptr<CpuGlyphCache> glyph_cache;
};

}  // namespace quillmere::app
