#include "na_mpeg2_decoder/src/yuv_rgba.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace na_mpeg2 {
namespace {

static_assert(std::endian::native == std::endian::little, "pixels are assembled as little-endian words");

// The chroma terms of one row, one entry per output pixel (subsampled chroma repeated), so the pixel
// loop below is element by element and the compiler turns it into vector arithmetic.
struct ChromaTerms {
  std::vector<int> red, green, blue;
  explicit ChromaTerms(std::size_t width) : red(width), green(width), blue(width) {}

  // Pixels [from, width) of the row.
  void fill(const std::uint8_t* cb, const std::uint8_t* cr, std::size_t from, std::size_t width, unsigned shift_x) {
    for (std::size_t x = from; x < width; ++x) {
      const int u = cb[x >> shift_x] - 128;
      const int v = cr[x >> shift_x] - 128;
      red[x] = 409 * v;
      green[x] = -100 * u - 208 * v;
      blue[x] = 516 * u;
    }
  }
};

inline std::uint32_t channel(int value) { return static_cast<std::uint32_t>(std::clamp(value >> 8, 0, 255)); }

// Pixels [from, width) of a row.
void convert_row(const std::uint8_t* luma, const ChromaTerms& terms, std::uint8_t* out, std::size_t from,
                 std::size_t width) {
  constexpr std::size_t kChunk = 64;
  std::uint32_t pixels[kChunk];
  for (std::size_t start = from; start < width; start += kChunk) {
    const std::size_t count = std::min(kChunk, width - start);
    const int* red = terms.red.data() + start;
    const int* green = terms.green.data() + start;
    const int* blue = terms.blue.data() + start;
    const std::uint8_t* y = luma + start;
    for (std::size_t i = 0; i < count; ++i) {
      // Y below 16 is raised to 16; 4640 = 298 x 16 - 128 folds the offset and the rounding.
      const int l = 298 * std::max<int>(y[i], 16) - 4640;
      pixels[i] = channel(l + red[i]) | channel(l + green[i]) << 8 | channel(l + blue[i]) << 16 | 0xFF000000u;
    }
    std::memcpy(out + start * 4, pixels, count * 4);
  }
}

#if defined(__SSE2__)
// The vector rows split each sum so that it fits 16-bit lanes. With Y' = max(Y, 16), the red sum
// 298 Y' - 4640 + 409 V is 256 (Y' + V) + (42 Y' + 153 V - 4640), and adding a multiple of 256 commutes
// with the arithmetic shift: red = Y' + V + ((42 Y' + 153 V - 4640) >> 8), the loops' value exactly.
// Likewise green = Y' - V + ((42 Y' - 100 U + 48 V - 4640) >> 8) and blue = Y' + 2 U + ((42 Y' + 4 U -
// 4640) >> 8). The bracketed sums lie within -23552..25501 and the results within -204..481, so no
// 16-bit lane overflows and the saturating pack to bytes is the clamp. The chroma terms are worked out
// once for the rows that share a chroma row (two in 4:2:0).

// The luma rows that share one chroma row, and where their pixels go.
struct RowGroup {
  const std::uint8_t* luma[2];
  std::uint8_t* out[2];
  std::size_t rows;  // 1 or 2
};

// The chroma terms of eight pixels: V and 2 U (added whole) and the three sums' chroma parts with the
// offset folded in.
struct Terms8 {
  __m128i v, twice_u, red, green, blue;
};

inline Terms8 terms8(__m128i u8, __m128i v8) {
  const __m128i zero = _mm_setzero_si128(), centre = _mm_set1_epi16(128), offset = _mm_set1_epi16(-4640);
  const __m128i u = _mm_sub_epi16(_mm_unpacklo_epi8(u8, zero), centre);
  const __m128i v = _mm_sub_epi16(_mm_unpacklo_epi8(v8, zero), centre);
  const __m128i green = _mm_sub_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(48)), _mm_mullo_epi16(u, _mm_set1_epi16(100)));
  return Terms8{v, _mm_add_epi16(u, u), _mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(153)), offset),
                _mm_add_epi16(green, offset), _mm_add_epi16(_mm_slli_epi16(u, 2), offset)};
}

