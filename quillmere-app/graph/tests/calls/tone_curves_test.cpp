// Tone curves: the three-knot natural spline against a reference implementation (scipy), the point
// checks and the curve map, and the colour-adjusted blit with its checks in order.
#include "quillmere-app/graph/src/calls/tone_curves.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-app/state/tests/scipy_oracle.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCall;
using vm::NativeCallResult;
using testing::graph_call;

// Checks tone curves from the single table up to the finished bitmap. A table of 256 bytes comes
// from one control point between the fixed ends (0, 0) and (255, 255), and is compared with the
// identity and with scipy. Three such tables make a curve, stored in the graph under an id. Call
// 0xCD looks up that id to write an adjusted copy of one bitmap as another, so the effect tests
// must register the bitmaps and build the curve first.
TEST(ToneCurves, TheMiddleControlPointGivesTheIdentity) {
  const std::array<std::uint8_t, 256> table = tone_curve_table(128, 128);
  for (std::size_t t = 0; t < 256; ++t) EXPECT_EQ(table[t], t);
}

// The tables of five point sets equal the natural cubic spline of scipy, rounded half away from zero.
TEST(ToneCurves, TablesMatchTheNaturalCubicSplineOfScipy) {
  const std::string python = testing::python_with_scipy();
  if (python.empty())
    GTEST_SKIP() << "python3 with scipy (python3-scipy, installed by scripts/setup) is needed for this comparison";

  // The points at x 1 and x 254 leave a segment one step wide. The spline then swings outside 0 to
  // 255, which tests the clamping as well as the rounding.
  const std::array<std::array<std::int32_t, 2>, 5> points{{{64, 96}, {1, 255}, {254, 0}, {200, 40}, {30, 200}}};
  const std::string script =
      "import sys, math\n"
      "from scipy.interpolate import CubicSpline\n"
      "for arg in sys.argv[1:]:\n"
      "    x, y = (int(v) for v in arg.split(','))\n"
      "    s = CubicSpline([0, x, 255], [0, y, 255], bc_type='natural')\n"
      "    print(' '.join(repr(float(s(t))) for t in range(256)))\n";
  // The script is wrapped in double quotes here, so it must keep to single quotes itself.
  std::string command = python + " -c \"" + script + "\"";
  for (const auto& [x, y] : points) command += " " + std::to_string(x) + "," + std::to_string(y);
  const std::optional<std::string> output = testing::command_output(command);
  ASSERT_TRUE(output) << command;
  std::istringstream lines(*output);

  std::string line;
  std::size_t set = 0;
  // Each output line holds the 256 values of one point, in the order the points were passed.
  for (; std::getline(lines, line) && set < points.size(); ++set) {
    const std::array<std::uint8_t, 256> ours = tone_curve_table(points[set][0], points[set][1]);
    std::istringstream values(line);
    for (std::size_t t = 0; t < 256; ++t) {
      double reference = 0;
      // Fails on a line with fewer than 256 readable numbers.
      ASSERT_TRUE(values >> reference) << "set " << set;
      // Rounds the magnitude and then restores the sign: 1.5 becomes 2 and -2.5 becomes -3, which
      // the clamp raises to 0.
      const double rounded = std::clamp(std::copysign(std::floor(std::fabs(reference) + 0.5), reference), 0.0, 255.0);
      // Two implementations may differ by a hair exactly at a half.
      if (std::fabs(std::fabs(reference - std::trunc(reference)) - 0.5) < 1e-9) continue;
      EXPECT_EQ(ours[t], static_cast<std::uint8_t>(rounded)) << "set " << set << " t " << t;
    }
  }
  // Without this check, output with too few lines would end the loop early and still pass.
  EXPECT_EQ(set, points.size());
}

TEST(ToneCurves, BuildChecksEveryPointAndStoresTheTablesThirdPointFirst) {
  GraphState graph;
  // Each row holds three x, y pairs with one x or y out of range. An x must lie strictly between
  // the ends, so 0 and 255 are refused, while a y may be 0 or 255, as the accepted curve below
  // shows.
  const std::array<std::array<std::int32_t, 6>, 5> refused{{{0, 10, 128, 128, 128, 128},
                                                            {255, 10, 128, 128, 128, 128},
                                                            {128, 128, 128, 256, 128, 128},
                                                            {128, 128, 128, 128, 128, -1},
                                                            {-1, 0, 128, 128, 128, 128}}};
  for (const auto& p : refused) EXPECT_FALSE(build_tone_curve(graph, 1, p));
  EXPECT_TRUE(graph.tone_curves.empty());

  ASSERT_TRUE(build_tone_curve(graph, 1, {128, 128, 128, 128, 128, 128}));
  ASSERT_TRUE(build_tone_curve(graph, 1, {1, 255, 128, 128, 254, 0}));  // replaces the first
  // The curve is three tables in a row: the third point's at 0, the second's at 256 and the
  // first's at 512. The three points differ, so swapped tables would show.
  const ToneCurve& curve = graph.tone_curves.at(1);
  const std::array<std::uint8_t, 256> first = tone_curve_table(1, 255);
  const std::array<std::uint8_t, 256> third = tone_curve_table(254, 0);
  EXPECT_TRUE(std::equal(third.begin(), third.end(), curve.begin()));
  // The second point is (128, 128), whose table is the identity, so entry 77 reads 77.
  EXPECT_EQ(curve[256 + 77], 77);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), curve.begin() + 512));

  EXPECT_FALSE(remove_tone_curve(graph, 2));
  // `curve` refers to the stored entry and must not be read after this removal.
  EXPECT_TRUE(remove_tone_curve(graph, 1));
  EXPECT_FALSE(remove_tone_curve(graph, 1));
}

