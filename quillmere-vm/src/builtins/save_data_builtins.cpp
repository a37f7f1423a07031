// The built-ins of the save data: SDC encoding and decoding, the global config and data block, the
// global data file, configuration slots, read flags and resource names. Each pops its arguments (the
// script's last argument first) and hands them to its data service.

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/data/read_flags.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/data/user_data.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/native/procedures.hpp"

namespace quillmere::vm::builtins {

namespace {

// The job procedures that hand the encoders' and the general decoder's length over at the next poll.
constexpr std::uint8_t kEncodeDataJob = 2;  // CProcEncodeData
// The value 3 between the two is the one the struct array encoder in record_builtins.cpp passes
// for its job.
constexpr std::uint8_t kDecodeDataJob = 4;  // DCProcDecodeData

// Gives the script its length through a job procedure and not as a return value. The caller must
// have done its work already, as only the finished number travels in the request.
BuiltinResult deliver_through_job(BuiltinCall& c, std::int32_t length, std::uint8_t job_index) {
  JobRequest job;
  job.outputs = {length, 0};
  // Only the first entry of outputs counts; the 0 beside it is filler.
  job.output_count = 1;
  job.job_index = job_index;
  install_job_procedure(c.thread, c.number, c.group, job, false);
  // No value here, because the job supplies the result and a second one would unbalance the
  // script's stack.
  return VmValue::None();
}

// Also used for lengths, offsets, bit numbers and counts that a service takes as unsigned. A
// negative script value is not refused but becomes a large one, -1 turning into 0xFFFFFFFF.
std::uint32_t pop_save_address(BuiltinCall& c) { return static_cast<std::uint32_t>(pop_int(c.thread)); }

using LengthService = std::expected<std::int32_t, VmError> (*)(VmThread&, std::uint32_t destination,
                                                               std::uint32_t source, std::int32_t length);

// Pops length, source and destination, runs the service and hands its length over through the job.
BuiltinResult run_job_service(BuiltinCall& c, LengthService service, std::uint8_t job_index) {
  const std::int32_t length = pop_int(c.thread);
  const std::uint32_t source = pop_save_address(c);
  const std::uint32_t destination = pop_save_address(c);
  // The service takes its arguments in the script's order, destination first. An error returns
  // from here, so no job is installed for a failed run.
  const std::int32_t written = QM_TRY(service(c.thread, destination, source, length));
  return deliver_through_job(c, written, job_index);
}

}  // namespace

BuiltinResult Sys80_C0_EncodeData(BuiltinCall& c) { return run_job_service(c, encode_data_to_vm, kEncodeDataJob); }

// Takes no length argument and returns its count directly, without a job. The service wants source
// before destination, the opposite of the LengthService functions, and both are uint32_t, so the
// compiler would not notice an exchange.
BuiltinResult Sys80_C1_DecodeSdcBuffer(BuiltinCall& c) {
  const std::uint32_t source = pop_save_address(c);
  const std::uint32_t destination = pop_save_address(c);
  const std::int32_t n = QM_TRY(decode_sdc_to_vm_buffer(c.thread, source, destination));
  QM_DEBUG("quillmere_vm", "SdcDecodeRecords src=0x{:08X} dst=0x{:08X} n={}", source, destination, n);
  return VmValue::Int(n);
}

BuiltinResult Sys80_CF_DecodeData(BuiltinCall& c) { return run_job_service(c, decode_data_to_vm, kDecodeDataJob); }

// --- Global config and global data block ---

BuiltinResult Sys80_70_AllocateGlobalConfig(BuiltinCall& c) {
  // Failure travels as an error and never as a 0 result; a script that gets an answer gets 1.
  QM_TRY(allocate_global_config(c.thread, pop_int(c.thread)));
  return VmValue::Int(1);
}

BuiltinResult Sys80_71_ClearGlobalConfig(BuiltinCall& c) {
  clear_global_config(c.thread);
  return VmValue::None();
}

// The write and the read below differ in argument order, as each script call starts with its
// target: offset, buffer, length here, and buffer, offset, length for the read. Copying the pops
// from one to the other would exchange the offset and the address.
BuiltinResult Sys80_82_WriteGlobalDataBlock(BuiltinCall& c) {
  const std::uint32_t length = pop_save_address(c);
  const std::uint32_t buffer = pop_save_address(c);
  const std::uint32_t offset = pop_save_address(c);
  QM_TRY(write_global_data_block(c.thread, offset, buffer, length));
  return VmValue::None();
}

BuiltinResult Sys80_83_ReadGlobalDataBlock(BuiltinCall& c) {
  const std::uint32_t length = pop_save_address(c);
  const std::uint32_t offset = pop_save_address(c);
  const std::uint32_t buffer = pop_save_address(c);
  QM_TRY(read_global_data_block(c.thread, buffer, offset, length));
  return VmValue::None();
}

// --- Configuration slots ---

BuiltinResult Sys80_74_SetSaveDataIntegrity(BuiltinCall& c) {
  // Only stores the key on the thread; nothing already saved is touched by this call.
  c.thread.save_integrity_key = static_cast<std::uint32_t>(pop_int(c.thread));
  return VmValue::None();
}

BuiltinResult Sys80_78_SaveConfigSlot(BuiltinCall& c) {
  // Taken as raw bytes, where the names further down are popped as std::string.
  const std::vector<std::uint8_t> label = QM_TRY(pop_text_arg(c.thread));
  const std::int32_t slot = pop_int(c.thread);
  // An error from the service still ends the call; only an ordinary outcome is dropped.
  QM_TRY(save_config_slot(c.thread, c.runtime, slot, label));
  return VmValue::None();  // whatever the write did: a result would unbalance the script's stack
}

BuiltinResult Sys80_79_LoadConfigSlot(BuiltinCall& c) {
  return VmValue::Int(QM_TRY(load_config_slot(c.thread, c.runtime, pop_int(c.thread))));
}

BuiltinResult Sys80_7A_ReadConfigSlotHeader(BuiltinCall& c) {
  const std::int32_t slot = pop_int(c.thread);
  const std::uint32_t destination = pop_save_address(c);
  return VmValue::Int(QM_TRY(read_config_slot_header(c.thread, c.runtime, slot, destination)));
}

BuiltinResult Sys80_7B_ValidateConfigSlot(BuiltinCall& c) {
  // The service's number goes to the script as it is; this wrapper has no error path of its own.
  return VmValue::Int(validate_config_slot(c.thread, c.runtime, pop_int(c.thread)));
}

// --- The global data file ---

BuiltinResult Sys80_80_LoadGlobalUserData(BuiltinCall& c) {
  const GlobalDataLoad load = QM_TRY(load_global_user_data(c.thread, c.runtime));
  // Three results leave this call: x and y are pushed by hand and the status follows as the return
  // value, so the script takes the status first, then y, then x. A load that ends in an error
  // returns before either push.
  push_int(c.thread, load.x);
  push_int(c.thread, load.y);
  return VmValue::Int(load.status);
}

BuiltinResult Sys80_81_SaveGlobalUserData(BuiltinCall& c) {
  return VmValue::Int(save_global_user_data(c.thread, c.runtime));
}

// --- Resource names and read flags ---

BuiltinResult Sys80_84_InternResourceName(BuiltinCall& c) {
  // The answer is 1 whether or not the name was there before; Sys80_85 is the call that asks.
  intern_resource_name(c.thread, QM_TRY(pop_text(c)));
  return VmValue::Int(1);
}

BuiltinResult Sys80_85_ResourceNameExists(BuiltinCall& c) {
  const std::string name = QM_TRY(pop_text(c));
  return VmValue::Int(resource_name_exists(c.thread, name) ? 1 : 0);
}

BuiltinResult Sys80_88_CreateOrResizeReadFlagTable(BuiltinCall& c) {
  const std::int32_t bits = pop_int(c.thread);
  const std::string name = QM_TRY(pop_text(c));
  return VmValue::Int(create_or_resize_read_flag_table(c.thread, name, bits));
}

BuiltinResult Sys80_89_SetReadFlagBit(BuiltinCall& c) {
  const std::int32_t enabled = pop_int(c.thread);
  const std::int32_t bit = pop_int(c.thread);
  const std::string name = QM_TRY(pop_text(c));
  // The service takes the bit before the enabled value, the reverse of the pops; both are int32_t,
  // so an exchange would compile.
  return VmValue::Int(set_read_flag_bit(c.thread, name, bit, enabled));
}

BuiltinResult Sys80_8A_SetReadFlagRange(BuiltinCall& c) {
  const std::uint32_t count = pop_save_address(c);
  const std::int32_t enabled = pop_int(c.thread);
  // Start and count are unsigned here, while Sys80_89 passes its single bit number signed.
  const std::uint32_t start = pop_save_address(c);
  const std::string name = QM_TRY(pop_text(c));
  return VmValue::Int(set_read_flag_range(c.thread, name, start, enabled, count));
}

BuiltinResult Sys80_8B_QueryReadFlagBit(BuiltinCall& c) {
  const std::uint32_t bit = pop_save_address(c);
  const std::string name = QM_TRY(pop_text(c));
  // The script's first argument is an address passed on to the service; the service's integer
  // result is returned separately.
  const std::uint32_t output = pop_save_address(c);
  return VmValue::Int(QM_TRY(query_read_flag_bit(c.thread, name, bit, output)));
}

}  // namespace quillmere::vm::builtins
