// The map generators through their graph calls (Graph91 0x10..0x17 on a format-4 bitmap, Graph92 0x10
// and 0x11 on a format-6 one, 8 x 8 each) against oracles computed in doubles from the patterns'
// formulas, and the height-field gradient on its own.
#include "quillmere-app/effects/src/effect_map_generators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/effects/tests/effect_oracles.hpp"
#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/graph/src/calls/graph92_handler.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::clamp16;
using testing::toward_zero;

constexpr double kPi = std::numbers::pi;
// Angles are in degrees with 16 fractional bits, so a half turn is 180 * 65536 = 11796480; 30 *
// 65536 times this constant is pi / 6.
constexpr double kDegree = kPi / 11796480.0;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr std::int32_t kSide = 8;

// The graph calls over the engine's effects service.
// Graph90 through the dispatcher's own tables, Graph91 and Graph92 through their handlers.
struct GeneratorCalls : testing::GraphCallFixture {
  GeneratorCalls() { neighbours.effects = std::make_shared<EngineEffects>(); }
  GraphState& graph() { return runtime->graph; }
  // Group 0x90 goes on to the fixture's own call. For the other groups the call and its context
  // are built here and handed straight to a handler: 0x91 to Graph91, and any other value to
  // Graph92.
  vm::NativeCallResult call(std::uint16_t number, const std::vector<std::int32_t>& args, std::uint8_t group = 0x90) {
    if (group == 0x90) return GraphCallFixture::call(number, args);
    vm::NativeCall c = testing::graph_call(group, number, testing::ints(args));
    GraphCallContext context{*runtime, neighbours, unhandled};
    return group == 0x91 ? dispatch_graph91(context, c) : dispatch_graph92(context, c);
  }
  // ASSERT_TRUE needs a function that returns void, and a failure leaves only this helper, not the
  // test that called it.
  void create_bitmap(std::int32_t number, std::int32_t format) {
    ASSERT_TRUE(call(0x11, {number, kSide, kSide, format}).is_done());
  }
};

using Cells = std::vector<std::pair<double, double>>;
// The cells are widened to double so that they compare directly with the oracles, which never
// leave floating point. Equality is exact, and a negative zero from an oracle still equals 0.
Cells cells_of(const DisplacementMap& map) {
  Cells out;
  for (const DisplacementCell& c : map.cells) out.emplace_back(c.dx, c.dy);
  return out;
}
// Visits the cells row by row with x running fastest, the order in which the maps store them: cell
// (x, y) is at y * kSide + x.
Cells per_cell(const std::function<std::pair<double, double>(double, double)>& cell) {
  Cells out;
  for (std::int32_t y = 0; y < kSide; ++y)
    for (std::int32_t x = 0; x < kSide; ++x) out.push_back(cell(x, y));
  return out;
}

// The gradient of a height field of (8 + 1) x (8 + 1) values, in doubles.
Cells gradient(const std::function<double(double, double)>& height, double divisor) {
  const auto square = [](double v) { return std::min(v * v, 9223372036854775807.0); };
  const double d = 2 * divisor;
  // Each cell is the difference of two squared heights over twice the divisor, cut toward zero.
  // Heights 0 and 10 with divisor 1 give 100 / 2 = 50. Both components subtract the same square,
  // that of the cell itself.
  return per_cell([&](double x, double y) {
    const double a = square(height(x + 1, y)), b = square(height(x, y)), c = square(height(x, y + 1));
    return std::pair{std::clamp(std::trunc((a - b) / d), -32767.0, 32767.0),
                     std::clamp(std::trunc((c - b) / d), -32767.0, 32767.0)};
  });
}

// The one step done in integers, since the shifts, exclusive ors and wrapping products need 32-bit
// words. The argument must lie in 0 to 2^32 - 1, as converting a double outside that range is
// undefined; the result fits a double exactly.
double hash(double v) {
  auto u = static_cast<std::uint32_t>(v);
  u ^= u >> 16;
  u *= 0x7FEB352Du;
  u ^= u >> 15;
  u *= 0x846CA68Bu;
  u ^= u >> 16;
  return u;
}

