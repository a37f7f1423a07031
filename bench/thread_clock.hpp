#pragma once
// The CPU time of the calling thread as a std::chrono clock. The paired benchmarks time each side
// with it: on a machine shared with other work, a side's time then leaves out the time other
// processes ran on its core, which a wall clock would charge to whichever side happened to be
// running. The kernel's work for the thread (page faults of fresh output, for one) still counts.

#include <chrono>
#include <cstdint>
#include <ctime>

namespace quillmere::bench {

struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
  }
};

// The nanoseconds between two readings, for the paired benchmarks' sums.
[[nodiscard]] inline double ns_between(ThreadCpuClock::time_point from, ThreadCpuClock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

}  // namespace quillmere::bench
