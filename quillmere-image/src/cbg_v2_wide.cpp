#include "quillmere-image/src/cbg_v2_wide.hpp"

// The eight-lane helpers are forced inline into the AVX2 function, so no 256-bit value ever crosses a
// call built for the baseline instruction set; the compilers warn about the helpers' signatures
// regardless.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "quillmere-image/src/cbg_v2_lanes.hpp"

namespace quillmere::image {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// One lane per row or per column of a block: a block is eight of these.
using Lanes8 = float __attribute__((vector_size(32)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));
using Words8 = std::uint32_t __attribute__((vector_size(32)));

// A two-source shuffle given by its eight-lane pattern (0..7 from `a`, 8..15 from `b`), applied to
// each group of eight lanes of a wider vector on its own.
template <std::array<int, 8> Pattern, typename V, std::size_t... I>
[[gnu::always_inline]] inline V shuffle_per_eight(V a, V b, std::index_sequence<I...>) {
  constexpr int n = sizeof(V) / sizeof(float);
  return __builtin_shufflevector(a, b, (Pattern[I % 8] < 8 ? Pattern[I % 8] + 8 * static_cast<int>(I / 8)
                                                           : Pattern[I % 8] - 8 + n + 8 * static_cast<int>(I / 8))...);
}

// Transposes eight vectors in place, each group of eight lanes an 8x8 block of its own: lane c of m[r]
// goes to lane r of m[c]. Pairs interleave within each 128-bit quarter, then quadruples, then the
// quarters of a group swap.
template <typename V>
[[gnu::always_inline]] inline void transpose8(V* m) {
  constexpr auto lanes = std::make_index_sequence<sizeof(V) / sizeof(float)>{};
  constexpr std::array<int, 8> kPairsLow = {0, 8, 1, 9, 4, 12, 5, 13}, kPairsHigh = {2, 10, 3, 11, 6, 14, 7, 15};
  constexpr std::array<int, 8> kQuadsLow = {0, 1, 8, 9, 4, 5, 12, 13}, kQuadsHigh = {2, 3, 10, 11, 6, 7, 14, 15};
  constexpr std::array<int, 8> kHalvesLow = {0, 1, 2, 3, 8, 9, 10, 11}, kHalvesHigh = {4, 5, 6, 7, 12, 13, 14, 15};
  V t[8], u[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = shuffle_per_eight<kPairsLow>(m[2 * i], m[2 * i + 1], lanes);
    t[2 * i + 1] = shuffle_per_eight<kPairsHigh>(m[2 * i], m[2 * i + 1], lanes);
  }
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i)
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
      u[4 * i + 2 * k] = shuffle_per_eight<kQuadsLow>(t[4 * i + k], t[4 * i + 2 + k], lanes);
      u[4 * i + 2 * k + 1] = shuffle_per_eight<kQuadsHigh>(t[4 * i + k], t[4 * i + 2 + k], lanes);
    }
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) {
    m[r] = shuffle_per_eight<kHalvesLow>(u[r], u[r + 4], lanes);
    m[r + 4] = shuffle_per_eight<kHalvesHigh>(u[r], u[r + 4], lanes);
  }
}

// The transform and the sample stage of dequantised rows (m[r] lane c: row r, column c of each group
// of eight lanes), as floats and transposed: lane r of out[k] is the sample at row r, column k. The
// column pass runs with lane = column, the row pass with lane = row, as the portable path does; only
// the final transpose is left to the pixel words.
template <typename Lanes>
[[gnu::always_inline]] inline void transform_to_samples(Lanes* m, Lanes* out) {
  Lanes columns[8];
  cbg_lanes::idct_pass(m, columns);
  transpose8(columns);
  cbg_lanes::idct_pass(columns, m);
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) out[k] = __builtin_convertvector(cbg_lanes::sample_lanes(m[k]), Lanes);
}

// The samples (0..255, as floats) of one component's block, transposed: lane r of out[k] is the
// sample at row r, column k. A block past the coefficients reads as 0, a block with only its DC
// coefficient is that one sample everywhere.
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
  Lanes8 m[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    Lanes8 scale;
    std::memcpy(&scale, table + 8 * r, sizeof scale);
    m[r] = __builtin_convertvector(__builtin_convertvector(rows[r], Ints8), Lanes8) * scale;
  }
  transform_to_samples(m, out);
}

// Pixel words of one block column (8 lanes) or two side by side (16 lanes), transposed: lane r of
// words[k] (per half) is the pixel at row r, column k.
template <typename Words, typename Lanes>
[[gnu::always_inline]] inline void pixel_words(bool colour, const Lanes* y, const Lanes* cb, const Lanes* cr,
                                               Words* words) {
  if (colour) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) words[k] = cbg_lanes::colour_words<Words>(y[k], cb[k], cr[k]);
  } else {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) words[k] = cbg_lanes::grey_words<Words>(y[k]);
  }
}

