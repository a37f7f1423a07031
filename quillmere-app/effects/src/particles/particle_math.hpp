#pragma once
// The 32-bit integer arithmetic of the particle fields (products wrap as the fields do and a division by
// -1 of the smallest value wraps instead of trapping) and the lookup of a bank or style record. Pure
// functions, any thread.

#include <cstdint>
#include <limits>

namespace quillmere::app {

[[nodiscard]] constexpr std::int32_t wrapping_mul_i32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// Truncating toward zero; the caller rules out a zero divisor.
[[nodiscard]] constexpr std::int32_t truncating_div_i32(std::int32_t a, std::int32_t b) {
  if (b == -1) return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(a));
  return a / b;
}

// The absolute value, the smallest value staying itself.
[[nodiscard]] constexpr std::int32_t wrapping_abs_i32(std::int32_t a) {
  return a < 0 ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(a)) : a;
}

// A spread given in 16.16 as a 24.8 magnitude: |a| >> 8, exact for the smallest value too.
[[nodiscard]] constexpr std::int32_t magnitude_shift8(std::int32_t a) {
  const std::uint32_t magnitude = a < 0 ? 0u - static_cast<std::uint32_t>(a) : static_cast<std::uint32_t>(a);
  return static_cast<std::int32_t>(magnitude >> 8);
}

// An object-pattern number 0..63, read unsigned as the calls check it.
[[nodiscard]] constexpr bool is_particle_bank(std::int32_t bank) { return static_cast<std::uint32_t>(bank) < 64; }

// The record under `key`, none when the map has none.
template <typename Map>
[[nodiscard]] const typename Map::mapped_type* find_in(const Map& map, const typename Map::key_type& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace quillmere::app
