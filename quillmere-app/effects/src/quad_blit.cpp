#include "quillmere-app/effects/src/quad_blit.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "quillmere-app/effects/src/fixed_math.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

constexpr double kBlitUnit = 65536.0;
constexpr double kBlitRadiansPerDegree = 0.017453292519943295;
constexpr double kSnapBelow = 0.0009765625;       // 1/1024
constexpr double kSnapAbove = 0.9990234375;       // 1 - 1/1024
constexpr std::array<std::string_view, 6> kRotationOrders{"phb", "pbh", "hpb", "hbp", "bph", "bhp"};

// --- Rows ---

int next_corner(int corner, int direction) { return (corner + direction + 4) & 3; }

// One side of the quad as the rows step down it: the edge from `corner` to the next corner in
// `direction`, the values at the current row's top and their change per row.
struct EdgeWalker {
  int corner = 0;
  int direction = 1;
  double x = 0, k = 0, uk = 0, vk = 0;
  double dx = 0, dk = 0, duk = 0, dvk = 0;
};

// Takes the walker's current edge: increments per row, values at y = `row_top` (at the corner itself
// when `at_corner`).
void take_edge(EdgeWalker& w, const ProjectedQuad& q, double row_top, bool at_corner) {
  const ProjectedCorner& a = q[static_cast<std::size_t>(w.corner)];
  const ProjectedCorner& b = q[static_cast<std::size_t>(next_corner(w.corner, w.direction))];
  const double dy = static_cast<double>(b.y) - a.y;
  if (dy > 0) {
    w.dx = (static_cast<double>(b.x) - a.x) / dy;
    w.dk = (static_cast<double>(b.k) - a.k) / dy;
    w.duk = (static_cast<double>(b.uk) - a.uk) / dy;
    w.dvk = (static_cast<double>(b.vk) - a.vk) / dy;
  } else {
    w.dx = w.dk = w.duk = w.dvk = 0;
  }
  const double t = at_corner ? 0.0 : row_top - a.y;
  w.x = a.x + t * w.dx;
  w.k = a.k + t * w.dk;
  w.uk = a.uk + t * w.duk;
  w.vk = a.vk + t * w.dvk;
}

// Moves the walker on past edges that end above the bottom of row `row` while the quad goes on down
// from their end. A walker at the bottom corner stays on its edge.
void advance_edge_walker(EdgeWalker& w, const ProjectedQuad& q, std::int32_t row) {
  for (int moves = 0; moves < 3; ++moves) {
    const int end = next_corner(w.corner, w.direction);
    const double end_y = q[static_cast<std::size_t>(end)].y;
    if (end_y >= static_cast<double>(row) + 1.0) break;
    if (q[static_cast<std::size_t>(next_corner(end, w.direction))].y <= end_y) break;
    w.corner = end;
  }
}

// The last column a right crossing covers: the next whole column, unless the crossing lies within
// 1/1024 past a whole one.
double right_column(double right) {
  const double whole = std::floor(right);
  const double fraction = right - whole;
  return fraction > 0 && fraction <= kSnapBelow ? whole : std::ceil(right);
}

std::int32_t column_i32(double value) { return saturating_i32(value); }

// --- Blit ---

const std::uint8_t* texel_at(const image::RgbaImage& image, std::int64_t x, std::int64_t y) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return nullptr;
  return image.pixels.data() + (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
}

// a + ((2 (b - a), a signed 16-bit value) x fraction) >> 16, the fraction in 1/32768.
inline std::int32_t lerp15(std::int32_t a, std::int32_t b, std::int32_t fraction) {
  return a + ((static_cast<std::int32_t>(static_cast<std::int16_t>(2 * (b - a))) * fraction) >> 16);
}

// Two horizontally neighbouring texels of a row mixed by the fraction; `inside` is set when either lies
// in the source. A row at or below the source's height reads 0 and never counts.
std::array<std::int32_t, 4> sample_texel_pair(const image::RgbaImage& source, std::int64_t row, std::int64_t column,
                                              std::int32_t fraction, bool& inside) {
  std::array<std::int32_t, 4> out{};
  if (row >= source.height) return out;
  const std::uint8_t* a = texel_at(source, column, row);
  const std::uint8_t* b = texel_at(source, column + 1, row);
  if (a == nullptr && b == nullptr) return out;
  inside = true;
  for (int c = 0; c < 4; ++c) out[c] = lerp15(a ? a[c] : 0, b ? b[c] : 0, fraction);
  return out;
}

