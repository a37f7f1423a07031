#include "quillmere-app/graph/src/kernels/scale_true_color.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "platform/bytes/checked.hpp"

namespace quillmere::app {

namespace {

using ScalePixel = std::array<std::uint32_t, 4>;

// The drawn span of one axis: the destination indices first..end (exclusive), the rounded scaled size
// and the centring offset (0 or -1).
struct ScaleAxis {
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::uint64_t rounded = 0;
  std::int64_t offset = 0;
};

ScaleAxis scale_axis(std::uint32_t side, std::uint32_t scale, std::uint32_t destination_side) {
  const std::uint64_t product = std::uint64_t{side} * scale;
  ScaleAxis axis;
  axis.rounded = (product + 0x8000) >> 16;
  axis.offset = static_cast<std::int64_t>(product >> 17) - static_cast<std::int64_t>((product + 0x8000) >> 17);
  axis.first = std::max<std::int64_t>(0, axis.offset);
  axis.end = std::min<std::int64_t>(axis.offset + static_cast<std::int64_t>(axis.rounded), destination_side);
  return axis;
}

// The first sample position of an axis: ((first - offset) / rounded) x span, truncated, in double.
std::int64_t scale_start(const ScaleAxis& axis, double span) {
  return static_cast<std::int64_t>(std::trunc(static_cast<double>(axis.first - axis.offset) /
                                              static_cast<double>(axis.rounded) * span));
}

// The pixel at (x, y) of the source, addressed by byte offset; zero outside its bytes.
inline ScalePixel scale_read(const KernelView& source, std::uint64_t x, std::uint64_t y) {
  const std::uint64_t at = y * source.stride + x * 4;
  if (!platform::range_fits(at, 4, source.pixels.size())) return {0, 0, 0, 0};
  const std::uint8_t* p = source.pixels.data() + at;
  return {p[0], p[1], p[2], p[3]};
}

// Runs pixel(X, Y) for every drawn destination pixel and stores its answer; X walks in 32 bits, Y in
// `Walk` (32 bits for the filters, 64 for nearest sampling).
template <typename Walk, typename Pixel>
void scale_walk(KernelRows destination, const ScaleAxis& columns, const ScaleAxis& rows, std::uint32_t x_start,
                std::uint32_t x_step, Walk y_start, Walk y_step, Pixel&& pixel) {
  if (columns.first >= columns.end || rows.first >= rows.end) return;
  const auto count = static_cast<std::uint64_t>(columns.end - columns.first);
  Walk Y = y_start;
  for (std::int64_t y = rows.first; y < rows.end; ++y, Y += y_step) {
    const std::uint64_t at = static_cast<std::uint64_t>(y) * destination.stride + static_cast<std::uint64_t>(columns.first) * 4;
    if (!platform::range_fits(at, count * 4, destination.pixels.size())) continue;
    std::uint8_t* out = destination.pixels.data() + at;
    std::uint32_t X = x_start;
    for (std::uint64_t j = 0; j < count; ++j, X += x_step, out += 4) {
      const ScalePixel p = pixel(X, Y);
      for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(p[c]);
    }
  }
}

void scale_nearest(KernelRows destination, const KernelView& source, const ScaleAxis& columns, const ScaleAxis& rows) {
  const std::uint32_t w = source.width;
  const std::uint32_t h = source.height;
  const std::uint32_t x_span = w << 16;
  const std::uint32_t y_span = h << 16;
  const auto x_step = static_cast<std::uint32_t>(x_span / columns.rounded);
  const auto y_step = static_cast<std::uint64_t>(y_span / rows.rounded);
  const auto x_start = static_cast<std::uint32_t>(scale_start(columns, x_span));
  const auto y_start = static_cast<std::uint64_t>(scale_start(rows, y_span));
  scale_walk<std::uint64_t>(destination, columns, rows, x_start, x_step, y_start, y_step,
                            [&](std::uint32_t X, std::uint64_t Y) { return scale_read(source, X >> 16, Y >> 16); });
}

// The filters' inverse factors (8.8), shift and half-box offsets.
struct ScaleFilter {
  std::uint32_t ix = 0, iy = 0, shift = 8, hx = 0, hy = 0;
};

inline ScalePixel scale_bilinear_pixel(const KernelView& source, std::uint32_t X, std::uint32_t Y) {
  const std::uint32_t x = X >> 16;
  const std::uint32_t y = Y >> 16;
  const std::uint32_t fx = (X >> 8) & 0xFF;
  const std::uint32_t fy = (Y >> 8) & 0xFF;
  const bool right = x < source.width - 1;
  const bool down = y < source.height - 1;
  const ScalePixel zero{0, 0, 0, 0};
  const ScalePixel p00 = scale_read(source, x, y);
  const ScalePixel p10 = right ? scale_read(source, std::uint64_t{x} + 1, y) : zero;
  const ScalePixel p01 = down ? scale_read(source, x, std::uint64_t{y} + 1) : zero;
  const ScalePixel p11 = right && down ? scale_read(source, std::uint64_t{x} + 1, std::uint64_t{y} + 1) : zero;
  ScalePixel out{};
  for (int c = 0; c < 4; ++c) {
    const std::uint32_t top = p00[c] * (256 - fx) + p10[c] * fx;
    const std::uint32_t bottom = p01[c] * (256 - fx) + p11[c] * fx;
    out[c] = (top * (256 - fy) + bottom * fy) >> 16;
  }
  return out;
}

inline ScalePixel scale_box_pixel(const KernelView& source, bool every_pixel, const ScaleFilter& filter,
                                  std::uint32_t X, std::uint32_t Y) {
  const std::uint64_t x0 = X >> 16;
  const std::uint64_t y0 = Y >> 16;
  const std::uint64_t x1 = std::min<std::uint64_t>(x0 + ((filter.ix + 255) >> 8), source.width);
  const std::uint64_t y1 = std::min<std::uint64_t>(y0 + ((filter.iy + 255) >> 8), source.height);
  if (x1 <= x0 || y1 <= y0) return {0, 0, 0, 0};
  std::uint32_t sum[4] = {0, 0, 0, 0};
  std::uint32_t counted = 0;
  for (std::uint64_t y = y0; y < y1; ++y) {
    for (std::uint64_t x = x0; x < x1; ++x) {
      const ScalePixel p = scale_read(source, x, y);
      sum[3] += p[3];
      if (!every_pixel && p[3] == 0) continue;
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
      ++counted;
    }
  }
  const auto pixels = static_cast<std::uint32_t>((x1 - x0) * (y1 - y0));
  const std::uint32_t n = std::max<std::uint32_t>(counted, 1);
  return {sum[0] / n, sum[1] / n, sum[2] / n, sum[3] / pixels};
}

inline ScalePixel scale_area_pixel(const KernelView& source, const ScaleFilter& filter, std::uint32_t X,
                                   std::uint32_t Y) {
  // The box in 8.8 source units.
  const std::uint64_t xs = X >> 8;
  const std::uint64_t ys = Y >> 8;
  const std::uint64_t xe = std::min<std::uint64_t>(xs + filter.ix, std::uint64_t{source.width} << 8);
  const std::uint64_t ye = std::min<std::uint64_t>(ys + filter.iy, std::uint64_t{source.height} << 8);
  if (xe <= xs || ye <= ys) return {0, 0, 0, 0};
  const auto area = static_cast<std::int32_t>(static_cast<std::uint32_t>(((xe - xs) * (ye - ys)) >> 8));
  if (area == 0) return {0, 0, 0, 0};
  std::uint32_t sum[4] = {0, 0, 0, 0};
  for (std::uint64_t y = ys; y < ye;) {
    const std::uint64_t y_end = std::min<std::uint64_t>((y | 0xFF) + 1, ye);
    const auto dy = static_cast<std::int32_t>(y_end - y);
    for (std::uint64_t x = xs; x < xe;) {
      const std::uint64_t x_end = std::min<std::uint64_t>((x | 0xFF) + 1, xe);
      const auto dx = static_cast<std::int32_t>(x_end - x);
      std::uint32_t weight = static_cast<std::uint32_t>((dx * dy * 256) / area) >> 8;
      if (weight >= 256) weight = 256;
      const ScalePixel p = scale_read(source, x >> 8, y >> 8);
      for (int c = 0; c < 4; ++c) sum[c] = std::min<std::uint32_t>(sum[c] + p[c] * weight, 65535);
      x = x_end;
    }
    y = y_end;
  }
  return {sum[0] >> 8, sum[1] >> 8, sum[2] >> 8, sum[3] >> 8};
}

void scale_filtered(KernelRows destination, const KernelView& source, BitmapFormat source_format, std::uint32_t sx,
                    std::uint32_t sy, const ScaleAxis& columns, const ScaleAxis& rows) {
  if (sx < 256 || sy < 256) return;
  ScaleFilter filter;
  filter.ix = 0x10000 / (sx >> 8);
  filter.iy = 0x10000 / (sy >> 8);
  const auto fractional = [](std::uint32_t s) { return s >= 0x8000 && s <= 0xFFFF; };
  enum class Mode { Area, Box, Bilinear };
  Mode mode = Mode::Bilinear;
  if (fractional(sx) || fractional(sy)) mode = Mode::Area;
  else if (sx < 0x8000 || sy < 0x8000) mode = Mode::Box;
  if (mode == Mode::Bilinear) {
    filter.ix = filter.iy = 0x200;
    filter.shift = 9;
  } else {
    filter.hx = filter.ix * 128;
    filter.hy = filter.iy * 128;
  }
  const std::uint32_t x_span = (source.width - (filter.ix >> filter.shift)) << 16;
  const std::uint32_t y_span = (source.height - (filter.iy >> filter.shift)) << 16;
  const auto x_step = static_cast<std::uint32_t>(x_span / columns.rounded);
  const auto y_step = static_cast<std::uint32_t>(y_span / rows.rounded);
  const std::uint32_t x_start =
      filter.hx + static_cast<std::uint32_t>(scale_start(columns, static_cast<std::int32_t>(x_span)));
  const std::uint32_t y_start =
      filter.hy + static_cast<std::uint32_t>(scale_start(rows, static_cast<std::int32_t>(y_span)));
  switch (mode) {
    case Mode::Bilinear:
      scale_walk<std::uint32_t>(destination, columns, rows, x_start, x_step, y_start, y_step,
                                [&](std::uint32_t X, std::uint32_t Y) { return scale_bilinear_pixel(source, X, Y); });
      return;
    case Mode::Box: {
      const bool every_pixel = source_format == kFormatRgb;
      scale_walk<std::uint32_t>(destination, columns, rows, x_start, x_step, y_start, y_step,
                                [&](std::uint32_t X, std::uint32_t Y) {
                                  return scale_box_pixel(source, every_pixel, filter, X, Y);
                                });
      return;
    }
    case Mode::Area:
      scale_walk<std::uint32_t>(destination, columns, rows, x_start, x_step, y_start, y_step,
                                [&](std::uint32_t X, std::uint32_t Y) { return scale_area_pixel(source, filter, X, Y); });
      return;
  }
}

}  // namespace

void scale_true_color(KernelRows destination, const KernelView& source, BitmapFormat source_format,
                      std::uint32_t sx, std::uint32_t sy, std::int32_t interpolation) {
  const ScaleAxis columns = scale_axis(source.width, sx, destination.width);
  const ScaleAxis rows = scale_axis(source.height, sy, destination.height);
  if (columns.rounded == 0 || rows.rounded == 0) return;
  if (interpolation == 0) scale_nearest(destination, source, columns, rows);
  else scale_filtered(destination, source, source_format, sx, sy, columns, rows);
}

}  // namespace quillmere::app
