#pragma once
// Small pictures and the double-precision helpers the effect tests compute their expected values with.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app::testing {

// A picture whose every byte differs from its neighbours' (and whose alpha varies too).
inline image::RgbaImage patterned_picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 0) {
  image::RgbaImage picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < picture.pixels.size(); ++i)
    picture.pixels[i] = static_cast<std::uint8_t>((i * 97 + seed * 31 + (i * i) % 13 * 7 + 5) % 256);
  return picture;
}

// One pixel's four bytes, and a picture of one pixel repeated.
using PixelBytes = std::array<std::uint8_t, 4>;
inline image::RgbaImage solid_picture(std::uint32_t width, std::uint32_t height, PixelBytes pixel) {
  image::RgbaImage picture = image::make_rgba_image(width, height);
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = pixel[i % 4];
  return picture;
}
inline PixelBytes pixel_bytes(const image::RgbaImage& picture, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * picture.width + x) * 4;
  return {picture.pixels[at], picture.pixels[at + 1], picture.pixels[at + 2], picture.pixels[at + 3]};
}

inline std::array<double, 4> pixel_at(const image::RgbaImage& picture, std::int64_t x, std::int64_t y) {
  if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) return {0, 0, 0, 0};
  const std::size_t at = (static_cast<std::size_t>(y) * picture.width + static_cast<std::size_t>(x)) * 4;
  return {double(picture.pixels[at]), double(picture.pixels[at + 1]), double(picture.pixels[at + 2]),
          double(picture.pixels[at + 3])};
}

inline void set_pixel(image::RgbaImage& picture, std::uint32_t x, std::uint32_t y, const std::array<double, 4>& v) {
  const std::size_t at = (std::size_t{y} * picture.width + x) * 4;
  for (int c = 0; c < 4; ++c) picture.pixels[at + c] = static_cast<std::uint8_t>(std::clamp(v[c], 0.0, 255.0));
}

// Toward zero, NaN 0, saturating at the 64-bit ends.
inline double toward_zero(double v) {
  if (std::isnan(v)) return 0;
  return std::clamp(std::trunc(v), -9223372036854775808.0, 9223372036854775807.0);
}

inline double clamp16(double v) { return std::clamp(toward_zero(v), -32768.0, 32767.0); }

// The mix of `a` and `b` as the kernels take it: b + floor((a - b) x weight / unit).
inline double mix_down(double a, double b, double weight, double unit) {
  return b + std::floor((a - b) * weight / unit);
}

// The bilinear sample of four texels at fractions over `unit`, channel by channel, clamped.
inline std::array<double, 4> bilinear(const std::array<double, 4>& p00, const std::array<double, 4>& p10,
                                      const std::array<double, 4>& p01, const std::array<double, 4>& p11, double fx,
                                      double fy, double unit) {
  std::array<double, 4> out{};
  for (int c = 0; c < 4; ++c) {
    const double top = mix_down(p00[c], p10[c], unit - fx, unit);
    const double bottom = mix_down(p01[c], p11[c], unit - fx, unit);
    out[c] = std::clamp(mix_down(top, bottom, unit - fy, unit), 0.0, 255.0);
  }
  return out;
}

}  // namespace quillmere::app::testing
