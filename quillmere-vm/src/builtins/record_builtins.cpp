// The built-ins of the VM's record stores and shared tables: the structured history, indexed records,
// record tables, struct arrays, blob tables and the sentence table. Each pops its arguments (the
// script's last argument first) and hands them to its data service.

#include <algorithm>

#include "platform/error.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/data/blob_tables.hpp"
#include "quillmere-vm/src/data/dcfs.hpp"
#include "quillmere-vm/src/data/indexed_records.hpp"
#include "quillmere-vm/src/data/records.hpp"
#include "quillmere-vm/src/data/sentence_table.hpp"
#include "quillmere-vm/src/data/structured_history.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm::builtins {

namespace {

// Handed to install_result_job by Sys80_C4_EncodeStructArray; save_data_builtins.cpp uses 2 and 4
// for its own encode and decode jobs.
constexpr std::uint8_t kEncodeStructJob = 3;  // CProcEncodeStruct

// The cast keeps the bit pattern and rejects nothing: a script's -1 arrives as 0xFFFFFFFF, so any
// range check on an address, handle or count is left to the service. Values that must keep their
// sign use pop_int directly.
std::uint32_t pop_u32(BuiltinCall& c) { return static_cast<std::uint32_t>(pop_int(c.thread)); }

// A key popped as a string argument: a string as it is, an address read as the text there.
std::expected<VmValue, VmError> pop_key(BuiltinCall& c) { return VmValue::Str(QM_TRY(pop_text(c))); }

}  // namespace

// --- Structured history ---

BuiltinResult Sys80_90_ResetStructuredHistory(BuiltinCall& c) {
  // A pop may sit inside the call only when it is the sole one. C++ does not fix the order in
  // which arguments are evaluated, so the wrappers with several pops take them into locals first.
  reset_structured_history(c.thread, pop_u32(c));
  return VmValue::None();
}

BuiltinResult Sys80_91_StructuredHistoryCount(BuiltinCall& c) {
  return VmValue::Int(structured_history_count(c.thread));
}

// The script pushes the numeric values first, then archive name, file name, name and message, so
// the pops below run through that list backwards. A text that cannot be popped ends the call at
// once, before anything is appended and with the remaining arguments not yet popped.
BuiltinResult Sys80_94_AppendStructuredHistoryFields(BuiltinCall& c) {
  HistoryRecord record;
  record.message = QM_TRY(pop_text(c));
  record.name = QM_TRY(pop_text(c));
  record.file_name = QM_TRY(pop_text(c));
  record.archive_name = QM_TRY(pop_text(c));
  // Fills from the highest index down because the last value pushed comes off first; values[0] is
  // therefore the script's first argument. The test reads i before decrementing it, so the
  // unsigned index handles 0 and then stops the loop without being used after it wraps.
  for (std::size_t i = record.values.size(); i-- > 0;) record.values[i] = pop_int(c.thread);
  QM_TRY(append_history_fields(c.thread, std::move(record)));
  return VmValue::None();
}

BuiltinResult Sys80_96_AppendStructuredHistoryRecord(BuiltinCall& c) {
  QM_TRY(append_history_record(c.thread, pop_u32(c)));
  return VmValue::None();
}

// Serves more than one built-in number. The last argument of the service is true for 0x97 and
// false for any other number routed here, so the number decides which way the record is read.
BuiltinResult read_structured_history_call(BuiltinCall& c) {
  const std::int32_t index = pop_int(c.thread);
  const std::uint32_t output = pop_u32(c);
  return read_structured_history(c.thread, output, index, c.number == 0x97);
}

// --- Indexed records ---

BuiltinResult Sys80_98_IndexedRecordOpen(BuiltinCall& c) {
  // The record size stays signed while the capacity becomes unsigned; the size is passed on as
  // popped, negative values included.
  const std::int32_t size = pop_int(c.thread);
  const std::uint32_t capacity = pop_u32(c);
  const std::uint32_t handle_address = pop_u32(c);
  // The vm:: prefix names the data service in the enclosing namespace, which shares its name with
  // this wrapper. The debug switch is read anew on each call, so a change takes effect from the
  // next one.
  return vm::Sys80_98_IndexedRecordOpen(c.thread, handle_address, capacity, size, debug_switch_enabled());
}

