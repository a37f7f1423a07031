#pragma once
// Re-spacing of a face whose Latin letters sit in full-width (one em) cells: each such Latin or Cyrillic
// glyph gets an advance fitted to its ink with a small side bearing, and its outline is shifted to
// match. Game fonts made for Japanese text often draw "a" as narrow ink centred in a square cell, which
// spreads Latin text of a translation patch far apart. Immutable; any thread may call it.

#include <cmath>
#include <unordered_map>
#include <utility>

#include "quillmere-render/src/font/face_wrapper.hpp"

namespace quillmere::render {

// Font units of the inner face.
struct LatinAdjustment {
  float x_shift = 0;
  float advance = 0;
  float side_bearing = 0;

  friend bool operator==(const LatinAdjustment&, const LatinAdjustment&) = default;
};

class ProportionalLatinFont final : public FaceWrapper {
public:
  ProportionalLatinFont(GlyphFontRef inner, std::unordered_map<GlyphId, LatinAdjustment> adjustments)
      : FaceWrapper(std::move(inner)), adjustments_(std::move(adjustments)) {}

  // The adjustment of a glyph, or none for a glyph drawn as the inner face draws it.
  [[nodiscard]] const LatinAdjustment* adjustment(GlyphId id) const {
    const auto found = adjustments_.find(id);
    return found == adjustments_.end() ? nullptr : &found->second;
  }
  [[nodiscard]] std::size_t adjusted_glyphs() const { return adjustments_.size(); }

  float h_advance_unscaled(GlyphId id) const override;
  float h_side_bearing_unscaled(GlyphId id) const override;
  std::optional<Outline> outline(GlyphId id) const override;
  // An adjusted glyph has no image, so that its shifted outline is drawn.
  std::optional<GlyphRasterImage> glyph_raster_image2(GlyphId id, std::uint16_t pixel_size) const override;
  std::optional<GlyphRasterImage> glyph_raster_image(GlyphId id, std::uint16_t pixel_size) const override;

private:
  std::unordered_map<GlyphId, LatinAdjustment> adjustments_;
};

// Lower-case letters counted as full-width cells before a face is re-spaced.
inline constexpr int kMinFullWidthLetters = 20;

// A `ProportionalLatinFont` over `face` and true when at least kMinFullWidthLetters of a..z have an
// advance of at least 0.95 em, ink narrower than 0.85 em and a left edge at 0.12 em or more, and some
// glyph needs re-spacing; otherwise `face` itself and false.
[[nodiscard]] std::pair<GlyphFontRef, bool> wrap_proportional_latin(GlyphFontRef face);

}  // namespace quillmere::render
