/*
 * Keeps two kinds of per-thread script data: named tables of packed bit flags and a list of
 * distinct resource names. The flag calls look a table up by name, check the position against both
 * its bit count and its stored bytes, and only then touch a bit. Numeric results report the
 * outcome, and the query passes the flag itself through VM memory. The resource names live in one
 * entry of the thread's string namespaces, which may be absent when there are none.
 */
#include "quillmere-vm/src/data/read_flags.hpp"

#include <algorithm>
#include <atomic>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {
namespace {

// Clears the bits at and above the table's bit count in its last byte.
void clear_tail_bits(ReadFlagTable& table) {
  // For 10 bits the remainder is 2 and the mask is 3, so only the two lowest bits of the last byte
  // survive. A multiple of 8 uses its last byte fully and needs no mask.
  if (table.bit_count % 8 != 0 && !table.bytes.empty())
    table.bytes.back() &= static_cast<std::uint8_t>((1u << (table.bit_count % 8)) - 1);
}

std::uint64_t total_flag_bytes(const VmThread& thread) {
  std::uint64_t total = 0;
  for (const auto& [name, table] : thread.read_flag_tables) total += table.bytes.size();
  return total;
}

ReadFlagTable* find_flag_table(VmThread& thread, std::string_view name) {
  const auto it = thread.read_flag_tables.find(name);
  return it == thread.read_flag_tables.end() ? nullptr : &it->second;
}

}  // namespace

// Does no range check itself, so callers must first make sure the bytes cover start + count. The
// 64-bit counter lets a range ending at 2^32 finish instead of wrapping to an empty loop.
void set_flag_bit_range(ReadFlagTable& table, std::uint32_t start, std::uint32_t count, bool value) {
  for (std::uint64_t i = start; i < std::uint64_t{start} + count; ++i) {
    const auto mask = static_cast<std::uint8_t>(1u << (i & 7));
    if (value) table.bytes[i / 8] |= mask;
    else table.bytes[i / 8] &= static_cast<std::uint8_t>(~mask);
  }
}

std::int32_t create_or_resize_read_flag_table(VmThread& thread, std::string_view name, std::int32_t bits) {
  if (bits <= 0) return 0;
  const auto bit_count = static_cast<std::uint32_t>(bits);
  const std::uint64_t bytes = read_flag_byte_count(bit_count);
  ReadFlagTable* table = find_flag_table(thread, name);
  // The table's present bytes are left out of the total, since a resize replaces them rather than
  // adding to them.
  const std::uint64_t others = total_flag_bytes(thread) - (table ? table->bytes.size() : 0);
  if (others + bytes > kMaxReadFlagBytes) return 0;
  if (table == nullptr) {
    if (thread.read_flag_tables.size() >= kMaxReadFlagTables) return 0;
    thread.read_flag_tables.emplace(std::string(name), ReadFlagTable{bit_count, std::vector<std::uint8_t>(bytes)});
    return 1;
  }
  table->bytes.resize(bytes);
  table->bit_count = bit_count;
  // Without this, flags cut off by shrinking within a byte would reappear as set when the table
  // grows again.
  clear_tail_bits(*table);
  return 1;
}

std::int32_t set_read_flag_bit(VmThread& thread, std::string_view name, std::int32_t bit, std::int32_t enabled) {
  ReadFlagTable* table = find_flag_table(thread, name);
  if (table == nullptr) return 1;
  const auto index = static_cast<std::uint32_t>(bit);
  // The byte test guards against a table whose storage is shorter than its bit count claims.
  if (bit < 0 || index >= table->bit_count || index / 8 >= table->bytes.size()) return 2;
  set_flag_bit_range(*table, index, 1, enabled != 0);
  return 0;
}

std::int32_t set_read_flag_range(VmThread& thread, std::string_view name, std::uint32_t start, std::int32_t enabled,
                                 std::uint32_t count) {
  ReadFlagTable* table = find_flag_table(thread, name);
  if (table == nullptr) return 1;
  if (start >= table->bit_count) return 2;
  const std::uint32_t end = start + count;  // the 32-bit sum, as the range check has always taken it
  // A wrapped sum is caught by end < start: start 5 with count 0xFFFFFFFF gives end 4.
  if (count == 0 || count > kMaxReadFlagRange || end > table->bit_count || end < start ||
      read_flag_byte_count(end) > table->bytes.size())
    return 3;
  set_flag_bit_range(*table, start, count, enabled != 0);
  return 0;
}

std::expected<std::int32_t, VmError> query_read_flag_bit(VmThread& thread, std::string_view name, std::uint32_t bit,
                                                         std::uint32_t output) {
  const ReadFlagTable* table = find_flag_table(thread, name);
  if (table == nullptr) return 1;
  if (bit >= table->bit_count || bit / 8 >= table->bytes.size()) return 2;
  const std::uint32_t value = (table->bytes[bit / 8] >> (bit & 7)) & 1;
  QM_TRY(write_vm_int(thread, output, 2, value));
  return 0;
}

// --- Resource names ---

void intern_resource_name(VmThread& thread, std::string name) {
  StringNamespace& list = thread.string_namespaces[kResourceNameNamespace];
  // The charge grows with the list because the duplicate search below is linear.
  note_vm_work(thread, list.size());
  // Checked before the limit, so a name already kept returns quietly even when the list is full.
  if (std::ranges::find(list, name) != list.end()) return;
  // The list is saved with the global data: without a bound a game could grow it past the save limit
  // and make every later save fail.
  if (list.size() >= kMaxResourceNames) {
    // Static, so the warning appears once per process, not once per thread or refused name.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      QM_WARN("quillmere_vm", "the resource-name list holds {} names; more are not kept", kMaxResourceNames);
    return;
  }
  list.push_back(std::move(name));
}

bool resource_name_exists(const VmThread& thread, std::string_view name) {
  const auto it = thread.string_namespaces.find(kResourceNameNamespace);
  return it != thread.string_namespaces.end() && std::ranges::find(it->second, name) != it->second.end();
}

std::vector<std::string> resource_names(const VmThread& thread) {
  const auto it = thread.string_namespaces.find(kResourceNameNamespace);
  return it == thread.string_namespaces.end() ? std::vector<std::string>() : it->second;
}

void set_resource_name_table(VmThread& thread, std::vector<std::string> names) {
  // An empty list removes the entry, which the lookups above treat the same as having no names.
  if (names.empty()) thread.string_namespaces.erase(kResourceNameNamespace);
  else thread.string_namespaces.insert_or_assign(kResourceNameNamespace, std::move(names));
}

}  // namespace quillmere::vm
