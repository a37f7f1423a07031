/*
 * Runs the script calls that keep bounded, newest-first lists of captured memory blocks, held in
 * thread.indexed_record_tables. Opening issues a handle, and the later calls turn that handle into
 * the same map key to find the table again. Pushing captures a block of VM memory as a stored
 * record and loading restores one, both with the record size fixed at opening. Bad handles and
 * arguments come back as status values, while failed reads and writes of VM memory leave through
 * the error side of std::expected.
 */
#include "quillmere-vm/src/data/indexed_records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/data/records.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

namespace {

constexpr char kIndexedTarget[] = "quillmere_vm::records";
// Where the diagnostics of a load look inside the restored block (the message area of the games' saves).
constexpr std::uint32_t kMessageBaseOffset = 286276;
// Like the count offset below, this is added to the load's destination and used only when tracing.
// The two words lie 12 and 16 bytes past the message base.
constexpr std::uint32_t kMessageValidOffset = 286288;
constexpr std::uint32_t kMessageCountOffset = 286292;

// Pads to eight uppercase hex digits, so 4096 shows as 0x00001000.
std::string address_field(std::uint32_t address) { return fmt::format("0x{:08X}", address); }
std::string decimal(std::uint64_t v) { return std::to_string(v); }

// Stops at the top of the 32-bit range instead of wrapping to a low address: 0xFFFFFFF0 + 0x20
// gives 0xFFFFFFFF, because the first operand exceeds 0xFFFFFFFF - 0x20.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

// The result points into the thread's map, so it must not be used once that entry is erased. Null
// means no table is stored under this thread and handle.
IndexedRecordTable* find_table(VmThread& thread, std::uint32_t handle) {
  const auto it = thread.indexed_record_tables.find(store_map_key(thread, handle));
  return it == thread.indexed_record_tables.end() ? nullptr : &it->second;
}

}  // namespace

std::expected<VmValue, VmError> Sys80_98_IndexedRecordOpen(VmThread& thread, std::uint32_t handle_address,
                                                           std::uint32_t capacity, std::int32_t record_size,
                                                           bool trace) {
  const auto size = static_cast<std::uint32_t>(std::max(record_size, 0));
  // Refusing a zero capacity here is what lets a push trim its list without ever dropping the
  // record it has just added.
  if (capacity == 0 || size == 0 || thread.indexed_record_tables.size() >= kMaxOpenStoreTables)
    return VmValue::Int(kIndexedStatusBadArgument);
  const std::uint32_t handle = issue_store_handle(thread.next_indexed_record_handle);
  // The handle reaches the script's memory before the table exists, so a failed store returns here
  // and leaves no table that the script could not name.
  QM_TRY(store_vm_value(thread, handle_address, 2, VmValue::Int(static_cast<std::int32_t>(handle))));
  IndexedRecordTable table;
  table.slot = handle_address;
  table.capacity = capacity;
  table.record_size = size;
  thread.indexed_record_tables.insert_or_assign(store_map_key(thread, handle), std::move(table));
  if (trace)
    QM_LOG_FIELDS(platform::log::Level::Info, kIndexedTarget,
                  ({"thread_id", decimal(thread.thread_id)}, {"slot", address_field(handle_address)},
                   {"capacity", decimal(capacity)}, {"record_size", decimal(size)}, {"handle", address_field(handle)},
                   {"table_count", decimal(thread.indexed_record_tables.size())}),
                  "IndexedRecordOpen");
  return VmValue::Int(kIndexedStatusOk);
}

VmValue Sys80_99_IndexedRecordClose(VmThread& thread, std::uint32_t handle, bool trace) {
  const auto it = thread.indexed_record_tables.find(store_map_key(thread, handle));
  if (it == thread.indexed_record_tables.end()) return VmValue::Int(kIndexedStatusNoTable);
  // Moved out before the erase, which invalidates the iterator; the trace below still needs the
  // slot, sizes and record count.
  const IndexedRecordTable table = std::move(it->second);
  thread.indexed_record_tables.erase(it);
  if (trace)
    QM_LOG_FIELDS(platform::log::Level::Info, kIndexedTarget,
                  ({"thread_id", decimal(thread.thread_id)}, {"handle", address_field(handle)},
                   {"slot", address_field(table.slot)}, {"capacity", decimal(table.capacity)},
                   {"record_size", decimal(table.record_size)}, {"record_count", decimal(table.records.size())}),
                  "IndexedRecordClose");
  return VmValue::Int(kIndexedStatusOk);
}

std::expected<VmValue, VmError> Sys80_9A_IndexedRecordCount(VmThread& thread, std::uint32_t destination,
                                                            std::uint32_t handle, bool trace) {
  const IndexedRecordTable* table = find_table(thread, handle);
  if (!table) {
    if (trace)
      QM_LOG_FIELDS(platform::log::Level::Info, kIndexedTarget,
                    ({"thread_id", decimal(thread.thread_id)}, {"dst", address_field(destination)},
                     {"handle", address_field(handle)}, {"table_count", decimal(thread.indexed_record_tables.size())}),
                    "IndexedRecordCount missing handle");
    return VmValue::Int(kIndexedStatusNoTable);
  }
  // Count and slot are copied before the write to VM memory, so nothing after it reads through the
  // table pointer.
  const auto count = static_cast<std::uint32_t>(table->records.size());
  const std::uint32_t slot = table->slot;
  QM_TRY(write_vm_int(thread, destination, 2, count));
  if (trace)
    QM_LOG_FIELDS(platform::log::Level::Info, kIndexedTarget,
                  ({"thread_id", decimal(thread.thread_id)}, {"dst", address_field(destination)},
                   {"handle", address_field(handle)}, {"slot", address_field(slot)}, {"count", decimal(count)}),
                  "IndexedRecordCount");
  return VmValue::Int(kIndexedStatusOk);
}

