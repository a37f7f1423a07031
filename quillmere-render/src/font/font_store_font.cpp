/*
 * Turns characters into glyph ids that cover several faces, and those ids back into a face, its
 * own glyph and a scale. A lookup picks the first suitable face under the store's lock, interns
 * the slot and glyph as a pair and caches the id for the character. Metrics, kerning and outlines
 * resolve the id first, then call the face after the lock is released and multiply by its scale,
 * so that results are in the primary's units. The mutex is not recursive: code that runs under it,
 * such as the face choice, must not call the functions that take it. Ids hold for one generation
 * only.
 */
#include "quillmere-render/src/font/font_store_font.hpp"

#include <cmath>

#include "quillmere-render/src/font/system_fonts.hpp"

namespace quillmere::render {
namespace {

// Where a translation font draws ahead of the primary: for Chinese and Korean only the ideographs and
// Hangul syllables; for other languages everything but the CJK blocks.
constexpr CodepointRange kHanAndHangul[] = {{0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7AF}, {0xF900, 0xFAFF},
                                   {0x20000, 0x2A6DF}};
constexpr CodepointRange kCjkBlocks[] = {{0x2E80, 0x9FFF}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFFEF}};
// Latin and Greek/Cyrillic letters a CJK primary may draw in full-em cells.
constexpr CodepointRange kWidthChecked[] = {{0x00C0, 0x024F}, {0x0370, 0x052F}, {0x1E00, 0x1EFF}};

// Expects a normalised tag, since the prefixes are lower case; "zh-tw" and "zh-hans" both match
// "zh". For "zh-tw", U+4E2D gives true and "A" false; for "fr" it is the other way round.
bool translation_first(const std::string& language, char32_t c) {
  if (language.size() >= 2 && (language.starts_with("zh") || language.starts_with("ko")))
    return in_ranges(c, kHanAndHangul);
  return !in_ranges(c, kCjkBlocks);
}

// The glyph is the chosen face's own id, not yet a pair id, and is not 0 in a pick that pick_face
// returns.
struct Pick {
  FaceSlot slot = 0;
  GlyphId glyph = 0;
};

// Under the lock: the first of the store's faces that draws `c`, or nothing.
std::optional<Pick> pick_face(FontStore& store, char32_t c) {
  // The custom font first while it is in force.
  const bool custom_asked = store.custom_font_in_force();
  if (custom_asked)
    if (const GlyphId g = store.custom_font->face->glyph_id(c)) return Pick{kCustomSlot, g};
  // The translation font first for the characters of its language.
  if (store.target_language && store.translation_font && translation_first(*store.target_language, c))
    if (const GlyphId g = store.translation_font->face->glyph_id(c)) return Pick{kTranslationSlot, g};

  // Glyph 0 means the face lacks the character, here and for the other faces.
  const GlyphId g = store.primary ? store.primary->glyph_id(c) : 0;
  if (g != 0) {
    // A full-em Latin letter of a CJK primary gives way to a narrower one of the translation font or the
    // Basic fallback face.
    const std::optional<float> em = store.primary->units_per_em();
    if (store.latin_width_check && in_ranges(c, kWidthChecked) && em) {
      const float advance = store.primary->h_advance_unscaled(g);
      // Both values are in the primary's units. With an em of 1000, an advance of 1000 counts as
      // full-em and 980 does not.
      if (std::fabs(advance - *em) < 1.0f) {
        if (store.translation_font) {
          const LoadedFace& t = *store.translation_font;
          const GlyphId w = t.face->glyph_id(c);
          // The other face's advance is brought to the primary's units before comparing: 1200 at
          // scale 0.5 is 600, narrower than 1000, so that face draws the letter. An equal or wider
          // one leaves it to the next candidate.
          if (w != 0 && advance > t.face->h_advance_unscaled(w) * t.scale) return Pick{kTranslationSlot, w};
        }
        // May read font files and append to fallback_faces, so the reference into that vector is
        // taken only after the call.
        if (const std::optional<FaceSlot> slot = load_fallback_face(store, FontScriptClass::Basic, c)) {
          const FallbackFace& basic = store.fallback_faces[*slot - kFirstFallbackSlot];
          const GlyphId h = basic.face->glyph_id(c);
          if (h != 0 && advance > basic.face->h_advance_unscaled(h) * basic.scale) return Pick{*slot, h};
        }
      }
    }
    // Reached also when no narrower letter was found: a wide glyph is better than none.
    return Pick{kPrimarySlot, g};
  }

  // The primary has none: the other set fonts, then the system fallback faces.
  if (store.custom_font && !custom_asked)
    if (const GlyphId h = store.custom_font->face->glyph_id(c)) return Pick{kCustomSlot, h};
  if (store.translation_font)
    if (const GlyphId h = store.translation_font->face->glyph_id(c)) return Pick{kTranslationSlot, h};
  // A slot alone does not settle the choice. The face must also have a glyph for this character,
  // otherwise the next class is tried.
  const auto from_class = [&](FontScriptClass k) -> std::optional<Pick> {
    const std::optional<FaceSlot> slot = load_fallback_face(store, k, c);
    if (!slot) return std::nullopt;
    const GlyphId h = store.fallback_faces[*slot - kFirstFallbackSlot].face->glyph_id(c);
    if (h == 0) return std::nullopt;
    return Pick{*slot, h};
  };
  // The character's own class comes first, then Basic, then Other, none of them twice: for a Basic
  // character the order is Basic, Other.
  const FontScriptClass k = font_script_class(c, store.target_language);
  if (auto found = from_class(k)) return found;
  if (k != FontScriptClass::Basic)
    if (auto found = from_class(FontScriptClass::Basic)) return found;
  if (k != FontScriptClass::Other)
    if (auto found = from_class(FontScriptClass::Other)) return found;
  return std::nullopt;
}

}  // namespace

