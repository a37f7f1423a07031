#pragma once
// A small assembly language for system programs (`._tp`), for tests and tools. See
// tools/assembler/README.md for the syntax. `tp_listing` prints a program in the same syntax, so that
// assembling a listing gives back the program's bytes exactly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-script/src/tp_program.hpp"

namespace quillmere::assembler {

struct AssembleError {
  std::size_t line = 0;  // 1-based; 0 when the error concerns the whole source
  std::string message;

  // "line N: message"
  [[nodiscard]] std::string text() const;
};

// The bytes of the program that `source` describes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AssembleError> assemble(std::string_view source);

// Assembles and loads, for tests: the program as `load_tp_program` sees the assembled bytes.
[[nodiscard]] std::expected<script::TpProgram, AssembleError> assemble_program(
    std::string_view source, std::optional<std::string> script_name = std::nullopt);

// The decoded listing of a program file, in assembler syntax, with offsets and decoded details in
// comments. Every byte of the file is accounted for: assembling the listing reproduces `bytes`.
[[nodiscard]] std::string tp_listing(std::span<const std::uint8_t> bytes, std::string_view name = {});

// The same listing handed to `write` piece by piece as it is produced (in blocks of whole lines), so a
// large program's listing is never held whole.
using ListingWriter = std::function<void(std::string_view)>;
void write_tp_listing(std::span<const std::uint8_t> bytes, std::string_view name, const ListingWriter& write);

}  // namespace quillmere::assembler
