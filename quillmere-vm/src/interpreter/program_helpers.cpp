/*
 * Reads an operand byte from an instruction's raw encoding, and hand-builds a one-instruction
 * program whose instruction list and label table must agree on the same offset.
 */
#include "quillmere-vm/src/interpreter/program_helpers.hpp"

#include <vector>

#include "quillmere-script/src/opcodes.hpp"

namespace quillmere::vm {

std::uint8_t instruction_operand_byte(const script::TpInstruction& instruction) {
  const auto bytes = instruction.raw.bytes();
  // A result of 0 is ambiguous: the operand may be missing or may really be zero.
  return bytes.size() >= 2 ? bytes[1] : 0;
}

script::TpProgram make_empty_program(std::string name) {
  constexpr std::uint32_t kOffset = 16;
  script::TpInstructionData ret;
  ret.offset = kOffset;
  const script::OpcodeInfo* info = script::opcode_info(script::kOpRet);
  // The lookup may yield null, so the mnemonic falls back to a literal.
  ret.opcode = script::TpOpcode::make_known(script::kOpRet, info ? info->mnemonic : std::string_view("ret"));
  ret.raw = script::make_program_slice({script::kOpRet});
  ret.warning = std::string(kEmptyProgramWarning);

  script::TpProgram program;
  program.script_name = std::move(name);
  program.warnings = {std::string(kEmptyProgramWarning)};
  program.instructions = script::CopyOnWrite<script::TpInstructionStore>({ret});
  // Maps offset 16 to index 0, the sole `ret`.
  program.labels = script::CopyOnWrite<script::OffsetIndexMap>(script::OffsetIndexMap{{kOffset, 0}});
  program.module_size = 0;
  return program;
}

script::TpProgram make_child_thread_program() { return make_empty_program(std::string(kChildThreadProgramName)); }

}  // namespace quillmere::vm
