#include "quillmere-app/effects/src/effect_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "quillmere-app/effects/src/fixed_math.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#define QUILLMERE_EFFECT_SSE2 1
#endif

namespace quillmere::app {

namespace {

constexpr std::uint32_t kMaxBlurRadius = 255;
constexpr std::int32_t kBlurReciprocal = 0x10003;
constexpr double kFixedOne = 65536.0;

// What the blur's parameters come to: the cut radius, the value shift and the reciprocal.
struct BlurWindow {
  std::int32_t radius = 0;
  std::uint32_t shift = 0;
  std::int32_t reciprocal = 0;
};

BlurWindow blur_window(std::uint32_t radius) {
  BlurWindow window;
  window.radius = static_cast<std::int32_t>(std::min(radius, kMaxBlurRadius));
  window.shift = radius < 32 ? 0 : radius < 64 ? 1 : 2;
  window.reciprocal = kBlurReciprocal / (2 * window.radius + 1);
  return window;
}

// The mean from a window sum. The window holds 2r + 1 values of at most 255 >> shift, at most 32193, so
// the sum is never negative and fits 15 bits, and (sum x reciprocal) >> 16 is the high half of an unsigned
// 16-bit product: what the vector loops take, eight channels at a time. Taken by value, so that the byte
// stores of the callers (which may alias anything) do not make the compiler read the window again for
// every pixel.
inline std::uint8_t blur_mean(std::uint32_t sum, std::uint32_t reciprocal, std::uint32_t shift) {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(((sum * reciprocal) >> 16) << shift, 255));
}

#if QUILLMERE_EFFECT_SSE2
// Eight 16-bit window sums to their means.
inline __m128i blur_means(__m128i sums, __m128i reciprocal, __m128i shift) {
  return _mm_min_epi16(_mm_sll_epi16(_mm_mulhi_epu16(sums, reciprocal), shift), _mm_set1_epi16(255));
}
// One pixel's four bytes as four 16-bit lanes (the upper four zero), each shifted right by `shift`.
inline __m128i pixel_lanes(const std::uint8_t* p, __m128i shift) {
  std::int32_t word;
  std::memcpy(&word, p, 4);
  return _mm_srl_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), _mm_setzero_si128()), shift);
}
#endif

// One row of pixels blurred along itself, the four channels side by side. The window's first sum is
// taken whole; then each pixel's mean is stored and the window moves on by the pixel leaving it and the
// one entering it (past an end: the end pixel with `clamp_edges`, else nothing).
void blur_row(const std::uint8_t* row, std::uint8_t* out, std::int32_t n, const BlurWindow& window, bool clamp_edges) {
  static constexpr std::uint8_t kNothing[4] = {0, 0, 0, 0};
  const std::int32_t r = window.radius;
  const std::uint32_t s = window.shift;
  const std::int32_t last = n - 1;
  const auto k = static_cast<std::uint32_t>(window.reciprocal);
  std::uint32_t sum[4] = {0, 0, 0, 0};
  // The first window, -r .. r: the part before the row (the first pixel repeated, or nothing), the row
  // itself as far as it reaches, and the part past its end.
  const std::int32_t inside_end = std::min(r, last);
  for (std::int32_t c = 0; c < 4; ++c) {
    std::uint32_t total = 0;
    for (std::int32_t p = 0; p <= inside_end; ++p) total += row[p * 4 + c] >> s;
    if (clamp_edges) {
      total += static_cast<std::uint32_t>(r) * (row[c] >> s);
      if (r > last) total += static_cast<std::uint32_t>(r - last) * (row[last * 4 + c] >> s);
    }
    sum[c] = total;
  }
  // The pixel leaving and the one entering the window after pixel x; between `first_inside` and
  // `last_inside` both lie in the row.
  const auto leaving_at = [&](std::int32_t x) {
    const std::int32_t leaving = x - r;
    return clamp_edges || leaving >= 0 ? row + std::clamp(leaving, 0, last) * 4 : kNothing;
  };
  const auto entering_at = [&](std::int32_t x) {
    const std::int32_t entering = x + r + 1;
    return clamp_edges || entering <= last ? row + std::clamp(entering, 0, last) * 4 : kNothing;
  };
  const std::int32_t first_inside = std::min(r, n), last_inside = last - r - 1;
#if QUILLMERE_EFFECT_SSE2
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(s));
  const __m128i reciprocal = _mm_set1_epi16(static_cast<std::int16_t>(k));
  __m128i sums = _mm_setr_epi16(static_cast<std::int16_t>(sum[0]), static_cast<std::int16_t>(sum[1]),
                                static_cast<std::int16_t>(sum[2]), static_cast<std::int16_t>(sum[3]), 0, 0, 0, 0);
  const auto step = [&](std::int32_t x, const std::uint8_t* leaving, const std::uint8_t* entering) {
    const std::int32_t mean = _mm_cvtsi128_si32(_mm_packus_epi16(blur_means(sums, reciprocal, shift), sums));
    std::memcpy(out + x * 4, &mean, 4);
    sums = _mm_add_epi16(_mm_sub_epi16(sums, pixel_lanes(leaving, shift)), pixel_lanes(entering, shift));
  };