// The 16.16 texture coordinate; a value beyond the 32-bit range (or NaN) lands outside every source.
std::int32_t texture_fixed(double value) {
  const double fixed = std::rint(value * kBlitUnit);
  if (!(fixed >= -2147483648.0 && fixed <= 2147483647.0)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(fixed);
}

void clear_row_range(image::RgbaImage& image, std::int64_t row, std::int64_t from, std::int64_t to) {
  from = std::max<std::int64_t>(from, 0);
  to = std::min<std::int64_t>(to, image.width);
  if (row < 0 || row >= image.height || from >= to) return;
  std::memset(image.pixels.data() + (static_cast<std::size_t>(row) * image.width + static_cast<std::size_t>(from)) * 4,
              0, static_cast<std::size_t>(to - from) * 4);
}

bool formats_accepted(std::uint32_t destination_format, std::uint32_t source_format, std::int32_t mode) {
  if (mode == kPerspectiveReplace)
    return (destination_format == 1 || destination_format == 2) && source_format == destination_format;
  if (mode == kPerspectiveBlend) return destination_format == 1 && (source_format == 1 || source_format == 2);
  return false;
}

// How the blit writes a pixel: replace, blend a format-1 source by the blend value, or blend a format-2
// source by its alpha and the blend value.
enum class BlitWrite { Replace, BlendOpaque, BlendAlpha };

// What every pixel of one blit shares.
struct BlitKernel {
  const image::RgbaImage* source;
  BlitWrite write;
  std::int32_t blend;       // 0..256
  std::int32_t mix_weight;  // the blend value as a signed 16-bit weight, for BlendOpaque
};

// The columns of a row still to draw, and the homogeneous texture coordinates at the next one. The
// coordinates are summed column by column in double precision exactly as they always were, so a row
// drawn in pieces meets the same values as one drawn whole.
struct RowCursor {
  std::uint8_t* out = nullptr;  // the row's first pixel
  std::int64_t x = 0, end = 0;
  double uk = 0, vk = 0, k = 0;
  double duk = 0, dvk = 0, dk = 0;
};

// Columns whose texture coordinates are worked out side by side before their pixels are drawn.
constexpr std::size_t kBatch = 128;

struct TexelBatch {
  alignas(32) double uk[kBatch], vk[kBatch], k[kBatch];
  alignas(32) std::int32_t u[kBatch], v[kBatch];
};

// u = texture_fixed(uk / k), v = texture_fixed(vk / k), as 1 / k first and then the products. The
// conversion rounds to nearest as rint does and gives the 32-bit minimum for anything outside the range
// or NaN, which is what texture_fixed answers there.
void texture_coordinates_from(TexelBatch& b, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < count; ++i) {
    const double inverse = 1.0 / b.k[i];
    b.u[i] = texture_fixed(b.uk[i] * inverse);
    b.v[i] = texture_fixed(b.vk[i] * inverse);
  }
}

#if defined(__x86_64__)
void texture_coordinates_sse2(TexelBatch& b, std::size_t count) {
  const __m128d one = _mm_set1_pd(1.0), unit = _mm_set1_pd(kBlitUnit);
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const __m128d inverse = _mm_div_pd(one, _mm_load_pd(b.k + i));
    const __m128i u = _mm_cvtpd_epi32(_mm_mul_pd(_mm_mul_pd(_mm_load_pd(b.uk + i), inverse), unit));
    const __m128i v = _mm_cvtpd_epi32(_mm_mul_pd(_mm_mul_pd(_mm_load_pd(b.vk + i), inverse), unit));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(b.u + i), u);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(b.v + i), v);
  }
  texture_coordinates_from(b, i, count);
}

