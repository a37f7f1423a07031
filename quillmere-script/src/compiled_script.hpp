#pragma once
// Compiled scenario scripts ("TalvexCompiledScriptVer1.00"): the header's namespace and sub tables, the
// listing of the code, and the script's table of "__" functions found in the code.
//
// File layout (u32 little-endian; names NUL-terminated, read with `read_script_string`):
//   0   28  magic "TalvexCompiledScriptVer1.00" and a NUL
//   28  4   header size H; the code starts at C = 28 + H
//   32  4   namespace count, then the names
//   ..  4   sub count, then each sub's name and its u32 code-relative address
//   C   ..  code, followed by the scenario's strings
//
// Loading game code never fails: damage to the tables ends the table being read and adds a warning. Only
// bytes that are not a compiled scenario at all give no result. All functions are pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-script/src/scenario_listing.hpp"

namespace quillmere::script {

// All 28 bytes, the terminating NUL included, are compared.
inline constexpr std::string_view kCompiledScriptMagic{"TalvexCompiledScriptVer1.00\0", 28};
inline constexpr std::uint64_t kCompiledScriptMagicSize = 28;

// Budgets of the header tables: names past these counts are not read.
inline constexpr std::uint32_t kMaxScriptNamespaces = 4096;
inline constexpr std::uint32_t kMaxScriptSubs = 65536;

// A "__" function named in the script's resolver table.
struct ScriptFunction {
  std::string name;            // begins with "__"
  std::uint64_t position = 0;  // of its resolver entry
  std::uint32_t address = 0;   // script address (the entry's code-relative offset + 28, saturating)
  friend bool operator==(const ScriptFunction&, const ScriptFunction&) = default;
};

// One record of the script's resolver table, as the scenario player looks names up in it.
struct ResolverEntry {
  std::string name;
  std::uint32_t address = 0;  // script address, as in `ScriptFunction`
  friend bool operator==(const ResolverEntry&, const ResolverEntry&) = default;
};

struct CompiledScript {
  bool has_function_table = false;        // a resolver table with at least one "__" name was found
  std::uint64_t function_table_end = 0;   // position just past that table's closing words
  std::vector<std::string> namespaces;    // file order
  std::vector<ScriptSub> subs;            // file order
  std::vector<ScriptFunction> functions;  // by name bytes, then address; no duplicates
  // Every record of the chosen resolver table in file order, duplicates kept (a lookup takes the first
  // match). The table is the one `functions` comes from; a script whose tables hold no "__" name at all
  // still has one: the complete run with the most records, the first among equals.
  std::vector<ResolverEntry> resolver;
  std::vector<ScenarioInstruction> instructions;
  std::vector<std::string> warnings;      // header warnings first, then the decoder's
  std::uint64_t header_size = 0;          // H
  std::uint64_t code_offset = 0;          // C = H + 28
  std::uint64_t main_end = 0;
  std::uint64_t highest_end = 0;
};

// Whether `bytes` begin with the 28-byte magic.
[[nodiscard]] bool has_compiled_script_magic(std::span<const std::uint8_t> bytes);

// The script in a file's bytes, or nothing when they are not a compiled scenario (shorter than 32 bytes,
// another magic, or a header size that leaves fewer than 28 bytes past the code offset).
[[nodiscard]] std::optional<CompiledScript> parse_compiled_script(std::span<const std::uint8_t> bytes);

// The listing of a bare code image (no header; code start 0), or nothing unless it has at least 28 bytes
// and begins with the word 16. Only the listing fields of the result are filled.
[[nodiscard]] std::optional<CompiledScript> list_compiled_script(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::script
