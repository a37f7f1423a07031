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
// The same integers eight pixels at a time: pmaddwd forms 298 Y + 409 V (and the other two sums)
// from 16-bit pairs in 32-bit lanes, which are shifted, saturated to 16 bits and packed to bytes with
// saturation: exactly the clamp of the loop above. Returns how many pixels it wrote (a multiple of 8).
std::size_t convert_row_sse2(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr, unsigned shift_x,
                             std::uint8_t* out, std::size_t width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i sixteen = _mm_set1_epi16(16), centre = _mm_set1_epi16(128);
  const auto pair = [](int first, int second) {
    return _mm_set1_epi32(static_cast<int>((static_cast<unsigned>(second) << 16) | (static_cast<unsigned>(first) & 0xffff)));
  };
  const __m128i red_weights = pair(298, 409), blue_weights = pair(298, 516), green_luma = pair(298, -100);
  const __m128i green_chroma = pair(-208, -4640), offset = _mm_set1_epi32(-4640), one = _mm_set1_epi16(1);
  const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
  struct Sums {
    __m128i low, high;  // pixels 0..3 and 4..7
  };
  const auto sum_of = [&](__m128i first, __m128i second, __m128i weights, __m128i added) {
    return Sums{_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(first, second), weights), added),
                _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(first, second), weights), added)};
  };
  const auto to_words = [](Sums sums) {
    return _mm_packs_epi32(_mm_srai_epi32(sums.low, 8), _mm_srai_epi32(sums.high, 8));
  };
  const std::size_t whole = width & ~std::size_t{7};
  for (std::size_t x = 0; x < whole; x += 8) {
    const __m128i y = _mm_max_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + x)), zero),
                                    sixteen);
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
    const __m128i u = _mm_sub_epi16(_mm_unpacklo_epi8(u8, zero), centre);
    const __m128i v = _mm_sub_epi16(_mm_unpacklo_epi8(v8, zero), centre);
    const __m128i red = to_words(sum_of(y, v, red_weights, offset));
    const __m128i blue = to_words(sum_of(y, u, blue_weights, offset));
    const Sums green_of_luma = sum_of(y, u, green_luma, zero), green_of_chroma = sum_of(v, one, green_chroma, zero);
    const __m128i green = to_words(Sums{_mm_add_epi32(green_of_luma.low, green_of_chroma.low),
                                        _mm_add_epi32(green_of_luma.high, green_of_chroma.high)});
    const __m128i rg = _mm_unpacklo_epi8(_mm_packus_epi16(red, red), _mm_packus_epi16(green, green));
    const __m128i ba = _mm_unpacklo_epi8(_mm_packus_epi16(blue, blue), alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4), _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4 + 16), _mm_unpackhi_epi16(rg, ba));
  }
  return whole;
}

// Pairs of 16-bit words times pairs of weights, plus `added`: within each 128-bit half, the low four
// pairs and the high four.
struct Sums8 {
  __m256i low, high;
};
[[gnu::always_inline, gnu::target("avx2")]] inline Sums8 sums8(__m256i first, __m256i second, __m256i weights,
                                                                 __m256i added) {
  return Sums8{_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(first, second), weights), added),
               _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(first, second), weights), added)};
}
// The sums shifted and saturated to 16-bit words, back in the order of the words they came from.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i words8(Sums8 sums) {
  return _mm256_packs_epi32(_mm256_srai_epi32(sums.low, 8), _mm256_srai_epi32(sums.high, 8));
}

