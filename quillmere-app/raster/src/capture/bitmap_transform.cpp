/*
 * Draws one CPU bitmap onto another by walking the destination pixels and looking up the source
 * pixel for each. `draw_bitmap_transformed` sends an unrotated entry without corners to
 * `transform_blit_kernel` and fills other shapes itself from four corners. The kernel hands an
 * unscaled, whole-pixel source-over to `transform_direct_rows` and maps the rest through a column
 * table. Each route first cuts its area with `transform_bounds`, because the loops index the
 * destination without further checks. Colours end in `transform_put`, or in `transform_mix4` for
 * blocks of four under SSE2, and the two must agree byte for byte.
 */
#include "quillmere-app/raster/src/capture/bitmap_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>

#include "quillmere-app/raster/src/pixels/pixel_rows.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"

namespace quillmere::app {
namespace {

// Float to integer with saturation (NaN gives 0), so that no placement can overflow the index arithmetic.
std::int64_t transform_saturate(float v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // Well under the 64-bit maximum of about 9.2e18, so the casts are defined and a caller can still
  // add 1 to the result without overflow.
  constexpr float kLimit = 4.0e18f;
  if (v >= kLimit) return static_cast<std::int64_t>(kLimit);
  if (v <= -kLimit) return -static_cast<std::int64_t>(kLimit);
  return static_cast<std::int64_t>(v);
}

std::uint32_t transform_word(const std::uint8_t* p) {
  // Built byte by byte, so the fourth byte, alpha, lands in the top 8 bits whatever the machine's
  // byte order.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The destination columns x0..x1 and rows y0..y1 (exclusive) a placement may touch.
struct TransformBounds {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Edges that have crossed count as empty too, which is what a placement wholly outside the
  // destination or the clip produces.
  [[nodiscard]] bool empty() const { return x0 >= x1 || y0 >= y1; }
};

TransformBounds transform_bounds(const image::RgbaImage& destination, float min_x, float min_y, float max_x,
                                 float max_y, const BlitClip& clip) {
  TransformBounds b;
  // Rounds outwards, so partly covered pixels stay in: 2.3 to 5.1 gives columns 2 to 5, with x1 =
  // 6. The limits 0 and the destination size are what keep the later row pointers inside the pixel
  // array.
  b.x0 = std::max<std::int64_t>(transform_saturate(std::floor(min_x)), 0);
  b.y0 = std::max<std::int64_t>(transform_saturate(std::floor(min_y)), 0);
  b.x1 = std::min<std::int64_t>(transform_saturate(std::ceil(max_x)), destination.width);
  b.y1 = std::min<std::int64_t>(transform_saturate(std::ceil(max_y)), destination.height);
  if (clip.enabled) {
    // The clip can only shrink the area. Its edges are truncated, not rounded outwards: a clip
    // from 10.7 to 20.9 gives columns 10 to 19.
    b.x0 = std::max(b.x0, transform_saturate(clip.rect.x));
    b.y0 = std::max(b.y0, transform_saturate(clip.rect.y));
    b.x1 = std::min(b.x1, transform_saturate(clip.rect.x + clip.rect.width));
    b.y1 = std::min(b.y1, transform_saturate(clip.rect.y + clip.rect.height));
  }
  return b;
}

// One source pixel into one destination pixel. The two shortcuts give exactly what `blend_pixel` gives:
// a clear pixel changes nothing outside the weighted replace, and an opaque pixel at full strength of a
// mixing kind is a copy.
inline void transform_put(std::uint8_t* d, std::uint32_t colour, image::BlendKind kind, float opacity,
                          bool full_copy_kind) {
  const std::uint32_t alpha = colour >> 24;
  if (alpha == 0 && kind != image::kBlendWeightedReplace) return;
  if (alpha == 255 && full_copy_kind) {
    for (int k = 0; k < 4; ++k) d[k] = static_cast<std::uint8_t>(colour >> (8 * k));
    return;
  }
  image::blend_pixel(std::span<std::uint8_t, 4>(d, 4), colour, kind, opacity);
}

// The 32768 limit keeps sums and differences of two such values exact in single precision, which
// the direct copy's shifts and range tests rely on. NaN and infinities answer false.
bool transform_is_whole(float v) { return std::abs(v) <= 32768.0f && v == std::floor(v); }

#if QUILLMERE_RASTER_SSE2
// `blend_pixel`'s straight-alpha rule for a mixing kind on four pixels at once, in the same single-precision
// steps in the same order, so its bytes are exactly the one-pixel rule's. Rounding is half away from zero,
// as std::round does, on the non-negative clamped values: the truncation plus one when the rest is a half
// or more.
__m128i transform_round_bytes(__m128 v) {
  // Truncation equals floor here because the values are never negative. For 10.5 the whole part is
  // 10 and the rest 0.5, so the mask of -1 is subtracted and gives 11.
  const __m128i whole = _mm_cvttps_epi32(v);
  const __m128 rest = _mm_sub_ps(v, _mm_cvtepi32_ps(whole));
  const __m128i up = _mm_castps_si128(_mm_cmpge_ps(rest, _mm_set1_ps(0.5f)));
  return _mm_sub_epi32(whole, up);  // the mask is -1 where the rest reaches a half
}

__m128i transform_over_pixel(__m128i source_lanes, __m128i destination_lanes, __m128 strength) {
  const __m128 c = _mm_cvtepi32_ps(source_lanes);
  const __m128 p = _mm_cvtepi32_ps(destination_lanes);
  const __m128 full = _mm_set1_ps(255.0f);
  // The shuffle spreads lane 3, the source alpha, over all lanes, so `a` is the same weight for
  // each channel. Source alpha 128 at strength 1 gives about 0.502; a source channel of 200 over
  // 100 then becomes about 150.2, stored as 150.
  const __m128 a = _mm_mul_ps(strength, _mm_div_ps(_mm_shuffle_ps(c, c, 0xFF), full));
  const __m128 keep = _mm_sub_ps(_mm_set1_ps(1.0f), a);
  const __m128 colour = _mm_add_ps(_mm_mul_ps(p, keep), _mm_mul_ps(c, a));
  // Alpha has its own formula, computed in all lanes but kept in lane 3 only: what remains of the
  // destination's alpha plus the source weight, scaled back to 0..255.
  const __m128 alpha = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(keep, _mm_div_ps(p, full)), a), full);
  const __m128 alpha_lane = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  __m128 mixed = _mm_or_ps(_mm_and_ps(alpha_lane, alpha), _mm_andnot_ps(alpha_lane, colour));
  mixed = _mm_min_ps(_mm_max_ps(mixed, _mm_setzero_ps()), full);
  const __m128i result = transform_round_bytes(mixed);
  // A pixel of weight zero returns the destination lanes as they were, so clear pixels inside a
  // partly covered block change nothing, as in `transform_put`.
  const __m128i unchanged = _mm_castps_si128(_mm_cmple_ps(a, _mm_setzero_ps()));
  return _mm_or_si128(_mm_and_si128(unchanged, destination_lanes), _mm_andnot_si128(unchanged, result));
}

// Four source pixels (packed bytes) over four destination pixels at `strength`.
void transform_over4(std::uint8_t* d, __m128i source, __m128 strength) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i destination = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
  // Bytes are widened to 16 and then 32 bits, one pixel per register. The packs at the end undo
  // this in the same low-to-high order, so r0 to r3 must stay in sequence; values are already
  // 0..255 and the saturation alters nothing.
  const __m128i s_lo = _mm_unpacklo_epi8(source, zero);
  const __m128i s_hi = _mm_unpackhi_epi8(source, zero);
  const __m128i d_lo = _mm_unpacklo_epi8(destination, zero);
  const __m128i d_hi = _mm_unpackhi_epi8(destination, zero);
  const __m128i r0 = transform_over_pixel(_mm_unpacklo_epi16(s_lo, zero), _mm_unpacklo_epi16(d_lo, zero), strength);
  const __m128i r1 = transform_over_pixel(_mm_unpackhi_epi16(s_lo, zero), _mm_unpackhi_epi16(d_lo, zero), strength);
  const __m128i r2 = transform_over_pixel(_mm_unpacklo_epi16(s_hi, zero), _mm_unpacklo_epi16(d_hi, zero), strength);
  const __m128i r3 = transform_over_pixel(_mm_unpackhi_epi16(s_hi, zero), _mm_unpackhi_epi16(d_hi, zero), strength);
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(r0, r1), _mm_packs_epi32(r2, r3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), packed);
}

