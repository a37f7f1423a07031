// The weights are cos(k pi / 16) x sqrt(2) x 2^14, rounded; W4 is one less than 2^14 so that the
// even part of a row stays within 32 bits for every saturated coefficient.

#include "na_mpeg2_decoder/src/idct.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace na_mpeg2 {
namespace {

constexpr int W1 = 22725;
constexpr int W2 = 21407;
constexpr int W3 = 19266;
constexpr int W4 = 16383;
constexpr int W5 = 12873;
constexpr int W6 = 8867;
constexpr int W7 = 4520;
constexpr int kRowShift = 11;
constexpr int kColumnShift = 20;
// A row of only a DC term is that term scaled by 8 (2^14 >> 11), without the rounding of W4.
constexpr int kDcShift = 3;

void idct_row(std::int16_t* row) {
  if ((row[1] | row[2] | row[3] | row[4] | row[5] | row[6] | row[7]) == 0) {
    const auto dc = static_cast<std::int16_t>(static_cast<std::uint16_t>(row[0] * (1 << kDcShift)));
    for (int i = 0; i < 8; ++i) row[i] = dc;
    return;
  }
  int a0 = W4 * row[0] + (1 << (kRowShift - 1));
  int a1 = a0, a2 = a0, a3 = a0;
  a0 += W2 * row[2];
  a1 += W6 * row[2];
  a2 -= W6 * row[2];
  a3 -= W2 * row[2];
  int b0 = W1 * row[1] + W3 * row[3];
  int b1 = W3 * row[1] - W7 * row[3];
  int b2 = W5 * row[1] - W1 * row[3];
  int b3 = W7 * row[1] - W5 * row[3];
  if ((row[4] | row[5] | row[6] | row[7]) != 0) {
    a0 += W4 * row[4] + W6 * row[6];
    a1 += -W4 * row[4] - W2 * row[6];
    a2 += -W4 * row[4] + W2 * row[6];
    a3 += W4 * row[4] - W6 * row[6];
    b0 += W5 * row[5] + W7 * row[7];
    b1 += -W1 * row[5] - W5 * row[7];
    b2 += W7 * row[5] + W3 * row[7];
    b3 += W3 * row[5] - W1 * row[7];
  }
  row[0] = static_cast<std::int16_t>((a0 + b0) >> kRowShift);
  row[7] = static_cast<std::int16_t>((a0 - b0) >> kRowShift);
  row[1] = static_cast<std::int16_t>((a1 + b1) >> kRowShift);
  row[6] = static_cast<std::int16_t>((a1 - b1) >> kRowShift);
  row[2] = static_cast<std::int16_t>((a2 + b2) >> kRowShift);
  row[5] = static_cast<std::int16_t>((a2 - b2) >> kRowShift);
  row[3] = static_cast<std::int16_t>((a3 + b3) >> kRowShift);
  row[4] = static_cast<std::int16_t>((a3 - b3) >> kRowShift);
}

// The columns, all eight at once: each statement is one operation over the eight columns, written as
// a loop over them so the compiler turns it into vector arithmetic. `out` holds row y of the result at
// out[y * 8 + x], before clamping.
void idct_columns(const std::int16_t* block, int* out) {
  int a0[8], a1[8], a2[8], a3[8], b0[8], b1[8], b2[8], b3[8];
  for (int x = 0; x < 8; ++x) {
    const int c0 = block[x], c2 = block[16 + x], c4 = block[32 + x], c6 = block[48 + x];
    const int base = W4 * (c0 + ((1 << (kColumnShift - 1)) / W4));
    a0[x] = base + W2 * c2 + W4 * c4 + W6 * c6;
    a1[x] = base + W6 * c2 - W4 * c4 - W2 * c6;
    a2[x] = base - W6 * c2 - W4 * c4 + W2 * c6;
    a3[x] = base - W2 * c2 + W4 * c4 - W6 * c6;
  }
  for (int x = 0; x < 8; ++x) {
    const int c1 = block[8 + x], c3 = block[24 + x], c5 = block[40 + x], c7 = block[56 + x];
    b0[x] = W1 * c1 + W3 * c3 + W5 * c5 + W7 * c7;
    b1[x] = W3 * c1 - W7 * c3 - W1 * c5 - W5 * c7;
    b2[x] = W5 * c1 - W1 * c3 + W7 * c5 + W3 * c7;
    b3[x] = W7 * c1 - W5 * c3 + W3 * c5 - W1 * c7;
  }
  // Rows of wrapped 16-bit values can sum past 32 bits; the sums wrap as two's complement instead of
  // overflowing (only streams that saturate coefficients get there, and they decode the same).
  auto sum = [](int a, int b) { return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b)); };
  auto difference = [](int a, int b) { return static_cast<int>(static_cast<unsigned>(a) - static_cast<unsigned>(b)); };
  for (int x = 0; x < 8; ++x) {
    out[0 * 8 + x] = sum(a0[x], b0[x]) >> kColumnShift;
    out[1 * 8 + x] = sum(a1[x], b1[x]) >> kColumnShift;
    out[2 * 8 + x] = sum(a2[x], b2[x]) >> kColumnShift;
    out[3 * 8 + x] = sum(a3[x], b3[x]) >> kColumnShift;
    out[4 * 8 + x] = difference(a3[x], b3[x]) >> kColumnShift;
    out[5 * 8 + x] = difference(a2[x], b2[x]) >> kColumnShift;
    out[6 * 8 + x] = difference(a1[x], b1[x]) >> kColumnShift;
    out[7 * 8 + x] = difference(a0[x], b0[x]) >> kColumnShift;
  }
}

