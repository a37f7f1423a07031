/*
 * Each destination pixel is mapped back into the source: the transform becomes 16.16 start values
 * and per-column and per-row steps, from which the pixel's source position is computed directly,
 * then sampled, then combined with the destination bytes. The blit form blends into what is
 * already there, while the copy form overwrites it. Both rely on the same wrapping position, on
 * taps outside the source reading as zero, and on divisions that round down, so a change to one of
 * these helpers shifts the expected bytes of both.
 */
#pragma once
// The plain scalar transcription of the rotated kernels: the source position of every destination pixel
// recomputed from the fixed-point walk, the sample and the formula written out per pixel. The tests
// compare the library's loops with it; the benchmark times it beside them.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"

namespace quillmere::app::reference {

// Goes through 64 bits so that a product beyond 32 bits wraps instead of being an undefined
// conversion: 1.5 gives 98304, and 40000.0 gives 2621440000, which wraps to -1673527296. The
// fraction is cut toward zero.
inline std::int32_t fix(double x) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(x * 65536.0)));
}

struct KernelSteps {
  std::int32_t u0, v0, ucol, vcol, urow, vrow;
};

// Both scales must be nonzero, since they divide here; the two callers return early otherwise.
// Scales map source to destination, so the walk uses their inverse: at angle 0 and x_scale 131072
// (2.0), ucol is 32768, half a source pixel per column.
inline KernelSteps steps(const KernelTransform& t) {
  // The angle is in 1/65536 degrees, as 11796480 is 180 * 65536; 5898240 therefore gives a quarter
  // turn.
  const double phi = t.angle * std::numbers::pi / 11796480.0;
  const double sx = t.x_scale / 65536.0, sy = t.y_scale / 65536.0;
  const double ax = t.anchors.destination_x / 65536.0, ay = t.anchors.destination_y / 65536.0;
  const double bx = t.anchors.source_x / 65536.0, by = t.anchors.source_y / 65536.0;
  return {fix(bx + ((0 - ax) * std::cos(phi) - (0 - ay) * std::sin(phi)) / sx),
          fix(by + ((0 - ax) * std::sin(phi) + (0 - ay) * std::cos(phi)) / sy),
          fix(std::cos(phi) / sx),
          fix(std::sin(phi) / sy),
          fix(-std::sin(phi) / sx),
          fix(std::cos(phi) / sy)};
}

// U and V of destination pixel (i, j): row starts summed, then column steps, all wrapping at 32 bits.
inline std::pair<std::int32_t, std::int32_t> position(const KernelSteps& k, std::uint32_t i, std::uint32_t j) {
  // Unsigned arithmetic keeps the wrap defined, and a product modulo 2^32 equals adding the step
  // that many times.
  std::uint32_t u = static_cast<std::uint32_t>(k.u0), v = static_cast<std::uint32_t>(k.v0);
  u += j * static_cast<std::uint32_t>(k.urow);
  v += j * static_cast<std::uint32_t>(k.vrow);
  u += i * static_cast<std::uint32_t>(k.ucol);
  v += i * static_cast<std::uint32_t>(k.vcol);
  return {static_cast<std::int32_t>(u), static_cast<std::int32_t>(v)};
}

inline std::array<int, 4> tap(const KernelBitmap& b, std::int64_t x, std::int64_t y, bool opaque) {
  // A negative coordinate turns into a huge unsigned value, so one comparison per axis covers both
  // edges. Outside the source even an opaque tap has alpha 0.
  if (static_cast<std::uint32_t>(x) >= b.width || static_cast<std::uint32_t>(y) >= b.height) return {0, 0, 0, 0};
  const std::uint8_t* p = b.pixels.data() + static_cast<std::uint32_t>(y) * b.stride + static_cast<std::uint32_t>(x) * 4;
  return {p[0], p[1], p[2], opaque ? 255 : p[3]};
}

inline std::array<int, 4> bilinear(const KernelBitmap& b, int x, int y, int fx, int fy, bool opaque) {
  const auto tl = tap(b, x, y, opaque), tr = tap(b, static_cast<std::int64_t>(x) + 1, y, opaque);
  const auto bl = tap(b, x, static_cast<std::int64_t>(y) + 1, opaque);
  const auto br = tap(b, static_cast<std::int64_t>(x) + 1, static_cast<std::int64_t>(y) + 1, opaque);
  std::array<int, 4> out{};
  for (int c = 0; c < 4; ++c) {
    // The left tap weighs (16 - fx) / 16 and the result rounds down: with tl 100, tr 20 and fx 4
    // it is 20 + 80 * 0.75 = 80. Rounding happens after each of the three blends, so merging them
    // would change results.
    const int top = tr[c] + static_cast<int>(std::floor(static_cast<std::int16_t>(tl[c] - tr[c]) * 16.0 * (4096 - 256 * fx) / 65536));
    const int bottom = br[c] + static_cast<int>(std::floor(static_cast<std::int16_t>(bl[c] - br[c]) * 16.0 * (4096 - 256 * fx) / 65536));
    out[c] = bottom + static_cast<int>(std::floor(static_cast<std::int16_t>(top - bottom) * 16.0 * (4096 - 256 * fy) / 65536));
  }
  return out;
}

