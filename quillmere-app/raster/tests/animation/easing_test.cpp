#include "quillmere-app/raster/src/animation/easing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <cstdint>
#include <limits>
#include <vector>

namespace quillmere::app {
namespace {

constexpr std::int32_t kEaseQuarter = 4'194'304;
constexpr std::int32_t kEaseHalf = 8'388'608;
constexpr std::int32_t kEaseThreeQuarters = 12'582'912;

TEST(EaseProgress, EndsOfEveryKind) {
  for (EaseKind kind = 0; kind <= 16; ++kind) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(ease_progress(kind, 0), 0);
    EXPECT_EQ(ease_progress(kind, kProgressEnd), kEasedEnd);
    // Outside 0..2^24 the progress is clamped first.
    EXPECT_EQ(ease_progress(kind, -1), 0);
    EXPECT_EQ(ease_progress(kind, std::numeric_limits<std::int32_t>::min()), 0);
    EXPECT_EQ(ease_progress(kind, kProgressEnd + 1), kEasedEnd);
    EXPECT_EQ(ease_progress(kind, std::numeric_limits<std::int32_t>::max()), kEasedEnd);
  }
}

// The values at a quarter, a half and three quarters, and at progress 100 (where the out-curves
// already move). Recomputed independently with Python's math module:
//
//   import math
//   def ease(kind, p):
//       x = p * 2**-24; y = 1 - x
//       a180 = (p * 180 & 0xFFFFFFFF) >> 8; a90 = (p * 90 & 0xFFFFFFFF) >> 8; pi = math.pi
//       v = {1: (math.cos((11796480 - a180) * pi / 11796480) + 1) * 32768,
//            2: math.sin(a90 * pi / 11796480) * 65536,
//            3: (math.sin((5898240 - a90) * (-pi) / 11796480) + 1) * 65536,
//            4: (x*x) * 65536, 5: (1 - y*y) * 65536,
//            6: math.pow(x, 2.5) * 65536, 7: (1 - math.pow(y, 2.5)) * 65536,
//            8: ((x*x)*x) * 65536, 9: (1 - (y*y)*y) * 65536,
//            10: ((x*x)*(x*x)) * 65536, 11: (1 - (y*y)*(y*y)) * 65536,
//            12: (((x*x)*(x*x))*x) * 65536, 13: (1 - ((y*y)*(y*y))*y) * 65536,
//            14: (((x*x)*(x*x))*(x*x)) * 65536, 15: (1 - ((y*y)*(y*y))*(y*y)) * 65536}[kind]
//       return int(min(max(v, 0), 65536))
//   for k in range(1, 16): print(k, [ease(k, p) for p in (4194304, 8388608, 12582912, 100)])
TEST(EaseProgress, CurveTable) {
  struct Case {
    EaseKind kind;
    std::int32_t quarter, half, three_quarters, at_100;
  };
  const Case cases[] = {
      {1, 9597, 32768, 55938, 0},   {2, 25079, 46340, 60547, 0},  {3, 4988, 19195, 40456, 0},
      {4, 4096, 16384, 36864, 0},   {5, 28672, 49152, 61440, 0},  {6, 2048, 11585, 31925, 0},
      {7, 33610, 53950, 63488, 0},  {8, 1024, 8192, 27648, 0},    {9, 37888, 57344, 64512, 1},
      {10, 256, 4096, 20736, 0},    {11, 44800, 61440, 65280, 1}, {12, 64, 2048, 15552, 0},
      {13, 49984, 63488, 65472, 1}, {14, 16, 1024, 11664, 0},     {15, 53872, 64512, 65520, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(ease_progress(c.kind, kEaseQuarter), c.quarter);
    EXPECT_EQ(ease_progress(c.kind, kEaseHalf), c.half);
    EXPECT_EQ(ease_progress(c.kind, kEaseThreeQuarters), c.three_quarters);
    EXPECT_EQ(ease_progress(c.kind, 100), c.at_100);
  }
}

TEST(EaseProgress, KindsOutsideTheTableAreLinear) {
  for (const EaseKind kind : {0u, 16u, 255u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(ease_progress(kind, kEaseHalf), 32768);
    EXPECT_EQ(ease_progress(kind, 100), 0);  // 100 >> 8
    EXPECT_EQ(ease_progress(kind, 256), 1);
  }
}

// Every curve rises from 0 to 65536 without going back.
TEST(EaseProgress, CurvesAreMonotonic) {
  for (EaseKind kind = 0; kind <= 16; ++kind) {
    SCOPED_TRACE(kind);
    std::int32_t previous = 0;
    for (std::int32_t p = 0; p <= kProgressEnd; p += 4099) {
      const std::int32_t v = ease_progress(kind, p);
      EXPECT_GE(v, previous) << "progress " << p;
      previous = v;
    }
  }
}

TEST(IntSplineTest, SmallSplines) {
  struct Case {
    std::vector<std::int32_t> keys;
    std::vector<double> coefficients;
    std::vector<std::pair<double, std::int32_t>> samples;  // t, value
  };
  const Case cases[] = {
      // Two keys are a straight line; 12.5 and -12.5 truncate toward zero.
      {{10, 20}, {0, 0}, {{0.5, 15}, {0.25, 12}, {0.0, 10}, {1.0, 20}}},
      {{0, -25}, {0, 0}, {{0.5, -12}}},
      {{0, 30, 0}, {0, -45, 0}, {{0.5, 30}, {0.25, 20}, {0.75, 20}}},
      {{0, 100, 50, 0}, {0, -120, 30, 0}, {{0.25, 88}, {0.5, 86}, {0.75, 34}}},
      // Outside 0..1 the ends are sampled; t = 1 takes the last segment at u = 1.
      {{7, -3, 90}, {0, 77.25, 0}, {{-0.5, 7}, {1.5, 90}, {1.0, 90}, {-1e300, 7}}},
      {{42}, {0}, {{0.0, 42}, {0.7, 42}, {-3.0, 42}}},
      {{}, {}, {{0.5, 0}}},
      // A NaN position gives 0 even where the keys are far from it.
      {{1000, 1000}, {0, 0}, {{std::nan(""), 0}}},
  };
  for (const Case& c : cases) {
    const IntSpline spline = natural_spline_coefficients(c.keys);
    EXPECT_EQ(spline.keys, c.keys);
    ASSERT_EQ(spline.coefficients.size(), c.coefficients.size());
    for (std::size_t i = 0; i < c.coefficients.size(); ++i) {
      EXPECT_DOUBLE_EQ(spline.coefficients[i], c.coefficients[i]) << "coefficient " << i;
    }
    for (const auto& [t, value] : c.samples) {
      EXPECT_EQ(sample_spline(spline, t), value) << "t " << t;
    }
  }
}

// Half the second derivatives of SciPy's natural spline over knots 0..n-1, and its values truncated
// toward zero:
//
//   from scipy.interpolate import CubicSpline; import numpy as np
//   cs = CubicSpline(np.arange(len(ys)), ys, bc_type='natural')
//   print([v / 2 for v in cs(np.arange(len(ys)), 2)], [cs(t * (len(ys) - 1)) for t in ts])
TEST(IntSplineTest, MatchesScipyNaturalSpline) {
  struct Case {
    std::vector<std::int32_t> keys;
    std::vector<double> half_second;
    std::vector<std::pair<double, std::int32_t>> samples;
  };
  const Case cases[] = {
      {{0, 100, 50, 0}, {0.0, -120.0, 30.0, 0.0}, {{0.1, 40}, {0.9, 12}}},  // 40.92, 12.27
      {{5, -40, 120, 7, 300, -1000, 64},
       {0.0, 280.61153846153843, -507.4461538461539, 930.1730769230769, -1995.2461538461537, 2271.8115384615385, 0.0},
       {{0.1, -57}, {0.25, 68}, {0.75, -384}, {0.9, -865}}},  // -57.918, 68.354, -384.571, -865.192
      {{3, 1, 4, 1, 5, 9, 2, 6},
       {0.0, 5.65888010992786, -7.63552043971144, 6.883201648917898, 1.1027138440398483, -11.294057025077294,
        11.073514256269323, 0.0},
       {{0.1, 0}, {0.25, 3}, {0.5, 2}, {0.75, 7}, {0.9, 1}}},  // 0.927, 3.643, 2.002, 7.620, 1.882
  };
  for (const Case& c : cases) {
    const IntSpline spline = natural_spline_coefficients(c.keys);
    ASSERT_EQ(spline.coefficients.size(), c.half_second.size());
    for (std::size_t i = 0; i < c.half_second.size(); ++i) {
      EXPECT_NEAR(spline.coefficients[i], c.half_second[i], 1e-9) << "coefficient " << i;
    }
    for (const auto& [t, value] : c.samples) {
      EXPECT_EQ(sample_spline(spline, t), value) << "t " << t;
    }
  }
}

TEST(IntSplineTest, OvershootSaturates) {
  // Between two equal extreme keys the natural spline bulges 15 % beyond them; the sample saturates
  // instead of wrapping.
  constexpr std::int32_t kHigh = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kLow = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(sample_spline(natural_spline_coefficients({0, kHigh, kHigh, 0}), 0.5), kHigh);
  EXPECT_EQ(sample_spline(natural_spline_coefficients({0, kLow, kLow, 0}), 0.5), kLow);
  // Just inside the range the same shape is exact: 1.15 * 1e9.
  EXPECT_EQ(sample_spline(natural_spline_coefficients({0, 1'000'000'000, 1'000'000'000, 0}), 0.5), 1'150'000'000);
}

TEST(AnimationCurveTest, Samples) {
  using Form = AnimationCurve::Form;
  struct Case {
    AnimationCurve curve;
    float x, value;
  };
  const Case cases[] = {
      {{Form::Linear, {0.0f, 10.0f}, {}}, 0.25f, 2.5f},
      {{Form::Linear, {0.0f, 10.0f, -10.0f}, {}}, 0.75f, 0.0f},
      {{Form::Linear, {0.0f, 10.0f}, {}}, -2.0f, 0.0f},
      {{Form::Linear, {0.0f, 10.0f}, {}}, 9.0f, 10.0f},
      {{Form::Linear, {4.5f}, {}}, 0.3f, 4.5f},
      {{Form::Linear, {}, {}}, 0.3f, 0.0f},
      {{Form::Linear, {3.0f, 10.0f}, {}}, std::nanf(""), 3.0f},
      // The spline form is the integer spline's formula in single precision, without truncation.
      {{Form::Spline, {0.0f, 30.0f, 0.0f}, {0.0f, -45.0f, 0.0f}}, 0.25f, 20.625f},
      {{Form::Spline, {0.0f, 100.0f, 50.0f, 0.0f}, {0.0f, -120.0f, 30.0f, 0.0f}}, 0.5f, 86.25f},
      {{Form::Spline, {-1.5f}, {0.0f}}, 0.9f, -1.5f},
      {{Form::Spline, {}, {}}, 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(sample_animation_curve(c.curve, c.x), c.value) << "x " << c.x;
  }
}

}  // namespace
}  // namespace quillmere::app