#else
  const auto step = [&](std::int32_t x, const std::uint8_t* leaving, const std::uint8_t* entering) {
    for (std::int32_t c = 0; c < 4; ++c) {
      out[x * 4 + c] = blur_mean(sum[c], k, s);
      sum[c] = sum[c] - (leaving[c] >> s) + (entering[c] >> s);
    }
  };
#endif
  std::int32_t x = 0;
  for (; x < first_inside; ++x) step(x, leaving_at(x), entering_at(x));
  for (; x <= last_inside; ++x) step(x, row + (x - r) * 4, row + (x + r + 1) * 4);
  for (; x < n; ++x) step(x, leaving_at(x), entering_at(x));
}

// One step of the column blur over a row's bytes: the means of the window sums into `out`, then the row
// leaving the window taken from the sums and the one entering added (either may be absent).
void blur_column_step(std::uint16_t* sums, std::uint8_t* out, const std::uint8_t* leaving, const std::uint8_t* entering,
                      std::size_t bytes, std::uint32_t reciprocal, std::uint32_t s) {
  std::size_t i = 0;
#if QUILLMERE_EFFECT_SSE2
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(s));
  const __m128i k = _mm_set1_epi16(static_cast<std::int16_t>(reciprocal));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= bytes; i += 16) {
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packus_epi16(blur_means(low, k, shift), blur_means(high, k, shift)));
    if (leaving != nullptr) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(leaving + i));
      low = _mm_sub_epi16(low, _mm_srl_epi16(_mm_unpacklo_epi8(p, zero), shift));
      high = _mm_sub_epi16(high, _mm_srl_epi16(_mm_unpackhi_epi8(p, zero), shift));
    }
    if (entering != nullptr) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entering + i));
      low = _mm_add_epi16(low, _mm_srl_epi16(_mm_unpacklo_epi8(p, zero), shift));
      high = _mm_add_epi16(high, _mm_srl_epi16(_mm_unpackhi_epi8(p, zero), shift));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i + 8), high);
  }
#endif
  for (; i < bytes; ++i) {
    out[i] = blur_mean(sums[i], reciprocal, s);
    std::uint32_t sum = sums[i];
    if (leaving != nullptr) sum -= leaving[i] >> s;
    if (entering != nullptr) sum += entering[i] >> s;
    sums[i] = static_cast<std::uint16_t>(sum);
  }
}

