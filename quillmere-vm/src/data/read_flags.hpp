#pragma once
// Read flags and resource names: named bit tables that say which lines a player has seen, and the list
// of interned resource names. Both outlive every save slot (the global data file keeps them). Names are
// the scripts' texts (UTF-8, as string arguments read them); tables are ordered by name as bytes.
// Engine thread only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

struct VmThread;

// A named table of `bit_count` flags: bit i is bit (i & 7) of byte i / 8; the bits past the count in
// the last byte stay clear.
struct ReadFlagTable {
  std::uint32_t bit_count = 0;
  std::vector<std::uint8_t> bytes;
};

// The most tables and flag bytes the tables may hold in all, so that the global data file that keeps
// them stays within a save's size; a create or resize past either answers 0 and changes nothing.
inline constexpr std::size_t kMaxReadFlagTables = 65536;
inline constexpr std::uint64_t kMaxReadFlagBytes = 32u << 20;
// The most bits one range call may set or clear.
inline constexpr std::uint32_t kMaxReadFlagRange = 65536;

// The flag bytes a table of `bits` bits holds.
[[nodiscard]] constexpr std::uint64_t read_flag_byte_count(std::uint32_t bits) { return (std::uint64_t{bits} + 7) / 8; }

// Sets (value true) or clears bits start .. start + count - 1; the caller has checked the range.
void set_flag_bit_range(ReadFlagTable& table, std::uint32_t start, std::uint32_t count, bool value);

// 1 created or resized (flags below `bits` survive, those at and above it are cleared), 0 for a bit
// count <= 0 or past the caps.
[[nodiscard]] std::int32_t create_or_resize_read_flag_table(VmThread& thread, std::string_view name, std::int32_t bits);
// 0 done, 1 no such table, 2 bit negative or past the table, else sets (enabled != 0) or clears it.
[[nodiscard]] std::int32_t set_read_flag_bit(VmThread& thread, std::string_view name, std::int32_t bit,
                                             std::int32_t enabled);
// 0 done, 1 no such table, 2 start past the table, 3 count outside 1..65536 or the range past the table.
[[nodiscard]] std::int32_t set_read_flag_range(VmThread& thread, std::string_view name, std::uint32_t start,
                                               std::int32_t enabled, std::uint32_t count);
// 0 written (the bit as a 32-bit 0 or 1 at `output`), 1 no such table, 2 bit past the table (nothing
// written); an unwritable output address fails.
[[nodiscard]] std::expected<std::int32_t, VmError> query_read_flag_bit(VmThread& thread, std::string_view name,
                                                                       std::uint32_t bit, std::uint32_t output);

// --- Resource names (the string namespace kResourceNameNamespace) ---
// Appends the name unless the very same text is listed; creates the list on first use.
// At most kMaxResourceNames names are kept (one WARN past it); the scan is charged as work.
inline constexpr std::size_t kMaxResourceNames = 65'536;
void intern_resource_name(VmThread& thread, std::string name);
// Whether the name is listed; never creates the list.
[[nodiscard]] bool resource_name_exists(const VmThread& thread, std::string_view name);
// The listed names in order (empty when there is no list).
[[nodiscard]] std::vector<std::string> resource_names(const VmThread& thread);
// Replaces the list; an empty list removes it.
void set_resource_name_table(VmThread& thread, std::vector<std::string> names);

}  // namespace quillmere::vm
