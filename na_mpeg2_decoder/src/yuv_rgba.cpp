#include "na_mpeg2_decoder/src/yuv_rgba.hpp"

#include <algorithm>

namespace na_mpeg2 {
namespace {

inline std::uint8_t clamp_channel(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// One row. Written over plain arrays with the chroma index computed per pixel so the compiler
// vectorises it for every chroma subsampling.
template <unsigned ShiftX>
void convert_row(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* out,
                 std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const int y = std::max<int>(luma[x], 16);
    const int u = cb[x >> ShiftX] - 128;
    const int v = cr[x >> ShiftX] - 128;
    const int l = 298 * y;
    out[4 * x + 0] = clamp_channel((l + 409 * v - 4640) >> 8);
    out[4 * x + 1] = clamp_channel((l - 100 * u - 208 * v - 4640) >> 8);
    out[4 * x + 2] = clamp_channel((l + 516 * u - 4640) >> 8);
    out[4 * x + 3] = 255;
  }
}

}  // namespace

bool ycbcr_to_rgba8(const Mpeg2Frame& frame, std::span<std::uint8_t> destination) {
  const std::size_t width = frame.width, height = frame.height;
  if (destination.size() / 4 < width * height && height != 0) return false;
  const unsigned shift_y = chroma_shift_y(frame.chroma_format);
  const bool halved = chroma_shift_x(frame.chroma_format) != 0;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* luma = frame.luma.data() + y * frame.luma_stride;
    const std::uint8_t* cb = frame.cb.data() + (y >> shift_y) * frame.cb_stride;
    const std::uint8_t* cr = frame.cr.data() + (y >> shift_y) * frame.cr_stride;
    std::uint8_t* out = destination.data() + y * width * 4;
    if (halved)
      convert_row<1>(luma, cb, cr, out, width);
    else
      convert_row<0>(luma, cb, cr, out, width);
  }
  return true;
}

}  // namespace na_mpeg2
