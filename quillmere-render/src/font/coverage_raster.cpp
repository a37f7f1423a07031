#include "quillmere-render/src/font/coverage_raster.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace quillmere::render {

namespace {

bool coverage_point_finite(RasterPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Chords needed so a curve whose second derivative is at most `bend` (pixels) stays within the tolerance:
// the chord error of a step h is bend · h² / 8.
std::uint32_t coverage_curve_segments(double bend) {
  if (!(bend > 0)) return 1;
  const double n = std::ceil(std::sqrt(bend / (8.0 * kCurveTolerance)));
  if (!(n < kMaxCurveSegments)) return kMaxCurveSegments;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(n));
}

// The weights of the points a curve of n chords is cut at, point i at t = i / n, and the pull of its
// inner points. Curves of few chords (nearly every curve of body text) take them from tables made at
// compile time by the same functions, which saves a division per point and per curve.
struct QuadraticWeights {
  double u2 = 0, ut2 = 0, t2 = 0;  // (1 − t)², 2 (1 − t) t, t²
};
struct CubicWeights {
  double t = 0, u = 0, a = 0, b = 0, c = 0, e = 0;  // t, 1 − t and the four Bernstein weights
};

constexpr QuadraticWeights coverage_quadratic_weights(std::uint32_t i, std::uint32_t n) {
  const double t = static_cast<double>(i) / n;
  const double u = 1.0 - t;
  return {u * u, 2.0 * u * t, t * t};
}
constexpr CubicWeights coverage_cubic_weights(std::uint32_t i, std::uint32_t n) {
  const double t = static_cast<double>(i) / n;
  const double u = 1.0 - t;
  return {t, u, u * u * u, 3.0 * u * u * t, 3.0 * u * t * t, t * t * t};
}
// Chords cut inside the arc by B''·h²/12 on average; the inner points move out by that much.
constexpr double coverage_quadratic_pull(std::uint32_t n) { return 1.0 / (6.0 * n * n); }
constexpr double coverage_cubic_pull(std::uint32_t n) { return 1.0 / (2.0 * n * n); }

constexpr std::uint32_t kTabledChords = 16;

// Row n holds the weights of points 0..n−1 of n chords.
template <typename Weights, Weights (*weights)(std::uint32_t, std::uint32_t)>
constexpr std::array<std::array<Weights, kTabledChords>, kTabledChords + 1> coverage_weight_table() {
  std::array<std::array<Weights, kTabledChords>, kTabledChords + 1> table{};
  for (std::uint32_t n = 1; n <= kTabledChords; ++n)
    for (std::uint32_t i = 0; i < n; ++i) table[n][i] = weights(i, n);
  return table;
}
template <double (*pull)(std::uint32_t)>
constexpr std::array<double, kTabledChords + 1> coverage_pull_table() {
  std::array<double, kTabledChords + 1> table{};
  for (std::uint32_t n = 1; n <= kTabledChords; ++n) table[n] = pull(n);
  return table;
}

// The chord counts as a function of the squared second difference q (of a quadratic, or the larger one of
// a cubic): both are ceil(sqrt(c · sqrt(q))) and never fall as q grows, so the count of chords is the
// number of thresholds below q. The thresholds, the largest q of each count up to kTabledChords, are
// found once by bisecting the doubles with the counting functions themselves, so the counts stay exactly
// theirs while the common curves skip two dependent square roots.
std::uint32_t coverage_quadratic_chords(double q) { return coverage_curve_segments(2.0 * std::sqrt(q)); }
std::uint32_t coverage_cubic_chords(double q) { return coverage_curve_segments(6.0 * std::sqrt(q)); }

using ChordThresholds = std::array<double, kTabledChords + 1>;

ChordThresholds coverage_chord_thresholds(std::uint32_t (*chords)(double)) {
  ChordThresholds largest{};
  for (std::uint32_t k = 1; k <= kTabledChords; ++k) {
    // Positive doubles order as their bit patterns: bisect those for the last q with at most k chords.
    std::uint64_t low = 0;  // 0.0 takes one chord
    std::uint64_t high = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity());
    while (high - low > 1) {
      const std::uint64_t middle = low + (high - low) / 2;
      (chords(std::bit_cast<double>(middle)) <= k ? low : high) = middle;
    }
    largest[k] = std::bit_cast<double>(low);
  }
  return largest;
}

// The chords of a curve whose squared second difference is q, by the thresholds where they suffice.
std::uint32_t coverage_chords_by_threshold(double q, const ChordThresholds& largest,
                                           std::uint32_t (*chords)(double)) {
  if (!(q <= largest[kTabledChords])) return chords(q);
  std::uint32_t n = 1;
  for (std::uint32_t k = 1; k < kTabledChords; ++k) n += q > largest[k] ? 1 : 0;
  return n;
}

constexpr auto kQuadraticWeights = coverage_weight_table<QuadraticWeights, coverage_quadratic_weights>();
constexpr auto kCubicWeights = coverage_weight_table<CubicWeights, coverage_cubic_weights>();
constexpr auto kQuadraticPulls = coverage_pull_table<coverage_quadratic_pull>();
constexpr auto kCubicPulls = coverage_pull_table<coverage_cubic_pull>();