// The columns blurred a row at a time: one running sum per column and channel, so every step reads and
// writes whole contiguous rows. `row(y)` gives the input's row y; the rows are asked for in an order
// whose newest is never more than 2r + 1 rows past the oldest still wanted, so a caller may make them on
// demand into a ring of 2r + 2 rows.
template <typename Row>
void blur_columns(std::uint32_t height, std::size_t row_bytes, image::RgbaImage& out, const BlurWindow& window,
                  bool clamp_edges, Row row) {
  const auto h = static_cast<std::int32_t>(height);
  const std::int32_t r = window.radius;
  const std::uint32_t s = window.shift;
  const std::int32_t last = h - 1;
  const auto k = static_cast<std::uint32_t>(window.reciprocal);
  std::vector<std::uint16_t> sums(row_bytes, 0);
  const auto add_row = [&](std::int32_t y, std::uint32_t times) {
    const std::uint8_t* p = row(y);
    std::uint16_t* sum = sums.data();
    for (std::size_t i = 0; i < row_bytes; ++i) sum[i] = static_cast<std::uint16_t>(sum[i] + times * (p[i] >> s));
  };
  for (std::int32_t y = 0; y <= std::min(r, last); ++y) add_row(y, 1);
  if (clamp_edges) {
    add_row(0, static_cast<std::uint32_t>(r));
    if (r > last) add_row(last, static_cast<std::uint32_t>(r - last));
  }
  for (std::int32_t y = 0; y < h; ++y) {
    const std::int32_t leaving = y - r;
    const std::int32_t entering = y + r + 1;
    // The entering row first: making it may drop only rows older than the leaving one.
    const std::uint8_t* in = clamp_edges || entering <= last ? row(std::clamp(entering, 0, last)) : nullptr;
    const std::uint8_t* out_of = clamp_edges || leaving >= 0 ? row(std::clamp(leaving, 0, last)) : nullptr;
    blur_column_step(sums.data(), out.pixels.data() + static_cast<std::size_t>(y) * row_bytes, out_of, in, row_bytes,
                     k, s);
  }
}

const std::uint8_t* texel(const image::RgbaImage& image, std::int64_t x, std::int64_t y) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return nullptr;
  return image.pixels.data() + (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
}

// Bytes 0..3 of a packed sample (R, G, B, A) into one pixel, whatever the machine's byte order.
void store_packed(std::uint8_t* pixel, std::uint32_t packed) {
  for (int c = 0; c < 4; ++c) pixel[c] = static_cast<std::uint8_t>(packed >> (8 * c));
}

// A 32-bit value in the wrapping arithmetic the transforms step with.
std::int32_t as_i32(std::uint32_t value) { return static_cast<std::int32_t>(value); }

// The pixels first <= i < last of a walk that read inside the source.
struct TexelRun {
  std::int64_t first = 0, last = 0;
  TexelRun operator&(const TexelRun& other) const {
    const std::int64_t f = std::max(first, other.first);
    return {f, std::max(f, std::min(last, other.last))};
  }
};

std::int64_t floor_div(std::int64_t n, std::int64_t d) { return n / d - (n % d != 0 && (n < 0) != (d < 0) ? 1 : 0); }

// The pixels 0 <= i < count of one coordinate a + i x b (16.16) that lie in 0 .. limit - 1, when the
// 32-bit walk does not wrap over them (then it is this sum itself); none when it would.
std::optional<TexelRun> unwrapped_run(std::int32_t a, std::int32_t b, std::int64_t limit, std::int64_t count) {
  const std::int64_t end = std::int64_t{a} + (count - 1) * b;
  if (end < std::numeric_limits<std::int32_t>::min() || end > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  std::int64_t first = 0, last = count;
  if (b == 0) {
    if (a < 0 || a >= limit) last = 0;
  } else if (b > 0) {
    first = -floor_div(a, b);
    last = floor_div(limit - 1 - std::int64_t{a}, b) + 1;
  } else {
    first = -floor_div(limit - 1 - std::int64_t{a}, -std::int64_t{b});
    last = floor_div(a, -std::int64_t{b}) + 1;
  }
  first = std::clamp<std::int64_t>(first, 0, count);
  return TexelRun{first, std::clamp<std::int64_t>(last, first, count)};
}

}  // namespace

namespace {

// The blur of one direction into `out` (the picture's size, every byte written).
void blur_lines_into(const image::RgbaImage& image, image::RgbaImage& out, const BlurWindow& window, bool clamp_edges,
                     BlurDirection direction) {
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  if (direction == BlurDirection::Columns) {
    blur_columns(image.height, row_bytes, out, window, clamp_edges,
                 [&](std::int32_t y) { return image.pixels.data() + static_cast<std::size_t>(y) * row_bytes; });
    return;
  }
  for (std::uint32_t y = 0; y < image.height; ++y)
    blur_row(image.pixels.data() + y * row_bytes, out.pixels.data() + y * row_bytes,
             static_cast<std::int32_t>(image.width), window, clamp_edges);
}

}  // namespace

