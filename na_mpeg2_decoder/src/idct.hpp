#pragma once
// The separable integer inverse DCT of decoded 8x8 blocks: rows with 11 fractional bits kept, then
// columns, the result clamped to 0..255 and either stored (intra blocks) or added to the prediction.
// Both functions clear the block afterwards, so the next block starts from zeros.

#include <array>
#include <cstddef>
#include <cstdint>

namespace na_mpeg2 {

// `block` holds 64 coefficients in raster order (row by row); `destination` is the 8x8 area's first
// pixel, rows `stride` bytes apart.
void idct_put(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride);
void idct_add(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride);
// Either of the two for a block whose only non-zero coefficients are block[0] and block[63] (a DC
// term alone once mismatch control has toggled the last one, most blocks of flat pictures), in a
// fraction of the operations and with the same result; clears both.
void idct_dc_last(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
// The orders a decoder can store a block's coefficients in, so that the vector transforms read them
// without rearranging: where coefficient x of row y (raster position y * 8 + x) goes.
// Column by column, the order the SSE2 row pass reads (eight 16-bit lanes, one row each):
constexpr std::uint8_t transposed_position(int raster) { return static_cast<std::uint8_t>((raster & 7) * 8 + (raster >> 3)); }
// In pairs, the order the AVX2 row pass reads: four runs of 16, coefficients 0 and 4, 2 and 6, 1 and 3,
// 5 and 7 of each row, row y's pair at 2y. Position 0 and 63 stay where they are in every order.
constexpr std::uint8_t paired_position(int raster) {
  const int x = raster & 7, y = raster >> 3;
  constexpr int kRun[8] = {0, 2, 1, 2, 0, 3, 1, 3};     // which pair holds coefficient x
  constexpr int kSecond[8] = {0, 0, 0, 1, 1, 0, 1, 1};  // its place in the pair
  return static_cast<std::uint8_t>(kRun[x] * 16 + 2 * y + kSecond[x]);
}

// idct_put (`add` false) or idct_add of a block in one of those orders.
using BlockTransform = void (*)(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
// The order and the transform of the widest path this processor has (in pairs for AVX2, column by
// column for SSE2, row by row with the plain loops elsewhere), chosen once: the decoder stores every
// block so and transforms it with one call.
struct BlockLayout {
  std::array<std::uint8_t, 64> positions;  // of each raster position
  BlockTransform transform;
  BlockTransform mismatch_transform;  // mismatch_control of the block, then `transform`
};
[[nodiscard]] const BlockLayout& decoder_block_layout();
// MPEG-2's mismatch control over a dequantised block (either order): when the sum of its 64
// coefficients is even, the lowest bit of block[63] is toggled. In SSE2 where there is SSE2 (the
// coefficients' lowest bits folded together in one register), the plain loop elsewhere; the tests
// hold the two equal.
void mismatch_control(std::int16_t* block);
void mismatch_control_scalar(std::int16_t* block);
// idct_put and idct_add in plain loops (the path without SSE2); on x86 those two run both passes in
// SSE2, and the tests hold them equal.
void idct_portable(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add);

// The last step of both: 64 results (row by row) clamped to 0..255 and stored, or added to the
// pixels and clamped. The portable loop, and on x86 the SSE2 one the functions above use; the tests
// hold them equal.
void store_clamped_scalar(const int* values, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
#if defined(__SSE2__)
// The two passes of the full transform in SSE2, and in AVX2 (both halves of each pass in one register)
// where the processor has it, chosen once at run time; idct_put and idct_add use the wider one when
// it is there. The tests hold each equal to the plain loops.
void idct_sse2(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
void idct_avx2(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
// The SSE2 transform of a block stored column by column, and the AVX2 one of a block stored in pairs.
void idct_sse2_transposed(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
void idct_avx2_paired(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
// idct_avx2_paired after mismatch control, worked out on the registers the transform loads.
void idct_avx2_paired_mismatch(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
[[nodiscard]] bool idct_avx2_available();
void store_clamped_sse2(const int* values, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
#endif

}  // namespace na_mpeg2