// The sign of the amplitude is dropped and its size limited to 32767. With 300, k is 601, the
// remainders run from 0 to 600 and the offsets from 300 down to -300, both ends included.
Cells random_oracle(double amplitude) {
  const double a = std::min(std::fabs(amplitude), 32767.0), k = 2 * a + 1;
  return per_cell([&](double x, double y) {
    // fmod stands in for 32-bit wrap-around. With x and y at most 7 the sum stays far below 2^53,
    // so the double holds it exactly before the remainder is taken.
    const double seed = std::fmod(y * 0x85EBCA6B + x * 0x9E3779B9, 4294967296.0);
    // The second component hashes the same seed with some bits flipped, so that dx and dy of a
    // cell differ without a second position formula.
    const double other = static_cast<double>(static_cast<std::uint32_t>(seed) ^ 0xA5A55A5Au);
    return std::pair{a - std::fmod(hash(seed), k), a - std::fmod(hash(other), k)};
  });
}

TEST(MapGenerators, EveryDisplacementPatternEqualsItsOracle) {
  struct Case {
    std::uint16_t number;
    std::vector<std::int32_t> arguments;  // after the bitmap
    std::function<Cells()> oracle;
  };
  const double w = kSide, h = kSide;
  const std::vector<Case> cases{
      {0x10,
       {3, -2, 5, -20},
       [&] {
         // Offsets are scaled by 16, and only the second term is cut before the sum. At x = 3 the
         // first term is 0 and the second 3 * 5 * 16 / 8 = 30; at y = 1 the terms are -48 and -40,
         // together -88.
         return per_cell([&](double x, double y) {
           return std::pair{clamp16((3 - x) * 16 + std::trunc(x * 5 * 16 / w)),
                            clamp16((-2 - y) * 16 + std::trunc(y * -20 * 16 / h))};
         });
       }},
      {0x11, {300}, [] { return random_oracle(300); }},
      {0x11, {-70000}, [] { return random_oracle(32767); }},
      {0x11, {0}, [] { return per_cell([](double, double) {
                         return std::pair{0.0, 0.0};
                       }); }},
      {0x12,
       {4, 3, 6, 2, 900},
       [] {
         // The heights run from 0 to 1800: 0 where the distance is 2, and 1800 at grid point (0,
         // 0), whose distance from (4, 3) is 5, half a period further. The largest square,
         // 3240000, over twice the divisor, 131072, keeps the cells within 24 either way.
         return gradient(
             [](double gx, double gy) {
               const double d = std::sqrt((4 - gx) * (4 - gx) + (3 - gy) * (3 - gy));
               return toward_zero(900 * (1 - std::cos((d - 2) * 2 * kPi / 6)));
             },
             0x10000);
       }},
      {0x13,
       {4, 2, 30 * 65536, 5},
       [&] {
         // The angle about (4, 2) picks the column and the distance picks the row, and the cell
         // holds the way there from its own place. At the centre atan2(0, 0) is 0, so u is half of
         // 7, or 3.5, and r is 0: the offsets are (3.5 - 4) * 16 = -8 and (0 - 2) * 16 = -32.
         const double s = std::sin(30 * 65536 * kDegree), c = std::cos(30 * 65536 * kDegree);
         const double m = h / c + 5;
         return per_cell([&](double x, double y) {
           const double ddx = x - 4, ddy = y - 2, d = std::sqrt(ddx * ddx + ddy * ddy);
           const double degrees = std::atan2(ddy, ddx) * 180 / kPi;
           const double u = (1 - (180 - degrees) / 360) * (16 * w - 16) * 0.0625;
           const double q = s * d + 5;
           // A divisor near zero keeps the cell's own row, which makes dy 0. With a sine of 0.5
           // here q is at least 5, so this case takes the division.
           const double r = std::fabs(q) < kEpsilon ? y : d * m / q;
           return std::pair{clamp16((u - x) * 16), clamp16((r - y) * 16)};
         });
       }},
      // From 90 to 270 degrees the cosine is at most 0: all zero.
      {0x13, {4, 2, 90 * 65536, 5}, [] { return per_cell([](double, double) {
                                           return std::pair{0.0, 0.0};
                                         }); }},
      {0x13, {4, 2, -90 * 65536, 5}, [] { return per_cell([](double, double) {
                                            return std::pair{0.0, 0.0};
                                          }); }},
      {0x13, {4, 2, 200 * 65536, 5}, [] { return per_cell([](double, double) {
                                            return std::pair{0.0, 0.0};
                                          }); }},
      {0x14,
       {3, 4, 40 * 65536, 5},
       [] {
         const double s = std::sin(40 * 65536 * kDegree), c = std::cos(40 * 65536 * kDegree);
         return per_cell([&](double x, double y) {
           const double ddx = x - 3, ddy = y - 4, d2 = ddx * ddx + ddy * ddy;
           // The radius itself is already outside: cell (6, 0) lies at distance 5 from (3, 4) and
           // stays zero.
           if (d2 == 0 || std::sqrt(d2) >= 5) return std::pair{0.0, 0.0};
           const double hh = std::sqrt(d2) * s / 5;
           if (std::fabs(hh) >= 1) return std::pair{0.0, 0.0};
           const double q = std::sqrt(1 - hh * hh);
           if (kEpsilon >= q) return std::pair{0.0, 0.0};
           // Inside the radius hh stays below sin 40, so q is above c and k is positive; the
           // factor -16 then points the offset at the centre. Toward the rim q approaches c and
           // the offset fades to nothing.
           const double k = hh * (q - c) / q;
           return std::pair{clamp16(ddx * -16 * k), clamp16(ddy * -16 * k)};
         });
       }},
      {0x15,
       {4, 4, 0x100000, 6},
       [] {
         // The height is 4194304 at the centre and falls to 0 at distance 6, where the sine
         // reaches 1. The strength 0x100000 gives a divisor of 2^30 / 2^20 = 1024.
         return gradient(
             [](double gx, double gy) {
               const double d = std::sqrt((gx - 4) * (gx - 4) + (gy - 4) * (gy - 4));
               return d >= 6 ? 0.0 : toward_zero(4194304 * (1 - std::sin(kPi * d / 12)));
             },
             std::trunc(double(0x40000000) / 0x100000));
       }},
      {0x15,
       {4, 4, 0x40000000, 6},  // a strength of 2^30 divides by 1
       [] {
         return gradient(
             [](double gx, double gy) {
               const double d = std::sqrt((gx - 4) * (gx - 4) + (gy - 4) * (gy - 4));
               return d >= 6 ? 0.0 : toward_zero(4194304 * (1 - std::sin(kPi * d / 12)));
             },
             1);
       }},
      {0x16,
       {5, 2, 3, 7, -1, -4},
       [] {
         // Each axis is moved by a wave along the other one: dx depends on y alone and dy on x
         // alone. In row 0 dx is sin(4 pi / 5) * 48, about 28.2 before clamp16; in column 1 the
         // phase -1 cancels x and dy is 0.
         return per_cell([](double x, double y) {
           return std::pair{clamp16(std::sin((2 + y) * 2 * kPi / 5) * 3 * 16),
                            clamp16(std::sin((-1 + x) * 2 * kPi / 7) * -4 * 16)};
         });
       }},
      {0x16,
       {0, 2, 3, 7, -1, -4},  // period 0: no wave on that axis
       [] {
         return per_cell([](double x, double) {
           return std::pair{0.0, clamp16(std::sin((-1 + x) * 2 * kPi / 7) * -4 * 16)};
         });
       }},
      {0x17,
       {1, 2, 4, 5, 3},
       [] {
         // Here r is 3 + sqrt(18), about 7.24. dy is the same in every cell, (2 - 5) * 16 = -48,
         // while dx varies with the distance from (4, 5).
         const double r = 3 + std::sqrt(3.0 * 3 + 3 * 3);
         return per_cell([&](double x, double y) {
           const double ddx = x - 4, ddy = y - 5, d = std::sqrt(ddx * ddx + ddy * ddy);
           return std::pair{clamp16((std::sin(d * (kPi / 2) / r) * ddx + 1 - x) * 16), clamp16((2.0 - 5) * 16)};
         });
       }},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so no map or counter carries over from the pattern before.
    GeneratorCalls f;
    f.create_bitmap(7, 4);
    std::vector<std::int32_t> arguments{7};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // Read after the bitmap is made, so that the check below counts the generator call alone,
    // which must raise the generation by exactly one.
    const std::uint64_t before = f.graph().effect_map_generation;
    ASSERT_TRUE(f.call(c.number, arguments, 0x91).is_done()) << fmt::format("91:{:02X}", c.number);
    EXPECT_EQ(f.graph().effect_map_generation, before + 1);
    EXPECT_EQ(cells_of(f.graph().displacement_maps.at(7)), c.oracle())
        << fmt::format("91:{:02X} [{}]", c.number, fmt::join(c.arguments, ","));
  }
}

