#include "quillmere-app/effects/src/transform_kernels.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#define QUILLMERE_TRANSFORM_SSE2 1
#endif

namespace quillmere::app {

namespace {

// Every mix below is b + ((a - b) x w >> s) with 0 <= w <= 2^s; that equals (a x w + b x (2^s - w)) >> s,
// which is never negative and never above 255 x 2^s, so a channel's terms fit an unsigned 16-bit lane
// (2^s at most 256) and no clamp is needed.
inline std::uint8_t mix_channel(std::uint32_t a, std::uint32_t b, std::uint32_t w, int s) {
  return static_cast<std::uint8_t>((a * w + b * ((1u << s) - w)) >> s);
}

// --- the crossfade ---

// A row of the crossfade, n pixels; `weights` (the mask's weights of the row's pixels) for the wipe.
struct CrossfadeRow {
  std::int32_t format = 1;
  std::uint32_t t = 0;
  const std::uint8_t* mask = nullptr;  // the mask row, four bytes a pixel, byte 0 read
  const std::array<std::uint8_t, 256>* weights = nullptr;
};

// The alpha-shared mix of one pixel (format 2).
inline void crossfade_alpha_pixel(std::uint8_t* d, const std::uint8_t* s, std::uint32_t t) {
  const std::uint32_t a = s[3] * t + (256 - t) * d[3];
  if (a == 0) {
    std::memset(d, 0, 4);
    return;
  }
  const std::uint32_t w = (256 - t) * d[3] * 128 / a;
  for (int c = 0; c < 3; ++c) d[c] = mix_channel(d[c], s[c], w, 7);
  d[3] = static_cast<std::uint8_t>(a >> 8);
}

inline void crossfade_pixel(const CrossfadeRow& row, std::uint8_t* d, const std::uint8_t* s, std::size_t i) {
  if (row.mask != nullptr) {
    const std::uint32_t w = (*row.weights)[row.mask[i * 4]];
    for (int c = 0; c < 4; ++c) d[c] = mix_channel(s[c], d[c], w, 7);
  } else if (row.format == 1) {
    for (int c = 0; c < 4; ++c) d[c] = mix_channel(s[c], d[c], row.t, 8);
  } else {
    crossfade_alpha_pixel(d, s, row.t);
  }
}

#if QUILLMERE_TRANSFORM_SSE2
// Two pixels' channels (16-bit lanes) mixed: (a x wa + b x wb) >> s, the weights per lane.
inline __m128i mix_lanes(__m128i a, __m128i b, __m128i wa, __m128i wb, int s) {
  return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(a, wa), _mm_mullo_epi16(b, wb)), s);
}

// Four 32-bit weights as the 16-bit lanes of two pixel pairs: [w0 x4, w1 x4] and [w2 x4, w3 x4].
inline void spread_weights(__m128i w, __m128i& low, __m128i& high) {
  const __m128i pairs = _mm_unpacklo_epi16(_mm_packs_epi32(w, w), _mm_packs_epi32(w, w));
  low = _mm_unpacklo_epi32(pairs, pairs);
  high = _mm_unpackhi_epi32(pairs, pairs);
}

// Four pixels with per-pixel weights w (0..128) of the first: (a x w + b x (128 - w)) >> 7.
inline __m128i mix_weighted4(__m128i a, __m128i b, __m128i w) {
  const __m128i zero = _mm_setzero_si128();
  __m128i w_low, w_high;
  spread_weights(w, w_low, w_high);
  const __m128i full = _mm_set1_epi16(128);
  const __m128i low = mix_lanes(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), w_low,
                                _mm_sub_epi16(full, w_low), 7);
  const __m128i high = mix_lanes(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), w_high,
                                 _mm_sub_epi16(full, w_high), 7);
  return _mm_packus_epi16(low, high);
}