image::RgbaImage box_blur_lines(const image::RgbaImage& image, std::uint32_t radius, bool clamp_edges,
                                BlurDirection direction) {
  if (radius == 0 || image.width == 0 || image.height == 0) return image;
  image::RgbaImage out = image::make_rgba_image(image.width, image.height);
  blur_lines_into(image, out, blur_window(radius), clamp_edges, direction);
  return out;
}

std::uint32_t blur_working_rows(std::uint32_t height, std::uint32_t radius, std::uint32_t type) {
  if (type < 4 || radius == 0) return 0;
  return std::min(height, 2 * std::min(radius, kMaxBlurRadius) + 2);
}

void blur_by_type_into(const image::RgbaImage& image, image::RgbaImage& out, std::uint32_t radius, std::uint32_t type) {
  const bool clamp_edges = (type & 1) != 0;
  if (radius == 0 || image.width == 0 || image.height == 0) {
    std::copy(image.pixels.begin(), image.pixels.end(), out.pixels.begin());
    return;
  }
  const BlurWindow window = blur_window(radius);
  if (type <= 3) {
    blur_lines_into(image, out, window, clamp_edges, type <= 1 ? BlurDirection::Rows : BlurDirection::Columns);
    return;
  }
  // Both directions: the rows are blurred as the column pass first asks for them, into a ring that holds
  // the window's rows, instead of into a whole picture between the passes.
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  const std::uint32_t ring_rows = blur_working_rows(image.height, radius, type);
  std::vector<std::uint8_t> ring(row_bytes * ring_rows);
  std::int32_t made = 0;  // rows 0 .. made - 1 have been blurred; the last ring_rows of them are held
  const auto row = [&](std::int32_t y) {
    for (; made <= y; ++made)
      blur_row(image.pixels.data() + static_cast<std::size_t>(made) * row_bytes,
               ring.data() + static_cast<std::size_t>(made) % ring_rows * row_bytes,
               static_cast<std::int32_t>(image.width), window, clamp_edges);
    return ring.data() + static_cast<std::size_t>(y) % ring_rows * row_bytes;
  };
  blur_columns(image.height, row_bytes, out, window, clamp_edges, row);
}

image::RgbaImage blur_by_type(const image::RgbaImage& image, std::uint32_t radius, std::uint32_t type) {
  image::RgbaImage out = image::make_rgba_image(image.width, image.height);
  blur_by_type_into(image, out, radius, type);
  return out;
}

void mosaic_blend(image::RgbaImage& destination, const image::RgbaImage& source, std::int32_t weight,
                  std::uint32_t block) {
  if (source.width == 0 || source.height == 0) return;
  // Block 0xFFFFFFFF stays one block; in 64 bits block + 1 cannot wrap to 0 either way.
  const std::uint64_t n = block == 0xFFFFFFFFu ? std::uint64_t{block} : std::uint64_t{block} + 1;
  const std::uint64_t last_x = source.width - 1;
  const std::uint64_t last_y = source.height - 1;
  for (std::uint32_t y = 0; y < destination.height; ++y) {
    const std::uint64_t sy = std::min<std::uint64_t>(y - y % n, last_y);
    const std::uint8_t* source_row = source.pixels.data() + sy * source.width * 4;
    std::uint8_t* row = destination.pixels.data() + std::size_t{y} * destination.width * 4;
    for (std::uint64_t start = 0; start < destination.width; start += n) {
      const std::uint8_t* s = source_row + std::min(start, last_x) * 4;
      const std::uint64_t end = std::min<std::uint64_t>(start + n, destination.width);
      for (std::uint64_t x = start; x < end; ++x) {
        std::uint8_t* d = row + x * 4;
        for (int c = 0; c < 4; ++c) {
          const std::int64_t mixed = s[c] + (((std::int64_t{d[c]} - s[c]) * weight) >> 8);
          d[c] = clamp_channel(mixed);
        }
      }
    }
  }
}