TEST(MapGenerators, ParametersAPatternCannotUseLeaveTheMap) {
  // Each list has a negative size as its last value. The call still reports done, unlike the
  // refused one below, and must not clear the map, as pattern 0x13 does at 90 degrees.
  for (const auto& [number, arguments] : std::vector<std::pair<std::uint16_t, std::vector<std::int32_t>>>{
           {0x14, {3, 4, 40 * 65536, -5}}, {0x15, {4, 4, 9, -6}}, {0x17, {0, 0, 0, 0, -1}}}) {
    GeneratorCalls f;
    f.create_bitmap(7, 4);
    // Cells of (3, 4) tell an untouched map from one that was filled with zeros.
    f.graph().displacement_maps.at(7).cells.assign(kSide * kSide, {3, 4});
    std::vector<std::int32_t> all{7};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ASSERT_TRUE(f.call(number, all, 0x91).is_done());
    EXPECT_EQ(f.graph().displacement_maps.at(7).cells, std::vector<DisplacementCell>(kSide * kSide, {3, 4})) << number;
  }
  // A refused call (its message from the graph call) changes nothing either.
  GeneratorCalls f;
  f.create_bitmap(7, 4);
  f.graph().displacement_maps.at(7).cells.assign(kSide * kSide, {3, 4});
  // The zero stands where the displacement case for 0x12 passes its period of 6.
  EXPECT_TRUE(f.call(0x12, {7, 1, 1, 0, 0, 5}, 0x91).is_failed());
  EXPECT_EQ(f.graph().displacement_maps.at(7).cells[0], (DisplacementCell{3, 4}));
}

