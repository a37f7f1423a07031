#pragma once
// Small helpers of the CPU text tests: blank rasters and pixel reads.

#include <cstdint>
#include <vector>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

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

// FNV-1a over a drawn run: its measure and each glyph's place, size and pixels. Pins the drawers' output
// byte for byte, so a change to how glyphs are loaded or rasterised must keep every number.
inline std::uint64_t glyph_run_checksum(const GlyphRun& run) {
  std::uint64_t hash = 14695981039346656037ull;
  const auto mix = [&](std::uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
  const auto mix32 = [&](std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<std::uint8_t>(value >> shift));
  };
  mix32(static_cast<std::uint32_t>(run.measure));
  for (const PlacedGlyph& glyph : run.glyphs) {
    for (const std::int32_t v : {glyph.x, glyph.y}) mix32(static_cast<std::uint32_t>(v));
    mix32(glyph.image.width);
    mix32(glyph.image.height);
    for (const std::uint8_t byte : glyph.image.pixels) mix(byte);
  }
  return hash;
}

}  // namespace quillmere::app::testing