// Eight pixels of one row from its eight luma samples (the low half of `luma8`), as R, G, B, A bytes.
inline void pixels8(__m128i luma8, const Terms8& terms, std::uint8_t* out) {
  const __m128i y = _mm_max_epi16(_mm_unpacklo_epi8(luma8, _mm_setzero_si128()), _mm_set1_epi16(16));
  const __m128i scaled = _mm_mullo_epi16(y, _mm_set1_epi16(42));
  const __m128i red = _mm_add_epi16(_mm_add_epi16(y, terms.v), _mm_srai_epi16(_mm_add_epi16(scaled, terms.red), 8));
  const __m128i green =
      _mm_add_epi16(_mm_sub_epi16(y, terms.v), _mm_srai_epi16(_mm_add_epi16(scaled, terms.green), 8));
  const __m128i blue =
      _mm_add_epi16(_mm_add_epi16(y, terms.twice_u), _mm_srai_epi16(_mm_add_epi16(scaled, terms.blue), 8));
  const __m128i red_blue = _mm_packus_epi16(red, blue);                      // r0..r7 b0..b7
  const __m128i green_alpha = _mm_packus_epi16(green, _mm_set1_epi16(255));  // g0..g7 and eight 255s
  const __m128i low = _mm_unpacklo_epi8(red_blue, green_alpha);              // r0 g0 .. r7 g7
  const __m128i high = _mm_unpackhi_epi8(red_blue, green_alpha);             // b0 a0 .. b7 a7
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, high));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(low, high));
}

// Eight pixels at a time of each row of the group, from pixel `from` on; returns where it stopped (a
// multiple of 8 pixels past `from`, at most the width).
std::size_t convert_rows_sse2(const RowGroup& group, const std::uint8_t* cb, const std::uint8_t* cr, unsigned shift_x,
                              std::size_t from, std::size_t width) {
  std::size_t x = from;
  for (; x + 8 <= width; x += 8) {
    __m128i u8, v8;
    if (shift_x == 0) {
      u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x));
      v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x));
    } else {
      // Each chroma sample serves two pixels.
      int u4 = 0, v4 = 0;
      std::memcpy(&u4, cb + x / 2, 4);
      std::memcpy(&v4, cr + x / 2, 4);
      u8 = _mm_cvtsi32_si128(u4);
      v8 = _mm_cvtsi32_si128(v4);
      u8 = _mm_unpacklo_epi8(u8, u8);
      v8 = _mm_unpacklo_epi8(v8, v8);
    }
    const Terms8 terms = terms8(u8, v8);
    for (std::size_t r = 0; r < group.rows; ++r)
      pixels8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(group.luma[r] + x)), terms, group.out[r] + x * 4);
  }
  return x;
}

