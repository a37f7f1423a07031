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

// A clone of slot `index` of the ring (area 1) or of the live stack (any other area, 0 is the bottom).
// The caller checks the index; an index past the area is a VmPanic.
[[nodiscard]] VmValue clone_stack_slot(const VmThread& thread, std::uint32_t area, std::size_t index);

// The display texts of the top min(count, depth) live values, topmost first.
[[nodiscard]] std::vector<std::string> describe_stack_top(const VmThread& thread, std::size_t count);

// Equality as the compare instructions see it (a `Str` against a number compares with the Shift_JIS
// string at that address). Never fails.
[[nodiscard]] bool vm_values_equal(const VmThread& thread, const VmValue& a, const VmValue& b);

}  // namespace quillmere::vm
