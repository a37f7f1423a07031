#pragma once
// Test support: bytes as "0A 1B ..." for assertion messages.

#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

namespace quillmere::testing {

inline std::string hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (std::uint8_t x : bytes) fmt::format_to(std::back_inserter(s), "{:02X} ", x);
  return s;
}

}  // namespace quillmere::testing