// The SSE2 row's integers sixteen pixels at a time. The pairs are unpacked within each 128-bit half
// and packed back the same way, so the words come out in pixel order; the bytes are interleaved
// within the halves (pixels 0..3 and 8..11, then 4..7 and 12..15) and the halves put in order as
// they are stored. Returns how many pixels it wrote (a multiple of 16).
[[gnu::target("avx2")]] std::size_t convert_row_avx2(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                                                     unsigned shift_x, std::uint8_t* out, std::size_t width) {
  const __m256i sixteen = _mm256_set1_epi16(16), centre = _mm256_set1_epi16(128);
  const __m256i red_weights = _mm256_set1_epi32(static_cast<int>((409u << 16) | 298u));
  const __m256i blue_weights = _mm256_set1_epi32(static_cast<int>((516u << 16) | 298u));
  const __m256i green_luma = _mm256_set1_epi32(static_cast<int>((static_cast<unsigned>(-100) << 16) | 298u));
  const __m256i green_chroma =
      _mm256_set1_epi32(static_cast<int>((static_cast<unsigned>(-4640) << 16) | (static_cast<unsigned>(-208) & 0xffff)));
  const __m256i offset = _mm256_set1_epi32(-4640), one = _mm256_set1_epi16(1), zero = _mm256_setzero_si256();
  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
  const std::size_t whole = width & ~std::size_t{15};
  for (std::size_t x = 0; x < whole; x += 16) {
    const __m256i y =
        _mm256_max_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x))), sixteen);
    __m128i u8, v8;
    if (shift_x == 0) {
      u8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x));
      v8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x));
    } else {
      // Each chroma sample serves two pixels.
      u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x / 2));
      v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x / 2));
      u8 = _mm_unpacklo_epi8(u8, u8);
      v8 = _mm_unpacklo_epi8(v8, v8);
    }
    const __m256i u = _mm256_sub_epi16(_mm256_cvtepu8_epi16(u8), centre);
    const __m256i v = _mm256_sub_epi16(_mm256_cvtepu8_epi16(v8), centre);
    const Sums8 green_of_luma = sums8(y, u, green_luma, zero), green_of_chroma = sums8(v, one, green_chroma, zero);
    const __m256i red = words8(sums8(y, v, red_weights, offset));
    const __m256i blue = words8(sums8(y, u, blue_weights, offset));
    const __m256i green = words8(Sums8{_mm256_add_epi32(green_of_luma.low, green_of_chroma.low),
                                       _mm256_add_epi32(green_of_luma.high, green_of_chroma.high)});
    const __m256i rg = _mm256_unpacklo_epi8(_mm256_packus_epi16(red, red), _mm256_packus_epi16(green, green));
    const __m256i ba = _mm256_unpacklo_epi8(_mm256_packus_epi16(blue, blue), alpha);
    const __m256i first = _mm256_unpacklo_epi16(rg, ba), second = _mm256_unpackhi_epi16(rg, ba);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x * 4), _mm256_permute2x128_si256(first, second, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x * 4 + 32), _mm256_permute2x128_si256(first, second, 0x31));
  }
  return whole;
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
  std::size_t terms_row = SIZE_MAX;  // the chroma row the terms hold
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* cb = frame.cb.data() + (y >> shift_y) * frame.cb_stride;
    const std::uint8_t* cr = frame.cr.data() + (y >> shift_y) * frame.cr_stride;
    const std::uint8_t* luma = frame.luma.data() + y * frame.luma_stride;
    std::uint8_t* out = destination.data() + y * width * 4;
    std::size_t done = 0;
#if defined(__SSE2__)
    if (path == RgbaPath::kAvx2) done = convert_row_avx2(luma, cb, cr, shift_x, out, width);
    // The SSE2 row goes on where the wider one stopped (at a multiple of 16 pixels, so of whole chroma
    // samples too).
    if (path != RgbaPath::kPortable)
      done += convert_row_sse2(luma + done, cb + (done >> shift_x), cr + (done >> shift_x), shift_x, out + done * 4,
                               width - done);
#else
    (void)path;
#endif
    if (done == width) continue;
    // Rows sharing a chroma row share its terms; the vector path leaves at most seven pixels, the
    // same ones on every row.
    if (terms_row != y >> shift_y) {
      terms.fill(cb, cr, done, width, shift_x);
      terms_row = y >> shift_y;
    }
    convert_row(luma, terms, out, done, width);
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