// The same for 32 pixels a round in AVX2, with fewer steps a pixel than the SSE2 rows take. The sums
// are halved: floor((2 a + K) / 256) is floor((a + (K >> 1)) / 128) for any integer K, as an odd K's
// last half cannot carry the sum past a multiple of 128. So with the luma term L = 149 Y' - 8192
// (within -5808..29803) shared by the three sums, red is (L + kR) >> 7 with kR = ((409 V - 4640) >> 1)
// + 8192 and green (L + kG) >> 7 with kG = -50 U - 104 V + 5872, each added with signed saturation:
// a sum beyond 16 bits saturates to a value that still shifts to below 0 or above 255, which the
// saturating pack clamps as the loops clamp the true sum. Blue's chroma term spans more than 16 bits,
// so it keeps 2 U outside the shift: blue = 2 U + 64 + ((L + 2 U - 2320) >> 7), whose parts fit.
//
// The packs and unpacks work within each 128-bit half, so the samples are put in the order that
// comes out right: the luma dwords are permuted so that the low half holds pixels 0..3, 8..11,
// 16..19 and 24..27 and the high half the others; widening the two halves of each 128-bit lane gives
// words that pack back to bytes in that order, and two rounds of interleaving bytes and then words
// put each output register in pixel order. The luma bytes are widened with 96 as their high byte:
// 149 x 96 x 256 is -8192 modulo 2^16, so one multiply gives L. Subsampled chroma terms are worked
// out once per chroma sample, in an order that doubling each word within its lane turns into the
// pixels' order, and serve both rows of a 4:2:0 chroma row.
struct ChromaTerms32 {
  __m256i red, green, blue, twice_u;  // kR, kG, 2 U - 2320 and 2 U + 64, one word per pixel
};
struct HalfTerms {
  ChromaTerms32 low, high;  // for the pixels of the low and of the high luma words
};

// The constants of the 32-pixel rows. The compiler would turn the multiplications by constants into
// chains of shifts and adds, several instructions where one multiply does, so the factors are hidden
// from it.
struct Constants32 {
  __m256i luma_order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  __m256i floor = _mm256_set1_epi8(16);
  __m256i luma_high = _mm256_set1_epi8(96);
  __m256i alpha = _mm256_set1_epi8(-1);
  __m256i times149 = _mm256_set1_epi16(149), times204 = _mm256_set1_epi16(204);
  __m256i minus50 = _mm256_set1_epi16(-50), minus104 = _mm256_set1_epi16(-104);
  __m256i red_offset = _mm256_set1_epi16(-20304), green_offset = _mm256_set1_epi16(25584);
  __m256i blue_offset = _mm256_set1_epi16(-2576), twice_u_offset = _mm256_set1_epi16(-192);
  __m128i chroma_order = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  [[gnu::always_inline, gnu::target("avx2")]] Constants32() {
    asm("" : "+x"(times149), "+x"(times204), "+x"(minus50), "+x"(minus104));
  }
};

// The terms from chroma samples U and V as words (0..255, not centred: the offsets fold the centring
// in; the arithmetic wraps modulo 2^16 and the results lie within 16 bits). kR = 204 v + (v >> 1) +
// 5872 for v = V - 128, as (409 v - 4640) >> 1 is 204 v + (v >> 1) - 2320.
[[gnu::always_inline, gnu::target("avx2")]] inline ChromaTerms32 chroma_terms32(__m256i u, __m256i v,
                                                                              const Constants32& k) {
  const __m256i red = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(v, k.times204), _mm256_srli_epi16(v, 1)),
                                       k.red_offset);
  const __m256i green = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_mullo_epi16(u, k.minus50), _mm256_mullo_epi16(v, k.minus104)), k.green_offset);
  const __m256i twice_u = _mm256_add_epi16(u, u);
  return ChromaTerms32{red, green, _mm256_add_epi16(twice_u, k.blue_offset), _mm256_add_epi16(twice_u, k.twice_u_offset)};
}

// The terms of 32 pixels whose chroma is subsampled across: sixteen samples of each plane.
[[gnu::always_inline, gnu::target("avx2")]] inline HalfTerms subsampled_terms32(const std::uint8_t* cb,
                                                                              const std::uint8_t* cr,
                                                                              const Constants32& k) {
  const __m256i u =
      _mm256_cvtepu8_epi16(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb)), k.chroma_order));
  const __m256i v =
      _mm256_cvtepu8_epi16(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr)), k.chroma_order));
  const ChromaTerms32 t = chroma_terms32(u, v, k);
  return HalfTerms{{_mm256_unpacklo_epi16(t.red, t.red), _mm256_unpacklo_epi16(t.green, t.green),
                    _mm256_unpacklo_epi16(t.blue, t.blue), _mm256_unpacklo_epi16(t.twice_u, t.twice_u)},
                   {_mm256_unpackhi_epi16(t.red, t.red), _mm256_unpackhi_epi16(t.green, t.green),
                    _mm256_unpackhi_epi16(t.blue, t.blue), _mm256_unpackhi_epi16(t.twice_u, t.twice_u)}};
}

