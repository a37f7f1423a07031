#pragma once
// The return handling of native calls: the output step moves a call's extra outputs from the end of its
// argument list onto the value stack, and the filter drops a result that a call without immediate
// outputs must not leave. Engine thread only.

#include <cstdint>
#include <string_view>
#include <vector>

#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// The call's immediate output count for the thread's engine variant (the descriptor's, else the table
// default).
[[nodiscard]] std::uint32_t immediate_output_count(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number);

// With k >= 2 outputs, takes the last d values of `args` (d = k - 1, or k when `result` is None) and
// pushes them, the last becoming the result when `result` is None. Gives the result to continue with.
[[nodiscard]] VmValue merge_declared_outputs(VmThread& thread, std::uint8_t group, std::uint16_t number,
                                             std::vector<VmValue>& args, VmValue result);

// `result`, or None when the call declares no immediate output.
[[nodiscard]] VmValue filter_host_return(const VmThread& thread, std::string_view label, std::uint8_t group,
                                         std::uint16_t number, VmValue result);

}  // namespace quillmere::vm