// floor and ceil of a value known to be ≥ 0 and small: plain signed conversions, one instruction each
// (the library calls would not be inlined, and unsigned conversions add a range branch).
std::size_t coverage_floor(double x) { return static_cast<std::size_t>(static_cast<std::int64_t>(x)); }
std::size_t coverage_ceil(double x) {
  const auto whole = static_cast<std::int64_t>(x);
  return static_cast<std::size_t>(whole + (static_cast<double>(whole) < x ? 1 : 0));
}
// A cell index as a coordinate.
double coverage_cell_x(std::size_t i) { return static_cast<double>(static_cast<std::int64_t>(i)); }

}  // namespace

CoverageRaster::CoverageRaster(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), cells_(std::size_t{width} * height + 2, 0.0f) {}

std::optional<CoverageRaster> CoverageRaster::create(std::uint32_t width, std::uint32_t height,
                                                     std::uint64_t max_pixels) {
  if (width == 0 || height == 0) return std::nullopt;
  if (std::uint64_t{width} * height > max_pixels) return std::nullopt;
  return CoverageRaster(width, height);
}

bool CoverageRaster::reset(std::uint32_t width, std::uint32_t height, std::uint64_t max_pixels) {
  if (width == 0 || height == 0) return false;
  if (std::uint64_t{width} * height > max_pixels) return false;
  width_ = width;
  height_ = height;
  cells_.assign(std::size_t{width} * height + 2, 0.0f);
  return true;
}

inline void CoverageRaster::add_clipped_line(double x0, double y0, double x1, double y1) {
  if (y0 == y1) return;
  // The sign records the winding; the work below runs top to bottom.
  double dir = 1.0;
  if (y0 > y1) {
    std::swap(x0, x1);
    std::swap(y0, y1);
    dir = -1.0;
  }
  const double h = height_;
  const double w = width_;
  const double top = std::max(y0, 0.0);
  const double bottom = std::min(y1, h);
  if (!(top < bottom)) return;
  const double dxdy = (x1 - x0) / (y1 - y0);
  const auto first_row = static_cast<std::uint32_t>(coverage_floor(top));
  const auto end_row = static_cast<std::uint32_t>(coverage_ceil(bottom));
  float* cells = cells_.data() + std::size_t{first_row} * width_;
  // Each row starts where the one above ended: its top edge and the line's x there carry over.
  double row_top = top;
  double xa = std::clamp(x0 + (row_top - y0) * dxdy, 0.0, w);
  for (std::uint32_t row = first_row; row < end_row; ++row, cells += width_) {
    const double row_bottom = std::min(bottom, static_cast<double>(row) + 1.0);
    const double xb = std::clamp(x0 + (row_bottom - y0) * dxdy, 0.0, w);
    const double d = (row_bottom - row_top) * dir;
    const double xl = std::min(xa, xb);
    const double xr = std::max(xa, xb);
    row_top = row_bottom;
    xa = xb;
    if (d == 0) continue;
    const std::size_t i0 = coverage_floor(xl);
    const double left_cell = coverage_cell_x(i0);
    const std::size_t i1 = coverage_ceil(xr);
    if (i1 <= i0 + 1) {
      // Within one cell: the area right of the line in it is 1 − the mean x inside the cell.
      const double mid = 0.5 * (xl + xr) - left_cell;
      cells[i0] += static_cast<float>(d * (1.0 - mid));
      cells[i0 + 1] += static_cast<float>(d * mid);
      continue;
    }
    // Across cells i0..i1−1: A(i), the area right of the line up to the end of cell i, grows by a
    // triangle in the first cell, by `step` in each full cell and ends at 1 past the last cell.
    const double step = 1.0 / (xr - xl);
    const double first_frac = xl - left_cell;
    const double last_frac = xr - coverage_cell_x(i1 - 1);
    const double area_first = 0.5 * step * (1.0 - first_frac) * (1.0 - first_frac);
    const double area_after_last = 0.5 * step * last_frac * last_frac;
    cells[i0] += static_cast<float>(d * area_first);
    double area = area_first;
    if (i1 > i0 + 2) {
      const double area_second = step * (1.5 - first_frac);
      cells[i0 + 1] += static_cast<float>(d * (area_second - area));
      area = area_second;
      for (std::size_t i = i0 + 2; i + 1 < i1; ++i) {
        cells[i] += static_cast<float>(d * step);
        area += step;
      }
    }
    cells[i1 - 1] += static_cast<float>(d * (1.0 - area_after_last - area));
    cells[i1] += static_cast<float>(d * area_after_last);
  }
}