// Four format-2 pixels. The colour weight (256 - t) x d_alpha x 128 / a is an integer quotient of two
// numbers below 2^24, so the single-precision quotient is exact when it is whole, and otherwise lies at
// least 1 / a below the next whole number, more than its rounding can cross: truncating it gives the
// integer quotient.
inline __m128i crossfade_alpha4(__m128i d, __m128i s, std::uint32_t t) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i d_alpha = _mm_srli_epi32(d, 24);
  const __m128i s_alpha = _mm_srli_epi32(s, 24);
  const auto level = static_cast<std::int16_t>(t), rest = static_cast<std::int16_t>(256 - t);
  // s_alpha x t + d_alpha x (256 - t) as one multiply-add of the 16-bit halves of each lane.
  const __m128i a = _mm_madd_epi16(_mm_or_si128(s_alpha, _mm_slli_epi32(d_alpha, 16)),
                                   _mm_setr_epi16(level, rest, level, rest, level, rest, level, rest));
  const __m128i share = _mm_slli_epi32(_mm_madd_epi16(d_alpha, _mm_set1_epi32(rest)), 7);
  const __m128i none = _mm_cmpeq_epi32(a, zero);  // such pixels become 0; their divisor is made 1
  const __m128i divisor = _mm_or_si128(a, _mm_and_si128(none, _mm_set1_epi32(1)));
  const __m128i w = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(share), _mm_cvtepi32_ps(divisor)));
  const __m128i colour = _mm_and_si128(mix_weighted4(d, s, w), _mm_set1_epi32(0x00FFFFFF));
  const __m128i mixed = _mm_or_si128(colour, _mm_slli_epi32(_mm_srli_epi32(a, 8), 24));
  return _mm_andnot_si128(none, mixed);
}

// Four-pixel blocks from pixel i on; returns where they stopped.
std::size_t crossfade_blocks(const CrossfadeRow& row, std::uint8_t* d, const std::uint8_t* s, std::size_t i,
                             std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const auto level = static_cast<std::int16_t>(row.t);
  const __m128i wt = _mm_set1_epi16(level), wd = _mm_set1_epi16(static_cast<std::int16_t>(256 - row.t));
  for (; i + 4 <= n; i += 4) {
    const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i));
    const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 4 * i));
    __m128i out;
    if (row.mask != nullptr) {
      const std::array<std::uint8_t, 256>& w = *row.weights;
      const std::uint8_t* m = row.mask + 4 * i;
      out = mix_weighted4(sv, dv, _mm_setr_epi32(w[m[0]], w[m[4]], w[m[8]], w[m[12]]));
    } else if (row.format == 1) {
      out = _mm_packus_epi16(mix_lanes(_mm_unpacklo_epi8(sv, zero), _mm_unpacklo_epi8(dv, zero), wt, wd, 8),
                             mix_lanes(_mm_unpackhi_epi8(sv, zero), _mm_unpackhi_epi8(dv, zero), wt, wd, 8));
    } else {
      out = crossfade_alpha4(dv, sv, row.t);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), out);
  }
  return i;
}

// The same blocks eight pixels at a time where the processor has AVX2: the 256-bit forms of the steps
// above, whose unpacks and packs stay within each 128-bit half, so the halves are two four-pixel blocks.
[[gnu::target("avx2")]] inline __m256i mix_lanes_avx2(__m256i a, __m256i b, __m256i wa, __m256i wb, int s) {
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a, wa), _mm256_mullo_epi16(b, wb)), s);
}

[[gnu::target("avx2")]] inline __m256i mix_weighted8_avx2(__m256i a, __m256i b, __m256i w) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i pairs = _mm256_unpacklo_epi16(_mm256_packs_epi32(w, w), _mm256_packs_epi32(w, w));
  const __m256i w_low = _mm256_unpacklo_epi32(pairs, pairs), w_high = _mm256_unpackhi_epi32(pairs, pairs);
  const __m256i full = _mm256_set1_epi16(128);
  const __m256i low = mix_lanes_avx2(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), w_low,
                                     _mm256_sub_epi16(full, w_low), 7);
  const __m256i high = mix_lanes_avx2(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero), w_high,
                                      _mm256_sub_epi16(full, w_high), 7);
  return _mm256_packus_epi16(low, high);
}

