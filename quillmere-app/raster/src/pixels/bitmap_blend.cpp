#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"

#include <cmath>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "quillmere-app/raster/src/pixels/pixel_rows.hpp"
#include "quillmere-app/raster/src/pixels/over_rows.hpp"

namespace quillmere::app {

using pixels::sat;

namespace {

using pixels::Placement;

// Both buffers checked once, then the clipped rectangle.
Placement checked_place(const RgbaImage& destination, const RgbaImage& source, std::int32_t x, std::int32_t y) {
  require_bitmap_bytes(destination, "destination");
  require_bitmap_bytes(source, "source");
  return pixels::place(destination, source, x, y);
}

// --- Scalar forms of the per-pixel rules ---

// Straight-alpha over of one pixel with the opacity factor q (256 = none): the rule for a pixel that
// has no partner in its pair.
void over_odd_pixel(std::uint8_t* d, const std::uint8_t* s, std::int64_t q) {
  const std::int64_t sa = s[3];
  if (sa == 0) return;
  if (q == 256 && sa == 255) {
    std::memcpy(d, s, 4);
    return;
  }
  const std::int64_t c = q * sa;
  const std::int64_t m = (std::int64_t{d[3]} * (65536 - c)) >> 8;
  const std::int64_t total = c + m;
  const std::int64_t wd = (256 * m) / total;
  const std::int64_t ws = (256 * c) / total;
  for (int i = 0; i < 3; ++i) d[i] = static_cast<std::uint8_t>((wd * d[i] + ws * s[i]) >> 8);
  d[3] = static_cast<std::uint8_t>(total >> 8);
}

// A float truncated toward zero, 0 when it is not finite or its magnitude reaches 2^31.
std::int32_t weight_or_zero(float v) {
  if (!std::isfinite(v) || std::fabs(v) >= 2147483648.0f) return 0;
  return static_cast<std::int32_t>(v);
}

// One pixel of the pair formula; k is 1 or opacity / 256.
void over_pair_pixel(std::uint8_t* d, const std::uint8_t* s, float k) {
  const float sv = k * static_cast<float>(s[3]);
  const float g = (256.0f - sv) * (static_cast<float>(d[3]) * 0.00390625f);
  const float total = sv + g;
  const float inv = 1.0f / total;
  const std::int32_t ws = weight_or_zero(sv * inv * 256.0f);
  const std::int32_t wd = weight_or_zero(inv * g * 256.0f);
  for (int i = 0; i < 3; ++i) d[i] = static_cast<std::uint8_t>(((ws * s[i] + wd * d[i]) >> 8) & 0xFF);
  std::int32_t alpha = 0;
  if (std::isfinite(total)) alpha = static_cast<std::int32_t>(std::clamp(total, 0.0f, 255.0f));
  d[3] = static_cast<std::uint8_t>(alpha);
}

void over_pair(std::uint8_t* d, const std::uint8_t* s, bool use_opacity, std::uint32_t opacity) {
  if (s[3] == 0 && s[7] == 0) return;
  if (!use_opacity && s[3] == 255 && s[7] == 255) {
    std::memcpy(d, s, 8);
    return;
  }
  const float k = use_opacity ? static_cast<float>(opacity) / 256.0f : 1.0f;
  over_pair_pixel(d, s, k);
  over_pair_pixel(d + 4, s + 4, k);
}

// d + floor((b - d) * w / 128), clamped.
[[nodiscard]] std::uint8_t mix(std::int64_t d, std::int64_t b, std::int64_t w) { return sat(d + ((b - d) * w >> 7)); }

// The source-alpha weight with strength k: floor((sa >> 1) * k / 256), 0..127.
[[nodiscard]] std::int64_t alpha_weight(std::int64_t sa, std::int64_t k) { return ((sa >> 1) * k) >> 8; }

// Each lane op below has a scalar `pixel` (or a pair-aware `tail`) and, with SSE2, `lanes` over two
// pixels of 16-bit lanes; both compute the same bytes.

// --- (2,2): the pair formula, four pixels at a time in single precision ---

#if QUILLMERE_RASTER_SSE2
// Truncated weights with the not-finite / out-of-range values (which convert to INT32_MIN) as 0.
__m128i truncate_weights(__m128 v) {
  const __m128i w = _mm_cvttps_epi32(v);
  return _mm_andnot_si128(_mm_cmpeq_epi32(w, _mm_set1_epi32(std::numeric_limits<std::int32_t>::min())), w);
}

__m128i over_pairs_sse2(__m128i s, __m128i d, __m128 k, bool use_opacity) {
  const __m128i sa_i = _mm_srli_epi32(s, 24);
  const __m128 sv = _mm_mul_ps(k, _mm_cvtepi32_ps(sa_i));
  const __m128 g = _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(256.0f), sv),
                              _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(d, 24)), _mm_set1_ps(0.00390625f)));
  const __m128 total = _mm_add_ps(sv, g);
  const __m128 inv = _mm_div_ps(_mm_set1_ps(1.0f), total);
  const __m128 k256 = _mm_set1_ps(256.0f);
  const __m128i ws = truncate_weights(_mm_mul_ps(_mm_mul_ps(sv, inv), k256));
  const __m128i wd = truncate_weights(_mm_mul_ps(_mm_mul_ps(inv, g), k256));
  // ws + wd never exceeds 256 (their exact values add up to 256 and each is truncated), so
  // ws * s + wd * d stays within 16 unsigned bits.
  const __m128i zero = _mm_setzero_si128();
  const __m128i packed = _mm_packs_epi32(ws, wd);  // ws0..ws3, wd0..wd3
  const __m128i ws_pairs = _mm_unpacklo_epi16(packed, packed);
  const __m128i wd_pairs = _mm_unpackhi_epi16(packed, packed);
  const auto colour = [&](__m128i s16, __m128i d16, __m128i ws4, __m128i wd4) {
    return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(s16, ws4), _mm_mullo_epi16(d16, wd4)), 8);
  };
  const __m128i c01 = colour(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero),
                             _mm_unpacklo_epi32(ws_pairs, ws_pairs), _mm_unpacklo_epi32(wd_pairs, wd_pairs));
  const __m128i c23 = colour(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero),
                             _mm_unpackhi_epi32(ws_pairs, ws_pairs), _mm_unpackhi_epi32(wd_pairs, wd_pairs));
  const __m128i alpha =
      _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(total, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
  __m128i out = _mm_or_si128(_mm_and_si128(_mm_packus_epi16(c01, c23), _mm_set1_epi32(0x00FFFFFF)),
                             _mm_slli_epi32(alpha, 24));
  const __m128i none = _mm_cmpeq_epi32(sa_i, zero);
  out = pixels::sse2::select(_mm_and_si128(none, _mm_shuffle_epi32(none, 0xB1)), d, out);
  if (!use_opacity) {
    const __m128i full = _mm_cmpeq_epi32(sa_i, _mm_set1_epi32(255));
    out = pixels::sse2::select(_mm_and_si128(full, _mm_shuffle_epi32(full, 0xB1)), s, out);
  }
  return out;
}
#endif

#if QUILLMERE_RASTER_SSE2
// The same pair formula on eight pixels in 256-bit lanes (each 128-bit half is the SSE2 form above, for
// processors that have AVX2; chosen once per call).
__attribute__((target("avx2"))) __m256i truncate_weights_avx2(__m256 v) {
  const __m256i w = _mm256_cvttps_epi32(v);
  return _mm256_andnot_si256(_mm256_cmpeq_epi32(w, _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min())), w);
}

