#pragma once
// The numeric core of every display-object animation: the sixteen easing curves, the natural cubic
// spline over integer keys that carries the three axes of a spline object control, and the
// single-precision curves of a curve motion.
//
// Units: progress is a signed 32-bit value in 1/2^24 (0 the start, 2^24 the end); an eased fraction
// is 0..65536 in 1/65536. Callers apply a fraction as start + ((target - start) * eased >> 16) in 64
// bits. Scripts see the results of these functions as object positions, so the operation order
// below is part of the behaviour, not a matter of taste: the grouping of every product and the libm
// `cos`/`sin`/`pow` calls decide the last bits.
//
// The spline and curve records (`IntSpline`, `AnimationCurve`) sit with the motion records they are part
// of (quillmere-app/state/src/motion_records.hpp).
//
// Pure functions; any thread. Nothing allocates except `natural_spline_coefficients`.

#include <cstdint>
#include <vector>

#include "quillmere-app/state/src/motion_records.hpp"

namespace quillmere::app {

// The curve selector: 1..15 pick a curve, 0 and every value from 16 upward the linear one.
using EaseKind = std::uint32_t;

inline constexpr std::int32_t kProgressEnd = 1 << 24;
inline constexpr std::int32_t kEasedEnd = 65536;

// The eased fraction (0..65536) of `progress` (clamped to 0..2^24) on curve `kind`.
[[nodiscard]] std::int32_t ease_progress(EaseKind kind, std::int32_t progress);

// The spline through `keys` at knots 0..n-1. Fewer than three keys give all-zero coefficients (the
// spline is then piecewise linear).
[[nodiscard]] IntSpline natural_spline_coefficients(std::vector<std::int32_t> keys);

// The spline's value at `t` (0 the first key, 1 the last; clamped), truncated toward zero and
// saturated to the i32 range. An empty spline and a NaN position give 0.
[[nodiscard]] std::int32_t sample_spline(const IntSpline& spline, double t);

// The curve's value at `x` (0 the first point, 1 the last; clamped), in single precision. An empty
// curve gives 0; a NaN position samples the first point.
[[nodiscard]] float sample_animation_curve(const AnimationCurve& curve, float x);

}  // namespace quillmere::app