// The caller holds the lock. The same pair gives the same id until the next invalidation.
GlyphId intern_glyph_pair(FontStore& store, FaceSlot slot, GlyphId glyph) {
  const GlyphPair pair{slot, glyph};
  if (const auto known = store.pair_ids.find(pair); known != store.pair_ids.end()) return known->second;
  // A full table gives 0, the id for no glyph, rather than letting the id wrap around in 16 bits.
  if (store.glyph_pairs.size() >= kMaxGlyphPairs) return 0;
  store.glyph_pairs.push_back(pair);
  // Taken after the push, so the first pair gets id 1 and 0 stays free to mean no glyph.
  const auto id = static_cast<GlyphId>(store.glyph_pairs.size());
  store.pair_ids.emplace(pair, id);
  return id;
}

std::optional<ResolvedGlyph> resolve_glyph_id(FontStore& store, GlyphId id) {
  if (id == 0) return std::nullopt;
  const std::scoped_lock hold(store.lock);
  // An id kept from before an invalidation may lie past the end. One that still lies inside names
  // whatever pair now has that number, which is why holders must watch the generation.
  if (id > store.glyph_pairs.size()) return std::nullopt;
  const GlyphPair pair = store.glyph_pairs[id - 1];
  switch (pair.slot) {
    case kPrimarySlot:
      if (!store.primary) return std::nullopt;
      return ResolvedGlyph{store.primary, pair.slot, pair.glyph, 1.0f};
    case kTranslationSlot:
      if (!store.translation_font) return std::nullopt;
      return ResolvedGlyph{store.translation_font->face, pair.slot, pair.glyph, store.translation_font->scale};
    case kCustomSlot:
      if (!store.custom_font) return std::nullopt;
      return ResolvedGlyph{store.custom_font->face, pair.slot, pair.glyph, store.custom_font->scale};
    default: {
      // Slot 3 is index 0 and slot 5 is index 2.
      const std::size_t index = pair.slot - kFirstFallbackSlot;
      if (index >= store.fallback_faces.size()) return std::nullopt;
      const FallbackFace& fallback = store.fallback_faces[index];
      return ResolvedGlyph{fallback.face, pair.slot, pair.glyph, fallback.scale};
    }
  }
}

GlyphId lookup_glyph(FontStore& store, char32_t c) {
  if (is_ignorable_char(c)) return 0;
  const std::scoped_lock hold(store.lock);
  if (const auto cached = store.char_cache.find(c); cached != store.char_cache.end()) return cached->second;
  const std::optional<Pick> pick = pick_face(store, c);
  const GlyphId id = pick ? intern_glyph_pair(store, pick->slot, pick->glyph) : 0;
  // Misses are cached as 0 too, so a character no face draws does not repeat the search until a
  // setting changes.
  store.char_cache.emplace(c, id);
  return id;
}

// --- the font interface ---

std::optional<float> FontStoreFont::units_per_em() const {
  return store_->primary ? store_->primary->units_per_em() : std::nullopt;
}

std::optional<PixelScale> FontStoreFont::pt_to_px_scale(float size) const {
  return pixel_scale_for(size, units_per_em(), ascent_unscaled(), descent_unscaled());
}

