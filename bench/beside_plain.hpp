#pragma once
// One benchmark iteration runs our code and the plain transcription it is measured against, one after
// the other, each timed in thread CPU time; the counters give each side's milliseconds and the ratio
// plain / ours (above 1 means ours is faster).

#include <functional>

#include <benchmark/benchmark.h>

#include "bench/thread_clock.hpp"

namespace quillmere::bench {

inline double cpu_milliseconds(const std::function<void()>& work) {
  const auto start = ThreadCpuClock::now();
  work();
  return ns_between(start, ThreadCpuClock::now()) / 1e6;
}

inline void run_beside_plain(benchmark::State& state, const std::function<void()>& ours,
                             const std::function<void()>& plain) {
  double ours_ms = 0, plain_ms = 0;
  for (auto _ : state) {
    ours_ms += cpu_milliseconds(ours);
    plain_ms += cpu_milliseconds(plain);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["plain_ms"] = plain_ms / n;
  state.counters["plain_over_ours"] = plain_ms / ours_ms;
}

}  // namespace quillmere::bench