inline std::uint8_t clamp_pixel(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

void idct_rows(std::int16_t* block) {
  for (int y = 0; y < 8; ++y) idct_row(block + 8 * y);
}

}  // namespace

void store_clamped_scalar(const int* values, std::uint8_t* destination, std::ptrdiff_t stride, bool add) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      std::uint8_t& pixel = destination[y * stride + x];
      pixel = clamp_pixel((add ? pixel : 0) + values[y * 8 + x]);
    }
}

#if defined(__SSE2__)
// Saturating packs clamp exactly as the scalar path: int32 to int16 (values beyond int16 stay beyond
// 0..255 after the saturating add), then int16 to 0..255.
void store_clamped_sse2(const int* values, std::uint8_t* destination, std::ptrdiff_t stride, bool add) {
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + y * 8));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + y * 8 + 4));
    __m128i words = _mm_packs_epi32(low, high);
    std::uint8_t* row = destination + y * stride;
    if (add) {
      const __m128i pixels = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
      words = _mm_adds_epi16(words, pixels);
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_packus_epi16(words, words));
  }
}
#endif

#if defined(__SSE2__)
namespace {

// Each of the two passes as eight one-dimensional transforms side by side: `v[k]` holds coefficient k of
// the eight transforms, one in each 16-bit lane. The products are summed in pairs by pmaddwd, which
// gives the same 32-bit integers as the portable loops (every intermediate sum fits; the last sum and
// difference wrap in both).
struct Halves {
  __m128i low, high;  // lanes 0..3 and 4..7 as 32-bit integers
};

inline __m128i pair_weights(int first, int second) {
  return _mm_set1_epi32(static_cast<int>((static_cast<unsigned>(second) << 16) | (static_cast<unsigned>(first) & 0xffff)));
}

// out[0..7]: (a_k + b_k) >> shift for k = 0..3, then (a_{7-k} - b_{7-k}) >> shift, as 32-bit lanes.
template <int Shift>
void transform_lanes(const __m128i* v, __m128i rounding, Halves* out) {
  const __m128i w44 = pair_weights(W4, W4), w4n4 = pair_weights(W4, -W4);
  const __m128i w26 = pair_weights(W2, W6), w6n2 = pair_weights(W6, -W2), wn62 = pair_weights(-W6, W2),
                wn2n6 = pair_weights(-W2, -W6);
  const __m128i w13 = pair_weights(W1, W3), w3n7 = pair_weights(W3, -W7), w5n1 = pair_weights(W5, -W1),
                w7n5 = pair_weights(W7, -W5);
  const __m128i w57 = pair_weights(W5, W7), wn1n5 = pair_weights(-W1, -W5), w73 = pair_weights(W7, W3),
                w3n1 = pair_weights(W3, -W1);
  const auto half = [&](__m128i e04, __m128i e26, __m128i o13, __m128i o57, int at) {
    const __m128i even_sum = _mm_add_epi32(_mm_madd_epi16(e04, w44), rounding);
    const __m128i even_difference = _mm_add_epi32(_mm_madd_epi16(e04, w4n4), rounding);
    const __m128i a0 = _mm_add_epi32(even_sum, _mm_madd_epi16(e26, w26));
    const __m128i a1 = _mm_add_epi32(even_difference, _mm_madd_epi16(e26, w6n2));
    const __m128i a2 = _mm_add_epi32(even_difference, _mm_madd_epi16(e26, wn62));
    const __m128i a3 = _mm_add_epi32(even_sum, _mm_madd_epi16(e26, wn2n6));
    const __m128i b0 = _mm_add_epi32(_mm_madd_epi16(o13, w13), _mm_madd_epi16(o57, w57));
    const __m128i b1 = _mm_add_epi32(_mm_madd_epi16(o13, w3n7), _mm_madd_epi16(o57, wn1n5));
    const __m128i b2 = _mm_add_epi32(_mm_madd_epi16(o13, w5n1), _mm_madd_epi16(o57, w73));
    const __m128i b3 = _mm_add_epi32(_mm_madd_epi16(o13, w7n5), _mm_madd_epi16(o57, w3n1));
    const auto put = [&](int k, __m128i value) {
      (at == 0 ? out[k].low : out[k].high) = _mm_srai_epi32(value, Shift);
    };
    put(0, _mm_add_epi32(a0, b0));
    put(1, _mm_add_epi32(a1, b1));
    put(2, _mm_add_epi32(a2, b2));
    put(3, _mm_add_epi32(a3, b3));
    put(4, _mm_sub_epi32(a3, b3));
    put(5, _mm_sub_epi32(a2, b2));
    put(6, _mm_sub_epi32(a1, b1));
    put(7, _mm_sub_epi32(a0, b0));
  };
  half(_mm_unpacklo_epi16(v[0], v[4]), _mm_unpacklo_epi16(v[2], v[6]), _mm_unpacklo_epi16(v[1], v[3]),
       _mm_unpacklo_epi16(v[5], v[7]), 0);
  half(_mm_unpackhi_epi16(v[0], v[4]), _mm_unpackhi_epi16(v[2], v[6]), _mm_unpackhi_epi16(v[1], v[3]),
       _mm_unpackhi_epi16(v[5], v[7]), 1);
}

// An 8x8 transpose of 16-bit values in place.
[[gnu::always_inline]] inline void transpose(__m128i* r) {
  const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
  r[0] = _mm_unpacklo_epi64(u0, u4);
  r[1] = _mm_unpackhi_epi64(u0, u4);
  r[2] = _mm_unpacklo_epi64(u1, u5);
  r[3] = _mm_unpackhi_epi64(u1, u5);
  r[4] = _mm_unpacklo_epi64(u2, u6);
  r[5] = _mm_unpackhi_epi64(u2, u6);
  r[6] = _mm_unpacklo_epi64(u3, u7);
  r[7] = _mm_unpackhi_epi64(u3, u7);
}

// 32-bit lanes to 16 bits as the portable row pass's casts do: the low half kept, wrapped.
inline __m128i wrap_to_16(const Halves& h) {
  const auto low16 = [](__m128i x) { return _mm_srai_epi32(_mm_slli_epi32(x, 16), 16); };
  return _mm_packs_epi32(low16(h.low), low16(h.high));
}

// The loads, the clearing of the block and the transposes the two widths share.
[[gnu::always_inline]] inline void load_and_clear(std::int16_t* block, __m128i* v) {
  for (int k = 0; k < 8; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * k));
  // Cleared for the next block at once, in eight stores (a memset call of 128 bytes costs more).
  for (int k = 0; k < 8; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * k), _mm_setzero_si128());
}

