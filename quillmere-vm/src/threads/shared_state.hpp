#pragma once
// A record shared (reference-counted) by a VM thread and the threads it starts, reached only under its
// lock. The threads sharing it run one at a time on the engine thread, so the lock is never contended;
// it is held for single reads and updates, never across a call out of the VM.

#include <mutex>

namespace quillmere::vm {

template <typename State>
class SharedState {
public:
  class Locked {
  public:
    explicit Locked(SharedState& owner) : guard_(owner.lock_), state_(owner.state_) {}
    State* operator->() noexcept { return &state_; }
    State& operator*() noexcept { return state_; }

  private:
    std::lock_guard<std::mutex> guard_;
    State& state_;
  };

  [[nodiscard]] Locked lock() { return Locked(*this); }

private:
  std::mutex lock_;
  State state_;
};

}  // namespace quillmere::vm
