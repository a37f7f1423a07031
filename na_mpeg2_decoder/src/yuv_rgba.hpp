#pragma once
// Decoded pictures to RGBA: ITU-R BT.601 limited range in 8-bit integer arithmetic.

#include <cstdint>
#include <span>
#include <vector>

#include "na_mpeg2_decoder/src/picture.hpp"

namespace na_mpeg2 {

// Writes the visible width x height pixels of `frame`, top row first, as R, G, B, A bytes (A 255).
// `destination` holds at least width x height x 4 bytes; false (nothing written) when it is smaller.
// On x86 the rows are converted 32 pixels at a time in AVX2 where the processor has it (chosen once
// at run time), eight at a time in SSE2 otherwise and for what is left, each giving the plain loops'
// bytes.
bool ycbcr_to_rgba8(const Mpeg2Frame& frame, std::span<std::uint8_t> destination);
// The same in plain loops only (the path without SSE2); the tests hold every path equal to it.
bool ycbcr_to_rgba8_portable(const Mpeg2Frame& frame, std::span<std::uint8_t> destination);

// The conversion by one path: the plain loops, the SSE2 rows, or the AVX2 rows with SSE2 after them.
enum class RgbaPath { kPortable, kSse2, kAvx2 };
// The paths this processor runs, the plain loops first.
[[nodiscard]] std::vector<RgbaPath> rgba_paths();
// ycbcr_to_rgba8 by `path`, which is one of rgba_paths().
bool ycbcr_to_rgba8_by(const Mpeg2Frame& frame, std::span<std::uint8_t> destination, RgbaPath path);

}  // namespace na_mpeg2
