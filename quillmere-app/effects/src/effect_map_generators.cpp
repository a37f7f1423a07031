/*
 * Fills the displacement and vector maps held in GraphState with computed patterns.
 * generate_vector_map_pattern picks an entry of kPatterns by number, finds the map named by the
 * first argument and lets the generator compute its cells from the other arguments. Some
 * generators work out a cell's displacement directly; others describe a height field whose slopes
 * gradient_from_rows turns into displacements, the path height_field_gradient also takes with the
 * caller's own heights. The functions that take a GraphState raise effect_map_generation before
 * their checks, so a rejected call raises it too.
 */
#include "quillmere-app/effects/src/effect_map_generators.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "quillmere-app/effects/src/fixed_math.hpp"

namespace quillmere::app {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr std::int64_t kGradientLimit = 32767;
constexpr std::uint32_t kFullScale = 32767;

// Writes every cell of the map with `cell(x, y)` -> DisplacementCell, row by row.
template <typename Cell>
void fill_cells(DisplacementMap& map, Cell cell) {
  for (std::int32_t y = 0; y < map.height; ++y) {
    DisplacementCell* row = map.cells.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(map.width);
    for (std::int32_t x = 0; x < map.width; ++x) row[x] = cell(x, y);
  }
}

// Clamps both parts, so a generator can hand over 64-bit sums without a range check of its own.
DisplacementCell cell_of(std::int64_t dx, std::int64_t dy) { return {clamp16(dx), clamp16(dy)}; }

// v^2 in 64 bits, the largest value when it does not fit.
std::int64_t saturated_square(std::int64_t v) {
  std::int64_t square = 0;
  if (__builtin_mul_overflow(v, v, &square)) return std::numeric_limits<std::int64_t>::max();
  return square;
}

// Subtracts as unsigned, where wrapping is defined. For two results of saturated_square the
// difference fits anyway, as both lie between 0 and the largest value.
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// The gradient of a height field that `field_row(gy, row)` yields one row of width + 1 values at a time,
// so a generator never holds more than two rows of it.
template <typename FieldRow>
void gradient_from_rows(DisplacementMap& map, std::int64_t divisor, FieldRow field_row) {
  // A divisor of 0 could not divide, and a negative width would turn into a huge vector size
  // below.
  if (divisor < 1 || map.width <= 0 || map.height <= 0) return;
  const std::int64_t d = 2 * divisor;
  const auto columns = static_cast<std::size_t>(map.width) + 1;
  std::vector<std::int64_t> current(columns), below(columns);
  // field_row is asked for rows 0 to height in ascending order, once each: row 0 here, the others
  // at the head of the loop.
  field_row(0, current);
  for (std::int32_t y = 0; y < map.height; ++y) {
    field_row(y + 1, below);
    DisplacementCell* row = map.cells.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(map.width);
    for (std::int32_t x = 0; x < map.width; ++x) {
      const std::int64_t a = saturated_square(current[static_cast<std::size_t>(x) + 1]);
      const std::int64_t b = saturated_square(current[static_cast<std::size_t>(x)]);
      const std::int64_t c = saturated_square(below[static_cast<std::size_t>(x)]);
      // With divisor 0x10000, a height of 512 and 1024 to its right give (1048576 - 262144) /
      // 131072 = 6, which is 6/16 pixel. The clamp has to come before the narrowing to 16 bits,
      // which would drop the high bits.
      const std::int64_t dx = std::clamp(wrapping_sub(a, b) / d, -kGradientLimit, kGradientLimit);
      const std::int64_t dy = std::clamp(wrapping_sub(c, b) / d, -kGradientLimit, kGradientLimit);
      row[x] = {static_cast<std::int16_t>(dx), static_cast<std::int16_t>(dy)};
    }
    // The row below is the current row of the next pass; the old current row stays on as the
    // buffer to overwrite.
    current.swap(below);
  }
}

// A height field by `height(gx, gy)` for gx in 0..width and gy in 0..height.
template <typename Height>
void gradient_of(DisplacementMap& map, std::int64_t divisor, Height height) {
  gradient_from_rows(map, divisor, [&](std::int32_t gy, std::vector<std::int64_t>& row) {
    for (std::size_t gx = 0; gx < row.size(); ++gx) row[gx] = height(static_cast<std::int32_t>(gx), gy);
  });
}

double distance(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// Samples the source rectangle at (cx, cy) of size span_x by span_y: output column x reads cx + x
// * span_x / w. With cx 10, span_x 50, width 100 and x 20 that is column 20, and the formula gives
// -160 + 160 = 0.
void affine(DisplacementMap& map, std::span<const std::int32_t> a) {
  const std::int64_t cx = a[1], cy = a[2], span_x = a[3], span_y = a[4];
  const std::int64_t w = std::max(1, map.width), h = std::max(1, map.height);
  fill_cells(map, [&](std::int64_t x, std::int64_t y) {
    // Multiplying by 16 before the division keeps the sixteenths of a pixel that a whole-pixel
    // quotient would lose.
    return cell_of((cx - x) * 16 + (x * span_x * 16) / w, (cy - y) * 16 + (y * span_y * 16) / h);
  });
}

// Each step can be undone modulo 2^32 (the multipliers are odd), so different seeds give different
// results; 0 stays 0.
std::uint32_t mix_hash(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7FEB352Du;
  v ^= v >> 15;
  v *= 0x846CA68Bu;
  v ^= v >> 16;
  return v;
}

void random_pattern(DisplacementMap& map, std::span<const std::int32_t> a) {
  const auto raw = static_cast<std::uint32_t>(a[1]);
  // Negated as unsigned, because the magnitude of -2147483648 does not fit a signed 32-bit value.
  const std::uint32_t magnitude = a[1] < 0 ? 0u - raw : raw;
  const std::uint32_t amplitude = std::min<std::uint32_t>(magnitude, kFullScale);
  // The count of values from -amplitude to amplitude, at least 1, so the remainders below are
  // defined. Amplitude 5 gives 11, and remainders 0..10 become 5..-5.
  const std::uint32_t k = 2 * amplitude + 1;
  fill_cells(map, [&](std::int32_t x, std::int32_t y) {
    // The seed depends on the position alone, so the same amplitude repeats the same pattern.
    const std::uint32_t seed =
        static_cast<std::uint32_t>(y) * 0x85EBCA6Bu + static_cast<std::uint32_t>(x) * 0x9E3779B9u;
    const auto dx = static_cast<std::int64_t>(amplitude) - mix_hash(seed) % k;
    // The same seed with some bits flipped, so that dy does not simply repeat dx.
    const auto dy = static_cast<std::int64_t>(amplitude) - mix_hash(seed ^ 0xA5A55A5Au) % k;
    return cell_of(dx, dy);
  });
}

// The height field is a set of rings around (cx, cy), from 0 up to twice the amplitude and back
// over one period. With phase 0, period 40 and amplitude 100 it is 0 at the centre and 200 at
// distance 20.
void ripple(DisplacementMap& map, std::span<const std::int32_t> a) {
  const double cx = a[1], cy = a[2], period = a[3], phase = a[4], amplitude = a[5];
  gradient_of(map, 0x10000, [&](std::int32_t gx, std::int32_t gy) {
    const double d = distance(cx - gx, cy - gy);
    return trunc_to_i64(amplitude * (1 - std::cos((d - phase) * 2 * kPi / period)));
  });
}

// Reads the source in polar form: the angle around (cx, cy) picks the source column and the
// distance from it the source row.
void perspective_bend(DisplacementMap& map, std::span<const std::int32_t> a) {
  const double cx = a[1], cy = a[2];
  const double angle = a[3] * kRadiansPerFixedDegree;
  const double s = std::sin(angle), c = std::cos(angle);
  // The cosine is at most 0 from 90 to 270 degrees; taken on the fixed-point angle, so that exactly 90
  // and 270 degrees (whose cosine in doubles is a tiny positive rounding error) count too.
  const std::int64_t turn = 0x1680000;
  // A remainder takes the sign of its dividend, hence the added turn: -90 degrees becomes 270 and
  // is caught by the test below.
  const std::int64_t within = ((std::int64_t{a[3]} % turn) + turn) % turn;
  if (within >= 90 * 65536 && within <= 270 * 65536) {
    // This case zeroes the map, while curvature and radial_lens leave the old cells in place for
    // parameters they cannot use.
    fill_cells(map, [](std::int32_t, std::int32_t) { return DisplacementCell{}; });
    return;
  }
  const double l = a[4];
  // The cosine is positive from here on, so the division is defined.
  const double m = map.height / c + l;
  const double span = (16.0 * map.width - 16) * 0.0625;
  fill_cells(map, [&](std::int32_t x, std::int32_t y) {
    const double ddx = x - cx, ddy = y - cy;
    const double degrees = std::atan2(ddy, ddx) * 180 / kPi;
    const double d = distance(ddx, ddy);
    // The span is width - 1. For width 101, 0 degrees lands on column 50 and 180 degrees on column
    // 100.
    const double u = (1 - (180 - degrees) / 360) * span;
    const double q = s * d + l;
    // Where the divisor vanishes the row maps to itself, a vertical displacement of 0.
    const double r = std::fabs(q) < kEpsilon ? y : d * m / q;
    return cell_of(trunc_to_i64((u - x) * 16), trunc_to_i64((r - y) * 16));
  });
}

// Moves samples along the line through (cx, cy) by the share k of their offset from it. At 90
// degrees, radius 100 and distance 60, h is 0.6, q is 0.8 and k about 0.6, so the sample moves
// about 36 pixels toward the centre.
void curvature(DisplacementMap& map, std::span<const std::int32_t> a) {
  const double cx = a[1], cy = a[2];
  if (a[3] == 0 || a[4] <= 0) return;
  const double angle = a[3] * kRadiansPerFixedDegree;
  const double s = std::sin(angle), c = std::cos(angle);
  const double radius = a[4];
  fill_cells(map, [&](std::int32_t x, std::int32_t y) {
    const double ddx = x - cx, ddy = y - cy;
    const double d2 = ddx * ddx + ddy * ddy;
    if (d2 == 0 || std::sqrt(d2) >= radius) return DisplacementCell{};
    const double h = std::sqrt(d2) * s / radius;
    if (std::fabs(h) >= 1) return DisplacementCell{};
    const double q = std::sqrt(1 - h * h);
    if (kEpsilon >= q) return DisplacementCell{};
    // Near the rim h tends to s and, for angles under 90 degrees either way, q tends to c, so k
    // fades to 0 and meets the zero cells outside.
    const double k = h * (q - c) / q;
    return cell_of(trunc_to_i64(ddx * -16 * k), trunc_to_i64(ddy * -16 * k));
  });
}

void radial_lens(DisplacementMap& map, std::span<const std::int32_t> a) {
  const double cx = a[1], cy = a[2];
  const std::int32_t strength = a[3];
  if (strength == 0 || a[4] <= 0) return;
  const double radius = a[4];
  // Twice the radius as the 32-bit value it is formed as.
  const double twice = static_cast<std::int32_t>(static_cast<std::uint32_t>(a[4]) * 2u);
  const std::int32_t quotient = 0x40000000 / strength;
  // A greater strength gives a smaller divisor and steeper displacements. Negative strengths and
  // those above 0x20000000 end at 1, the least gradient_from_rows accepts.
  const std::int64_t divisor = quotient < 2 ? 1 : quotient;
  gradient_of(map, divisor, [&](std::int32_t gx, std::int32_t gy) {
    const double d = distance(gx - cx, gy - cy);
    if (d >= radius) return std::int64_t{0};
    return trunc_to_i64(4194304.0 * (1 - std::sin(kPi * d / twice)));
  });
}

void sine(DisplacementMap& map, std::span<const std::int32_t> a) {
  const auto axis = [](std::int32_t period, std::int32_t amplitude) {
    // Period 0 switches the axis off: amplitude 0 over period 1 is a flat wave without a division
    // by zero.
    return period == 0 ? std::pair<double, double>{1, 0} : std::pair<double, double>{period, amplitude};
  };
  const auto [x_period, x_amplitude] = axis(a[1], a[3]);
  const auto [y_period, y_amplitude] = axis(a[4], a[6]);
  const auto x_phase = static_cast<std::uint32_t>(a[2]), y_phase = static_cast<std::uint32_t>(a[5]);
  // With phase 0, period 40 and amplitude 3, position 10 is a quarter wave and gives 48, three
  // pixels. The sum is formed unsigned because it may pass the signed range.
  const auto wave = [](std::uint32_t phase, std::int32_t at, double period, double amplitude) {
    const auto sum = static_cast<std::int32_t>(phase + static_cast<std::uint32_t>(at));
    // The angle in floating point: twice a phase near either end of the 32-bit range does not fit one.
    return trunc_to_i64(std::sin(static_cast<double>(sum) * 2 * kPi / period) * amplitude * 16);
  };
  // The across part follows the row alone and the down part the column alone: one sine per row and one
  // per column, then a pass that only stores.
  if (map.width <= 0 || map.height <= 0) return;
  std::vector<std::int16_t> down(static_cast<std::size_t>(map.width));
  for (std::int32_t x = 0; x < map.width; ++x)
    down[static_cast<std::size_t>(x)] = clamp16(wave(y_phase, x, y_period, y_amplitude));
  for (std::int32_t y = 0; y < map.height; ++y) {
    const std::int16_t across = clamp16(wave(x_phase, y, x_period, x_amplitude));
    DisplacementCell* row = map.cells.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(map.width);
    for (std::int32_t x = 0; x < map.width; ++x) row[x] = {across, down[static_cast<std::size_t>(x)]};
  }
}

// Scales the horizontal offset from the centre by a sine that grows from 0 at the centre to 1 at
// distance r, and lays the result out from source_x.
void radial_warp(DisplacementMap& map, std::span<const std::int32_t> a) {
  const std::int64_t source_x = a[1], source_y = a[2], centre_x = a[3], centre_y = a[4];
  const double r = a[5] + distance(static_cast<double>(source_x - centre_x), static_cast<double>(source_y - centre_y));
  if (!(r > 0)) return;
  const std::int64_t dy = (source_y - centre_y) * 16;
  fill_cells(map, [&](std::int32_t x, std::int32_t y) {
    const double ddx = static_cast<double>(x - centre_x), ddy = static_cast<double>(y - centre_y);
    const double d = distance(ddx, ddy);
    return cell_of(trunc_to_i64((std::sin(d * (kPi / 2) / r) * ddx + static_cast<double>(source_x) - x) * 16), dy);
  });
}

// The count includes the map number in a[0] and is the one bounds check the generators have: sine
// reads up to a[6] and so asks for 7.
struct Pattern {
  std::size_t arguments;
  void (*generate)(DisplacementMap&, std::span<const std::int32_t>);
};
// Indexed by number - 0x10, so the order fixes which call draws what; an added entry also needs
// the range test in generate_vector_map_pattern widened.
constexpr Pattern kPatterns[8] = {{5, affine},    {2, random_pattern}, {6, ripple}, {5, perspective_bend},
                                  {5, curvature}, {5, radial_lens},    {7, sine},   {6, radial_warp}};

template <typename Cell>
void fill_vector_cells(VectorMap& map, Cell cell) {
  for (std::int32_t y = 0; y < map.height; ++y) {
    VectorMapCell* row = map.cells.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(map.width);
    for (std::int32_t x = 0; x < map.width; ++x) row[x] = cell(x, y);
  }
}

// Needs a d other than 0. A part is no longer than its distance, so the result stays within full
// scale: 3 of 5 gives 19660.
std::int16_t direction(double part, double d) { return clamp16(trunc_to_i64(part * kFullScale / d)); }

}  // namespace

void generate_vector_map_pattern(GraphState& graph, std::uint16_t number, std::span<const std::int32_t> arguments) {
  ++graph.effect_map_generation;
  if (number < 0x10 || number > 0x17 || arguments.empty()) return;
  const Pattern& pattern = kPatterns[number - 0x10];
  if (arguments.size() < pattern.arguments) return;
  const auto map = graph.displacement_maps.find(arguments[0]);
  if (map == graph.displacement_maps.end()) return;
  pattern.generate(map->second, arguments);
}

// Has no GraphState and so does not raise effect_map_generation.
void height_field_gradient(DisplacementMap& map, std::span<const std::int64_t> field, std::int64_t divisor) {
  if (map.width < 0 || map.height < 0) return;
  const auto columns = static_cast<std::size_t>(map.width) + 1;
  // A map of 3 x 2 cells takes 4 * 3 = 12 values. The exact match lets the copy below read rows 0
  // to height without a check.
  if (field.size() != columns * (static_cast<std::size_t>(map.height) + 1)) return;
  gradient_from_rows(map, divisor, [&](std::int32_t gy, std::vector<std::int64_t>& row) {
    const auto from = field.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(gy) * columns);
    std::copy(from, from + static_cast<std::ptrdiff_t>(columns), row.begin());
  });
}