std::uint32_t sample_bilinear(const image::RgbaImage& image, std::int32_t x, std::int32_t y, std::uint32_t fraction_x,
                              std::uint32_t fraction_y, std::uint32_t unit) {
  const std::uint32_t u = std::max<std::uint32_t>(std::bit_floor(unit), 1);
  const int shift = std::countr_zero(u);
  if (x >= 0 && y >= 0 && std::int64_t{x} + 1 < image.width && std::int64_t{y} + 1 < image.height && fraction_x < u &&
      fraction_y < u && shift <= 8) {
    // All four inside: one address, the others beside and below it.
    return mix_inner_texels(
        image.pixels.data() + (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4,
        std::size_t{image.width} * 4, fraction_x, fraction_y, shift);
  }
  const std::uint8_t* p00 = texel(image, x, y);
  const std::uint8_t* p10 = texel(image, std::int64_t{x} + 1, y);
  const std::uint8_t* p01 = texel(image, x, std::int64_t{y} + 1);
  const std::uint8_t* p11 = texel(image, std::int64_t{x} + 1, std::int64_t{y} + 1);
  const std::int64_t wx = std::int64_t{u} - fraction_x;
  const std::int64_t wy = std::int64_t{u} - fraction_y;
  std::uint32_t packed = 0;
  for (int c = 0; c < 4; ++c) {
    const std::int64_t a = p00 ? p00[c] : 0;
    const std::int64_t b = p10 ? p10[c] : 0;
    const std::int64_t cc = p01 ? p01[c] : 0;
    const std::int64_t d = p11 ? p11[c] : 0;
    const std::int64_t top = b + (((a - b) * wx) >> shift);
    const std::int64_t bottom = d + (((cc - d) * wx) >> shift);
    const std::int64_t value = bottom + (((top - bottom) * wy) >> shift);
    packed |= std::uint32_t{clamp_channel(value)} << (8 * c);
  }
  return packed;
}

image::RgbaImage rotate_zoom_image(const image::RgbaImage& source, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t scale, std::int32_t angle) {
  image::RgbaImage out = image::make_rgba_image(width, height);
  rotate_zoom_into(out, source, scale, angle);
  return out;
}

void rotate_zoom_into(image::RgbaImage& out, const image::RgbaImage& source, std::uint32_t scale, std::int32_t angle) {
  const std::uint32_t width = out.width, height = out.height;
  if (scale == 0 || source.width == 0 || source.height == 0) {
    std::fill(out.pixels.begin(), out.pixels.end(), std::uint8_t{0});
    return;
  }
  const double q = kFixedOne / scale;
  const double theta = -static_cast<double>(angle) * kRadiansPerFixedDegree;
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  const double cx = -(static_cast<double>(width) - 1) / 2;
  const double cy = (static_cast<double>(height) - 1) / 2;
  const double k = q * kFixedOne;
  const std::uint32_t u_start = wrap_to_u32(source.width * 32768.0 + (cx * c - cy * s) * k);
  const std::uint32_t v_start = wrap_to_u32(source.height * 32768.0 - (cx * s + cy * c) * k);
  const std::uint32_t du = wrap_to_u32(c * k);
  const std::uint32_t dv = wrap_to_u32(-s * k);
  const std::uint32_t du_row = wrap_to_u32(s * k);
  const std::uint32_t dv_row = wrap_to_u32(c * k);
  // In square tiles: a turned walk along a whole destination row crosses into another source row every
  // few pixels, so on a large picture each texel read would miss the cache; a tile's texels stay in it.
  // The coordinates of pixel (i, j) are start + j x row step + i x step, wrapping at 32 bits as the walk
  // by additions does. Where neither coordinate wraps along a tile's row, the texels inside the source
  // are one run of the row, found by division, and copied without a test each.
  constexpr std::uint32_t kTile = 64;
  const std::uint8_t* texels = source.pixels.data();
  const std::int64_t u_limit = std::int64_t{source.width} << 16, v_limit = std::int64_t{source.height} << 16;
  for (std::uint32_t j0 = 0; j0 < height; j0 += kTile) {
    const std::uint32_t j1 = std::min(height, j0 + kTile);
    for (std::uint32_t i0 = 0; i0 < width; i0 += kTile) {
      const std::uint32_t i1 = std::min(width, i0 + kTile);
      for (std::uint32_t j = j0; j < j1; ++j) {
        std::uint8_t* row = out.pixels.data() + std::size_t{j} * width * 4;
        std::uint32_t u = u_start + j * du_row + i0 * du;
        std::uint32_t v = v_start + j * dv_row + i0 * dv;
        const std::int64_t count = i1 - i0;
        const std::optional<TexelRun> run = unwrapped_run(as_i32(u), as_i32(du), u_limit, count)
                                                .and_then([&](TexelRun across) {
                                                  return unwrapped_run(as_i32(v), as_i32(dv), v_limit, count)
                                                      .transform([&](TexelRun down) { return across & down; });
                                                });
        std::uint8_t* segment = row + std::size_t{i0} * 4;
        if (run) {
          // Inside the run both coordinates are non-negative, so their top 16 bits are the texel.
          std::memset(segment, 0, static_cast<std::size_t>(run->first) * 4);
          std::memset(segment + run->last * 4, 0, static_cast<std::size_t>(count - run->last) * 4);
          std::uint32_t su = u + static_cast<std::uint32_t>(run->first) * du;
          std::uint32_t sv = v + static_cast<std::uint32_t>(run->first) * dv;
          std::uint8_t* to = segment + run->first * 4;
          for (std::int64_t i = run->first; i < run->last; ++i, su += du, sv += dv, to += 4)
            std::memcpy(to, texels + (std::size_t{sv >> 16} * source.width + (su >> 16)) * 4, 4);
          continue;
        }
        for (std::uint32_t i = i0; i < i1; ++i, u += du, v += dv) {
          const std::int32_t su = as_i32(u);
          const std::int32_t sv = as_i32(v);
          const auto tx = static_cast<std::uint32_t>(su >> 16);
          const auto ty = static_cast<std::uint32_t>(sv >> 16);
          if (su < 0 || sv < 0 || tx >= source.width || ty >= source.height)
            std::memset(row + std::size_t{i} * 4, 0, 4);
          else
            std::memcpy(row + std::size_t{i} * 4, texels + (std::size_t{ty} * source.width + tx) * 4, 4);
        }
      }
    }
  }
}

image::RgbaImage stretch_rect_to_screen(const image::RgbaImage& source, std::uint32_t width, std::uint32_t height,
                                        double x, double y, double rect_width, double rect_height) {
  image::RgbaImage out = image::make_rgba_image(width, height);
  if (rect_width < 2.0 || rect_height < 2.0) return out;
  const auto step_of = [](double size, double rect) {
    return static_cast<std::uint32_t>(saturate_to_u32(size * 65540.0 / rect));
  };
  const std::uint32_t sx = step_of(source.width, rect_width);
  const std::uint32_t sy = step_of(source.height, rect_height);
  if (sx == 0 || sy == 0) return out;
  const double dx = kFixedOne / sx;
  const double dy = kFixedOne / sy;
  const auto start_of = [](double rect, double origin, std::uint32_t size, double d, std::uint32_t step) {
    double start = (rect * 32768.0 + origin * kFixedOne) - size * 32768.0 * d;
    if (step < 65536) start += (d / 2 - 0.5) * kFixedOne;
    return wrap_to_u32(start);
  };
  const std::uint32_t u_start = start_of(rect_width, x, width, dx, sx);
  const std::uint32_t v_start = start_of(rect_height, y, height, dy, sy);
  const auto du = static_cast<std::uint32_t>(saturate_to_i32(dx * kFixedOne));
  const auto dv = static_cast<std::uint32_t>(saturate_to_i32(dy * kFixedOne));
  std::uint32_t v = v_start;
  for (std::uint32_t j = 0; j < height; ++j, v += dv) {
    std::uint8_t* row = out.pixels.data() + std::size_t{j} * width * 4;
    const std::int32_t sv = as_i32(v);
    std::uint32_t u = u_start;
    for (std::uint32_t i = 0; i < width; ++i, u += du) {
      const std::int32_t su = as_i32(u);
      const std::uint32_t packed = sample_bilinear(source, su >> 16, sv >> 16, (u >> 9) & 0x7F, (v >> 9) & 0x7F, 128);
      store_packed(row + std::size_t{i} * 4, packed);
    }
  }
  return out;
}

}  // namespace quillmere::app