[[gnu::target("avx2")]] inline __m256i crossfade_alpha8_avx2(__m256i d, __m256i s, std::uint32_t t) {
  const __m256i d_alpha = _mm256_srli_epi32(d, 24);
  const __m256i s_alpha = _mm256_srli_epi32(s, 24);
  const auto rest = static_cast<std::int32_t>(256 - t);
  const __m256i a = _mm256_add_epi32(_mm256_mullo_epi32(s_alpha, _mm256_set1_epi32(static_cast<std::int32_t>(t))),
                                     _mm256_mullo_epi32(d_alpha, _mm256_set1_epi32(rest)));
  const __m256i share = _mm256_slli_epi32(_mm256_mullo_epi32(d_alpha, _mm256_set1_epi32(rest)), 7);
  const __m256i none = _mm256_cmpeq_epi32(a, _mm256_setzero_si256());
  const __m256i divisor = _mm256_or_si256(a, _mm256_and_si256(none, _mm256_set1_epi32(1)));
  const __m256i w = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(share), _mm256_cvtepi32_ps(divisor)));
  const __m256i colour = _mm256_and_si256(mix_weighted8_avx2(d, s, w), _mm256_set1_epi32(0x00FFFFFF));
  const __m256i mixed = _mm256_or_si256(colour, _mm256_slli_epi32(_mm256_srli_epi32(a, 8), 24));
  return _mm256_andnot_si256(none, mixed);
}

[[gnu::target("avx2")]] std::size_t crossfade_blocks_avx2(const CrossfadeRow& row, std::uint8_t* d,
                                                         const std::uint8_t* s, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wt = _mm256_set1_epi16(static_cast<std::int16_t>(row.t));
  const __m256i wd = _mm256_set1_epi16(static_cast<std::int16_t>(256 - row.t));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i));
    const __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 4 * i));
    __m256i out;
    if (row.mask != nullptr) {
      const std::array<std::uint8_t, 256>& w = *row.weights;
      const std::uint8_t* m = row.mask + 4 * i;
      out = mix_weighted8_avx2(
          sv, dv, _mm256_setr_epi32(w[m[0]], w[m[4]], w[m[8]], w[m[12]], w[m[16]], w[m[20]], w[m[24]], w[m[28]]));
    } else if (row.format == 1) {
      out = _mm256_packus_epi16(
          mix_lanes_avx2(_mm256_unpacklo_epi8(sv, zero), _mm256_unpacklo_epi8(dv, zero), wt, wd, 8),
          mix_lanes_avx2(_mm256_unpackhi_epi8(sv, zero), _mm256_unpackhi_epi8(dv, zero), wt, wd, 8));
    } else {
      out = crossfade_alpha8_avx2(dv, sv, row.t);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i), out);
  }
  return i;
}

#endif

// --- the region scale ---

// One source row mixed across at every written column, 16-bit channels: a line of the scale, cached by
// the source row it came from (rows outside the source give a line of zeros).
struct ScaleColumns {
  std::vector<std::int32_t> texel;   // the left texel's column
  std::vector<std::uint16_t> right;  // the right texel's weight, 0..127
  std::vector<std::uint8_t> inside;  // both texels inside the source
#if QUILLMERE_TRANSFORM_SSE2
  std::vector<std::uint16_t> lanes;  // per column [128 - w x4, w x4], the weights of the two texels
#endif
};

