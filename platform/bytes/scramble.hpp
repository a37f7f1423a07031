#pragma once
// The two multiply-and-add generators of the game formats. Archives (DSC code-length masks), images
// (CBG weight prefixes) and save data (SDC payloads, configuration slots) must all use these exact
// values: files made by the engine family only decode when every reader agrees on them.

#include <cstdint>

namespace quillmere::platform {

// DSC code-length mask generator: a 24-bit state. Each step multiplies the state (kept to 24 bits),
// yields the top byte of that 24-bit product, then adds the addend to the product (kept to 24 bits).
class DscMaskGenerator {
public:
  static constexpr std::uint32_t kMultiplier = 0x19660D;
  static constexpr std::uint32_t kAddend = 0x6EF35F;
  static constexpr std::uint32_t kMask24 = 0xFFFFFF;

  // seed: the low three bytes of the payload key (a little-endian 24-bit number)
  constexpr explicit DscMaskGenerator(std::uint32_t seed) : state_(seed & kMask24) {}

  constexpr std::uint8_t next() {
    const std::uint32_t product = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(state_) * kMultiplier) & kMask24);
    state_ = (product + kAddend) & kMask24;
    return static_cast<std::uint8_t>(product >> 16);
  }

private:
  std::uint32_t state_;
};

// The 32-bit scrambling generator of CBG prefixes, SDC payloads and configuration slots. Each step
// multiplies the state (low 32 bits kept), yields bits 16..23 of that product, then adds the addend.
// Decoders subtract the yielded byte from each stored byte, encoders add it.
class ScrambleGenerator {
public:
  static constexpr std::uint32_t kMultiplier = 0x41C64E6D;
  static constexpr std::uint32_t kAddend = 0x00003039;

  constexpr explicit ScrambleGenerator(std::uint32_t key) : state_(key) {}

  constexpr std::uint8_t next() {
    const std::uint32_t product = state_ * kMultiplier;
    state_ = product + kAddend;
    return static_cast<std::uint8_t>(product >> 16);
  }

private:
  std::uint32_t state_;
};

}  // namespace quillmere::platform
