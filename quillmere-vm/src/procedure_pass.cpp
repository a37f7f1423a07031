#include "quillmere-vm/src/procedure_pass.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-vm/src/procedures.hpp"
#include "quillmere-vm/src/value_stack.hpp"

namespace quillmere::vm {

namespace {

constexpr std::uint8_t kRun = 255;
constexpr std::uint8_t kWaitingForInputOrTime = static_cast<std::uint8_t>(StepOutcome::WaitingForInputOrTime);
constexpr std::uint8_t kWaitingForTime = static_cast<std::uint8_t>(StepOutcome::WaitingForTime);
constexpr std::uint8_t kWaitingForProcedure = static_cast<std::uint8_t>(StepOutcome::WaitingForProcedure);

bool releases(const VmValue& first) {
  if (first.is_int()) return first.as_int() == 0;
  if (first.is_ptr()) return first.as_ptr() == 0;
  if (first.is_func()) return first.int_view() == 0;
  return true;
}

void completed(VmThread& thread, bool trace, std::string_view what) {
  if (trace || thread.trace_procedures)
    QM_DEBUG("quillmere_vm", "{} thread_id={} group=0x{:02X} id=0x{:02X}", what, thread.thread_id, thread.procedure.group,
             thread.procedure.id);
  (void)take_current_procedure(thread);
}

// Completion of this kind needs services of the runtime that are not built yet (input sampling, the
// window-message log, message windows, graph controls, the exclusion registry). The thread keeps waiting
// with the kind's outcome, and one warning per installed procedure names it, its call and the thread, so
// that a game frozen here can be diagnosed.
std::uint8_t completion_not_built(VmThread& thread, std::uint8_t outcome) {
  CProcedure& procedure = thread.procedure;
  if (!procedure.warned_unbuilt) {
    procedure.warned_unbuilt = 1;
    QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_vm",
                  ({"thread_id", fmt::format("{}", thread.thread_id)},
                   {"class", procedure_class_name(procedure).value_or("?")},
                   {"kind", fmt::format("{}", procedure.kind)},
                   {"call", fmt::format("0x{:02X}:0x{:02X} {}", procedure.group, procedure.id,
                                        script::catalogue_call_name(procedure.group, procedure.id))}),
                  "completion of this procedure is not built; the thread keeps waiting");
  }
  return outcome;
}

}  // namespace

DrainedCallbacks drain_procedure_callbacks(VmThread& thread) {
  DrainedCallbacks out;
  while (!thread.procedure_callbacks.empty()) {
    ProcedureCallback callback = std::move(thread.procedure_callbacks.front());
    thread.procedure_callbacks.pop_front();
    if (releases(callback[0])) {
      out.released = true;
      break;
    }
    out.returned.push_back(std::move(callback));
  }
  return out;
}

std::expected<std::uint8_t, VmError> poll_current_procedure(VmThread& thread, RuntimeHost& runtime, bool trace) {
  CProcedure& procedure = thread.procedure;
  switch (procedure.kind) {
    case -1: return kRun;
    case 2: {  // timed wait
      const bool released = drain_procedure_callbacks(thread).released || thread.system_wait_state == 0;
      if (!released && runtime.now_ms() < procedure.deadline) return kWaitingForTime;
      completed(thread, trace, "CProcWaitTiming completed");
      return kRun;
    }
    case 3: {  // timed wait with input
      const DrainedCallbacks drained = drain_procedure_callbacks(thread);
      bool interrupt = procedure.signalled != 0;
      for (const ProcedureCallback& callback : drained.returned)
        if (callback[0].int_view() == 1) interrupt = true;
      const bool released = drained.released || thread.system_wait_state == 0;
      const bool due = runtime.now_ms() >= procedure.deadline;
      // Input sampling and the scope unregistration of input waits are not built.
      if (procedure.input_flag != 0) return completion_not_built(thread, kWaitingForInputOrTime);
      if (!(released || interrupt || due)) return kWaitingForTime;
      push_value(thread, VmValue::Int(0));
      completed(thread, trace, "CProcWaitTimingEx completed");
      return kRun;
    }
    case 4: {  // window-message wait
      const bool released = drain_procedure_callbacks(thread).released || thread.system_wait_state == 0;
      if (!released) return completion_not_built(thread, kWaitingForProcedure);
      push_value(thread, VmValue::Int(-1));
      push_value(thread, VmValue::Int(-1));
      completed(thread, trace, "CProcWaitWndMsg completed");
      return kRun;
    }
    case 6:
      if (trace || thread.trace_procedures)
        QM_DEBUG("quillmere_vm", "CProcLoadSound completed load_result={}", procedure.extra);
      completed(thread, trace, "CProcLoadSound completed");
      return kRun;
    case 7:
      for (std::uint8_t i = 0; i < procedure.output_count && i < 2; ++i) push_value(thread, VmValue::Int(procedure.outputs[i]));
      completed(thread, trace, "host-completed target CProcedure published deferred outputs");
      return kRun;
    case 9: {  // exclusion wait
      const bool released = drain_procedure_callbacks(thread).released || thread.system_wait_state == 0;
      if (!released) return completion_not_built(thread, kWaitingForProcedure);
      push_value(thread, VmValue::Int(-1));
      completed(thread, trace, "CProcExclusion completed");
      return kRun;
    }
    case 10:
      // A suspending call whose procedure class is unknown: the thread stays suspended (its install
      // logged the call and the thread).
      return kWaitingForProcedure;
    case 0: case 1: case 5:  // message display
      return completion_not_built(thread, kWaitingForInputOrTime);
    default:  // named targets (8)
      return completion_not_built(thread, kWaitingForProcedure);
  }
}

}  // namespace quillmere::vm
