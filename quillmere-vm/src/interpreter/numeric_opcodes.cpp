/*
 * Runs one arithmetic instruction on a VM thread: operands come off the value stack, last pushed
 * first, and the result is pushed back or written to VM memory. exec_numeric_opcode picks the arm,
 * and the arms share the conversion helpers that settle rounding and overflow. A byte that is not
 * served is rejected before anything is popped. The arms that work in memory read all their source
 * operands before the first write, so a destination may overlap a source. When such a read or
 * write fails, the operands are already gone from the stack and nothing is pushed.
 */
#include "quillmere-vm/src/interpreter/numeric_opcodes.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/data/vm_memory_readers.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"

namespace quillmere::vm {

namespace {

// Radians per 16.16 degree: pi / (180 * 65536), the constant the games' code used.
constexpr double kRadiansPerFixedDegree = 2.663161090079238e-7;
// Degrees per radian, as the games' code wrote it.
constexpr double kDegreesPerRadian = 57.29577951308232;
// A power of two, so dividing a float by it is exact here; precision is lost only when the 32-bit
// integer is first converted to float.
constexpr float kFixedOne = 65536.0f;

using Vec4 = std::array<std::int32_t, 4>;

// Wrapping 32-bit arithmetic without signed overflow in C++.
std::int32_t wrap32(std::uint32_t v) noexcept { return static_cast<std::int32_t>(v); }
// Keeps the low 32 bits by way of the unsigned type: 0x100000005 gives 5.
std::int32_t wrap32(std::int64_t v) noexcept { return static_cast<std::int32_t>(static_cast<std::uint64_t>(v)); }

// The low 32 bits of (a * b) >> 16 with a 64-bit product (16.16 multiply).
std::int32_t fixed_product(std::int32_t a, std::int32_t b) noexcept {
  // 1.5 * 2.0 is 98304 * 131072 = 12884901888, and the shift leaves 196608, which is 3.0. The
  // shift rounds toward minus infinity, so -1 times 1 gives -1, not 0.
  return wrap32((std::int64_t{a} * std::int64_t{b}) >> 16);
}

// (a / 65536) / (b / 65536) in single precision, as 16.16; b != 0.
std::int32_t fixed_quotient(std::int32_t a, std::int32_t b) noexcept {
  // A float holds 24 significant bits, so an operand beyond 2^24 may lose its lowest bits:
  // 16777217 becomes 16777216.
  const float left = static_cast<float>(a) / kFixedOne;
  const float right = static_cast<float>(b) / kFixedOne;
  return to_fixed_snapped(left / right);
}

// w * (e - s) + s in single precision with w clamped to [0, 1]; the multiply and the add are rounded
// separately (the games' code did not fuse them).
float lerp_single(float s, float e, float w) noexcept {
  // fmax returns the operand that is a number, so a NaN weight would become 0.
  w = std::fmin(std::fmax(w, 0.0f), 1.0f);
  // Because e - s is rounded first, a weight of 1 need not give exactly e: with s = 100000000 and
  // e = 1 the difference rounds to -100000000 and the result is 0.
  const float product = w * (e - s);
  return product + s;
}

[[gnu::cold]] std::unexpected<VmError> unsupported(std::uint8_t opcode) {
  return std::unexpected(VmError::unsupported_instruction(opcode));
}

// Stores the lanes in ascending order and stops at the first one that fails, so the caller must
// have finished reading its sources.
std::expected<void, VmError> write_vec4(VmThread& thread, std::uint32_t address, const Vec4& lanes) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto written = write_vm_int(thread, address + 4 * i, 2, static_cast<std::uint32_t>(lanes[i]));
    if (!written) return written;
  }
  return {};
}

// Resolves all eight bytes before loading, so a qword that is only partly readable fails as a
// whole. The load uses the resolved start, not the raw address.
std::expected<std::int64_t, VmError> read_qword(const VmThread& thread, std::uint32_t address) {
  auto range = resolve_vm_range(thread, address, 8);
  if (!range) return std::unexpected(std::move(range).error());
  return platform::load_le<std::int64_t>(thread.memory.data() + range->start);
}

