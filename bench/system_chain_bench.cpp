// System calls down the VM's chain: a built-in the VM answers itself (Sys80_FE_InstallerFeatureAvailable,
// no argument) and a wait native (Sys80_58_SetThreadTimer, one argument), each beside a call of the same
// shape that nothing in the VM answers and that is forwarded to a dispatcher doing nothing
// (Sys80_0E, no argument, one result). All three run in the same benchmark so that the ratios compare
// like with like. The counters also give the heap allocations per built-in call beyond those of a loop
// that makes no call (a pass allocates its result record).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/allocation_count.hpp"
#include "bench/bench_runtime.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

using namespace quillmere::vm;

struct ChainLoop {
  VmThread thread;
  std::uint64_t steps = 0;
  double seconds = 0;
  std::uint64_t allocations = 0;
};

std::unique_ptr<ChainLoop> make_loop(const std::string& body) {
  auto program = quillmere::assembler::assemble_program(".header 16\nloop:\n" + body + "\njmp_rel loop", "bench._tp");
  if (!program) return nullptr;
  auto loop = std::make_unique<ChainLoop>(ChainLoop{init_vm_state(0x80000, 0x40000, 4096)});
  load_root_program(loop->thread, std::make_shared<const quillmere::script::TpProgram>(std::move(*program)));
  return loop;
}

// One full pass of the loop; false when the thread stopped.
bool run_pass(ChainLoop& loop, RuntimeHost& runtime, const PassConfig& config) {
  const std::uint64_t allocations = quillmere::bench::allocation_count();
  const auto start = std::chrono::steady_clock::now();
  const SchedulerPassResult result = run_scheduler_pass(loop.thread, runtime, config);
  loop.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  loop.allocations += quillmere::bench::allocation_count() - allocations;
  loop.steps += result.steps;
  return !is_fatal_outcome(result.outcome);
}

void BM_SystemChainBuiltinAndWaitVsForwarded(benchmark::State& state) {
  // Each loop is its call, the stack work around it and the jump back: three instructions per call.
  auto builtin = make_loop("sys1 0xFE\ndrop");
  auto wait = make_loop("push_byte 16\nsys1 0x58");
  auto forwarded = make_loop("sys1 0x0E\ndrop");
  auto baseline = make_loop("push_byte 0\ndrop");
  if (!builtin || !wait || !forwarded || !baseline) {
    state.SkipWithError("a benchmark program did not assemble");
    return;
  }
  quillmere::bench::BenchRuntime runtime(quillmere::bench::BenchRuntime::Calls::AnswerZero);
  const PassConfig config;  // a full quantum per pass
  // Warm the dispatch counters and caches so that first-call allocations are not counted.
  for (ChainLoop* loop : {builtin.get(), wait.get(), forwarded.get(), baseline.get()}) {
    (void)run_pass(*loop, runtime, config);
    *loop = ChainLoop{std::move(loop->thread)};
  }
  for (auto _ : state) {
    for (ChainLoop* loop : {builtin.get(), wait.get(), forwarded.get(), baseline.get()}) {
      if (!run_pass(*loop, runtime, config)) {
        state.SkipWithError("a benchmark thread stopped");
        return;
      }
    }
  }
  const auto ns_per_call = [](const ChainLoop& loop) { return loop.seconds * 1e9 / (static_cast<double>(loop.steps) / 3); };
  state.counters["builtin_ns"] = ns_per_call(*builtin);
  state.counters["wait_ns"] = ns_per_call(*wait);
  state.counters["forwarded_ns"] = ns_per_call(*forwarded);
  state.counters["builtin/forwarded"] = ns_per_call(*builtin) / ns_per_call(*forwarded);
  state.counters["wait/forwarded"] = ns_per_call(*wait) / ns_per_call(*forwarded);
  const double extra = static_cast<double>(builtin->allocations) - static_cast<double>(baseline->allocations);
  state.counters["builtin_allocs_per_call"] = extra / (static_cast<double>(builtin->steps) / 3);
}

}  // namespace

BENCHMARK(BM_SystemChainBuiltinAndWaitVsForwarded)->Unit(benchmark::kMillisecond);