// A row with only its DC term is that term times 8, in 16 bits: `v` (transposed coefficients) gets the
// rows' 16-bit results, `rows16[k]` the wrapped result k of the full transform. The full transform
// gives such a row (W4 dc + 2^10) >> 11 in every place, which is 8 dc + ((2^10 - dc) >> 11) as W4 is
// 2^14 - 1: for the coefficients a stream can carry (-2048..2047) that term is -1, 0 or 1, worked out
// in 16 bits and taken away from the rows that hold only their DC term.
[[gnu::always_inline]] inline void merge_dc_rows(__m128i* v, const __m128i* rows16) {
  __m128i others = v[1];
  for (int k = 2; k < 8; ++k) others = _mm_or_si128(others, v[k]);
  const __m128i dc_only = _mm_cmpeq_epi16(others, _mm_setzero_si128());
  const __m128i excess = _mm_srai_epi16(_mm_sub_epi16(_mm_set1_epi16(1 << (kRowShift - 1)), v[0]), kRowShift);
  const __m128i correction = _mm_and_si128(dc_only, excess);
  for (int k = 0; k < 8; ++k) v[k] = _mm_sub_epi16(rows16[k], correction);
}

// Row y of the result (saturated to 16 bits) stored, or added to the prediction with saturation, then
// clamped to 0..255 by the unsigned pack, as store_clamped_sse2.
[[gnu::always_inline]] inline void store_row(__m128i words, std::uint8_t* row, bool add) {
  if (add) words = _mm_adds_epi16(words, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), _mm_setzero_si128()));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_packus_epi16(words, words));
}

