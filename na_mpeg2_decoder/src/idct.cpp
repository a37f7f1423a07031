// The weights are cos(k pi / 16) x sqrt(2) x 2^14, rounded; W4 is one less than 2^14 so that the
// even part of a row stays within 32 bits for every saturated coefficient.

#include "na_mpeg2_decoder/src/idct.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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

namespace {

void store_clamped(const int* values, std::uint8_t* destination, std::ptrdiff_t stride, bool add) {
#if defined(__SSE2__)
  store_clamped_sse2(values, destination, stride, add);
#else
  store_clamped_scalar(values, destination, stride, add);
#endif
}

}  // namespace

void idct_put(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride) {
  idct_rows(block);
  int out[64];
  idct_columns(block, out);
  store_clamped(out, destination, stride, false);
  std::memset(block, 0, 64 * sizeof(std::int16_t));
}

void idct_add(std::int16_t* block, std::uint8_t* destination, std::ptrdiff_t stride) {
  idct_rows(block);
  int out[64];
  idct_columns(block, out);
  store_clamped(out, destination, stride, true);
  std::memset(block, 0, 64 * sizeof(std::int16_t));
}

}  // namespace na_mpeg2
