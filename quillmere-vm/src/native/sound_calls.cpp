// The sound arm (opcode 0xA0). Three calls read or write VM memory and are served here; every other call
// goes to the runtime's sound dispatcher. A load that finishes later asks, through the call's job
// request, for a job procedure; it is installed and polled at once, so a load that is already published
// lets the thread run on in the same pass.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-script/src/native_remap.hpp"
#include "quillmere-vm/src/diagnostics/thread_diagnostics.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/native/native_arm.hpp"
#include "quillmere-vm/src/native/native_args.hpp"
#include "quillmere-vm/src/native/native_audit.hpp"
#include "quillmere-vm/src/native/procedure_pass.hpp"
#include "quillmere-vm/src/native/procedures.hpp"

namespace quillmere::vm {

namespace {

constexpr std::uint32_t kMemoryBlockHeader = 64;
constexpr std::uint32_t kMemoryBlockMax = 0x4000000;
constexpr std::uint8_t kRegisterSoundJob = 1;  // "DCProcRgstrSound"

std::expected<void, VmError> install_and_poll_job(const NativeArmContext& c, std::uint16_t number, std::uint8_t group,
                                                  const JobRequest& job) {
  install_job_procedure(c.thread, number, group, job, c.events);
  (void)QM_TRY(poll_current_procedure(c.thread, c.runtime, c.events));
  return {};
}

// SoundA0_15_QueryBgmState: status, with the play position written at the output.
std::expected<VmValue, VmError> query_bgm_state(const NativeArmContext& c) {
  const auto output = static_cast<std::uint32_t>(pop_int(c.thread));
  const std::int32_t channel = pop_int(c.thread);
  BgmState state;
  if (channel >= 0 && channel <= 15) state = c.runtime.bgm_state(channel);
  if (output != 0) QM_TRY(write_vm_int(c.thread, output, 2, static_cast<std::uint32_t>(state.position)));
  return VmValue::Int(state.status);
}

// SoundA0_86_QueryCdMode: 1 with the mode word written when the CD audio is open, else 0.
std::expected<VmValue, VmError> query_cd_mode(const NativeArmContext& c) {
  const auto output = static_cast<std::uint32_t>(pop_int(c.thread));
  if (!c.runtime.cd_audio_open) return VmValue::Int(0);
  if (output != 0) QM_TRY(write_vm_int(c.thread, output, 2, static_cast<std::uint32_t>(c.runtime.cd_mode)));
  return VmValue::Int(1);
}

// SoundA0_28_RegisterSeMemory: a sound effect from a memory block whose header gives its length; the
// result reaches the script through the job procedure.
std::expected<VmValue, VmError> register_se_memory(const NativeArmContext& c, std::uint16_t number) {
  VmThread& thread = c.thread;
  const std::int32_t rate = pop_int(thread);
  const std::int32_t gain = pop_int(thread);
  const std::int32_t start_parameter = pop_int(thread);
  const auto source = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t channel = pop_int(thread);

  const MemoryRange header = QM_TRY(resolve_vm_range(thread, source, kMemoryBlockHeader));
  const std::uint8_t* h = thread.memory.data() + header.start;
  const std::uint32_t a = platform::load_le<std::uint32_t>(h);
  const std::uint32_t b = platform::load_le<std::uint32_t>(h + 8);
  if (a > std::numeric_limits<std::uint32_t>::max() - b)
    return std::unexpected(VmError::text("SoundA0:28 memory block length overflow"));
  const std::uint32_t length = a + b;
  if (length < kMemoryBlockHeader || length > kMemoryBlockMax)
    return std::unexpected(VmError::text(fmt::format("SoundA0:28 invalid memory block length {}", length)));
  const MemoryRange block = QM_TRY(resolve_vm_range(thread, source, length));
  note_vm_work(thread, length);
  const bool registered = c.runtime.register_memory_se(
      channel, std::span<const std::uint8_t>(thread.memory.data() + block.start, length), start_parameter,
      static_cast<double>(gain) / 65536.0, static_cast<double>(rate) / 65536.0);

  JobRequest job;
  job.extra = registered ? 0 : 1;
  job.job_index = kRegisterSoundJob;
  QM_TRY(install_and_poll_job(c, number, 0xA0, job));
  return VmValue::None();
}

}  // namespace

ArmResult execute_sound_call(const NativeArmContext& c, const script::TpInstruction& instruction) {
  VmThread& thread = c.thread;
  const script::NativeCallId id = script::remap_native_for_variant(thread.engine_variant, 0xA0, encoding_byte(instruction, 1));
  const std::uint8_t group = id.group;
  const std::uint16_t number = id.number;
  count_native_call(thread, DispatchSource::Snd, group, number);
  c.runtime.note_native_call(number, group);
  if (sound_call_trace_enabled()) trace_sound_callsite(c, instruction, group, number);
  QM_TRY(strict_gate(c, DispatchSource::Snd, script::is_catalogued_call(group, number), group, number));
  QM_TRY(convert_sound_string_args(thread, group, number));

  VmValue result;
  std::size_t unconsumed = 0;
  bool job_installed = false;
  if (group == 0xA0 && number == 0x15) {
    result = QM_TRY(query_bgm_state(c));
  } else if (group == 0xA0 && number == 0x86) {
    result = QM_TRY(query_cd_mode(c));
  } else if (group == 0xA0 && number == 0x28) {
    result = QM_TRY(register_se_memory(c, number));
    job_installed = true;
  } else {
    NativeCall call = QM_TRY(collect_native_call_args(thread, number, group));
    const Answer answer = QM_TRY(take_answer(c.runtime, call, c.runtime.dispatch_sound_group(call)));
    result = answer.result;
    unconsumed = call.args.size();
    if (call.job_request.job_index != 0xFF) {
      QM_TRY(install_and_poll_job(c, call.number, call.group, call.job_request));
      job_installed = true;
    }
  }

  QM_TRY(audit_unconsumed_args(thread, "sound", group, number, unconsumed, c.program_index, c.strict));
  if (!job_installed) install_target_procedure(thread, number, group, c.events);
  QM_TRY(unhandled_check(c, DispatchSource::Snd, group, number));
  return finish(c, "sound", group, number, std::move(result));
}

}  // namespace quillmere::vm
