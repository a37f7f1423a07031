#pragma once
// Asynchronous programs and child threads. An asynchronous program is a second VM thread that runs its
// own main program beside its creator, one slice per scheduler pass (scheduler.hpp); a child thread is
// one whose program table, registers and regions are then rewritten so that it runs code of its owner's
// program with a stack region of its own, in its owner's local window. Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// The program a value designates: a `Program` value's program, or the `Program` stored as a typed value
// at the address an Int or Ptr names; nothing otherwise.
[[nodiscard]] ProgramRef resolve_program_value(const VmThread& thread, const VmValue& value);

// Creates an asynchronous program running `value`'s program and appends it to the parent's task list.
// `id`: the thread id when `is_child` (already drawn), else one is drawn from the parent's counter.
// Nothing when the value designates no program. (Initial thread messages arrive with the thread
// messages.)
[[nodiscard]] std::optional<std::int32_t> create_async_program(VmThread& parent, const VmValue& value, bool is_child,
                                                               std::int32_t id, bool trace);

// Creates a child thread of `parent` with its own stack window and code and data regions, starting at
// code address `initial_address` of the parent's code. The failure texts are the script-facing ones.
[[nodiscard]] std::expected<std::int32_t, std::string> create_child_thread(VmThread& parent, std::uint32_t stack_window,
                                                                          std::uint32_t code_size,
                                                                          std::uint32_t data_size,
                                                                          std::uint32_t initial_address, bool trace);

}  // namespace quillmere::vm
