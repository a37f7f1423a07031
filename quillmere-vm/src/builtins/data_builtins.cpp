// Calls whose result the engine family delivered through a suspended procedure: they do their work at
// once and leave the result to a job procedure that pushes it at the thread's next poll (or, for the
// exclusion section, install a real wait).

#include "platform/error.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/native/procedures.hpp"

namespace quillmere::vm::builtins {

void install_result_job(BuiltinCall& c, std::uint8_t job_index, std::int32_t output, std::uint32_t extra) {
  JobRequest job;
  job.outputs = {output, 0};
  job.extra = extra;
  job.output_count = 1;
  job.job_index = job_index;
  install_job_procedure(c.thread, c.number, c.group, job, false);
}

BuiltinResult Sys80_53_ArmNextBinaryAsync(BuiltinCall& c) {
  c.thread.async_binary_armed = true;
  return VmValue::None();
}

BuiltinResult Sys80_B4_WaitExclusionSection(BuiltinCall& c) {
  const auto priority = static_cast<std::uint32_t>(pop_int(c.thread));
  const std::string name = QM_TRY(pop_text(c));
  const auto waiter = static_cast<std::int32_t>(c.thread.thread_id);
  const auto [queued, section] = exclusion_enqueue(*c.thread.system80->lock(), name, waiter, priority);
  if (!queued) {
    install_result_job(c, kJobExclusion, static_cast<std::int32_t>(kExclusionMissing), kExclusionMissing);
    return VmValue::None();
  }
  CProcedure wait;
  wait.kind = 9;
  wait.id = c.number;
  wait.group = c.group;
  wait.owner = waiter + 1;
  wait.section = static_cast<std::int32_t>(section);
  wait.waiter = waiter;
  install_current_procedure(c.thread, std::move(wait), false);
  return VmValue::None();
}

}  // namespace quillmere::vm::builtins