// The default arm divides, so callers must pass only the four lane-wise opcodes. A zero divisor
// zeroes its own lane and leaves the others unaffected.
std::int32_t vec4_lane_op(std::uint8_t opcode, std::int32_t a, std::int32_t b) noexcept {
  switch (opcode) {
    case kOpVec4Add: return wrap32(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
    case kOpVec4Sub: return wrap32(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
    case kOpVec4Mul: return fixed_product(a, b);
    default: return b == 0 ? 0 : fixed_quotient(a, b);  // kOpVec4Div
  }
}

}  // namespace

// --- Conversions ---

std::int32_t to_fixed_snapped(float x) noexcept {
  const float scaled = std::nearbyint(x * kFixedOne);  // the default rounding mode: nearest, ties to even
  // Stays in place for NaN and out-of-range input. Its low 16 bits are zero, so the snapping below
  // does not alter it.
  std::uint32_t result = 0x80000000u;
  // The upper bound is exclusive because 2^31 does not fit in an int32, and converting it would be
  // undefined behaviour.
  if (scaled >= -2147483648.0f && scaled < 2147483648.0f)  // false for NaN
    result = static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled));
  const std::uint32_t fraction = result & 0xFFFFu;
  // The fraction is taken from the two's-complement bits, so negative values snap the same way: -1
  // is 0xFFFFFFFF, its fraction 65535 rounds up, and the unsigned sum wraps to 0. Values from -63
  // to 63 all become 0, while 64 and -64 are kept.
  if (fraction >= 65473u) result = (result & 0xFFFF0000u) + 0x10000u;  // wraps like the 32-bit original
  else if (fraction < 64u) result &= 0xFFFF0000u;
  return static_cast<std::int32_t>(result);
}

std::int32_t saturating_truncate(double x) noexcept {
  // NaN must be caught first: both range comparisons are false for it, and it would reach the
  // cast, which is undefined for NaN.
  if (std::isnan(x)) return 0;
  if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(x);
}

// Halves go upward, not away from zero: 2.5 gives 3 and -2.5 gives -2.
std::int32_t saturating_round(double x) noexcept { return saturating_truncate(std::floor(x + 0.5)); }

// Works on unsigned copies because signed overflow is undefined. Division truncates toward zero,
// so -7 / 2 is -3 and -7 mod 2 is -1. Any byte other than the first four is treated as mod, so the
// caller must check the range.
std::int64_t qword_arith(std::uint8_t opcode, std::int64_t left, std::int64_t right) noexcept {
  const auto l = static_cast<std::uint64_t>(left);
  const auto r = static_cast<std::uint64_t>(right);
  switch (opcode) {
    case kOpQwordAdd: return static_cast<std::int64_t>(l + r);
    case kOpQwordSub: return static_cast<std::int64_t>(l - r);
    case kOpQwordMul: return static_cast<std::int64_t>(l * r);
    case kOpQwordDiv:
      if (right == 0) return -1;
      if (right == -1) return static_cast<std::int64_t>(0 - l);  // -2^63 / -1 stays -2^63
      return left / right;
    default:  // kOpQwordMod
      if (right == 0) return -1;
      // The remainder is 0 for any left operand; computing -2^63 % -1 directly would be undefined,
      // as the matching quotient overflows.
      if (right == -1) return 0;
      return left % right;
  }
}

// --- The arms ---

void exec_ternary(VmThread& thread) {
  // Both candidates are popped whatever the condition, so three values always become one.
  VmValue if_false = pop_value(thread);
  VmValue if_true = pop_value(thread);
  const std::int32_t condition = pop_int(thread);
  push_value(thread, condition != 0 ? std::move(if_true) : std::move(if_false));
}

// The 64-bit product keeps intermediate results that 32 bits would lose: 100000 * 100000 / 1000
// gives 10000000. The quotient truncates toward zero, and one too large for 32 bits wraps: 65536 *
// 65536 / 1 gives 0.
void exec_muldiv(VmThread& thread) {
  const std::int32_t d = pop_int(thread);
  const std::int32_t m = pop_int(thread);
  const std::int32_t a = pop_int(thread);
  if (d == 0) return push_int(thread, -1);
  // |a * m| <= 2^62, so neither the product nor the quotient can overflow.
  push_int(thread, wrap32((std::int64_t{a} * std::int64_t{m}) / std::int64_t{d}));
}