TEST(MapGenerators, VectorMapFillsEqualTheirOracles) {
  const auto radial = [](double mode, double cx, double cy, double period) {
    // Four times the period, wrapped to 32 bits, with 0 replaced by the largest 32-bit value so
    // that the remainder below is defined. Periods 5 and 2 give 20 and 8.
    const double divisor = std::fmod(4 * period + 4294967296.0, 4294967296.0) == 0
                               ? 4294967295.0
                               : std::fmod(4 * period + 4294967296.0, 4294967296.0);
    std::vector<std::array<double, 3>> out;
    for (double y = 0; y < kSide; ++y)
      for (double x = 0; x < kSide; ++x) {
        const double ddx = x - cx, ddy = y - cy, d = std::sqrt(ddx * ddx + ddy * ddy);
        double a = 0, b = 0;
        // The centre has no direction, and dividing by its distance of 0 would give NaN, so its
        // components stay 0.
        if (d != 0) {
          a = clamp16(ddx * 32767 / d);
          b = clamp16(ddy * 32767 / d);
        }
        // The distance counts in quarters and repeats every divisor. From centre (3, 2) with
        // period 5, cell (7, 5) is at distance 5, so 4 * 5 = 20 leaves phase 0. Mode 1 below swaps
        // the two components and keeps this phase.
        const double phase = std::fmod(std::fmod(std::trunc(4 * d), divisor), 65536);
        out.push_back(mode == 0 ? std::array{a, b, phase} : std::array{b, a, phase});
      }
    return out;
  };
  const auto axis = [](double mode) {
    std::vector<std::array<double, 3>> out;
    for (double y = 0; y < kSide; ++y)
      for (double x = 0; x < kSide; ++x) {
        // Modes 0 and 2 point along x, modes 1 and 3 along y. The phase is four times y in modes 0
        // and 3 and four times x in the others, so modes 0 and 1 run it across their direction and
        // 2 and 3 along it.
        const bool along_x = mode == 0 || mode == 2;
        out.push_back({along_x ? 32767.0 : 0.0, along_x ? 0.0 : 32767.0, 4 * (mode == 0 || mode == 3 ? y : x)});
      }
    return out;
  };
  struct Case {
    std::uint16_t number;
    std::vector<std::int32_t> arguments;
    std::vector<std::array<double, 3>> want;
  };
  const std::vector<Case> cases{
      {0x10, {0, 3, 2, 5}, radial(0, 3, 2, 5)},
      {0x10, {1, 5, 6, 2}, radial(1, 5, 6, 2)},
      {0x10, {0, 4, 4, 0}, radial(0, 4, 4, 0)},  // period 0: the phase is four times the distance
      {0x10, {0, -3, 9, 1}, radial(0, -3, 9, 1)},
      {0x11, {0}, axis(0)},
      {0x11, {1}, axis(1)},
      {0x11, {2}, axis(2)},
      {0x11, {3}, axis(3)},
  };
  for (const Case& c : cases) {
    GeneratorCalls f;
    f.create_bitmap(9, 6);
    std::vector<std::int32_t> arguments{9};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ASSERT_TRUE(f.call(c.number, arguments, 0x92).is_done()) << fmt::format("92:{:02X}", c.number);
    std::vector<std::array<double, 3>> got;
    for (const VectorMapCell& cell : f.graph().vector_maps.at(9).cells)
      got.push_back({double(cell.vx), double(cell.vy), double(cell.phase)});
    EXPECT_EQ(got, c.want) << fmt::format("92:{:02X} [{}]", c.number, fmt::join(c.arguments, ","));
  }
  // The centre cell of a radial map is (0, 0, 0).
  GeneratorCalls f;
  f.create_bitmap(9, 6);
  ASSERT_TRUE(f.call(0x10, {9, 0, 2, 3, 0}, 0x92).is_done());
  // Column 2 of row 3 is index 26. Its distance is 0, so direction and phase are both zero.
  EXPECT_EQ(f.graph().vector_maps.at(9).cells[3 * kSide + 2], VectorMapCell{});
}