__attribute__((target("avx2"))) __m256i select_avx2(__m256i mask, __m256i when_set, __m256i otherwise) {
  return _mm256_or_si256(_mm256_and_si256(mask, when_set), _mm256_andnot_si256(mask, otherwise));
}

// (ws * s + wd * d) >> 8 per 16-bit lane.
__attribute__((target("avx2"))) __m256i colour_avx2(__m256i s16, __m256i d16, __m256i ws4, __m256i wd4) {
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(s16, ws4), _mm256_mullo_epi16(d16, wd4)), 8);
}

__attribute__((target("avx2"))) __m256i over_pairs_avx2(__m256i s, __m256i d, __m256 k, bool use_opacity) {
  const __m256i sa_i = _mm256_srli_epi32(s, 24);
  const __m256 sv = _mm256_mul_ps(k, _mm256_cvtepi32_ps(sa_i));
  const __m256 g = _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(256.0f), sv),
                                 _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(d, 24)), _mm256_set1_ps(0.00390625f)));
  const __m256 total = _mm256_add_ps(sv, g);
  const __m256 inv = _mm256_div_ps(_mm256_set1_ps(1.0f), total);
  const __m256 k256 = _mm256_set1_ps(256.0f);
  const __m256i ws = truncate_weights_avx2(_mm256_mul_ps(_mm256_mul_ps(sv, inv), k256));
  const __m256i wd = truncate_weights_avx2(_mm256_mul_ps(_mm256_mul_ps(inv, g), k256));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i packed = _mm256_packs_epi32(ws, wd);
  const __m256i ws_pairs = _mm256_unpacklo_epi16(packed, packed);
  const __m256i wd_pairs = _mm256_unpackhi_epi16(packed, packed);
  const __m256i c01 = colour_avx2(_mm256_unpacklo_epi8(s, zero), _mm256_unpacklo_epi8(d, zero),
                             _mm256_unpacklo_epi32(ws_pairs, ws_pairs), _mm256_unpacklo_epi32(wd_pairs, wd_pairs));
  const __m256i c23 = colour_avx2(_mm256_unpackhi_epi8(s, zero), _mm256_unpackhi_epi8(d, zero),
                             _mm256_unpackhi_epi32(ws_pairs, ws_pairs), _mm256_unpackhi_epi32(wd_pairs, wd_pairs));
  const __m256i alpha =
      _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(total, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
  __m256i out = _mm256_or_si256(_mm256_and_si256(_mm256_packus_epi16(c01, c23), _mm256_set1_epi32(0x00FFFFFF)),
                                _mm256_slli_epi32(alpha, 24));
  const __m256i none = _mm256_cmpeq_epi32(sa_i, zero);
  out = select_avx2(_mm256_and_si256(none, _mm256_shuffle_epi32(none, 0xB1)), d, out);
  if (!use_opacity) {
    const __m256i full = _mm256_cmpeq_epi32(sa_i, _mm256_set1_epi32(255));
    out = select_avx2(_mm256_and_si256(full, _mm256_shuffle_epi32(full, 0xB1)), s, out);
  }
  return out;
}

// Eight-pixel blocks from the row's left edge; returns how many pixels it did (a multiple of 8, so the
// pairs of the rest still start at even columns).
__attribute__((target("avx2"))) std::size_t over_blocks_avx2(std::uint8_t* d, const std::uint8_t* s, std::size_t n,
                                                            bool use_opacity, float k) {
  const __m256 kv = _mm256_set1_ps(k);
  const __m256i alpha_bytes = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i));
    const __m256i alphas = _mm256_and_si256(sv, alpha_bytes);
    if (_mm256_testz_si256(alphas, alphas)) continue;  // four transparent pairs
    if (!use_opacity && _mm256_movemask_epi8(_mm256_cmpeq_epi32(alphas, alpha_bytes)) == -1) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i), sv);  // four opaque pairs
      continue;
    }
    const __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 4 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i), over_pairs_avx2(sv, dv, kv, use_opacity));
  }
  return i;
}
#endif

}  // namespace

namespace pixels {

bool over_row_path_available(OverRowPath path) {
  switch (path) {
    case OverRowPath::Scalar: return true;
#if QUILLMERE_RASTER_SSE2
    case OverRowPath::Sse2: return true;
    case OverRowPath::Avx2: return __builtin_cpu_supports("avx2");
#endif
    default: return false;
  }
}

void over_row_22_by(OverRowPath path, std::uint8_t* d, const std::uint8_t* s, std::size_t n, bool use_opacity,
                    std::uint32_t opacity) {
  std::size_t i = 0;
#if QUILLMERE_RASTER_SSE2
  const float k = use_opacity ? static_cast<float>(opacity) / 256.0f : 1.0f;
  if (path == OverRowPath::Avx2) i = over_blocks_avx2(d, s, n, use_opacity, k);
  if (path != OverRowPath::Scalar) {
    const __m128 kv = _mm_set1_ps(k);
    for (; i + 4 <= n; i += 4) {
      const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i));
      if (sse2::alphas_below(sv, 1)) continue;  // two transparent pairs
      if (!use_opacity && sse2::alphas_from(sv, 255)) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), sv);  // two opaque pairs
        continue;
      }
      const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 4 * i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), over_pairs_sse2(sv, dv, kv, use_opacity));
    }
  }
#endif
  for (; i + 2 <= n; i += 2) over_pair(d + 4 * i, s + 4 * i, use_opacity, opacity);
  if (i < n) over_odd_pixel(d + 4 * i, s + 4 * i, use_opacity ? std::int64_t{opacity} : 256);
}

}  // namespace pixels

namespace {

// The widest vectors the processor has, which the blits choose once.
pixels::OverRowPath widest_row_path() {
  using pixels::OverRowPath;
  if (pixels::over_row_path_available(OverRowPath::Avx2)) return OverRowPath::Avx2;
  return pixels::over_row_path_available(OverRowPath::Sse2) ? OverRowPath::Sse2 : OverRowPath::Scalar;
}

// Pairs from the row's left edge, the odd last pixel by the one-pixel rule with q = opacity; the widest
// vectors the processor has.
void over_row_22(std::uint8_t* d, const std::uint8_t* s, std::size_t n, bool use_opacity, std::uint32_t opacity) {
  static const pixels::OverRowPath widest = widest_row_path();
  pixels::over_row_22_by(widest, d, s, n, use_opacity, opacity);
}

// --- (2,1) copy: pairs with the copy shortcut, else the colour mixed by the source alpha ---

struct Copy21 {
  static constexpr std::uint8_t kKeepBelow = 2;
  static constexpr std::uint8_t kCopyFrom = 254;
  static void mix_pixel(std::uint8_t* d, const std::uint8_t* s) {
    const std::int64_t w = s[3] >> 1;
    for (int i = 0; i < 3; ++i) d[i] = mix(d[i], s[i], w);
  }
  static void pair(std::uint8_t* d, const std::uint8_t* s) {
    if (s[3] == 0 && s[7] == 0) return;
    if (s[3] >= 254 && s[7] >= 254) {
      std::memcpy(d, s, 8);
      return;
    }
    mix_pixel(d, s);
    mix_pixel(d + 4, s + 4);
  }
  static void odd(std::uint8_t* d, const std::uint8_t* s) {
    if (s[3] < 2) return;
    if (s[3] >= 254) {
      std::memcpy(d, s, 3);
      return;
    }
    mix_pixel(d, s);
  }
  void tail(std::uint8_t* d, const std::uint8_t* s, std::size_t n) const {
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) pair(d + 4 * i, s + 4 * i);
    if (i < n) odd(d + 4 * i, s + 4 * i);
  }
#if QUILLMERE_RASTER_SSE2
  __m128i lanes(__m128i s, __m128i d) const {
    using namespace pixels::sse2;
    const __m128i a = broadcast_alpha(s);
    const __m128i mixed = mix_toward(d, s, _mm_and_si128(_mm_srli_epi16(a, 1), colour_lanes()));
    const __m128i full = _mm_cmpgt_epi16(a, _mm_set1_epi16(253));
    return select(_mm_and_si128(full, _mm_shuffle_epi32(full, 0x4E)), s, mixed);
  }
#endif
};