// `Transposed`: the block is stored column by column, so its loads already put row r's coefficient k
// in lane r of v[k], as the row pass wants; a block stored row by row is transposed into that first.
template <bool Transposed>
[[gnu::always_inline]] inline void idct_sse2_block(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride,
                                                   bool add) {
  __m128i v[8];
  load_and_clear(block, v);
  // The rows: lane r of v[k] becomes row r's coefficient k.
  if constexpr (!Transposed) transpose(v);
  Halves rows[8];
  transform_lanes<kRowShift>(v, _mm_set1_epi32(1 << (kRowShift - 1)), rows);
  __m128i rows16[8];
  for (int k = 0; k < 8; ++k) rows16[k] = wrap_to_16(rows[k]);
  merge_dc_rows(v, rows16);
  // The columns: lane x of v[y] is row y's result x again.
  transpose(v);
  Halves columns[8];
  transform_lanes<kColumnShift>(v, _mm_set1_epi32(W4 * ((1 << (kColumnShift - 1)) / W4)), columns);
  for (int y = 0; y < 8; ++y) store_row(_mm_packs_epi32(columns[y].low, columns[y].high), destination + y * stride, add);
}

}  // namespace

void idct_sse2(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add) {
  idct_sse2_block<false>(block, destination, stride, add);
}

void idct_sse2_transposed(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add) {
  idct_sse2_block<true>(block, destination, stride, add);
}

namespace {

[[gnu::always_inline, gnu::target("avx2")]] inline __m256i pair_weights8(int first, int second) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<unsigned>(second) << 16) | (static_cast<unsigned>(first) & 0xffff)));
}

// Lanes 0..3 of the pairs of a and b in the low half, 4..7 in the high one, as the SSE2 halves.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i pairs(__m128i a, __m128i b) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(a, b)), _mm_unpackhi_epi16(a, b), 1);
}

