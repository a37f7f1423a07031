#include "quillmere-app/graph/src/kernels/concentrate.hpp"

#include <algorithm>
#include <array>

#include "platform/bytes/checked.hpp"

namespace quillmere::app {

namespace {

// The colour factor of each 7-bit code (the code byte without bit 7), 128 = full weight.
using ConcentrateFactors = std::array<std::uint32_t, 128>;

ConcentrateFactors concentrate_factors(std::uint32_t attenuation) {
  ConcentrateFactors factors{};
  const std::uint32_t keep = 256 - std::min<std::uint32_t>(attenuation, 256);
  for (std::uint32_t i = 0; i < 128; ++i) factors[i] = ((128 - i) * keep) >> 8;
  return factors;
}

// Adds the source pixel's colour with the code byte's factor to the target pixel at `at`; a code with
// bit 7 set, or a target not wholly inside the buffer, adds nothing.
inline void concentrate_add(std::span<std::uint8_t> destination, std::int64_t at, std::uint32_t code,
                            const std::uint8_t* colour, const ConcentrateFactors& factors) {
  if ((code & 0x80) != 0 || at < 0 || !platform::range_fits(static_cast<std::uint64_t>(at), 4, destination.size()))
    return;
  const std::uint32_t m = factors[code & 0x7F];
  std::uint8_t* d = destination.data() + at;
  for (int c = 0; c < 3; ++c) {
    const std::uint32_t add = std::min<std::uint32_t>((colour[c] * m) >> 7, 255);
    d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(d[c] + add, 255));
  }
}

}  // namespace

void concentrate(KernelRows destination, const KernelView& source, std::uint32_t cy, std::uint32_t cx,
                 std::uint32_t attenuation) {
  const ConcentrateFactors factors = concentrate_factors(attenuation);
  const std::uint32_t w = source.width;
  const std::uint32_t h = source.height;
  // The row length in the placement is a signed 16-bit number; the row below is a whole row further.
  const std::int64_t pitch = static_cast<std::int16_t>(static_cast<std::uint16_t>(destination.stride));
  const std::int64_t below = destination.stride;
  const std::uint32_t x_origin = ((w - 1) * cx) >> 1;
  const std::uint32_t y_origin = ((h - 1) * cy) >> 1;
  const std::uint32_t x_step = 0x10000 - cx;
  const std::uint32_t y_step = 0x10000 - cy;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t Y = y_origin + y * y_step;
    const std::uint32_t fy = (Y & 0xFFFF) >> 9;
    const std::int64_t row = std::int64_t{Y >> 16} * pitch;
    const std::uint64_t from_row = std::uint64_t{y} * source.stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint64_t from = from_row + std::uint64_t{x} * 4;
      if (!platform::range_fits(from, 4, source.pixels.size())) continue;
      const std::uint8_t* colour = source.pixels.data() + from;
      const std::uint32_t X = x_origin + x * x_step;
      const std::uint32_t fx = (X & 0xFFFF) >> 9;
      const std::uint32_t w00 = ((128 - fx) * (128 - fy)) >> 7;
      const std::uint32_t w10 = (fx * (128 - fy)) >> 7;
      const std::uint32_t w01 = ((128 - fx) * fy) >> 7;
      const std::uint32_t w11 = (fx * fy) >> 7;
      // The two weights of a pair are limited together, as one 32-bit value.
      const std::uint32_t q0 = (0x8080 - std::min<std::uint32_t>(w00 + 65536 * w10, 0x7FFF)) & 0xFFFF;
      const std::uint32_t q1 = (0x8080 - std::min<std::uint32_t>(w01 + 65536 * w11, 0x7FFF)) & 0xFFFF;
      const std::uint32_t b2 = q1 & 0xFF;
      const std::int64_t base = row + std::int64_t{X >> 16} * 4;
      concentrate_add(destination.pixels, base, q0 & 0xFF, colour, factors);
      concentrate_add(destination.pixels, base + 4, q0 >> 8, colour, factors);
      concentrate_add(destination.pixels, base + below, b2, colour, factors);
      concentrate_add(destination.pixels, (b2 & 0x80) == 0 ? base + below + 4 : base + 4, q1 >> 8, colour, factors);
    }
  }
}

}  // namespace quillmere::app
