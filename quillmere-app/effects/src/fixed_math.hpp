#pragma once
// The conversions the effect arithmetic shares: doubles cut toward zero into integers that saturate
// instead of overflowing (NaN gives 0), the 32-bit wrap the fixed-point steppers add with, and the
// 16-bit clamp of map cells. Pure functions, any thread.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

// Radians per unit of a 16.16 angle in degrees (11796480 = 180 x 65536).
inline constexpr double kRadiansPerFixedDegree = std::numbers::pi / 11796480.0;

// Toward zero; NaN 0; beyond the 64-bit range the nearest end.
[[nodiscard]] inline std::int64_t trunc_to_i64(double value) { return saturating_i64(value); }

// Cut to 64 bits as above, then its low 32 bits: the value a 32-bit stepper starts from.
[[nodiscard]] inline std::uint32_t wrap_to_u32(double value) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(trunc_to_i64(value)));
}

// Toward zero into the signed 32-bit range, saturating; NaN 0.
[[nodiscard]] inline std::int32_t saturate_to_i32(double value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      trunc_to_i64(value), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Toward zero into 0..4294967295, saturating; NaN 0.
[[nodiscard]] inline std::uint32_t saturate_to_u32(double value) { return saturating_u32(value); }

// -32768..32767.
[[nodiscard]] inline std::int16_t clamp16(std::int64_t value) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(value, -32768, 32767));
}

// 0..255.
[[nodiscard]] inline std::uint8_t clamp_channel(std::int64_t value) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
}

}  // namespace quillmere::app
