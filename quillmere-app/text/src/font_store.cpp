/*
 * Creates the session's font store and the font that draws through it in a single call, and keeps
 * both together with the two flags.
 */
#include "quillmere-app/text/src/font_store.hpp"

#include <utility>

namespace quillmere::app {

SessionFonts::SessionFonts(GlyphFontRef primary, bool system_fonts_only, bool patch_glyph_mode,
                           render::FontStoreOptions options)
    : system_fonts_only_(system_fonts_only), patch_glyph_mode_(patch_glyph_mode) {
  // The third flag goes in negated: it is true when `primary` may be the game's own font.
  render::CreatedFontStore created = render::create_font_store(std::move(primary), {}, patch_glyph_mode,
                                                               !system_fonts_only, std::move(options));
  font_ = std::move(created.font);
  store_ = std::move(created.store);
}

}  // namespace quillmere::app