// --- blit_with_opacity ---

// (1,1) and the lerp: every byte sat(s + floor((d - s) * q / 128)), q = e >> 1 in 0..128.
struct FadeAll {
  std::int64_t q;
  void pixel(std::uint8_t* d, const std::uint8_t* s) const {
    for (int i = 0; i < 4; ++i) d[i] = sat(s[i] + ((std::int64_t{d[i]} - s[i]) * q >> 7));
  }
#if QUILLMERE_RASTER_SSE2
  __m128i lanes(__m128i s, __m128i d) const {
    return pixels::sse2::mix_toward(s, d, _mm_set1_epi16(static_cast<std::int16_t>(q)));
  }
#endif
};

// (2,1) with source weight u: W = floor((sa >> 1) * u / 256).
struct Fade21 {
  static constexpr std::uint8_t kKeepBelow = 2;  // a source alpha below 2 changes nothing
  std::int64_t u;
  void pixel(std::uint8_t* d, const std::uint8_t* s) const {
    if (s[3] < 2) return;
    const std::int64_t w = alpha_weight(s[3], u);
    for (int i = 0; i < 3; ++i) d[i] = mix(d[i], s[i], w);
  }
#if QUILLMERE_RASTER_SSE2
  __m128i lanes(__m128i s, __m128i d) const {
    using namespace pixels::sse2;
    const __m128i a = broadcast_alpha(s);
    const __m128i w = _mm_srli_epi16(_mm_mullo_epi16(_mm_srli_epi16(a, 1), _mm_set1_epi16(static_cast<std::int16_t>(u))), 8);
    return mix_toward(d, s, _mm_and_si128(w, colour_lanes()));
  }
#endif
};

#if QUILLMERE_RASTER_SSE2
// `Fade21` eight pixels a round, from the row's left edge; returns how many pixels it did (a multiple of
// 8). Each pixel's alpha is spread into its colour lanes by the byte shuffle (its alpha lane gets 0, so
// the weight there is 0 and the alpha stays), and the mix is the SSE2 form's; a block whose alphas are
// all below 2 (weight 0) is passed over unread.
// d + floor((s - d) * w / 128) with w = floor((a >> 1) * u / 256), per 16-bit lane.
__attribute__((target("avx2"))) inline __m256i fade_lanes_21_avx2(__m256i s16, __m256i d16, __m256i a16,
                                                                 __m256i weight) {
  const __m256i w = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_srli_epi16(a16, 1), weight), 8);
  return _mm256_add_epi16(d16, _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(s16, d16), w), 7));
}

__attribute__((target("avx2"))) std::size_t fade_blocks_21_avx2(std::uint8_t* d, const std::uint8_t* s,
                                                               std::size_t n, std::int64_t u) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weight = _mm256_set1_epi16(static_cast<std::int16_t>(u));
  const __m256i visible = _mm256_set1_epi32(static_cast<int>(0xFE000000u));
  const __m256i low_alphas = _mm256_setr_epi8(3, -1, 3, -1, 3, -1, -1, -1, 7, -1, 7, -1, 7, -1, -1, -1, 3, -1, 3, -1,
                                              3, -1, -1, -1, 7, -1, 7, -1, 7, -1, -1, -1);
  const __m256i high_alphas = _mm256_setr_epi8(11, -1, 11, -1, 11, -1, -1, -1, 15, -1, 15, -1, 15, -1, -1, -1, 11, -1,
                                               11, -1, 11, -1, -1, -1, 15, -1, 15, -1, 15, -1, -1, -1);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i));
    if (_mm256_testz_si256(sv, visible)) continue;
    const __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 4 * i));
    const __m256i lo = fade_lanes_21_avx2(_mm256_unpacklo_epi8(sv, zero), _mm256_unpacklo_epi8(dv, zero),
                                          _mm256_shuffle_epi8(sv, low_alphas), weight);
    const __m256i hi = fade_lanes_21_avx2(_mm256_unpackhi_epi8(sv, zero), _mm256_unpackhi_epi8(dv, zero),
                                          _mm256_shuffle_epi8(sv, high_alphas), weight);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i), _mm256_packus_epi16(lo, hi));
  }
  return i;
}
#endif

// (1,2): an opaque source of weight u over a straight-alpha destination.
void fade_12(RgbaImage& destination, const RgbaImage& source, const Placement& p, std::int64_t u) {
  const std::int64_t g = 255 * u;
  pixels::for_each_pixel(destination, source, p, [g, u](std::uint8_t* d, const std::uint8_t* s) {
    const std::int64_t i = (std::int64_t{d[3]} * (65536 - g)) >> 8;
    const std::int64_t c = g + i;
    const std::int64_t wd = (65536 * i) / c;
    const std::int64_t ws = (u * 255 * 65536) / c;
    for (int k = 0; k < 3; ++k) d[k] = static_cast<std::uint8_t>((wd * d[k] + ws * s[k]) >> 16);
    d[3] = static_cast<std::uint8_t>(c >> 8);
  });
}

bool handled_pair(BitmapFormat source_format, BitmapFormat destination_format) {
  return (source_format == kFormatRgb || source_format == kFormatRgba) &&
         (destination_format == kFormatRgb || destination_format == kFormatRgba);
}

// --- The blend codes ---

// Strength K of codes 2..9 (opacity) and 33..39 (256 - opacity).
std::int64_t strength(BlitOp op, std::int32_t opacity) {
  return op >= 33 ? 256 - std::int64_t{opacity} : std::int64_t{opacity};
}

// Add with a format-2 source, one pixel: w = floor((sa >> 1) * k / 256) weighs the colour, and `alpha`
// adds floor(sa * (k >> 1) / 128) into byte 3 (format-2 destination); a source alpha below 2 changes
// nothing.
void add_2_pixel(std::uint8_t* d, const std::uint8_t* s, std::int64_t k, bool alpha) {
  if (s[3] < 2) return;
  const std::int64_t w = alpha_weight(s[3], k);
  for (int i = 0; i < 3; ++i) d[i] = static_cast<std::uint8_t>(std::min<std::int64_t>(255, d[i] + (s[i] * w >> 7)));
  if (alpha) d[3] = static_cast<std::uint8_t>(std::min<std::int64_t>(255, d[3] + (s[3] * (k >> 1) >> 7)));
}

void add_2_pixels(std::uint8_t* d, const std::uint8_t* s, std::size_t n, std::int64_t k, bool alpha) {
  for (std::size_t i = 0; i < n; ++i) add_2_pixel(d + 4 * i, s + 4 * i, k, alpha);
}

