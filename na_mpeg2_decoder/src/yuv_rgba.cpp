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

// The same for sixteen pixels in AVX2. The packs and unpacks work within each 128-bit half, so the
// words are put in the order that comes out right: the low half holds pixels 0..3 and 8..11, the high
// half 4..7 and 12..15. The samples are shuffled into that order as bytes, which costs no more than
// the plain widening (each chroma byte is doubled by the same shuffle).
struct Terms16 {
  __m256i v, twice_u, red, green, blue;
};

// The constants of the sixteen-pixel rows. The compiler would turn the multiplications by constants
// into chains of shifts and adds, several instructions where one multiply does, so the factors are
// hidden from it.
struct Constants16 {
  __m256i centre = _mm256_set1_epi16(128), offset = _mm256_set1_epi16(-4640), floor = _mm256_set1_epi16(16);
  __m256i alpha = _mm256_set1_epi16(255);
  __m256i times42 = _mm256_set1_epi16(42), times153 = _mm256_set1_epi16(153), times48 = _mm256_set1_epi16(48);
  __m256i times100 = _mm256_set1_epi16(100);
  __m128i luma_order = _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
  __m128i half_chroma_order = _mm_setr_epi8(0, 0, 1, 1, 4, 4, 5, 5, 2, 2, 3, 3, 6, 6, 7, 7);
  [[gnu::always_inline, gnu::target("avx2")]] Constants16() {
    asm("" : "+x"(times42), "+x"(times153), "+x"(times48), "+x"(times100));
  }
};

// Sixteen sample bytes in the word order above.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i words16(__m128i bytes, __m128i order) {
  return _mm256_cvtepu8_epi16(_mm_shuffle_epi8(bytes, order));
}

[[gnu::always_inline, gnu::target("avx2")]] inline Terms16 terms16(__m256i u, __m256i v, const Constants16& k) {
  u = _mm256_sub_epi16(u, k.centre);
  v = _mm256_sub_epi16(v, k.centre);
  const __m256i green = _mm256_sub_epi16(_mm256_mullo_epi16(v, k.times48), _mm256_mullo_epi16(u, k.times100));
  return Terms16{v, _mm256_add_epi16(u, u), _mm256_add_epi16(_mm256_mullo_epi16(v, k.times153), k.offset),
                 _mm256_add_epi16(green, k.offset), _mm256_add_epi16(_mm256_slli_epi16(u, 2), k.offset)};
}

[[gnu::always_inline, gnu::target("avx2")]] inline void pixels16(const std::uint8_t* luma, const Terms16& terms,
                                                                  const Constants16& k, std::uint8_t* out) {
  const __m256i y =
      _mm256_max_epi16(words16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma)), k.luma_order), k.floor);
  const __m256i scaled = _mm256_mullo_epi16(y, k.times42);
  const __m256i red =
      _mm256_add_epi16(_mm256_add_epi16(y, terms.v), _mm256_srai_epi16(_mm256_add_epi16(scaled, terms.red), 8));
  const __m256i green =
      _mm256_add_epi16(_mm256_sub_epi16(y, terms.v), _mm256_srai_epi16(_mm256_add_epi16(scaled, terms.green), 8));
  const __m256i blue =
      _mm256_add_epi16(_mm256_add_epi16(y, terms.twice_u), _mm256_srai_epi16(_mm256_add_epi16(scaled, terms.blue), 8));
  const __m256i red_blue = _mm256_packus_epi16(red, blue);
  const __m256i green_alpha = _mm256_packus_epi16(green, k.alpha);
  const __m256i low = _mm256_unpacklo_epi8(red_blue, green_alpha);
  const __m256i high = _mm256_unpackhi_epi8(red_blue, green_alpha);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi16(low, high));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_unpackhi_epi16(low, high));
}

// Sixteen pixels at a time of `Rows` rows sharing their chroma, from their start; returns where it
// stopped (a multiple of 16 pixels, so of whole chroma samples too).
template <std::size_t Rows>
[[gnu::target("avx2")]] std::size_t convert_rows_avx2(const RowGroup& group, const std::uint8_t* cb,
                                                      const std::uint8_t* cr, unsigned shift_x, std::size_t width) {
  const Constants16 k;
  const std::uint8_t* luma[Rows];
  std::uint8_t* out[Rows];
  for (std::size_t r = 0; r < Rows; ++r) {
    luma[r] = group.luma[r];
    out[r] = group.out[r];
  }
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m256i u, v;
    if (shift_x == 0) {
      u = words16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x)), k.luma_order);
      v = words16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x)), k.luma_order);
    } else {
      // Each chroma sample serves two pixels.
      u = words16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x / 2)), k.half_chroma_order);
      v = words16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x / 2)), k.half_chroma_order);
    }
    const Terms16 terms = terms16(u, v, k);
    for (std::size_t r = 0; r < Rows; ++r) pixels16(luma[r] + x, terms, k, out[r] + x * 4);
  }
  return x;
}

[[gnu::target("avx2")]] std::size_t convert_rows_avx2(const RowGroup& group, const std::uint8_t* cb,
                                                      const std::uint8_t* cr, unsigned shift_x, std::size_t width) {
  return group.rows == 2 ? convert_rows_avx2<2>(group, cb, cr, shift_x, width)
                         : convert_rows_avx2<1>(group, cb, cr, shift_x, width);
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
