#pragma once
// Rewriting UTF-8 text into a game's legacy encoding, for strings placed in VM memory when the game
// reads them as its own encoding. Pure; thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-script/src/game_text.hpp"

namespace quillmere::vm {

// `bytes` re-encoded in `target`, one character at a time; a character the encoding cannot represent
// becomes "?". Nothing when `target` is UTF-8, when the bytes hold no non-ASCII character, or when
// they are not valid UTF-8 (the caller then keeps them as they are).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> recode_utf8_text(std::span<const std::uint8_t> bytes,
                                                                       script::TextEncoding target);

}  // namespace quillmere::vm
