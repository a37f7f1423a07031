#pragma once
// Texts of the bitmap-text graph calls drawn the way the engine family's own bitmap text is: byte by
// byte in the game encoding, one character cell after another (full cells for two-byte characters,
// half cells for single-byte ones), with the in-text control bytes. Engine thread only.

#include <string>
#include <string_view>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-script/src/game_text.hpp"

namespace quillmere::app {

// The game's bytes of an engine text. Shift_JIS turns the escapes of undecodable game bytes back into
// those bytes; every encoding goes through the same table-based encoder, so the bytes never depend on
// the C library. A character the encoding cannot hold becomes a decimal character reference.
[[nodiscard]] std::string encode_game_text(std::string_view text, script::TextEncoding encoding);

inline constexpr std::uint64_t kMaxTextCellBytes = 134'217'728;
inline constexpr std::string_view kDirectTextCellBudgetExceeded = "direct text cell budget exceeded";
inline constexpr std::string_view kStyledTextCellBudgetExceeded = "styled text cell budget exceeded";

// Whether `b` starts a two-byte character in these cells: Shift_JIS 0x80..0x9F and 0xE0..0xFF, every
// other encoding 0x81..0xFE.
[[nodiscard]] bool is_text_cell_lead_byte(std::uint8_t b, script::TextEncoding encoding);

// Fixed cells (size for two-byte characters, size / 2 for single-byte ones) with opaque on/off glyph
// pixels and the control bytes 0x03 (line pitch percent), 0x04 (wrap at the destination width) and LF.
// A glyph wider than its cell is squeezed in. Measure: the total advance. Text bytes end at a 0 byte.
[[nodiscard]] GlyphRun draw_direct_text_cells(const DirectCellsText& text);

// Cells of width percent × height, anti-aliased glyphs, proportional cells cut to their ink with a
// margin, and character wrapping that lets one line-start punctuation mark hang past the edge. The extra
// line pitch is a percentage of the height here. Measure: the line count of the last cell drawn with
// wrap, else the widest line's advance. The cell sizes are computed in 64 bits and saturated.
[[nodiscard]] GlyphRun draw_styled_text_cells(const StyledCellsText& text);

}  // namespace quillmere::app
