/*
 * Keeps copies of blocks of VM memory in script-owned tables and puts them back on request. An
 * insert packs the bytes into runs and saves the typed values of the block beside them; a fetch
 * unpacks the bytes, reports the write and then restores the typed values. A table is reached by
 * the handle its open call issued, and a record through two steps, key to sequence number and
 * sequence number to record. The three maps of a table change together, so that a listed key has
 * its index entry and its record.
 */
#include "quillmere-vm/src/data/records.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {
namespace {

constexpr std::size_t kMaxLiteralChunk = 128;
constexpr std::size_t kMinRepeatChunk = 3;
// Both run limits follow from the bias: 3 + 125 = 128 is the first control above the literal range
// 0..127, and 130 + 125 = 255 is the largest a byte can hold.
constexpr std::size_t kMaxRepeatChunk = 130;
constexpr std::uint8_t kRepeatBias = 125;  // control = run length + 125

// The caller guarantees at < bytes.size(); the count includes the byte at `at` itself, so the
// result lies in 1..130. A longer run is simply continued by the next chunk.
std::size_t run_length_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::size_t r = 1;
  while (at + r < bytes.size() && r < kMaxRepeatChunk && bytes[at + r] == bytes[at]) ++r;
  return r;
}

bool three_equal_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return at + 3 <= bytes.size() && bytes[at] == bytes[at + 1] && bytes[at] == bytes[at + 2];
}

VmValue status(std::uint32_t code) { return VmValue::Int(static_cast<std::int32_t>(code)); }

}  // namespace

// For A A B B B B the pair at the front is too short for a run, so it goes out as the literal
// chunk 01 A A; the four B bytes then become 81 B, as 4 + 125 is 0x81. Empty input gives empty
// output.
std::vector<std::uint8_t> pack_byte_runs(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t run = run_length_at(bytes, at);
    if (run >= kMinRepeatChunk) {
      out.push_back(static_cast<std::uint8_t>(run + kRepeatBias));
      out.push_back(bytes[at]);
      at += run;
      continue;
    }
    // The byte at `at` starts no run of three, so it can be taken unseen; the scan then stops just
    // before the next run of three, which leaves that run whole for the next round.
    std::size_t length = 1;
    while (length < kMaxLiteralChunk && at + length < bytes.size() && !three_equal_at(bytes, at + length)) ++length;
    out.push_back(static_cast<std::uint8_t>(length - 1));
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return out;
}

void unpack_byte_runs(std::span<const std::uint8_t> packed, std::span<std::uint8_t> window) {
  std::size_t i = 0;
  std::size_t o = 0;
  while (i < packed.size()) {
    const std::uint8_t c = packed[i];
    if (c <= 0x7F) {
      const std::size_t n = std::size_t{c} + 1;
      // Neither subtraction can wrap: i is below packed.size() here, and o never passes
      // window.size() because a chunk is checked before it is written. A chunk that does not fit
      // is dropped whole, not cut short.
      if (n > packed.size() - i - 1 || n > window.size() - o) return;
      std::copy_n(packed.begin() + static_cast<std::ptrdiff_t>(i + 1), n, window.begin() + static_cast<std::ptrdiff_t>(o));
      i += n + 1;
      o += n;
    } else {
      if (i + 1 >= packed.size()) return;
      const std::size_t n = std::size_t{c} - kRepeatBias;
      if (n > window.size() - o) return;
      std::fill_n(window.begin() + static_cast<std::ptrdiff_t>(o), n, packed[i + 1]);
      i += 2;
      o += n;
    }
  }
}

// A counter at 0 issues 1 and moves to 2; a counter at 0xFFFFFFFF issues that value and moves to
// 1.
std::uint32_t issue_store_handle(std::uint32_t& counter) {
  const std::uint32_t handle = counter == 0 ? 1 : counter;
  counter = handle == 0xFFFFFFFF ? 1 : handle + 1;
  return handle;
}

std::uint32_t store_map_key(const VmThread&, std::uint32_t handle) { return handle; }

