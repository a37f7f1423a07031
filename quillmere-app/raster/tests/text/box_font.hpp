#pragma once
// A font of rectangles for the CPU text tests: an em of 1000 units (ascent 800, descent −200), so at text
// size 10 one unit is 0.01 pixel. Each character it knows is a box given in font units; the space has an
// advance and no outline; every other character is glyph 0.

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere-render/tests/font/glyph_only_font.hpp"

namespace quillmere::app::testing {

struct FontBox {
  char32_t c = 0;
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;  // font units; an empty box: no outline
  float advance = 500;
};

class BoxFont final : public render::testing::GlyphOnlyFont {
public:
  explicit BoxFont(std::vector<FontBox> boxes) : boxes_(std::move(boxes)) {}

  // 'A' 0..500 × 0..700, 'B' the whole em −200..800 (ten rows at size 10), a full-em square for あ and
  // the space.
  static BoxFont standard() {
    return BoxFont({{U'A', 0, 0, 500, 700}, {U'B', 0, -200, 500, 800}, {U'あ', 0, -200, 1000, 800, 1000},
                    {U' ', 0, 0, 0, 0, 300}});
  }

  render::GlyphId glyph_id(char32_t c) const override {
    for (std::size_t i = 0; i < boxes_.size(); ++i)
      if (boxes_[i].c == c) return static_cast<render::GlyphId>(i + 1);
    return 0;
  }
  float h_advance_unscaled(render::GlyphId id) const override {
    return id != 0 && id <= boxes_.size() ? boxes_[id - 1].advance : 0.0f;
  }
  std::optional<render::Outline> outline(render::GlyphId id) const override {
    if (id == 0 || id > boxes_.size()) return std::nullopt;
    const FontBox& b = boxes_[id - 1];
    if (b.min_x == b.max_x || b.min_y == b.max_y) return std::nullopt;
    using render::OutlinePoint;
    using render::OutlineSegment;
    const OutlinePoint corners[4] = {{b.min_x, b.min_y}, {b.min_x, b.max_y}, {b.max_x, b.max_y}, {b.max_x, b.min_y}};
    render::Outline out;
    out.bounds = {b.min_x, b.min_y, b.max_x, b.max_y};
    for (int i = 0; i < 4; ++i)
      out.segments.push_back({OutlineSegment::Kind::Line, {corners[i], corners[(i + 1) % 4], {}, {}}});
    return out;
  }

private:
  std::vector<FontBox> boxes_;
};

}  // namespace quillmere::app::testing
