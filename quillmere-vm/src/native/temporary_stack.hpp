#pragma once
// Runs stack work on a list of values instead of a thread's own value stack: the list becomes the live
// stack (bottom first) with a fresh ring of 4096 Int 0, and the thread's stack, ring and bookkeeping are
// put back when the scope ends. Used where a call's arguments, already collected, must meet code that
// pops from the stack. Engine thread only.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

class TemporaryValueStack {
public:
  TemporaryValueStack(VmThread& thread, std::vector<VmValue> values)
      : thread_(thread),
        saved_stack_(std::exchange(thread.value_stack, std::move(values))),
        saved_ring_(std::exchange(thread.stack_ring, filled_stack_ring(VmValue::Int(0)))),
        saved_position_(thread.ring_position),
        saved_low_water_(thread.low_water_mark),
        saved_changed_(thread.stack_changed) {
    thread.low_water_mark = 0;
    thread.ring_position = ring_position_of(thread, thread.value_stack.size());
  }
  TemporaryValueStack(const TemporaryValueStack&) = delete;
  TemporaryValueStack& operator=(const TemporaryValueStack&) = delete;
  ~TemporaryValueStack() { restore(); }

  // Puts the thread's own stack back and gives what was left on the temporary one (bottom first).
  [[nodiscard]] std::vector<VmValue> take_left() {
    restore();
    return std::vector<VmValue>(std::make_move_iterator(left_.begin()), std::make_move_iterator(left_.end()));
  }

private:
  void restore() {
    if (restored_) return;
    restored_ = true;
    left_ = std::exchange(thread_.value_stack, std::move(saved_stack_));
    thread_.stack_ring = std::move(saved_ring_);
    thread_.ring_position = saved_position_;
    thread_.low_water_mark = saved_low_water_;
    thread_.stack_changed = saved_changed_;
  }

  VmThread& thread_;
  ValueStack saved_stack_;
  std::vector<VmValue> saved_ring_;
  std::uint32_t saved_position_;
  std::size_t saved_low_water_;
  std::uint32_t saved_changed_;
  ValueStack left_;
  bool restored_ = false;
};

}  // namespace quillmere::vm
