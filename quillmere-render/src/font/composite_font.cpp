/*
 * Joins two faces behind one glyph id space. `glyph_id` picks a face for each character, and a
 * choice of the second face goes through `fallback_glyph`, which records the glyph in a shared
 * list and returns its composite id. Metric and outline calls take that id back: below
 * `primary_count_` they ask the primary directly, otherwise `interned_glyph` finds the recorded
 * glyph and the result is scaled. Both paths start at `entry`, which loads the second face on
 * first use. An id above the primary's therefore means something only after a character lookup on
 * the same composite has handed it out.
 */
#include "quillmere-render/src/font/composite_font.hpp"

#include <algorithm>
#include <utility>

#include "platform/log/log.hpp"

namespace quillmere::render {
namespace {

// Caps the number of ids, not the last id: with 0xFFFF ids counted from 0, the highest one handed
// out is 0xFFFE.
constexpr std::size_t kMaxGlyphId = 0xFFFF;

bool is_cyrillic(char32_t c) { return c >= 0x400 && c <= 0x52F; }
bool is_c1_control(char32_t c) { return c >= 0x7F && c <= 0x9F; }

}  // namespace

// The count is read through the member `primary_`, since the parameter has been moved from by
// then; this relies on `primary_` being declared before `primary_count_`.
CompositeFont::CompositeFont(GlyphFontRef primary, CompositeFallbackSource source, FontFileReader read)
    : source_(std::move(source)), primary_(std::move(primary)), read_(std::move(read)),
      primary_count_(static_cast<GlyphId>(std::min(primary_->glyph_count(), kMaxGlyphId))) {}

// A read or parse error still completes the one-time call, so the file is not tried again and
// `face` stays empty. After that call `face` and `scale` no longer change, which is why they are
// read without the lock.
CompositeFont::FallbackEntry& CompositeFont::entry() const {
  std::call_once(built_, [this] {
    if (const auto* loaded = std::get_if<GlyphFontRef>(&source_)) {
      entry_.face = *loaded;
    } else {
      const FontFileFace& file = std::get<FontFileFace>(source_);
      std::expected<GlyphFontRef, std::string> face = [&]() -> std::expected<GlyphFontRef, std::string> {
        auto bytes = read_(file.path);
        if (!bytes) return std::unexpected(std::move(bytes).error());
        return load_font_face(std::move(*bytes), file.face_index);
      }();
      if (face)
        entry_.face = std::move(*face);
      else
        QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_render::font", ({"err", face.error()}, {"path", file.path}),
                      "{}", kFallbackFontUnusable);
    }
    if (entry_.face) entry_.scale = face_scale(primary_.get(), *entry_.face);
  });
  return entry_;
}

GlyphId CompositeFont::fallback_glyph(char32_t c) const {
  FallbackEntry& fallback = entry();
  if (!fallback.face) return 0;
  const std::scoped_lock hold(fallback.lock);
  if (const auto known = fallback.by_char.find(c); known != fallback.by_char.end()) return known->second;
  GlyphId id = 0;
  // Characters that share a fallback glyph share one composite id. With 65000 primary glyphs there
  // is room for 535 more, numbered 65000 to 65534; once they are used up, a new glyph yields 0.
  if (const GlyphId glyph = fallback.face->glyph_id(c); glyph != 0) {
    if (const auto interned = fallback.by_glyph.find(glyph); interned != fallback.by_glyph.end()) {
      id = interned->second;
    } else if (fallback.interned.size() < kMaxGlyphId - primary_count_) {
      fallback.interned.push_back(glyph);
      id = static_cast<GlyphId>(primary_count_ + fallback.interned.size() - 1);
      fallback.by_glyph.emplace(glyph, id);
    }
  }
  // Misses are stored too, so a character without a glyph is looked up in the face only once.
  fallback.by_char.emplace(c, id);
  return id;
}

std::optional<GlyphId> CompositeFont::interned_glyph(GlyphId id) const {
  FallbackEntry& fallback = entry();
  if (!fallback.face) return std::nullopt;
  const std::scoped_lock hold(fallback.lock);
  // An id below `primary_count_` would wrap to a huge index and fail the range check.
  const std::size_t index = id - primary_count_;
  if (index >= fallback.interned.size()) return std::nullopt;
  return fallback.interned[index];
}

std::optional<PixelScale> CompositeFont::pt_to_px_scale(float size) const {
  return pixel_scale_for(size, primary_->units_per_em(), primary_->ascent_unscaled(), primary_->descent_unscaled());
}

