#pragma once
// One slice of the picture in progress: macroblock addressing and modes, motion vectors, coded block
// patterns, coefficients with their inverse quantisation, the inverse DCT and the prediction, written
// into the decoder's current picture.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "na_mpeg2_decoder/src/bitstream.hpp"
#include "na_mpeg2_decoder/src/decoder.hpp"

namespace na_mpeg2 {

// A slice error abandons the rest of its slice; the macroblocks written before it stay.
struct SliceError {
  std::string_view message;
};
using SliceResult = std::expected<void, SliceError>;

// Decodes macroblocks from row `row` (in macroblocks) until the end of the slice or of the picture.
// `payload` is the slice unit after its start code.
SliceResult decode_slice(Mpeg2Decoder& decoder, unsigned row, std::span<const std::uint8_t> payload);

// The quantiser scale of a 5-bit quantiser_scale_code: twice the code, or the non-linear table's value.
int read_quantiser_scale(BitReader& bits, bool q_scale_type);

// One motion vector component: motion_code, motion_residual and the wrap into the range of `f_code`,
// added to `predictor`.
std::expected<int, SliceError> read_motion_vector(BitReader& bits, int f_code, int predictor);

}  // namespace na_mpeg2
