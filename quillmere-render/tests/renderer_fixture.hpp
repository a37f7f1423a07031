#pragma once
// Helpers of the renderer tests: real renderers on the machine's GLES (a machine whose GPU cannot be
// reached fails the test that asked), images made in code, and a stand-in text rasteriser that paints
// each run as a solid block so the cache's behaviour can be watched.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-render/src/offscreen_renderer.hpp"
#include "quillmere-render/src/render_frame.hpp"

namespace quillmere::render::testing {

inline std::unique_ptr<OffscreenRenderer> make_renderer(std::uint32_t width, std::uint32_t height,
                                                        RendererOptions options = {},
                                                        std::shared_ptr<const TextRunRasterizer> font = nullptr) {
  auto renderer = create_offscreen_renderer(std::move(font), width, height, std::move(options));
  if (!renderer) {
    ADD_FAILURE() << "the GPU renderer cannot be created: " << renderer.error();
    return nullptr;
  }
  (*renderer)->logical_size = {static_cast<float>(width), static_cast<float>(height)};
  return std::move(*renderer);
}

inline RendererOptions with_max_texture_dimension(std::uint32_t max) {
  return RendererOptions{[max](platform::gpu::AdapterLimits& l) { l.max_texture_dimension_2d = max; }};
}

inline image::RgbaImage solid_image(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  image::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    for (std::size_t c = 0; c < 4; ++c) image.pixels[i + c] = rgba[c];
  return image;
}

// Red = column * 8 (so each column is told apart), green 0, blue = row * 60, opaque.
inline image::RgbaImage column_ramp(std::uint32_t width, std::uint32_t height) {
  image::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 8), p[1] = 0, p[2] = static_cast<std::uint8_t>(y * 60), p[3] = 255;
    }
  return image;
}

inline TextRun make_run(std::string text, std::array<float, 4> color, float x, float y, float size,
                        std::int32_t order = 0) {
  TextRun run;
  run.text = std::move(text);
  run.color = color;
  run.x = x, run.y = y, run.size = size, run.order = order;
  return run;
}

// A quad drawing the whole texture at dest, nearest filtering, alpha blending.
inline Quad plain_quad(std::uint64_t texture, Rect dest, std::int32_t order = 0) {
  Quad q;
  q.texture_id = texture;
  q.dest = dest;
  q.source = Rect{0, 0, 1, 1};
  q.order = order;
  return q;
}

inline std::array<std::uint8_t, 4> pixel_at(const OffscreenRenderer& renderer, std::uint32_t x, std::uint32_t y) {
  auto frame = frame_readback(renderer);
  if (!frame || x >= frame->width || y >= frame->height) {
    ADD_FAILURE() << "no read-back pixel at " << x << "," << y;
    return {};
  }
  const std::uint8_t* p = frame->rgba.data() + (std::size_t{y} * frame->width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Paints a run as a block of 2 pixels per byte of text by size pixels, in the run's colour.
class BlockRasterizer final : public TextRunRasterizer {
public:
  image::RgbaImage rasterize_text_run(const TextRunKey& run) const override {
    ++calls;
    const auto color = run.color_value();
    std::array<std::uint8_t, 4> rgba{};
    for (std::size_t i = 0; i < 4; ++i) rgba[i] = static_cast<std::uint8_t>(std::clamp(color[i], 0.0f, 1.0f) * 255.0f);
    const auto width = static_cast<std::uint32_t>(std::max<std::size_t>(1, run.text.size() * 2));
    const auto height = static_cast<std::uint32_t>(std::max(1.0f, run.size_value()));
    return solid_image(width, height, rgba);
  }
  mutable std::atomic<int> calls{0};
};

}  // namespace quillmere::render::testing