// Rows of an add: `n` pixels each, `rows` of them at the given strides in bytes.
struct AddRows {
  std::uint8_t* d;
  const std::uint8_t* s;
  std::size_t n;
  std::size_t rows = 1;
  std::size_t d_stride = 0, s_stride = 0;
};

#if QUILLMERE_RASTER_SSE2
// The add's vector form works on each pixel's two 16-bit halves, without unpacking: the even bytes
// (colours 0 and 2) and the odd ones (colour 1 and the alpha) are multiplied apart, as the high halves
// of (byte << 8) * 2w, which is floor(byte * w / 128). Every addend fits a byte (the colour's at most
// 253, the alpha's at most 255), so the destination takes them with one saturating byte add, and no
// pixel is tested: below an alpha of 2 the weight is 0. Only a whole block of clear pixels (a sprite's
// outside) is passed over, so that its destination is neither read nor written.
//
// 2w itself is the high half of ((sa >> 1) << 9) * k with its low bit cleared, the same for both halves
// of a pixel; the odd half of the alpha byte gets 0 or, adding into the alpha, 2 * (k >> 1) where sa >= 2.
// Pixels before the first whose destination address is a multiple of `bytes`, at most n (none when the
// row is not even on a pixel boundary, which a pixel vector never is).
std::size_t pixels_to_alignment(const std::uint8_t* d, std::size_t n, std::size_t bytes) {
  const auto address = reinterpret_cast<std::uintptr_t>(d);
  if (address % 4 != 0) return 0;
  return std::min(n, (bytes - address % bytes) % bytes / 4);
}

struct AddLanes128 {
  __m128i k, alpha;
};

AddLanes128 add_lanes_128(std::int64_t k, bool alpha) {
  return {_mm_set1_epi16(static_cast<std::int16_t>(k)), _mm_set1_epi32(alpha ? static_cast<int>((k >> 1) << 17) : 0)};
}

// The add reads and writes more bytes than it computes on, and on a busy processor the hardware's own
// prefetch falls behind: the lines 4 KiB ahead of both rows are asked for while a block is worked on,
// as long as those bytes are still to be drawn (the addresses are only hints, and never fault).
constexpr std::size_t kAheadBytes = 4096;

// How many pixels of row `j` of `r` may ask for the bytes kAheadBytes past them: all of a row that the
// next one follows in both pictures (a full-width blit), else those with that much of the row left.
std::size_t prefetched_pixels(const AddRows& r, std::size_t j) {
  const bool joined = r.d_stride == 4 * r.n && r.s_stride == 4 * r.n && j + 1 < r.rows;
  return joined ? r.n : r.n - std::min(r.n, kAheadBytes / 4);
}

[[gnu::always_inline]] inline void prefetch_ahead(const std::uint8_t* d, const std::uint8_t* s) {
  constexpr std::uintptr_t kAhead = kAheadBytes;
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(s) + kAhead), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(d) + kAhead), _MM_HINT_T0);
}

// Four pixels; inlined into the 256-bit rows as well, where it takes the VEX encoding of their own code.
template <bool Alpha>
[[gnu::always_inline]] inline void add_block_128(std::uint8_t* d, const std::uint8_t* s, const AddLanes128& lanes) {
  const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i top = _mm_and_si128(sv, _mm_set1_epi32(static_cast<int>(0xFE000000u)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(top, _mm_setzero_si128())) == 0xFFFF) return;
  const __m128i half = _mm_or_si128(top, _mm_srli_epi32(top, 16));  // (sa >> 1) << 9 in both halves
  const __m128i m = _mm_mulhi_epu16(half, lanes.k);
  __m128i w_odd = _mm_and_si128(m, _mm_set1_epi32(0x0000FFFE));
  if constexpr (Alpha) w_odd = _mm_or_si128(w_odd, _mm_andnot_si128(_mm_cmpeq_epi16(half, _mm_setzero_si128()), lanes.alpha));
  const __m128i even = _mm_mulhi_epu16(_mm_slli_epi16(sv, 8), _mm_and_si128(m, _mm_set1_epi16(-2)));
  const __m128i odd = _mm_mulhi_epu16(_mm_and_si128(sv, _mm_set1_epi16(static_cast<std::int16_t>(0xFF00))), w_odd);
  auto* dp = reinterpret_cast<__m128i*>(d);
  _mm_storeu_si128(dp, _mm_adds_epu8(_mm_loadu_si128(dp), _mm_or_si128(even, _mm_slli_epi16(odd, 8))));
}

// `n` pixels by blocks of four, the rest one by one; the blocks before pixel `prefetched` ask for the
// bytes ahead.
template <bool Alpha>
[[gnu::always_inline]] inline void add_span_128(std::uint8_t* d, const std::uint8_t* s, std::size_t n, std::int64_t k,
                                                const AddLanes128& lanes, std::size_t prefetched = 0) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if (i < prefetched) prefetch_ahead(d + 4 * i, s + 4 * i);
    add_block_128<Alpha>(d + 4 * i, s + 4 * i, lanes);
  }
  add_2_pixels(d + 4 * i, s + 4 * i, n - i, k, Alpha);
}

// Rows of `n` pixels, `rows` of them at the given strides in bytes: each from its first pixel on a
// 16-byte boundary, the pixels before it one by one.
template <bool Alpha>
void add_2_rows_sse2(const AddRows& r, std::int64_t k) {
  const AddLanes128 lanes = add_lanes_128(k, Alpha);
  for (std::size_t j = 0; j < r.rows; ++j) {
    std::uint8_t* d = r.d + j * r.d_stride;
    const std::uint8_t* s = r.s + j * r.s_stride;
    const std::size_t head = pixels_to_alignment(d, r.n, 16);
    add_2_pixels(d, s, head, k, Alpha);
    const std::size_t prefetched = prefetched_pixels(r, j);
    add_span_128<Alpha>(d + 4 * head, s + 4 * head, r.n - head, k, lanes, prefetched - std::min(prefetched, head));
  }
}

// The same eight pixels at a time in 256-bit lanes, from each row's first destination pixel on a
// 32-byte boundary (so no store splits a cache line); the pixels before it and after the last block of
// eight go through the 128-bit form.
template <bool Alpha>
__attribute__((target("avx2"))) void add_2_rows_avx2(const AddRows& r, std::int64_t k) {
  const AddLanes128 lanes = add_lanes_128(k, Alpha);
  const __m256i kv = _mm256_broadcastsi128_si256(lanes.k);
  const __m256i alpha_lane = _mm256_broadcastsi128_si256(lanes.alpha);
  // The alpha byte into the high byte of both halves of its pixel.
  const __m256i alpha_up = _mm256_setr_epi8(-1, 3, -1, 3, -1, 7, -1, 7, -1, 11, -1, 11, -1, 15, -1, 15,
                                            -1, 3, -1, 3, -1, 7, -1, 7, -1, 11, -1, 11, -1, 15, -1, 15);
  const __m256i top_bits = _mm256_set1_epi16(static_cast<std::int16_t>(0xFE00));
  const __m256i clear = _mm256_set1_epi32(static_cast<int>(0xFE000000u));
  const __m256i even_weight = _mm256_set1_epi16(-2);
  const __m256i odd_weight = _mm256_set1_epi32(0x0000FFFE);
  const __m256i odd_bytes = _mm256_set1_epi16(static_cast<std::int16_t>(0xFF00));
  for (std::size_t j = 0; j < r.rows; ++j) {
    std::uint8_t* d = r.d + j * r.d_stride;
    const std::uint8_t* s = r.s + j * r.s_stride;
    const std::size_t head = pixels_to_alignment(d, r.n, 32);
    add_span_128<Alpha>(d, s, head, k, lanes);
    const std::size_t prefetched = prefetched_pixels(r, j);
    std::size_t i = head;
    for (; i + 8 <= r.n; i += 8) {
      if (i < prefetched) prefetch_ahead(d + 4 * i, s + 4 * i);
      const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i));
      if (_mm256_testz_si256(sv, clear)) continue;
      const __m256i half = _mm256_and_si256(_mm256_shuffle_epi8(sv, alpha_up), top_bits);
      const __m256i m = _mm256_mulhi_epu16(half, kv);
      __m256i w_odd = _mm256_and_si256(m, odd_weight);
      if constexpr (Alpha)
        w_odd = _mm256_or_si256(w_odd, _mm256_andnot_si256(_mm256_cmpeq_epi16(half, _mm256_setzero_si256()), alpha_lane));
      const __m256i even = _mm256_mulhi_epu16(_mm256_slli_epi16(sv, 8), _mm256_and_si256(m, even_weight));
      const __m256i odd = _mm256_mulhi_epu16(_mm256_and_si256(sv, odd_bytes), w_odd);
      auto* dp = reinterpret_cast<__m256i*>(d + 4 * i);
      _mm256_storeu_si256(dp, _mm256_adds_epu8(_mm256_loadu_si256(dp), _mm256_or_si256(even, _mm256_slli_epi16(odd, 8))));
    }
    add_span_128<Alpha>(d + 4 * i, s + 4 * i, r.n - i, k, lanes);
  }
}
#endif

