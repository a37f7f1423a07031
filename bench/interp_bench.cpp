// The interpreter's speed per instruction on four loops (integer arithmetic, compare-and-branch,
// memory load/store, a native call with a text concatenated), each beside a Lua 5.4 loop doing the
// same work per iteration in the same run.
// Lua runs in this process through its C API (liblua5.4): after every VM pass its loop runs as many
// iterations as the pass did, and both are timed by the same clock (this thread's CPU time), so
// neither side's start-up or compilation is counted. Counters: vm_ns_per_instr, vm_ns_per_iter,
// lua_ns_per_iter and ratio (VM / Lua per iteration; below 1 means the VM is faster).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <lua.hpp>

#include "quillmere-script/src/tp_program.hpp"
#include "bench/bench_runtime.hpp"
#include "bench/interp_loops.hpp"
#include "bench/thread_clock.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

using namespace quillmere::vm;
using Clock = quillmere::bench::ThreadCpuClock;
using quillmere::bench::Loop;
using quillmere::bench::kBranchLoop;
using quillmere::bench::kIntegerLoop;
using quillmere::bench::kMemoryLoop;
using quillmere::bench::kNativeCallLoop;


// A Lua state holding one compiled function that runs the loop body a given number of times (the
// count has a name no loop body uses).
class LuaLoop {
public:
  LuaLoop(const std::string& setup, const std::string& body)
      : state_(luaL_newstate(), lua_close) {
    luaL_openlibs(state_.get());
    const std::string chunk = "return function(iterations) " + setup + " for i = 1, iterations do " + body + " end end";
    if (luaL_loadstring(state_.get(), chunk.c_str()) != LUA_OK || lua_pcall(state_.get(), 0, 1, 0) != LUA_OK)
      error_ = lua_tostring(state_.get(), -1);
    else
      function_ = luaL_ref(state_.get(), LUA_REGISTRYINDEX);
  }

  [[nodiscard]] const std::string& error() const { return error_; }

  // Seconds for n iterations, or a negative value when the call failed.
  double run(lua_Integer n) {
    lua_State* L = state_.get();
    lua_rawgeti(L, LUA_REGISTRYINDEX, function_);
    lua_pushinteger(L, n);
    const auto start = Clock::now();
    const int status = lua_pcall(L, 1, 0, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != LUA_OK) {
      error_ = lua_tostring(L, -1);
      lua_pop(L, 1);
      return -1;
    }
    return seconds;
  }

private:
  std::unique_ptr<lua_State, decltype(&lua_close)> state_;
  int function_ = LUA_NOREF;
  std::string error_;
};

void run_loop(benchmark::State& state, const Loop& loop) {
  auto program = quillmere::assembler::assemble_program(std::string(".header 16\n") + loop.assembly, "bench._tp");
  if (!program) {
    state.SkipWithError(program.error().text().c_str());
    return;
  }
  VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
  load_root_program(thread, std::make_shared<const quillmere::script::TpProgram>(std::move(*program)));
  quillmere::bench::BenchRuntime runtime(quillmere::bench::BenchRuntime::Calls::Decline);
  LuaLoop lua(loop.lua_setup, loop.lua_body);
  if (!lua.error().empty()) {
    state.SkipWithError(lua.error().c_str());
    return;
  }
  PassConfig config;  // a full quantum per pass
  std::uint64_t steps = 0;
  double seconds = 0, lua_seconds = 0, lua_iterations = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    steps += result.steps;
    if (result.outcome != StepOutcome::QuantumExhausted) {
      state.SkipWithError(step_outcome_name(result.outcome));
      return;
    }
    const auto iterations = static_cast<lua_Integer>(result.steps / loop.instructions_per_iteration);
    const double lua_pass = lua.run(iterations);
    if (lua_pass < 0) {
      state.SkipWithError(lua.error().c_str());
      return;
    }
    lua_seconds += lua_pass;
    lua_iterations += static_cast<double>(iterations);
  }
  const double vm_ns_per_instr = seconds * 1e9 / static_cast<double>(steps);
  const double vm_ns_per_iter = vm_ns_per_instr * loop.instructions_per_iteration;
  const double lua_ns_per_iter = lua_seconds * 1e9 / lua_iterations;
  state.counters["vm_ns_per_instr"] = vm_ns_per_instr;
  state.counters["vm_ns_per_iter"] = vm_ns_per_iter;
  state.counters["lua_ns_per_iter"] = lua_ns_per_iter;
  state.counters["ratio"] = vm_ns_per_iter / lua_ns_per_iter;
}

void BM_InterpIntegerLoop(benchmark::State& state) { run_loop(state, kIntegerLoop); }
void BM_InterpBranchLoop(benchmark::State& state) { run_loop(state, kBranchLoop); }
void BM_InterpMemoryLoop(benchmark::State& state) { run_loop(state, kMemoryLoop); }
void BM_InterpNativeCallLoop(benchmark::State& state) { run_loop(state, kNativeCallLoop); }

BENCHMARK(BM_InterpIntegerLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpBranchLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpMemoryLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpNativeCallLoop)->Unit(benchmark::kMillisecond);

}  // namespace