// The terms of 32 pixels with a chroma sample each: the samples in the luma's order.
[[gnu::always_inline, gnu::target("avx2")]] inline HalfTerms full_terms32(const std::uint8_t* cb,
                                                                        const std::uint8_t* cr,
                                                                        const Constants32& k) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i u = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb)), k.luma_order);
  const __m256i v = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr)), k.luma_order);
  return HalfTerms{chroma_terms32(_mm256_unpacklo_epi8(u, zero), _mm256_unpacklo_epi8(v, zero), k),
                   chroma_terms32(_mm256_unpackhi_epi8(u, zero), _mm256_unpackhi_epi8(v, zero), k)};
}

// One channel's sixteen words before the pack: red and green by the saturating add, blue with its 2 U.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i saturated_channel(__m256i luma, __m256i term) {
  return _mm256_srai_epi16(_mm256_adds_epi16(luma, term), 7);
}
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i blue_channel(__m256i luma, const ChromaTerms32& t) {
  return _mm256_add_epi16(t.twice_u, _mm256_srai_epi16(_mm256_add_epi16(luma, t.blue), 7));
}

[[gnu::always_inline, gnu::target("avx2")]] inline void pixels32(const std::uint8_t* luma, const HalfTerms& terms,
                                                                  const Constants32& k, std::uint8_t* out) {
  const __m256i y = _mm256_max_epu8(
      _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma)), k.luma_order), k.floor);
  const __m256i low = _mm256_mullo_epi16(_mm256_unpacklo_epi8(y, k.luma_high), k.times149);
  const __m256i high = _mm256_mullo_epi16(_mm256_unpackhi_epi8(y, k.luma_high), k.times149);
  const __m256i red = _mm256_packus_epi16(saturated_channel(low, terms.low.red), saturated_channel(high, terms.high.red));
  const __m256i green =
      _mm256_packus_epi16(saturated_channel(low, terms.low.green), saturated_channel(high, terms.high.green));
  const __m256i blue = _mm256_packus_epi16(blue_channel(low, terms.low), blue_channel(high, terms.high));
  const __m256i red_green_low = _mm256_unpacklo_epi8(red, green), red_green_high = _mm256_unpackhi_epi8(red, green);
  const __m256i blue_alpha_low = _mm256_unpacklo_epi8(blue, k.alpha), blue_alpha_high = _mm256_unpackhi_epi8(blue, k.alpha);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi16(red_green_low, blue_alpha_low));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_unpackhi_epi16(red_green_low, blue_alpha_low));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), _mm256_unpacklo_epi16(red_green_high, blue_alpha_high));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 96), _mm256_unpackhi_epi16(red_green_high, blue_alpha_high));
}

// 32 pixels at a time of `Rows` rows sharing their chroma, from their start; returns where it stopped
// (a multiple of 32 pixels, so of whole chroma samples too).
template <std::size_t Rows, unsigned ShiftX>
[[gnu::target("avx2")]] std::size_t convert_rows_avx2(const RowGroup& group, const std::uint8_t* cb,
                                                      const std::uint8_t* cr, std::size_t width) {
  const Constants32 k;
  const std::uint8_t* luma[Rows];
  std::uint8_t* out[Rows];
  for (std::size_t r = 0; r < Rows; ++r) {
    luma[r] = group.luma[r];
    out[r] = group.out[r];
  }
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const HalfTerms terms =
        ShiftX == 0 ? full_terms32(cb + x, cr + x, k) : subsampled_terms32(cb + x / 2, cr + x / 2, k);
    for (std::size_t r = 0; r < Rows; ++r) pixels32(luma[r] + x, terms, k, out[r] + x * 4);
  }
  return x;
}

