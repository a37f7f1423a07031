#pragma once
// Record stores of the VM data services: stored copies of blocks of VM memory (their bytes packed in
// byte runs, their typed values beside them), store handles and their map keys, and the key-addressed
// record tables. What exists so far is what the compiled-scenario loader needs: opening a table and
// inserting a record directly. Close, remove, fetch and the indexed records arrive with the rest of the
// data services and extend this module. Engine thread only.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

struct VmThread;

// Statuses of the record-store calls, as 32-bit patterns of their Int results.
inline constexpr std::uint32_t kRecordStatusOk = 0;
inline constexpr std::uint32_t kRecordStatusBadSize = 0x80000001;
inline constexpr std::uint32_t kRecordStatusNoTable = 0x80000002;
inline constexpr std::uint32_t kRecordStatusNoKey = 0x80000003;

// One captured block of VM memory.
struct StoredRecord {
  std::vector<std::uint8_t> packed;         // the block's bytes, `pack_byte_runs`
  std::uint64_t length = 0;                 // bytes captured (the store's record size)
  std::map<std::uint32_t, VmValue> values;  // typed values by byte offset from the block's start
};

// A script-owned dictionary of fixed-size records that remembers the order in which keys arrived.
struct RecordTable {
  std::map<std::uint32_t, std::string> keys;      // sequence number -> key bytes; no two equal
  std::map<std::uint32_t, StoredRecord> records;  // sequence number -> record
  std::uint32_t record_size = 0;                  // at least 2
  std::uint32_t next_seq = 0;                     // stays at 0xFFFFFFFF once there
};

// Run-length packing: control 0x00..0x7F is followed by control + 1 literal bytes, 0x80..0xFF by one
// byte repeated control - 125 times (3..130). A pair of equal bytes stays literal.
[[nodiscard]] std::vector<std::uint8_t> pack_byte_runs(std::span<const std::uint8_t> bytes);
// Fills `window` from the front; damaged input stops early and leaves the rest of the window as it was.
void unpack_byte_runs(std::span<const std::uint8_t> packed, std::span<std::uint8_t> window);

// The next handle of a store kind from its counter: never 0; the counter wraps from 0xFFFFFFFF to 1.
[[nodiscard]] std::uint32_t issue_store_handle(std::uint32_t& counter);
// The key of a handle in a store map: the handle translated as a VM address, 0xFFFFFFFF when it does
// not translate.
[[nodiscard]] std::uint32_t store_map_key(const VmThread& thread, std::uint32_t handle);

// A copy of `length` bytes at `source` with the typed values of the range. Never grows memory; an
// address outside memory is the memory error.
[[nodiscard]] std::expected<StoredRecord, VmError> capture_stored_record(const VmThread& thread, std::uint32_t source,
                                                                         std::uint32_t length);

// The key bytes a value names: a non-zero Int or Ptr is first read as the address of a text; a string
// gives its bytes; Int 0, Ptr 0 and None give no key; another Int or Ptr its signed decimal text; a
// function its code offset in decimal; a program "0".
[[nodiscard]] std::optional<std::string> record_table_key(const VmThread& thread, const VmValue& key);

// The sequence number of `key` (the oldest first when scanning), or nothing.
[[nodiscard]] std::optional<std::uint32_t> find_record_key(const RecordTable& table, std::string_view key);

// Opens an empty table of `record_size` bytes per record (negative counts as 0) and writes its handle
// at `handle_address`. Int 0, or Int 0x80000001 for a size below 2 (no handle is issued then); a
// failed handle write is the call's error (the handle is consumed, no table is made).
[[nodiscard]] std::expected<VmValue, VmError> Sys80_D0_RecordTableOpen(VmThread& thread, std::uint32_t handle_address,
                                                                       std::int32_t record_size);

// Stores a copy of the table's record size of bytes at `source` under the key (no key means the empty
// key), replacing the record of an existing key in place; a new key goes last in the order. Int 0, or
// Int 0x80000002 when no table is open under the handle (memory is then not touched); a source range
// that cannot be read is the call's error and leaves the table unchanged.
[[nodiscard]] std::expected<VmValue, VmError> Sys80_D2_RecordTableInsert(VmThread& thread, std::uint32_t handle,
                                                                         const VmValue& key, std::uint32_t source);

}  // namespace quillmere::vm
