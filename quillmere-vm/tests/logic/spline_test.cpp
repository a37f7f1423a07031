// The trajectory curve: natural cubic splines held to SciPy's, the straight line of two points (and
// the straight curve on its own), and the coefficients thrown away when a point is added.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "quillmere-vm/src/logic/spline.hpp"

namespace quillmere::vm {
namespace {

struct SplineCase {
  const char* what;
  std::vector<TrajectoryPoint> points;
  std::vector<TrajectoryPoint> expected;  // at t = k / 19, k = 0..19
};

// The expected values are scipy.interpolate.CubicSpline(range(m), p, bc_type='natural') at u = (m − 1)·t
// for each coordinate, truncated toward zero.
const SplineCase kNaturalCases[] = {
    {"three points",
     {{32768, 98304, 98304}, {360448, 229376, 524288}, {688128, 557056, 229376}},
     {{32768, 98304, 98304},   {67260, 106984, 161905},  {101753, 116008, 224245}, {136245, 125721, 284062},
      {170738, 136465, 340096}, {205231, 148585, 391085}, {239723, 162425, 435768}, {274216, 178329, 472883},
      {308709, 196641, 501170}, {343201, 217704, 519367}, {377694, 241849, 526265}, {412186, 269075, 521865},
      {446679, 299053, 507376}, {481172, 331439, 484057}, {515664, 365889, 453172}, {550157, 402058, 415980},
      {584650, 439604, 373743}, {619142, 478181, 327722}, {653635, 517446, 279180}, {688128, 557056, 229376}}},
    {"four points",
     {{0, 1000, 5}, {200000, 70000, 300000}, {-150000, 70000, 120000}, {65536, -30000, 990000}},
     {{0, 1000, 5},           {59964, 13701, 77856},    {115573, 26125, 151030},  {162474, 37995, 214852},
      {196310, 49033, 264645}, {212729, 58963, 295731},  {207375, 67507, 303436},  {176543, 74390, 283907},
      {124068, 79356, 242895}, {58651, 82160, 192340},   {-10923, 82557, 144290},  {-75875, 80305, 110788},
      {-127421, 75159, 103881}, {-156859, 66879, 135494}, {-160383, 55510, 210363}, {-141766, 41535, 322076},
      {-105438, 25475, 463265}, {-55827, 7852, 626562},   {2640, -10813, 804596},   {65536, -30000, 990000}}},
};

TEST(TrajectorySpline, NaturalCubicMatchesScipy) {
  for (const SplineCase& c : kNaturalCases) {
    SCOPED_TRACE(c.what);
    TrajectorySpline spline;
    for (const TrajectoryPoint& p : c.points) spline.add_point(p);
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      SCOPED_TRACE(k);
      const TrajectoryPoint at = spline.evaluate(static_cast<double>(k) / 19.0);
      EXPECT_LE(std::abs(at.x - c.expected[k].x), 1);
      EXPECT_LE(std::abs(at.y - c.expected[k].y), 1);
      EXPECT_LE(std::abs(at.z - c.expected[k].z), 1);
    }
  }
}

TEST(TrajectorySpline, FewPoints) {
  TrajectorySpline spline;
  EXPECT_EQ(spline.evaluate(0.5), (TrajectoryPoint{0, 0, 0}));
  spline.add_point({7, -8, 9});
  EXPECT_EQ(spline.evaluate(0.9), (TrajectoryPoint{7, -8, 9}));
  // Two points: the step is truncated toward zero before it is added.
  spline.add_point({10, -11, 9});
  EXPECT_EQ(spline.evaluate(0.5), (TrajectoryPoint{8, -9, 9}));
  EXPECT_EQ(spline.evaluate(1.0), (TrajectoryPoint{10, -11, 9}));
  // The straight curve alone gives the same points, also for ends far apart within the 32-bit range.
  EXPECT_EQ(StraightTrajectory({7, -8, 9}, {10, -11, 9}).evaluate(0.5), (TrajectoryPoint{8, -9, 9}));
  TrajectorySpline wide;
  wide.add_point({-1073741824, 1073741823, 5});
  wide.add_point({1073741822, -1073741823, -70000});
  const StraightTrajectory wide_line({-1073741824, 1073741823, 5}, {1073741822, -1073741823, -70000});
  for (const double t : {0.0, 0.1, 1.0 / 3.0, 0.5, 0.999, 1.0}) EXPECT_EQ(wide_line.evaluate(t), wide.evaluate(t)) << t;
  // A step past the 32-bit range saturates before it is added (the sum then wraps); one just inside
  // does not; NaN steps give 0.
  TrajectorySpline far;
  far.add_point({std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0});
  far.add_point({std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 0});
  const struct {
    double t;
    TrajectoryPoint at;
  } steps[] = {
      {1.0, {-1, -1, 0}},
      {0.5, {-1, 0, 0}},
      {0.25, {-1073741825, 1073741824, 0}},
      {std::numeric_limits<double>::quiet_NaN(), {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0}},
  };
  const StraightTrajectory far_line({std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0},
                                    {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 0});
  for (const auto& step : steps) {
    EXPECT_EQ(far.evaluate(step.t), step.at) << step.t;
    EXPECT_EQ(far_line.evaluate(step.t), step.at) << step.t;
  }
}

TEST(TrajectorySpline, AddingAPointDropsTheCoefficients) {
  const SplineCase& four = kNaturalCases[1];
  TrajectorySpline grown;
  for (std::size_t i = 0; i < 3; ++i) grown.add_point(four.points[i]);
  (void)grown.evaluate(0.3);  // solves for three points
  grown.add_point(four.points[3]);
  TrajectorySpline fresh;
  for (const TrajectoryPoint& p : four.points) fresh.add_point(p);
  for (const double t : {0.0, 0.2, 0.45, 0.8, 1.0}) EXPECT_EQ(grown.evaluate(t), fresh.evaluate(t)) << t;
}

TEST(TrajectorySpline, PointsPastAHundredAreIgnored) {
  TrajectorySpline spline;
  for (std::int32_t i = 0; i < 100; ++i) spline.add_point({i * 65536, 0, 0});
  spline.add_point({-1, -1, -1});
  EXPECT_EQ(spline.size(), 100u);
  // Evenly spaced knots on a line stay on it: the last point is still the hundredth.
  EXPECT_EQ(spline.evaluate(1.0), (TrajectoryPoint{99 * 65536, 0, 0}));
  EXPECT_EQ(spline.evaluate(0.5).x, 99 * 32768);
  spline.clear();
  EXPECT_EQ(spline.size(), 0u);
}

}  // namespace
}  // namespace quillmere::vm
