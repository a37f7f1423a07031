/*
 * Works in two layers: helpers that change the shared state while their caller holds its lock, and
 * script calls that take the lock, find the table by handle and answer with a status word. Blobs
 * pass between VM memory and the tables as copies, so the lock is not held while memory is read or
 * written. Each path that adds, replaces or drops a blob also adjusts `blob_table_bytes`, the
 * running total that a store is checked against. A wrong handle or slot is a status, while a
 * failed memory access is an error of the call.
 */
#include "quillmere-vm/src/data/blob_tables.hpp"

#include <algorithm>

#include "platform/error.hpp"
#include "quillmere-vm/src/data/records.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

namespace {

// The nonzero statuses have the top bit set, so scripts see them as negative numbers: 0x80000002
// arrives as -2147483646.
VmValue status_word(std::uint32_t status) { return VmValue::Int(static_cast<std::int32_t>(status)); }

// Tables are keyed by the handle's bit pattern.
std::int32_t key_of(std::uint32_t handle) { return static_cast<std::int32_t>(handle); }

}  // namespace

std::pair<bool, std::uint32_t> blob_table_open(System81State& state, std::uint32_t capacity) {
  if (capacity < 2 || capacity > kBlobTableSlotCap || state.blob_tables.size() >= kMaxOpenStoreTables)
    return {false, 0};
  const std::uint32_t handle = ++state.blob_table_counter;
  // The 32-bit counter can wrap round to a handle that is still open. The old table is then
  // dropped, and its bytes leave the total first, or they would count against the cap for good.
  // The erase is also needed because `emplace` does not replace an existing entry.
  if (const auto old = state.blob_tables.find(key_of(handle)); old != state.blob_tables.end()) {
    for (const auto& [index, blob] : old->second.blobs) state.blob_table_bytes -= blob.size();
    state.blob_tables.erase(old);
  }
  state.blob_tables.emplace(key_of(handle), BlobTable{capacity, {}});
  return {true, handle};
}

std::uint32_t blob_table_first_free(const BlobTable& table) {
  std::uint32_t index = 0;
  // Depends on the blobs being visited in ascending slot order, so the first mismatch is the
  // lowest gap. Slots 0, 1 and 3 in use give 2; slots 0, 1 and 2 give 3.
  for (const auto& [used, bytes] : table.blobs) {
    if (used != index) break;
    ++index;
  }
  return index;
}

std::optional<std::uint32_t> blob_table_grown_slot_count(const BlobTable& table, std::uint32_t index) {
  // Counts in 64 bits because an index may be as large as 0xFFFFFFFF; doubling in 32 bits would
  // overflow to 0 and the loop would not end. The minimum of 1 serves the same purpose, as 0
  // doubled stays 0.
  std::uint64_t slots = std::max<std::uint32_t>(table.slot_count, 1);
  while (slots <= index) slots *= 2;
  // The doubled count is tested, not the index. A table of 3 slots grows to 12 for index 10, but
  // index 800000 needs 1572864 slots and is refused although the index itself is below the cap.
  if (slots > kBlobTableSlotCap) return std::nullopt;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(slots, table.slot_count));
}

bool blob_table_remove(System81State& state, BlobTable& table, std::uint32_t index) {
  const auto it = table.blobs.find(index);
  if (it == table.blobs.end()) return false;
  // Taken off before the erase, while the blob's size can still be read. `table` must belong to
  // `state`, or the wrong total is changed. The slot count does not shrink.
  state.blob_table_bytes -= it->second.size();
  table.blobs.erase(it);
  return true;
}

std::vector<std::pair<std::int32_t, std::int32_t>> blob_table_enumerate(const BlobTable& table) {
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  pairs.reserve(table.blobs.size());
  for (const auto& [index, blob] : table.blobs)
    pairs.emplace_back(static_cast<std::int32_t>(index), static_cast<std::int32_t>(blob.size()));
  return pairs;
}

std::expected<VmValue, VmError> Sys81_D0_BlobTableOpen(VmThread& thread, std::uint32_t handle_address,
                                                       std::uint32_t capacity) {
  // The guard lives only for this statement, so the handle is written to VM memory with the lock
  // released.
  const auto [opened, handle] = blob_table_open(*thread.system81->lock(), capacity);
  if (!opened) return status_word(kBlobRefused);
  QM_TRY(write_vm_int(thread, handle_address, 2, handle));
  return status_word(0);
}

VmValue Sys81_D1_BlobTableClose(VmThread& thread, std::uint32_t handle) {
  auto state = thread.system81->lock();
  const auto it = state->blob_tables.find(key_of(handle));
  if (it == state->blob_tables.end()) return status_word(kBlobNoTable);
  // The total is reduced while the blobs still exist; erasing the table first would lose their
  // sizes.
  for (const auto& [index, blob] : it->second.blobs) state->blob_table_bytes -= blob.size();
  state->blob_tables.erase(it);
  return status_word(0);
}

