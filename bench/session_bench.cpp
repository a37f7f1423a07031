// The cost of one waiting export: a Step that runs no tick, sent to the engine thread and answered on a
// one-shot channel, beside a bare mutex and condition-variable ping-pong between two threads.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <benchmark/benchmark.h>

#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/session.hpp"
#include "quillmere-hexaplume/tests/fixtures/fake_runtime.hpp"

namespace {

using namespace quillmere::hexaplume;

void BM_SessionStepSendAndWait(benchmark::State& state) {
  auto script = std::make_shared<quillmere::hexaplume::fixtures::FakeRuntimeScript>();
  script->record_calls = false;
  SessionConfig config;
  config.resource_root = "/game";
  config.user_root = "/user";
  auto handle = start_engine_session(config, SessionOptions{.boot = ::quillmere::hexaplume::fixtures::fake_boot(script)});
  if (!handle) throw std::runtime_error(handle.error().message);
  std::uint64_t clock = 0;
  for (auto _ : state) {
    if (hxmvk_step(handle->get(), ++clock) != 0) state.SkipWithError("step failed");
  }
  destroy_session(std::move(*handle));
}
BENCHMARK(BM_SessionStepSendAndWait)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: one round trip between two threads through one mutex and two condition variables.
void BM_MutexConditionPingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable to_server;
  std::condition_variable to_client;
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  bool stop = false;
  std::thread server([&] {
    std::unique_lock lock(mutex);
    while (true) {
      to_server.wait(lock, [&] { return stop || sent != answered; });
      if (stop) return;
      answered = sent;
      to_client.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    ++sent;
    to_server.notify_one();
    to_client.wait(lock, [&] { return answered == sent; });
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  to_server.notify_one();
  server.join();
}
BENCHMARK(BM_MutexConditionPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
