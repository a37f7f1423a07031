#pragma once
// The value stack of a VM thread. It behaves like the engine family's circular 4096-entry stack: a push
// at depth 4095 wraps to depth 0, a pop at depth 0 wraps to a full stack rebuilt from the ring of the
// values last pushed at each depth. Scripts that push or pop one value too many rely on this, so it is
// kept; each thread reports its first wrap of either kind once as a warning, since it usually means a
// native call's value count is off.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// The out-of-line halves of the stack operations below: the ring rebuilt when its length is wrong, the
// push at depth 4095 that wraps to 0, the pop on an empty stack that refills from the ring.
[[gnu::cold]] void push_value_slow(VmThread& thread, VmValue value);
[[gnu::cold]] VmValue pop_value_wrapping(VmThread& thread);

// The ring position of a depth: depth modulo the stack window (0 for a window of 0). The window is 4096
// unless a test sets another, so a depth below it is its own remainder and no division is needed.
[[gnu::always_inline]] [[nodiscard]] inline std::uint32_t ring_position_of(const VmThread& thread, std::size_t depth) noexcept {
  const std::size_t window = thread.stack_window;
  if (depth < window) [[likely]] return static_cast<std::uint32_t>(depth);
  return window == 0 ? 0 : static_cast<std::uint32_t>(depth % window);
}

// Bookkeeping after values were taken off the live stack.
[[gnu::always_inline]] inline void note_stack_popped(VmThread& thread) noexcept {
  const std::size_t depth = thread.value_stack.size();
  thread.stack_changed = 1;
  if (depth < thread.low_water_mark) thread.low_water_mark = depth;
  thread.ring_position = ring_position_of(thread, depth);
}

// Whether the ring mirror has its 4096 slots (compared by address: no division by the value size).
[[gnu::always_inline]] [[nodiscard]] inline bool ring_has_all_slots(const VmThread& thread) noexcept {
  return thread.stack_ring.data() + kStackSlots == std::to_address(thread.stack_ring.end());
}

// Whether a push can take the plain path: the ring has its 4096 slots and the push does not wrap.
[[gnu::always_inline]] [[nodiscard]] inline bool plain_push_possible(const VmThread& thread) noexcept {
  return ring_has_all_slots(thread) && thread.value_stack.size() != kStackSlots - 1;
}

inline void push_value(VmThread& thread, VmValue value) {
  if (!plain_push_possible(thread)) [[unlikely]] {
    push_value_slow(thread, std::move(value));
    return;
  }
  const std::size_t depth = thread.value_stack.size();
  VmValue& mirror = thread.stack_ring[depth];
  if (const std::int32_t* v = value.int_payload()) mirror.set_int(*v);
  else mirror = value;
  thread.stack_changed = 1;
  thread.value_stack.push_back(std::move(value));
  thread.low_water_mark = depth + 1;
  thread.ring_position = ring_position_of(thread, depth + 1);
}

// push_value(thread, VmValue::Int(v)) without building and copying a value.
[[gnu::always_inline]] inline void push_int(VmThread& thread, std::int32_t v) {
  if (!plain_push_possible(thread)) [[unlikely]] {
    push_value_slow(thread, VmValue::Int(v));
    return;
  }
  const std::size_t depth = thread.value_stack.size();
  thread.stack_ring[depth].set_int(v);
  thread.stack_changed = 1;
  thread.value_stack.emplace_back(VmValue::kIntTag, v);
  thread.low_water_mark = depth + 1;
  thread.ring_position = ring_position_of(thread, depth + 1);
}

// Never fails: an empty stack wraps.
[[nodiscard]] inline VmValue pop_value(VmThread& thread) {
  ValueStack& stack = thread.value_stack;
  if (stack.empty()) [[unlikely]] return pop_value_wrapping(thread);
  VmValue top = std::move(stack.back());
  stack.pop_back();
  note_stack_popped(thread);
  return top;
}

// Pops one value as an integer: `Int` and `Ptr` their 32 bits, `Func` its offset, anything else 0.
[[gnu::always_inline]] [[nodiscard]] inline std::int32_t pop_int(VmThread& thread) {
  ValueStack& stack = thread.value_stack;
  if (stack.empty()) [[unlikely]] return static_cast<std::int32_t>(pop_value_wrapping(thread).int_view());
  const std::uint32_t word = stack.back().int_view();
  stack.pop_back();
  note_stack_popped(thread);
  return static_cast<std::int32_t>(word);
}

// --- In-place stack updates of the integer arms and the pass's in-place forms (no value is moved) ---

// The `Int` `n` places below the top (0 = the top), or null when there is no such value or it is not an Int.
[[gnu::always_inline]] [[nodiscard]] inline const std::int32_t* peek_int(const VmThread& thread, std::size_t n) noexcept {
  const std::size_t depth = thread.value_stack.size();
  if (n >= depth) return nullptr;
  return thread.value_stack[depth - 1 - n].int_payload();
}

// Pops the top value into `out` when it is an `Int` (as pop_value would); false, changing nothing, otherwise.
[[gnu::always_inline]] inline bool try_pop_int(VmThread& thread, std::int32_t& out) noexcept {
  ValueStack& stack = thread.value_stack;
  if (stack.empty()) return false;
  const std::int32_t* value = stack.back().int_payload();
  if (!value) return false;
  out = *value;
  stack.pop_back();
  note_stack_popped(thread);
  return true;
}

// Takes the top `count` values (count <= depth) off, exactly as `count` pops whose values are dropped.
[[gnu::always_inline]] inline void drop_top(VmThread& thread, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) thread.value_stack.pop_back();
  note_stack_popped(thread);
}

// Replaces the top `count` values (1 <= count <= depth) by `Int(value)`, exactly as popping them and
// pushing the result would (ring mirror, ring position, low-water mark).
[[gnu::always_inline]] inline void replace_top_with_int(VmThread& thread, std::size_t count, std::int32_t value) noexcept {
  ValueStack& stack = thread.value_stack;
  for (std::size_t i = 1; i < count; ++i) stack.pop_back();
  const std::size_t depth = stack.size() - 1;  // where the result is pushed
  stack.back().set_int(value);
  thread.stack_ring[depth].set_int(value);
  thread.stack_changed = 1;
  thread.low_water_mark = depth + 1;
  thread.ring_position = ring_position_of(thread, depth + 1);
}

// A clone of slot `index` of the ring (area 1) or of the live stack (any other area, 0 is the bottom).
// The caller checks the index; an index past the area is a VmPanic.
[[nodiscard]] VmValue clone_stack_slot(const VmThread& thread, std::uint32_t area, std::size_t index);

// The display texts of the top min(count, depth) live values, topmost first.
[[nodiscard]] std::vector<std::string> describe_stack_top(const VmThread& thread, std::size_t count);

// Equality as the compare instructions see it (a `Str` against a number compares with the Shift_JIS
// string at that address). Never fails.
[[nodiscard]] bool vm_values_equal(const VmThread& thread, const VmValue& a, const VmValue& b);

}  // namespace quillmere::vm