inline std::array<int, 4> sample(const KernelBitmap& b, std::pair<std::int32_t, std::int32_t> uv, bool filter,
                                 bool opaque) {
  const auto [u, v] = uv;
  // The shift rounds toward minus infinity, so u = -1 is pixel -1 with fraction 15, next to pixel
  // 0. Only the top four fraction bits are used.
  if (filter) return bilinear(b, u >> 16, v >> 16, (u >> 12) & 15, (v >> 12) & 15, opaque);
  return tap(b, u >> 16, v >> 16, opaque);
}

inline int sat(long long v) { return static_cast<int>(std::clamp<long long>(v, 0, 255)); }
// Integer division would round toward zero: -1 / 128 is 0, but here it is -1, which matters when a
// channel gets darker.
inline long long fdiv(long long a, long long b) { return static_cast<long long>(std::floor(static_cast<double>(a) / b)); }

// The rotated path of rotate_blit (the caller has ruled out the plain path).
inline void rotate_blit_rotated(KernelBitmap& d, unsigned df, const KernelBitmap& s, unsigned sf,
                                const KernelTransform& t, int f) {
  if (t.x_scale == 0 || t.y_scale == 0 || df != 1 || f >= 256) return;
  const KernelSteps k = steps(t);
  const long long g = 256 - f;
  for (std::uint32_t j = 0; j < d.height; ++j)
    for (std::uint32_t i = 0; i < d.width; ++i) {
      std::uint8_t* p = d.pixels.data() + j * d.stride + i * 4;
      const auto uv = position(k, i, j);
      if (sf == 2) {
        long long w;
        std::array<int, 4> px;
        if (!t.bilinear) {
          px = sample(s, uv, false, false);
          const bool inside = static_cast<std::uint32_t>(uv.first >> 16) < s.width &&
                              static_cast<std::uint32_t>(uv.second >> 16) < s.height;
          if (!inside || px[3] < 2) continue;
          // Alpha 254 and 255 count as full, because 127 / 128 would never quite reach the source
          // colour. At f = 0 the weight is then 128, a plain replacement; at f = 128 it is 64,
          // taking 100 halfway to 200, to 150.
          w = px[3] >= 254 ? g >> 1 : fdiv((px[3] >> 1) * g, 256);
        } else {
          px = sample(s, uv, true, false);
          const long long a = std::clamp(px[3], 0, 255) >> 1;
          if (a == 0) continue;
          w = a == 127 ? g >> 1 : fdiv(a * g, 256);
        }
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(sat(p[c] + fdiv((px[c] - p[c]) * w, 128)));
      } else if (sf == 1) {
        // There is no inside test for this format: pixels beyond the source are blended toward
        // zero, or set to zero in all four bytes when f is 0.
        const auto px = sample(s, uv, t.bilinear, false);
        if (f == 0) {
          for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(sat(px[c]));
        } else {
          for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(sat(p[c] + fdiv((px[c] - p[c]) * (4096 - 16 * f), 4096)));
        }
      }
    }
}

// The rotated path of rotate_copy.
inline void rotate_copy_rotated(KernelBitmap& d, unsigned df, const KernelBitmap& s, unsigned sf,
                                const KernelTransform& t, int alpha) {
  if (t.x_scale == 0 || t.y_scale == 0) return;
  const KernelSteps k = steps(t);
  for (std::uint32_t j = 0; j < d.height; ++j)
    for (std::uint32_t i = 0; i < d.width; ++i) {
      std::uint8_t* p = d.pixels.data() + j * d.stride + i * 4;
      const auto uv = position(k, i, j);
      if (df == sf && (df == 1 || df == 2)) {
        // The parameter runs opposite to opacity: 0 copies, 256 and above clears, and values
        // between scale the colours by (256 - alpha) / 256, so 64 turns 200 into 150, while the
        // fourth byte is copied unscaled.
        if (alpha >= 256) {
          for (int c = 0; c < 4; ++c) p[c] = 0;
          continue;
        }
        const auto px = sample(s, uv, t.bilinear, false);
        if (alpha == 0) {
          for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(sat(px[c]));
        } else {
          for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(sat(fdiv(px[c] * (256LL - alpha), 256)));
          p[3] = static_cast<std::uint8_t>(sat(px[3]));
        }
      } else if (sf == 1 && df == 2) {
        // Taps inside the source count as alpha 255 and those outside as 0, so filtering fades the
        // edge: halfway between the two gives 127. The alpha parameter has no effect for this
        // format pair.
        const auto px = sample(s, uv, t.bilinear, true);
        for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(sat(px[c]));
      }
    }
}

}  // namespace quillmere::app::reference