[[gnu::target("avx2")]] void texture_coordinates_avx2(TexelBatch& b, std::size_t count) {
  const __m256d one = _mm256_set1_pd(1.0), unit = _mm256_set1_pd(kBlitUnit);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d inverse = _mm256_div_pd(one, _mm256_load_pd(b.k + i));
    const __m128i u = _mm256_cvtpd_epi32(_mm256_mul_pd(_mm256_mul_pd(_mm256_load_pd(b.uk + i), inverse), unit));
    const __m128i v = _mm256_cvtpd_epi32(_mm256_mul_pd(_mm256_mul_pd(_mm256_load_pd(b.vk + i), inverse), unit));
    _mm_store_si128(reinterpret_cast<__m128i*>(b.u + i), u);
    _mm_store_si128(reinterpret_cast<__m128i*>(b.v + i), v);
  }
  texture_coordinates_from(b, i, count);
}

void texture_coordinates(TexelBatch& b, std::size_t count) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    texture_coordinates_avx2(b, count);
  else
    texture_coordinates_sse2(b, count);
}

// One pixel's bilinear rows from its four texels (all inside the source): the top and bottom row mixes
// by the column fraction, as eight 16-bit lanes (top in the low four).
inline __m128i row_mixes(const std::uint8_t* p00, std::size_t row_bytes, std::int32_t fx) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p00));
  const __m128i bottom = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p00 + row_bytes));
  const __m128i lefts_rights = _mm_unpacklo_epi32(top, bottom);  // top-left, bottom-left, top-right, bottom-right
  const __m128i left = _mm_unpacklo_epi8(lefts_rights, zero), right = _mm_unpackhi_epi8(lefts_rights, zero);
  const __m128i twice = _mm_slli_epi16(_mm_sub_epi16(right, left), 1);
  return _mm_add_epi16(left, _mm_mulhi_epi16(twice, _mm_set1_epi16(static_cast<std::int16_t>(fx))));
}

// a + (2 (b - a) x w) >> 16 in every lane: the high half of the signed product is that shift.
inline __m128i lerp15_lanes(__m128i a, __m128i b, __m128i weights) {
  return _mm_add_epi16(a, _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(b, a), 1), weights));
}

inline __m128i pair_weights(std::int32_t first, std::int32_t second) {
  return _mm_unpacklo_epi64(_mm_set1_epi16(static_cast<std::int16_t>(first)),
                            _mm_set1_epi16(static_cast<std::int16_t>(second)));
}

// Two neighbouring pixels whose texels all lie inside the source, written as the scalar pixel would be.
inline void draw_inner_pair(const BlitKernel& kernel, const std::uint8_t* p0, const std::uint8_t* p1,
                            std::size_t row_bytes, std::int32_t u0, std::int32_t v0, std::int32_t u1,
                            std::int32_t v1, std::uint8_t* pixel) {
  const __m128i m0 = row_mixes(p0, row_bytes, (u0 >> 1) & 0x7FFF), m1 = row_mixes(p1, row_bytes, (u1 >> 1) & 0x7FFF);
  const __m128i s = lerp15_lanes(_mm_unpacklo_epi64(m0, m1), _mm_unpackhi_epi64(m0, m1),
                                 pair_weights((v0 >> 1) & 0x7FFF, (v1 >> 1) & 0x7FFF));
  if (kernel.write == BlitWrite::Replace) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pixel), _mm_packus_epi16(s, s));
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixel)), zero);
  __m128i mixed;
  if (kernel.write == BlitWrite::BlendOpaque) {
    // s + (((d - s) << 4) x weight) >> 16.
    mixed = _mm_add_epi16(s, _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(d, s), 4),
                                             _mm_set1_epi16(static_cast<std::int16_t>(kernel.mix_weight))));
  } else {
    // d + (2 (s - d) x weight) >> 16, the weight ((alpha x (256 - blend)) & 0xFFFF) >> 1 of each pixel;
    // a clear sample weighs 0 and leaves the pixel as it is.
    const auto weight = [&](std::int32_t alpha) { return ((alpha * (256 - kernel.blend)) & 0xFFFF) >> 1; };
    mixed = lerp15_lanes(d, s, pair_weights(weight(_mm_extract_epi16(s, 3)), weight(_mm_extract_epi16(s, 7))));
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pixel), _mm_packus_epi16(mixed, mixed));
}
#else
void texture_coordinates(TexelBatch& b, std::size_t count) { texture_coordinates_from(b, 0, count); }
#endif