// transform_lanes with both halves in one 256-bit register: the same pairs, products and sums (so the
// same integers), half the multiplies and adds. The input is the four pair registers (coefficients 0
// and 4, 2 and 6, 1 and 3, 5 and 7 of transform x in 32-bit lane x); `out[k]` holds result k of the
// eight transforms.
template <int Shift>
[[gnu::always_inline, gnu::target("avx2")]] inline void transform_pairs_avx2(__m256i e04, __m256i e26, __m256i o13,
                                                                               __m256i o57, __m256i rounding,
                                                                               __m256i* out) {
  const __m256i even_sum = _mm256_add_epi32(_mm256_madd_epi16(e04, pair_weights8(W4, W4)), rounding);
  const __m256i even_difference = _mm256_add_epi32(_mm256_madd_epi16(e04, pair_weights8(W4, -W4)), rounding);
  const __m256i a0 = _mm256_add_epi32(even_sum, _mm256_madd_epi16(e26, pair_weights8(W2, W6)));
  const __m256i a1 = _mm256_add_epi32(even_difference, _mm256_madd_epi16(e26, pair_weights8(W6, -W2)));
  const __m256i a2 = _mm256_add_epi32(even_difference, _mm256_madd_epi16(e26, pair_weights8(-W6, W2)));
  const __m256i a3 = _mm256_add_epi32(even_sum, _mm256_madd_epi16(e26, pair_weights8(-W2, -W6)));
  const __m256i b0 = _mm256_add_epi32(_mm256_madd_epi16(o13, pair_weights8(W1, W3)), _mm256_madd_epi16(o57, pair_weights8(W5, W7)));
  const __m256i b1 = _mm256_add_epi32(_mm256_madd_epi16(o13, pair_weights8(W3, -W7)), _mm256_madd_epi16(o57, pair_weights8(-W1, -W5)));
  const __m256i b2 = _mm256_add_epi32(_mm256_madd_epi16(o13, pair_weights8(W5, -W1)), _mm256_madd_epi16(o57, pair_weights8(W7, W3)));
  const __m256i b3 = _mm256_add_epi32(_mm256_madd_epi16(o13, pair_weights8(W7, -W5)), _mm256_madd_epi16(o57, pair_weights8(W3, -W1)));
  out[0] = _mm256_srai_epi32(_mm256_add_epi32(a0, b0), Shift);
  out[1] = _mm256_srai_epi32(_mm256_add_epi32(a1, b1), Shift);
  out[2] = _mm256_srai_epi32(_mm256_add_epi32(a2, b2), Shift);
  out[3] = _mm256_srai_epi32(_mm256_add_epi32(a3, b3), Shift);
  out[4] = _mm256_srai_epi32(_mm256_sub_epi32(a3, b3), Shift);
  out[5] = _mm256_srai_epi32(_mm256_sub_epi32(a2, b2), Shift);
  out[6] = _mm256_srai_epi32(_mm256_sub_epi32(a1, b1), Shift);
  out[7] = _mm256_srai_epi32(_mm256_sub_epi32(a0, b0), Shift);
}

// The same from eight registers of 16-bit lanes (`v[k]` coefficient k of each transform).
template <int Shift>
[[gnu::always_inline, gnu::target("avx2")]] inline void transform_lanes_avx2(const __m128i* v, __m256i rounding,
                                                                               __m256i* out) {
  transform_pairs_avx2<Shift>(pairs(v[0], v[4]), pairs(v[2], v[6]), pairs(v[1], v[3]), pairs(v[5], v[7]), rounding, out);
}

// The qwords of a 256-bit register reordered 0, 2, 1, 3: after a pack of two registers (which packs
// each 128-bit half on its own) the first register's eight values in the low half, the second's in the
// high one.
constexpr int kPackedInOrder = 0xD8;

// Two registers of eight 32-bit results to their low 16 bits, wrapped as the row pass's casts: masked
// to 16 bits, the unsigned pack leaves them as they are.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i wrap_pair_to_16(__m256i first, __m256i second) {
  const __m256i mask = _mm256_set1_epi32(0xffff);
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(_mm256_and_si256(first, mask), _mm256_and_si256(second, mask)),
                                  kPackedInOrder);
}

// Rows y and y + 1 of the result (32-bit lanes) saturated to 16 bits, stored or added to the
// prediction with saturation, then clamped to 0..255: store_row for two rows at once.
[[gnu::always_inline, gnu::target("avx2")]] inline void store_row_pair(__m256i first, __m256i second, std::uint8_t* row,
                                                                         std::ptrdiff_t stride, bool add) {
  __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(first, second), kPackedInOrder);
  if (add) {
    const __m128i pixels = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + stride)));
    words = _mm256_adds_epi16(words, _mm256_cvtepu8_epi16(pixels));
  }
  const __m128i bytes =
      _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), kPackedInOrder));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(row), bytes);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(row + stride), _mm_unpackhi_epi64(bytes, bytes));
}