[[gnu::target("avx2")]] std::size_t convert_rows_avx2(const RowGroup& group, const std::uint8_t* cb,
                                                      const std::uint8_t* cr, unsigned shift_x, std::size_t width) {
  if (shift_x == 0) return group.rows == 2 ? convert_rows_avx2<2, 0>(group, cb, cr, width)
                                           : convert_rows_avx2<1, 0>(group, cb, cr, width);
  return group.rows == 2 ? convert_rows_avx2<2, 1>(group, cb, cr, width) : convert_rows_avx2<1, 1>(group, cb, cr, width);
}

bool avx2_available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}
#endif

bool convert(const Mpeg2Frame& frame, std::span<std::uint8_t> destination, RgbaPath path) {
  const std::size_t width = frame.width, height = frame.height;
  if (height == 0) return true;
  if (destination.size() / 4 < width * height) return false;
  const unsigned shift_x = chroma_shift_x(frame.chroma_format);
  const unsigned shift_y = chroma_shift_y(frame.chroma_format);
  ChromaTerms terms(width);
  // Each step takes the luma rows of one chroma row.
  for (std::size_t y = 0; y < height; y += std::size_t{1} << shift_y) {
    const std::size_t rows = std::min<std::size_t>(std::size_t{1} << shift_y, height - y);
    const std::uint8_t* cb = frame.cb.data() + (y >> shift_y) * frame.cb_stride;
    const std::uint8_t* cr = frame.cr.data() + (y >> shift_y) * frame.cr_stride;
    const std::uint8_t* luma = frame.luma.data() + y * frame.luma_stride;
    std::uint8_t* out = destination.data() + y * width * 4;
    std::size_t done = 0;
#if defined(__SSE2__)
    const RowGroup group{{luma, rows == 2 ? luma + frame.luma_stride : nullptr}, {out, rows == 2 ? out + width * 4 : nullptr},
                         rows};
    if (path == RgbaPath::kAvx2) done = convert_rows_avx2(group, cb, cr, shift_x, width);
    // The SSE2 rows go on where the wider ones stopped.
    if (path != RgbaPath::kPortable) done = convert_rows_sse2(group, cb, cr, shift_x, done, width);
#else
    (void)path;
#endif
    if (done == width) continue;
    // The plain loops take what the vector rows left (at most seven pixels; all of them without SSE2).
    terms.fill(cb, cr, done, width, shift_x);
    for (std::size_t r = 0; r < rows; ++r)
      convert_row(luma + r * frame.luma_stride, terms, out + r * width * 4, done, width);
  }
  return true;
}

}  // namespace

bool ycbcr_to_rgba8(const Mpeg2Frame& frame, std::span<std::uint8_t> destination) {
#if defined(__SSE2__)
  return convert(frame, destination, avx2_available() ? RgbaPath::kAvx2 : RgbaPath::kSse2);
#else
  return convert(frame, destination, RgbaPath::kPortable);
#endif
}

bool ycbcr_to_rgba8_portable(const Mpeg2Frame& frame, std::span<std::uint8_t> destination) {
  return convert(frame, destination, RgbaPath::kPortable);
}

std::vector<RgbaPath> rgba_paths() {
  std::vector<RgbaPath> paths{RgbaPath::kPortable};
#if defined(__SSE2__)
  paths.push_back(RgbaPath::kSse2);
  if (avx2_available()) paths.push_back(RgbaPath::kAvx2);
#endif
  return paths;
}

bool ycbcr_to_rgba8_by(const Mpeg2Frame& frame, std::span<std::uint8_t> destination, RgbaPath path) {
  return convert(frame, destination, path);
}

}  // namespace na_mpeg2