// Rows of pixel words (already by row) into the picture: `columns` of them from each row.
template <typename Words>
[[gnu::always_inline]] inline void store_rows(const Words* words, std::size_t rows, std::size_t columns,
                                              std::size_t width, std::uint8_t* out) {
  if (columns * 4 == sizeof(Words)) {
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(out + r * width * 4, &words[r], sizeof(Words));
  } else {
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(out + r * width * 4, &words[r], columns * 4);
  }
}

// --- Sixteen lanes: two block columns side by side, lanes 0..7 the left block, 8..15 the right ---

using Lanes16 = float __attribute__((vector_size(64)));
using Ints16 = std::int32_t __attribute__((vector_size(64)));
using Words16 = std::uint32_t __attribute__((vector_size(64)));
using Shorts16 = std::int16_t __attribute__((vector_size(32)));

// block_samples on sixteen lanes: two neighbouring blocks (`left` and left + 64) at once. Unless both lie within
// the coefficients and one has AC coefficients, each half comes from block_samples; a lone-DC block
// in a transformed pair comes out as its DC value everywhere, which is what the shortcut gives.
[[gnu::always_inline]] inline void block_samples(const float* table, std::span<const std::int16_t> coefficients,
                                                 std::size_t left, Lanes16* out) {
  cbg_lanes::CoefficientRow rows[2][8];
  const bool inside = left + 127 < coefficients.size();
  bool flat = true;
  if (inside) {
    const bool left_flat = cbg_lanes::load_block_rows(coefficients.data() + left, rows[0]);
    const bool right_flat = cbg_lanes::load_block_rows(coefficients.data() + left + 64, rows[1]);
    flat = left_flat && right_flat;
  }
  if (flat) {
    Lanes8 halves[2][8];
    block_samples(table, coefficients, left, halves[0]);
    block_samples(table, coefficients, left + 64, halves[1]);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k)
      out[k] = __builtin_shufflevector(halves[0][k], halves[1][k], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return;
  }
  Lanes16 m[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    Lanes8 scale;
    std::memcpy(&scale, table + 8 * r, sizeof scale);
    const Shorts16 both = __builtin_shufflevector(rows[0][r], rows[1][r], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                  14, 15);
    m[r] = __builtin_convertvector(__builtin_convertvector(both, Ints16), Lanes16) *
           __builtin_shufflevector(scale, scale, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7);
  }
  transform_to_samples(m, out);
}

// Block column j on eight lanes, or columns j and j + 1 on sixteen.
template <typename Lanes, typename Words>
[[gnu::always_inline]] inline void convert_columns(const CbgV2Decoder& decoder,
                                                   std::span<const std::int16_t> coefficients, bool colour,
                                                   std::size_t j, std::size_t rows, std::size_t width,
                                                   std::uint8_t* pixels) {
  constexpr std::size_t kColumns = sizeof(Lanes) / sizeof(float);
  const std::size_t bc = decoder.padded_width / 8;
  const float* luma = decoder.dequant.data();
  Lanes y[8], cb[8], cr[8];
  Words words[8];
  block_samples(luma, coefficients, j * 64, y);
  if (colour) {
    block_samples(luma + 64, coefficients, (bc + j) * 64, cb);
    block_samples(luma + 64, coefficients, (2 * bc + j) * 64, cr);
  }
  pixel_words(colour, y, cb, cr, words);
  transpose8(words);  // now words[r] is row r
  store_rows(words, rows, std::min<std::size_t>(kColumns, width - 8 * j), width, pixels + 8 * j * 4);
}

__attribute__((target("avx2"))) void convert_strip_avx2(const CbgV2Decoder& decoder,
                                                        std::span<const std::int16_t> coefficients, bool colour,
                                                        std::size_t rows, std::size_t width, std::uint8_t* pixels) {
  for (std::size_t j = 0; j < decoder.padded_width / 8 && 8 * j < width; ++j)
    convert_columns<Lanes8, Words8>(decoder, coefficients, colour, j, rows, width, pixels);
}

__attribute__((target("avx512f"))) void convert_strip_avx512(const CbgV2Decoder& decoder,
                                                             std::span<const std::int16_t> coefficients, bool colour,
                                                             std::size_t rows, std::size_t width,
                                                             std::uint8_t* pixels) {
  const std::size_t bc = decoder.padded_width / 8;
  std::size_t j = 0;
  for (; j + 1 < bc && 8 * (j + 1) < width; j += 2)
    convert_columns<Lanes16, Words16>(decoder, coefficients, colour, j, rows, width, pixels);
  if (j < bc && 8 * j < width) convert_columns<Lanes8, Words8>(decoder, coefficients, colour, j, rows, width, pixels);
}

}  // namespace

std::vector<CbgV2StripConverter> wide_cbg_v2_strip_converters() {
  __builtin_cpu_init();
  std::vector<CbgV2StripConverter> list;
  if (__builtin_cpu_supports("avx2")) list.push_back(convert_strip_avx2);
  if (__builtin_cpu_supports("avx512f")) list.push_back(convert_strip_avx512);
  return list;
}

#else

std::vector<CbgV2StripConverter> wide_cbg_v2_strip_converters() { return {}; }

#endif

}  // namespace quillmere::image
