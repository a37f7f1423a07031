#pragma once
// Text drawn straight into a bitmap's pixels on the CPU: the script's text-drawing calls (Graph91 0x9C
// and 0x9D) with their argument checks, the draw with the host's translation in place of the text, and
// `render_text_cpu`, which parses the markup, lays the text out (cpu_text_layout.hpp), hands the glyph
// placements to the glyph drawer and stores the picture back. Ruby spans are not drawn by this path.
// Engine thread only.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quillmere-app/raster/src/text/text_runs.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/text_records.hpp"
#include "quillmere-app/text/src/cpu_text_layout.hpp"
#include "quillmere-app/text/src/text_style.hpp"

namespace quillmere::app {

struct RuntimeState;

// What the CPU text paths measure and draw with: the CPU font's advances and the shaper (the metrics),
// the glyph drawer and the text-block drawer. The engine's answers are `SessionTextDrawer`'s; tests
// record what they are handed.
class CpuTextDrawer : public CpuTextMetrics {
public:
  // Draws the placements into the picture (pixel format 1 or 2) at the size, each in the colour the
  // lookup gives for its key, else in `colour`, with the shadow or outline when there is one.
  virtual void draw_glyphs(image::RgbaImage& picture, BitmapFormat format, std::span<const GlyphPlacement> placements,
                           const TextColor& colour, CellColorLookup lookup, float size,
                           const std::optional<TextShadow>& shadow) = 0;
  // Lays a text record out in its box (its position in canvas pixels) and draws it onto the canvas.
  virtual void draw_text_block(image::RgbaImage& canvas, const BitmapText& record, const TextBoxMetrics& metrics,
                               const BlockShadow& shadow) = 0;
};

// The thread's CPU font, the engine's shaper, the CPU glyph drawer and the raster service's text blocks
// (without a raster service attached a block draws nothing and says so).
class SessionTextDrawer final : public CpuTextDrawer {
public:
  void attach_raster(std::shared_ptr<RasterService> raster) { raster_ = std::move(raster); }
  std::optional<float> glyph_advance(char32_t c, float size) override;
  render::ShapedLine shape_line(std::u32string_view line, bool rtl) override;
  void draw_glyphs(image::RgbaImage& picture, BitmapFormat format, std::span<const GlyphPlacement> placements,
                   const TextColor& colour, CellColorLookup lookup, float size,
                   const std::optional<TextShadow>& shadow) override;
  void draw_text_block(image::RgbaImage& canvas, const BitmapText& record, const TextBoxMetrics& metrics,
                       const BlockShadow& shadow) override;

private:
  std::shared_ptr<RasterService> raster_;
};

// What a CPU text draw reaches: the runtime, the graph's bitmap nodes and pictures, and the drawer.
struct CpuTextContext {
  RuntimeState& runtime;
  GraphService& graph;
  CpuTextDrawer& drawer;
  // The font service the caption label reduces drawn texts with; without one the label is not kept.
  FontService* fonts = nullptr;
};

// Lays the draw's text out and draws it into the bitmap (see the file comment); the link anchors of
// the runtime become the text's, and the bitmap's text layers are dropped. None when the bitmap has no
// picture or its picture could not be stored; the bitmap is then unchanged.
[[nodiscard]] std::optional<CpuTextResult> render_text_cpu(CpuTextContext& context, const CpuTextDraw& draw);

// `render_text_cpu` with the host's translation of the text when there is one. Without one, while
// dynamic translation is on, a short one-line text is kept (with the picture from before the draw) for
// a redraw once its translation comes, and the text is queued for the host.
[[nodiscard]] std::optional<CpuTextResult> draw_text_into_bitmap(CpuTextContext& context, const CpuTextDraw& draw);

// Graph91 0x9C and 0x9D: the call's arguments in call order (a 15th is not read); the line count, or
// the call's script error (nothing is drawn then).
[[nodiscard]] std::expected<std::int32_t, std::string> draw_text_native(CpuTextContext& context,
                                                                        std::span<const vm::VmValue> arguments);

}  // namespace quillmere::app