TEST(MapGenerators, HeightFieldGradient) {
  // A field has one column and one row more than its map, so a 2 x 1 map takes 3 * 2 = 6 values.
  DisplacementMap map{2, 1, std::vector<DisplacementCell>(2)};
  // 3 x 2 values, row by row.
  const std::vector<std::int64_t> field{0, 10, -20, 5, 0, 7};
  height_field_gradient(map, field, 1);
  // The squares are 0, 100, 400 and 25, 0, 49. The first cell is 100 / 2 = 50 and 25 / 2 cut to
  // 12, the second (400 - 100) / 2 = 150 and (0 - 100) / 2 = -50.
  EXPECT_EQ(map.cells, (std::vector<DisplacementCell>{{50, 12}, {150, -50}}));
  // Twice this divisor is 4294967294, too large for a signed 32-bit integer; wrapped to -2 it
  // would turn the first cell's 100 into -50 instead of 0.
  height_field_gradient(map, field, 0x7FFFFFFF);  // small differences over a large divisor
  EXPECT_EQ(map.cells, (std::vector<DisplacementCell>{{0, 0}, {0, 0}}));
  map.cells.assign(2, {9, 9});
  height_field_gradient(map, std::vector<std::int64_t>{0, 1, 2}, 1);  // a field of the wrong size
  height_field_gradient(map, field, 0);                               // no divisor
  EXPECT_EQ(map.cells, (std::vector<DisplacementCell>{{9, 9}, {9, 9}}));
  // Large squares are limited to 32767 either way.
  height_field_gradient(map, std::vector<std::int64_t>{0, 100000, 0, 100000, 0, 0}, 1);
  EXPECT_EQ(map.cells, (std::vector<DisplacementCell>{{32767, 32767}, {-32767, -32767}}));
  // A square past 64 bits counts as the largest value.
  height_field_gradient(map, std::vector<std::int64_t>{0, 4000000000000, 0, 0, 0, 0}, 1);
  // The square, 1.6e25, is limited before the subtraction, so its sign survives: plus in the first
  // cell's dx, minus in both components of the second. The first dy compares two zeros.
  EXPECT_EQ(map.cells, (std::vector<DisplacementCell>{{32767, 0}, {-32767, -32767}}));
}

}  // namespace
}  // namespace quillmere::app