void fill_radial_vector_map(GraphState& graph, std::int32_t number, std::int32_t mode, std::int32_t centre_x,
                            std::int32_t centre_y, std::int32_t period) {
  ++graph.effect_map_generation;
  const auto found = graph.vector_maps.find(number);
  if (found == graph.vector_maps.end() || (mode != 0 && mode != 1)) return;
  // The product wraps at 32 bits, and a 0 is replaced so that the remainder below is defined.
  // Period 16 gives 64, so distance 20 has phase 80 % 64 = 16.
  const std::uint32_t wrap = static_cast<std::uint32_t>(period) * 4u;
  const std::uint32_t divisor = wrap == 0 ? 0xFFFFFFFFu : wrap;
  fill_vector_cells(found->second, [&](std::int32_t x, std::int32_t y) {
    const double ddx = static_cast<double>(std::int64_t{x} - centre_x);
    const double ddy = static_cast<double>(std::int64_t{y} - centre_y);
    const double d = distance(ddx, ddy);
    VectorMapCell cell;
    // The centre has no direction, and calling direction there would divide by zero.
    if (d != 0) {
      const std::int16_t a = direction(ddx, d), b = direction(ddy, d);
      cell.vx = mode == 0 ? a : b;
      cell.vy = mode == 0 ? b : a;
    }
    const std::uint32_t phase = saturate_to_u32(std::min(std::max(4 * d, 0.0), 4294967295.0)) % divisor;
    cell.phase = static_cast<std::uint16_t>(phase);
    return cell;
  });
}

void fill_vector_map_coordinates(GraphState& graph, std::int32_t number, std::int32_t mode) {
  ++graph.effect_map_generation;
  const auto found = graph.vector_maps.find(number);
  if (found == graph.vector_maps.end() || mode < 0 || mode > 3) return;
  const bool along_x = mode == 0 || mode == 2;
  const bool by_row = mode == 0 || mode == 3;
  const auto full = static_cast<std::int16_t>(kFullScale);
  fill_vector_cells(found->second, [&](std::int32_t x, std::int32_t y) {
    const auto index = static_cast<std::uint32_t>(by_row ? y : x);
    // Cut to 16 bits, the phase starts again from 0 at index 16384.
    return VectorMapCell{along_x ? full : std::int16_t{0}, along_x ? std::int16_t{0} : full,
                         static_cast<std::uint16_t>(4u * index)};
  });
}

}  // namespace quillmere::app
