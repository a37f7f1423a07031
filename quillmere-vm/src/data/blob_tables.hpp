#pragma once
// Blob tables (Sys81_D0..D5): script-owned arrays of numbered slots, each empty or holding one byte blob
// copied out of VM memory. They live in the shared `System81State` (a handle opened by one VM thread is
// valid in all threads of its VM) and end with it; nothing saves them. Each operation holds the state's
// lock only around the table itself, never across a VM memory access. Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere-vm/src/memory/vm_value.hpp"
#include "quillmere-vm/src/threads/system81_state.hpp"

namespace quillmere::vm {

struct VmThread;

// Statuses (32-bit patterns of the Int results).
inline constexpr std::uint32_t kBlobRefused = 0x80000001u;  // open: capacity below 2, too large, too many tables
inline constexpr std::uint32_t kBlobNoTable = 0x80000002u;
inline constexpr std::uint32_t kBlobEmpty = 0x80000003u;    // store of 0 bytes
inline constexpr std::uint32_t kBlobNoBlob = 0x80000004u;   // slot empty or beyond the slots (or the cap)

// A table holds at most 2^20 slots: the slot count doubles (in 64 bits) only while it stays within it.
inline constexpr std::uint64_t kBlobTableSlotCap = 1u << 20;
// All tables of a VM together hold at most 256 MiB of blobs; a store past it is refused.
inline constexpr std::uint64_t kBlobTablesTotalByteCap = 256ull << 20;

// --- Table operations (the caller holds the state's lock) ---

// (opened, handle): capacity below 2 or above the slot cap, or kMaxOpenStoreTables tables open, is not
// opened and leaves the counter; otherwise the counter moves on by one (wrapping) and names the table.
[[nodiscard]] std::pair<bool, std::uint32_t> blob_table_open(System81State& state, std::uint32_t capacity);
// The lowest empty slot, or the slot count when every slot holds a blob.
[[nodiscard]] std::uint32_t blob_table_first_free(const BlobTable& table);
// The slot count that holds `index`: the count doubled until it passes the index; nothing past the cap.
[[nodiscard]] std::optional<std::uint32_t> blob_table_grown_slot_count(const BlobTable& table, std::uint32_t index);
// Empties the slot: whether it held a blob (false beyond the slot count).
[[nodiscard]] bool blob_table_remove(System81State& state, BlobTable& table, std::uint32_t index);
// (index, size) of every occupied slot, ascending.
[[nodiscard]] std::vector<std::pair<std::int32_t, std::int32_t>> blob_table_enumerate(const BlobTable& table);

// --- The calls; addresses are VM addresses, a failed memory access is the call's error ---

// Opens a table of `capacity` empty slots and writes its handle at `handle_address`.
[[nodiscard]] std::expected<VmValue, VmError> Sys81_D0_BlobTableOpen(VmThread& thread, std::uint32_t handle_address,
                                                                     std::uint32_t capacity);
[[nodiscard]] VmValue Sys81_D1_BlobTableClose(VmThread& thread, std::uint32_t handle);
// Stores a copy of `size` bytes at `source` at the first empty slot when `index_address` is not 0 (and
// writes the index there), else at `requested_index`, growing the table by doubling.
[[nodiscard]] std::expected<VmValue, VmError> Sys81_D2_BlobTableStore(VmThread& thread, std::uint32_t index_address,
                                                                      std::uint32_t handle,
                                                                      std::uint32_t requested_index,
                                                                      std::uint32_t source, std::uint32_t size);
[[nodiscard]] VmValue Sys81_D3_BlobTableRemove(VmThread& thread, std::uint32_t handle, std::uint32_t index);
// Copies the slot's blob to `destination` (unless 0) and writes its size at `size_address`.
[[nodiscard]] std::expected<VmValue, VmError> Sys81_D4_BlobTableFetch(VmThread& thread, std::uint32_t destination,
                                                                      std::uint32_t size_address, std::uint32_t handle,
                                                                      std::uint32_t index);
// Writes the (index, size) pairs at `pairs_address` (unless 0) and their count at `count_address`.
[[nodiscard]] std::expected<VmValue, VmError> Sys81_D5_BlobTableEnumerate(VmThread& thread, std::uint32_t pairs_address,
                                                                          std::uint32_t count_address,
                                                                          std::uint32_t handle);

}  // namespace quillmere::vm
