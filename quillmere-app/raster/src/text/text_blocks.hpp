#pragma once
// A text record drawn as one styled block into a raster with the CPU font: lines split at line feeds,
// wrapped at the block's width without regard to words (the first character of a line never wraps),
// right-to-left lines aligned to the right, combining marks over their base, per-character colour, faux
// bold and italic from the style runs, an offset shadow (the window's own, or the game's percent shadow)
// or a glow, complex-script lines as shaped line images, and the ruby readings last. Without a CPU font
// the characters become placeholder boxes so that the text's extent stays visible.
//
// Glyphs are drawn at no less than 12 pixels (a block of size 8 is drawn and measured at 12), but the
// percent shadow offsets are taken from the block's own size.
//
// Failures are recorded in the raster session (the first text of a host call wins): an invalid raster, a
// position or size outside the budgets stop the block; a glyph or ruby box out of budget is skipped;
// a complex line whose shadow stage fails is skipped. Engine thread only.

#include <span>

#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/state/src/text_records.hpp"

namespace quillmere::app {

inline constexpr std::size_t kMaxTextBlockChars = 65'536;

// Draws `block` into `destination`. `destination_format` is kFormatRgb for an opaque raster (the glow
// glyphs and complex lines leave its alpha bytes) or kFormatRgba for a transparent canvas (they raise
// its alpha, so they stay visible when the canvas is blended into its bitmap). `ruby` holds the
// block's ruby boxes, drawn after the lines with the block's colour and its percent shadow.
void draw_text_block_cpu(image::RgbaImage& destination, BitmapFormat destination_format, const BitmapText& block,
                         const TextBlockLayout& layout, const BlockShadow& shadow, const ClipRect& clip,
                         std::span<const SpanBox> ruby);

}  // namespace quillmere::app
