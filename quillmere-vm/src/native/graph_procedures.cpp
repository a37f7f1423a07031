// The procedures a forwarded graph call asks for through its `NativeCall`: the named target of an
// object control, a message display, and the movie-frame job that the arm flag of Sys80_53 reshapes.

#include <fmt/format.h>

#include "quillmere-vm/src/native/graph_call.hpp"
#include "quillmere-vm/src/native/procedure_pass.hpp"
#include "quillmere-vm/src/native/procedures.hpp"

namespace quillmere::vm {

namespace {

// Turns what a finished native call left in its `NativeCall` into waiting work or an immediate
// value. `apply_movie_arm_rule` settles the job request against the thread's one-shot arm flag and
// decides what the script receives. `install_requested_procedure` reads the control request
// instead: its tag selects an object-control record, a message-display record or nothing, and the
// finished record becomes the thread's current procedure. An unknown class or tag returns an error
// before anything is installed.
constexpr std::uint8_t kNoJob = 0xFF;
constexpr std::uint8_t kDecodeMovieJob = 12;  // DCProcDecodeTMV

// Kinds 0, 1 and 5 are the message displays CProcDspMsg, CProcDspMsgEx and CProcDspMsgExVE.
std::optional<std::uint8_t> display_variant_of(std::int32_t kind) {
  switch (kind) {
    case 0: return 0;
    case 1: return 1;
    case 5: return 2;
    default: return std::nullopt;
  }
}

// Adds in 64 bits and clamps, so a deadline near the end of the 32-bit clock cannot wrap into the
// past: now 0xFFFFFFF0 with delay 0x20 gives 0xFFFFFFFF, not 0x10. A negative delay counts as 0.
std::uint32_t saturating_deadline(std::uint32_t now, std::int32_t delay) {
  const std::uint64_t sum = std::uint64_t{now} + static_cast<std::uint32_t>(delay < 0 ? 0 : delay);
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

}  // namespace

VmValue apply_movie_arm_rule(VmThread& thread, NativeCall& call, VmValue result) {
  // Reading the flag also clears it, so one arming affects a single call whichever branch follows.
  const bool armed = std::exchange(thread.async_binary_armed, false);
  JobRequest& job = call.job_request;
  const bool requested = job.job_index != kNoJob;
  // The call's own job stays in place for the caller, and its immediate result is dropped.
  if (armed && requested) return VmValue::None();
  if (armed) {
    // Starts from a fresh request so that no output or extra word of an earlier one survives
    // beside the handle.
    job = JobRequest{};
    job.job_index = kDecodeMovieJob;
    job.outputs[0] = handle_of(result);
    job.output_count = 1;
    return VmValue::None();
  }
  if (!requested) return result;
  // Not armed: the answer is wanted now, so the job's value is the result and no procedure waits.
  const std::int32_t value = job.output_count == 0 ? static_cast<std::int32_t>(job.extra) : job.outputs[0];
  job.job_index = kNoJob;
  return VmValue::Int(value);
}

CProcedure message_display_procedure(const VmThread& thread, const NativeCall& call, std::uint32_t input_mask,
                                     std::uint32_t now) {
  const ControlRequest& request = call.control_request;
  const MessageProcedureParams& params = request.message;
  CProcedure record;
  record.kind = request.tag;
  // The fallback 0 is not reached through `install_requested_procedure`, which rejects tags
  // without a variant first.
  record.display_variant = display_variant_of(request.tag).value_or(0);
  record.id = call.number;
  record.group = call.group;
  record.owner = static_cast<std::int32_t>(thread.thread_id) + 1;
  MessageDisplayState& state = record.display;
  state.params = params;
  state.packed_input_scope = params.input_scope;
  state.input_class_mask = input_mask;
  state.hold = (params.flags & kMessageHoldFlag) != 0 ? 1 : 0;
  state.skip_option = (params.flags & kMessageInputCompletesFlag) != 0 ? 1 : 0;
  state.accept_all = params.caller_flag != 0 ? 1 : 0;
  // The flag alone is not enough: with a delay of 0 or less, no minimum display time is set.
  if ((params.flags & kMessageStartDelayFlag) != 0 && params.start_delay_ms > 0) {
    state.min_display = 1;
    state.min_display_deadline = saturating_deadline(now, params.start_delay_ms);
  }
  return record;
}

std::expected<void, VmError> install_requested_procedure(VmThread& thread, RuntimeHost& runtime, const NativeCall& call,
                                                         bool trace) {
  const ControlRequest& request = call.control_request;
  if (request.tag == -1) return {};
  if (request.tag == 2) {
    const auto info = procedure_class_for(call.number, call.group);
    if (!info)
      return std::unexpected(VmError::text(
          fmt::format("missing target CProcCtrlDspObj class for graph {:02X}:{:02X}", call.group, call.number)));
    CProcedure record;
    // The record's kind is 8, although the request's tag was 2.
    record.kind = 8;
    record.id = call.number;
    record.group = call.group;
    record.has_object = 1;
    record.object = request.object;
    record.has_control = 1;
    record.control = request.payload;
    record.name = std::string(info->class_name);
    record.owner = static_cast<std::int32_t>(thread.thread_id) + 1;
    install_current_procedure(thread, std::move(record), trace);
    return {};
  }
  if (!display_variant_of(request.tag))
    return std::unexpected(VmError::text(fmt::format(
        "graph {:02X}:{:02X} asked for procedure kind {}, which is neither an object control (2) nor a message "
        "display (0, 1, 5)",
        call.group, call.number, request.tag)));
  const std::uint32_t mask = thread.system81->lock()->message_input_mask;
  CProcedure record = message_display_procedure(thread, call, mask, read_thread_clock(thread, runtime));
  // Must come before the install, which moves `record` away.
  runtime.register_exact_input_scope(record.display.packed_input_scope);
  install_current_procedure(thread, std::move(record), trace);
  return {};
}

}  // namespace quillmere::vm
