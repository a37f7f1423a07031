#pragma once
// The font interface every font object implements: one face, a face wrapper, a composition of faces or
// the session's store font. The glyph rasteriser, the text runs and the text measurements draw through
// it and never learn which file a glyph came from. The twenty operations keep this order.
//
// Lengths are in font units ("unscaled"); glyph ids are 16-bit and 0 means "no glyph". Font objects are
// immutable to their users and shared between threads (any thread may call any operation); a font that
// keeps mutable state inside (a face's parser, interned ids) guards it itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::render {

using GlyphId = std::uint16_t;

struct OutlinePoint {
  float x = 0;
  float y = 0;

  friend bool operator==(const OutlinePoint&, const OutlinePoint&) = default;
};

// One stretch of a glyph's contour with its start point: a line (from, to), a quadratic curve (from,
// control, to) or a cubic curve (from, control 1, control 2, to). Unused points are zero.
struct OutlineSegment {
  enum class Kind : std::uint8_t { Line, Quadratic, Cubic };
  Kind kind = Kind::Line;
  std::array<OutlinePoint, 4> points{};

  // The point where the segment ends.
  [[nodiscard]] OutlinePoint end() const {
    return points[kind == Kind::Line ? 1 : kind == Kind::Quadratic ? 2 : 3];
  }
};

struct OutlineBounds {
  float min_x = 0;
  float min_y = 0;
  float max_x = 0;
  float max_y = 0;

  friend bool operator==(const OutlineBounds&, const OutlineBounds&) = default;
};

// A glyph's contours as segments, every contour closed, in font units (y up).
struct Outline {
  OutlineBounds bounds;
  std::vector<OutlineSegment> segments;

  // Every point and bound multiplied by `scale`.
  void scale_by(float scale) {
    bounds = {bounds.min_x * scale, bounds.min_y * scale, bounds.max_x * scale, bounds.max_y * scale};
    for (OutlineSegment& segment : segments)
      for (OutlinePoint& point : segment.points) point = {point.x * scale, point.y * scale};
  }
};

struct PixelScale {
  float x = 0;
  float y = 0;
};

// A bitmap a face carries for a glyph at a pixel size (colour emoji, embedded strikes).
struct GlyphRasterImage {
  std::int16_t x = 0;  // origin offset, pixels
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t pixels_per_em = 0;
  std::string format;  // "png", "bgra" ...
  std::vector<std::uint8_t> data;
};

// A glyph drawn as an SVG document.
struct GlyphSvgDocument {
  std::vector<std::uint8_t> data;
};

// One entry of a face's character map.
struct CodepointId {
  char32_t code_point = 0;
  GlyphId glyph = 0;

  friend bool operator==(const CodepointId&, const CodepointId&) = default;
};

class GlyphFont {
public:
  virtual ~GlyphFont() = default;

  // 1. None when the face does not say.
  [[nodiscard]] virtual std::optional<float> units_per_em() const = 0;
  // 2. Pixels per font unit for a size in points; none without units per em.
  [[nodiscard]] virtual std::optional<PixelScale> pt_to_px_scale(float size) const = 0;
  // 3-7. Vertical metrics (descent is negative below the baseline) and the italic angle in degrees.
  [[nodiscard]] virtual float ascent_unscaled() const = 0;
  [[nodiscard]] virtual float descent_unscaled() const = 0;
  [[nodiscard]] virtual float height_unscaled() const = 0;
  [[nodiscard]] virtual float line_gap_unscaled() const = 0;
  [[nodiscard]] virtual float italic_angle() const = 0;
  // 8. 0 when the font has no glyph for `c`.
  [[nodiscard]] virtual GlyphId glyph_id(char32_t c) const = 0;
  // 9-13. 0 for an id the font does not know.
  [[nodiscard]] virtual float h_advance_unscaled(GlyphId id) const = 0;
  [[nodiscard]] virtual float h_side_bearing_unscaled(GlyphId id) const = 0;
  [[nodiscard]] virtual float v_advance_unscaled(GlyphId id) const = 0;
  [[nodiscard]] virtual float v_side_bearing_unscaled(GlyphId id) const = 0;
  [[nodiscard]] virtual float kern_unscaled(GlyphId first, GlyphId second) const = 0;
  // 14. None for an unknown id or a glyph without contours (a space).
  [[nodiscard]] virtual std::optional<Outline> outline(GlyphId id) const = 0;
  // The same outline written into `out`, whose segment storage a caller drawing many glyphs reuses;
  // false (with `out` unspecified) where `outline` gives none. Fonts that read outlines themselves
  // override it to fill `out` without allocating.
  [[nodiscard]] virtual bool outline_into(GlyphId id, Outline& out) const {
    std::optional<Outline> found = outline(id);
    if (!found) return false;
    out = std::move(*found);
    return true;
  }
  // 15.
  [[nodiscard]] virtual std::size_t glyph_count() const = 0;
  // 16. Every character the font maps, in ascending order.
  [[nodiscard]] virtual std::vector<CodepointId> codepoint_ids() const = 0;
  // 17-19.
  [[nodiscard]] virtual std::optional<GlyphRasterImage> glyph_raster_image2(GlyphId id,
                                                                            std::uint16_t pixel_size) const = 0;
  [[nodiscard]] virtual std::optional<GlyphRasterImage> glyph_raster_image(GlyphId id,
                                                                           std::uint16_t pixel_size) const = 0;
  [[nodiscard]] virtual std::optional<GlyphSvgDocument> glyph_svg_image(GlyphId id) const = 0;
  // 20. The font file's bytes, or "not implemented" for fonts that are no single file.
  [[nodiscard]] virtual std::expected<std::span<const std::uint8_t>, std::string> font_data() const = 0;

  [[nodiscard]] bool has_glyph(char32_t c) const { return glyph_id(c) != 0; }
};

using GlyphFontRef = std::shared_ptr<const GlyphFont>;

// The four per-glyph metrics (operations 9 to 12), for fonts that answer them all the same way from
// another face.
enum class GlyphMetric : std::uint8_t { HAdvance, HSideBearing, VAdvance, VSideBearing };

[[nodiscard]] inline float glyph_metric(const GlyphFont& face, GlyphMetric metric, GlyphId id) {
  switch (metric) {
    case GlyphMetric::HAdvance: return face.h_advance_unscaled(id);
    case GlyphMetric::HSideBearing: return face.h_side_bearing_unscaled(id);
    case GlyphMetric::VAdvance: return face.v_advance_unscaled(id);
    case GlyphMetric::VSideBearing: return face.v_side_bearing_unscaled(id);
  }
  return 0;
}

inline constexpr std::string_view kFontDataNotImplemented = "not implemented";

// Operation 2 from a font's own metrics: size × 4/3 (points to pixels) × (ascent − descent) ÷ units per em
// on both axes; none without units per em.
[[nodiscard]] inline std::optional<PixelScale> pixel_scale_for(float size, std::optional<float> units_per_em,
                                                               float ascent, float descent) {
  if (!units_per_em) return std::nullopt;
  const float scale = size * 1.3333334f * (ascent - descent) / *units_per_em;
  return PixelScale{scale, scale};
}

// The scale that makes a glyph of `face` measure like one of the primary: primary units per em ÷ the
// face's, when both are known and the face's is above 0; otherwise 1.
[[nodiscard]] inline float face_scale(const GlyphFont* primary, const GlyphFont& face) {
  const std::optional<float> own = face.units_per_em();
  const std::optional<float> target = primary ? primary->units_per_em() : std::nullopt;
  if (!own || !target || !(*own > 0)) return 1.0f;
  return *target / *own;
}

}  // namespace quillmere::render
