#pragma once
// Instruction dispatch: `execute_instruction` runs one decoded instruction of a thread. Dispatch is one
// `switch` on the opcode byte (a jump table); an instruction whose mnemonic is not the table's name for
// its byte (only hand-built instructions have that) takes a cold path that selects the arm by name
// first, as the engine family did. Opcodes whose arms are not built yet stop the thread with an error
// naming the opcode; they never do nothing silently. Engine thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-script/src/instruction.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/diagnostics/thread_diagnostics.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// Runs `instruction` (an instruction of program `program_index`) on `thread`. On success the thread's
// `instruction_index` names the next instruction; on failure it still names this one.
// `strict`: an unknown opcode fails with the unsupported-instruction error instead of being skipped.
// `events`: the instruction traces of TRACE_VM_EVENTS / DEBUG are on.
[[nodiscard]] std::expected<void, VmError> execute_instruction(VmThread& thread, std::size_t program_index,
                                                               const script::TpInstruction& instruction,
                                                               RuntimeHost& runtime, bool strict, bool events);

// The error report of a failed instruction: written as "MVKError.txt" (in the game's text encoding)
// into the thread's validated root, else the runtime's configured root, through the runtime's file
// services; shown once in a message box. Returns the report text.
std::string report_instruction_error(VmThread& thread, RuntimeHost& runtime, std::size_t program_index,
                                     std::uint32_t instruction_offset, std::uint8_t opcode, const VmError& error);

// The message of an opcode whose arm is not built yet: "opcode 0x6F (sprintf) is not implemented yet".
[[nodiscard]] VmError opcode_not_built(const script::TpInstruction& instruction);

// The opcode table's mnemonic of every byte (null where the table has no row), as the pointer the
// program loader hands out.
extern const std::array<const char*, 256> kOpcodeTableNames;

// Whether the instruction's name is the opcode table's name for its byte (the same pointer the program
// loader hands out), so that its arm can be chosen by the byte alone. False for unknown instructions
// and for opcode 0xFF, whose script operations are always chosen by name.
[[nodiscard, gnu::always_inline]] inline bool named_by_table(const script::TpInstruction& instruction) noexcept {
  return instruction.opcode.known && instruction.opcode.name.data() == kOpcodeTableNames[instruction.opcode.code] &&
         instruction.opcode.code != 0xFF;
}

// --- Helpers shared with the native-call paths ---

// offset + the slot's load base - the code offset of the slot's first instruction; `offset` itself when
// the index names no loaded program.
[[nodiscard]] std::uint32_t code_space_offset(const VmThread& thread, std::size_t program_index, std::uint32_t offset);
// The tag of a code-space address: what push_string pushes for a text inside its program's code.
inline constexpr std::uint32_t kCodeAddressTag = 0x04000000;
// The code offset of push_string's text when the instruction pushes a code-space address (an offset
// operand, or a text that lies inside `program`'s code, the instruction's own program); nothing when it
// pushes a Str or nothing at all.
[[nodiscard]] std::optional<std::uint32_t> pushed_code_text_offset(const script::TpProgram& program,
                                                                   const script::TpInstruction& instruction);
[[nodiscard]] std::optional<VmValue> filter_non_empty_value(VmValue value);
// 4096 copies of the value.
[[nodiscard]] std::vector<VmValue> filled_stack_ring(const VmValue& value);
// The `count` dwords at `value` (an Int other than 0, or a Ptr) loaded as values; empty for anything
// else; a failed load fails.
[[nodiscard]] std::expected<std::vector<VmValue>, VmError> read_dword_array(const VmThread& thread,
                                                                            const VmValue& value, std::size_t count);
// The argument fix-ups of engine variant 8 before a system dispatch.
void variant8_sys_adjust(VmThread& thread, std::uint8_t group, std::uint16_t number);

// --- Operand readings ---

// An operand's number with U8 / U16 sign-extended.
[[nodiscard, gnu::always_inline]] inline std::int32_t sign_extended(script::TpOperand::Kind kind, std::uint32_t number) noexcept {
  switch (kind) {
    case script::TpOperand::Kind::U8: return static_cast<std::int8_t>(number);
    case script::TpOperand::Kind::U16: return static_cast<std::int16_t>(number);
    default: return static_cast<std::int32_t>(number);
  }
}
// Operand 0 with U8 / U16 sign-extended; 0 when there is none.
[[nodiscard, gnu::always_inline]] inline std::int32_t first_operand_signed(const script::TpInstruction& instruction) noexcept {
  if (instruction.operands.empty()) return 0;
  const script::TpOperandView operand = instruction.operands[0];
  return sign_extended(operand.kind(), operand.number());
}
// Operand 0 with U8 / U16 zero-extended; 0 when there is none.
[[nodiscard, gnu::always_inline]] inline std::uint32_t first_operand_unsigned(const script::TpInstruction& instruction) noexcept {
  return instruction.operands.empty() ? 0 : instruction.operands[0].number();
}
// Operand n zero-extended (32-bit kinds as they are); 0 when missing or not numeric.
[[nodiscard, gnu::always_inline]] inline std::uint32_t operand_value(const script::TpInstruction& instruction, std::size_t n) noexcept {
  return n < instruction.operands.size() ? instruction.operands[n].number() : 0;
}
// Byte `n` of the instruction's encoding (0 = the opcode); 0 when the encoding is shorter.
[[nodiscard, gnu::always_inline]] inline std::uint8_t encoding_byte(const script::TpInstruction& instruction, std::size_t n) noexcept {
  const auto raw = instruction.raw.bytes();
  return n < raw.size() ? raw[n] : 0;
}

// The same readings of an instruction read in place from its program's store.
[[nodiscard, gnu::always_inline]] inline std::int32_t first_operand_signed(const script::TpCodeRecord& instruction) noexcept {
  if (instruction.operand_count() == 0) return 0;
  return sign_extended(instruction.operand_kind(0), instruction.operand_number(0));
}
[[nodiscard, gnu::always_inline]] inline std::uint32_t first_operand_unsigned(const script::TpCodeRecord& instruction) noexcept {
  return instruction.operand_count() == 0 ? 0 : instruction.operand_number(0);
}
[[nodiscard, gnu::always_inline]] inline std::uint32_t operand_value(const script::TpCodeRecord& instruction, std::size_t n) noexcept {
  return n < instruction.operand_count() ? instruction.operand_number(n) : 0;
}
[[nodiscard, gnu::always_inline]] inline std::uint8_t encoding_byte(const script::TpCodeRecord& instruction, std::size_t n) noexcept {
  return n < instruction.length() ? instruction.byte(n) : 0;
}

// --- Diagnostics records of the thread (thread_diagnostics.hpp) ---

// Counts an unknown instruction, script operation or debug selector under its source, group and id.
inline void note_unsupported_instruction(VmThread& thread, DispatchSource source, std::uint8_t group, std::uint16_t id) {
  count_dispatch(thread, source, group, id);
}
// Counts a call by name, only while the pass captures details.
inline void note_unsupported_call(VmThread& thread, DispatchSource source, std::uint8_t group, std::uint16_t id) {
  count_native_call(thread, source, group, id);
}
// Counts the thread's program instances and gives `name` (or "<anonymous>") with "#instance=N".
[[nodiscard]] std::string append_instance_suffix(VmThread& thread, std::optional<std::string> name);
// Appends a line to the thread's recent lines (at most 64; the oldest goes first).
inline void push_event_line(VmThread& thread, std::string line) { push_recent_vm_line(thread, std::move(line)); }

}  // namespace quillmere::vm
