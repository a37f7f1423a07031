#pragma once
// The conversions of a float coordinate or fraction to a 32-bit integer that the frame loop, the cursor
// motion, the debug lines and the graph's positions share: saturating at the range, NaN as 0, so a wild
// value from a script or the host never becomes undefined behaviour.

#include <cmath>
#include <cstdint>
#include <limits>

namespace quillmere::app {

// Truncated toward zero.
[[nodiscard]] inline std::int32_t saturating_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// Truncated toward zero into the 64-bit range; 2^63 itself is exactly representable, so everything at or
// past it saturates.
[[nodiscard]] inline std::int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Truncated toward zero into 0..4294967295.
[[nodiscard]] inline std::uint32_t saturating_u32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// The low 32 bits of a 64-bit result, as a 32-bit field keeps it.
[[nodiscard]] inline std::int32_t wrapping_i32(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// Rounded half away from zero.
[[nodiscard]] inline std::int32_t rounded_saturating_i32(double value) { return saturating_i32(std::round(value)); }

// Sums of 32-bit fields: wrapping as the fields do, or held at the range.
[[nodiscard]] inline std::int32_t wrapping_add_i32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
[[nodiscard]] inline std::int32_t wrapping_sub_i32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
[[nodiscard]] inline std::int32_t saturating_add_i32(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

}  // namespace quillmere::app
