#pragma once
// The font the session draws text with: one object over the shared font store that decides character by
// character which face draws it (custom font, translation font, primary face or a system fallback face
// per script) and hands out glyph ids naming (face slot, glyph) pairs, so the rasteriser asks for
// advances, outlines and kerning without knowing that several faces are involved. Every metric is scaled
// to the primary face's units.
//
// Glyph ids are valid for one store generation: a settings change empties the pair table, after which an
// old id names nothing or another glyph. Any thread may call it (font_store.hpp has the locking).

#include <memory>
#include <optional>

#include "quillmere-render/src/font/font_store.hpp"
#include "quillmere-render/src/font/glyph_font.hpp"

namespace quillmere::render {

// What a store font's glyph id names: the face (a new reference, usable without the lock), its slot, the
// glyph in it and the face's scale.
struct ResolvedGlyph {
  GlyphFontRef face;
  FaceSlot slot = 0;
  GlyphId glyph = 0;
  float scale = 1.0f;
};

// None for id 0 and for an id past the pair table.
[[nodiscard]] std::optional<ResolvedGlyph> resolve_glyph_id(FontStore& store, GlyphId id);
// With the store's lock held: the id of the pair, interned on first sight; 0 once the table is full.
[[nodiscard]] GlyphId intern_glyph_pair(FontStore& store, FaceSlot slot, GlyphId glyph);
// The store font's glyph for `c` (operation 8), searching the faces in the store's order.
[[nodiscard]] GlyphId lookup_glyph(FontStore& store, char32_t c);

class FontStoreFont final : public GlyphFont {
public:
  explicit FontStoreFont(std::shared_ptr<FontStore> store) : store_(std::move(store)) {}

  [[nodiscard]] const std::shared_ptr<FontStore>& store() const { return store_; }

  std::optional<float> units_per_em() const override;
  std::optional<PixelScale> pt_to_px_scale(float size) const override;
  float ascent_unscaled() const override;
  float descent_unscaled() const override;
  float height_unscaled() const override;
  float line_gap_unscaled() const override;
  float italic_angle() const override;
  GlyphId glyph_id(char32_t c) const override;
  float h_advance_unscaled(GlyphId id) const override;
  float h_side_bearing_unscaled(GlyphId id) const override;
  float v_advance_unscaled(GlyphId id) const override;
  float v_side_bearing_unscaled(GlyphId id) const override;
  float kern_unscaled(GlyphId first, GlyphId second) const override;
  std::optional<Outline> outline(GlyphId id) const override;
  bool outline_into(GlyphId id, Outline& out) const override;
  std::size_t glyph_count() const override;
  std::vector<CodepointId> codepoint_ids() const override;
  std::optional<GlyphRasterImage> glyph_raster_image2(GlyphId id, std::uint16_t pixel_size) const override;
  std::optional<GlyphRasterImage> glyph_raster_image(GlyphId id, std::uint16_t pixel_size) const override;
  std::optional<GlyphSvgDocument> glyph_svg_image(GlyphId id) const override;
  std::expected<std::span<const std::uint8_t>, std::string> font_data() const override;

private:
  float scaled(GlyphId id, GlyphMetric metric) const;

  std::shared_ptr<FontStore> store_;
};

}  // namespace quillmere::render