void scale_line(const image::RgbaImage& source, std::int64_t row, const ScaleColumns& columns, std::uint16_t* line) {
  const std::size_t n = columns.texel.size();
  if (row < 0 || row >= source.height) {
    std::fill_n(line, n * 4, std::uint16_t{0});
    return;
  }
  const std::uint8_t* texels = source.pixels.data() + static_cast<std::size_t>(row) * source.width * 4;
  std::size_t i = 0;
  while (i < n) {
#if QUILLMERE_TRANSFORM_SSE2
    if (i + 1 < n && columns.inside[i] != 0 && columns.inside[i + 1] != 0) {
      const __m128i zero = _mm_setzero_si128();
      const auto pair = [&](std::size_t at) {
        const std::uint8_t* texel = texels + static_cast<std::size_t>(columns.texel[at]) * 4;
        const __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(texel));
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns.lanes.data() + at * 8));
        return _mm_mullo_epi16(_mm_unpacklo_epi8(two, zero), w);
      };
      const __m128i first = pair(i), second = pair(i + 1);
      const __m128i mixed =
          _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(first, second), _mm_unpackhi_epi64(first, second)), 7);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(line + i * 4), mixed);
      i += 2;
      continue;
    }
#endif
    const std::int64_t x = columns.texel[i];
    const std::uint32_t w = columns.right[i];
    const auto at = [&](std::int64_t column, int c) -> std::uint32_t {
      return column >= 0 && column < source.width ? texels[static_cast<std::size_t>(column) * 4 + c] : 0;
    };
    for (int c = 0; c < 4; ++c) line[i * 4 + c] = mix_channel(at(x + 1, c), at(x, c), w, 7);
    ++i;
  }
}

}  // namespace

std::int64_t mask_weight(std::int64_t m, std::uint32_t shift, std::int64_t t) {
  if (shift < 8) {
    const std::int64_t v = (m << shift) - ((t << shift) + t);
    if (v >= 0) return 128;
    if (v < -255) return 0;
    return (v + 256) / 2;
  }
  const std::int64_t v = m - 2 * t;
  if (v >= 0) return 128;
  if (v < -255) return 0;
  const std::int64_t p = (v + 256) * (2 * (shift & 7) + 1);
  const std::int64_t u = (p & 0x100) == 0 ? (p & 0xFF) : 256 - (p & 0xFF);
  return u == 256 ? 128 : u >> 1;
}

CrossfadeBlocks widest_crossfade_blocks() {
#if QUILLMERE_TRANSFORM_SSE2
  static const CrossfadeBlocks widest =
      __builtin_cpu_supports("avx2") != 0 ? CrossfadeBlocks::Avx2 : CrossfadeBlocks::Sse2;
  return widest;
#else
  return CrossfadeBlocks::Plain;
#endif
}

void crossfade_pixels(image::RgbaImage& destination, const image::RgbaImage& source, const image::RgbaImage* mask,
                      std::int32_t format, std::int32_t x, std::int32_t y, std::uint32_t mask_shift, std::int64_t t,
                      CrossfadeBlocks blocks) {
  const std::int64_t c0 = std::max<std::int64_t>(0, x);
  const std::int64_t c1 = std::min<std::int64_t>(destination.width, std::int64_t{x} + source.width);
  const std::int64_t r0 = std::max<std::int64_t>(0, y);
  const std::int64_t r1 = std::min<std::int64_t>(destination.height, std::int64_t{y} + source.height);
  if (c1 <= c0 || r1 <= r0) return;
  // The wipe's weight depends on the mask value alone: one table for the call.
  std::array<std::uint8_t, 256> weights{};
  if (mask != nullptr)
    for (std::int64_t m = 0; m < 256; ++m)
      weights[static_cast<std::size_t>(m)] = static_cast<std::uint8_t>(mask_weight(m, mask_shift, t));
  const auto n = static_cast<std::size_t>(c1 - c0);
  for (std::int64_t r = r0; r < r1; ++r) {
    const auto at = [&](const image::RgbaImage& picture, std::int64_t column, std::int64_t row) {
      return (static_cast<std::size_t>(row) * picture.width + static_cast<std::size_t>(column)) * 4;
    };
    std::uint8_t* d = destination.pixels.data() + at(destination, c0, r);
    const std::uint8_t* s = source.pixels.data() + at(source, c0 - x, r - y);
    CrossfadeRow row{format, static_cast<std::uint32_t>(t), nullptr, &weights};
    if (mask != nullptr) row.mask = mask->pixels.data() + at(*mask, c0 - x, r - y);
    std::size_t i = 0;
#if QUILLMERE_TRANSFORM_SSE2
    if (blocks == CrossfadeBlocks::Avx2) i = crossfade_blocks_avx2(row, d, s, n);
    if (blocks != CrossfadeBlocks::Plain) i = crossfade_blocks(row, d, s, i, n);
#endif
    for (; i < n; ++i) crossfade_pixel(row, d + 4 * i, s + 4 * i, i);
  }
}

