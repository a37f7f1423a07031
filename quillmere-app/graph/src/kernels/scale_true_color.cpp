#include "quillmere-app/graph/src/kernels/scale_true_color.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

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

// Whether the source's bytes hold all its rows, so that a pixel inside its width and height can be read
// without a check.
bool scale_source_whole(const KernelView& source) {
  if (source.width == 0 || source.height == 0) return false;
  const std::uint64_t row = std::uint64_t{source.width} * 4;
  return source.stride >= row && std::uint64_t{source.height - 1} * source.stride + row <= source.pixels.size();
}

inline ScalePixel scale_bilinear_pixel(const KernelView& source, bool whole, std::uint32_t X, std::uint32_t Y) {
  const std::uint32_t x = X >> 16;
  const std::uint32_t y = Y >> 16;
  const std::uint32_t fx = (X >> 8) & 0xFF;
  const std::uint32_t fy = (Y >> 8) & 0xFF;
  if (whole && x + 1 < source.width && y + 1 < source.height) {
    // All four taps inside: the same formula on the bytes in place.
    const std::uint8_t* p = source.pixels.data() + std::size_t{y} * source.stride + std::size_t{x} * 4;
    const std::uint8_t* q = p + source.stride;
    ScalePixel out{};
    for (int c = 0; c < 4; ++c) {
      const std::uint32_t top = p[c] * (256 - fx) + p[4 + c] * fx;
      const std::uint32_t bottom = q[c] * (256 - fx) + q[4 + c] * fx;
      out[c] = (top * (256 - fy) + bottom * fy) >> 16;
    }
    return out;
  }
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

// The area filter's box along one axis, for one destination column or row: its length in 1/256 source
// pixels (0: empty) and its pieces cut at whole source pixels, each a source index and a length.
struct AreaPiece {
  std::uint32_t index = 0;
  std::int32_t length = 0;
};
struct AreaSpan {
  std::uint32_t first = 0;  // into the pieces
  std::uint32_t count = 0;
  std::uint64_t length = 0;
};

// The spans of `count` positions start + i x step (32-bit), each box `size` long and cut at the source's
// end (`side` pixels). Built once per call, outside the pixel loops.
void area_spans(std::uint32_t start, std::uint32_t step, std::uint64_t count, std::uint32_t size, std::uint32_t side,
                std::vector<AreaSpan>& spans, std::vector<AreaPiece>& pieces) {
  spans.resize(count);
  std::uint32_t at = start;
  for (std::uint64_t i = 0; i < count; ++i, at += step) {
    const std::uint64_t s = at >> 8;
    const std::uint64_t e = std::min<std::uint64_t>(s + size, std::uint64_t{side} << 8);
    AreaSpan& span = spans[i];
    span.first = static_cast<std::uint32_t>(pieces.size());
    if (e <= s) continue;
    span.length = e - s;
    for (std::uint64_t p = s; p < e;) {
      const std::uint64_t end = std::min<std::uint64_t>((p | 0xFF) + 1, e);
      pieces.push_back({static_cast<std::uint32_t>(p >> 8), static_cast<std::int32_t>(end - p)});
      p = end;
    }
    span.count = static_cast<std::uint32_t>(pieces.size()) - span.first;
  }
}

// (n / area) >> 8 as the engine family's signed 32-bit division gives it, then limited to 256 (compared
// unsigned). For an area of 1..2^24 the quotient is floor(n x (1 / area)) nudged up by 2^-26: with n
// below 2^25 the product's error stays under 2^-27 and a non-integral quotient lies at least 2^-24 below
// the next integer, so the result is exact without a division per piece.
inline std::uint32_t area_weight(std::int32_t n, std::int32_t area, double inverse) {
  std::uint32_t q = 0;
  if (area > 0 && area <= (1 << 24)) q = static_cast<std::uint32_t>(static_cast<double>(n) * inverse + 0x1p-26);
  else q = static_cast<std::uint32_t>(n / area);
  q >>= 8;
  return q >= 256 ? 256 : q;
}

void scale_area(KernelRows destination, const KernelView& source, const ScaleFilter& filter, const ScaleAxis& columns,
                const ScaleAxis& rows, std::uint32_t x_start, std::uint32_t x_step, std::uint32_t y_start,
                std::uint32_t y_step) {
  if (columns.first >= columns.end || rows.first >= rows.end) return;
  std::vector<AreaSpan> column_spans, row_spans;
  std::vector<AreaPiece> column_pieces, row_pieces;
  const auto width = static_cast<std::uint64_t>(columns.end - columns.first);
  area_spans(x_start, x_step, width, filter.ix, source.width, column_spans, column_pieces);
  area_spans(y_start, y_step, static_cast<std::uint64_t>(rows.end - rows.first), filter.iy, source.height, row_spans,
             row_pieces);
  // Every piece lies inside the source's width and height; with all rows in its bytes no read needs a check.
  const bool whole = scale_source_whole(source);
  std::int32_t last_area = 0;
  double inverse = 0;
  for (std::int64_t y = rows.first; y < rows.end; ++y) {
    const AreaSpan& row_span = row_spans[static_cast<std::size_t>(y - rows.first)];
    const std::uint64_t at = static_cast<std::uint64_t>(y) * destination.stride + static_cast<std::uint64_t>(columns.first) * 4;
    if (!platform::range_fits(at, width * 4, destination.pixels.size())) continue;
    std::uint8_t* out = destination.pixels.data() + at;
    for (std::uint64_t j = 0; j < width; ++j, out += 4) {
      const AreaSpan& column_span = column_spans[j];
      const auto area = static_cast<std::int32_t>(static_cast<std::uint32_t>((column_span.length * row_span.length) >> 8));
      if (area == 0) {
        std::memset(out, 0, 4);
        continue;
      }
      if (area != last_area) {
        last_area = area;
        inverse = 1.0 / area;
      }
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t r = 0; r < row_span.count; ++r) {
        const AreaPiece& row_piece = row_pieces[row_span.first + r];
        for (std::uint32_t c = 0; c < column_span.count; ++c) {
          const AreaPiece& column_piece = column_pieces[column_span.first + c];
          const std::uint32_t weight = area_weight(column_piece.length * row_piece.length * 256, area, inverse);
          ScalePixel p;
          if (whole) {
            const std::uint8_t* q =
                source.pixels.data() + std::size_t{row_piece.index} * source.stride + std::size_t{column_piece.index} * 4;
            p = {q[0], q[1], q[2], q[3]};
          } else {
            p = scale_read(source, column_piece.index, row_piece.index);
          }
          for (int b = 0; b < 4; ++b) sum[b] = std::min<std::uint32_t>(sum[b] + p[b] * weight, 65535);
        }
      }
      for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(sum[b] >> 8);
    }
  }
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
                                [&, whole = scale_source_whole(source)](std::uint32_t X, std::uint32_t Y) {
                                  return scale_bilinear_pixel(source, whole, X, Y);
                                });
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
      scale_area(destination, source, filter, columns, rows, x_start, x_step, y_start, y_step);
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
