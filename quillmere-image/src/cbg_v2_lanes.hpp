#pragma once
// The per-lane arithmetic of version-2 pictures, written once for GCC vectors of any width (four
// lanes for the portable path, eight for the AVX2 path). Every lane runs the scalar sequence of IEEE
// single-precision operations in the same order, so any width gives the same bits; the files that
// include this are built without contraction of multiply-adds. Everything is forced inline, so a
// function built for a wider instruction set carries its own copy.

#include <bit>
#include <cstdint>
#include <cstring>

namespace quillmere::image::cbg_lanes {

// Shifts that put a byte at a given position of a 32-bit word as it lies in memory.
constexpr unsigned byte_shift(unsigned position) {
  return std::endian::native == std::endian::little ? 8 * position : 8 * (3 - position);
}

// One row of a block's coefficients.
using CoefficientRow = std::int16_t __attribute__((vector_size(16)));

// Loads the 64 coefficients at `in` as eight rows; true when all but the DC coefficient are zero. Such
// a block transforms to its DC value in all 64 places (every other term is zero), so its samples are
// one sample repeated; flat areas take that path.
[[gnu::always_inline]] inline bool load_block_rows(const std::int16_t* in, CoefficientRow* rows) {
  std::memcpy(rows, in, 8 * sizeof *rows);
  CoefficientRow ac = rows[0];
  ac[0] = 0;
#pragma GCC unroll 8
  for (int r = 1; r < 8; ++r) ac |= rows[r];
  std::uint64_t any[2];
  std::memcpy(any, &ac, sizeof any);
  return (any[0] | any[1]) == 0;
}

// The last step of a pass: the even and odd parts added and taken away.
template <typename V>
[[gnu::always_inline]] inline void idct_outputs(const V& e0, const V& e1, const V& e2, const V& e3, const V& o4,
                                                const V& o5, const V& o6, const V& o7, V* out) {
  out[0] = e0 + o7;
  out[7] = e0 - o7;
  out[1] = e1 + o6;
  out[6] = e1 - o6;
  out[2] = e2 + o5;
  out[5] = e2 - o5;
  out[4] = e3 + o4;
  out[3] = e3 - o4;
}

// One 8-point pass of the IJG float inverse transform on every lane at once: c[k] holds input k of
// every lane, and out[k] receives output k.
template <typename V>
[[gnu::always_inline]] inline void idct_pass(const V* c, V* out) {
  // Even part.
  const V t10 = c[0] + c[4];
  const V t11 = c[0] - c[4];
  const V t13 = c[2] + c[6];
  const V t12 = (c[2] - c[6]) * 1.414213562f - t13;
  const V e0 = t10 + t13;
  const V e3 = t10 - t13;
  const V e1 = t11 + t12;
  const V e2 = t11 - t12;
  // Odd part.
  const V z13 = c[5] + c[3];
  const V z10 = c[5] - c[3];
  const V z11 = c[1] + c[7];
  const V z12 = c[1] - c[7];
  const V o7 = z11 + z13;
  const V z5 = (z10 + z12) * 1.847759065f;
  const V o6 = (z10 * -2.613125930f + z5) - o7;
  const V o5 = (z11 - z13) * 1.414213562f - o6;
  const V o4 = (z12 * 1.082392200f - z5) + o5;
  idct_outputs(e0, e1, e2, e3, o4, o5, o6, o7, out);
}

// The integer lanes that go with float lanes V.
template <typename V>
using IntsOf = decltype(V{} < V{});

// The sample stage, with the rule of cbg_idct_sample put in terms of x: the shifted truncation is
// -127..127 exactly for x in (-1017, 1024) and 128..255 for x in [1024, 2048); every other x gives 0,
// and NaN gives what 0 gives (128). Only lanes of the middle range reach the conversion, so no lane
// converts a value out of the integer range.
template <typename V>
[[gnu::always_inline]] inline IntsOf<V> sample_lanes(V x) {
  using I = IntsOf<V>;
  const I low = x <= -1017.0f;
  const I high = x >= 1024.0f;
  const I middle = ~(low | high);  // NaN included
  const V inside = std::bit_cast<V>(std::bit_cast<I>(x) & middle & (x == x));
  const I v = (__builtin_convertvector(inside, I) >> 3) + 128;
  return (v & middle) | (255 & high & (x < 2048.0f));
}

// The colour stage's byte rule: 255 at or above 255, 0 at or below 0 and for NaN, otherwise
// truncated. W is the unsigned 32-bit lanes of V's width.
template <typename W, typename V>
[[gnu::always_inline]] inline W clamp_to_bytes(V v) {
  const V high = V{} + 255.0f;
  const V capped = v >= high ? high : v;
  const V positive = capped > 0.0f ? capped : V{};
  return __builtin_convertvector(__builtin_convertvector(positive, IntsOf<V>), W);
}

// The colour stage before its byte rule: R, G and B as floats from the samples (0..255) of the three
// components. With such samples every result lies within -227..482.
// Taken and given by reference: a caller built for a wider instruction set passes no vector by value.
template <typename V>
struct ColourSums {
  V r, g, b;
};
template <typename V>
[[gnu::always_inline]] inline void colour_sums(const V& y, const V& cb, const V& cr, ColourSums<V>& sums) {
  // ITU-T T.871 with the centre 128 and a rounding offset of +0.5 folded into the constants.
  sums.r = (cr * 1.402f + y) - 178.956f;
  sums.g = ((cb * -0.34414f + y) + cr * -0.71414f) + 135.95984f;
  sums.b = (cb * 1.772f + y) - 226.316f;
}

// Pixel words (R, G, B, alpha 255 in memory order) from the samples of the three components.
template <typename W, typename V>
[[gnu::always_inline]] inline W colour_words(V y, V cb, V cr) {
  ColourSums<V> sums;
  colour_sums(y, cb, cr, sums);
  const W b = clamp_to_bytes<W>(sums.b);
  const W g = clamp_to_bytes<W>(sums.g);
  const W r = clamp_to_bytes<W>(sums.r);
  return (r << byte_shift(0)) | (g << byte_shift(1)) | (b << byte_shift(2)) | (W{} + (0xFFu << byte_shift(3)));
}

// Pixel words of a grey picture: the sample in R, G and B, alpha 255.
template <typename W, typename V>
[[gnu::always_inline]] inline W grey_words(V y) {
  const W v = __builtin_convertvector(y, W);
  return (v << byte_shift(0)) | (v << byte_shift(1)) | (v << byte_shift(2)) | (W{} + (0xFFu << byte_shift(3)));
}

}  // namespace quillmere::image::cbg_lanes
