#include "quillmere-image/src/cbg_v2_wide.hpp"

// The eight-lane helpers are forced inline into the AVX2 function, so no 256-bit value ever crosses a
// call built for the baseline instruction set; GCC warns about the helpers' signatures regardless.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cstring>

#include "quillmere-image/src/cbg_v2_lanes.hpp"

namespace quillmere::image {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// One lane per row or per column of a block: a block is eight of these.
using Lanes8 = float __attribute__((vector_size(32)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));
using Words8 = std::uint32_t __attribute__((vector_size(32)));

// Transposes eight vectors of eight lanes in place: lane c of m[r] goes to lane r of m[c]. Pairs
// interleave within each 128-bit half, then quadruples, then the halves swap.
template <typename V>
[[gnu::always_inline]] inline void transpose8(V* m) {
  V t[8], u[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = __builtin_shufflevector(m[2 * i], m[2 * i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[2 * i + 1] = __builtin_shufflevector(m[2 * i], m[2 * i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i)
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
      u[4 * i + 2 * k] = __builtin_shufflevector(t[4 * i + k], t[4 * i + 2 + k], 0, 1, 8, 9, 4, 5, 12, 13);
      u[4 * i + 2 * k + 1] = __builtin_shufflevector(t[4 * i + k], t[4 * i + 2 + k], 2, 3, 10, 11, 6, 7, 14, 15);
    }
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) {
    m[r] = __builtin_shufflevector(u[r], u[r + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    m[r + 4] = __builtin_shufflevector(u[r], u[r + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// The samples (0..255, as floats) of one component's block, transposed: lane r of out[k] is the
// sample at row r, column k. The column pass runs with lane = column, the row pass with lane = row,
// as the portable path does; only the final transpose is left to the pixel words. A block past the
// coefficients reads as 0, a block with only its DC coefficient is that one sample everywhere.
[[gnu::always_inline]] inline void block_samples(const float* table, std::span<const std::int16_t> coefficients,
                                                 std::size_t block_start, Lanes8* out) {
  if (block_start + 63 >= coefficients.size()) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) out[k] = Lanes8{};
    return;
  }
  const std::int16_t* in = coefficients.data() + block_start;
  cbg_lanes::CoefficientRow rows[8];
  if (cbg_lanes::load_block_rows(in, rows)) {
    const Lanes8 fill = Lanes8{} + static_cast<float>(cbg_idct_sample(static_cast<float>(in[0]) * table[0]));
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) out[k] = fill;
    return;
  }
  Lanes8 m[8], columns[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    Lanes8 scale;
    std::memcpy(&scale, table + 8 * r, sizeof scale);
    m[r] = __builtin_convertvector(__builtin_convertvector(rows[r], Ints8), Lanes8) * scale;
  }
  cbg_lanes::idct_pass(m, columns);
  transpose8(columns);
  cbg_lanes::idct_pass(columns, m);
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) out[k] = __builtin_convertvector(cbg_lanes::sample_lanes(m[k]), Lanes8);
}

__attribute__((target("avx2"))) void convert_strip_avx2(const CbgV2Decoder& decoder,
                                                        std::span<const std::int16_t> coefficients, bool colour,
                                                        std::size_t rows, std::size_t width, std::uint8_t* pixels) {
  const std::size_t bc = decoder.padded_width / 8;
  const float* luma = decoder.dequant.data();
  const float* chroma = luma + 64;
  for (std::size_t j = 0; j < bc && 8 * j < width; ++j) {
    Lanes8 y[8];
    Words8 words[8];
    block_samples(luma, coefficients, j * 64, y);
    if (colour) {
      Lanes8 cb[8], cr[8];
      block_samples(chroma, coefficients, (bc + j) * 64, cb);
      block_samples(chroma, coefficients, (2 * bc + j) * 64, cr);
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) words[k] = cbg_lanes::colour_words<Words8>(y[k], cb[k], cr[k]);
    } else {
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) words[k] = cbg_lanes::grey_words<Words8>(y[k]);
    }
    transpose8(words);  // now words[r] is row r
    std::uint8_t* out = pixels + 8 * j * 4;
    if (width - 8 * j >= 8) {
      for (std::size_t r = 0; r < rows; ++r) std::memcpy(out + r * width * 4, &words[r], sizeof words[r]);
    } else {
      for (std::size_t r = 0; r < rows; ++r) std::memcpy(out + r * width * 4, &words[r], (width - 8 * j) * 4);
    }
  }
}

}  // namespace

CbgV2StripConverter avx2_cbg_v2_strip_converter() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? convert_strip_avx2 : nullptr;
}

#else

CbgV2StripConverter avx2_cbg_v2_strip_converter() { return nullptr; }

#endif

}  // namespace quillmere::image
