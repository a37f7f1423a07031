// Native calls through the full interpreter path: the opcode arm collects and converts the arguments,
// builds the NativeCall, offers it to the built-in calls and to a dispatcher that does nothing, merges
// the declared outputs, runs the audits and pushes the result. Reported as native calls per second; a
// second benchmark isolates the catalogue and ABI lookups that every call makes.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "quillmere-script/src/native_abi.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-script/src/native_remap.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "bench/bench_runtime.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/native/native_args.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

using namespace quillmere::vm;


// One native call per loop iteration, plus the pushes of its arguments, the drop of its result and the
// jump back.
void run_calls(benchmark::State& state, const std::string& body, int instructions_per_iteration) {
  auto program = quillmere::assembler::assemble_program(".header 16\nloop:\n" + body + "\njmp_rel loop", "bench._tp");
  if (!program) {
    state.SkipWithError(program.error().text().c_str());
    return;
  }
  VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
  load_root_program(thread, std::make_shared<const quillmere::script::TpProgram>(std::move(*program)));
  quillmere::bench::BenchRuntime runtime(quillmere::bench::BenchRuntime::Calls::AnswerZero);
  PassConfig config;  // a full quantum per pass
  std::uint64_t steps = 0;
  for (auto _ : state) {
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
    steps += result.steps;
    if (is_fatal_outcome(result.outcome)) {
      state.SkipWithError(step_outcome_name(result.outcome));
      return;
    }
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(steps) / instructions_per_iteration,
                                                 benchmark::Counter::kIsRate);
}

// Sys80_1E_SetMouseButtonMappingMode: one integer argument, one result.
void BM_NativeCallOneArgument(benchmark::State& state) { run_calls(state, "push_dword 16\nsys1 0x1E\ndrop", 4); }
// Sys80_1F_ConfigureCursorMotion: six integer arguments, no result.
void BM_NativeCallSixArguments(benchmark::State& state) {
  run_calls(state, "push_byte 0\npush_byte 0\npush_byte 0\npush_byte 0\npush_byte 0\npush_byte 0\nsys1 0x1F", 8);
}
// Sys80_28_CreateDirectory: a text argument converted in place from VM memory.
void BM_NativeCallTextArgument(benchmark::State& state) {
  run_calls(state, "push_dword 0x1000\nsys1 0x28\ndrop", 4);
}

// The lookups every call makes: renumbering, the known-call test, the ABI descriptor, the collection
// lists and the display name.
void BM_NativeCallCatalogueLookups(benchmark::State& state) {
  std::uint16_t number = 0;
  for (auto _ : state) {
    const auto id = quillmere::script::remap_native_for_variant(5, 0x80, number);
    benchmark::DoNotOptimize(quillmere::script::native_call_known(5, id.group, id.number));
    benchmark::DoNotOptimize(quillmere::script::native_abi_for_variant(5, id.group, id.number));
    benchmark::DoNotOptimize(collect_lists_for(id.group, id.number));
    benchmark::DoNotOptimize(quillmere::script::catalogue_call_name(id.group, id.number));
    number = static_cast<std::uint16_t>((number + 1) & 0xFF);
  }
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_NativeCallOneArgument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NativeCallSixArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NativeCallTextArgument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NativeCallCatalogueLookups);
