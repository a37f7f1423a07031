// A root pass that gives 16 asynchronous programs their slices (64 KiB of code and 16 KiB of window-1
// data each, 100 instructions per slice), beside the root running the same 1,600 instructions alone in
// the same run. The difference is the cost of the slices: moving the shared state in and out and
// swapping each program's local window. Counters: async_us_per_pass, alone_us_per_pass and ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_runtime.hpp"
#include "platform/log/log.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/threads/async_program.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

using namespace quillmere::vm;

constexpr int kPrograms = 16;
constexpr std::uint64_t kSliceSteps = 100;
constexpr std::size_t kCodeBytes = 64 * 1024;
constexpr std::size_t kWindowBytes = 16 * 1024;
constexpr const char* kLoop = "push_dword 0\nloop:\nadd_imm 3\nmul_imm 5\npush_dword 0xFFFF\nand\njmp_rel loop\n";

// The loop, padded to `code_bytes` with a last non-zero byte so that the whole image is the used part.
ProgramRef program_of(std::size_t code_bytes, std::string name) {
  auto program = quillmere::assembler::assemble_program(
      ".header 16\n" + std::string(kLoop) + ".zero " + std::to_string(code_bytes - 32) + "\nret", std::move(name));
  if (!program) return nullptr;
  return std::make_shared<const quillmere::script::TpProgram>(std::move(*program));
}

double microseconds_per_pass(VmThread& thread, quillmere::bench::BenchRuntime& runtime, const PassConfig& config,
                             int passes) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < passes; ++i) benchmark::DoNotOptimize(run_scheduler_pass(thread, runtime, config).steps);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / passes;
}

void BM_AsyncProgramPass(benchmark::State& state) {
  // Every slice ends on the step budget, which warns; the warnings are not what is measured.
  const auto quiet = quillmere::platform::log::set_subscriber(
      quillmere::platform::log::make_stderr_subscriber(quillmere::platform::log::Level::Error));
  quillmere::bench::BenchRuntime runtime(quillmere::bench::BenchRuntime::Calls::Decline);
  const ProgramRef root_program = program_of(0x1000, "root._tp");
  const ProgramRef async_program = program_of(kCodeBytes, "async._tp");
  if (!root_program || !async_program) {
    state.SkipWithError("the benchmark programs do not assemble");
    return;
  }

  // The root waits for the host, so a pass only runs the slices.
  VmThread root = init_vm_state(0x80000, 0x40000, 4096);
  load_root_program(root, root_program);
  root.host_wait = -1;
  for (int i = 0; i < kPrograms; ++i) {
    if (!create_async_program(root, VmValue::Program(async_program), {}, false, 0, false)) {
      state.SkipWithError("no asynchronous program");
      return;
    }
    LocalWindow& window = *root.task_list.back().thread->local_window;
    window.bytes.insert(window.bytes.begin(), kWindowBytes, std::uint8_t{0x5A});
    window.first_half_len = kWindowBytes;
  }
  PassConfig slice_config;
  slice_config.max_steps = kSliceSteps;

  std::uint64_t steps = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const SchedulerPassResult result = run_scheduler_pass(root, runtime, slice_config);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(result.steps);
    if (root.task_list.size() != kPrograms || result.outcome != StepOutcome::WaitingForHost) {
      state.SkipWithError("a program stopped");
      return;
    }
    steps += kPrograms * kSliceSteps;
  }

  // The same instructions on the root alone.
  VmThread alone = init_vm_state(0x80000, 0x40000, 4096);
  load_root_program(alone, root_program);
  PassConfig alone_config;
  alone_config.max_steps = kPrograms * kSliceSteps;
  const double alone_us = microseconds_per_pass(alone, runtime, alone_config, 2000);

  const double async_us = seconds * 1e6 / static_cast<double>(state.iterations());
  state.counters["async_us_per_pass"] = async_us;
  state.counters["alone_us_per_pass"] = alone_us;
  state.counters["ratio"] = async_us / alone_us;
  state.counters["instructions"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
  quillmere::platform::log::set_subscriber(quiet);
}

BENCHMARK(BM_AsyncProgramPass)->Unit(benchmark::kMicrosecond);

}  // namespace
