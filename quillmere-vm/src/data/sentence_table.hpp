#pragma once
// The sentence table (Sys81_D8 load, Sys81_DA lookup; engine variants 1 and 2): a two-level dictionary
// of UTF-8 texts, section name -> key -> text, that a script loads from an image in VM memory and then
// queries. The table is a member of the shared `System81State`; a load replaces it whole or not at all.
//
// Image, little-endian: u32 section count (at most 4096), then per section a NUL-terminated name, a u32
// entry count and that many pairs of NUL-terminated strings (key, text). A string is valid UTF-8 of at
// most 65536 bytes before its 0 byte. An image is 4 bytes to 16 MiB, holds at most 262144 entries in
// all, no section name twice, no key twice within a section and no byte after the last entry.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere-vm/src/memory/vm_value.hpp"
#include "quillmere-vm/src/threads/system81_state.hpp"

namespace quillmere::vm {

struct VmThread;

inline constexpr std::size_t kSentenceImageMaxBytes = 0x1000000;
inline constexpr std::uint32_t kSentenceMaxSections = 4096;
inline constexpr std::uint64_t kSentenceMaxEntries = 0x40000;
inline constexpr std::size_t kSentenceMaxStringBytes = 65536;

// One string at `cursor`, which moves past its 0 byte; nothing (the cursor unchanged) when no 0 byte
// follows within the buffer and 65536 bytes, or the bytes are not UTF-8.
[[nodiscard]] std::optional<std::string_view> read_nul_terminated_utf8(std::span<const std::uint8_t> bytes,
                                                                       std::size_t& cursor);

// The whole image as a table, or why it was refused.
[[nodiscard]] std::expected<SentenceTable, std::string> parse_sentence_table(std::span<const std::uint8_t> bytes);

// The text under (section, key), or nothing.
[[nodiscard]] std::optional<std::string_view> sentence_table_lookup(const SentenceTable& table, std::string_view section,
                                                                    std::string_view key);

// Sys81_D8_LoadSentenceTable: size 0 at address 0 empties the table (Int 1); a size above 16 MiB or an
// image that does not parse answers Int 0 and keeps the table; a parsed image replaces it (Int 1).
// A range outside VM memory is the call's error.
[[nodiscard]] std::expected<VmValue, VmError> Sys81_D8_LoadSentenceTable(VmThread& thread, std::uint32_t address,
                                                                         std::uint32_t size);

// Sys81_DA_LookupSentence: the text's byte length (Int 0 when there is none); a non-zero destination
// receives the UTF-8 bytes as stored and a 0 byte, and the text as a string value for later loads.
[[nodiscard]] std::expected<VmValue, VmError> Sys81_DA_LookupSentence(VmThread& thread, std::uint32_t destination,
                                                                      std::string_view section, std::string_view key);

}  // namespace quillmere::vm
