// The built-ins of the save data: SDC encoding and decoding, the global config and data block, the
// global data file, configuration slots, read flags and resource names. Each pops its arguments (the
// script's last argument first) and hands them to its data service.

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/native/procedures.hpp"

namespace quillmere::vm::builtins {

namespace {

// The job procedures that hand the encoders' and the general decoder's length over at the next poll.
constexpr std::uint8_t kEncodeDataJob = 2;  // CProcEncodeData
constexpr std::uint8_t kDecodeDataJob = 4;  // DCProcDecodeData

BuiltinResult deliver_through_job(BuiltinCall& c, std::int32_t length, std::uint8_t job_index) {
  JobRequest job;
  job.outputs = {length, 0};
  job.output_count = 1;
  job.job_index = job_index;
  install_job_procedure(c.thread, c.number, c.group, job, false);
  return VmValue::None();
}

std::uint32_t pop_address(BuiltinCall& c) { return static_cast<std::uint32_t>(pop_int(c.thread)); }

using LengthService = std::expected<std::int32_t, VmError> (*)(VmThread&, std::uint32_t destination,
                                                               std::uint32_t source, std::int32_t length);

// Pops length, source and destination, runs the service and hands its length over through the job.
BuiltinResult run_job_service(BuiltinCall& c, LengthService service, std::uint8_t job_index) {
  const std::int32_t length = pop_int(c.thread);
  const std::uint32_t source = pop_address(c);
  const std::uint32_t destination = pop_address(c);
  const std::int32_t written = QM_TRY(service(c.thread, destination, source, length));
  return deliver_through_job(c, written, job_index);
}

}  // namespace

BuiltinResult Sys80_C0_EncodeData(BuiltinCall& c) { return run_job_service(c, encode_data_to_vm, kEncodeDataJob); }

BuiltinResult Sys80_C1_DecodeSdcBuffer(BuiltinCall& c) {
  const std::uint32_t source = pop_address(c);
  const std::uint32_t destination = pop_address(c);
  const std::int32_t n = QM_TRY(decode_sdc_to_vm_buffer(c.thread, source, destination));
  QM_DEBUG("quillmere_vm", "SdcDecodeRecords src=0x{:08X} dst=0x{:08X} n={}", source, destination, n);
  return VmValue::Int(n);
}

BuiltinResult Sys80_CF_DecodeData(BuiltinCall& c) { return run_job_service(c, decode_data_to_vm, kDecodeDataJob); }

}  // namespace quillmere::vm::builtins