// atan2 returns -180 to 180 degrees, and negative angles are moved up by a full turn: x = 0, y =
// -1 gives -90, then 270, pushed as 17694720. Truncation, unlike rounding, keeps an angle just
// under 360 from becoming 360.
void exec_atan2(VmThread& thread) {
  const std::int32_t y = pop_int(thread);
  const std::int32_t x = pop_int(thread);
  double degrees = std::atan2(static_cast<double>(y), static_cast<double>(x)) * kDegreesPerRadian;
  if (degrees < 0.0) degrees += 360.0;
  push_int(thread, saturating_truncate(degrees * 65536.0));
}

// Takes plain integers: 3, 4, 12 gives 13, and 1, 1, 1 gives 1 because the root is truncated. The
// longest vectors exceed the 32-bit range and are clamped to 2147483647.
void exec_vec3_length(VmThread& thread) {
  const double z = pop_int(thread);
  const double y = pop_int(thread);
  const double x = pop_int(thread);
  // The games' code fused these two steps; each sum is rounded once.
  double s = z * z;
  s = std::fma(y, y, s);
  s = std::fma(x, x, s);
  push_int(thread, saturating_truncate(std::sqrt(s)));
}

std::expected<void, VmError> exec_sin_cos(VmThread& thread, std::uint8_t opcode) {
  if (opcode != kOpSin && opcode != kOpCos) return unsupported(opcode);
  const double angle = static_cast<double>(pop_int(thread)) * kRadiansPerFixedDegree;
  const double v = opcode == kOpSin ? std::sin(angle) : std::cos(angle);
  // Truncated toward zero with no snapping to whole numbers. For 90 degrees (5898240) sin gives
  // 65536, and the tiny nonzero cosine becomes 0.
  push_int(thread, saturating_truncate(v * 65536.0));
  return {};
}

// Turns the vector about x, then y, then z, each step working on the output of the one before, so
// the order cannot be changed. The components keep the scale they came in: (100, 0, 0) with az at
// 90 degrees becomes (0, 100, 0).
std::expected<void, VmError> exec_vec3_rotate(VmThread& thread, std::uint8_t opcode) {
  if (opcode != kOpVec3Rotate) return unsupported(opcode);
  const std::int32_t az = pop_int(thread);
  const std::int32_t ay = pop_int(thread);
  const std::int32_t ax = pop_int(thread);
  const auto src = static_cast<std::uint32_t>(pop_int(thread));
  const auto dst = static_cast<std::uint32_t>(pop_int(thread));

  std::array<double, 3> v{};
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto lane = load_vm_value(thread, src + 4 * i, 2);
    if (!lane) return std::unexpected(std::move(lane).error());
    v[i] = static_cast<double>(static_cast<std::int32_t>(lane->int_view()));
  }
  const auto [x, y, z] = v;

  // About x: y and z mix, x is untouched.
  const double a1 = static_cast<double>(ax) * kRadiansPerFixedDegree;
  const double s1 = std::sin(a1), c1 = std::cos(a1);
  const double y1 = c1 * y - s1 * z;
  const double z1 = s1 * y + c1 * z;

  // About y: uses z1 from the first turn, and a positive quarter turn carries +z to +x. z2 is
  // final here.
  const double a2 = static_cast<double>(ay) * kRadiansPerFixedDegree;
  const double s2 = std::sin(a2), c2 = std::cos(a2);
  const double x1 = c2 * x + s2 * z1;
  const double z2 = c2 * z1 - s2 * x;

  // About z: combines x1 and y1 from the two earlier turns.
  const double a3 = static_cast<double>(az) * kRadiansPerFixedDegree;
  const double s3 = std::sin(a3), c3 = std::cos(a3);
  const double x2 = c3 * x1 - s3 * y1;
  const double y2 = s3 * x1 + c3 * y1;

  const std::array<double, 3> out{x2, y2, z2};
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Rounding absorbs floating-point error: a component computed as 99.9999999 is stored as 100,
    // where truncation would give 99.
    auto stored = store_vm_value(thread, dst + 4 * i, 2, VmValue::Int(saturating_round(out[i])));
    if (!stored) return stored;
  }
  return {};
}

