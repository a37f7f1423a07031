#pragma once
// Record stores of the VM data services: stored copies of blocks of VM memory (their bytes packed in
// byte runs, their typed values beside them), store handles and their map keys, and the key-addressed
// record tables (Sys80_D0..D4). The newest-first indexed records share the stored records and handles
// (indexed_records.hpp). Nothing here is saved; the stores live and end with their VM thread state.
// Engine thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

struct VmThread;

// Statuses of the record-store calls, as 32-bit patterns of their Int results.
inline constexpr std::uint32_t kRecordStatusOk = 0;
inline constexpr std::uint32_t kRecordStatusBadSize = 0x80000001;
inline constexpr std::uint32_t kRecordStatusNoTable = 0x80000002;
inline constexpr std::uint32_t kRecordStatusNoKey = 0x80000003;

// The most tables of one kind (record tables, indexed records, blob tables) open at once: an open
// beyond it answers the kind's refusal, so a script that opens without closing cannot exhaust memory.
inline constexpr std::size_t kMaxOpenStoreTables = 65536;

// One captured block of VM memory.
struct StoredRecord {
  std::vector<std::uint8_t> packed;         // the block's bytes, `pack_byte_runs`
  std::uint64_t length = 0;                 // bytes captured (the store's record size)
  std::map<std::uint32_t, VmValue> values;  // typed values by byte offset from the block's start
};

// Hashes byte strings for lookups by view as well as by string.
struct RecordKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// A script-owned dictionary of fixed-size records that remembers the order in which keys arrived.
struct RecordTable {
  std::map<std::uint32_t, std::string> keys;      // sequence number -> key bytes; no two equal
  std::map<std::uint32_t, StoredRecord> records;  // sequence number -> record
  std::uint32_t record_size = 0;                  // at least 2
  std::uint32_t next_seq = 0;                     // stays at 0xFFFFFFFF once there
  // key bytes -> sequence number, beside `keys`, so a lookup by key does not walk the order.
  std::unordered_map<std::string, std::uint32_t, RecordKeyHash, std::equal_to<>> index;
};

// A bounded list of fixed-size records, newest first (Sys80_98..9E).
struct IndexedRecordTable {
  std::deque<StoredRecord> records;  // front = newest (position 0)
  std::uint32_t slot = 0;            // the address the handle was stored at; for the traces only
  std::uint32_t capacity = 0;        // at least 1; a negative script value is a huge bound
  std::uint32_t record_size = 0;     // at least 1
};

// Run-length packing: control 0x00..0x7F is followed by control + 1 literal bytes, 0x80..0xFF by one
// byte repeated control - 125 times (3..130). A pair of equal bytes stays literal.
[[nodiscard]] std::vector<std::uint8_t> pack_byte_runs(std::span<const std::uint8_t> bytes);
// Fills `window` from the front; damaged input stops early and leaves the rest of the window as it was.
void unpack_byte_runs(std::span<const std::uint8_t> packed, std::span<std::uint8_t> window);

// The next handle of a store kind from its counter: never 0; the counter wraps from 0xFFFFFFFF to 1.
[[nodiscard]] std::uint32_t issue_store_handle(std::uint32_t& counter);
// The key of a handle in a store map: the handle itself, so that every issued handle names its own
// table (a key taken from the handle's address translation would make handles past 0x7FFFFF share keys
// and tables replace each other).
[[nodiscard]] std::uint32_t store_map_key(const VmThread& thread, std::uint32_t handle);

// A copy of `length` bytes at `source` with the typed values of the range. Never grows memory; an
// address outside memory is the memory error.
[[nodiscard]] std::expected<StoredRecord, VmError> capture_stored_record(const VmThread& thread, std::uint32_t source,
                                                                         std::uint32_t length);

// Writes a stored record's `length` bytes at `destination` (memory grows as needed) and puts its typed
// values back at their offsets; the typed values the range held before are dropped. A destination that
// cannot be written is the memory error, and nothing is written then.
[[nodiscard]] std::expected<void, VmError> restore_stored_record(VmThread& thread, const StoredRecord& record,
                                                                 std::uint32_t destination, std::uint64_t length);

// The key bytes a value names: a non-zero Int or Ptr is first read as the address of a text; a string
// gives its bytes; Int 0, Ptr 0 and None give no key; another Int or Ptr its signed decimal text; a
// function its code offset in decimal; a program "0".
[[nodiscard]] std::optional<std::string> record_table_key(const VmThread& thread, const VmValue& key);

// The sequence number of `key` (the oldest first when scanning), or nothing.
[[nodiscard]] std::optional<std::uint32_t> find_record_key(const RecordTable& table, std::string_view key);

// Opens an empty table of `record_size` bytes per record (negative counts as 0) and writes its handle
// at `handle_address`. Int 0, or Int 0x80000001 for a size below 2 or with kMaxOpenStoreTables tables
// open (no handle is issued then); a failed handle write is the call's error (the handle is consumed,
// no table is made).
[[nodiscard]] std::expected<VmValue, VmError> Sys80_D0_RecordTableOpen(VmThread& thread, std::uint32_t handle_address,
                                                                       std::int32_t record_size);

// Stores a copy of the table's record size of bytes at `source` under the key (no key means the empty
// key), replacing the record of an existing key in place; a new key goes last in the order. Int 0, or
// Int 0x80000002 when no table is open under the handle (memory is then not touched); a source range
// that cannot be read is the call's error and leaves the table unchanged.
[[nodiscard]] std::expected<VmValue, VmError> Sys80_D2_RecordTableInsert(VmThread& thread, std::uint32_t handle,
                                                                         const VmValue& key, std::uint32_t source);

// Closes the table and drops its records: Int 0, or Int 0x80000002 when none is open under the handle.
[[nodiscard]] VmValue Sys80_D1_RecordTableClose(VmThread& thread, std::uint32_t handle);

// Removes the key (no key means the empty key) and its record: Int 0, 0x80000002 without a table,
// 0x80000003 when the key is absent. A key inserted again later goes last in the order.
[[nodiscard]] std::expected<VmValue, VmError> Sys80_D3_RecordTableRemove(VmThread& thread, std::uint32_t handle,
                                                                         const VmValue& key);

// Copies the record of the key, or with no key (Int 0, Ptr 0, None) of the `index`-th key in insertion
// order, to `destination` with its typed values: Int 0, 0x80000002 without a table, 0x80000003 for a
// missing key or an index outside the keys. A destination that cannot be written is the call's error.
[[nodiscard]] std::expected<VmValue, VmError> Sys80_D4_RecordTableFetch(VmThread& thread, std::uint32_t destination,
                                                                        std::uint32_t handle, const VmValue& key,
                                                                        std::int32_t index);

}  // namespace quillmere::vm
