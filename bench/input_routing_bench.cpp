// One input tick at its heaviest: 4096 pointer-move records (the host queue's capacity) routed into the
// input state and its message ring, then 256 event-bits queries with 64 input scopes registered on both
// sides, as many waiting threads would ask. Reports us per record and per query and the tick's share of
// a 16 ms frame.

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/thread_clock.hpp"
#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/input/src/input_routing.hpp"
#include "quillmere-app/input/src/input_scopes.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace {

namespace app = quillmere::app;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::size_t kRecordsPerTick = 4096;
constexpr std::size_t kQueriesPerTick = 256;
constexpr std::uint32_t kScopes = 64;

// Members initialise in declaration order, so `log` must stay ahead of `graph` and `service`,
// which are both constructed from it.
struct InputTickBench {
  std::shared_ptr<app::testing::CallLog> log = std::make_shared<app::testing::CallLog>();
  app::testing::RecordingGraph graph{log};
  app::testing::RecordingInput service{log};
  app::InputHooks hooks;
  app::RuntimeState runtime;
  std::vector<app::RuntimeInputRecord> moves;

  InputTickBench() {
    // Each scope word holds the index in its upper half and 0xFFFF in its lower, so index 1 gives
    // 0x1FFFF; query_tick must build the same words to ask for registered scopes.
    for (std::uint32_t s = 0; s < kScopes; ++s) app::acquire_input_scopes(runtime.input, (s << 16) | 0xFFFF);
    for (std::size_t i = 0; i < kRecordsPerTick; ++i) {
      // The remainders keep each point inside 1280 x 720: record 14 lands at x = 1358 % 1280 = 78,
      // y = 742 % 720 = 22.
      const auto x = static_cast<float>((i * 97) % 1280);
      const auto y = static_cast<float>((i * 53) % 720);
      // The record carries 32-bit words, so the coordinates go in as float bit patterns, not as
      // converted integers.
      moves.push_back({app::kInputPointerMove, {std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y), 0}});
    }
  }
  void route_tick() {
    app::begin_input_tick(runtime.input);
    for (const app::RuntimeInputRecord& record : moves) app::route_runtime_input(runtime, graph, hooks, record);
  }
  std::uint32_t query_tick() {
    std::uint32_t bits = 0;
    for (std::size_t q = 0; q < kQueriesPerTick; ++q) {
      // With 256 queries over 64 scopes each scope is asked four times; q = 65 wraps to index 1.
      const std::uint32_t scope = ((static_cast<std::uint32_t>(q) % kScopes) << 16) | 0xFFFF;
      bits |= app::input_event_bits(runtime, service, hooks, scope, scope);
    }
    return bits;
  }
};

void BM_InputTickRoutingAndQueries(benchmark::State& state) {
  InputTickBench bench;
  for (auto _ : state) {
    bench.route_tick();
    benchmark::DoNotOptimize(bench.query_tick());
  }

  // The counters come from these separate rounds, not the loop above, so that routing and queries
  // can be timed apart; all queries here see the state the last routed tick left.
  constexpr int kRounds = 20;
  auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) bench.route_tick();
  const double route_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint32_t bits = 0;
  start = Clock::now();
  for (int r = 0; r < kRounds; ++r) bits |= bench.query_tick();
  const double query_s = std::chrono::duration<double>(Clock::now() - start).count();
  benchmark::DoNotOptimize(bits);

  // Seconds over all rounds become milliseconds per tick: 0.032 s in total gives 1.6 ms, a frame
  // share of 0.1.
  const double tick_ms = (route_s + query_s) * 1e3 / kRounds;
  state.counters["us_per_record"] = route_s * 1e6 / (kRounds * static_cast<double>(kRecordsPerTick));
  state.counters["us_per_query"] = query_s * 1e6 / (kRounds * static_cast<double>(kQueriesPerTick));
  state.counters["tick_ms"] = tick_ms;
  state.counters["share_of_16ms_frame"] = tick_ms / 16.0;
}

}  // namespace

BENCHMARK(BM_InputTickRoutingAndQueries)->Unit(benchmark::kMillisecond);
