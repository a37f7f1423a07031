#pragma once
// The Graph92 bitmap text calls: a text drawn straight into a bitmap's picture, outside any message
// window (a caption, a label, a number on a button), and measured.
//
// 1C (bitmap, x, y, text, font, height, width percent, bold, proportional, colour) answers the largest
// line advance; 1D takes the same and an extra line pitch percent, wraps, and answers the number of lines;
// 1E (bitmap, x, y, text, font, size, style, character spacing, colour) draws at 100 percent width and
// answers the largest line advance. The text is the host's translation when it has one (a text without one
// is queued for the host, kind 3); 1E asks before its checks, 1C and 1D after them. The glyphs come from
// the CPU text renderers of the raster service: the glyph-run renderer when it takes the text, else a cell
// renderer on the decoded text. 1C and 1D hand the glyph-run renderer the proportional argument as its
// bold flag (the bold argument is not passed on that path), as the engine family does.
//
// The glyphs are copied into the picture (clipped; a picture of a format other than 1 and 2 takes none),
// the picture is stored back and the bitmap's text caches cleared; a run without glyphs leaves the bitmap
// and its caches alone. The measure is answered either way. Engine thread only.

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

[[nodiscard]] vm::NativeCallResult graph92_draw_bitmap_text_and_measure(GraphCallContext& context,
                                                                        vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph92_draw_wrapped_bitmap_text(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph92_draw_bitmap_text(GraphCallContext& context, vm::NativeCall& call);

// 97 (font_name, ruby_height, ruby_font_field, ruby_x_offset, ruby_y_offset, text_override_0,
// text_override_1), taken by parameter name: a missing or surplus argument fails with the argument
// layer's text and stores nothing. font_name is read as a font slot number (a text reads 0); the face of
// that slot, when it has one, becomes the style's font name. The message windows keep the style.
[[nodiscard]] vm::NativeCallResult graph92_set_persistent_text_style_fields(GraphCallContext& context,
                                                                            vm::NativeCall& call);

// 98 (character code, source bitmap or -1, offset_x, offset_y, width, height): only with all six
// arguments; -1 removes the code's picture, else the source's resource key becomes it (width and height
// must be non-zero; the offsets and the size are not kept). Codes kFirstGlyphImageCode..kLastGlyphImageCode.
[[nodiscard]] vm::NativeCallResult graph92_configure_glyph_image(GraphCallContext& context, vm::NativeCall& call);
// 9D (font slot, height, weight_or_style, quality_or_charset, italic), missing leading arguments read 0:
// answers 2 for a height neither 0 nor 4..200, 3 for a weight neither 0 nor 25..200 (storing nothing),
// else stores the override, makes a non-zero height the default message text size and answers 0.
[[nodiscard]] vm::NativeCallResult graph92_configure_font_override(GraphCallContext& context, vm::NativeCall& call);
// 9F (value): the text render override, 0 when missing.
[[nodiscard]] vm::NativeCallResult graph92_set_text_render_override(GraphCallContext& context, vm::NativeCall& call);

}  // namespace quillmere::app
