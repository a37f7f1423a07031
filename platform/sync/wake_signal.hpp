#pragma once
// The waker of a pending operation and the wait that goes with it: whoever may complete the operation
// calls `wake()` (from any thread); the thread that drives it polls, and while the operation is not
// ready sleeps in `wait()` until woken. A wake that comes before the wait is kept, so none is lost.

#include <condition_variable>
#include <memory>
#include <mutex>

namespace quillmere::platform::sync {

class WakeSignal {
public:
  // Any thread.
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }

  // Sleeps until woken (returns at once when a wake came since the last wait) and spends the wake.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;  // guarded by mutex_
};

// Drives a pending operation to its end on the calling thread: `poll(signal)` gives the result when
// ready, else nothing after arranging for `signal` to be woken; the thread sleeps in between.
template <typename Poll>
auto run_until_ready(Poll&& poll) {
  auto signal = std::make_shared<WakeSignal>();
  for (;;) {
    if (auto result = poll(signal)) return std::move(*result);
    signal->wait();
  }
}

}  // namespace quillmere::platform::sync
