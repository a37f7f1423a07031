#include "quillmere-image/src/cbg_v2_wide.hpp"

// The eight-lane helpers are forced inline into the AVX2 function, so no 256-bit value ever crosses a
// call built for the baseline instruction set; the compilers warn about the helpers' signatures
// regardless.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// --- What AVX2's integer instructions do in fewer steps than the lane-generic rules ---

// The sample stage of transform results, as floats. Truncation saturates to INT_MIN on AVX2, and an
// out-of-range result gives 0 under the rule either way; u = (t >> 3) + 128 is then the sample
// itself in 1..255, 255 in 256..383 and 0 elsewhere, so a clamp and one comparison replace the
// range tests. A transform of int16 coefficients is never NaN (the one case where the two differ).
[[gnu::always_inline, gnu::target("avx2")]] inline Lanes8 sample_floats8(Lanes8 x) {
  const __m256i t = _mm256_cvttps_epi32((__m256)(x));
  const __m256i u = _mm256_add_epi32(_mm256_srai_epi32(t, 3), _mm256_set1_epi32(128));
  const __m256i clamped = _mm256_min_epi32(_mm256_max_epi32(u, _mm256_setzero_si256()), _mm256_set1_epi32(255));
  const __m256i sample = _mm256_andnot_si256(_mm256_cmpgt_epi32(u, _mm256_set1_epi32(383)), clamped);
  return (Lanes8)(_mm256_cvtepi32_ps(sample));
}

// The pixel words of eight pixels. The colour sums lie within -227..482 (samples 0..255 in), so the
// saturating packs to 16 and then 8 bits are the byte rule after truncation: 0 at or below 0, 255 at
// or above 255. A byte shuffle then interleaves R, G, B and A within each 128-bit half.
[[gnu::always_inline, gnu::target("avx2")]] inline Words8 colour_words8(Lanes8 y, Lanes8 cb, Lanes8 cr) {
  cbg_lanes::ColourSums<Lanes8> sums;
  cbg_lanes::colour_sums(y, cb, cr, sums);
  const __m256i r = _mm256_cvttps_epi32((__m256)(sums.r));
  const __m256i g = _mm256_cvttps_epi32((__m256)(sums.g));
  const __m256i b = _mm256_cvttps_epi32((__m256)(sums.b));
  const __m256i rg = _mm256_packus_epi32(r, g);                           // r0..r3 g0..g3 per half
  const __m256i ba = _mm256_packus_epi32(b, _mm256_set1_epi32(255));       // b0..b3 a0..a3 per half
  const __m256i planar = _mm256_packus_epi16(rg, ba);                     // r0..r3 g0..g3 b0..b3 a0..a3
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                         0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return (Words8)(_mm256_shuffle_epi8(planar, order));
}

// Grey pixel words: the sample (0..255) copied into R, G and B, alpha 255.
[[gnu::always_inline, gnu::target("avx2")]] inline Words8 grey_words8(Lanes8 y) {
  const __m256i v = _mm256_cvttps_epi32((__m256)(y));
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1,  //
                                          0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  return (Words8)(_mm256_or_si256(_mm256_shuffle_epi8(v, spread), alpha));
}

// Eight lanes take the steps above; sixteen keep the lane-generic rules.
template <typename Lanes>
[[gnu::always_inline, gnu::target("avx2")]] inline Lanes sample_floats(Lanes x) {
  if constexpr (std::is_same_v<Lanes, Lanes8>) return sample_floats8(x);
  else return __builtin_convertvector(cbg_lanes::sample_lanes(x), Lanes);
}
template <typename Words, typename Lanes>
[[gnu::always_inline, gnu::target("avx2")]] inline Words colour_words(Lanes y, Lanes cb, Lanes cr) {
  if constexpr (std::is_same_v<Lanes, Lanes8>) return colour_words8(y, cb, cr);
  else return cbg_lanes::colour_words<Words>(y, cb, cr);
}
template <typename Words, typename Lanes>
[[gnu::always_inline, gnu::target("avx2")]] inline Words grey_words(Lanes y) {
  if constexpr (std::is_same_v<Lanes, Lanes8>) return grey_words8(y);
  else return cbg_lanes::grey_words<Words>(y);
}

// The transform and the sample stage of dequantised rows (m[r] lane c: row r, column c of each group
// of eight lanes), as floats and transposed: lane r of out[k] is the sample at row r, column k. The
// column pass runs with lane = column, the row pass with lane = row, as the portable path does; only
// the final transpose is left to the pixel words.
template <typename Lanes>
[[gnu::always_inline, gnu::target("avx2")]] inline void transform_to_samples(Lanes* m, Lanes* out) {
  Lanes columns[8];
  cbg_lanes::idct_pass(m, columns);
  transpose8(columns);
  cbg_lanes::idct_pass(columns, m);
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) out[k] = sample_floats(m[k]);
}

// The first `Rows` coefficient rows times their dequantisation factors, a row per vector.
template <int Rows>
[[gnu::always_inline]] inline void dequantise_rows(const float* table, const cbg_lanes::CoefficientRow* rows, Lanes8* m) {
#pragma GCC unroll 8
  for (int r = 0; r < Rows; ++r) {
    Lanes8 scale;
    std::memcpy(&scale, table + 8 * r, sizeof scale);
    m[r] = __builtin_convertvector(__builtin_convertvector(rows[r], Ints8), Lanes8) * scale;
  }
}

// --- Blocks whose coefficients all lie in the top-left 4x4 corner (most blocks of smooth pictures) ---

