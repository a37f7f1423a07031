#pragma once
// The bits of the assembly syntax shared by the assembler and the listing, so both read and write the
// same forms.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::assembler {

// Opcode 0xFF's names: "script_ret", "script_load", "script_free" give their selector; "script_call"
// gives -1 (its selector is written as the operand). Nothing for other words.
[[nodiscard]] std::optional<int> script_extension_alias(std::string_view mnemonic);

// A text literal with an optional encoding word in front: `"text"` (cp932), `sjis "text"`,
// `utf8 "text"`, `utf16le "text"`, `utf16be "text"`. The result holds the byte-order mark the
// decoder needs for the Unicode forms, the encoded text and the closing NUL byte. Escapes: \" \\ \n
// \r \t \0 and \xHH (one raw byte, not encoded).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_string_literal(std::string_view args);

// Text as it stands between the quotes of a literal: quote, backslash and control characters
// escaped, so it always stays on one line.
[[nodiscard]] std::string escape_literal_text(std::string_view text);

// The literal (encoding word included) whose encoding is exactly `bytes` (text bytes and NUL), or
// nothing when no literal gives those bytes.
[[nodiscard]] std::optional<std::string> string_literal_for(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::assembler
