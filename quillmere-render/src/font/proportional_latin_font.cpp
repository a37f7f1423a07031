#include "quillmere-render/src/font/proportional_latin_font.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace quillmere::render {
namespace {

struct CodepointSpan {
  char32_t first;
  char32_t last;
};

// Upper case first, so a glyph shared by two characters is measured once, as its first user.
constexpr std::array<CodepointSpan, 3> kRespacedLetters{{{0x41, 0x5A}, {0x61, 0x7A}, {0x400, 0x4FF}}};

constexpr float kFullCell = 0.95f;        // of the em: an advance this wide is a full-width cell
constexpr float kNarrowInk = 0.85f;       // of the em: ink narrower than this sits inside the cell
constexpr float kIndentedInk = 0.12f;     // of the em: ink starting this far in is centred, not left-set
constexpr float kSideBearing = 0.055f;    // of the em, on each side of the re-spaced ink
constexpr float kMeaningfulChange = 0.5f;  // font units: smaller changes leave a glyph as it is

// How many points a segment uses (the rest stay zero).
std::size_t used_points(OutlineSegment::Kind kind) {
  switch (kind) {
    case OutlineSegment::Kind::Line: return 2;
    case OutlineSegment::Kind::Quadratic: return 3;
    case OutlineSegment::Kind::Cubic: return 4;
  }
  return 4;
}

}  // namespace

float ProportionalLatinFont::h_advance_unscaled(GlyphId id) const {
  const LatinAdjustment* adjusted = adjustment(id);
  return adjusted ? adjusted->advance : inner_->h_advance_unscaled(id);
}

float ProportionalLatinFont::h_side_bearing_unscaled(GlyphId id) const {
  const LatinAdjustment* adjusted = adjustment(id);
  return adjusted ? adjusted->side_bearing : inner_->h_side_bearing_unscaled(id);
}

std::optional<Outline> ProportionalLatinFont::outline(GlyphId id) const {
  std::optional<Outline> outline = inner_->outline(id);
  const LatinAdjustment* adjusted = adjustment(id);
  if (!outline || !adjusted) return outline;
  const float shift = adjusted->x_shift;
  outline->bounds.min_x += shift;
  outline->bounds.max_x += shift;
  for (OutlineSegment& segment : outline->segments)
    for (std::size_t i = 0; i < used_points(segment.kind); ++i) segment.points[i].x += shift;
  return outline;
}

std::optional<GlyphRasterImage> ProportionalLatinFont::glyph_raster_image2(GlyphId id,
                                                                          std::uint16_t pixel_size) const {
  if (adjustment(id)) return std::nullopt;
  return inner_->glyph_raster_image2(id, pixel_size);
}

std::optional<GlyphRasterImage> ProportionalLatinFont::glyph_raster_image(GlyphId id, std::uint16_t pixel_size) const {
  if (adjustment(id)) return std::nullopt;
  return inner_->glyph_raster_image(id, pixel_size);
}

std::pair<GlyphFontRef, bool> wrap_proportional_latin(GlyphFontRef face) {
  const std::optional<float> units = face->units_per_em();
  if (!units || !(*units > 0)) return {std::move(face), false};
  const float em = *units;

  int full_width = 0;
  for (char32_t c = U'a'; c <= U'z'; ++c) {
    const GlyphId glyph = face->glyph_id(c);
    if (glyph == 0 || !(face->h_advance_unscaled(glyph) >= kFullCell * em)) continue;
    const std::optional<Outline> outline = face->outline(glyph);
    if (!outline) continue;
    const float ink = outline->bounds.max_x - outline->bounds.min_x;
    if (ink > 0 && ink < kNarrowInk * em && outline->bounds.min_x >= kIndentedInk * em) ++full_width;
  }
  if (full_width < kMinFullWidthLetters) return {std::move(face), false};

  std::unordered_map<GlyphId, LatinAdjustment> adjustments;
  for (const CodepointSpan& span : kRespacedLetters)
    for (char32_t c = span.first; c <= span.last; ++c) {
      const GlyphId glyph = face->glyph_id(c);
      if (glyph == 0 || adjustments.contains(glyph)) continue;
      const float advance = face->h_advance_unscaled(glyph);
      if (advance < kFullCell * em) continue;
      const std::optional<Outline> outline = face->outline(glyph);
      if (!outline) continue;
      const float ink = outline->bounds.max_x - outline->bounds.min_x;
      if (!(ink > 0)) continue;
      const float side_bearing = kSideBearing * em;
      const float fitted = ink + 2 * side_bearing;
      LatinAdjustment adjusted{.x_shift = side_bearing - outline->bounds.min_x,
                               .advance = std::isnan(advance) ? fitted : std::min(fitted, advance),
                               .side_bearing = side_bearing};
      if (std::abs(adjusted.x_shift) > kMeaningfulChange || std::abs(adjusted.advance - advance) > kMeaningfulChange)
        adjustments.emplace(glyph, adjusted);
    }
  if (adjustments.empty()) return {std::move(face), false};
  return {std::make_shared<const ProportionalLatinFont>(std::move(face), std::move(adjustments)), true};
}

}  // namespace quillmere::render
