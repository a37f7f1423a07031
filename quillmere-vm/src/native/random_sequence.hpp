#pragma once
// The Microsoft C runtime's rand(), step for step: the generator the game's random calls and the effects
// that share their sequence draw from. Pure functions on the caller's state word, any thread.

#include <cstdint>

namespace quillmere::vm {

// One step: state = state x 214013 + 2531011 (mod 2^32); the result is bits 16..30 of the new state.
[[nodiscard]] constexpr std::uint32_t rand_step(std::uint32_t& state) {
  state = state * 214013u + 2531011u;
  return (state >> 16) & 0x7FFF;
}

}  // namespace quillmere::vm
