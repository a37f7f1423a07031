#pragma once
// The system calls the VM serves itself (about 180 of Sys80 and Sys81): those whose work is the calling
// thread's value stack and memory, state shared by the VM's threads, or a desktop feature that only
// needs an answer. `try_vm_builtin` picks the built-in by number from one table per group and runs it
// whole: it pops the arguments (the script's last argument first), does the work, writes results into
// VM memory and gives the value to push. Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// Nothing (not a built-in: nothing was popped), the value to push (None pushes nothing), or the failure.
// Only the group, the number and, for Sys81 0x00, 0x21, 0xD8 and 0xDA (built-ins under engine variants 1
// and 2 only), the thread's engine variant decide whether a call is a built-in.
[[nodiscard]] std::expected<std::optional<VmValue>, VmError> try_vm_builtin(VmThread& thread, RuntimeHost& runtime,
                                                                            std::uint8_t group, std::uint16_t number);

// Whether (group, number) is a built-in for the engine variant.
[[nodiscard]] bool is_vm_builtin(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number);

}  // namespace quillmere::vm