// Four source pixels into the destination by a mixing kind: a clear block changes nothing, an opaque block
// at full strength is copied, anything else takes the four-pixel rule.
void transform_mix4(std::uint8_t* d, __m128i source, __m128 strength, bool full_strength) {
  // Both tests need all four alphas to agree; one differing pixel sends the whole block through
  // the arithmetic.
  if (pixels::sse2::alphas_below(source, 1)) return;
  if (full_strength && pixels::sse2::alphas_from(source, 255)) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), source);
    return;
  }
  transform_over4(d, source, strength);
}
#endif

// The unscaled copy at full strength in the plain over: whole rows, a clear block skipped and an opaque
// block copied four pixels at a time.
void transform_direct_rows(image::RgbaImage& destination, const image::RgbaImage& source, const TransformBounds& b,
                           std::int64_t shift_x, std::int64_t shift_y, bool ignore_source_alpha) {
  // The caller has already returned on empty bounds, so this difference is positive.
  const auto n = static_cast<std::size_t>(b.x1 - b.x0);
  for (std::int64_t y = b.y0; y < b.y1; ++y) {
    // The shifts turn a destination position into a source position. With the placement at x = 10
    // and the source at x = 3, shift_x is -7 and column 10 reads source column 3; if the clip
    // moves the start to 12, reading starts at 5. The caller has checked that the source rectangle
    // lies inside the source, so no test is needed here.
    std::uint8_t* d = destination.pixels.data() + static_cast<std::size_t>(y * destination.width + b.x0) * 4;
    const std::uint8_t* s =
        source.pixels.data() + static_cast<std::size_t>((y + shift_y) * source.width + b.x0 + shift_x) * 4;
    std::size_t i = 0;
#if QUILLMERE_RASTER_SSE2
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128 full = _mm_set1_ps(1.0f);
    // Only full blocks are taken; for n = 10 two blocks run and the last 2 pixels are left to the
    // loop below.
    for (; i + 4 <= n; i += 4) {
      const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i));
      // With alpha forced to 255 the block is opaque, and an opaque source-over at full strength
      // is a copy, so no alpha test is needed.
      if (ignore_source_alpha)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), _mm_or_si128(sv, opaque));
      else
        transform_mix4(d + 4 * i, sv, full, true);
    }
