#pragma once
// Text runs are drawn from textures rasterised on the CPU and cached by everything that changes their
// pixels, and by nothing that only moves them. The key keeps floats as their bit patterns: 0.0 and
// -0.0 are different keys, and a NaN matches only the same NaN.
//
// The rasteriser itself sits behind `TextRunRasterizer`, handed to the renderer as its text font.

#include <bit>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-image/src/image_error.hpp"
#include "quillmere-render/src/frame_item.hpp"

namespace quillmere::render {

struct TextRunKeySpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint32_t> color;  // 0xRRGGBB
  std::uint8_t bold = 0;
  std::uint8_t italic = 0;
  friend auto operator<=>(const TextRunKeySpan&, const TextRunKeySpan&) = default;
};

struct TextRunKeyOutline {
  std::uint32_t radius_x = 0;
  std::uint32_t radius_y = 0;
  std::array<std::uint8_t, 3> color{};
  std::uint32_t strength = 0;
  friend auto operator<=>(const TextRunKeyOutline&, const TextRunKeyOutline&) = default;
};

// Ordered field by field in declaration order: strings byte-wise, patterns as unsigned integers, an
// absent option before a present one, lists element-wise and then by length.
struct TextRunKey {
  std::string text;
  std::uint32_t size = 0;                    // f32 pattern
  std::optional<std::uint32_t> line_height;  // f32 pattern
  std::optional<std::uint32_t> box_width;    // f32 pattern
  std::array<std::uint32_t, 4> color{};      // f32 patterns r, g, b, a
  std::vector<TextRunKeySpan> spans;
  std::optional<TextRunKeyOutline> outline;
  friend auto operator<=>(const TextRunKey&, const TextRunKey&) = default;

  [[nodiscard]] float size_value() const { return std::bit_cast<float>(size); }
  [[nodiscard]] std::array<float, 4> color_value() const {
    return {std::bit_cast<float>(color[0]), std::bit_cast<float>(color[1]), std::bit_cast<float>(color[2]),
            std::bit_cast<float>(color[3])};
  }
};

[[nodiscard]] TextRunKey make_text_run_key(const TextRun& run);

// Turns a text run into straight-alpha RGBA pixels (the run's colour alpha already applied). It does
// not fail: a run that draws nothing still gives an image of at least 1 x 1.
class TextRunRasterizer {
public:
  virtual ~TextRunRasterizer() = default;
  [[nodiscard]] virtual image::RgbaImage rasterize_text_run(const TextRunKey& run) const = 0;
};

}  // namespace quillmere::render
