/*
 * Solves the spline's tridiagonal system in two sweeps, then evaluates the curve on one unit
 * interval from the values and second derivatives at its two ends; both steps must get the same
 * values.
 */
#include "quillmere-app/system/src/natural_spline.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quillmere::app {

std::vector<double> natural_spline_second_derivatives(std::span<const double> values) {
  const std::size_t n = values.size();
  std::vector<double> m(n, 0.0);
  if (n < 3) return m;
  // Unknowns M1..M(n-2): diagonal 4, both neighbours 1. Forward elimination keeps the reduced diagonal
  // and right-hand side; the diagonal stays at least 2 + sqrt(3), so no step divides by zero.
  const std::size_t inner = n - 2;
  std::vector<double> diagonal(inner), rhs(inner);
  for (std::size_t i = 0; i < inner; ++i) {
    rhs[i] = 6.0 * (values[i + 2] - 2.0 * values[i + 1] + values[i]);
    diagonal[i] = 4.0;
    if (i > 0) {
      const double factor = 1.0 / diagonal[i - 1];
      diagonal[i] -= factor;
      rhs[i] -= factor * rhs[i - 1];
    }
  }
  for (std::size_t i = inner; i-- > 0;) {
    // Row i yields `m[i + 1]`; the last row's right neighbour is the end knot, whose second
    // derivative is zero.
    const double next = i + 1 < inner ? m[i + 2] : 0.0;
    m[i + 1] = (rhs[i] - next) / diagonal[i];
  }
  return m;
}

double natural_spline_value(std::span<const double> values, std::span<const double> second, double t) {
  const std::size_t n = values.size();
  if (n == 1) return values[0];
  if (n == 2) return values[0] + (values[1] - values[0]) * t;
  const double span = static_cast<double>(n - 1) * t;
  // With five values, t = 1 gives a floor of 4; the cap at 3 makes v = 1 and keeps `k + 1` in
  // range.
  const auto k = std::min(static_cast<std::size_t>(std::floor(span)), n - 2);
  const double v = span - static_cast<double>(k);
  const double w = 1.0 - v;
  return ((v * v * v - v) * second[k + 1] + (w * w * w - w) * second[k]) / 6.0 + values[k + 1] * v + values[k] * w;
}

}  // namespace quillmere::app