// Every row by the given vector width.
void add_2_rows_by(pixels::OverRowPath path, const AddRows& r, std::int64_t k, bool alpha) {
#if QUILLMERE_RASTER_SSE2
  if (path == pixels::OverRowPath::Avx2) {
    if (alpha) add_2_rows_avx2<true>(r, k);
    else add_2_rows_avx2<false>(r, k);
    return;
  }
  if (path == pixels::OverRowPath::Sse2) {
    if (alpha) add_2_rows_sse2<true>(r, k);
    else add_2_rows_sse2<false>(r, k);
    return;
  }
#endif
  for (std::size_t j = 0; j < r.rows; ++j) add_2_pixels(r.d + j * r.d_stride, r.s + j * r.s_stride, r.n, k, alpha);
}

}  // namespace

namespace pixels {

void add_row_2_by(OverRowPath path, std::uint8_t* d, const std::uint8_t* s, std::size_t n, std::int64_t k, bool alpha) {
  add_2_rows_by(path, {.d = d, .s = s, .n = n}, k, alpha);
}

}  // namespace pixels

namespace {

// Add with a format-2 source over every row of the placement in one call, by the widest vectors the
// processor has.
void add_2(RgbaImage& destination, const RgbaImage& source, const Placement& p, std::int64_t k, bool alpha) {
  static const pixels::OverRowPath widest = widest_row_path();
  if (p.empty()) return;
  const AddRows rows{
      .d = destination.pixels.data() + static_cast<std::size_t>(p.y0 * destination.width + p.x0) * 4,
      .s = source.pixels.data() + static_cast<std::size_t>((p.y0 - p.y) * source.width + (p.x0 - p.x)) * 4,
      .n = static_cast<std::size_t>(p.x1 - p.x0),
      .rows = static_cast<std::size_t>(p.y1 - p.y0),
      .d_stride = std::size_t{destination.width} * 4,
      .s_stride = std::size_t{source.width} * 4,
  };
  add_2_rows_by(widest, rows, k, alpha);
}

// Add with a format-1 source: pixels whose colour is not black.
void add_1(RgbaImage& destination, const RgbaImage& source, const Placement& p, std::int64_t k, bool alpha) {
  pixels::for_each_pixel(destination, source, p, [k, alpha](std::uint8_t* d, const std::uint8_t* s) {
    if ((s[0] | s[1] | s[2]) == 0) return;
    for (int i = 0; i < 3; ++i) d[i] = static_cast<std::uint8_t>(std::min<std::int64_t>(255, d[i] + (s[i] * k >> 8)));
    if (alpha) d[3] = static_cast<std::uint8_t>(std::min<std::int64_t>(255, d[3] + k));
  });
}

struct Subtract21 {
  static constexpr std::uint8_t kKeepBelow = 2;  // a source alpha below 2 changes nothing
  std::int64_t k;
  void pixel(std::uint8_t* d, const std::uint8_t* s) const {
    if (s[3] < 2) return;
    const std::int64_t w = alpha_weight(s[3], k);
    for (int i = 0; i < 3; ++i) d[i] = sat(d[i] - (s[i] * w >> 7));
  }
#if QUILLMERE_RASTER_SSE2
  __m128i lanes(__m128i s, __m128i d) const {
    using namespace pixels::sse2;
    const __m128i w = _mm_srli_epi16(
        _mm_mullo_epi16(_mm_srli_epi16(broadcast_alpha(s), 1), _mm_set1_epi16(static_cast<std::int16_t>(k))), 8);
    return _mm_sub_epi16(d, _mm_srli_epi16(_mm_mullo_epi16(s, _mm_and_si128(w, colour_lanes())), 7));
  }
#endif
};

struct Multiply21 {
  static constexpr std::uint8_t kKeepBelow = 2;  // a source alpha below 2 changes nothing
  std::int64_t k;
  void pixel(std::uint8_t* d, const std::uint8_t* s) const {
    if (s[3] < 2) return;
    const std::int64_t w = alpha_weight(s[3], k);
    for (int i = 0; i < 3; ++i) d[i] = mix(d[i], (std::int64_t{s[i]} * d[i]) >> 8, w);
  }
#if QUILLMERE_RASTER_SSE2
  __m128i lanes(__m128i s, __m128i d) const {
    using namespace pixels::sse2;
    const __m128i w = _mm_srli_epi16(
        _mm_mullo_epi16(_mm_srli_epi16(broadcast_alpha(s), 1), _mm_set1_epi16(static_cast<std::int16_t>(k))), 8);
    return mix_toward(d, _mm_srli_epi16(_mm_mullo_epi16(s, d), 8), _mm_and_si128(w, colour_lanes()));
  }
#endif
};

// (1,1): d + floor((s - 256) * (k >> 1) * d / 32768) on the colour bytes.
struct Multiply11 {
  std::int64_t k;
  void pixel(std::uint8_t* d, const std::uint8_t* s) const {
    for (int i = 0; i < 3; ++i) d[i] = sat(d[i] + ((std::int64_t{s[i]} - 256) * (k >> 1) * d[i] >> 15));
  }
#if QUILLMERE_RASTER_SSE2
  __m128i lanes(__m128i s, __m128i d) const {
    using namespace pixels::sse2;
    // (s - 256) * (k >> 1) lies in -32768..0; times 2d, the high half is floor(x * d / 32768).
    const __m128i x = _mm_mullo_epi16(_mm_sub_epi16(s, _mm_set1_epi16(256)), _mm_set1_epi16(static_cast<std::int16_t>(k >> 1)));
    const __m128i change = _mm_mulhi_epi16(x, _mm_add_epi16(d, d));
    return _mm_add_epi16(d, _mm_and_si128(change, colour_lanes()));
  }
#endif
};

// (1,2): the colour bytes mixed toward floor(s * d / 256) by k >> 1.
struct Multiply12 {
  std::int64_t k;
  void pixel(std::uint8_t* d, const std::uint8_t* s) const {
    for (int i = 0; i < 3; ++i) d[i] = mix(d[i], (std::int64_t{s[i]} * d[i]) >> 8, k >> 1);
  }
#if QUILLMERE_RASTER_SSE2
  __m128i lanes(__m128i s, __m128i d) const {
    using namespace pixels::sse2;
    const __m128i w = _mm_and_si128(_mm_set1_epi16(static_cast<std::int16_t>(k >> 1)), colour_lanes());
    return mix_toward(d, _mm_srli_epi16(_mm_mullo_epi16(s, d), 8), w);
  }
#endif
};

// (3,3): byte 0 only.
void multiply_33(RgbaImage& destination, const RgbaImage& source, const Placement& p, std::int64_t k) {
  pixels::for_each_pixel(destination, source, p, [k](std::uint8_t* d, const std::uint8_t* s) {
    const std::int64_t m = (std::int64_t{s[0]} * d[0] * 257 + 257) >> 16;
    d[0] = static_cast<std::uint8_t>(d[0] + ((m - d[0]) * k >> 8));
  });
}

struct Screen21 {
  static constexpr std::uint8_t kKeepBelow = 2;  // a source alpha below 2 changes nothing
  std::int64_t k;
  void pixel(std::uint8_t* d, const std::uint8_t* s) const {
    if (s[3] < 2) return;
    const std::int64_t w = alpha_weight(s[3], k);
    for (int i = 0; i < 3; ++i) {
      const std::int64_t v = s[i] * w >> 7;
      d[i] = sat(v + d[i] - (v * d[i] >> 8));
    }
  }
#if QUILLMERE_RASTER_SSE2
  __m128i lanes(__m128i s, __m128i d) const {
    using namespace pixels::sse2;
    const __m128i w = _mm_srli_epi16(
        _mm_mullo_epi16(_mm_srli_epi16(broadcast_alpha(s), 1), _mm_set1_epi16(static_cast<std::int16_t>(k))), 8);
    const __m128i v = _mm_srli_epi16(_mm_mullo_epi16(s, _mm_and_si128(w, colour_lanes())), 7);
    return _mm_sub_epi16(_mm_add_epi16(v, d), _mm_srli_epi16(_mm_mullo_epi16(v, d), 8));
  }
#endif
};

// (1,1): all four bytes screened with v = floor(s * k / 256).
struct Screen11 {
  std::int64_t k;
  void pixel(std::uint8_t* d, const std::uint8_t* s) const {
    for (int i = 0; i < 4; ++i) {
      const std::int64_t v = s[i] * k >> 8;
      d[i] = sat(v + d[i] - (v * d[i] >> 8));
    }
  }
#if QUILLMERE_RASTER_SSE2
  __m128i lanes(__m128i s, __m128i d) const {
    const __m128i v = _mm_srli_epi16(_mm_mullo_epi16(s, _mm_set1_epi16(static_cast<std::int16_t>(k))), 8);
    return _mm_sub_epi16(_mm_add_epi16(v, d), _mm_srli_epi16(_mm_mullo_epi16(v, d), 8));
  }
#endif
};

// The overlay (deciding byte d) and hard light (deciding byte s) value of one byte.
std::int64_t light_value(std::int64_t s, std::int64_t d, bool hard) {
  const std::int64_t deciding = hard ? s : d;
  if (deciding < 128) return s * d >> 7;
  return std::max<std::int64_t>(0, 255 - ((256 - s) * (256 - d) >> 7));
}

#if QUILLMERE_RASTER_SSE2
__m128i light_lanes(__m128i s, __m128i d, bool hard) {
  const __m128i low = _mm_srli_epi16(_mm_mullo_epi16(s, d), 7);
  const __m128i c256 = _mm_set1_epi16(256);
  // Only read where the deciding byte is 128 or more, where the product stays within 32768.
  const __m128i high = _mm_max_epi16(
      _mm_setzero_si128(),
      _mm_sub_epi16(_mm_set1_epi16(255),
                    _mm_srli_epi16(_mm_mullo_epi16(_mm_sub_epi16(c256, s), _mm_sub_epi16(c256, d)), 7)));
  return pixels::sse2::select(_mm_cmpgt_epi16(hard ? s : d, _mm_set1_epi16(127)), high, low);
}
#endif

struct Light21 {
  static constexpr std::uint8_t kKeepBelow = 2;  // a source alpha below 2 changes nothing
  std::int64_t k;
  bool hard;
  void pixel(std::uint8_t* d, const std::uint8_t* s) const {
    if (s[3] < 2) return;
    const std::int64_t w = alpha_weight(s[3], k);
    for (int i = 0; i < 3; ++i) d[i] = mix(d[i], light_value(s[i], d[i], hard), w);
  }
#if QUILLMERE_RASTER_SSE2
  __m128i lanes(__m128i s, __m128i d) const {
    using namespace pixels::sse2;
    const __m128i w = _mm_srli_epi16(
        _mm_mullo_epi16(_mm_srli_epi16(broadcast_alpha(s), 1), _mm_set1_epi16(static_cast<std::int16_t>(k))), 8);
    return mix_toward(d, light_lanes(s, d, hard), _mm_and_si128(w, colour_lanes()));
  }
#endif
};

// (1,1): K of 256 or more puts the value in all four bytes, K in 1..255 mixes the colour bytes.
struct Light11 {
  std::int64_t strength;
  bool hard;
  void pixel(std::uint8_t* d, const std::uint8_t* s) const {
    if (strength >= 256) {
      for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(light_value(s[i], d[i], hard));
      return;
    }
    for (int i = 0; i < 3; ++i) d[i] = mix(d[i], light_value(s[i], d[i], hard), strength >> 1);
  }
#if QUILLMERE_RASTER_SSE2
  __m128i lanes(__m128i s, __m128i d) const {
    using namespace pixels::sse2;
    const __m128i b = light_lanes(s, d, hard);
    if (strength >= 256) return b;
    return mix_toward(d, b, _mm_and_si128(_mm_set1_epi16(static_cast<std::int16_t>(strength >> 1)), colour_lanes()));
  }
#endif
};

void darken(RgbaImage& destination, BitmapFormat df, const RgbaImage& source, BitmapFormat sf, std::int32_t x,
            std::int32_t y, std::int32_t opacity) {
  if (opacity == 0) {
    copy_bitmap_converting(destination, df, source, sf, x, y);
    return;
  }
  const std::int64_t f = opacity > 256 ? 0 : 256 - std::max<std::int64_t>(opacity, 0);
  const Placement p = checked_place(destination, source, x, y);
  if (sf == kFormatRgba && df == kFormatRgba) {
    pixels::for_each_pixel(destination, source, p, [f](std::uint8_t* d, const std::uint8_t* s) {
      const std::int64_t sa = s[3];
      if (sa == 0) return;
      const std::int64_t i = (256 - sa) * d[3];
      const std::int64_t t = 256 * sa + i;
      const std::int64_t ws = 65536 * f * sa / t;
      const std::int64_t wd = 65536 * i / t;
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((d[c] * wd + s[c] * ws) >> 16);
      d[3] = static_cast<std::uint8_t>(t >> 8);
    });
  } else if (sf == kFormatRgba && df == kFormatRgb) {
    pixels::for_each_pixel(destination, source, p, [f](std::uint8_t* d, const std::uint8_t* s) {
      if (s[3] < 2) return;
      for (int c = 0; c < 3; ++c) d[c] = mix(d[c], s[c] * f >> 8, s[3] >> 1);
    });
  } else if (sf == kFormatRgb && df == kFormatRgb) {
    if (opacity >= 256) {
      clear_bitmap_region(destination, source, x, y);
      return;
    }
    pixels::for_each_pixel(destination, source, p, [f](std::uint8_t* d, const std::uint8_t* s) {
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(s[c] * f >> 8);
      d[3] = 0;
    });
  }
}

void erase(RgbaImage& destination, BitmapFormat df, const RgbaImage& source, BitmapFormat sf, const Placement& p,
           std::int64_t k) {
  if (sf != kFormatRgba) return;
  if (df == kFormatRgba) {
    pixels::for_each_pixel(destination, source, p, [k](std::uint8_t* d, const std::uint8_t* s) {
      if (s[3] == 0) return;
      const std::int64_t g = 256 - (s[3] * k >> 8);
      d[3] = static_cast<std::uint8_t>(d[3] * g >> 8);
    });
  } else if (df == kFormatRgb) {
    pixels::for_each_pixel(destination, source, p, [k](std::uint8_t* d, const std::uint8_t* s) {
      if (s[3] == 0) return;
      const std::int64_t g = 256 - (s[3] * k >> 8);
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(d[c] * g >> 8);
      d[3] = 0;
    });
  }
}

void mask_clear(RgbaImage& destination, const RgbaImage& source, BitmapFormat sf, const Placement& p,
                std::int32_t opacity) {
  if (sf == kFormatRgba) {
    const std::uint8_t threshold = opacity == 0 ? 255 : 1;
    pixels::for_each_pixel(destination, source, p, [threshold](std::uint8_t* d, const std::uint8_t* s) {
      if (s[3] >= threshold) std::memset(d, 0, 4);
    });
  } else if (sf == kFormatRgb) {
    pixels::for_each_pixel(destination, source, p, [](std::uint8_t* d, const std::uint8_t* s) {
      if ((s[0] | s[1] | s[2]) != 0) std::memset(d, 0, 4);
    });
  }
}

void whiten(RgbaImage& destination, const RgbaImage& source, const Placement& p, std::int32_t opacity) {
  const std::int64_t k = std::clamp<std::int64_t>(opacity, 0, 256);
  const std::int64_t lift = 255 * k >> 8;
  pixels::for_each_pixel(destination, source, p, [k, lift](std::uint8_t* d, const std::uint8_t* s) {
    for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(std::min<std::int64_t>(255, (s[c] * (256 - k) >> 8) + lift));
    d[3] = 0;
  });
}

void channel_view(RgbaImage& destination, const RgbaImage& source, const Placement& p, std::uint32_t which) {
  pixels::for_each_pixel(destination, source, p, [which](std::uint8_t* d, const std::uint8_t* s) {
    switch (which) {
      case 0: d[0] = 0, d[1] = 0, d[2] = s[2]; break;
      case 1: d[0] = 0, d[1] = s[1], d[2] = 0; break;
      case 2: d[0] = s[0], d[1] = 0, d[2] = 0; break;
      default: d[0] = s[3], d[1] = s[3], d[2] = s[3]; break;
    }
    d[3] = 255;
  });
}

void add(RgbaImage& destination, BitmapFormat df, const RgbaImage& source, BitmapFormat sf, const Placement& p,
         std::int64_t k) {
  if (!handled_pair(sf, df)) return;
  if (sf == kFormatRgba)
    add_2(destination, source, p, k, df == kFormatRgba);
  else
    add_1(destination, source, p, k, df == kFormatRgba);
}

void multiply(RgbaImage& destination, BitmapFormat df, const RgbaImage& source, BitmapFormat sf,
              const Placement& p, std::int64_t k) {
  if (sf == kFormatGrey && df == kFormatGrey) multiply_33(destination, source, p, k);
  else if (sf == kFormatRgba && df == kFormatRgb) pixels::run_rows(destination, source, p, Multiply21{.k = k});
  else if (sf == kFormatRgb && df == kFormatRgb) pixels::run_rows(destination, source, p, Multiply11{.k = k});
  else if (sf == kFormatRgb && df == kFormatRgba) pixels::run_rows(destination, source, p, Multiply12{.k = k});
}

void light(RgbaImage& destination, BitmapFormat df, const RgbaImage& source, BitmapFormat sf, const Placement& p,
           std::int64_t strength, bool hard) {
  const std::int64_t k = std::clamp<std::int64_t>(strength, 0, 256);
  if (sf == kFormatRgba && df == kFormatRgb) pixels::run_rows(destination, source, p, Light21{.k = k, .hard = hard});
  else if (sf == kFormatRgb && df == kFormatRgb && strength > 0)
    pixels::run_rows(destination, source, p, Light11{.strength = strength, .hard = hard});
}

}  // namespace