GlyphId CompositeFont::glyph_id(char32_t c) const {
  const GlyphId own = primary_->glyph_id(c);
  if (std::holds_alternative<FontFileFace>(source_) && is_cyrillic(c)) {
    if (own == 0) return fallback_glyph(c);
    // A full-em Cyrillic letter is a full-width cell; the second face's narrower letter reads better.
    const float advance = primary_->h_advance_unscaled(own);
    // Only an advance of exactly one em counts as full width. With an em of 1000, a primary
    // advance of 1000 gives way to a scaled fallback advance of 560, but stays if the fallback's
    // is 1000 as well.
    const std::optional<float> em = primary_->units_per_em();
    if (em && advance == *em)
      if (const GlyphId other = fallback_glyph(c); other != 0 && advance > h_advance_unscaled(other)) return other;
    return own;
  }
  // Control characters the primary lacks end as 0 here and on the next line, without loading the
  // fallback or using up an id.
  if (own != 0 || c < 0x20) return own;
  if (is_c1_control(c)) return 0;
  return fallback_glyph(c);
}

float CompositeFont::measure(GlyphId id, GlyphMetric metric) const {
  if (id < primary_count_) return glyph_metric(*primary_, metric, id);
  const std::optional<GlyphId> glyph = interned_glyph(id);
  // A glyph was found, so `entry` has already run and the face is present. An id not handed out
  // measures 0.
  return glyph ? glyph_metric(*entry_.face, metric, *glyph) * entry_.scale : 0.0f;
}

float CompositeFont::h_advance_unscaled(GlyphId id) const { return measure(id, GlyphMetric::HAdvance); }
float CompositeFont::h_side_bearing_unscaled(GlyphId id) const { return measure(id, GlyphMetric::HSideBearing); }
float CompositeFont::v_advance_unscaled(GlyphId id) const { return measure(id, GlyphMetric::VAdvance); }
float CompositeFont::v_side_bearing_unscaled(GlyphId id) const { return measure(id, GlyphMetric::VSideBearing); }

// Pairs that involve a fallback glyph get no kerning, even when both come from the second face.
float CompositeFont::kern_unscaled(GlyphId first, GlyphId second) const {
  return first < primary_count_ && second < primary_count_ ? primary_->kern_unscaled(first, second) : 0.0f;
}

std::optional<Outline> CompositeFont::outline(GlyphId id) const {
  if (id < primary_count_) return primary_->outline(id);
  const std::optional<GlyphId> glyph = interned_glyph(id);
  if (!glyph) return std::nullopt;
  std::optional<Outline> outline = entry_.face->outline(*glyph);
  if (outline) outline->scale_by(entry_.scale);
  return outline;
}

// Counts the ids that could be handed out, not those interned so far, so an id below this count
// may still have no outline. Asking for it loads the fallback.
std::size_t CompositeFont::glyph_count() const {
  const FallbackEntry& fallback = entry();
  if (!fallback.face) return primary_count_;
  return std::size_t{primary_count_} + std::min(kMaxGlyphId - primary_count_, fallback.face->glyph_count());
}

std::optional<GlyphRasterImage> CompositeFont::glyph_raster_image2(GlyphId id, std::uint16_t pixel_size) const {
  return id < primary_count_ ? primary_->glyph_raster_image2(id, pixel_size) : std::nullopt;
}

std::optional<GlyphRasterImage> CompositeFont::glyph_raster_image(GlyphId id, std::uint16_t pixel_size) const {
  return id < primary_count_ ? primary_->glyph_raster_image(id, pixel_size) : std::nullopt;
}

GlyphFontRef new_composite_font(GlyphFontRef primary, CompositeFallbackSource source, FontFileReader read) {
  return std::make_shared<const CompositeFont>(std::move(primary), std::move(source), std::move(read));
}

GlyphFontRef composite_with_fallback_path(GlyphFontRef primary, std::string path, std::uint32_t face_index,
                                          FontFileReader read) {
  return new_composite_font(std::move(primary), FontFileFace{std::move(path), face_index}, std::move(read));
}

// The default reader goes unused because the source is already a face, and the Cyrillic width rule
// does not apply to such a source.
GlyphFontRef composite_with_fallback_font(GlyphFontRef primary, GlyphFontRef face) {
  return new_composite_font(std::move(primary), std::move(face));
}

}  // namespace quillmere::render
