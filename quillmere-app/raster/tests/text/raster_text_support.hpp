#pragma once
// Small helpers of the CPU text tests: blank rasters and pixel reads.

#include <cstdint>
#include <vector>

#include "quillmere-app/raster/src/session/raster_session.hpp"

namespace quillmere::app::testing {

inline image::RgbaImage blank_raster(std::uint32_t w, std::uint32_t h) { return *new_rgba_raster(w, h); }

inline std::vector<int> rgba_at(const image::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

inline int alpha_at(const image::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return image.pixels[(std::size_t{y} * image.width + x) * 4 + 3];
}

// The alpha bytes of one row.
inline std::vector<int> alpha_row(const image::RgbaImage& image, std::uint32_t y) {
  std::vector<int> out;
  for (std::uint32_t x = 0; x < image.width; ++x) out.push_back(alpha_at(image, x, y));
  return out;
}

}  // namespace quillmere::app::testing
