#pragma once
// Child threads: asynchronous programs (async_program.hpp) whose program table, registers and regions
// are rewritten after creation so that they run code of their owner's program with a stack region of
// their own, in their owner's local window. Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// Creates a child thread of `parent` with its own stack window and code and data regions, starting at
// code address `initial_address` of the parent's code. The failure texts are the script-facing ones.
[[nodiscard]] std::expected<std::int32_t, std::string> create_child_thread(VmThread& parent, std::uint32_t stack_window,
                                                                          std::uint32_t code_size,
                                                                          std::uint32_t data_size,
                                                                          std::uint32_t initial_address, bool trace);

}  // namespace quillmere::vm