// One pixel at the 16.16 texture position (u, v), any position.
void draw_pixel(const BlitKernel& kernel, std::int32_t u, std::int32_t v, std::uint8_t* pixel) {
  const image::RgbaImage& source = *kernel.source;
  const std::int64_t ix = u >> 16, iy = v >> 16;
  const std::int32_t fx = (u >> 1) & 0x7FFF, fy = (v >> 1) & 0x7FFF;
  bool inside = false;
  std::array<std::int32_t, 4> upper, lower;
  if (ix >= 0 && iy >= 0 && ix + 1 < source.width && iy + 1 < source.height) {
    // All four texels inside: read them in place, as the checked pair reads do.
    inside = true;
    const std::uint8_t* a =
        source.pixels.data() + (static_cast<std::size_t>(iy) * source.width + static_cast<std::size_t>(ix)) * 4;
    const std::uint8_t* b = a + std::size_t{source.width} * 4;
    for (int ch = 0; ch < 4; ++ch) {
      upper[ch] = lerp15(a[ch], a[ch + 4], fx);
      lower[ch] = lerp15(b[ch], b[ch + 4], fx);
    }
  } else {
    upper = sample_texel_pair(source, iy, ix, fx, inside);
    lower = sample_texel_pair(source, iy + 1, ix, fx, inside);
  }
  switch (kernel.write) {
    case BlitWrite::Replace:
      for (int ch = 0; ch < 4; ++ch) pixel[ch] = clamp_channel(lerp15(upper[ch], lower[ch], fy));
      return;
    case BlitWrite::BlendOpaque:
      if (!inside) return;
      for (int ch = 0; ch < 4; ++ch) {
        const std::int32_t s = lerp15(upper[ch], lower[ch], fy);
        pixel[ch] = clamp_channel(s + ((((pixel[ch] - s) << 4) * kernel.mix_weight) >> 16));
      }
      return;
    case BlitWrite::BlendAlpha: {
      if (upper[3] == 0 && lower[3] == 0) return;
      const std::int32_t alpha = lerp15(upper[3], lower[3], fy);
      const std::int32_t weight = ((alpha * (256 - kernel.blend)) & 0xFFFF) >> 1;
      for (int ch = 0; ch < 4; ++ch) {
        const std::int32_t s = lerp15(upper[ch], lower[ch], fy);
        pixel[ch] = clamp_channel(pixel[ch] + ((2 * (s - pixel[ch]) * weight) >> 16));
      }
      return;
    }
  }
}

// Draws the cursor's row on up to column `until` (exclusive), leaving the cursor after it.
void draw_row_piece(const BlitKernel& kernel, RowCursor& row, std::int64_t until, TexelBatch& batch) {
  const image::RgbaImage& source = *kernel.source;
  const std::uint64_t columns_inside = source.width > 1 ? source.width - 1 : 0;
  const std::uint64_t rows_inside = source.height > 1 ? source.height - 1 : 0;
  const std::size_t row_bytes = std::size_t{source.width} * 4;
  until = std::min(until, row.end);
  while (row.x < until) {
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(until - row.x, kBatch));
    for (std::size_t i = 0; i < count; ++i) {
      batch.uk[i] = row.uk;
      batch.vk[i] = row.vk;
      batch.k[i] = row.k;
      row.uk += row.duk;
      row.vk += row.dvk;
      row.k += row.dk;
    }
    texture_coordinates(batch, count);
    std::uint8_t* pixel = row.out + static_cast<std::size_t>(row.x) * 4;
    std::size_t i = 0;
#if defined(__x86_64__)
    // The texel (u >> 16, v >> 16) starts a sample wholly inside when both lie in [0, size - 1); as
    // unsigned numbers a negative one lies beyond too.
    const auto inner = [&](std::size_t at) {
      return static_cast<std::uint32_t>(batch.u[at] >> 16) < columns_inside &&
             static_cast<std::uint32_t>(batch.v[at] >> 16) < rows_inside;
    };
    const auto texel = [&](std::size_t at) {
      return source.pixels.data() + static_cast<std::size_t>(batch.v[at] >> 16) * row_bytes +
             static_cast<std::size_t>(batch.u[at] >> 16) * 4;
    };
    for (; i + 2 <= count; i += 2) {
      if (inner(i) && inner(i + 1)) {
        draw_inner_pair(kernel, texel(i), texel(i + 1), row_bytes, batch.u[i], batch.v[i], batch.u[i + 1],
                        batch.v[i + 1], pixel + i * 4);
      } else {
        draw_pixel(kernel, batch.u[i], batch.v[i], pixel + i * 4);
        draw_pixel(kernel, batch.u[i + 1], batch.v[i + 1], pixel + (i + 1) * 4);
      }
    }
#endif
    for (; i < count; ++i) draw_pixel(kernel, batch.u[i], batch.v[i], pixel + i * 4);
    row.x += static_cast<std::int64_t>(count);
  }
}

}  // namespace

