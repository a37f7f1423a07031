#pragma once
// The group-0x80 calls that wait, set the thread timer or steer the cooperative scheduler: window-message
// and timed waits, the thread timer, the exclusive thread, thread switches, yields, the end of the
// interpreter and the bootstrap selection. Waits install the thread's procedure; the completion pass
// finishes them. Waits and timers read the calling thread's clock. Engine thread only.

#include <cstddef>
#include <cstdint>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// Sys80 0x54, 0x58, 0x59, 0x5A, 0x5C-0x5F, 0x6A and 0x6B; not handled for every other call, with nothing
// popped. `instruction_index` and `offset` only place the trace events.
[[nodiscard]] NativeCallResult run_thread_wait_native(VmThread& thread, RuntimeHost& runtime, std::uint8_t group,
                                                      std::uint16_t id, std::size_t instruction_index,
                                                      std::uint32_t offset, bool trace);
// Whether run_thread_wait_native takes the call.
[[nodiscard]] bool is_thread_wait_native(std::uint8_t group, std::uint16_t id) noexcept;

}  // namespace quillmere::vm