// What a row of only its DC term needs taken away from the general row pass's results to give 8 dc
// (see merge_dc_rows), in 32-bit lane r for row r: `dc_only` all ones for such a row, `dc` its term.
// In 32 bits the term (2^10 - dc) >> 11 is exact for every 16-bit dc.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i dc_row_correction(__m256i dc_only, __m256i dc) {
  return _mm256_and_si256(dc_only, _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32(1 << (kRowShift - 1)), dc), kRowShift));
}

// From the row pass's results (`rows[k]` result k of row r in 32-bit lane r) to the stored pixels: the
// correction of DC-only rows taken away, the results wrapped to 16 bits two registers at once (result
// k and k + 4), then gathered straight into the column pass's pairs: each row's words put in the order
// 0 4 2 6 1 3 5 7 make its pairs 32-bit lanes, which two rounds of unpacks transpose into place, in
// place of an 8 x 8 transpose and the pairing after it.
[[gnu::always_inline, gnu::target("avx2")]] inline void columns_and_store(__m256i* rows, __m256i correction,
                                                                            std::uint8_t* destination,
                                                                            std::ptrdiff_t stride, bool add) {
  const __m256i pair_order = _mm256_setr_epi8(0, 1, 8, 9, 4, 5, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,
                                              0, 1, 8, 9, 4, 5, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  for (int k = 0; k < 8; ++k) rows[k] = _mm256_sub_epi32(rows[k], correction);
  __m256i q[4];
  for (int k = 0; k < 4; ++k) q[k] = _mm256_shuffle_epi8(wrap_pair_to_16(rows[k], rows[k + 4]), pair_order);
  const __m256i t0 = _mm256_unpacklo_epi32(q[0], q[1]), t1 = _mm256_unpacklo_epi32(q[2], q[3]);
  const __m256i t2 = _mm256_unpackhi_epi32(q[0], q[1]), t3 = _mm256_unpackhi_epi32(q[2], q[3]);
  __m256i columns[8];
  transform_pairs_avx2<kColumnShift>(_mm256_unpacklo_epi64(t0, t1), _mm256_unpackhi_epi64(t0, t1),
                                     _mm256_unpacklo_epi64(t2, t3), _mm256_unpackhi_epi64(t2, t3),
                                     _mm256_set1_epi32(W4 * ((1 << (kColumnShift - 1)) / W4)), columns);
  for (int y = 0; y < 8; y += 2) store_row_pair(columns[y], columns[y + 1], destination + y * stride, stride, add);
}

}  // namespace

[[gnu::target("avx2")]] void idct_avx2(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add) {
  __m128i v[8];
  load_and_clear(block, v);
  transpose(v);
  __m256i rows[8];
  transform_lanes_avx2<kRowShift>(v, _mm256_set1_epi32(1 << (kRowShift - 1)), rows);
  __m128i others = v[1];
  for (int k = 2; k < 8; ++k) others = _mm_or_si128(others, v[k]);
  const __m256i dc_only = _mm256_cvtepi16_epi32(_mm_cmpeq_epi16(others, _mm_setzero_si128()));
  columns_and_store(rows, dc_row_correction(dc_only, _mm256_cvtepi16_epi32(v[0])), destination, stride, add);
}