// The primary's ascent, raised to the custom font's while it is in force (a value that is not a number
// is ignored).
float FontStoreFont::ascent_unscaled() const {
  // Read without the lock, as the primary never changes; the lock below guards the custom font and
  // the policy.
  float ascent = store_->primary ? store_->primary->ascent_unscaled() : 0.0f;
  const std::scoped_lock hold(store_->lock);
  if (store_->custom_font_in_force()) {
    // With a primary ascent of 880, a custom ascent of 1900 at scale 0.5 gives 950, and 950 is
    // returned.
    const float custom = store_->custom_font->face->ascent_unscaled() * store_->custom_font->scale;
    if (!std::isnan(custom)) ascent = std::max(ascent, custom);
  }
  return ascent;
}

float FontStoreFont::descent_unscaled() const {
  float descent = store_->primary ? store_->primary->descent_unscaled() : 0.0f;
  const std::scoped_lock hold(store_->lock);
  if (store_->custom_font_in_force()) {
    // Descents below the baseline are negative, so the lower value is the deeper one: -120 against
    // -260 at scale 0.5 gives -130. With an ascent of 950 the height is then 1080.
    const float custom = store_->custom_font->face->descent_unscaled() * store_->custom_font->scale;
    if (!std::isnan(custom)) descent = std::min(descent, custom);
  }
  return descent;
}

float FontStoreFont::height_unscaled() const { return ascent_unscaled() - descent_unscaled(); }
float FontStoreFont::line_gap_unscaled() const {
  return store_->primary ? store_->primary->line_gap_unscaled() : 0.0f;
}
float FontStoreFont::italic_angle() const { return store_->primary ? store_->primary->italic_angle() : 0.0f; }

GlyphId FontStoreFont::glyph_id(char32_t c) const { return lookup_glyph(*store_, c); }

// An id that no longer resolves, or 0, measures 0.
float FontStoreFont::scaled(GlyphId id, GlyphMetric metric) const {
  const std::optional<ResolvedGlyph> resolved = resolve_glyph_id(*store_, id);
  if (!resolved) return 0;
  return glyph_metric(*resolved->face, metric, resolved->glyph) * resolved->scale;
}

float FontStoreFont::h_advance_unscaled(GlyphId id) const { return scaled(id, GlyphMetric::HAdvance); }
float FontStoreFont::h_side_bearing_unscaled(GlyphId id) const { return scaled(id, GlyphMetric::HSideBearing); }
float FontStoreFont::v_advance_unscaled(GlyphId id) const { return scaled(id, GlyphMetric::VAdvance); }
float FontStoreFont::v_side_bearing_unscaled(GlyphId id) const { return scaled(id, GlyphMetric::VSideBearing); }

// Kerning exists only between two glyphs of one face.
float FontStoreFont::kern_unscaled(GlyphId first, GlyphId second) const {
  const std::optional<ResolvedGlyph> a = resolve_glyph_id(*store_, first);
  const std::optional<ResolvedGlyph> b = resolve_glyph_id(*store_, second);
  // Equal slots also mean equal scales, so the first glyph's scale serves for both.
  if (!a || !b || a->slot != b->slot) return 0;
  return a->face->kern_unscaled(a->glyph, b->glyph) * a->scale;
}

std::optional<Outline> FontStoreFont::outline(GlyphId id) const {
  Outline out;
  if (!outline_into(id, out)) return std::nullopt;
  return out;
}

bool FontStoreFont::outline_into(GlyphId id, Outline& out) const {
  const std::optional<ResolvedGlyph> resolved = resolve_glyph_id(*store_, id);
  if (!resolved || !resolved->face->outline_into(resolved->glyph, out)) return false;
  // A scale within a millionth of 1 leaves the points untouched, which spares the primary's
  // outlines, at exactly 1, a pass over them.
  if (std::fabs(resolved->scale - 1.0f) >= 1e-6f) out.scale_by(resolved->scale);
  return true;
}

// The largest id that can be handed out, not the number of pairs interned so far, so it stays the
// same as pairs are added.
std::size_t FontStoreFont::glyph_count() const { return kMaxGlyphPairs; }

// The primary's own map: its ids are the primary's glyphs, not pair ids.
std::vector<CodepointId> FontStoreFont::codepoint_ids() const {
  return store_->primary ? store_->primary->codepoint_ids() : std::vector<CodepointId>{};
}

// Glyphs are drawn from outlines only.
std::optional<GlyphRasterImage> FontStoreFont::glyph_raster_image2(GlyphId, std::uint16_t) const { return std::nullopt; }
std::optional<GlyphRasterImage> FontStoreFont::glyph_raster_image(GlyphId, std::uint16_t) const { return std::nullopt; }
std::optional<GlyphSvgDocument> FontStoreFont::glyph_svg_image(GlyphId) const { return std::nullopt; }

std::expected<std::span<const std::uint8_t>, std::string> FontStoreFont::font_data() const {
  return std::unexpected(std::string(kFontDataNotImplemented));
}

}  // namespace quillmere::render