void blend_pixel_pair(std::span<const std::uint8_t, 8> source, std::span<std::uint8_t, 8> destination,
                      bool use_opacity, std::uint32_t opacity) {
  over_pair(destination.data(), source.data(), use_opacity, opacity);
}

void copy_bitmap_pixels(RgbaImage& destination, const RgbaImage& source, std::int32_t x, std::int32_t y) {
  pixels::for_each_row(destination, source, checked_place(destination, source, x, y),
                       [](std::uint8_t* d, const std::uint8_t* s, std::size_t n) { std::memcpy(d, s, 4 * n); });
}

void copy_opaque_into_alpha(RgbaImage& destination, const RgbaImage& source, std::int32_t x, std::int32_t y) {
  pixels::for_each_row(destination, source, checked_place(destination, source, x, y),
                       [](std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
                         std::memcpy(d, s, 4 * n);
                         for (std::size_t i = 0; i < n; ++i) d[4 * i + 3] = 255;
                       });
}

void clear_bitmap_region(RgbaImage& destination, const RgbaImage& source, std::int32_t x, std::int32_t y) {
  pixels::for_each_row(destination, source, checked_place(destination, source, x, y),
                       [](std::uint8_t* d, const std::uint8_t*, std::size_t n) { std::memset(d, 0, 4 * n); });
}