// A curve's chord: both ends are finite in double, so only their rounding to float can leave the range.
inline void CoverageRaster::add_chord(RasterPoint from, RasterPoint to) {
  const float w = static_cast<float>(width_);
  constexpr float kLargest = std::numeric_limits<float>::max();
  if (from.x >= 0 && to.x >= 0 && from.x <= w && to.x <= w && std::fabs(from.y) <= kLargest &&
      std::fabs(to.y) <= kLargest) {
    if (from.y != to.y) add_clipped_line(from.x, from.y, to.x, to.y);
    return;
  }
  add_line(from, to);
}

void CoverageRaster::add_line(RasterPoint from, RasterPoint to) {
  if (!coverage_point_finite(from) || !coverage_point_finite(to)) return;
  if (from.y == to.y) return;
  const float w = static_cast<float>(width_);
  if (from.x >= 0 && to.x >= 0 && from.x <= w && to.x <= w) {
    add_clipped_line(from.x, from.y, to.x, to.y);
    return;
  }
  add_line_across_edges(from, to);
}

void CoverageRaster::add_line_across_edges(RasterPoint from, RasterPoint to) {
  // Split where the line crosses the left and right edges, so that each piece lies wholly left of, inside
  // or right of the raster and clamping its x is exact: a piece on the left covers its rows entirely,
  // one on the right nothing.
  double cuts[4] = {0.0, 1.0, 1.0, 1.0};
  std::size_t count = 1;
  const double dx = double{to.x} - from.x;
  for (const double edge : {0.0, static_cast<double>(width_)}) {
    const double t = (edge - from.x) / dx;
    if (dx != 0 && t > 0 && t < 1) cuts[count++] = t;
  }
  if (count == 3 && cuts[1] > cuts[2]) std::swap(cuts[1], cuts[2]);
  cuts[count++] = 1.0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const double t0 = cuts[i], t1 = cuts[i + 1];
    if (!(t1 > t0)) continue;
    add_clipped_line(from.x + dx * t0, from.y + (double{to.y} - from.y) * t0, from.x + dx * t1,
                     from.y + (double{to.y} - from.y) * t1);
  }
}

void CoverageRaster::add_quadratic(RasterPoint from, RasterPoint control, RasterPoint to) {
  if (!coverage_point_finite(from) || !coverage_point_finite(control) || !coverage_point_finite(to)) return;
  // B'' = 2 (p0 − 2 p1 + p2), constant along the curve.
  const double ddx = double{from.x} - 2.0 * control.x + to.x;
  const double ddy = double{from.y} - 2.0 * control.y + to.y;
  static const ChordThresholds thresholds = coverage_chord_thresholds(coverage_quadratic_chords);
  const std::uint32_t n =
      coverage_chords_by_threshold(ddx * ddx + ddy * ddy, thresholds, coverage_quadratic_chords);
  const bool tabled = n <= kTabledChords;
  const double pull = tabled ? kQuadraticPulls[n] : coverage_quadratic_pull(n);
  RasterPoint previous = from;
  for (std::uint32_t i = 1; i < n; ++i) {
    const QuadraticWeights w = tabled ? kQuadraticWeights[n][i] : coverage_quadratic_weights(i, n);
    const RasterPoint next{static_cast<float>(w.u2 * from.x + w.ut2 * control.x + w.t2 * to.x - pull * ddx),
                           static_cast<float>(w.u2 * from.y + w.ut2 * control.y + w.t2 * to.y - pull * ddy)};
    add_chord(previous, next);
    previous = next;
  }
  add_chord(previous, to);
}

void CoverageRaster::add_cubic(RasterPoint from, RasterPoint control1, RasterPoint control2, RasterPoint to) {
  if (!coverage_point_finite(from) || !coverage_point_finite(control1) || !coverage_point_finite(control2) ||
      !coverage_point_finite(to))
    return;
  // |B''| ≤ 6 · the larger second difference of the control polygon.
  const double ax = double{from.x} - 2.0 * control1.x + control2.x, ay = double{from.y} - 2.0 * control1.y + control2.y;
  const double bx = double{control1.x} - 2.0 * control2.x + to.x, by = double{control1.y} - 2.0 * control2.y + to.y;
  static const ChordThresholds thresholds = coverage_chord_thresholds(coverage_cubic_chords);
  const std::uint32_t n =
      coverage_chords_by_threshold(std::max(ax * ax + ay * ay, bx * bx + by * by), thresholds, coverage_cubic_chords);
  const bool tabled = n <= kTabledChords;
  const double pull = tabled ? kCubicPulls[n] : coverage_cubic_pull(n);
  RasterPoint previous = from;
  for (std::uint32_t i = 1; i < n; ++i) {
    const CubicWeights w = tabled ? kCubicWeights[n][i] : coverage_cubic_weights(i, n);
    const RasterPoint next{
        static_cast<float>(w.a * from.x + w.b * control1.x + w.c * control2.x + w.e * to.x - pull * (w.u * ax + w.t * bx)),
        static_cast<float>(w.a * from.y + w.b * control1.y + w.c * control2.y + w.e * to.y - pull * (w.u * ay + w.t * by))};
    add_chord(previous, next);
    previous = next;
  }
  add_chord(previous, to);
}

}  // namespace quillmere::render