std::expected<void, VmError> exec_lerp_pow(VmThread& thread, std::uint8_t opcode) {
  switch (opcode) {
    case kOpLerpRatio: {
      const std::int32_t d = pop_int(thread);
      const std::int32_t n = pop_int(thread);
      const std::int32_t e = pop_int(thread);
      const std::int32_t s = pop_int(thread);
      // A zero denominator gives weight 0, so the result is the start value.
      const float w = d == 0 ? 0.0f : static_cast<float>(n) / static_cast<float>(d);
      // The endpoints are plain integers but the result is 16.16: s = 0, e = 10, n = 1, d = 4
      // gives 2.5, pushed as 163840. A result of 32768 or more does not fit and comes out as
      // 0x80000000.
      push_int(thread, to_fixed_snapped(lerp_single(static_cast<float>(s), static_cast<float>(e), w)));
      return {};
    }
    case kOpLerpFixed: {
      // Here the weight and both endpoints are 16.16. A weight outside 0 to 1 is clamped in
      // lerp_single, so it does not extrapolate.
      const float t = static_cast<float>(pop_int(thread)) / kFixedOne;
      const float e = static_cast<float>(pop_int(thread)) / kFixedOne;
      const float s = static_cast<float>(pop_int(thread)) / kFixedOne;
      push_int(thread, to_fixed_snapped(lerp_single(s, e, t)));
      return {};
    }
    case kOpFixedPow: {
      const float x = static_cast<float>(pop_int(thread)) / kFixedOne;
      const float b = static_cast<float>(pop_int(thread)) / kFixedOne;
      // The exponent is on top of the stack, the base below it: 2.0 to the power 0.5 gives 92682.
      // A negative base with a fractional exponent yields NaN, which to_fixed_snapped turns into
      // 0x80000000.
      const double p = std::pow(static_cast<double>(b), static_cast<double>(x));
      push_int(thread, to_fixed_snapped(static_cast<float>(p)));
      return {};
    }
    default: return unsupported(opcode);
  }
}

std::expected<void, VmError> exec_qword_op(VmThread& thread, std::uint8_t opcode) {
  // Relies on the five qword opcodes having consecutive values.
  if (opcode < kOpQwordAdd || opcode > kOpQwordMod) return unsupported(opcode);
  const auto pb = static_cast<std::uint32_t>(pop_int(thread));
  const auto pa = static_cast<std::uint32_t>(pop_int(thread));
  const auto dst = static_cast<std::uint32_t>(pop_int(thread));
  // The right operand is read first, so if both addresses are bad, the error reported is the one
  // for pb.
  auto right = read_qword(thread, pb);
  if (!right) return std::unexpected(std::move(right).error());
  auto left = read_qword(thread, pa);
  if (!left) return std::unexpected(std::move(left).error());
  const std::int64_t result = qword_arith(opcode, *left, *right);
  // All eight destination bytes are resolved before the store, so a failure here leaves memory
  // unchanged.
  auto range = resolve_memory_range(thread, dst, 8);
  if (!range) return std::unexpected(std::move(range).error());
  platform::store_le<std::int64_t>(vm_memory_window_slice(thread, range->start, range->end).data(), result);
  note_vm_write(thread, dst, 8);
  return {};
}

std::expected<void, VmError> exec_fixed_muldiv(VmThread& thread, std::uint8_t opcode) {
  if (opcode != kOpFixedMul && opcode != kOpFixedDiv) return unsupported(opcode);
  const std::int32_t b = pop_int(thread);
  const std::int32_t a = pop_int(thread);
  // The two differ in rounding: the product is exact apart from the bits shifted out, while the
  // quotient goes through float and is snapped. 65599 times 1.0 stays 65599, but 65599 divided by
  // 1.0 gives 65536.
  if (opcode == kOpFixedMul) push_int(thread, fixed_product(a, b));
  else push_int(thread, b == 0 ? 0 : fixed_quotient(a, b));
  return {};
}

