#pragma once
// The fingerprints scripts take of data: the engine family's rolling hash (its values and state layout
// are handed to scripts as they are) and the MD5 message digest.

#include <array>
#include <cstdint>
#include <span>

namespace quillmere::vm {

// The rolling hash state, kept by scripts as two 32-bit words (`h` first, then the tail word whose bytes
// 0-3 are the four lanes).
struct RollingHash {
  std::uint32_t h = 0;      // h = h * 233 + byte
  std::uint32_t tail = 0;   // lane 0: 8-bit sum of h's low bytes, lane 1: their xor, lane 2: sum of the
                            // input bytes, lane 3: their xor
  friend bool operator==(const RollingHash&, const RollingHash&) = default;
};

// Feeds `bytes` into the state; feeding a buffer in pieces gives the state of one feed of the whole.
[[nodiscard]] RollingHash rolling_hash_step(RollingHash state, std::span<const std::uint8_t> bytes) noexcept;

// The MD5 digest (RFC 1321) of `bytes`.
[[nodiscard]] std::array<std::uint8_t, 16> md5_digest(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace quillmere::vm