std::expected<StoredRecord, VmError> capture_stored_record(const VmThread& thread, std::uint32_t source,
                                                           std::uint32_t length) {
  const MemoryRange range = QM_TRY(resolve_vm_range(thread, source, length));
  StoredRecord record;
  record.packed = pack_byte_runs(thread.memory.span().subspan(range.start, range.end - range.start));
  record.length = length;
  const std::uint32_t s = translate_vm_address(thread, source);
  // The sum is formed in 64 bits and capped, so a block near the top of the address range cannot
  // wrap to a small end and select the wrong values.
  const std::uint64_t e = std::min<std::uint64_t>(std::uint64_t{s} + length, 0xFFFFFFFFu);
  const auto [lo, hi] = thread.shadow_values.range(s, e);
  // Offsets are stored relative to the block's translated start, so the values can be put back at
  // another address: one found at start + 8 returns at destination + 8.
  for (std::size_t i = lo; i < hi; ++i)
    record.values.emplace(thread.shadow_values.offsets()[i] - s, thread.shadow_values.values()[i]);
  return record;
}

std::expected<void, VmError> restore_stored_record(VmThread& thread, const StoredRecord& record,
                                                   std::uint32_t destination, std::uint64_t length) {
  // The destination is resolved before anything is unpacked, so a failure here leaves memory and
  // typed values as they were.
  const MemoryRange range = QM_TRY(resolve_memory_range(thread, destination, static_cast<std::size_t>(length)));
  unpack_byte_runs(record.packed, vm_memory_window_slice(thread, range.start, range.end));
  // The write report raises the window marks and drops the typed values the range held.
  note_vm_write(thread, destination, static_cast<std::size_t>(length));
  note_vm_work(thread, length);
  // The typed values go in after the write report, since a report made later would drop them
  // again.
  const std::uint64_t base = translate_vm_address(thread, destination);
  for (const auto& [offset, value] : record.values)
    thread.shadow_values.insert_or_assign(static_cast<std::uint32_t>(std::min<std::uint64_t>(base + offset, 0xFFFFFFFFu)),
                                          value);
  return {};
}