ProjectedQuad perspective_blit_setup(const PerspectiveSetup& setup, std::uint32_t width, std::uint32_t height) {
  const double sx = setup.scale_x / kBlitUnit, sy = setup.scale_y / kBlitUnit;
  const double ax = setup.anchor_x / kBlitUnit * sx, ay = setup.anchor_y / kBlitUnit * sy;
  const double right = (static_cast<double>(width) - 1.0) * sx - ax;
  const double bottom = (static_cast<double>(height) - 1.0) * sy - ay;
  const std::array<std::array<double, 2>, 4> local{{{-ax, -ay}, {-ax, bottom}, {right, bottom}, {right, -ay}}};
  const std::array<std::array<double, 2>, 4> texture{{{0.0, 0.0},
                                                      {0.0, static_cast<double>(height) - 1.0},
                                                      {static_cast<double>(width) - 1.0, static_cast<double>(height) - 1.0},
                                                      {static_cast<double>(width) - 1.0, 0.0}}};
  const auto radians = [](std::int32_t degrees) { return degrees * kBlitRadiansPerDegree / kBlitUnit; };
  const double sp = std::sin(-radians(setup.pitch)), cp = std::cos(-radians(setup.pitch));
  const double sh = std::sin(radians(setup.heading)), ch = std::cos(radians(setup.heading));
  const double sb = std::sin(-radians(setup.bank)), cb = std::cos(-radians(setup.bank));
  const std::string_view order = kRotationOrders[setup.rotation_order % kRotationOrders.size()];
  const double distance = setup.distance;

  ProjectedQuad quad;
  for (std::size_t i = 0; i < quad.size(); ++i) {
    double x = local[i][0], y = local[i][1], z = 0;
    for (const char axis : order) {
      if (axis == 'b') {
        const double nx = x * cb - y * sb;
        y = x * sb + y * cb;
        x = nx;
      } else if (axis == 'h') {
        const double nx = x * ch + z * sh;
        z = z * ch - x * sh;
        x = nx;
      } else {
        const double ny = y * cp - z * sp;
        z = z * cp + y * sp;
        y = ny;
      }
    }
    z += setup.depth / kBlitUnit;
    double k = 1.0;
    if (z != 0 && distance != 0) k = z < 0 ? (distance - z) / distance : distance / (z + distance);
    ProjectedCorner& corner = quad[i];
    corner.x = static_cast<float>(k * (x + setup.pre_x / kBlitUnit) + setup.position_x / kBlitUnit);
    corner.y = static_cast<float>(k * (y + setup.pre_y / kBlitUnit) + setup.position_y / kBlitUnit);
    corner.k = static_cast<float>(k);
    corner.uk = static_cast<float>(texture[i][0] * k);
    corner.vk = static_cast<float>(texture[i][1] * k);
  }
  return quad;
}

double snap_to_pixel(double value) {
  const double whole = std::floor(value);
  const double fraction = value - whole;
  if (fraction >= kSnapAbove) return std::ceil(value);
  if (fraction > kSnapBelow) return value;
  return whole;
}

