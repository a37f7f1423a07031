#pragma once
// A primary face with a second face behind it. Characters the primary lacks come from the second face,
// scaled to the primary's units; composite glyph ids below the primary's glyph count are the primary's
// own, and the second face's glyphs are numbered from there in the order they are first asked for, so
// one 16-bit id space reaches both faces.
//
// The second face is a font file (the host's secondary font), read at the first operation that needs
// it, or a face already loaded. A file source is the mount's choice for Cyrillic: a primary that draws
// Cyrillic in full-em cells gives way to the second face's narrower letters. A file that cannot be used
// is reported once; the composite then behaves as its primary alone.
//
// Threads: any thread may call it. The second face is loaded once under a one-time guard (concurrent
// first users wait for the one loading it); the interned ids and both maps sit behind their own lock and
// only grow.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quillmere-render/src/font/freetype_face.hpp"
#include "quillmere-render/src/font/glyph_font.hpp"
#include "quillmere-render/src/font/system_fonts.hpp"

namespace quillmere::render {

// A font file with a face index, or a face already loaded.
using CompositeFallbackSource = std::variant<FontFileFace, GlyphFontRef>;

// Emitted once per composite whose fallback file cannot be read or parsed.
inline constexpr std::string_view kFallbackFontUnusable = "fallback font unusable";

class CompositeFont final : public GlyphFont {
public:
  CompositeFont(GlyphFontRef primary, CompositeFallbackSource source, FontFileReader read);
  CompositeFont(const CompositeFont&) = delete;
  CompositeFont& operator=(const CompositeFont&) = delete;

  std::optional<float> units_per_em() const override { return primary_->units_per_em(); }
  std::optional<PixelScale> pt_to_px_scale(float size) const override;
  float ascent_unscaled() const override { return primary_->ascent_unscaled(); }
  float descent_unscaled() const override { return primary_->descent_unscaled(); }
  float height_unscaled() const override { return primary_->ascent_unscaled() - primary_->descent_unscaled(); }
  float line_gap_unscaled() const override { return primary_->line_gap_unscaled(); }
  float italic_angle() const override { return primary_->italic_angle(); }
  GlyphId glyph_id(char32_t c) const override;
  float h_advance_unscaled(GlyphId id) const override;
  float h_side_bearing_unscaled(GlyphId id) const override;
  float v_advance_unscaled(GlyphId id) const override;
  float v_side_bearing_unscaled(GlyphId id) const override;
  float kern_unscaled(GlyphId first, GlyphId second) const override;
  std::optional<Outline> outline(GlyphId id) const override;
  std::size_t glyph_count() const override;
  std::vector<CodepointId> codepoint_ids() const override { return primary_->codepoint_ids(); }
  std::optional<GlyphRasterImage> glyph_raster_image2(GlyphId id, std::uint16_t pixel_size) const override;
  std::optional<GlyphRasterImage> glyph_raster_image(GlyphId id, std::uint16_t pixel_size) const override;
  std::optional<GlyphSvgDocument> glyph_svg_image(GlyphId) const override { return std::nullopt; }
  std::expected<std::span<const std::uint8_t>, std::string> font_data() const override {
    return std::unexpected(std::string(kFontDataNotImplemented));
  }

  [[nodiscard]] GlyphId primary_count() const { return primary_count_; }

private:
  struct FallbackEntry {
    GlyphFontRef face;  // none when the source was unusable
    float scale = 1.0f;
    std::mutex lock;
    std::vector<GlyphId> interned;                         // composite id primary_count + i names interned[i]
    std::unordered_map<char32_t, GlyphId> by_char;         // character -> composite id (0: none)
    std::unordered_map<GlyphId, GlyphId> by_glyph;         // fallback glyph -> composite id
  };

  // The entry, built on the first call.
  FallbackEntry& entry() const;
  // The composite id of `c`'s fallback glyph, interning it; 0 when there is none or the list is full.
  GlyphId fallback_glyph(char32_t c) const;
  // The fallback face's glyph an id above the primary's names; none for an id not handed out.
  std::optional<GlyphId> interned_glyph(GlyphId id) const;
  float measure(GlyphId id, GlyphMetric metric) const;

  CompositeFallbackSource source_;
  GlyphFontRef primary_;
  FontFileReader read_;
  mutable FallbackEntry entry_;
  mutable std::once_flag built_;
  const GlyphId primary_count_;
};

// A composite over `primary`; the fallback is not loaded yet.
[[nodiscard]] GlyphFontRef new_composite_font(GlyphFontRef primary, CompositeFallbackSource source,
                                              FontFileReader read = read_font_file_bytes);
[[nodiscard]] GlyphFontRef composite_with_fallback_path(GlyphFontRef primary, std::string path,
                                                        std::uint32_t face_index,
                                                        FontFileReader read = read_font_file_bytes);
[[nodiscard]] GlyphFontRef composite_with_fallback_font(GlyphFontRef primary, GlyphFontRef face);

}  // namespace quillmere::render
