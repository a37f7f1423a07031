// Random numbers (the Microsoft C runtime's `rand`, step for step, on the runtime's one state word that
// the particle effects share), the thread clock, a nanosecond counter, the local time and the frame-time
// profiler's switch and metrics.

#include <limits>

#include "platform/error.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/native/procedure_pass.hpp"
#include "quillmere-vm/src/native/random_sequence.hpp"

namespace quillmere::vm::builtins {

namespace {

// The write of a 64-bit value as two dwords, low word first.
std::expected<void, VmError> write_u64(VmThread& thread, std::uint32_t address, std::uint64_t value) {
  QM_TRY(write_vm_int(thread, address, 2, static_cast<std::uint32_t>(value)));
  return write_vm_int(thread, address + 4, 2, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace

BuiltinResult Sys80_00_Srand(BuiltinCall& c) {
  const auto seed = static_cast<std::uint32_t>(pop_int(c.thread));
  c.runtime.random_state_word() = seed;
  c.thread.random_seed = seed;
  return VmValue::None();
}

BuiltinResult Sys80_01_Rand(BuiltinCall& c) {
  return VmValue::Int(static_cast<std::int32_t>(rand_step(c.runtime.random_state_word())));
}

BuiltinResult Sys80_02_RandMax(BuiltinCall& c) {
  const std::int32_t n = pop_int(c.thread);
  if (n < 1) return VmValue::Int(0);
  std::uint32_t& state = c.runtime.random_state_word();
  const std::uint32_t r1 = rand_step(state);
  const std::uint32_t r2 = rand_step(state);
  const std::uint32_t r3 = rand_step(state);
  const std::uint32_t value = (r1 << 16) ^ (r2 << 8) ^ r3;
  return VmValue::Int(static_cast<std::int32_t>(value % static_cast<std::uint32_t>(n)));
}

BuiltinResult Sys80_04_GetEngineTick(BuiltinCall& c) {
  return VmValue::Int(static_cast<std::int32_t>(read_thread_clock(c.thread, c.runtime)));
}

BuiltinResult Sys80_05_QueryPerformanceCounterNs(BuiltinCall& c) {
  const auto address = static_cast<std::uint32_t>(pop_int(c.thread));
  std::uint64_t ns = 0;
  if (const auto monotonic = c.runtime.monotonic_ns()) {
    ns = *monotonic;
  } else {
    // A replayed run counts in the thread's own milliseconds, so the answer is the same every replay.
    (void)read_thread_clock(c.thread, c.runtime);
    const std::uint64_t ms = static_cast<std::uint64_t>(c.thread.clock_base) + c.thread.clock_elapsed_ms;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    ns = ms > kMax / 1'000'000 ? kMax : ms * 1'000'000;
  }
  QM_TRY(write_u64(c.thread, address, ns));
  return VmValue::Int(1);
}

BuiltinResult Sys80_06_SetPerformanceProfiling(BuiltinCall& c) {
  c.runtime.set_performance_profiling(pop_int(c.thread));
  return VmValue::None();
}

BuiltinResult Sys80_07_ReadPerformanceMetric(BuiltinCall& c) {
  const std::int32_t metric = pop_int(c.thread);
  const auto address = static_cast<std::uint32_t>(pop_int(c.thread));
  const std::int32_t value = c.runtime.performance_metric(metric);
  QM_TRY(write_vm_int(c.thread, address, 2, static_cast<std::uint32_t>(value)));
  return VmValue::None();
}

BuiltinResult Sys80_09_QueryPresentationState(BuiltinCall& c) {
  return VmValue::Int(static_cast<std::int32_t>(c.runtime.runtime_state.presentation_timestamp));
}

BuiltinResult Sys80_0C_GetLocalTime(BuiltinCall& c) {
  const auto address = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto bytes = system_time_bytes(c.runtime.local_time());
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    QM_TRY(write_vm_int(c.thread, address + static_cast<std::uint32_t>(i), 1,
                        static_cast<std::uint32_t>(bytes[i] | bytes[i + 1] << 8)));
  return VmValue::None();
}

}  // namespace quillmere::vm::builtins
