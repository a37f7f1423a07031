// The Sys80 dispatcher's cost per call, beside a bare call of the same shape in the same run:
// - a register arm (SystemExtensionSet: one Int pop and a store);
// - the stub path of a Sys81 call with WARN off (no trace text is built);
// - the bare call: a function that is not inlined pops the Int argument and stores it.
// Each benchmark makes 10^6 calls per iteration; the counter ns_per_call is what one call costs.

#include <benchmark/benchmark.h>

#include "platform/log/log.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-app/system/src/native_system.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"

namespace {

using namespace quillmere;
using vm::NativeCall;
using vm::VmValue;

constexpr int kCalls = 1'000'000;

// Quiets WARN (and everything below ERROR) for the benchmark's life.
struct WarnOff {
  std::shared_ptr<platform::log::Subscriber> previous =
      platform::log::set_subscriber(platform::log::make_stderr_subscriber(platform::log::Level::Error));
  ~WarnOff() { platform::log::set_subscriber(previous); }
};

[[gnu::noinline]] vm::NativeCallResult bare_call(std::int32_t& slot, NativeCall& call) {
  slot = app::pop_call_int_arg(call.args).value_or(0);
  return vm::NativeCallResult::done(VmValue::None());
}

void run(benchmark::State& state, std::uint8_t group, std::uint16_t number, bool bare) {
  WarnOff quiet;
  const app::RuntimeServices services = app::library_services();
  app::RuntimeState runtime;
  app::GameFileState files = app::GameFileState::make("/nonexistent-game", nullptr);
  const app::SystemNeighbours neighbours{*services.input, *services.graph, files};
  NativeCall call;
  call.group = group;
  call.number = number;
  call.args.reserve(4);
  std::int32_t slot = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      call.args.push_back(VmValue::Int(i));
      vm::NativeCallResult result =
          bare ? bare_call(slot, call) : app::dispatch_sys80(runtime, neighbours, call);
      benchmark::DoNotOptimize(result);
      call.args.clear();
    }
  }
  benchmark::DoNotOptimize(slot);
  state.counters["ns_per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Sys80RegisterArm(benchmark::State& state) { run(state, 0x80, 0xEF, false); }
void BM_Sys80StubWarnOff(benchmark::State& state) { run(state, 0x81, 0x40, false); }
void BM_Sys80BareCall(benchmark::State& state) { run(state, 0x80, 0xEF, true); }

BENCHMARK(BM_Sys80RegisterArm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sys80StubWarnOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sys80BareCall)->Unit(benchmark::kMillisecond);

}  // namespace
