#pragma once
// The scaled blit as a plain per-pixel transcription of its rules, for the tests and the benchmark to
// hold the real kernel (its column table, direct path and shortcuts) to.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "quillmere-app/raster/src/capture/bitmap_transform.hpp"

namespace quillmere::app {

// The blit as a plain per-pixel transcription of its rules: every pixel through `blend_pixel`, no table,
// no direct path, no shortcuts.
inline void reference_transform_blit(image::RgbaImage& destination, const image::RgbaImage& source,
                                     image::BlendKind kind, const BlitClip& clip, bool ignore_alpha, FloatRect d,
                                     FloatRect s, float opacity) {
  if (source.width == 0 || source.height == 0 || opacity <= 0 || d.width <= 0 || d.height <= 0 || s.width <= 0 ||
      s.height <= 0)
    return;
  const float o = std::min(opacity, 1.0f);
  std::int64_t x0 = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(d.x)), 0);
  std::int64_t y0 = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(d.y)), 0);
  std::int64_t x1 = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(d.x + d.width)), destination.width);
  std::int64_t y1 = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(d.y + d.height)), destination.height);
  if (clip.enabled) {
    x0 = std::max(x0, static_cast<std::int64_t>(clip.rect.x));
    y0 = std::max(y0, static_cast<std::int64_t>(clip.rect.y));
    x1 = std::min(x1, static_cast<std::int64_t>(clip.rect.x + clip.rect.width));
    y1 = std::min(y1, static_cast<std::int64_t>(clip.rect.y + clip.rect.height));
  }
  for (std::int64_t y = y0; y < y1; ++y) {
    const float ty = std::clamp((static_cast<float>(y) + 0.5f - d.y) / d.height, 0.0f, 0.999999f);
    const auto sy = static_cast<std::size_t>(std::clamp(s.y + ty * s.height, 0.0f, static_cast<float>(source.height - 1)));
    for (std::int64_t x = x0; x < x1; ++x) {
      const float tx = std::clamp((static_cast<float>(x) + 0.5f - d.x) / d.width, 0.0f, 0.999999f);
      const auto sx = static_cast<std::size_t>(std::clamp(s.x + tx * s.width, 0.0f, static_cast<float>(source.width - 1)));
      const std::uint8_t* p = source.pixels.data() + (sy * source.width + sx) * 4;
      std::uint32_t colour = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                             std::uint32_t{ignore_alpha ? std::uint8_t{255} : p[3]} << 24;
      image::blend_pixel(std::span<std::uint8_t, 4>(destination.pixels.data() + (y * destination.width + x) * 4, 4),
                         colour, kind, o);
    }
  }
}

}  // namespace quillmere::app