#endif
    const std::uint32_t alpha_mask = ignore_source_alpha ? 0xFF000000u : 0u;
    for (; i < n; ++i)
      transform_put(d + 4 * i, transform_word(s + 4 * i) | alpha_mask, image::kBlendSourceOver, 1.0f, true);
  }
}

// Columns are mapped through a table built once per band of this many columns, so the rows run without
// float work and without allocating.
constexpr std::size_t kTransformColumnBand = 1024;

}  // namespace

// Scales a source rectangle into an upright destination rectangle, taking one source pixel per
// destination pixel without filtering. Columns outside the source repeat its edge pixels, unlike
// the quad path of `draw_bitmap_transformed`, where they count as clear.
void transform_blit_kernel(image::RgbaImage& destination, const image::RgbaImage& source, image::BlendKind kind,
                           const BlitClip& clip, bool ignore_source_alpha, FloatRect dest_rect,
                           FloatRect source_rect, float opacity) {
  if (!check_cpu_raster(destination) || !check_cpu_raster(source)) return;
  if (source.width == 0 || source.height == 0) return;
  // Written as negated comparisons so that NaN is refused along with zero and negative values.
  if (!(opacity > 0.0f) || !(dest_rect.width > 0.0f) || !(dest_rect.height > 0.0f) ||
      !(source_rect.width > 0.0f) || !(source_rect.height > 0.0f))
    return;
  const float strength = std::min(opacity, 1.0f);
  const TransformBounds b = transform_bounds(destination, dest_rect.x, dest_rect.y, dest_rect.x + dest_rect.width,
                                             dest_rect.y + dest_rect.height, clip);
  if (b.empty()) return;

  // The direct copy is allowed only when each destination pixel matches exactly one source pixel:
  // equal sizes, whole positions, and a source rectangle fully inside the image. Anything that
  // would need edge clamping must take the mapped path.
  if (kind == image::kBlendSourceOver && strength == 1.0f && dest_rect.width == source_rect.width &&
      dest_rect.height == source_rect.height && transform_is_whole(dest_rect.x) && transform_is_whole(dest_rect.y) &&
      transform_is_whole(source_rect.x) && transform_is_whole(source_rect.y) &&
      transform_is_whole(source_rect.width) && transform_is_whole(source_rect.height) && source_rect.x >= 0.0f &&
      source_rect.y >= 0.0f && source_rect.x + source_rect.width <= static_cast<float>(source.width) &&
      source_rect.y + source_rect.height <= static_cast<float>(source.height)) {
    transform_direct_rows(destination, source, b, static_cast<std::int64_t>(source_rect.x - dest_rect.x),
                          static_cast<std::int64_t>(source_rect.y - dest_rect.y), ignore_source_alpha);
    return;
  }

  // These three kinds do not follow the straight-alpha rule of the four-pixel code, so they go one
  // pixel at a time through `transform_put`.
  const bool mixing_kind = kind != image::kBlendAdditive && kind != image::kBlendSubtractive &&
                           kind != image::kBlendWeightedReplace;
#if QUILLMERE_RASTER_SSE2
  const __m128 strength_lanes = _mm_set1_ps(strength);
#endif
  const bool full_copy_kind = strength == 1.0f && mixing_kind;
  const std::uint32_t alpha_mask = ignore_source_alpha ? 0xFF000000u : 0u;
  const float last_column = static_cast<float>(source.width - 1);
  const float last_row = static_cast<float>(source.height - 1);
  std::array<std::uint32_t, kTransformColumnBand> columns;
  for (std::int64_t band = b.x0; band < b.x1; band += static_cast<std::int64_t>(kTransformColumnBand)) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(b.x1 - band, kTransformColumnBand));
    for (std::size_t i = 0; i < n; ++i) {
      // The half takes the centre of the destination pixel. Stretching 2 source columns over 4
      // gives positions 0.25, 0.75, 1.25 and 1.75, so columns 0, 0, 1, 1. The upper clamp stays
      // below 1 so that the right edge does not step to the column after the rectangle.
      const float tx = std::clamp((static_cast<float>(band + static_cast<std::int64_t>(i)) + 0.5f - dest_rect.x) /
                                      dest_rect.width,
                                  0.0f, 0.999999f);
      // This clamp bounds the table's entries to existing columns; the row loops use them as
      // indices unchecked.
      columns[i] = static_cast<std::uint32_t>(std::clamp(source_rect.x + tx * source_rect.width, 0.0f, last_column));
    }
    for (std::int64_t y = b.y0; y < b.y1; ++y) {
      const float ty = std::clamp((static_cast<float>(y) + 0.5f - dest_rect.y) / dest_rect.height, 0.0f, 0.999999f);
      const auto row = static_cast<std::size_t>(std::clamp(source_rect.y + ty * source_rect.height, 0.0f, last_row));
      const std::uint8_t* s = source.pixels.data() + row * source.width * 4;
      std::uint8_t* d = destination.pixels.data() + static_cast<std::size_t>(y * destination.width + band) * 4;
      std::size_t i = 0;
#if QUILLMERE_RASTER_SSE2
      if (mixing_kind) {
        for (; i + 4 <= n; i += 4) {
          // Source columns need not be adjacent, so four words are gathered one by one.
          // `_mm_set_epi32` takes the highest lane first, hence word(3) leads and word(0) is the
          // leftmost pixel.
          const auto word = [&](std::size_t k) {
            return static_cast<int>(transform_word(s + std::size_t{columns[i + k]} * 4) | alpha_mask);
          };
          transform_mix4(d + 4 * i, _mm_set_epi32(word(3), word(2), word(1), word(0)), strength_lanes,
                         full_copy_kind);
        }
      }
#endif
      // Finishes the last 0 to 3 pixels of a mixing kind, or the whole band for the other kinds
      // and without SSE2, where i is still 0.
      for (; i < n; ++i)
        transform_put(d + 4 * i, transform_word(s + std::size_t{columns[i]} * 4) | alpha_mask, kind, strength,
                      full_copy_kind);
    }
  }
}