std::expected<void, VmError> exec_vec4_op(VmThread& thread, std::uint8_t opcode) {
  switch (opcode) {
    case kOpVec4Add:
    case kOpVec4Sub:
    case kOpVec4Mul:
    case kOpVec4Div: {
      const auto pb = static_cast<std::uint32_t>(pop_int(thread));
      const auto pa = static_cast<std::uint32_t>(pop_int(thread));
      const auto dst = static_cast<std::uint32_t>(pop_int(thread));
      auto a = read_vm_vec4(thread, pa);
      if (!a) return std::unexpected(std::move(a).error());
      auto b = read_vm_vec4(thread, pb);
      if (!b) return std::unexpected(std::move(b).error());
      Vec4 out{};
      for (std::size_t i = 0; i < 4; ++i) out[i] = vec4_lane_op(opcode, (*a)[i], (*b)[i]);
      return write_vec4(thread, dst, out);
    }
    case kOpVec3Normalize: {
      const auto src = static_cast<std::uint32_t>(pop_int(thread));
      const auto dst = static_cast<std::uint32_t>(pop_int(thread));
      auto v = read_vm_vec4(thread, src);  // w is read (and must be readable) but not used
      if (!v) return std::unexpected(std::move(v).error());
      const float x = static_cast<float>((*v)[0]) / kFixedOne;
      const float y = static_cast<float>((*v)[1]) / kFixedOne;
      const float z = static_cast<float>((*v)[2]) / kFixedOne;
      // The games' code summed in this order, each step rounded to single precision.
      const float t = y * y + z * z + x * x;
      Vec4 out{};
      // A zero vector skips the division and stores four zeros. Otherwise the fourth lane receives
      // t * k, the length of the input: (3.0, 4.0, 0) gives 39322, 52429, 0 and 327680, which is
      // 5.0.
      if (t > 0.0f) {
        const float k = 1.0f / std::sqrt(t);
        out = {to_fixed_snapped(x * k), to_fixed_snapped(y * k), to_fixed_snapped(z * k), to_fixed_snapped(t * k)};
      }
      return write_vec4(thread, dst, out);
    }
    case kOpVec4Scale:
    case kOpVec4DivScalar: {
      const std::int32_t s = pop_int(thread);
      const auto src = static_cast<std::uint32_t>(pop_int(thread));
      const auto dst = static_cast<std::uint32_t>(pop_int(thread));
      auto v = read_vm_vec4(thread, src);
      if (!v) return std::unexpected(std::move(v).error());
      // Starts as zeros, so dividing by a zero scalar still writes a zero vector to dst.
      Vec4 out{};
      if (opcode == kOpVec4Scale) {
        for (std::size_t i = 0; i < 4; ++i) out[i] = fixed_product((*v)[i], s);
      } else if (s != 0) {
        for (std::size_t i = 0; i < 4; ++i) out[i] = fixed_quotient((*v)[i], s);
      }
      return write_vec4(thread, dst, out);
    }
    // Also catches a byte that is_numeric_opcode might come to accept before it has a case of its
    // own, since the dispatcher sends such bytes here.
    default: return unsupported(opcode);
  }
}

bool is_numeric_opcode(std::uint8_t opcode) noexcept {
  if (opcode < 0x40 || opcode > 0x5F) return false;
  // Excludes the gaps in the range. exec_numeric_opcode depends on this test, so it must agree
  // with the cases there.
  return opcode != 0x41 && !(opcode >= 0x4A && opcode <= 0x4F) && opcode != 0x5C;
}

std::expected<void, VmError> exec_numeric_opcode(VmThread& thread, std::uint8_t opcode) {
  switch (opcode) {
    case kOpTernary: exec_ternary(thread); return {};
    case kOpMulDiv: exec_muldiv(thread); return {};
    case kOpAtan2: exec_atan2(thread); return {};
    case kOpVec3Length: exec_vec3_length(thread); return {};
    case kOpVec3Rotate: return exec_vec3_rotate(thread, opcode);
    case kOpLerpRatio:
    case kOpLerpFixed:
    case kOpFixedPow: return exec_lerp_pow(thread, opcode);
    case kOpSin:
    case kOpCos: return exec_sin_cos(thread, opcode);
    case kOpFixedMul:
    case kOpFixedDiv: return exec_fixed_muldiv(thread, opcode);
    default:
      if (opcode >= kOpQwordAdd && opcode <= kOpQwordMod) return exec_qword_op(thread, opcode);
      // By now the other families have been taken out, so the bytes that still pass the test are
      // the seven vector opcodes in memory.
      if (is_numeric_opcode(opcode)) return exec_vec4_op(thread, opcode);
      return unsupported(opcode);
  }
}

}  // namespace quillmere::vm
