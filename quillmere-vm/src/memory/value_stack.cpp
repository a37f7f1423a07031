/*
 * Keeps a thread's value stack as a live vector backed by a ring of kStackSlots values, so that
 * going past either end wraps around instead of failing. Pushes write to both; a push at the top
 * depth empties the live stack, and a pop on an empty one refills it from the ring. The remaining
 * functions read slots, describe them and compare values.
 */
#include "quillmere-vm/src/memory/value_stack.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"

namespace quillmere::vm {

namespace {

constexpr std::size_t kTopDepth = kStackSlots - 1;  // 4095

// Must run before the ring is indexed: a ring of any other size is replaced whole with Int(0)
// values, which makes slots 0 to 4095 valid.
void ensure_ring(VmThread& thread) {
  if (thread.stack_ring.size() != kStackSlots) [[unlikely]] {
    thread.stack_ring.assign(kStackSlots, VmValue::Int(0));
    thread.low_water_mark = 0;
  }
}

[[gnu::cold, gnu::noinline]] void warn_wrap(VmThread& thread, bool push) {
  // One flag per direction on the thread limits the log to a single warning for each kind of wrap.
  bool& warned = push ? thread.warned_push_wrap : thread.warned_pop_wrap;
  if (warned) return;
  warned = true;
  if (push)
    QM_WARN("quillmere_vm", "VM value stack wrapped: push at depth 4095 of thread {} dropped the 4095 live values",
            thread.thread_id);
  else
    QM_WARN("quillmere_vm", "VM value stack wrapped: pop on the empty stack of thread {} refilled 4095 values",
            thread.thread_id);
}

}  // namespace

void push_value_slow(VmThread& thread, VmValue value) {
  ensure_ring(thread);
  const std::size_t depth = thread.value_stack.size();
  // Copied before the move below. At depth 4095 this is the value's only copy, and the next pop on
  // the empty stack returns it from slot 4095.
  thread.stack_ring[depth] = value;
  thread.stack_changed = 1;
  if (depth == kTopDepth) [[unlikely]] {
    warn_wrap(thread, true);
    thread.value_stack.clear();
    thread.low_water_mark = 0;
    thread.ring_position = 0;
    return;
  }
  thread.value_stack.push_back(std::move(value));
  thread.low_water_mark = depth + 1;
  thread.ring_position = ring_position_of(thread, depth + 1);
}

// For an empty live stack only, since the refill replaces its contents. Returns ring slot 4095 and
// makes slots 0 to 4094 live, leaving depth 4095.
VmValue pop_value_wrapping(VmThread& thread) {
  thread.stack_changed = 1;
  warn_wrap(thread, false);
  ensure_ring(thread);
  VmValue result = thread.stack_ring[kTopDepth];
  thread.value_stack.assign(thread.stack_ring.begin(), thread.stack_ring.begin() + kTopDepth);
  thread.low_water_mark = kTopDepth;
  thread.ring_position = ring_position_of(thread, kTopDepth);
  return result;
}

// Area 1 selects the ring, any other number the live stack; index 0 is the bottom.
VmValue clone_stack_slot(const VmThread& thread, std::uint32_t area, std::size_t index) {
  const std::span<const VmValue> slots = area == 1 ? std::span<const VmValue>(thread.stack_ring)
                                                   : std::span<const VmValue>(thread.value_stack.begin(), thread.value_stack.end());
  if (index >= slots.size())
    throw VmPanic(fmt::format("clone_stack_slot: index {} outside {} of {} slots", index,
                              area == 1 ? "the stack ring" : "the live stack", slots.size()));
  return slots[index];
}

std::vector<std::string> describe_stack_top(const VmThread& thread, std::size_t count) {
  const std::size_t n = std::min(count, thread.value_stack.size());
  std::vector<std::string> out;
  out.reserve(n);
  // Topmost value first.
  for (std::size_t i = 0; i < n; ++i) out.push_back(vm_value_display(thread.value_stack[thread.value_stack.size() - 1 - i]));
  return out;
}

bool vm_values_equal(const VmThread& thread, const VmValue& a, const VmValue& b) {
  if (a.is_str() && b.is_str()) return a.as_str() == b.as_str();
  const VmValue* str = a.is_str() ? &a : b.is_str() ? &b : nullptr;
  if (str) {
    const VmValue& other = str == &a ? b : a;
    if (other.is_int() || other.is_ptr()) {
      const std::uint32_t address = other.int_view();
      // Address 0 equals no string, not even an empty one.
      if (address == 0) return false;
      auto text = read_vm_string_sjis(thread, address);
      // A failed read counts as unequal.
      return text && *text == str->as_str().view();
    }
    if (other.is_none()) return false;
  }
  return a.int_view() == b.int_view();
}

}  // namespace quillmere::vm