void draw_bitmap_transformed(image::RgbaImage& destination, const image::RgbaImage& source, const DrawItem& entry) {
  const BlitClip clip{(entry.clip_flags & kClipValid) != 0, entry.clip_rect};
  std::array<DrawPoint, 4> corners{};
  // Given corners win over the rotation. They run top left, bottom left, bottom right, top right,
  // the order the rotated rectangle below also uses.
  if (entry.corners) {
    corners = *entry.corners;
  } else if (entry.rotation == 0.0f) {
    transform_blit_kernel(destination, source, entry.blend_mode, clip, entry.ignore_source_alpha != 0,
                          entry.dest_rect, entry.source_rect, entry.opacity);
    return;
  } else {
    const FloatRect& r = entry.dest_rect;
    const float cx = r.x + r.width / 2.0f;
    const float cy = r.y + r.height / 2.0f;
    // Degrees to radians. At 90 degrees the corner (-hw, -hh) moves to (cx + hh, cy - hw), which
    // is a clockwise turn when rows count downwards.
    const float a = entry.rotation * 0.017453292f;
    const float cosine = std::cos(a);
    const float sine = std::sin(a);
    const auto at = [&](float u, float v) { return DrawPoint{cx + (u * cosine - v * sine), cy + (u * sine + v * cosine)}; };
    const float hw = r.width / 2.0f;
    const float hh = r.height / 2.0f;
    corners = {at(-hw, -hh), at(-hw, hh), at(hw, hh), at(hw, -hh)};
  }
  if (!check_cpu_raster(destination) || !check_cpu_raster(source)) return;
  const FloatRect& src = entry.source_rect;
  if (source.width == 0 || source.height == 0 || !(entry.opacity > 0.0f) || !(src.width > 0.0f) ||
      !(src.height > 0.0f))
    return;
  const float strength = std::min(entry.opacity, 1.0f);

  const DrawPoint p0 = corners[0];
  // The edges from corner 0 to corners 3 and 1 span the shape and carry the mapping; corner 2 only
  // takes part in the bounds.
  const DrawPoint ex{corners[3].x - p0.x, corners[3].y - p0.y};
  const DrawPoint ey{corners[1].x - p0.x, corners[1].y - p0.y};
  const float det = ex.x * ey.y - ey.x * ex.y;
  // A shape collapsed to a line or point has no inverse mapping and draws nothing; NaN is refused
  // as well. A negative value is a mirrored shape and works, since the divisions below carry the
  // sign.
  if (!(std::abs(det) > 1.1920929e-7f)) return;

  float min_x = corners[0].x, max_x = corners[0].x, min_y = corners[0].y, max_y = corners[0].y;
  for (const DrawPoint& c : corners) {
    min_x = std::min(min_x, c.x);
    max_x = std::max(max_x, c.x);
    min_y = std::min(min_y, c.y);
    max_y = std::max(max_y, c.y);
  }
  const TransformBounds b = transform_bounds(destination, min_x, min_y, max_x, max_y, clip);
  if (b.empty()) return;

  const std::int64_t width = source.width;
  const std::int64_t height = source.height;
  // Positions off the source read as clear black, which lets the linear filter ask for neighbours
  // beyond the edge.
  const auto fetch = [&](std::int64_t x, std::int64_t y) -> std::uint32_t {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return transform_word(source.pixels.data() + static_cast<std::size_t>(y * width + x) * 4);
  };
  const std::uint32_t alpha_mask = entry.ignore_source_alpha != 0 ? 0xFF000000u : 0u;
  const bool full_copy_kind = strength == 1.0f && entry.blend_mode != image::kBlendAdditive &&
                              entry.blend_mode != image::kBlendSubtractive &&
                              entry.blend_mode != image::kBlendWeightedReplace;
  for (std::int64_t y = b.y0; y < b.y1; ++y) {
    std::uint8_t* row = destination.pixels.data() + static_cast<std::size_t>(y * destination.width) * 4;
    for (std::int64_t x = b.x0; x < b.x1; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - p0.x;
      const float dy = static_cast<float>(y) + 0.5f - p0.y;
      // Solves (dx, dy) = s * ex + t * ey. With p0 = (10, 10), ex = (20, 0) and ey = (0, 10), det
      // is 200; pixel (14, 12) has dx = 4.5 and dy = 2.5, giving s = 0.225 and t = 0.25.
      const float s = (dx * ey.y - dy * ey.x) / det;
      const float t = (dy * ex.x - dx * ex.y) / det;
      // The bounds are the box around the shape, so this is the real inside test. A centre exactly
      // on the far edge, s or t = 1, is left out.
      if (!(s >= 0.0f && s < 1.0f && t >= 0.0f && t < 1.0f)) continue;
      const float u = src.x + s * src.width - 0.5f;
      const float v = src.y + t * src.height - 0.5f;
      std::uint32_t colour = 0;
      if (entry.linear_filter != 0) {
        const float fu = std::floor(u);
        const float fv = std::floor(v);
        const std::int64_t sx = transform_saturate(fu);
        const std::int64_t sy = transform_saturate(fv);
        // The blend weight is cut down to sixteenths: a rest of 0.3 becomes 4/16 = 0.25. It stops
        // at 15/16, so the right or lower neighbour never takes over fully.
        const float fx = std::min(15.0f, std::max(0.0f, std::floor((u - fu) * 16.0f))) / 16.0f;
        const float fy = std::min(15.0f, std::max(0.0f, std::floor((v - fv) * 16.0f))) / 16.0f;
        const std::uint32_t c00 = fetch(sx, sy), c10 = fetch(sx + 1, sy);
        const std::uint32_t c01 = fetch(sx, sy + 1), c11 = fetch(sx + 1, sy + 1);
        // Must come before the alpha mask, which would turn four clear black pixels into an opaque
        // black one.
        if ((c00 | c10 | c01 | c11) == 0) continue;
        for (int k = 0; k < 4; ++k) {
          const auto ch = [k](std::uint32_t c) { return static_cast<float>((c >> (8 * k)) & 0xFF); };
          const float top = (1.0f - fx) * ch(c00) + fx * ch(c10);
          const float bottom = (1.0f - fx) * ch(c01) + fx * ch(c11);
          // Rounds down: with 125 on top, 50 below and fy = 0.5 the result is 87.
          const float value = std::clamp(std::floor(top * (1.0f - fy) + bottom * fy), 0.0f, 255.0f);
          colour |= static_cast<std::uint32_t>(value) << (8 * k);
        }
      } else {
        const std::int64_t sx = transform_saturate(std::floor(u));
        const std::int64_t sy = transform_saturate(std::floor(v));
        // Skipped here rather than left to `fetch`, whose 0 would become opaque black when the
        // source alpha is ignored.
        if (sx < 0 || sy < 0 || sx >= width || sy >= height) continue;
        colour = fetch(sx, sy);
      }
      transform_put(row + x * 4, colour | alpha_mask, entry.blend_mode, strength, full_copy_kind);
    }
  }
}

}  // namespace quillmere::app
