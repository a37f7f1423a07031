// The scenario VM's speed per instruction on a loop of arithmetic and memory instructions, 2048 of them
// a run (the step budget ends each run; 256 runs a batch), beside the main VM's integer and memory loops
// in the same run, one pass of each between batches.
// Two levels: at WARN the per-instruction event is never formatted; at INFO a counting subscriber takes
// every one. A subscriber that only counts is installed in both, so the budget warning that ends each run
// costs its formatting but writes nothing.
// Counters: scenario_ns_per_instr, main_int_ns_per_instr, main_mem_ns_per_instr, and the ratios
// scenario / main (above 1 means the scenario VM is slower).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_runtime.hpp"
#include "bench/interp_loops.hpp"
#include "bench/thread_clock.hpp"
#include "platform/log/log.hpp"
#include "quillmere-app/scenario/src/scenario_vm.hpp"
#include "quillmere-script/src/compiled_script.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

using Clock = quillmere::bench::ThreadCpuClock;
using quillmere::script::fixtures::ScenarioWriter;
namespace log = quillmere::platform::log;

class CountingSubscriber : public log::Subscriber {
public:
  explicit CountingSubscriber(log::Level level) : level_(level) {}
  log::Level min_level() const override { return level_; }
  void on_event(const log::Event&) override { events.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> events{0};

private:
  log::Level level_;
};

// x = ((x + 3) * 5) & 0xFFFF with x in memory cell 16: 12 instructions a round, endless.
std::optional<quillmere::app::ScenarioProgram> scenario_loop() {
  ScenarioWriter w;
  auto loop = w.new_label();
  w.bind(loop);
  w.push_dword(16);
  w.op(0x08, {0});  // read_mem
  w.push_dword(3);
  w.op(0x20);  // add
  w.push_dword(5);
  w.op(0x22);  // mul
  w.push_dword(0xFFFF);
  w.op(0x25);  // and
  w.push_dword(16);
  w.op(0x0A, {0});  // write_mem
  w.jmp(loop);
  w.ret();
  w.append_tail(std::vector<std::uint8_t>(28, 0));
  auto script = quillmere::script::parse_compiled_script(w.build());
  if (!script) return std::nullopt;
  return quillmere::app::build_scenario_program(std::move(*script), {});
}

// One main VM thread running a benchmark loop, a full pass at a time.
class MainVmLoop {
public:
  explicit MainVmLoop(const quillmere::bench::Loop& loop)
      : thread_(quillmere::vm::init_vm_state(0x80000, 0x40000, 4096)),
        runtime_(quillmere::bench::BenchRuntime::Calls::Decline) {
    auto program = quillmere::assembler::assemble_program(std::string(".header 16\n") + loop.assembly, "bench._tp");
    if (!program) {
      error_ = program.error().text();
      return;
    }
    quillmere::vm::load_root_program(thread_,
                                     std::make_shared<const quillmere::script::TpProgram>(std::move(*program)));
  }
  [[nodiscard]] const std::string& error() const { return error_; }

  // One pass, timed; false when it did not end on its budget.
  bool pass() {
    const auto start = Clock::now();
    const auto result = quillmere::vm::run_scheduler_pass(thread_, runtime_, config_);
    ns += quillmere::bench::ns_between(start, Clock::now());
    steps += result.steps;
    return result.outcome == quillmere::vm::StepOutcome::QuantumExhausted;
  }
  double ns = 0;
  std::uint64_t steps = 0;

private:
  quillmere::vm::VmThread thread_;
  quillmere::bench::BenchRuntime runtime_;
  quillmere::vm::PassConfig config_;
  std::string error_;
};

constexpr int kRunsPerBatch = 256;

void BM_ScenarioVmLoop(benchmark::State& state) {
  const log::Level level = state.range(0) == 0 ? log::Level::Warn : log::Level::Info;
  auto program = scenario_loop();
  if (!program) {
    state.SkipWithError("the scenario loop did not build");
    return;
  }
  MainVmLoop integer(quillmere::bench::kIntegerLoop);
  MainVmLoop memory(quillmere::bench::kMemoryLoop);
  if (!integer.error().empty() || !memory.error().empty()) {
    state.SkipWithError("the main VM loops did not assemble");
    return;
  }
  auto counter = std::make_shared<CountingSubscriber>(level);
  const auto previous = log::set_subscriber(counter);
  double scenario_ns = 0;
  std::uint64_t scenario_steps = 0;
  for (auto _ : state) {
    // A batch of runs, so that the main VM's passes between batches do not leave every run starting on
    // cold caches.
    const auto start = Clock::now();
    for (int i = 0; i < kRunsPerBatch; ++i) {
      const auto run = quillmere::app::run_scenario_vm(*program, false);
      benchmark::DoNotOptimize(run);
    }
    scenario_ns += quillmere::bench::ns_between(start, Clock::now());
    scenario_steps += std::uint64_t{kRunsPerBatch} * quillmere::app::kScenarioStepBudget;
    if (!integer.pass() || !memory.pass()) {
      state.SkipWithError("a main VM pass did not end on its budget");
      break;
    }
  }
  log::set_subscriber(previous);
  const double per_scenario = scenario_ns / static_cast<double>(scenario_steps);
  const double per_integer = integer.ns / static_cast<double>(integer.steps);
  const double per_memory = memory.ns / static_cast<double>(memory.steps);
  state.counters["scenario_ns_per_instr"] = per_scenario;
  state.counters["main_int_ns_per_instr"] = per_integer;
  state.counters["main_mem_ns_per_instr"] = per_memory;
  state.counters["ratio_int"] = per_scenario / per_integer;
  state.counters["ratio_mem"] = per_scenario / per_memory;
  state.counters["events_per_run"] =
      static_cast<double>(counter->events.load()) / static_cast<double>(state.iterations() * kRunsPerBatch);
  state.SetLabel(level == log::Level::Warn ? "WARN" : "INFO, counting subscriber");
}
BENCHMARK(BM_ScenarioVmLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What starting playback of a script of about `range(0)` KiB costs on the engine thread: the parse and the
// VM's form of it, in one call. Lines of a message with its speaker, 36 bytes of code each.
void BM_ScenarioScriptStart(benchmark::State& state) {
  const std::size_t target = static_cast<std::size_t>(state.range(0)) * 1024;
  ScenarioWriter w;
  std::size_t lines = 0;
  while (lines * 36 < target) {
    w.push_string("speaker");
    w.push_string("a line of the story");
    w.op(0x3F, {2});  // nargs
    w.op(0x140);      // say
    w.push_dword(static_cast<std::int32_t>(lines++));
    w.op(0x3A);  // bool_zero
  }
  w.ret();
  w.append_tail(std::vector<std::uint8_t>(28, 0));
  const std::vector<std::uint8_t> bytes = w.build();
  for (auto _ : state) {
    auto script = quillmere::script::parse_compiled_script(bytes);
    if (!script) {
      state.SkipWithError("the script does not parse");
      return;
    }
    auto made = quillmere::app::make_scenario_script(std::move(*script));
    benchmark::DoNotOptimize(made);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ScenarioScriptStart)->Arg(512)->Arg(2048)->Arg(24 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
