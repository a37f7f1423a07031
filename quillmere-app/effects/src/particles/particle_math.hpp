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

// The record under `key`, none when the map has none.
template <typename Map>
[[nodiscard]] const typename Map::mapped_type* find_in(const Map& map, const typename Map::key_type& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace quillmere::app
