#pragma once
// A CPU text drawer that measures with fixed advances (a full-width character the size, anything below
// U+0900 half of it), keeps lines in logical order and records what it is asked to draw, and a graph
// that hands out the stored pictures of bitmap numbers.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-app/text/src/text_draw_calls.hpp"

namespace quillmere::app::testing {

class RecordingTextDrawer final : public CpuTextDrawer {
public:
  struct GlyphDraw {
    std::vector<GlyphPlacement> placements;
    BitmapFormat format = 0;
    TextColor colour;
    std::vector<std::optional<TextColor>> key_colours;  // the lookup's answer for each placement
    float size = 0;
    std::optional<TextShadow> shadow;
  };
  struct BlockDraw {
    BitmapText record;
    BlockShadow shadow;
    std::uint32_t canvas_width = 0, canvas_height = 0;
  };
  std::vector<GlyphDraw> glyph_draws;
  std::vector<BlockDraw> block_draws;

  std::optional<float> glyph_advance(char32_t c, float size) override { return c < 0x0900 ? size / 2 : size; }
  render::ShapedLine shape_line(std::u32string_view line, bool rtl) override {
    render::ShapedLine shaped{{}, rtl};
    for (std::size_t i = 0; i < line.size(); ++i) shaped.chars.push_back({i, line[i], false});
    return shaped;
  }
  void draw_glyphs(image::RgbaImage&, BitmapFormat format, std::span<const GlyphPlacement> placements,
                   const TextColor& colour, CellColorLookup lookup, float size,
                   const std::optional<TextShadow>& shadow) override {
    GlyphDraw draw{{placements.begin(), placements.end()}, format, colour, {}, size, shadow};
    for (const GlyphPlacement& p : placements) draw.key_colours.push_back(lookup(p.key));
    glyph_draws.push_back(std::move(draw));
  }
  // Marks the canvas's top-left pixel so that the baked picture shows where the canvas went.
  void draw_text_block(image::RgbaImage& canvas, const BitmapText& record, const TextBoxMetrics&,
                       const BlockShadow& shadow) override {
    block_draws.push_back({record, shadow, canvas.width, canvas.height});
    if (!canvas.pixels.empty()) canvas.pixels[0] = canvas.pixels[1] = canvas.pixels[2] = canvas.pixels[3] = 255;
  }
};

// Placements as comparable tuples (key, x, y, scale, character).
inline std::vector<std::tuple<std::uint64_t, float, float, float, std::uint32_t>> placement_tuples(
    std::span<const GlyphPlacement> placements) {
  std::vector<std::tuple<std::uint64_t, float, float, float, std::uint32_t>> out;
  for (const GlyphPlacement& p : placements) out.emplace_back(p.key, p.x, p.y, p.x_scale, p.ch);
  return out;
}

// Bitmap pictures as the store keeps them.
class PictureGraph final : public RecordingGraph {
public:
  using RecordingGraph::RecordingGraph;
  std::optional<image::RgbaImage> bitmap_image(RuntimeState& runtime, std::int32_t bitmap) override {
    const std::optional<BitmapImageEntry> entry = bitmap_image_entry(runtime.graph, bitmap);
    if (!entry) return std::nullopt;
    return runtime.graph.images.images.at(entry->key);
  }
};

// A transparent picture of the size as bitmap `number` (format 2).
inline void add_test_bitmap(RuntimeState& runtime, std::int32_t number, std::uint32_t width, std::uint32_t height) {
  register_runtime_bitmap(runtime.graph, number,
                          image::RgbaImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)},
                          2);
}

// A runtime with the picture graph and the recording drawer.
class CpuTextTest : public ::testing::Test {
protected:
  RuntimeState runtime;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  PictureGraph graph{log};
  RecordingTextDrawer drawer;
  CpuTextContext context{runtime, graph, drawer};
};

}  // namespace quillmere::app::testing
