#pragma once
// The separable integer inverse DCT of decoded 8x8 blocks: rows with 11 fractional bits kept, then
// columns, the result clamped to 0..255 and either stored (intra blocks) or added to the prediction.
// Both functions clear the block afterwards, so the next block starts from zeros.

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
// idct_put (`add` false) or idct_add of a block stored column by column: block[x * 8 + y] holds
// coefficient x of row y. That is the order the row pass of the vector paths reads, so they skip a
// transpose of the block; the decoder stores its coefficients so where it has them
// (kTransposedBlocks), and row by row elsewhere.
void idct_transposed(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
// The path idct_transposed takes on this processor, for a caller with many blocks to transform, so
// that each block is one call without the choice.
using BlockTransform = void (*)(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
[[nodiscard]] BlockTransform idct_transposed_path();
#if defined(__SSE2__)
inline constexpr bool kTransposedBlocks = true;
#else
inline constexpr bool kTransposedBlocks = false;
#endif
// MPEG-2's mismatch control over a dequantised block (either order): when the sum of its 64
// coefficients is even, the lowest bit of block[63] is toggled. In SSE2 where there is SSE2 (the
// coefficients' lowest bits folded together in one register), the plain loop elsewhere; the tests
// hold the two equal.
void mismatch_control(std::int16_t* block);
void mismatch_control_scalar(std::int16_t* block);
// Both in plain loops (the path without SSE2); on x86 the two above run both passes in SSE2, and the
// tests hold the two equal.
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
// The same two for blocks stored column by column, as idct_transposed takes them.
void idct_sse2_transposed(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
void idct_avx2_transposed(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
[[nodiscard]] bool idct_avx2_available();
void store_clamped_sse2(const int* values, std::uint8_t* destination, std::ptrdiff_t stride, bool add);
#endif

}  // namespace na_mpeg2
