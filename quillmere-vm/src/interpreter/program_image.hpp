#pragma once
// What the VM's values need of a loaded program: its name for displays, and the copy the interpreter
// makes before adding a program to a thread's program table.

#include <optional>
#include <string_view>

#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// The program's `script_name`, or nothing when it has none.
[[nodiscard]] std::optional<std::string_view> program_script_name(const script::TpProgram& program);

// Copies the warnings, the name and the module size; shares the code, functions, strings, instructions
// and labels with `program` (nothing of the code or the decoded tables is duplicated).
[[nodiscard]] script::TpProgram clone_program_image(const script::TpProgram& program);

}  // namespace quillmere::vm
