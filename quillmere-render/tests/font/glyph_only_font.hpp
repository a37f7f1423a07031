/*
 * Answers the font interface with constants, so that a test's subclass has only the character
 * lookup to write. The vertical values fit together: ascent 800 minus descent -200 is the height
 * of 1000, which is also the em.
 */
#pragma once
// A font for tests that only care which characters have a glyph: subclasses answer `glyph_id`; every
// metric is a plain em of 1000 units with half-em advances, and there are no outlines or images.

#include <string>

#include "quillmere-render/src/font/glyph_font.hpp"

namespace quillmere::render::testing {

class GlyphOnlyFont : public GlyphFont {
public:
  std::optional<float> units_per_em() const override { return 1000.0f; }
  std::optional<PixelScale> pt_to_px_scale(float size) const override {
    // Goes through the virtual getters, so a subclass that overrides a metric changes the pixel
    // scale as well.
    return pixel_scale_for(size, units_per_em(), ascent_unscaled(), descent_unscaled());
  }
  float ascent_unscaled() const override { return 800.0f; }
  float descent_unscaled() const override { return -200.0f; }
  float height_unscaled() const override { return 1000.0f; }
  float line_gap_unscaled() const override { return 0.0f; }
  float italic_angle() const override { return 0.0f; }
  // Id 0 stands for no glyph and takes no room.
  float h_advance_unscaled(GlyphId id) const override { return id != 0 ? 500.0f : 0.0f; }
  float h_side_bearing_unscaled(GlyphId) const override { return 0.0f; }
  float v_advance_unscaled(GlyphId) const override { return 0.0f; }
  float v_side_bearing_unscaled(GlyphId) const override { return 0.0f; }
  float kern_unscaled(GlyphId, GlyphId) const override { return 0.0f; }
  std::optional<Outline> outline(GlyphId) const override { return std::nullopt; }
  std::size_t glyph_count() const override { return 65535; }
  // Empty even when the subclass has glyphs, so code under test has to ask `glyph_id` and cannot
  // list the characters here.
  std::vector<CodepointId> codepoint_ids() const override { return {}; }
  std::optional<GlyphRasterImage> glyph_raster_image2(GlyphId, std::uint16_t) const override { return std::nullopt; }
  std::optional<GlyphRasterImage> glyph_raster_image(GlyphId, std::uint16_t) const override { return std::nullopt; }
  std::optional<GlyphSvgDocument> glyph_svg_image(GlyphId) const override { return std::nullopt; }
  std::expected<std::span<const std::uint8_t>, std::string> font_data() const override {
    // Uses the shared constant, so the error text is the one defined for fonts in general.
    return std::unexpected(std::string(kFontDataNotImplemented));
  }
};

}  // namespace quillmere::render::testing
