#pragma once
// The curve a trajectory follows over a tactical grid: up to 100 control points in 16.16 fixed point
// (x, y and height), joined by a straight line for two points and by a natural cubic spline with knots
// 0, 1, ..., m − 1 for three or more. The coefficients are solved on the first evaluation and kept
// until a point is added. Engine thread only; one curve is reused for many trajectories.

#include <array>
#include <cstddef>
#include <cstdint>

#include "quillmere-vm/src/memory/wrapping_int.hpp"

namespace quillmere::vm {

struct TrajectoryPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  friend bool operator==(const TrajectoryPoint&, const TrajectoryPoint&) = default;
};

// A straight curve's coordinate `span` · t past `from`: the step is truncated before it is added, and
// saturated at the 32-bit limits (NaN giving 0) only when it lies outside them, which no step of a span
// inside the 32-bit range does.
[[nodiscard]] std::int32_t straight_coordinate_far(std::int32_t from, double step) noexcept;
[[nodiscard]] inline std::int32_t straight_coordinate(std::int32_t from, double span, double t) noexcept {
  const double step = span * t;
  if (step > -2147483648.0 && step < 2147483647.0)
    return wrapping_add(from, static_cast<std::int32_t>(step));
  return straight_coordinate_far(from, step);
}

// The curve of two control points, without the spline's bookkeeping: a line of fire samples one many
// times per cell of distance.
class StraightTrajectory {
public:
  StraightTrajectory(TrajectoryPoint from, TrajectoryPoint to) noexcept
      : from_(from),
        span_{static_cast<double>(to.x) - static_cast<double>(from.x), static_cast<double>(to.y) - static_cast<double>(from.y),
              static_cast<double>(to.z) - static_cast<double>(from.z)} {
    for (const double span : span_) near_ = near_ && span > -2147483647.0 && span < 2147483647.0;
  }
  // The same point as TrajectorySpline::evaluate with these two points, for t from 0 to 1.
  [[nodiscard]] TrajectoryPoint evaluate(double t) const noexcept {
    // Ends nearer than the 32-bit range give steps inside it for every such t.
    if (near_)
      return {wrapping_add(from_.x, static_cast<std::int32_t>(span_[0] * t)), wrapping_add(from_.y, static_cast<std::int32_t>(span_[1] * t)),
              wrapping_add(from_.z, static_cast<std::int32_t>(span_[2] * t))};
    return {straight_coordinate(from_.x, span_[0], t), straight_coordinate(from_.y, span_[1], t), straight_coordinate(from_.z, span_[2], t)};
  }

private:
  TrajectoryPoint from_;
  std::array<double, 3> span_;
  bool near_ = true;
};

class TrajectorySpline {
public:
  static constexpr std::size_t kMaxPoints = 100;

  // Removes every point.
  void clear() noexcept {
    count_ = 0;
    solved_ = false;
  }
  // Appends a control point; points past kMaxPoints are ignored.
  void add_point(TrajectoryPoint point) noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return count_; }

  // The curve at t (0 the first point, 1 the last), each coordinate truncated toward zero and saturated
  // at the 32-bit limits (NaN giving 0). No points give (0, 0, 0).
  [[nodiscard]] TrajectoryPoint evaluate(double t) noexcept;

private:
  // Per coordinate: the values, and the spline's c, b and d per knot. Left unset until written: only
  // the points added and the knots solved for them are read, and every line-of-fire scanner holds a
  // curve, whose 8 KiB would otherwise be cleared each time one is made.
  struct Axis {
    std::array<std::int32_t, kMaxPoints> p;
    std::array<double, kMaxPoints> c;
    std::array<double, kMaxPoints> b;
    std::array<double, kMaxPoints> d;
  };
  void solve(Axis& axis) const noexcept;
  [[nodiscard]] std::int32_t value(const Axis& axis, double t) const noexcept;

  std::array<Axis, 3> axes_;
  std::size_t count_ = 0;
  bool solved_ = false;
};

}  // namespace quillmere::vm