std::expected<VmValue, VmError> Sys81_D2_BlobTableStore(VmThread& thread, std::uint32_t index_address,
                                                        std::uint32_t handle, std::uint32_t requested_index,
                                                        std::uint32_t source, std::uint32_t size) {
  // Checked before the size and the source, so an unknown handle is reported even when the other
  // arguments are bad too.
  if (!thread.system81->lock()->blob_tables.contains(key_of(handle))) return status_word(kBlobNoTable);
  if (size == 0) return status_word(kBlobEmpty);
  // The bytes are copied before the table is locked again for the store.
  const MemoryRange range = QM_TRY(resolve_vm_range(thread, source, size));
  const std::span<const std::uint8_t> memory = thread.memory.span().subspan(range.start, range.end - range.start);
  std::vector<std::uint8_t> blob(memory.begin(), memory.end());
  note_vm_work(thread, blob.size());

  std::uint32_t index = requested_index;
  {
    auto state = thread.system81->lock();
    BlobTable& table = state->blob_tables.at(key_of(handle));
    // A nonzero `index_address` makes the call pick the slot itself and ignore `requested_index`.
    // In a full table this is the first index past the end, which makes the table grow.
    if (index_address != 0) index = blob_table_first_free(table);
    const std::optional<std::uint32_t> slots = blob_table_grown_slot_count(table, index);
    if (!slots) return status_word(kBlobNoBlob);
    const auto old = table.blobs.find(index);
    const std::uint64_t old_bytes = old != table.blobs.end() ? old->second.size() : 0;
    // The replaced blob is taken off before the new one is added: overwriting 10 MiB with 12 MiB
    // counts as 2 MiB more. `old_bytes` is part of the total, so the subtraction cannot go below
    // zero.
    if (state->blob_table_bytes - old_bytes + blob.size() > kBlobTablesTotalByteCap) return status_word(kBlobRefused);
    // Nothing is changed until both checks have passed, so a refused store leaves the slot count,
    // the total and the old blob as they were.
    table.slot_count = *slots;
    state->blob_table_bytes = state->blob_table_bytes - old_bytes + blob.size();
    table.blobs.insert_or_assign(index, std::move(blob));
  }
  if (index_address != 0) QM_TRY(write_vm_int(thread, index_address, 2, index));
  return status_word(0);
}

VmValue Sys81_D3_BlobTableRemove(VmThread& thread, std::uint32_t handle, std::uint32_t index) {
  auto state = thread.system81->lock();
  const auto it = state->blob_tables.find(key_of(handle));
  if (it == state->blob_tables.end()) return status_word(kBlobNoTable);
  return status_word(blob_table_remove(*state, it->second, index) ? 0 : kBlobNoBlob);
}

std::expected<VmValue, VmError> Sys81_D4_BlobTableFetch(VmThread& thread, std::uint32_t destination,
                                                        std::uint32_t size_address, std::uint32_t handle,
                                                        std::uint32_t index) {
  std::vector<std::uint8_t> blob;
  {
    auto state = thread.system81->lock();
    const auto it = state->blob_tables.find(key_of(handle));
    if (it == state->blob_tables.end()) return status_word(kBlobNoTable);
    const auto found = it->second.blobs.find(index);
    if (found == it->second.blobs.end()) return status_word(kBlobNoBlob);
    // Copied so that the lock can be released before VM memory is written.
    blob = found->second;
  }
  // With a destination of 0 only the size is written, so a script can ask for it before providing
  // a buffer.
  if (destination != 0) QM_TRY(write_vm_bytes(thread, destination, blob));
  QM_TRY(write_vm_int(thread, size_address, 2, static_cast<std::uint32_t>(blob.size())));
  return status_word(0);
}

std::expected<VmValue, VmError> Sys81_D5_BlobTableEnumerate(VmThread& thread, std::uint32_t pairs_address,
                                                            std::uint32_t count_address, std::uint32_t handle) {
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  {
    auto state = thread.system81->lock();
    const auto it = state->blob_tables.find(key_of(handle));
    if (it == state->blob_tables.end()) return status_word(kBlobNoTable);
    pairs = blob_table_enumerate(it->second);
  }
  // An address of 0 asks for the count alone. Otherwise each occupied slot takes 8 bytes, the
  // index and then the size, so three blobs need 24 bytes.
  if (pairs_address != 0) {
    std::uint32_t at = pairs_address;
    for (const auto& [index, size] : pairs) {
      QM_TRY(write_vm_int(thread, at, 2, static_cast<std::uint32_t>(index)));
      QM_TRY(write_vm_int(thread, at + 4, 2, static_cast<std::uint32_t>(size)));
      at += 8;
    }
  }
  QM_TRY(write_vm_int(thread, count_address, 2, static_cast<std::uint32_t>(pairs.size())));
  return status_word(0);
}

}  // namespace quillmere::vm