// True when every coefficient outside rows 0..3, columns 0..3 is zero.
[[gnu::always_inline]] inline bool in_low_corner(const cbg_lanes::CoefficientRow* rows) {
  const cbg_lanes::CoefficientRow high_rows = rows[4] | rows[5] | rows[6] | rows[7];
  const cbg_lanes::CoefficientRow low_rows = rows[0] | rows[1] | rows[2] | rows[3];
  const cbg_lanes::CoefficientRow outside =
      high_rows | __builtin_shufflevector(low_rows, low_rows, 4, 5, 6, 7, 4, 5, 6, 7);
  std::uint64_t any[2];
  std::memcpy(any, &outside, sizeof any);
  return (any[0] | any[1]) == 0;
}

// idct_pass for inputs 4..7 all zero: the same operations with every term that adds or takes away
// one of those zeros left out (z13 is c3, z10 is -c3, z11 and z12 are c1). Leaving out a zero term
// can change only the sign of a zero result; every other value is the full pass's bit for bit, and
// the sample stage truncates either zero to the same sample.
template <typename V>
[[gnu::always_inline]] inline void idct_pass_low4(const V* c, V* out) {
  const V t12 = c[2] * 1.414213562f - c[2];
  const V e0 = c[0] + c[2];
  const V e3 = c[0] - c[2];
  const V e1 = c[0] + t12;
  const V e2 = c[0] - t12;
  const V o7 = c[1] + c[3];
  const V d = c[1] - c[3];  // z10 + z12 and z11 - z13 alike
  const V z5 = d * 1.847759065f;
  const V o6 = (c[3] * 2.613125930f + z5) - o7;  // (-c3) * -2.613125930 is c3 * 2.613125930 exactly
  const V o5 = d * 1.414213562f - o6;
  const V o4 = (c[1] * 1.082392200f - z5) + o5;
  cbg_lanes::idct_outputs(e0, e1, e2, e3, o4, o5, o6, o7, out);
}

// The column pass's first four columns (lanes 0..3 of m[0..7]) turned into four vectors by column:
// lane r of out[k] is row r, column k. Rows r and r + 4 share a vector, then each 128-bit half is a
// 4x4 transpose of its own.
[[gnu::always_inline]] inline void transpose_low_columns(const Lanes8* m, Lanes8* out) {
  Lanes8 paired[4], t[4];
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) paired[r] = __builtin_shufflevector(m[r], m[r + 4], 0, 1, 2, 3, 8, 9, 10, 11);
  t[0] = __builtin_shufflevector(paired[0], paired[1], 0, 8, 1, 9, 4, 12, 5, 13);
  t[1] = __builtin_shufflevector(paired[0], paired[1], 2, 10, 3, 11, 6, 14, 7, 15);
  t[2] = __builtin_shufflevector(paired[2], paired[3], 0, 8, 1, 9, 4, 12, 5, 13);
  t[3] = __builtin_shufflevector(paired[2], paired[3], 2, 10, 3, 11, 6, 14, 7, 15);
  out[0] = __builtin_shufflevector(t[0], t[2], 0, 1, 8, 9, 4, 5, 12, 13);
  out[1] = __builtin_shufflevector(t[0], t[2], 2, 3, 10, 11, 6, 7, 14, 15);
  out[2] = __builtin_shufflevector(t[1], t[3], 0, 1, 8, 9, 4, 5, 12, 13);
  out[3] = __builtin_shufflevector(t[1], t[3], 2, 3, 10, 11, 6, 7, 14, 15);
}

// transform_to_samples for a block in the low corner: rows 4..7 of the coefficients are zero, so the
// column pass has zero inputs 4..7; columns 4..7 are zero too, so the column pass gives zeros there and
// the row pass has zero inputs 4..7 as well.
[[gnu::always_inline, gnu::target("avx2")]] inline void low_corner_samples(const float* table,
                                                                           const cbg_lanes::CoefficientRow* rows,
                                                                           Lanes8* out) {
  Lanes8 m[8], by_column[4];
  dequantise_rows<4>(table, rows, m);
  idct_pass_low4(m, m);
  transpose_low_columns(m, by_column);
  idct_pass_low4(by_column, m);
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) out[k] = sample_floats(m[k]);
}

// The samples (0..255, as floats) of one component's block, transposed: lane r of out[k] is the
// sample at row r, column k. A block past the coefficients reads as 0, a block with only its DC
// coefficient is that one sample everywhere.
[[gnu::always_inline, gnu::target("avx2")]] inline void block_samples(const float* table, std::span<const std::int16_t> coefficients,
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
  if (in_low_corner(rows)) {
    low_corner_samples(table, rows, out);
    return;
  }
  Lanes8 m[8];
  dequantise_rows<8>(table, rows, m);
  transform_to_samples(m, out);
}

// Pixel words of one block column (8 lanes) or two side by side (16 lanes), transposed: lane r of
// words[k] (per half) is the pixel at row r, column k.
template <typename Words, typename Lanes>
[[gnu::always_inline, gnu::target("avx2")]] inline void pixel_words(bool colour, const Lanes* y, const Lanes* cb, const Lanes* cr,
                                               Words* words) {
  if (colour) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) words[k] = colour_words<Words>(y[k], cb[k], cr[k]);
  } else {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) words[k] = grey_words<Words>(y[k]);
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
[[gnu::always_inline, gnu::target("avx2")]] inline void block_samples(const float* table, std::span<const std::int16_t> coefficients,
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
[[gnu::always_inline, gnu::target("avx2")]] inline void convert_columns(const CbgV2Decoder& decoder,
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
