#include "quillmere-app/raster/src/animation/easing.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <utility>

namespace quillmere::app {
namespace {

// 180 degrees and 90 degrees in 1/65536 degree, the angle unit of the trigonometric curves.
constexpr double kEaseHalfTurn = 11'796'480.0;
constexpr std::uint32_t kEaseQuarterTurnUnits = 5'898'240;
constexpr std::uint32_t kEaseHalfTurnUnits = 11'796'480;

// Whole-number part of an eased value: clamped to the fraction's range, NaN as 0.
std::int32_t truncate_eased_value(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  if (v <= 0.0) {
    return 0;
  }
  if (v >= 65536.0) {
    return kEasedEnd;
  }
  return static_cast<std::int32_t>(v);
}

// Toward zero, saturated to the i32 range, NaN as 0.
std::int32_t truncate_spline_value(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  if (v <= -2147483648.0) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (v >= 2147483647.0) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(v);
}

// The segment holding curve position s = (n - 1) * x, with x already in 0..1: floor(s), at most n - 2.
std::size_t spline_segment(double s, std::size_t n) {
  const double floored = std::floor(s);
  const std::size_t k = floored > 0.0 ? static_cast<std::size_t>(floored) : 0;
  return k < n - 2 ? k : n - 2;
}

}  // namespace

std::int32_t ease_progress(EaseKind kind, std::int32_t progress) {
  const std::int32_t p = progress < 0 ? 0 : (progress > kProgressEnd ? kProgressEnd : progress);
  if (kind == 0 || kind > 15) {
    return p >> 8;
  }
  const double x = static_cast<double>(p) * (1.0 / 16'777'216.0);
  const double y = 1.0 - x;
  // The angles are integers in 1/65536 degree, formed in unsigned 32-bit arithmetic (2^24 * 180
  // still fits) and only then converted.
  const std::uint32_t up = static_cast<std::uint32_t>(p);
  const std::uint32_t a180 = (up * 180u) >> 8;
  const std::uint32_t a90 = (up * 90u) >> 8;
  constexpr double pi = std::numbers::pi;
  double v = 0.0;
  switch (kind) {
    case 1:
      v = (std::cos(static_cast<double>(kEaseHalfTurnUnits - a180) * pi / kEaseHalfTurn) + 1.0) * 32768.0;
      break;
    case 2:
      v = std::sin(static_cast<double>(a90) * pi / kEaseHalfTurn) * 65536.0;
      break;
    case 3:
      v = (std::sin(static_cast<double>(kEaseQuarterTurnUnits - a90) * -pi / kEaseHalfTurn) + 1.0) * 65536.0;
      break;
    case 4:
      v = (x * x) * 65536.0;
      break;
    case 5:
      v = (1.0 - y * y) * 65536.0;
      break;
    case 6:
      v = std::pow(x, 2.5) * 65536.0;
      break;
    case 7:
      v = (1.0 - std::pow(y, 2.5)) * 65536.0;
      break;
    case 8:
      v = ((x * x) * x) * 65536.0;
      break;
    case 9:
      v = (1.0 - (y * y) * y) * 65536.0;
      break;
    case 10:
      v = ((x * x) * (x * x)) * 65536.0;
      break;
    case 11:
      v = (1.0 - (y * y) * (y * y)) * 65536.0;
      break;
    case 12:
      v = (((x * x) * (x * x)) * x) * 65536.0;
      break;
    case 13:
      v = (1.0 - ((y * y) * (y * y)) * y) * 65536.0;
      break;
    case 14:
      v = (((x * x) * (x * x)) * (x * x)) * 65536.0;
      break;
    case 15:
      v = (1.0 - ((y * y) * (y * y)) * (y * y)) * 65536.0;
      break;
    default:
      break;
  }
  return truncate_eased_value(v);
}

IntSpline natural_spline_coefficients(std::vector<std::int32_t> keys) {
  const std::size_t n = keys.size();
  std::vector<double> c(n, 0.0);
  if (n >= 3) {
    // Thomas algorithm on c[i-1] + 4 c[i] + c[i+1] = 3 (y[i-1] - 2 y[i] + y[i+1]), c[0] = c[n-1] = 0,
    // in this exact order: the control results depend on the rounding of each step.
    std::vector<double> p(n, 0.0);
    double q = 0.0;
    double r = 0.0;
    for (std::size_t i = 0; i + 3 <= n; ++i) {
      const double y0 = static_cast<double>(keys[i]);
      const double y1 = static_cast<double>(keys[i + 1]);
      const double y2 = static_cast<double>(keys[i + 2]);
      const double g = 4.0 - r;
      const double h = ((y0 - 2.0 * y1) + y2) * 3.0 - q;
      c[i + 1] = h / g;
      p[i + 1] = 1.0 / g;
      q = h / g;
      r = 1.0 / g;
    }
    for (std::size_t j = n - 2; j >= 1; --j) {
      c[j] = c[j] - p[j] * c[j + 1];
    }
  }
  return IntSpline{.keys = std::move(keys), .coefficients = std::move(c)};
}

std::int32_t sample_spline(const IntSpline& spline, double t) {
  const std::size_t n = spline.keys.size();
  if (n == 0 || std::isnan(t)) {
    return 0;
  }
  if (n == 1) {
    return spline.keys[0];
  }
  const double x = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
  const double s = static_cast<double>(n - 1) * x;
  const std::size_t k = spline_segment(s, n);
  const double u = s - static_cast<double>(k);
  const double w = 1.0 - u;
  // The spline's own builder keeps one coefficient per key; a hand-made one short of coefficients
  // reads the missing ones as 0 (straight segments).
  const auto coefficient = [&](std::size_t i) { return i < spline.coefficients.size() ? spline.coefficients[i] : 0.0; };
  const double linear =
      static_cast<double>(spline.keys[k + 1]) * u + static_cast<double>(spline.keys[k]) * w;
  const double curvature = ((u * u * u - u) * coefficient(k + 1) + (w * w * w - w) * coefficient(k)) / 3.0;
  return truncate_spline_value(curvature + linear);
}

float sample_animation_curve(const AnimationCurve& curve, float x) {
  const std::vector<float>& p = curve.points;
  const std::size_t n = p.size();
  if (n == 0) {
    return 0.0f;
  }
  if (n == 1 || std::isnan(x)) {
    return p[0];
  }
  const float cx = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
  const float s = static_cast<float>(n - 1) * cx;
  const std::size_t k = spline_segment(static_cast<double>(s), n);
  const float u = s - static_cast<float>(k);
  if (curve.form == AnimationCurve::Form::Linear) {
    return (p[k + 1] - p[k]) * u + p[k];
  }
  const float w = 1.0f - u;
  const auto coefficient = [&](std::size_t i) { return i < curve.coefficients.size() ? curve.coefficients[i] : 0.0f; };
  const float linear = p[k + 1] * u + p[k] * w;
  const float curvature = ((u * u * u - u) * coefficient(k + 1) + (w * w * w - w) * coefficient(k)) / 3.0f;
  return curvature + linear;
}

}  // namespace quillmere::app