std::optional<BlitSpans> perspective_blit_rows(const ProjectedQuad& corners, std::uint32_t height) {
  ProjectedQuad q = corners;
  for (ProjectedCorner& c : q) {
    // A corner at infinity (a depth at the focal point) has no place on the screen.
    if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.k) || !std::isfinite(c.uk) ||
        !std::isfinite(c.vk))
      return std::nullopt;
    c.x = static_cast<float>(snap_to_pixel(c.x));
    c.y = static_cast<float>(snap_to_pixel(c.y));
  }
  double x_min = q[0].x, x_max = q[0].x, y_min = q[0].y, y_max = q[0].y;
  std::size_t top = 0;
  for (std::size_t i = 1; i < q.size(); ++i) {
    x_min = std::min<double>(x_min, q[i].x);
    x_max = std::max<double>(x_max, q[i].x);
    y_max = std::max<double>(y_max, q[i].y);
    if (q[i].y < y_min) {
      y_min = q[i].y;
      top = i;
    }
  }
  if (y_max == y_min || x_min == x_max) return std::nullopt;
  const std::int32_t last_row = saturating_i32(std::ceil(y_max));
  if (last_row < 0 || height == 0) return std::nullopt;
  const std::int32_t first_row = std::max(saturating_i32(std::floor(y_min)), 0);
  const std::int64_t end_row = std::min<std::int64_t>(std::int64_t{height} - 1, last_row);

  BlitSpans spans;
  spans.first_row = first_row;
  if (end_row >= first_row) spans.rows.reserve(static_cast<std::size_t>(end_row - first_row + 1));
  std::array<EdgeWalker, 2> walkers{EdgeWalker{static_cast<int>(top), 1}, EdgeWalker{static_cast<int>(top), -1}};
  const double column_floor = std::floor(x_min), column_ceil = std::ceil(x_max);
  const std::int32_t top_row = saturating_i32(std::floor(q[top].y));
  double duk = 0, dvk = 0, dk = 0;
  bool have_gradients = false;
  std::optional<std::pair<double, double>> previous;  // the previous row's columns
  for (std::int64_t r = first_row; r <= end_row; ++r) {
    const auto row = static_cast<std::int32_t>(r);
    const bool holds_top = row == top_row;
    // Each row's values are taken afresh from the edge at the row's top (at the corner itself on the
    // top corner's row) rather than summed row by row, so no error builds up down a tall quad.
    for (EdgeWalker& w : walkers) {
      advance_edge_walker(w, q, row);
      take_edge(w, q, static_cast<double>(row), holds_top);
    }
    const EdgeWalker* left = &walkers[0];
    const EdgeWalker* right = &walkers[1];
    if (left->x > right->x || (left->x == right->x && left->x + left->dx > right->x + right->dx))
      std::swap(left, right);
    const double width = right->x - left->x;
    BlitSpan span;
    if (width > 0) {
      if (holds_top || width >= 2 || !have_gradients) {
        have_gradients = true;
        duk = (right->uk - left->uk) / width;
        dvk = (right->vk - left->vk) / width;
        dk = (right->k - left->k) / width;
      }
      const double snapped_left = snap_to_pixel(left->x);
      double start = std::floor(snapped_left);
      double end = right_column(right->x);
      const double own_start = start, own_end = end;
      if (previous) {
        start = std::min(start, previous->first);
        end = std::max(end, previous->second);
      }
      if (r < end_row) {
        const double next_a = left->x + left->dx, next_b = right->x + right->dx;
        start = std::min(start, std::floor(snap_to_pixel(std::min(next_a, next_b))));
        end = std::max(end, right_column(std::max(next_a, next_b)));
      }
      start = std::max(column_floor, start);
      end = std::min(column_ceil, end);
      span.x_start = column_i32(start);
      span.x_end = column_i32(end);
      const double shift = static_cast<double>(span.x_start) - snapped_left;
      span.uk = static_cast<float>(left->uk + shift * duk);
      span.vk = static_cast<float>(left->vk + shift * dvk);
      span.k = static_cast<float>(left->k + shift * dk);
      span.duk = static_cast<float>(duk);
      span.dvk = static_cast<float>(dvk);
      span.dk = static_cast<float>(dk);
      previous = std::pair{own_start, own_end};
    } else {
      previous.reset();
    }
    spans.rows.push_back(span);
  }
  return spans;
}

