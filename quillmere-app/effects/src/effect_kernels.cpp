#include "quillmere-app/effects/src/effect_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "quillmere-app/effects/src/fixed_math.hpp"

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

// The mean from a window sum: the sum as a signed 16-bit number times the reciprocal, scaled back. In 32
// bits: a radius of at least 1 makes the reciprocal at most 21846, so |sum x reciprocal| < 2^30.
// Taken by value, so that the byte stores of the callers (which may alias anything) do not make the
// compiler read the window again for every pixel.
inline std::uint8_t blur_mean(std::int32_t sum, std::int32_t reciprocal, std::uint32_t shift) {
  const std::int32_t mean = (static_cast<std::int32_t>(static_cast<std::int16_t>(sum)) * reciprocal) >> 16;
  return static_cast<std::uint8_t>(std::clamp(mean * (1 << shift), 0, 255));
}

// One row of pixels blurred along itself, the four channels side by side.
void blur_row(const std::uint8_t* row, std::uint8_t* out, std::int32_t n, const BlurWindow& window, bool clamp_edges) {
  const std::int32_t r = window.radius;
  const std::uint32_t s = window.shift;
  const std::int32_t last = n - 1;
  const std::int32_t k = window.reciprocal;
  std::int32_t sum[4] = {0, 0, 0, 0};
  // The first window, -r .. r: the part before the row (the first pixel repeated, or nothing), the row
  // itself as far as it reaches, and the part past its end.
  const std::int32_t inside_end = std::min(r, last);
  for (std::int32_t c = 0; c < 4; ++c) {
    std::int32_t total = 0;
    for (std::int32_t p = 0; p <= inside_end; ++p) total += row[p * 4 + c] >> s;
    if (clamp_edges) {
      total += r * (row[c] >> s);
      if (r > last) total += (r - last) * (row[last * 4 + c] >> s);
    }
    sum[c] = total;
  }
  for (std::int32_t x = 0; x < n; ++x) {
    const std::int32_t s0 = sum[0], s1 = sum[1], s2 = sum[2], s3 = sum[3];
    out[x * 4] = blur_mean(s0, k, s);
    out[x * 4 + 1] = blur_mean(s1, k, s);
    out[x * 4 + 2] = blur_mean(s2, k, s);
    out[x * 4 + 3] = blur_mean(s3, k, s);
    const std::int32_t leaving = x - r;
    const std::int32_t entering = x + r + 1;
    if (clamp_edges || leaving >= 0) {
      const std::uint8_t* p = row + std::clamp(leaving, 0, last) * 4;
      for (std::int32_t c = 0; c < 4; ++c) sum[c] -= p[c] >> s;
    }
    if (clamp_edges || entering <= last) {
      const std::uint8_t* p = row + std::clamp(entering, 0, last) * 4;
      for (std::int32_t c = 0; c < 4; ++c) sum[c] += p[c] >> s;
    }
  }
}

// The columns blurred a row at a time: one running sum per column and channel, so every step reads and
// writes whole contiguous rows.
void blur_columns(const image::RgbaImage& image, image::RgbaImage& out, const BlurWindow& window, bool clamp_edges) {
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  const auto h = static_cast<std::int32_t>(image.height);
  const std::int32_t r = window.radius;
  const std::uint32_t s = window.shift;
  const std::int32_t last = h - 1;
  const std::int32_t k = window.reciprocal;
  const auto row = [&](std::int32_t y) { return image.pixels.data() + static_cast<std::size_t>(y) * row_bytes; };
  std::vector<std::int32_t> sums(row_bytes, 0);
  const auto add_row = [&](std::int32_t y, std::int32_t times) {
    const std::uint8_t* p = row(y);
    std::int32_t* sum = sums.data();
    for (std::size_t i = 0; i < row_bytes; ++i) sum[i] += times * (p[i] >> s);
  };
  for (std::int32_t y = 0; y <= std::min(r, last); ++y) add_row(y, 1);
  if (clamp_edges) {
    add_row(0, r);
    if (r > last) add_row(last, r - last);
  }
  for (std::int32_t y = 0; y < h; ++y) {
    std::uint8_t* o = out.pixels.data() + static_cast<std::size_t>(y) * row_bytes;
    const std::int32_t* sum = sums.data();
    for (std::size_t i = 0; i < row_bytes; ++i) o[i] = blur_mean(sum[i], k, s);
    const std::int32_t leaving = y - r;
    const std::int32_t entering = y + r + 1;
    if (clamp_edges || leaving >= 0) add_row(std::clamp(leaving, 0, last), -1);
    if (clamp_edges || entering <= last) add_row(std::clamp(entering, 0, last), 1);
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

}  // namespace

image::RgbaImage box_blur_lines(const image::RgbaImage& image, std::uint32_t radius, bool clamp_edges,
                                BlurDirection direction) {
  if (radius == 0 || image.width == 0 || image.height == 0) return image;
  const BlurWindow window = blur_window(radius);
  image::RgbaImage out = image::make_rgba_image(image.width, image.height);
  if (direction == BlurDirection::Columns) {
    blur_columns(image, out, window, clamp_edges);
    return out;
  }
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  for (std::uint32_t y = 0; y < image.height; ++y)
    blur_row(image.pixels.data() + y * row_bytes, out.pixels.data() + y * row_bytes,
             static_cast<std::int32_t>(image.width), window, clamp_edges);
  return out;
}

image::RgbaImage blur_by_type(const image::RgbaImage& image, std::uint32_t radius, std::uint32_t type) {
  const bool clamp_edges = (type & 1) != 0;
  if (type <= 1) return box_blur_lines(image, radius, clamp_edges, BlurDirection::Rows);
  if (type <= 3) return box_blur_lines(image, radius, clamp_edges, BlurDirection::Columns);
  return box_blur_lines(box_blur_lines(image, radius, clamp_edges, BlurDirection::Rows), radius, clamp_edges,
                        BlurDirection::Columns);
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
  if (scale == 0 || source.width == 0 || source.height == 0) return out;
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
  // by additions does.
  constexpr std::uint32_t kTile = 64;
  const std::uint8_t* texels = source.pixels.data();
  for (std::uint32_t j0 = 0; j0 < height; j0 += kTile) {
    const std::uint32_t j1 = std::min(height, j0 + kTile);
    for (std::uint32_t i0 = 0; i0 < width; i0 += kTile) {
      const std::uint32_t i1 = std::min(width, i0 + kTile);
      for (std::uint32_t j = j0; j < j1; ++j) {
        std::uint8_t* row = out.pixels.data() + std::size_t{j} * width * 4;
        std::uint32_t u = u_start + j * du_row + i0 * du;
        std::uint32_t v = v_start + j * dv_row + i0 * dv;
        for (std::uint32_t i = i0; i < i1; ++i, u += du, v += dv) {
          const std::int32_t su = as_i32(u);
          const std::int32_t sv = as_i32(v);
          if (su < 0 || sv < 0) continue;
          const auto tx = static_cast<std::uint32_t>(su >> 16);
          const auto ty = static_cast<std::uint32_t>(sv >> 16);
          if (tx >= source.width || ty >= source.height) continue;
          std::memcpy(row + std::size_t{i} * 4, texels + (std::size_t{ty} * source.width + tx) * 4, 4);
        }
      }
    }
  }
  return out;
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