std::expected<VmValue, VmError> Sys80_9C_IndexedRecordPush(VmThread& thread, std::uint32_t handle, std::uint32_t source,
                                                           bool trace) {
  IndexedRecordTable* table = find_table(thread, handle);
  if (!table) {
    if (trace)
      QM_LOG_FIELDS(platform::log::Level::Info, kIndexedTarget,
                    ({"thread_id", decimal(thread.thread_id)}, {"handle", address_field(handle)},
                     {"src", address_field(source)}, {"table_count", decimal(thread.indexed_record_tables.size())}),
                    "IndexedRecordPush missing handle");
    return VmValue::Int(kIndexedStatusNoTable);
  }
  // Captured before the list is touched: a failed read returns here with the older records still
  // in place.
  StoredRecord record = QM_TRY(capture_stored_record(thread, source, table->record_size));
  note_vm_work(thread, table->record_size);
  // Adding first and trimming after means the list briefly holds one record too many. With
  // capacity 3 and records C, B, A, pushing D gives D, C, B, A, and then A is dropped from the
  // back.
  table->records.push_front(std::move(record));
  while (table->records.size() > table->capacity) table->records.pop_back();
  if (trace)
    QM_LOG_FIELDS(platform::log::Level::Info, kIndexedTarget,
                  ({"thread_id", decimal(thread.thread_id)}, {"handle", address_field(handle)},
                   {"src", address_field(source)}, {"slot", address_field(table->slot)},
                   {"count", decimal(table->records.size())}),
                  "IndexedRecordPush");
  return VmValue::Int(kIndexedStatusOk);
}

std::expected<VmValue, VmError> Sys80_9D_IndexedRecordLoad(VmThread& thread, std::uint32_t destination,
                                                           std::uint32_t handle, std::int32_t index, bool trace) {
  const IndexedRecordTable* table = find_table(thread, handle);
  if (!table) return VmValue::Int(kIndexedStatusNoTable);
  // An empty list refuses every index, 0 included. The sign is tested before the cast, so the
  // comparison with the size only decides for non-negative values.
  if (index < 0 || static_cast<std::size_t>(index) >= table->records.size())
    return VmValue::Int(kIndexedStatusBadArgument);
  const std::uint32_t record_size = table->record_size;
  const std::uint32_t capacity = table->capacity;
  // Restoring comes before the trace because the message words logged below are read back from the
  // destination, not from the stored record.
  QM_TRY(restore_stored_record(thread, table->records[static_cast<std::size_t>(index)], destination, record_size));
  if (trace) {
    // Diagnostic reads only: one that fails shows 0.
    const auto word_at = [&](std::uint32_t offset) {
      return read_vm_int(thread, saturating_add(destination, offset), 2).value_or(0);
    };
    QM_LOG_FIELDS(platform::log::Level::Info, kIndexedTarget,
                  ({"dst", address_field(destination)}, {"handle", address_field(handle)}, {"index", decimal(static_cast<std::uint32_t>(index))},
                   {"record_size", decimal(record_size)}, {"capacity", decimal(capacity)},
                   {"msg_base", address_field(saturating_add(destination, kMessageBaseOffset))},
                   {"msg_valid", decimal(word_at(kMessageValidOffset))},
                   {"msg_count", decimal(word_at(kMessageCountOffset))}),
                  "IndexedRecordLoad");
  }
  // Diagnostic reads that fail do not change this status; the restore alone decides whether the
  // load succeeded.
  return VmValue::Int(kIndexedStatusOk);
}

VmValue Sys80_9E_IndexedRecordRemove(VmThread& thread, std::uint32_t handle, std::int32_t start, std::uint32_t count) {
  IndexedRecordTable* table = find_table(thread, handle);
  if (!table) return VmValue::Int(kIndexedStatusNoTable);
  const std::size_t size = table->records.size();
  if (start < 0 || static_cast<std::size_t>(start) >= size) return VmValue::Int(kIndexedStatusBadArgument);
  // Start and count are added in 64 bits: a huge count reaches the end, never wraps before the start.
  const auto first = static_cast<std::uint64_t>(start);
  // With 5 records, start 3 and count 0xFFFFFFFF, the sum is 4294967298 and the minimum is 5, so
  // positions 3 and 4 go. A count of 0 makes both ends equal, which removes nothing and still
  // answers 0.
  const std::uint64_t end = std::min<std::uint64_t>(first + count, size);
  table->records.erase(table->records.begin() + static_cast<std::ptrdiff_t>(first),
                       table->records.begin() + static_cast<std::ptrdiff_t>(end));
  return VmValue::Int(kIndexedStatusOk);
}

}  // namespace quillmere::vm
