#pragma once
// Texts of the bitmap-text graph calls drawn the way the engine family's own bitmap text is: byte by
// byte in the game encoding, one character cell after another (full cells for two-byte characters,
// half cells for single-byte ones), with the in-text control bytes. Engine thread only.

#include <string>
#include <string_view>

#include "quillmere-script/src/game_text.hpp"

namespace quillmere::app {

// The game's bytes of an engine text. Shift_JIS turns the escapes of undecodable game bytes back into
// those bytes; every encoding goes through the same table-based encoder, so the bytes never depend on
// the C library. A character the encoding cannot hold becomes a decimal character reference.
[[nodiscard]] std::string encode_game_text(std::string_view text, script::TextEncoding encoding);

}  // namespace quillmere::app
