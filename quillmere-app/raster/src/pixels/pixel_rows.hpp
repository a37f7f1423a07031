#pragma once
// What the blits and the kernels share: the clipped rectangle of a placement, the walk over its rows,
// the byte-level helpers, and the SSE2 lane helpers of the vectorised loops (SSE2 is part of every
// x86-64 processor, so those loops need no run-time check; elsewhere the scalar loops run alone).
//
// A vectorised loop works on four pixels at a time, unpacked into two vectors of 16-bit lanes that hold
// two pixels (one pixel pair) each; the pixels left at the end of a row go through the same formula in
// scalar form. Internal to the raster area.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QUILLMERE_RASTER_SSE2 1
#endif

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app::pixels {

[[nodiscard]] constexpr std::uint8_t sat(std::int64_t v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The destination rectangle a source placed at (x, y) covers: columns x0..x1, rows y0..y1 (exclusive).
struct Placement {
  std::int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  std::int64_t x = 0, y = 0;
  [[nodiscard]] bool empty() const { return x0 >= x1 || y0 >= y1; }
};

[[nodiscard]] inline Placement place(const image::RgbaImage& destination, const image::RgbaImage& source,
                                     std::int32_t x, std::int32_t y) {
  Placement p;
  p.x = x;
  p.y = y;
  p.x0 = std::max<std::int64_t>(x, 0);
  p.y0 = std::max<std::int64_t>(y, 0);
  p.x1 = std::min<std::int64_t>(destination.width, std::int64_t{x} + source.width);
  p.y1 = std::min<std::int64_t>(destination.height, std::int64_t{y} + source.height);
  return p;
}

// Calls row(destination_row, source_row, pixel_count) for every row of the clipped rectangle, top first.
template <typename Row>
void for_each_row(image::RgbaImage& destination, const image::RgbaImage& source, const Placement& p, Row&& row) {
  if (p.empty()) return;
  const auto n = static_cast<std::size_t>(p.x1 - p.x0);
  std::uint8_t* d = destination.pixels.data();
  const std::uint8_t* s = source.pixels.data();
  for (std::int64_t j = p.y0; j < p.y1; ++j) {
    const auto drow = static_cast<std::size_t>(j * destination.width + p.x0) * 4;
    const auto srow = static_cast<std::size_t>((j - p.y) * source.width + (p.x0 - p.x)) * 4;
    row(d + drow, s + srow, n);
  }
}

// Calls pixel(destination_pixel, source_pixel) for every pixel of the clipped rectangle.
template <typename Pixel>
void for_each_pixel(image::RgbaImage& destination, const image::RgbaImage& source, const Placement& p,
                    Pixel&& pixel) {
  for_each_row(destination, source, p, [&](std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) pixel(d + 4 * i, s + 4 * i);
  });
}

// The scalar form of a lane operation over `n` pixels: its own pair-aware `tail` when it has one, else
// its `pixel` rule on each pixel.
template <typename Op>
void scalar_row(const Op& op, std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
  if constexpr (requires { op.tail(d, s, n); }) {
    op.tail(d, s, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) op.pixel(d + 4 * i, s + 4 * i);
  }
}

#if QUILLMERE_RASTER_SSE2
namespace sse2 {

// Lanes 0..2 and 4..6 of a two-pixel vector (the colour bytes), and lanes 3 and 7 (the alpha bytes).
inline __m128i colour_lanes() { return _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1); }
inline __m128i alpha_lanes() { return _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0); }

// Each pixel's alpha in all four of its lanes.
inline __m128i broadcast_alpha(__m128i v) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xFF), 0xFF); }

inline __m128i select(__m128i mask, __m128i when_set, __m128i otherwise) {
  return _mm_or_si128(_mm_and_si128(mask, when_set), _mm_andnot_si128(mask, otherwise));
}

// d + floor((b - d) * w / 128) per lane; |b - d| * w must stay below 32768.
inline __m128i mix_toward(__m128i d, __m128i b, __m128i w) {
  return _mm_add_epi16(d, _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(b, d), w), 7));
}

// True when all four alpha bytes of a four-pixel block are below `limit` (1..255).
inline bool alphas_below(__m128i pixels, std::uint8_t limit) {
  const __m128i top = _mm_set1_epi8(static_cast<char>(limit - 1));
  return (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(pixels, top), top)) & 0x8888) == 0x8888;
}

// True when all four alpha bytes of a four-pixel block are at least `limit`.
inline bool alphas_from(__m128i pixels, std::uint8_t limit) {
  return (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(pixels, _mm_set1_epi8(static_cast<char>(limit))), pixels)) &
          0x8888) == 0x8888;
}

// Runs op.lanes(source2, destination2) on two pixels at a time over four-pixel blocks and its scalar
// form on the pixels left at the end of the row. An op may declare that a block whose source alphas are
// all below op.kKeepBelow leaves the destination as it was, and that one whose alphas are all at least
// op.kCopyFrom becomes the source (the sprite-like runs of clear and opaque pixels).
template <typename Op>
void run_row(const Op& op, std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i));
    if constexpr (requires { Op::kKeepBelow; }) {
      if (alphas_below(sv, Op::kKeepBelow)) continue;
    }
    if constexpr (requires { Op::kCopyFrom; }) {
      if (alphas_from(sv, Op::kCopyFrom)) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), sv);
        continue;
      }
    }
    const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 4 * i));
    const __m128i lo = op.lanes(_mm_unpacklo_epi8(sv, zero), _mm_unpacklo_epi8(dv, zero));
    const __m128i hi = op.lanes(_mm_unpackhi_epi8(sv, zero), _mm_unpackhi_epi8(dv, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), _mm_packus_epi16(lo, hi));
  }
  scalar_row(op, d + 4 * i, s + 4 * i, n - i);
}

}  // namespace sse2
#endif

// Runs a lane operation over every row of the placement: vectorised where SSE2 exists, else its scalar
// form over whole rows.
template <typename Op>
void run_rows(image::RgbaImage& destination, const image::RgbaImage& source, const Placement& p, const Op& op) {
  for_each_row(destination, source, p, [&](std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
#if QUILLMERE_RASTER_SSE2
    sse2::run_row(op, d, s, n);
#else
    scalar_row(op, d, s, n);
#endif
  });
}

}  // namespace quillmere::app::pixels