namespace {

// The lowest bits of the four pair registers folded into bit 0 of word 0; when it is 0 (an even sum),
// bit 0 of word 15 of the last register (block[63]) is toggled, as mismatch_control does.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i paired_mismatch_control(__m256i e04, __m256i e26, __m256i o13,
                                                                                     __m256i o57) {
  const __m256i all = _mm256_xor_si256(_mm256_xor_si256(e04, e26), _mm256_xor_si256(o13, o57));
  __m128i folded = _mm_xor_si128(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
  folded = _mm_xor_si128(folded, _mm_srli_si128(folded, 8));
  folded = _mm_xor_si128(folded, _mm_srli_si128(folded, 4));
  folded = _mm_xor_si128(folded, _mm_srli_si128(folded, 2));
  const __m128i toggle = _mm_andnot_si128(_mm_slli_si128(folded, 14), _mm_setr_epi16(0, 0, 0, 0, 0, 0, 0, 1));
  return _mm256_xor_si256(o57, _mm256_inserti128_si256(_mm256_setzero_si256(), toggle, 1));
}

template <bool Mismatch>
[[gnu::always_inline, gnu::target("avx2")]] inline void idct_avx2_paired_block(std::int16_t* block,
                                                                                std::uint8_t* destination,
                                                                                std::ptrdiff_t stride, bool add) {
  auto* in = reinterpret_cast<__m256i*>(block);
  const __m256i e04 = _mm256_loadu_si256(in), e26 = _mm256_loadu_si256(in + 1);
  const __m256i o13 = _mm256_loadu_si256(in + 2);
  __m256i o57 = _mm256_loadu_si256(in + 3);
  for (int k = 0; k < 4; ++k) _mm256_storeu_si256(in + k, _mm256_setzero_si256());
  if constexpr (Mismatch) o57 = paired_mismatch_control(e04, e26, o13, o57);
  __m256i rows[8];
  transform_pairs_avx2<kRowShift>(e04, e26, o13, o57, _mm256_set1_epi32(1 << (kRowShift - 1)), rows);
  // Row r holds only its DC term when lane r of every pair register but the DC's own word is zero.
  const __m256i others = _mm256_or_si256(_mm256_or_si256(e26, o13),
                                         _mm256_or_si256(o57, _mm256_and_si256(e04, _mm256_set1_epi32(static_cast<int>(0xffff0000u)))));
  const __m256i dc_only = _mm256_cmpeq_epi32(others, _mm256_setzero_si256());
  const __m256i dc = _mm256_srai_epi32(_mm256_slli_epi32(e04, 16), 16);
  columns_and_store(rows, dc_row_correction(dc_only, dc), destination, stride, add);
}

}  // namespace

[[gnu::target("avx2")]] void idct_avx2_paired(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride,
                                              bool add) {
  idct_avx2_paired_block<false>(block, destination, stride, add);
}

[[gnu::target("avx2")]] void idct_avx2_paired_mismatch(std::int16_t* block, std::uint8_t* destination,
                                                       std::ptrdiff_t stride, bool add) {
  idct_avx2_paired_block<true>(block, destination, stride, add);
}

bool idct_avx2_available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}
#endif

#if defined(__SSE2__)
namespace {

// The whole transform of a block holding block[0] = dc and block[63] = last, nothing else, worked out
// from the loops' own integers: the rows leave row 0 at 8 dc (in 16 bits) and row 7 at
// (2^10 + w_x last) >> 11 for the odd weights w = (W7, -W5, W3, -W1, W1, -W3, W5, -W7); every column
// then has only those two terms, so row y of the result is (base + w_y r7_x) >> 20 with base the
// scaled DC. No sum comes near 32 bits' range for any coefficients a stream can carry.
void idct_dc_last_sse2(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add) {
  static constexpr int kOdd[8] = {W7, -W5, W3, -W1, W1, -W3, W5, -W7};
  const int last = block[63];
  const int c0 = static_cast<std::int16_t>(static_cast<std::uint16_t>(block[0] * (1 << kDcShift)));
  block[0] = 0;
  block[63] = 0;
  const __m128i base = _mm_set1_epi32(W4 * (c0 + ((1 << (kColumnShift - 1)) / W4)));
  // Row 7's results as 32-bit lanes whose high halves are zero, so pmaddwd multiplies them alone.
  const __m128i weights_low = _mm_setr_epi32(kOdd[0], kOdd[1], kOdd[2], kOdd[3]);
  const __m128i weights_high = _mm_setr_epi32(kOdd[4], kOdd[5], kOdd[6], kOdd[7]);
  const __m128i last_lanes = _mm_set1_epi32(last & 0xffff);
  const __m128i row_rounding = _mm_set1_epi32(1 << (kRowShift - 1));
  const __m128i mask = _mm_set1_epi32(0xffff);
  const auto row7 = [&](__m128i weights) {
    const __m128i value = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_and_si128(weights, mask), last_lanes), row_rounding),
                                         kRowShift);
    return _mm_and_si128(value, mask);
  };
  const __m128i r7_low = row7(weights_low), r7_high = row7(weights_high);
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y) {
    const __m128i weight = _mm_set1_epi32(kOdd[y] & 0xffff);
    const __m128i low = _mm_srai_epi32(_mm_add_epi32(base, _mm_madd_epi16(r7_low, weight)), kColumnShift);
    const __m128i high = _mm_srai_epi32(_mm_add_epi32(base, _mm_madd_epi16(r7_high, weight)), kColumnShift);
    __m128i words = _mm_packs_epi32(low, high);
    std::uint8_t* row = destination + y * stride;
    if (add) words = _mm_adds_epi16(words, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_packus_epi16(words, words));
  }
}

}  // namespace
#endif