bool perspective_blit_bilinear(image::RgbaImage& destination, std::uint32_t destination_format,
                               const image::RgbaImage& source, std::uint32_t source_format,
                               const std::optional<BlitSpans>& spans, std::int32_t mode, std::int32_t blend) {
  if (!formats_accepted(destination_format, source_format, mode)) return false;
  const bool replace = mode == kPerspectiveReplace;
  if (!spans) {
    if (!replace) return false;
    std::fill(destination.pixels.begin(), destination.pixels.end(), std::uint8_t{0});
    return true;
  }
  const std::int64_t width = destination.width, height = destination.height;
  const std::int64_t first = spans->first_row;
  const std::int64_t after = first + static_cast<std::int64_t>(spans->rows.size());
  if (replace) {
    for (std::int64_t r = 0; r < std::min(first, height); ++r) clear_row_range(destination, r, 0, width);
    for (std::int64_t r = std::max<std::int64_t>(after, 0); r < height; ++r) clear_row_range(destination, r, 0, width);
  }
  const std::int32_t c = std::clamp(blend, 0, 256);
  const BlitKernel kernel{&source,
                          replace             ? BlitWrite::Replace
                          : source_format == 1 ? BlitWrite::BlendOpaque
                                               : BlitWrite::BlendAlpha,
                          c, static_cast<std::int32_t>(static_cast<std::int16_t>(c << 4))};
  std::vector<RowCursor> rows;
  rows.reserve(spans->rows.size());
  for (std::size_t i = 0; i < spans->rows.size(); ++i) {
    const std::int64_t r = first + static_cast<std::int64_t>(i);
    if (r < 0 || r >= height) continue;
    const BlitSpan& span = spans->rows[i];
    RowCursor row;
    row.out = destination.pixels.data() + static_cast<std::size_t>(r) * destination.width * 4;
    row.x = span.x_start;
    row.uk = span.uk;
    row.vk = span.vk;
    row.k = span.k;
    row.duk = span.duk;
    row.dvk = span.dvk;
    row.dk = span.dk;
    if (row.x < 0) {
      const double skip = static_cast<double>(-row.x);
      row.uk += skip * row.duk;
      row.vk += skip * row.dvk;
      row.k += skip * row.dk;
      row.x = 0;
    }
    row.end = std::min<std::int64_t>(std::int64_t{span.x_end} + 1, width);
    if (replace) {
      clear_row_range(destination, r, 0, std::min(row.x, width));
      clear_row_range(destination, r, std::max(row.end, row.x), width);
    }
    if (row.x < row.end) rows.push_back(row);
  }
  // A turned quad reads the source across its rows; drawn in tiles of a few rows by some columns, the
  // source lines a tile reads stay in cache for all its rows instead of being fetched again for each.
  constexpr std::size_t kTileRows = 32;
  constexpr std::int64_t kTileColumns = 256;
  TexelBatch batch;
  for (std::size_t band = 0; band < rows.size(); band += kTileRows) {
    const std::span<RowCursor> tile_rows =
        std::span(rows).subspan(band, std::min(kTileRows, rows.size() - band));
    std::int64_t from = width, to = 0;
    for (const RowCursor& row : tile_rows) {
      from = std::min(from, row.x);
      to = std::max(to, row.end);
    }
    for (std::int64_t column = from; column < to; column += kTileColumns)
      for (RowCursor& row : tile_rows) draw_row_piece(kernel, row, column + kTileColumns, batch);
  }
  return true;
}

bool perspective_transform(image::RgbaImage& destination, std::uint32_t destination_format,
                           const image::RgbaImage& source, std::uint32_t source_format,
                           std::span<const std::int32_t, 16> p) {
  PerspectiveSetup setup;
  setup.position_x = p[0];
  setup.position_y = p[1];
  setup.anchor_x = p[2];
  setup.anchor_y = p[3];
  setup.scale_x = static_cast<std::uint32_t>(p[4]);
  setup.scale_y = static_cast<std::uint32_t>(p[5]);
  setup.pre_x = p[6];
  setup.pre_y = p[7];
  setup.depth = p[8];
  setup.pitch = p[9];
  setup.heading = p[10];
  setup.bank = p[11];
  setup.rotation_order = static_cast<std::uint32_t>(p[12]);
  setup.distance = p[13];
  const ProjectedQuad corners = perspective_blit_setup(setup, source.width, source.height);
  return perspective_blit_bilinear(destination, destination_format, source, source_format,
                                   perspective_blit_rows(corners, destination.height), p[14], p[15]);
}

}  // namespace quillmere::app
