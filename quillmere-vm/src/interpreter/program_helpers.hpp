#pragma once
// What the interpreter and child threads need of a loaded program beyond its decoded instructions: the
// operand byte of an instruction and the placeholder program that stands in for one that could not be
// loaded.

#include <cstdint>
#include <string>
#include <string_view>

#include "quillmere-script/src/tp_program.hpp"

namespace quillmere::vm {

// The second byte of the instruction's encoding (the width, predicate, condition or kind operand of
// load, move, move_arg, copy_stack, jc, cmp_imm, cmp_jmp, cmp_jmp_imm, op_store, op_store_imm); 0 for a
// one-byte instruction.
[[nodiscard]] std::uint8_t instruction_operand_byte(const script::TpInstruction& instruction);

inline constexpr std::string_view kEmptyProgramWarning = "generated empty program after runtime load failure";
inline constexpr std::string_view kChildThreadProgramName = "DCTChildThread";

// A program that returns at once: one `ret` at offset 16, carrying the warning above.
[[nodiscard]] script::TpProgram make_empty_program(std::string name);
// The placeholder of a child thread whose parent has no program of its own.
[[nodiscard]] script::TpProgram make_child_thread_program();

}  // namespace quillmere::vm