BuiltinResult Sys80_99_IndexedRecordClose(BuiltinCall& c) {
  return vm::Sys80_99_IndexedRecordClose(c.thread, pop_u32(c), debug_switch_enabled());
}

BuiltinResult Sys80_9A_IndexedRecordCount(BuiltinCall& c) {
  const std::uint32_t handle = pop_u32(c);
  // Popped last because it is the script's first argument; the service takes the two in the
  // script's order, the reverse of the pops.
  const std::uint32_t destination = pop_u32(c);
  return vm::Sys80_9A_IndexedRecordCount(c.thread, destination, handle, debug_switch_enabled());
}

BuiltinResult Sys80_9C_IndexedRecordPush(BuiltinCall& c) {
  const std::uint32_t source = pop_u32(c);
  const std::uint32_t handle = pop_u32(c);
  return vm::Sys80_9C_IndexedRecordPush(c.thread, handle, source, debug_switch_enabled());
}

BuiltinResult Sys80_9D_IndexedRecordLoad(BuiltinCall& c) {
  const std::int32_t index = pop_int(c.thread);
  const std::uint32_t handle = pop_u32(c);
  const std::uint32_t destination = pop_u32(c);
  return vm::Sys80_9D_IndexedRecordLoad(c.thread, destination, handle, index, debug_switch_enabled());
}

BuiltinResult Sys80_9E_IndexedRecordRemove(BuiltinCall& c) {
  const std::uint32_t count = pop_u32(c);
  // The start stays signed and the count does not: a script's -1 reaches the service as -1 for the
  // start but as 0xFFFFFFFF for the count.
  const std::int32_t start = pop_int(c.thread);
  const std::uint32_t handle = pop_u32(c);
  return vm::Sys80_9E_IndexedRecordRemove(c.thread, handle, start, count);
}

// --- Struct arrays ---

BuiltinResult Sys80_C4_EncodeStructArray(BuiltinCall& c) {
  // Both numbers are int32_t and the service takes size before count, so exchanging them would
  // still compile.
  const std::int32_t count = pop_int(c.thread);
  const std::int32_t size = pop_int(c.thread);
  const std::uint32_t source = pop_u32(c);
  const std::uint32_t destination = pop_u32(c);
  const std::int32_t length = QM_TRY(encode_struct_array_to_vm(c.thread, destination, source, size, count));
  // The encoding has already finished here; only its length goes through the job. The built-in
  // itself returns no value, since returning the length as well would give the script a second
  // result. A failed encode returns before this line and installs no job.
  install_result_job(c, kEncodeStructJob, length, 0);
  return VmValue::None();
}

BuiltinResult Sys80_C5_DecodeStructArray(BuiltinCall& c) {
  const std::uint32_t source = pop_u32(c);
  const std::uint32_t destination = pop_u32(c);
  // Unlike the encoder, the decoder returns its result directly, with no job in between.
  return VmValue::Int(QM_TRY(decode_struct_array_to_vm(c.thread, source, destination)));
}

// --- Record tables ---

BuiltinResult Sys80_D0_RecordTableOpen(BuiltinCall& c) {
  const std::int32_t size = pop_int(c.thread);
  const std::uint32_t handle_address = pop_u32(c);
  // A negative size is raised to 0 and a positive one passes unchanged: -8 becomes 0, 24 stays 24.
  return vm::Sys80_D0_RecordTableOpen(c.thread, handle_address, std::max(size, 0));
}

BuiltinResult Sys80_D1_RecordTableClose(BuiltinCall& c) { return vm::Sys80_D1_RecordTableClose(c.thread, pop_u32(c)); }

BuiltinResult Sys80_D2_RecordTableInsert(BuiltinCall& c) {
  const std::uint32_t source = pop_u32(c);
  // The key lies between two integers on the stack, so it has to be popped between them; if it
  // fails, the handle has not been popped.
  const VmValue key = QM_TRY(pop_key(c));
  const std::uint32_t handle = pop_u32(c);
  return vm::Sys80_D2_RecordTableInsert(c.thread, handle, key, source);
}