void scale_region_pixels(image::RgbaImage& destination, const image::RgbaImage& source, std::int64_t c0,
                         std::int64_t c1, std::int64_t r0, std::int64_t r1, ScaleAxis across, ScaleAxis down) {
  if (c1 <= c0 || r1 <= r0) return;
  // The columns' texels and weights are the same on every row, and every row mixes two source rows
  // mixed across first; each such line is made once and kept while the rows go on using it (the two
  // lines in use have source rows of unlike parity, so each keeps the slot of its parity).
  const auto n = static_cast<std::size_t>(c1 - c0);
  ScaleColumns columns;
  columns.texel.resize(n);
  columns.right.resize(n);
  columns.inside.resize(n);
#if QUILLMERE_TRANSFORM_SSE2
  columns.lanes.resize(n * 8);
#endif
  std::uint32_t u = across.start;
  for (std::size_t i = 0; i < n; ++i, u += across.step) {
    const std::int32_t tx = static_cast<std::int32_t>(u) >> 16;
    const auto w = static_cast<std::uint16_t>((u >> 9) & 127);
    columns.texel[i] = tx;
    columns.right[i] = w;
    columns.inside[i] = tx >= 0 && std::int64_t{tx} + 1 < source.width ? 1 : 0;
#if QUILLMERE_TRANSFORM_SSE2
    std::fill_n(columns.lanes.begin() + static_cast<std::ptrdiff_t>(i * 8), 4, static_cast<std::uint16_t>(128 - w));
    std::fill_n(columns.lanes.begin() + static_cast<std::ptrdiff_t>(i * 8 + 4), 4, w);
#endif
  }
  std::vector<std::uint16_t> lines(n * 8);
  std::array<std::int64_t, 2> line_row{-1, -1};
  bool fresh[2] = {false, false};
  const auto line_of = [&](std::int64_t row) {
    const auto slot = static_cast<std::size_t>(row & 1);
    std::uint16_t* line = lines.data() + slot * n * 4;
    if (!fresh[slot] || line_row[slot] != row) {
      scale_line(source, row, columns, line);
      line_row[slot] = row;
      fresh[slot] = true;
    }
    return static_cast<const std::uint16_t*>(line);
  };
  std::uint32_t v = down.start;
  for (std::int64_t r = r0; r < r1; ++r, v += down.step) {
    const std::int64_t ty = static_cast<std::int32_t>(v) >> 16;
    const std::uint32_t fy = (v >> 9) & 127;
    const std::uint16_t* top = line_of(ty);
    const std::uint16_t* bottom = line_of(ty + 1);
    std::uint8_t* d = destination.pixels.data() +
                      (static_cast<std::size_t>(r) * destination.width + static_cast<std::size_t>(c0)) * 4;
    std::size_t i = 0;
#if QUILLMERE_TRANSFORM_SSE2
    const __m128i w_top = _mm_set1_epi16(static_cast<std::int16_t>(128 - fy));
    const __m128i w_bottom = _mm_set1_epi16(static_cast<std::int16_t>(fy));
    for (; i + 16 <= n * 4; i += 16) {
      const auto load = [](const std::uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
      const __m128i low = mix_lanes(load(top + i), load(bottom + i), w_top, w_bottom, 7);
      const __m128i high = mix_lanes(load(top + i + 8), load(bottom + i + 8), w_top, w_bottom, 7);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(low, high));
    }
#endif
    for (; i < n * 4; ++i) d[i] = mix_channel(top[i], bottom[i], 128 - fy, 7);
  }
}

}  // namespace quillmere::app
