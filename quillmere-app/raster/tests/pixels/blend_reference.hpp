/*
 * Blends one RgbaImage into another in place, with the source's top-left pixel at destination (x,
 * y). blit picks a formula from the operation number, some operations handing over to copy_region,
 * copy_converting or with_opacity, and each clips the two images and calls a lambda for every
 * overlapping pixel. Byte 3 is the alpha of a format-2 source, while a format-1 source blended
 * into format 2 counts as opaque. Integer formulas round through floor_div, so intermediate
 * results may go negative before they are clamped or narrowed to a byte. Format pairs without a
 * formula leave the destination as it was.
 */
#pragma once
// The plain scalar transcription of every blit formula, one pixel at a time, with the operation and the
// format pair decided at every pixel: slow on purpose, and written apart from the library's loops so
// that the vectorised loops are checked against the formulas themselves. The benchmark times these
// same loops beside the library's.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app::reference {

using image::RgbaImage;

inline int clamp_byte(long long v) { return static_cast<int>(std::clamp<long long>(v, 0, 255)); }

// floor(a / b) for any signs.
inline long long floor_div(long long a, long long b) {
  long long q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with opposite signs is
  // one too high: -1 / 128 gives 0 and must become -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Converting a NaN, an infinity or a value beyond int is undefined in C++, so those become weight
// 0. pair_pixel relies on this when its total alpha is zero.
inline int trunc_weight(float v) {
  if (!std::isfinite(v) || std::fabs(v) >= 2147483648.0f) return 0;
  return static_cast<int>(v);
}

// One pixel of the pair formula.
inline void pair_pixel(std::uint8_t* d, const std::uint8_t* s, float k) {
  const float sv = k * static_cast<float>(s[3]);
  const float g = (256.0f - sv) * (static_cast<float>(d[3]) * 0.00390625f);
  const float t = sv + g;
  // With both alphas 0, t is 0 and inv infinite; the products are NaN, both weights become 0 and
  // the pixel ends as four zero bytes.
  const float inv = 1.0f / t;
  // The weights are 256ths, each truncated, so their sum can fall short of 256. Source alpha 128
  // over destination alpha 255 with k = 1 gives sv = 128, g = 127.5, t = 255.5, ws = 128 and wd =
  // 127; blending 100 over 100 then yields 99.
  const int ws = trunc_weight(sv * inv * 256.0f);
  const int wd = trunc_weight(inv * g * 256.0f);
  for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(floor_div(ws * s[c] + wd * d[c], 256) & 0xFF);
  int a = 0;
  if (std::isfinite(t)) a = static_cast<int>(std::clamp(std::trunc(t), 0.0f, 255.0f));
  d[3] = static_cast<std::uint8_t>(a);
}

// Reads and writes two adjacent pixels, and the shortcuts hold only if both qualify. A transparent
// pixel beside a visible one therefore still goes through pair_pixel, where rounding can change
// the destination. Without use_opacity the opacity argument is ignored and k is 1.
inline void pair(std::uint8_t* d, const std::uint8_t* s, bool use_opacity, unsigned opacity) {
  if (s[3] == 0 && s[7] == 0) return;
  if (!use_opacity && s[3] == 255 && s[7] == 255) {
    std::memcpy(d, s, 8);
    return;
  }
  const float k = use_opacity ? static_cast<float>(opacity) / 256.0f : 1.0f;
  pair_pixel(d, s, k);
  pair_pixel(d + 4, s + 4, k);
}

// The one-pixel straight-alpha over with opacity factor q.
inline void odd_over(std::uint8_t* d, const std::uint8_t* s, long long q) {
  const long long sa = s[3], da = d[3];
  if (sa == 0) return;
  if (q == 256 && sa == 255) {
    std::memcpy(d, s, 4);
    return;
  }
  // Alphas are scaled by 256 here. Since q is at least 1 and sa is not 0, big_d is positive and
  // the divisions are defined. For q = 256, sa = 128, da = 255: big_c = 32768, big_d = 65408, ws =
  // 128, wd = 127 and the new alpha is 255.
  const long long big_c = q * sa;
  const long long m = da * (65536 - big_c);
  const long long big_d = big_c + floor_div(m, 256);
  const long long wd = floor_div(256 * floor_div(m, 256), big_d);
  const long long ws = floor_div(256 * big_c, big_d);
  for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(floor_div(wd * d[c] + ws * s[c], 256));
  d[3] = static_cast<std::uint8_t>(floor_div(big_d, 256));
}

// Moves d toward b by w / 128. Callers that pass alpha >> 1 reach at most 127, so 0 mixed toward
// 255 stops at 253. Flooring pulls downward: d = 10, b = 9, w = 1 gives 9.
inline long long mix(long long d, long long b, long long w) { return clamp_byte(d + floor_div((b - d) * w, 128)); }

// Half-open ranges in destination coordinates; an end at or below its start means no overlap, and
// the loops in each then do nothing.
struct Rect {
  long long x0, x1, y0, y1;
};

// The sums are made in long long so that large offsets cannot overflow. With x = -3, a source 8
// wide and a destination 10 wide, columns 0 to 4 are visited, reading source columns 3 to 7.
inline Rect clip(const RgbaImage& d, const RgbaImage& s, int x, int y) {
  return {std::max<long long>(x, 0), std::min<long long>(d.width, static_cast<long long>(x) + s.width),
          std::max<long long>(y, 0), std::min<long long>(d.height, static_cast<long long>(y) + s.height)};
}

// Rows are taken as tightly packed, width * 4 bytes each, with no stride.
inline std::uint8_t* at(RgbaImage& img, long long i, long long j) { return img.pixels.data() + (j * img.width + i) * 4; }
inline const std::uint8_t* at(const RgbaImage& img, long long i, long long j) {
  return img.pixels.data() + (j * img.width + i) * 4;
}

// Calls f(d, s, i - x0) for every pixel; pixel-pair aware callers use the column index.
template <typename F>
void each(RgbaImage& dst, const RgbaImage& src, int x, int y, F f) {
  // The column index counts from the clipped left edge, so pairs start there and not at an image
  // edge. The visible width is passed too, letting a callback see whether a right-hand neighbour
  // exists.
  const Rect r = clip(dst, src, x, y);
  for (long long j = r.y0; j < r.y1; ++j)
    for (long long i = r.x0; i < r.x1; ++i) f(at(dst, i, j), at(src, i - x, j - y), i - r.x0, r.x1 - r.x0);
}

inline bool formats_12(unsigned f) { return f == 1 || f == 2; }

// False means a format other than 1 or 2 and nothing written; an empty overlap still returns true.
inline bool copy_region(RgbaImage& dst, unsigned df, const RgbaImage& src, unsigned sf, int x, int y) {
  if (!formats_12(df) || !formats_12(sf)) return false;
  each(dst, src, x, y, [&](std::uint8_t* d, const std::uint8_t* s, long long col, long long width) {
    // The even column of a pair handles both pixels, so its odd partner matches neither flag and
    // is left alone. A width of 5 gives pairs at columns 0 and 2 and a single pixel at column 4.
    const bool pair_start = col % 2 == 0 && col + 1 < width;
    const bool odd_last = col % 2 == 0 && col + 1 == width;
    if (sf == 1 && df == 1) {
      std::memcpy(d, s, 4);
    } else if (sf == 1 && df == 2) {
      std::memcpy(d, s, 3);
      d[3] = 255;
    } else if (sf == 2 && df == 2) {
      if (pair_start) pair(d, s, false, 256);
      else if (odd_last) odd_over(d, s, 256);
    } else {
      if (pair_start) {
        if (s[3] == 0 && s[7] == 0) return;
        // Copying needs both alphas at 254 or more, and it replaces byte 3 as well. A single last
        // pixel copies three bytes and keeps the destination's byte 3.
        if (s[3] >= 254 && s[7] >= 254) {
          std::memcpy(d, s, 8);
          return;
        }
        for (int p = 0; p < 8; p += 4)
          for (int c = 0; c < 3; ++c) d[p + c] = static_cast<std::uint8_t>(mix(d[p + c], s[p + c], s[p + 3] >> 1));
      } else if (odd_last) {
        if (s[3] < 2) return;
        if (s[3] >= 254) {
          std::memcpy(d, s, 3);
          return;
        }
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(mix(d[c], s[c], s[3] >> 1));
      }
    }
  });
  return true;
}

inline bool copy_converting(RgbaImage& dst, unsigned df, const RgbaImage& src, unsigned sf, int x, int y) {
  if (!formats_12(df) || !formats_12(sf)) return false;
  each(dst, src, x, y, [&](std::uint8_t* d, const std::uint8_t* s, long long, long long) {
    if (sf == df) {
      std::memcpy(d, s, 4);
    } else if (sf == 1) {
      std::memcpy(d, s, 3);
      d[3] = 255;
    } else {
      // Premultiplies by alpha in 128ths: 10 with alpha 200 becomes 10 * 100 / 128 = 7. The
      // destination is not read.
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(floor_div(s[c] * (s[3] >> 1), 128));
      d[3] = 0;
    }
  });
  return true;
}

inline bool with_opacity(RgbaImage& dst, unsigned df, const RgbaImage& src, unsigned sf, int x, int y, int e) {
  if (e < 0 || e > 255) return false;
  if (!formats_12(df) || !formats_12(sf)) return false;
  if (e == 0) return copy_region(dst, df, src, sf, x, y);
  // e measures transparency, so u is the source's share in 256ths, from 255 down to 1 here. An e
  // of 256 has already been refused, not treated as fully transparent.
  const long long u = 256 - e;
  each(dst, src, x, y, [&](std::uint8_t* d, const std::uint8_t* s, long long col, long long width) {
    if (sf == 1 && df == 1) {
      for (int c = 0; c < 4; ++c) d[c] = static_cast<std::uint8_t>(clamp_byte(s[c] + floor_div((d[c] - s[c]) * (e >> 1), 128)));
    } else if (sf == 1 && df == 2) {
      // The source counts as alpha 255, and g, i and c2 are alphas times 256. As u is at least 1,
      // c2 cannot be zero.
      const long long g = 255 * u;
      const long long i = floor_div(d[3] * (65536 - g), 256);
      const long long c2 = g + i;
      const long long wd = floor_div(65536 * i, c2);
      const long long ws = floor_div(u * 255 * 65536, c2);
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(floor_div(wd * d[c] + ws * s[c], 65536));
      d[3] = static_cast<std::uint8_t>(floor_div(c2, 256));
    } else if (sf == 2 && df == 1) {
      if (s[3] < 2) return;
      const long long w = floor_div((s[3] >> 1) * u, 256);
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(mix(d[c], s[c], w));
    } else {
      if (col % 2 == 0 && col + 1 < width) pair(d, s, true, static_cast<unsigned>(u));
      else if (col % 2 == 0) odd_over(d, s, u);
    }
  });
  return true;
}

inline long long light(long long s, long long d, bool hard) {
  if ((hard ? s : d) < 128) return floor_div(s * d, 128);
  // The floor at 0 is needed: s = 0 with d = 128 and hard false gives 255 - 256 = -1.
  return std::max<long long>(0, 255 - floor_div((256 - s) * (256 - d), 128));
}

// blit_bitmap_blended, formula by formula.
inline void blit(RgbaImage& dst, unsigned df, const RgbaImage& src, unsigned sf, int x, int y, unsigned op,
                 int opacity) {
  const auto each_pixel = [&](auto f) {
    each(dst, src, x, y, [&](std::uint8_t* d, const std::uint8_t* s, long long, long long) { f(d, s); });
  };
  if (op == 0) {
    copy_region(dst, df, src, sf, x, y);
    return;
  }
  if (op == 1 || op == 32) {
    with_opacity(dst, df, src, sf, x, y, opacity);
    return;
  }
  if (op == 65) {
    each_pixel([](std::uint8_t* d, const std::uint8_t*) { std::memset(d, 0, 4); });
    return;
  }
  if (op == 128) {
    copy_converting(dst, df, src, sf, x, y);
    return;
  }
  if (op == 255) {
    // The cast turns negative opacities into large numbers, so only 0 to 3 go on to index views.
    if (static_cast<unsigned>(opacity) >= 4) {
      copy_region(dst, df, src, sf, x, y);
      return;
    }
    if (!formats_12(sf)) return;
    each_pixel([&](std::uint8_t* d, const std::uint8_t* s) {
      const std::uint8_t views[4][4] = {{0, 0, s[2], 255}, {0, s[1], 0, 255}, {s[0], 0, 0, 255}, {s[3], s[3], s[3], 255}};
      std::memcpy(d, views[opacity], 4);
    });
    return;
  }
  if (op == 240) {
    if (opacity == 0) copy_converting(dst, df, src, sf, x, y);
    else if (opacity >= 1 && opacity <= 255)
      each_pixel([&](std::uint8_t* d, const std::uint8_t* s) {
        for (int c = 0; c < 4; ++c) d[c] = static_cast<std::uint8_t>(clamp_byte(s[c] + floor_div((d[c] - s[c]) * (opacity >> 1), 128)));
      });
    return;
  }
  if (op == 64) {
    if (!formats_12(sf)) return;
    each_pixel([&](std::uint8_t* d, const std::uint8_t* s) {
      // For format 2, opacity 0 clears the destination only under fully opaque source pixels, and
      // other values clear it under any nonzero alpha. For format 1 any colour other than black
      // clears.
      const bool clear = sf == 2 ? (opacity == 0 ? s[3] == 255 : s[3] != 0) : (s[0] || s[1] || s[2]);
      if (clear) std::memset(d, 0, 4);
    });
    return;
  }
  if (op == 193) {
    if (sf != 1 || df != 1) return;
    const long long k = std::clamp(opacity, 0, 256);
    each_pixel([&](std::uint8_t* d, const std::uint8_t* s) {
      // Fades the source toward white without reading the destination: s = 100 with k = 128 gives
      // 50 + 127 = 177.
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(std::min<long long>(255, floor_div(s[c] * (256 - k), 256) + floor_div(255 * k, 256)));
      d[3] = 0;
    });
    return;
  }
  // Has to come before the range test for 2 to 9 below, which would otherwise catch operation 5.
  if (op == 5 || op == 192) {
    if (opacity == 0) {
      copy_converting(dst, df, src, sf, x, y);
      return;
    }
    // f dims the source toward black: 256 leaves its colour whole, 0 makes it black. Negative
    // opacities count as 0 and those above 256 as 256.
    const long long f = opacity > 256 ? 0 : 256 - std::max(opacity, 0);
    if (sf == 1 && df == 1 && opacity >= 256) {
      each_pixel([](std::uint8_t* d, const std::uint8_t*) { std::memset(d, 0, 4); });
      return;
    }
    each_pixel([&](std::uint8_t* d, const std::uint8_t* s) {
      const long long sa = s[3], da = d[3];
      if (sf == 2 && df == 2) {
        if (sa == 0) return;
        const long long i = (256 - sa) * da, t = 256 * sa + i;
        const long long ws = floor_div(65536 * f * sa, t), wd = floor_div(65536 * i, t);
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(floor_div(d[c] * wd + s[c] * ws, 65536));
        d[3] = static_cast<std::uint8_t>(floor_div(t, 256));
      } else if (sf == 2 && df == 1) {
        if (sa < 2) return;
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(mix(d[c], floor_div(s[c] * f, 256), sa >> 1));
      } else if (sf == 1 && df == 1) {
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(floor_div(s[c] * f, 256));
        d[3] = 0;
      }
    });
    return;
  }
  long long big_k;
  unsigned base;
  if (op >= 2 && op <= 9) {
    big_k = opacity;
    base = op;
  } else if (op >= 33 && op <= 39) {
    // Operations 33 to 39 take opacity as transparency, so 0 means full strength here but no
    // effect for 2 to 9. The bases skip 5: 35 maps to 4 and 36 to 6.
    big_k = 256 - static_cast<long long>(opacity);
    base = op <= 35 ? op - 31 : op - 30;
  } else {
    return;
  }
  if (big_k == 0) return;
  // big_k stays unclamped beside k because the format-1 light formulas below test it directly.
  const long long k = std::clamp<long long>(big_k, 0, 256);
  each_pixel([&](std::uint8_t* d, const std::uint8_t* s) {
    const long long sa = s[3];
    const long long w = floor_div((sa >> 1) * k, 256);
    switch (base) {
      case 2:
        if (!formats_12(sf) || !formats_12(df)) return;
        if (sf == 2) {
          if (sa < 2) return;
          for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(std::min<long long>(255, d[c] + floor_div(s[c] * w, 128)));
          if (df == 2) d[3] = static_cast<std::uint8_t>(std::min<long long>(255, d[3] + floor_div(sa * (k >> 1), 128)));
        } else {
          // Black must be skipped and not just added, since the alpha below grows by k whatever
          // the colour.
          if (!(s[0] || s[1] || s[2])) return;
          for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(std::min<long long>(255, d[c] + floor_div(s[c] * k, 256)));
          if (df == 2) d[3] = static_cast<std::uint8_t>(std::min<long long>(255, d[3] + k));
        }
        return;
      case 3:
        if (sf != 2 || df != 1 || sa < 2) return;
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(std::max<long long>(0, d[c] - floor_div(s[c] * w, 128)));
        return;
      case 4:
        if (sf == 3 && df == 3) {
          // The added 257 keeps a white source neutral: s = d = 255 gives 16711682 / 65536 = 255,
          // where the product alone would give 254.
          const long long m = floor_div(s[0] * d[0] * 257 + 257, 65536);
          d[0] = static_cast<std::uint8_t>(d[0] + floor_div((m - d[0]) * k, 256));
        } else if (sf == 2 && df == 1) {
          if (sa < 2) return;
          for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(mix(d[c], floor_div(s[c] * d[c], 256), w));
        } else if (sf == 1 && df == 1) {
          for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(clamp_byte(d[c] + floor_div((s[c] - 256LL) * (k >> 1) * d[c], 32768)));
        } else if (sf == 1 && df == 2) {
          // Rounds the product before weighting it, unlike the single division for format 1 into
          // 1. With s = 130, d = 100, k = 200 this gives 60 and the other 61, so the two cannot
          // share code.
          for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(clamp_byte(d[c] + floor_div((floor_div(s[c] * d[c], 256) - d[c]) * (k >> 1), 128)));
        }
        return;
      case 6:
        if (sf == 2 && df == 1) {
          if (sa < 2) return;
          for (int c = 0; c < 3; ++c) {
            const long long v = floor_div(s[c] * w, 128);
            // The clamp matters at the top: v = 253 with d = 255 gives 253 + 255 - 252 = 256.
            d[c] = static_cast<std::uint8_t>(clamp_byte(v + d[c] - floor_div(v * d[c], 256)));
          }
        } else if (sf == 1 && df == 1) {
          for (int c = 0; c < 4; ++c) {
            const long long v = floor_div(s[c] * k, 256);
            d[c] = static_cast<std::uint8_t>(clamp_byte(v + d[c] - floor_div(v * d[c], 256)));
          }
        }
        return;
      case 7: {
        if (sf != 2 || sa == 0) return;
        // The destination's remaining share, in 256ths. An opaque source at k = 256 leaves g = 1,
        // which floors every byte value to 0.
        const long long g = 256 - floor_div(sa * k, 256);
        if (df == 2) {
          d[3] = static_cast<std::uint8_t>(floor_div(d[3] * g, 256));
        } else if (df == 1) {
          for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(floor_div(d[c] * g, 256));
          d[3] = 0;
        }
        return;
      }
      case 8:
      case 9: {
        const bool hard = base == 9;
        if (sf == 2 && df == 1) {
          if (sa < 2) return;
          for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(mix(d[c], light(s[c], d[c], hard), w));
        } else if (sf == 1 && df == 1) {
          // Full strength replaces all four bytes with the light result; weaker settings mix only
          // the three colours, and a negative big_k writes nothing.
          if (big_k >= 256) {
            for (int c = 0; c < 4; ++c) d[c] = static_cast<std::uint8_t>(light(s[c], d[c], hard));
          } else if (big_k >= 1) {
            for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(mix(d[c], light(s[c], d[c], hard), big_k >> 1));
          }
        }
        return;
      }
      default:
        return;
    }
  });
}

}  // namespace quillmere::app::reference
