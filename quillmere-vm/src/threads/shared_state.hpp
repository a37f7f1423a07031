#pragma once
// A record shared (reference-counted) by a VM thread and the threads it starts, reached only under its
// lock. The threads sharing it run one at a time on the engine thread, so the lock is never contended;
// it is held for single reads and updates, never across a call out of the VM.
//
// An exception that leaves a locked scope may have left the record half-changed: the lock then counts
// as poisoned and every later `lock()` throws VmPanic("{State::kLockName} state poisoned"), the engine
// thread's fatal fault, rather than handing out torn state.

#include <mutex>
#include <string>

#include "platform/sync/poisonable_mutex.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::vm {

template <typename State>
class SharedState {
public:
  class Locked {
  public:
    explicit Locked(SharedState& owner) : guard_(owner.lock_), poison_(owner.poisoned_), state_(owner.state_) {
      if (owner.poisoned_) throw VmPanic(std::string(State::kLockName) + " state poisoned");
    }
    State* operator->() noexcept { return &state_; }
    State& operator*() noexcept { return state_; }

  private:
    std::lock_guard<std::mutex> guard_;
    platform::sync::PoisonOnUnwind poison_;  // destroyed before the guard: still under the lock
    State& state_;
  };

  [[nodiscard]] Locked lock() { return Locked(*this); }

private:
  std::mutex lock_;
  bool poisoned_ = false;  // guarded by lock_
  State state_;
};

}  // namespace quillmere::vm
