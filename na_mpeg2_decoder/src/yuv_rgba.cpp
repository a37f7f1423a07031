#include "na_mpeg2_decoder/src/yuv_rgba.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace na_mpeg2 {
namespace {

static_assert(std::endian::native == std::endian::little, "pixels are assembled as little-endian words");

// The chroma terms of one row, one entry per output pixel (subsampled chroma repeated), so the pixel
// loop below is element by element and the compiler turns it into vector arithmetic.
struct ChromaTerms {
  std::vector<int> red, green, blue;
  explicit ChromaTerms(std::size_t width) : red(width), green(width), blue(width) {}

  void fill(const std::uint8_t* cb, const std::uint8_t* cr, std::size_t width, unsigned shift_x) {
    for (std::size_t x = 0; x < width; ++x) {
      const int u = cb[x >> shift_x] - 128;
      const int v = cr[x >> shift_x] - 128;
      red[x] = 409 * v;
      green[x] = -100 * u - 208 * v;
      blue[x] = 516 * u;
    }
  }
};

inline std::uint32_t channel(int value) { return static_cast<std::uint32_t>(std::clamp(value >> 8, 0, 255)); }

void convert_row(const std::uint8_t* luma, const ChromaTerms& terms, std::uint8_t* out, std::size_t width) {
  constexpr std::size_t kChunk = 64;
  std::uint32_t pixels[kChunk];
  for (std::size_t start = 0; start < width; start += kChunk) {
    const std::size_t count = std::min(kChunk, width - start);
    const int* red = terms.red.data() + start;
    const int* green = terms.green.data() + start;
    const int* blue = terms.blue.data() + start;
    const std::uint8_t* y = luma + start;
    for (std::size_t i = 0; i < count; ++i) {
      // Y below 16 is raised to 16; 4640 = 298 x 16 - 128 folds the offset and the rounding.
      const int l = 298 * std::max<int>(y[i], 16) - 4640;
      pixels[i] = channel(l + red[i]) | channel(l + green[i]) << 8 | channel(l + blue[i]) << 16 | 0xFF000000u;
    }
    std::memcpy(out + start * 4, pixels, count * 4);
  }
}

}  // namespace

bool ycbcr_to_rgba8(const Mpeg2Frame& frame, std::span<std::uint8_t> destination) {
  const std::size_t width = frame.width, height = frame.height;
  if (height == 0) return true;
  if (destination.size() / 4 < width * height) return false;
  const unsigned shift_x = chroma_shift_x(frame.chroma_format);
  const unsigned shift_y = chroma_shift_y(frame.chroma_format);
  ChromaTerms terms(width);
  for (std::size_t y = 0; y < height; ++y) {
    // Rows sharing a chroma row share its terms.
    if ((y & ((std::size_t{1} << shift_y) - 1)) == 0)
      terms.fill(frame.cb.data() + (y >> shift_y) * frame.cb_stride, frame.cr.data() + (y >> shift_y) * frame.cr_stride,
                 width, shift_x);
    convert_row(frame.luma.data() + y * frame.luma_stride, terms, destination.data() + y * width * 4, width);
  }
  return true;
}

}  // namespace na_mpeg2
