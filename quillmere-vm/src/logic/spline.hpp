#pragma once
// The curve a trajectory follows over a tactical grid: up to 100 control points in 16.16 fixed point
// (x, y and height), joined by a straight line for two points and by a natural cubic spline with knots
// 0, 1, ..., m − 1 for three or more. The coefficients are solved on the first evaluation and kept
// until a point is added. Engine thread only; one curve is reused for many trajectories.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillmere::vm {

struct TrajectoryPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  friend bool operator==(const TrajectoryPoint&, const TrajectoryPoint&) = default;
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
