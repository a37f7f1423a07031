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

namespace builtins {
struct BuiltinCall;
using BuiltinHandler = std::expected<VmValue, VmError> (*)(BuiltinCall&);
}  // namespace builtins

// Nothing (not a built-in: nothing was popped), the value to push (None pushes nothing), or the failure.
// Only the group, the number and, for Sys81 0x00, 0x21, 0xD8 and 0xDA (built-ins under engine variants 1
// and 2 only), the thread's engine variant decide whether a call is a built-in.
[[nodiscard]] std::expected<std::optional<VmValue>, VmError> try_vm_builtin(VmThread& thread, RuntimeHost& runtime,
                                                                            std::uint8_t group, std::uint16_t number);

// Whether (group, number) is a built-in for the engine variant.
[[nodiscard]] bool is_vm_builtin(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number);

// The handler try_vm_builtin picks for (group, number) under the engine variant, null when the call is
// not a built-in; and the run of a handler found so, as try_vm_builtin runs it. A call site that runs
// the same built-in again and again looks it up once.
[[nodiscard]] builtins::BuiltinHandler vm_builtin_handler(std::uint8_t engine_variant, std::uint8_t group,
                                                          std::uint16_t number);
[[nodiscard]] std::expected<VmValue, VmError> run_vm_builtin(builtins::BuiltinHandler handler, VmThread& thread,
                                                             RuntimeHost& runtime, std::uint8_t group,
                                                             std::uint16_t number);

}  // namespace quillmere::vm
