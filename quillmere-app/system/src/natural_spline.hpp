#pragma once
// The natural cubic spline through values at uniformly spaced knots (knot i at i, i = 0..n-1): the
// second derivatives are solved once for a set of values, then any number of points are taken from
// them. Pure functions; any thread.

#include <span>
#include <vector>

namespace quillmere::app {

// The second derivatives M0..M(n-1) of the natural spline through `values` (M0 = M(n-1) = 0): for
// 1 <= i <= n-2, M(i-1) + 4 M(i) + M(i+1) = 6 (y(i+1) - 2 y(i) + y(i-1)), solved by forward elimination
// and back substitution. All zeros for fewer than three values.
[[nodiscard]] std::vector<double> natural_spline_second_derivatives(std::span<const double> values);

// The spline's value at `t` in [0, 1] (0 the first knot, 1 the last) from the values and their second
// derivatives; for two values the straight line, for one the value itself. `values` is not empty and
// `second` has its size.
[[nodiscard]] double natural_spline_value(std::span<const double> values, std::span<const double> second, double t);

}  // namespace quillmere::app