// Numbers and strings share one key space: an Int 5 that names no text and the string "5" give the
// same key, and 0xFFFFFFFF becomes "-1".
std::optional<std::string> record_table_key(const VmThread& thread, const VmValue& key) {
  // Ptr 0 names no text, like Int 0.
  const VmValue value = key.is_ptr() && key.as_ptr() == 0 ? key : value_to_string_arg(thread, key);
  switch (value.kind()) {
    case VmValueKind::Str: return value.as_str().str();
    case VmValueKind::Int:
    case VmValueKind::Ptr:
      if (value.int_view() == 0) return std::nullopt;
      return std::to_string(static_cast<std::int32_t>(value.int_view()));
    case VmValueKind::Func: return std::to_string(value.as_func().offset);
    case VmValueKind::Program: return std::string("0");
    case VmValueKind::None: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> find_record_key(const RecordTable& table, std::string_view key) {
  const auto it = table.index.find(key);
  if (it == table.index.end()) return std::nullopt;
  return it->second;
}

std::expected<VmValue, VmError> Sys80_D0_RecordTableOpen(VmThread& thread, std::uint32_t handle_address,
                                                         std::int32_t record_size) {
  // A negative size becomes 0 before the cast, so it is refused as too small instead of turning
  // into a huge record size.
  const std::uint32_t size = static_cast<std::uint32_t>(std::max(record_size, 0));
  if (size < 2 || thread.record_tables.size() >= kMaxOpenStoreTables) return status(kRecordStatusBadSize);
  const std::uint32_t handle = issue_store_handle(thread.next_record_table_handle);
  // The table is made only after the script has its handle, so a failed write leaves no open table
  // that the script could not name.
  QM_TRY(write_vm_int(thread, handle_address, 2, handle));
  RecordTable table;
  table.record_size = size;
  thread.record_tables.insert_or_assign(store_map_key(thread, handle), std::move(table));
  QM_LOG_FIELDS(platform::log::Level::Debug, "quillmere_vm::records",
                ({"slot", fmt::format("0x{:08X}", handle_address)}, {"record_size", std::to_string(size)},
                 {"handle", std::to_string(handle)}),
                "RecordTableOpen");
  return status(kRecordStatusOk);
}

std::expected<VmValue, VmError> Sys80_D2_RecordTableInsert(VmThread& thread, std::uint32_t handle, const VmValue& key,
                                                           std::uint32_t source) {
  std::string key_bytes = record_table_key(thread, key).value_or(std::string());
  const auto it = thread.record_tables.find(store_map_key(thread, handle));
  if (it == thread.record_tables.end()) return status(kRecordStatusNoTable);
  RecordTable& table = it->second;
  // The capture can fail, so it comes before the first change to the table.
  StoredRecord record = QM_TRY(capture_stored_record(thread, source, table.record_size));
  if (const auto seq = find_record_key(table, key_bytes)) {
    // The existing sequence number is kept, and with it the key's place in the order.
    table.records.insert_or_assign(*seq, std::move(record));
    return status(kRecordStatusOk);
  }
  const std::uint32_t seq = table.next_seq;
  if (table.next_seq != 0xFFFFFFFF) ++table.next_seq;
  // Only after 2^32 new keys does a sequence number come round again; its old key then leaves the index.
  if (const auto old = table.keys.find(seq); old != table.keys.end()) table.index.erase(old->second);
  // The index takes a copy of the key first; the next line moves the string away.
  table.index.insert_or_assign(key_bytes, seq);
  table.keys.insert_or_assign(seq, std::move(key_bytes));
  table.records.insert_or_assign(seq, std::move(record));
  return status(kRecordStatusOk);
}

VmValue Sys80_D1_RecordTableClose(VmThread& thread, std::uint32_t handle) {
  return status(thread.record_tables.erase(store_map_key(thread, handle)) != 0 ? kRecordStatusOk : kRecordStatusNoTable);
}

std::expected<VmValue, VmError> Sys80_D3_RecordTableRemove(VmThread& thread, std::uint32_t handle, const VmValue& key) {
  const std::string key_bytes = record_table_key(thread, key).value_or(std::string());
  const auto it = thread.record_tables.find(store_map_key(thread, handle));
  if (it == thread.record_tables.end()) return status(kRecordStatusNoTable);
  RecordTable& table = it->second;
  const auto found = table.index.find(std::string_view(key_bytes));
  if (found == table.index.end()) return status(kRecordStatusNoKey);
  // The number is copied out before the erase, which invalidates `found`.
  const std::uint32_t seq = found->second;
  table.index.erase(found);
  table.keys.erase(seq);
  table.records.erase(seq);
  return status(kRecordStatusOk);
}

std::expected<VmValue, VmError> Sys80_D4_RecordTableFetch(VmThread& thread, std::uint32_t destination,
                                                          std::uint32_t handle, const VmValue& key, std::int32_t index) {
  const auto it = thread.record_tables.find(store_map_key(thread, handle));
  if (it == thread.record_tables.end()) return status(kRecordStatusNoTable);
  const RecordTable& table = it->second;
  std::uint32_t seq = 0;
  // A key that names something decides alone and `index` is ignored. A fetch without a key goes by
  // position, although an insert without one stores under the empty key.
  if (const std::optional<std::string> key_bytes = record_table_key(thread, key)) {
    const auto found = find_record_key(table, *key_bytes);
    if (!found) return status(kRecordStatusNoKey);
    seq = *found;
  } else {
    if (index < 0 || static_cast<std::size_t>(index) >= table.keys.size()) return status(kRecordStatusNoKey);
    // Removals leave gaps in the sequence numbers, so the position is counted along the ordered
    // map: with numbers 0, 2 and 5 left, index 1 gives 2. The walk takes time in proportion to the
    // index.
    seq = std::next(table.keys.begin(), index)->first;
  }
  const auto record = table.records.find(seq);
  if (record == table.records.end()) return status(kRecordStatusNoKey);
  QM_TRY(restore_stored_record(thread, record->second, destination, record->second.length));
  return status(kRecordStatusOk);
}

}  // namespace quillmere::vm
