#pragma once
// Block operations on VM memory (copy, clear, fill, compare, repeat, search) and C-string operations
// (length, compare, copy, concatenate, search, replace, lower-casing, quoting, one character).
// Engine thread only.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "quillmere-script/src/instruction.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// The arms of 0x60-0x6E, 0xEC and 0xED.
[[nodiscard]] std::expected<void, VmError> exec_memory_opcode(VmThread& thread, const script::TpInstruction& instruction);

}  // namespace quillmere::vm