void lerp_bitmap_region(RgbaImage& destination, const RgbaImage& source, std::int32_t x, std::int32_t y,
                        std::int32_t t) {
  const Placement p = checked_place(destination, source, x, y);
  const std::int64_t q = t >> 1;
  if (q >= 0 && q <= 128) {
    pixels::run_rows(destination, source, p, FadeAll{.q = q});
    return;
  }
  // Outside the weights callers use the products leave 16 bits: the scalar form alone.
  pixels::for_each_row(destination, source, p, [q](std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
    pixels::scalar_row(FadeAll{.q = q}, d, s, n);
  });
}

bool copy_bitmap_region(RgbaImage& destination, BitmapFormat destination_format, const RgbaImage& source,
                        BitmapFormat source_format, std::int32_t x, std::int32_t y) {
  if (!handled_pair(source_format, destination_format)) return false;
  const Placement p = checked_place(destination, source, x, y);
  if (source_format == kFormatRgb) {
    if (destination_format == kFormatRgb) copy_bitmap_pixels(destination, source, x, y);
    else copy_opaque_into_alpha(destination, source, x, y);
  } else if (destination_format == kFormatRgba) {
    pixels::for_each_row(destination, source, p, [](std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
      over_row_22(d, s, n, false, 256);
    });
  } else {
    pixels::run_rows(destination, source, p, Copy21{});
  }
  return true;
}

