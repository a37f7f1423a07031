#pragma once
// Decoded pictures to RGBA: ITU-R BT.601 limited range in 8-bit integer arithmetic.

#include <cstdint>
#include <span>

#include "na_mpeg2_decoder/src/picture.hpp"

namespace na_mpeg2 {

// Writes the visible width x height pixels of `frame`, top row first, as R, G, B, A bytes (A 255).
// `destination` holds at least width x height x 4 bytes; false (nothing written) when it is smaller.
// On x86 the rows are converted eight pixels at a time in SSE2, with the same integers.
bool ycbcr_to_rgba8(const Mpeg2Frame& frame, std::span<std::uint8_t> destination);
// The same in plain loops only (the path without SSE2); the tests hold the two equal.
bool ycbcr_to_rgba8_portable(const Mpeg2Frame& frame, std::span<std::uint8_t> destination);

}  // namespace na_mpeg2
