#pragma once
// The value stack of a VM thread. It behaves like the engine family's circular 4096-entry stack: a push
// at depth 4095 wraps to depth 0, a pop at depth 0 wraps to a full stack rebuilt from the ring of the
// values last pushed at each depth. Scripts that push or pop one value too many rely on this, so it is
// kept; each thread reports its first wrap of either kind once as a warning, since it usually means a
// native call's value count is off.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quillmere-vm/src/vm_thread.hpp"
#include "quillmere-vm/src/vm_value.hpp"

namespace quillmere::vm {

void push_value(VmThread& thread, VmValue value);
// Never fails: an empty stack wraps.
[[nodiscard]] VmValue pop_value(VmThread& thread);
// Pops one value as an integer: `Int` and `Ptr` their 32 bits, `Func` its offset, anything else 0.
[[nodiscard]] std::int32_t pop_int(VmThread& thread);

// --- Fast paths of the integer opcodes (no value is moved or destroyed) ---

// The `Int` `n` places below the top (0 = the top), or null when there is no such value or it is not an Int.
[[nodiscard]] inline const std::int32_t* peek_int(const VmThread& thread, std::size_t n) noexcept {
  const std::size_t depth = thread.value_stack.size();
  if (n >= depth) return nullptr;
  const VmValue& value = thread.value_stack[depth - 1 - n];
  return value.is_int() ? value.int_payload() : nullptr;
}

// Pops the top value into `out` when it is an `Int` (as pop_value would); false, changing nothing, otherwise.
inline bool try_pop_int(VmThread& thread, std::int32_t& out) noexcept {
  std::vector<VmValue>& stack = thread.value_stack;
  if (stack.empty()) return false;
  const std::int32_t* value = stack.back().int_payload();
  if (!value) return false;
  out = *value;
  stack.pop_back();
  const std::size_t depth = stack.size();
  thread.stack_changed = 1;
  if (depth < thread.low_water_mark) thread.low_water_mark = depth;
  thread.ring_position = thread.stack_window == 0 ? 0 : static_cast<std::uint32_t>(depth % thread.stack_window);
  return true;
}

// Replaces the top `count` values (1 <= count <= depth) by `Int(value)`, exactly as popping them and
// pushing the result would (ring mirror, ring position, low-water mark).
inline void replace_top_with_int(VmThread& thread, std::size_t count, std::int32_t value) noexcept {
  std::vector<VmValue>& stack = thread.value_stack;
  for (std::size_t i = 1; i < count; ++i) stack.pop_back();
  const std::size_t depth = stack.size() - 1;  // where the result is pushed
  stack.back() = VmValue::Int(value);
  thread.stack_ring[depth] = VmValue::Int(value);
  thread.stack_changed = 1;
  thread.low_water_mark = depth + 1;
  thread.ring_position = thread.stack_window == 0 ? 0 : static_cast<std::uint32_t>((depth + 1) % thread.stack_window);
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
