// String namespaces: numbered lists of strings a script keeps in the VM (interned names, tables of
// texts), replaced whole from an array of C strings or written back into VM memory.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm::builtins {

namespace {

// Both status words have the top bit set, so a script sees them as negative numbers (this one as
// -2147483647) and can tell them from the 0 of success.
constexpr std::uint32_t kNoNamespace = 0x80000001u;
constexpr std::uint32_t kIndexOutOfRange = 0x80000002u;

// Caps at 2147483647, so a large count cannot reach the script as a negative number.
VmValue clamped_int(std::uint64_t n) {
  return VmValue::Int(static_cast<std::int32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max())));
}

// Keeps the bits of the status, unlike clamped_int, which would turn both error words into the
// same value.
VmValue status_word(std::uint32_t status) { return VmValue::Int(static_cast<std::int32_t>(status)); }

// The sum is taken in 64 bits and capped: 0xFFFFFFF0 advanced by 0x20 gives 0xFFFFFFFF, where
// 32-bit arithmetic would wrap to 0x10 and go on in low memory.
std::uint32_t saturating_advance(std::uint32_t cursor, std::uint64_t by) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(cursor + by, 0xFFFFFFFFu));
}

// The entry a lookup names, or the status word that says why there is none.
std::expected<const std::string*, std::uint32_t> find_entry(const VmThread& thread, std::int32_t id,
                                                           std::int32_t index) {
  const auto it = thread.string_namespaces.find(id);
  if (it == thread.string_namespaces.end()) return std::unexpected(kNoNamespace);
  // The sign is tested before the cast, which would turn -1 into a huge index.
  if (index < 0 || static_cast<std::size_t>(index) >= it->second.size()) return std::unexpected(kIndexOutOfRange);
  // Points into the thread's own list, so it holds only until that namespace is changed; the
  // lookups use it within the same call.
  return &it->second[static_cast<std::size_t>(index)];
}

// The pops of the two lookups (index, namespace id, destination) and the entry they name.
struct Lookup {
  std::int32_t index = 0;
  std::int32_t id = 0;
  std::uint32_t destination = 0;
  std::expected<const std::string*, std::uint32_t> entry;
};
Lookup pop_lookup(BuiltinCall& c) {
  Lookup l{};
  l.index = pop_int(c.thread);
  l.id = pop_int(c.thread);
  // The destination is popped before the entry is looked up, so a failed lookup also leaves the
  // stack cleared of its arguments.
  l.destination = static_cast<std::uint32_t>(pop_int(c.thread));
  l.entry = find_entry(c.thread, l.id, l.index);
  return l;
}

}  // namespace

BuiltinResult Sys80_D8_ClearStringNamespaces(BuiltinCall& c) {
  c.thread.string_namespaces.clear();
  return VmValue::None();
}

BuiltinResult Sys80_D9_StringNamespaceCount(BuiltinCall& c) {
  const std::int32_t id = pop_int(c.thread);
  // find does not create the namespace, so asking about an unknown id leaves the map unchanged.
  // The answer 0 fits an unknown and an empty namespace alike.
  const auto it = c.thread.string_namespaces.find(id);
  return clamped_int(it == c.thread.string_namespaces.end() ? 0 : it->second.size());
}

BuiltinResult Sys80_DA_ReplaceStringNamespace(BuiltinCall& c) {
  const auto address = static_cast<std::uint32_t>(pop_int(c.thread));
  const std::int32_t count = pop_int(c.thread);
  const std::int32_t id = pop_int(c.thread);
  // A count of 0 deletes the namespace and succeeds whatever the address is, which is why it is
  // tested before the null address.
  if (count == 0) {
    c.thread.string_namespaces.erase(id);
    return VmValue::Int(1);
  }
  if (count < 0 || address == 0) return VmValue::Int(0);
  // The new list is built aside and installed after the last read, so a string that cannot be read
  // leaves the old namespace whole.
  StringNamespace entries;
  std::uint32_t cursor = address;
  for (std::int32_t i = 0; i < count; ++i) {
    // The raw bytes are read as well because the cursor must move by the length in VM memory,
    // which the decoded text need not share.
    const std::span<const std::uint8_t> bytes = QM_TRY(read_c_string(c.thread, cursor));
    entries.push_back(QM_TRY(read_vm_string_sjis(c.thread, cursor)));
    note_vm_work(c.thread, bytes.size() + 1);
    cursor = saturating_advance(cursor, bytes.size() + 1);
  }
  c.thread.string_namespaces.insert_or_assign(id, std::move(entries));
  return VmValue::Int(1);
}

// Writes the entries end to end, each with its terminator, and returns the bytes they take. With
// destination 0 it only measures: "ab" and "c" give 3 + 2 = 5. An unknown namespace gives 0.
BuiltinResult Sys80_DB_SerializeStringNamespace(BuiltinCall& c) {
  const std::int32_t id = pop_int(c.thread);
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto it = c.thread.string_namespaces.find(id);
  if (it == c.thread.string_namespaces.end()) return VmValue::Int(0);
  std::uint64_t total = 0;
  std::uint32_t cursor = destination;
  for (const std::string& entry : it->second) {
    const std::string encoded = encode_vm_text(c.thread, entry);
    if (destination != 0) {
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
      QM_TRY(write_c_string_bytes(c.thread, cursor, bytes));
      cursor = saturating_advance(cursor, encoded.size() + 1);
    }
    note_vm_work(c.thread, encoded.size() + 1);
    total += encoded.size() + 1;
  }
  return clamped_int(total);
}

BuiltinResult Sys80_DC_InternStringNamespace(BuiltinCall& c) {
  std::string text = QM_TRY(pop_text(c));
  const std::int32_t id = pop_int(c.thread);
  // Indexing creates the namespace if it is new, so the first text interned under an unknown id
  // gets index 0.
  StringNamespace& entries = c.thread.string_namespaces[id];
  // A linear search with exact comparison; where a replaced list holds duplicates, the first one's
  // index is returned.
  const auto found = std::find(entries.begin(), entries.end(), text);
  if (found != entries.end()) return clamped_int(static_cast<std::uint64_t>(found - entries.begin()));
  entries.push_back(std::move(text));
  return clamped_int(entries.size() - 1);
}

BuiltinResult Sys80_DD_CopyIndexedNamespaceEntry(BuiltinCall& c) {
  const Lookup l = pop_lookup(c);
  if (!l.entry) return status_word(l.entry.error());
  // The first dereference opens the expected value, the second follows the pointer to the text.
  QM_TRY(write_text_result(c.thread, l.destination, **l.entry));
  QM_LOG_FIELDS(platform::log::Level::Debug, "quillmere_vm",
                ({"namespace", fmt::format("{}", l.id)}, {"index", fmt::format("{}", l.index)},
                 {"destination", fmt::format("0x{:08X}", l.destination)}),
                "StringHashTableGet");
  return status_word(0);
}

BuiltinResult Sys80_DE_StringNamespaceEntryLength(BuiltinCall& c) {
  const Lookup l = pop_lookup(c);
  if (!l.entry) return status_word(l.entry.error());
  // The length is that of the text as encoded for VM memory, without a terminator, so a buffer for
  // the entry needs one byte more.
  const std::uint64_t length = encode_vm_text(c.thread, **l.entry).size();
  QM_TRY(write_vm_int(c.thread, l.destination, 2, static_cast<std::uint32_t>(std::min<std::uint64_t>(length, 0xFFFFFFFFu))));
  return status_word(0);
}

}  // namespace quillmere::vm::builtins