BuiltinResult Sys80_D3_RecordTableRemove(BuiltinCall& c) {
  const VmValue key = QM_TRY(pop_key(c));
  const std::uint32_t handle = pop_u32(c);
  return vm::Sys80_D3_RecordTableRemove(c.thread, handle, key);
}

BuiltinResult Sys80_D4_RecordTableFetch(BuiltinCall& c) {
  const std::int32_t index = pop_int(c.thread);
  // Popped as a plain integer and not with pop_key, because address 0 has a meaning of its own
  // here. The text is read only after all four pops, so an unreadable key still leaves the
  // arguments consumed.
  const std::uint32_t key_address = pop_u32(c);
  const std::uint32_t handle = pop_u32(c);
  const std::uint32_t destination = pop_u32(c);
  // Address 0 selects by index; any other address names the key's text.
  const VmValue key = key_address == 0 ? VmValue::Ptr(0) : VmValue::Str(QM_TRY(read_vm_string_sjis(c.thread, key_address)));
  // The index is passed even when a key text was given; the kind of the key value, pointer or
  // string, tells the service which of the two to use.
  return vm::Sys80_D4_RecordTableFetch(c.thread, destination, handle, key, index);
}

// --- Blob tables ---

BuiltinResult Sys81_D0_BlobTableOpen(BuiltinCall& c) {
  const std::uint32_t capacity = pop_u32(c);
  const std::uint32_t handle_address = pop_u32(c);
  return vm::Sys81_D0_BlobTableOpen(c.thread, handle_address, capacity);
}

BuiltinResult Sys81_D1_BlobTableClose(BuiltinCall& c) { return vm::Sys81_D1_BlobTableClose(c.thread, pop_u32(c)); }

BuiltinResult Sys81_D2_BlobTableStore(BuiltinCall& c) {
  const std::uint32_t size = pop_u32(c);
  const std::uint32_t source = pop_u32(c);
  // This is an index by value, while index_address below is a VM address. Both are uint32_t, so
  // the compiler cannot catch an exchange.
  const std::uint32_t requested_index = pop_u32(c);
  const std::uint32_t handle = pop_u32(c);
  const std::uint32_t index_address = pop_u32(c);
  return vm::Sys81_D2_BlobTableStore(c.thread, index_address, handle, requested_index, source, size);
}

BuiltinResult Sys81_D3_BlobTableRemove(BuiltinCall& c) {
  const std::uint32_t index = pop_u32(c);
  const std::uint32_t handle = pop_u32(c);
  return vm::Sys81_D3_BlobTableRemove(c.thread, handle, index);
}

BuiltinResult Sys81_D4_BlobTableFetch(BuiltinCall& c) {
  const std::uint32_t index = pop_u32(c);
  const std::uint32_t handle = pop_u32(c);
  const std::uint32_t size_address = pop_u32(c);
  const std::uint32_t destination = pop_u32(c);
  return vm::Sys81_D4_BlobTableFetch(c.thread, destination, size_address, handle, index);
}

BuiltinResult Sys81_D5_BlobTableEnumerate(BuiltinCall& c) {
  const std::uint32_t handle = pop_u32(c);
  const std::uint32_t count_address = pop_u32(c);
  const std::uint32_t pairs_address = pop_u32(c);
  return vm::Sys81_D5_BlobTableEnumerate(c.thread, pairs_address, count_address, handle);
}

// --- Sentence table (engine variants 1 and 2) ---

BuiltinResult Sys81_D8_LoadSentenceTable(BuiltinCall& c) {
  const std::uint32_t size = pop_u32(c);
  const std::uint32_t address = pop_u32(c);
  return vm::Sys81_D8_LoadSentenceTable(c.thread, address, size);
}

BuiltinResult Sys81_DA_LookupSentence(BuiltinCall& c) {
  // The key is the script's last argument and comes off before the section, yet the service takes
  // the section first. Both are strings, so only the order of these lines keeps them apart.
  const std::string key = QM_TRY(pop_text(c));
  const std::string section = QM_TRY(pop_text(c));
  const std::uint32_t destination = pop_u32(c);
  return vm::Sys81_DA_LookupSentence(c.thread, destination, section, key);
}

}  // namespace quillmere::vm::builtins
