#include "quillmere-vm/src/logic/spline.hpp"

#include <algorithm>
#include <cmath>

#include "quillmere-vm/src/logic/grid.hpp"

namespace quillmere::vm {

void TrajectorySpline::add_point(TrajectoryPoint point) noexcept {
  if (count_ == kMaxPoints) return;
  axes_[0].p[count_] = point.x;
  axes_[1].p[count_] = point.y;
  axes_[2].p[count_] = point.z;
  ++count_;
  solved_ = false;
}

// The natural spline's second-derivative terms c (c at both ends 0, c(k−1) + 4c(k) + c(k+1) =
// 3(p(k−1) − 2p(k) + p(k+1)) inside) by elimination down the tridiagonal system and substitution back
// up, then d and b per segment.
void TrajectorySpline::solve(Axis& axis) const noexcept {
  const std::size_t m = count_;
  const auto p = [&axis](std::size_t k) { return static_cast<double>(axis.p[k]); };
  // Forward: row k becomes c(k) + upper(k)·c(k+1) = rhs(k), kept in d and b until they are needed.
  std::array<double, kMaxPoints>& upper = axis.d;
  std::array<double, kMaxPoints>& rhs = axis.b;
  upper[0] = 0;
  rhs[0] = 0;
  for (std::size_t k = 1; k + 1 < m; ++k) {
    const double pivot = 4.0 - upper[k - 1];
    upper[k] = 1.0 / pivot;
    rhs[k] = (3.0 * (p(k - 1) - 2.0 * p(k) + p(k + 1)) - rhs[k - 1]) / pivot;
  }
  axis.c[m - 1] = 0;
  for (std::size_t k = m - 1; k-- > 1;) axis.c[k] = rhs[k] - upper[k] * axis.c[k + 1];
  axis.c[0] = 0;
  for (std::size_t k = 0; k + 1 < m; ++k) {
    axis.d[k] = (axis.c[k + 1] - axis.c[k]) / 3.0;
    axis.b[k] = (p(k + 1) - p(k)) - axis.c[k] - axis.d[k];
  }
}

std::int32_t straight_coordinate_far(std::int32_t from, double step) noexcept { return wrapping_add(from, logic_trunc_i32(step)); }

namespace {

std::int32_t spline_straight(std::int32_t from, std::int32_t to, double t) noexcept {
  return straight_coordinate(from, static_cast<double>(to) - static_cast<double>(from), t);
}

}  // namespace

std::int32_t TrajectorySpline::value(const Axis& axis, double t) const noexcept {
  if (count_ == 1) return axis.p[0];
  if (count_ == 2) return spline_straight(axis.p[0], axis.p[1], t);
  const double u = static_cast<double>(count_ - 1) * t;
  const double floor_u = std::floor(u);
  std::size_t k = 0;
  if (floor_u >= static_cast<double>(count_ - 2)) k = count_ - 2;
  else if (floor_u > 0) k = static_cast<std::size_t>(floor_u);
  const double l = u - static_cast<double>(k);
  return logic_trunc_i32(((axis.d[k] * l + axis.c[k]) * l + axis.b[k]) * l + static_cast<double>(axis.p[k]));
}

TrajectoryPoint TrajectorySpline::evaluate(double t) noexcept {
  // Most trajectories are straight: each sample is three scaled steps.
  if (count_ == 2)
    return {spline_straight(axes_[0].p[0], axes_[0].p[1], t), spline_straight(axes_[1].p[0], axes_[1].p[1], t),
            spline_straight(axes_[2].p[0], axes_[2].p[1], t)};
  if (count_ == 0) return {};
  if (count_ >= 3 && !solved_) {
    for (Axis& axis : axes_) solve(axis);
    solved_ = true;
  }
  return {value(axes_[0], t), value(axes_[1], t), value(axes_[2], t)};
}

}  // namespace quillmere::vm
