#pragma once
// Indexed records (Sys80_98..9E): bounded lists of fixed-size records, newest first. A script opens a
// table with a capacity and a record size, pushes copies of blocks of VM memory onto its front (the
// oldest fall off the back past the capacity), counts them, copies one back by its position from the
// newest and removes runs of them. Statuses: 0 done, 1 no table under the handle, 2 a bad argument.
// With `trace` set (the DEBUG switch) the calls emit their information events (target
// "quillmere_vm::records"). Engine thread only.

#include <cstdint>
#include <expected>

#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

struct VmThread;

inline constexpr std::int32_t kIndexedStatusOk = 0;
inline constexpr std::int32_t kIndexedStatusNoTable = 1;
inline constexpr std::int32_t kIndexedStatusBadArgument = 2;

// Opens an empty table and stores its handle (an Int) at `handle_address`: 0, or 2 for a capacity or
// record size of 0 (negative sizes count as 0) or with kMaxOpenStoreTables tables open, no handle
// issued. A failed handle store is the call's error; the handle is consumed.
[[nodiscard]] std::expected<VmValue, VmError> Sys80_98_IndexedRecordOpen(VmThread& thread, std::uint32_t handle_address,
                                                                         std::uint32_t capacity,
                                                                         std::int32_t record_size, bool trace);
// Drops the table and its records: 0 or 1.
[[nodiscard]] VmValue Sys80_99_IndexedRecordClose(VmThread& thread, std::uint32_t handle, bool trace);
// Writes the number of records at `destination`: 0 or 1.
[[nodiscard]] std::expected<VmValue, VmError> Sys80_9A_IndexedRecordCount(VmThread& thread, std::uint32_t destination,
                                                                          std::uint32_t handle, bool trace);
// Pushes a copy of the record-size bytes at `source` to the front, then trims to the capacity: 0 or 1;
// a source that cannot be read is the call's error and leaves the table unchanged.
[[nodiscard]] std::expected<VmValue, VmError> Sys80_9C_IndexedRecordPush(VmThread& thread, std::uint32_t handle,
                                                                         std::uint32_t source, bool trace);
// Copies record `index` (0 = newest) to `destination` with its typed values: 0, 1, or 2 for an index
// outside the list.
[[nodiscard]] std::expected<VmValue, VmError> Sys80_9D_IndexedRecordLoad(VmThread& thread, std::uint32_t destination,
                                                                         std::uint32_t handle, std::int32_t index,
                                                                         bool trace);
// Removes the records at positions start .. min(start + count, size) - 1, the count taken unsigned (a
// negative count reaches the end): 0, 1, or 2 for a start outside the list.
[[nodiscard]] VmValue Sys80_9E_IndexedRecordRemove(VmThread& thread, std::uint32_t handle, std::int32_t start,
                                                   std::uint32_t count);

}  // namespace quillmere::vm
