// The interpreter's speed per instruction on three loops (integer arithmetic, compare-and-branch,
// memory load/store), each beside a Lua 5.4 loop doing the same work per iteration in the same run.
// Lua runs as a subprocess (lua5.4) that times its own loop with os.clock, so its start-up is not
// counted. Counters: vm_ns_per_instr, vm_ns_per_iter, lua_ns_per_iter and ratio (VM / Lua per
// iteration; below 1 means the VM is faster).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "quillmere-script/src/tp_program.hpp"
#include "bench/bench_runtime.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

using namespace quillmere::vm;


// Nanoseconds per iteration of a Lua loop body run `iterations` times; nothing when lua5.4 is missing.
std::optional<double> lua_ns_per_iteration(const std::string& setup, const std::string& body, long iterations) {
  const std::string script = setup + " local t = os.clock() for i = 1, " + std::to_string(iterations) + " do " + body +
                             " end io.write(string.format('%.17g', (os.clock() - t) * 1e9 / " +
                             std::to_string(iterations) + "))";
  const std::string command = "lua5.4 -e \"" + script + "\" 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  char buffer[64] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  if (pclose(pipe) != 0 || n == 0) return std::nullopt;
  return std::strtod(buffer, nullptr);
}

struct Loop {
  const char* assembly;       // an endless loop; the pass budget ends each pass
  int instructions_per_iteration;
  const char* lua_setup;
  const char* lua_body;       // the same work per iteration
};

// x = ((x + 3) * 5) & 0xFFFF
constexpr Loop kIntegerLoop = {
    "push_dword 0\nloop:\nadd_imm 3\nmul_imm 5\npush_dword 0xFFFF\nand\njmp_rel loop",
    5, "local x = 0", "x = ((x + 3) * 5) & 0xFFFF"};
// two compares that branch, as `if 7 == 7 then if 3 < 4 then ... end end`
constexpr Loop kBranchLoop = {
    "loop:\npush_dword 7\ncmp_jmp_imm 0x80, next, 7\nret\nnext:\npush_dword 3\npush_dword 4\ncmp_jmp 0x82, loop\nret",
    5, "local a, b, c, n = 7, 3, 4, 0", "if a == 7 then if b < c then n = n + 1 end end"};
// m[1] = m[1] + 1 through memory
constexpr Loop kMemoryLoop = {
    "loop:\npush_dword 0x1000\npush_dword 0x1000\nload 2\nop_store_imm 0x80, 1\njmp_rel loop",
    5, "local m = {0}", "m[1] = m[1] + 1"};

void run_loop(benchmark::State& state, const Loop& loop) {
  auto program = quillmere::assembler::assemble_program(std::string(".header 16\n") + loop.assembly, "bench._tp");
  if (!program) {
    state.SkipWithError(program.error().text().c_str());
    return;
  }
  VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
  load_root_program(thread, std::make_shared<const quillmere::script::TpProgram>(std::move(*program)));
  quillmere::bench::BenchRuntime runtime(quillmere::bench::BenchRuntime::Calls::Decline);
  PassConfig config;  // a full quantum per pass
  std::uint64_t steps = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    steps += result.steps;
    if (result.outcome != StepOutcome::QuantumExhausted) {
      state.SkipWithError(step_outcome_name(result.outcome));
      return;
    }
  }
  const double vm_ns_per_instr = seconds * 1e9 / static_cast<double>(steps);
  const double vm_ns_per_iter = vm_ns_per_instr * loop.instructions_per_iteration;
  state.counters["vm_ns_per_instr"] = vm_ns_per_instr;
  state.counters["vm_ns_per_iter"] = vm_ns_per_iter;
  if (auto lua = lua_ns_per_iteration(loop.lua_setup, loop.lua_body, 20'000'000)) {
    state.counters["lua_ns_per_iter"] = *lua;
    state.counters["ratio"] = vm_ns_per_iter / *lua;
  }
}

void BM_InterpIntegerLoop(benchmark::State& state) { run_loop(state, kIntegerLoop); }
void BM_InterpBranchLoop(benchmark::State& state) { run_loop(state, kBranchLoop); }
void BM_InterpMemoryLoop(benchmark::State& state) { run_loop(state, kMemoryLoop); }

BENCHMARK(BM_InterpIntegerLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpBranchLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpMemoryLoop)->Unit(benchmark::kMillisecond);

}  // namespace
