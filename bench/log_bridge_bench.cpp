// The log bridge: WARN lines from 8 threads into 2 live sessions (lines per second), and a disabled
// DEBUG call site beside an empty loop in the same run (the facade's filter is one relaxed load).

#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/log/log.hpp"
#include "quillmere-hexaplume/src/log_bridge.hpp"
#include "quillmere-hexaplume/src/session_shared.hpp"

namespace {

using namespace quillmere::hexaplume;
using quillmere::platform::log::Event;
using quillmere::platform::log::Field;
using quillmere::platform::log::Level;

// Two registered sessions for the whole run.
struct TwoSessions {
  std::shared_ptr<SessionShared> a = std::make_shared<SessionShared>();
  std::shared_ptr<SessionShared> b = std::make_shared<SessionShared>();
  TwoSessions() {
    register_log_session(a);
    register_log_session(b);
  }
};

TwoSessions& sessions() {
  static TwoSessions two;
  return two;
}

// The bridge itself (not the standard-error next hop, whose writes would dominate).
void BM_LogBridgeWarnFlood(benchmark::State& state) {
  if (state.thread_index() == 0) (void)sessions();
  const Field fields[] = {{"thread", std::to_string(state.thread_index())}};
  const Event event{Level::Warn, "quillmere::bench", "frame budget exceeded", fields, __FILE__, __LINE__};
  for (auto _ : state) log_bridge_event(event);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogBridgeWarnFlood)->Threads(8)->UseRealTime();

void BM_DisabledDebugCallSite(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    QM_DEBUG("quillmere::bench", "value {}", value);
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_DisabledDebugCallSite);

void BM_EmptyLoop(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++value);
}
BENCHMARK(BM_EmptyLoop);

}  // namespace
