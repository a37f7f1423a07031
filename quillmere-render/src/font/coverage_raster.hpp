#pragma once
// The glyph rasteriser: a w × h float accumulation buffer into which lines and curves (pixel
// coordinates, y down) add signed area. Summing the buffer in row-major order gives, at every pixel, the
// signed coverage of the shape there: 1 inside a contour wound one way, -1 the other way, 2 where two
// contours of the same winding overlap, fractions on the edges. Callers take |sum| (and clamp it) as
// the pixel's opacity.
//
// Choices of this module:
// - A line adds to the cells of each row it crosses the difference of the exact area to its right, so
//   the running sum is exact for polygons and every row's additions net to zero once its contours
//   close: the sum needs no reset at row ends.
// - Curves are flattened to lines with a fixed tolerance of kCurveTolerance pixels (the largest distance
//   between a curve and its chords), at most kMaxCurveSegments lines a curve. Chords lie inside convex
//   arcs, so the error would not average out (plain chords at 1/32 pixel took 2/255 off a small glyph's
//   mean coverage): the inner points of a curve move outwards by the chords' mean gap, B''·h²/12, which
//   leaves a small glyph within 0.5/255 of its exact area.
// - Points outside the raster are clipped: rows outside 0..h are skipped; a line is cut where it crosses
//   x = 0 and x = w, and the pieces outside are pressed onto those edges (left of the raster a shape
//   covers the whole row to its right, right of it nothing). A segment with a non-finite coordinate is
//   dropped.
// - One allocation per raster (w · h + 2 floats: a line on the right edge adds its closing term one cell
//   past its row); no virtual call per pixel.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmere::render {

struct RasterPoint {
  float x = 0;  // pixels, 0 = left edge of the raster
  float y = 0;  // pixels, 0 = top edge, growing downwards
};

inline constexpr float kCurveTolerance = 1.0f / 64.0f;  // pixels
inline constexpr std::uint32_t kMaxCurveSegments = 256;

class CoverageRaster {
public:
  // A zeroed raster of width × height pixels; none when either side is 0 or the area passes
  // `max_pixels` (glyph boxes come from font data, so the caller bounds them).
  [[nodiscard]] static std::optional<CoverageRaster> create(std::uint32_t width, std::uint32_t height,
                                                            std::uint64_t max_pixels);
  // Makes this raster a zeroed width × height one, reusing its buffer (callers that rasterise many
  // glyphs keep one raster); false, leaving it unchanged, where `create` would give none.
  [[nodiscard]] bool reset(std::uint32_t width, std::uint32_t height, std::uint64_t max_pixels);

  void add_line(RasterPoint from, RasterPoint to);
  void add_quadratic(RasterPoint from, RasterPoint control, RasterPoint to);
  void add_cubic(RasterPoint from, RasterPoint control1, RasterPoint control2, RasterPoint to);

  // One value per pixel, row-major; the running sum is the signed coverage.
  [[nodiscard]] std::span<const float> accumulation() const {
    return {cells_.data(), std::size_t{width_} * height_};
  }
  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }

private:
  CoverageRaster(std::uint32_t width, std::uint32_t height);
  // A line that lies wholly left of, inside or right of the raster.
  void add_clipped_line(double x0, double y0, double x1, double y1);
  // A finite line reaching past a side edge, cut there into such pieces.
  void add_line_across_edges(RasterPoint from, RasterPoint to);
  // A chord of a flattened curve: the in-raster case without the finiteness checks its ends do not need.
  void add_chord(RasterPoint from, RasterPoint to);

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<float> cells_;
};

}  // namespace quillmere::render