bool copy_bitmap_converting(RgbaImage& destination, BitmapFormat destination_format, const RgbaImage& source,
                            BitmapFormat source_format, std::int32_t x, std::int32_t y) {
  if (!handled_pair(source_format, destination_format)) return false;
  if (source_format == destination_format) {
    copy_bitmap_pixels(destination, source, x, y);
  } else if (source_format == kFormatRgb) {
    copy_opaque_into_alpha(destination, source, x, y);
  } else {
    pixels::for_each_pixel(destination, source, checked_place(destination, source, x, y),
                           [](std::uint8_t* d, const std::uint8_t* s) {
                             const std::int64_t w = s[3] >> 1;
                             for (int i = 0; i < 3; ++i) d[i] = static_cast<std::uint8_t>(s[i] * w >> 7);
                             d[3] = 0;
                           });
  }
  return true;
}

bool blit_with_opacity(RgbaImage& destination, BitmapFormat destination_format, const RgbaImage& source,
                       BitmapFormat source_format, std::int32_t x, std::int32_t y, std::int32_t transparency) {
  if (transparency < 0 || transparency > 255 || !handled_pair(source_format, destination_format)) return false;
  if (transparency == 0) return copy_bitmap_region(destination, destination_format, source, source_format, x, y);
  const Placement p = checked_place(destination, source, x, y);
  const std::int64_t u = 256 - transparency;
  if (source_format == kFormatRgb && destination_format == kFormatRgb) {
    pixels::run_rows(destination, source, p, FadeAll{.q = transparency >> 1});
  } else if (source_format == kFormatRgb) {
    fade_12(destination, source, p, u);
  } else if (destination_format == kFormatRgb) {
#if QUILLMERE_RASTER_SSE2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const Fade21 fade{.u = u};
    pixels::for_each_row(destination, source, p, [&](std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
      const std::size_t done = avx2 ? fade_blocks_21_avx2(d, s, n, u) : 0;
      pixels::sse2::run_row(fade, d + 4 * done, s + 4 * done, n - done);
    });
#else
    pixels::run_rows(destination, source, p, Fade21{.u = u});
#endif
  } else {
    pixels::for_each_row(destination, source, p, [u](std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
      over_row_22(d, s, n, true, static_cast<std::uint32_t>(u));
    });
  }
  return true;
}

std::optional<RgbaImage> combine_bitmaps(const RgbaImage& first, const RgbaImage& second, std::uint32_t mode,
                                         std::int32_t t) {
  if (mode != 1 && mode != 2) return std::nullopt;
  require_bitmap_bytes(first, "first");
  require_bitmap_bytes(second, "second");
  RgbaImage out;
  out.width = std::min(first.width, second.width);
  out.height = std::min(first.height, second.height);
  out.pixels.assign(std::size_t{out.width} * out.height * 4, 0);
  // The weight as the 16-bit value the mix multiplies by.
  const std::int64_t t16 = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(t) * 16));
  for (std::size_t j = 0; j < out.height; ++j) {
    const std::uint8_t* a_row = first.pixels.data() + j * first.width * 4;
    const std::uint8_t* b_row = second.pixels.data() + j * second.width * 4;
    std::uint8_t* o = out.pixels.data() + j * out.width * 4;
    for (std::size_t i = 0; i < out.width; ++i, o += 4) {
      const std::uint8_t* a = a_row + 4 * i;
      const std::uint8_t* b = b_row + 4 * i;
      if (mode == 1) {
        for (int c = 0; c < 4; ++c) o[c] = sat(a[c] + (((std::int64_t{b[c]} - a[c]) * 16) * t16 >> 16));
        continue;
      }
      const std::int64_t k = std::int64_t{a[3]} * (256 - std::int64_t{t});
      const std::int64_t l = k + std::int64_t{t} * b[3];
      if (l == 0) continue;
      const std::int64_t q = 128 * k;
      const std::int64_t n = q / l - ((q % l != 0 && ((q < 0) != (l < 0))) ? 1 : 0);  // floor
      for (int c = 0; c < 3; ++c) {
        const auto weighted = static_cast<std::int16_t>(static_cast<std::uint16_t>((std::int64_t{a[c]} - b[c]) * n));
        o[c] = sat(b[c] + (std::int64_t{weighted} >> 7));
      }
      o[3] = sat(l >> 8);
    }
  }
  return out;
}

void blit_bitmap_blended(RgbaImage& destination, BitmapFormat destination_format, const RgbaImage& source,
                         BitmapFormat source_format, std::int32_t x, std::int32_t y, BlitOp op,
                         std::int32_t opacity) {
  const BitmapFormat df = destination_format;
  const BitmapFormat sf = source_format;
  switch (op) {
    case 0:
      copy_bitmap_region(destination, df, source, sf, x, y);
      return;
    case 1:
    case 32:
      blit_with_opacity(destination, df, source, sf, x, y, opacity);
      return;
    case 5:
    case 192:
      darken(destination, df, source, sf, x, y, opacity);
      return;
    case 64:
      if (sf == kFormatRgb || sf == kFormatRgba) mask_clear(destination, source, sf, checked_place(destination, source, x, y), opacity);
      return;
    case 65:
      clear_bitmap_region(destination, source, x, y);
      return;
    case 128:
      copy_bitmap_converting(destination, df, source, sf, x, y);
      return;
    case 193:
      if (sf == kFormatRgb && df == kFormatRgb) whiten(destination, source, checked_place(destination, source, x, y), opacity);
      return;
    case 240:
      if (opacity == 0) copy_bitmap_converting(destination, df, source, sf, x, y);
      else if (opacity > 0 && opacity <= 255) lerp_bitmap_region(destination, source, x, y, opacity);
      return;
    case 255:
      if (static_cast<std::uint32_t>(opacity) >= 4) {
        copy_bitmap_region(destination, df, source, sf, x, y);
      } else if (sf == kFormatRgb || sf == kFormatRgba) {
        channel_view(destination, source, checked_place(destination, source, x, y), static_cast<std::uint32_t>(opacity));
      }
      return;
    default:
      break;
  }
  const bool plain = op >= 2 && op <= 9;
  const bool inverse = op >= 33 && op <= 39;
  if (!plain && !inverse) return;
  const std::int64_t strength_value = strength(op, opacity);
  if (strength_value == 0) return;
  const std::int64_t k = std::clamp<std::int64_t>(strength_value, 0, 256);
  const Placement p = checked_place(destination, source, x, y);
  // 33..35 mirror 2..4 and 36..39 mirror 6..9 (darken has its own partner, 192).
  switch (plain ? op : op <= 35 ? op - 31 : op - 30) {
    case 2: add(destination, df, source, sf, p, k); return;
    case 3:
      if (sf == kFormatRgba && df == kFormatRgb) pixels::run_rows(destination, source, p, Subtract21{.k = k});
      return;
    case 4: multiply(destination, df, source, sf, p, k); return;
    case 6:
      if (sf == kFormatRgba && df == kFormatRgb) pixels::run_rows(destination, source, p, Screen21{.k = k});
      else if (sf == kFormatRgb && df == kFormatRgb) pixels::run_rows(destination, source, p, Screen11{.k = k});
      return;
    case 7: erase(destination, df, source, sf, p, k); return;
    case 8: light(destination, df, source, sf, p, strength_value, false); return;
    case 9: light(destination, df, source, sf, p, strength_value, true); return;
    default: return;
  }
}

}  // namespace quillmere::app
