#pragma once
// The Graph92 styled text calls: a message shown on a window with the call's own outline (90, which makes
// the calling thread wait on the message-display procedure), a formatted text put into a window or text
// object at once (91), and a text rendered into a bitmap with an explicit font slot, size, width and
// colour (9C), which leaves the pen position after its text and one line height per line drawn for the
// script to read back (through the interpreter's text output and line-height calls).
//
// These calls pop their whole argument list at once and read it by position counted from the last
// argument: a script that passes fewer arguments loses the first ones, which then read as 0 or as no
// text. Texts arrive as engine text (UTF-8) and go on as they are. A text longer than the frame build can
// draw (the text raster budget) is refused before anything is stored. Engine thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// The procedure kinds of the styled message: the extended display, and its form for a window whose
// message runs vertically (message variant 1).
inline constexpr std::int32_t kStyledMessageProcedure = 1;
inline constexpr std::int32_t kStyledVerticalMessageProcedure = 5;

// 90 (window, text, text_colour, flag, _, _, style x5, completion_control, end_wait_policy,
// allow_high_bit_input, control_flag). With all 15 a window handle must name a window that has a font; the
// window takes the flag and, with the style tuple (mode, x percent, y percent, 0xRRGGBB, concentration),
// its outline; with 14 the window is 0 and no outline is touched; with 13 or fewer there is no text and
// nothing is shown. A text becomes the window's message and the call asks for the display procedure.
[[nodiscard]] vm::NativeCallResult graph92_start_styled_message(GraphCallContext& context, vm::NativeCall& call);
// 91 (object, text, text_colour, flag, _, _, style x5): the checks and outline of 90; a non-empty text is
// displayed on the object at once.
[[nodiscard]] vm::NativeCallResult graph92_draw_formatted_text(GraphCallContext& context, vm::NativeCall& call);
// 9C (target, x, y, text, rgb, use_margin, auxiliary_text, _, font_slot, font_size, width_percent, _, _,
// kinsoku, pitch_percent, style x5, _): checks the bitmap number, font slot, bitmap, size (4..200) and
// width (25..200) in that order, then draws the text (a valid style tuple gives its shadow); answers the
// draw's line count, 1 when nothing was drawn, whose pen position (else the x and y given) and line
// heights the script reads back.
[[nodiscard]] vm::NativeCallResult graph92_render_text(GraphCallContext& context, vm::NativeCall& call);

}  // namespace quillmere::app