// Bitmap 3 is a usable source, bitmap 4 has the format that the call refuses, and curve 7 is the
// identity. The effect tests rely on these numbers.
class ToneCurveEffect : public ::testing::Test, protected testing::GraphCallFixture {
protected:
  void SetUp() override {
    // The second pixel has alpha 128, so a copy that forced alpha to 255 would not compare equal.
    source_picture = image::RgbaImage{2, 1, {10, 20, 30, 255, 200, 100, 50, 128}};
    register_runtime_bitmap(runtime->graph, 3, source_picture, 2);
    register_runtime_bitmap(runtime->graph, 4, image::RgbaImage{1, 1, {9, 9, 9, 255}}, 3);
    ASSERT_TRUE(build_tone_curve(runtime->graph, 7, {128, 128, 128, 128, 128, 128}));
  }
  image::RgbaImage source_picture;
};

TEST_F(ToneCurveEffect, ChecksRunInTheirOrderAndTheFirstFailureWins) {
  // destination, source, colour before, amount before, curve, colour after, mode, amount after; each
  // case passes the checks before its own and fails every check after it.
  struct Case {
    std::vector<std::int32_t> args;
    const char* text;
  };
  // From row to row one more argument becomes valid, which gives the order: source, destination,
  // curve, pixel mode, amount before, mode, amount after. The amount 257 is refused, and 256 in
  // the next row gets through to the mode check. 0x4000 is the 16384 in the second text.
  const Case cases[] = {
      {{0x4000, 9, 0, 300, 99, 0, 9, 300}, "参照元に指定されたビットマップ [ 9 ] は無効です"},
      {{0x4000, 3, 0, 300, 99, 0, 9, 300}, "出力先に指定されたビットマップ [ 16384 ] は無効です"},
      {{5, 4, 0, 300, 99, 0, 9, 300}, "無効なトーンカーブの識別番号 [ 99 ] が指定されました"},
      {{5, 4, 0, 300, 7, 0, 9, 300}, "指定されたビットマップ [ 4 ] のピクセルモードはサポートされていません"},
      {{5, 3, 0, 257, 7, 0, 9, 300}, "無効なモノクロイメージの混合レベル [ 257 ] が指定されました"},
      {{5, 3, 0, 256, 7, 0, 9, 300}, "指定されたエフェクトモード [ 9 ] はサポートされていません"},
      {{5, 3, 0, 0, 7, 0, 38, -1}, "無効なカラーフィルムの混合レベル [ -1 ] が指定されました"},
  };
  for (const Case& c : cases) {
    const NativeCallResult answer = call(0xCD, c.args);
    ASSERT_TRUE(answer.is_failed());
    EXPECT_EQ(answer.error(), c.text);
  }
  // None of the refused calls left a bitmap in slot 5.
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(5));
}

TEST_F(ToneCurveEffect, TheAdjustedCopyBecomesTheDestination) {
  ASSERT_TRUE(call(0xCD, {5, 3, 0, 0, 7, 0, 8, 0}).is_done());
  const GraphState& graph = runtime->graph;
  EXPECT_EQ(graph.bitmap_slots.at(5).key, "runtime:color-adjusted:5");
  EXPECT_EQ(graph.bitmap_sizes.at(5), (BitmapSize{2, 1}));
  EXPECT_EQ(graph.bitmap_formats.at(5), 2);
  // The identity curve without tints gives the source back, alpha kept.
  EXPECT_EQ(graph.images.images.at("runtime:color-adjusted:5"), source_picture);
  // Copied by value, since the next call renews the slot and its revision.
  const std::uint64_t revision = graph.bitmap_slots.at(5).revision;
  ASSERT_TRUE(call(0xCD, {5, 3, 0, 0, 7, 0, 38, 0}).is_done());
  EXPECT_NE(graph.bitmap_slots.at(5).revision, revision);

  // Missing leading arguments read 0 (the colours white): here destination and source are 0.
  register_runtime_bitmap(runtime->graph, 0, source_picture, 2);
  // Arguments are matched from the end: the five given are the amount before, curve 7, the colour
  // after, mode 8 and the amount after. The destination, source and colour before are the missing
  // ones.
  ASSERT_TRUE(call(0xCD, {0, 7, 0, 8, 0}).is_done());
  EXPECT_TRUE(graph.bitmap_slots.at(0).key == "runtime:color-adjusted:0");
}

}  // namespace
}  // namespace quillmere::app