void idct_dc_last(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add) {
#if defined(__SSE2__)
  idct_dc_last_sse2(block, destination, stride, add);
#else
  idct_portable(block, destination, stride, add);
#endif
}

void mismatch_control_scalar(std::int16_t* block) {
  int parity = 0;
  for (int i = 0; i < 64; ++i) parity ^= block[i] & 1;
  if (parity == 0) block[63] ^= 1;
}

void mismatch_control(std::int16_t* block) {
#if defined(__SSE2__)
  // The sum's lowest bit is the exclusive or of the coefficients' lowest bits: the eight rows folded
  // into one, its eight lanes into lane 0, whose bit 0 then decides whether lane 7 of the last row
  // (block[63]) has its bit toggled.
  const auto* rows = reinterpret_cast<const __m128i*>(block);
  __m128i folded = _mm_loadu_si128(rows);
  for (int k = 1; k < 8; ++k) folded = _mm_xor_si128(folded, _mm_loadu_si128(rows + k));
  folded = _mm_xor_si128(folded, _mm_srli_si128(folded, 8));
  folded = _mm_xor_si128(folded, _mm_srli_si128(folded, 4));
  folded = _mm_xor_si128(folded, _mm_srli_si128(folded, 2));
  const __m128i toggle = _mm_andnot_si128(_mm_slli_si128(folded, 14), _mm_setr_epi16(0, 0, 0, 0, 0, 0, 0, 1));
  auto* last = reinterpret_cast<__m128i*>(block + 56);
  _mm_storeu_si128(last, _mm_xor_si128(_mm_loadu_si128(last), toggle));
#else
  mismatch_control_scalar(block);
#endif
}

void idct_portable(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add) {
  idct_rows(block);
  int out[64];
  idct_columns(block, out);
  store_clamped_scalar(out, destination, stride, add);
  std::memset(block, 0, 64 * sizeof(std::int16_t));
}

void idct_put(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride) {
#if defined(__SSE2__)
  if (idct_avx2_available()) idct_avx2(block, destination, stride, false);
  else idct_sse2(block, destination, stride, false);
#else
  idct_portable(block, destination, stride, false);
#endif
}

namespace {

template <BlockTransform Transform>
void mismatch_then(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride, bool add) {
  mismatch_control(block);
  Transform(block, destination, stride, add);
}

BlockLayout make_layout(std::uint8_t (*position)(int), BlockTransform transform, BlockTransform mismatch_transform) {
  BlockLayout layout{{}, transform, mismatch_transform};
  for (int i = 0; i < 64; ++i) layout.positions[static_cast<std::size_t>(i)] = position(i);
  return layout;
}

}  // namespace

const BlockLayout& decoder_block_layout() {
  static const BlockLayout layout = [] {
#if defined(__SSE2__)
    if (idct_avx2_available())
      return make_layout([](int raster) { return paired_position(raster); }, idct_avx2_paired, idct_avx2_paired_mismatch);
    return make_layout([](int raster) { return transposed_position(raster); }, idct_sse2_transposed,
                       mismatch_then<idct_sse2_transposed>);
#else
    return make_layout([](int raster) { return static_cast<std::uint8_t>(raster); }, idct_portable,
                       mismatch_then<idct_portable>);
#endif
  }();
  return layout;
}

void idct_add(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride) {
#if defined(__SSE2__)
  if (idct_avx2_available()) idct_avx2(block, destination, stride, true);
  else idct_sse2(block, destination, stride, true);
#else
  idct_portable(block, destination, stride, true);
#endif
}

}  // namespace na_mpeg2
