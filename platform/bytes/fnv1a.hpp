#pragma once
// The 64-bit FNV-1a digest: each byte is XORed in, then the state is multiplied by the prime. Used
// where a document promises this exact digest to the host.

#include <cstdint>
#include <span>
#include <string_view>

namespace quillmere::platform::bytes {

class Fnv1a64 {
public:
  static constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
  static constexpr std::uint64_t kPrime = 0x100000001b3ull;

  constexpr void add_byte(std::uint8_t byte) noexcept {
    state_ ^= byte;
    state_ *= kPrime;
  }
  constexpr void add(std::string_view bytes) noexcept {
    for (char c : bytes) add_byte(static_cast<std::uint8_t>(c));
  }
  constexpr void add(std::span<const std::uint8_t> bytes) noexcept {
    for (std::uint8_t b : bytes) add_byte(b);
  }
  // The four bytes of `value`, little-endian.
  constexpr void add_u32_le(std::uint32_t value) noexcept {
    for (int shift = 0; shift < 32; shift += 8) add_byte(static_cast<std::uint8_t>(value >> shift));
  }
  [[nodiscard]] constexpr std::uint64_t value() const noexcept { return state_; }

private:
  std::uint64_t state_ = kOffsetBasis;
};

}  // namespace quillmere::platform::bytes
