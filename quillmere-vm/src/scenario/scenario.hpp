#pragma once
// Recoding of text literals that a game folder carries as UTF-8 back into the game's byte encoding, in
// place: a literal is only ever replaced by bytes no longer than itself, so no offset in the program or
// script around it moves.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-script/src/game_text.hpp"

namespace quillmere::vm {

// The literal (its bytes without the NUL) in `target`, one character at a time, a character the
// encoding cannot represent written as "?". Nothing when the target is UTF-8, when the literal holds no
// multi-byte UTF-8 sequence (plain ASCII, or bytes already in a legacy encoding), when it is not valid
// UTF-8 as a whole, or when the result would be longer than the literal.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> recode_utf8_literal(std::span<const std::uint8_t> literal,
                                                                           script::TextEncoding target);

// The scenario loader's name for the same operation.
[[nodiscard]] inline std::optional<std::vector<std::uint8_t>> recode_utf8_text(std::span<const std::uint8_t> text,
                                                                              script::TextEncoding target) {
  return recode_utf8_literal(text, target);
}

// Recodes every text literal a push_string of the system program image refers to (each literal once,
// in ascending offset order): the recoded bytes replace the literal's start and the rest of the old
// literal up to its NUL becomes zeros. Literals without a NUL before the image ends are skipped.
// Returns the number of literals rewritten; an image that does not decode recodes nothing.
std::size_t recode_program_string_literals(std::span<std::uint8_t> image, script::TextEncoding target);

}  // namespace quillmere::vm
