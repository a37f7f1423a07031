#pragma once
// The base of the fonts that adapt one inner face: every operation passes on to the inner face, except
// the pixel scale and the height (computed from the inner face's em, ascent and descent), the vector
// document (none) and the raw font data (not provided: a wrapper is no single file). A wrapper changes
// only the operations it overrides. Immutable; any thread may call it.

#include <utility>

#include "quillmere-render/src/font/glyph_font.hpp"

namespace quillmere::render {

class FaceWrapper : public GlyphFont {
public:
  explicit FaceWrapper(GlyphFontRef inner) : inner_(std::move(inner)) {}

  [[nodiscard]] const GlyphFontRef& inner() const { return inner_; }

  std::optional<float> units_per_em() const override { return inner_->units_per_em(); }
  std::optional<PixelScale> pt_to_px_scale(float size) const override {
    return pixel_scale_for(size, inner_->units_per_em(), inner_->ascent_unscaled(), inner_->descent_unscaled());
  }
  float ascent_unscaled() const override { return inner_->ascent_unscaled(); }
  float descent_unscaled() const override { return inner_->descent_unscaled(); }
  float height_unscaled() const override { return inner_->ascent_unscaled() - inner_->descent_unscaled(); }
  float line_gap_unscaled() const override { return inner_->line_gap_unscaled(); }
  float italic_angle() const override { return inner_->italic_angle(); }
  GlyphId glyph_id(char32_t c) const override { return inner_->glyph_id(c); }
  float h_advance_unscaled(GlyphId id) const override { return inner_->h_advance_unscaled(id); }
  float h_side_bearing_unscaled(GlyphId id) const override { return inner_->h_side_bearing_unscaled(id); }
  float v_advance_unscaled(GlyphId id) const override { return inner_->v_advance_unscaled(id); }
  float v_side_bearing_unscaled(GlyphId id) const override { return inner_->v_side_bearing_unscaled(id); }
  float kern_unscaled(GlyphId first, GlyphId second) const override { return inner_->kern_unscaled(first, second); }
  std::optional<Outline> outline(GlyphId id) const override { return inner_->outline(id); }
  std::size_t glyph_count() const override { return inner_->glyph_count(); }
  std::vector<CodepointId> codepoint_ids() const override { return inner_->codepoint_ids(); }
  std::optional<GlyphRasterImage> glyph_raster_image2(GlyphId id, std::uint16_t pixel_size) const override {
    return inner_->glyph_raster_image2(id, pixel_size);
  }
  std::optional<GlyphRasterImage> glyph_raster_image(GlyphId id, std::uint16_t pixel_size) const override {
    return inner_->glyph_raster_image(id, pixel_size);
  }
  std::optional<GlyphSvgDocument> glyph_svg_image(GlyphId) const override { return std::nullopt; }
  std::expected<std::span<const std::uint8_t>, std::string> font_data() const override {
    return std::unexpected(std::string(kFontDataNotImplemented));
  }

protected:
  GlyphFontRef inner_;
};

}  // namespace quillmere::render
