// Calls whose result the engine family delivered through a suspended procedure: they do their work at
// once and leave the result to a job procedure that pushes it at the thread's next poll (or, for the
// exclusion section, install a real wait).

#include <algorithm>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/data/resource_search.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/native/procedures.hpp"

namespace quillmere::vm::builtins {

// Queues one result word under the calling built-in's own number and group. A caller returns
// VmValue::None() after this, because the job supplies the value and pushing one here as well
// would give the script two.
void install_result_job(BuiltinCall& c, std::uint8_t job_index, std::int32_t output, std::uint32_t extra) {
  JobRequest job;
  job.outputs = {output, 0};
  job.extra = extra;
  job.output_count = 1;
  job.job_index = job_index;
  install_job_procedure(c.thread, c.number, c.group, job, false);
}

// The flag belongs to the thread and stays set until Sys81_30_ReadResourceBinary consumes it, so
// arming twice before a read counts once.
BuiltinResult Sys80_53_ArmNextBinaryAsync(BuiltinCall& c) {
  c.thread.async_binary_armed = true;
  return VmValue::None();
}

BuiltinResult Sys80_B4_WaitExclusionSection(BuiltinCall& c) {
  const auto priority = static_cast<std::uint32_t>(pop_int(c.thread));
  const std::string name = QM_TRY(pop_text(c));
  const auto waiter = static_cast<std::int32_t>(c.thread.thread_id);
  // The result of lock() serves this one statement, and queued and section are copies that outlive
  // it.
  const auto [queued, section] = exclusion_enqueue(*c.thread.system80->lock(), name, waiter, priority);
  // With no place in a queue there is nothing to wait for, so the script gets kExclusionMissing
  // through a job, at its next poll.
  if (!queued) {
    install_result_job(c, kJobExclusion, static_cast<std::int32_t>(kExclusionMissing), kExclusionMissing);
    return VmValue::None();
  }
  CProcedure wait;
  wait.kind = 9;
  wait.id = c.number;
  wait.group = c.group;
  // The owner is the thread id plus one while the waiter below is the plain id: thread 0 gives
  // owner 1 and waiter 0.
  wait.owner = waiter + 1;
  wait.section = static_cast<std::int32_t>(section);
  wait.waiter = waiter;
  install_current_procedure(c.thread, std::move(wait), false);
  return VmValue::None();
}

BuiltinResult Sys81_30_ReadResourceBinary(BuiltinCall& c) {
  const std::int32_t length = pop_int(c.thread);
  const std::int32_t offset = pop_int(c.thread);
  const std::string file = QM_TRY(pop_text(c));
  const std::string archive = QM_TRY(pop_optional_text(c)).value_or(std::string());
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  // Negative offsets and lengths become 0 before the cast, since -1 widened to 64 bits would ask
  // for 18446744073709551615 bytes.
  const ResourceReadResult read = QM_TRY(read_resource_to_buffer(
      c.thread, c.runtime, destination, archive, file, static_cast<std::uint64_t>(std::max(offset, 0)),
      static_cast<std::uint64_t>(std::max(length, 0))));
  if (platform::log::enabled(platform::log::Level::Debug)) {
    std::string head;
    // The dump needs 32 bytes actually read. A range that does not resolve just leaves the head
    // empty, so logging cannot fail the call.
    if (destination != 0 && read.count >= 32)
      if (const auto range = resolve_vm_range(c.thread, destination, 32))
        for (const std::uint8_t b : c.thread.memory.span().subspan(range->start, 32)) head += fmt::format("{:02X}", b);
    QM_LOG_FIELDS(platform::log::Level::Debug, "quillmere_vm",
                  ({"destination", fmt::format("0x{:08X}", destination)}, {"archive", archive}, {"file", file},
                   {"offset", std::to_string(offset)}, {"length", std::to_string(length)},
                   {"count", std::to_string(read.count)}, {"status", std::to_string(read.status)}, {"head", head}),
                  "Sys81_30_ReadResourceBinary completed");
  }
  // The read is already done on both paths. The flag only decides whether the status is pushed now
  // or by the job.
  if (!c.thread.async_binary_armed) return VmValue::Int(read.status);
  // One arming covers one read, so the flag is cleared here. A read that ends in a VmError has
  // returned earlier and leaves it set.
  c.thread.async_binary_armed = false;
  install_result_job(c, kJobReadBinary, read.status, static_cast<std::uint32_t>(read.status));
  return VmValue::None();
}

}  // namespace quillmere::vm::builtins
